#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/emu/computer.hpp"
#include "platform/emu/tools/diskpart.hpp"
#include "platform/emu/volume.hpp"

namespace kv::emu {
namespace {

constexpr std::uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;
constexpr std::uint32_t FSCTL_LOCK_VOLUME = 0x00090018;
constexpr std::uint32_t FSCTL_DISMOUNT_VOLUME = 0x00090020;
constexpr std::uint32_t RW = platform::GENERIC_READ | platform::GENERIC_WRITE;

class EmuVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Computer::instance().clear();
        state_ = std::filesystem::path(::testing::TempDir()) /
                 ("emu-volume-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(state_);
        Computer::instance().set_state_folder(state_);
    }
    void TearDown() override { std::filesystem::remove_all(state_); }

    static platform::Handle open(const std::u16string& path, std::uint32_t access) {
        return platform::create_file(path, access, 3, platform::OPEN_EXISTING, 0);
    }
    static bool control(platform::Handle h, std::uint32_t code) {
        std::uint32_t returned = 0;
        return platform::device_io_control(h, code, nullptr, 0, nullptr, 0, &returned);
    }

    std::filesystem::path state_;
};

TEST_F(EmuVolumeTest, ListedWithGuidNamesAndMountPaths) {
    add_emulated_volume({{0, 0, 1}}, {u"C:\\"});
    add_emulated_volume({{1, 0, 1}}, {u"E:\\", u"C:\\Mount\\Data\\"});
    auto volumes = Computer::instance().volumes();
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].guid_name, u"\\\\?\\Volume{4b56e1a0-7d2c-4e1f-9a3b-000000000000}\\");
    EXPECT_EQ(volumes[1].guid_name, u"\\\\?\\Volume{4b56e1a0-7d2c-4e1f-9a3b-000000000001}\\");

    char16_t buffer[64];
    std::uint32_t returned = 0;
    ASSERT_TRUE(platform::get_volume_path_names(volumes[1].guid_name, buffer, 64, &returned));
    EXPECT_EQ(std::u16string(buffer, returned), std::u16string(u"E:\\\0C:\\Mount\\Data\\\0\0", 20));

    // Drive letters have a root folder on this machine, a volume root to the program.
    EXPECT_EQ(volume_root_folder(u'e'), state_ / "E");
    EXPECT_TRUE(std::filesystem::is_directory(state_ / "E"));
    EXPECT_TRUE(std::filesystem::is_directory(state_ / "C"));
    EXPECT_TRUE(platform::is_volume_root(volume_root_folder(u'E')));
}

TEST_F(EmuVolumeTest, DiskExtentsAndTheirLimit) {
    std::vector<VolumeExtent> extents;
    for (std::uint32_t i = 0; i < 17; ++i) extents.push_back({i, 0x1000ULL * i, 0x2000ULL + i});
    auto volume = add_emulated_volume({extents.begin(), extents.begin() + 2}, {u"E:\\"});
    platform::Handle h = open(u"\\\\.\\E:", 0);
    ASSERT_TRUE(platform::handle_ok(h));

    std::uint8_t out[392];
    std::memset(out, 0xAA, sizeof out);
    std::uint32_t returned = 0;
    ASSERT_TRUE(platform::device_io_control(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out, 392, &returned));
    EXPECT_EQ(returned, 8u + 2 * 24);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[8 + 24], 1);       // second extent's DiskNumber
    EXPECT_EQ(out[8 + 24 + 9], 0x10);  // its StartingOffset 0x1000
    EXPECT_EQ(out[8 + 24 + 16], 0x01);  // its ExtentLength 0x2001

    volume->set_extents(extents);
    EXPECT_FALSE(platform::device_io_control(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out, 392, &returned));
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_MORE_DATA);
    EXPECT_EQ(out[0], 17);
    EXPECT_FALSE(platform::device_io_control(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out, 16, &returned));
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_INSUFFICIENT_BUFFER);
    platform::close_handle(h);
}

TEST_F(EmuVolumeTest, LockBelongsToItsHandle) {
    auto volume = add_emulated_volume({{1, 0, 1}}, {u"E:\\"});
    const std::u16string name = Computer::instance().volumes()[0].guid_name.substr(0, 48);
    platform::Handle query = open(name, 0);
    platform::Handle holder = open(name, RW);
    ASSERT_TRUE(platform::handle_ok(query) && platform::handle_ok(holder));

    EXPECT_FALSE(control(query, FSCTL_LOCK_VOLUME));  // a query handle cannot lock
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_ACCESS_DENIED);
    EXPECT_TRUE(control(holder, FSCTL_LOCK_VOLUME));
    EXPECT_TRUE(control(holder, FSCTL_DISMOUNT_VOLUME));
    EXPECT_TRUE(volume->locked());
    EXPECT_FALSE(volume->mounted());

    // While locked, no other handle with data access opens.
    EXPECT_FALSE(platform::handle_ok(open(u"\\\\.\\E:", RW)));
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_ACCESS_DENIED);

    platform::close_handle(query);
    EXPECT_TRUE(volume->locked());
    platform::close_handle(holder);
    EXPECT_FALSE(volume->locked());
    EXPECT_EQ(volume->lock_count(), 1u);
    EXPECT_EQ(volume->unlock_count(), 1u);
    EXPECT_EQ(volume->dismount_count(), 1u);

    platform::Handle again = open(u"\\\\.\\E:", RW);
    EXPECT_TRUE(volume->mounted());
    volume->faults.open_files = 1;
    EXPECT_FALSE(control(again, FSCTL_LOCK_VOLUME));
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_ACCESS_DENIED);
    volume->faults.refuse_dismount = true;
    EXPECT_FALSE(control(again, FSCTL_DISMOUNT_VOLUME));
    platform::close_handle(again);
    EXPECT_EQ(volume->open_handles(), 0u);
}

TEST_F(EmuVolumeTest, DiskpartAnswersItsScript) {
    auto diskpart = install_diskpart();
    platform::ProcessSpec launch;
    launch.application = (platform::system_folder() / "diskpart.exe").u16string();
    launch.stdin_mode = platform::StdinMode::Pipe;
    launch.stdin_data = "rescan\r\nexit\r\n";
    auto result = platform::run_process(launch);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0u);
    EXPECT_EQ(result->stdout_bytes,
              "\r\nMicrosoft DiskPart version 10.0.19041.3636\r\n\r\n"
              "Copyright (C) Microsoft Corporation.\r\nOn computer: KELVARET-EMU\r\n\r\n"
              "DISKPART> \r\nPlease wait while DiskPart scans your configuration...\r\n\r\n"
              "DiskPart has finished scanning your configuration.\r\n\r\n"
              "DISKPART> \r\nLeaving DiskPart...\r\n");
    EXPECT_EQ(diskpart->rescan_count(), 1u);

    // Input ends without exit: it leaves after the prompt. Commands after
    // exit are not read.
    launch.stdin_data = "RESCAN\nrescan\n";
    EXPECT_EQ(platform::run_process(launch)->stdout_bytes.ends_with("configuration.\r\n\r\nDISKPART> "), true);
    launch.stdin_data = "exit\r\nrescan\r\n";
    platform::run_process(launch);
    EXPECT_EQ(diskpart->rescan_count(), 3u);
    EXPECT_EQ(diskpart->run_count(), 3u);

    // Only the full path in the system folder starts it.
    launch.application = u"diskpart.exe";
    EXPECT_FALSE(platform::run_process(launch));
}

}  // namespace
}  // namespace kv::emu
