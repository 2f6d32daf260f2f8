#include "log/debug_log.hpp"

#include <mutex>
#include <optional>
#include <system_error>

#include "platform/platform.hpp"

namespace kv {

namespace {

// Process-wide and never destroyed: detached workers may log at any time.
struct LogState {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
    std::atomic<std::uint32_t> suppress{0};
};

LogState& state() {
    static auto* s = new LogState;
    return *s;
}

}  // namespace

void set_debug_log_path(std::filesystem::path path) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.path = std::move(path);
}

void append_debug_log(std::string_view line) {
    auto& s = state();
    if (s.suppress.load(std::memory_order_acquire) != 0) return;
    std::filesystem::path path;
    {
        std::lock_guard lock(s.mutex);
        if (!s.path) return;
        path = *s.path;
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > DEBUG_LOG_MAX_SIZE) std::filesystem::remove(path, ec);

    std::string text(line);
    text.push_back('\n');
    (void)platform::append_file(path, text);  // a log that cannot be written is skipped
}

DebugLogSuppressed::DebugLogSuppressed() { state().suppress.fetch_add(1, std::memory_order_acq_rel); }
DebugLogSuppressed::~DebugLogSuppressed() { state().suppress.fetch_sub(1, std::memory_order_acq_rel); }

std::uint32_t debug_log_suppress_count() { return state().suppress.load(std::memory_order_acquire); }

}  // namespace kv
