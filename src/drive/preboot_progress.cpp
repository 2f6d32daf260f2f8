#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "drive/preboot_install.hpp"

namespace kv {

namespace {

constexpr double MIB = 1024.0 * 1024.0;
constexpr double MIN_RATE_SECONDS = 2.0;  // a younger clock gives no meaningful speed
constexpr double MINUTES_FROM_SECONDS = 90.0;

std::string format_rate(double rate) {
    if (rate >= MIB) return fmt::format(" \u00B7 {:.1f} MB/s", rate / MIB);
    return fmt::format(" \u00B7 {:.0f} KB/s", rate / 1024.0);
}

std::string format_time_left(double left) {
    if (left >= MINUTES_FROM_SECONDS) return fmt::format(" \u00B7 about {} min left", std::llround(left / 60.0));
    if (left >= 1.0) return fmt::format(" \u00B7 about {} s left", std::llround(left));
    return {};
}

std::string format_command_size(std::size_t chunk) {
    if (chunk < 1024) return fmt::format(" \u00B7 {} bytes per command", chunk);
    return fmt::format(" \u00B7 {} KB per command", chunk / 1024);
}

}  // namespace

ImageProgress::ImageProgress(ProgressText text) : started(platform::now()), progress(std::move(text)) {}

std::string format_image_progress(std::string_view label, std::uint64_t done, std::uint64_t total,
                                  std::size_t chunk, double elapsed_seconds) {
    const std::uint64_t percent = done * 100 / std::max<std::uint64_t>(total, 1);
    std::string line = fmt::format("{} the pre-boot image\u2026 {}% \u00B7 {:.1f} of {:.1f} MB", label, percent,
                                   double(done) / MIB, double(total) / MIB);
    if (done > 0 && elapsed_seconds >= MIN_RATE_SECONDS) {
        const double rate = double(done) / elapsed_seconds;
        line += format_rate(rate);
        const std::uint64_t remaining = total > done ? total - done : 0;
        line += format_time_left(double(remaining) / rate);
    }
    line += format_command_size(chunk);
    return line;
}

void update_image_progress(ImageProgress& state, std::string_view label, std::uint64_t done, std::uint64_t total,
                           std::size_t chunk) {
    const auto now = platform::now();
    if (state.label != label) {
        state.started = now;
        state.label = std::string(label);
    }
    const double elapsed =
        now > state.started ? std::chrono::duration<double>(now - state.started).count() : 0.0;
    set_progress_text_owned(state.progress, format_image_progress(label, done, total, chunk, elapsed));
}

void report_write_progress(ImageProgress& state, std::size_t chunk, std::uint64_t done, std::uint64_t total) {
    update_image_progress(state, WRITING_LABEL, done, total, chunk);
}

}  // namespace kv
