// No secret survives a worker: every secret buffer a task made is released,
// and wiped before release, once the task's message has been handled.
#include <gtest/gtest.h>

#include "tasks/tasks_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tasks/starters.hpp"

namespace kv {
namespace {

using namespace test;

std::atomic<int> unwiped_releases{0};

void check_wiped(const std::uint8_t* data, std::size_t capacity) {
    if (std::any_of(data, data + capacity, [](std::uint8_t b) { return b != 0; })) ++unwiped_releases;
}

struct ReleaseHookGuard {
    ReleaseHookGuard() { secret_spy::set_release_hook(check_wiped); }
    ~ReleaseHookGuard() { secret_spy::set_release_hook(nullptr); }
};

TaskMessage wait_for_message(TaskHost& host) {
    for (int i = 0; i < 10000; ++i) {
        if (auto m = host.task_receiver.try_receive()) return std::move(*m);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no message from the worker";
    return {TaskMessage::Failed{"timeout"}};
}

TEST(Secrets, NoneSurvivesAWorker) {
    struct Case {
        const char* what;
        bool set_up_first;
        std::function<void(TaskHost&, const DriveEntry&)> start;
        std::string status;
    };
    const Case cases[] = {
        {"unlock with the key", true,
         [](TaskHost& host, const DriveEntry& d) { start_unlock(host, d, with_key()); },
         "ATA Example SSD 870 unlocked (Office key)."},
        {"set-up", false,
         [](TaskHost& host, const DriveEntry& d) { start_setup(host, d, "Office key", SecretString::from(TEST_PIN)); },
         "ATA Example SSD 870: Kelvaret is set up."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedComputer pc;
        pc.attach(1, factory_tper());
        if (c.set_up_first) {
            set_up_drive(pc, 1);
            pc.tper(1)->power_cycle();
        }
        DriveEntry entry = pc.listed(1);  // a locked drive: nothing cached

        unwiped_releases = 0;
        ReleaseHookGuard hook;
        const long before = secret_spy::live_allocations();
        {
            TaskHost host;
            c.start(host, entry);
            TaskMessage m = wait_for_message(host);
            ASSERT_TRUE(std::holds_alternative<TaskMessage::Finished>(m.value)) << std::get<TaskMessage::Failed>(m.value).text;
            EXPECT_EQ(std::get<TaskMessage::Finished>(m.value).status_text, c.status);
        }
        // The password stays remembered on purpose until the drive is locked.
        auto listed = pc.listed(1);
        ASSERT_TRUE(listed.binding);
        ASSERT_TRUE(get_cached_password(listed.binding->driveId));
        forget_cached_password(listed.binding->driveId);
        long live = secret_spy::live_allocations();
        for (int i = 0; i < 1000 && live != before; ++i) {  // the worker may still be returning
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            live = secret_spy::live_allocations();
        }
        EXPECT_EQ(live, before);
        EXPECT_EQ(unwiped_releases.load(), 0);
    }
}

}  // namespace
}  // namespace kv
