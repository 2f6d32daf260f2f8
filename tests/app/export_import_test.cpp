// Exporting a binding to a file and importing one, with the native file
// dialogs answered by the test, and every row of the failure table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app/dialogs.hpp"
#include "binding/binding.hpp"
#include "store/export.hpp"
#include "support/emulated_computer.hpp"
#include "support/fake_app.hpp"

namespace kv {
namespace {

using test::dialog_as;
using test::drive_entry;
using D = DialogState;
namespace fs = std::filesystem;

struct ExportImport : ::testing::Test {
    test::FakeApp fake;
    App& app = *fake.app;
    fs::path folder = fs::temp_directory_path() / ("kelvaret-export-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(folder); }
    void TearDown() override { fs::remove_all(folder); }
    void answer(std::optional<fs::path> path) { fake.file_dialogs.answers.push_back(std::move(path)); }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    const D::Message* message() { return dialog_as<D::Message>(app); }
};

DriveEntry example_drive() {
    DriveEntry d = drive_entry(1, DriveState::Unlocked, 2, "Example SSD 870 EVO");
    d.vendor.clear();
    d.binding->driveId = "3fa91c07" + std::string(24, 'a');
    return d;
}

TEST_F(ExportImport, ExportOffersTheDefaultNameAndWritesTheBindingFile) {
    DriveEntry drive = example_drive();
    ASSERT_EQ(format_drive_display_name(drive), "Example SSD 870 EVO");
    fs::path target = folder / "out.json";
    answer(target);
    export_binding_to_file(app, drive);
    ASSERT_EQ(fake.file_dialogs.shown.size(), 1u);
    EXPECT_EQ(fake.file_dialogs.shown[0].kind, "save");
    EXPECT_EQ(fake.file_dialogs.shown[0].text, "Kelvaret-Example_SSD_870_EVO-3fa91c07.json");
    EXPECT_EQ(fake.file_dialogs.shown[0].filter_name, u"Kelvaret binding");
    EXPECT_EQ(fake.file_dialogs.shown[0].filter_extension, u"json");
    EXPECT_EQ(read(target), serialize_binding_pretty(*drive.binding));
    EXPECT_EQ(app.status_line, "Binding exported to " + target.string());
    EXPECT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value));

    // Over an existing, longer file: its content is replaced.
    std::ofstream(target) << std::string(100000, 'x');
    answer(target);
    export_binding_to_file(app, drive);
    EXPECT_EQ(read(target), serialize_binding_pretty(*drive.binding));
}

TEST_F(ExportImport, ExportWithoutBindingOrCancelledDoesNothing) {
    DriveEntry bare = drive_entry(2);
    export_binding_to_file(app, bare);
    EXPECT_TRUE(fake.file_dialogs.shown.empty());
    std::string status = app.status_line;
    export_binding_to_file(app, example_drive());  // no answer: cancelled
    EXPECT_EQ(fake.file_dialogs.shown.size(), 1u);
    EXPECT_EQ(app.status_line, status);
    EXPECT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value));
}

TEST_F(ExportImport, ExportThatCannotWriteShowsTheError) {
    fs::path target = folder / "missing-folder" / "out.json";
    answer(target);
    export_binding_to_file(app, example_drive());
    ASSERT_TRUE(message());
    EXPECT_EQ(message()->title, "Export failed");
    EXPECT_TRUE(message()->is_error);
    EXPECT_TRUE(message()->text.starts_with("Writing " + target.string() + ": ")) << message()->text;
    EXPECT_NE(message()->text.find("(os error "), std::string::npos) << message()->text;
}

TEST_F(ExportImport, ImportFailures) {
    DriveEntry drive = drive_entry(1);
    std::ofstream(folder / "damaged.json") << "{\"format\": ";
    Binding empty = *example_drive().binding;
    empty.keys.clear();
    std::ofstream(folder / "empty.json") << serialize_binding_pretty(empty);
    Binding bad_id = *example_drive().binding;
    bad_id.driveId = "not-a-drive-id";
    std::ofstream(folder / "bad-id.json") << serialize_binding_pretty(bad_id);
    // A binding one byte past the bound, and a 300 MB file (sparse: nothing is written).
    std::string padded = serialize_binding_pretty(*example_drive().binding);
    padded.resize(IMPORT_FILE_MAX_BYTES + 1, ' ');
    std::ofstream(folder / "padded.json", std::ios::binary) << padded;
    std::ofstream(folder / "huge.json").close();
    fs::resize_file(folder / "huge.json", 300u << 20);
    const std::string too_large = ": The file is too large to be a binding (more than 1 MiB).";

    struct Case {
        fs::path file;
        std::string starts;  // of the message text
    };
    const Case cases[] = {
        {folder / "absent.json", "Reading " + (folder / "absent.json").string() + ": "},
        {folder / "damaged.json", "Parsing " + (folder / "damaged.json").string() + ": The binding is damaged"},
        {folder / "bad-id.json", "Parsing " + (folder / "bad-id.json").string() + ": "},
        {folder / "empty.json", "The file has no linked keys."},
        {folder / "padded.json", "Reading " + (folder / "padded.json").string() + too_large},
        {folder / "huge.json", "Reading " + (folder / "huge.json").string() + too_large},
    };
    for (const auto& c : cases) {
        app.dialog = {};
        answer(c.file);
        import_binding_from_file(app, clone_drive_entry(drive));
        ASSERT_TRUE(message()) << c.file;
        EXPECT_EQ(message()->title, "Import failed");
        EXPECT_TRUE(message()->is_error);
        EXPECT_TRUE(message()->text.starts_with(c.starts)) << message()->text;
    }
    EXPECT_TRUE(fake.starters.started.empty());
}

// A file whose size cannot be known beforehand is read no further than the
// bound: a pipe on the emulated computer's USB stick that would give 3 MiB,
// and a link to /dev/zero, which never ends.
TEST_F(ExportImport, AFileOfUnknownSizeIsReadOnlyUpToTheBound) {
    test::EmulatedComputer pc;
    const fs::path stick = pc.state / "E";
    fs::create_directories(stick);
    const std::string too_large = ": The file is too large to be a binding (more than 1 MiB).";
    auto import = [&](const fs::path& file) {
        app.dialog = {};
        answer(file);
        import_binding_from_file(app, drive_entry(1));
        return message() ? message()->text : std::string("<no message>");
    };

    const fs::path pipe = stick / "binding.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The writer sees the reader go away as a failed write, not as a signal.
    auto old_handler = std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        int fd = ::open(pipe.c_str(), O_WRONLY);
        if (fd < 0) return;
        const std::string chunk(1 << 16, ' ');
        for (std::size_t written = 0; written < (3u << 20);) {
            ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n <= 0) break;
            written += std::size_t(n);
        }
        ::close(fd);
    });
    const std::string piped = import(pipe);
    ::close(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK));  // a writer still waiting for a reader goes on
    writer.join();
    std::signal(SIGPIPE, old_handler);
    ASSERT_EQ(piped, "Reading " + pipe.string() + too_large);

    const fs::path zero = stick / "zero.json";
    fs::create_symlink("/dev/zero", zero);
    EXPECT_EQ(import(zero), "Reading " + zero.string() + too_large);
    EXPECT_TRUE(fake.starters.started.empty());
}

TEST_F(ExportImport, AFileOfExactlyTheBoundStillImports) {
    std::string padded = serialize_binding_pretty(*example_drive().binding);
    padded.resize(IMPORT_FILE_MAX_BYTES, ' ');
    std::ofstream(folder / "padded.json", std::ios::binary) << padded;
    answer(folder / "padded.json");
    import_binding_from_file(app, drive_entry(1));
    auto* pin = dialog_as<D::EnterPin>(app);
    ASSERT_TRUE(pin) << (message() ? message()->text : "");
    ASSERT_TRUE(pin->purpose.binding);
    EXPECT_EQ(pin->purpose.binding->driveId, example_drive().binding->driveId);
}

TEST_F(ExportImport, ImportCancelledDoesNothing) {
    import_binding_from_file(app, drive_entry(1));
    ASSERT_EQ(fake.file_dialogs.shown.size(), 1u);
    EXPECT_EQ(fake.file_dialogs.shown[0].kind, "open");
    EXPECT_EQ(fake.file_dialogs.shown[0].filter_name, u"Kelvaret binding");
    EXPECT_EQ(fake.file_dialogs.shown[0].filter_extension, u"json");
    EXPECT_TRUE(std::holds_alternative<D::Closed>(app.dialog.value));
}

TEST_F(ExportImport, ExportedFileImportsIntoThePinDialog) {
    DriveEntry source = example_drive();
    answer(folder / "b.json");
    export_binding_to_file(app, source);
    // Another drive (another computer's, or a different one): the PIN dialog
    // opens all the same; the import task checks the drive later.
    DriveEntry other = drive_entry(4, DriveState::OtherTool);
    answer(folder / "b.json");
    app.focus_dialog_field = false;
    import_binding_from_file(app, clone_drive_entry(other));
    auto* pin = dialog_as<D::EnterPin>(app);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->title, "Import binding");
    EXPECT_EQ(pin->text,
              "Plug in a key from this binding and enter its PIN. Kelvaret checks the binding against the drive "
              "before using it.");
    EXPECT_TRUE(pin->pin.empty());
    EXPECT_EQ(pin->drive.number, 4u);
    EXPECT_EQ(pin->purpose.kind, PinPurpose::ImportBinding);
    ASSERT_TRUE(pin->purpose.binding);
    EXPECT_EQ(*pin->purpose.binding, *source.binding);
    EXPECT_TRUE(app.focus_dialog_field);
    EXPECT_TRUE(fake.starters.started.empty());  // nothing touches the drive yet

    // "Cancel" drops it.
    DialogState next = apply_dialog_buttons(app, std::exchange(app.dialog, {}), {}, {.cancel = true});
    EXPECT_TRUE(std::holds_alternative<D::Closed>(next.value));
    EXPECT_TRUE(fake.starters.started.empty());
}

TEST_F(ExportImport, ActionsRunThemOnTheSelectedDrive) {
    app.drives.push_back(example_drive());
    app.selected_drive_key = make_drive_key(app.drives[0]);
    answer(folder / "via-action.json");
    dispatch_ui_action(app, {UiAction::ExportBinding});
    EXPECT_TRUE(fs::exists(folder / "via-action.json"));
    answer(folder / "via-action.json");
    dispatch_ui_action(app, {UiAction::ImportBinding});
    ASSERT_TRUE(dialog_as<D::EnterPin>(app));
    EXPECT_EQ(dialog_as<D::EnterPin>(app)->drive.number, 1u);
}

}  // namespace
}  // namespace kv
