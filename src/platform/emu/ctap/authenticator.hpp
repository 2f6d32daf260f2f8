// The CTAP2 command layer of the emulated key, free of any transport.
#pragma once

#include <functional>
#include <map>
#include <optional>

#include "platform/emu/ctap/cbor.hpp"
#include "platform/emu/ctap/security_key.hpp"

namespace kv::emu::ctap {

// The answer to one request: either at once, or once the user has touched
// the key (or laid a finger on its sensor).
struct Reply {
    Bytes response;                       // status byte, then the CBOR map
    std::function<Bytes()> after_touch;   // set when the answer waits for the user
};

Bytes status_only(std::uint8_t code);

// One PIN/UV auth protocol (1 or 2).
struct PinProtocol {
    int version = 1;
    Bytes kdf(View z) const;
    Bytes encrypt(View shared, View plaintext) const;
    std::optional<Bytes> decrypt(View shared, View ciphertext) const;
    Bytes authenticate(View key, View message) const;
    bool verify(View key, View message, View signature) const;
};

class Authenticator {
public:
    Authenticator(const KeyProfile& profile, KeyState state);

    Reply handle(View request);
    void power_cycle();
    void set_last_status(std::uint8_t code);

    KeyState state;
    KeyKnobs knobs;
    std::vector<RequestRecord> log;
    bool state_changed = false;  // the caller saves the state and clears this

private:
    struct Token {
        Bytes value;
        std::int64_t permissions = 0;
        std::optional<std::string> rp_id;
    };
    struct Credential {
        Bytes id;
        Bytes private_key;
        Bytes cred_random_uv, cred_random_no_uv;
        bool hmac_secret = false;
        std::optional<Bytes> user_id;
    };
    struct HmacRequest {
        PinProtocol protocol;
        Bytes shared;
        Bytes salts;  // 32 or 64 bytes
    };
    struct NextAssertions {
        std::vector<Credential> credentials;
        Bytes rp_id_hash, client_data_hash;
        std::uint8_t flags = 0;
        std::optional<HmacRequest> hmac;
        bool uv = false;
    };
    struct Resident {
        Bytes rp_id_hash;
        Bytes id;
        Bytes user_id;
    };

    Reply get_info();
    Reply client_pin(const cbor_item_t* params, RequestRecord& record);
    Reply make_credential(const cbor_item_t* params, RequestRecord& record);
    Reply get_assertion(const cbor_item_t* params, RequestRecord& record);
    Reply get_next_assertion();

    // Checks "uv", pinUvAuthParam and the token; status 0 when the request may go on.
    std::uint8_t verify_user(const cbor_item_t* params, int param_key, int protocol_key, View client_data_hash,
                             std::int64_t permission, const std::string& rp_id, bool uv_option, bool& verified,
                             bool& needs_fingerprint);
    std::optional<std::uint8_t> fingerprint_result();
    std::uint8_t check_pin_hash(const PinProtocol& p, View shared, View pin_hash_enc);
    std::optional<Bytes> shared_secret(const PinProtocol& p, const cbor_item_t* cose_key);
    const PinProtocol* protocol(std::optional<std::int64_t> version) const;
    EcKey& agreement_key(int version);

    Bytes seal_credential(const Credential& c, View rp_id_hash) const;
    std::optional<Credential> open_credential(View id, View rp_id_hash) const;
    Bytes assertion_response(const NextAssertions& a, const Credential& c, std::optional<std::size_t> count);
    Bytes credential_key() const;

    const KeyProfile& profile_;
    std::map<int, EcKey> agreement_;
    std::optional<Token> token_;
    int consecutive_pin_failures_ = 0;
    bool pin_auth_blocked_ = false;
    std::optional<NextAssertions> next_;
    std::vector<Resident> residents_;
    PinProtocol protocols_[2]{{1}, {2}};
};

}  // namespace kv::emu::ctap
