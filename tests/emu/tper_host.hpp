// A minimal host for the emulated disk tests: pass-through requests laid out
// as the x64 Windows structures, ComPackets and token streams built by hand
// from the TCG Storage Architecture Core standard.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/emu/computer.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tper/tper.hpp"
#include "platform/platform.hpp"

namespace kv::emu::test {

using B = std::vector<std::uint8_t>;

inline B hex(const std::string& s) {
    B out;
    std::string digits;
    for (char c : s)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}
inline B ascii(const std::string& s) { return B(s.begin(), s.end()); }
inline B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- Tokens -------------------------------------------------------------------

inline B atom_uint(std::uint64_t v) {
    if (v < 64) return {std::uint8_t(v)};
    B b;
    for (int k = 7; k >= 0; --k)
        if (v >> (8 * k) || !b.empty()) b.push_back(std::uint8_t(v >> (8 * k)));
    b.insert(b.begin(), std::uint8_t(0x80 + b.size()));
    return b;
}
inline B atom_bytes(const B& v) {
    B b;
    if (v.size() < 16) b.push_back(std::uint8_t(0xA0 + v.size()));
    else if (v.size() < 2048) b = {std::uint8_t(0xD0 | (v.size() >> 8)), std::uint8_t(v.size())};
    else b = {0xE2, std::uint8_t(v.size() >> 16), std::uint8_t(v.size() >> 8), std::uint8_t(v.size())};
    b.insert(b.end(), v.begin(), v.end());
    return b;
}
inline B atom_uid(std::uint64_t v) {
    B b{0xA8};
    for (int k = 7; k >= 0; --k) b.push_back(std::uint8_t(v >> (8 * k)));
    return b;
}
// CALL invoking method [ params ] EOD [ 0 0 0 ]
inline B method_call(std::uint64_t invoking, std::uint64_t method, const B& params) {
    return cat({{0xF8}, atom_uid(invoking), atom_uid(method), {0xF0}, params, hex("F1 F9 F0 00 00 00 F1")});
}

// A decoded reply token: control bytes keep their value, atoms their content.
struct Tok {
    enum Kind { Control, Uint, Int, Bytes } kind;
    std::uint8_t control = 0;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    B bytes;
};
inline std::vector<Tok> decode(const B& d) {
    std::vector<Tok> out;
    std::size_t p = 0;
    while (p < d.size()) {
        std::uint8_t b = d[p];
        if (b >= 0xF0) {
            out.push_back({Tok::Control, b});
            ++p;
            continue;
        }
        if (b < 0x80) {
            out.push_back({Tok::Uint, 0, b});
            ++p;
            continue;
        }
        std::size_t h, n;
        bool is_bytes;
        if (b < 0xC0) h = 1, n = b & 0x0F, is_bytes = b & 0x20;
        else if (b < 0xE0) h = 2, n = ((b & 7u) << 8) | d.at(p + 1), is_bytes = b & 0x10;
        else h = 4, n = (std::size_t(d.at(p + 1)) << 16) | (d.at(p + 2) << 8) | d.at(p + 3), is_bytes = b & 0x02;
        if (p + h + n > d.size()) throw std::runtime_error("truncated atom");
        Tok t{is_bytes ? Tok::Bytes : Tok::Uint};
        for (std::size_t k = 0; k < n; ++k) {
            t.bytes.push_back(d[p + h + k]);
            t.u = (t.u << 8) | d[p + h + k];
        }
        out.push_back(t);
        p += h + n;
    }
    return out;
}
// The status after EndOfData (63 when missing).
inline std::uint64_t status_of(const B& reply) {
    auto t = decode(reply);
    for (std::size_t k = 0; k + 2 < t.size(); ++k)
        if (t[k].kind == Tok::Control && t[k].control == 0xF9 && t[k + 1].control == 0xF0) return t[k + 2].u;
    return 63;
}
// The value of {name value} where the name is a number; nullopt when absent.
inline std::optional<Tok> named(const B& reply, std::uint64_t name) {
    auto t = decode(reply);
    for (std::size_t k = 0; k + 3 < t.size(); ++k)
        if (t[k].kind == Tok::Control && t[k].control == 0xF2 && t[k + 1].kind == Tok::Uint && t[k + 1].u == name &&
            t[k + 3].kind == Tok::Control && t[k + 3].control == 0xF3)
            return t[k + 2];
    return std::nullopt;
}
inline std::optional<B> first_bytes(const B& reply) {
    for (const auto& t : decode(reply))
        if (t.kind == Tok::Bytes) return t.bytes;
    return std::nullopt;
}

// ---- Pass-through -------------------------------------------------------------

enum class Path { Scsi, Sat, Ata };

struct CommandResult {
    bool ioctl_ok = false;
    std::uint32_t last_error = 0;
    std::uint8_t scsi_status = 0, sense_key = 0, asc = 0;
    std::uint8_t ata_status = 0, ata_error = 0;
};

inline void put_le(std::uint8_t* p, std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) p[k] = std::uint8_t(v >> (8 * k));
}

// One IF-SEND or IF-RECV of `buffer.size()` bytes (a multiple of 512).
// The SCSI_PASS_THROUGH_DIRECT header of an x64 request, the CDB at byte 36.
inline void scsi_direct_header(std::uint8_t* req, std::uint8_t cdb_length, bool data_in, std::uint32_t length,
                               std::uint8_t* data) {
    put_le(req, 56, 2);
    req[6] = cdb_length;
    req[7] = 32;
    req[8] = data_in ? 1 : 0;
    put_le(req + 12, length, 4);
    put_le(req + 16, 20, 4);
    put_le(req + 24, reinterpret_cast<std::uintptr_t>(data), 8);
    put_le(req + 32, 60, 4);
}

inline CommandResult security_command(platform::Handle h, Path path, bool receive, std::uint8_t protocol,
                                      std::uint16_t comid, B& buffer) {
    CommandResult r;
    auto len = std::uint32_t(buffer.size());
    if (path == Path::Ata) {
        std::uint8_t req[48] = {};
        put_le(req, 48, 2);
        put_le(req + 2, receive ? 0x03 : 0x05, 2);
        put_le(req + 8, len, 4);
        put_le(req + 12, 20, 4);
        put_le(req + 24, reinterpret_cast<std::uintptr_t>(buffer.data()), 8);
        std::uint8_t* tf = req + 40;
        tf[0] = protocol;
        tf[1] = std::uint8_t(len / 512);  // Count: the length's low byte, LBA(7:0) its high byte
        tf[2] = std::uint8_t(len / 512 >> 8);
        tf[3] = std::uint8_t(comid);
        tf[4] = std::uint8_t(comid >> 8);
        tf[6] = receive ? 0x5C : 0x5E;
        std::uint32_t got = 0;
        r.ioctl_ok = platform::device_io_control(h, 0x4D030, req, 48, req, 48, &got);
        r.last_error = r.ioctl_ok ? 0 : platform::get_last_error();
        r.ata_status = tf[6];
        r.ata_error = tf[0];
        return r;
    }
    std::uint8_t req[96] = {};
    scsi_direct_header(req, 12, receive, len, buffer.data());
    std::uint8_t* cdb = req + 36;
    if (path == Path::Scsi) {
        cdb[0] = receive ? 0xA2 : 0xB5;
        cdb[1] = protocol;
        cdb[2] = std::uint8_t(comid >> 8);
        cdb[3] = std::uint8_t(comid);
        cdb[6] = std::uint8_t(len >> 24);
        cdb[7] = std::uint8_t(len >> 16);
        cdb[8] = std::uint8_t(len >> 8);
        cdb[9] = std::uint8_t(len);
    } else {
        cdb[0] = 0xA1;
        cdb[1] = receive ? 0x08 : 0x0A;
        cdb[2] = receive ? 0x0E : 0x06;
        cdb[3] = protocol;
        cdb[4] = std::uint8_t(len / 512);
        cdb[5] = std::uint8_t(len / 512 >> 8);
        cdb[6] = std::uint8_t(comid);
        cdb[7] = std::uint8_t(comid >> 8);
        cdb[9] = receive ? 0x5C : 0x5E;
    }
    std::uint32_t got = 0;
    r.ioctl_ok = platform::device_io_control(h, 0x4D014, req, 96, req, 96, &got);
    r.last_error = r.ioctl_ok ? 0 : platform::get_last_error();
    r.scsi_status = req[2];
    r.sense_key = req[60 + 2] & 0x0F;
    r.asc = req[60 + 12];
    return r;
}

// A read or write of `count` sectors: SCSI READ/WRITE(16), SAT ATA PASS-THROUGH(12)
// with READ/WRITE DMA, or the ATA task file with READ/WRITE DMA EXT.
inline CommandResult media_command(platform::Handle h, Path path, bool write, std::uint64_t lba, std::uint32_t count,
                                   B& buffer) {
    CommandResult r;
    buffer.resize(std::size_t(count) * 512);
    auto len = std::uint32_t(buffer.size());
    if (path == Path::Ata) {
        std::uint8_t req[48] = {};
        put_le(req, 48, 2);
        put_le(req + 2, write ? 0x05 : 0x03, 2);
        put_le(req + 8, len, 4);
        put_le(req + 12, 20, 4);
        put_le(req + 24, reinterpret_cast<std::uintptr_t>(buffer.data()), 8);
        std::uint8_t *prev = req + 32, *tf = req + 40;
        tf[1] = std::uint8_t(count);
        prev[1] = std::uint8_t(count >> 8);
        for (int k = 0; k < 3; ++k) {
            tf[2 + k] = std::uint8_t(lba >> (8 * k));
            prev[2 + k] = std::uint8_t(lba >> (24 + 8 * k));
        }
        tf[5] = 0x40;
        tf[6] = write ? 0x35 : 0x25;
        std::uint32_t got = 0;
        r.ioctl_ok = platform::device_io_control(h, 0x4D030, req, 48, req, 48, &got);
        r.ata_status = tf[6];
        r.ata_error = tf[0];
        return r;
    }
    std::uint8_t req[96] = {};
    scsi_direct_header(req, path == Path::Scsi ? 16 : 12, !write, len, buffer.data());
    std::uint8_t* cdb = req + 36;
    if (path == Path::Scsi) {
        cdb[0] = write ? 0x8A : 0x88;
        for (int k = 0; k < 8; ++k) cdb[2 + k] = std::uint8_t(lba >> (56 - 8 * k));
        for (int k = 0; k < 4; ++k) cdb[10 + k] = std::uint8_t(count >> (24 - 8 * k));
    } else {
        cdb[0] = 0xA1;
        cdb[1] = write ? 0x0C : 0x0C;  // DMA
        cdb[2] = write ? 0x06 : 0x0E;
        cdb[4] = std::uint8_t(count);
        cdb[5] = std::uint8_t(lba);
        cdb[6] = std::uint8_t(lba >> 8);
        cdb[7] = std::uint8_t(lba >> 16);
        cdb[8] = std::uint8_t(0x40 | ((lba >> 24) & 0x0F));
        cdb[9] = write ? 0xCA : 0xC8;
    }
    std::uint32_t got = 0;
    r.ioctl_ok = platform::device_io_control(h, 0x4D014, req, 96, req, 96, &got);
    r.scsi_status = req[2];
    r.sense_key = req[60 + 2] & 0x0F;
    r.asc = req[60 + 12];
    return r;
}

inline bool command_ok(const CommandResult& r) {
    return r.ioctl_ok && r.scsi_status == 0 && !(r.ata_status & 0x01);
}

// ---- Host ---------------------------------------------------------------------

inline constexpr std::uint16_t COMID = 0x1004;

struct Host {
    platform::Handle h = platform::INVALID_HANDLE_VALUE;
    Path path = Path::Scsi;
    std::uint16_t comid = COMID;
    std::uint32_t tsn = 0, hsn = 0;
    std::uint32_t next_hsn = 105;
    int max_polls = 100;

    explicit Host(std::uint32_t disk = 0, Path p = Path::Scsi) : path(p) {
        std::string path8 = "\\\\.\\PhysicalDrive" + std::to_string(disk);
        h = platform::create_file(std::u16string(path8.begin(), path8.end()),
                                  platform::GENERIC_READ | platform::GENERIC_WRITE,
                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    }
    ~Host() {
        if (platform::handle_ok(h)) platform::close_handle(h);
    }

    B receive(std::uint8_t protocol, std::uint16_t id, std::size_t length) {
        B buf(length, 0xEE);
        EXPECT_TRUE(command_ok(security_command(h, path, true, protocol, id, buf)));
        return buf;
    }
    void send(std::uint8_t protocol, std::uint16_t id, B data) {
        data.resize((data.size() + 511) / 512 * 512);
        EXPECT_TRUE(command_ok(security_command(h, path, false, protocol, id, data)));
    }

    static B compacket(std::uint16_t comid, std::uint32_t tsn, std::uint32_t hsn, const B& payload) {
        std::size_t q = (payload.size() + 3) / 4 * 4;
        B b(56 + q, 0);
        auto be32 = [&](std::size_t at, std::uint32_t v) {
            for (int k = 0; k < 4; ++k) b[at + k] = std::uint8_t(v >> (24 - 8 * k));
        };
        b[4] = std::uint8_t(comid >> 8);
        b[5] = std::uint8_t(comid);
        be32(16, std::uint32_t(q + 36));
        be32(20, tsn);
        be32(24, hsn);
        be32(40, std::uint32_t(q + 12));
        be32(52, std::uint32_t(payload.size()));
        std::copy(payload.begin(), payload.end(), b.begin() + 56);
        return b;
    }
    static std::uint32_t be32(const B& b, std::size_t at) {
        return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
    }

    // Sends one ComPacket and polls for its answer; the answer's payload, or
    // nullopt when none came within max_polls.
    std::optional<B> exchange(const B& payload, std::uint32_t t, std::uint32_t hs, std::size_t receive_size = 2048) {
        send(1, comid, compacket(comid, t, hs, payload));
        for (int k = 0; k < max_polls; ++k) {
            B r = receive(1, comid, receive_size);
            std::uint32_t length = be32(r, 16);
            if (length == 0) continue;
            std::uint32_t sub = be32(r, 52);
            return B(r.begin() + 56, r.begin() + 56 + sub);
        }
        return std::nullopt;
    }

    // StartSession; the status, and on success tsn/hsn are kept.
    std::uint64_t start(std::uint64_t sp, std::optional<std::uint64_t> authority = std::nullopt, const B& pin = {}) {
        hsn = next_hsn++;
        B params = cat({atom_uint(hsn), atom_uid(sp), {0x01}});
        if (authority) params = cat({params, {0xF2, 0x00}, atom_bytes(pin), {0xF3, 0xF2, 0x03}, atom_uid(*authority), {0xF3}});
        auto reply = exchange(method_call(tper_uid::SMUID, tper_uid::START_SESSION, params), 0, 0);
        if (!reply) return 0xFFFF;
        std::uint64_t status = status_of(*reply);
        if (status == 0) {
            auto t = decode(*reply);
            // CALL SMUID SyncSession [ HSN TSN ] ...
            EXPECT_GE(t.size(), 7u);
            EXPECT_EQ(t[4].u, hsn);
            tsn = std::uint32_t(t[5].u);
        }
        return status;
    }
    std::optional<B> call(const B& payload) { return exchange(payload, tsn, hsn); }
    // Reads or writes user data through this host's transport.
    CommandResult read(std::uint64_t lba, std::uint32_t count, B& out) { return media_command(h, path, false, lba, count, out); }
    CommandResult write(std::uint64_t lba, B data) { return media_command(h, path, true, lba, std::uint32_t(data.size() / 512), data); }
    std::uint64_t call_status(const B& payload) {
        auto r = call(payload);
        return r ? status_of(*r) : 0xFFFF;
    }
    std::optional<B> end() { return exchange({0xFA}, tsn, hsn); }
};

// Method payloads used by the tests.
inline B get_columns(std::uint64_t row, std::uint64_t first, std::uint64_t last) {
    return method_call(row, tper_uid::GET, cat({{0xF0, 0xF2, 0x03}, atom_uint(first), {0xF3, 0xF2, 0x04}, atom_uint(last), {0xF3, 0xF1}}));
}
inline B set_pin(std::uint64_t row, const B& pin) {
    return method_call(row, tper_uid::SET, cat({hex("F2 01 F0 F2 03"), atom_bytes(pin), hex("F3 F1 F3")}));
}
inline B set_uints(std::uint64_t row, std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> cols) {
    B p = hex("F2 01 F0");
    for (auto [c, v] : cols) p = cat({p, {0xF2}, atom_uint(c), atom_uint(v), {0xF3}});
    return method_call(row, tper_uid::SET, cat({p, hex("F1 F3")}));
}
// Set with a Values list of {column value} items already encoded.
inline B set_values(std::uint64_t row, const B& values) {
    return method_call(row, tper_uid::SET, cat({hex("F2 01 F0"), values, hex("F1 F3")}));
}
inline B named(std::uint64_t column, const B& value) { return cat({{0xF2}, atom_uint(column), value, {0xF3}}); }
// An ACE's BooleanExpr: the authorities in postfix order, joined by Or.
inline B set_ace_or(std::uint64_t ace, std::initializer_list<std::uint64_t> authorities) {
    B expr{0xF0};
    bool first = true;
    for (auto a : authorities) {
        expr = cat({expr, {0xF2}, atom_bytes(hex("00 00 0C 05")), atom_uid(a), {0xF3}});
        if (!first) expr = cat({expr, {0xF2}, atom_bytes(hex("00 00 04 0E")), {0x01, 0xF3}});
        first = false;
    }
    return set_values(ace, named(3, cat({expr, {0xF1}})));
}
inline B set_lock_on_reset_power_cycle() {
    return method_call(tper_uid::LOCKING_GLOBAL_RANGE, tper_uid::SET, hex("F2 01 F0 F2 09 F0 00 F1 F3 F1 F3"));
}
inline B mbr_write(std::uint64_t offset, const B& data) {
    return method_call(tper_uid::MBR_TABLE, tper_uid::SET, cat({{0xF2, 0x00}, atom_uint(offset), {0xF3, 0xF2, 0x01}, atom_bytes(data), {0xF3}}));
}
inline B mbr_read(std::uint64_t offset, std::uint64_t length) {
    return method_call(tper_uid::MBR_TABLE, tper_uid::GET,
                       cat({{0xF0, 0xF2, 0x01}, atom_uint(offset), {0xF3, 0xF2, 0x02}, atom_uint(offset + length - 1), {0xF3, 0xF1}}));
}
inline B revert_sp_keep() { return method_call(tper_uid::THIS_SP, tper_uid::REVERT_SP, hex("F2 83 06 00 00 01 F3")); }

inline const B MSID = ascii("MSID-FACTORY-0001");
inline const B PSID = ascii("PSID0123456789ABCDEF0123456789AB");

// A fresh computer with one SATA Opal 2 disk 0 that takes all three paths.
inline std::shared_ptr<EmulatedDisk> fresh_disk(std::shared_ptr<Tper> tper = nullptr) {
    Computer::instance().clear();
    if (!tper) tper = Tper::factory_opal2(MSID, PSID);
    DiskIdentity id{"ATA", "Emulated SSD", "1.0", "SN0001", 11, false, 512ull << 30};
    return attach_disk(0, id, PassThroughSupport{true, true, true}, tper);
}

}  // namespace kv::emu::test
