// A small CTAPHID/CTAP2 device for the key module's tests: INIT, getInfo,
// clientPIN (protocol 1: retries, key agreement, PIN token), getAssertion and
// getNextAssertion with hmac-secret. Signatures are not made: the client
// under test does not check them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/emu/computer.hpp"
#include "util/bytes.hpp"

namespace kv::test {

class FakeCtapKey : public emu::HidEndpoint {
public:
    FakeCtapKey(std::string path, std::u16string product, std::uint16_t usage_page = 0xF1D0);
    ~FakeCtapKey() override;

    platform::HidDeviceInfo info() const override;
    bool write_report(const std::uint8_t* report) override;
    int read_report(std::uint8_t* report, int timeout_ms) override;

    // Set-up.
    bool silent = false;  // never answers
    std::vector<std::string> versions = {"FIDO_2_0"};
    std::vector<std::pair<std::string, bool>> options;  // in CTAP2 canonical order
    std::uint32_t firmware = 0;
    std::string pin = "1234";
    int pin_retries = 8;
    // Credential id -> CredRandom of the credentials the key can assert.
    std::map<Bytes, Bytes> credentials;
    bool second_assertion = false;     // reports two credentials for the allow list
    bool omit_hmac_secret = false;     // answers without the extension output
    // When set and returning a value, answers a CTAP2 command in place of the
    // built-in behaviour (status byte first).
    std::function<std::optional<Bytes>(const Bytes& request)> handler;

    // What arrived: every CTAP2 command after getInfo, command byte first.
    std::vector<Bytes> requests;

    // The output the key computes for a credential and salt (unencrypted).
    static Bytes expected_output(const Bytes& cred_random, const Bytes& salt);

private:
    void dispatch();
    Bytes answer(const Bytes& request);
    Bytes get_info() const;
    Bytes client_pin(const Bytes& request);
    Bytes get_assertion(const Bytes& request);
    void send(std::uint8_t cmd, const Bytes& payload);

    std::string path_;
    std::u16string product_;
    std::uint16_t usage_page_;
    std::array<std::uint8_t, 4> cid_{};
    std::uint8_t cmd_ = 0;
    std::size_t need_ = 0;
    Bytes msg_;
    std::deque<std::array<std::uint8_t, 64>> out_;
    void* agreement_key_ = nullptr;  // EVP_PKEY*
    Bytes pin_token_;
    std::optional<Bytes> next_assertion_;
};

}  // namespace kv::test
