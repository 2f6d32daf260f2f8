// Input that arrives while a silent drive refresh runs is held, and handed to
// the toolkit once the drive list is applied: the window looks ready during
// such a refresh, and a click made then acts on what the window shows after
// it. Nothing acts while the refresh runs; what is held longer than
// HELD_INPUT_LIMIT is dropped. The queue knows neither the window system nor
// the App: the window loop records events and gives each frame its share.
#pragma once

#include <array>
#include <deque>
#include <optional>
#include <vector>

struct ImGuiIO;

namespace kv {

struct App;

inline constexpr double HELD_INPUT_LIMIT = 2.0;  // seconds
inline constexpr int HELD_MOUSE_BUTTONS = 5;
inline constexpr int HELD_KEYS = 512;

// One event as the window system reported it; positions in its coordinates.
struct InputEvent {
    enum Kind { PointerMove, Button, Wheel, Key, Char } kind = PointerMove;
    double time = 0;      // seconds on the loop's clock
    double x = 0, y = 0;  // PointerMove: the position; Wheel: the offsets
    int code = 0;         // Button: the button; Key: the key; Char: the code point
    bool down = false;    // Button, Key
};

// The pointer as the toolkit last saw it.
struct PointerState {
    std::optional<std::array<double, 2>> position;  // none: not over the window
    std::array<bool, HELD_MOUSE_BUTTONS> buttons{};
    bool operator==(const PointerState&) const = default;
};

// What one frame gives the toolkit in place of the live input.
struct FrameInput {
    PointerState pointer;
    double wheel_x = 0, wheel_y = 0;
    std::vector<std::pair<int, bool>> keys;  // key, down: in order
    std::vector<unsigned> chars;             // typed code points, in order
};

class HeldInput {
public:
    // Whether an event that arrives now is queued instead of going to the
    // toolkit at once: while the App waits for its drive list, and behind
    // events still queued, so that the order stays.
    bool takes(bool app_waits) const { return app_waits || !events_.empty(); }
    void add(const InputEvent& event) { events_.push_back(event); }
    bool empty() const { return events_.empty(); }

    // The start of a frame. `live` is the pointer as the toolkit's backend
    // polled it. Nothing: the live input stands. Otherwise the input to give
    // the toolkit instead: the pointer as it was while the App waits, then
    // the queued events, a few per frame, so that a press and its release
    // land in different frames and typed text keeps its order with keys.
    std::optional<FrameInput> frame(double now, bool app_waits, const PointerState& live);

private:
    void take_events(FrameInput& input);
    std::deque<InputEvent> events_;
    PointerState fed_;
};

// Whether the App's input waits now: a silent refresh runs, or starts with
// the next frame.
bool input_waits_for_refresh(const App& app);

// Sets the toolkit's input from a frame's share: pointer, buttons, wheel,
// keys with their modifiers, typed characters.
void apply_frame_input(const FrameInput& input, ImGuiIO& io);

}  // namespace kv
