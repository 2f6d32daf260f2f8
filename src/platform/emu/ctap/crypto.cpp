#include "platform/emu/ctap/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

// The EC_KEY interface is the shortest way to a raw scalar and point.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kv::emu::ctap {

namespace {
struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};
EC_KEY* as_key(void* k) { return static_cast<EC_KEY*>(k); }

EC_POINT* make_point(const EC_GROUP* group, View x, View y) {
    if (x.size() != 32 || y.size() != 32) return nullptr;
    std::uint8_t raw[65];
    raw[0] = 0x04;
    std::copy(x.begin(), x.end(), raw + 1);
    std::copy(y.begin(), y.end(), raw + 33);
    EC_POINT* p = EC_POINT_new(group);
    if (!EC_POINT_oct2point(group, p, raw, sizeof raw, nullptr)) {
        EC_POINT_free(p);
        return nullptr;
    }
    return p;
}
}  // namespace

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    if (n && RAND_bytes(out.data(), int(n)) != 1) throw std::runtime_error("RAND_bytes failed");
    return out;
}

Bytes sha256(View data) {
    Bytes out(32);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

Bytes hmac_sha256(View key, View data) {
    Bytes out(32);
    unsigned len = 32;
    HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

Bytes hkdf_sha256(View ikm, View salt, std::string_view info, std::size_t length) {
    Bytes out(length);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
              (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), int(salt.size())) > 0) &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), int(ikm.size())) > 0 &&
              EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                          int(info.size())) > 0 &&
              EVP_PKEY_derive(ctx, out.data(), &length) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("HKDF failed");
    return out;
}

std::optional<Bytes> aes256_cbc(View key, View iv, View data, bool encrypt) {
    if (key.size() != 32 || iv.size() != 16 || data.size() % 16 != 0) return std::nullopt;
    CipherCtx c;
    Bytes out(data.size() + 16);
    int n1 = 0, n2 = 0;
    if (EVP_CipherInit_ex(c.p, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return std::nullopt;
    EVP_CIPHER_CTX_set_padding(c.p, 0);
    if (EVP_CipherUpdate(c.p, out.data(), &n1, data.data(), int(data.size())) != 1 ||
        EVP_CipherFinal_ex(c.p, out.data() + n1, &n2) != 1)
        return std::nullopt;
    out.resize(std::size_t(n1 + n2));
    return out;
}

Bytes aes256_gcm_seal(View key, View aad, View plaintext) {
    Bytes out = random_bytes(12);
    CipherCtx c;
    int n = 0;
    out.resize(12 + plaintext.size() + 16);
    EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key.data(), out.data());
    EVP_EncryptUpdate(c.p, nullptr, &n, aad.data(), int(aad.size()));
    EVP_EncryptUpdate(c.p, out.data() + 12, &n, plaintext.data(), int(plaintext.size()));
    EVP_EncryptFinal_ex(c.p, out.data() + 12 + n, &n);
    EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size());
    return out;
}

std::optional<Bytes> aes256_gcm_open(View key, View aad, View sealed) {
    if (sealed.size() < 28) return std::nullopt;
    std::size_t len = sealed.size() - 28;
    CipherCtx c;
    Bytes out(len);
    int n = 0;
    Bytes tag(sealed.end() - 16, sealed.end());
    EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key.data(), sealed.data());
    EVP_DecryptUpdate(c.p, nullptr, &n, aad.data(), int(aad.size()));
    EVP_DecryptUpdate(c.p, out.data(), &n, sealed.data() + 12, int(len));
    EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    if (EVP_DecryptFinal_ex(c.p, out.data() + n, &n) != 1) {
        wipe(out);
        return std::nullopt;
    }
    return out;
}

bool equal_constant_time(View a, View b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(Bytes& b) {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

EcKey EcKey::generate() {
    EC_KEY* k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    if (!k || EC_KEY_generate_key(k) != 1) throw std::runtime_error("P-256 key generation failed");
    return EcKey(k);
}

std::optional<EcKey> EcKey::from_private(View scalar32) {
    if (scalar32.size() != 32) return std::nullopt;
    EC_KEY* k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    const EC_GROUP* g = EC_KEY_get0_group(k);
    BIGNUM* d = BN_bin2bn(scalar32.data(), 32, nullptr);
    EC_POINT* pub = EC_POINT_new(g);
    bool ok = EC_POINT_mul(g, pub, d, nullptr, nullptr, nullptr) == 1 && EC_KEY_set_private_key(k, d) == 1 &&
              EC_KEY_set_public_key(k, pub) == 1 && EC_KEY_check_key(k) == 1;
    EC_POINT_free(pub);
    BN_clear_free(d);
    if (!ok) {
        EC_KEY_free(k);
        return std::nullopt;
    }
    return EcKey(k);
}

EcKey::EcKey(EcKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
EcKey& EcKey::operator=(EcKey&& other) noexcept {
    std::swap(key_, other.key_);
    return *this;
}
EcKey::~EcKey() { EC_KEY_free(as_key(key_)); }

Bytes EcKey::private_scalar() const {
    Bytes out(32);
    BN_bn2binpad(EC_KEY_get0_private_key(as_key(key_)), out.data(), 32);
    return out;
}

namespace {
Bytes coordinate(EC_KEY* k, bool want_x) {
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(k), EC_KEY_get0_public_key(k), x, y, nullptr);
    Bytes out(32);
    BN_bn2binpad(want_x ? x : y, out.data(), 32);
    BN_free(x);
    BN_free(y);
    return out;
}
}  // namespace

Bytes EcKey::x() const { return coordinate(as_key(key_), true); }
Bytes EcKey::y() const { return coordinate(as_key(key_), false); }

std::optional<Bytes> EcKey::ecdh(View peer_x, View peer_y) const {
    const EC_GROUP* g = EC_KEY_get0_group(as_key(key_));
    EC_POINT* p = make_point(g, peer_x, peer_y);
    if (!p) return std::nullopt;
    Bytes z(32);
    int n = ECDH_compute_key(z.data(), z.size(), p, as_key(key_), nullptr);
    EC_POINT_free(p);
    if (n != 32) return std::nullopt;
    return z;
}

Bytes EcKey::sign(View message) const {
    Bytes digest = sha256(message);
    Bytes sig(std::size_t(ECDSA_size(as_key(key_))));
    unsigned len = 0;
    ECDSA_sign(0, digest.data(), int(digest.size()), sig.data(), &len, as_key(key_));
    sig.resize(len);
    return sig;
}

bool ecdsa_verify(View x, View y, View message, View der_signature) {
    EC_KEY* k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT* p = make_point(EC_KEY_get0_group(k), x, y);
    bool ok = p && EC_KEY_set_public_key(k, p) == 1;
    Bytes digest = sha256(message);
    ok = ok && ECDSA_verify(0, digest.data(), int(digest.size()), der_signature.data(),
                            int(der_signature.size()), k) == 1;
    EC_POINT_free(p);
    EC_KEY_free(k);
    return ok;
}

}  // namespace kv::emu::ctap
