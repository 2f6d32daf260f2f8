// The screen's scale. The window's sizes are points at 96 DPI; the window
// lays out in pixels, and every size becomes whole pixels here, once per
// scale, so that widget edges, text baselines and lines fall on pixels.
#pragma once

namespace kv {

// Pixels per point of the window's screen (1 at 96 DPI, 1.5 at 144 DPI);
// 1 until set. Set on the window thread between frames.
void set_ui_scale(float scale);
float ui_scale();

// A size in points as whole pixels at the scale (nearest, halves away from
// zero).
float px(float points);
// The thickness of a line of `points`: whole pixels, at least one.
float line_px(float points = 1.0f);
// Points as pixels, not rounded: corner radii, blurs and the geometry of
// painted marks, which need not end on pixel edges.
float scaled(float points);

}  // namespace kv
