#include "emu/tper_host.hpp"

namespace kv::emu::test {
namespace {

using namespace platform;

Handle open_disk(std::uint32_t access, std::uint32_t n = 0) {
    std::string p = "\\\\.\\PhysicalDrive" + std::to_string(n);
    return create_file(std::u16string(p.begin(), p.end()), access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
}

std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }

TEST(DiskDescriptor, ReportsIdentityAsWindowsLaysItOut) {
    Computer::instance().clear();
    attach_disk(3, {"", "Samsung SSD 870", "SVT01B6Q", "S5XYNX0R", 7, true, 1000204886016ull}, {});
    Handle h = open_disk(0, 3);
    ASSERT_TRUE(handle_ok(h));
    std::uint8_t query[12] = {};  // StorageDeviceProperty, PropertyStandardQuery
    std::vector<std::uint8_t> out(4096, 0xCC);
    std::uint32_t got = 0;
    ASSERT_TRUE(device_io_control(h, 0x2D1400, query, sizeof query, out.data(), 4096, &got));
    const std::uint8_t* d = out.data();
    EXPECT_EQ(le32(d + 4), got);
    EXPECT_EQ(d[10], 1);               // RemovableMedia
    EXPECT_EQ(le32(d + 12), 0u);       // no vendor
    EXPECT_EQ(le32(d + 28), 7u);       // BusType USB
    EXPECT_STREQ(reinterpret_cast<const char*>(d + le32(d + 16)), "Samsung SSD 870");
    EXPECT_STREQ(reinterpret_cast<const char*>(d + le32(d + 20)), "SVT01B6Q");
    EXPECT_STREQ(reinterpret_cast<const char*>(d + le32(d + 24)), "S5XYNX0R");

    std::uint8_t length[8];
    // A handle opened without read access may not ask for the length.
    EXPECT_FALSE(device_io_control(h, 0x7405C, nullptr, 0, length, 8, &got));
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    close_handle(h);
    h = open_disk(GENERIC_READ, 3);
    ASSERT_TRUE(device_io_control(h, 0x7405C, nullptr, 0, length, 8, &got));
    EXPECT_EQ(got, 8u);
    std::uint64_t size = 0;
    for (int k = 7; k >= 0; --k) size = (size << 8) | length[k];
    EXPECT_EQ(size, 1000204886016ull);
    close_handle(h);
}

TEST(DiskDescriptor, KnobsAndOpenRefusals) {
    auto disk = fresh_disk();
    disk->faults.serial_offset_override = 5000;
    Handle h = open_disk(GENERIC_READ);
    std::uint8_t query[12] = {};
    std::vector<std::uint8_t> out(4096);
    std::uint32_t got = 0;
    ASSERT_TRUE(device_io_control(h, 0x2D1400, query, sizeof query, out.data(), 4096, &got));
    EXPECT_EQ(le32(out.data() + 24), 5000u);
    EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + le32(out.data() + 12)), "ATA");

    EXPECT_TRUE(device_io_control(h, 0x70140, nullptr, 0, nullptr, 0, &got));
    EXPECT_TRUE(device_io_control(h, 0x70140, nullptr, 0, nullptr, 0, &got));
    EXPECT_EQ(disk->update_properties_count(), 2u);

    disk->faults.fail_descriptor_query = true;
    disk->faults.fail_length_query = true;
    EXPECT_FALSE(device_io_control(h, 0x2D1400, query, sizeof query, out.data(), 4096, &got));
    EXPECT_FALSE(device_io_control(h, 0x7405C, nullptr, 0, out.data(), 8, &got));
    close_handle(h);

    disk->faults.refuse_write_open = true;
    EXPECT_FALSE(handle_ok(open_disk(GENERIC_READ | GENERIC_WRITE)));
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    h = open_disk(GENERIC_READ);
    EXPECT_TRUE(handle_ok(h));
    close_handle(h);
    disk->faults.refuse_open = true;
    EXPECT_FALSE(handle_ok(open_disk(0)));
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
}

// Level 0 discovery over each path: the header length and the Opal 2 base ComID.
TEST(DiskPassThrough, EachPathCarriesLevel0Discovery) {
    auto disk = fresh_disk();
    for (Path p : {Path::Scsi, Path::Sat, Path::Ata}) {
        Host host(0, p);
        B r = host.receive(1, 0x0001, 2048);
        EXPECT_EQ(Host::be32(r, 0), 144u) << int(p);
        // TPer, Locking, Geometry, DataStore, then Opal 2 at 128 with base ComID 0x1004.
        EXPECT_EQ(B(r.begin() + 128, r.begin() + 134), hex("02 03 10 10 10 04")) << int(p);
    }
    EXPECT_EQ(disk->security_command_count(), 3u);
}

TEST(DiskPassThrough, RefusalsLookLikeRealStacks) {
    struct Case {
        const char* name;
        PassThroughSupport support;
        std::uint32_t bus;
        bool with_tper;
        Path path;
        CommandResult want;
    };
    const CommandResult scsi_refused{true, 0, 2, 5, 0x20};
    const CommandResult ata_refused{true, 0, 0, 0, 0, 0x51, 0x04};
    const CommandResult sat_aborted{true, 0, 2, 0x0B, 0x00};
    const Case cases[] = {
        {"NVMe stack without ATA pass-through", {true, false, false}, 17, true, Path::Ata, {false, ERROR_INVALID_FUNCTION}},
        {"USB stack without ATA pass-through", {true, false, false}, 7, true, Path::Ata, {false, ERROR_NOT_SUPPORTED}},
        {"no SAT translation: unknown opcode", {true, false, false}, 17, true, Path::Sat, scsi_refused},
        {"SATA stack without SECURITY PROTOCOL", {false, true, true}, 11, true, Path::Scsi, scsi_refused},
        {"disk without a TPer, SCSI", {true, true, true}, 11, false, Path::Scsi, scsi_refused},
        {"disk without a TPer, SAT: the ATA device aborts", {true, true, true}, 11, false, Path::Sat, sat_aborted},
        {"disk without a TPer, ATA", {true, true, true}, 11, false, Path::Ata, ata_refused},
    };
    for (const auto& c : cases) {
        Computer::instance().clear();
        attach_disk(0, {"", "Disk", "1", "S", c.bus, false, 1 << 30}, c.support,
                    c.with_tper ? Tper::factory_opal2(MSID, PSID) : nullptr);
        Handle h = open_disk(GENERIC_READ | GENERIC_WRITE);
        B buf(2048);
        auto r = security_command(h, c.path, true, 1, 1, buf);
        EXPECT_EQ(r.ioctl_ok, c.want.ioctl_ok) << c.name;
        EXPECT_EQ(r.last_error, c.want.last_error) << c.name;
        if (c.path != Path::Ata) {
            EXPECT_EQ(r.scsi_status, c.want.scsi_status) << c.name;
            EXPECT_EQ(r.sense_key, c.want.sense_key) << c.name;
            EXPECT_EQ(r.asc, c.want.asc) << c.name;
        } else if (r.ioctl_ok) {
            EXPECT_EQ(r.ata_status, c.want.ata_status) << c.name;
            EXPECT_EQ(r.ata_error, c.want.ata_error) << c.name;
        }
        close_handle(h);
    }
}

// The sense data of a refusal in the format D_SENSE selects. A SAT bridge
// returns the ATA registers of the aborted command with it: in the ATA Status
// Return descriptor, or in the fixed format's information fields.
TEST(DiskPassThrough, SenseDataInEitherFormat) {
    struct Case {
        const char* name;
        bool descriptor;
        const char* cdb;
        const char* sense;
    } cases[] = {
        {"SAT, fixed", false, "A1 08 0E 01 01 00 00 20 00 5C 00 00", "70 00 0B 04 51 00 01 0A 00 00 00 20 00 00 00 00 00 00"},
        {"SAT, descriptor", true, "A1 08 0E 01 01 00 00 20 00 5C 00 00",
         "72 0B 00 00 00 00 00 0E 09 0C 00 04 00 01 00 00 00 00 00 20 00 51"},
        {"SCSI, fixed", false, "A2 01 20 00 00 00 00 00 02 00 00 00", "70 00 05 00 00 00 00 0A 00 00 00 00 24 00 00 00 00 00"},
        {"SCSI, descriptor", true, "A2 01 20 00 00 00 00 00 02 00 00 00", "72 05 24 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        auto disk = fresh_disk();
        disk->descriptor_sense = c.descriptor;
        Handle h = open_disk(GENERIC_READ | GENERIC_WRITE);
        B data(512);
        std::uint8_t req[96] = {};
        scsi_direct_header(req, 12, true, 512, data.data());
        const B cdb = hex(c.cdb);
        std::copy(cdb.begin(), cdb.end(), req + 36);
        std::memset(req + 60, 0xCC, 32);
        std::uint32_t got = 0;
        ASSERT_TRUE(device_io_control(h, 0x4D014, req, 96, req, 96, &got)) << c.name;
        EXPECT_EQ(req[2], 2) << c.name;  // CHECK CONDITION
        const B want = hex(c.sense);
        EXPECT_EQ(B(req + 60, req + 60 + want.size()), want) << c.name;
        close_handle(h);
    }
}

TEST(DiskPassThrough, UnknownCommandsAndReadOnlyHandles) {
    fresh_disk();
    Handle h = open_disk(GENERIC_READ | GENERIC_WRITE);
    // INQUIRY is not emulated: ILLEGAL REQUEST, invalid opcode.
    std::uint8_t req[96] = {};
    put_le(req, 56, 2);
    req[6] = 6;
    req[7] = 32;
    put_le(req + 32, 60, 4);
    req[36] = 0x12;
    std::uint32_t got = 0;
    ASSERT_TRUE(device_io_control(h, 0x4D014, req, 96, req, 96, &got));
    EXPECT_EQ(req[2], 2);
    EXPECT_EQ(req[60], 0x70);
    EXPECT_EQ(req[62], 5);
    EXPECT_EQ(req[72], 0x20);
    // IDENTIFY DEVICE through ATA pass-through is aborted.
    std::uint8_t ata[48] = {};
    put_le(ata, 48, 2);
    ata[46] = 0xEC;
    ASSERT_TRUE(device_io_control(h, 0x4D030, ata, 48, ata, 48, &got));
    EXPECT_EQ(ata[46] & 0x01, 1);
    EXPECT_EQ(ata[40], 0x04);
    close_handle(h);

    h = open_disk(GENERIC_READ);
    B buf(512);
    auto r = security_command(h, Path::Scsi, true, 1, 1, buf);
    EXPECT_FALSE(r.ioctl_ok);
    EXPECT_EQ(r.last_error, ERROR_ACCESS_DENIED);
    close_handle(h);
}

TEST(DiskPassThrough, TperRefusesUnknownProtocolsAndComIds) {
    fresh_disk();
    Handle h = open_disk(GENERIC_READ | GENERIC_WRITE);
    B buf(512);
    for (auto [protocol, comid] : {std::pair{1, 0x2000}, {3, 0x1004}, {2, 0x0001}}) {
        auto r = security_command(h, Path::Scsi, true, std::uint8_t(protocol), std::uint16_t(comid), buf);
        EXPECT_EQ(r.scsi_status, 2);
        EXPECT_EQ(r.sense_key, 5);
        EXPECT_EQ(r.asc, 0x24);
        r = security_command(h, Path::Ata, true, std::uint8_t(protocol), std::uint16_t(comid), buf);
        EXPECT_EQ(r.ata_error, 0x04);
    }
    // Supported protocol list on protocol 0.
    auto r = security_command(h, Path::Scsi, true, 0, 0, buf);
    EXPECT_TRUE(command_ok(r));
    EXPECT_EQ(B(buf.begin() + 6, buf.begin() + 11), hex("00 03 00 01 02"));
    close_handle(h);
}

TEST(DiskPassThrough, RequestReturnedThroughASeparateOutputBuffer) {
    fresh_disk();
    Handle h = open_disk(GENERIC_READ | GENERIC_WRITE);
    B data(512, 0xEE);
    std::uint8_t req[96] = {}, back[96] = {};
    put_le(req, 56, 2);
    req[6] = 12;
    req[7] = 32;
    req[8] = 0;
    put_le(req + 12, 512, 4);
    put_le(req + 24, reinterpret_cast<std::uintptr_t>(data.data()), 8);
    put_le(req + 32, 60, 4);
    const B cdb = hex("B5 01 00 01 00 00 00 00 02 00 00 00");  // SECURITY PROTOCOL OUT to Level 0: refused
    std::copy(cdb.begin(), cdb.end(), req + 36);
    std::uint32_t got = 0;
    ASSERT_TRUE(device_io_control(h, 0x4D014, req, 96, back, 96, &got));
    EXPECT_EQ(req[2], 0);
    EXPECT_EQ(back[2], 2);
    EXPECT_EQ(back[62], 5);
    EXPECT_EQ(back[72], 0x24);
    close_handle(h);
}

TEST(DiskPassThrough, InconsistentRequestsAreRefused) {
    fresh_disk();
    Handle h = open_disk(GENERIC_READ | GENERIC_WRITE);
    B data(512);
    std::uint32_t got = 0;
    // SAT: TRUSTED RECEIVE with T_DIR "to device".
    std::uint8_t req[96] = {};
    put_le(req, 56, 2);
    req[6] = 12;
    req[7] = 32;
    req[8] = 1;
    put_le(req + 12, 512, 4);
    put_le(req + 24, reinterpret_cast<std::uintptr_t>(data.data()), 8);
    put_le(req + 32, 60, 4);
    const B cdb = hex("A1 08 06 01 01 00 01 00 00 5C 00 00");
    std::copy(cdb.begin(), cdb.end(), req + 36);
    ASSERT_TRUE(device_io_control(h, 0x4D014, req, 96, req, 96, &got));
    EXPECT_EQ(req[2], 2);
    EXPECT_EQ(req[62], 5);
    // ATA: TRUSTED RECEIVE flagged as data out; a transfer shorter than the sector count.
    for (auto [flags, transfer] : {std::pair{0x05, 512}, {0x03, 256}}) {
        std::uint8_t ata[48] = {};
        put_le(ata, 48, 2);
        put_le(ata + 2, flags, 2);
        put_le(ata + 8, transfer, 4);
        put_le(ata + 24, reinterpret_cast<std::uintptr_t>(data.data()), 8);
        ata[40] = 1;
        ata[41] = 1;
        ata[43] = 1;
        ata[46] = 0x5C;
        ASSERT_TRUE(device_io_control(h, 0x4D030, ata, 48, ata, 48, &got));
        EXPECT_EQ(ata[46] & 0x01, 1);
        EXPECT_EQ(ata[40], 0x04);
    }
    close_handle(h);
}

TEST(DiskPassThrough, Inc512CountsBlocks) {
    fresh_disk();
    Handle h = open_disk(GENERIC_READ | GENERIC_WRITE);
    for (auto [blocks, transfer, ok] : {std::tuple{4u, 2048u, true}, {5u, 2048u, false}}) {
        B data(2048);
        std::uint8_t req[96] = {};
        put_le(req, 56, 2);
        req[6] = 12;
        req[7] = 32;
        req[8] = 1;
        put_le(req + 12, transfer, 4);
        put_le(req + 24, reinterpret_cast<std::uintptr_t>(data.data()), 8);
        put_le(req + 32, 60, 4);
        B cdb = hex("A2 01 00 01 80 00 00 00 00 00 00 00");
        cdb[9] = std::uint8_t(blocks);
        std::copy(cdb.begin(), cdb.end(), req + 36);
        std::uint32_t got = 0;
        ASSERT_TRUE(device_io_control(h, 0x4D014, req, 96, req, 96, &got));
        EXPECT_EQ(req[2] == 0, ok) << blocks;
        EXPECT_EQ(data[3] == 144, ok) << blocks;  // the Level 0 response's length
    }
    close_handle(h);
}

TEST(DiskData, SparseUserData) {
    auto disk = fresh_disk();
    B data(1024, 0);
    data[0] = 0x55;
    data[600] = 0xAA;
    ASSERT_TRUE(disk->write_sectors(7, data));
    B out;
    ASSERT_TRUE(disk->read_sectors(6, 3, out));
    EXPECT_EQ(out.size(), 1536u);
    EXPECT_EQ(out[512], 0x55);
    EXPECT_EQ(out[512 + 600], 0xAA);
    EXPECT_FALSE(disk->read_sectors((512ull << 30) / 512, 1, out));  // past the end
}

}  // namespace
}  // namespace kv::emu::test
