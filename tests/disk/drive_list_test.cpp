#include <gtest/gtest.h>

#include "support/emulated_computer.hpp"

#include <gmock/gmock.h>

#include <fstream>

#include <thread>

#include "check/check_report.hpp"
#include "opal/mod.hpp"
#include "platform/emu/default_computer.hpp"
#include "opal/tokens.hpp"
#include "store/bindings_folder.hpp"
#include "store/password_cache.hpp"
#include "tasks/starters.hpp"
#include "util/bytes.hpp"

namespace kv {
namespace {

using test::EmulatedComputer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string OWNER = "OWNER-PASSWORD-OF-THE-OTHER-TOOL";

std::shared_ptr<emu::Tper> owned_tper(bool locked) {
    auto t = emu::Tper::owned_by_other_tool(test::bytes_of(test::TEST_MSID), test::bytes_of(test::TEST_PSID),
                                            test::bytes_of(OWNER));
    t->configure([&](emu::TperState& s, auto&, auto&, auto&) { s.read_locked = s.write_locked = locked; });
    return t;
}

// Locking off, owner password changed: what a drive looks like after an
// interrupted set-up or a revert by another tool that kept the owner.
std::shared_ptr<emu::Tper> owner_changed_tper() {
    auto t = test::factory_tper();
    t->configure([](emu::TperState& s, auto&, auto&, auto&) { s.sid_pin = test::bytes_of(OWNER); });
    return t;
}

std::shared_ptr<emu::Tper> without_locking_feature() {
    auto t = test::factory_tper();
    t->configure([](auto&, auto&, std::vector<emu::Level0Entry>& level0, auto&) {
        std::erase_if(level0, [](const emu::Level0Entry& e) { return e.code == emu::feature::LOCKING; });
    });
    return t;
}

void save(const Binding& b) { ASSERT_TRUE(save_binding_file(b)) << "saving the binding file"; }

DrivePassword secret(const std::string& text) { return SecretBytes::from(text); }

// Writes a binding block at 64 MiB with the owner password (Admin1).
void write_block(const DriveEntry& entry, const Binding& b) {
    auto device = open_listed_drive(entry);
    ASSERT_TRUE(device) << device.error().full();
    std::string json = serialize_binding_compact(b);
    auto written = write_binding_block(*device, secret(OWNER), as_bytes(json));
    ASSERT_TRUE(written) << written.error().full();
}

TEST(DriveList, EveryStateArises) {
    EmulatedComputer pc;
    pc.attach(0, nullptr, {"", "Example NVMe 1TB", "", 17, 1'000'204'886'016});
    pc.add_volume(0, u"C:\\");
    pc.attach(1, test::factory_tper())->faults.refuse_write_open = true;
    pc.attach(2, nullptr);
    pc.attach(3, without_locking_feature());
    pc.attach(4, test::factory_tper());
    pc.add_volume(4, u"E:\\");
    pc.attach(5, owned_tper(false));
    pc.attach(6, owner_changed_tper());
    pc.attach(7, owned_tper(true));
    pc.attach(8, owned_tper(false));
    pc.attach(9, test::factory_tper());    // binding with keys, owner still the MSID
    pc.attach(10, test::factory_tper());   // binding without keys
    pc.attach(12, test::factory_tper())->faults.refuse_open = true;
    pc.attach(64, test::factory_tper());   // never looked at
    for (std::uint32_t n : {6, 7, 8, 9}) save(test::sample_binding(pc.listed(n), 1));
    save(test::sample_binding(pc.listed(10), 0));

    auto drives = scan_drives();
    std::vector<std::uint32_t> numbers;
    for (const auto& d : drives) numbers.push_back(d.number);
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_EQ(drives.size(), 11u);

    struct Expect {
        DriveState::Kind kind;
        std::string reason_start;
        bool binding;
    };
    const Expect expected[] = {
        {DriveState::SystemDisk, "", false},
        {DriveState::NoOpal, "Cannot open \\\\.\\PhysicalDrive1: ", false},
        {DriveState::NoOpal, "The drive does not answer TCG commands: ", false},
        {DriveState::NoOpal, "No Opal locking support (security class: Opal 2).", false},
        {DriveState::ReadyToSetUp, "", false},
        {DriveState::OtherTool, "", false},
        {DriveState::LockingOff, "", true},
        {DriveState::Locked, "", true},
        {DriveState::Unlocked, "", true},
        {DriveState::ReadyToSetUp, "", true},
        {DriveState::ReadyToSetUp, "", true},
    };
    for (std::size_t i = 0; i < drives.size(); ++i) {
        SCOPED_TRACE("disk " + std::to_string(drives[i].number));
        EXPECT_EQ(drives[i].state.kind, expected[i].kind);
        EXPECT_THAT(drives[i].state.reason, StartsWith(expected[i].reason_start));
        EXPECT_EQ(drives[i].binding.has_value(), expected[i].binding);
        EXPECT_FALSE(drives[i].binding_on_drive);
    }
    EXPECT_TRUE(drives[0].system_drive);
    EXPECT_FALSE(drives[4].system_drive);
    EXPECT_THAT(drives[1].state.reason, HasSubstr("\n\nKelvaret must run as administrator."));
    EXPECT_EQ(drives[4].mount_points, std::vector<std::string>{"E:"});
    EXPECT_FALSE(drives[1].discovery);
    EXPECT_FALSE(drives[2].transport);
    EXPECT_TRUE(drives[3].discovery);  // kept although the drive is unusable
    EXPECT_EQ(drives[4].transport, TransportKind::AtaTrustedSendReceive);
    // No owner-password test for a binding without keys.
    EXPECT_EQ(pc.tper(10)->counters().sessions_started, 0u);
}

TEST(DriveList, AWindowsDiskWithOpalGetsAnOrdinaryState) {
    EmulatedComputer pc;
    pc.attach(0, test::factory_tper());
    pc.add_volume(0, u"C:\\");
    auto entry = pc.listed(0);
    EXPECT_TRUE(entry.system_drive);
    EXPECT_EQ(entry.state.kind, DriveState::ReadyToSetUp);
    pc.attach(1, test::factory_tper())->faults.refuse_write_open = true;
    pc.add_volume(1, u"D:\\");
    emu::Computer::instance().system_drive_letter = u'D';
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::SystemDisk);
}

// The Windows disk is the one of the system's Windows folder: a variable that
// an unelevated process may set does not move it.
TEST(DriveList, TheWindowsDiskFollowsTheSystemNotTheEnvironment) {
    EmulatedComputer pc;
    pc.attach(0, test::factory_tper());
    pc.add_volume(0, u"C:\\");
    pc.attach(1, test::factory_tper());
    pc.add_volume(1, u"D:\\");
    struct Case {
        const char* what;
        std::optional<std::u16string> system_drive_variable;
        char16_t letter;
        bool system_fails;
        std::uint32_t windows_disk;
    } cases[] = {
        {"Windows on C:", std::nullopt, u'C', false, 0},
        {"Windows on D:", std::nullopt, u'D', false, 1},
        {"a variable naming D:", u"D:", u'C', false, 0},
        {"no answer from the system", std::nullopt, u'D', true, 0},  // C:
    };
    auto& c = emu::Computer::instance();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        c.set_env(u"SystemDrive", k.system_drive_variable);
        c.system_drive_letter = k.letter;
        c.fail_system_folders = k.system_fails;
        auto drives = scan_drives();
        ASSERT_EQ(drives.size(), 2u);
        EXPECT_EQ(drives[0].system_drive, k.windows_disk == 0);
        EXPECT_EQ(drives[1].system_drive, k.windows_disk == 1);
    }
}

TEST(DriveList, TheDrivesCopyIsFoundAndKeptInStepWithTheFolder) {
    EmulatedComputer pc;
    pc.attach(1, owned_tper(false));
    Binding on_drive = test::sample_binding(pc.listed(1), 2);
    write_block(pc.listed(1), on_drive);
    auto path = *get_binding_file_path(on_drive.driveId);

    struct Case {
        const char* what;
        std::function<void()> before;
        bool rewritten;
    };
    Binding renamed = on_drive;
    renamed.keys[1].name = "Blue key";
    const Case cases[] = {
        {"no file yet", [] {}, true},
        {"the same file", [] {}, false},
        {"a key renamed in the file", [&] { save(renamed); }, true},
        {"a damaged file", [&] { std::ofstream(path) << "{"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        if (std::filesystem::exists(path)) std::filesystem::last_write_time(path, old);
        auto entry = pc.listed(1);
        EXPECT_EQ(entry.state.kind, DriveState::Unlocked);
        EXPECT_TRUE(entry.binding_on_drive);
        ASSERT_TRUE(entry.binding);
        EXPECT_EQ(*entry.binding, on_drive);
        auto file = load_binding_file(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(*file, on_drive);
        EXPECT_EQ(std::filesystem::last_write_time(path) != old, c.rewritten);
    }
}

TEST(DriveList, TheCopyAtOffsetZeroIsTheFallBack) {
    EmulatedComputer pc;
    pc.attach(1, owned_tper(true));
    Binding on_drive = test::sample_binding(pc.listed(1), 1);
    write_block(pc.listed(1), on_drive);
    pc.tper(1)->configure([](emu::TperState& s, auto&, auto&, auto&) {
        constexpr std::uint64_t first = BINDING_BLOCK_OFFSET / 4096;
        std::map<std::uint64_t, std::vector<std::uint8_t>> moved;
        for (auto& [index, block] : s.mbr) moved[index >= first ? index - first : index] = std::move(block);
        s.mbr = std::move(moved);
    });
    auto entry = pc.listed(1);
    EXPECT_EQ(entry.state.kind, DriveState::Locked);
    EXPECT_TRUE(entry.binding_on_drive);
    ASSERT_TRUE(entry.binding);
    EXPECT_EQ(entry.binding->driveId, on_drive.driveId);
}

TEST(DriveList, ACopyOnTheDriveIsReadOnlyWhileLockingIsOn) {
    EmulatedComputer pc;
    pc.attach(1, owned_tper(false));
    Binding on_drive = test::sample_binding(pc.listed(1), 1);
    write_block(pc.listed(1), on_drive);
    pc.tper(1)->configure([](emu::TperState& s, auto&, auto&, auto&) { s.locking_sp_active = false; });
    auto entry = pc.listed(1);
    EXPECT_FALSE(entry.binding);
    EXPECT_EQ(entry.state.kind, DriveState::ReadyToSetUp);
    EXPECT_TRUE(pc.binding_files().empty());
}

TEST(DriveList, TheFolderIsSearchedInNameOrderByModelSerialAndSize) {
    EmulatedComputer pc;
    pc.attach(1, owned_tper(false));
    const DriveEntry drive = pc.listed(1);
    auto matching = [&] { return test::sample_binding(drive, 1); };
    auto file_text = [](Binding b) { return serialize_binding_pretty(b); };
    Binding a = matching(), b = matching();
    Binding other_serial = test::sample_binding(format_drive_display_name(drive), "OTHER", drive.size, 1);
    Binding other_size = test::sample_binding(format_drive_display_name(drive), drive.serial, drive.size + 1, 1);
    Binding other_model = test::sample_binding("ATA Other", drive.serial, drive.size, 1);
    Binding bad_id = matching();
    bad_id.driveId = "NOT-A-DRIVE-ID";

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<std::string> drive_id;
    };
    const Case cases[] = {
        {"first of two matches by name", {{"b.json", file_text(b)}, {"a.json", file_text(a)}}, a.driveId},
        {"mismatches and damaged files are skipped",
         {{"1.json", file_text(other_serial)}, {"2.json", file_text(other_size)}, {"3.json", file_text(other_model)},
          {"4.json", "{ damaged"}, {"5.json", file_text(bad_id)}, {"6.json", file_text(b)}},
         b.driveId},
        {"no extension json", {{".json", file_text(a)}, {"binding.JSON", file_text(a)}, {"a.json.txt", file_text(a)}},
         std::nullopt},
        {"a folder named like a file", {{"x.json.d", ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(pc.bindings_folder());
        for (const auto& [name, text] : c.files) pc.write_file(name, text);
        auto entry = pc.listed(1);
        EXPECT_EQ(entry.binding ? std::optional(entry.binding->driveId) : std::nullopt, c.drive_id);
        EXPECT_FALSE(entry.binding_on_drive);
        EXPECT_EQ(entry.state.kind, c.drive_id ? DriveState::Unlocked : DriveState::OtherTool);
    }
}

// A listing error part-way through the folder ends the search without a
// binding, even when a matching file was listed before it.
TEST(DriveList, AListingErrorInTheFolderGivesNoBinding) {
    EmulatedComputer pc;
    pc.attach(1, owned_tper(false));
    const Binding b = test::sample_binding(pc.listed(1), 1);
    pc.write_file("a.json", serialize_binding_pretty(b));
    pc.write_file("b.json", "{ damaged");
    struct Case {
        std::optional<std::size_t> fail_after;  // entries listed before the error ("." and ".." count)
        bool found;
    };
    for (const Case c : {Case{std::nullopt, true}, Case{3, false}, Case{2, false}}) {
        SCOPED_TRACE(c.fail_after ? std::to_string(*c.fail_after) : "no error");
        emu::Computer::instance().fail_folder_listing_after = c.fail_after;
        auto entry = pc.listed(1);
        emu::Computer::instance().fail_folder_listing_after.reset();
        EXPECT_EQ(entry.binding ? std::optional(entry.binding->driveId) : std::nullopt,
                  c.found ? std::optional(b.driveId) : std::nullopt);
        EXPECT_EQ(entry.state.kind, c.found ? DriveState::Unlocked : DriveState::OtherTool);
    }
}

// A binding that a standard user planted in a bindings folder of their own
// making names a drive by its model, serial and size: it is never read, not
// by the scan and not after the program moved that folder aside.
TEST(DriveList, APlantedBindingIsNeverRead) {
    EmulatedComputer pc;
    pc.attach(1, owned_tper(false));
    const std::string planted = serialize_binding_pretty(test::sample_binding(pc.listed(1), 1));
    const std::filesystem::path file = pc.state / "planted.json";
    std::ofstream(file, std::ios::binary) << planted;
    ASSERT_EQ(emu::make_user_bindings_folder({file}, std::nullopt), std::nullopt);

    auto entry = pc.listed(1);
    EXPECT_FALSE(entry.binding);
    EXPECT_EQ(entry.state.kind, DriveState::OtherTool);
    ASSERT_TRUE(ensure_bindings_folder());  // as the program starts
    entry = pc.listed(1);
    EXPECT_FALSE(entry.binding);
    EXPECT_EQ(entry.state.kind, DriveState::OtherTool);
    EXPECT_TRUE(pc.binding_files().empty());
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(pc.bindings_folder().parent_path()))
        if (e.path().filename().string().starts_with("Kelvaret.untrusted-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0] / "planted.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), planted);
    while (take_bindings_folder_notice()) {}
}

TEST(DriveList, AScanForgetsThePasswordOfALockedDrive) {
    EmulatedComputer pc;
    pc.attach(1, owned_tper(true));
    pc.attach(2, owned_tper(false));
    Binding locked = test::sample_binding(pc.listed(1), 0);  // with or without keys
    Binding unlocked = test::sample_binding(pc.listed(2), 1);
    save(locked);
    save(unlocked);
    remember_password(locked.driveId, secret(OWNER));
    remember_password(unlocked.driveId, secret(OWNER));
    scan_drives();
    EXPECT_FALSE(get_cached_password(locked.driveId));
    EXPECT_TRUE(get_cached_password(unlocked.driveId));
    forget_cached_password(unlocked.driveId);
}

TEST(DriveList, RepeatedScansDoNotUseUpTheOwnersTryLimit) {
    EmulatedComputer pc;
    pc.attach(1, owner_changed_tper());
    save(test::sample_binding(pc.listed(1), 1));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(pc.listed(1).state.kind, DriveState::LockingOff);

    auto device = open_listed_drive(pc.listed(1));
    ASSERT_TRUE(device);
    SessionCredentials owner{UID_AUTHORITY_SID, secret(OWNER)};
    auto session = start_session(*device->disk, device->comid, UID_ADMIN_SP, &owner);
    EXPECT_TRUE(session) << session.error().full();
}

// The owner-password verdict is kept while nothing could have changed it:
// a refresh every 5 s for an hour spends one SID try per change of the
// drive's Level 0 state, re-plug, or task of ours, and no more.
TEST(DriveList, AnHourOfScansTriesTheOwnerPasswordOncePerChange) {
    EmulatedComputer pc;
    auto disk = pc.attach(1, owner_changed_tper());
    auto tper = disk->tper();
    const DriveIdentity identity = pc.listed(1);
    save(test::sample_binding(pc.listed(1), 1));
    auto session_starts = [&] { return tper->counters().method_calls[emu::tper_uid::START_SESSION]; };
    const auto starts_before = session_starts();
    const std::u16string path = u"\\\\.\\PhysicalDrive1";
    int listed = 0;
    for (int scan = 0; scan < 720; ++scan) {
        pc.clock.sleep_for(std::chrono::seconds(5));
        if (scan == 180) tper->configure([](emu::TperState& s, auto&, auto&, auto&) { s.mbr_enable = true; });
        if (scan == 360) emu::Computer::instance().remove_device(path);
        if (scan == 361) emu::Computer::instance().add_device(path, disk);
        if (scan == 540) forget_owner_password_verdict(identity);
        for (const auto& entry : scan_drives()) {
            if (entry.number != 1) continue;
            ++listed;
            EXPECT_EQ(entry.state.kind, DriveState::LockingOff) << "scan " << scan;
        }
    }
    EXPECT_EQ(listed, 719);
    // Each test is an anonymous session for the MSID and one (refused) SID
    // sign-in: the first scan's and one after each of the three changes.
    EXPECT_EQ(session_starts() - starts_before, 2u * 4);
}

TEST(DriveList, AFailedOwnerPasswordTestIsAskedAgainNextScan) {
    EmulatedComputer pc;
    auto tper = pc.attach(1, test::factory_tper())->tper();  // owner still the MSID
    save(test::sample_binding(pc.listed(1), 1));
    tper->configure([](auto&, emu::TperFaults& f, auto&, auto&) { f.sp_busy_start_sessions = 100000; });
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::LockingOff);
    tper->configure([](auto&, emu::TperFaults& f, auto&, auto&) { f.sp_busy_start_sessions = 0; });
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::ReadyToSetUp);
}

TEST(DriveList, ASilentRefreshSendsTheListAndNoProgressText) {
    EmulatedComputer pc;
    pc.attach(1, test::factory_tper());
    pc.attach(3, test::factory_tper());
    TaskHost host;
    start_drive_refresh(host, "");
    EXPECT_TRUE(host.busy);
    std::optional<TaskMessage> m;
    for (int i = 0; i < 5000 && !m; ++i) {
        m = host.task_receiver.try_receive();
        if (!m) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(m);
    const auto* drives = std::get_if<TaskMessage::Drives>(&m->value);
    ASSERT_TRUE(drives);
    ASSERT_EQ(drives->drives.size(), 2u);
    EXPECT_EQ(drives->drives[1].number, 3u);
    EXPECT_EQ(host.progress.get(), "");
}

// ---- Check report on the emulated computer ----------------------------------

TEST(CheckReport, ShowsTheMessageBoxAndGivesTheExitCode) {
    struct Case {
        const char* what;
        std::function<void(EmulatedComputer&)> build;
        int exit_code;
        const char* caption;
        std::string text;
    };
    const Case cases[] = {
        {"no drives", [](EmulatedComputer&) {}, 1, "Kelvaret check: no supported drive found",
         "No drives were found. Run the check as administrator.\n\nCtrl+C copies this text."},
        {"only a disk that cannot be opened",
         [](EmulatedComputer& pc) { pc.attach(0, test::factory_tper())->faults.refuse_open = true; }, 1,
         "Kelvaret check: no supported drive found",
         "No drives were found. Run the check as administrator.\n\nCtrl+C copies this text."},
        {"a Windows disk without Opal and a factory drive",
         [](EmulatedComputer& pc) {
             pc.attach(0, nullptr, {"", "Example NVMe 1TB", "", 17, 1'000'204'886'016});
             pc.add_volume(0, u"C:\\");
             pc.attach(1, test::factory_tper());
         },
         0, "Kelvaret check: your computer has a supported drive",
         "Disk 0 \u00B7 Example NVMe 1TB \u00B7 1.0 TB \u00B7 NVMe \u00B7 Windows drive\n"
         "  \u2718 Not supported: no TCG Opal.\n\n"
         "Disk 1 \u00B7 ATA Example SSD 870 \u00B7 500 GB \u00B7 SATA\n"
         "  \u2714 Supported: TCG Opal, ready to set up with Kelvaret.\n\n"
         "\nCtrl+C copies this text."},
        {"a drive on bus 9 without locking",
         [](EmulatedComputer& pc) { pc.attach(2, without_locking_feature(), {"", "Stick", "", 9, 999'999'999}); }, 1,
         "Kelvaret check: no supported drive found",
         "Disk 2 \u00B7 Stick \u00B7 999 MB \u00B7 bus 9\n"
         "  \u2718 Not supported: no TCG Opal (No Opal locking support (security class: Opal 2).).\n\n"
         "\nCtrl+C copies this text."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedComputer pc;
        c.build(pc);
        EXPECT_EQ(run_check_report(), c.exit_code);
        const auto& boxes = emu::Computer::instance().message_boxes;
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].first, c.caption);
        EXPECT_EQ(boxes[0].second, c.text);
        EXPECT_FALSE(std::filesystem::exists(pc.bindings_folder() / "opal-debug.log"));
    }
}

}  // namespace
}  // namespace kv
