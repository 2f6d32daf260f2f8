// The key-confirmed drive operations on the emulated computer.
#include <gtest/gtest.h>

#include "tasks/tasks_support.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "store/bindings_folder.hpp"
#include "tasks/starters.hpp"

namespace kv {
namespace {

using namespace test;
using ::testing::StartsWith;

DriveOperation op(DriveOperation::Kind kind, std::size_t index = 0, std::string name = {}) {
    return DriveOperation{kind, index, std::move(name)};
}

// A drive set up with two keys ("Office key", "Blue key"); the second key
// stays plugged.
std::string set_up_with_two_keys(EmulatedComputer& pc, std::uint32_t disk) {
    std::string password = set_up_drive(pc, disk);
    pc.plug_key();
    ProgressText progress;
    auto linked = run_link_key(pc.listed(disk), SecretBytes::from(password), "Blue key", SecretString::from(TEST_PIN),
                               progress);
    EXPECT_EQ(finished(linked).status_text, "Key \"Blue key\" linked.");
    return password;
}

TEST(DriveOperation, RemoveAndRenameKeys) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    set_up_with_two_keys(pc, 1);
    const auto two = pc.listed(1);
    struct Case {
        const char* what;
        DriveOperation operation;
        std::string outcome;  // status text or failure
        std::vector<std::string> names_after;
    };
    const Case cases[] = {
        {"index past the end", op(DriveOperation::RemoveKey, 2), "No such key.", {"Office key", "Blue key"}},
        {"rename past the end", op(DriveOperation::RenameKey, 2, "X"), "No such key.", {"Office key", "Blue key"}},
        {"rename", op(DriveOperation::RenameKey, 1, "Spare key"), "Key renamed.", {"Office key", "Spare key"}},
        {"remove", op(DriveOperation::RemoveKey, 0), "Key \"Office key\" removed.", {"Spare key"}},
        {"the last key", op(DriveOperation::RemoveKey, 0),
         "This is the last key. Link another key first, or remove protection.", {"Spare key"}},
        {"the last key, any index", op(DriveOperation::RemoveKey, 7),
         "This is the last key. Link another key first, or remove protection.", {"Spare key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = operate(pc.listed(1), c.operation, from_cache());
        EXPECT_EQ(r ? finished(r).status_text : failure(r), c.outcome);
        if (r) {
            EXPECT_TRUE(finished(r).rescan);
            EXPECT_FALSE(finished(r).next_dialog);
        }
        auto entry = pc.listed(1);
        EXPECT_EQ(key_names(entry), c.names_after);
        EXPECT_TRUE(entry.binding_on_drive);
        DriveEntry from_file;
        from_file.binding = *load_binding_file(pc.binding_files().at(0));
        EXPECT_EQ(key_names(from_file), c.names_after);
    }
}

// A typed recovery key that the drive accepts still meets a drive that
// refuses the copy for another reason: that stays a warning.
TEST(DriveOperation, ARenameWithAProvedRecoveryKeyAndARefusedCopyIsSavedWithAWarning) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    const std::string password = set_up_with_two_keys(pc, 1);
    auto entry = pc.listed(1);
    forget_cached_password(entry.binding->driveId);
    pc.tper(1)->configure([](auto&, emu::TperFaults& f, auto&, auto&) { f.refuse_mbr_write_from = 0; });
    auto r = operate(entry, op(DriveOperation::RenameKey, 1, "Spare key"), with_recovery_key(password));
    const auto& done = finished(r);
    EXPECT_EQ(done.status_text, "Key renamed.");
    EXPECT_EQ(message_of(done).title, "Saved with a warning");
    DriveEntry from_file;
    from_file.binding = *load_binding_file(pc.binding_files().at(0));
    EXPECT_EQ(key_names(from_file), (std::vector<std::string>{"Office key", "Spare key"}));
}

TEST(DriveOperation, SaveToDriveWithARefusedCopyIsSavedWithAWarning) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    set_up_drive(pc, 1);
    pc.tper(1)->configure([](auto&, emu::TperFaults& f, auto&, auto&) { f.refuse_mbr_write_from = 0; });
    auto r = operate(pc.listed(1), op(DriveOperation::SaveToDrive), from_cache());
    const auto& done = finished(r);
    EXPECT_EQ(done.status_text, "Binding saved on the drive.");
    EXPECT_TRUE(done.rescan);
    EXPECT_EQ(message_of(done).title, "Saved with a warning");
    EXPECT_THAT(message_of(done).text, StartsWith("The binding was saved on this computer only"));
    EXPECT_FALSE(message_of(done).is_error);
}

TEST(DriveOperation, RemoveProtection) {
    struct Case {
        const char* what;
        bool refuse_revert_sp;
        std::string text;
    };
    const Case cases[] = {
        {"full reset", false, "Protection removed. The drive is back in its factory state; your data is untouched."},
        {"RevertSP refused", true,
         "Locking is turned off and your data is untouched. The drive did not allow a full factory reset without "
         "erasing, so it stays owned (it will never lock by itself)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedComputer pc;
        auto tper = pc.attach(1, factory_tper())->tper();
        const std::string password = set_up_drive(pc, 1);
        tper->configure([&](auto&, emu::TperFaults& f, auto&, auto&) { f.refuse_revert_sp = c.refuse_revert_sp; });
        tper->write_sectors(100, std::vector<std::uint8_t>(512, 0x5A));
        auto entry = pc.listed(1);
        auto r = operate(entry, op(DriveOperation::RemoveProtection), from_cache());
        const auto& done = finished(r);
        EXPECT_EQ(done.status_text, "Protection removed.");
        EXPECT_TRUE(done.rescan);
        EXPECT_EQ(message_of(done).title, "Protection removed");
        EXPECT_EQ(message_of(done).text, c.text);
        EXPECT_TRUE(pc.binding_files().empty());
        EXPECT_FALSE(is_cached(entry));
        auto state = tper->state();
        EXPECT_FALSE(state.read_lock_enabled || state.write_lock_enabled);
        EXPECT_EQ(state.locking_sp_active, c.refuse_revert_sp);
        EXPECT_EQ(state.sid_pin == bytes_of(TEST_MSID), !c.refuse_revert_sp);
        std::vector<std::uint8_t> data;
        ASSERT_TRUE(tper->read_sectors(100, 1, data));
        EXPECT_EQ(data, std::vector<std::uint8_t>(512, 0x5A));
        // The drive's own copy is gone too: no scan brings the binding back.
        tper->power_cycle();
        auto after = pc.listed(1);
        EXPECT_FALSE(after.binding);
        EXPECT_EQ(after.state.kind, c.refuse_revert_sp ? DriveState::OtherTool : DriveState::ReadyToSetUp);
        EXPECT_TRUE(pc.binding_files().empty());
    }
}

TEST(DriveOperation, EraseWithTheDrivePassword) {
    EmulatedComputer pc;
    auto tper = pc.attach(1, factory_tper())->tper();
    auto volume = pc.add_volume(1, u"E:\\");
    const std::string password = set_up_drive(pc, 1);
    auto entry = pc.listed(1);
    forget_cached_password(entry.binding->driveId);
    auto r = operate(entry, op(DriveOperation::Erase), with_recovery_key(password));
    const auto& done = finished(r);
    EXPECT_EQ(done.status_text, "Drive erased.");
    EXPECT_TRUE(done.rescan);
    EXPECT_EQ(message_of(done).title, "Drive erased");
    EXPECT_EQ(message_of(done).text,
              "All data was destroyed and the drive is back in its factory state. Windows will ask to initialize it "
              "before use.");
    EXPECT_FALSE(tper->state().locking_sp_active);
    EXPECT_EQ(tper->state().sid_pin, bytes_of(TEST_MSID));
    EXPECT_TRUE(pc.binding_files().empty());
    EXPECT_GE(volume->lock_attempts(), 1u);
    EXPECT_EQ(volume->open_handles(), 0u);
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::ReadyToSetUp);
}

TEST(DriveOperation, TheWindowsDriveIsNeitherErasedNorPsidErased) {
    EmulatedComputer pc;
    auto disk = pc.attach(0, factory_tper());
    auto volume = pc.add_volume(0, u"C:\\");
    set_up_drive(pc, 0);
    auto entry = pc.listed(0);
    ASSERT_TRUE(entry.system_drive);
    const std::string refused = "Windows is running from this drive \u2014 it can't be erased from here.";
    auto commands = disk->security_command_count();
    EXPECT_EQ(failure(operate(entry, op(DriveOperation::Erase), from_cache())), refused);
    ProgressText progress;
    EXPECT_EQ(failure(run_psid_erase(entry, SecretString::from(TEST_PSID), DRIVE_NAME, progress)), refused);
    EXPECT_EQ(disk->security_command_count(), commands);
    EXPECT_EQ(volume->lock_attempts(), 0u);
    EXPECT_EQ(pc.binding_files().size(), 1u);
}

TEST(DriveOperation, RemovePreboot) {
    EmulatedComputer pc;
    auto tper = pc.attach(1, factory_tper())->tper();
    set_up_drive(pc, 1);
    tper->configure([](emu::TperState& s, auto&, auto&, auto&) { s.mbr_enable = true; s.mbr_done = false; });
    auto r = operate(pc.listed(1), op(DriveOperation::RemovePreboot), from_cache());
    const auto& done = finished(r);
    EXPECT_EQ(done.status_text, "Pre-boot removed.");
    EXPECT_TRUE(done.rescan);
    EXPECT_EQ(message_of(done).title, "Pre-boot removed");
    EXPECT_EQ(message_of(done).text,
              "Pre-boot is off. While locking is on, the drive is locked at power-on: start the computer from the "
              "Kelvaret boot USB stick to unlock it.");
    EXPECT_FALSE(tper->state().mbr_enable);
    EXPECT_TRUE(tper->state().mbr_done);
}

TEST(DriveOperation, ShowRecoveryKeyAlwaysAsksForTheKey) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    const std::string password = set_up_drive(pc, 1);
    auto entry = pc.listed(1);
    ASSERT_TRUE(is_cached(entry));

    TaskHost host;
    request_drive_operation(host, entry, op(DriveOperation::ShowRecoveryKey));
    EXPECT_FALSE(host.busy);
    const auto* pin = std::get_if<DialogState::EnterPin>(&host.dialog.value);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->title, "Confirm with your key");
    EXPECT_EQ(pin->text, "Confirm with a key linked to this drive: plug it in and enter its PIN.");
    EXPECT_EQ(pin->purpose.kind, PinPurpose::ConfirmOperation);
    EXPECT_EQ(pin->purpose.operation.kind, DriveOperation::ShowRecoveryKey);
    EXPECT_TRUE(host.focus_dialog_field);

    EXPECT_EQ(failure(operate(entry, op(DriveOperation::ShowRecoveryKey), from_cache())),
              "Confirm with your key first.");
    auto shown = [](const Result<TaskMessage>& r) {
        const auto& f = finished(r);
        EXPECT_EQ(f.status_text, "Recovery key shown.");
        EXPECT_FALSE(f.rescan);
        if (!f.next_dialog) return std::string();
        const auto& d = std::get<DialogState::SaveRecoveryKey>(f.next_dialog->value);
        EXPECT_EQ(d.drive_name, DRIVE_NAME);
        EXPECT_FALSE(d.note);
        std::string key(d.recovery_key.view());
        std::erase(key, '-');
        return key;
    };
    pc.key->clear_requests();
    EXPECT_EQ(shown(operate(entry, op(DriveOperation::ShowRecoveryKey), with_key())), password);
    EXPECT_FALSE(pc.key->requests().empty());
    // A typed key is shown only once the drive has accepted it.
    EXPECT_EQ(shown(operate(entry, op(DriveOperation::ShowRecoveryKey), with_recovery_key(password))), password);
    const std::string other = other_recovery_key(password);
    EXPECT_EQ(failure(operate(entry, op(DriveOperation::ShowRecoveryKey), with_recovery_key(other))),
              REJECTED_RECOVERY_KEY_MESSAGE);
}

TEST(DriveOperation, ACachedPasswordStartsTheTaskAtOnce) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    set_up_drive(pc, 1);
    TaskHost host;
    request_drive_operation(host, pc.listed(1), op(DriveOperation::Lock));
    EXPECT_TRUE(host.busy);
    EXPECT_TRUE(std::holds_alternative<DialogState::Closed>(host.dialog.value));
    std::optional<TaskMessage> m;
    for (int i = 0; i < 5000 && !m; ++i) {
        m = host.task_receiver.try_receive();
        if (!m) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(m);
    ASSERT_TRUE(std::holds_alternative<TaskMessage::Finished>(m->value));
    EXPECT_EQ(std::get<TaskMessage::Finished>(m->value).status_text, "ATA Example SSD 870 locked.");

    // Nothing cached any more: the dialog asks for the key.
    request_drive_operation(host, pc.listed(1), op(DriveOperation::Lock));
    EXPECT_TRUE(std::holds_alternative<DialogState::EnterPin>(host.dialog.value));
    EXPECT_EQ(failure(operate(pc.listed(1), op(DriveOperation::Lock), from_cache())), "Confirm with your key first.");
}

// Every operation confirmed with a typed recovery key that the drive refuses
// says so, and changes nothing; a password from the binding that the drive
// refuses keeps the binding's message.
TEST(DriveOperation, ARejectedPasswordAtEveryStep) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    const std::string password = set_up_with_two_keys(pc, 1);
    auto entry = pc.listed(1);
    forget_cached_password(entry.binding->driveId);
    const std::string wrong = other_recovery_key(password);
    const DriveOperation::Kind rejecting[] = {
        DriveOperation::Lock, DriveOperation::AddKey, DriveOperation::RemoveKey, DriveOperation::RenameKey,
        DriveOperation::SaveToDrive, DriveOperation::TurnLockingOn, DriveOperation::RemoveProtection,
        DriveOperation::Erase, DriveOperation::RemovePreboot, DriveOperation::ShowRecoveryKey,
    };
    const std::string file_before = read_text_file(pc.binding_files().at(0));
    auto expect_unchanged = [&] {
        ASSERT_EQ(pc.binding_files().size(), 1u);
        EXPECT_EQ(read_text_file(pc.binding_files().at(0)), file_before);
        const auto listed = pc.listed(1);
        EXPECT_TRUE(listed.binding_on_drive);
        EXPECT_EQ(key_names(listed), (std::vector<std::string>{"Office key", "Blue key"}));
    };
    for (auto kind : rejecting) {
        SCOPED_TRACE(int(kind));
        pc.tper(1)->power_cycle();  // a fresh try counter for each case
        EXPECT_EQ(failure(operate(entry, op(kind, 1, "Renamed"), with_recovery_key(wrong))),
                  REJECTED_RECOVERY_KEY_MESSAGE);
        expect_unchanged();
    }
    // The drive's password changed behind the binding's back (another tool).
    pc.tper(1)->configure([](emu::TperState& s, auto&, auto&, auto&) { s.sid_pin = s.admin1_pin = bytes_of("CHANGED"); });
    for (auto kind : rejecting) {
        // No drive access; and a rename saves without signing in (the drive's refusal of its copy is a warning).
        if (kind == DriveOperation::AddKey || kind == DriveOperation::ShowRecoveryKey ||
            kind == DriveOperation::RenameKey)
            continue;
        SCOPED_TRACE(int(kind));
        pc.tper(1)->power_cycle();
        EXPECT_EQ(failure(operate(entry, op(kind, 1, "Renamed"), with_key())), REJECTED_PASSWORD_MESSAGE);
        expect_unchanged();
    }
    EXPECT_EQ(failure(operate(entry, op(DriveOperation::Lock), with_recovery_key("too short"))),
              "A recovery key has 32 characters (8 groups of 4).");
    DriveEntry keyless = entry;
    keyless.binding->keys.clear();
    EXPECT_EQ(failure(operate(keyless, op(DriveOperation::Lock), with_recovery_key(password))), NO_KEYS_TEXT);
}

TEST(Tasks, ADriveReplacedBetweenListAndTask) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    const std::string password = set_up_drive(pc, 1);
    const DriveEntry listed = pc.listed(1);
    pc.attach(1, factory_tper(), DiskSpec{.serial = "ANOTHER-DRIVE"});
    auto volume = pc.add_volume(1, u"E:\\");  // the new drive's volume
    const std::string changed = "The drive list has changed. Press Refresh and try again.";
    ProgressText progress;
    EXPECT_EQ(failure(operate(listed, op(DriveOperation::Lock), from_cache())), changed);
    EXPECT_EQ(failure(operate(listed, op(DriveOperation::Erase), from_cache())), changed);
    EXPECT_EQ(failure(run_unlock(listed, with_recovery_key(password), DRIVE_NAME, progress)), changed);
    EXPECT_EQ(failure(run_setup(listed, "Key", SecretString::from(TEST_PIN), DRIVE_NAME, progress)), changed);
    EXPECT_EQ(failure(run_psid_erase(listed, SecretString::from(TEST_PSID), DRIVE_NAME, progress)), changed);
    // The new drive was not touched, nor were its volumes taken from Windows.
    EXPECT_EQ(pc.tper(1)->state().sid_pin, bytes_of(TEST_MSID));
    EXPECT_EQ(volume->lock_attempts(), 0u);
}

}  // namespace
}  // namespace kv
