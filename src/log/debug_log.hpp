// The debug log: one line per ComPacket and a few about waits. Never a secret.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kv {

inline constexpr std::uintmax_t DEBUG_LOG_MAX_SIZE = 2'000'000;

void set_debug_log_path(std::filesystem::path path);
bool debug_log_has_path();
void append_debug_log(std::string_view line);

// Raises DEBUG_LOG_SUPPRESS for its lifetime.
class DebugLogSuppressed {
public:
    DebugLogSuppressed();
    ~DebugLogSuppressed();
    DebugLogSuppressed(const DebugLogSuppressed&) = delete;
    DebugLogSuppressed& operator=(const DebugLogSuppressed&) = delete;
};
std::uint32_t debug_log_suppress_count();

}  // namespace kv
