// HKDF-SHA-256 and AES-256-GCM through the EVP interface that OpenSSL 3
// (Linux) and LibreSSL (Windows) share.
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <climits>
#include <memory>

#include "binding/wrap.hpp"

namespace kv {

namespace {

// EVP takes int lengths; large inputs go through in pieces.
constexpr std::size_t EVP_PIECE = std::size_t(1) << 30;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

ErrorChain invalid_key() { return ErrorChain::text("AES: invalid key"); }

// Feeds data to an update call in pieces; out may be null (additional data).
template <class Update>
bool feed(EVP_CIPHER_CTX* ctx, Update update, std::uint8_t* out, ByteView in) {
    for (std::size_t done = 0; done < in.size();) {
        const std::size_t n = std::min(EVP_PIECE, in.size() - done);
        int written = 0;
        if (update(ctx, out ? out + done : nullptr, &written, in.data() + done, int(n)) != 1) return false;
        if (out && std::size_t(written) != n) return false;
        done += n;
    }
    return true;
}

}  // namespace

SecretBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    // The EVP_PKEY form of HKDF: OpenSSL 3 and LibreSSL both have it.
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    if (!ctx || ikm.size() > INT_MAX || salt.size() > INT_MAX || info.size() > INT_MAX) return {};
    static const std::uint8_t empty = 0;
    auto ptr = [](ByteView v) { return v.empty() ? &empty : v.data(); };
    SecretBytes out(length);
    std::size_t out_len = length;
    const bool ok = EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), ptr(salt), int(salt.size())) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ptr(ikm), int(ikm.size())) == 1 &&
                    EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), ptr(info), int(info.size())) == 1 &&
                    EVP_PKEY_derive(ctx.get(), out.data(), &out_len) == 1 && out_len == length;
    if (!ok) out.wipe();
    return out;
}

Result<SealedBytes> aes256_gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    if (key.size() != AES256_KEY_BYTES) return fail(invalid_key());
    if (nonce.size() != GCM_NONCE_BYTES) return fail("Encryption failed");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return fail(invalid_key());
    SealedBytes out;
    std::uint8_t spare[16];
    out.ciphertext.resize(plaintext.size());
    out.tag.resize(GCM_TAG_BYTES);
    int final_len = 0;
    if (!feed(ctx.get(), EVP_EncryptUpdate, nullptr, aad) ||
        !feed(ctx.get(), EVP_EncryptUpdate, out.ciphertext.data(), plaintext) ||
        EVP_EncryptFinal_ex(ctx.get(), spare, &final_len) != 1 || final_len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(GCM_TAG_BYTES), out.tag.data()) != 1)
        return fail("Encryption failed");
    return out;
}

Result<SecretBytes> aes256_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext,
                                    ByteView tag) {
    if (key.size() != AES256_KEY_BYTES) return fail(invalid_key());
    if (nonce.size() != GCM_NONCE_BYTES || tag.size() != GCM_TAG_BYTES) return fail(UNDECRYPTABLE_MESSAGE);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return fail(invalid_key());
    // The tag is set before any data goes in; the plaintext stays in a wiped
    // buffer that is handed out only after the final call matched the tag
    // (OpenSSL compares it in constant time).
    SecretBytes plain(ciphertext.size());
    std::uint8_t spare[16];
    int final_len = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(GCM_TAG_BYTES),
                            const_cast<std::uint8_t*>(tag.data())) != 1 ||
        !feed(ctx.get(), EVP_DecryptUpdate, nullptr, aad) ||
        !feed(ctx.get(), EVP_DecryptUpdate, plain.data(), ciphertext) ||
        EVP_DecryptFinal_ex(ctx.get(), spare, &final_len) != 1 || final_len != 0) {
        plain.wipe();
        return fail(UNDECRYPTABLE_MESSAGE);
    }
    return plain;
}

}  // namespace kv
