#include <filesystem>

#include "emu/tper_host.hpp"

namespace kv::emu::test {
namespace {

namespace u = tper_uid;
const B OWNER = ascii("owner-password");

std::uint8_t locking_flags(Host& host) { return host.receive(1, 0x0001, 2048)[68]; }

void set_up_drive(Host& host) {
    ASSERT_EQ(host.start(u::ADMIN_SP, u::SID, MSID), 0u);
    ASSERT_EQ(host.call_status(set_pin(u::C_PIN_SID, OWNER)), 0u);
    ASSERT_EQ(host.call_status(method_call(u::LOCKING_SP, u::ACTIVATE, {})), 0u);
    host.end();
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, OWNER), 0u);
    ASSERT_EQ(host.call_status(set_uints(u::LOCKING_GLOBAL_RANGE, {{5, 1}, {6, 1}, {7, 0}, {8, 0}})), 0u);
    host.end();
}

void configure(const std::shared_ptr<EmulatedDisk>& disk, const std::function<void(TperFaults&)>& f) {
    disk->tper()->configure([&](TperState&, TperFaults& faults, auto&, auto&) { f(faults); });
}

TEST(TperRevert, RevertSpKeepsTheDataAndEndsTheSession) {
    auto disk = fresh_disk();
    B data(512, 0x42);
    ASSERT_TRUE(disk->write_sectors(9, data));
    Host host;
    set_up_drive(host);
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, OWNER), 0u);
    // A locked range's data cannot be kept.
    ASSERT_EQ(host.call_status(set_uints(u::LOCKING_GLOBAL_RANGE, {{7, 1}})), 0u);
    EXPECT_EQ(host.call_status(revert_sp_keep()), 0x3Fu);
    ASSERT_EQ(host.call_status(set_uints(u::LOCKING_GLOBAL_RANGE, {{7, 0}, {8, 0}, {5, 0}, {6, 0}})), 0u);
    EXPECT_EQ(host.call_status(revert_sp_keep()), 0u);
    // The TPer ended the session: its packets go unanswered, a new session opens.
    host.max_polls = 3;
    EXPECT_FALSE(host.call(get_columns(u::C_PIN_ADMIN1, 0, 0)));
    EXPECT_EQ(host.start(u::LOCKING_SP), 0x0Cu);  // back to Manufactured-Inactive
    EXPECT_EQ(locking_flags(host), 0x09);
    B out;
    ASSERT_TRUE(disk->read_sectors(9, 1, out));
    EXPECT_EQ(out, data);
    // SID keeps its PIN.
    EXPECT_EQ(host.start(u::ADMIN_SP, u::SID, OWNER), 0u);
    host.end();
}

TEST(TperRevert, PsidRevertRestoresTheFactoryStateAndDestroysData) {
    auto disk = fresh_disk();
    B data(512, 0x42);
    ASSERT_TRUE(disk->write_sectors(9, data));
    Host host;
    set_up_drive(host);
    configure(disk, [](TperFaults& f) { f.msid_after_revert = ascii("NEW-MSID"); });
    EXPECT_EQ(host.start(u::ADMIN_SP, u::PSID, ascii("not the psid")), 1u);
    ASSERT_EQ(host.start(u::ADMIN_SP, u::PSID, PSID), 0u);
    // PSID may only revert.
    EXPECT_EQ(host.call_status(set_pin(u::C_PIN_SID, MSID)), 1u);
    EXPECT_EQ(host.call_status(method_call(u::ADMIN_SP, u::REVERT, {})), 0u);
    EXPECT_EQ(host.start(u::ADMIN_SP, u::SID, ascii("NEW-MSID")), 0u);  // no SP_BUSY: the session ended
    auto r = host.call(get_columns(u::C_PIN_MSID, 3, 3));
    EXPECT_EQ(*first_bytes(*r), ascii("NEW-MSID"));
    host.end();
    EXPECT_EQ(locking_flags(host), 0x09);
    B out;
    ASSERT_TRUE(disk->read_sectors(9, 1, out));
    EXPECT_EQ(out, B(512, 0));
}

TEST(TperTryLimit, LockedOutUntilPowerCycle) {
    for (auto [sp, authority] : {std::pair{u::ADMIN_SP, u::SID}, {u::LOCKING_SP, u::ADMIN1}, {u::ADMIN_SP, u::PSID}}) {
        auto disk = fresh_disk();
        Host host;
        set_up_drive(host);
        const B& right = authority == u::PSID ? PSID : OWNER;
        // A correct sign-in clears the count.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(host.start(sp, authority, ascii("bad")), 1u);
        ASSERT_EQ(host.start(sp, authority, right), 0u);
        host.end();
        for (int k = 0; k < 5; ++k) EXPECT_EQ(host.start(sp, authority, ascii("bad")), 1u);
        EXPECT_EQ(host.start(sp, authority, right), 0x12u);
        disk->tper()->power_cycle();
        EXPECT_EQ(host.start(sp, authority, right), 0u);
        host.end();
    }
}

TEST(TperTryLimit, ZeroMeansNoLimit) {
    auto disk = fresh_disk();
    disk->tper()->configure([](TperState&, TperFaults&, auto&, TperProperties& p) { p.try_limit = 0; });
    Host host;
    for (int k = 0; k < 10; ++k) EXPECT_EQ(host.start(u::ADMIN_SP, u::SID, ascii("bad")), 1u);
    EXPECT_EQ(host.start(u::ADMIN_SP, u::SID, MSID), 0u);
    host.end();
}

TEST(TperFaults, StartSessionKnobs) {
    auto disk = fresh_disk();
    Host host;
    configure(disk, [](TperFaults& f) {
        f.sp_busy_start_sessions = 2;
        f.invalid_parameter_sign_ins = 1;
    });
    EXPECT_EQ(host.start(u::ADMIN_SP, u::SID, MSID), 3u);
    EXPECT_EQ(host.start(u::ADMIN_SP, u::SID, MSID), 3u);
    EXPECT_EQ(host.start(u::ADMIN_SP, u::SID, MSID), 0x0Cu);
    EXPECT_EQ(host.start(u::ADMIN_SP, u::SID, MSID), 0u);
    // Close the session on the next method: the reply is EndOfSession alone.
    configure(disk, [](TperFaults& f) { f.close_session_on_method = 1; });
    EXPECT_EQ(*host.call(get_columns(u::C_PIN_MSID, 3, 3)), B{0xFA});
    EXPECT_EQ(host.start(u::ADMIN_SP), 0u);
    host.end();
}

TEST(TperFaults, LateAnswersByPollsAndByTime) {
    auto disk = fresh_disk();
    Host host;
    configure(disk, [](TperFaults& f) { f.late_polls = 2; });
    host.send(1, COMID, Host::compacket(COMID, 0, 0,
                                        method_call(u::SMUID, u::START_SESSION, cat({atom_uint(7), atom_uid(u::ADMIN_SP), {1}}))));
    for (int k = 0; k < 2; ++k) {
        B r = host.receive(1, COMID, 2048);
        EXPECT_EQ(Host::be32(r, 16), 0u);  // ComPacket length
        EXPECT_EQ(Host::be32(r, 8), 1u);   // OutstandingData
    }
    B r = host.receive(1, COMID, 2048);
    EXPECT_GT(Host::be32(r, 16), 0u);
    EXPECT_EQ(Host::be32(r, 24), 0u);
    EXPECT_EQ(disk->tper()->counters().last_hsn, 7u);

    struct FakeClock : platform::Clock {
        time_point t{};
        time_point now() override { return t; }
        void sleep_for(std::chrono::milliseconds d) override { t += d; }
        void yield() override {}
    } clock;
    platform::set_clock(&clock);
    configure(disk, [](TperFaults& f) {
        f.late_polls = 0;
        f.late_by = std::chrono::seconds(3);
    });
    host.tsn = std::uint32_t(decode(B(r.begin() + 56, r.begin() + 56 + Host::be32(r, 52)))[5].u);
    host.hsn = 7;
    host.send(1, COMID, Host::compacket(COMID, host.tsn, host.hsn, {0xFA}));
    EXPECT_EQ(Host::be32(host.receive(1, COMID, 2048), 16), 0u);
    clock.t += std::chrono::milliseconds(2999);
    EXPECT_EQ(Host::be32(host.receive(1, COMID, 2048), 16), 0u);
    clock.t += std::chrono::milliseconds(1);
    EXPECT_GT(Host::be32(host.receive(1, COMID, 2048), 16), 0u);
    platform::set_clock(nullptr);
}

TEST(TperFaults, AnswerLargerThanTheTransferWaitsForALargerOne) {
    fresh_disk();
    Host host;
    set_up_drive(host);
    ASSERT_EQ(host.start(u::LOCKING_SP), 0u);
    host.send(1, COMID, Host::compacket(COMID, host.tsn, host.hsn, mbr_read(0, 4096)));
    B r = host.receive(1, COMID, 2048);
    EXPECT_EQ(Host::be32(r, 16), 0u);
    std::uint32_t needed = Host::be32(r, 8);
    EXPECT_GT(needed, 4096u);
    EXPECT_EQ(Host::be32(r, 12), needed);  // MinTransfer
    r = host.receive(1, COMID, (needed + 511) / 512 * 512);
    EXPECT_EQ(Host::be32(r, 16) + 20, needed);
    host.end();
}

TEST(TperFaults, LockingSpKnobs) {
    struct Case {
        const char* name;
        std::function<void(TperFaults&, TperState&)> knob;
        B payload;
        std::uint64_t want;
    };
    const Case cases[] = {
        {"refused LockOnReset", [](TperFaults& f, TperState&) { f.refuse_lock_on_reset_set = 0x0C; },
         set_lock_on_reset_power_cycle(), 0x0C},
        {"refused MBRControl", [](TperFaults& f, TperState&) { f.refuse_mbr_control_set = 0x01; },
         set_uints(u::MBR_CONTROL, {{1, 1}}), 0x01},
        {"refused binding write", [](TperFaults& f, TperState&) { f.refuse_mbr_write_from = 0x4000000; },
         mbr_write(0x4000000, B(1024, 1)), 0x3F},
        {"image below the refused offset", [](TperFaults& f, TperState&) { f.refuse_mbr_write_from = 0x4000000; },
         mbr_write(0, B(1024, 1)), 0},
        {"table too small", [](TperFaults&, TperState& s) { s.mbr_table_size = 32u << 20; },
         mbr_write(0x4000000, B(1024, 1)), 0x0C},
    };
    for (const auto& c : cases) {
        auto disk = fresh_disk();
        Host host;
        set_up_drive(host);
        disk->tper()->configure([&](TperState& s, TperFaults& f, auto&, auto&) { c.knob(f, s); });
        TperState before = disk->tper()->state();
        ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, OWNER), 0u);
        EXPECT_EQ(host.call_status(c.payload), c.want) << c.name;
        host.end();
        if (c.want != 0) {
            TperState after = disk->tper()->state();
            EXPECT_EQ(after.lock_on_reset, before.lock_on_reset) << c.name;
            EXPECT_EQ(after.mbr_enable, before.mbr_enable) << c.name;
            EXPECT_EQ(after.mbr.size(), before.mbr.size()) << c.name;
        }
    }
}

TEST(TperFaults, ShortMbrReads) {
    auto disk = fresh_disk();
    Host host;
    set_up_drive(host);
    configure(disk, [](TperFaults& f) { f.mbr_read_limit = 512; });
    ASSERT_EQ(host.start(u::LOCKING_SP), 0u);
    auto r = host.call(mbr_read(0, 1024));
    EXPECT_EQ(first_bytes(*r)->size(), 512u);
    host.end();
}

TEST(TperFaults, DriveThatStaysUnlocked) {
    auto disk = fresh_disk();
    configure(disk, [](TperFaults& f) { f.ignore_lock_enable = true; });
    Host host;
    set_up_drive(host);
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, OWNER), 0u);
    EXPECT_EQ(host.call_status(set_uints(u::LOCKING_GLOBAL_RANGE, {{7, 1}, {8, 1}})), 0u);
    host.end();
    EXPECT_EQ(locking_flags(host) & 0x04, 0);
    B out;
    EXPECT_TRUE(disk->read_sectors(0, 1, out));
}

TEST(TperFaults, ActivateAndRevertSpKnobs) {
    auto disk = fresh_disk();
    configure(disk, [](TperFaults& f) {
        f.admin1_keeps_msid_on_activate = true;
        f.refuse_revert_sp = true;
    });
    Host host;
    ASSERT_EQ(host.start(u::ADMIN_SP, u::SID, MSID), 0u);
    ASSERT_EQ(host.call_status(set_pin(u::C_PIN_SID, OWNER)), 0u);
    ASSERT_EQ(host.call_status(method_call(u::LOCKING_SP, u::ACTIVATE, {})), 0u);
    host.end();
    EXPECT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, OWNER), 1u);
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, MSID), 0u);
    EXPECT_EQ(host.call_status(set_pin(u::C_PIN_ADMIN1, OWNER)), 0u);
    EXPECT_EQ(host.call_status(revert_sp_keep()), 0x3Fu);
    host.end();
    EXPECT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, OWNER), 0u);
    host.end();
}

TEST(TperPresets, OwnedByAnotherTool) {
    auto disk = fresh_disk(Tper::owned_by_other_tool(MSID, PSID, ascii("their-password")));
    Host host;
    EXPECT_EQ(locking_flags(host), 0x0B);
    EXPECT_EQ(host.start(u::ADMIN_SP, u::SID, MSID), 1u);
    EXPECT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, ascii("their-password")), 0u);
    host.end();
}

TEST(TperPersistence, StateSurvivesARestartAsAPowerOn) {
    auto folder = std::filesystem::path(::testing::TempDir()) /
                  ("kelvaret-tper-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    auto disk = fresh_disk();
    ASSERT_TRUE(disk->write_sectors(300000, B(512, 0x33)));
    {
        Host host;
        set_up_drive(host);
        ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, OWNER), 0u);
        ASSERT_EQ(host.call_status(mbr_write(0x4000000, ascii("KELVARET"))), 0u);
        ASSERT_EQ(host.call_status(set_uints(u::MBR_CONTROL, {{1, 1}, {2, 1}})), 0u);
        host.end();
    }
    ASSERT_TRUE(disk->save_state(folder));

    auto again = fresh_disk();
    ASSERT_TRUE(again->load_state(folder));
    Host host;
    EXPECT_EQ(locking_flags(host), 0x1F);  // relocked, Done cleared
    EXPECT_EQ(host.start(u::ADMIN_SP, u::SID, OWNER), 0u);
    host.end();
    ASSERT_EQ(host.start(u::LOCKING_SP), 0u);
    EXPECT_EQ(*first_bytes(*host.call(mbr_read(0x4000000, 8))), ascii("KELVARET"));
    host.end();
    EXPECT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, OWNER), 0u);
    ASSERT_EQ(host.call_status(set_uints(u::LOCKING_GLOBAL_RANGE, {{7, 0}, {8, 0}})), 0u);
    host.end();
    B out;
    ASSERT_TRUE(again->read_sectors(300000, 1, out));
    EXPECT_EQ(out, B(512, 0x33));

    EXPECT_FALSE(again->load_state(folder / "missing"));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kv::emu::test
