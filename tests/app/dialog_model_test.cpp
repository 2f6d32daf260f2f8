#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dialog_model.hpp"

namespace kv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

TEST(NewKeyDialog, CountBoxByConnectedKeys) {
    EXPECT_EQ(new_key_count_box(0), (ToneText{AMBER_TONE, "No key connected."}));
    EXPECT_EQ(new_key_count_box(1), (ToneText{GREEN_TONE, "One key connected. \u2714"}));
    EXPECT_EQ(new_key_count_box(2), (ToneText{AMBER_TONE, "2 keys connected \u2014 leave only the new one."}));
    EXPECT_EQ(new_key_count_box(5).text, "5 keys connected \u2014 leave only the new one.");
}

TEST(RecoveryKeyFile, SuggestedNameAndCrlfText) {
    EXPECT_EQ(recovery_file_name("ATA Emulated SSD 870 500GB", "20261226"),
              "Kelvaret-recovery-ATA_Emulated_SSD_870_500GB-20261226.txt");
    EXPECT_EQ(recovery_file_name("a/b:c.\u00e9!", "20260105"), "Kelvaret-recovery-a_b_c___-20260105.txt");
    EXPECT_EQ(local_date_digits().size(), 8u);

    SecretString key = SecretString::from("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789");
    SecretString text = recovery_file_text("Disk D", "2026-12-26T19:30:00", key);
    EXPECT_EQ(text.view(),
              "Kelvaret recovery key\r\nDrive: Disk D\r\nCreated: 2026-12-26T19:30:00\r\n\r\n"
              "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789\r\n\r\n"
              "Unlock without a security key: Kelvaret \u2192 Unlock \u2192 Use the recovery key.\r\n"
              "Other Opal tools: the key without dashes is the drive's Admin1/SID password (no hashing).\r\n");
}

// Answers the recovery-key actions without a window or a person.
class RecoveryKeyActions : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = recovery_key_actions_seam();
        auto& seam = recovery_key_actions_seam();
        seam.copy_to_clipboard = [this](std::string_view text) -> std::optional<std::string> {
            clipboard = std::string(text);
            return std::nullopt;
        };
        seam.ask_save_path = [this](const std::string& suggested) {
            suggestions.push_back(suggested);
            return answer;
        };
        seam.write_file = [this](const std::filesystem::path& path, std::string_view bytes) {
            written.emplace_back(path.string(), std::string(bytes));
            return write_error;
        };
    }
    void TearDown() override { recovery_key_actions_seam() = saved_; }

    std::string clipboard;
    std::vector<std::string> suggestions;
    std::optional<std::filesystem::path> answer;
    std::optional<std::string> write_error;
    std::vector<std::pair<std::string, std::string>> written;
    SecretString key = SecretString::from("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789");

private:
    RecoveryKeyActionsSeam saved_;
};

TEST_F(RecoveryKeyActions, CopyHandsTheGroupedKeyToTheClipboard) {
    EXPECT_EQ(copy_recovery_key(key), COPIED_NOTE);
    EXPECT_EQ(clipboard, "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789");
}

TEST_F(RecoveryKeyActions, SaveCancelledWritesNothing) {
    EXPECT_EQ(save_recovery_key_file("Emulated SSD", key), "Not saved.");
    EXPECT_TRUE(written.empty());
    ASSERT_EQ(suggestions.size(), 1u);
    EXPECT_THAT(suggestions[0], StartsWith("Kelvaret-recovery-Emulated_SSD-"));
}

TEST_F(RecoveryKeyActions, SaveWritesTheFileOrNamesTheError) {
    answer = std::filesystem::path("/tmp/out/key.txt");
    EXPECT_EQ(save_recovery_key_file("Emulated SSD", key), "Saved: /tmp/out/key.txt");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].first, "/tmp/out/key.txt");
    EXPECT_THAT(written[0].second, StartsWith("Kelvaret recovery key\r\nDrive: Emulated SSD\r\nCreated: "));
    EXPECT_THAT(written[0].second, HasSubstr("\r\n\r\nABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789\r\n\r\n"));

    write_error = "Access is denied. (os error 5)";
    EXPECT_EQ(save_recovery_key_file("Emulated SSD", key), "Could not save: Access is denied. (os error 5)");
}

TEST(SecurityKeyDialog, RowsOfTheGrid) {
    KeyInfo full{"YubiKey 5", {"FIDO_2_0", "FIDO_2_1"}, "5.4.3  (0x50403)", true, true, 8, true};
    EXPECT_THAT(key_info_rows(full),
                ElementsAre(Pair("Product", "YubiKey 5"), Pair("FIDO versions", "FIDO_2_0, FIDO_2_1"),
                            Pair("Firmware", "5.4.3  (0x50403)"), Pair("hmac-secret", "supported \u2714"),
                            Pair("PIN", "set (8 attempts left)"),
                            Pair("Fingerprint", "enrolled \u2714 (can be used instead of the PIN)")));

    KeyInfo bare{"", {}, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_THAT(key_info_rows(bare),
                ElementsAre(Pair("Product", ""), Pair("FIDO versions", ""), Pair("Firmware", "\u2014"),
                            Pair("hmac-secret", "NOT supported"), Pair("PIN", "\u2014"),
                            Pair("Fingerprint", "\u2014")));

    struct PinCase {
        std::optional<bool> client_pin;
        std::optional<std::int32_t> retries;
        const char* text;
    };
    const PinCase pins[] = {{true, std::nullopt, "set"},
                            {false, std::nullopt, "not set \u2014 set a PIN first"},
                            {true, 0, "set (0 attempts left)"}};
    for (const auto& p : pins) {
        KeyInfo info = bare;
        info.client_pin = p.client_pin;
        info.pin_retries = p.retries;
        EXPECT_EQ(key_info_rows(info)[4].second, p.text);
    }
    KeyInfo sensor = bare;
    sensor.fingerprint = false;
    EXPECT_EQ(key_info_rows(sensor)[5].second, "sensor present, no fingerprint enrolled");
}

TEST(NameKeyDialog, TextsByMode) {
    EXPECT_STREQ(name_key_texts(NameKeyMode::FirstKey).title, "Name your key");
    EXPECT_STREQ(name_key_texts(NameKeyMode::FirstKey).text, "A name helps you tell keys apart, e.g. \"Blue key\".");
    EXPECT_STREQ(name_key_texts(NameKeyMode::NewKey).button, "Next");
    EXPECT_STREQ(name_key_texts(NameKeyMode::Rename).text, "New name:");
    EXPECT_STREQ(name_key_texts(NameKeyMode::Rename).button, "Rename");
}

TEST(RemoveKeyDialog, NameOfTheEntryOrNothing) {
    DriveEntry drive;
    EXPECT_EQ(key_name_at(drive, 0), "");
    drive.binding = Binding{};
    drive.binding->keys.push_back({.name = "Blue key"});
    EXPECT_EQ(key_name_at(drive, 0), "Blue key");
    EXPECT_EQ(key_name_at(drive, 1), "");
}

TEST(DialogFields, BlankTexts) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\u00a0\u3000"));
    EXPECT_FALSE(is_blank("  a "));
    EXPECT_FALSE(is_blank("\xff"));  // not text at all: not blank either
}

}  // namespace
}  // namespace kv
