#include <gtest/gtest.h>

#include "bootimg/boot_loader.hpp"
#include "bootimg/test_loader.hpp"
#include "bootimg_support.hpp"
#include "platform/emu/computer.hpp"
#include "platform/platform.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

const Bytes IN_BOOT_FOLDER = {'M', 'Z', 1};
const Bytes BESIDE = {'M', 'Z', 2};

struct LookupCase {
    const char* name;
    bool in_boot_folder, beside, boot_entry_is_folder;
    const Bytes* expected;  // nullptr: not found
};

TEST(ReadBootLoader, LooksInTheBootFolderFirstThenBesideTheExecutable) {
    const LookupCase cases[] = {
        {"both", true, true, false, &IN_BOOT_FOLDER},
        {"boot folder only", true, false, false, &IN_BOOT_FOLDER},
        {"beside only", false, true, false, &BESIDE},
        {"unreadable first choice", false, true, true, &BESIDE},
        {"neither", false, false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder exe;
        if (c.in_boot_folder || c.boot_entry_is_folder) fs::create_directory(exe / "boot");
        if (c.in_boot_folder) test::write_file(exe / "boot" / "BOOTX64.EFI", IN_BOOT_FOLDER);
        if (c.boot_entry_is_folder) fs::create_directory(exe / "boot" / "BOOTX64.EFI");
        if (c.beside) test::write_file(exe / "BOOTX64.EFI", BESIDE);
        auto r = read_boot_loader_beside(exe / "Kelvaret.exe");
        if (!c.expected) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().full(),
                      "Kelvaret Boot (boot\\BOOTX64.EFI) was not found next to Kelvaret.exe.\n\n"
                      "Build it with build.cmd or reinstall Kelvaret.");
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().full();
        EXPECT_TRUE(r->bytes == *c.expected);
        EXPECT_EQ(r->path, c.expected == &BESIDE ? exe / "BOOTX64.EFI" : exe / "boot" / "BOOTX64.EFI");
    }
}

// The loader runs before Windows: it is used only when it and the folders it
// is read through are under the sole control of administrators, and a link
// on the way is never followed. This machine's folders count as such (they
// hand down the list of Program Files).
TEST(ReadBootLoader, IsUsedOnlyFromFoldersThatOnlyAdministratorsCanChange) {
    enum Place { InBootFolder, Beside, Nowhere };
    enum Open { Nothing, ExeFolder, BootFolder, File, ExeFolderOwner, FileIsALink, BootFolderIsAJunction };
    const struct {
        const char* name;
        Place place;
        Open open;
    } cases[] = {
        {"administrators only, boot folder", InBootFolder, Nothing},
        {"administrators only, beside", Beside, Nothing},
        {"Users may change the program's folder", InBootFolder, ExeFolder},
        {"Users may change the program's folder, beside", Beside, ExeFolder},
        {"Users may change the boot folder", InBootFolder, BootFolder},
        {"Users may change the file", InBootFolder, File},
        {"a standard user owns the program's folder", Beside, ExeFolderOwner},
        {"the file is a link", InBootFolder, FileIsALink},
        {"the boot folder is a junction", InBootFolder, BootFolderIsAJunction},
        {"nothing there, in a folder Users may change", Nowhere, ExeFolder},
    };
    const platform::AccessEntry users_write{emu::sid::USERS, true, 0x1301BF,
                                            platform::OBJECT_INHERIT_ACE | platform::CONTAINER_INHERIT_ACE};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& computer = emu::Computer::instance();
        computer.clear();
        TempFolder exe, elsewhere;
        const fs::path loader = c.place == Beside ? exe / "BOOTX64.EFI" : exe / "boot" / "BOOTX64.EFI";
        test::write_file(elsewhere / "BOOTX64.EFI", BESIDE);
        if (c.open == BootFolderIsAJunction) {
            fs::create_directory_symlink(elsewhere.path(), exe / "boot");
        } else if (c.place == InBootFolder) {
            fs::create_directory(exe / "boot");
            if (c.open == FileIsALink) fs::create_symlink(elsewhere / "BOOTX64.EFI", loader);
            else test::write_file(loader, IN_BOOT_FOLDER);
        } else if (c.place == Beside) {
            test::write_file(loader, BESIDE);
        }
        if (c.open == ExeFolder) computer.set_file_acl(exe.path(), {emu::sid::ADMINISTRATORS, {users_write}, false});
        if (c.open == ExeFolderOwner) computer.set_file_acl(exe.path(), {emu::sid::STANDARD_USER, {}, false});
        if (c.open == BootFolder) computer.set_file_acl(exe / "boot", {emu::sid::ADMINISTRATORS, {users_write}, false});
        if (c.open == File) computer.set_file_acl(loader, {emu::sid::ADMINISTRATORS, {users_write}, false});

        auto r = read_boot_loader_beside(exe / "Kelvaret.exe");
        if (c.place == Nowhere) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().full(), BOOT_LOADER_MISSING_TEXT);
        } else if (c.open == Nothing) {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(r->path, loader);
            EXPECT_TRUE(r->bytes == (c.place == Beside ? BESIDE : IN_BOOT_FOLDER));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().full(), "Kelvaret Boot (" + loader.string() +
                                            ") is in a folder that other accounts can change, so it is not used. "
                                            "Move Kelvaret with its boot folder into a folder that only "
                                            "administrators can change, such as Program Files.");
        }
    }
    emu::Computer::instance().clear();
}

TEST(ReadBootLoader, AnExecutableThatCannotBeLocatedIsSaidSo) {
    auto r = read_boot_loader_beside({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full().rfind("Locating Kelvaret.exe: ", 0), 0u) << r.error().full();
}

// The build writes the stand-in loader into boot/ beside its programs, the
// tests included.
TEST(ReadBootLoader, FindsTheLoaderTheBuildShipsBesideTheProgram) {
    auto r = read_boot_loader();
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->path, platform::executable_path().parent_path() / "boot" / "BOOTX64.EFI");
    EXPECT_TRUE(r->bytes == make_test_boot_loader());
}

// A stick is the emulated computer's drive E, a folder of its state folder.
class BootUsb : public ::testing::Test {
protected:
    void SetUp() override {
        emu::Computer::instance().clear();
        emu::Computer::instance().set_state_folder(state.path());
        fs::create_directory(stick);
        test::write_file(exe / "BOOTX64.EFI", loader);
    }
    void TearDown() override { emu::Computer::instance().set_state_folder(saved_state); }

    DialogState run(std::optional<fs::path> picked) {
        DialogState dialog{DialogState::Message{"before", "untouched", false}};
        make_boot_usb(
            dialog,
            [&](std::string_view title) {
                picker_title = std::string(title);
                return picked;
            },
            [&] { return read_boot_loader_beside(exe / "Kelvaret.exe"); });
        return dialog;
    }
    static const DialogState::Message& as_message(const DialogState& d) {
        return std::get<DialogState::Message>(d.value);
    }

    fs::path saved_state = emu::Computer::instance().state_folder();
    TempFolder state, exe;
    fs::path stick = state / "E";
    fs::path target = stick / "EFI" / "BOOT" / "BOOTX64.EFI";
    Bytes loader = make_test_boot_loader();
    std::string picker_title;
};

TEST_F(BootUsb, CopiesTheLoaderToEfiBootAndSaysHowToTestIt) {
    fs::create_directories(stick / "EFI" / "BOOT");
    test::write_file(target, Bytes{'o', 'l', 'd'});
    test::write_file(stick / "EFI" / "BOOT" / "OTHER.EFI", Bytes{'k'});
    test::write_file(stick / "notes.txt", Bytes{'n'});

    DialogState dialog = run(stick);

    EXPECT_EQ(picker_title, "Choose the USB stick (FAT32) for Kelvaret Boot");
    const auto& m = as_message(dialog);
    EXPECT_EQ(m.title, "Boot USB ready");
    EXPECT_FALSE(m.is_error);
    EXPECT_EQ(m.text, "Kelvaret Boot was copied to " + target.string() +
                          ".\n\nTest it now: restart, open the boot menu (often F7, F8, F11 or F12) and choose the "
                          "USB stick (Secure Boot must be off). It should say \"No locked drive\" and start Windows.");
    EXPECT_TRUE(test::read_file(target) == loader);
    EXPECT_TRUE(test::read_file(stick / "EFI" / "BOOT" / "OTHER.EFI") == Bytes{'k'});
    EXPECT_TRUE(test::read_file(stick / "notes.txt") == Bytes{'n'});
}

TEST_F(BootUsb, CreatesTheMissingFoldersOnAnEmptyStickGivenWithATrailingSeparator) {
    DialogState dialog = run(fs::path(stick.string() + "/"));
    EXPECT_EQ(as_message(dialog).title, "Boot USB ready");
    EXPECT_TRUE(test::read_file(target) == loader);
}

TEST_F(BootUsb, CancelledPickerLeavesTheDialogAlone) {
    DialogState dialog = run(std::nullopt);
    EXPECT_EQ(as_message(dialog).text, "untouched");
    EXPECT_FALSE(fs::exists(stick / "EFI"));
}

TEST_F(BootUsb, AFolderOnTheStickIsRefusedAndNothingIsWritten) {
    fs::create_directory(stick / "EFI");
    DialogState dialog = run(stick / "EFI");
    const auto& m = as_message(dialog);
    EXPECT_EQ(m.title, "Boot USB");
    EXPECT_TRUE(m.is_error);
    EXPECT_EQ(m.text,
              "Pick the root of the USB stick (for example E:\\), not a folder in it.\n\n"
              "The stick must be formatted FAT32.");
    EXPECT_TRUE(fs::is_empty(stick / "EFI"));
}

TEST_F(BootUsb, AMissingLoaderIsReportedBeforeThePickedFolderIsExamined) {
    fs::remove(exe / "BOOTX64.EFI");
    DialogState dialog = run(stick / "not a root");
    const auto& m = as_message(dialog);
    EXPECT_EQ(m.title, "Boot USB");
    EXPECT_TRUE(m.is_error);
    EXPECT_EQ(m.text,
              "Kelvaret Boot (boot\\BOOTX64.EFI) was not found next to Kelvaret.exe.\n\n"
              "Build it with build.cmd or reinstall Kelvaret.");
}

// The tests run as any user, root included, so unwritable places are made
// with files and folders standing where the other kind is needed.
TEST_F(BootUsb, AFolderThatCannotBeMadeIsNamed) {
    test::write_file(stick / "EFI", Bytes{'x'});
    DialogState dialog = run(stick);
    const auto& m = as_message(dialog);
    EXPECT_TRUE(m.is_error);
    const std::string prefix = "Creating " + (stick / "EFI" / "BOOT").string() + ": ";
    EXPECT_EQ(m.text.substr(0, prefix.size()), prefix) << m.text;
    EXPECT_NE(m.text.find("(os error "), std::string::npos) << m.text;
}

TEST_F(BootUsb, AFileThatCannotBeWrittenIsNamed) {
    fs::create_directories(target);  // a folder where the file must go
    DialogState dialog = run(stick);
    const auto& m = as_message(dialog);
    EXPECT_TRUE(m.is_error);
    const std::string prefix = "Writing " + target.string() + ": ";
    EXPECT_EQ(m.text.substr(0, prefix.size()), prefix) << m.text;
    EXPECT_NE(m.text.find("(os error "), std::string::npos) << m.text;
}

TEST_F(BootUsb, OnlyDriveLetterFoldersAreVolumeRoots) {
    const std::pair<fs::path, bool> cases[] = {
        {stick, true}, {state / "C", true}, {state / "e" / "", true},
        {state / "EF", false}, {stick / "EFI", false}, {state.path(), false}, {"/", false}, {"", false},
    };
    for (const auto& [path, root] : cases) EXPECT_EQ(platform::is_volume_root(path), root) << path;
}

}  // namespace
}  // namespace kv
