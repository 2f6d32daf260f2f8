// The key operations end to end: libfido2 over the HID seam to the emulated
// CTAP2 authenticator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binding/wrap.hpp"
#include "key/fido_device.hpp"
#include "key/security_key.hpp"
#include "platform/emu/ctap/security_key.hpp"
#include "tasks/records.hpp"

namespace kv {
namespace {

using emu::ctap::KeyProfile;
using emu::ctap::SecurityKey;

constexpr const char* DRIVE_ID = "00112233445566778899aabbccddeeff";
const Bytes SALT(32, 0x5C);

class EmulatedKey : public ::testing::Test {
protected:
    void SetUp() override { emu::Computer::instance().clear(); }
    void TearDown() override { emu::Computer::instance().clear(); }

    static std::shared_ptr<SecurityKey> plug(KeyProfile profile, std::optional<std::string> pin = "1234",
                                             std::string path = "emu-key-0") {
        profile.path = std::move(path);
        auto key = SecurityKey::create(std::move(profile), std::move(pin));
        key->knobs().touch_delay = std::chrono::milliseconds(1);
        key->knobs().keepalive_interval = std::chrono::milliseconds(5);
        key->plug();
        return key;
    }
    // A new credential on the plugged key, as linking makes it.
    static Bytes credential(std::string_view pin) {
        std::string product;
        auto id = fido::make_credential(SecretBytes::from(pin), product);
        EXPECT_TRUE(id) << id.error().full();
        return id.value_or(Bytes{});
    }
    static Result<SecretBytes> output(std::string_view pin, const Bytes& cred, const Bytes& salt = SALT) {
        return get_hmac_secret(SecretBytes::from(pin), cred, salt);
    }
    static std::string text(const Result<SecretBytes>& r) { return r ? "ok" : r.error().full(); }
    // The last request of a CTAP2 command the key saw.
    static emu::ctap::RequestRecord last(const SecurityKey& key, std::uint8_t command) {
        auto all = key.requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->command == command) return *it;
        ADD_FAILURE() << "no request " << int(command);
        return {};
    }
    static KeyEntry entry_for(std::string name, const Bytes& cred, const SecretBytes& out) {
        KeyEntry e;
        e.name = std::move(name);
        e.credId = base64_encode(cred);
        e.salt = base64_encode(SALT);
        auto w = wrap_drive_password(out.bytes(), DRIVE_ID, e.credId, SecretBytes::from("THE-DRIVE-PASSWORD"));
        e.nonce = base64_encode(w->nonce);
        e.tag = base64_encode(w->tag);
        e.wrapped = base64_encode(w->ciphertext);
        return e;
    }
    static std::string open(const Binding& b, std::string_view pin) {
        ProgressText progress;
        auto r = open_binding_with_key(b, SecretBytes::from(pin), progress);
        return r ? std::string(r->password.view()) + " by " + r->key_name : r.error().full();
    }
};

constexpr std::uint8_t MAKE_CREDENTIAL = 0x01, GET_ASSERTION = 0x02, CLIENT_PIN = 0x06;

TEST_F(EmulatedKey, PinCredentialAndAssertionOnACtap21Key) {
    auto key = plug(emu::ctap::profile_ctap21());
    const Bytes cred = credential("1234");
    EXPECT_EQ(cred.size(), emu::ctap::CREDENTIAL_ID_SIZE);
    const auto made = last(*key, MAKE_CREDENTIAL);
    EXPECT_EQ(made.rk, false);
    EXPECT_EQ(made.uv, std::nullopt);
    EXPECT_TRUE(made.pin_uv_auth_param);
    EXPECT_TRUE(made.hmac_secret);

    auto first = output("1234", cred);
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(first->size(), 32u);
    const auto asked = last(*key, GET_ASSERTION);
    EXPECT_EQ(asked.up, true);
    EXPECT_EQ(asked.uv, std::nullopt);
    EXPECT_TRUE(asked.pin_uv_auth_param);
    EXPECT_TRUE(asked.hmac_secret);
    // The same credential and salt give the same output; another salt another.
    EXPECT_TRUE(*first == output("1234", cred).value());
    EXPECT_FALSE(*first == output("1234", cred, Bytes(32, 0x11)).value());
}

// A CTAP 2.0 key is asked with "uv" = true and no pinUvAuthParam.
TEST_F(EmulatedKey, EmptyPinOnACtap20Key) {
    KeyProfile profile = emu::ctap::profile_ctap20();
    auto key = plug(profile);
    std::string product;
    EXPECT_EQ(fido::make_credential(SecretBytes(), product).error().full(),
              "This key has no fingerprint set up. Use the PIN.\n\n"
              "(0x2B CTAP2_ERR_UNSUPPORTED_OPTION   Unsupported option.)");
    const auto made = last(*key, MAKE_CREDENTIAL);
    EXPECT_EQ(made.rk, false);
    EXPECT_EQ(made.uv, true);
    EXPECT_FALSE(made.pin_uv_auth_param);

    const Bytes cred = credential("1234");
    EXPECT_EQ(text(output("", cred)),
              "This key has no fingerprint set up. Use the PIN.\n\n"
              "(0x2B CTAP2_ERR_UNSUPPORTED_OPTION   Unsupported option.)");
    const auto asked = last(*key, GET_ASSERTION);
    EXPECT_EQ(asked.up, true);
    EXPECT_EQ(asked.uv, true);
    EXPECT_FALSE(asked.pin_uv_auth_param);

    // The same wire shape succeeds on a CTAP 2.0 key with a fingerprint sensor.
    emu::Computer::instance().clear();
    profile.builtin_uv = true;
    profile.options.emplace_back("uv", true);
    key = plug(profile);
    const Bytes uv_cred = credential("");
    EXPECT_EQ(last(*key, MAKE_CREDENTIAL).uv, true);
    EXPECT_EQ(text(output("", uv_cred)), "ok");
    EXPECT_EQ(last(*key, GET_ASSERTION).uv, true);
    EXPECT_FALSE(last(*key, GET_ASSERTION).pin_uv_auth_param);
}

// On a key with pinUvAuthToken, libfido2 takes a token by the key's own user
// verification instead of sending "uv".
TEST_F(EmulatedKey, FingerprintOnACtap21Key) {
    auto key = plug(emu::ctap::profile_fingerprint());
    const Bytes cred = credential("");
    auto out = output("", cred);
    ASSERT_TRUE(out) << out.error().full();
    const auto asked = last(*key, GET_ASSERTION);
    EXPECT_EQ(asked.up, true);
    EXPECT_EQ(asked.uv, std::nullopt);
    EXPECT_TRUE(asked.pin_uv_auth_param);
    const auto token = last(*key, CLIENT_PIN);
    EXPECT_EQ(token.subcommand, 6);  // getPinUvAuthTokenUsingUvWithPermissions
    // The PIN gives the same credential's output as the fingerprint does.
    EXPECT_TRUE(*out == output("1234", cred).value());

    key->knobs().fingerprint = emu::ctap::Fingerprint::mismatch;
    EXPECT_THAT(text(output("", cred)), ::testing::StartsWith("Fingerprint not recognized. Try again.\n\n(0x3F "));
}

TEST_F(EmulatedKey, KeyRefusalsBecomeSentences) {
    auto key = plug(emu::ctap::profile_ctap21());
    const Bytes cred = credential("1234");
    EXPECT_EQ(text(output("0000", cred)),
              "Wrong PIN. The number of attempts is limited — be careful.\n\n"
              "(0x31 CTAP2_ERR_PIN_INVALID   PIN invalid.)");
    EXPECT_EQ(get_pin_retries().value(), 7);

    key->knobs().touch = emu::ctap::Touch::denied;
    EXPECT_THAT(text(output("1234", cred)), ::testing::StartsWith("The key refused the operation.\n\n(0x27 "));
    key->knobs().touch = emu::ctap::Touch::never;
    key->knobs().touch_timeout = std::chrono::milliseconds(20);
    EXPECT_THAT(text(output("1234", cred)), ::testing::StartsWith("The key wasn't touched in time.\n\n(0x2F "));
    key->knobs().touch = emu::ctap::Touch::after_delay;

    key->knobs().omit_hmac_secret_output = true;
    EXPECT_EQ(text(output("1234", cred)), "The key didn't return an hmac-secret.");
    key->knobs().omit_hmac_secret_output = false;

    key->knobs().foreign_rp_id_hash = true;
    std::string product;
    EXPECT_EQ(fido::make_credential(SecretBytes::from("1234"), product).error().full(),
              "The key didn't return a credential ID.");
}

TEST_F(EmulatedKey, LocalClientFailure) {
    auto key = plug(emu::ctap::profile_ctap21());
    const Bytes cred = credential("1234");
    key->knobs().unplug_after_response = true;
    EXPECT_THAT(text(output("1234", cred)), ::testing::StartsWith("Security key error: FIDO_ERR_"));
}

TEST_F(EmulatedKey, OpeningABindingWithTwoKeys) {
    auto blue = plug(emu::ctap::profile_ctap21(), "1234", "emu-key-blue");
    const Bytes blue_cred = credential("1234");
    const SecretBytes blue_out = output("1234", blue_cred).value();
    blue->unplug();
    auto red = plug(emu::ctap::profile_ctap20(), "5678", "emu-key-red");
    const Bytes red_cred = credential("5678");
    const SecretBytes red_out = output("5678", red_cred).value();

    Binding binding;
    binding.driveId = DRIVE_ID;
    binding.keys = {entry_for("Blue key", blue_cred, blue_out), entry_for("Red key", red_cred, red_out)};
    EXPECT_EQ(open(binding, "5678"), "THE-DRIVE-PASSWORD by Red key");
    EXPECT_EQ(open(binding, "0000"),
              "Wrong PIN. The number of attempts is limited — be careful.\n\n"
              "(0x31 CTAP2_ERR_PIN_INVALID   PIN invalid.)");
    red->unplug();
    blue->plug();
    EXPECT_EQ(open(binding, "1234"), "THE-DRIVE-PASSWORD by Blue key");

    Binding only_red = binding;
    only_red.keys.erase(only_red.keys.begin());
    EXPECT_EQ(open(only_red, "1234"),
              "This key is not linked to the drive: This key isn't linked to this drive. Is it the right key?\n\n"
              "(0x2E CTAP2_ERR_NO_CREDENTIALS   No valid credentials provided.)");

    red->plug();
    EXPECT_EQ(open(binding, "1234"), "More than one security key is connected. Leave only one plugged in.");
    red->unplug();
    blue->unplug();
    EXPECT_EQ(open(binding, "1234"),
              "No security key found. Plug in your key.\n\n(Kelvaret must run as administrator.)");
}

TEST_F(EmulatedKey, KeyInfo) {
    KeyProfile profile = emu::ctap::profile_ctap21();
    profile.firmware_version = 0x050102;
    plug(profile);
    auto info = get_key_info();
    ASSERT_TRUE(info) << info.error().full();
    EXPECT_EQ(info->product, "Emulated FIDO2 Key");
    EXPECT_THAT(info->versions, ::testing::ElementsAre("FIDO_2_0", "FIDO_2_1"));
    EXPECT_THAT(info->extensions, ::testing::Contains("hmac-secret"));
    EXPECT_EQ(format_firmware_version(info->firmware_version), "5.1.2  (0x50102)");
    EXPECT_EQ(info->pin_retries, 8);

    emu::Computer::instance().clear();
    plug(emu::ctap::profile_ctap21(), std::nullopt);
    info = get_key_info();
    ASSERT_TRUE(info);
    EXPECT_THAT(info->options, ::testing::Contains(std::pair<std::string, bool>{"clientPin", false}));
    EXPECT_EQ(info->pin_retries, std::nullopt);
    EXPECT_EQ(info->firmware_version, 0u);
}

}  // namespace
}  // namespace kv
