#include <atomic>
#include <thread>

#include "platform/platform.hpp"

namespace kv::platform {

namespace {
class RealClock final : public Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
    void yield() override { switch_to_thread(); }
};

RealClock& real_clock() {
    static auto* c = new RealClock;  // never destroyed: detached workers may still use it
    return *c;
}
std::atomic<Clock*> g_override{nullptr};
}  // namespace

Clock& clock() {
    Clock* c = g_override.load(std::memory_order_acquire);
    return c ? *c : real_clock();
}

void set_clock(Clock* c) { g_override.store(c, std::memory_order_release); }

}  // namespace kv::platform
