#include "app/app.hpp"

#include <algorithm>
#include <cmath>

#include "tasks/starters.hpp"
#include "theme/fonts.hpp"
#include "theme/theme.hpp"
#include "util/text.hpp"

namespace kv {

TaskStarters real_task_starters() {
    TaskStarters s;
    s.drive_refresh = start_drive_refresh;
    s.setup = start_setup;
    s.unlock = start_unlock;
    s.link_key = start_link_key;
    s.import_binding = start_import_binding;
    s.drive_operation = start_drive_operation;
    s.psid_erase = start_psid_erase;
    s.power_settings = start_power_settings;
    s.lock_all = start_lock_all;
    s.key_check = start_key_check;
    s.request_drive_operation = request_drive_operation;
    return s;
}

FileDialogs native_file_dialogs() {
    FileDialogs d;
    d.save = platform::save_file_dialog;
    d.open = platform::open_file_dialog;
    d.pick_folder = platform::pick_folder_dialog;
    return d;
}

std::filesystem::path windows_fonts_folder() {
    return platform::windows_folder().value_or(std::filesystem::path(u"C:\\Windows")) / "Fonts";
}

void install_window_look() {
    FontSet fonts = default_font_set();
    std::filesystem::path folder = windows_fonts_folder();
    add_font_if_present(folder, fonts, "segoe", "segoeui.ttf", FontFamily::Proportional, true);
    add_font_if_present(folder, fonts, "segoe_sym", "seguisym.ttf", FontFamily::Proportional, false);
    add_font_if_present(folder, fonts, "consolas", "consola.ttf", FontFamily::Monospace, true);
    install_fonts(fonts);
    apply_theme();
}

std::unique_ptr<App> create_app(RepaintHandle repaint, TaskStarters starters, FileDialogs file_dialogs) {
    install_window_look();
    auto app = std::make_unique<App>();
    app->ui_context = std::move(repaint);
    app->starters = std::move(starters);
    app->file_dialogs = std::move(file_dialogs);
    app->last_scan = platform::now();
    app->starters.drive_refresh(*app, READING_DRIVES_TEXT);
    return app;
}

std::string make_drive_key(const DriveEntry& drive) {
    return std::to_string(drive.number) + "|" + format_drive_display_name(drive) + "|" + drive.serial;
}

const DriveEntry* find_selected_drive(const App& app) {
    if (!app.selected_drive_key) return nullptr;
    for (const auto& drive : app.drives)
        if (make_drive_key(drive) == *app.selected_drive_key) return &drive;
    return nullptr;
}

// ---- the window icon --------------------------------------------------------

namespace {

float segment_distance(float px, float py, float ax, float ay, float dx, float dy, float dd) {
    float t = std::clamp(((px - ax) * dx + (py - ay) * dy) / dd, 0.0f, 1.0f);
    float x = ax + t * dx - px, y = ay + t * dy - py;
    return std::sqrt(x * x + y * y);
}

bool on_key(float xs, float ys) {
    constexpr float w = 2.4470587f;
    float bx = xs - 18.823528f, by = ys - 32.0f;
    if (std::fabs(std::sqrt(bx * bx + by * by) - 11.294118f) <= w) return true;
    if (segment_distance(xs, ys, 30.117645f, 32.0f, 24.470589f, 0.0f, 598.8097f) <= w) return true;
    if (segment_distance(xs, ys, 47.058823f, 32.0f, 0.0f, 9.411766f, 88.58134f) <= w) return true;
    if (segment_distance(xs, ys, 54.588234f, 32.0f, 0.0f, 11.294117f, 127.557076f) <= w) return true;
    return false;
}

bool in_square(float xs, float ys) {
    if (xs < 1.92f || xs > 62.08f || ys < 1.92f || ys > 62.08f) return false;
    float dx = std::max({18.56f - xs, xs - 45.44f, 0.0f});
    float dy = std::max({18.56f - ys, ys - 45.44f, 0.0f});
    return dx * dx + dy * dy <= 276.8896f;
}

std::uint8_t channel(float value) { return std::uint8_t(std::clamp(value, 0.0f, 255.0f)); }

}  // namespace

std::vector<std::uint8_t> draw_window_icon() {
    std::vector<std::uint8_t> rgba;
    rgba.reserve(64 * 64 * 4);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            int k = 0, c = 0;
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    float xs = float(x) + (float(i) + 0.5f) * 0.25f;
                    float ys = float(y) + (float(j) + 0.5f) * 0.25f;
                    if (!in_square(xs, ys)) continue;
                    ++k;
                    if (on_key(xs, ys)) ++c;
                }
            }
            float z = k ? float(c) / float(k) : 0.0f;
            rgba.push_back(channel(91.0f * (1 - z) + 255.0f * z));
            rgba.push_back(channel(63.0f * (1 - z) + 255.0f * z));
            rgba.push_back(channel(217.0f * (1 - z) + 255.0f * z));
            rgba.push_back(channel(255.0f * float(k) / 16.0f));
        }
    }
    return rgba;
}

}  // namespace kv
