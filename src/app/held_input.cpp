#include "app/held_input.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <bitset>
#include <cfloat>

#include "theme/fonts.hpp"

namespace kv {

std::optional<FrameInput> HeldInput::frame(double now, bool app_waits, const PointerState& live) {
    while (!events_.empty() && now - events_.front().time > HELD_INPUT_LIMIT) events_.pop_front();
    if (events_.empty() && !app_waits) {
        fed_ = live;
        return std::nullopt;
    }
    FrameInput input;
    if (!app_waits) take_events(input);
    input.pointer = fed_;
    return input;
}

// The toolkit reads the state of buttons and keys once a frame, and its text
// fields take typed characters before keys: a frame ends before an event that
// would hide one of the changes already in it.
void HeldInput::take_events(FrameInput& input) {
    std::bitset<HELD_MOUSE_BUTTONS> buttons_changed;
    std::bitset<HELD_KEYS> keys_changed;
    for (; !events_.empty(); events_.pop_front()) {
        const InputEvent& e = events_.front();
        switch (e.kind) {
            case InputEvent::PointerMove:
                if (buttons_changed.any()) return;
                fed_.position = std::array<double, 2>{e.x, e.y};
                break;
            case InputEvent::Button:
                if (e.code < 0 || e.code >= HELD_MOUSE_BUTTONS) break;
                if (buttons_changed[std::size_t(e.code)]) return;
                if (fed_.buttons[std::size_t(e.code)] != e.down) buttons_changed.set(std::size_t(e.code));
                fed_.buttons[std::size_t(e.code)] = e.down;
                break;
            case InputEvent::Wheel:
                if (buttons_changed.any()) return;
                input.wheel_x += e.x;
                input.wheel_y += e.y;
                break;
            case InputEvent::Key:
                if (e.code < 0 || e.code >= HELD_KEYS) break;
                if (keys_changed[std::size_t(e.code)] || !input.chars.empty()) return;
                keys_changed.set(std::size_t(e.code));
                input.keys.emplace_back(e.code, e.down);
                break;
            case InputEvent::Char:
                if (keys_changed.any()) return;
                input.chars.push_back(unsigned(e.code));
                break;
        }
    }
}

void apply_frame_input(const FrameInput& input, ImGuiIO& io) {
    const PointerState& pointer = input.pointer;
    io.MousePos = pointer.position ? ImVec2(float((*pointer.position)[0]), float((*pointer.position)[1]))
                                   : ImVec2(-FLT_MAX, -FLT_MAX);
    for (int i = 0; i < HELD_MOUSE_BUTTONS; ++i) io.MouseDown[i] = pointer.buttons[std::size_t(i)];
    io.MouseWheelH += float(input.wheel_x);
    io.MouseWheel += float(input.wheel_y);
    for (auto [key, down] : input.keys) io.KeysDown[key] = down;
    if (!input.keys.empty()) {
        // As the toolkit's GLFW backend works them out.
        auto either = [&](int left, int right) { return io.KeysDown[left] || io.KeysDown[right]; };
        io.KeyCtrl = either(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL);
        io.KeyShift = either(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT);
        io.KeyAlt = either(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT);
#ifdef _WIN32
        io.KeySuper = false;
#else
        io.KeySuper = either(GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER);
#endif
    }
    for (unsigned c : input.chars) io.AddInputCharacter(toolkit_code_point(c));
}

}  // namespace kv
