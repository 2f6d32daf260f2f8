// Input held while a silent drive refresh runs: the queue on its own, and a
// click held through a refresh in whole frames of the App.
#include <gtest/gtest.h>
#include <imgui.h>

#include <GLFW/glfw3.h>

#include "app/app.hpp"
#include "app/held_input.hpp"
#include "support/emulated_computer.hpp"
#include "support/fake_app.hpp"
#include "support/ui_harness.hpp"

namespace kv {
namespace {

using test::dialog_as;
using test::drive_entry;
using D = DialogState;

InputEvent move(double t, double x, double y) { return {.kind = InputEvent::PointerMove, .time = t, .x = x, .y = y}; }
InputEvent button(double t, bool down) { return {.kind = InputEvent::Button, .time = t, .code = 0, .down = down}; }
InputEvent key(double t, int code, bool down) { return {.kind = InputEvent::Key, .time = t, .code = code, .down = down}; }
InputEvent typed(double t, unsigned c) { return {.kind = InputEvent::Char, .time = t, .code = int(c)}; }

PointerState at(double x, double y, bool pressed = false) {
    PointerState p;
    p.position = std::array<double, 2>{x, y};
    p.buttons[0] = pressed;
    return p;
}

// Each frame's share, as "x,y down|keys|chars" texts, until the live input
// stands again.
std::vector<std::string> frames_after_the_wait(HeldInput& held, double now, const PointerState& live) {
    std::vector<std::string> shares;
    for (int i = 0; i < 20; ++i) {
        auto input = held.frame(now, false, live);
        if (!input) return shares;
        std::string share;
        if (input->pointer.position)
            share = std::to_string(int((*input->pointer.position)[0])) + "," +
                    std::to_string(int((*input->pointer.position)[1]));
        share += input->pointer.buttons[0] ? " down" : " up";
        for (auto [k, down] : input->keys) share += " key" + std::to_string(k) + (down ? "+" : "-");
        for (unsigned c : input->chars) share += " '" + std::string(1, char(c)) + "'";
        shares.push_back(share);
    }
    ADD_FAILURE() << "the queue never emptied";
    return shares;
}

TEST(HeldInput, WhileTheAppWaitsNothingChangesThenEachFrameTakesItsShare) {
    struct Case {
        const char* what;
        std::vector<InputEvent> events;  // at t = 1; the wait ends at t = 2
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {"nothing held", {}, {}},
        {"a click: press and release in frames of their own",
         {move(1, 300, 200), button(1, true), button(1, false)},
         {"300,200 down", "300,200 up"}},
        {"a move after the release goes to the next frame",
         {move(1, 300, 200), button(1, true), button(1, false), move(1, 500, 400)},
         {"300,200 down", "300,200 up", "500,400 up"}},
        {"moves before a press are one",
         {move(1, 10, 10), move(1, 20, 20), move(1, 300, 200), button(1, true)},
         {"300,200 down"}},
        {"typed text keeps its order with the keys around it",
         {key(1, GLFW_KEY_A, true), typed(1, 'a'), key(1, GLFW_KEY_A, false), typed(1, 'b'), typed(1, 'c'),
          key(1, GLFW_KEY_ENTER, true), key(1, GLFW_KEY_ENTER, false)},
         {"5,5 up key65+", "5,5 up 'a'", "5,5 up key65-", "5,5 up 'b' 'c'", "5,5 up key257+", "5,5 up key257-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeldInput held;
        const PointerState before = at(5, 5);
        EXPECT_FALSE(held.frame(0.5, false, before));  // the live input stands
        EXPECT_TRUE(held.takes(true));
        for (const auto& e : c.events) held.add(e);
        // Waiting: the pointer stays as it was, whatever the backend polls.
        auto waiting = held.frame(1.5, true, at(300, 200, true));
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->pointer, before);
        EXPECT_TRUE(waiting->keys.empty() && waiting->chars.empty());
        EXPECT_EQ(held.takes(false), !c.events.empty());  // later events queue behind
        EXPECT_EQ(frames_after_the_wait(held, 2.0, at(500, 400)), c.frames);
        EXPECT_FALSE(held.takes(false));
    }
}

TEST(HeldInput, WhatWaitedLongerThanTheLimitIsDropped) {
    HeldInput held;
    const PointerState before = at(5, 5);
    (void)held.frame(0, false, before);
    held.add(move(1.0, 300, 200));
    held.add(button(1.0, true));
    held.add(button(1.0 + HELD_INPUT_LIMIT + 0.2, false));
    held.add(move(1.5 + HELD_INPUT_LIMIT, 310, 210));
    // The press waited too long; the release alone changes nothing.
    EXPECT_EQ(frames_after_the_wait(held, 1.1 + HELD_INPUT_LIMIT, at(310, 210)),
              (std::vector<std::string>{"310,210 up"}));
}

// A click on "Set up Kelvaret" that lands while a silent refresh runs opens
// the set-up dialog once the drive list is applied, against the page it
// shows then; a click on a button that the new list takes away does nothing.
struct HeldClick : ::testing::Test {
    test::SharedFakeClock clock;
    test::UiHarness ui;
    test::FakeApp fake;
    App& app = *fake.app;
    HeldInput held;
    // A frame as the window loop runs it: the held input first, then the App.
    void frame() {
        ImGuiIO& io = ImGui::GetIO();
        PointerState live;
        live.position = std::array<double, 2>{io.MousePos.x, io.MousePos.y};
        for (int i = 0; i < HELD_MOUSE_BUTTONS; ++i) live.buttons[std::size_t(i)] = io.MouseDown[i];
        if (auto input = held.frame(ui.time(), input_waits_for_refresh(app), live)) apply_frame_input(*input, io);
        ui.frame([this] { update_frame(app); });
    }
    void click_while_held(const DrawnItem& item) {
        ASSERT_TRUE(held.takes(input_waits_for_refresh(app)));
        const double x = (item.rect.min_x + item.rect.max_x) / 2, y = (item.rect.min_y + item.rect.max_y) / 2;
        for (bool down : {true, false}) {
            held.add(move(ui.time(), x, y));
            held.add(button(ui.time(), down));
        }
    }
    void start_silent_refresh() {
        platform::sleep_for(AUTO_REFRESH_INTERVAL);
        frame();
        ASSERT_EQ(fake.starters.count("refresh"), 1u);
        ASSERT_EQ(fake.starters.last("refresh")->text, "");
        ASSERT_TRUE(app.busy);
    }
};

TEST_F(HeldClick, OpensItsDialogOnceTheDriveListIsApplied) {
    app.task_sender.send({TaskMessage::Drives{{drive_entry(1)}}});
    frame();
    frame();
    const DrawnItem* set_up = ui.find("Set up Kelvaret", DrawnItem::Button);
    ASSERT_TRUE(set_up && set_up->enabled);
    const DrawnItem button_then = *set_up;
    start_silent_refresh();
    click_while_held(button_then);
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value));  // nothing acts meanwhile
    app.task_sender.send({TaskMessage::Drives{{drive_entry(1)}}});
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_TRUE(dialog_as<D::ConfirmSetup>(app));
}

TEST_F(HeldClick, DoesNothingWhenItsButtonIsGone) {
    app.task_sender.send({TaskMessage::Drives{{drive_entry(1)}}});
    frame();
    frame();
    const DrawnItem* set_up = ui.find("Set up Kelvaret", DrawnItem::Button);
    ASSERT_TRUE(set_up);
    const DrawnItem button_then = *set_up;
    start_silent_refresh();
    click_while_held(button_then);
    // Meanwhile the drive was unplugged: the page is gone with its button.
    app.task_sender.send({TaskMessage::Drives{{}}});
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_FALSE(ui.find("Set up Kelvaret", DrawnItem::Button));
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value));
    EXPECT_EQ(fake.starters.started.size(), 1u);  // the refresh alone
}

}  // namespace
}  // namespace kv
