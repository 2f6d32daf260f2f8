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

// Check mode writes nothing: a bindings folder that other accounts can change
// is named in the report, its bindings are not read, and it stays as it is.
TEST(CheckMode, AFolderOthersCanChangeIsOnlyNamed) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    ASSERT_FALSE(set_up_drive(pc, 1).empty());
    auto& c = emu::Computer::instance();
    c.set_file_acl(pc.bindings_folder(), {emu::sid::STANDARD_USER, {}, false});
    const auto files = pc.binding_files();

    EXPECT_EQ(run_check_report(), 0);
    ASSERT_EQ(c.message_boxes.size(), 1u);
    const std::string& text = c.message_boxes[0].second;
    EXPECT_TRUE(text.ends_with("The bindings folder " + pc.bindings_folder().string() +
                               " can be changed by other accounts, so the bindings in it were not read. Start "
                               "Kelvaret to move it aside and make a new one.\n\nCtrl+C copies this text."))
        << text;
    // The drive's own copy is still read.
    EXPECT_NE(text.find("\u2714 Supported: already protected by Kelvaret."), std::string::npos) << text;
    EXPECT_EQ(c.file_acl(pc.bindings_folder())->owner, emu::sid::STANDARD_USER);
    EXPECT_EQ(pc.binding_files(), files);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(pc.bindings_folder().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);  // nothing moved aside
}

}  // namespace
}  // namespace kv
