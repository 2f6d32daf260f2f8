// authenticatorMakeCredential for linking: a non-resident credential with
// hmac-secret under the relying-party id, its id read from the answer.
#include <openssl/sha.h>

#include <cstring>
#include <memory>

#include "key/fido_device.hpp"
#include "util/random.hpp"

namespace kv::fido {

namespace {

constexpr std::size_t CHALLENGE_BYTES = 32;
constexpr std::size_t RP_ID_HASH_BYTES = 32;
// Kelvaret relies on nothing of the user entity; keys want one all the same.
constexpr std::uint8_t USER_ID[] = {'k', 'e', 'l', 'v', 'a', 'r', 'e', 't'};

struct CredFree {
    void operator()(fido_cred_t* c) const { fido_cred_free(&c); }
};

ErrorChain no_credential_id() { return ErrorChain::text("The key didn't return a credential ID."); }

}  // namespace

Result<Bytes> make_credential(const SecretString& pin, std::string& product) {
    auto key = TRY(fido::open_single_key());
    product = key.listing.product;

    std::uint8_t challenge[CHALLENGE_BYTES];
    TRY(fill_random(challenge));

    std::unique_ptr<fido_cred_t, CredFree> cred(fido_cred_new());
    if (!cred) return fail(translate_key_error(security_key_error(FIDO_ERR_INTERNAL)));
    fido_cred_t* c = cred.get();
    int r = fido_cred_set_type(c, COSE_ES256);
    if (r == FIDO_OK) r = fido_cred_set_clientdata(c, challenge, sizeof challenge);
    if (r == FIDO_OK) r = fido_cred_set_rp(c, RELYING_PARTY_ID, "Kelvaret");
    if (r == FIDO_OK) r = fido_cred_set_user(c, USER_ID, sizeof USER_ID, "kelvaret", "Kelvaret", nullptr);
    if (r == FIDO_OK) r = fido_cred_set_extensions(c, FIDO_EXT_HMAC_SECRET);
    if (r == FIDO_OK) r = fido_cred_set_rk(c, FIDO_OPT_FALSE);
    if (r == FIDO_OK && pin.empty()) r = fido_cred_set_uv(c, FIDO_OPT_TRUE);
    if (r == FIDO_OK) {
        const fido::PinArgument pin_arg(pin);
        r = fido_dev_make_cred(key.device.get(), c, pin_arg.get());
    }
    if (r != FIDO_OK) return fail(translate_key_error(security_key_error(r)));

    std::uint8_t rp_id_hash[RP_ID_HASH_BYTES];
    SHA256(reinterpret_cast<const unsigned char*>(RELYING_PARTY_ID), std::strlen(RELYING_PARTY_ID), rp_id_hash);
    const unsigned char* auth_data = fido_cred_authdata_raw_ptr(c);
    if (!auth_data || fido_cred_authdata_raw_len(c) < RP_ID_HASH_BYTES ||
        std::memcmp(auth_data, rp_id_hash, RP_ID_HASH_BYTES) != 0)
        return fail(no_credential_id());
    const unsigned char* id = fido_cred_id_ptr(c);
    const std::size_t id_len = fido_cred_id_len(c);
    if (!id || id_len == 0) return fail(no_credential_id());
    return Bytes(id, id + id_len);
}

}  // namespace kv::fido
