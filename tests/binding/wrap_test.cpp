// Wrapping, unwrapping and opening a binding with a stand-in for the key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binding/wrap.hpp"
#include "tasks/records.hpp"

namespace kv {
namespace {

const Bytes OUTPUT_A(32, 0xA1);
const Bytes OUTPUT_B(32, 0xB2);
constexpr const char* DRIVE_ID = "0123456789abcdef0123456789abcdef";

KeyEntry wrapped_entry(std::string name, const Bytes& cred_id, const Bytes& output, std::string_view password) {
    KeyEntry e;
    e.name = std::move(name);
    e.created = "2026-12-21T06:00:00";
    e.credId = base64_encode(cred_id);
    e.salt = base64_encode(Bytes(32, 0x33));
    auto w = wrap_drive_password(output, DRIVE_ID, e.credId, SecretBytes::from(password));
    EXPECT_TRUE(w);
    e.nonce = base64_encode(w->nonce);
    e.tag = base64_encode(w->tag);
    e.wrapped = base64_encode(w->ciphertext);
    return e;
}

std::string unwrap_text(std::string_view drive_id, const KeyEntry& e, const Bytes& output) {
    auto r = unwrap_drive_password(drive_id, e, output);
    return r ? "ok: " + std::string(r->view()) : "error: " + r.error().full();
}

TEST(Wrap, RoundTripAndStoredSizes) {
    const std::string password = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    const KeyEntry e = wrapped_entry("A", Bytes{1, 2, 3}, OUTPUT_A, password);
    EXPECT_EQ(e.wrapped.size(), 44u);
    EXPECT_EQ(e.nonce.size(), 16u);
    EXPECT_EQ(e.tag.size(), 24u);
    EXPECT_EQ(unwrap_text(DRIVE_ID, e, OUTPUT_A), "ok: " + password);
    // A fresh nonce each time.
    EXPECT_NE(wrapped_entry("A", Bytes{1, 2, 3}, OUTPUT_A, password).nonce, e.nonce);
}

TEST(Wrap, DamagedEntries) {
    const std::string undecryptable = std::string("error: ") + UNDECRYPTABLE_MESSAGE;
    const KeyEntry good = wrapped_entry("A", Bytes{1, 2, 3}, OUTPUT_A, "secret password");
    struct Case {
        const char* what;
        std::function<void(KeyEntry&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"tag of 10 bytes", [](KeyEntry& e) { e.tag = base64_encode(Bytes(10, 7)); }, undecryptable},
        {"empty wrapped and tag", [](KeyEntry& e) { e.wrapped = e.tag = ""; }, undecryptable},
        {"wrong tag", [](KeyEntry& e) { e.tag = base64_encode(Bytes(16, 0)); }, undecryptable},
        {"changed credId", [](KeyEntry& e) { e.credId = base64_encode(Bytes{1, 2, 4}); }, undecryptable},
        {"nonce of 11 bytes", [](KeyEntry& e) { e.nonce = base64_encode(Bytes(11)); },
         "error: The binding is damaged (nonce)."},
        {"nonce not base64", [](KeyEntry& e) { e.nonce = "AAAA*AAAAAAAAAAA"; }, "error: Invalid symbol 42, offset 4."},
        {"wrapped not base64", [](KeyEntry& e) { e.wrapped = "AAA"; }, "error: Invalid padding"},
        {"tag not base64", [](KeyEntry& e) { e.tag = "AAAAA"; }, "error: Invalid input length: 5"},
    };
    for (const auto& c : cases) {
        KeyEntry e = good;
        c.change(e);
        EXPECT_EQ(unwrap_text(DRIVE_ID, e, OUTPUT_A), c.expected) << c.what;
    }
    // The tag may stand anywhere in the joined bytes: only the last 16 count.
    KeyEntry moved = good;
    Bytes joined = *base64_decode(good.wrapped);
    const Bytes tag = *base64_decode(good.tag);
    joined.insert(joined.end(), tag.begin(), tag.begin() + 6);
    moved.wrapped = base64_encode(joined);
    moved.tag = base64_encode(Bytes(tag.begin() + 6, tag.end()));
    EXPECT_EQ(unwrap_text(DRIVE_ID, moved, OUTPUT_A), "ok: secret password");

    EXPECT_EQ(unwrap_text("fedcba9876543210fedcba9876543210", good, OUTPUT_A), undecryptable);
    EXPECT_EQ(unwrap_text(DRIVE_ID, good, OUTPUT_B), undecryptable);
}

struct KeyStandIn {
    std::map<Bytes, Bytes> credentials;  // credential id -> output
    std::vector<Bytes> asked;
    std::vector<std::string> prompts;  // the progress text at each request
    std::optional<std::string> refusal;
    HmacSecretSource source(ProgressText& progress) {
        return [this, &progress](ByteView cred, ByteView salt) -> Result<SecretBytes> {
            EXPECT_EQ(salt.size(), 32u);
            asked.emplace_back(cred.begin(), cred.end());
            prompts.push_back(progress.get());
            if (refusal) return fail(*refusal);
            auto it = credentials.find(Bytes(cred.begin(), cred.end()));
            if (it == credentials.end())
                return fail("This key isn't linked to this drive. Is it the right key?\n\n"
                            "(0x2E CTAP2_ERR_NO_CREDENTIALS   No valid credentials provided.)");
            return SecretBytes::from(it->second);
        };
    }
};

class OpenBinding : public ::testing::Test {
protected:
    void SetUp() override {
        binding.driveId = DRIVE_ID;
        binding.keys = {wrapped_entry("Blue key", Bytes{1}, OUTPUT_A, "password-one"),
                        wrapped_entry("Red key", Bytes{2}, OUTPUT_B, "password-one")};
    }
    // Also checks that no secret buffer outlives the result.
    std::string open(KeyStandIn& key) {
        const long live = secret_spy::live_allocations();
        std::string text;
        {
            auto r = open_binding_with(binding, key.source(progress), progress);
            text = r ? "ok: " + std::string(r->password.view()) + " by " + r->key_name : "error: " + r.error().full();
        }
        EXPECT_EQ(secret_spy::live_allocations(), live);
        return text;
    }
    Binding binding;
    ProgressText progress;
};

TEST_F(OpenBinding, SkipsEntriesTheKeyDoesNotHold) {
    KeyStandIn key;
    key.credentials[Bytes{2}] = OUTPUT_B;
    EXPECT_EQ(open(key), "ok: password-one by Red key");
    EXPECT_EQ(key.asked, (std::vector<Bytes>{{1}, {2}}));
    EXPECT_THAT(key.prompts, ::testing::ElementsAre("👆 Touch your key — Blue key", "👆 Touch your key — Red key"));
}

TEST_F(OpenBinding, KeyHoldingNoneOfTheCredentials) {
    KeyStandIn key;
    EXPECT_EQ(open(key),
              "error: This key is not linked to the drive: This key isn't linked to this drive. Is it the right key?"
              "\n\n(0x2E CTAP2_ERR_NO_CREDENTIALS   No valid credentials provided.)");
    EXPECT_EQ(key.asked.size(), 2u);
}

TEST_F(OpenBinding, SkipTestMatchesNameCodeAndSentence) {
    for (const char* text : {"CTAP2_ERR_NO_CREDENTIALS", "status 0x2e", "this key ISN'T linked"}) {
        KeyStandIn key;
        key.refusal = text;
        EXPECT_EQ(open(key), std::string("error: This key is not linked to the drive: ") + text);
        EXPECT_EQ(key.asked.size(), 2u) << text;
    }
}

TEST_F(OpenBinding, OtherKeyErrorsEndAtTheFirstEntry) {
    KeyStandIn key;
    key.refusal = "Wrong PIN. The number of attempts is limited — be careful.\n\n(0x31 CTAP2_ERR_PIN_INVALID   PIN invalid.)";
    EXPECT_EQ(open(key), "error: " + *key.refusal);
    EXPECT_EQ(key.asked.size(), 1u);
    EXPECT_EQ(progress.get(), "👆 Touch your key — Blue key");
}

TEST_F(OpenBinding, NoEntries) {
    binding.keys.clear();
    KeyStandIn key;
    EXPECT_EQ(open(key), "error: This key is not linked to the drive: No key entries.");
}

TEST_F(OpenBinding, DamagedEntriesEndTheOperationBeforeTheKeyIsAsked) {
    struct Case {
        std::function<void(KeyEntry&)> change;
        const char* expected;
    };
    const Case cases[] = {
        {[](KeyEntry& e) { e.salt = base64_encode(Bytes(31)); }, "error: The binding is damaged (salt)."},
        {[](KeyEntry& e) { e.salt = "AAAA\n"; }, "error: Invalid symbol 10, offset 4."},
        {[](KeyEntry& e) { e.credId = "AQ="; }, "error: Invalid padding"},
    };
    for (const auto& c : cases) {
        SetUp();
        c.change(binding.keys[0]);
        KeyStandIn key;
        key.credentials[Bytes{2}] = OUTPUT_B;
        EXPECT_EQ(open(key), c.expected);
        EXPECT_TRUE(key.asked.empty());
    }
}

TEST_F(OpenBinding, UnwrapFailureOfTheHeldEntryEndsTheOperation) {
    binding.driveId = "fedcba9876543210fedcba9876543210";
    KeyStandIn key;
    key.credentials[Bytes{1}] = OUTPUT_A;
    key.credentials[Bytes{2}] = OUTPUT_B;
    EXPECT_EQ(open(key), std::string("error: ") + UNDECRYPTABLE_MESSAGE);
    EXPECT_EQ(key.asked.size(), 1u);
}

TEST_F(OpenBinding, DecryptedBytesMustBeUtf8) {
    binding.keys = {wrapped_entry("Blue key", Bytes{1}, OUTPUT_A, "\xff\xfe")};
    KeyStandIn key;
    key.credentials[Bytes{1}] = OUTPUT_A;
    EXPECT_EQ(open(key), "error: Damaged binding");
}

}  // namespace
}  // namespace kv
