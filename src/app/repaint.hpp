// Repaint requests of the window thread to the frame loop. The loop sleeps
// until input arrives or the earliest requested repaint is due.
#pragma once

#include <chrono>
#include <optional>

#include "platform/platform.hpp"

namespace kv {

// Repaint no later than `after` from now (0: the next frame at once).
void request_repaint(std::chrono::milliseconds after = std::chrono::milliseconds(0));

// The frame loop's side: the earliest requested repaint since the last take,
// which clears it.
std::optional<platform::Clock::time_point> take_repaint_deadline();
std::optional<platform::Clock::time_point> peek_repaint_deadline();

}  // namespace kv
