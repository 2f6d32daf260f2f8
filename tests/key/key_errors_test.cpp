#include <gtest/gtest.h>

#include <fido.h>

#include "key/security_key.hpp"

namespace kv {
namespace {

std::string translated(const std::string& client_text) {
    ErrorChain e = translate_key_error(ErrorChain::text(client_text));
    EXPECT_TRUE(e.contexts().empty());
    return e.full();
}

TEST(TranslateKeyError, EveryRowByNameAndByCode) {
    struct Case {
        std::uint8_t status;
        std::size_t row;  // 1-based; 0 = no row
    };
    const Case cases[] = {
        {0x34, 1}, {0x32, 2}, {0x31, 3}, {0x35, 4}, {0x37, 5}, {0x3F, 6}, {0x3C, 7}, {0x36, 8}, {0x2B, 8},
        {0x2C, 8}, {0x2E, 9}, {0x2F, 10}, {0x3A, 10}, {0x27, 11}, {0x16, 12}, {0x33, 0}, {0x01, 0}, {0x7F, 0},
    };
    for (const auto& c : cases) {
        const std::string text = ctap_status_text(c.status);
        const std::string expected = c.row == 0 ? "Security key error: " + text
                                                : std::string(KEY_ERROR_TABLE[c.row - 1].message) + "\n\n(" + text + ")";
        EXPECT_EQ(translated(text), expected) << text;
    }
}

TEST(TranslateKeyError, PartEdgeCases) {
    EXPECT_EQ(translated("0x31 CTAP2_ERR_PIN_INVALID   PIN Invalid."),
              "Wrong PIN. The number of attempts is limited — be careful.\n\n(0x31 CTAP2_ERR_PIN_INVALID   PIN Invalid.)");
    // 0x36 by its code under its CTAP 2.0 name.
    EXPECT_EQ(translated("0x36 CTAP2_ERR_PIN_REQUIRED"),
              "This key has no fingerprint set up. Use the PIN.\n\n(0x36 CTAP2_ERR_PIN_REQUIRED)");
    EXPECT_EQ(translated("0x3A CTAP2_ERR_ACTION_TIMEOUT"),
              "The key wasn't touched in time.\n\n(0x3A CTAP2_ERR_ACTION_TIMEOUT)");
    EXPECT_EQ(translated("0x33 CTAP2_ERR_PIN_AUTH_INVALID"), "Security key error: 0x33 CTAP2_ERR_PIN_AUTH_INVALID");
    // Lower-case codes match too; the first matching row wins.
    EXPECT_EQ(translated("status 0x2e"), "This key isn't linked to this drive. Is it the right key?\n\n(status 0x2e)");
    EXPECT_EQ(translated("PIN_AUTH_BLOCKED PIN_BLOCKED"),
              "Too many wrong PINs in a row. Unplug the key and plug it in again.\n\n(PIN_AUTH_BLOCKED PIN_BLOCKED)");
    EXPECT_EQ(translated("USB read failed"), "Security key error: USB read failed");
}

TEST(TranslateKeyError, UsesOnlyTheOutermostText) {
    ErrorChain e = ErrorChain::text("0x31 CTAP2_ERR_PIN_INVALID");
    e.add_context("Reading the key");
    EXPECT_EQ(translate_key_error(e).full(), "Security key error: Reading the key");
}

TEST(TranslateKeyError, TableHasTwelveRowsAndRowNineSaysIsntLinked) {
    EXPECT_EQ(KEY_ERROR_TABLE.size(), 12u);
    EXPECT_NE(std::string(KEY_ERROR_TABLE[8].message).find("isn't linked"), std::string::npos);
}

TEST(SecurityKeyError, TextsOfStatusesAndLocalFailures) {
    EXPECT_EQ(security_key_error(FIDO_ERR_PIN_INVALID).full(), "0x31 CTAP2_ERR_PIN_INVALID   PIN invalid.");
    EXPECT_EQ(security_key_error(0x2E).full(), "0x2E CTAP2_ERR_NO_CREDENTIALS   No valid credentials provided.");
    EXPECT_EQ(security_key_error(0xF3).full(), "0xF3 CTAP2_ERR_VENDOR   Unknown status.");
    EXPECT_EQ(security_key_error(FIDO_ERR_RX).full(), "FIDO_ERR_RX   No valid answer came from the key.");
    EXPECT_EQ(translate_key_error(security_key_error(FIDO_ERR_TX)).full(),
              "Security key error: FIDO_ERR_TX   Sending to the key failed.");
    ASSERT_NE(security_key_error(FIDO_ERR_INTERNAL).find<SecurityKeyError>(), nullptr);
    EXPECT_EQ(security_key_error(FIDO_ERR_INTERNAL).find<SecurityKeyError>()->fido_result(), FIDO_ERR_INTERNAL);
}

TEST(SecurityKeyError, NoDescriptionCanMatchARowByItself) {
    // Only the name and the code may decide the row: a local failure or an
    // unlisted status never turns into a friendly sentence.
    for (int s = 1; s <= 0xFF; ++s) {
        const std::string text = ctap_status_text(std::uint8_t(s));
        const std::string code_and_name = text.substr(0, text.find("   "));
        const std::string with = translate_key_error(ErrorChain::text(text)).full();
        const std::string without = translate_key_error(ErrorChain::text(code_and_name)).full();
        auto row = [](const std::string& t) {
            return t.rfind("Security key error: ", 0) == 0 ? std::string("no row") : t.substr(0, t.find('\n'));
        };
        EXPECT_EQ(row(with), row(without)) << text;
    }
    for (int r : {FIDO_ERR_TX, FIDO_ERR_RX, FIDO_ERR_RX_NOT_CBOR, FIDO_ERR_RX_INVALID_CBOR, FIDO_ERR_INVALID_PARAM,
                  FIDO_ERR_INVALID_SIG, FIDO_ERR_INVALID_ARGUMENT, FIDO_ERR_USER_PRESENCE_REQUIRED,
                  FIDO_ERR_INTERNAL, FIDO_ERR_NOTFOUND, FIDO_ERR_COMPRESS})
        EXPECT_EQ(translate_key_error(security_key_error(r)).full().rfind("Security key error: FIDO_ERR_", 0), 0u);
}

TEST(FirmwareVersion, Formats) {
    EXPECT_EQ(format_firmware_version(0x050102), "5.1.2  (0x50102)");
    EXPECT_EQ(format_firmware_version(0x10000), "1.0.0  (0x10000)");
    EXPECT_EQ(format_firmware_version(0xFFFFFF), "255.255.255  (0xFFFFFF)");
    EXPECT_EQ(format_firmware_version(0xFFFF), "65535  (0xFFFF)");
    EXPECT_EQ(format_firmware_version(0x1000000), "16777216  (0x1000000)");
    EXPECT_EQ(format_firmware_version(1), "1  (0x1)");
    EXPECT_EQ(format_firmware_version(0), std::nullopt);
}

}  // namespace
}  // namespace kv
