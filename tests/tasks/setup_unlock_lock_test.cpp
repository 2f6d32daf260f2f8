// Set-up, unlock and lock on the emulated computer, as the user does them.
#include <gtest/gtest.h>

#include "support/emulated_computer.hpp"

#include <gmock/gmock.h>

#include "binding/recovery.hpp"
#include "opal/mod.hpp"
#include "opal/tokens.hpp"
#include "store/bindings_folder.hpp"
#include "store/password_cache.hpp"
#include "tasks/bodies.hpp"
#include "tasks/runner.hpp"

namespace kv {
namespace {

using test::EmulatedComputer;
using test::failure;
using test::finished;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* NAME = "ATA Example SSD 870";
constexpr const char* STEP3 =
    "Step 3 of 4: taking ownership \u2014 the drive was not changed, or only its owner password was: ";

Result<TaskMessage> set_up(EmulatedComputer& pc, std::uint32_t disk, const std::string& pin = test::TEST_PIN,
                           ProgressText* progress = nullptr) {
    ProgressText own;
    DriveEntry entry = pc.listed(disk);
    return run_setup(entry, "Office key", SecretString::from(pin), format_drive_display_name(entry),
                     progress ? *progress : own);
}

// The drive password shown by set-up, without its dashes.
std::string recovery_key_of(const Result<TaskMessage>& setup) {
    const auto& f = finished(setup);
    if (!f.next_dialog) return "";
    const auto* dialog = std::get_if<DialogState::SaveRecoveryKey>(&f.next_dialog->value);
    if (!dialog) return "";
    std::string key(dialog->recovery_key.view());
    std::erase(key, '-');
    return key;
}

Result<TaskMessage> unlock(EmulatedComputer& pc, std::uint32_t disk, PasswordSource::Kind kind, std::string text) {
    ProgressText progress;
    DriveEntry entry = pc.listed(disk);
    return run_unlock(entry, PasswordSource{kind, SecretString::from(text)}, format_drive_display_name(entry),
                      progress);
}

Result<TaskMessage> operate(const DriveEntry& drive, DriveOperation::Kind kind, PasswordSource source = {}) {
    ProgressText progress;
    return perform_drive_operation({std::move(source), drive, DriveOperation{kind}}, progress);
}

bool cached(const DriveEntry& entry) { return entry.binding && get_cached_password(entry.binding->driveId); }

std::vector<std::uint8_t> msid() { return test::bytes_of(test::TEST_MSID); }

TEST(SetUp, FourStepsThenPowerCycleUnlockAndLock) {
    EmulatedComputer pc;
    pc.attach(1, test::factory_tper());
    auto volume = pc.add_volume(1, u"E:\\");
    ProgressText progress;
    auto setup = set_up(pc, 1, test::TEST_PIN, &progress);

    const auto& done = finished(setup);
    EXPECT_EQ(done.status_text, "ATA Example SSD 870: Kelvaret is set up.");
    EXPECT_TRUE(done.rescan);
    ASSERT_TRUE(done.next_dialog);
    const auto& dialog = std::get<DialogState::SaveRecoveryKey>(done.next_dialog->value);
    EXPECT_EQ(dialog.drive_name, NAME);
    EXPECT_THAT(std::string(dialog.recovery_key.view()), ::testing::MatchesRegex("([A-Z2-9]{4}-){7}[A-Z2-9]{4}"));
    EXPECT_FALSE(dialog.note);
    EXPECT_FALSE(dialog.saved_confirmed);
    EXPECT_EQ(progress.get(), "Saving the binding on the drive\u2026");

    const std::string password = recovery_key_of(setup);
    auto state = pc.tper(1)->state();
    EXPECT_EQ(state.sid_pin, test::bytes_of(password));
    EXPECT_EQ(state.admin1_pin, test::bytes_of(password));
    EXPECT_TRUE(state.locking_sp_active && state.read_lock_enabled && state.write_lock_enabled);
    EXPECT_FALSE(state.mbr_enable);

    auto listed = pc.listed(1);
    EXPECT_EQ(listed.state.kind, DriveState::Unlocked);
    EXPECT_TRUE(listed.binding_on_drive);
    ASSERT_TRUE(listed.binding);
    EXPECT_EQ(listed.binding->model, NAME);
    ASSERT_EQ(listed.binding->keys.size(), 1u);
    EXPECT_EQ(listed.binding->keys[0].name, "Office key");
    EXPECT_EQ(pc.binding_files().size(), 1u);
    auto remembered = get_cached_password(listed.binding->driveId);
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->view(), password);

    struct Unlock {
        const char* what;
        PasswordSource::Kind kind;
        std::string typed;
        std::string status;
    };
    std::string typed = password;
    for (auto& c : typed) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t i = 4; i < typed.size(); i += 5) typed.insert(i, " ");
    const Unlock unlocks[] = {
        {"key and PIN", PasswordSource::FromSecurityKey, test::TEST_PIN, "ATA Example SSD 870 unlocked (Office key)."},
        {"recovery key typed in lower case with blanks", PasswordSource::FromRecoveryKey, typed,
         "ATA Example SSD 870 unlocked (recovery key)."},
    };
    for (const auto& u : unlocks) {
        SCOPED_TRACE(u.what);
        pc.tper(1)->power_cycle();
        auto locked = pc.listed(1);
        EXPECT_EQ(locked.state.kind, DriveState::Locked);
        EXPECT_FALSE(cached(locked));  // forgotten by the scan
        auto rescans = pc.diskpart->rescan_count();
        auto slept = pc.clock.slept();
        auto r = unlock(pc, 1, u.kind, u.typed);
        EXPECT_EQ(finished(r).status_text, u.status);
        EXPECT_TRUE(finished(r).rescan);
        EXPECT_EQ(pc.diskpart->rescan_count(), rescans + 1);
        EXPECT_GE(pc.clock.slept() - slept, std::chrono::milliseconds(800));
        EXPECT_EQ(pc.listed(1).state.kind, DriveState::Unlocked);
        EXPECT_TRUE(cached(locked));
    }

    // Lock with the remembered password: no key needed.
    pc.unplug_key();
    auto lock = operate(pc.listed(1), DriveOperation::Lock, {PasswordSource::FromCache, {}});
    EXPECT_EQ(finished(lock).status_text, "ATA Example SSD 870 locked.");
    EXPECT_TRUE(finished(lock).rescan);
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::Locked);
    EXPECT_FALSE(cached(listed));
    EXPECT_GE(volume->lock_attempts(), 1u);
    EXPECT_EQ(volume->open_handles(), 0u);
}

TEST(SetUp, FingerprintInsteadOfAPin) {
    EmulatedComputer pc;
    emu::ctap::KeyProfile profile;
    profile.builtin_uv = true;
    profile.options = {{"rk", true}, {"up", true}, {"uv", true}, {"pinUvAuthToken", true}};
    pc.plug_key(std::nullopt, profile);
    pc.attach(1, test::factory_tper());
    auto setup = set_up(pc, 1, "");
    ASSERT_EQ(finished(setup).status_text, "ATA Example SSD 870: Kelvaret is set up.");
    pc.tper(1)->power_cycle();
    pc.key->clear_requests();
    auto r = unlock(pc, 1, PasswordSource::FromSecurityKey, "");
    EXPECT_EQ(finished(r).status_text, "ATA Example SSD 870 unlocked (Office key).");
    // Built-in verification: "uv" in the assertion, or a token obtained by UV
    // (clientPIN getPinUvAuthTokenUsingUvWithPermissions), never by a PIN.
    bool asked_uv = false;
    for (const auto& request : pc.key->requests()) {
        asked_uv |= request.uv == true || request.subcommand == 6;
        EXPECT_NE(request.subcommand, 9);
        EXPECT_NE(request.subcommand, 5);
    }
    EXPECT_TRUE(asked_uv);
}

TEST(SetUp, RefusedBeforeTheDriveChanges) {
    struct Case {
        const char* what;
        std::function<std::shared_ptr<emu::Tper>()> tper;
        std::function<void(EmulatedComputer&)> arrange;
        std::string pin;
        std::function<void(const std::string&)> check;
        bool key_used;
    };
    auto owner_changed = [] {
        auto t = test::factory_tper();
        t->configure([](emu::TperState& s, auto&, auto&, auto&) { s.sid_pin = test::bytes_of("SOMEBODY ELSE"); });
        return t;
    };
    auto is = [](std::string expected) { return [expected](const std::string& got) { EXPECT_EQ(got, expected); }; };
    auto step2 = [](const std::string& got) { EXPECT_THAT(got, StartsWith("Step 2 of 4: linking the security key: ")); };
    const Case cases[] = {
        {"locking already enabled",
         [] { return emu::Tper::owned_by_other_tool(msid(), test::bytes_of(test::TEST_PSID), test::bytes_of("X")); },
         [](EmulatedComputer&) {}, test::TEST_PIN, is("Locking is already enabled on this drive."), false},
        {"owned by another tool", owner_changed, [](EmulatedComputer&) {}, test::TEST_PIN, is(ALREADY_OWNED_MESSAGE),
         false},
        {"wrong PIN", test::factory_tper, [](EmulatedComputer&) {}, "9999", step2, true},
        {"no key", test::factory_tper, [](EmulatedComputer& pc) { pc.unplug_key(); }, test::TEST_PIN, step2, false},
        {"key removed between the touches", test::factory_tper,
         [](EmulatedComputer& pc) { pc.key->knobs().unplug_after_response = true; }, test::TEST_PIN, step2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedComputer pc;
        auto tper = c.tper();
        pc.attach(1, tper);
        auto before = tper->state();
        c.arrange(pc);
        pc.key->clear_requests();
        auto r = set_up(pc, 1, c.pin);
        c.check(failure(r));
        EXPECT_EQ(!pc.key->requests().empty(), c.key_used);
        EXPECT_TRUE(pc.binding_files().empty());
        auto after = tper->state();
        EXPECT_EQ(after.sid_pin, before.sid_pin);
        EXPECT_EQ(after.locking_sp_active, before.locking_sp_active);
    }
}

TEST(SetUp, AStep3FailureKeepsTheFileOnlyOnceTheOwnerPasswordChanged) {
    struct Case {
        const char* what;
        std::uint64_t armed_after;  // the method whose first call arms the fault
        std::function<void(emu::TperFaults&)> fault;
        bool owner_changed;
        std::string context;
    };
    const Case cases[] = {
        {"owner sign-in fails", emu::tper_uid::GET,
         [](emu::TperFaults& f) { f.invalid_parameter_sign_ins = 100; }, false,
         std::string(STEP3) + "Signing in as the drive owner (SID): "},
        {"activation fails", emu::tper_uid::SET, [](emu::TperFaults& f) { f.close_session_on_method = 1; }, true,
         "Step 3 of 4: taking ownership \u2014 the drive's owner password is already the recovery key, so the binding "
         "file was kept: \"Show recovery key\" shows it, and \"Erase drive\" returns the drive to its factory state: "
         "Activating the Locking SP: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedComputer pc;
        auto tper = pc.attach(1, test::factory_tper())->tper();
        // The MSID is read once in Step 1 and again in Step 3: arm on the second Get.
        std::uint64_t needed = c.armed_after == emu::tper_uid::GET ? 2 : 1;
        bool armed = false;
        pc.before_each_command(1, [&] {
            if (armed || tper->counters().method_calls[c.armed_after] < needed) return;
            armed = true;
            tper->configure([&](auto&, emu::TperFaults& f, auto&, auto&) { c.fault(f); });
        });
        auto r = set_up(pc, 1);
        EXPECT_THAT(failure(r), StartsWith(c.context));
        EXPECT_EQ(pc.binding_files().size(), c.owner_changed ? 1u : 0u);
        EXPECT_EQ(tper->state().sid_pin != msid(), c.owner_changed);
        if (!c.owner_changed) continue;
        // The kept file is what still opens the drive: the key shows the
        // password that the drive's owner now has.
        auto entry = pc.listed(1);
        EXPECT_EQ(entry.state.kind, DriveState::LockingOff);
        auto shown = operate(entry, DriveOperation::ShowRecoveryKey,
                             {PasswordSource::FromSecurityKey, SecretString::from(test::TEST_PIN)});
        const auto& dialog = std::get<DialogState::SaveRecoveryKey>(finished(shown).next_dialog->value);
        std::string key(dialog.recovery_key.view());
        std::erase(key, '-');
        EXPECT_EQ(test::bytes_of(key), tper->state().sid_pin);
    }
}

TEST(SetUp, AStep4FailureKeepsTheFileAndTurnLockingOnFinishes) {
    EmulatedComputer pc;
    auto tper = pc.attach(1, test::factory_tper())->tper();
    bool armed = false;
    pc.before_each_command(1, [&] {
        if (armed || tper->counters().method_calls[emu::tper_uid::ACTIVATE] == 0) return;
        armed = true;
        tper->configure([](auto&, emu::TperFaults& f, auto&, auto&) { f.close_session_on_method = 1; });
    });
    auto r = set_up(pc, 1);
    EXPECT_THAT(failure(r), StartsWith("Step 4 of 4: turning on locking \u2014 the drive is owned by Kelvaret now; press "
                                       "\"Turn locking on\" to retry: Turning on locking: "));
    EXPECT_EQ(pc.binding_files().size(), 1u);
    // Activated, so Level 0 reports locking enabled: listed with the folder's
    // binding, although the range does not lock yet.
    auto entry = pc.listed(1);
    EXPECT_EQ(entry.state.kind, DriveState::Unlocked);
    EXPECT_FALSE(entry.binding_on_drive);
    EXPECT_FALSE(pc.tper(1)->state().read_lock_enabled);

    auto on = operate(entry, DriveOperation::TurnLockingOn,
                      {PasswordSource::FromSecurityKey, SecretString::from(test::TEST_PIN)});
    EXPECT_EQ(finished(on).status_text, "Locking turned on.");
    EXPECT_TRUE(finished(on).rescan);
    EXPECT_TRUE(pc.listed(1).binding_on_drive);
    pc.tper(1)->power_cycle();
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::Locked);
}

TEST(SetUp, ADriveThatRefusesLockOnResetOrTheBindingCopyStillSucceeds) {
    EmulatedComputer pc;
    pc.attach(1, test::factory_tper())->tper()->configure([](emu::TperState& s, emu::TperFaults& f, auto&, auto&) {
        s.lock_on_reset.clear();  // this drive does not relock by default
        f.refuse_lock_on_reset_set = emu::tper_status::INVALID_PARAMETER;
        f.refuse_mbr_write_from = 0;
    });
    auto setup = set_up(pc, 1);
    const auto& done = finished(setup);
    EXPECT_EQ(done.status_text, "ATA Example SSD 870: Kelvaret is set up.");
    const auto& dialog = std::get<DialogState::SaveRecoveryKey>(done.next_dialog->value);
    ASSERT_TRUE(dialog.note);
    EXPECT_THAT(*dialog.note, StartsWith("\u26A0 "));
    auto entry = pc.listed(1);
    EXPECT_EQ(entry.state.kind, DriveState::Unlocked);
    EXPECT_FALSE(entry.binding_on_drive);
    pc.tper(1)->power_cycle();
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::Unlocked);  // no lock on power cycle
}

TEST(Unlock, Failures) {
    EmulatedComputer pc;
    pc.attach(1, test::factory_tper());
    auto setup = set_up(pc, 1);
    const std::string password = recovery_key_of(setup);
    pc.tper(1)->power_cycle();
    auto first_key = pc.key;

    std::string wrong = password;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        std::function<void()> arrange;
        PasswordSource::Kind kind;
        std::string text;
        std::function<void(const std::string&)> check;
    };
    auto is = [](std::string expected) { return [expected](const std::string& got) { EXPECT_EQ(got, expected); }; };
    auto changed_by_another_tool = [&] {
        pc.tper(1)->configure([](emu::TperState& s, auto&, auto&, auto&) { s.admin1_pin = test::bytes_of("CHANGED"); });
    };
    const Case cases[] = {
        {"the binding's password changed by another tool", changed_by_another_tool, PasswordSource::FromSecurityKey,
         test::TEST_PIN, is(REJECTED_PASSWORD_MESSAGE)},
        {"wrong PIN", [] {}, PasswordSource::FromSecurityKey, "9999",
         [](const std::string& got) { EXPECT_THAT(got, HasSubstr("PIN")); }},
        {"key not linked", [&] { pc.plug_key(); }, PasswordSource::FromSecurityKey, test::TEST_PIN,
         [](const std::string& got) { EXPECT_THAT(got, StartsWith("This key is not linked to the drive")); }},
        {"recovery key too short", [] {}, PasswordSource::FromRecoveryKey, password.substr(1),
         is("A recovery key has 32 characters (8 groups of 4).")},
        {"recovery key with a symbol outside the alphabet", [] {}, PasswordSource::FromRecoveryKey,
         "0" + password.substr(1), is("A recovery key has 32 characters (8 groups of 4).")},
        {"wrong recovery key", [] {}, PasswordSource::FromRecoveryKey, wrong, is(REJECTED_RECOVERY_KEY_MESSAGE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        auto rescans = pc.diskpart->rescan_count();
        c.check(failure(unlock(pc, 1, c.kind, c.text)));
        auto entry = pc.listed(1);
        EXPECT_EQ(entry.state.kind, DriveState::Locked);
        EXPECT_FALSE(cached(entry));
        EXPECT_EQ(pc.diskpart->rescan_count(), rescans);
    }

    DriveEntry keyless = pc.listed(1);
    keyless.binding->keys.clear();
    ProgressText progress;
    EXPECT_EQ(failure(run_unlock(keyless, {PasswordSource::FromRecoveryKey, SecretString::from(password)}, NAME,
                                 progress)),
              NO_KEYS_TEXT);
}

TEST(Lock, AllRemembersDrivesAndSkipsTheWindowsDrive) {
    EmulatedComputer pc;
    for (std::uint32_t n : {0, 1, 2, 3}) pc.attach(n, test::factory_tper());
    pc.add_volume(0, u"C:\\");
    for (std::uint32_t n : {0, 1, 2}) ASSERT_EQ(finished(set_up(pc, n)).rescan, true);
    // Disk 3 is set up, then unlocked by a run that has ended.
    auto three = set_up(pc, 3);
    forget_cached_password(pc.listed(3).binding->driveId);

    ProgressText progress;
    EXPECT_EQ(finished(run_lock_all(progress)).status_text, "2 drive(s) locked.");
    EXPECT_EQ(pc.listed(0).state.kind, DriveState::Unlocked);
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::Locked);
    EXPECT_EQ(pc.listed(2).state.kind, DriveState::Locked);
    EXPECT_EQ(pc.listed(3).state.kind, DriveState::Unlocked);
    auto again = run_lock_all(progress);
    EXPECT_EQ(finished(again).status_text,
              "No unlocked drives to lock (drives unlocked before Kelvaret started need Lock with the key).");
    EXPECT_TRUE(finished(again).rescan);

    auto windows = operate(pc.listed(0), DriveOperation::Lock, {PasswordSource::FromCache, {}});
    EXPECT_EQ(failure(windows),
              "Windows is running from this drive \u2014 it can't be locked now. It locks itself at power-off.");
}

TEST(Lock, StopsAtTheFirstDriveThatRefuses) {
    EmulatedComputer pc;
    for (std::uint32_t n : {1, 2, 3}) {
        pc.attach(n, test::factory_tper());
        ASSERT_TRUE(finished(set_up(pc, n)).rescan);
    }
    // Disk 2's password was changed behind the program's back.
    pc.tper(2)->configure([](emu::TperState& s, auto&, auto&, auto&) { s.admin1_pin = test::bytes_of("CHANGED"); });
    ProgressText progress;
    EXPECT_EQ(failure(run_lock_all(progress)), REJECTED_PASSWORD_MESSAGE);
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::Locked);
    EXPECT_EQ(pc.listed(2).state.kind, DriveState::Unlocked);
    EXPECT_EQ(pc.listed(3).state.kind, DriveState::Unlocked);
}

TEST(Lock, ADriveThatStaysUnlockedKeepsItsPassword) {
    EmulatedComputer pc;
    pc.attach(1, test::factory_tper());
    set_up(pc, 1);
    pc.tper(1)->configure([](emu::TperState& s, auto&, auto&, auto&) { s.read_lock_enabled = s.write_lock_enabled = false; });
    auto entry = pc.listed(1);
    auto r = operate(entry, DriveOperation::Lock, {PasswordSource::FromCache, {}});
    EXPECT_EQ(failure(r),
              "The drive accepted the lock command but still reports itself unlocked.\n\nRead/write locking may be "
              "disabled for the whole-drive range. Unplug the drive and plug it in again: if it is still unlocked, use "
              "\"Turn locking on\" (Remove protection, then set up again).");
    EXPECT_TRUE(cached(entry));
}

}  // namespace
}  // namespace kv
