// The drive password / recovery key, the drive id and timestamps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/secret.hpp"

namespace kv {

using DrivePassword = SecretBytes;

inline constexpr const char* RECOVERY_KEY_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t RECOVERY_KEY_LENGTH = 32;

// Fails with "Internal error." only when the random source fails twice.
Result<DrivePassword> generate_recovery_key();
std::optional<DrivePassword> parse_recovery_key(std::string_view typed);
// Groups of four joined by "-" (secret: the caller wipes it).
SecretString format_recovery_key(const DrivePassword& password);
Result<std::string> generate_drive_id();
std::string format_local_now();

}  // namespace kv
