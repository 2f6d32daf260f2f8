#include <filesystem>
#include <fstream>
#include <map>

#include "emu/tper_host.hpp"
#include "support/test_data.hpp"

namespace kv::emu::test {
namespace {

struct Descriptor {
    std::uint16_t code;
    std::uint8_t version;
    B data;
};

// The descriptors of a response, never read past its end: a response too
// short for its header has none.
std::vector<Descriptor> descriptors(const B& r) {
    std::vector<Descriptor> out;
    if (r.size() < 48) {
        ADD_FAILURE() << "Level 0 response of " << r.size() << " bytes, shorter than its header";
        return out;
    }
    std::size_t end = std::min<std::size_t>(std::size_t(Host::be32(r, 0)) + 4, r.size());
    for (std::size_t at = 48; at + 4 <= end;) {
        std::size_t n = r[at + 3];
        if (at + 4 + n > end) break;
        out.push_back({std::uint16_t((r[at] << 8) | r[at + 1]), r[at + 2], B(r.begin() + at + 4, r.begin() + at + 4 + n)});
        at += 4 + n;
    }
    return out;
}

B discovery(Path path = Path::Scsi) {
    Host host(0, path);
    B r = host.receive(1, 0x0001, 2048);
    if (r.size() >= 4) r.resize(std::min<std::size_t>(std::size_t(Host::be32(r, 0)) + 4, r.size()));
    return r;
}

// The factory Opal 2 answer has the layout of a real Samsung 860 EVO's:
// same header, and the same TPer, Geometry, DataStore and Opal 2 descriptors
// byte for byte, in the same order.
TEST(Level0, Opal2MatchesARealDrive) {
    fresh_disk();
    B ours = discovery();
    ASSERT_GE(ours.size(), 48u);
    B real;
    ASSERT_TRUE(kv::test::read_test_data_hex("level0/samsung-860-evo.hex", real, 148));
    EXPECT_EQ(B(ours.begin() + 4, ours.begin() + 48), B(real.begin() + 4, real.begin() + 48));
    std::map<std::uint16_t, Descriptor> theirs;
    for (auto& d : descriptors(real)) theirs[d.code] = d;
    auto mine = descriptors(ours);
    ASSERT_EQ(mine.size(), 5u);
    EXPECT_EQ(ours.size(), real.size());
    std::vector<std::uint16_t> order;
    for (auto& d : mine) {
        order.push_back(d.code);
        ASSERT_TRUE(theirs.count(d.code)) << d.code;
        EXPECT_EQ(d.version, theirs[d.code].version) << d.code;
        EXPECT_EQ(d.data.size(), theirs[d.code].data.size()) << d.code;
        if (d.code != feature::LOCKING) {
            EXPECT_EQ(d.data, theirs[d.code].data) << d.code;
        }
    }
    EXPECT_EQ(order, (std::vector<std::uint16_t>{0x0001, 0x0002, 0x0003, 0x0202, 0x0203}));
    // 9 tables at most, 10,485,760 bytes in all, alignment 1.
    EXPECT_EQ(mine[3].data, hex("00 00 00 09 00 A0 00 00 00 00 00 01"));
    // Factory locking flags as a factory-fresh 970 EVO Plus reports them.
    B fresh;
    ASSERT_TRUE(kv::test::read_test_data_hex("level0/samsung-970-evo-plus.hex", fresh, 184));
    EXPECT_EQ(mine[1].data[0], fresh[68]);
    EXPECT_EQ(mine[1].data[0], 0x09);
}

// The Geometry descriptor reports the disk's logical sectors; the disk's
// geometry ioctl (DISK_GEOMETRY_EX.Geometry.BytesPerSector) agrees.
TEST(Level0, GeometryFollowsTheDisksLogicalSectors) {
    for (std::uint32_t sector : {512u, 4096u}) {
        Computer::instance().clear();
        DiskIdentity id{"ATA", "Emulated SSD", "1.0", "SN0001", 11, false, 512ull << 30};
        id.logical_sector_size = sector;
        attach_disk(0, id, PassThroughSupport{true, true, true}, Tper::factory_opal2(MSID, PSID));
        auto d = descriptors(discovery());
        ASSERT_EQ(d.size(), 5u);
        ASSERT_EQ(d[2].code, feature::GEOMETRY);
        ASSERT_EQ(d[2].data.size(), 28u);
        EXPECT_EQ(Host::be32(d[2].data, 8), sector);
        EXPECT_EQ(B(d[2].data.begin() + 12, d[2].data.begin() + 20),
                  sector == 512 ? hex("00 00 00 00 00 00 00 08") : hex("00 00 00 00 00 00 00 01"));

        Host host(0);
        B geometry(256, 0xEE);
        std::uint32_t returned = 0;
        ASSERT_TRUE(platform::device_io_control(host.h, 0x000700A0, nullptr, 0, geometry.data(), 256, &returned));
        ASSERT_EQ(returned, 32u);
        EXPECT_EQ(geometry[20] | geometry[21] << 8 | geometry[22] << 16 | geometry[23] << 24, int(sector));
        std::uint64_t disk_size = 0;
        for (int i = 7; i >= 0; --i) disk_size = disk_size << 8 | geometry[24 + i];
        EXPECT_EQ(disk_size, 512ull << 30);
    }
}

TEST(Level0, EachSecuritySubsystemClass) {
    const std::uint16_t codes[] = {feature::OPAL2, feature::OPAL1, feature::OPALITE, feature::PYRITE1,
                                   feature::PYRITE2, feature::RUBY, feature::ENTERPRISE};
    for (auto code : codes) {
        fresh_disk(Tper::with_sscs({{code, 0x07FE, 2}}));
        auto d = descriptors(discovery());
        ASSERT_EQ(d.size(), 3u) << code;
        EXPECT_EQ(d[2].code, code);
        EXPECT_EQ(d[2].version, 0x10);
        ASSERT_EQ(d[2].data.size(), 16u);
        EXPECT_EQ(B(d[2].data.begin(), d[2].data.begin() + 4), hex("07 FE 00 02")) << code;
        // Sessions are accepted on both ComIDs of the class, not outside them.
        Host host;
        host.comid = 0x07FF;
        EXPECT_EQ(host.receive(1, 0x07FF, 512).size(), 512u);
        B buf(512);
        EXPECT_EQ(security_command(host.h, Path::Scsi, true, 1, 0x0800, buf).sense_key, 5);
    }
}

TEST(Level0, DescriptorListInAnyOrder) {
    auto tper = std::make_shared<Tper>();
    tper->configure([](TperState&, TperFaults&, std::vector<Level0Entry>& l, TperProperties&) {
        l = {{feature::ENTERPRISE, 0x0800, 1}, {feature::LOCKING, 0, 0, 2, {0x40}}, {0x0402, 0, 0, 1, {0x02, 0x01, 0, 0, 0, 0, 0, 0}},
             {feature::OPAL1, 0x1000, 1}, {feature::OPAL2, 0x1004, 1}, {feature::TPER}};
    });
    fresh_disk(tper);
    auto d = descriptors(discovery(Path::Ata));
    std::vector<std::uint16_t> order;
    for (auto& x : d) order.push_back(x.code);
    EXPECT_EQ(order, (std::vector<std::uint16_t>{0x0100, 0x0002, 0x0402, 0x0200, 0x0203, 0x0001}));
    EXPECT_EQ(d[2].data, hex("02 01 00 00 00 00 00 00"));
    // Locking v2 without media encryption, as the Sabrent Rocket 4 reports it.
    B real;
    ASSERT_TRUE(kv::test::read_test_data_hex("level0/sabrent-rocket-4.hex", real, 112));
    EXPECT_EQ(d[1].version, real[66]);
    EXPECT_EQ(d[1].data[0], real[68]);
}

}  // namespace
}  // namespace kv::emu::test
