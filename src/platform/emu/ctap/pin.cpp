// authenticatorClientPIN and the two PIN/UV auth protocols.
#include "platform/emu/ctap/authenticator.hpp"
#include "platform/emu/ctap/status.hpp"

namespace kv::emu::ctap {

namespace {
constexpr std::int64_t permission_mc = 0x01;
constexpr std::int64_t permission_ga = 0x02;
constexpr std::int64_t supported_permissions = 0x3F;
const Bytes zero_iv(16, 0);

// COSE_Key of the key-agreement key: EC2, ECDH-ES+HKDF-256, P-256.
Cbor cose_agreement_key(const EcKey& key) {
    MapBuilder m;
    m.put(1, cb_int(2)).put(3, cb_int(-25)).put(-1, cb_int(1)).put(-2, cb_bytes(key.x())).put(-3, cb_bytes(key.y()));
    return m.build();
}

Bytes ok_with(MapBuilder& m) {
    Bytes out{status::ok};
    Bytes body = cbor_encode(m.build().get());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
}  // namespace

Bytes PinProtocol::kdf(View z) const {
    if (version == 1) return sha256(z);
    Bytes salt(32, 0);
    Bytes out = hkdf_sha256(z, salt, "CTAP2 HMAC key", 32);
    Bytes aes = hkdf_sha256(z, salt, "CTAP2 AES key", 32);
    out.insert(out.end(), aes.begin(), aes.end());
    return out;
}

Bytes PinProtocol::encrypt(View shared, View plaintext) const {
    if (version == 1) return *aes256_cbc(shared.first(32), zero_iv, plaintext, true);
    Bytes iv = random_bytes(16);
    Bytes ct = *aes256_cbc(shared.subspan(32, 32), iv, plaintext, true);
    iv.insert(iv.end(), ct.begin(), ct.end());
    return iv;
}

std::optional<Bytes> PinProtocol::decrypt(View shared, View ciphertext) const {
    if (version == 1) return aes256_cbc(shared.first(32), zero_iv, ciphertext, false);
    if (ciphertext.size() < 16) return std::nullopt;
    return aes256_cbc(shared.subspan(32, 32), ciphertext.first(16), ciphertext.subspan(16), false);
}

Bytes PinProtocol::authenticate(View key, View message) const {
    Bytes mac = hmac_sha256(key.first(32), message);
    if (version == 1) mac.resize(16);
    return mac;
}

bool PinProtocol::verify(View key, View message, View signature) const {
    return equal_constant_time(authenticate(key, message), signature);
}

const PinProtocol* Authenticator::protocol(std::optional<std::int64_t> version) const {
    if (!version) return nullptr;
    for (int v : profile_.pin_uv_auth_protocols)
        if (v == *version && (v == 1 || v == 2)) return &protocols_[v - 1];
    return nullptr;
}

EcKey& Authenticator::agreement_key(int version) {
    auto it = agreement_.find(version);
    if (it == agreement_.end()) it = agreement_.emplace(version, EcKey::generate()).first;
    return it->second;
}

std::optional<Bytes> Authenticator::shared_secret(const PinProtocol& p, const cbor_item_t* cose_key) {
    auto x = as_bytes(map_get(cose_key, -2));
    auto y = as_bytes(map_get(cose_key, -3));
    if (!x || !y) return std::nullopt;
    auto z = agreement_key(p.version).ecdh(*x, *y);
    if (!z) return std::nullopt;
    Bytes shared = p.kdf(*z);
    wipe(*z);
    return shared;
}

// Compares the platform's encrypted PIN hash with ours, counting the try.
std::uint8_t Authenticator::check_pin_hash(const PinProtocol& p, View shared, View pin_hash_enc) {
    if (!state.pin) return status::pin_not_set;
    if (state.pin_retries <= 0) return status::pin_blocked;
    if (pin_auth_blocked_) return status::pin_auth_blocked;
    auto hash = p.decrypt(shared, pin_hash_enc);
    state.pin_retries--;
    state_changed = true;
    Bytes expected = sha256(*state.pin);
    expected.resize(16);
    if (!hash || !equal_constant_time(*hash, expected)) {
        agreement_.erase(p.version);  // a new key agreement after every wrong PIN
        consecutive_pin_failures_++;
        if (state.pin_retries <= 0) return status::pin_blocked;
        if (consecutive_pin_failures_ >= 3) {
            pin_auth_blocked_ = true;
            return status::pin_auth_blocked;
        }
        return status::pin_invalid;
    }
    state.pin_retries = 8;
    consecutive_pin_failures_ = 0;
    return status::ok;
}

std::optional<std::uint8_t> Authenticator::fingerprint_result() {
    if (knobs.fingerprint == Fingerprint::match) {
        if (state.uv_retries != 5) state_changed = true;
        state.uv_retries = 5;
        return std::nullopt;
    }
    state.uv_retries--;
    state_changed = true;
    return state.uv_retries <= 0 ? status::uv_blocked : status::uv_invalid;
}

Reply Authenticator::client_pin(const cbor_item_t* params, RequestRecord& record) {
    auto sub = as_int(map_get(params, 2));
    record.subcommand = sub;
    record.pin_uv_auth_protocol = as_int(map_get(params, 1));
    record.permissions = as_int(map_get(params, 9));
    if (!sub) return {status_only(status::missing_parameter)};
    MapBuilder m;
    if (*sub == 0x01) {  // getPINRetries
        m.put(3, cb_int(state.pin_retries));
        return {ok_with(m)};
    }
    if (*sub == 0x07) {  // getUVRetries
        if (!profile_.builtin_uv) return {status_only(status::invalid_subcommand)};
        m.put(5, cb_int(state.uv_retries));
        return {ok_with(m)};
    }
    auto proto_version = as_int(map_get(params, 1));
    if (!proto_version) return {status_only(status::missing_parameter)};
    const PinProtocol* p = protocol(proto_version);
    if (!p) return {status_only(status::invalid_parameter)};

    if (*sub == 0x02) {  // getKeyAgreement
        m.put(1, cose_agreement_key(agreement_key(p->version)));
        return {ok_with(m)};
    }

    const cbor_item_t* platform_key = map_get(params, 3);
    auto pin_auth = as_bytes(map_get(params, 4));
    auto new_pin_enc = as_bytes(map_get(params, 5));
    auto pin_hash_enc = as_bytes(map_get(params, 6));

    if (*sub == 0x03 || *sub == 0x04) {  // setPIN, changePIN
        bool change = *sub == 0x04;
        if (!platform_key || !pin_auth || !new_pin_enc || (change && !pin_hash_enc))
            return {status_only(status::missing_parameter)};
        if (!change && state.pin) return {status_only(status::not_allowed)};
        if (change && state.pin_retries <= 0) return {status_only(status::pin_blocked)};
        auto shared = shared_secret(*p, platform_key);
        if (!shared) return {status_only(status::invalid_parameter)};
        Bytes signed_part = *new_pin_enc;
        if (change) signed_part.insert(signed_part.end(), pin_hash_enc->begin(), pin_hash_enc->end());
        if (!p->verify(*shared, signed_part, *pin_auth)) return {status_only(status::pin_auth_invalid)};
        if (change)
            if (auto s = check_pin_hash(*p, *shared, *pin_hash_enc); s != status::ok) return {status_only(s)};
        auto padded = p->decrypt(*shared, *new_pin_enc);
        if (!padded || padded->size() < 64) return {status_only(status::pin_policy_violation)};
        std::size_t len = 0;
        while (len < padded->size() && (*padded)[len] != 0) ++len;
        if (len < 4 || len > 63) return {status_only(status::pin_policy_violation)};
        state.pin = Bytes(padded->begin(), padded->begin() + std::ptrdiff_t(len));
        state.pin_retries = 8;
        state_changed = true;
        token_.reset();
        return {status_only(status::ok)};
    }

    if (*sub == 0x05 || *sub == 0x09) {  // getPinToken, getPinUvAuthTokenUsingPinWithPermissions
        std::int64_t permissions = permission_mc | permission_ga;
        if (*sub == 0x09) {
            auto given = as_int(map_get(params, 9));
            if (!given) return {status_only(status::missing_parameter)};
            if (*given == 0) return {status_only(status::invalid_parameter)};
            if (*given & ~supported_permissions) return {status_only(status::unauthorized_permission)};
            permissions = *given;
        } else if (map_get(params, 9) || map_get(params, 10)) {
            return {status_only(status::invalid_parameter)};
        }
        if (!platform_key || !pin_hash_enc) return {status_only(status::missing_parameter)};
        auto shared = shared_secret(*p, platform_key);
        if (!shared) return {status_only(status::invalid_parameter)};
        if (auto s = check_pin_hash(*p, *shared, *pin_hash_enc); s != status::ok) return {status_only(s)};
        token_ = Token{random_bytes(32), permissions, as_text(map_get(params, 10))};
        m.put(2, cb_bytes(p->encrypt(*shared, token_->value)));
        return {ok_with(m)};
    }

    if (*sub == 0x06) {  // getPinUvAuthTokenUsingUvWithPermissions
        if (!profile_.builtin_uv) return {status_only(status::invalid_subcommand)};
        auto given = as_int(map_get(params, 9));
        if (!platform_key || !given) return {status_only(status::missing_parameter)};
        if (*given == 0) return {status_only(status::invalid_parameter)};
        if (*given & ~supported_permissions) return {status_only(status::unauthorized_permission)};
        if (!state.fingerprint_enrolled) return {status_only(status::not_allowed)};
        if (state.uv_retries <= 0) return {status_only(status::uv_blocked)};
        auto shared = shared_secret(*p, platform_key);
        if (!shared) return {status_only(status::invalid_parameter)};
        auto rp = as_text(map_get(params, 10));
        std::int64_t permissions = *given;
        return {{}, [this, p, shared = *shared, rp, permissions]() mutable {
                    if (auto s = fingerprint_result()) return status_only(*s);
                    token_ = Token{random_bytes(32), permissions, rp};
                    MapBuilder r;
                    r.put(2, cb_bytes(p->encrypt(shared, token_->value)));
                    wipe(shared);
                    return ok_with(r);
                }};
    }
    return {status_only(status::invalid_subcommand)};
}

}  // namespace kv::emu::ctap
