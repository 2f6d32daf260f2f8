#include <gtest/gtest.h>

#include "disk/inventory.hpp"
#include "platform/emu/computer.hpp"
#include "platform/emu/disk.hpp"

namespace kv {
namespace {

platform::Handle open_disk(std::uint32_t number) {
    std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
    return platform::create_file(std::u16string(path.begin(), path.end()), platform::GENERIC_READ, 3,
                                 platform::OPEN_EXISTING, 0);
}

struct IdentityCase {
    const char* what;
    emu::DiskIdentity disk;
    emu::DiskFaults faults;
    // expected
    const char* vendor;
    const char* serial;
    const char* display_name;
    const char* bus;
    const char* size;
};

TEST(DriveIdentity, OddIdentitiesOfEmulatedDisks) {
    auto serial_at = [](std::uint32_t offset) {
        emu::DiskFaults f;
        f.serial_offset_override = offset;
        return f;
    };
    emu::DiskFaults no_length;
    no_length.fail_length_query = true;
    const IdentityCase cases[] = {
        {"padded SATA fields", {"ATA     ", "Example SSD 870     ", "SVT02B6Q", "   S6PNNS0T123456   ", 11, false, 500'107'862'016ULL}, {},
         "ATA", "S6PNNS0T123456", "ATA Example SSD 870", "SATA", "500 GB"},
        {"NVMe without vendor", {"", "EXAMPLE NVME 512", "1B2QEXM7", "0025_3881_1B2A_0001.", 17, false, 2'000'398'934'016ULL}, {},
         "", "0025_3881_1B2A_0001.", "EXAMPLE NVME 512", "NVMe", "2.0 TB"},
        {"product repeats the vendor", {"Example", "EXAMPLE NVME 512", "1", "X1", 17, false, 512'110'190'592ULL}, {},
         "Example", "X1", "EXAMPLE NVME 512", "NVMe", "512 GB"},
        {"serial offset 0", {"ATA", "Example SSD 870", "1", "S1", 11, false, 1}, serial_at(0),
         "ATA", "", "ATA Example SSD 870", "SATA", "0 MB"},
        {"serial offset past the buffer", {"ATA", "Example SSD 870", "1", "S1", 11, false, 999'999'999ULL}, serial_at(5000),
         "ATA", "", "ATA Example SSD 870", "SATA", "999 MB"},
        {"length query fails", {"ATA", "Example SSD 870", "1", "S1", 11, false, 500'107'862'016ULL}, no_length,
         "ATA", "S1", "ATA Example SSD 870", "SATA", "0 MB"},
        {"unknown bus", {"Gen", "Disk", "1", "S1", 0, false, 0}, {}, "Gen", "S1", "Gen Disk", "bus 0", "0 MB"},
        {"bus past NVMe", {"Gen", "Disk", "1", "S1", 18, false, 0}, {}, "Gen", "S1", "Gen Disk", "bus 18", "0 MB"},
        {"USB stick", {"Generic", "Flash Disk", "8.07", "", 7, true, 15'728'640'000ULL}, {},
         "Generic", "", "Generic Flash Disk", "USB", "16 GB"},
    };
    for (const auto& c : cases) {
        emu::Computer::instance().clear();
        auto disk = emu::attach_disk(5, c.disk, {});
        disk->faults = c.faults;
        platform::Handle h = open_disk(5);
        ASSERT_TRUE(platform::handle_ok(h)) << c.what;
        auto identity = query_drive_identity(h, 5);
        platform::close_handle(h);
        ASSERT_TRUE(identity) << c.what;
        EXPECT_EQ(identity->vendor, c.vendor) << c.what;
        EXPECT_EQ(identity->serial, c.serial) << c.what;
        EXPECT_EQ(format_drive_display_name(*identity), c.display_name) << c.what;
        EXPECT_EQ(format_bus_kind(identity->bus), c.bus) << c.what;
        EXPECT_EQ(format_drive_size(identity->size), c.size) << c.what;
        EXPECT_EQ(identity->number, 5u);
        EXPECT_EQ(identity->removable, c.disk.removable) << c.what;
        EXPECT_FALSE(identity->system_drive);
    }
}

TEST(DriveIdentity, AllFieldsAndAFailedDescriptorQuery) {
    emu::Computer::instance().clear();
    auto disk = emu::attach_disk(2, {"ATA", "Example SSD 870", " SVT02B6Q ", "S6PN", 11, false, 256'060'514'304ULL}, {});
    platform::Handle h = open_disk(2);
    auto identity = query_drive_identity(h, 2);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->product, "Example SSD 870");
    EXPECT_EQ(identity->revision, "SVT02B6Q");
    EXPECT_EQ(identity->bus, BusKind{BusKind::Sata});
    EXPECT_EQ(identity->size, 256'060'514'304ULL);

    disk->faults.fail_descriptor_query = true;
    EXPECT_FALSE(query_drive_identity(h, 2));
    platform::close_handle(h);
}

}  // namespace
}  // namespace kv
