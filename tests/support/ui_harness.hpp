// A headless toolkit context for tests: the window's fonts and theme, a
// 960 × 640 screen (pixels), no window and no renderer. Frames run with fake input
// (pointer position and clicks, key presses, typed text) and a fake frame
// clock; the helpers of src/theme record what they drew, so tests find
// buttons and labels by their text.
#pragma once

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "theme/widgets.hpp"

namespace kv::test {

class UiHarness {
public:
    using Draw = std::function<void()>;

    // `fonts`: bake the toolkit's faces and Symbola as the window does;
    // without, the toolkit's built-in font (faster, enough for logic tests).
    // `scale`: pixels per point of the screen (theme/scale.hpp), 1 again
    // when the harness ends.
    explicit UiHarness(bool fonts = true, float scale = 1.0f);
    ~UiHarness();
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    // Draws `inner` inside a plain full-screen window with padding 20.
    static Draw in_window(Draw inner);

    // One frame with the current input; `dt` seconds since the last one.
    void frame(const Draw& draw, float dt = 1.0f / 60.0f);
    // Pointer moved there, pressed, released: three frames.
    void click(float x, float y, const Draw& draw);
    // Clicks the centre of the first recorded item with this text; false when
    // the last frame drew none.
    bool click_item(std::string_view text, const Draw& draw);
    // A key held for one frame, then released (two frames).
    void press_key(ImGuiKey key, const Draw& draw);
    // Characters typed in one frame.
    void type(std::string_view utf8, const Draw& draw);

    // What the last frame drew through the helpers.
    const std::vector<DrawnItem>& items() const { return items_; }
    const DrawnItem* find(std::string_view text, std::optional<DrawnItem::Kind> kind = std::nullopt) const;
    bool shows(std::string_view text) const { return find(text) != nullptr; }
    // Every label, button and link text of the last frame, one per line.
    std::string drawn_text() const;

    // The number of frames run so far.
    int frames() const { return frames_; }
    double time() const;
    ImGuiContext* context() const { return context_; }

private:
    ImGuiContext* context_ = nullptr;
    std::vector<DrawnItem> items_;
    int frames_ = 0;
};

// The face that holds 👆 on this machine (Symbola), as the emulated
// computer serves it as seguisym.ttf.
inline constexpr const char* SYMBOLA_PATH = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf";

}  // namespace kv::test
