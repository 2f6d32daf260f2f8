// One assertion with hmac-secret: the 32-byte output for a credential and a
// salt. The signature is not checked; only the output is wanted.
#include <memory>

#include "key/fido_device.hpp"
#include "util/random.hpp"

namespace kv {

namespace {

constexpr std::size_t CHALLENGE_BYTES = 32;
constexpr std::size_t HMAC_SECRET_BYTES = 32;

struct AssertFree {
    void operator()(fido_assert_t* a) const { fido_assert_free(&a); }
};

}  // namespace

Result<SecretBytes> get_hmac_secret(const SecretString& pin, ByteView credential_id, ByteView salt) {
    auto key = TRY(fido::open_single_key());

    std::uint8_t challenge[CHALLENGE_BYTES];
    TRY(fill_random(challenge));

    std::unique_ptr<fido_assert_t, AssertFree> assertion(fido_assert_new());
    if (!assertion) return fail(translate_key_error(security_key_error(FIDO_ERR_INTERNAL)));
    fido_assert_t* a = assertion.get();
    // With a PIN libfido2 sends a pinUvAuthParam and leaves "uv" out; without
    // one "uv" asks the key for its own user verification.
    int r = fido_assert_set_clientdata(a, challenge, sizeof challenge);
    if (r == FIDO_OK) r = fido_assert_set_rp(a, RELYING_PARTY_ID);
    if (r == FIDO_OK) r = fido_assert_allow_cred(a, credential_id.data(), credential_id.size());
    if (r == FIDO_OK) r = fido_assert_set_extensions(a, FIDO_EXT_HMAC_SECRET);
    if (r == FIDO_OK) r = fido_assert_set_hmac_salt(a, salt.data(), salt.size());
    if (r == FIDO_OK) r = fido_assert_set_up(a, FIDO_OPT_TRUE);
    if (r == FIDO_OK && pin.empty()) r = fido_assert_set_uv(a, FIDO_OPT_TRUE);
    if (r == FIDO_OK) {
        const fido::PinArgument pin_arg(pin);
        r = fido_dev_get_assert(key.device.get(), a, pin_arg.get());
    }
    if (r != FIDO_OK) return fail(translate_key_error(security_key_error(r)));

    if (fido_assert_count(a) == 0) return fail("The key didn't respond.");
    const unsigned char* output = fido_assert_hmac_secret_ptr(a, 0);
    if (!output || fido_assert_hmac_secret_len(a, 0) != HMAC_SECRET_BYTES)
        return fail("The key didn't return an hmac-secret.");
    return SecretBytes(output, HMAC_SECRET_BYTES);
}

}  // namespace kv
