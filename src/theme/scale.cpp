#include "theme/scale.hpp"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {
float& scale_value() {
    static float scale = 1.0f;
    return scale;
}
}  // namespace

void set_ui_scale(float scale) { scale_value() = scale > 0 ? scale : 1.0f; }

float ui_scale() { return scale_value(); }

float px(float points) { return std::round(points * scale_value()); }

float line_px(float points) { return std::max(1.0f, px(points)); }

float scaled(float points) { return points * scale_value(); }

}  // namespace kv
