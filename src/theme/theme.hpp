// The light theme built from the palette, installed once at start.
#pragma once

#include <imgui.h>

#include "theme/palette.hpp"

namespace kv {

// Installs the spacing, roundings, strokes and colours of the window into the
// current toolkit context's style.
void apply_theme();

// A palette colour as the toolkit takes it (it premultiplies when drawing).
inline ImU32 to_imu32(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }
inline ImVec4 to_imvec4(Color c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

// An outline `thickness` whole pixels wide, inside the rectangle. The
// toolkit centres strokes on pixel centres, which spreads an even thickness
// over one row more than it has; here its edges fall on pixel edges.
void stroke_rect(ImDrawList* draw_list, ImVec2 min, ImVec2 max, ImU32 colour, float rounding, float thickness);
// The current window's border, a 1-point line at the window's rounding (a
// window drawn with it sets its border size to 0).
void stroke_window_border(Color colour);

// Item spacing and the minimum height of interactive widgets, in points.
inline constexpr float ITEM_SPACING = 8.0f;
inline constexpr float BUTTON_PADDING_X = 16.0f;
inline constexpr float BUTTON_PADDING_Y = 8.0f;
inline constexpr float INTERACT_HEIGHT = 40.0f;

}  // namespace kv
