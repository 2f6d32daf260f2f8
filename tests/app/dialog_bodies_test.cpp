// The dialog bodies drawn in a headless toolkit: fields, limits, enabling
// rules, Enter, and what the buttons report.
#include <gtest/gtest.h>

#include "app/dialog_model.hpp"
#include "app/dialogs.hpp"
#include "platform/emu/computer.hpp"
#include "support/emulated_computer.hpp"
#include "support/ui_harness.hpp"

namespace kv {
namespace {

using test::UiHarness;

// Draws a body every frame and keeps what it reported in the last frame.
struct Body {
    std::function<DialogButtons(bool focus, bool enter)> draw_body;
    DialogButtons last;
    bool focus = true;
    bool enter = false;
    UiHarness::Draw draw() {
        return UiHarness::in_window([this] {
            last = draw_body(focus, enter);
            focus = false;
        });
    }
};

bool enabled(const UiHarness& ui, std::string_view button) {
    const DrawnItem* item = ui.find(button, DrawnItem::Button);
    EXPECT_NE(item, nullptr) << button;
    return item && item->enabled;
}

// One frame with Enter held, as the dialog machine reads it.
DialogButtons with_enter(UiHarness& ui, Body& body) {
    body.enter = true;
    ui.frame(body.draw());
    body.enter = false;
    return body.last;
}

TEST(PinDialog, FourBytesEnableContinueAndEnter) {
    UiHarness ui;
    SecretString pin;
    Body body{[&](bool focus, bool enter) { return show_pin_dialog("Enter it.", pin, focus, true, enter); }};
    auto draw = body.draw();
    ui.frame(draw);
    ui.frame(draw);  // the focus asked for takes effect in the next frame
    EXPECT_NE(ui.find("pin", DrawnItem::TextField), nullptr);
    ui.type("123", draw);
    ui.frame(draw);
    EXPECT_EQ(pin.view(), "123");
    EXPECT_FALSE(enabled(ui, "Continue"));
    EXPECT_FALSE(with_enter(ui, body).primary);
    ui.type("4", draw);
    ui.frame(draw);
    EXPECT_TRUE(enabled(ui, "Continue"));
    EXPECT_TRUE(with_enter(ui, body).primary);
}

TEST(PinDialog, TwoCharactersOfTwoBytesAreEnough) {
    UiHarness ui;
    SecretString pin;
    Body body{[&](bool focus, bool enter) { return show_pin_dialog("Enter it.", pin, focus, false, enter); }};
    auto draw = body.draw();
    ui.frame(draw);
    ui.frame(draw);
    ui.type("\u00e9\u00e9", draw);
    ui.frame(draw);
    EXPECT_EQ(pin.size(), 4u);
    EXPECT_TRUE(enabled(ui, "Continue"));
}

TEST(PinDialog, FingerprintLinkConfirmsWithAnyPinAndTheRecoveryLinkOnlyWhenOffered) {
    UiHarness ui;
    SecretString pin;
    bool offer = false;
    Body body{[&](bool focus, bool enter) { return show_pin_dialog("Enter it.", pin, focus, offer, enter); }};
    auto draw = body.draw();
    ui.frame(draw);
    ui.frame(draw);  // the focus asked for takes effect in the next frame
    EXPECT_FALSE(ui.shows("Use the recovery key instead"));
    ASSERT_TRUE(ui.find("Use fingerprint instead (biometric keys)", DrawnItem::Link));
    const DrawnItem* link = ui.find("Use fingerprint instead (biometric keys)");
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((link->rect.min_x + link->rect.max_x) / 2, (link->rect.min_y + link->rect.max_y) / 2);
    ui.frame(draw);
    io.MouseDown[0] = true;
    ui.frame(draw);
    EXPECT_TRUE(body.last.fingerprint);
    EXPECT_TRUE(body.last.primary);
    io.MouseDown[0] = false;
    ui.frame(draw);

    offer = true;
    ui.frame(draw);
    ASSERT_TRUE(ui.shows("Use the recovery key instead"));
    const DrawnItem* recovery = ui.find("Use the recovery key instead");
    io.MousePos = ImVec2((recovery->rect.min_x + recovery->rect.max_x) / 2, (recovery->rect.min_y + recovery->rect.max_y) / 2);
    ui.frame(draw);
    io.MouseDown[0] = true;
    ui.frame(draw);
    EXPECT_TRUE(body.last.recovery_link);
    EXPECT_FALSE(body.last.primary);
    io.MouseDown[0] = false;
    ui.frame(draw);
}

TEST(NameKeyDialog, FortyCharactersAtMostAndBlankNamesRefused) {
    UiHarness ui;
    std::string name;
    Body body{[&](bool focus, bool enter) { return show_name_key_dialog("A name.", "Next", name, focus, enter); }};
    auto draw = body.draw();
    ui.frame(draw);
    ui.frame(draw);  // the focus asked for takes effect in the next frame
    ui.type("  \u00a0\u3000", draw);
    EXPECT_FALSE(enabled(ui, "Next"));
    EXPECT_FALSE(with_enter(ui, body).primary);
    ui.type(std::string(50, 'k'), draw);
    EXPECT_EQ(name, "  \u00a0\u3000" + std::string(36, 'k'));  // 40 characters
    EXPECT_TRUE(enabled(ui, "Next"));
    EXPECT_TRUE(with_enter(ui, body).primary);
    ASSERT_TRUE(ui.click_item("Cancel", draw));
}

TEST(RecoveryKeyDialog, HintOnlyForTextThatIsNoKey) {
    UiHarness ui;
    SecretString input;
    Body body{[&](bool focus, bool enter) { return show_recovery_key_dialog(input, focus, enter); }};
    auto draw = body.draw();
    constexpr const char* hint = "32 characters: letters A\u2013Z (no I, O) and digits 2\u20139.";
    ui.frame(draw);
    ui.frame(draw);
    EXPECT_FALSE(ui.shows(hint));
    EXPECT_FALSE(enabled(ui, "Continue"));
    ui.type("ABCD", draw);
    ui.frame(draw);
    EXPECT_TRUE(ui.shows(hint));
    ui.type(" efgh jklm npqr stuv wxyz 2345 6789", draw);
    ui.frame(draw);
    EXPECT_FALSE(ui.shows(hint));
    EXPECT_TRUE(enabled(ui, "Continue"));
    EXPECT_TRUE(with_enter(ui, body).primary);
}

TEST(EraseDialog, PsidGroupsAndTheConfirmationWord) {
    struct Case {
        std::string psid;
        std::string word;
        bool enabled;
        bool hint = false;
    };
    const Case cases[] = {
        {"EMUSATAPSID00000000000000000002", "ERASE", false},  // 31
        {"EMUSATAPSID000000000000000000002", "ERASE", true},
        {"EMUS-ATAP SID0-0000 0000-0000 0000-0002", " ERASE\t", true},
        {"EMUSATAPSID0000000000000000000002", "ERASE", false},  // 33
        {"EMUSATAPSID000000000000000000002", "erase", false},
        {"EMUSATAPSID000000000000000000002", "ERASE!", false},
        {"EMUS_ATAP_SID0_0000_0000_0000_0000_0002", "ERASE", false, true},
    };
    const std::string hint = "A PSID holds only the letters A\u2013Z and the digits 0\u20139 \u2014 remove the "
                             "other characters (blanks and dashes may stay).";
    DriveEntry drive;
    drive.product = "Emulated SSD";
    drive.size = 500'107'862'016ull;
    for (const auto& c : cases) {
        UiHarness ui;
        SecretString psid;
        std::string confirm;
        Body body{[&](bool focus, bool) { return show_erase_dialog(drive, true, psid, confirm, focus); }};
        auto draw = body.draw();
        ui.frame(draw);
        ui.frame(draw);
        ui.type(c.psid, draw);  // the PSID field has the focus
        confirm = c.word;
        ui.frame(draw);
        ui.frame(draw);
        EXPECT_EQ(psid.view(), c.psid);
        EXPECT_EQ(enabled(ui, "Erase"), c.enabled) << c.psid << " / " << c.word;
        EXPECT_EQ(ui.shows(hint), c.hint) << c.psid;
        EXPECT_TRUE(ui.shows("ALL DATA on Emulated SSD (500 GB) will be destroyed instantly and permanently. The "
                             "drive returns to its factory state."));
    }
}

TEST(SetupDialog, TheWindowsDriveNeedsBothBoxes) {
    DriveEntry drive;
    drive.product = "Emulated NVMe SSD 1TB";
    drive.size = 1'000'204'886'016ull;
    for (bool windows : {false, true}) {
        UiHarness ui;
        bool promised = false, stick = false;
        Body body{[&](bool, bool) { return show_setup_dialog(drive, windows, promised, stick); }};
        auto draw = body.draw();
        ui.frame(draw);
        EXPECT_TRUE(ui.shows("Emulated NVMe SSD 1TB \u00b7 1.0 TB"));
        EXPECT_EQ(ui.shows("I made the Kelvaret boot USB stick and it started Windows on this computer."), windows);
        EXPECT_FALSE(enabled(ui, "Continue"));
        ASSERT_TRUE(ui.click_item("I understand. I'll keep the recovery key safe.", draw));
        EXPECT_TRUE(promised);
        EXPECT_EQ(enabled(ui, "Continue"), !windows);
        if (windows) {
            ASSERT_TRUE(ui.click_item("I made the Kelvaret boot USB stick and it started Windows on this computer.", draw));
            EXPECT_TRUE(enabled(ui, "Continue"));
        }
    }
}

TEST(SaveRecoveryKeyDialog, DoneOnlyOnceTickedAndTheActionsLeaveTheirNote) {
    auto saved_seam = recovery_key_actions_seam();
    std::string clipboard;
    recovery_key_actions_seam().copy_to_clipboard = [&](std::string_view text) -> std::optional<std::string> {
        clipboard = std::string(text);
        return std::nullopt;
    };
    recovery_key_actions_seam().ask_save_path = [](const std::string&) { return std::nullopt; };

    UiHarness ui;
    SecretString key = SecretString::from("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789");
    std::optional<std::string> note;
    bool saved = false;
    Body body{[&](bool, bool) { return show_save_recovery_key_dialog("Emulated SSD", key, note, saved); }};
    auto draw = body.draw();
    ui.frame(draw);
    ui.frame(draw);  // the focus asked for takes effect in the next frame
    EXPECT_TRUE(ui.shows("Recovery key for Emulated SSD:"));
    EXPECT_TRUE(ui.shows("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789"));
    EXPECT_FALSE(ui.find("Cancel", DrawnItem::Button));
    EXPECT_FALSE(enabled(ui, "Done"));
    ASSERT_TRUE(ui.click_item("Copy", draw));
    EXPECT_EQ(clipboard, "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789");
    EXPECT_EQ(note, COPIED_NOTE);
    EXPECT_TRUE(ui.shows(COPIED_NOTE));
    ASSERT_TRUE(ui.click_item("Save to file\u2026", draw));
    EXPECT_EQ(note, "Not saved.");
    ASSERT_TRUE(ui.click_item("I saved the recovery key.", draw));
    EXPECT_TRUE(enabled(ui, "Done"));
    recovery_key_actions_seam() = saved_seam;
}

// The copy through the system: while another program holds the emulated
// computer's clipboard the note says that the key was not copied.
TEST(SaveRecoveryKeyDialog, ACopyThatTheClipboardRefusesSaysSo) {
    UiHarness ui;
    auto& computer = emu::Computer::instance();
    SecretString key = SecretString::from("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789");
    std::optional<std::string> note;
    bool saved = false;
    Body body{[&](bool, bool) { return show_save_recovery_key_dialog("Emulated SSD", key, note, saved); }};
    auto draw = body.draw();
    ui.frame(draw);
    computer.clipboard_held_by_another_program = true;
    ASSERT_TRUE(ui.click_item("Copy", draw));
    const std::string refused =
        "Could not copy to the clipboard (Access is denied). Write the key down or save it to a file.";
    EXPECT_EQ(note, refused);
    EXPECT_TRUE(ui.shows(refused));
    computer.clipboard_held_by_another_program = false;
    ASSERT_TRUE(ui.click_item("Copy", draw));
    EXPECT_EQ(note, COPIED_NOTE);
    EXPECT_STREQ(ImGui::GetClipboardText(), "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789");
}

TEST(NewKeyDialog, CountsTheConnectedKeysWithoutOpeningThem) {
    test::EmulatedComputer pc;
    pc.unplug_key();
    UiHarness ui;
    Body body{[&](bool, bool) { return show_new_key_dialog(); }};
    auto draw = body.draw();
    ui.frame(draw);
    ui.frame(draw);  // the focus asked for takes effect in the next frame
    EXPECT_TRUE(ui.shows("No key connected."));
    EXPECT_FALSE(enabled(ui, "Next"));
    auto first = pc.plug_key();
    ui.frame(draw);
    EXPECT_TRUE(ui.shows("One key connected. \u2714"));
    EXPECT_TRUE(enabled(ui, "Next"));
    emu::ctap::KeyProfile other;
    other.path = "emu-hid-key-other";
    auto second = emu::ctap::SecurityKey::create(other, test::TEST_PIN);
    second->plug();
    ui.frame(draw);
    EXPECT_TRUE(ui.shows("2 keys connected \u2014 leave only the new one."));
    EXPECT_FALSE(enabled(ui, "Next"));
    EXPECT_TRUE(first->requests().empty());  // listed, never opened
    second->unplug();
}

TEST(SecurityKeyDialog, NoticeOnlyWithoutHmacSecret) {
    for (bool hmac : {true, false}) {
        UiHarness ui;
        KeyInfo info{"Emulated FIDO2 Key", {"FIDO_2_0", "FIDO_2_1"}, std::nullopt, hmac, true, 8, std::nullopt};
        Body body{[&](bool, bool) { return show_security_key_dialog(info); }};
        ui.frame(body.draw());
        EXPECT_TRUE(ui.shows("FIDO_2_0, FIDO_2_1"));
        EXPECT_TRUE(ui.shows("set (8 attempts left)"));
        EXPECT_TRUE(ui.shows(hmac ? "supported \u2714" : "NOT supported"));
        EXPECT_EQ(ui.shows(NO_HMAC_SECRET_NOTICE), !hmac);
        EXPECT_TRUE(enabled(ui, "Close"));
    }
}

// Ctrl+V with this text on the clipboard, into the focused field.
void paste(UiHarness& ui, const std::string& text, const UiHarness::Draw& draw) {
    ImGui::SetClipboardText(text.c_str());
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    ui.press_key(ImGuiKey_V, draw);
    io.KeyCtrl = false;
}

TEST(DialogFields, AMebibyteOfPastedTextIsCut) {
    const std::string huge = std::string(1 << 20, 'a') + "\u202e\u0301\x01\u05d0";
    {
        UiHarness ui;
        std::string name;
        Body body{[&](bool focus, bool enter) { return show_name_key_dialog("A name.", "Next", name, focus, enter); }};
        auto draw = body.draw();
        ui.frame(draw);
        ui.frame(draw);
        paste(ui, huge, draw);
        ui.frame(draw);
        EXPECT_EQ(name, std::string(KEY_NAME_MAX_CHARS, 'a'));
    }
    {
        UiHarness ui;
        SecretString pin;
        Body body{[&](bool focus, bool enter) { return show_pin_dialog("PIN", pin, focus, false, enter); }};
        auto draw = body.draw();
        ui.frame(draw);
        ui.frame(draw);
        EXPECT_FALSE(ui.shows(PIN_TOO_LONG_TEXT));
        paste(ui, huge, draw);
        ui.frame(draw);
        // Kept visible, one character past the limit, and refused.
        EXPECT_EQ(pin.view(), std::string(PIN_MAX_BYTES + 1, 'a'));
        EXPECT_FALSE(enabled(ui, "Continue"));
        EXPECT_FALSE(with_enter(ui, body).primary);
        EXPECT_TRUE(ui.shows(PIN_TOO_LONG_TEXT));
    }
}

}  // namespace
}  // namespace kv
