// The emulated computer's file dialogs take queued answers from its state
// folder, so that a test of the real window needs no person.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/platform.hpp"
#include "support/emulated_computer.hpp"

namespace kv {
namespace {

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(EmulatedFileDialogs, TakeTheQueuedAnswersInOrderAndNoteEveryDialog) {
    test::EmulatedComputer pc;
    std::ofstream(pc.state / "file-dialog-answers.txt") << "E\ncancel\n/elsewhere/b.json\n";
    const platform::FileFilter filter{u"Kelvaret binding", u"json"};

    EXPECT_EQ(platform::pick_folder_dialog(u"Choose the USB stick (FAT32) for Kelvaret Boot"), pc.state / "E");
    EXPECT_EQ(platform::save_file_dialog(u"Kelvaret-Disk-3fa91c07.json", filter), std::nullopt);
    EXPECT_EQ(platform::open_file_dialog(filter), std::filesystem::path("/elsewhere/b.json"));
    EXPECT_EQ(read(pc.state / "file-dialog-answers.txt"), "");
    EXPECT_EQ(read(pc.state / "file-dialogs.log"),
              "folder\tChoose the USB stick (FAT32) for Kelvaret Boot\n"
              "save\tKelvaret-Disk-3fa91c07.json\tKelvaret binding\tjson\n"
              "open\tKelvaret binding\tjson\n");
}

}  // namespace
}  // namespace kv
