#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.hpp"
#include "support/fake_app.hpp"
#include "support/ui_harness.hpp"

namespace kv {
namespace {

TEST(BusyOverlay, TouchModeAndDisplayText) {
    struct Case {
        const char* progress;
        bool touch;
        const char* shown;
    };
    const Case cases[] = {
        {"\U0001F446 Touch your key", true, "Touch your key"},
        {"\U0001F446 Touch your key \u2014 Blue key", true, "Touch your key \u2014 Blue key"},
        {"\U0001F446\U0001F446  Touch twice ", true, "Touch twice"},
        {"Unlocking the drive\u2026", false, "Unlocking the drive\u2026"},
        {"please touch the key", false, "please touch the key"},
        {"   ", false, ""},
        {"\u00a0\u3000", false, ""},
        {"\U0001F446\u00a0Touch your key\u202f", true, "Touch your key"},
        {"\u2003Unlocking the drive\u2026\u3000", false, "Unlocking the drive\u2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_touch_text(c.progress), c.touch) << c.progress;
        EXPECT_EQ(overlay_display_text(c.progress), c.shown) << c.progress;
    }
}

TEST(BusyOverlay, PulseAndMovingSegment) {
    Pulse start = pulse_at(0.0f);
    EXPECT_FLOAT_EQ(start.radius, 32.0f);
    EXPECT_EQ(start.alpha, 90);
    Pulse end = pulse_at(1.0f / 0.9f - 0.0005f);
    EXPECT_NEAR(end.radius, 50.0f, 0.05f);
    EXPECT_EQ(end.alpha, 0);
    Pulse half = pulse_at(0.5f / 0.9f);
    EXPECT_NEAR(half.radius, 41.0f, 0.01f);
    EXPECT_EQ(half.alpha, 45);

    Segment first = progress_segment(100, 400, 0.0f);
    EXPECT_LE(first.end, first.start);  // 0 wide: nothing painted
    Segment growing = progress_segment(100, 400, 0.1f / 0.7f);
    EXPECT_FLOAT_EQ(growing.start, 100.0f);
    EXPECT_GT(growing.end, 100.0f);
    Segment middle = progress_segment(100, 400, 0.5f / 0.7f);
    EXPECT_NEAR(middle.end - middle.start, 90.0f, 0.01f);
    Segment leaving = progress_segment(100, 400, 0.95f / 0.7f);
    EXPECT_FLOAT_EQ(leaving.end, 400.0f);
    EXPECT_LT(leaving.end - leaving.start, 90.0f);
}

struct OverlayFrame : ::testing::Test {
    test::UiHarness ui;
    test::FakeApp fake;
    App& app = *fake.app;
    test::UiHarness::Draw draw = [this] { show_busy_overlay(app); };
    bool dimmed() {
        ImGuiWindow* w = ImGui::FindWindowByName("##busy_dim");
        return w && w->WasActive;
    }
};

TEST_F(OverlayFrame, SilentRefreshShowsNothing) {
    app.busy = true;
    ui.frame(draw);
    EXPECT_FALSE(dimmed());
    EXPECT_TRUE(ui.items().empty());
    app.progress.set("Reading drives\u2026");
    app.busy = false;
    ui.frame(draw);
    EXPECT_FALSE(dimmed());
}

TEST_F(OverlayFrame, SpinnerModeShowsTheTextWithoutHint) {
    app.busy = true;
    app.progress.set("Unlocking the drive\u2026");
    ui.frame(draw);
    ui.frame(draw);
    EXPECT_TRUE(dimmed());
    const DrawnItem* text = ui.find("Unlocking the drive\u2026");
    ASSERT_TRUE(text);
    EXPECT_FLOAT_EQ(text->size, 17.0f);
    EXPECT_EQ(ui.drawn_text(), "Unlocking the drive\u2026\n");
    ImGuiWindow* card = ImGui::FindWindowByName("##busy_card");
    ASSERT_TRUE(card);
    EXPECT_NEAR(card->Size.x, 380.0f + 56.0f, 1.0f);
    EXPECT_NEAR(card->Pos.x + card->Size.x / 2, 480.0f, 1.0f);
}

TEST_F(OverlayFrame, TouchModeShowsTheHint) {
    app.busy = true;
    app.progress.set("\U0001F446 Touch your key \u2014 Office");
    ui.frame(draw);
    EXPECT_TRUE(ui.find("Touch your key \u2014 Office"));
    const DrawnItem* hint = ui.find("The key is blinking \u2014 touch it. Don't unplug the key.");
    ASSERT_TRUE(hint);
    EXPECT_FLOAT_EQ(hint->size, 13.0f);
    EXPECT_EQ(hint->colour, MUTED_TEXT_COLOR);
}

TEST_F(OverlayFrame, PoisonedTextHidesTheOverlay) {
    app.busy = true;
    app.progress.set("Erasing\u2026");
    app.progress.poison();
    ui.frame(draw);
    EXPECT_FALSE(dimmed());
}

TEST_F(OverlayFrame, CoversAnOpenDialog) {
    app.busy = true;
    app.progress.set("Working\u2026");
    app.dialog = DialogState{DialogState::Message{"Note", "Under the overlay"}};
    ui.frame([this] { update_frame(app); });
    ui.frame([this] { update_frame(app); });
    ImGuiContext& g = *ui.context();
    int dim = -1, card = -1, dialog = -1;
    for (int i = 0; i < g.Windows.Size; ++i) {
        std::string name = g.Windows[i]->Name;
        if (name == "##busy_dim") dim = i;
        if (name == "##busy_card") card = i;
        if (name.ends_with("###kelvaret_dialog")) dialog = i;
    }
    ASSERT_GE(dialog, 0);
    EXPECT_GT(dim, dialog);
    EXPECT_GT(card, dim);
    EXPECT_TRUE(ui.find("Under the overlay"));
}

}  // namespace
}  // namespace kv
