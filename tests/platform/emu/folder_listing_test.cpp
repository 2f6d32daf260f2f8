// The emulated computer lists a folder as NTFS does: "." and ".." first, then
// by upper-cased name; a listing can be made to fail part-way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/emu/computer.hpp"
#include "platform/platform.hpp"

namespace kv::platform {
namespace {

struct Listing {
    std::vector<std::u16string> names;
    std::uint32_t last_error = 0;
};

Listing list(const std::filesystem::path& folder) {
    Listing out;
    FindData found;
    Handle find = find_first_file(folder, &found);
    if (!handle_ok(find)) {
        out.last_error = get_last_error();
        return out;
    }
    do {
        out.names.push_back(found.file_name + (found.directory ? u"\\" : u""));
    } while (find_next_file(find, &found));
    out.last_error = get_last_error();
    EXPECT_TRUE(find_close(find));
    return out;
}

TEST(FolderListing, NtfsOrderEndAndInjectedError) {
    emu::Computer::instance().clear();
    auto folder = std::filesystem::path(::testing::TempDir()) / "kv-folder-listing";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "sub");
    for (const char* name : {"b.json", "A.json", "c.txt"}) std::ofstream(folder / name) << "x";

    auto all = list(folder);
    EXPECT_EQ(all.names, (std::vector<std::u16string>{u".\\", u"..\\", u"A.json", u"b.json", u"c.txt", u"sub\\"}));
    EXPECT_EQ(all.last_error, ERROR_NO_MORE_FILES);

    emu::Computer::instance().fail_folder_listing_after = 3;
    auto cut = list(folder);
    EXPECT_EQ(cut.names, (std::vector<std::u16string>{u".\\", u"..\\", u"A.json"}));
    EXPECT_EQ(cut.last_error, ERROR_IO_DEVICE);
    emu::Computer::instance().clear();

    EXPECT_EQ(list(folder / "missing").last_error, ERROR_PATH_NOT_FOUND);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kv::platform
