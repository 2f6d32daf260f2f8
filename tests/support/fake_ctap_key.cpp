#include "support/fake_ctap_key.hpp"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace kv::test {

namespace {

constexpr std::uint8_t CMD_INIT = 0x86, CMD_CBOR = 0x90, CMD_ERROR = 0xBF;

Bytes sha256(ByteView data) {
    Bytes out(32);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

Bytes hmac_sha256(ByteView key, ByteView data) {
    Bytes out(32);
    unsigned int len = 32;
    HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

// AES-256-CBC with a zero IV and no padding (PIN protocol 1).
Bytes aes_cbc(ByteView key, ByteView data, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::uint8_t iv[16] = {};
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(std::size_t(n + m));
    return out;
}

const cbor_item_t* member(const cbor_item_t* map, int key) {
    if (!map || !cbor_isa_map(map)) return nullptr;
    for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
        const auto& p = cbor_map_handle(map)[i];
        if (!cbor_is_int(p.key)) continue;
        const int k = cbor_isa_negint(p.key) ? -1 - int(cbor_get_int(p.key)) : int(cbor_get_int(p.key));
        if (k == key) return p.value;
    }
    return nullptr;
}

const cbor_item_t* member(const cbor_item_t* map, std::string_view key) {
    if (!map || !cbor_isa_map(map)) return nullptr;
    for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
        const auto& p = cbor_map_handle(map)[i];
        if (cbor_isa_string(p.key) &&
            std::string_view(reinterpret_cast<const char*>(cbor_string_handle(p.key)), cbor_string_length(p.key)) == key)
            return p.value;
    }
    return nullptr;
}

Bytes bytes_of(const cbor_item_t* item) {
    if (!item || !cbor_isa_bytestring(item)) return {};
    return Bytes(cbor_bytestring_handle(item), cbor_bytestring_handle(item) + cbor_bytestring_length(item));
}

Bytes serialize(cbor_item_t* item) {
    unsigned char* buffer = nullptr;
    std::size_t size = 0;
    const std::size_t length = cbor_serialize_alloc(item, &buffer, &size);
    cbor_decref(&item);
    Bytes out{0x00};
    out.insert(out.end(), buffer, buffer + length);
    std::free(buffer);
    return out;
}

void add(cbor_item_t* map, int key, cbor_item_t* value) {
    cbor_item_t* k = key >= 0 ? cbor_build_uint8(std::uint8_t(key)) : cbor_build_negint8(std::uint8_t(-1 - key));
    cbor_map_add(map, {cbor_move(k), cbor_move(value)});
}

void add(cbor_item_t* map, const char* key, cbor_item_t* value) {
    cbor_map_add(map, {cbor_move(cbor_build_string(key)), cbor_move(value)});
}

cbor_item_t* bstr(ByteView b) { return cbor_build_bytestring(b.data(), b.size()); }

// The shared secret of PIN protocol 1 with the platform's COSE key.
Bytes shared_secret(EVP_PKEY* own, const cbor_item_t* cose) {
    Bytes point{0x04};
    const Bytes x = bytes_of(member(cose, -2)), y = bytes_of(member(cose, -3));
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_fromdata_init(from);
    EVP_PKEY_fromdata(from, &peer, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(own, nullptr);
    EVP_PKEY_derive_init(derive);
    EVP_PKEY_derive_set_peer(derive, peer);
    Bytes z(32);
    std::size_t z_len = z.size();
    EVP_PKEY_derive(derive, z.data(), &z_len);
    EVP_PKEY_CTX_free(derive);
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return sha256(z);
}

}  // namespace

FakeCtapKey::FakeCtapKey(std::string path, std::u16string product, std::uint16_t usage_page)
    : path_(std::move(path)), product_(std::move(product)), usage_page_(usage_page) {}

FakeCtapKey::~FakeCtapKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(agreement_key_)); }

platform::HidDeviceInfo FakeCtapKey::info() const {
    platform::HidDeviceInfo i;
    i.path = path_;
    i.product = product_;
    i.usage_page = usage_page_;
    i.usage = 1;
    return i;
}

bool FakeCtapKey::write_report(const std::uint8_t* r) {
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

int FakeCtapKey::read_report(std::uint8_t* out, int) {
    if (out_.empty()) return 0;
    std::copy(out_.front().begin(), out_.front().end(), out);
    out_.pop_front();
    return 64;
}

Bytes FakeCtapKey::expected_output(const Bytes& cred_random, const Bytes& salt) {
    return hmac_sha256(cred_random, salt);
}

void FakeCtapKey::dispatch() {
    if (cmd_ == CMD_INIT) {
        Bytes answer(msg_.begin(), msg_.end());
        answer.insert(answer.end(), {0x01, 0x02, 0x03, 0x04, 2, 1, 0, 0, 0x04});
        send(CMD_INIT, answer);
    } else if (cmd_ == CMD_CBOR && !msg_.empty() && msg_[0] == 0x04) {
        send(CMD_CBOR, get_info());
    } else if (cmd_ == CMD_CBOR && !msg_.empty()) {
        requests.push_back(msg_);
        send(CMD_CBOR, answer(msg_));
    } else {
        send(CMD_ERROR, {0x01});
    }
}

Bytes FakeCtapKey::answer(const Bytes& request) {
    if (handler)
        if (auto a = handler(request)) return *a;
    switch (request[0]) {
    case 0x06: return client_pin(request);
    case 0x02: return get_assertion(request);
    case 0x08:
        if (!next_assertion_) return {0x30};
        return std::exchange(next_assertion_, std::nullopt).value();
    default: return {0x01};
    }
}

Bytes FakeCtapKey::get_info() const {
    cbor_item_t* map = cbor_new_definite_map(6);
    auto texts = [](const std::vector<std::string>& items) {
        cbor_item_t* a = cbor_new_definite_array(items.size());
        for (const auto& s : items) cbor_array_push(a, cbor_move(cbor_build_string(s.c_str())));
        return a;
    };
    add(map, 1, texts(versions));
    add(map, 2, texts({"credProtect", "hmac-secret"}));
    const std::uint8_t aaguid[16] = {};
    add(map, 3, bstr(aaguid));
    if (!options.empty()) {
        cbor_item_t* o = cbor_new_definite_map(options.size());
        for (const auto& [name, value] : options) add(o, name.c_str(), cbor_build_bool(value));
        add(map, 4, o);
    }
    cbor_item_t* protocols = cbor_new_definite_array(1);
    cbor_array_push(protocols, cbor_move(cbor_build_uint8(1)));
    add(map, 6, protocols);
    if (firmware) add(map, 14, cbor_build_uint32(firmware));
    return serialize(map);
}

Bytes FakeCtapKey::client_pin(const Bytes& request) {
    cbor_load_result result;
    cbor_item_t* req = cbor_load(request.data() + 1, request.size() - 1, &result);
    const cbor_item_t* sub = member(req, 2);
    const int subcommand = sub ? int(cbor_get_int(sub)) : 0;
    Bytes out;
    if (subcommand == 1) {
        cbor_item_t* map = cbor_new_definite_map(1);
        add(map, 3, cbor_build_uint8(std::uint8_t(pin_retries)));
        out = serialize(map);
    } else if (subcommand == 2) {
        EVP_PKEY_free(static_cast<EVP_PKEY*>(agreement_key_));
        EVP_PKEY* key = EVP_EC_gen("P-256");
        agreement_key_ = key;
        std::uint8_t x[32], y[32];
        BIGNUM *bx = nullptr, *by = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &bx);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &by);
        BN_bn2binpad(bx, x, 32);
        BN_bn2binpad(by, y, 32);
        BN_free(bx);
        BN_free(by);
        cbor_item_t* cose = cbor_new_definite_map(5);
        add(cose, 1, cbor_build_uint8(2));
        add(cose, 3, cbor_build_negint8(24));  // -25
        add(cose, -1, cbor_build_uint8(1));
        add(cose, -2, bstr(x));
        add(cose, -3, bstr(y));
        cbor_item_t* map = cbor_new_definite_map(1);
        add(map, 1, cose);
        out = serialize(map);
    } else if (subcommand == 5 && agreement_key_) {
        const Bytes shared = shared_secret(static_cast<EVP_PKEY*>(agreement_key_), member(req, 3));
        const Bytes pin_hash = aes_cbc(shared, bytes_of(member(req, 6)), false);
        Bytes want = sha256(as_bytes(pin));
        want.resize(16);
        if (pin_retries == 0) {
            out = {0x32};
        } else if (pin_hash != want) {
            --pin_retries;
            out = {0x31};
        } else {
            pin_token_.assign(32, 0x7C);
            cbor_item_t* map = cbor_new_definite_map(1);
            add(map, 2, bstr(aes_cbc(shared, pin_token_, true)));
            out = serialize(map);
        }
    } else {
        out = {0x2B};
    }
    cbor_decref(&req);
    return out;
}

Bytes FakeCtapKey::get_assertion(const Bytes& request) {
    cbor_load_result result;
    cbor_item_t* req = cbor_load(request.data() + 1, request.size() - 1, &result);
    const cbor_item_t* allow = member(req, 3);
    Bytes cred_id;
    if (allow && cbor_isa_array(allow) && cbor_array_size(allow) > 0) {
        cbor_item_t* first = cbor_array_get(allow, 0);
        cred_id = bytes_of(member(first, "id"));
        cbor_decref(&first);
    }
    auto cred = credentials.find(cred_id);
    if (cred == credentials.end()) {
        cbor_decref(&req);
        return {0x2E};
    }
    const cbor_item_t* rp = member(req, 1);
    const std::string rp_id(reinterpret_cast<const char*>(cbor_string_handle(rp)), cbor_string_length(rp));
    const cbor_item_t* hmac = member(member(req, 4), "hmac-secret");

    auto one = [&](const Bytes& cred_random, bool count_two) {
        Bytes auth_data = sha256(as_bytes(rp_id));
        Bytes extensions;
        if (hmac && !omit_hmac_secret && agreement_key_) {
            const Bytes shared = shared_secret(static_cast<EVP_PKEY*>(agreement_key_), member(hmac, 1));
            const Bytes salt = aes_cbc(shared, bytes_of(member(hmac, 2)), false);
            cbor_item_t* ext = cbor_new_definite_map(1);
            add(ext, "hmac-secret", bstr(aes_cbc(shared, expected_output(cred_random, salt), true)));
            extensions = serialize(ext);
            extensions.erase(extensions.begin());
        }
        auth_data.push_back(extensions.empty() ? 0x01 : 0x81);  // UP, ED
        auth_data.insert(auth_data.end(), {0, 0, 0, 1});
        auth_data.insert(auth_data.end(), extensions.begin(), extensions.end());
        cbor_item_t* map = cbor_new_definite_map(4);
        cbor_item_t* descriptor = cbor_new_definite_map(2);
        add(descriptor, "id", bstr(cred_id));
        add(descriptor, "type", cbor_build_string("public-key"));
        add(map, 1, descriptor);
        add(map, 2, bstr(auth_data));
        const std::uint8_t signature[8] = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
        add(map, 3, bstr(signature));
        if (count_two) add(map, 5, cbor_build_uint8(2));
        return serialize(map);
    };
    Bytes first = one(cred->second, second_assertion);
    if (second_assertion) next_assertion_ = one(Bytes(32, 0xEE), false);
    cbor_decref(&req);
    return first;
}

void FakeCtapKey::send(std::uint8_t cmd, const Bytes& payload) {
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

}  // namespace kv::test
