// The cost of one frame of the window: update_frame with the toolkit's own
// rendering into draw lists, with 4 and with 64 drives listed; and, where a
// display is available, the same with the OpenGL 3 renderer drawing it into
// a hidden window; and the start of the window: the font atlas baked,
// uploaded and the first frame drawn. The idle processor time of the open window is measured
// by the window test under Xvfb (tests/window/window_test.sh).
#include <benchmark/benchmark.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "app/app.hpp"
#include "theme/fonts.hpp"
#include "theme/scale.hpp"
#include "theme/theme.hpp"

namespace kv {
namespace {

DriveEntry listed_drive(std::uint32_t number) {
    DriveEntry d;
    d.vendor = "ATA";
    d.product = "Example SSD " + std::to_string(number);
    d.serial = "S" + std::to_string(number);
    d.size = 500'107'862'016ull;
    d.number = number;
    d.state.kind = number % 3 == 0 ? DriveState::Locked : DriveState::ReadyToSetUp;
    Level0Discovery discovery;
    discovery.base_comid = 0x1000;
    discovery.locking_supported = true;
    d.discovery = discovery;
    d.mount_points = {std::string(1, char('D' + number % 20)) + ":"};
    return d;
}

// An App whose starters start nothing: only drawing is measured.
std::unique_ptr<App> idle_app(std::size_t drives) {
    auto app = std::make_unique<App>();
    TaskStarters none;
    none.drive_refresh = [](TaskHost&, std::string_view) {};
    app->starters = none;
    app->last_scan = platform::now() + std::chrono::hours(24);
    std::vector<DriveEntry> list;
    for (std::size_t i = 0; i < drives; ++i) list.push_back(listed_drive(std::uint32_t(i)));
    app->task_sender.send({TaskMessage::Drives{std::move(list)}});
    return app;
}

// The faces of the emulated computer's fonts folder, in the window's order.
void install_fonts_for_bench() {
    FontSet fonts = default_font_set();
    add_font_if_present("/usr/share/fonts/truetype/dejavu", fonts, "segoe", "DejaVuSans.ttf",
                        FontFamily::Proportional, true);
    add_font_if_present("/usr/share/fonts/truetype/ancient-scripts", fonts, "segoe_sym", "Symbola_hint.ttf",
                        FontFamily::Proportional, false);
    add_font_if_present("/usr/share/fonts/truetype/dejavu", fonts, "consolas", "DejaVuSansMono.ttf",
                        FontFamily::Monospace, true);
    install_fonts(fonts);
    apply_theme();
}

void BM_Frame(benchmark::State& state) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(960, 640);
    io.DeltaTime = 1.0f / 60.0f;
    install_fonts_for_bench();
    unsigned char* pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    auto app = idle_app(std::size_t(state.range(0)));
    std::size_t vertices = 0;
    for (auto _ : state) {
        ImGui::NewFrame();
        update_frame(*app);
        ImGui::Render();
        vertices = std::size_t(ImGui::GetDrawData()->TotalVtxCount);
    }
    state.counters["vertices"] = double(vertices);
    app.reset();
    install_fonts(FontSet{});
    ImGui::DestroyContext(context);
}
BENCHMARK(BM_Frame)->Arg(4)->Arg(64)->Unit(benchmark::kMicrosecond);

// A hidden 960 × 640 window with a current OpenGL 3 context; nullptr, with
// the benchmark skipped, where there is no display or no OpenGL 3.
GLFWwindow* open_hidden_window(benchmark::State& state) {
    glfwSetErrorCallback([](int, const char*) {});
    GLFWwindow* window = nullptr;
    if (!glfwInit()) {
        state.SkipWithError("no display");
    } else {
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
        window = glfwCreateWindow(960, 640, "bench", nullptr, nullptr);
        if (!window) {
            state.SkipWithError("no OpenGL 3");
            glfwTerminate();
        }
    }
    if (!window) {
        for (auto _ : state) {
        }
        return nullptr;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);
    return window;
}

// One frame of the window drawn into the current context.
void draw_frame(App& app) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    update_frame(app);
    ImGui::Render();
    glViewport(0, 0, 960, 640);
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

void BM_FrameWithOpenGL(benchmark::State& state) {
    GLFWwindow* window = open_hidden_window(state);
    if (!window) return;
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    ImGui_ImplOpenGL3_Init("#version 130");
    install_fonts_for_bench();
    auto app = idle_app(std::size_t(state.range(0)));
    for (auto _ : state) {
        draw_frame(*app);
        glfwSwapBuffers(window);
        glFinish();
    }
    app.reset();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    install_fonts(FontSet{});
    ImGui::DestroyContext(context);
    glfwDestroyWindow(window);
    glfwTerminate();
}
BENCHMARK(BM_FrameWithOpenGL)->Arg(4)->Arg(64)->Unit(benchmark::kMicrosecond);

// From a new toolkit context to the first frame drawn: the fonts baked and
// the atlas uploaded, as the window does before its first frame; on screens
// of scale 1, 1.5, 2 and 3 (the argument in percent).
void BM_FirstFrame(benchmark::State& state) {
    GLFWwindow* window = open_hidden_window(state);
    if (!window) return;
    int atlas_width = 0, atlas_height = 0;
    for (auto _ : state) {
        ImGuiContext* context = ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ImGui_ImplGlfw_InitForOpenGL(window, false);
        ImGui_ImplOpenGL3_Init("#version 130");
        set_ui_scale(float(state.range(0)) / 100.0f);
        install_fonts_for_bench();
        state.PauseTiming();
        auto app = idle_app(4);
        state.ResumeTiming();
        draw_frame(*app);
        glFinish();
        state.PauseTiming();
        atlas_width = ImGui::GetIO().Fonts->TexWidth;
        atlas_height = ImGui::GetIO().Fonts->TexHeight;
        app.reset();
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        install_fonts(FontSet{});
        set_ui_scale(1.0f);
        ImGui::DestroyContext(context);
        state.ResumeTiming();
    }
    state.counters["atlas_width"] = atlas_width;
    state.counters["atlas_height"] = atlas_height;
    // The atlas as the renderer holds it, four bytes a pixel.
    state.counters["atlas_MiB"] = double(atlas_width) * atlas_height * 4 / (1024.0 * 1024.0);
    glfwDestroyWindow(window);
    glfwTerminate();
}
BENCHMARK(BM_FirstFrame)->Arg(100)->Arg(150)->Arg(200)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kv
