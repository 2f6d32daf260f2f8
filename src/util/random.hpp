// The operating system's cryptographic random source: BCryptGenRandom with
// the system-preferred generator, RtlGenRandom when that call is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/error.hpp"

namespace kv {

inline constexpr const char* INTERNAL_ERROR_TEXT = "Internal error.";

// Fills the buffer; fails with "Internal error." when both sources fail.
Status fill_random(std::span<std::uint8_t> buffer);

}  // namespace kv
