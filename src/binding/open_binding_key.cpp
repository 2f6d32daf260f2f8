// open_binding_with_key asks the plugged key itself.
#include "binding/wrap.hpp"
#include "key/security_key.hpp"

namespace kv {

Result<UnwrappedPassword> open_binding_with_key(const Binding& binding, const SecretString& pin,
                                                ProgressText& progress) {
    return open_binding_with(
        binding, [&pin](ByteView credential_id, ByteView salt) { return get_hmac_secret(pin, credential_id, salt); },
        progress);
}

}  // namespace kv
