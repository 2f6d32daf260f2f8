// The window framework: a GLFW window with an OpenGL 3 context and the
// toolkit on it, driven by an event-driven frame loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace kv {

struct WindowOptions {
    std::string title;
    std::string application_name;
    int width = 960, height = 640;          // inner size
    int min_width = 780, min_height = 500;  // minimum inner size
    std::vector<std::uint8_t> icon_rgba;    // icon_size × icon_size RGBA
    int icon_size = 64;
};

using AppCreator = std::function<std::unique_ptr<App>(RepaintHandle repaint)>;

// Opens the window, creates the App and runs frames until the window is
// closed: 0 then, 1 when the window cannot open (no display, no OpenGL 3),
// after a message box has said why.
int run_window(const WindowOptions& options, const AppCreator& create);

// {} is the cause, as the window system gave it.
inline constexpr const char* WINDOW_FAILURE_TEXT =
    "Kelvaret cannot open its window: {}.\n\nIt needs OpenGL 3.0 or later: update the graphics driver, or turn on "
    "3D acceleration in the virtual machine.";
std::string window_failure_text(std::string_view cause);

// The frame interval while frames follow each other at once (the overlay's
// animation).
inline constexpr double MIN_FRAME_INTERVAL = 1.0 / 60.0;
// How long the loop sleeps when nothing at all is scheduled.
inline constexpr double LONGEST_SLEEP = 60.0;

// What wakes the loop, as it stands before each step.
struct LoopState {
    bool first = false;          // no frame drawn yet
    bool input = false;          // input or the window shown again since the last frame
    bool posted = false;         // a worker asked for a repaint
    int extra_frames = 0;        // frames still owed to recent input
    std::optional<double> until_deadline;  // seconds to the earliest requested repaint
    double since_frame = 0;      // seconds since the last frame
};
// Either draw a frame now, or sleep for `timeout` seconds (input and
// workers cut the sleep short).
struct LoopStep {
    bool frame = false;
    double timeout = 0;
};
LoopStep next_loop_step(const LoopState& state);

}  // namespace kv
