// A bare CTAPHID client over the platform's HID calls, for the emulated key's tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace kv::emu::ctap::testing {

using Bytes = std::vector<std::uint8_t>;

// Time passes only when someone sleeps, so waits for a touch take no real time.
class FakeClock final : public platform::Clock {
public:
    time_point now() override { return t_; }
    void sleep_for(std::chrono::milliseconds d) override { t_ += d; }
    void yield() override {}

private:
    time_point t_{};
};

struct Frame {
    std::uint32_t cid = 0;
    std::uint8_t cmd = 0;  // without the init bit
    Bytes data;
};

class HidClient {
public:
    explicit HidClient(const std::string& path) : dev_(platform::hid_open_path(path)) {}
    ~HidClient() { platform::hid_close(dev_); }
    bool ok() const { return dev_ != nullptr; }

    int write_raw(const std::array<std::uint8_t, 64>& report) {
        std::uint8_t buffer[65] = {0};
        std::memcpy(buffer + 1, report.data(), 64);
        return platform::hid_write(dev_, buffer, 65);
    }

    void send(std::uint32_t cid, std::uint8_t cmd, const Bytes& data) {
        std::size_t off = 0;
        std::uint8_t seq = 0;
        do {
            std::array<std::uint8_t, 64> r{};
            put_cid(r, cid);
            std::size_t room;
            std::uint8_t* body;
            if (off == 0) {
                r[4] = std::uint8_t(0x80 | cmd);
                r[5] = std::uint8_t(data.size() >> 8);
                r[6] = std::uint8_t(data.size());
                body = r.data() + 7;
                room = 57;
            } else {
                r[4] = seq++;
                body = r.data() + 5;
                room = 59;
            }
            std::size_t n = std::min(room, data.size() - off);
            if (n) std::memcpy(body, data.data() + off, n);
            off += n;
            write_raw(r);
        } while (off < data.size());
    }

    // One report; nullopt on time-out, cmd 0xFF on an error of the read.
    std::optional<std::array<std::uint8_t, 64>> read_raw(int timeout_ms = 1000) {
        std::array<std::uint8_t, 64> r{};
        int n = platform::hid_read_timeout(dev_, r.data(), 64, timeout_ms);
        if (n <= 0) {
            last_read_ = n;
            return std::nullopt;
        }
        return r;
    }

    // One whole message (keep-alives are returned like any other message).
    std::optional<Frame> receive(int timeout_ms = 1000) {
        auto first = read_raw(timeout_ms);
        if (!first) return std::nullopt;
        Frame f;
        f.cid = cid_of(*first);
        f.cmd = (*first)[4] & 0x7F;
        std::size_t total = std::size_t((*first)[5]) << 8 | (*first)[6];
        f.data.assign(first->begin() + 7, first->begin() + 7 + std::min<std::size_t>(57, total));
        while (f.data.size() < total) {
            auto next = read_raw(timeout_ms);
            if (!next) return std::nullopt;
            std::size_t n = std::min<std::size_t>(59, total - f.data.size());
            f.data.insert(f.data.end(), next->begin() + 5, next->begin() + 5 + n);
        }
        return f;
    }

    std::uint32_t init() {
        Bytes nonce{1, 2, 3, 4, 5, 6, 7, 8};
        send(0xFFFFFFFF, 0x06, nonce);
        auto f = receive();
        if (!f || f->data.size() < 17) return 0;
        return std::uint32_t(f->data[8]) << 24 | std::uint32_t(f->data[9]) << 16 | std::uint32_t(f->data[10]) << 8 |
               f->data[11];
    }

    // A CTAP2 request; skips keep-alives and returns status byte + CBOR.
    std::optional<Bytes> cbor(std::uint32_t cid, const Bytes& request, int* keepalives = nullptr) {
        send(cid, 0x10, request);
        for (;;) {
            auto f = receive(60000);
            if (!f) return std::nullopt;
            if (f->cmd == 0x3B) {
                if (keepalives) ++*keepalives;
                continue;
            }
            if (f->cmd != 0x10) return std::nullopt;
            return f->data;
        }
    }

    int last_read() const { return last_read_; }
    static std::uint32_t cid_of(const std::array<std::uint8_t, 64>& r) {
        return std::uint32_t(r[0]) << 24 | std::uint32_t(r[1]) << 16 | std::uint32_t(r[2]) << 8 | r[3];
    }
    static void put_cid(std::array<std::uint8_t, 64>& r, std::uint32_t cid) {
        r[0] = std::uint8_t(cid >> 24);
        r[1] = std::uint8_t(cid >> 16);
        r[2] = std::uint8_t(cid >> 8);
        r[3] = std::uint8_t(cid);
    }

private:
    platform::HidDevice dev_;
    int last_read_ = 1;
};

}  // namespace kv::emu::ctap::testing
