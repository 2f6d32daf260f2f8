// The one plugged-in FIDO2 security key: finding it, asking it for an
// hmac-secret output, linking it to a drive, and translating its errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/binding.hpp"
#include "binding/recovery.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace kv {

class ProgressText;  // tasks/records.hpp

struct SecurityKeyListing {
    std::string path;
    std::string product;  // empty when the device reports none
};

// The FIDO HID devices (usage page 0xF1D0), without opening them.
Result<std::vector<SecurityKeyListing>> list_security_keys();
// The product name of the single connected key.
Result<std::string> find_single_security_key();
// The 32-byte hmac-secret output for one credential and salt.
Result<SecretBytes> get_hmac_secret(const SecretString& pin, ByteView credential_id, ByteView salt);
// A client error turned into the user's sentence (KEY_ERROR_TABLE).
ErrorChain translate_key_error(const ErrorChain& client_error);

// What authenticatorGetInfo reports, in the key's order.
struct KeyInfoAnswer {
    std::vector<std::string> versions;
    std::vector<std::string> extensions;
    std::vector<std::pair<std::string, bool>> options;
    std::uint32_t firmware_version = 0;  // 0 when missing
};
// Opens the single key, reads getInfo (and the PIN retries when asked).
Result<KeyInfoAnswer> get_key_info();
Result<int> get_pin_retries();

Result<KeyEntry> link_security_key(std::string_view drive_id, std::string_view name,
                                   const SecretString& pin, const DrivePassword& password,
                                   ProgressText& progress);

}  // namespace kv
