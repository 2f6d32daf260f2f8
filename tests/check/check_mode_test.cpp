// The check mode on a computer whose set-up drive has no copy of its binding
// in the bindings folder: it reports the drive and writes nothing.
#include <gtest/gtest.h>

#include "check/check_report.hpp"
#include "platform/emu/computer.hpp"
#include "tasks/tasks_support.hpp"

namespace kv {
namespace {

using namespace test;

TEST(CheckMode, ReadsTheDrivesCopyButWritesNoFolderNorFile) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    ASSERT_FALSE(set_up_drive(pc, 1).empty());
    pc.tper(1)->power_cycle();
    std::filesystem::remove_all(pc.bindings_folder());

    EXPECT_EQ(run_check_report(), 0);
    const auto& boxes = emu::Computer::instance().message_boxes;
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].second.find("Disk 1 \u00B7 ATA Example SSD 870 \u00B7 500 GB \u00B7 SATA\n"
                                   "  \u2714 Supported: already protected by Kelvaret."),
              std::string::npos)
        << boxes[0].second;
    EXPECT_FALSE(std::filesystem::exists(pc.bindings_folder()));

    // The window's scan of the same computer keeps the folder in step.
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::Locked);
    EXPECT_EQ(pc.binding_files().size(), 1u);
}

}  // namespace
}  // namespace kv
