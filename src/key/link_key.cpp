// Linking the plugged key to a drive: a new non-resident credential with
// hmac-secret, the output for a fresh salt, the wrapped drive password, and a
// self-check that the new entry opens again.
#include <fmt/format.h>

#include "binding/wrap.hpp"
#include "key/fido_device.hpp"
#include "tasks/records.hpp"
#include "util/random.hpp"

namespace kv {

namespace {
constexpr std::size_t SALT_BYTES = 32;
}  // namespace

Result<KeyEntry> link_security_key(std::string_view drive_id, std::string_view name,
                                   const SecretString& pin, const DrivePassword& password,
                                   ProgressText& progress) {
    set_progress_text(progress, "👆 Touch your key (1 of 2): linking…");
    std::string product;
    const Bytes credential_id = TRY(fido::make_credential(pin, product));

    Bytes salt(SALT_BYTES);
    TRY(fill_random(salt));
    set_progress_text_owned(progress, fmt::format("👆 Touch your key again (2 of 2): checking… [{}]", product));
    const SecretBytes output = TRY(get_hmac_secret(pin, credential_id, salt));

    KeyEntry entry;
    entry.name = std::string(name);
    entry.credId = base64_encode(credential_id);
    const WrappedPassword wrapped = TRY(wrap_drive_password(output.bytes(), drive_id, entry.credId, password));
    entry.created = format_local_now();
    entry.salt = base64_encode(salt);
    entry.nonce = base64_encode(wrapped.nonce);
    entry.tag = base64_encode(wrapped.tag);
    entry.wrapped = base64_encode(wrapped.ciphertext);

    const SecretBytes check = TRY(unwrap_drive_password(drive_id, entry, output.bytes()));
    if (check.size() != password.size() || !(check == password)) return fail("The key self-check failed.");
    return entry;
}

}  // namespace kv
