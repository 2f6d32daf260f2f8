/*
 * Checks how points turn into pixels at several scales, with each test holding a guard whose
 * destructor puts the shared scale back to 1 for the next one.
 */
#include <gtest/gtest.h>

#include "theme/scale.hpp"

namespace kv {
namespace {

struct ScaleGuard {
    explicit ScaleGuard(float scale) { set_ui_scale(scale); }
    ~ScaleGuard() { set_ui_scale(1.0f); }
};

TEST(Scale, PointsBecomeWholePixels) {
    struct Case {
        float scale, points, pixels, line;
    };
    // Halves round up, so 38 points at 1.25 are 47.5 and become 48. A line keeps at least 1 pixel,
    // even for 0 or -8 points.
    const Case cases[] = {
        {1.0f, 1.0f, 1, 1},      {1.0f, 12.5f, 13, 13},   {1.0f, 0.0f, 0, 1},     {1.25f, 1.0f, 1, 1},
        {1.25f, 6.0f, 8, 8},     {1.25f, 38.0f, 48, 48},  {1.25f, -8.0f, -10, 1}, {1.5f, 1.0f, 2, 2},
        {1.5f, 15.0f, 23, 23},   {1.75f, 1.0f, 2, 2},     {2.0f, 40.0f, 80, 80},  {3.0f, 0.5f, 2, 2},
        {1.5f, 0.25f, 0, 1},
    };
    for (const auto& c : cases) {
        ScaleGuard scale(c.scale);
        EXPECT_EQ(px(c.points), c.pixels) << c.points << " points at " << c.scale;
        EXPECT_EQ(line_px(c.points), c.line) << c.points << " points at " << c.scale;
        EXPECT_FLOAT_EQ(scaled(c.points), c.points * c.scale);
    }
}

TEST(Scale, OneUntilSetAndNeverZero) {
    EXPECT_EQ(ui_scale(), 1.0f);
    ScaleGuard none(0.0f);
    EXPECT_EQ(ui_scale(), 1.0f);
    // The guard is still alive here and resets the scale afterwards.
    set_ui_scale(-2.0f);
    EXPECT_EQ(ui_scale(), 1.0f);
}

}  // namespace
}  // namespace kv
