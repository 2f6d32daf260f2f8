#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/emu/computer.hpp"
#include "log/debug_log.hpp"
#include "platform/emu/tools/icacls.hpp"
#include "store/bindings_folder.hpp"
#include "store/export.hpp"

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
        // What this test's folder told stays with it.
        while (take_bindings_folder_notice()) {}
        write_bindings_folder_log_notes();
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

TEST_F(BindingsFolder, IsMadeWithItsFinalSecurityWithoutIcacls) {
    emu::Computer::instance().remove_tool("icacls.exe");
    ASSERT_TRUE(ensure_bindings_folder());
    auto& c = emu::Computer::instance();
    auto security = c.file_security(folder());
    EXPECT_EQ(security.owner, emu::sid::ADMINISTRATORS);
    EXPECT_EQ(security.dacl, NARROWED);
    ASSERT_TRUE(c.file_acl(folder()));
    EXPECT_TRUE(c.file_acl(folder())->protect);
    ASSERT_TRUE(save_binding_file(sample()));
    EXPECT_EQ(c.file_security(folder() / "00112233445566778899aabbccddeeff.json").dacl, INHERITED_NARROWED);
    EXPECT_EQ(check_bindings_folder().state, BindingsFolderState::AdministratorsOnly);
    EXPECT_FALSE(take_bindings_folder_notice());
}

// icacls only repeats what the folder's descriptor did: its failure is noted
// in the debug log, kept until the log has its path, and the folder is used.
TEST_F(BindingsFolder, AFailingOrMissingIcaclsIsNotedInTheDebugLog) {
    const struct {
        const char* what;
        bool installed;
        std::string note;
    } cases[] = {
        {"refusing", true, "bindings folder: icacls " + folder().string() + " ended with exit code 5"},
        {"missing", false, "bindings folder: icacls could not be started: The system cannot find the file specified. (os error 2)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(folder());
        if (k.installed) icacls_->fail_with(5);
        else emu::Computer::instance().remove_tool("icacls.exe");
        ASSERT_TRUE(ensure_bindings_folder());
        ASSERT_TRUE(save_binding_file(sample()));
        set_debug_log_path(folder() / "opal-debug.log");
        write_bindings_folder_log_notes();
        EXPECT_EQ(slurp(folder() / "opal-debug.log"), k.note + "\n");
    }
}

std::string aside_name() {
    const platform::LocalTime t = platform::local_time_now();
    char name[64];
    std::snprintf(name, sizeof name, "Kelvaret.untrusted-%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return name;
}

// A folder that another account made or can change is never taken back: it
// is moved aside with everything in it, unread and unchanged, a link as the
// link itself, and a new folder is made in its place.
TEST_F(BindingsFolder, AFolderOthersCanChangeIsMovedAsideUnchanged) {
    auto& c = emu::Computer::instance();
    c.fixed_epoch_seconds = 1'773'480'605;
    const fs::path elsewhere = root_ / "elsewhere";
    const platform::AccessEntry everyone{"S-1-1-0", true, platform::FILE_ALL_ACCESS, 0};
    const emu::Computer::FileAcl by_user{emu::sid::STANDARD_USER, {}, false};
    const emu::Computer::FileAcl narrowed{emu::sid::ADMINISTRATORS, NARROWED, true};
    enum Plant { Folder, Junction, LinkInside };
    struct Case {
        const char* what;
        Plant plant;
        emu::Computer::FileAcl folder_acl;
        std::optional<emu::Computer::FileAcl> file_acl;
        std::string why;
    } cases[] = {
        {"made by a standard user", Folder, by_user, by_user, folder().string() + " is owned by " + emu::sid::STANDARD_USER},
        {"made by the program and never narrowed", Folder, {emu::sid::ADMINISTRATORS, {}, false}, std::nullopt,
         std::string(emu::sid::USERS) + " may change " + folder().string()},
        {"owned by Administrators, opened to everyone", Folder, {emu::sid::ADMINISTRATORS, {NARROWED[0], NARROWED[1], everyone}, true},
         std::nullopt, "S-1-1-0 may change " + folder().string()},
        {"narrowed, with a file others may change", Folder, narrowed, emu::Computer::FileAcl{emu::sid::ADMINISTRATORS, {everyone}, false},
         "S-1-1-0 may change " + (folder() / "planted.json").string()},
        {"narrowed, with a link in it", LinkInside, narrowed, std::nullopt, (folder() / "planted.json").string() + " is a link or junction"},
        {"a junction to another folder", Junction, by_user, std::nullopt, folder().string() + " is a link or junction"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        for (const fs::path& p : {program_data(), elsewhere}) fs::remove_all(p);
        fs::create_directories(program_data());
        fs::create_directories(elsewhere);
        std::ofstream(elsewhere / "planted.json") << "{\"elsewhere\":1}";
        if (k.plant == Junction) {
            fs::create_directory_symlink(elsewhere, folder());
        } else {
            fs::create_directory(folder());
            if (k.plant == LinkInside) fs::create_symlink(elsewhere / "planted.json", folder() / "planted.json");
            else std::ofstream(folder() / "planted.json") << "{\"planted\":1}";
        }
        c.set_file_acl(folder(), k.folder_acl);
        if (k.file_acl) c.set_file_acl(folder() / "planted.json", *k.file_acl);

        const BindingsFolderCheck check = check_bindings_folder();
        EXPECT_EQ(check.state, BindingsFolderState::OpenToOthers);
        EXPECT_EQ(check.why, k.why);
        EXPECT_FALSE(fs::exists(program_data() / aside_name()));  // the check changes nothing

        ASSERT_TRUE(ensure_bindings_folder()) << ensure_bindings_folder().error().full();
        const fs::path aside = program_data() / aside_name();
        // The old folder, as it was.
        EXPECT_EQ(fs::is_symlink(aside), k.plant == Junction);
        EXPECT_EQ(c.file_acl(aside)->owner, k.folder_acl.owner);
        EXPECT_EQ(c.file_acl(aside)->entries, k.folder_acl.entries);
        EXPECT_EQ(fs::is_symlink(aside / "planted.json"), k.plant == LinkInside);
        EXPECT_EQ(slurp(aside / "planted.json"), k.plant == Folder ? "{\"planted\":1}" : "{\"elsewhere\":1}");
        if (k.file_acl) EXPECT_EQ(c.file_acl(aside / "planted.json")->owner, k.file_acl->owner);
        // Nothing outside it was touched.
        EXPECT_EQ(slurp(elsewhere / "planted.json"), "{\"elsewhere\":1}");
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
        EXPECT_FALSE(c.file_acl(elsewhere));
        EXPECT_FALSE(c.file_acl(elsewhere / "planted.json"));
        // A new folder in its place, empty and narrowed.
        EXPECT_FALSE(fs::is_symlink(folder()));
        EXPECT_TRUE(fs::is_empty(folder()));
        EXPECT_EQ(c.file_security(folder()).dacl, NARROWED);
        EXPECT_EQ(check_bindings_folder().state, BindingsFolderState::AdministratorsOnly);

        auto notice = take_bindings_folder_notice();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->kind, BindingsFolderNotice::MovedAside);
        EXPECT_EQ(notice->text, "The folder " + folder().string() +
                                    " could be changed by other accounts, so Kelvaret did not read the bindings in it. "
                                    "It moved the folder aside, unchanged, to " + aside.string() + " and made a new " +
                                    folder().string() +
                                    " that only administrators can change.\n\nThe bindings that your drives carry come "
                                    "back with the next scan. A binding file from the old folder can be imported on "
                                    "the drive's page, if you know where it came from.");
        EXPECT_FALSE(take_bindings_folder_notice());  // once
        ASSERT_TRUE(save_binding_file(sample()));
        EXPECT_FALSE(take_bindings_folder_notice());
    }
}

TEST_F(BindingsFolder, AnAsideNameInUseGetsANumber) {
    auto& c = emu::Computer::instance();
    c.fixed_epoch_seconds = 1'773'480'605;
    for (const char* suffix : {"", "-2"}) fs::create_directories(program_data() / (aside_name() + suffix));
    fs::create_directories(folder());
    c.set_file_acl(folder(), {emu::sid::STANDARD_USER, {}, false});
    ASSERT_TRUE(ensure_bindings_folder());
    EXPECT_TRUE(c.file_acl(program_data() / (aside_name() + "-3")));
    EXPECT_TRUE(fs::is_empty(program_data() / (aside_name() + "-2")));
}

// When the folder cannot be moved aside, no binding is read from it or saved
// in it, and the window says so once.
TEST_F(BindingsFolder, AFolderThatCannotBeMovedAsideIsNotUsed) {
    auto& c = emu::Computer::instance();
    c.fixed_epoch_seconds = 1'773'480'605;
    fs::create_directories(folder());
    c.set_file_acl(folder(), {emu::sid::STANDARD_USER, {}, false});
    c.fail_move_file = platform::ERROR_ACCESS_DENIED;
    const std::string text = "No binding is read from or saved in " + folder().string() +
                             ", because it could not be put under the sole control of administrators: Moving " +
                             folder().string() + " to " + (program_data() / aside_name()).string() +
                             ": Access is denied. (os error 5)";
    auto r = ensure_bindings_folder();
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().find<RefusedBindingsFolder>(), nullptr);
    EXPECT_EQ(r.error().full(), text);
    auto saved = save_binding_file(sample());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full(), text);
    EXPECT_TRUE(fs::is_empty(folder()));
    EXPECT_EQ(check_bindings_folder().state, BindingsFolderState::OpenToOthers);
    auto notice = take_bindings_folder_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, BindingsFolderNotice::NotUsed);
    EXPECT_EQ(notice->text, text);
    EXPECT_FALSE(take_bindings_folder_notice());  // not again for the save

    c.fail_move_file.reset();
    EXPECT_TRUE(ensure_bindings_folder());
    EXPECT_TRUE(save_binding_file(sample()));
}

// A link put in the folder later is never followed by the reads and the log.
TEST_F(BindingsFolder, FilesInTheFolderAreOpenedWithoutFollowingLinks) {
    ASSERT_TRUE(ensure_bindings_folder());
    const fs::path elsewhere = root_ / "elsewhere.json";
    std::ofstream(elsewhere, std::ios::binary) << serialize_binding_pretty(sample());
    const fs::path binding = folder() / "00112233445566778899aabbccddeeff.json";
    fs::create_symlink(elsewhere, binding);
    EXPECT_EQ(load_binding_file(binding).error().full(),
              "Reading " + binding.string() + ": The file is a link or junction, which is never followed");
    EXPECT_TRUE(load_import_file(binding));  // a file the user chose may be one

    const fs::path log = folder() / "opal-debug.log";
    fs::create_symlink(elsewhere, log);
    set_debug_log_path(log);
    append_debug_log("a line");
    EXPECT_EQ(slurp(elsewhere), serialize_binding_pretty(sample()));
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
