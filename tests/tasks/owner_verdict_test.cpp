// The drive list keeps a drive's owner-password verdict between scans; a
// task of ours that changes the owner password makes the next scan ask again.
#include <gtest/gtest.h>

#include "tasks/tasks_support.hpp"

namespace kv {
namespace {

using namespace test;

std::string with_dashes(const std::vector<std::uint8_t>& password) {
    std::string out;
    for (std::size_t i = 0; i < password.size(); ++i) {
        if (i && i % 4 == 0) out.push_back('-');
        out.push_back(char(password[i]));
    }
    return out;
}

// A binding with a key left in the folder by an earlier set-up; "0.json" is
// found before any file a set-up writes.
void leave_old_binding(EmulatedComputer& pc) {
    pc.write_file("0.json", serialize_binding_pretty(sample_binding(pc.listed(1), 1)));
}

TEST(OwnerVerdict, ASetUpThatChangedTheOwnerIsSeenByTheNextScan) {
    EmulatedComputer pc;
    auto tper = pc.attach(1, factory_tper())->tper();
    leave_old_binding(pc);
    ASSERT_EQ(pc.listed(1).state.kind, DriveState::ReadyToSetUp);

    // Activation fails: the owner password is the recovery key now, and
    // locking stays off.
    bool armed = false;
    pc.before_each_command(1, [&] {
        if (armed || tper->counters().method_calls[emu::tper_uid::SET] == 0) return;
        armed = true;
        tper->configure([](auto&, emu::TperFaults& f, auto&, auto&) { f.close_session_on_method = 1; });
    });
    DriveEntry entry = pc.listed(1);
    ProgressText progress;
    auto setup = run_setup(entry, "Office key", SecretString::from(TEST_PIN), DRIVE_NAME, progress);
    ASSERT_FALSE(setup.has_value());
    ASSERT_NE(tper->state().sid_pin, bytes_of(TEST_MSID));
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::LockingOff);
}

TEST(OwnerVerdict, AnEraseThatGaveTheOwnerTheMsidIsSeenByTheNextScan) {
    const std::string owner = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    EmulatedComputer pc;
    auto tper = pc.attach(1, factory_tper())->tper();
    tper->configure([&](emu::TperState& s, auto&, auto&, auto&) { s.sid_pin = bytes_of(owner); });
    leave_old_binding(pc);
    ASSERT_EQ(pc.listed(1).state.kind, DriveState::LockingOff);

    auto erased = operate(pc.listed(1), {DriveOperation::Erase}, with_recovery_key(with_dashes(bytes_of(owner))));
    ASSERT_TRUE(erased.has_value()) << erased.error().full();
    ASSERT_EQ(tper->state().sid_pin, bytes_of(TEST_MSID));
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::ReadyToSetUp);
}

}  // namespace
}  // namespace kv
