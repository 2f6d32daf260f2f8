// authenticatorGetInfo, MakeCredential, GetAssertion and GetNextAssertion.
#include "platform/emu/ctap/authenticator.hpp"

#include <algorithm>

#include "platform/emu/ctap/status.hpp"

namespace kv::emu::ctap {

namespace {
constexpr std::int64_t permission_mc = 0x01;
constexpr std::int64_t permission_ga = 0x02;
constexpr std::uint8_t flag_up = 0x01;
constexpr std::uint8_t flag_uv = 0x04;
constexpr std::uint8_t flag_at = 0x40;
constexpr std::uint8_t flag_ed = 0x80;
constexpr std::uint8_t credential_id_version = 0x01;

Bytes ok_with(Cbor map) {
    Bytes out{status::ok};
    Bytes body = cbor_encode(map.get());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void append(Bytes& out, View part) { out.insert(out.end(), part.begin(), part.end()); }
void append_be32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}

bool lists(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool profile_option(const KeyProfile& p, std::string_view name) {
    for (auto& [n, v] : p.options)
        if (n == name) return v;
    return false;
}

Cbor cose_public_key(const EcKey& key) {
    MapBuilder m;
    m.put(1, cb_int(2)).put(3, cb_int(-7)).put(-1, cb_int(1)).put(-2, cb_bytes(key.x())).put(-3, cb_bytes(key.y()));
    return m.build();
}
}  // namespace

Bytes status_only(std::uint8_t code) { return Bytes{code}; }

bool KeyProfile::speaks_ctap21() const { return lists(versions, "FIDO_2_1"); }
bool KeyProfile::speaks_u2f() const { return lists(versions, "U2F_V2"); }

Authenticator::Authenticator(const KeyProfile& profile, KeyState s) : state(std::move(s)), profile_(profile) {
    if (state.device_secret.size() != 32) {
        state.device_secret = random_bytes(32);
        state_changed = true;
    }
}

void Authenticator::power_cycle() {
    agreement_.clear();
    token_.reset();
    consecutive_pin_failures_ = 0;
    pin_auth_blocked_ = false;
    next_.reset();
}

void Authenticator::set_last_status(std::uint8_t code) {
    if (!log.empty()) log.back().status = code;
}

Reply Authenticator::handle(View request) {
    if (request.empty()) return {status_only(status::invalid_length)};
    RequestRecord record;
    record.command = request[0];
    Cbor params;
    if (request.size() > 1) {
        params = cbor_parse(request.subspan(1));
        if (!params) {
            record.status = status::invalid_cbor;
            log.push_back(record);
            return {status_only(status::invalid_cbor)};
        }
    }
    bool mc = record.command == command::make_credential;
    if (mc || record.command == command::get_assertion) {
        const cbor_item_t* opts = map_get(params.get(), mc ? 7 : 5);
        record.up = as_bool(map_get(opts, "up"));
        record.uv = as_bool(map_get(opts, "uv"));
        record.rk = as_bool(map_get(opts, "rk"));
        record.pin_uv_auth_param = map_get(params.get(), mc ? 8 : 6) != nullptr;
        record.pin_uv_auth_protocol = as_int(map_get(params.get(), mc ? 9 : 7));
        const cbor_item_t* ext = map_get(params.get(), mc ? 6 : 4);
        record.hmac_secret = map_get(ext, "hmac-secret") != nullptr;
    }
    log.push_back(record);
    auto& rec = log.back();

    if (knobs.next_status && (!knobs.next_status_command || *knobs.next_status_command == rec.command)) {
        rec.status = *knobs.next_status;
        knobs.next_status.reset();
        knobs.next_status_command.reset();
        return {status_only(rec.status)};
    }
    if (params && !cbor_isa_map(params.get())) {
        rec.status = status::cbor_unexpected_type;
        return {status_only(rec.status)};
    }
    Reply reply;
    switch (record.command) {
    case command::get_info: reply = get_info(); break;
    case command::client_pin: reply = client_pin(params.get(), rec); break;
    case command::make_credential: reply = make_credential(params.get(), rec); break;
    case command::get_assertion: reply = get_assertion(params.get(), rec); break;
    case command::get_next_assertion: reply = get_next_assertion(); break;
    case command::selection: reply = {{}, [] { return status_only(status::ok); }}; break;
    case command::reset:
        reply = {{}, [this] {
                     state = KeyState{random_bytes(32), std::nullopt, 8, 5, state.fingerprint_enrolled, 0};
                     state_changed = true;
                     residents_.clear();
                     power_cycle();
                     return status_only(status::ok);
                 }};
        break;
    default: reply = {status_only(status::invalid_command)};
    }
    if (!reply.after_touch) log.back().status = reply.response.empty() ? status::ok : reply.response[0];
    return reply;
}

Reply Authenticator::get_info() {
    const KeyProfile& p = profile_;
    MapBuilder m;
    std::vector<Cbor> versions;
    for (auto& v : p.versions) versions.push_back(cb_text(v));
    m.put(1, cb_array(std::move(versions)));
    if (!p.extensions.empty()) {
        std::vector<Cbor> ext;
        for (auto& e : p.extensions) ext.push_back(cb_text(e));
        m.put(2, cb_array(std::move(ext)));
    }
    m.put(3, cb_bytes(p.aaguid));
    MapBuilder options;
    for (auto& [name, value] : p.options) {
        bool v = value;
        if (name == "clientPin") v = state.pin.has_value();
        if (p.builtin_uv && (name == "uv" || name == "bioEnroll")) v = state.fingerprint_enrolled;
        options.put(name, cb_bool(v));
    }
    if (!options.empty()) m.put(4, options.build(p.canonical_options));
    m.put(5, cb_int(p.max_msg_size));
    if (!p.pin_uv_auth_protocols.empty()) {
        std::vector<Cbor> protos;
        for (int v : p.pin_uv_auth_protocols) protos.push_back(cb_int(v));
        m.put(6, cb_array(std::move(protos)));
    }
    if (p.max_credential_count_in_list) m.put(7, cb_int(*p.max_credential_count_in_list));
    if (p.max_credential_id_length) m.put(8, cb_int(*p.max_credential_id_length));
    if (!p.algorithms.empty()) {
        std::vector<Cbor> algs;
        for (int alg : p.algorithms) {
            MapBuilder a;
            a.put("alg", cb_int(alg)).put("type", cb_text("public-key"));
            algs.push_back(a.build());
        }
        m.put(10, cb_array(std::move(algs)));
    }
    if (p.firmware_version) m.put(14, cb_int(*p.firmware_version));
    return {ok_with(m.build())};
}

std::uint8_t Authenticator::verify_user(const cbor_item_t* params, int param_key, int protocol_key,
                                        View client_data_hash, std::int64_t permission, const std::string& rp_id,
                                        bool uv_option, bool& verified, bool& needs_fingerprint) {
    verified = needs_fingerprint = false;
    if (auto param = as_bytes(map_get(params, param_key))) {
        auto version = as_int(map_get(params, protocol_key));
        if (!version) return status::missing_parameter;
        const PinProtocol* p = protocol(version);
        if (!p) return status::invalid_parameter;
        if (!token_ || !p->verify(token_->value, client_data_hash, *param)) return status::pin_auth_invalid;
        if (!(token_->permissions & permission)) return status::unauthorized_permission;
        if (token_->rp_id && *token_->rp_id != rp_id) return status::unauthorized_permission;
        token_->rp_id = rp_id;
        verified = true;
        return status::ok;
    }
    if (map_get(params, param_key)) return status::cbor_unexpected_type;
    if (uv_option) {
        if (!profile_.builtin_uv || !state.fingerprint_enrolled)
            return profile_.speaks_ctap21() ? status::invalid_option : status::unsupported_option;
        if (state.uv_retries <= 0) return status::uv_blocked;
        verified = needs_fingerprint = true;
    }
    return status::ok;
}

Bytes Authenticator::credential_key() const {
    return hkdf_sha256(state.device_secret, {}, "credential id sealing", 32);
}

Bytes Authenticator::seal_credential(const Credential& c, View rp_id_hash) const {
    Bytes plain{std::uint8_t(c.hmac_secret ? 1 : 0)};
    append(plain, c.private_key);
    append(plain, c.cred_random_uv);
    append(plain, c.cred_random_no_uv);
    Bytes key = credential_key();
    Bytes id{credential_id_version};
    append(id, aes256_gcm_seal(key, rp_id_hash, plain));
    wipe(key);
    wipe(plain);
    return id;
}

std::optional<Authenticator::Credential> Authenticator::open_credential(View id, View rp_id_hash) const {
    if (id.size() != CREDENTIAL_ID_SIZE || id[0] != credential_id_version) return std::nullopt;
    Bytes key = credential_key();
    auto plain = aes256_gcm_open(key, rp_id_hash, id.subspan(1));
    wipe(key);
    if (!plain || plain->size() != 97) return std::nullopt;
    Credential c;
    c.id.assign(id.begin(), id.end());
    c.hmac_secret = (*plain)[0] & 1;
    c.private_key.assign(plain->begin() + 1, plain->begin() + 33);
    c.cred_random_uv.assign(plain->begin() + 33, plain->begin() + 65);
    c.cred_random_no_uv.assign(plain->begin() + 65, plain->end());
    wipe(*plain);
    return c;
}

namespace {
// An empty pinUvAuthParam asks the user to touch the key to pick it; the
// answer then says whether a PIN is set.
Reply touch_to_select(const KeyState& state) {
    bool has_pin = state.pin.has_value();
    return {{}, [has_pin] { return status_only(has_pin ? status::pin_invalid : status::pin_not_set); }};
}
}  // namespace

Reply Authenticator::make_credential(const cbor_item_t* params, RequestRecord& record) {
    auto cdh = as_bytes(map_get(params, 1));
    const cbor_item_t* rp = map_get(params, 2);
    const cbor_item_t* user = map_get(params, 3);
    const cbor_item_t* algs = map_get(params, 4);
    if (!cdh || !rp || !user || !algs) return {status_only(status::missing_parameter)};
    auto rp_id = as_text(map_get(rp, "id"));
    auto user_id = as_bytes(map_get(user, "id"));
    if (!rp_id || !user_id) return {status_only(status::missing_parameter)};
    if (!cbor_isa_array(algs)) return {status_only(status::cbor_unexpected_type)};
    bool es256 = false;
    for (std::size_t i = 0; i < cbor_array_size(algs); ++i) {
        const cbor_item_t* a = cbor_array_handle(algs)[i];
        if (as_int(map_get(a, "alg")) == -7 && as_text(map_get(a, "type")) == "public-key") es256 = true;
    }
    if (!es256) return {status_only(status::unsupported_algorithm)};

    bool hmac = as_bool(map_get(map_get(params, 6), "hmac-secret")).value_or(false) &&
                lists(profile_.extensions, "hmac-secret");
    bool rk = record.rk.value_or(false);
    bool uv = record.uv.value_or(false);
    if (record.up == false) return {status_only(status::invalid_option)};
    if (rk && !profile_option(profile_, "rk")) return {status_only(status::unsupported_option)};

    if (auto p = as_bytes(map_get(params, 8)); p && p->empty()) return touch_to_select(state);
    bool verified = false, fingerprint = false;
    if (auto s = verify_user(params, 8, 9, *cdh, permission_mc, *rp_id, uv, verified, fingerprint); s != status::ok)
        return {status_only(s)};
    bool protected_key = state.pin || (profile_.builtin_uv && state.fingerprint_enrolled);
    if (!verified && protected_key && (rk || !profile_option(profile_, "makeCredUvNotRqd")))
        return {status_only(status::puat_required)};

    Bytes rp_id_hash = sha256(std::span(reinterpret_cast<const std::uint8_t*>(rp_id->data()), rp_id->size()));
    bool excluded = false;
    if (const cbor_item_t* ex = map_get(params, 5); ex && cbor_isa_array(ex))
        for (std::size_t i = 0; i < cbor_array_size(ex); ++i)
            if (auto id = as_bytes(map_get(cbor_array_handle(ex)[i], "id")); id && open_credential(*id, rp_id_hash))
                excluded = true;

    return {{}, [this, cdh = *cdh, rp_id_hash, user_id = *user_id, hmac, rk, verified, fingerprint, excluded] {
                if (fingerprint)
                    if (auto s = fingerprint_result()) return status_only(*s);
                if (excluded) return status_only(status::credential_excluded);
                EcKey key = EcKey::generate();
                Credential c;
                c.private_key = key.private_scalar();
                c.cred_random_uv = random_bytes(32);
                c.cred_random_no_uv = random_bytes(32);
                c.hmac_secret = hmac;
                Bytes id = seal_credential(c, rp_id_hash);
                wipe(c.private_key);
                if (rk) residents_.push_back({rp_id_hash, id, user_id});

                state.sign_count++;
                state_changed = true;
                Bytes auth = knobs.foreign_rp_id_hash ? sha256(Bytes{'e', 'v', 'i', 'l', '.', 'e', 'x'}) : rp_id_hash;
                auth.push_back(std::uint8_t(flag_up | flag_at | (verified ? flag_uv : 0) | (hmac ? flag_ed : 0)));
                append_be32(auth, state.sign_count);
                append(auth, profile_.aaguid);
                auth.push_back(std::uint8_t(id.size() >> 8));
                auth.push_back(std::uint8_t(id.size()));
                append(auth, id);
                append(auth, cbor_encode(cose_public_key(key).get()));
                if (hmac) {
                    MapBuilder ext;
                    ext.put("hmac-secret", cb_bool(true));
                    append(auth, cbor_encode(ext.build().get()));
                }
                MapBuilder statement;
                if (profile_.attestation == "packed") {
                    Bytes signed_part = auth;
                    append(signed_part, cdh);
                    statement.put("alg", cb_int(-7)).put("sig", cb_bytes(key.sign(signed_part)));
                }
                MapBuilder m;
                m.put(1, cb_text(profile_.attestation == "packed" ? "packed" : "none"))
                    .put(2, cb_bytes(auth))
                    .put(3, statement.build());
                return ok_with(m.build());
            }};
}

Reply Authenticator::get_assertion(const cbor_item_t* params, RequestRecord& record) {
    auto rp_id = as_text(map_get(params, 1));
    auto cdh = as_bytes(map_get(params, 2));
    if (!rp_id || !cdh) return {status_only(status::missing_parameter)};
    if (record.rk) return {status_only(profile_.speaks_ctap21() ? status::invalid_option : status::unsupported_option)};
    bool up = record.up.value_or(true);
    bool uv = record.uv.value_or(false);

    if (auto p = as_bytes(map_get(params, 6)); p && p->empty()) return touch_to_select(state);
    bool verified = false, fingerprint = false;
    if (auto s = verify_user(params, 6, 7, *cdh, permission_ga, *rp_id, uv, verified, fingerprint); s != status::ok)
        return {status_only(s)};

    Bytes rp_id_hash = sha256(std::span(reinterpret_cast<const std::uint8_t*>(rp_id->data()), rp_id->size()));
    std::vector<Credential> found;
    if (const cbor_item_t* allow = map_get(params, 3)) {
        if (!cbor_isa_array(allow)) return {status_only(status::cbor_unexpected_type)};
        for (std::size_t i = 0; i < cbor_array_size(allow); ++i)
            if (auto id = as_bytes(map_get(cbor_array_handle(allow)[i], "id")))
                if (auto c = open_credential(*id, rp_id_hash)) found.push_back(std::move(*c));
    } else {
        for (auto& r : residents_)
            if (r.rp_id_hash == rp_id_hash)
                if (auto c = open_credential(r.id, rp_id_hash)) {
                    c->user_id = r.user_id;
                    found.push_back(std::move(*c));
                }
        std::reverse(found.begin(), found.end());  // the newest first
    }
    if (found.empty()) return {status_only(status::no_credentials)};

    std::optional<HmacRequest> hmac;
    const cbor_item_t* hmac_in = map_get(map_get(params, 4), "hmac-secret");
    if (hmac_in && lists(profile_.extensions, "hmac-secret")) {
        const cbor_item_t* platform_key = map_get(hmac_in, 1);
        auto salt_enc = as_bytes(map_get(hmac_in, 2));
        auto salt_auth = as_bytes(map_get(hmac_in, 3));
        if (!platform_key || !salt_enc || !salt_auth) return {status_only(status::missing_parameter)};
        auto version = as_int(map_get(hmac_in, 4)).value_or(1);
        const PinProtocol* p = protocol(version);
        if (!p) return {status_only(status::invalid_parameter)};
        auto shared = shared_secret(*p, platform_key);
        if (!shared) return {status_only(status::invalid_parameter)};
        if (!p->verify(*shared, *salt_enc, *salt_auth)) return {status_only(status::pin_auth_invalid)};
        auto salts = p->decrypt(*shared, *salt_enc);
        if (!salts || (salts->size() != 32 && salts->size() != 64)) return {status_only(status::invalid_length)};
        hmac = HmacRequest{*p, std::move(*shared), std::move(*salts)};
    }

    auto finish = [this, found = std::move(found), rp_id_hash, cdh = *cdh, hmac = std::move(hmac), up, verified,
                   fingerprint]() mutable {
        if (fingerprint)
            if (auto s = fingerprint_result()) return status_only(*s);
        NextAssertions a;
        a.rp_id_hash = rp_id_hash;
        a.client_data_hash = cdh;
        a.flags = std::uint8_t((up ? flag_up : 0) | (verified ? flag_uv : 0));
        a.hmac = std::move(hmac);
        a.uv = verified;
        std::size_t count = found.size();
        Credential first = std::move(found.front());
        found.erase(found.begin());
        a.credentials = std::move(found);
        Bytes out = assertion_response(a, first, count > 1 ? std::optional(count) : std::nullopt);
        if (a.credentials.empty()) next_.reset();
        else next_ = std::move(a);
        return out;
    };
    if (up || fingerprint) return {{}, std::move(finish)};
    return {finish()};
}

Reply Authenticator::get_next_assertion() {
    if (!next_ || next_->credentials.empty()) return {status_only(status::not_allowed)};
    Credential c = std::move(next_->credentials.front());
    next_->credentials.erase(next_->credentials.begin());
    Bytes out = assertion_response(*next_, c, std::nullopt);
    if (next_->credentials.empty()) next_.reset();
    return {out};
}

Bytes Authenticator::assertion_response(const NextAssertions& a, const Credential& c,
                                        std::optional<std::size_t> count) {
    state.sign_count++;
    state_changed = true;
    Bytes ext;
    if (a.hmac && c.hmac_secret && !knobs.omit_hmac_secret_output) {
        const Bytes& cred_random = a.uv ? c.cred_random_uv : c.cred_random_no_uv;
        Bytes output = hmac_sha256(cred_random, View(a.hmac->salts).first(32));
        if (a.hmac->salts.size() == 64) append(output, hmac_sha256(cred_random, View(a.hmac->salts).subspan(32)));
        MapBuilder m;
        m.put("hmac-secret", cb_bytes(a.hmac->protocol.encrypt(a.hmac->shared, output)));
        ext = cbor_encode(m.build().get());
        wipe(output);
    }
    Bytes auth = a.rp_id_hash;
    auth.push_back(std::uint8_t(a.flags | (ext.empty() ? 0 : flag_ed)));
    append_be32(auth, state.sign_count);
    append(auth, ext);
    Bytes signed_part = auth;
    append(signed_part, a.client_data_hash);
    auto key = EcKey::from_private(c.private_key);

    MapBuilder cred;
    cred.put("id", cb_bytes(c.id)).put("type", cb_text("public-key"));
    MapBuilder m;
    m.put(1, cred.build()).put(2, cb_bytes(auth)).put(3, cb_bytes(key->sign(signed_part)));
    if (c.user_id) {
        MapBuilder user;
        user.put("id", cb_bytes(*c.user_id));
        m.put(4, user.build());
    }
    if (count) m.put(5, cb_int(std::int64_t(*count)));
    return ok_with(m.build());
}

}  // namespace kv::emu::ctap
