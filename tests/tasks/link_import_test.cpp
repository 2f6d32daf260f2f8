// Linking a further key and importing a binding, on the emulated computer.
#include <gtest/gtest.h>

#include "tasks/tasks_support.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "store/bindings_folder.hpp"

namespace kv {
namespace {

using namespace test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Result<TaskMessage> link(const DriveEntry& drive, const std::string& password, const std::string& name) {
    ProgressText progress;
    return run_link_key(drive, SecretBytes::from(password), name, SecretString::from(TEST_PIN), progress);
}

Result<TaskMessage> import(const DriveEntry& drive, const Binding& binding) {
    ProgressText progress;
    return run_import_binding(drive, binding, SecretString::from(TEST_PIN), progress);
}

TEST(LinkKeyTask, ASecondKeyOpensTheDriveAndTheSameKeyIsRefused) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    const std::string password = set_up_drive(pc, 1);
    auto first_key = pc.key;
    auto blue = pc.plug_key();

    auto r = link(pc.listed(1), password, "Blue key");
    const auto& done = finished(r);
    EXPECT_EQ(done.status_text, "Key \"Blue key\" linked.");
    EXPECT_TRUE(done.rescan);
    EXPECT_FALSE(done.next_dialog);
    auto entry = pc.listed(1);
    EXPECT_TRUE(entry.binding_on_drive);
    ASSERT_EQ(entry.binding->keys.size(), 2u);
    EXPECT_EQ(entry.binding->keys[1].name, "Blue key");

    const auto files = pc.binding_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string before = file_text(files[0]);
    blue->clear_requests();
    EXPECT_EQ(failure(link(entry, password, "Blue again")), "This key is already linked.");
    EXPECT_FALSE(blue->requests().empty());  // refused only after the key was used
    EXPECT_EQ(file_text(files[0]), before);

    pc.tper(1)->power_cycle();
    ProgressText progress;
    auto unlocked = run_unlock(pc.listed(1), with_key(), DRIVE_NAME, progress);
    EXPECT_EQ(finished(unlocked).status_text, "ATA Example SSD 870 unlocked (Blue key).");
}

TEST(LinkKeyTask, Refusals) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    const std::string password = set_up_drive(pc, 1);
    pc.plug_key();
    DriveEntry keyless = pc.listed(1);
    keyless.binding->keys.clear();
    DriveEntry unbound = pc.listed(1);
    unbound.binding.reset();

    EXPECT_EQ(failure(link(keyless, password, "Blue key")), NO_KEYS_TEXT);
    EXPECT_EQ(failure(link(unbound, password, "Blue key")), NO_KEYS_TEXT);
    pc.key->clear_requests();
    EXPECT_EQ(failure(link(pc.listed(1), other_recovery_key(password), "Blue key")), REJECTED_PASSWORD_MESSAGE);
    EXPECT_TRUE(pc.key->requests().empty());  // refused before the key is used
    EXPECT_EQ(pc.listed(1).binding->keys.size(), 1u);
}

TEST(LinkKeyTask, ARefusedDriveCopyGivesAWarning) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    const std::string password = set_up_drive(pc, 1);
    pc.plug_key();
    pc.tper(1)->configure([](auto&, emu::TperFaults& f, auto&, auto&) { f.refuse_mbr_write_from = 0; });
    auto r = link(pc.listed(1), password, "Blue key");
    const auto& done = finished(r);
    EXPECT_EQ(done.status_text, "Key \"Blue key\" linked.");
    const auto& warning = message_of(done);
    EXPECT_EQ(warning.title, "Linked with a warning");
    EXPECT_THAT(warning.text, StartsWith("The binding was saved on this computer only"));
    EXPECT_FALSE(warning.is_error);
    EXPECT_EQ(load_binding_file(pc.binding_files().at(0))->keys.size(), 2u);
}

TEST(ImportBindingTask, AnExportedBindingIsAdoptedWithThisDrivesData) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    pc.tper(1)->configure([](auto&, emu::TperFaults& f, auto&, auto&) { f.refuse_mbr_write_from = 0; });
    const std::string password = set_up_drive(pc, 1);
    // As exported on another computer where the drive had another name.
    Binding exported = *pc.listed(1).binding;
    exported.model = "Samsung SSD 870 EVO";
    exported.serial = "ELSEWHERE";
    exported.size = 1;
    std::filesystem::remove(pc.binding_files().at(0));
    forget_cached_password(exported.driveId);
    pc.tper(1)->power_cycle();
    const DriveEntry target = pc.listed(1);
    EXPECT_EQ(target.state.kind, DriveState::OtherTool);

    auto r = import(target, exported);
    const auto& done = finished(r);
    EXPECT_EQ(done.status_text, "Binding imported.");
    EXPECT_TRUE(done.rescan);
    EXPECT_EQ(message_of(done).title, "Imported with a warning");  // this drive refuses its copy
    auto saved = load_binding_file(*get_binding_file_path(exported.driveId));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->model, DRIVE_NAME);
    EXPECT_EQ(saved->serial, target.serial);
    EXPECT_EQ(saved->size, target.size);
    EXPECT_EQ(saved->keys, exported.keys);
    EXPECT_EQ(saved->created, exported.created);
    auto remembered = get_cached_password(exported.driveId);
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->view(), password);
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::Locked);  // the import unlocks nothing
    EXPECT_FALSE(get_cached_password(exported.driveId));    // and a scan of a locked drive forgets
}

TEST(ImportBindingTask, RefusedForAnotherDriveOrAKeyNotInTheFile) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    pc.attach(2, factory_tper());
    set_up_drive(pc, 1);
    set_up_drive(pc, 2);
    Binding of_two = *pc.listed(2).binding;
    Binding of_one = *pc.listed(1).binding;
    for (const auto& f : pc.binding_files()) std::filesystem::remove(f);
    // Only disk 1 stays, without a copy on the drive, so scans write nothing.
    emu::Computer::instance().remove_device(u"\\\\.\\PhysicalDrive2");
    pc.tper(1)->configure([](emu::TperState& s, auto&, auto&, auto&) { s.mbr.clear(); });
    forget_cached_password(of_two.driveId);
    forget_cached_password(of_one.driveId);

    struct Case {
        const char* what;
        Binding binding;
        std::function<void()> arrange;
        std::function<void(const std::string&)> check;
    };
    const Case cases[] = {
        {"another drive's binding", of_two, [] {},
         [](const std::string& got) { EXPECT_EQ(got, "This binding file belongs to a different drive."); }},
        {"a key not linked in the file", of_one, [&] { pc.plug_key(); },
         [](const std::string& got) { EXPECT_THAT(got, StartsWith("This key is not linked to the drive")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        ProgressText progress;
        DriveEntry target = pc.listed(1);
        c.check(failure(run_import_binding(target, c.binding, SecretString::from(TEST_PIN), progress)));
        EXPECT_TRUE(pc.binding_files().empty());
        EXPECT_FALSE(get_cached_password(c.binding.driveId));
    }
}

}  // namespace
}  // namespace kv
