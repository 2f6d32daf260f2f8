// The drive page drawn in a headless toolkit: what it shows, what is enabled,
// and which action a click stores.
#include <gtest/gtest.h>

#include "app/drive_page_model.hpp"
#include "app/screens.hpp"
#include "support/ui_harness.hpp"

namespace kv {
namespace {

using test::UiHarness;

DriveEntry data_drive(DriveState::Kind state, std::size_t keys) {
    DriveEntry d;
    d.vendor = "ATA";
    d.product = "Emulated SSD 870 500GB";
    d.serial = "S6EMU0SATA000002";
    d.bus = BusKind{BusKind::Sata};
    d.size = 500'107'862'016ull;
    d.number = 1;
    d.mount_points = {"D:"};
    d.state.kind = state;
    Level0Discovery disc;
    disc.security_class = "Opal 2";
    disc.base_comid = 0x7FE;
    disc.locking_supported = true;
    d.discovery = disc;
    d.transport = TransportKind::SatAtaPassThrough;
    if (keys) {
        d.binding = Binding{};
        for (std::size_t i = 0; i < keys; ++i)
            d.binding->keys.push_back({.name = "Key " + std::to_string(i), .created = "2026-01-05T14:03:22"});
        d.binding_on_drive = true;
    }
    return d;
}

struct Page {
    DriveEntry drive;
    bool interactive = true;
    std::optional<UiAction> action;
    UiHarness::Draw draw() {
        return UiHarness::in_window([this] { show_drive_page(drive, interactive, action); });
    }
};

// The n-th drawn item with this text.
const DrawnItem* nth(const UiHarness& ui, std::string_view text, int n) {
    for (const auto& item : ui.items())
        if (item.text == text && n-- == 0) return &item;
    return nullptr;
}

TEST(DrivePage, LockedDriveShowsItsBoxSectionsAndStoresTheClickedAction) {
    UiHarness ui;
    Page page{data_drive(DriveState::Locked, 2)};
    auto draw = page.draw();
    ui.frame(draw);
    for (const char* text : {"ATA Emulated SSD 870 500GB", "Disk 1 \u00b7 500 GB \u00b7 SATA \u00b7 D:", "Locked",
                             "Opal 2", "SAT ATA pass-through", "Locked \u2014 the data is not accessible.", "Unlock",
                             "Use recovery key", "Linked security keys", "Key 0", "linked 2026-01-05 14:03:22",
                             "+  Add key", "Show recovery key", "Binding", "Export\u2026", "Import\u2026",
                             "Danger zone", "Remove protection (keep data)", "Erase drive", "Erase and reset (PSID)"})
        EXPECT_TRUE(ui.shows(text)) << text;
    EXPECT_FALSE(ui.shows("Save copy to drive"));
    EXPECT_FALSE(ui.shows("Pre-boot \u00b7 Kelvaret Boot"));

    ASSERT_TRUE(ui.click_item("Unlock", draw));
    EXPECT_EQ(page.action, UiAction{UiAction::Unlock});

    const DrawnItem* rename = nth(ui, "Rename", 1);
    ASSERT_NE(rename, nullptr);
    ui.click((rename->rect.min_x + rename->rect.max_x) / 2, (rename->rect.min_y + rename->rect.max_y) / 2, draw);
    EXPECT_EQ(page.action, (UiAction{UiAction::RenameKey, 1}));
}

TEST(DrivePage, NothingActsWhileNotInteractive) {
    UiHarness ui;
    Page page{data_drive(DriveState::Unlocked, 2), false};
    auto draw = page.draw();
    ui.frame(draw);
    for (const auto& item : ui.items())
        if (item.kind == DrawnItem::Button) EXPECT_FALSE(item.enabled) << item.text;
    for (const char* text : {"Lock now", "Remove", "+  Add key", "Erase drive"}) ASSERT_TRUE(ui.click_item(text, draw));
    EXPECT_FALSE(page.action);
}

TEST(DrivePage, OneKeyCannotBeRemoved) {
    UiHarness ui;
    Page page{data_drive(DriveState::Unlocked, 1)};
    auto draw = page.draw();
    ui.frame(draw);
    ASSERT_NE(ui.find("Remove", DrawnItem::Button), nullptr);
    EXPECT_FALSE(ui.find("Remove", DrawnItem::Button)->enabled);
    EXPECT_TRUE(ui.find("Rename", DrawnItem::Button)->enabled);
    ASSERT_TRUE(ui.click_item("Remove", draw));
    EXPECT_FALSE(page.action);
}

TEST(DrivePage, ALongReasonWrapsInsideTheWindow) {
    UiHarness ui;
    DriveEntry drive = data_drive(DriveState::NoOpal, 0);
    drive.discovery.reset();
    drive.state.reason = std::string(4000, 'x') + " the drive did not answer";
    Page page{drive};
    ui.frame(page.draw());
    const DrawnItem* reason = ui.find(drive.state.reason, DrawnItem::Label);
    ASSERT_NE(reason, nullptr);
    EXPECT_LE(reason->rect.max_x, 960.0f - 20.0f - 14.0f + 1.0f);
    EXPECT_GT(reason->rect.max_y - reason->rect.min_y, 100.0f);  // many lines
    EXPECT_FALSE(ui.shows("Danger zone"));
}

}  // namespace
}  // namespace kv
