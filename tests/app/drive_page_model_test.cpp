#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/drive_page_model.hpp"
#include "app/screens.hpp"

namespace kv {
namespace {

using ::testing::ElementsAre;

enum Has : unsigned { NONE = 0, OPAL = 1, KEYS = 2, ONE_KEY = 4, WINDOWS = 8, ON_DRIVE = 16, MBR = 32 };

DriveEntry drive(DriveState::Kind state, unsigned has) {
    DriveEntry d;
    d.vendor = "ATA";
    d.product = "Emulated SSD";
    d.serial = "S1";
    d.bus = BusKind{BusKind::Sata};
    d.size = 500'107'862'016ull;
    d.number = 1;
    d.state.kind = state;
    if (state == DriveState::NoOpal) d.state.reason = "No TCG security protocol.";
    if (has & OPAL) {
        Level0Discovery disc;
        disc.security_class = "Opal 2";
        disc.base_comid = 0x7FE;
        disc.locking_supported = true;
        disc.mbr_enabled = (has & MBR) != 0;
        d.discovery = disc;
        d.transport = TransportKind::SatAtaPassThrough;
    }
    if (has & (KEYS | ONE_KEY)) {
        Binding b;
        b.keys.push_back({.name = "Blue key", .created = "2026-01-05T14:03:22"});
        if (has & KEYS) b.keys.push_back({.name = "Spare", .created = "2026-02-01T08:00:00"});
        d.binding = b;
    } else if (state == DriveState::OtherTool) {
        d.binding = Binding{};  // a binding without keys
    }
    d.system_drive = (has & WINDOWS) != 0;
    d.binding_on_drive = (has & ON_DRIVE) != 0;
    return d;
}

std::vector<std::string> labels(const std::vector<PageButton>& buttons) {
    std::vector<std::string> out;
    for (const auto& b : buttons) out.push_back(b.label);
    return out;
}

TEST(DrivePageModel, StateBoxByStateAndWindowsDrive) {
    struct Case {
        DriveState::Kind state;
        unsigned has;
        Tone tone;
        const char* text_start;
        std::vector<std::string> buttons;
        std::vector<UiAction::Kind> actions;
    };
    const Case cases[] = {
        {DriveState::SystemDisk, WINDOWS, NEUTRAL_TONE, "This is the Windows system drive.", {}, {}},
        {DriveState::NoOpal, NONE, RED_TONE, "No TCG security protocol.", {}, {}},
        {DriveState::ReadyToSetUp, OPAL, BLUE_TONE, "This drive has hardware encryption", {"Set up Kelvaret"},
         {UiAction::SetUp}},
        {DriveState::ReadyToSetUp, OPAL | WINDOWS, BLUE_TONE, "Windows runs from this drive. It has hardware",
         {"1 \u00b7 Create boot USB\u2026", "2 \u00b7 Set up Kelvaret"}, {UiAction::CreateBootUsb, UiAction::SetUp}},
        {DriveState::OtherTool, OPAL, AMBER_TONE, "Locking on this drive is managed by another tool",
         {"Import binding\u2026"}, {UiAction::ImportBinding}},
        {DriveState::LockingOff, OPAL | KEYS, AMBER_TONE, "Kelvaret owns this drive, but locking is turned off.",
         {"Turn locking on"}, {UiAction::TurnLockingOn}},
        {DriveState::Locked, OPAL | KEYS | ON_DRIVE, BLUE_TONE, "Locked \u2014 the data is not accessible.",
         {"Unlock", "Use recovery key"}, {UiAction::Unlock, UiAction::UseRecoveryKey}},
        {DriveState::Unlocked, OPAL | KEYS | ON_DRIVE, GREEN_TONE, "Unlocked \u2014 the data is accessible.",
         {"Lock now"}, {UiAction::LockNow}},
        {DriveState::Unlocked, OPAL | KEYS | ON_DRIVE | WINDOWS | MBR, GREEN_TONE,
         "Unlocked \u2014 Windows runs from this drive.", {}, {}},
        // A set-up that stopped at its last step: listed unlocked, binding on
        // the computer only; its message points at "Turn locking on".
        {DriveState::Unlocked, OPAL | KEYS, GREEN_TONE, "Unlocked \u2014 the data is accessible.",
         {"Lock now", "Turn locking on"}, {UiAction::LockNow, UiAction::TurnLockingOn}},
        {DriveState::Unlocked, OPAL | KEYS | WINDOWS, GREEN_TONE, "Unlocked \u2014 Windows runs from this drive.",
         {"Turn locking on"}, {UiAction::TurnLockingOn}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text_start);
        for (bool interactive : {true, false}) {
            StateBox box = drive_state_box(drive(c.state, c.has), interactive);
            EXPECT_EQ(box.tone, c.tone);
            EXPECT_TRUE(box.text.starts_with(c.text_start)) << box.text;
            EXPECT_EQ(labels(box.buttons), c.buttons);
            for (std::size_t i = 0; i < box.buttons.size() && i < c.actions.size(); ++i) {
                EXPECT_EQ(box.buttons[i].action.kind, c.actions[i]);
                EXPECT_EQ(box.buttons[i].enabled, interactive);
            }
        }
    }
}

TEST(DrivePageModel, NotesBelowTheStateBox) {
    auto no_opal = drive_state_box(drive(DriveState::NoOpal, NONE), true);
    ASSERT_TRUE(no_opal.note);
    EXPECT_TRUE(no_opal.note->starts_with("Not every drive has Opal"));
    EXPECT_FALSE(no_opal.steps);

    auto windows = drive_state_box(drive(DriveState::ReadyToSetUp, OPAL | WINDOWS), true);
    ASSERT_TRUE(windows.steps);
    EXPECT_EQ(std::count(windows.steps->begin(), windows.steps->end(), '\n'), 3);
    EXPECT_TRUE(windows.steps->starts_with("1. Make a boot USB stick (FAT32)"));
    EXPECT_TRUE(windows.steps->ends_with("Turn off BitLocker / device encryption first."));
    EXPECT_FALSE(drive_state_box(drive(DriveState::ReadyToSetUp, OPAL), true).steps);
}

TEST(DrivePageModel, SectionsByBindingWindowsDriveAndDiscovery) {
    struct Case {
        const char* name;
        DriveState::Kind state;
        unsigned has;
        bool keys, preboot, danger;
    };
    const Case cases[] = {
        {"data drive with keys", DriveState::Locked, OPAL | KEYS, true, false, true},
        {"binding without keys", DriveState::OtherTool, OPAL, false, false, true},
        {"windows drive with keys", DriveState::Unlocked, OPAL | KEYS | WINDOWS, true, true, true},
        {"windows drive to set up", DriveState::ReadyToSetUp, OPAL | WINDOWS, false, false, true},
        {"system disk without opal", DriveState::SystemDisk, WINDOWS, false, false, false},
        {"system disk state with opal", DriveState::SystemDisk, OPAL | WINDOWS, false, false, false},
        {"no opal", DriveState::NoOpal, NONE, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = drive_page_model(drive(c.state, c.has), true, std::nullopt);
        EXPECT_EQ(page.keys.has_value(), c.keys);
        EXPECT_EQ(page.binding.has_value(), c.keys);
        EXPECT_EQ(page.preboot.has_value(), c.preboot);
        EXPECT_EQ(page.danger.has_value(), c.danger);
    }
    // Opal without a base ComID or without the Locking feature is no Opal here.
    auto d = drive(DriveState::Locked, OPAL | KEYS);
    d.discovery->base_comid = 0;
    EXPECT_FALSE(drive_page_model(d, true, std::nullopt).danger);
    d.discovery->base_comid = 0x7FE;
    d.discovery->locking_supported = false;
    EXPECT_FALSE(drive_page_model(d, true, std::nullopt).danger);
}

TEST(DrivePageModel, KeyRowsAndTheirButtons) {
    struct Case {
        DriveState::Kind state;
        unsigned has;
        bool interactive;
        std::size_t rows;
        bool remove, rename, add_and_show;
    };
    const Case cases[] = {
        {DriveState::Unlocked, OPAL | KEYS, true, 2, true, true, true},
        {DriveState::Unlocked, OPAL | ONE_KEY, true, 1, false, true, true},
        {DriveState::Locked, OPAL | KEYS, false, 2, false, false, false},
        {DriveState::LockingOff, OPAL | KEYS, true, 2, true, true, true},
        // Locking off and the owner password still the MSID.
        {DriveState::ReadyToSetUp, OPAL | KEYS, true, 2, true, true, false},
        {DriveState::OtherTool, OPAL | KEYS, true, 2, true, true, false},
    };
    for (const auto& c : cases) {
        auto keys = drive_page_model(drive(c.state, c.has), c.interactive, std::nullopt).keys;
        ASSERT_TRUE(keys);
        ASSERT_EQ(keys->rows.size(), c.rows);
        for (std::size_t i = 0; i < c.rows; ++i) {
            EXPECT_EQ(keys->rows[i].remove.enabled, c.remove);
            EXPECT_EQ(keys->rows[i].rename.enabled, c.rename);
            EXPECT_EQ(keys->rows[i].remove.action, (UiAction{UiAction::RemoveKey, i}));
            EXPECT_EQ(keys->rows[i].rename.action, (UiAction{UiAction::RenameKey, i}));
            EXPECT_EQ(keys->rows[i].remove.style, ButtonStyle::Quiet);
        }
        EXPECT_EQ(keys->add_key.label, "+  Add key");
        EXPECT_EQ(keys->add_key.enabled, c.add_and_show);
        EXPECT_EQ(keys->show_recovery_key.enabled, c.add_and_show);
    }
    auto keys = drive_page_model(drive(DriveState::Unlocked, OPAL | KEYS), true, std::nullopt).keys;
    EXPECT_EQ(keys->rows[0].name, "Blue key");
    EXPECT_EQ(keys->rows[0].linked, "linked 2026-01-05 14:03:22");
}

TEST(DrivePageModel, BindingSectionByWhereTheCopyLives) {
    auto on = drive_page_model(drive(DriveState::Locked, OPAL | KEYS | ON_DRIVE), true, std::nullopt).binding;
    EXPECT_TRUE(on->note.starts_with("Stored on the drive itself"));
    EXPECT_THAT(labels(on->buttons), ElementsAre("Export\u2026", "Import\u2026"));
    auto off = drive_page_model(drive(DriveState::Locked, OPAL | KEYS), false, std::nullopt).binding;
    EXPECT_TRUE(off->note.starts_with("Stored on this computer only."));
    EXPECT_THAT(labels(off->buttons), ElementsAre("Export\u2026", "Import\u2026", "Save copy to drive"));
    EXPECT_EQ(off->buttons[2].action.kind, UiAction::SaveCopyToDrive);
    for (const auto& b : off->buttons) EXPECT_FALSE(b.enabled);
}

TEST(DrivePageModel, PrebootSectionByShadowMbrAndSleepRisks) {
    const unsigned windows = OPAL | KEYS | ON_DRIVE | WINDOWS;
    auto off = drive_page_model(drive(DriveState::Unlocked, windows), true, std::nullopt).preboot;
    EXPECT_EQ(off->status, (PagePill{AMBER_TONE, "Off \u2014 start from the USB stick"}));
    EXPECT_FALSE(off->sleep);
    EXPECT_THAT(labels(off->buttons), ElementsAre("Create boot USB\u2026", "Install pre-boot on this drive"));

    SleepRisks seven{{"a", "b", "c", "d", "e", "f", "g"}, true};
    auto on = drive_page_model(drive(DriveState::Unlocked, windows | MBR), true, seven).preboot;
    EXPECT_EQ(on->status, (PagePill{GREEN_TONE, "On \u2014 stored on this drive"}));
    EXPECT_THAT(labels(on->buttons), ElementsAre("Create boot USB\u2026", "Update pre-boot", "Remove pre-boot"));
    EXPECT_EQ(on->buttons[1].action.kind, UiAction::InstallPreboot);
    EXPECT_EQ(on->buttons[2].style, ButtonStyle::Quiet);
    ASSERT_TRUE(on->sleep);
    EXPECT_THAT(on->sleep->bullets, ElementsAre("\u2022 a", "\u2022 b", "\u2022 c", "\u2022 d"));
    ASSERT_TRUE(on->sleep->hibernate);
    EXPECT_EQ(on->sleep->hibernate->action.kind, UiAction::UseHibernation);

    auto safe = drive_page_model(drive(DriveState::Unlocked, windows), true, SleepRisks{}).preboot;
    ASSERT_TRUE(safe->sleep);
    EXPECT_FALSE(safe->sleep->sleep_possible);
    EXPECT_TRUE(safe->sleep->bullets.empty());
    EXPECT_FALSE(safe->sleep->hibernate);
}

TEST(DrivePageModel, DangerZoneByWindowsDriveAndKeys) {
    struct Case {
        unsigned has;
        std::vector<std::string> row;
        bool psid;
        const char* note_start;
    };
    const Case cases[] = {
        {OPAL | KEYS, {"Remove protection (keep data)", "Erase drive"}, true, "PSID reset works"},
        {OPAL, {}, true, "PSID reset works"},
        {OPAL | KEYS | WINDOWS, {"Remove protection (keep data)"}, false, "Erasing is not offered"},
        {OPAL | WINDOWS, {}, false, "Erasing is not offered"},
    };
    for (const auto& c : cases) {
        auto zone = drive_page_model(drive(DriveState::Unlocked, c.has), true, std::nullopt).danger;
        ASSERT_TRUE(zone);
        EXPECT_EQ(labels(zone->protection_row), c.row);
        for (const auto& b : zone->protection_row) EXPECT_EQ(b.style, ButtonStyle::Danger);
        EXPECT_EQ(zone->psid_reset.has_value(), c.psid);
        if (zone->psid_reset) {
            EXPECT_EQ(zone->psid_reset->label, "Erase and reset (PSID)");
            EXPECT_EQ(zone->psid_reset->action.kind, UiAction::PsidReset);
        }
        EXPECT_TRUE(zone->note.starts_with(c.note_start));
    }
}

TEST(DrivePageModel, HeaderPillsAndDetails) {
    auto d = drive(DriveState::Locked, OPAL | KEYS);
    d.mount_points = {"E:", "F:\\Data"};
    auto header = drive_header(d);
    EXPECT_EQ(header.avatar, "E:");
    EXPECT_EQ(header.name, "ATA Emulated SSD");
    EXPECT_EQ(header.details, "Disk 1 \u00b7 500 GB \u00b7 SATA \u00b7 E: F:\\Data");
    EXPECT_THAT(header.pills, ElementsAre(PagePill{BLUE_TONE, "Locked"}, PagePill{NEUTRAL_TONE, "Opal 2"},
                                          PagePill{NEUTRAL_TONE, "SAT ATA pass-through"}));
    EXPECT_EQ(drive_row_details(d), "500 GB \u00b7 SATA \u00b7 E: F:\\Data");

    auto bare = drive(DriveState::NoOpal, NONE);
    bare.number = 7;
    EXPECT_EQ(drive_header(bare).avatar, "7");
    EXPECT_EQ(drive_header(bare).details, "Disk 7 \u00b7 500 GB \u00b7 SATA");
    EXPECT_THAT(drive_header(bare).pills, ElementsAre(PagePill{NEUTRAL_TONE, "No Opal"}));
    EXPECT_EQ(drive_row_details(bare), "500 GB \u00b7 SATA");
}

TEST(DrivePageModel, BadgesAndTonesOfEveryState) {
    struct Case {
        DriveState::Kind state;
        const char* badge;
        Tone tone;
    };
    const Case cases[] = {
        {DriveState::SystemDisk, "System drive", NEUTRAL_TONE}, {DriveState::NoOpal, "No Opal", NEUTRAL_TONE},
        {DriveState::ReadyToSetUp, "Ready to set up", NEUTRAL_TONE}, {DriveState::OtherTool, "Other tool", AMBER_TONE},
        {DriveState::LockingOff, "Locking off", AMBER_TONE},     {DriveState::Locked, "Locked", BLUE_TONE},
        {DriveState::Unlocked, "Unlocked", GREEN_TONE},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(state_badge(DriveState{c.state}), c.badge);
        EXPECT_EQ(state_tone(DriveState{c.state}), c.tone);
    }
}

TEST(DrivePageModel, LockAllNeedsAnUnlockedDataDrive) {
    EXPECT_FALSE(lock_all_available({}));
    EXPECT_FALSE(lock_all_available({drive(DriveState::Unlocked, OPAL | KEYS | WINDOWS),
                                     drive(DriveState::Locked, OPAL | KEYS)}));
    EXPECT_TRUE(lock_all_available({drive(DriveState::Locked, OPAL | KEYS), drive(DriveState::Unlocked, OPAL | KEYS)}));
}

}  // namespace
}  // namespace kv
