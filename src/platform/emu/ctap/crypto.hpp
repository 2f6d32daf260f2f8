// The security key's own cryptography (OpenSSL): hashes, the PIN protocols'
// ciphers, the sealing of credential ids and P-256 keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kv::emu::ctap {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

Bytes random_bytes(std::size_t n);
Bytes sha256(View data);
Bytes hmac_sha256(View key, View data);
Bytes hkdf_sha256(View ikm, View salt, std::string_view info, std::size_t length);
// AES-256-CBC without padding; data must be a multiple of 16 bytes.
std::optional<Bytes> aes256_cbc(View key, View iv, View data, bool encrypt);
// nonce || ciphertext || tag
Bytes aes256_gcm_seal(View key, View aad, View plaintext);
std::optional<Bytes> aes256_gcm_open(View key, View aad, View sealed);
bool equal_constant_time(View a, View b);
void wipe(Bytes& b);

// A P-256 key pair.
class EcKey {
public:
    static EcKey generate();
    static std::optional<EcKey> from_private(View scalar32);
    EcKey(EcKey&& other) noexcept;
    EcKey& operator=(EcKey&& other) noexcept;
    EcKey(const EcKey&) = delete;
    ~EcKey();

    Bytes private_scalar() const;  // 32 bytes
    Bytes x() const;
    Bytes y() const;
    // x coordinate of the shared point, or nullopt when the peer's point is not on the curve.
    std::optional<Bytes> ecdh(View peer_x, View peer_y) const;
    // ECDSA with SHA-256, DER encoded.
    Bytes sign(View message) const;

private:
    explicit EcKey(void* key) : key_(key) {}
    void* key_ = nullptr;  // EC_KEY
};

// Verifies a DER ECDSA-SHA-256 signature against a public point (tests).
bool ecdsa_verify(View x, View y, View message, View der_signature);

}  // namespace kv::emu::ctap
