// Creating the App, the window icon, and whole frames of update_frame.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.hpp"
#include "app/repaint.hpp"
#include "platform/emu/computer.hpp"
#include "support/emulated_computer.hpp"
#include "support/fake_app.hpp"
#include "support/ui_harness.hpp"

namespace kv {
namespace {

using test::dialog_as;
using test::drive_entry;
using D = DialogState;

TEST(WindowIcon, Pixels) {
    auto icon = draw_window_icon();
    ASSERT_EQ(icon.size(), 16384u);
    auto pixel = [&](int x, int y) {
        const auto* p = &icon[std::size_t(y * 64 + x) * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(7, 32), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(30, 10), (std::vector<int>{91, 63, 217, 255}));
    EXPECT_EQ(pixel(63, 63)[3], 0);
    // Edges are anti-aliased: partly covered corner pixels.
    int partial = 0;
    for (int i = 0; i < 64 * 64; ++i) partial += icon[std::size_t(i) * 4 + 3] > 0 && icon[std::size_t(i) * 4 + 3] < 255;
    EXPECT_GT(partial, 20);
}

TEST(CreateApp, StartsBusyReadingDrivesWithTheFonts) {
    test::SharedFakeClock clock;
    platform::sleep_for(std::chrono::milliseconds(1234));
    test::UiHarness ui;
    test::FakeStarters starters;
    test::FakeFileDialogs dialogs;
    auto app = create_app(RepaintHandle(), starters.starters(), dialogs.dialogs());
    EXPECT_EQ(app->last_scan, platform::now());
    ASSERT_EQ(starters.count("refresh"), 1u);
    EXPECT_EQ(starters.last("refresh")->text, "Reading drives\u2026");
    EXPECT_TRUE(app->busy);
    EXPECT_EQ(app->status_line, "Reading drives\u2026");
    EXPECT_TRUE(app->first_scan_pending);
    EXPECT_TRUE(std::holds_alternative<D::Closed>(app->dialog.value));
    EXPECT_EQ(ImGui::GetStyle().ItemSpacing.x, 8.0f);  // the theme

    // The first frame: the overlay with "Reading drives…", no list yet.
    ui.frame([&] { update_frame(*app); });
    EXPECT_TRUE(ui.find("Reading drives\u2026", DrawnItem::Label));
    EXPECT_FALSE(ui.shows("No drives found."));
}

// Fonts in the system's Windows folder: a variable that an unelevated process
// may set does not move it.
TEST(CreateApp, FontsFolderIsInTheSystemsWindowsFolder) {
    test::EmulatedComputer pc;
    auto& c = emu::Computer::instance();
    c.set_env(u"WINDIR", emu::widen_utf8((pc.state / "planted").string()));
    EXPECT_EQ(windows_fonts_folder(), pc.state / "C" / "Windows" / "Fonts");
    c.fail_system_folders = true;
    EXPECT_EQ(windows_fonts_folder(), std::filesystem::path(u"C:\\Windows") / "Fonts");
}

struct WholeFrame : ::testing::Test {
    test::SharedFakeClock clock;
    test::UiHarness ui;
    test::FakeApp fake;
    App& app = *fake.app;
    test::UiHarness::Draw draw = [this] { update_frame(app); };
    void receive_list() { app.task_sender.send({TaskMessage::Drives{{drive_entry(0), drive_entry(1)}}}); }
};

TEST_F(WholeFrame, ADialogLeftInTheAppDuringTheDialogStepStays) {
    // The unlock starter fails to start and leaves its own message.
    fake.app->starters.unlock = [](TaskHost& host, const DriveEntry&, PasswordSource) {
        host.dialog = D{D::Message{"Could not start", "x", true}};
    };
    D::EnterPin pin;
    pin.drive = drive_entry(1, DriveState::Locked, 1);
    pin.pin = SecretString::from("123456");
    app.dialog = D{std::move(pin)};
    ui.frame(draw);
    ui.press_key(ImGuiKey_Enter, draw);
    auto* m = dialog_as<D::Message>(app);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->title, "Could not start");
}

TEST_F(WholeFrame, ClosingADialogZeroesTheToolkitsCopyOfItsField) {
    D::EnterPin pin;
    pin.drive = drive_entry(1, DriveState::Locked, 1);
    app.dialog = D{std::move(pin)};
    app.focus_dialog_field = true;
    ui.frame(draw);
    ui.frame(draw);
    ui.type("98765432", draw);
    ui.frame(draw);
    ASSERT_EQ(dialog_as<D::EnterPin>(app)->pin.view(), "98765432");
    ImGuiInputTextState& state = ui.context()->InputTextState;
    ASSERT_GT(state.TextW.Capacity, 0);
    ui.press_key(ImGuiKey_Escape, draw);
    ASSERT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value));
    const auto* bytes = reinterpret_cast<const unsigned char*>(state.TextW.Data);
    for (int i = 0; i < state.TextW.Capacity * int(sizeof(ImWchar)); ++i) ASSERT_EQ(bytes[i], 0) << i;
    for (int i = 0; i < state.InitialTextA.Capacity; ++i) ASSERT_EQ(state.InitialTextA.Data[i], 0) << i;
}

TEST_F(WholeFrame, PanelsAreDisabledWhileBusyOrADialogIsOpen) {
    receive_list();
    ui.frame(draw);
    const DrawnItem* refresh = ui.find("Refresh", DrawnItem::Button);
    ASSERT_TRUE(refresh);
    EXPECT_TRUE(refresh->enabled);
    app.dialog = D{D::Message{"t", "x"}};
    ui.frame(draw);
    EXPECT_FALSE(ui.find("Refresh", DrawnItem::Button)->enabled);
    app.dialog = {};
    app.busy = true;
    ui.frame(draw);
    EXPECT_FALSE(ui.find("Refresh", DrawnItem::Button)->enabled);
}

TEST_F(WholeFrame, ThePsidFieldTakesWhatIsTypedAsSoonAsTheEraseDialogOpens) {
    receive_list();
    ui.frame(draw);
    app.selected_drive_key = make_drive_key(app.drives[1]);
    dispatch_ui_action(app, {UiAction::PsidReset});
    ui.frame(draw);
    ui.frame(draw);  // the focus asked for takes effect in the next frame
    ui.type("PSID", draw);
    ui.frame(draw);
    auto* erase = dialog_as<D::ConfirmErase>(app);
    ASSERT_TRUE(erase);
    EXPECT_EQ(erase->psid_input.view(), "PSID");
}

// At the window's smallest size the drive list scrolls; the longest name
// wraps, so that its card keeps its right edge inside the list.
TEST_F(WholeFrame, CardsKeepTheirRightEdgeBesideTheListsScrollBar) {
    ImGui::GetIO().DisplaySize = ImVec2(780, 500);
    std::vector<DriveEntry> drives;
    for (std::uint32_t n = 0; n < 4; ++n) drives.push_back(drive_entry(n, DriveState::ReadyToSetUp));
    drives[1].product = "Emulated SSD 870 500GB";
    drives[1].mount_points = {"D:"};
    app.task_sender.send({TaskMessage::Drives{std::move(drives)}});
    ui.frame(draw);
    ui.frame(draw);
    ui.frame(draw);  // the scroll bar shows once the content has outgrown the list
    ImGuiWindow* list = nullptr;
    for (ImGuiWindow* window : ui.context()->Windows)
        if (std::string_view(window->Name).find("drive-list-scroll") != std::string_view::npos) list = window;
    ASSERT_TRUE(list);
    ASSERT_TRUE(list->ScrollbarY);
    const float card_inner_right = list->WorkRect.Max.x - 10.0f;
    const DrawnItem* name = ui.find("ATA Emulated SSD 870 500GB", DrawnItem::Label);
    ASSERT_TRUE(name);
    int in_list = 0;
    for (const DrawnItem& item : ui.items()) {
        const bool inside = item.rect.min_x < list->WorkRect.Max.x && item.rect.min_y >= list->Pos.y &&
                            item.rect.min_y < list->Pos.y + list->Size.y;
        if (item.kind != DrawnItem::Label || !inside) continue;
        ++in_list;
        EXPECT_LE(item.rect.max_x, card_inner_right + 0.5f) << item.text;
    }
    EXPECT_GT(in_list, 4);
}

TEST_F(WholeFrame, AButtonActsAfterThePanelsAreDrawn) {
    receive_list();
    ui.frame(draw);
    ASSERT_TRUE(ui.click_item("Refresh", draw));
    ASSERT_EQ(fake.starters.count("refresh"), 1u);
    EXPECT_EQ(fake.starters.last("refresh")->text, "Reading drives\u2026");
    ui.frame(draw);
    EXPECT_TRUE(ui.find("Reading drives\u2026", DrawnItem::Label));  // the overlay
}

}  // namespace
}  // namespace kv
