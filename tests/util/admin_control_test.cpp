// Files opened through their own entry, and the sole-control rule, on the
// emulated computer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/emu/computer.hpp"
#include "util/admin_control.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct AdminControl : ::testing::Test {
    fs::path dir = fs::path(::testing::TempDir()) / "kv-admin-control";
    // The emulated computer is one shared instance, so it is cleared here or access lists set by
    // an earlier test would still apply. Removing the folder first clears what an interrupted run
    // left. The junction points at the folder that holds it, so both links have a target that
    // exists.
    void SetUp() override {
        emu::Computer::instance().clear();
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / "target.json") << "target";
        fs::create_symlink(dir / "target.json", dir / "link.json");
        fs::create_directory_symlink(dir, dir / "junction");
    }
    void TearDown() override { fs::remove_all(dir); }
};

// Whatever the open means to do, a link at the end of the path is refused
// and what it points at is left alone.
TEST_F(AdminControl, APlainFileOpenRefusesALinkAndLeavesItsTargetAlone) {
    const struct {
        std::uint32_t access, disposition;
    } opens[] = {
        {platform::GENERIC_READ, platform::OPEN_EXISTING},
        {platform::GENERIC_WRITE, platform::CREATE_ALWAYS},
        {platform::FILE_APPEND_DATA, platform::OPEN_ALWAYS},
    };
    // Opening for reading, for replacing and for appending each go through both links.
    // CREATE_ALWAYS is the telling case: if the link were followed, the target would be emptied
    // and the comparison after the inner loop would no longer find "target".
    for (const auto& o : opens) {
        SCOPED_TRACE(o.disposition);
        for (const char* name : {"link.json", "junction"}) {
            auto file = open_plain_file(dir / name, o.access, 0, o.disposition);
            ASSERT_FALSE(file) << name;
            EXPECT_EQ(file.error().full(), LINK_NOT_FOLLOWED_TEXT);
        }
        EXPECT_EQ(slurp(dir / "target.json"), "target");
    }
    // The counterpart: the same target opens by its own name, so the refusals above come from the
    // links and not from the file.
    auto plain = open_plain_file(dir / "target.json", platform::GENERIC_READ, platform::FILE_SHARE_READ,
                                 platform::OPEN_EXISTING);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*read_to_end(*plain), "target");
}

TEST_F(AdminControl, WhyOthersControlNamesTheEntryAndTheReason) {
    auto& c = emu::Computer::instance();
    const platform::AccessEntry users_modify{emu::sid::USERS, true, 0x1301BF, 0};
    // This entry, the installer's and users_read stand together in one case that expects no
    // reason: full access for the first two and reading for Users do not count as control by
    // others. users_modify alone is enough for a reason.
    const platform::AccessEntry creator_owner{"S-1-3-0", true, platform::FILE_ALL_ACCESS, 0x0B};
    const platform::AccessEntry users_read{emu::sid::USERS, true, 0x1200A9, 0x03};
    const platform::AccessEntry installer{"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true,
                                          platform::FILE_ALL_ACCESS, 0x02};
    const fs::path file = dir / "target.json";
    const struct {
        const char* what;
        fs::path path;
        emu::Computer::FileAcl acl;
        // Empty when nobody else has control; otherwise the exact sentence, which names the path
        // or the account at fault.
        std::optional<std::string> why;
    } cases[] = {
        {"as Program Files hands it down", file, {emu::sid::ADMINISTRATORS, {}, false}, std::nullopt},
        {"TrustedInstaller, the owner's entries, Users reading",
         file, {"S-1-5-18", {installer, creator_owner, users_read}, true}, std::nullopt},
        {"Users may modify", file, {emu::sid::ADMINISTRATORS, {users_modify}, false}, "S-1-5-32-545 may change " + file.string()},
        {"owned by a standard user", file, {emu::sid::STANDARD_USER, {}, true}, file.string() + " is owned by " + emu::sid::STANDARD_USER},
        {"a link", dir / "link.json", {emu::sid::ADMINISTRATORS, {}, false}, (dir / "link.json").string() + " is a link or junction"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        c.set_file_acl(k.path, k.acl);
        auto entry = open_for_inspection(k.path, false);
        ASSERT_TRUE(entry) << entry.error().full();
        EXPECT_EQ(why_others_control(*entry), k.why);
    }
    // A missing path gives an error instead of an entry, and is_missing tells that error from
    // other failures to open.
    auto missing = open_for_inspection(dir / "missing", false);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_missing(missing.error()));
}

}  // namespace
}  // namespace kv
