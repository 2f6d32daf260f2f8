#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/emu/computer.hpp"
#include "tasks/runner.hpp"

namespace kv {
namespace {

// Waits (in real time) for the one message of a detached worker.
TaskMessage wait_for_message(TaskHost& host) {
    for (int i = 0; i < 2000; ++i) {
        if (auto m = host.task_receiver.try_receive()) return std::move(*m);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no message from the worker";
    return {TaskMessage::Failed{"timeout"}};
}

std::string failed_text(const TaskMessage& m) {
    auto* f = std::get_if<TaskMessage::Failed>(&m.value);
    return f ? f->text : "<not Failed>";
}

TEST(TaskRunner, EveryOutcomeGivesExactlyOneMessageAndARepaint) {
    emu::Computer::instance().clear();
    struct Case {
        TaskBody body;
        std::string expected_failure;  // empty: Finished
    };
    std::vector<Case> cases;
    cases.push_back({[](ProgressText&) -> Result<TaskMessage> {
                         return TaskMessage{TaskMessage::Finished{"done", std::nullopt, true}};
                     },
                     ""});
    cases.push_back({[](ProgressText&) -> Result<TaskMessage> {
                         return fail(ErrorChain::text("cause").add_context("inner").add_context("outer"));
                     },
                     "outer: inner: cause"});
    cases.push_back({[](ProgressText&) -> Result<TaskMessage> { throw std::runtime_error("boom"); },
                     "Internal error."});
    for (auto& c : cases) {
        TaskHost host;
        std::atomic<int> repaints{0};
        host.ui_context = RepaintHandle([&] { ++repaints; });
        launch_task(host, "Working\u2026", std::move(c.body));
        EXPECT_TRUE(host.busy);
        TaskMessage m = wait_for_message(host);
        if (c.expected_failure.empty()) {
            ASSERT_TRUE(std::holds_alternative<TaskMessage::Finished>(m.value));
            EXPECT_EQ(std::get<TaskMessage::Finished>(m.value).status_text, "done");
        } else {
            EXPECT_EQ(failed_text(m), c.expected_failure);
        }
        for (int i = 0; i < 200 && repaints == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(repaints, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(host.task_receiver.try_receive());  // exactly one
    }
}

TEST(TaskRunner, FirstTextAndTheBodysProgressReachTheWindow) {
    emu::Computer::instance().clear();
    TaskHost host;
    std::atomic<bool> seen_first{false};
    launch_task(host, "Reading drives\u2026", [&](ProgressText& p) -> Result<TaskMessage> {
        seen_first = p.get() == "Reading drives\u2026";
        set_progress_text(p, "Step two\u2026");
        return TaskMessage{TaskMessage::Finished{}};
    });
    wait_for_message(host);
    EXPECT_TRUE(seen_first);
    EXPECT_EQ(host.progress.get(), "Step two\u2026");
}

TEST(TaskRunner, SecretInputsAreWipedBeforeTheMessageArrives) {
    emu::Computer::instance().clear();
    long before = secret_spy::live_allocations();
    TaskHost host;
    {
        SecretString pin = SecretString::from("123456");
        launch_task(host, "", [pin](ProgressText&) -> Result<TaskMessage> {
            return TaskMessage{TaskMessage::Finished{std::string(pin.view())}};
        });
    }
    TaskMessage m = wait_for_message(host);
    EXPECT_EQ(std::get<TaskMessage::Finished>(m.value).status_text, "123456");
    EXPECT_EQ(secret_spy::live_allocations(), before);
}

TEST(TaskRunner, AMessageAfterTheWindowIsGoneIsDropped) {
    auto [sender, receiver] = TaskChannel::make();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send({TaskMessage::Failed{"late"}}));
}

TEST(TaskRunner, AThreadThatCannotStartStillEndsTheBusyState) {
    emu::Computer::instance().clear();
    emu::Computer::instance().fail_thread_start = true;
    TaskHost host;
    launch_task(host, "", [](ProgressText&) -> Result<TaskMessage> { return TaskMessage{}; });
    emu::Computer::instance().fail_thread_start = false;
    auto m = host.task_receiver.try_receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(failed_text(*m), "Internal error.");
}

}  // namespace
}  // namespace kv
