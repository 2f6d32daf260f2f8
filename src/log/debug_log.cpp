#include "log/debug_log.hpp"

#include <mutex>
#include <optional>
#include <system_error>

#include "platform/platform.hpp"
#include "util/admin_control.hpp"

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

bool debug_log_has_path() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.path.has_value();
}

namespace {

// The log's own entry, never what a link or junction put in its place
// points at; a link is refused.
Result<OpenedEntry> open_log(const std::filesystem::path& path) {
    return open_plain_file(path, platform::FILE_APPEND_DATA | platform::FILE_READ_ATTRIBUTES,
                           platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
                           platform::OPEN_ALWAYS);
}

}  // namespace

void append_debug_log(std::string_view line) {
    auto& s = state();
    if (s.suppress.load(std::memory_order_acquire) != 0) return;
    std::filesystem::path path;
    {
        std::lock_guard lock(s.mutex);
        if (!s.path) return;
        path = *s.path;
    }
    // A log that cannot be opened or written is skipped.
    auto log = open_log(path);
    if (!log) return;
    if (log->info().size > DEBUG_LOG_MAX_SIZE) {
        *log = OpenedEntry(platform::INVALID_HANDLE_VALUE, {}, {});  // closed before it is deleted
        std::error_code ec;
        std::filesystem::remove(path, ec);
        log = open_log(path);
        if (!log) return;
    }
    std::string text(line);
    text.push_back('\n');
    (void)write_all(*log, text, false);
}

DebugLogSuppressed::DebugLogSuppressed() { state().suppress.fetch_add(1, std::memory_order_acq_rel); }
DebugLogSuppressed::~DebugLogSuppressed() { state().suppress.fetch_sub(1, std::memory_order_acq_rel); }

std::uint32_t debug_log_suppress_count() { return state().suppress.load(std::memory_order_acquire); }

}  // namespace kv
