// The FIDO2 client's errors and their translation into the user's sentences.
#include <fido.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "key/security_key.hpp"

namespace kv {

namespace {

struct CtapStatus {
    std::uint8_t code;
    std::string_view name;
    std::string_view description;
};

// CTAP 2.1, section 8.2 (with the CTAP 2.0 names of codes 2.1 reserved).
// Descriptions carry no underscores and no "0x", so that only the name and
// the code can match the key error table.
constexpr CtapStatus CTAP_STATUSES[] = {
    {0x01, "CTAP1_ERR_INVALID_COMMAND", "Invalid command."},
    {0x02, "CTAP1_ERR_INVALID_PARAMETER", "Invalid parameter."},
    {0x03, "CTAP1_ERR_INVALID_LENGTH", "Invalid message or item length."},
    {0x04, "CTAP1_ERR_INVALID_SEQ", "Invalid message sequencing."},
    {0x05, "CTAP1_ERR_TIMEOUT", "Message timed out."},
    {0x06, "CTAP1_ERR_CHANNEL_BUSY", "Channel busy."},
    {0x0A, "CTAP1_ERR_LOCK_REQUIRED", "Command requires channel lock."},
    {0x0B, "CTAP1_ERR_INVALID_CHANNEL", "Command not allowed on this channel."},
    {0x11, "CTAP2_ERR_CBOR_UNEXPECTED_TYPE", "Invalid or unexpected CBOR type."},
    {0x12, "CTAP2_ERR_INVALID_CBOR", "Invalid CBOR."},
    {0x14, "CTAP2_ERR_MISSING_PARAMETER", "Missing parameter."},
    {0x15, "CTAP2_ERR_LIMIT_EXCEEDED", "Limit exceeded."},
    {0x16, "CTAP2_ERR_UNSUPPORTED_EXTENSION", "Unsupported extension."},
    {0x17, "CTAP2_ERR_FP_DATABASE_FULL", "Fingerprint database full."},
    {0x18, "CTAP2_ERR_LARGE_BLOB_STORAGE_FULL", "Large blob storage full."},
    {0x19, "CTAP2_ERR_CREDENTIAL_EXCLUDED", "Credential excluded."},
    {0x21, "CTAP2_ERR_PROCESSING", "Processing (lengthy operation in progress)."},
    {0x22, "CTAP2_ERR_INVALID_CREDENTIAL", "Credential not valid for this authenticator."},
    {0x23, "CTAP2_ERR_USER_ACTION_PENDING", "Authentication waiting for user interaction."},
    {0x24, "CTAP2_ERR_OPERATION_PENDING", "Processing, lengthy operation in progress."},
    {0x25, "CTAP2_ERR_NO_OPERATIONS", "No request pending."},
    {0x26, "CTAP2_ERR_UNSUPPORTED_ALGORITHM", "Unsupported algorithm."},
    {0x27, "CTAP2_ERR_OPERATION_DENIED", "Not authorized for the requested operation."},
    {0x28, "CTAP2_ERR_KEY_STORE_FULL", "Internal key storage full."},
    {0x29, "CTAP2_ERR_NOT_BUSY", "No outstanding operations."},
    {0x2A, "CTAP2_ERR_NO_OPERATION_PENDING", "No outstanding operations."},
    {0x2B, "CTAP2_ERR_UNSUPPORTED_OPTION", "Unsupported option."},
    {0x2C, "CTAP2_ERR_INVALID_OPTION", "Not a valid option for the current operation."},
    {0x2D, "CTAP2_ERR_KEEPALIVE_CANCEL", "Pending keep-alive was cancelled."},
    {0x2E, "CTAP2_ERR_NO_CREDENTIALS", "No valid credentials provided."},
    {0x2F, "CTAP2_ERR_USER_ACTION_TIMEOUT", "Timeout waiting for user interaction."},
    {0x30, "CTAP2_ERR_NOT_ALLOWED", "Continuation command not allowed."},
    {0x31, "CTAP2_ERR_PIN_INVALID", "PIN invalid."},
    {0x32, "CTAP2_ERR_PIN_BLOCKED", "PIN blocked."},
    {0x33, "CTAP2_ERR_PIN_AUTH_INVALID", "PIN authentication (pinUvAuthParam) verification failed."},
    {0x34, "CTAP2_ERR_PIN_AUTH_BLOCKED", "PIN authentication blocked; power cycle needed."},
    {0x35, "CTAP2_ERR_PIN_NOT_SET", "No PIN has been set."},
    {0x36, "CTAP2_ERR_PUAT_REQUIRED", "A pinUvAuthToken is required for the selected operation."},
    {0x37, "CTAP2_ERR_PIN_POLICY_VIOLATION", "PIN policy violation."},
    {0x38, "CTAP2_ERR_PIN_TOKEN_EXPIRED", "PIN token expired."},
    {0x39, "CTAP2_ERR_REQUEST_TOO_LARGE", "Request too large."},
    {0x3A, "CTAP2_ERR_ACTION_TIMEOUT", "The current operation has timed out."},
    {0x3B, "CTAP2_ERR_UP_REQUIRED", "User presence is required."},
    {0x3C, "CTAP2_ERR_UV_BLOCKED", "Built-in user verification is blocked."},
    {0x3D, "CTAP2_ERR_INTEGRITY_FAILURE", "Integrity failure."},
    {0x3E, "CTAP2_ERR_INVALID_SUBCOMMAND", "Invalid subcommand."},
    {0x3F, "CTAP2_ERR_UV_INVALID", "User verification failed."},
    {0x40, "CTAP2_ERR_UNAUTHORIZED_PERMISSION", "Permission not granted by the token."},
    {0x7F, "CTAP1_ERR_OTHER", "Other unspecified error."},
    {0xDF, "CTAP2_ERR_SPEC_LAST", "Last status of the standard."},
};

struct LocalFailure {
    int code;
    std::string_view description;
};
// libfido2's own failures, named as fido_strerr names them.
constexpr LocalFailure LOCAL_FAILURES[] = {
    {FIDO_ERR_TX, "Sending to the key failed."},
    {FIDO_ERR_RX, "No valid answer came from the key."},
    {FIDO_ERR_RX_NOT_CBOR, "The key's answer is not CBOR."},
    {FIDO_ERR_RX_INVALID_CBOR, "The key's answer is malformed CBOR."},
    {FIDO_ERR_INVALID_PARAM, "The key's answer has an invalid parameter."},
    {FIDO_ERR_INVALID_SIG, "Invalid signature."},
    {FIDO_ERR_INVALID_ARGUMENT, "Invalid request."},
    {FIDO_ERR_USER_PRESENCE_REQUIRED, "User presence required."},
    {FIDO_ERR_INTERNAL, "Internal failure of the FIDO2 client."},
    {FIDO_ERR_NOTFOUND, "Not found."},
    {FIDO_ERR_COMPRESS, "Compression failed."},
};

std::string describe(int fido_result) {
    if (fido_result > 0 && fido_result <= 0xFF) return ctap_status_text(std::uint8_t(fido_result));
    for (const auto& f : LOCAL_FAILURES)
        if (f.code == fido_result) return fmt::format("{}   {}", fido_strerr(fido_result), f.description);
    return fmt::format("{} ({})", fido_strerr(fido_result), fido_result);
}

}  // namespace

std::string ctap_status_text(std::uint8_t status) {
    for (const auto& s : CTAP_STATUSES)
        if (s.code == status) return fmt::format("0x{:02X} {}   {}", status, s.name, s.description);
    std::string_view name = "CTAP2_ERR_UNKNOWN";
    if (status >= 0xE0 && status <= 0xEF) name = "CTAP2_ERR_EXTENSION";
    if (status >= 0xF0) name = "CTAP2_ERR_VENDOR";
    return fmt::format("0x{:02X} {}   Unknown status.", status, name);
}

SecurityKeyError::SecurityKeyError(int fido_result) : fido_result_(fido_result), text_(describe(fido_result)) {}

ErrorChain security_key_error(int fido_result) { return ErrorChain::make<SecurityKeyError>(fido_result); }

const std::array<KeyErrorRow, 12> KEY_ERROR_TABLE = {{
    {{"PIN_AUTH_BLOCKED", "0X34"}, "Too many wrong PINs in a row. Unplug the key and plug it in again."},
    {{"PIN_BLOCKED", "0X32"}, "The PIN is blocked after too many wrong attempts. The key has to be reset."},
    {{"PIN_INVALID", "0X31"}, "Wrong PIN. The number of attempts is limited — be careful."},
    {{"PIN_NOT_SET", "0X35"},
     "The key has no PIN. Set a PIN for the key (e.g. with the vendor's tool) and try again."},
    {{"PIN_POLICY", "0X37"}, "The PIN doesn't meet the key's requirements."},
    {{"UV_INVALID", "0X3F"}, "Fingerprint not recognized. Try again."},
    {{"UV_BLOCKED", "0X3C"}, "Fingerprint blocked after too many tries. Use the PIN."},
    {{"PUAT_REQUIRED", "0X36", "UNSUPPORTED_OPTION", "0X2B", "INVALID_OPTION", "0X2C"},
     "This key has no fingerprint set up. Use the PIN."},
    {{"NO_CREDENTIALS", "0X2E"}, "This key isn't linked to this drive. Is it the right key?"},
    {{"ACTION_TIMEOUT", "0X2F"}, "The key wasn't touched in time."},
    {{"OPERATION_DENIED", "0X27"}, "The key refused the operation."},
    {{"UNSUPPORTED_EXTENSION"}, "The key doesn't support the hmac-secret extension."},
}};

ErrorChain translate_key_error(const ErrorChain& client_error) {
    const std::string message = client_error.message();
    std::string upper = message;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    for (const auto& row : KEY_ERROR_TABLE)
        for (std::string_view needle : row.needles)
            if (!needle.empty() && upper.find(needle) != std::string::npos)
                return ErrorChain::text(fmt::format("{}\n\n({})", row.message, message));
    return ErrorChain::text(fmt::format("Security key error: {}", message));
}

}  // namespace kv
