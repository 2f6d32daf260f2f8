#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/emu/computer.hpp"
#include "platform/emu/ctap/security_key.hpp"
#include "platform/emu/default_computer.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tper/tper.hpp"
#include "emu/tper_host.hpp"
#include "support/emulated_computer.hpp"

namespace kv::emu {
namespace {

class DefaultComputerTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("kelvaret-default-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        Computer::instance().clear();
        Computer::instance().set_state_folder(folder_);
    }
    void TearDown() override {
        Computer::instance().clear();
        std::filesystem::remove_all(folder_);
    }
    std::filesystem::path folder_;
};

TEST_F(DefaultComputerTest, HasTheFourDrivesTheirVolumesTheToolsAndOneKey) {
    auto pc = power_on_default_computer();
    ASSERT_EQ(pc.disks.size(), 4u);
    auto& c = Computer::instance();
    for (unsigned n = 0; n < 4; ++n)
        EXPECT_TRUE(c.find_device(u"\\\\.\\PhysicalDrive" + std::u16string(1, char16_t(u'0' + n)))) << n;
    EXPECT_FALSE(c.find_device(u"\\\\.\\PhysicalDrive4"));
    EXPECT_TRUE(pc.disks[0]->tper() && pc.disks[1]->tper() && pc.disks[3]->tper());
    EXPECT_FALSE(pc.disks[2]->tper());  // the USB stick has no TCG
    EXPECT_EQ(pc.disks[0]->identity().bus_type, 17u);
    EXPECT_TRUE(pc.disks[2]->identity().removable);
    EXPECT_TRUE(c.find_device(u"\\\\.\\C:"));
    EXPECT_EQ(c.volumes().size(), 4u);
    for (const char* tool : {"diskpart.exe", "icacls.exe", "powercfg.exe", "reg.exe"})
        EXPECT_TRUE(c.find_tool(tool)) << tool;
    EXPECT_EQ(c.keys().size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(folder_ / "C" / "ProgramData"));
    // The drive owned by another tool has locking on; the others are factory-fresh.
    EXPECT_TRUE(pc.disks[3]->tper()->state().locking_sp_active);
    EXPECT_FALSE(pc.disks[1]->tper()->state().locking_sp_active);
}

TEST_F(DefaultComputerTest, ServesTheWindowsFontsFromTheDebianFaces) {
    power_on_default_computer();
    auto fonts = folder_ / "C" / "Windows" / "Fonts";
    const std::pair<const char*, const char*> served[] = {
        {"segoeui.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
        {"consola.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"},
        {"seguisym.ttf", "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"},
    };
    for (const auto& [name, source] : served) {
        ASSERT_TRUE(std::filesystem::exists(fonts / name)) << name;
        EXPECT_EQ(std::filesystem::file_size(fonts / name), std::filesystem::file_size(source)) << name;
    }
    power_on_default_computer();  // a second start keeps them
    EXPECT_TRUE(std::filesystem::exists(fonts / "segoeui.ttf"));
}

TEST_F(DefaultComputerTest, DriveStateSurvivesARestartAsAPowerCycle) {
    {
        auto pc = power_on_default_computer();
        pc.disks[1]->tper()->configure([](TperState& s, TperFaults&, std::vector<Level0Entry>&, TperProperties&) {
            s.locking_sp_active = true;
            s.read_lock_enabled = s.write_lock_enabled = true;
            s.lock_on_reset = {0};
        });
        save_default_computer(pc);
    }
    Computer::instance().clear();
    Computer::instance().set_state_folder(folder_);
    auto pc = power_on_default_computer();
    auto s = pc.disks[1]->tper()->state();
    EXPECT_TRUE(s.locking_sp_active);
    EXPECT_TRUE(s.read_locked && s.write_locked);  // locked by the power-on
}

TEST_F(DefaultComputerTest, Disk3IsAsAnotherToolLeftIt) {
    namespace u = tper_uid;
    auto pc = power_on_default_computer();
    const auto disk = pc.disks[3];
    test::Host host(3, test::Path::Sat);
    // Level 0: locking enabled, locked, shadow MBR on and not done.
    EXPECT_EQ(host.receive(1, 0x0001, 2048)[68] & 0x36, 0x16);
    // The tool's image stands at LBA 0; User1's range and the rest are locked.
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(disk->read_sectors(0, 1, out));
    EXPECT_EQ(out[510], 0x55);
    EXPECT_EQ(out[511], 0xAA);
    const std::uint64_t sectors = disk->identity().size / 512;
    EXPECT_FALSE(disk->read_sectors(1u << 20, 1, out));
    EXPECT_FALSE(disk->read_sectors(sectors - 8, 1, out));
    // SID no longer has the MSID; Admin1 and User1 have PINs of their own.
    EXPECT_EQ(host.start(u::ADMIN_SP, u::SID, test::ascii("EMUOTHRMSID00000000000000000004")), 1u);
    EXPECT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, test::ascii("another-tools-sid-pin")), 1u);
    ASSERT_EQ(host.start(u::LOCKING_SP, u::USER1, test::ascii("another-tools-user1-pin")), 0u);
    EXPECT_EQ(host.call_status(test::set_uints(u::LOCKING_GLOBAL_RANGE, {{7, 0}})), 1u);
    ASSERT_EQ(host.call_status(test::set_uints(u::LOCKING_RANGE1, {{7, 0}, {8, 0}})), 0u);
    host.end();
    EXPECT_TRUE(disk->read_sectors(sectors - 8, 1, out));
    EXPECT_FALSE(disk->read_sectors(1u << 20, 1, out));
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, test::ascii("another-tools-admin1-pin")), 0u);
    host.end();
    // LockOnReset: a power cycle locks User1's range again.
    disk->power_cycle();
    EXPECT_FALSE(disk->read_sectors(sectors - 8, 1, out));
}

TEST_F(DefaultComputerTest, AnUnpluggedKeyStaysOutUntilPluggedAgain) {
    std::filesystem::create_directories(folder_);
    std::FILE* f = std::fopen(key_unplugged_marker().c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    power_on_default_computer();
    EXPECT_TRUE(Computer::instance().keys().empty());
}

void touch(const std::filesystem::path& file, const char* text = "x") {
    std::filesystem::create_directories(file.parent_path());
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(text, f);
    std::fclose(f);
}

// Owners and access lists of the computer's own drives survive a restart;
// a standard user's bindings folder is one such.
TEST_F(DefaultComputerTest, AStandardUsersBindingsFolderIsKeptAcrossStarts) {
    power_on_default_computer();
    auto& c = Computer::instance();
    const std::filesystem::path program_data = folder_ / "C" / "ProgramData";
    const std::filesystem::path planted = folder_ / "planted.json";
    touch(planted, "{}");
    ASSERT_EQ(make_user_bindings_folder({planted}, std::nullopt), std::nullopt);
    EXPECT_EQ(make_user_bindings_folder({}, std::nullopt), (program_data / "Kelvaret").string() + " already exists");
    const std::vector<platform::AccessEntry> narrowed = {{sid::ADMINISTRATORS, true, platform::FILE_ALL_ACCESS, 0x03},
                                                         {sid::SYSTEM, true, platform::FILE_ALL_ACCESS, 0x03}};
    ASSERT_TRUE(platform::create_directory(program_data / "made", {sid::ADMINISTRATORS, narrowed}));
    const std::filesystem::path outside = std::filesystem::temp_directory_path();
    c.set_file_acl(outside, {sid::STANDARD_USER, {}, false});
    auto restart = [&] {
        c.clear();
        c.set_state_folder(folder_);
        auto pc = power_on_default_computer();
        EXPECT_TRUE(pc.refused.empty());
    };
    restart();
    for (const auto& path : {program_data / "Kelvaret", program_data / "Kelvaret" / "planted.json"}) {
        const auto security = c.file_security(path);
        EXPECT_EQ(security.owner, sid::STANDARD_USER) << path;
        const bool users_write = std::any_of(security.dacl.begin(), security.dacl.end(), [](const auto& e) {
            return e.sid == sid::USERS && (e.mask & 0x2);
        });
        EXPECT_EQ(users_write, path.filename() == "Kelvaret") << path;  // Users may add files to the folder
    }
    EXPECT_EQ(c.file_security(program_data / "made").dacl, narrowed);
    EXPECT_FALSE(c.file_acl(outside));  // only the computer's own drives are kept

    // A rename through the platform takes the records along, for good.
    ASSERT_TRUE(platform::move_file(program_data / "Kelvaret", program_data / "moved"));
    restart();
    EXPECT_FALSE(c.file_acl(program_data / "Kelvaret"));
    EXPECT_EQ(c.file_acl(program_data / "moved" / "planted.json")->owner, sid::STANDARD_USER);

    // As a junction to another folder: the link is the user's, its target untouched.
    const std::filesystem::path target = folder_ / "C" / "Windows" / "System32";
    ASSERT_EQ(make_user_bindings_folder({planted}, target), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(program_data / "Kelvaret"));
    EXPECT_EQ(c.file_acl(program_data / "Kelvaret")->owner, sid::STANDARD_USER);
    EXPECT_TRUE(std::filesystem::exists(target / "planted.json"));
    EXPECT_FALSE(c.file_acl(target));

    touch(file_security_file(), "not a list\n");
    c.clear();
    c.set_state_folder(folder_);
    auto pc = power_on_default_computer();
    ASSERT_EQ(pc.refused.size(), 1u);
    EXPECT_EQ(pc.refused[0], file_security_file().string() +
                                 ": not a file of owners and access lists; every file and folder keeps the owner and "
                                 "list it has by default");
}

TEST_F(DefaultComputerTest, KeysFollowTheirMarkersWhileRunning) {
    touch(touch_delay_file(), "1500");
    auto pc = power_on_default_computer();
    auto& c = Computer::instance();
    EXPECT_EQ(pc.key->knobs().touch_delay, std::chrono::milliseconds(1500));
    ASSERT_EQ(c.keys().size(), 1u);

    touch(second_key_plugged_marker());
    sync_default_keys(pc);
    ASSERT_EQ(c.keys().size(), 2u);
    ASSERT_TRUE(pc.second_key);
    EXPECT_NE(pc.second_key->info().path, pc.key->info().path);
    EXPECT_NE(pc.second_key->state().device_secret, pc.key->state().device_secret);
    EXPECT_EQ(pc.second_key->knobs().touch_delay, std::chrono::milliseconds(1500));

    touch(key_unplugged_marker());
    sync_default_keys(pc);
    ASSERT_EQ(c.keys().size(), 1u);
    EXPECT_EQ(c.keys()[0], pc.second_key);

    std::filesystem::remove(key_unplugged_marker());
    std::filesystem::remove(second_key_plugged_marker());
    sync_default_keys(pc);
    ASSERT_EQ(c.keys().size(), 1u);
    EXPECT_EQ(c.keys()[0], pc.key);
}

// A busy Windows takes its time to start a console program: every program
// the computer starts answers after the delay its file names.
TEST_F(DefaultComputerTest, StartedProgramsAnswerAfterTheProcessDelay) {
    touch(process_delay_file(), "300");
    power_on_default_computer();
    kv::test::SharedFakeClock clock;
    for (const char* tool : {"powercfg.exe", "reg.exe"}) {
        platform::ProcessSpec launch;
        for (char8_t c : (platform::system_folder() / tool).u8string()) launch.application.push_back(char16_t(c));
        launch.args = {u"/?"};
        const auto before = clock.slept();
        ASSERT_TRUE(platform::run_process(launch)) << tool;
        EXPECT_EQ(clock.slept() - before, std::chrono::milliseconds(300)) << tool;
    }
}

}  // namespace
}  // namespace kv::emu
