#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/emu/computer.hpp"
#include "platform/emu/tools/icacls.hpp"
#include "store/bindings_folder.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

Binding sample(std::string id = "00112233445566778899aabbccddeeff") {
    Binding b;
    b.format = BINDING_FORMAT;
    b.driveId = std::move(id);
    b.model = "Example SSD";
    b.serial = "S1";
    b.size = 1000;
    b.created = "2026-01-01T00:00:00";
    b.rpId = RELYING_PARTY_ID;
    b.keys = {KeyEntry{"k", "2026-01-01T00:00:01", "Yw==", "cw==", "bg==", "dA==", "dw=="}};
    return b;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

class BindingsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                fmt_name(::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        auto& c = emu::Computer::instance();
        c.clear();
        c.set_state_folder(root_ / "state");
        icacls_ = emu::install_icacls(c);
    }
    void TearDown() override {
        emu::Computer::instance().clear();
        fs::remove_all(root_);
    }
    static std::string fmt_name(const char* test) {
        return std::string("kv_bindings_") + test + "_" + std::to_string(::getpid());
    }
    // ProgramData of the emulated computer's system drive.
    fs::path program_data() const { return root_ / "state" / "C" / "ProgramData"; }
    fs::path folder() const { return program_data() / "Kelvaret"; }

    fs::path root_;
    std::shared_ptr<emu::IcaclsTool> icacls_;
};

// The system's ProgramData: a variable that an unelevated process may set
// does not move the folder.
TEST_F(BindingsFolder, IsInTheSystemsProgramDataWhateverTheVariableSays) {
    auto& c = emu::Computer::instance();
    c.set_env(u"ProgramData", (root_ / "planted").u16string());
    EXPECT_EQ(get_bindings_folder(), folder());
    c.fail_system_folders = true;
    fs::path f = get_bindings_folder();
    EXPECT_EQ(f, fs::path(u"C:\\ProgramData") / "Kelvaret");
    EXPECT_EQ(f.parent_path().native(), "C:\\ProgramData");
}

TEST_F(BindingsFolder, FolderIsCreatedOnceAndNarrowedByFullPathIcacls) {
    EXPECT_EQ(get_bindings_folder(), folder());
    ASSERT_TRUE(ensure_bindings_folder());
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_EQ(mode_of(folder()), 0700u);
    ASSERT_EQ(icacls_->calls().size(), 1u);
    std::vector<std::u16string> expected = {folder().u16string(), u"/inheritance:r", u"/grant:r",
                                            u"*S-1-5-32-544:(OI)(CI)F", u"*S-1-5-18:(OI)(CI)F"};
    EXPECT_EQ(icacls_->calls()[0], expected);
    ASSERT_TRUE(ensure_bindings_folder());
    EXPECT_EQ(icacls_->calls().size(), 1u);  // an existing folder is left alone
}

const std::vector<platform::AccessEntry> NARROWED = {
    {emu::sid::ADMINISTRATORS, true, platform::FILE_ALL_ACCESS, 0x03},
    {emu::sid::SYSTEM, true, platform::FILE_ALL_ACCESS, 0x03},
};
// What a file in a narrowed folder inherits.
const std::vector<platform::AccessEntry> INHERITED_NARROWED = {
    {emu::sid::ADMINISTRATORS, true, platform::FILE_ALL_ACCESS, 0x10},
    {emu::sid::SYSTEM, true, platform::FILE_ALL_ACCESS, 0x10},
};

TEST_F(BindingsFolder, NewFolderGetsOnlyAdministratorsAndSystem) {
    ASSERT_TRUE(ensure_bindings_folder());
    auto security = platform::get_file_security(folder());
    ASSERT_TRUE(security);
    EXPECT_EQ(security->owner, emu::sid::ADMINISTRATORS);
    EXPECT_EQ(security->dacl, NARROWED);
    ASSERT_TRUE(save_binding_file(sample()));
    EXPECT_EQ(platform::get_file_security(folder() / "00112233445566778899aabbccddeeff.json")->dacl, INHERITED_NARROWED);
    // A folder that is already safe is left alone: no change is even tried.
    emu::Computer::instance().fail_set_file_security = platform::ERROR_ACCESS_DENIED;
    EXPECT_TRUE(ensure_bindings_folder());
    EXPECT_TRUE(check_bindings_folder());
}

TEST_F(BindingsFolder, FolderOfAStandardUserIsTakenBackWithEverythingInIt) {
    auto& c = emu::Computer::instance();
    const platform::AccessEntry everyone{"S-1-1-0", true, platform::FILE_ALL_ACCESS, 0};
    struct Case {
        const char* what;
        std::string folder_owner;
        std::vector<platform::AccessEntry> folder_entries;
        bool protect;
    } cases[] = {
        {"made by a standard user", emu::sid::STANDARD_USER, {}, false},
        {"made by the program without icacls", emu::sid::ADMINISTRATORS, {}, false},
        {"owned by Administrators, opened to everyone", emu::sid::ADMINISTRATORS, {NARROWED[0], NARROWED[1], everyone}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(folder());
        fs::create_directories(folder() / "sub");
        std::ofstream(folder() / "planted.json") << "{}";
        std::ofstream(folder() / "sub" / "deep.txt") << "x";
        c.set_file_acl(folder(), {k.folder_owner, k.folder_entries, k.protect});
        for (const fs::path& p : {folder() / "planted.json", folder() / "sub", folder() / "sub" / "deep.txt"})
            c.set_file_acl(p, {emu::sid::STANDARD_USER, {everyone}, false});
        EXPECT_FALSE(check_bindings_folder());

        ASSERT_TRUE(ensure_bindings_folder()) << ensure_bindings_folder().error().full();
        auto top = platform::get_file_security(folder());
        EXPECT_EQ(top->owner, emu::sid::ADMINISTRATORS);
        EXPECT_EQ(top->dacl, NARROWED);
        for (const fs::path& p : {folder() / "planted.json", folder() / "sub" / "deep.txt"}) {
            auto inner = platform::get_file_security(p);
            EXPECT_EQ(inner->owner, emu::sid::ADMINISTRATORS) << p;
            EXPECT_EQ(inner->dacl, INHERITED_NARROWED) << p;
        }
        EXPECT_TRUE(check_bindings_folder());
        EXPECT_TRUE(icacls_->calls().empty());  // taken back by the program itself
        ASSERT_TRUE(save_binding_file(sample()));
    }
}

TEST_F(BindingsFolder, LinksAndJunctionsAreRefused) {
    auto& c = emu::Computer::instance();
    const fs::path elsewhere = root_ / "elsewhere";
    struct Case {
        const char* what;
        fs::path link;     // made a link to `elsewhere`
        fs::path refused;  // named in the message
    } cases[] = {
        {"the folder is a junction", folder(), folder()},
        {"a temporary file is a link", folder() / "00112233445566778899aabbccddeeff.json.tmp",
         folder() / "00112233445566778899aabbccddeeff.json.tmp"},
        {"a folder in it is a junction", folder() / "sub" / "j", folder() / "sub" / "j"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(folder());
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        fs::create_directories(k.link.parent_path());
        if (k.link != folder()) c.set_file_acl(folder(), {emu::sid::STANDARD_USER, {}, false});
        fs::create_directory_symlink(elsewhere, k.link);

        auto r = ensure_bindings_folder();
        ASSERT_FALSE(r);
        ASSERT_NE(r.error().find<RefusedBindingsFolder>(), nullptr);
        EXPECT_EQ(r.error().full(), "No binding is read from or saved in " + folder().string() +
                                        ", because it could not be put under the sole control of administrators: " +
                                        k.refused.string() + " is a link or junction");
        auto saved = save_binding_file(sample());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().full(), r.error().full());
        EXPECT_FALSE(check_bindings_folder());
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_FALSE(fs::exists(folder() / "00112233445566778899aabbccddeeff.json"));
        // Nothing was taken over before the link was found.
        if (k.link != folder()) EXPECT_EQ(platform::get_file_security(folder())->owner, emu::sid::STANDARD_USER);
        fs::remove(k.link);
    }
}

TEST_F(BindingsFolder, AFolderThatCannotBeTakenBackIsNotUsed) {
    auto& c = emu::Computer::instance();
    fs::create_directories(folder());
    c.set_file_acl(folder(), {emu::sid::STANDARD_USER, {}, false});
    c.fail_set_file_security = platform::ERROR_ACCESS_DENIED;
    auto r = ensure_bindings_folder();
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().find<RefusedBindingsFolder>(), nullptr);
    EXPECT_EQ(r.error().full(), "No binding is read from or saved in " + folder().string() +
                                    ", because it could not be put under the sole control of administrators: "
                                    "Taking over " + folder().string() + ": Access is denied. (os error 5)");
    EXPECT_FALSE(save_binding_file(sample()));
    EXPECT_TRUE(fs::is_empty(folder()));
    EXPECT_FALSE(check_bindings_folder());
    c.fail_set_file_security.reset();
    EXPECT_TRUE(ensure_bindings_folder());
    EXPECT_TRUE(save_binding_file(sample()));
}

TEST_F(BindingsFolder, MissingOrFailingIcaclsIsIgnored) {
    icacls_->fail_with(5);
    ASSERT_TRUE(ensure_bindings_folder());
    EXPECT_EQ(icacls_->calls().size(), 1u);
    fs::remove_all(folder());
    emu::Computer::instance().remove_tool("icacls.exe");
    ASSERT_TRUE(save_binding_file(sample()));
    EXPECT_TRUE(load_binding_file(folder() / "00112233445566778899aabbccddeeff.json"));
}

TEST_F(BindingsFolder, FolderThatCannotBeCreated) {
    fs::create_directories(program_data().parent_path());
    std::ofstream(program_data()) << "x";  // a file where ProgramData should be
    auto r = ensure_bindings_folder();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().contexts().back(), "Creating " + folder().string());
    EXPECT_FALSE(save_binding_file(sample()));
}

TEST_F(BindingsFolder, SaveWritesThePrettyTextOwnerOnlyAndReplaces) {
    Binding b = sample();
    ASSERT_TRUE(save_binding_file(b));
    fs::path file = folder() / (b.driveId + ".json");
    EXPECT_EQ(slurp(file), serialize_binding_pretty(b));
    EXPECT_EQ(mode_of(file), 0600u);
    b.model = "Renamed";
    ASSERT_TRUE(save_binding_file(b));
    EXPECT_EQ(load_binding_file(file)->model, "Renamed");
    EXPECT_FALSE(fs::exists(folder() / (b.driveId + ".json.tmp")));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(BindingsFolder, DriveIdsThatBreakTheRuleNeverNameAFile) {
    for (std::string id : {"..\\x", "../../etc/passwd", "00112233445566778899AABBCCDDEEFF",
                           "00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff0", ""}) {
        EXPECT_FALSE(is_valid_drive_id(id)) << id;
        auto r = save_binding_file(sample(id));
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().full(), "The binding is damaged");
        EXPECT_EQ(get_binding_file_path(id).error().full(), "The binding is damaged");
        delete_binding_file(id);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 0);
    EXPECT_TRUE(fs::exists(root_));

    fs::path planted = folder() / "planted.json";
    std::ofstream(planted, std::ios::binary) << serialize_binding_pretty(sample("..\\x"));
    auto r = load_binding_file(planted);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Parsing " + planted.string() + ": The binding is damaged");
}

TEST_F(BindingsFolder, SaveInterruptedAfterTheTemporaryWrite) {
    Binding old = sample();
    ASSERT_TRUE(save_binding_file(old));
    fs::path file = folder() / (old.driveId + ".json");
    fs::path temp = folder() / (old.driveId + ".json.tmp");
    Binding next = old;
    next.model = "New";
    std::ofstream(temp, std::ios::binary) << serialize_binding_pretty(next).substr(0, 40);  // cut short
    EXPECT_EQ(*load_binding_file(file), old);
    ASSERT_TRUE(save_binding_file(next));
    EXPECT_EQ(*load_binding_file(file), next);
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(BindingsFolder, WriteAndRenameFailuresNameTheirPaths) {
    Binding b = sample();
    ASSERT_TRUE(ensure_bindings_folder());
    fs::path file = folder() / (b.driveId + ".json");
    fs::path temp = folder() / (b.driveId + ".json.tmp");
    fs::create_directories(temp);
    auto r = save_binding_file(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().contexts().back(), "Writing " + temp.string());
    fs::remove_all(temp);
    fs::create_directories(file / "occupied");
    r = save_binding_file(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().contexts().back(), "Writing " + file.string());
    EXPECT_TRUE(fs::exists(temp));
}

TEST_F(BindingsFolder, LoadFailures) {
    ASSERT_TRUE(ensure_bindings_folder());
    fs::path missing = folder() / "missing.json";
    auto r = load_binding_file(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().contexts().back(), "Reading " + missing.string());
    EXPECT_TRUE(r.error().full().ends_with("(os error 2)")) << r.error().full();

    fs::path latin1 = folder() / "latin1.json";
    std::ofstream(latin1, std::ios::binary) << "{\"model\":\"\xe9\"}";
    EXPECT_EQ(load_binding_file(latin1).error().full(),
              "Reading " + latin1.string() + ": stream did not contain valid UTF-8");

    fs::path broken = folder() / "broken.json";
    std::ofstream(broken, std::ios::binary) << "{\"format\":";
    EXPECT_EQ(load_binding_file(broken).error().full(),
              "Parsing " + broken.string() + ": The binding is damaged: EOF while parsing a value at line 1 column 10");
}

TEST_F(BindingsFolder, DeleteIgnoresWhatIsNotThere) {
    Binding b = sample();
    delete_binding_file(b.driveId);
    ASSERT_TRUE(save_binding_file(b));
    delete_binding_file(b.driveId);
    EXPECT_FALSE(fs::exists(folder() / (b.driveId + ".json")));
}

TEST(SanitizeFileNamePart, KeepsAsciiLettersAndDigitsOnly) {
    EXPECT_EQ(sanitize_file_name_part("Example SSD 870 EVO"), "Example_SSD_870_EVO");
    EXPECT_EQ(sanitize_file_name_part("Crucial-MX500 (1TB)"), "Crucial_MX500__1TB_");
    EXPECT_EQ(sanitize_file_name_part("Sämsung Évo"), "S_msung__vo");
    EXPECT_EQ(sanitize_file_name_part("日本"), "__");
    EXPECT_EQ(sanitize_file_name_part(""), "");
}

TEST(EmulatedIcacls, AnswersLikeTheRealTool) {
    auto& c = emu::Computer::instance();
    c.clear();
    auto tool = emu::install_icacls(c);
    fs::path here = fs::temp_directory_path();
    platform::ProcessSpec launch;
    launch.application = (platform::system_folder() / "icacls.exe").u16string();
    launch.args = {here.u16string(), u"/inheritance:r"};
    auto ok = platform::run_process(launch);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->exit_code, 0u);
    EXPECT_EQ(ok->stdout_bytes, "processed file: " + here.string() +
                                    "\r\nSuccessfully processed 1 files; Failed processing 0 files\r\n");
    tool->fail_with(5);
    auto denied = platform::run_process(launch);
    EXPECT_EQ(denied->exit_code, 5u);
    EXPECT_EQ(denied->stdout_bytes, here.string() +
                                        ": Access is denied.\r\nSuccessfully processed 0 files; Failed processing 1 files\r\n");
    EXPECT_EQ(tool->calls().size(), 2u);
    launch.application = u"icacls.exe";  // never found by a bare name
    EXPECT_FALSE(platform::run_process(launch));
    c.remove_tool("icacls.exe");
    launch.application = (platform::system_folder() / "icacls.exe").u16string();
    EXPECT_FALSE(platform::run_process(launch));
    c.clear();
}

}  // namespace
}  // namespace kv
