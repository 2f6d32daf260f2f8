#include <gtest/gtest.h>

#include "app/window.hpp"

namespace kv {
namespace {

TEST(WindowLoop, SleepsUntilSomethingIsDueAndCapsTheFrameRate) {
    struct Case {
        const char* what;
        LoopState state;
        bool frame;
        double timeout;
    };
    const Case cases[] = {
        {"first frame", {.first = true}, true, 0},
        {"idle: until the next repaint", {.until_deadline = 0.75, .since_frame = 0.25}, false, 0.75},
        {"nothing scheduled", {.since_frame = 3}, false, LONGEST_SLEEP},
        {"deadline reached", {.until_deadline = -0.01, .since_frame = 1}, true, 0},
        {"input", {.input = true, .until_deadline = 1, .since_frame = 0.5}, true, 0},
        {"a worker's repaint", {.posted = true, .since_frame = 2}, true, 0},
        {"frames owed to input", {.extra_frames = 1, .since_frame = 0.05}, true, 0},
        {"the overlay asks at once: capped", {.until_deadline = 0, .since_frame = 0.004}, false,
         MIN_FRAME_INTERVAL - 0.004},
        {"input right after a frame: capped", {.input = true, .since_frame = 0.01}, false, MIN_FRAME_INTERVAL - 0.01},
        {"a deadline just passed still sleeps a little", {.until_deadline = 0.0000001, .since_frame = 1}, false, 0.001},
    };
    for (const auto& c : cases) {
        LoopStep step = next_loop_step(c.state);
        EXPECT_EQ(step.frame, c.frame) << c.what;
        if (!c.frame) EXPECT_NEAR(step.timeout, c.timeout, 1e-9) << c.what;
    }
}

}  // namespace
}  // namespace kv
