// Repaint requests of the window thread to the frame loop. The loop sleeps
// until input arrives or the earliest requested repaint is due.
#pragma once

#include <chrono>

namespace kv {

// Repaint no later than `after` from now (0: the next frame at once).
void request_repaint(std::chrono::milliseconds after = std::chrono::milliseconds(0));

}  // namespace kv
