// Our client against drives that another Opal tool set up: Disk 3 of the
// default computer, and variants of it (only the user's range locked, more
// users, a re-keyed range, everything open). The scan, the check report, an
// import onto such a drive, and the PSID erase that takes it back.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "check/check_report.hpp"
#include "platform/emu/default_computer.hpp"
#include "tasks/tasks_support.hpp"

namespace kv {
namespace {

using namespace test;
using ::testing::HasSubstr;

struct Variant {
    const char* name;
    std::function<void(emu::TperState&)> change;
};

const Variant VARIANTS[] = {
    {"as Disk 3 of the default computer", [](emu::TperState&) {}},
    {"only User1's range locked",
     [](emu::TperState& s) { s.read_locked = s.write_locked = false; }},
    {"three users enabled",
     [](emu::TperState& s) {
         s.users[1] = {bytes_of("user2"), true};
         s.users[2] = {bytes_of("user3"), true};
     }},
    {"User1's range re-keyed", [](emu::TperState& s) { s.ranges[0].key = s.next_key++; }},
    {"everything open, shadowing done",
     [](emu::TperState& s) {
         s.read_locked = s.write_locked = false;
         s.ranges[0].read_locked = s.ranges[0].write_locked = false;
         s.mbr_done = true;
     }},
};

std::shared_ptr<emu::Tper> other_tool_tper(const Variant& v) {
    auto t = emu::Tper::set_up_by_other_tool(bytes_of(TEST_MSID), bytes_of(TEST_PSID),
                                             emu::other_tool_set_up(DiskSpec{}.size));
    t->configure([&](emu::TperState& s, auto&, auto&, auto&) { v.change(s); });
    return t;
}

TEST(OtherToolDrive, ScanAndCheckReportCallItManagedByAnotherTool) {
    for (const auto& v : VARIANTS) {
        SCOPED_TRACE(v.name);
        EmulatedComputer pc;
        pc.attach(1, other_tool_tper(v));
        const DriveEntry entry = pc.listed(1);
        EXPECT_EQ(entry.state.kind, DriveState::OtherTool);
        EXPECT_FALSE(entry.binding);
        EXPECT_FALSE(entry.binding_on_drive);  // the tool's image at offset 0 is no binding
        auto report = build_check_report({entry});
        EXPECT_THAT(report.text, HasSubstr("managed by another tool"));
        EXPECT_TRUE(report.supported);
    }
}

TEST(OtherToolDrive, AnImportedBindingOfAnotherDriveIsRefusedAndChangesNothing) {
    EmulatedComputer pc;
    pc.attach(1, factory_tper());
    set_up_drive(pc, 1);
    const Binding binding = *pc.listed(1).binding;
    pc.attach(2, other_tool_tper(VARIANTS[0]));
    const auto before = pc.tper(2)->state();
    ProgressText progress;
    auto r = run_import_binding(pc.listed(2), binding, SecretString::from(TEST_PIN), progress);
    EXPECT_EQ(failure(r), "This binding file belongs to a different drive.");
    const auto after = pc.tper(2)->state();
    EXPECT_EQ(after.mbr, before.mbr);
    EXPECT_EQ(after.read_locked, before.read_locked);
    EXPECT_EQ(pc.listed(2).state.kind, DriveState::OtherTool);
}

TEST(OtherToolDrive, PsidEraseTakesEveryVariantBackToTheFactoryState) {
    for (const auto& v : VARIANTS) {
        SCOPED_TRACE(v.name);
        EmulatedComputer pc;
        auto disk = pc.attach(1, other_tool_tper(v));
        const std::uint64_t range1 = disk->tper()->state().ranges[0].start;
        ProgressText progress;
        auto r = run_psid_erase(pc.listed(1), SecretString::from(TEST_PSID), DRIVE_NAME, progress);
        EXPECT_EQ(finished(r).status_text, "ATA Example SSD 870 erased.");
        const auto s = disk->tper()->state();
        EXPECT_FALSE(s.locking_sp_active);
        EXPECT_EQ(s.sid_pin, bytes_of(TEST_MSID));
        EXPECT_FALSE(s.mbr_enable);
        EXPECT_EQ(s.ranges[0].length, 0u);
        EXPECT_FALSE(s.users[0].enabled);
        // Every sector reads again, the shadowed ones and User1's.
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(disk->read_sectors(0, 8, out));
        EXPECT_EQ(out, std::vector<std::uint8_t>(8 * 512, 0));
        EXPECT_TRUE(disk->read_sectors(range1, 8, out));
        EXPECT_EQ(pc.listed(1).state.kind, DriveState::ReadyToSetUp);
    }
}

}  // namespace
}  // namespace kv
