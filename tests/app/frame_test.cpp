// The per-frame logic without drawing: the message drain, the drive list
// with its selection and automatic unlock prompt, the refresh schedule and
// the actions of the panels.
#include <gtest/gtest.h>

#include <deque>

#include "app/app.hpp"
#include "app/repaint.hpp"
#include "store/bindings_folder.hpp"
#include "support/emulated_computer.hpp"
#include "support/fake_app.hpp"

namespace kv {
namespace {

using test::dialog_as;
using test::drive_entry;
using D = DialogState;

struct Frame : ::testing::Test {
    test::SharedFakeClock clock;
    test::FakeApp fake;
    App& app = *fake.app;

    void receive(TaskMessage message) {
        ASSERT_TRUE(app.task_sender.send(std::move(message)));
    }
    void list(std::vector<DriveEntry> drives) {
        receive({TaskMessage::Drives{std::move(drives)}});
        drain_task_messages(app);
    }
    void advance(std::chrono::milliseconds d) { platform::sleep_for(d); }
    std::string selected() const { return app.selected_drive_key.value_or("<none>"); }
};

TEST_F(Frame, DriveKeyAndLookup) {
    DriveEntry d = drive_entry(3, DriveState::Locked, 1, "Example SSD 870 EVO");
    EXPECT_EQ(make_drive_key(d), "3|" + format_drive_display_name(d) + "|SERIAL3");
    app.drives = {drive_entry(1), d, d};
    app.drives[2].size = 1;  // the same key: the first one is found
    EXPECT_EQ(find_selected_drive(app), nullptr);
    app.selected_drive_key = make_drive_key(d);
    EXPECT_EQ(find_selected_drive(app), &app.drives[1]);
    app.selected_drive_key = "nothing";
    EXPECT_EQ(find_selected_drive(app), nullptr);
}

TEST_F(Frame, EmptyListClearsTheSelectionAndCountsNothing) {
    app.selected_drive_key = "0|x|y";
    list({});
    EXPECT_FALSE(app.selected_drive_key);
    EXPECT_EQ(app.status_line,
              "0 drive(s), 0 with Opal  \u00b7  backups of bindings: " + file_path_text(get_bindings_folder()));
    EXPECT_FALSE(app.first_scan_pending);
}

TEST_F(Frame, OnlyDrivesWithAComIdAndLockingCountAsOpal) {
    auto no_comid = drive_entry(1);
    no_comid.discovery->base_comid = 0;
    auto no_locking = drive_entry(2);
    no_locking.discovery->locking_supported = false;
    auto none = drive_entry(3);
    none.discovery.reset();
    list({drive_entry(0), no_comid, no_locking, none});
    EXPECT_TRUE(app.status_line.starts_with("4 drive(s), 1 with Opal  \u00b7  backups of bindings: "))
        << app.status_line;
}

TEST_F(Frame, SelectionFallsBackInOrder) {
    struct Case {
        std::vector<DriveEntry> drives;
        std::uint32_t expected;
    };
    const Case cases[] = {
        // A drive with linked keys first.
        {{drive_entry(0, DriveState::SystemDisk), drive_entry(1), drive_entry(2, DriveState::Unlocked, 2)}, 2},
        // A binding without keys does not count.
        {{drive_entry(0, DriveState::SystemDisk), drive_entry(1, DriveState::Unlocked, 0), drive_entry(2)}, 1},
        // Then the first drive that is not the Windows system disk.
        {{drive_entry(0, DriveState::SystemDisk), drive_entry(1, DriveState::NoOpal)}, 1},
        // Then the first drive.
        {{drive_entry(4, DriveState::SystemDisk), drive_entry(5, DriveState::SystemDisk)}, 4},
    };
    for (const auto& c : cases) {
        app.selected_drive_key = "gone";
        std::vector<DriveEntry> drives;
        for (const auto& d : c.drives) drives.push_back(clone_drive_entry(d));
        list(std::move(drives));
        ASSERT_TRUE(find_selected_drive(app));
        EXPECT_EQ(find_selected_drive(app)->number, c.expected);
    }
}

TEST_F(Frame, SelectionSurvivesReordering) {
    list({drive_entry(0), drive_entry(1), drive_entry(2, DriveState::Unlocked, 1)});
    app.selected_drive_key = make_drive_key(drive_entry(1));
    list({drive_entry(2, DriveState::Unlocked, 1), drive_entry(1), drive_entry(0)});
    EXPECT_EQ(selected(), make_drive_key(drive_entry(1)));
}

TEST_F(Frame, FirstListPromptsForTheFirstLockedDriveWithKeys) {
    auto first = drive_entry(1, DriveState::Locked, 1);
    auto second = drive_entry(2, DriveState::Locked, 2);
    list({drive_entry(0), drive_entry(3, DriveState::Locked, 0), clone_drive_entry(first), clone_drive_entry(second)});
    auto* pin = dialog_as<D::EnterPin>(app);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->drive.number, 1u);
    EXPECT_EQ(pin->title, "Unlock drive");
    EXPECT_EQ(pin->text, "Plug in your security key and enter its PIN to unlock " + format_drive_display_name(first) + ".");
    EXPECT_TRUE(pin->pin.empty());
    EXPECT_EQ(pin->purpose.kind, PinPurpose::UnlockDrive);
    EXPECT_TRUE(app.focus_dialog_field);
    EXPECT_EQ(selected(), make_drive_key(first));

    // The second one never gets a prompt while it stays listed.
    app.dialog = {};
    list({clone_drive_entry(first), clone_drive_entry(second)});
    list({clone_drive_entry(second), clone_drive_entry(first)});
    EXPECT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value));
}

TEST_F(Frame, NoPromptWhileADialogIsOpenNorLaterButAfterTheDriveWasGone) {
    auto locked = drive_entry(1, DriveState::Locked, 1);
    app.dialog = D{D::Message{"t", "x"}};
    list({clone_drive_entry(locked)});
    EXPECT_TRUE(dialog_as<D::Message>(app));
    app.dialog = {};
    list({clone_drive_entry(locked)});
    EXPECT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value));
    list({});
    list({clone_drive_entry(locked)});
    ASSERT_TRUE(dialog_as<D::EnterPin>(app));
}

// What became of the bindings folder is said once each, after the first
// drive list and never over another dialog (the unlock prompt comes first).
TEST_F(Frame, TheBindingsFolderNoticesShowOnceEachWhenNoDialogIsOpen) {
    std::deque<BindingsFolderNotice> notices = {{BindingsFolderNotice::MovedAside, "moved"},
                                                {BindingsFolderNotice::NotUsed, "not used"}};
    app.take_folder_notice = [&]() -> std::optional<BindingsFolderNotice> {
        if (notices.empty()) return std::nullopt;
        auto n = notices.front();
        notices.pop_front();
        return n;
    };
    drain_task_messages(app);
    EXPECT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value));  // before the first list
    list({drive_entry(1, DriveState::Locked, 1)});
    ASSERT_TRUE(dialog_as<D::EnterPin>(app));
    EXPECT_EQ(notices.size(), 2u);

    const struct {
        const char* title;
        const char* text;
        bool is_error;
    } expected[] = {{"Bindings folder moved aside", "moved", false}, {"Bindings folder not used", "not used", true}};
    for (const auto& e : expected) {
        app.dialog = {};
        drain_task_messages(app);
        auto* message = dialog_as<D::Message>(app);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->title, e.title);
        EXPECT_EQ(message->text, e.text);
        EXPECT_EQ(message->is_error, e.is_error);
        drain_task_messages(app);
        EXPECT_EQ(dialog_as<D::Message>(app)->text, e.text);  // the next one waits
    }
    app.dialog = {};
    drain_task_messages(app);
    EXPECT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value));
}

TEST_F(Frame, ADriveThatLocksInTheListGetsNoPrompt) {
    list({drive_entry(1, DriveState::Unlocked, 1)});
    list({drive_entry(1, DriveState::Locked, 1)});
    EXPECT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value));
}

TEST_F(Frame, NextUnlockPromptCandidateWalksTheList) {
    std::vector<DriveEntry> drives{drive_entry(0, DriveState::Locked, 1), drive_entry(1, DriveState::Locked, 0),
                                   drive_entry(2, DriveState::Unlocked, 1), drive_entry(3, DriveState::Locked, 1),
                                   drive_entry(4, DriveState::Locked, 1)};
    std::unordered_set<std::string> newly{make_drive_key(drives[0]), make_drive_key(drives[1]),
                                          make_drive_key(drives[2]), make_drive_key(drives[4])};
    std::size_t position = 0;
    std::vector<std::uint32_t> found;
    while (auto c = next_unlock_prompt_candidate(drives, position, newly)) found.push_back(c->number);
    EXPECT_EQ(found, (std::vector<std::uint32_t>{0, 4}));
    EXPECT_EQ(position, drives.size());
}

TEST_F(Frame, FinishedSetsTheStatusOpensItsDialogAndRescans) {
    app.busy = true;
    app.progress.set("Working\u2026");
    app.dialog = D{D::Message{"old", "open"}};
    TaskMessage::Finished f{"Done.", D{D::KeyDetails{}}, true};
    advance(std::chrono::milliseconds(7000));
    receive({std::move(f)});
    drain_task_messages(app);
    EXPECT_EQ(app.status_line, "Done.");
    EXPECT_TRUE(dialog_as<D::KeyDetails>(app));
    EXPECT_TRUE(app.focus_dialog_field);
    // The rescan makes the window busy again at once, without an overlay text.
    ASSERT_EQ(fake.starters.count("refresh"), 1u);
    EXPECT_EQ(fake.starters.last("refresh")->text, "");
    EXPECT_TRUE(app.busy);
    EXPECT_EQ(app.progress.get(), "");
    EXPECT_EQ(app.last_scan, platform::now());
    EXPECT_FALSE(is_interactive(app));
    (void)take_repaint_deadline();
    schedule_refresh(app);
    EXPECT_EQ(take_repaint_deadline(), platform::now() + BUSY_REPAINT_INTERVAL);
}

TEST_F(Frame, FailedAlwaysReachesTheUser) {
    app.busy = true;
    app.dialog = D{D::ConfirmRemoveProtection{drive_entry(1)}};
    receive({TaskMessage::Failed{"Opening the drive: gone"}});
    drain_task_messages(app);
    EXPECT_EQ(app.status_line, "Error.");
    auto* m = dialog_as<D::Message>(app);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->title, "Something went wrong");
    EXPECT_EQ(m->text, "Opening the drive: gone");
    EXPECT_TRUE(m->is_error);
    EXPECT_FALSE(app.focus_dialog_field);
    EXPECT_EQ(fake.starters.count("refresh"), 1u);
}

TEST_F(Frame, MessagesAreAppliedInArrivalOrder) {
    app.busy = true;
    app.progress.set("Locking drives\u2026");
    receive({TaskMessage::Finished{"first"}});
    receive({TaskMessage::Drives{{drive_entry(0)}}});
    receive({TaskMessage::Finished{"third"}});
    drain_task_messages(app);
    EXPECT_EQ(app.status_line, "third");
    EXPECT_EQ(app.drives.size(), 1u);
    EXPECT_FALSE(app.busy);
    EXPECT_EQ(app.progress.get(), "");
}

TEST_F(Frame, TheRefreshAfterAStatusTextKeepsIt) {
    const std::string count = "1 drive(s), 1 with Opal  \u00b7  backups of bindings: " +
                              file_path_text(get_bindings_folder());
    struct Case {
        const char* what;
        std::function<void()> result;
        std::string status;
    };
    const Case cases[] = {
        {"finished with rescan", [&] { receive({TaskMessage::Finished{"SSD locked.", std::nullopt, true}}); },
         "SSD locked."},
        {"finished", [&] { receive({TaskMessage::Finished{"Key read."}}); }, "Key read."},
        {"failed", [&] { receive({TaskMessage::Failed{"gone"}}); }, "Error."},
        {"export", [&] {
             fake.file_dialogs.answers.push_back(std::filesystem::temp_directory_path() / "kv-frame-export.json");
             export_binding_to_file(app, drive_entry(0, DriveState::Unlocked, 1));
         },
         "Binding exported to " + file_path_text(std::filesystem::temp_directory_path() / "kv-frame-export.json")},
    };
    for (const auto& c : cases) {
        app.dialog = {};
        c.result();
        drain_task_messages(app);
        list({drive_entry(0)});
        EXPECT_EQ(app.status_line, c.status) << c.what;
        // The next refresh brings the drive count back.
        list({drive_entry(0)});
        EXPECT_EQ(app.status_line, count) << c.what;
    }
    std::filesystem::remove(std::filesystem::temp_directory_path() / "kv-frame-export.json");

    // So does a refresh the user asks for.
    receive({TaskMessage::Finished{"SSD locked.", std::nullopt, true}});
    drain_task_messages(app);
    dispatch_ui_action(app, {UiAction::Refresh});
    list({drive_entry(0)});
    EXPECT_EQ(app.status_line, count);
}

TEST_F(Frame, PoisonedProgressIsLeftAlone) {
    app.busy = true;
    app.progress.set("Erasing\u2026");
    app.progress.poison();
    receive({TaskMessage::Finished{"ok"}});
    drain_task_messages(app);
    EXPECT_FALSE(app.busy);
    EXPECT_EQ(app.status_line, "ok");
}

TEST_F(Frame, SilentRefreshEveryFiveSecondsOnlyWithoutADialog) {
    app.last_scan = platform::now();
    advance(std::chrono::milliseconds(4999));
    schedule_refresh(app);
    EXPECT_EQ(fake.starters.count("refresh"), 0u);
    EXPECT_EQ(take_repaint_deadline(), platform::now() + IDLE_REPAINT_INTERVAL);
    advance(std::chrono::milliseconds(1));
    schedule_refresh(app);
    ASSERT_EQ(fake.starters.count("refresh"), 1u);
    EXPECT_EQ(fake.starters.last("refresh")->text, "");
    EXPECT_EQ(app.last_scan, platform::now());

    // Busy: nothing starts, repaints every 100 ms.
    advance(std::chrono::milliseconds(10000));
    (void)take_repaint_deadline();
    schedule_refresh(app);
    EXPECT_EQ(fake.starters.count("refresh"), 1u);
    EXPECT_EQ(take_repaint_deadline(), platform::now() + BUSY_REPAINT_INTERVAL);

    // A dialog open for a long time: none starts.
    app.busy = false;
    app.dialog = D{D::Message{"t", "x"}};
    for (int i = 0; i < 60; ++i) {
        advance(std::chrono::milliseconds(1000));
        schedule_refresh(app);
    }
    EXPECT_EQ(fake.starters.count("refresh"), 1u);

    // A last scan later than now counts as not passed.
    app.dialog = {};
    app.last_scan = platform::now() + std::chrono::hours(1);
    schedule_refresh(app);
    EXPECT_EQ(fake.starters.count("refresh"), 1u);
}

TEST_F(Frame, ActionsThatNeedNoDrive) {
    advance(std::chrono::milliseconds(3000));
    dispatch_ui_action(app, {UiAction::Refresh});
    ASSERT_EQ(fake.starters.count("refresh"), 1u);
    EXPECT_EQ(fake.starters.last("refresh")->text, "Reading drives\u2026");
    EXPECT_EQ(app.last_scan, platform::now());
    EXPECT_EQ(app.progress.get(), "Reading drives\u2026");
    dispatch_ui_action(app, {UiAction::CheckKey});
    dispatch_ui_action(app, {UiAction::LockAll});
    EXPECT_EQ(fake.starters.count("key_check"), 1u);
    EXPECT_EQ(fake.starters.count("lock_all"), 1u);
}

TEST_F(Frame, ActionsOnTheSelectedDrive) {
    list({drive_entry(0), drive_entry(1, DriveState::Unlocked, 2)});
    ASSERT_EQ(find_selected_drive(app)->number, 1u);
    struct Case {
        UiAction action;
        DriveOperation::Kind operation;
    };
    const Case requests[] = {
        {{UiAction::LockNow}, DriveOperation::Lock},
        {{UiAction::AddKey}, DriveOperation::AddKey},
        {{UiAction::SaveCopyToDrive}, DriveOperation::SaveToDrive},
        {{UiAction::TurnLockingOn}, DriveOperation::TurnLockingOn},
        {{UiAction::InstallPreboot}, DriveOperation::InstallPreboot},
        {{UiAction::RemovePreboot}, DriveOperation::RemovePreboot},
        {{UiAction::ShowRecoveryKey}, DriveOperation::ShowRecoveryKey},
    };
    for (const auto& c : requests) {
        fake.starters.requested.clear();
        app.dialog = {};
        dispatch_ui_action(app, c.action);
        ASSERT_EQ(fake.starters.requested.size(), 1u);
        EXPECT_EQ(fake.starters.requested[0].first, 1u);
        EXPECT_EQ(fake.starters.requested[0].second.kind, c.operation);
        EXPECT_TRUE(dialog_as<D::EnterPin>(app));  // not cached: "Confirm with your key"
    }

    app.dialog = {};
    dispatch_ui_action(app, {UiAction::SetUp});
    auto* setup = dialog_as<D::ConfirmSetup>(app);
    ASSERT_TRUE(setup);
    EXPECT_FALSE(setup->recovery_key_promised || setup->boot_stick_confirmed);

    app.focus_dialog_field = false;
    dispatch_ui_action(app, {UiAction::Unlock});
    ASSERT_TRUE(dialog_as<D::EnterPin>(app));
    EXPECT_EQ(dialog_as<D::EnterPin>(app)->title, "Unlock drive");
    EXPECT_TRUE(app.focus_dialog_field);

    app.focus_dialog_field = false;
    dispatch_ui_action(app, {UiAction::UseRecoveryKey});
    auto* recovery = dialog_as<D::EnterRecoveryKey>(app);
    ASSERT_TRUE(recovery);
    EXPECT_FALSE(recovery->operation);
    EXPECT_TRUE(recovery->recovery_key_input.empty());
    EXPECT_TRUE(app.focus_dialog_field);

    dispatch_ui_action(app, {UiAction::RenameKey, 1});
    auto* rename = dialog_as<D::NameKey>(app);
    ASSERT_TRUE(rename);
    EXPECT_EQ(rename->mode, NameKeyMode::Rename);
    EXPECT_EQ(rename->key_index, 1u);
    EXPECT_EQ(rename->name, "Key 2");
    EXPECT_FALSE(rename->password);
    dispatch_ui_action(app, {UiAction::RenameKey, 2});
    EXPECT_EQ(dialog_as<D::NameKey>(app)->name, "");

    dispatch_ui_action(app, {UiAction::RemoveKey, 1});
    ASSERT_TRUE(dialog_as<D::ConfirmRemoveKey>(app));
    EXPECT_EQ(dialog_as<D::ConfirmRemoveKey>(app)->key_index, 1u);

    dispatch_ui_action(app, {UiAction::RemoveProtection});
    EXPECT_TRUE(dialog_as<D::ConfirmRemoveProtection>(app));

    for (auto [kind, psid] : {std::pair{UiAction::EraseDrive, false}, std::pair{UiAction::PsidReset, true}}) {
        dispatch_ui_action(app, {kind});
        auto* erase = dialog_as<D::ConfirmErase>(app);
        ASSERT_TRUE(erase);
        EXPECT_EQ(erase->use_psid, psid);
        EXPECT_TRUE(erase->psid_input.empty() && erase->confirm_input.empty());
        EXPECT_EQ(erase->drive.number, 1u);
    }

    app.dialog = {};
    dispatch_ui_action(app, {UiAction::UseHibernation});
    EXPECT_EQ(fake.starters.count("power"), 1u);
}

TEST_F(Frame, ActionsWithoutASelectionAreDropped) {
    list({});
    for (int kind = UiAction::SetUp; kind <= UiAction::UseHibernation; ++kind) {
        if (kind == UiAction::CheckKey || kind == UiAction::Refresh || kind == UiAction::LockAll) continue;
        dispatch_ui_action(app, {UiAction::Kind(kind), 0});
        EXPECT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value)) << kind;
    }
    EXPECT_TRUE(fake.starters.started.empty());
    EXPECT_TRUE(fake.starters.requested.empty());
    EXPECT_TRUE(fake.file_dialogs.shown.empty());
}

TEST_F(Frame, CreateBootUsbAsksForTheStick) {
    list({drive_entry(0, DriveState::SystemDisk)});
    // Cancelled: nothing changes.
    dispatch_ui_action(app, {UiAction::CreateBootUsb});
    ASSERT_EQ(fake.file_dialogs.shown.size(), 1u);
    EXPECT_EQ(fake.file_dialogs.shown[0].kind, "folder");
    EXPECT_EQ(fake.file_dialogs.shown[0].text, "Choose the USB stick (FAT32) for Kelvaret Boot");
    EXPECT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value));
    // A folder that is no stick's root: the error message.
    fake.file_dialogs.answers.push_back(std::filesystem::temp_directory_path() / "not-a-root");
    dispatch_ui_action(app, {UiAction::CreateBootUsb});
    auto* m = dialog_as<D::Message>(app);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->title, "Boot USB");
    EXPECT_TRUE(m->is_error);
}

}  // namespace
}  // namespace kv
