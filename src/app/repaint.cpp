#include "app/repaint.hpp"

#include <mutex>
#include <utility>

namespace kv {

namespace {
struct Schedule {
    std::mutex mutex;
    std::optional<platform::Clock::time_point> deadline;
};
Schedule& schedule() {
    static auto* s = new Schedule();
    return *s;
}
}  // namespace

void request_repaint(std::chrono::milliseconds after) {
    auto at = platform::now() + after;
    Schedule& s = schedule();
    std::lock_guard lock(s.mutex);
    if (!s.deadline || at < *s.deadline) s.deadline = at;
}

std::optional<platform::Clock::time_point> take_repaint_deadline() {
    Schedule& s = schedule();
    std::lock_guard lock(s.mutex);
    return std::exchange(s.deadline, std::nullopt);
}

std::optional<platform::Clock::time_point> peek_repaint_deadline() {
    Schedule& s = schedule();
    std::lock_guard lock(s.mutex);
    return s.deadline;
}

}  // namespace kv
