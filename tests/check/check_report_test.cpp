#include <gtest/gtest.h>

#include "check/check_report.hpp"

namespace kv {
namespace {

DriveEntry drive(std::uint32_t number, std::string vendor, std::string product, std::uint64_t size,
                 std::uint32_t bus_type, DriveState state, bool system = false) {
    DriveEntry e;
    e.number = number;
    e.vendor = std::move(vendor);
    e.product = std::move(product);
    e.size = size;
    e.bus = BusKind::from_bus_type(bus_type);
    e.state = std::move(state);
    e.system_drive = system;
    return e;
}

TEST(CheckReport, NoDrives) {
    auto r = build_check_report({});
    EXPECT_EQ(r.text, "No drives were found. Run the check as administrator.\n\nCtrl+C copies this text.");
    EXPECT_FALSE(r.supported);
}

TEST(CheckReport, WindowsDiskWithoutOpalAndAReadyDrive) {
    auto r = build_check_report({
        drive(0, "", "Example NVMe 1TB", 1'000'204'886'016, 17, {DriveState::SystemDisk}, true),
        drive(1, "ATA", "Example SSD 870", 500'107'862'016, 11, {DriveState::ReadyToSetUp}),
    });
    EXPECT_EQ(r.text,
              "Disk 0 \u00B7 Example NVMe 1TB \u00B7 1.0 TB \u00B7 NVMe \u00B7 Windows drive\n"
              "  \u2718 Not supported: no TCG Opal.\n\n"
              "Disk 1 \u00B7 ATA Example SSD 870 \u00B7 500 GB \u00B7 SATA\n"
              "  \u2714 Supported: TCG Opal, ready to set up with Kelvaret.\n\n"
              "\nCtrl+C copies this text.");
    EXPECT_TRUE(r.supported);
}

TEST(CheckReport, VerdictsAndShortenedReasons) {
    std::string long_line(200, 'x');
    struct Case {
        DriveState state;
        std::string second_line;
        bool supported;
    };
    const Case cases[] = {
        {{DriveState::NoOpal, "Cannot open it\nsecond line"}, "  \u2718 Not supported: no TCG Opal (Cannot open it).", false},
        {{DriveState::NoOpal, "  padded \r\nmore"}, "  \u2718 Not supported: no TCG Opal (padded).", false},
        {{DriveState::NoOpal, long_line}, "  \u2718 Not supported: no TCG Opal (" + std::string(90, 'x') + ").", false},
        // A two-byte character that begins at byte 89 is kept whole.
        {{DriveState::NoOpal, std::string(89, 'y') + "\u00E9zz"},
         "  \u2718 Not supported: no TCG Opal (" + std::string(89, 'y') + "\u00E9).", false},
        {{DriveState::OtherTool},
         "  \u2714 Supported (TCG Opal), but managed by another tool: it must be reset before Kelvaret can use it.", true},
        {{DriveState::LockingOff}, "  \u2714 Supported (TCG Opal), but already set up by Kelvaret or another tool.", true},
        {{DriveState::Locked}, "  \u2714 Supported: already protected by Kelvaret.", true},
        {{DriveState::Unlocked}, "  \u2714 Supported: already protected by Kelvaret.", true},
    };
    for (const auto& c : cases) {
        auto r = build_check_report({drive(3, "Example", "Drive", 999'999'999, 9, c.state)});
        EXPECT_EQ(r.text, "Disk 3 \u00B7 Example Drive \u00B7 999 MB \u00B7 bus 9\n" + c.second_line +
                              "\n\n\nCtrl+C copies this text.");
        EXPECT_EQ(r.supported, c.supported);
    }
}

}  // namespace
}  // namespace kv
