// Every transition of the dialog machine, without drawing; then the common
// frame, the button row and the Enter and Escape keys in a headless frame.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/dialogs.hpp"
#include "binding/recovery.hpp"
#include "support/emulated_computer.hpp"
#include "support/fake_app.hpp"
#include "support/ui_harness.hpp"

namespace kv {
namespace {

using test::dialog_as;
using test::drive_entry;
using D = DialogState;

DialogButtons primary() { return {.primary = true}; }
DialogButtons cancel() { return {.cancel = true}; }
DialogInputs enter() { return {.enter = true}; }
DialogInputs escape() { return {.escape = true}; }

std::string valid_recovery_key() {
    auto key = generate_recovery_key();
    SecretString grouped = format_recovery_key(*key);
    return std::string(grouped.view());
}

D pin_dialog(PinPurpose::Kind kind, std::string pin = "") {
    D::EnterPin d;
    d.drive = drive_entry(1, DriveState::Locked, 1);
    d.title = "t";
    d.pin = SecretString::from(pin);
    d.purpose.kind = kind;
    d.purpose.key_name = "Blue key";
    d.purpose.operation = DriveOperation{DriveOperation::AddKey};
    if (kind == PinPurpose::LinkNewKey) d.purpose.password = SecretString::from("drive-password");
    if (kind == PinPurpose::ImportBinding) d.purpose.binding = *d.drive.binding;
    return D{std::move(d)};
}

struct Machine : ::testing::Test {
    test::FakeApp fake;
    App& app = *fake.app;
    D step(D dialog, DialogInputs inputs, DialogButtons buttons) {
        return apply_dialog_buttons(app, std::move(dialog), inputs, buttons);
    }
    bool closed(const D& d) const { return std::holds_alternative<D::Closed>(d.value); }
};

// One of every variant but Closed.
std::vector<D> every_dialog() {
    std::vector<D> all;
    all.push_back(D{D::Message{"t", "x"}});
    all.push_back(D{D::ConfirmSetup{drive_entry(1), true, true}});
    all.push_back(D{D::NameKey{NameKeyMode::FirstKey, 0, drive_entry(1), "Blue", std::nullopt}});
    all.push_back(pin_dialog(PinPurpose::UnlockDrive, "123456"));
    all.push_back(D{D::EnterRecoveryKey{drive_entry(1), SecretString::from(valid_recovery_key()), std::nullopt}});
    all.push_back(D{D::PlugInNewKey{drive_entry(1), SecretString::from("pw")}});
    all.push_back(D{D::SaveRecoveryKey{"Drive", SecretString::from("AAAA"), std::nullopt, false}});
    all.push_back(D{D::ConfirmRemoveKey{drive_entry(1, DriveState::Unlocked, 2), 1}});
    all.push_back(D{D::ConfirmRemoveProtection{drive_entry(1)}});
    D::ConfirmErase erase{drive_entry(1)};
    erase.confirm_input = "ERASE";
    all.push_back(D{std::move(erase)});
    all.push_back(D{D::KeyDetails{}});
    return all;
}

TEST_F(Machine, EscapeClosesEveryDialogButTheNewRecoveryKeyAndStartsNothing) {
    for (auto& dialog : every_dialog()) {
        bool recovery = std::holds_alternative<D::SaveRecoveryKey>(dialog.value);
        std::string title = dialog_title(dialog);
        D next = step(std::move(dialog), escape(), primary());
        EXPECT_EQ(closed(next), !recovery) << title;
    }
    EXPECT_TRUE(fake.starters.started.empty());
    EXPECT_TRUE(fake.starters.requested.empty());
}

TEST_F(Machine, NothingPressedKeepsTheDialogWithItsEdits) {
    for (auto& dialog : every_dialog()) {
        auto index = dialog.value.index();
        D next = step(std::move(dialog), {}, {});
        EXPECT_EQ(next.value.index(), index);
    }
    D::NameKey name{NameKeyMode::Rename, 0, drive_entry(1), "typed so far"};
    D next = step(D{std::move(name)}, {}, {});
    EXPECT_EQ(dialog_as<D::NameKey>(next)->name, "typed so far");
}

TEST_F(Machine, Titles) {
    struct Case {
        D dialog;
        const char* title;
    };
    auto system = drive_entry(0, DriveState::SystemDisk);
    D::ConfirmErase psid{drive_entry(1)};
    psid.use_psid = true;
    Case cases[] = {
        {D{}, ""},
        {D{D::Message{"Export failed", "x", true}}, "Export failed"},
        {D{D::ConfirmSetup{drive_entry(1)}}, "Set up Kelvaret"},
        {D{D::ConfirmSetup{system}}, "Set up Kelvaret on the system drive"},
        {D{D::NameKey{NameKeyMode::FirstKey}}, "Name your key"},
        {D{D::NameKey{NameKeyMode::NewKey}}, "Name the new key"},
        {D{D::NameKey{NameKeyMode::Rename}}, "Rename key"},
        {D{D::EnterPin{drive_entry(1), "Unlock drive"}}, "Unlock drive"},
        {D{D::EnterRecoveryKey{}}, "Recovery key"},
        {D{D::PlugInNewKey{}}, "Plug in the new key"},
        {D{D::SaveRecoveryKey{}}, "Save your recovery key"},
        {D{D::ConfirmRemoveKey{}}, "Remove key"},
        {D{D::ConfirmRemoveProtection{}}, "Remove protection"},
        {D{D::ConfirmErase{}}, "Erase drive"},
        {D{std::move(psid)}, "Erase and reset (PSID)"},
        {D{D::KeyDetails{}}, "Security key"},
    };
    for (const auto& c : cases) EXPECT_EQ(dialog_title(c.dialog), c.title);
}

TEST_F(Machine, MessageClosesOnOkOrEnter) {
    EXPECT_TRUE(closed(step(D{D::Message{"t", "x"}}, {}, primary())));
    EXPECT_TRUE(closed(step(D{D::Message{"t", "x"}}, enter(), {})));
}

TEST_F(Machine, ConfirmSetupNeedsItsBoxes) {
    struct Case {
        bool system, promised, stick, continues;
    };
    const Case cases[] = {
        {false, false, false, false}, {false, true, false, true}, {true, true, false, false},
        {true, true, true, true},     {true, false, true, false},
    };
    for (const auto& c : cases) {
        auto drive = c.system ? drive_entry(0, DriveState::SystemDisk) : drive_entry(1);
        app.focus_dialog_field = false;
        D next = step(D{D::ConfirmSetup{std::move(drive), c.promised, c.stick}}, {}, primary());
        auto* name = dialog_as<D::NameKey>(next);
        ASSERT_EQ(name != nullptr, c.continues);
        if (!name) continue;
        EXPECT_EQ(name->mode, NameKeyMode::FirstKey);
        EXPECT_EQ(name->name, "");
        EXPECT_FALSE(name->password);
        EXPECT_TRUE(app.focus_dialog_field);
    }
    EXPECT_TRUE(closed(step(D{D::ConfirmSetup{drive_entry(1), true}}, {}, cancel())));
}

TEST_F(Machine, NameKeyTrimsAndNeedsAName) {
    for (auto [buttons, inputs] : {std::pair{primary(), DialogInputs{}}, std::pair{DialogButtons{}, enter()}}) {
        // Blank-looking names: ASCII and Unicode white space alike.
        for (const char* blank : {"   ", "\u00a0", "\u2003\u202f", " \u3000\t"}) {
            D spaces{D::NameKey{NameKeyMode::FirstKey, 0, drive_entry(1), blank}};
            EXPECT_TRUE(dialog_as<D::NameKey>(spaces = step(std::move(spaces), inputs, buttons))) << blank;
        }

        D named{D::NameKey{NameKeyMode::FirstKey, 0, drive_entry(1), " \u00a0Blue key \t\u3000"}};
        D next = step(std::move(named), inputs, buttons);
        auto* pin = dialog_as<D::EnterPin>(next);
        ASSERT_TRUE(pin);
        EXPECT_EQ(pin->title, "Link \"Blue key\"");
        EXPECT_EQ(pin->text, "Enter the PIN of your security key. You'll touch the key twice.");
        EXPECT_EQ(pin->purpose.kind, PinPurpose::SetUpDrive);
        EXPECT_EQ(pin->purpose.key_name, "Blue key");
        EXPECT_TRUE(pin->pin.empty());
        EXPECT_EQ(pin->drive.number, 1u);
    }
    D::NameKey new_key{NameKeyMode::NewKey, 0, drive_entry(1), "Spare", SecretString::from("drive-password")};
    D next = step(D{std::move(new_key)}, {}, primary());
    auto* pin = dialog_as<D::EnterPin>(next);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->title, "Link \"Spare\"");
    EXPECT_EQ(pin->text, "Enter the PIN of the new key. You'll touch it twice.");
    EXPECT_EQ(pin->purpose.kind, PinPurpose::LinkNewKey);
    ASSERT_TRUE(pin->purpose.password);
    EXPECT_EQ(pin->purpose.password->view(), "drive-password");
}

TEST_F(Machine, RenameStartsAtOnceWhenCachedElseAsksForTheKey) {
    for (bool cached : {true, false}) {
        fake.starters.password_cached = cached;
        fake.starters.started.clear();
        D rename{D::NameKey{NameKeyMode::Rename, 1, drive_entry(1, DriveState::Unlocked, 2), " Office "}};
        D next = step(std::move(rename), {}, primary());
        ASSERT_EQ(fake.starters.requested.back().second.kind, DriveOperation::RenameKey);
        EXPECT_EQ(fake.starters.requested.back().second.key_index, 1u);
        EXPECT_EQ(fake.starters.requested.back().second.new_name, "Office");
        EXPECT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value));  // moved out of the App
        if (cached) {
            EXPECT_TRUE(closed(next));
            ASSERT_EQ(fake.starters.count("operation"), 1u);
            EXPECT_EQ(*fake.starters.last("operation")->source, PasswordSource::FromCache);
        } else {
            auto* pin = dialog_as<D::EnterPin>(next);
            ASSERT_TRUE(pin);
            EXPECT_EQ(pin->title, "Confirm with your key");
            EXPECT_EQ(fake.starters.count("operation"), 0u);
        }
    }
}

TEST_F(Machine, CancellingWipesAHeldPassword) {
    long before = secret_spy::live_allocations();
    {
        D plug{D::PlugInNewKey{drive_entry(1), SecretString::from("drive-password")}};
        D name{D::NameKey{NameKeyMode::NewKey, 0, drive_entry(1), "x", SecretString::from("drive-password")}};
        EXPECT_EQ(secret_spy::live_allocations(), before + 2);
        EXPECT_TRUE(closed(step(std::move(plug), {}, cancel())));
        EXPECT_TRUE(closed(step(std::move(name), {}, cancel())));
    }
    EXPECT_EQ(secret_spy::live_allocations(), before);
}

TEST_F(Machine, PinNeedsFourBytesButTheFingerprintNeedsNone) {
    EXPECT_TRUE(test::holds<D::EnterPin>((step(pin_dialog(PinPurpose::UnlockDrive, "123"), enter(), {}))));
    EXPECT_TRUE(test::holds<D::EnterPin>((step(pin_dialog(PinPurpose::UnlockDrive, "123"), {}, primary()))));
    EXPECT_TRUE(fake.starters.started.empty());
    EXPECT_TRUE(closed(step(pin_dialog(PinPurpose::UnlockDrive, "1234"), enter(), {})));
    ASSERT_EQ(fake.starters.count("unlock"), 1u);
    EXPECT_EQ(fake.starters.last("unlock")->secret, "1234");
    EXPECT_EQ(*fake.starters.last("unlock")->source, PasswordSource::FromSecurityKey);

    // Past 63 bytes a PIN could only cost one of the key's retries.
    const std::string too_long(64, '7');
    EXPECT_TRUE(test::holds<D::EnterPin>((step(pin_dialog(PinPurpose::UnlockDrive, too_long), enter(), {}))));
    EXPECT_TRUE(test::holds<D::EnterPin>((step(pin_dialog(PinPurpose::UnlockDrive, too_long), {}, primary()))));
    EXPECT_EQ(fake.starters.count("unlock"), 1u);

    EXPECT_TRUE(closed(step(pin_dialog(PinPurpose::UnlockDrive, "123"), {}, {.fingerprint = true})));
    ASSERT_EQ(fake.starters.count("unlock"), 2u);
    EXPECT_EQ(fake.starters.last("unlock")->secret, "");
    EXPECT_TRUE(closed(step(pin_dialog(PinPurpose::UnlockDrive, "1234"), {}, cancel())));
    EXPECT_EQ(fake.starters.count("unlock"), 2u);
}

TEST_F(Machine, PinStartsTheStarterOfItsPurpose) {
    struct Case {
        PinPurpose::Kind purpose;
        const char* kind;
    };
    const Case cases[] = {
        {PinPurpose::SetUpDrive, "setup"}, {PinPurpose::UnlockDrive, "unlock"},
        {PinPurpose::ConfirmOperation, "operation"}, {PinPurpose::LinkNewKey, "link"},
        {PinPurpose::ImportBinding, "import"},
    };
    for (const auto& c : cases) {
        D dialog = pin_dialog(c.purpose, "4321");
        Binding expected_binding = *dialog_as<D::EnterPin>(dialog)->drive.binding;
        EXPECT_TRUE(closed(step(std::move(dialog), {}, primary())));
        const auto* task = fake.starters.last(c.kind);
        ASSERT_TRUE(task) << c.kind;
        EXPECT_EQ(task->secret, "4321");
        EXPECT_EQ(task->drive, 1u);
        if (c.purpose == PinPurpose::SetUpDrive || c.purpose == PinPurpose::LinkNewKey) EXPECT_EQ(task->text, "Blue key");
        if (c.purpose == PinPurpose::LinkNewKey) EXPECT_EQ(task->password, "drive-password");
        if (c.purpose == PinPurpose::ConfirmOperation) EXPECT_EQ(task->operation->kind, DriveOperation::AddKey);
        if (c.purpose == PinPurpose::ImportBinding) EXPECT_EQ(*task->binding, expected_binding);
    }
    EXPECT_EQ(fake.starters.started.size(), 5u);
}

TEST_F(Machine, RecoveryLinkOnlyForUnlockAndConfirmation) {
    struct Case {
        PinPurpose::Kind purpose;
        bool offered;
    };
    const Case cases[] = {{PinPurpose::UnlockDrive, true}, {PinPurpose::ConfirmOperation, true},
                          {PinPurpose::SetUpDrive, false}, {PinPurpose::LinkNewKey, false},
                          {PinPurpose::ImportBinding, false}};
    for (const auto& c : cases) {
        app.focus_dialog_field = false;
        D next = step(pin_dialog(c.purpose), {}, {.recovery_link = true});
        auto* recovery = dialog_as<D::EnterRecoveryKey>(next);
        EXPECT_EQ(recovery != nullptr, c.offered);
        if (!recovery) continue;
        EXPECT_TRUE(app.focus_dialog_field);
        EXPECT_TRUE(recovery->recovery_key_input.empty());
        EXPECT_EQ(recovery->operation.has_value(), c.purpose == PinPurpose::ConfirmOperation);
    }
}

TEST_F(Machine, RecoveryKeyUnlocksOrConfirms) {
    std::string key = valid_recovery_key();
    std::string typed = key;
    for (auto& ch : typed) ch = ch == '-' ? ' ' : char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(test::holds<D::EnterRecoveryKey>((step(D{D::EnterRecoveryKey{drive_entry(1), SecretString::from("ABCD")}}, enter(), {}))));
    EXPECT_TRUE(closed(step(D{D::EnterRecoveryKey{drive_entry(1), SecretString::from(typed)}}, enter(), {})));
    ASSERT_EQ(fake.starters.count("unlock"), 1u);
    EXPECT_EQ(fake.starters.last("unlock")->secret, typed);  // as typed
    EXPECT_EQ(*fake.starters.last("unlock")->source, PasswordSource::FromRecoveryKey);

    D with_operation{D::EnterRecoveryKey{drive_entry(1), SecretString::from(key), DriveOperation{DriveOperation::Erase}}};
    EXPECT_TRUE(closed(step(std::move(with_operation), {}, primary())));
    ASSERT_EQ(fake.starters.count("operation"), 1u);
    EXPECT_EQ(fake.starters.last("operation")->operation->kind, DriveOperation::Erase);
    EXPECT_EQ(*fake.starters.last("operation")->source, PasswordSource::FromRecoveryKey);
}

TEST_F(Machine, PlugInNewKeyLeadsToTheName) {
    app.focus_dialog_field = false;
    D next = step(D{D::PlugInNewKey{drive_entry(1), SecretString::from("drive-password")}}, {}, primary());
    auto* name = dialog_as<D::NameKey>(next);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->mode, NameKeyMode::NewKey);
    EXPECT_EQ(name->name, "");
    ASSERT_TRUE(name->password);
    EXPECT_EQ(name->password->view(), "drive-password");
    EXPECT_TRUE(app.focus_dialog_field);
}

TEST_F(Machine, SaveRecoveryKeyClosesOnlyWhenTicked) {
    EXPECT_TRUE(test::holds<D::SaveRecoveryKey>((step(D{D::SaveRecoveryKey{"Drive", SecretString::from("K"), std::nullopt, false}}, {}, primary()))));
    EXPECT_TRUE(closed(step(D{D::SaveRecoveryKey{"Drive", SecretString::from("K"), std::nullopt, true}}, {}, primary())));
    EXPECT_TRUE(test::holds<D::SaveRecoveryKey>((step(D{D::SaveRecoveryKey{"Drive", SecretString::from("K"), std::nullopt, true}}, enter(), {}))));
}

TEST_F(Machine, ConfirmationsRequestTheirOperations) {
    struct Case {
        D dialog;
        DriveOperation::Kind operation;
        std::size_t index;
    };
    D::ConfirmErase erase{drive_entry(1)};
    erase.confirm_input = " ERASE ";
    Case cases[] = {
        {D{D::ConfirmRemoveKey{drive_entry(1, DriveState::Unlocked, 3), 2}}, DriveOperation::RemoveKey, 2},
        {D{D::ConfirmRemoveProtection{drive_entry(1)}}, DriveOperation::RemoveProtection, 0},
        {D{std::move(erase)}, DriveOperation::Erase, 0},
    };
    for (auto& c : cases) {
        D next = step(std::move(c.dialog), {}, primary());
        ASSERT_TRUE(dialog_as<D::EnterPin>(next));  // not cached: the key confirms
        EXPECT_EQ(fake.starters.requested.back().second.kind, c.operation);
        EXPECT_EQ(fake.starters.requested.back().second.key_index, c.index);
    }
    EXPECT_TRUE(closed(step(D{D::ConfirmRemoveKey{drive_entry(1), 0}}, {}, cancel())));
    EXPECT_EQ(fake.starters.requested.size(), 3u);
}

TEST_F(Machine, EraseNeedsTheWordAndWithPsidTheWholePsid) {
    struct Case {
        bool use_psid;
        const char* psid;
        const char* confirm;
        bool erases;
    };
    const Case cases[] = {
        {false, "", "erase", false},
        {false, "", "ERASE!", false},
        {false, "", "ERASE", true},
        {true, "PSIDXQ3ZK7MN2R8T4V6W9Y5B1C0D3E7", "ERASE", false},  // 31
        {true, "PSIDXQ3Z-K7MN2R8T-4V6W9Y5B-1C0D3E7F", "ERASE", true},
        {true, "PSIDXQ3ZK7MN2R8T4V6W9Y5B1C0D3E7F", "", false},
        {true, "PSID_XQ3Z_K7MN2R8T4V6W9Y5B1C0D3E7F", "ERASE", false},  // the task would send the "_"
        {true, "PSIDXQ3Z\u00a0K7MN2R8T\u3000K4V6W9Y5B1C0D3E7", "\u2003ERASE\u00a0", true},
    };
    for (const auto& c : cases) {
        fake.starters.started.clear();
        fake.starters.requested.clear();
        D::ConfirmErase erase{drive_entry(1)};
        erase.use_psid = c.use_psid;
        erase.psid_input = SecretString::from(c.psid);
        erase.confirm_input = c.confirm;
        D next = step(D{std::move(erase)}, {}, primary());
        bool acted = !dialog_as<D::ConfirmErase>(next);
        EXPECT_EQ(acted, c.erases) << c.psid << " " << c.confirm;
        if (!acted) continue;
        if (c.use_psid) {
            EXPECT_TRUE(closed(next));
            ASSERT_EQ(fake.starters.count("psid"), 1u);
            EXPECT_EQ(fake.starters.last("psid")->secret, c.psid);
            EXPECT_EQ(fake.starters.last("psid")->text, format_drive_display_name(drive_entry(1)));
            EXPECT_TRUE(fake.starters.requested.empty());
        } else {
            EXPECT_EQ(fake.starters.requested.back().second.kind, DriveOperation::Erase);
        }
    }
}

TEST_F(Machine, KeyDetailsCloses) { EXPECT_TRUE(closed(step(D{D::KeyDetails{}}, {}, primary()))); }

TEST(EnablingRules, Table) {
    EXPECT_FALSE(pin_long_enough(SecretString::from("123")));
    EXPECT_TRUE(pin_long_enough(SecretString::from("1234")));
    EXPECT_TRUE(pin_long_enough(SecretString::from("\u00e9\u00e9")));  // two characters of two bytes
    struct PinCase {
        std::string pin;
        bool acceptable, too_long;
    };
    const PinCase pins[] = {
        {"123", false, false},
        {"1234", true, false},
        {std::string(63, 'p'), true, false},
        {std::string(64, 'p'), false, true},
        {std::string(31, 'p') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9" + "p",
         false, true},  // 48 characters, 64 bytes
        {std::string(1 << 20, 'p'), false, true},
    };
    for (const auto& c : pins) {
        EXPECT_EQ(pin_acceptable(SecretString::from(c.pin)), c.acceptable) << c.pin.size();
        EXPECT_EQ(pin_too_long(SecretString::from(c.pin)), c.too_long) << c.pin.size();
    }
    struct PsidCase {
        const char* psid;
        bool complete, hint;
    };
    const PsidCase psids[] = {
        {"ABCDEFGHIJKLMNOP qrstuvwxyz-012345", true, false},
        {"ABCDEFGHIJKLMNOPqrstuvwxyz0123456", false, false},
        {"ABCDEFGHIJKLMNOP\u00a0qrstuvwxyz\u3000012345\u2003", true, false},
        {"ABCDEFGHIJKLMNOP_qrstuvwxyz_012345", false, true},
        {"ABCDEFGHIJKLMNOPqrstuvwxyz01234\u00e9", false, true},
        {"ABCDEFGHIJKLMNOPqrstuvwxyz012345.", false, true},
        {"", false, false},
    };
    for (const auto& c : psids) {
        EXPECT_EQ(psid_complete(c.psid), c.complete) << c.psid;
        EXPECT_EQ(psid_hint(c.psid).has_value(), c.hint) << c.psid;
    }
    EXPECT_TRUE(erase_confirmed("ERASE"));
    EXPECT_TRUE(erase_confirmed("\tERASE "));
    EXPECT_TRUE(erase_confirmed("\u00a0ERASE\u3000"));
    EXPECT_FALSE(erase_confirmed("Erase"));
    EXPECT_FALSE(erase_confirmed("ER\u00a0ASE"));
    EXPECT_FALSE(recovery_key_accepted(SecretString::from("")));
    EXPECT_TRUE(recovery_key_accepted(SecretString::from(valid_recovery_key())));
}

// ---- in a headless frame ------------------------------------------------------

struct DrawnMachine : ::testing::Test {
    test::UiHarness ui;
    test::FakeApp fake;
    App& app = *fake.app;
    test::UiHarness::Draw draw = [this] {
        D taken = std::exchange(app.dialog, D{});
        D next = show_dialog(app, std::move(taken));
        if (std::holds_alternative<D::Closed>(app.dialog.value)) app.dialog = std::move(next);
    };
};

TEST_F(DrawnMachine, CommonFrameAndButtonRow) {
    app.dialog = D{D::ConfirmRemoveProtection{drive_entry(1)}};
    ui.frame(draw);
    ui.frame(draw);  // auto-sized windows settle in their second frame
    const DrawnItem* title = ui.find("Remove protection", DrawnItem::Label);
    ASSERT_TRUE(title);
    EXPECT_FLOAT_EQ(title->size, 17.0f);
    ImGuiWindow* window = ImGui::FindWindowByName("###kelvaret_dialog");
    ASSERT_TRUE(window);
    EXPECT_FLOAT_EQ(window->Size.x, 480.0f + 48.0f);
    EXPECT_NEAR(window->Pos.x + window->Size.x / 2, 480.0f, 1.0f);
    EXPECT_NEAR(window->Pos.y + window->Size.y / 2, 320.0f, 1.0f);
    EXPECT_FLOAT_EQ(title->rect.min_x, window->Pos.x + 24.0f);
    const DrawnItem* confirm = ui.find("Remove protection", DrawnItem::Button);
    const DrawnItem* cancel = ui.find("Cancel", DrawnItem::Button);
    ASSERT_TRUE(confirm && cancel);
    EXPECT_NEAR(confirm->rect.max_x, window->Pos.x + window->Size.x - 24.0f, 1.0f);
    EXPECT_LT(cancel->rect.max_x, confirm->rect.min_x);
    EXPECT_TRUE(ImGui::FindWindowByName("##modal_backdrop"));

    ui.click((confirm->rect.min_x + confirm->rect.max_x) / 2, (confirm->rect.min_y + confirm->rect.max_y) / 2, draw);
    ASSERT_EQ(fake.starters.requested.size(), 1u);
    EXPECT_EQ(fake.starters.requested[0].second.kind, DriveOperation::RemoveProtection);
    EXPECT_TRUE(dialog_as<D::EnterPin>(app));  // "Confirm with your key" left by the request
}

TEST_F(DrawnMachine, EscapeKeyClosesAndEnterConfirms) {
    app.dialog = D{D::Message{"Boot USB ready", "Copied."}};
    ui.frame(draw);
    ui.press_key(ImGuiKey_Escape, draw);
    EXPECT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value));

    app.dialog = D{D::NameKey{NameKeyMode::FirstKey, 0, drive_entry(1), "Blue"}};
    ui.frame(draw);
    ui.press_key(ImGuiKey_Enter, draw);
    ASSERT_TRUE(dialog_as<D::EnterPin>(app));
    EXPECT_EQ(dialog_as<D::EnterPin>(app)->title, "Link \"Blue\"");

    app.dialog = D{D::SaveRecoveryKey{"Drive", SecretString::from("K"), std::nullopt, true}};
    ui.frame(draw);
    ui.press_key(ImGuiKey_Escape, draw);
    EXPECT_TRUE(dialog_as<D::SaveRecoveryKey>(app));
}

TEST_F(DrawnMachine, FocusGoesToTheFieldAndIsReadOnce) {
    app.dialog = pin_dialog(PinPurpose::UnlockDrive);
    app.focus_dialog_field = true;
    ui.frame(draw);
    EXPECT_FALSE(app.focus_dialog_field);
    ui.frame(draw);
    ui.type("2468", draw);
    ui.frame(draw);
    EXPECT_EQ(dialog_as<D::EnterPin>(app)->pin.view(), "2468");
}

}  // namespace
}  // namespace kv
