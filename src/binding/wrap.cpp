// The drive password wrapped under a key derived from a security key's
// hmac-secret output.
#include "binding/wrap.hpp"

#include <array>

#include <fmt/format.h>

#include "util/random.hpp"

namespace kv {

namespace {

// What AES-GCM can take under one nonce (2^36 bytes), as the format allows.
constexpr std::uint64_t GCM_LIMIT = std::uint64_t(1) << 36;

std::string wrap_aad(std::string_view drive_id, std::string_view cred_id) {
    return fmt::format("{}|{}|{}", WRAP_AAD_PREFIX, drive_id, cred_id);
}

}  // namespace

SecretBytes derive_key_encryption_key(ByteView hmac_secret_output) {
    const std::array<std::uint8_t, 32> no_salt{};
    return hkdf_sha256(no_salt, hmac_secret_output, as_bytes(KEK_INFO_LABEL), AES256_KEY_BYTES);
}

Result<WrappedPassword> wrap_drive_password(ByteView hmac_secret_output, std::string_view drive_id,
                                            std::string_view cred_id, const DrivePassword& password) {
    const SecretBytes kek = derive_key_encryption_key(hmac_secret_output);
    if (kek.size() != AES256_KEY_BYTES) return fail("AES: invalid key");
    const std::string aad = wrap_aad(drive_id, cred_id);
    if (aad.size() > GCM_LIMIT || password.size() > GCM_LIMIT) return fail("Encryption failed");
    WrappedPassword out;
    out.nonce.resize(GCM_NONCE_BYTES);
    TRY(fill_random(out.nonce));
    auto sealed = TRY(aes256_gcm_seal(kek.bytes(), out.nonce, as_bytes(aad), password.bytes()));
    out.ciphertext = std::move(sealed.ciphertext);
    out.tag = std::move(sealed.tag);
    return out;
}

Result<SecretBytes> unwrap_drive_password(std::string_view drive_id, const KeyEntry& entry,
                                          ByteView hmac_secret_output) {
    const SecretBytes kek = derive_key_encryption_key(hmac_secret_output);
    if (kek.size() != AES256_KEY_BYTES) return fail("AES: invalid key");
    const Bytes nonce = TRY(base64_decode(entry.nonce));
    if (nonce.size() != GCM_NONCE_BYTES) return fail("The binding is damaged (nonce).");
    Bytes joined = TRY(base64_decode(entry.wrapped));
    const Bytes tag = TRY(base64_decode(entry.tag));
    joined.insert(joined.end(), tag.begin(), tag.end());
    const std::string aad = wrap_aad(drive_id, entry.credId);
    if (joined.size() < GCM_TAG_BYTES || joined.size() > GCM_LIMIT + 32 || aad.size() > GCM_LIMIT)
        return fail(UNDECRYPTABLE_MESSAGE);
    const ByteView all(joined);
    const std::size_t split = joined.size() - GCM_TAG_BYTES;
    return aes256_gcm_open(kek.bytes(), nonce, as_bytes(aad), all.first(split), all.subspan(split));
}

}  // namespace kv
