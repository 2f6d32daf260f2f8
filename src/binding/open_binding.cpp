// Opening a binding: each entry is tried with the plugged key until one of
// them yields the drive password.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "binding/wrap.hpp"
#include "tasks/records.hpp"
#include "util/text.hpp"

namespace kv {

namespace {

constexpr std::size_t SALT_BYTES = 32;

// The key holds no credential for this entry: its status by name or code, or
// the translated sentence for that status.
bool is_foreign_credential(const ErrorChain& error) {
    std::string text = error.full();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    for (std::string_view needle : {"NO_CREDENTIALS", "0X2E", "ISN'T LINKED"})
        if (text.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

Result<UnwrappedPassword> open_binding_with(const Binding& binding, const HmacSecretSource& ask_key,
                                            ProgressText& progress) {
    std::optional<ErrorChain> skipped;
    for (const KeyEntry& entry : binding.keys) {
        set_progress_text_owned(progress, fmt::format("👆 Touch your key — {}", entry.name));
        const Bytes cred_id = TRY(base64_decode(entry.credId));
        const Bytes salt = TRY(base64_decode(entry.salt));
        if (salt.size() != SALT_BYTES) return fail("The binding is damaged (salt).");

        Result<SecretBytes> output = ask_key(cred_id, salt);
        if (!output) {
            if (!is_foreign_credential(output.error())) return fail(std::move(output).error());
            skipped = std::move(output).error();
            continue;
        }
        SecretBytes plain = TRY(unwrap_drive_password(binding.driveId, entry, output->bytes()));
        output->wipe();
        if (!is_valid_utf8(plain.view())) return fail("Damaged binding");
        return UnwrappedPassword{std::move(plain), entry.name};
    }
    ErrorChain error = skipped ? std::move(*skipped) : ErrorChain::text("No key entries.");
    return fail(std::move(error).add_context("This key is not linked to the drive"));
}

}  // namespace kv
