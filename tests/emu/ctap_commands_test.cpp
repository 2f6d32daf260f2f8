// CTAP2 requests a well-behaved client never sends, answered the way the protocol asks.
#include <gtest/gtest.h>

#include "emu/ctap_hid_client.hpp"
#include "platform/emu/ctap/cbor.hpp"
#include "platform/emu/ctap/security_key.hpp"

namespace kv::emu::ctap {
namespace {

using namespace std::chrono_literals;
using testing::HidClient;

Bytes request(std::uint8_t command, Cbor params) {
    Bytes out{command};
    Bytes body = cbor_encode(params.get());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct McParts {
    bool with_rp = true, with_es256 = true;
    int pin_uv_auth_param_length = -1;  // -1: none sent
    std::optional<bool> uv, up;
};

Bytes make_credential(const McParts& parts) {
    MapBuilder m;
    m.put(1, cb_bytes(Bytes(32, 1)));
    if (parts.with_rp) {
        MapBuilder rp;
        rp.put("id", cb_text("kelvaret.local"));
        m.put(2, rp.build());
    }
    MapBuilder user;
    user.put("id", cb_bytes(Bytes{1, 2, 3}));
    m.put(3, user.build());
    MapBuilder alg;
    alg.put("alg", cb_int(parts.with_es256 ? -7 : -8)).put("type", cb_text("public-key"));
    std::vector<Cbor> algs;
    algs.push_back(alg.build());
    m.put(4, cb_array(std::move(algs)));
    MapBuilder options;
    if (parts.uv) options.put("uv", cb_bool(*parts.uv));
    if (parts.up) options.put("up", cb_bool(*parts.up));
    if (!options.empty()) m.put(7, options.build());
    if (parts.pin_uv_auth_param_length >= 0)
        m.put(8, cb_bytes(Bytes(std::size_t(parts.pin_uv_auth_param_length), 9))).put(9, cb_int(2));
    return request(0x01, m.build());
}

class CtapCommands : public ::testing::Test {
protected:
    void SetUp() override {
        Computer::instance().clear();
        platform::set_clock(&clock_);
    }
    void TearDown() override { platform::set_clock(nullptr); }

    Bytes ask(KeyProfile profile, std::optional<std::string> pin, const Bytes& req) {
        Computer::instance().clear();
        auto key = SecurityKey::create(std::move(profile), std::move(pin));
        key->plug();
        HidClient hid(key->profile().path);
        return hid.cbor(hid.init(), req).value_or(Bytes{});
    }

    testing::FakeClock clock_;
};

TEST_F(CtapCommands, MakeCredentialRefusals) {
    KeyProfile fingerprint;
    fingerprint.builtin_uv = true;
    struct Case {
        const char* what;
        McParts parts;
        std::optional<std::string> pin;
        std::uint8_t status;
    };
    const Case cases[] = {
        {"no rp", {.with_rp = false}, "1234", 0x14},
        {"no ES256", {.with_es256 = false}, "1234", 0x26},
        {"neither PIN nor UV on a key with a PIN", {}, "1234", 0x36},
        {"up false", {.up = false}, std::nullopt, 0x2C},
        {"uv without a sensor on a CTAP 2.1 key", {.uv = true}, "1234", 0x2C},
        {"token never obtained", {.pin_uv_auth_param_length = 32}, "1234", 0x33},
        {"empty pinUvAuthParam with a PIN", {.pin_uv_auth_param_length = 0}, "1234", 0x31},
        {"empty pinUvAuthParam without a PIN", {.pin_uv_auth_param_length = 0}, std::nullopt, 0x35},
    };
    for (const Case& c : cases) EXPECT_EQ(ask({}, c.pin, make_credential(c.parts)), Bytes{c.status}) << c.what;
}

TEST_F(CtapCommands, AKeyWithoutPinAndUvMakesCredentialsAfterATouch) {
    Bytes answer = ask({}, std::nullopt, make_credential({}));
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], 0x00);
    Cbor map = cbor_parse(View(answer).subspan(1));
    ASSERT_TRUE(map);
    EXPECT_EQ(as_text(map_get(map.get(), 1)), "packed");
    auto auth = as_bytes(map_get(map.get(), 2));
    ASSERT_TRUE(auth);
    ASSERT_GT(auth->size(), 37u + 16 + 2);
    EXPECT_EQ((*auth)[32], 0x41);  // UP and AT; no UV, no extension asked
    std::size_t id_length = std::size_t((*auth)[53]) << 8 | (*auth)[54];
    EXPECT_EQ(id_length, CREDENTIAL_ID_SIZE);
}

TEST_F(CtapCommands, FingerprintNotEnrolledShowsInGetInfoAndRefusesUv) {
    KeyProfile p;
    p.builtin_uv = true;
    p.options = {{"uv", true}, {"bioEnroll", true}};
    auto key = std::make_shared<SecurityKey>(p, KeyState{.fingerprint_enrolled = false});
    key->plug();
    HidClient hid(p.path);
    std::uint32_t cid = hid.init();
    auto info = hid.cbor(cid, {0x04});
    ASSERT_TRUE(info);
    Cbor map = cbor_parse(View(*info).subspan(1));
    const cbor_item_t* options = map_get(map.get(), 4);
    EXPECT_EQ(as_bool(map_get(options, "uv")), false);
    EXPECT_EQ(as_bool(map_get(options, "bioEnroll")), false);
    EXPECT_EQ(hid.cbor(cid, make_credential({.uv = true})), Bytes{0x2C});
}

TEST_F(CtapCommands, UvOptionOnAFingerprintKeyVerifiesByTheSensor) {
    struct Case {
        Fingerprint finger;
        int uv_retries_before;
        std::uint8_t status;
        int uv_retries_after;
    };
    for (const Case& c : {Case{Fingerprint::match, 3, 0x00, 5}, Case{Fingerprint::mismatch, 5, 0x3F, 4},
                          Case{Fingerprint::mismatch, 1, 0x3C, 0}, Case{Fingerprint::match, 0, 0x3C, 0}}) {
        Computer::instance().clear();
        auto key = std::make_shared<SecurityKey>(profile_fingerprint(), KeyState{.pin = Bytes{'1', '2', '3', '4'},
                                                                                  .uv_retries = c.uv_retries_before});
        key->knobs().fingerprint = c.finger;
        key->plug();
        HidClient hid(key->profile().path);
        auto answer = hid.cbor(hid.init(), make_credential({.uv = true}));
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)[0], c.status);
        EXPECT_EQ(key->state().uv_retries, c.uv_retries_after);
        if (c.status == 0x00) {
            Cbor map = cbor_parse(View(*answer).subspan(1));
            auto auth = as_bytes(map_get(map.get(), 2));
            ASSERT_TRUE(auth);
            EXPECT_EQ((*auth)[32], 0x45);  // UP, UV, AT
        }
    }
}

TEST_F(CtapCommands, MalformedRequests) {
    EXPECT_EQ(ask({}, "1234", {0x04, 0xFF}), Bytes{0x12});         // not CBOR
    EXPECT_EQ(ask({}, "1234", {0x01, 0x80}), Bytes{0x11});         // an array, not a map
    EXPECT_EQ(ask({}, "1234", {0x42}), Bytes{0x01});               // no such command
    EXPECT_EQ(ask({}, "1234", {0x08}), Bytes{0x30});               // getNextAssertion with nothing left
    EXPECT_EQ(ask({}, "1234", request(0x06, MapBuilder().put(1, cb_int(2)).put(2, cb_int(0x33)).build())),
              Bytes{0x3E});
    EXPECT_EQ(ask({}, "1234", request(0x06, MapBuilder().put(1, cb_int(3)).put(2, cb_int(2)).build())),
              Bytes{0x02});
}

TEST_F(CtapCommands, AMessageWhoseContinuationNeverComesTimesOut) {
    auto key = SecurityKey::create({}, "1234");
    key->plug();
    HidClient hid(key->profile().path);
    std::uint32_t cid = hid.init();
    std::array<std::uint8_t, 64> r{};
    HidClient::put_cid(r, cid);
    r[4] = 0x90;
    r[6] = 100;
    hid.write_raw(r);
    auto f = hid.receive(5000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, 0x3F);
    EXPECT_EQ(f->data, Bytes{0x05});
    EXPECT_EQ(hid.cbor(cid, {0x04}).value_or(Bytes{0xFF})[0], 0x00);  // the channel works again
}

}  // namespace
}  // namespace kv::emu::ctap
