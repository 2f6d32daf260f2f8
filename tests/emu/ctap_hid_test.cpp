#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "emu/ctap_hid_client.hpp"
#include "platform/emu/ctap/security_key.hpp"
#include "support/test_data.hpp"

namespace kv::emu::ctap {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::HidClient;

class CtapHid : public ::testing::Test {
protected:
    void SetUp() override {
        Computer::instance().clear();
        platform::set_clock(&clock_);
    }
    void TearDown() override { platform::set_clock(nullptr); }

    std::shared_ptr<SecurityKey> plug(KeyProfile profile = {}, std::optional<std::string> pin = "1234") {
        auto key = SecurityKey::create(std::move(profile), std::move(pin));
        key->plug();
        return key;
    }

    testing::FakeClock clock_;
};

TEST_F(CtapHid, InitEchoesTheNonceAndHandsOutChannels) {
    struct Case {
        std::vector<std::string> versions;
        std::uint8_t capabilities;
    };
    for (const Case& c : {Case{{"FIDO_2_0", "FIDO_2_1"}, 0x0D}, Case{{"U2F_V2", "FIDO_2_0"}, 0x05}}) {
        Computer::instance().clear();
        KeyProfile p;
        p.versions = c.versions;
        p.device_version = {5, 4, 3};
        auto key = plug(p);
        HidClient hid(p.path);
        hid.send(0xFFFFFFFF, 0x06, {9, 8, 7, 6, 5, 4, 3, 2});
        auto f = hid.receive();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->cid, 0xFFFFFFFFu);
        EXPECT_EQ(f->cmd, 0x06);
        ASSERT_EQ(f->data.size(), 17u);
        EXPECT_EQ(Bytes(f->data.begin(), f->data.begin() + 8), (Bytes{9, 8, 7, 6, 5, 4, 3, 2}));
        EXPECT_EQ(Bytes(f->data.begin() + 12, f->data.end()), (Bytes{2, 5, 4, 3, c.capabilities}));
        std::uint32_t first = hid.init(), second = hid.init();
        EXPECT_NE(first, 0u);
        EXPECT_NE(first, 0xFFFFFFFFu);
        EXPECT_NE(first, second);
    }
}

TEST_F(CtapHid, PingEchoesAMessageThatSpansContinuationPackets) {
    auto key = plug();
    HidClient hid(key->profile().path);
    std::uint32_t cid = hid.init();
    Bytes payload(300);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 7);
    hid.send(cid, 0x01, payload);
    auto f = hid.receive();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cid, cid);
    EXPECT_EQ(f->cmd, 0x01);
    EXPECT_EQ(f->data, payload);
}

TEST_F(CtapHid, FramingFaultsAnswerWithCtaphidErrors) {
    auto key = plug();
    HidClient hid(key->profile().path);
    std::uint32_t cid = hid.init();
    auto error_of = [&](auto&& act) -> int {
        act();
        auto f = hid.receive(50);
        if (!f || f->cmd != 0x3F || f->data.size() != 1) return -1;
        return f->data[0];
    };
    EXPECT_EQ(error_of([&] { hid.send(0x12345678, 0x10, {0x04}); }), 0x0B);  // never allocated
    EXPECT_EQ(error_of([&] { hid.send(0xFFFFFFFF, 0x10, {0x04}); }), 0x0B);  // only INIT on broadcast
    EXPECT_EQ(error_of([&] { hid.send(0xFFFFFFFF, 0x06, {1, 2, 3}); }), 0x03);
    EXPECT_EQ(error_of([&] { hid.send(cid, 0x55, {}); }), 0x01);
    EXPECT_EQ(error_of([&] { hid.send(cid, 0x10, {}); }), 0x03);
    EXPECT_EQ(error_of([&] {
                  std::array<std::uint8_t, 64> r{};
                  HidClient::put_cid(r, cid);
                  r[4] = 0x81;
                  r[5] = 0xFF;  // 65280 bytes: more than 129 reports carry
                  r[6] = 0x00;
                  hid.write_raw(r);
              }),
              0x03);
    EXPECT_EQ(error_of([&] {
                  std::array<std::uint8_t, 64> r{};
                  HidClient::put_cid(r, cid);
                  r[4] = 0x81;
                  r[6] = 100;
                  hid.write_raw(r);
                  r[4] = 1;  // sequence 0 expected
                  hid.write_raw(r);
              }),
              0x04);
}

TEST_F(CtapHid, WaitingForTouchSendsUpNeededKeepalivesAndBusiesOtherChannels) {
    KeyProfile p;
    auto key = plug(p);
    key->knobs().touch_delay = 350ms;
    HidClient hid(p.path);
    std::uint32_t cid = hid.init(), other = hid.init();
    hid.send(cid, 0x10, {0x0B});  // authenticatorSelection waits for a touch
    auto ka = hid.receive();
    ASSERT_TRUE(ka);
    EXPECT_EQ(ka->cmd, 0x3B);
    EXPECT_EQ(ka->data, Bytes{2});
    hid.send(other, 0x01, {1, 2});
    int keepalives = 1;
    bool busy_seen = false;
    for (;;) {
        auto f = hid.receive();
        ASSERT_TRUE(f);
        if (f->cmd == 0x3B) {
            EXPECT_EQ(f->cid, cid);
            ++keepalives;
            continue;
        }
        if (f->cmd == 0x3F) {
            EXPECT_EQ(f->cid, other);
            EXPECT_EQ(f->data, Bytes{0x06});
            busy_seen = true;
            continue;
        }
        EXPECT_EQ(f->cmd, 0x10);
        EXPECT_EQ(f->data, Bytes{0x00});
        break;
    }
    EXPECT_TRUE(busy_seen);
    EXPECT_EQ(keepalives, 4);  // at 0, 100, 200 and 300 ms
}

TEST_F(CtapHid, UserBehaviourDecidesTheStatusOfARequestThatWaitsForATouch) {
    struct Case {
        Touch touch;
        bool cancel;
        std::uint8_t status;
    };
    for (const Case& c : {Case{Touch::after_delay, false, 0x00}, Case{Touch::never, false, 0x2F},
                          Case{Touch::denied, false, 0x27}, Case{Touch::never, true, 0x2D}}) {
        Computer::instance().clear();
        auto key = plug();
        key->knobs().touch = c.touch;
        key->knobs().touch_timeout = 2000ms;
        HidClient hid(key->profile().path);
        std::uint32_t cid = hid.init();
        hid.send(cid, 0x10, {0x0B});
        if (c.cancel) hid.send(cid, 0x11, {});
        Bytes status;
        for (;;) {
            auto f = hid.receive();
            ASSERT_TRUE(f);
            if (f->cmd == 0x3B) continue;
            status = f->data;
            break;
        }
        EXPECT_EQ(status, Bytes{c.status});
        EXPECT_EQ(key->requests().back().status, c.status);
    }
}

TEST_F(CtapHid, UnplugAfterAnAnswerMakesReadsFail) {
    auto key = plug();
    HidClient hid(key->profile().path);
    std::uint32_t cid = hid.init();
    key->knobs().unplug_after_response = true;
    auto info = hid.cbor(cid, {0x04});
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)[0], 0x00);
    EXPECT_FALSE(hid.read_raw(10));
    EXPECT_EQ(hid.last_read(), -1);
    EXPECT_TRUE(Computer::instance().keys().empty());
    EXPECT_FALSE(key->plugged());
    key->plug();
    HidClient again(key->profile().path);
    EXPECT_NE(again.init(), 0u);
}

TEST_F(CtapHid, GetInfoEncodesLikeRealKeysForTheSameSettings) {
    struct Case {
        std::string dump;
        std::size_t size;
        KeyProfile profile;
    };
    KeyProfile yubico;
    yubico.versions = {"U2F_V2", "FIDO_2_0"};
    yubico.extensions = {"uvm", "hmac-secret"};
    yubico.aaguid = {0xf8, 0xa0, 0x11, 0xf3, 0x8c, 0x0a, 0x4d, 0x15, 0x80, 0x06, 0x17, 0x11, 0x1f, 0x9e, 0xdc, 0x7d};
    yubico.options = {{"clientPin", false}, {"plat", false}, {"up", true}, {"rk", true}};  // sorted on the wire
    yubico.pin_uv_auth_protocols = {1};
    yubico.max_credential_count_in_list.reset();
    yubico.max_credential_id_length.reset();
    yubico.algorithms.clear();
    KeyProfile pre;
    pre.versions = {"U2F_V2", "FIDO_2_0", "FIDO_2_1_PRE"};
    pre.extensions = {"credProtect", "hmac-secret"};
    pre.aaguid = {0x19, 0x56, 0xe5, 0xbd, 0xa3, 0x74, 0x45, 0xf1, 0xa8, 0x14, 0x35, 0x64, 0x03, 0xfd, 0xbc, 0x18};
    pre.options = {{"credentialMgmtPreview", true}, {"rk", true}, {"up", true}, {"plat", false}, {"clientPin", false}};
    pre.pin_uv_auth_protocols = {1};
    pre.algorithms = {-7, -8};
    for (const Case& c : {Case{"getinfo-python-fido2-aaguid-f8a011f3.hex", 89, yubico},
                          Case{"getinfo-libfido2-aaguid-1956e5bd.hex", 184, pre}}) {
        Computer::instance().clear();
        auto key = plug(c.profile, std::nullopt);
        HidClient hid(c.profile.path);
        auto info = hid.cbor(hid.init(), {0x04});
        ASSERT_TRUE(info);
        Bytes expected;
        ASSERT_TRUE(kv::test::read_test_data_hex("fido/" + c.dump, expected, c.size));
        expected.insert(expected.begin(), 0x00);
        EXPECT_EQ(*info, expected) << c.dump;
    }
}

TEST_F(CtapHid, GetInfoCanKeepAChosenOptionOrderAndReportsLiveState) {
    KeyProfile p;
    p.options = {{"uv", false}, {"clientPin", false}, {"rk", true}};
    p.canonical_options = false;
    p.builtin_uv = true;
    p.versions = {"FIDO_2_1"};
    p.extensions = {};
    p.pin_uv_auth_protocols = {2};
    p.max_credential_count_in_list.reset();
    p.max_credential_id_length.reset();
    p.algorithms.clear();
    p.firmware_version = 0x050102;
    auto key = plug(p, "1234");
    HidClient hid(p.path);
    auto info = hid.cbor(hid.init(), {0x04});
    ASSERT_TRUE(info);
    // {1: ["FIDO_2_1"], 3: aaguid, 4: {"uv": true, "clientPin": true, "rk": true}, 5: 1200, 6: [2], 14: 0x050102}
    Bytes expected{0x00, 0xA6, 0x01, 0x81, 0x68, 'F', 'I', 'D', 'O', '_', '2', '_', '1', 0x03, 0x50};
    expected.insert(expected.end(), p.aaguid.begin(), p.aaguid.end());
    for (int b : std::initializer_list<int>{0x04, 0xA3, 0x62, 'u', 'v', 0xF5, 0x69, 'c', 'l', 'i', 'e', 'n', 't', 'P', 'i', 'n', 0xF5,
                           0x62, 'r', 'k', 0xF5, 0x05, 0x19, 0x04, 0xB0, 0x06, 0x81, 0x02, 0x0E, 0x1A, 0x00, 0x05,
                           0x01, 0x02})
        expected.push_back(std::uint8_t(b));
    EXPECT_EQ(*info, expected);
}

}  // namespace
}  // namespace kv::emu::ctap
