// The one plugged-in FIDO2 security key: finding it, asking it for an
// hmac-secret output, linking it to a drive, and translating its errors.
#pragma once

#include <array>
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

// An error of the FIDO2 client (libfido2). A key's CTAP status reads
// "0x31 CTAP2_ERR_PIN_INVALID   PIN invalid."; a failure on this side of the
// wire names the client's failure ("FIDO_ERR_RX   ...").
class SecurityKeyError final : public ErrorCause {
public:
    explicit SecurityKeyError(int fido_result);
    // libfido2's return value: a CTAP status (> 0) or a local failure (< 0).
    int fido_result() const { return fido_result_; }
    std::string message() const override { return text_; }

private:
    int fido_result_;
    std::string text_;
};

// "0x" + two hex digits + " " + the status name + "   " + a description.
std::string ctap_status_text(std::uint8_t status);
ErrorChain security_key_error(int fido_result);

struct KeyErrorRow {
    std::array<std::string_view, 6> needles;  // unused slots are empty
    std::string_view message;
};
extern const std::array<KeyErrorRow, 12> KEY_ERROR_TABLE;

// The FIDO HID devices (usage page 0xF1D0), without opening them.
Result<std::vector<SecurityKeyListing>> list_security_keys();
// The product name of the single connected key.
Result<std::string> find_single_security_key();
// The 32-byte hmac-secret output for one credential and salt.
Result<SecretBytes> get_hmac_secret(const SecretString& pin, ByteView credential_id, ByteView salt);
// A client error turned into the user's sentence (KEY_ERROR_TABLE).
ErrorChain translate_key_error(const ErrorChain& client_error);
// Errors of get_hmac_secret, get_key_info, get_pin_retries and
// link_security_key come translated already.

// What authenticatorGetInfo reports, in the key's order.
struct KeyInfoAnswer {
    std::string product;  // from the listing, empty when the device has none
    std::vector<std::string> versions;
    std::vector<std::string> extensions;
    std::vector<std::pair<std::string, bool>> options;
    std::uint64_t firmware_version = 0;  // 0 when missing
    // Read with the same handle only when "clientPin" is true; a refused
    // request leaves it empty.
    std::optional<int> pin_retries;
};
// Finds and opens the single key and reads getInfo (and the PIN retries when
// a PIN is set); the handle is released before returning.
Result<KeyInfoAnswer> get_key_info();
// Finds and opens the single key and reads its PIN retry counter.
Result<int> get_pin_retries();
// "5.1.2  (0x50102)", "65535  (0xFFFF)"; nothing for 0.
std::optional<std::string> format_firmware_version(std::uint64_t version);

Result<KeyEntry> link_security_key(std::string_view drive_id, std::string_view name,
                                   const SecretString& pin, const DrivePassword& password,
                                   ProgressText& progress);

}  // namespace kv
