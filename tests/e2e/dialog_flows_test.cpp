// Wrong input at each step of the dialogs, through the dialog machine and the
// real task starters on the emulated computer; the drive's and the key's own
// state are checked after each.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/dialogs.hpp"
#include "store/bindings_folder.hpp"
#include "support/fake_app.hpp"
#include "tasks/tasks_support.hpp"

namespace kv {
namespace {

using namespace test;
using D = DialogState;

// Only the main button is pressed; the buttons not named stay false. This and enter() are two ways
// to confirm the same dialog, and a check that guards one has to guard the other.
DialogButtons primary() { return {.primary = true}; }
DialogInputs enter() { return {.enter = true}; }

// Joins the dialog machine to the real tasks. A step either returns the dialog again, when it
// refuses the input, or closes it and starts a task whose single message task_result collects. No
// main loop runs, so a test moves app.dialog and app.busy along by hand.
struct Flows : ::testing::Test {
    EmulatedComputer pc;
    FakeApp fake;
    // Must be declared after fake: members are initialised in the order of their declaration, and
    // this reference points into it.
    App& app = *fake.app;
    std::string password;

    void SetUp() override {
        // The real starters go in before any step, so that a confirmed dialog reaches the emulated
        // drive and key.
        app.starters = real_task_starters();
        pc.attach(1, factory_tper());
        password = set_up_drive(pc, 1);
        ASSERT_FALSE(password.empty());
    }
    // Takes the dialog by value and returns the one that should stand next, so a caller has to
    // keep the result or lose it.
    D step(D dialog, DialogInputs inputs, DialogButtons buttons) {
        return apply_dialog_buttons(app, std::move(dialog), inputs, buttons);
    }
    // The one message of the task just started, within a deadline.
    TaskMessage task_result() {
        // Call this only after a step that started a task. Otherwise it waits out the whole
        // deadline for nothing.
        EXPECT_TRUE(app.busy);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto m = app.task_receiver.try_receive()) return std::move(*m);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "no answer from the task";
        return TaskMessage{TaskMessage::Failed{"<none>"}};
    }
    // Gives a readable text for other kinds of message too, so that a failed comparison says what
    // happened.
    static std::string failed_text(const TaskMessage& m) {
        const auto* failed = std::get_if<TaskMessage::Failed>(&m.value);
        return failed ? failed->text : "<not a failure>";
    }
    // "Use the recovery key instead" from the dialog the request opened, then
    // the typed key and Continue.
    D confirm_with_recovery_key(const std::string& typed) {
        // Takes the dialog out of the app, because step consumes the one it is given, and leaves a
        // default one in its place.
        D pin = std::exchange(app.dialog, D{});
        EXPECT_TRUE(holds<D::EnterPin>(pin));
        D recovery = step(std::move(pin), {}, {.recovery_link = true});
        auto* input = dialog_as<D::EnterRecoveryKey>(recovery);
        // An expectation with an if rather than an assert: gtest's fatal asserts only work in
        // functions that return void.
        EXPECT_TRUE(input);
        if (input) input->recovery_key_input = SecretString::from(typed);
        return step(std::move(recovery), {}, primary());
    }
};

TEST_F(Flows, AWrongRecoveryKeyShowsNoKeyAndTheRightOneIsShown) {
    const auto admin1_before = pc.tper(1)->state().admin1_pin;
    const std::string file_before = read_text_file(pc.binding_files().at(0));
    const DriveOperation show{DriveOperation::ShowRecoveryKey};

    app.starters.request_drive_operation(app, pc.listed(1), show);
    // The dialog closes even for a wrong key, because the key is well formed. Only the task, which
    // asks the drive, can tell that it is wrong.
    EXPECT_TRUE(holds<D::Closed>(confirm_with_recovery_key(other_recovery_key(password))));
    TaskMessage wrong = task_result();
    EXPECT_EQ(failed_text(wrong), REJECTED_RECOVERY_KEY_MESSAGE);
    EXPECT_EQ(pc.tper(1)->state().admin1_pin, admin1_before);
    EXPECT_EQ(read_text_file(pc.binding_files().at(0)), file_before);

    // Nothing here handles the finished task's message for the app, so the flag is cleared by hand
    // before the next request.
    app.busy = false;
    app.starters.request_drive_operation(app, pc.listed(1), show);
    confirm_with_recovery_key(password);
    TaskMessage right = task_result();
    const auto* done = std::get_if<TaskMessage::Finished>(&right.value);
    ASSERT_TRUE(done) << failed_text(right);
    ASSERT_TRUE(done->next_dialog);
    std::string shown(std::get<D::SaveRecoveryKey>(done->next_dialog->value).recovery_key.view());
    std::erase(shown, '-');
    EXPECT_EQ(shown, password);
}

TEST_F(Flows, ARenameWithAWrongRecoveryKeyFailsAndChangesNothing) {
    // With a cached password the rename would start at once, and there would be no confirmation to
    // give a wrong key to.
    forget_cached_password(pc.listed(1).binding->driveId);
    const std::string file_before = read_text_file(pc.binding_files().at(0));
    D rename{D::NameKey{NameKeyMode::Rename, 0, pc.listed(1), "Spare key"}};
    // The name is accepted and the PIN dialog comes next. It goes into app.dialog because
    // confirm_with_recovery_key looks for it there.
    app.dialog = step(std::move(rename), {}, primary());
    confirm_with_recovery_key(other_recovery_key(password));
    EXPECT_EQ(failed_text(task_result()), REJECTED_RECOVERY_KEY_MESSAGE);
    EXPECT_EQ(read_text_file(pc.binding_files().at(0)), file_before);
    const auto listed = pc.listed(1);
    EXPECT_TRUE(listed.binding_on_drive);
    EXPECT_EQ(key_names(listed), std::vector<std::string>{"Office key"});
}

TEST_F(Flows, AWrongRecoveryKeyForTheUnlockIsNamedAndTheDriveStaysLocked) {
    // The power cycle locks the drive. The assert below makes sure of it, since the test ends by
    // finding it still locked.
    pc.tper(1)->power_cycle();
    ASSERT_EQ(pc.listed(1).state.kind, DriveState::Locked);
    // The action works on the selected drive, so the list and the selection are filled in by hand
    // first.
    app.drives.push_back(pc.listed(1));
    app.selected_drive_key = make_drive_key(app.drives[0]);
    dispatch_ui_action(app, {UiAction::UseRecoveryKey});
    D recovery = std::exchange(app.dialog, D{});
    ASSERT_TRUE(dialog_as<D::EnterRecoveryKey>(recovery));
    dialog_as<D::EnterRecoveryKey>(recovery)->recovery_key_input = SecretString::from(other_recovery_key(password));
    EXPECT_TRUE(holds<D::Closed>(step(std::move(recovery), enter(), {})));
    EXPECT_EQ(failed_text(task_result()), REJECTED_RECOVERY_KEY_MESSAGE);
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::Locked);
}

TEST_F(Flows, BlankLookingNamesAreRefusedAndSurroundingSpaceIsDropped) {
    // Spaces outside ASCII: a no-break space, an em space with a narrow no-break space, and an
    // ideographic space followed by a plain one. Trimming only ASCII spaces would let each of them
    // through as a name.
    for (const char* blank : {"\u00a0", "\u2003\u202f", "\u3000 "}) {
        D rename{D::NameKey{NameKeyMode::Rename, 0, pc.listed(1), blank}};
        EXPECT_TRUE(holds<D::NameKey>(step(std::move(rename), enter(), {})));
        EXPECT_FALSE(app.busy);
    }
    // Only the ends are trimmed. The no-break space in front and the ideographic space behind go,
    // and the plain space inside "Spare key" stays. The password cached by set-up lets the rename
    // start without a PIN.
    D rename{D::NameKey{NameKeyMode::Rename, 0, pc.listed(1), "\u00a0Spare key\u3000"}};
    EXPECT_TRUE(holds<D::Closed>(step(std::move(rename), enter(), {})));
    TaskMessage result = task_result();
    const auto* done = std::get_if<TaskMessage::Finished>(&result.value);
    ASSERT_TRUE(done) << failed_text(result);
    EXPECT_EQ(done->status_text, "Key renamed.");
    const auto listed = pc.listed(1);
    EXPECT_TRUE(listed.binding_on_drive);
    EXPECT_EQ(key_names(listed), std::vector<std::string>{"Spare key"});
}

TEST_F(Flows, APinPast63BytesNeverReachesTheKey) {
    pc.tper(1)->power_cycle();
    D::EnterPin pin;
    pin.drive = pc.listed(1);
    ASSERT_EQ(pin.drive.state.kind, DriveState::Locked);
    pin.purpose.kind = PinPurpose::UnlockDrive;
    // One byte past the limit: CTAP allows a PIN of at most 63 bytes.
    pin.pin = SecretString::from(std::string(64, '1'));
    pc.key->clear_requests();
    const int retries = pc.key->state().pin_retries;
    D next = step(D{std::move(pin)}, enter(), {});
    EXPECT_TRUE(holds<D::EnterPin>(next));
    // The same dialog is confirmed again with the button, so that neither way in skips the check
    // of the length.
    next = step(std::move(next), {}, primary());
    EXPECT_TRUE(holds<D::EnterPin>(next));
    EXPECT_FALSE(app.busy);
    EXPECT_TRUE(pc.key->requests().empty());
    // A PIN that reached the key and was refused would have cost one of its few retries.
    EXPECT_EQ(pc.key->state().pin_retries, retries);
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::Locked);
}

TEST_F(Flows, APsidWithUnderscoresErasesNothing) {
    auto disk_commands = [&] { return pc.tper(1)->counters().sessions_started; };
    D::ConfirmErase erase{pc.listed(1)};
    erase.use_psid = true;
    std::string psid = TEST_PSID;
    // Inserted from the back to the front, so that each insertion leaves the smaller offsets
    // valid. The result is groups of four joined by underscores.
    for (std::size_t at : {28, 24, 20, 16, 12, 8, 4}) psid.insert(at, "_");
    erase.psid_input = SecretString::from(psid);
    // The confirming word is right, so the PSID is the only thing left that can hold the erase
    // back.
    erase.confirm_input = "ERASE";
    // Read after the listing above, which may open sessions of its own, and compared before the
    // next listing for the same reason.
    const auto sessions = disk_commands();
    EXPECT_TRUE(holds<D::ConfirmErase>(step(D{std::move(erase)}, {}, primary())));
    EXPECT_FALSE(app.busy);
    EXPECT_EQ(disk_commands(), sessions);  // no PSID sign-in was tried
    EXPECT_TRUE(pc.tper(1)->state().locking_sp_active);
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::Unlocked);
    EXPECT_EQ(pc.binding_files().size(), 1u);
}

}  // namespace
}  // namespace kv
