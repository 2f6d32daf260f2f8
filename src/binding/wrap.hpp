// Wrapping the drive password under a key derived from a security key's
// hmac-secret output, and opening a binding with the plugged key.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "binding/binding.hpp"
#include "binding/recovery.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace kv {

class ProgressText;  // tasks/records.hpp

// Stored format: never change these.
inline constexpr std::string_view KEK_INFO_LABEL = "kelvaret-kek-v1";
inline constexpr std::string_view WRAP_AAD_PREFIX = "kelvaret";

// AES-256-GCM with a 96-bit nonce and a 128-bit tag.
inline constexpr std::size_t AES256_KEY_BYTES = 32;
inline constexpr std::size_t GCM_NONCE_BYTES = 12;
inline constexpr std::size_t GCM_TAG_BYTES = 16;

struct WrappedPassword {
    Bytes nonce;       // 12 bytes
    Bytes ciphertext;  // as long as the password
    Bytes tag;         // 16 bytes
};

struct UnwrappedPassword {
    DrivePassword password;
    std::string key_name;
};

std::string base64_encode(ByteView bytes);
// Canonical padded form only; the four messages of the decoder.
Result<Bytes> base64_decode(std::string_view text);

SecretBytes derive_key_encryption_key(ByteView hmac_secret_output);
Result<WrappedPassword> wrap_drive_password(ByteView hmac_secret_output, std::string_view drive_id,
                                            std::string_view cred_id, const DrivePassword& password);
Result<SecretBytes> unwrap_drive_password(std::string_view drive_id, const KeyEntry& entry,
                                          ByteView hmac_secret_output);
Result<UnwrappedPassword> open_binding_with_key(const Binding& binding, const SecretString& pin,
                                                ProgressText& progress);

// open_binding_with_key with the key's answer supplied by the caller: given a
// credential id and a salt, the 32-byte hmac-secret output or the key's error.
using HmacSecretSource = std::function<Result<SecretBytes>(ByteView credential_id, ByteView salt)>;
Result<UnwrappedPassword> open_binding_with(const Binding& binding, const HmacSecretSource& ask_key,
                                            ProgressText& progress);

inline constexpr const char* UNDECRYPTABLE_MESSAGE =
    "The key answered, but the drive password could not be decrypted (damaged binding?).";

// The primitives underneath, usable on their own.
// HKDF-SHA-256 (RFC 5869); an empty result only when the library fails.
SecretBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);
struct SealedBytes {
    Bytes ciphertext;
    Bytes tag;  // 16 bytes
};
// AES-256-GCM with a 96-bit nonce and a 128-bit tag.
Result<SealedBytes> aes256_gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// Nothing of the plaintext leaves unless the tag matches (constant-time check).
Result<SecretBytes> aes256_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext,
                                    ByteView tag);

}  // namespace kv
