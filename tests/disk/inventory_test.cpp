#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "disk/inventory.hpp"
#include "disk/ioctl_layout.hpp"
#include "disk/unicode_lower.hpp"
#include "platform/emu/computer.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tools/diskpart.hpp"
#include "platform/emu/volume.hpp"

namespace kv {
namespace {

using emu::VolumeExtent;

class InventoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        emu::Computer::instance().clear();
        state_ = std::filesystem::path(::testing::TempDir()) /
                 ("inventory-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(state_);
        emu::Computer::instance().set_state_folder(state_);
    }
    void TearDown() override { std::filesystem::remove_all(state_); }

    static std::string name_of(const std::shared_ptr<emu::EmulatedVolume>&, std::size_t index) {
        std::u16string guid = emu::Computer::instance().volumes().at(index).guid_name;
        guid.pop_back();  // the listed name's trailing backslash
        return std::string(guid.begin(), guid.end());
    }

    std::filesystem::path state_;
};

// ---- Descriptor strings, names, sizes --------------------------------------

TEST(DescriptorString, OffsetsPaddingAndDecoding) {
    struct Case {
        const char* what;
        std::uint32_t place;   // where the bytes are written
        std::string bytes;     // written there (no NUL added)
        std::uint32_t offset;  // what is asked for
        std::string expected;
    };
    const Case cases[] = {
        {"offset 0 means not reported", 0, "XYZ", 0, ""},
        {"offset at the end of the buffer", 100, "XYZ", 4096, ""},
        {"offset past the buffer", 100, "XYZ", 5000, ""},
        {"blanks on both sides", 100, "   S3Z9NB0K123456   ", 100, "S3Z9NB0K123456"},
        {"stops at the first NUL", 100, std::string("ABC\0DEF", 7), 100, "ABC"},
        {"runs to the end of the buffer", 4090, "ABCDEF", 4090, "ABCDEF"},
        {"invalid UTF-8 replaced", 100, "A\xFF" "B", 100, "A\xEF\xBF\xBD" "B"},
        {"Unicode white space trimmed", 100, "\xC2\xA0" "Disk\xE3\x80\x80", 100, "Disk"},
        {"only blanks", 100, "        ", 100, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> buffer(4096, 0);
        std::copy(c.bytes.begin(), c.bytes.end(), buffer.begin() + c.place);
        EXPECT_EQ(read_descriptor_string(buffer.data(), c.offset), c.expected) << c.what;
    }
}

TEST(DriveDisplayName, VendorAndProduct) {
    struct Case {
        const char* vendor;
        const char* product;
        const char* expected;
    };
    const Case cases[] = {
        {"ATA", "Example SSD 870", "ATA Example SSD 870"},
        {"Example", "EXAMPLE NVME 512", "EXAMPLE NVME 512"},
        {"", "Example SSD", "Example SSD"},
        {"   ", "Example SSD", "Example SSD"},
        {"  ATA ", "  Example SSD 870  ", "ATA Example SSD 870"},
        {"Example", "", "Example "},
        // Non-ASCII makers, compared with full lower-casing.
        {"\xC3\x96lwerk", "\xC3\x96LWERK Disk 1", "\xC3\x96LWERK Disk 1"},
        {"\xC3\x96lwerk", "Olwerk Disk 1", "\xC3\x96lwerk Olwerk Disk 1"},
        {"\xD0\x94\xD0\xB8\xD1\x81\xD0\xBA", "\xD0\x94\xD0\x98\xD0\xA1\xD0\x9A SSD", "\xD0\x94\xD0\x98\xD0\xA1\xD0\x9A SSD"},
        // Σκληρός / ΣΚΛΗΡΌΣ 1TB: the capital sigma before the blank is final.
        {"\xCE\xA3\xCE\xBA\xCE\xBB\xCE\xB7\xCF\x81\xCF\x8C\xCF\x82",
         "\xCE\xA3\xCE\x9A\xCE\x9B\xCE\x97\xCE\xA1\xCE\x8C\xCE\xA3 1TB",
         "\xCE\xA3\xCE\x9A\xCE\x9B\xCE\x97\xCE\xA1\xCE\x8C\xCE\xA3 1TB"},
        // ΟΔΟΣ / ΟΔΟΣΑ 1: the vendor's final sigma is not the product's.
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\xCE\x91 1",
         "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\xCE\x91 1"},
    };
    for (const auto& c : cases) {
        DriveIdentity identity;
        identity.vendor = c.vendor;
        identity.product = c.product;
        EXPECT_EQ(format_drive_display_name(identity), c.expected) << c.vendor << " / " << c.product;
    }
}

TEST(UnicodeLower, FullMappings) {
    EXPECT_EQ(to_unicode_lower("ABC xyz 123"), "abc xyz 123");
    EXPECT_EQ(to_unicode_lower("\xC3\x84\xC3\x96\xC3\x9C"), "\xC3\xA4\xC3\xB6\xC3\xBC");  // ÄÖÜ
    EXPECT_EQ(to_unicode_lower("\xC4\xB0"), "i\xCC\x87");                                // İ
    EXPECT_EQ(to_unicode_lower("\xE2\x84\xAA"), "k");                                    // Kelvin sign
    EXPECT_EQ(to_unicode_lower("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");                 // Deseret
    EXPECT_EQ(to_unicode_lower("\xCE\xA3"), "\xCF\x83");          // a lone Σ is σ
    EXPECT_EQ(to_unicode_lower("\xCE\x91\xCE\xA3"), "\xCE\xB1\xCF\x82");  // ΑΣ → ας
    EXPECT_EQ(to_unicode_lower("\xCE\x91\xCE\xA3\xCE\x91"), "\xCE\xB1\xCF\x83\xCE\xB1");
    EXPECT_EQ(to_unicode_lower("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(DriveSize, PowersOfTen) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {500'107'862'016ULL, "500 GB"},  {2'000'398'934'016ULL, "2.0 TB"}, {999'999'999ULL, "999 MB"},
        {0, "0 MB"},                     {1'000'000'000ULL, "1 GB"},       {1'000'000'000'000ULL, "1.0 TB"},
        {1'500'000'000'000ULL, "1.5 TB"}, {256'060'514'304ULL, "256 GB"},  {15'728'640ULL, "15 MB"},
        {999'999ULL, "0 MB"},
    };
    for (const auto& [size, expected] : cases) EXPECT_EQ(format_drive_size(size), expected) << size;
}

// ---- Volumes ---------------------------------------------------------------

TEST_F(InventoryTest, VolumesOfADiskWithTheirMountPaths) {
    auto system = emu::add_emulated_volume({{0, 1 << 20, 100'000'000'000ULL}}, {u"C:\\"});
    auto data = emu::add_emulated_volume({{1, 1 << 20, 200'000'000'000ULL}}, {u"E:\\", u"C:\\Mount\\Data\\"});
    auto hidden = emu::add_emulated_volume({{1, 300'000'000'000ULL, 500'000'000ULL}}, {});
    auto spanned = emu::add_emulated_volume({{1, 400'000'000'000ULL, 1 << 30}, {2, 1 << 20, 1 << 30}}, {u"F:\\"});

    auto disk1 = list_disk_volumes(1);
    ASSERT_EQ(disk1.size(), 3u);
    EXPECT_EQ(disk1[0].name, name_of(data, 1));
    EXPECT_EQ(disk1[0].mount_paths, (std::vector<std::string>{"E:", "C:\\Mount\\Data"}));
    EXPECT_EQ(disk1[1].name, name_of(hidden, 2));
    EXPECT_TRUE(disk1[1].mount_paths.empty());
    EXPECT_EQ(disk1[2].name, name_of(spanned, 3));
    EXPECT_EQ(disk1[2].mount_paths, std::vector<std::string>{"F:"});

    auto disk2 = list_disk_volumes(2);
    ASSERT_EQ(disk2.size(), 1u);
    EXPECT_EQ(disk2[0].name, name_of(spanned, 3));

    auto disk0 = list_disk_volumes(0);
    ASSERT_EQ(disk0.size(), 1u);
    EXPECT_EQ(disk0[0].mount_paths, std::vector<std::string>{"C:"});
    EXPECT_TRUE(list_disk_volumes(7).empty());
    EXPECT_EQ(disk0[0].name.substr(0, 11), "\\\\?\\Volume{");
    EXPECT_NE(disk0[0].name.back(), '\\');
}

TEST_F(InventoryTest, DiskNumbersOfAVolume) {
    std::vector<VolumeExtent> sixteen, seventeen;
    for (std::uint32_t i = 0; i < 17; ++i) {
        VolumeExtent e{i % 3, std::uint64_t(i) << 30, 1 << 20};
        if (i < 16) sixteen.push_back(e);
        seventeen.push_back(e);
    }
    auto two = emu::add_emulated_volume({{3, 0, 1}, {1, 0, 1}}, {u"G:\\"});
    auto full = emu::add_emulated_volume(sixteen, {});
    auto too_many = emu::add_emulated_volume(seventeen, {});
    auto broken = emu::add_emulated_volume({{1, 0, 1}}, {});
    broken->faults.fail_extents = true;

    EXPECT_EQ(get_volume_disk_numbers(name_of(two, 0)), (std::vector<std::uint32_t>{3, 1}));
    EXPECT_EQ(get_volume_disk_numbers("\\\\.\\G:"), (std::vector<std::uint32_t>{3, 1}));
    EXPECT_EQ(get_volume_disk_numbers(name_of(full, 1)).size(), 16u);
    EXPECT_TRUE(get_volume_disk_numbers(name_of(too_many, 2)).empty());
    EXPECT_TRUE(get_volume_disk_numbers(name_of(broken, 3)).empty());
    EXPECT_TRUE(get_volume_disk_numbers("\\\\?\\Volume{00000000-0000-0000-0000-000000000000}").empty());
    // The query handle is closed in every case.
    EXPECT_EQ(two->open_handles() + full->open_handles() + too_many->open_handles() + broken->open_handles(), 0u);

    // More than 16 extents: listed for none of its disks.
    for (std::uint32_t disk = 0; disk < 3; ++disk)
        for (const auto& v : list_disk_volumes(disk)) EXPECT_NE(v.name, name_of(too_many, 2));
    EXPECT_EQ(list_disk_volumes(2).size(), 1u);  // the volume of exactly 16 extents
}

TEST_F(InventoryTest, LockAndDismountHoldsEveryVolumeUntilReleased) {
    auto first = emu::add_emulated_volume({{1, 0, 1}}, {u"E:\\"});
    auto other_disk = emu::add_emulated_volume({{2, 0, 1}}, {u"H:\\"});
    auto busy = emu::add_emulated_volume({{1, 10, 1}}, {});
    busy->faults.open_files = 2;
    auto closed = emu::add_emulated_volume({{1, 20, 1}}, {});
    closed->faults.refuse_open = true;

    {
        LockedVolumes held = lock_and_dismount_volumes(1);
        EXPECT_EQ(held.size(), 2u);  // the busy one is held though its lock was refused
        EXPECT_TRUE(first->locked());
        EXPECT_FALSE(first->mounted());
        EXPECT_EQ(busy->lock_attempts(), 1u);
        EXPECT_FALSE(busy->locked());
        EXPECT_EQ(busy->dismount_count(), 1u);
        EXPECT_EQ(closed->lock_attempts(), 0u);
        EXPECT_EQ(other_disk->lock_attempts(), 0u);
    }
    EXPECT_FALSE(first->locked());
    EXPECT_EQ(first->unlock_count(), 1u);
    EXPECT_EQ(first->open_handles(), 0u);
    EXPECT_EQ(busy->open_handles(), 0u);

    EXPECT_EQ(lock_and_dismount_volumes(5).size(), 0u);
}

TEST_F(InventoryTest, LockedVolumesMoveAndRelease) {
    auto e = emu::add_emulated_volume({{1, 0, 1}}, {u"E:\\"});
    auto f = emu::add_emulated_volume({{2, 0, 1}}, {u"F:\\"});
    LockedVolumes a = lock_and_dismount_volumes(1);
    LockedVolumes b = std::move(a);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_TRUE(e->locked());
    b = lock_and_dismount_volumes(2);  // releases the locks it held before
    EXPECT_FALSE(e->locked());
    EXPECT_TRUE(f->locked());
    b.release();
    EXPECT_FALSE(f->locked());
    EXPECT_EQ(b.size(), 0u);
}

// ---- Re-scan ---------------------------------------------------------------

std::shared_ptr<emu::EmulatedDisk> attach_ssd(std::uint32_t number) {
    return emu::attach_disk(number, {"ATA", "Example SSD 870", "SVT02B6Q", "S6PNNS0T123456", 11, false, 500'107'862'016ULL},
                            {});
}

platform::Handle open_disk(std::uint32_t number, std::uint32_t access) {
    std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
    return platform::create_file(std::u16string(path.begin(), path.end()), access, 3, platform::OPEN_EXISTING, 0);
}

TEST_F(InventoryTest, LogicalSectorSizeFromTheDriveGeometry) {
    struct Case {
        std::uint32_t sector_size;
        bool fail_query;
        std::string expected;  // the size, or the error
    };
    const Case cases[] = {
        {512, false, "512"},
        {4096, false, "4096"},
        {512, true, "The request could not be performed because of an I/O device error. (os error 1117)"},
    };
    for (const auto& c : cases) {
        emu::DiskIdentity id{"ATA", "Example SSD 870", "SVT02B6Q", "S6PNNS0T123456", 11, false, 500'107'862'016ULL};
        id.logical_sector_size = c.sector_size;
        auto disk = emu::attach_disk(5, id, {});
        disk->faults.fail_geometry_query = c.fail_query;
        platform::Handle h = open_disk(5, platform::GENERIC_READ);
        ASSERT_TRUE(platform::handle_ok(h));
        auto size = query_logical_sector_size(h);
        platform::close_handle(h);
        EXPECT_EQ(size ? std::to_string(*size) : size.error().full(), c.expected);
    }
}

TEST_F(InventoryTest, RescanUpdatesTwiceAroundDiskpart) {
    auto disk = attach_ssd(4);
    auto diskpart = emu::install_diskpart();
    std::uint64_t updates_seen_by_diskpart = 99;
    diskpart->on_rescan = [&] { updates_seen_by_diskpart = disk->update_properties_count(); };

    platform::Handle h = open_disk(4, platform::GENERIC_READ | platform::GENERIC_WRITE);
    ASSERT_TRUE(platform::handle_ok(h));
    rescan_disk_handle(h);
    EXPECT_EQ(disk->update_properties_count(), 2u);
    EXPECT_EQ(updates_seen_by_diskpart, 1u);
    // Found at all only because it was started by its full system-folder path.
    EXPECT_EQ(diskpart->scripts(), std::vector<std::string>{"rescan\r\nexit\r\n"});
    EXPECT_EQ(diskpart->rescan_count(), 1u);

    // Without diskpart the updates still go out and nothing is reported.
    emu::Computer::instance().remove_tool("diskpart.exe");
    rescan_disk_handle(h);
    EXPECT_EQ(disk->update_properties_count(), 4u);
    EXPECT_EQ(diskpart->run_count(), 1u);
    platform::close_handle(h);

    // Nor does a handle that refuses the updates.
    rescan_disk_handle(platform::INVALID_HANDLE_VALUE);
}

}  // namespace
}  // namespace kv
