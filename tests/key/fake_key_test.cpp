// The security-key operations through libfido2 against a minimal CTAPHID
// device: the one-key rule, the client's local failures, key statuses and the
// requests' wire shape up to the first refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <deque>
#include <functional>

#include "key/fido_device.hpp"
#include "key/security_key.hpp"
#include "platform/emu/computer.hpp"
#include "tasks/records.hpp"

namespace kv {
namespace {

constexpr std::uint8_t CMD_INIT = 0x86, CMD_CBOR = 0x90, CMD_ERROR = 0xBF;

// Answers CTAPHID INIT and getInfo (a CTAP 2.0 key with PIN protocol 1 and
// hmac-secret); every other CTAP2 command goes to `handler`.
class FakeKey : public emu::HidEndpoint {
public:
    FakeKey(std::string path, std::u16string product, std::uint16_t usage_page = 0xF1D0)
        : path_(std::move(path)), product_(std::move(product)), usage_page_(usage_page) {}

    platform::HidDeviceInfo info() const override {
        platform::HidDeviceInfo i;
        i.path = path_;
        i.product = product_;
        i.usage_page = usage_page_;
        i.usage = 1;
        return i;
    }
    bool write_report(const std::uint8_t* r) override {
        if (silent) return true;
        if (r[4] & 0x80) {
            cid_ = {r[0], r[1], r[2], r[3]};
            cmd_ = r[4];
            need_ = std::size_t(r[5]) << 8 | r[6];
            msg_.assign(r + 7, r + 7 + std::min<std::size_t>(need_, 57));
        } else {
            msg_.insert(msg_.end(), r + 5, r + 5 + std::min<std::size_t>(need_ - msg_.size(), 59));
        }
        if (msg_.size() == need_) dispatch();
        return true;
    }
    int read_report(std::uint8_t* out, int) override {
        if (out_.empty()) return 0;
        std::copy(out_.front().begin(), out_.front().end(), out);
        out_.pop_front();
        return 64;
    }

    bool silent = false;
    std::vector<std::string> versions = {"FIDO_2_0"};
    std::vector<std::pair<std::string, bool>> options;
    std::uint32_t firmware = 0;
    std::function<Bytes(const Bytes& request)> handler = [](const Bytes&) { return Bytes{0x2E}; };
    std::vector<Bytes> requests;  // CTAP2 commands after getInfo

private:
    void dispatch() {
        if (cmd_ == CMD_INIT) {
            Bytes answer(msg_.begin(), msg_.end());
            answer.insert(answer.end(), {0x01, 0x02, 0x03, 0x04, 2, 1, 0, 0, 0x04});
            send(CMD_INIT, answer);
        } else if (cmd_ == CMD_CBOR && !msg_.empty() && msg_[0] == 0x04) {
            send(CMD_CBOR, get_info());
        } else if (cmd_ == CMD_CBOR) {
            requests.push_back(msg_);
            send(CMD_CBOR, handler(msg_));
        } else {
            send(CMD_ERROR, {0x01});
        }
    }
    Bytes get_info() const {
        cbor_item_t* map = cbor_new_definite_map(6);
        auto texts = [](const std::vector<std::string>& items) {
            cbor_item_t* a = cbor_new_definite_array(items.size());
            for (const auto& s : items) cbor_array_push(a, cbor_move(cbor_build_string(s.c_str())));
            return a;
        };
        auto add = [&](int key, cbor_item_t* value) {
            cbor_map_add(map, {cbor_move(cbor_build_uint8(std::uint8_t(key))), cbor_move(value)});
        };
        add(1, texts(versions));
        add(2, texts({"credProtect", "hmac-secret"}));
        const std::uint8_t aaguid[16] = {};
        add(3, cbor_build_bytestring(aaguid, sizeof aaguid));
        if (!options.empty()) {
            cbor_item_t* o = cbor_new_definite_map(options.size());
            for (const auto& [name, value] : options)
                cbor_map_add(o, {cbor_move(cbor_build_string(name.c_str())), cbor_move(cbor_build_bool(value))});
            add(4, o);
        }
        cbor_item_t* protocols = cbor_new_definite_array(1);
        cbor_array_push(protocols, cbor_move(cbor_build_uint8(1)));
        add(6, protocols);
        if (firmware) add(14, cbor_build_uint32(firmware));
        unsigned char* buffer = nullptr;
        std::size_t size = 0;
        const std::size_t length = cbor_serialize_alloc(map, &buffer, &size);
        cbor_decref(&map);
        Bytes b{0x00};
        b.insert(b.end(), buffer, buffer + length);
        std::free(buffer);
        return b;
    }
    void send(std::uint8_t cmd, const Bytes& payload) {
        std::array<std::uint8_t, 64> p{};
        std::copy(cid_.begin(), cid_.end(), p.begin());
        p[4] = cmd;
        p[5] = std::uint8_t(payload.size() >> 8);
        p[6] = std::uint8_t(payload.size());
        std::size_t done = std::min<std::size_t>(payload.size(), 57);
        std::copy_n(payload.begin(), done, p.begin() + 7);
        out_.push_back(p);
        for (std::uint8_t seq = 0; done < payload.size(); ++seq) {
            p.fill(0);
            std::copy(cid_.begin(), cid_.end(), p.begin());
            p[4] = seq;
            const std::size_t n = std::min<std::size_t>(payload.size() - done, 59);
            std::copy_n(payload.begin() + done, n, p.begin() + 5);
            done += n;
            out_.push_back(p);
        }
    }

    std::string path_;
    std::u16string product_;
    std::uint16_t usage_page_;
    std::array<std::uint8_t, 4> cid_{};
    std::uint8_t cmd_ = 0;
    std::size_t need_ = 0;
    Bytes msg_;
    std::deque<std::array<std::uint8_t, 64>> out_;
};

// A clientPIN getKeyAgreement answer with a fresh P-256 key.
Bytes key_agreement_answer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    std::uint8_t x[32], y[32];
    BIGNUM *bx = nullptr, *by = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &bx);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &by);
    BN_bn2binpad(bx, x, 32);
    BN_bn2binpad(by, y, 32);
    BN_free(bx);
    BN_free(by);
    EVP_PKEY_free(key);
    // {1: {1: 2, 3: -25, -1: 1, -2: x, -3: y}}
    Bytes b = {0x00, 0xA1, 0x01, 0xA5, 0x01, 0x02, 0x03, 0x38, 0x18, 0x20, 0x01, 0x21, 0x58, 0x20};
    b.insert(b.end(), x, x + 32);
    b.insert(b.end(), {0x22, 0x58, 0x20});
    b.insert(b.end(), y, y + 32);
    return b;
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
    key->handler = [](const Bytes& req) { return req[0] == 0x06 ? key_agreement_answer() : Bytes{0x2E}; };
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
    key->handler = [](const Bytes& req) {
        return req[0] == 0x06 && req[5] == 0x02 ? key_agreement_answer() : Bytes{0x3F};
    };
    EXPECT_EQ(hmac_text(""),
              "Fingerprint not recognized. Try again.\n\n(0x3F CTAP2_ERR_UV_INVALID   User verification failed.)");
    ASSERT_EQ(key->requests.size(), 2u);
    EXPECT_EQ(key->requests[1][0], 0x06);
    EXPECT_EQ(key->requests[1][5], 0x06);  // getPinUvAuthTokenUsingUvWithPermissions
}

TEST_F(FakeKeyTest, PinRefusedByTheKeyIsTranslated) {
    auto key = plug();
    // clientPIN {1: protocol, 2: subcommand}: getKeyAgreement is subcommand 2.
    key->handler = [](const Bytes& req) {
        return req[0] == 0x06 && req.size() > 5 && req[5] == 0x02 ? key_agreement_answer() : Bytes{0x31};
    };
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
    // clientPIN getPINRetries (subcommand 1) answers {3: 5}.
    key->handler = [](const Bytes& req) {
        return req[0] == 0x06 && req[5] == 0x01 ? Bytes{0x00, 0xA1, 0x03, 0x05} : Bytes{0x2B};
    };
    auto info = get_key_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->firmware_version, 0u);
    EXPECT_EQ(info->pin_retries, 5);
    EXPECT_EQ(get_pin_retries().value(), 5);

    // A refusal leaves the counter empty and the rest of the answer intact.
    key->handler = [](const Bytes&) { return Bytes{0x2B}; };
    info = get_key_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pin_retries, std::nullopt);
    EXPECT_EQ(get_pin_retries().error().full(),
              "This key has no fingerprint set up. Use the PIN.\n\n"
              "(0x2B CTAP2_ERR_UNSUPPORTED_OPTION   Unsupported option.)");
}

}  // namespace
}  // namespace kv
