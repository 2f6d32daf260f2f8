// Linking end to end against the emulated authenticator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binding/wrap.hpp"
#include "key/security_key.hpp"
#include "platform/emu/ctap/security_key.hpp"
#include "tasks/records.hpp"

namespace kv {
namespace {

using emu::ctap::KeyProfile;

constexpr const char* DRIVE_ID = "00112233445566778899aabbccddeeff";
constexpr const char* PASSWORD = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr const char* FIRST_PROMPT = "👆 Touch your key (1 of 2): linking…";

class LinkKey : public ::testing::Test {
protected:
    void SetUp() override { emu::Computer::instance().clear(); }
    void TearDown() override { emu::Computer::instance().clear(); }
    std::shared_ptr<emu::ctap::SecurityKey> plug(KeyProfile profile, std::optional<std::string> pin = "1234") {
        key = emu::ctap::SecurityKey::create(std::move(profile), std::move(pin));
        key->knobs().touch_delay = std::chrono::milliseconds(1);
        key->knobs().keepalive_interval = std::chrono::milliseconds(5);
        key->plug();
        return key;
    }
    Result<KeyEntry> link(std::string_view pin) {
        return link_security_key(DRIVE_ID, "Blue key", SecretBytes::from(pin), SecretBytes::from(PASSWORD), progress);
    }
    std::string open(const KeyEntry& entry, std::string_view pin) {
        Binding binding;
        binding.driveId = DRIVE_ID;
        binding.keys = {entry};
        auto r = open_binding_with_key(binding, SecretBytes::from(pin), progress);
        return r ? std::string(r->password.view()) + " by " + r->key_name : r.error().full();
    }
    std::shared_ptr<emu::ctap::SecurityKey> key;
    ProgressText progress;
};

TEST_F(LinkKey, LinkedEntryOpensWithTheSameKeyAndPin) {
    plug(emu::ctap::profile_ctap21());
    auto entry = link("1234");
    ASSERT_TRUE(entry) << entry.error().full();
    EXPECT_EQ(progress.get(), "👆 Touch your key again (2 of 2): checking… [Emulated FIDO2 Key]");
    EXPECT_EQ(entry->name, "Blue key");
    EXPECT_EQ(base64_decode(entry->credId)->size(), emu::ctap::CREDENTIAL_ID_SIZE);
    EXPECT_EQ(base64_decode(entry->salt)->size(), 32u);
    EXPECT_EQ(base64_decode(entry->nonce)->size(), 12u);
    EXPECT_EQ(base64_decode(entry->tag)->size(), 16u);
    EXPECT_EQ(base64_decode(entry->wrapped)->size(), 32u);
    EXPECT_EQ(entry->created.size(), 19u);
    EXPECT_EQ(open(*entry, "1234"), std::string(PASSWORD) + " by Blue key");
    EXPECT_THAT(open(*entry, "4321"), ::testing::StartsWith("Wrong PIN."));
}

TEST_F(LinkKey, FingerprintAndNoneAttestation) {
    KeyProfile profile = emu::ctap::profile_fingerprint();
    profile.attestation = "none";
    profile.product = u"";
    plug(profile);
    auto entry = link("");
    ASSERT_TRUE(entry) << entry.error().full();
    EXPECT_EQ(progress.get(), "👆 Touch your key again (2 of 2): checking… []");
    EXPECT_EQ(open(*entry, ""), std::string(PASSWORD) + " by Blue key");
    EXPECT_EQ(open(*entry, "1234"), std::string(PASSWORD) + " by Blue key");
}

TEST_F(LinkKey, Failures) {
    plug(emu::ctap::profile_ctap20());
    EXPECT_THAT(link("").error().full(), ::testing::StartsWith("This key has no fingerprint set up. Use the PIN."));

    key->knobs().foreign_rp_id_hash = true;
    EXPECT_EQ(link("1234").error().full(), "The key didn't return a credential ID.");
    EXPECT_EQ(progress.get(), FIRST_PROMPT);
    key->knobs().foreign_rp_id_hash = false;

    key->knobs().omit_hmac_secret_output = true;
    EXPECT_EQ(link("1234").error().full(), "The key didn't return an hmac-secret.");
    key->knobs().omit_hmac_secret_output = false;

    key->knobs().next_status = 0x16;
    key->knobs().next_status_command = 0x01;
    EXPECT_EQ(link("1234").error().full(),
              "The key doesn't support the hmac-secret extension.\n\n"
              "(0x16 CTAP2_ERR_UNSUPPORTED_EXTENSION   Unsupported extension.)");
}

TEST_F(LinkKey, NoKeyOrTwoKeys) {
    EXPECT_EQ(link("1234").error().full(),
              "No security key found. Plug in your key.\n\n(Kelvaret must run as administrator.)");
    EXPECT_EQ(progress.get(), FIRST_PROMPT);
    KeyProfile a = emu::ctap::profile_ctap21(), b = emu::ctap::profile_ctap21();
    a.path = "emu-key-a";
    b.path = "emu-key-b";
    emu::ctap::SecurityKey::create(a, "1234")->plug();
    emu::ctap::SecurityKey::create(b, "1234")->plug();
    EXPECT_EQ(link("1234").error().full(), "More than one security key is connected. Leave only one plugged in.");
}

}  // namespace
}  // namespace kv
