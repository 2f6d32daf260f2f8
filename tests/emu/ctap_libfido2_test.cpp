// libfido2, the real client library, against the emulated key.
#include <fido.h>
#include <fido/es256.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "platform/emu/ctap/security_key.hpp"
#include "platform/platform.hpp"

namespace kv::emu::ctap {
namespace {

using namespace std::chrono_literals;

void* io_open(const char* path) { return platform::hid_open_path(path); }
void io_close(void* handle) { platform::hid_close(handle); }
int io_read(void* handle, unsigned char* buf, size_t len, int ms) {
    return platform::hid_read_timeout(handle, buf, len, ms);
}
int io_write(void* handle, const unsigned char* buf, size_t len) { return platform::hid_write(handle, buf, len); }

const char* const RP = "kelvaret.local";

struct Credential {
    int status = FIDO_ERR_INTERNAL;
    Bytes id;
    Bytes public_key;
    std::string fmt;
    Bytes rp_id_hash;
    bool self_attested = false;
};

struct Assertion {
    int status = FIDO_ERR_INTERNAL;
    Bytes hmac;
    std::size_t count = 0;
    bool signature_ok = false;
    std::vector<int> user_ids;
    Bytes second_hmac;
};

class Libfido2 : public ::testing::Test {
protected:
    void SetUp() override {
        Computer::instance().clear();
        fido_init(0);
    }
    void TearDown() override {
        close();
    }

    std::shared_ptr<SecurityKey> plug(KeyProfile profile, std::optional<std::string> pin) {
        key_ = SecurityKey::create(std::move(profile), std::move(pin));
        key_->knobs().touch_delay = 0ms;
        key_->plug();
        return key_;
    }

    fido_dev_t* open() {
        close();
        dev_ = fido_dev_new();
        static fido_dev_io_t io{io_open, io_close, io_read, io_write};
        EXPECT_EQ(fido_dev_set_io_functions(dev_, &io), FIDO_OK);
        EXPECT_EQ(fido_dev_open(dev_, key_->profile().path.c_str()), FIDO_OK);
        return dev_;
    }
    void close() {
        if (!dev_) return;
        fido_dev_close(dev_);
        fido_dev_free(&dev_);
    }

    Credential make_cred(const char* pin, bool uv = false, bool rk = false, unsigned char user = 7) {
        Credential out;
        fido_cred_t* c = fido_cred_new();
        unsigned char cdh[32] = {1};
        unsigned char user_id[16] = {user};
        fido_cred_set_type(c, COSE_ES256);
        fido_cred_set_clientdata_hash(c, cdh, sizeof cdh);
        fido_cred_set_rp(c, RP, "Kelvaret");
        fido_cred_set_user(c, user_id, sizeof user_id, "kelvaret", nullptr, nullptr);
        fido_cred_set_extensions(c, FIDO_EXT_HMAC_SECRET);
        fido_cred_set_rk(c, rk ? FIDO_OPT_TRUE : FIDO_OPT_FALSE);
        if (uv) fido_cred_set_uv(c, FIDO_OPT_TRUE);
        out.status = fido_dev_make_cred(dev_, c, pin);
        if (out.status == FIDO_OK) {
            out.id.assign(fido_cred_id_ptr(c), fido_cred_id_ptr(c) + fido_cred_id_len(c));
            out.public_key.assign(fido_cred_pubkey_ptr(c), fido_cred_pubkey_ptr(c) + fido_cred_pubkey_len(c));
            out.fmt = fido_cred_fmt(c) ? fido_cred_fmt(c) : "";
            const unsigned char* ad = fido_cred_authdata_raw_ptr(c);
            if (ad && fido_cred_authdata_raw_len(c) >= 32) out.rp_id_hash.assign(ad, ad + 32);
            out.self_attested = fido_cred_verify_self(c) == FIDO_OK;
        }
        fido_cred_free(&c);
        return out;
    }

    Assertion get_assert(const char* pin, const Credential& cred, const Bytes& salt, bool uv = false,
                         const std::vector<Bytes>& extra_ids = {}) {
        Assertion out;
        fido_assert_t* a = fido_assert_new();
        unsigned char cdh[32] = {2};
        fido_assert_set_clientdata_hash(a, cdh, sizeof cdh);
        fido_assert_set_rp(a, RP);
        if (!cred.id.empty()) fido_assert_allow_cred(a, cred.id.data(), cred.id.size());
        for (auto& id : extra_ids) fido_assert_allow_cred(a, id.data(), id.size());
        fido_assert_set_extensions(a, FIDO_EXT_HMAC_SECRET);
        fido_assert_set_hmac_salt(a, salt.data(), salt.size());
        fido_assert_set_up(a, FIDO_OPT_TRUE);
        if (uv) fido_assert_set_uv(a, FIDO_OPT_TRUE);
        out.status = fido_dev_get_assert(dev_, a, pin);
        if (out.status == FIDO_OK) {
            out.count = fido_assert_count(a);
            for (std::size_t i = 0; i < out.count; ++i)
                if (fido_assert_user_id_ptr(a, i)) out.user_ids.push_back(fido_assert_user_id_ptr(a, i)[0]);
            if (out.count > 1 && fido_assert_hmac_secret_ptr(a, 1))
                out.second_hmac.assign(fido_assert_hmac_secret_ptr(a, 1),
                                       fido_assert_hmac_secret_ptr(a, 1) + fido_assert_hmac_secret_len(a, 1));
            if (fido_assert_hmac_secret_ptr(a, 0))
                out.hmac.assign(fido_assert_hmac_secret_ptr(a, 0),
                                fido_assert_hmac_secret_ptr(a, 0) + fido_assert_hmac_secret_len(a, 0));
            es256_pk_t* pk = es256_pk_new();
            if (es256_pk_from_ptr(pk, cred.public_key.data(), cred.public_key.size()) == FIDO_OK)
                out.signature_ok = fido_assert_verify(a, 0, COSE_ES256, pk) == FIDO_OK;
            es256_pk_free(&pk);
        }
        fido_assert_free(&a);
        return out;
    }

    static KeyProfile ctap20() { return profile_ctap20(); }
    static KeyProfile ctap21() { return profile_ctap21(); }
    static KeyProfile fingerprint() { return profile_fingerprint(); }

    std::shared_ptr<SecurityKey> key_;
    fido_dev_t* dev_ = nullptr;
};

const Bytes SALT(32, 0x5A);

TEST_F(Libfido2, ReadsInfoAndRetryCount) {
    KeyProfile p = ctap21();
    p.firmware_version = 0x050102;
    plug(p, "1234");
    open();
    fido_cbor_info_t* info = fido_cbor_info_new();
    ASSERT_EQ(fido_dev_get_cbor_info(dev_, info), FIDO_OK);
    ASSERT_EQ(fido_cbor_info_versions_len(info), 2u);
    EXPECT_STREQ(fido_cbor_info_versions_ptr(info)[1], "FIDO_2_1");
    ASSERT_EQ(fido_cbor_info_extensions_len(info), 1u);
    EXPECT_STREQ(fido_cbor_info_extensions_ptr(info)[0], "hmac-secret");
    EXPECT_EQ(fido_cbor_info_fwversion(info), 0x050102u);
    EXPECT_EQ(fido_cbor_info_maxmsgsiz(info), 1200u);
    std::vector<std::pair<std::string, bool>> options;
    for (std::size_t i = 0; i < fido_cbor_info_options_len(info); ++i)
        options.emplace_back(fido_cbor_info_options_name_ptr(info)[i], fido_cbor_info_options_value_ptr(info)[i]);
    EXPECT_EQ(options, (std::vector<std::pair<std::string, bool>>{
                           {"rk", true}, {"up", true}, {"clientPin", true}, {"pinUvAuthToken", true}}));
    fido_cbor_info_free(&info);
    int retries = -1;
    EXPECT_EQ(fido_dev_get_retry_count(dev_, &retries), FIDO_OK);
    EXPECT_EQ(retries, 8);
}

TEST_F(Libfido2, HmacSecretWithPinIsStableAndDependsOnUserVerification) {
    for (auto profile : {ctap20(), ctap21()}) {
        Computer::instance().clear();
        plug(profile, "1234");
        open();
        Credential cred = make_cred("1234");
        ASSERT_EQ(cred.status, FIDO_OK) << fido_strerr(cred.status);
        EXPECT_EQ(cred.id.size(), CREDENTIAL_ID_SIZE);
        EXPECT_EQ(cred.fmt, "packed");
        EXPECT_TRUE(cred.self_attested);
        unsigned char rp_hash[32];
        SHA256(reinterpret_cast<const unsigned char*>(RP), std::strlen(RP), rp_hash);
        EXPECT_EQ(cred.rp_id_hash, Bytes(rp_hash, rp_hash + 32));
        auto mc = key_->requests().back();
        EXPECT_TRUE(mc.pin_uv_auth_param);
        EXPECT_EQ(mc.rk, false);
        EXPECT_TRUE(mc.hmac_secret);
        EXPECT_EQ(mc.pin_uv_auth_protocol, profile.pin_uv_auth_protocols.front());

        Assertion first = get_assert("1234", cred, SALT);
        ASSERT_EQ(first.status, FIDO_OK) << fido_strerr(first.status);
        EXPECT_EQ(first.hmac.size(), 32u);
        EXPECT_TRUE(first.signature_ok);
        close();
        open();  // a new session: new key agreement, same output
        Assertion again = get_assert("1234", cred, SALT);
        ASSERT_EQ(again.status, FIDO_OK);
        EXPECT_EQ(again.hmac, first.hmac);
        Assertion other_salt = get_assert("1234", cred, Bytes(32, 0x11));
        EXPECT_NE(other_salt.hmac, first.hmac);
        Assertion without_uv = get_assert(nullptr, cred, SALT);
        ASSERT_EQ(without_uv.status, FIDO_OK);
        EXPECT_EQ(without_uv.hmac.size(), 32u);
        EXPECT_NE(without_uv.hmac, first.hmac);
    }
}

TEST_F(Libfido2, WrongPinsBlockUntilReplugAndThenForGood) {
    plug(ctap21(), "1234");
    open();
    Credential cred = make_cred("1234");
    ASSERT_EQ(cred.status, FIDO_OK);
    std::vector<int> seen;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3 && seen.size() < 8; ++i) seen.push_back(get_assert("0000", cred, SALT).status);
        close();
        key_->unplug();
        key_->plug();
        open();
    }
    EXPECT_EQ(seen, (std::vector<int>{FIDO_ERR_PIN_INVALID, FIDO_ERR_PIN_INVALID, FIDO_ERR_PIN_AUTH_BLOCKED,
                                      FIDO_ERR_PIN_INVALID, FIDO_ERR_PIN_INVALID, FIDO_ERR_PIN_AUTH_BLOCKED,
                                      FIDO_ERR_PIN_INVALID, FIDO_ERR_PIN_BLOCKED}));
    int retries = -1;
    EXPECT_EQ(fido_dev_get_retry_count(dev_, &retries), FIDO_OK);
    EXPECT_EQ(retries, 0);
    EXPECT_EQ(get_assert("1234", cred, SALT).status, FIDO_ERR_PIN_BLOCKED);
}

TEST_F(Libfido2, RightPinResetsTheRetryCounter) {
    plug(ctap20(), "1234");
    open();
    Credential cred = make_cred("1234");
    ASSERT_EQ(cred.status, FIDO_OK);
    EXPECT_EQ(get_assert("9999", cred, SALT).status, FIDO_ERR_PIN_INVALID);
    int retries = -1;
    fido_dev_get_retry_count(dev_, &retries);
    EXPECT_EQ(retries, 7);
    EXPECT_EQ(get_assert("1234", cred, SALT).status, FIDO_OK);
    fido_dev_get_retry_count(dev_, &retries);
    EXPECT_EQ(retries, 8);
}

TEST_F(Libfido2, KeyWithoutPinAnswersPinNotSet) {
    KeyProfile p = ctap21();
    plug(p, std::nullopt);
    open();
    EXPECT_EQ(make_cred("1234").status, FIDO_ERR_PIN_NOT_SET);
    EXPECT_EQ(key_->requests().back().status, 0x35);
}

TEST_F(Libfido2, SetAndChangePin) {
    for (auto profile : {ctap20(), ctap21()}) {
        Computer::instance().clear();
        plug(profile, std::nullopt);
        open();
        EXPECT_EQ(fido_dev_set_pin(dev_, "12", nullptr), FIDO_ERR_PIN_POLICY_VIOLATION);
        ASSERT_EQ(fido_dev_set_pin(dev_, "5678", nullptr), FIDO_OK);
        EXPECT_EQ(fido_dev_set_pin(dev_, "5678", nullptr), FIDO_ERR_NOT_ALLOWED);  // already set
        ASSERT_EQ(key_->state().pin, (Bytes{'5', '6', '7', '8'}));
        Credential cred = make_cred("5678");
        ASSERT_EQ(cred.status, FIDO_OK);
        EXPECT_EQ(fido_dev_set_pin(dev_, "abcdef", "0000"), FIDO_ERR_PIN_INVALID);
        ASSERT_EQ(fido_dev_set_pin(dev_, "abcdef", "5678"), FIDO_OK);
        EXPECT_EQ(get_assert("5678", cred, SALT).status, FIDO_ERR_PIN_INVALID);
        EXPECT_EQ(get_assert("abcdef", cred, SALT).status, FIDO_OK);
    }
}

TEST_F(Libfido2, EmptyPinOnCtap20SendsUvAndNoPinUvAuthParam) {
    plug(ctap20(), "1234");
    open();
    EXPECT_EQ(make_cred(nullptr, true).status, FIDO_ERR_UNSUPPORTED_OPTION);
    auto mc = key_->requests().back();
    EXPECT_EQ(mc.command, 0x01);
    EXPECT_EQ(mc.uv, true);
    EXPECT_FALSE(mc.pin_uv_auth_param);
    EXPECT_EQ(mc.status, 0x2B);
}

TEST_F(Libfido2, FingerprintKeyGivesATokenByUserVerification) {
    plug(fingerprint(), "1234");
    open();
    Credential cred = make_cred(nullptr, true);
    ASSERT_EQ(cred.status, FIDO_OK) << fido_strerr(cred.status);
    auto log = key_->requests();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].subcommand, 0x06);
    EXPECT_TRUE(log.back().pin_uv_auth_param);
    Assertion by_finger = get_assert(nullptr, cred, SALT, true);
    ASSERT_EQ(by_finger.status, FIDO_OK) << fido_strerr(by_finger.status);
    Assertion by_pin = get_assert("1234", cred, SALT);
    ASSERT_EQ(by_pin.status, FIDO_OK);
    EXPECT_EQ(by_finger.hmac, by_pin.hmac);  // both verified the user

    key_->knobs().fingerprint = Fingerprint::mismatch;
    std::vector<int> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(get_assert(nullptr, cred, SALT, true).status);
    EXPECT_EQ(seen, (std::vector<int>{FIDO_ERR_UV_INVALID, FIDO_ERR_UV_INVALID, FIDO_ERR_UV_INVALID,
                                      FIDO_ERR_UV_INVALID, FIDO_ERR_UV_BLOCKED}));
    EXPECT_EQ(get_assert(nullptr, cred, SALT, true).status, FIDO_ERR_UV_BLOCKED);
}

TEST_F(Libfido2, CredentialsOfAnotherKeyAreNotFoundAndSeveralMatchesAreCounted) {
    plug(ctap21(), "1234");
    open();
    Credential mine = make_cred("1234");
    Credential second = make_cred("1234");
    ASSERT_EQ(second.status, FIDO_OK);
    Assertion both = get_assert("1234", mine, SALT, false, {second.id});
    ASSERT_EQ(both.status, FIDO_OK);
    EXPECT_EQ(both.count, 2u);

    Credential foreign = mine;
    foreign.id[20] ^= 1;  // no longer opens under this key's secret
    EXPECT_EQ(get_assert("1234", foreign, SALT).status, FIDO_ERR_NO_CREDENTIALS);
    auto other = SecurityKey::create(ctap21(), "1234");
    close();
    key_->unplug();
    key_ = other;
    key_->knobs().touch_delay = 0ms;
    key_->plug();
    open();
    EXPECT_EQ(get_assert("1234", mine, SALT).status, FIDO_ERR_NO_CREDENTIALS);
}

TEST_F(Libfido2, ResidentCredentialsAnswerWithoutAllowListAndTwoSaltsGiveTwoOutputs) {
    plug(ctap21(), "1234");
    open();
    Credential older = make_cred("1234", false, true, 1);
    Credential newer = make_cred("1234", false, true, 2);
    ASSERT_EQ(newer.status, FIDO_OK);
    EXPECT_EQ(key_->requests().back().rk, true);
    Assertion all = get_assert("1234", Credential{}, SALT);
    ASSERT_EQ(all.status, FIDO_OK) << fido_strerr(all.status);
    EXPECT_EQ(all.count, 2u);
    EXPECT_EQ(all.user_ids, (std::vector<int>{2, 1}));
    EXPECT_EQ(all.second_hmac, get_assert("1234", older, SALT).hmac);  // from getNextAssertion

    Bytes two_salts = SALT;
    two_salts.insert(two_salts.end(), 32, 0x33);
    Assertion both = get_assert("1234", older, two_salts);
    ASSERT_EQ(both.status, FIDO_OK);
    ASSERT_EQ(both.hmac.size(), 64u);
    EXPECT_EQ(Bytes(both.hmac.begin(), both.hmac.begin() + 32), get_assert("1234", older, SALT).hmac);
    EXPECT_EQ(Bytes(both.hmac.begin() + 32, both.hmac.end()), get_assert("1234", older, Bytes(32, 0x33)).hmac);
}

TEST_F(Libfido2, InjectedFaultsReachTheClient) {
    plug(ctap21(), "1234");
    open();
    Credential cred = make_cred("1234");
    ASSERT_EQ(cred.status, FIDO_OK);
    for (std::uint8_t code : {0x27, 0x2E, 0x2F, 0x3A, 0x3C, 0x16}) {
        key_->knobs().next_status = code;
        key_->knobs().next_status_command = 0x02;  // not the key agreement before it
        EXPECT_EQ(get_assert(nullptr, cred, SALT).status, code);
        EXPECT_EQ(key_->requests().back().status, code);
    }
    key_->knobs().omit_hmac_secret_output = true;
    Assertion bare = get_assert("1234", cred, SALT);
    EXPECT_EQ(bare.status, FIDO_OK);
    EXPECT_TRUE(bare.hmac.empty());
    key_->knobs().omit_hmac_secret_output = false;

    // libfido2 passes the answer on; noticing the other relying party is the caller's work.
    key_->knobs().foreign_rp_id_hash = true;
    Credential odd = make_cred("1234");
    key_->knobs().foreign_rp_id_hash = false;
    ASSERT_EQ(odd.status, FIDO_OK);
    unsigned char rp_hash[32];
    SHA256(reinterpret_cast<const unsigned char*>(RP), std::strlen(RP), rp_hash);
    EXPECT_EQ(odd.rp_id_hash.size(), 32u);
    EXPECT_NE(odd.rp_id_hash, Bytes(rp_hash, rp_hash + 32));

    key_->knobs().touch = Touch::denied;
    EXPECT_EQ(get_assert("1234", cred, SALT).status, FIDO_ERR_OPERATION_DENIED);
    key_->knobs().touch = Touch::never;
    key_->knobs().touch_timeout = 150ms;
    EXPECT_EQ(get_assert("1234", cred, SALT).status, FIDO_ERR_USER_ACTION_TIMEOUT);
    key_->knobs().touch = Touch::after_delay;

    key_->knobs().unplug_after_response = true;
    // Gone after the key agreement: the next request cannot be sent.
    EXPECT_EQ(get_assert("1234", cred, SALT).status, FIDO_ERR_TX);
    EXPECT_FALSE(key_->plugged());
}

TEST_F(Libfido2, NoneAttestationAndStateSurviveARestartFromTheStateFile) {
    auto file = std::filesystem::temp_directory_path() / ("kv-ctap-" + std::to_string(std::random_device{}())) / "key.txt";
    std::filesystem::remove_all(file.parent_path());
    KeyProfile p = ctap21();
    p.attestation = "none";
    key_ = SecurityKey::load(file, p, "4321");
    key_->knobs().touch_delay = 0ms;
    key_->plug();
    open();
    Credential cred = make_cred("4321");
    ASSERT_EQ(cred.status, FIDO_OK);
    EXPECT_EQ(cred.fmt, "none");
    EXPECT_EQ(get_assert("0000", cred, SALT).status, FIDO_ERR_PIN_INVALID);
    Assertion before = get_assert("4321", cred, SALT);
    EXPECT_EQ(get_assert("0000", cred, SALT).status, FIDO_ERR_PIN_INVALID);
    close();
    key_->unplug();

    key_ = SecurityKey::load(file, ctap20(), std::nullopt);  // the file wins over the defaults
    key_->knobs().touch_delay = 0ms;
    key_->plug();
    open();
    int retries = -1;
    fido_dev_get_retry_count(dev_, &retries);
    EXPECT_EQ(retries, 7);
    Assertion after = get_assert("4321", cred, SALT);
    ASSERT_EQ(after.status, FIDO_OK);
    EXPECT_EQ(after.hmac, before.hmac);
    EXPECT_EQ(key_->profile().attestation, "none");
    std::filesystem::remove_all(file.parent_path());
}

}  // namespace
}  // namespace kv::emu::ctap
