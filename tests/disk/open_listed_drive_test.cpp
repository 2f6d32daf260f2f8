#include <gtest/gtest.h>

#include <algorithm>

#include "disk/drive_list.hpp"
#include "disk/inventory.hpp"
#include "platform/emu/computer.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tools/diskpart.hpp"
#include "platform/emu/tper/tper.hpp"

namespace kv {
namespace {

constexpr const char* CHANGED = "The drive list has changed. Press Refresh and try again.";
constexpr const char* NO_LOCKING = "The drive does not support Opal locking.";

const emu::DiskIdentity SSD{"ATA", "Example SSD 870", "SVT02B6Q", "S6PNNS0T123456", 11, false, 500'107'862'016ULL};

std::shared_ptr<emu::Tper> opal_tper() { return emu::Tper::factory_opal2({'M', 'S', 'I', 'D'}, {'P', 'S', 'I', 'D'}); }

// The entry the drive list would hold for the disk as it is now.
DriveEntry listed(std::uint32_t number) {
    auto handle = open_device_path("\\\\.\\PhysicalDrive" + std::to_string(number), platform::GENERIC_READ);
    EXPECT_TRUE(handle);
    DriveEntry entry;
    static_cast<DriveIdentity&>(entry) = *query_drive_identity(*handle, number);
    platform::close_handle(*handle);
    return entry;
}

class OpenListedDriveTest : public ::testing::Test {
protected:
    void SetUp() override { emu::Computer::instance().clear(); }
};

TEST_F(OpenListedDriveTest, OpensTheSameDriveForSessions) {
    emu::attach_disk(1, SSD, {}, opal_tper());
    DriveEntry entry = listed(1);
    // Size, bus and revision may differ from the list.
    entry.size = 1;
    entry.revision = "OLD";
    auto device = open_listed_drive(entry);
    ASSERT_TRUE(device) << device.error().full();
    EXPECT_EQ(device->comid, 0x1004);
    EXPECT_EQ(device->discovery.base_comid, 0x1004);
    EXPECT_TRUE(device->discovery.locking_supported);
    ASSERT_TRUE(device->disk);
    EXPECT_EQ(device->disk->number(), 1u);
    EXPECT_EQ(device->disk->kind(), TransportKind::ScsiSecurityProtocol);
}

TEST_F(OpenListedDriveTest, AnotherDriveAtTheNumberIsRefused) {
    struct Case {
        const char* what;
        void (*change)(DriveEntry&, emu::EmulatedDisk&);
    };
    const Case cases[] = {
        {"another serial", [](DriveEntry& e, emu::EmulatedDisk&) { e.serial = "S6PNNS0T999999"; }},
        {"another product", [](DriveEntry& e, emu::EmulatedDisk&) { e.product = "Example SSD 860"; }},
        {"vendor in another case", [](DriveEntry& e, emu::EmulatedDisk&) { e.vendor = "Ata"; }},
        {"another disk number", [](DriveEntry& e, emu::EmulatedDisk&) { e.number = 9; }},
        {"disk cannot be opened", [](DriveEntry&, emu::EmulatedDisk& d) { d.faults.refuse_open = true; }},
        {"descriptor query fails", [](DriveEntry&, emu::EmulatedDisk& d) { d.faults.fail_descriptor_query = true; }},
        {"drive swapped", [](DriveEntry&, emu::EmulatedDisk& d) { d.identity().serial = "OTHER"; }},
    };
    for (const auto& c : cases) {
        emu::Computer::instance().clear();
        auto disk = emu::attach_disk(1, SSD, {}, opal_tper());
        DriveEntry entry = listed(1);
        c.change(entry, *disk);
        auto device = open_listed_drive(entry);
        ASSERT_FALSE(device) << c.what;
        EXPECT_EQ(device.error().full(), CHANGED) << c.what;
        EXPECT_EQ(disk->security_command_count(), 0u) << c.what;
    }
}

TEST_F(OpenListedDriveTest, OpenAndProbeErrorsPassThrough) {
    auto disk = emu::attach_disk(1, SSD, {}, opal_tper());
    DriveEntry entry = listed(1);
    disk->faults.refuse_write_open = true;
    auto expected_open = open_physical_drive(1);
    ASSERT_FALSE(expected_open);
    auto device = open_listed_drive(entry);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().full(), expected_open.error().full());

    // A disk without TCG support: the probe's own error.
    emu::Computer::instance().clear();
    emu::attach_disk(2, {"Generic", "Flash Disk", "8.07", "", 7, true, 15'728'640'000ULL}, {});
    DriveEntry stick = listed(2);
    auto probe_disk = open_physical_drive(2);
    ASSERT_TRUE(probe_disk);
    auto expected_probe = probe_transport(**probe_disk, stick.bus);
    ASSERT_FALSE(expected_probe);
    probe_disk->reset();
    auto refused = open_listed_drive(stick);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), expected_probe.error().full());
}

TEST_F(OpenListedDriveTest, DrivesWithoutOpalLockingAreRefused) {
    auto zero_comid = opal_tper();
    zero_comid->configure([](emu::TperState&, emu::TperFaults&, std::vector<emu::Level0Entry>& level0, emu::TperProperties&) {
        for (auto& e : level0)
            if (e.code == emu::feature::OPAL2) e.base_comid = 0;
    });
    auto no_locking = opal_tper();
    no_locking->configure([](emu::TperState&, emu::TperFaults&, std::vector<emu::Level0Entry>& level0, emu::TperProperties&) {
        std::erase_if(level0, [](const emu::Level0Entry& e) { return e.code == emu::feature::LOCKING; });
    });
    for (const auto& tper : {zero_comid, no_locking}) {
        emu::Computer::instance().clear();
        emu::attach_disk(3, SSD, {}, tper);
        auto device = open_listed_drive(listed(3));
        ASSERT_FALSE(device);
        EXPECT_EQ(device.error().full(), NO_LOCKING);
    }
}

TEST_F(OpenListedDriveTest, RescanThroughTheOpenedDrive) {
    auto disk = emu::attach_disk(1, SSD, {}, opal_tper());
    auto diskpart = emu::install_diskpart();
    auto device = open_listed_drive(listed(1));
    ASSERT_TRUE(device) << device.error().full();
    rescan_disk(*device->disk);
    EXPECT_EQ(disk->update_properties_count(), 2u);
    EXPECT_EQ(diskpart->scripts(), std::vector<std::string>{"rescan\r\nexit\r\n"});
}

}  // namespace
}  // namespace kv
