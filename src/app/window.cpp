#include "app/window.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>
#include <imgui.h>

#include <array>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/held_input.hpp"
#include "app/repaint.hpp"
#include "platform/platform.hpp"
#include "theme/fonts.hpp"
#include "theme/scale.hpp"
#include "theme/theme.hpp"
#include "util/text.hpp"

namespace kv {

namespace {

// Set by input callbacks and by workers; read by the loop.
std::atomic<bool> input_seen{false};
std::atomic<bool> repaint_posted{false};
std::atomic<bool> window_alive{false};
// The window must be drawn again even if the frame looks the same.
std::atomic<bool> exposed{true};

constexpr std::chrono::milliseconds CURSOR_BLINK_REPAINT{400};
constexpr double SILENT_REFRESH_PAINT_DELAY = 0.25;

// Pixels per point: the screen's scale as the loop last applied it, and as
// the window system last reported it.
float applied_scale = 1.0f;
float reported_scale = 1.0f;

void note_input(GLFWwindow*) { input_seen = true; }

// Keys pressed since the last frame. A tap shorter than a frame (both events
// in one batch) still counts as held for one frame, as the toolkit's backend
// does for mouse buttons.
std::vector<int>& tapped_keys() {
    static std::vector<int> keys;
    return keys;
}

void note_exposed(GLFWwindow*) {
    input_seen = true;
    exposed = true;
}

void install_wake_callbacks(GLFWwindow* window) {
    // Installed before the toolkit's, which chain to them.
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { note_input(w); });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int, int action, int) {
        if (action == GLFW_PRESS && key >= 0 && key < 512) tapped_keys().push_back(key);
        note_input(w);
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { note_input(w); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { note_input(w); });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { note_exposed(w); });
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) { note_exposed(w); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { note_exposed(w); });
    glfwSetWindowRefreshCallback(window, note_exposed);
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int) { note_exposed(w); });
    glfwSetWindowContentScaleCallback(window, [](GLFWwindow* w, float x, float) {
        if (x > 0) reported_scale = x;
        note_exposed(w);
    });
}

// Input held while a silent refresh runs (see held_input.hpp).
HeldInput& held_input() {
    static HeldInput held;
    return held;
}
const App* loop_app = nullptr;
bool app_waits() { return loop_app && input_waits_for_refresh(*loop_app); }
bool holds_input() { return held_input().takes(app_waits()); }
void hold(InputEvent event) {
    event.time = glfwGetTime();
    held_input().add(event);
}

// Typed characters reach the toolkit as the code points it draws them by:
// one above U+FFFF that the atlas holds arrives as its stand-in (the text
// fields turn it back), instead of the toolkit's U+FFFD.
void install_char_callback(GLFWwindow* window) {
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) {
        note_input(w);
        if (holds_input()) hold({.kind = InputEvent::Char, .code = int(c)});
        else ImGui::GetIO().AddInputCharacter(toolkit_code_point(c));
    });
}

// Installed over the toolkit's callbacks: an event goes on to them unless it
// is held. The toolkit polls the pointer itself; a frame that hands over held
// input sets it instead (feed_held_input).
GLFWmousebuttonfun toolkit_mouse_button = nullptr;
GLFWscrollfun toolkit_scroll = nullptr;
GLFWkeyfun toolkit_key = nullptr;
void install_input_hold(GLFWwindow* window) {
    toolkit_mouse_button = glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
        if (!holds_input()) return toolkit_mouse_button(w, button, action, mods);
        note_input(w);
        hold({.kind = InputEvent::Button, .code = button, .down = action == GLFW_PRESS});
    });
    toolkit_scroll = glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) {
        if (!holds_input()) return toolkit_scroll(w, x, y);
        note_input(w);
        hold({.kind = InputEvent::Wheel, .x = x, .y = y});
    });
    toolkit_key = glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        if (!holds_input()) return toolkit_key(w, key, scancode, action, mods);
        note_input(w);
        // The toolkit repeats held keys itself.
        if (action != GLFW_REPEAT) hold({.kind = InputEvent::Key, .code = key, .down = action == GLFW_PRESS});
    });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
        note_input(w);
        if (holds_input()) hold({.kind = InputEvent::PointerMove, .x = x, .y = y});
    });
}

// After the toolkit's backend has polled the pointer: a frame that hands
// over held input, or keeps the pointer as it was while the App waits,
// overrides what the backend found.
void feed_held_input() {
    ImGuiIO& io = ImGui::GetIO();
    PointerState live;
    if (io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX)
        live.position = std::array<double, 2>{io.MousePos.x, io.MousePos.y};
    for (int i = 0; i < HELD_MOUSE_BUTTONS; ++i) live.buttons[std::size_t(i)] = io.MouseDown[i];
    if (auto input = held_input().frame(glfwGetTime(), app_waits(), live)) apply_frame_input(*input, io);
}

float window_scale(GLFWwindow* window) {
    float x = 1, y = 1;
    glfwGetWindowContentScale(window, &x, &y);
    return x > 0 ? x : 1.0f;
}

void set_minimum_size(GLFWwindow* window, const WindowOptions& options, float scale) {
    glfwSetWindowSizeLimits(window, int(std::lround(float(options.min_width) * scale)),
                            int(std::lround(float(options.min_height) * scale)), GLFW_DONT_CARE, GLFW_DONT_CARE);
}

// The toolkit lays out in the framebuffer's pixels, which the theme's sizes
// are whole numbers of. Where window coordinates are not pixels, the cursor
// the backend polled is brought to pixels too.
void use_pixels(GLFWwindow* window) {
    ImGuiIO& io = ImGui::GetIO();
    int width = 0, height = 0, window_width = 0, window_height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glfwGetWindowSize(window, &window_width, &window_height);
    io.DisplaySize = ImVec2(float(width), float(height));
    io.DisplayFramebufferScale = ImVec2(1, 1);
    if (window_width > 0 && window_height > 0 && (window_width != width || window_height != height) &&
        io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX)
        io.MousePos = ImVec2(io.MousePos.x * float(width) / float(window_width),
                             io.MousePos.y * float(height) / float(window_height));
}

// The window's look at a scale: fonts baked at its pixel sizes, the style's
// sizes in its pixels.
void apply_scale(float scale) {
    set_ui_scale(scale);
    reinstall_fonts();
    apply_theme();
}

// Between frames: a new scale re-bakes the fonts, scales the style and gives
// the window its new minimum size. True when it did.
bool follow_scale(GLFWwindow* window, const WindowOptions& options) {
    if (reported_scale == applied_scale) return false;
    applied_scale = reported_scale;
    set_minimum_size(window, options, applied_scale);
    apply_scale(applied_scale);
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    ImGui::GetIO().Fonts->ClearTexData();
    exposed = true;
    return true;
}

double seconds_until(platform::Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - platform::now()).count();
}

// A fingerprint of what a frame draws: an idle frame that draws exactly what
// is on the screen already is not rendered again.
std::uint64_t draw_data_hash(const ImDrawData* data) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](const void* bytes, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(&data->DisplaySize, sizeof(data->DisplaySize));
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        mix(list->VtxBuffer.Data, std::size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert));
        mix(list->IdxBuffer.Data, std::size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            mix(&cmd.ClipRect, sizeof(cmd.ClipRect));
            mix(&cmd.ElemCount, sizeof(cmd.ElemCount));
            mix(&cmd.IdxOffset, sizeof(cmd.IdxOffset));
            mix(&cmd.VtxOffset, sizeof(cmd.VtxOffset));
        }
    }
    return h;
}

void render_frame(GLFWwindow* window, App& app, std::uint64_t& last_hash) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    feed_held_input();
    use_pixels(window);
    ImGuiIO& io = ImGui::GetIO();
    std::vector<int> tapped = std::exchange(tapped_keys(), {});
    for (int key : tapped) io.KeysDown[key] = true;
    ImGui::NewFrame();
    update_frame(app);
    ImGui::Render();
    for (int key : tapped)
        if (glfwGetKey(window, key) == GLFW_RELEASE) io.KeysDown[key] = false;
    // A text field being edited keeps its cursor blinking.
    if (ImGui::GetIO().WantTextInput) request_repaint(CURSOR_BLINK_REPAINT);
    // A silent refresh is usually over within a few milliseconds: its
    // non-interactive frames are painted only once it lasts, so that the
    // panels do not flicker every five seconds.
    static double silent_since = -1;
    bool silent = app.busy && app.progress.get().empty();
    if (!silent) silent_since = -1;
    else if (silent_since < 0) silent_since = glfwGetTime();
    if (silent && glfwGetTime() - silent_since < SILENT_REFRESH_PAINT_DELAY && !exposed) return;
    std::uint64_t hash = draw_data_hash(ImGui::GetDrawData());
    if (hash == last_hash && !exposed.exchange(false)) return;
    last_hash = hash;
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

}  // namespace

LoopStep next_loop_step(const LoopState& state) {
    bool due = state.first || state.input || state.posted || state.extra_frames > 0 ||
               (state.until_deadline && *state.until_deadline <= 0);
    if (!due) return {false, std::max(state.until_deadline.value_or(LONGEST_SLEEP), 0.001)};
    // Frames that follow at once (the overlay's animation) are capped.
    if (!state.first && state.since_frame < MIN_FRAME_INTERVAL) return {false, MIN_FRAME_INTERVAL - state.since_frame};
    return {true, 0};
}

namespace {

// What GLFW said last, the cause of a window that cannot open.
std::string last_glfw_error;

std::string glfw_cause(const char* otherwise) {
    std::string cause = last_glfw_error.empty() ? otherwise : last_glfw_error;
    while (!cause.empty() && (cause.back() == '.' || cause.back() == ' ')) cause.pop_back();
    return cause;
}

// A GUI program has no console to write to: the user sees the box.
int window_cannot_open(const WindowOptions& options, const std::string& cause) {
    platform::message_box(utf8_to_utf16(window_failure_text(cause)), utf8_to_utf16(options.application_name),
                          platform::MB_ICONERROR);
    return 1;
}

}  // namespace

std::string window_failure_text(std::string_view cause) {
    return fmt::format(fmt::runtime(WINDOW_FAILURE_TEXT), cause);
}

int run_window(const WindowOptions& options, const AppCreator& create) {
    glfwSetErrorCallback([](int, const char* description) { last_glfw_error = description ? description : ""; });
    if (!glfwInit()) return window_cannot_open(options, glfw_cause("the window system did not start"));
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.application_name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.application_name.c_str());
    // The sizes are points: the window opens at them times the scale of its
    // screen, and Windows resizes it when it moves to another scale.
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    GLFWwindow* window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (!window) {
        const std::string cause = glfw_cause("no OpenGL 3.0 context");
        glfwTerminate();
        return window_cannot_open(options, cause);
    }
    applied_scale = reported_scale = window_scale(window);
    set_minimum_size(window, options, applied_scale);
    if (options.icon_rgba.size() == std::size_t(options.icon_size) * std::size_t(options.icon_size) * 4) {
        GLFWimage icon{options.icon_size, options.icon_size, const_cast<unsigned char*>(options.icon_rgba.data())};
        glfwSetWindowIcon(window, 1, &icon);
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    install_wake_callbacks(window);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no settings file
    io.LogFilename = nullptr;
    io.ConfigFlags &= ~(ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        glfwTerminate();
        return window_cannot_open(options, "the OpenGL functions could not be loaded");
    }
    install_char_callback(window);
    install_input_hold(window);
    set_ui_scale(applied_scale);

    window_alive = true;
    RepaintHandle repaint([] {
        repaint_posted = true;
        if (window_alive) glfwPostEmptyEvent();
    });
    std::unique_ptr<App> app = create(repaint);
    loop_app = app.get();
    // The atlas is uploaded now; its pixels need not stay in memory as well.
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    io.Fonts->ClearTexData();

    double last_frame = 0;
    std::uint64_t last_hash = 0;
    int extra_frames = 0;
    bool first = true;
    while (!glfwWindowShouldClose(window)) {
        LoopState state;
        state.first = first;
        // Held input wants frames until it is handed over: the frame that
        // starts the refresh it waits for, or the frames after the drive
        // list (while a task runs, the busy repaints come anyway).
        state.input = input_seen || (!held_input().empty() && !app->busy);
        state.posted = repaint_posted;
        state.extra_frames = extra_frames;
        if (auto deadline = peek_repaint_deadline()) state.until_deadline = seconds_until(*deadline);
        state.since_frame = glfwGetTime() - last_frame;
        LoopStep step = next_loop_step(state);
        if (!step.frame) {
            // Sleeps until input, a worker's request or the next scheduled repaint.
            glfwWaitEventsTimeout(step.timeout);
            continue;
        }
        glfwPollEvents();
        // The bars are measured by the frame after a new scale: one more.
        const bool rescaled = follow_scale(window, options);
        bool had_input = input_seen.exchange(false) || rescaled;
        repaint_posted = false;
        first = false;
        (void)take_repaint_deadline();
        last_frame = glfwGetTime();
        render_frame(window, *app, last_hash);
        // The toolkit shows the effect of input one or two frames later.
        extra_frames = had_input ? 2 : std::max(0, extra_frames - 1);
    }

    window_alive = false;
    loop_app = nullptr;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    // Workers still running keep their clones; their results go nowhere.
    app.reset();
    return 0;
}

}  // namespace kv
