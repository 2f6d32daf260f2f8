// The security-key operations through libfido2 against a minimal CTAPHID
// device: the one-key rule, the client's local failures, key statuses and the
// requests' wire shape up to the first refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cbor.h>

#include "key/fido_device.hpp"
#include "binding/wrap.hpp"
#include "key/security_key.hpp"
#include "tasks/records.hpp"
#include "platform/emu/computer.hpp"
#include "support/fake_ctap_key.hpp"

namespace kv {
namespace {

using FakeKey = test::FakeCtapKey;

// clientPIN {1: protocol, 2: subcommand, ...}
bool is_client_pin(const Bytes& req, std::uint8_t subcommand) {
    return req[0] == 0x06 && req.size() > 5 && req[5] == subcommand;
}

// The members of a CTAP2 request map (after the command byte), by key.
struct Request {
    explicit Request(const Bytes& raw) {
        cbor_load_result result;
        item = cbor_load(raw.data() + 1, raw.size() - 1, &result);
    }
    ~Request() { cbor_decref(&item); }
    const cbor_item_t* member(int key) const {
        for (std::size_t i = 0; item && i < cbor_map_size(item); ++i) {
            const auto& pair = cbor_map_handle(item)[i];
            const int k = cbor_isa_negint(pair.key) ? -1 - int(cbor_get_int(pair.key)) : int(cbor_get_int(pair.key));
            if (k == key) return pair.value;
        }
        return nullptr;
    }
    // The options map as "name=true" texts in the order sent.
    std::vector<std::string> options(int key) const {
        std::vector<std::string> out;
        const cbor_item_t* map = member(key);
        for (std::size_t i = 0; map && i < cbor_map_size(map); ++i) {
            const auto& pair = cbor_map_handle(map)[i];
            out.push_back(std::string(reinterpret_cast<const char*>(cbor_string_handle(pair.key)),
                                      cbor_string_length(pair.key)) +
                          (cbor_get_bool(pair.value) ? "=true" : "=false"));
        }
        return out;
    }
    cbor_item_t* item = nullptr;
};

class FakeKeyTest : public ::testing::Test {
protected:
    void SetUp() override { emu::Computer::instance().clear(); }
    void TearDown() override { emu::Computer::instance().clear(); }
    std::shared_ptr<FakeKey> plug(std::string path = "fake-1", std::u16string product = u"Fake Key") {
        auto key = std::make_shared<FakeKey>(std::move(path), std::move(product));
        emu::Computer::instance().plug_key(key);
        return key;
    }
    static std::string hmac_text(std::string_view pin) {
        auto r = get_hmac_secret(SecretBytes::from(pin), Bytes{1, 2, 3}, Bytes(32, 7));
        return r ? "ok" : r.error().full();
    }
};

const char* NO_KEY = "No security key found. Plug in your key.\n\n(Kelvaret must run as administrator.)";
const char* TWO_KEYS = "More than one security key is connected. Leave only one plugged in.";

TEST_F(FakeKeyTest, OneKeyRule) {
    EXPECT_EQ(find_single_security_key().error().full(), NO_KEY);
    EXPECT_EQ(hmac_text("1234"), NO_KEY);
    // Devices off the FIDO usage page do not count.
    emu::Computer::instance().plug_key(std::make_shared<FakeKey>("kbd", u"Keyboard", 0x0001));
    EXPECT_EQ(find_single_security_key().error().full(), NO_KEY);
    auto key = plug();
    EXPECT_EQ(find_single_security_key().value(), "Fake Key");
    auto listed = list_security_keys().value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, "fake-1");
    plug("fake-2", u"");
    EXPECT_EQ(find_single_security_key().error().full(), TWO_KEYS);
    EXPECT_EQ(hmac_text(""), TWO_KEYS);
    EXPECT_TRUE(key->requests.empty());
    emu::Computer::instance().unplug_key(key);
    EXPECT_EQ(find_single_security_key().value(), "");
}

TEST_F(FakeKeyTest, HidLayerThatCannotStart) {
    emu::Computer::instance().hid_broken = true;
    EXPECT_FALSE(list_security_keys());
    EXPECT_FALSE(find_single_security_key());
}

TEST_F(FakeKeyTest, LocalClientFailureNamesTheFailure) {
    plug()->silent = true;
    EXPECT_EQ(hmac_text("1234"), "Security key error: FIDO_ERR_RX   No valid answer came from the key.");
    EXPECT_EQ(get_key_info().error().full(), "Security key error: FIDO_ERR_RX   No valid answer came from the key.");
}

TEST_F(FakeKeyTest, EmptyPinAssertionAsksForUvWithoutPinUvAuthParam) {
    auto key = plug();
    EXPECT_EQ(hmac_text(""),
              "This key isn't linked to this drive. Is it the right key?\n\n"
              "(0x2E CTAP2_ERR_NO_CREDENTIALS   No valid credentials provided.)");
    ASSERT_EQ(key->requests.size(), 2u);
    EXPECT_EQ(key->requests[0][0], 0x06);  // clientPIN getKeyAgreement for the salt
    ASSERT_EQ(key->requests[1][0], 0x02);
    const Request assertion(key->requests[1]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cbor_string_handle(assertion.member(1))),
                          cbor_string_length(assertion.member(1))),
              "kelvaret.local");
    EXPECT_EQ(cbor_array_size(assertion.member(3)), 1u);
    EXPECT_NE(assertion.member(4), nullptr);  // hmac-secret
    EXPECT_THAT(assertion.options(5), ::testing::ElementsAre("up=true", "uv=true"));
    EXPECT_EQ(assertion.member(6), nullptr);
}

// libfido2 does not send "uv" to a key that offers pinUvAuthToken: it asks
// for a token by the key's own user verification instead.
TEST_F(FakeKeyTest, EmptyPinOnAKeyWithPinUvAuthTokenAsksForAUvToken) {
    auto key = plug();
    key->versions = {"FIDO_2_0", "FIDO_2_1"};
    key->options = {{"uv", true}, {"clientPin", true}, {"pinUvAuthToken", true}};
    key->handler = [](const Bytes& req) -> std::optional<Bytes> {
        if (is_client_pin(req, 0x02)) return std::nullopt;
        return Bytes{0x3F};
    };
    EXPECT_EQ(hmac_text(""),
              "Fingerprint not recognized. Try again.\n\n(0x3F CTAP2_ERR_UV_INVALID   User verification failed.)");
    ASSERT_EQ(key->requests.size(), 2u);
    EXPECT_EQ(key->requests[1][0], 0x06);
    EXPECT_EQ(key->requests[1][5], 0x06);  // getPinUvAuthTokenUsingUvWithPermissions
}

TEST_F(FakeKeyTest, PinRefusedByTheKeyIsTranslated) {
    auto key = plug();
    key->pin = "1234";
    EXPECT_EQ(hmac_text("0000"),
              "Wrong PIN. The number of attempts is limited — be careful.\n\n"
              "(0x31 CTAP2_ERR_PIN_INVALID   PIN invalid.)");
    ASSERT_EQ(key->requests.size(), 2u);
    EXPECT_EQ(key->requests[1][0], 0x06);  // getPinToken, not an assertion
}

TEST_F(FakeKeyTest, EmptyPinCredentialRequest) {
    auto key = plug();
    key->handler = [](const Bytes&) { return Bytes{0x16}; };
    std::string product;
    auto r = fido::make_credential(SecretBytes(), product);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(),
              "The key doesn't support the hmac-secret extension.\n\n"
              "(0x16 CTAP2_ERR_UNSUPPORTED_EXTENSION   Unsupported extension.)");
    EXPECT_EQ(product, "Fake Key");
    ASSERT_EQ(key->requests.size(), 1u);
    ASSERT_EQ(key->requests[0][0], 0x01);
    const Request cred(key->requests[0]);
    EXPECT_NE(cred.member(6), nullptr);  // extensions
    EXPECT_THAT(cred.options(7), ::testing::ElementsAre("rk=false", "uv=true"));
    EXPECT_EQ(cred.member(8), nullptr);
    EXPECT_EQ(cred.member(5), nullptr);  // no exclude list
}

TEST_F(FakeKeyTest, KeyInfoWithoutPin) {
    auto key = plug();
    // In CTAP2 canonical order, as libfido2 insists.
    key->options = {{"rk", true}, {"up", true}, {"uv", false}, {"bioEnroll", true}, {"clientPin", false}};
    key->firmware = 0x050102;
    auto info = get_key_info();
    ASSERT_TRUE(info) << info.error().full();
    EXPECT_EQ(info->product, "Fake Key");
    EXPECT_THAT(info->versions, ::testing::ElementsAre("FIDO_2_0"));
    EXPECT_THAT(info->extensions, ::testing::ElementsAre("credProtect", "hmac-secret"));
    using Option = std::pair<std::string, bool>;
    EXPECT_THAT(info->options, ::testing::ElementsAre(Option{"rk", true}, Option{"up", true}, Option{"uv", false},
                                                      Option{"bioEnroll", true}, Option{"clientPin", false}));
    EXPECT_EQ(info->firmware_version, 0x050102u);
    EXPECT_EQ(info->pin_retries, std::nullopt);
    EXPECT_TRUE(key->requests.empty());  // no retry counter asked
}

TEST_F(FakeKeyTest, PinRetriesOnlyWhenAPinIsSet) {
    auto key = plug();
    key->options = {{"clientPin", true}};
    key->pin_retries = 5;
    auto info = get_key_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->firmware_version, 0u);
    EXPECT_EQ(info->pin_retries, 5);
    EXPECT_EQ(get_pin_retries().value(), 5);

    // A refusal leaves the counter empty and the rest of the answer intact.
    key->handler = [](const Bytes&) { return Bytes{0x2B}; };
    key->requests.clear();
    info = get_key_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pin_retries, std::nullopt);
    EXPECT_EQ(get_pin_retries().error().full(),
              "This key has no fingerprint set up. Use the PIN.\n\n"
              "(0x2B CTAP2_ERR_UNSUPPORTED_OPTION   Unsupported option.)");
}

const Bytes CRED_A = {0xA0, 0xA1, 0xA2};
const Bytes CRED_B = {0xB0, 0xB1, 0xB2, 0xB3};
const Bytes RANDOM_A(32, 0x1A), RANDOM_B(32, 0x1B);
const Bytes SALT(32, 0x5C);

std::string hex_of(const Result<SecretBytes>& r) { return r ? to_hex_lower(r->bytes()) : "error: " + r.error().full(); }

TEST_F(FakeKeyTest, FirstOfTwoAssertionsAndMissingOutput) {
    auto key = plug();
    key->credentials[CRED_A] = RANDOM_A;
    key->second_assertion = true;
    EXPECT_EQ(hex_of(get_hmac_secret(SecretBytes::from("1234"), CRED_A, SALT)),
              to_hex_lower(FakeKey::expected_output(RANDOM_A, SALT)));
    EXPECT_EQ(key->requests.back()[0], 0x08);  // getNextAssertion was asked
    key->second_assertion = false;
    key->omit_hmac_secret = true;
    EXPECT_EQ(hex_of(get_hmac_secret(SecretBytes::from("1234"), CRED_A, SALT)),
              "error: The key didn't return an hmac-secret.");
}

TEST_F(FakeKeyTest, WrongPinCountsDown) {
    auto key = plug();
    key->credentials[CRED_A] = RANDOM_A;
    EXPECT_EQ(hex_of(get_hmac_secret(SecretBytes::from("9999"), CRED_A, SALT)),
              "error: Wrong PIN. The number of attempts is limited — be careful.\n\n"
              "(0x31 CTAP2_ERR_PIN_INVALID   PIN invalid.)");
    EXPECT_EQ(get_pin_retries().value(), 7);
    key->pin_retries = 0;
    EXPECT_EQ(hex_of(get_hmac_secret(SecretBytes::from("1234"), CRED_A, SALT)),
              "error: The PIN is blocked after too many wrong attempts. The key has to be reset.\n\n"
              "(0x32 CTAP2_ERR_PIN_BLOCKED   PIN blocked.)");
}

// A binding whose entries were wrapped with the outputs this key computes.
Binding binding_for(std::initializer_list<std::tuple<const char*, Bytes, Bytes>> entries) {
    Binding b;
    b.driveId = "00112233445566778899aabbccddeeff";
    for (const auto& [name, cred, cred_random] : entries) {
        KeyEntry e;
        e.name = name;
        e.credId = base64_encode(cred);
        e.salt = base64_encode(SALT);
        auto w = wrap_drive_password(FakeKey::expected_output(cred_random, SALT), b.driveId, e.credId,
                                     SecretBytes::from("DRIVEPASSWORD"));
        e.nonce = base64_encode(w->nonce);
        e.tag = base64_encode(w->tag);
        e.wrapped = base64_encode(w->ciphertext);
        b.keys.push_back(e);
    }
    return b;
}

std::string opened(const Binding& b, std::string_view pin) {
    ProgressText progress;
    auto r = open_binding_with_key(b, SecretBytes::from(pin), progress);
    return r ? std::string(r->password.view()) + " by " + r->key_name : "error: " + r.error().full();
}

TEST_F(FakeKeyTest, OpenBindingWithThePluggedKey) {
    auto key = plug();
    key->credentials[CRED_B] = RANDOM_B;
    const Binding b = binding_for({{"Key A", CRED_A, RANDOM_A}, {"Key B", CRED_B, RANDOM_B}});
    EXPECT_EQ(opened(b, "1234"), "DRIVEPASSWORD by Key B");
    // The same credential id on a key with another device secret.
    key->credentials[CRED_B] = RANDOM_A;
    EXPECT_EQ(opened(b, "1234"), std::string("error: ") + UNDECRYPTABLE_MESSAGE);
}

}  // namespace
}  // namespace kv
