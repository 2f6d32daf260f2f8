// A standard Opal host's set-up flow against the emulated drive, written from
// the TCG Core and Opal SSC standards: take ownership, activate, enable User1,
// give it a range, lock and unlock it as User1, re-key it, list the ranges
// from LockingInfo, load the shadow MBR, revert. Then the Locking SP's rules
// one at a time.
#include <fstream>

#include "emu/tper_host.hpp"

namespace kv::emu::test {
namespace {

namespace u = tper_uid;
namespace st = tper_status;

const B SID_PIN = ascii("sid-password");
const B USER1_PIN = ascii("user1-password");
constexpr std::uint64_t RANGE_START = 2048, RANGE_LENGTH = 4096;
constexpr std::uint64_t MBR_CONTROL = 0x0000080300000001;

std::uint8_t locking_flags(Host& host) { return host.receive(1, 0x0001, 2048)[68]; }

B pattern(std::size_t sectors, std::uint8_t seed) {
    B b(sectors * 512);
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = std::uint8_t(seed + k * 7);
    return b;
}

class OpalHostFlow : public ::testing::TestWithParam<Path> {};

TEST_P(OpalHostFlow, SetUpUseAndRevert) {
    auto disk = fresh_disk();
    Host host(0, GetParam());

    // 1. Take ownership: read the MSID anonymously, sign in as SID with it, set a new PIN.
    ASSERT_EQ(host.start(u::ADMIN_SP), 0u);
    auto msid = host.call(get_columns(u::C_PIN_MSID, 3, 3));
    ASSERT_TRUE(msid);
    host.end();
    ASSERT_EQ(host.start(u::ADMIN_SP, u::SID, *first_bytes(*msid)), 0u);
    ASSERT_EQ(host.call_status(set_pin(u::C_PIN_SID, SID_PIN)), 0u);

    // 2. Activate: Admin1 takes SID's PIN.
    ASSERT_EQ(host.call_status(method_call(u::LOCKING_SP, u::ACTIVATE, {})), 0u);
    host.end();
    EXPECT_EQ(locking_flags(host) & 0x02, 0x02);

    // 3. Enable User1 and give it a PIN.
    ASSERT_EQ(host.start(u::LOCKING_SP, u::USER1, {}), st::NOT_AUTHORIZED);  // disabled
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, SID_PIN), 0u);
    ASSERT_EQ(host.call_status(set_values(u::USER1, named(5, {0x01}))), 0u);
    ASSERT_EQ(host.call_status(set_pin(u::C_PIN_USER1, USER1_PIN)), 0u);

    // 4. Range1 for User1: bounds, locking enabled, and User1 in its lock ACEs.
    ASSERT_EQ(host.call_status(set_values(u::LOCKING_RANGE1, cat({named(3, atom_uint(RANGE_START)),
                                                                  named(4, atom_uint(RANGE_LENGTH)),
                                                                  named(5, {0x01}), named(6, {0x01})}))),
              0u);
    ASSERT_EQ(host.call_status(set_ace_or(u::ACE_LOCKING_RANGE1_SET_RDLOCKED, {u::ADMINS, u::USER1})), 0u);
    ASSERT_EQ(host.call_status(set_ace_or(u::ACE_LOCKING_RANGE1_SET_WRLOCKED, {u::ADMINS, u::USER1})), 0u);
    host.end();
    const B data = pattern(8, 0x31);
    ASSERT_TRUE(command_ok(host.write(RANGE_START, data)));

    // 5. Lock and unlock it as User1: a locked read fails, a locked write changes nothing.
    ASSERT_EQ(host.start(u::LOCKING_SP, u::USER1, USER1_PIN), 0u);
    EXPECT_EQ(host.call_status(set_uints(u::LOCKING_GLOBAL_RANGE, {{7, 1}})), st::NOT_AUTHORIZED);
    ASSERT_EQ(host.call_status(set_uints(u::LOCKING_RANGE1, {{7, 1}, {8, 1}})), 0u);
    B out;
    const auto refused = host.read(RANGE_START, 8, out);
    EXPECT_FALSE(command_ok(refused));
    // As drives refuse it: DATA PROTECT, ACCESS DENIED over SCSI; ABORTED COMMAND over SAT; ABRT over ATA.
    struct Refusal {
        std::uint8_t sense_key, asc, ata_error;
    };
    const Refusal expected = GetParam() == Path::Scsi  ? Refusal{7, 0x20, 0}
                             : GetParam() == Path::Sat ? Refusal{0x0B, 0, 0}
                                                       : Refusal{0, 0, 0x04};
    EXPECT_EQ(refused.sense_key, expected.sense_key);
    EXPECT_EQ(refused.asc, expected.asc);
    EXPECT_EQ(refused.ata_error, expected.ata_error);
    EXPECT_FALSE(command_ok(host.write(RANGE_START, pattern(8, 0x77))));
    EXPECT_TRUE(command_ok(host.read(RANGE_START - 8, 8, out)));  // the global range stays open
    EXPECT_EQ(locking_flags(host) & 0x04, 0x04);
    ASSERT_EQ(host.call_status(set_uints(u::LOCKING_RANGE1, {{7, 0}, {8, 0}})), 0u);
    host.end();
    ASSERT_TRUE(command_ok(host.read(RANGE_START, 8, out)));
    EXPECT_EQ(out, data);

    // 6. Re-key Range1: User1 may not, Admin1 may; the old data reads back changed.
    ASSERT_EQ(host.start(u::LOCKING_SP, u::USER1, USER1_PIN), 0u);
    EXPECT_EQ(host.call_status(method_call(u::K_AES_256_RANGE1, u::GEN_KEY, {})), st::NOT_AUTHORIZED);
    host.end();
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, SID_PIN), 0u);
    ASSERT_EQ(host.call_status(method_call(u::K_AES_256_RANGE1, u::GEN_KEY, {})), 0u);
    ASSERT_TRUE(command_ok(host.read(RANGE_START, 8, out)));
    EXPECT_NE(out, data);
    EXPECT_EQ(out.size(), data.size());

    // 7. List the ranges: MaxRanges from LockingInfo, then each range's bounds.
    auto info = host.call(get_columns(u::LOCKING_INFO, 0, 10));
    ASSERT_TRUE(info);
    ASSERT_TRUE(named(*info, 4));
    const std::uint64_t max_ranges = named(*info, 4)->u;
    EXPECT_EQ(max_ranges, 8u);
    EXPECT_EQ(named(*info, 8)->u, 512u);  // LogicalBlockSize
    std::vector<std::pair<std::uint64_t, std::uint64_t>> listed;
    for (std::uint64_t n = 1; n <= max_ranges; ++n) {
        auto row = host.call(get_columns(u::LOCKING_RANGE1 + n - 1, 3, 4));
        ASSERT_TRUE(row && status_of(*row) == 0) << n;
        listed.emplace_back(named(*row, 3)->u, named(*row, 4)->u);
    }
    EXPECT_EQ(listed[0], std::pair(RANGE_START, RANGE_LENGTH));
    for (std::size_t n = 1; n < listed.size(); ++n) EXPECT_EQ(listed[n].second, 0u);

    // 8. Load the shadow MBR and turn shadowing on; after a power cycle LBA 0 reads it.
    const B image = pattern(16, 0xA0);
    ASSERT_EQ(host.call_status(mbr_write(0, image)), 0u);
    ASSERT_EQ(host.call_status(set_uints(MBR_CONTROL, {{1, 1}})), 0u);
    host.end();
    disk->power_cycle();
    ASSERT_TRUE(command_ok(host.read(0, 16, out)));
    EXPECT_EQ(out, image);
    EXPECT_FALSE(command_ok(host.write(0, pattern(1, 1))));

    // 9. Revert with SID: the factory state, the data gone.
    ASSERT_EQ(host.start(u::ADMIN_SP, u::SID, SID_PIN), 0u);
    ASSERT_EQ(host.call_status(method_call(u::ADMIN_SP, u::REVERT, {})), 0u);
    EXPECT_EQ(locking_flags(host) & 0x02, 0);
    EXPECT_EQ(host.start(u::LOCKING_SP), st::INVALID_PARAMETER);
    ASSERT_EQ(host.start(u::ADMIN_SP, u::SID, MSID), 0u);
    host.end();
    ASSERT_TRUE(command_ok(host.read(RANGE_START, 8, out)));
    EXPECT_EQ(out, B(8 * 512, 0));
}

INSTANTIATE_TEST_SUITE_P(Transports, OpalHostFlow, ::testing::Values(Path::Scsi, Path::Sat, Path::Ata),
                         [](const auto& info) {
                             return std::string(info.param == Path::Scsi ? "Scsi" : info.param == Path::Sat ? "Sat" : "Ata");
                         });

// An owned and activated drive with an Admin1 session open.
void own_and_sign_in(Host& host) {
    ASSERT_EQ(host.start(u::ADMIN_SP, u::SID, MSID), 0u);
    ASSERT_EQ(host.call_status(set_pin(u::C_PIN_SID, SID_PIN)), 0u);
    ASSERT_EQ(host.call_status(method_call(u::LOCKING_SP, u::ACTIVATE, {})), 0u);
    host.end();
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, SID_PIN), 0u);
}

B range_bounds(std::uint64_t start, std::uint64_t length) {
    return cat({named(3, atom_uint(start)), named(4, atom_uint(length))});
}

TEST(LockingRanges, OverlappingOrUnalignedRangesAreRefused) {
    auto disk = fresh_disk();
    Host host;
    own_and_sign_in(host);
    ASSERT_EQ(host.call_status(set_values(u::LOCKING_RANGE1, range_bounds(0, 1024))), 0u);
    struct Case {
        std::uint64_t row, start, length, status;
    } cases[] = {
        {u::LOCKING_RANGE1 + 1, 512, 1024, st::INVALID_PARAMETER},  // overlaps Range1
        {u::LOCKING_RANGE1 + 1, 1020, 8, st::INVALID_PARAMETER},    // not aligned
        {u::LOCKING_RANGE1 + 1, 1024, 1024, 0},                      // right after Range1
        {u::LOCKING_RANGE1 + 7, 0, 0, 0},                            // empty ranges never overlap
        {u::LOCKING_GLOBAL_RANGE, 0, 8, st::INVALID_PARAMETER},      // the global range spans the medium
    };
    for (const auto& c : cases)
        EXPECT_EQ(host.call_status(set_values(c.row, range_bounds(c.start, c.length))), c.status) << c.row << " " << c.start;
    auto row = host.call(get_columns(u::LOCKING_RANGE1 + 1, 3, 4));
    EXPECT_EQ(named(*row, 3)->u, 1024u);
    host.end();
}

TEST(LockingRanges, EachRangeLocksOnlyItsOwnSectorsAndRelocksOnPowerCycle) {
    auto disk = fresh_disk();
    ASSERT_TRUE(disk->write_sectors(100, pattern(1, 1)));
    ASSERT_TRUE(disk->write_sectors(5000, pattern(1, 2)));
    Host host;
    own_and_sign_in(host);
    ASSERT_EQ(host.call_status(set_values(u::LOCKING_RANGE1 + 2,
                                          cat({range_bounds(4096, 4096), named(5, {0x01}), named(6, {0x01})}))),
              0u);
    host.end();
    disk->power_cycle();  // LockOnReset = { PowerCycle }
    B out;
    EXPECT_TRUE(disk->read_sectors(100, 1, out));
    EXPECT_EQ(out, pattern(1, 1));
    EXPECT_FALSE(disk->read_sectors(5000, 1, out));
    EXPECT_FALSE(disk->read_sectors(4000, 200, out));  // a read that reaches into the range
    EXPECT_FALSE(disk->write_sectors(4095, pattern(2, 9)));
    EXPECT_TRUE(disk->read_sectors(4095, 1, out));
    EXPECT_EQ(out, B(512, 0));  // the refused write left the open half alone too
}

TEST(LockingAuthorities, UsersNeedAnAceAndHaveTheirOwnTryLimit) {
    auto disk = fresh_disk();
    Host host;
    own_and_sign_in(host);
    ASSERT_EQ(host.call_status(set_values(u::USER1 + 1, named(5, {0x01}))), 0u);  // User2
    ASSERT_EQ(host.call_status(set_pin(u::C_PIN_USER1 + 1, USER1_PIN)), 0u);
    // Admin4 exists and starts disabled; there is no User10.
    auto admin4 = host.call(get_columns(u::ADMIN1 + 3, 5, 5));
    EXPECT_EQ(named(*admin4, 5)->u, 0u);
    EXPECT_EQ(host.call_status(get_columns(u::USER1 + 9, 0, 5)), st::NOT_AUTHORIZED);
    host.end();
    ASSERT_EQ(host.start(u::LOCKING_SP, u::USER1 + 1, USER1_PIN), 0u);
    // Without a grant in the ACE, a user locks nothing and reads no range.
    EXPECT_EQ(host.call_status(set_uints(u::LOCKING_RANGE1, {{7, 1}})), st::NOT_AUTHORIZED);
    EXPECT_EQ(host.call_status(get_columns(u::LOCKING_RANGE1, 3, 8)), st::NOT_AUTHORIZED);
    // A user may change its own PIN but not another's.
    EXPECT_EQ(host.call_status(set_pin(u::C_PIN_USER1 + 1, USER1_PIN)), 0u);
    EXPECT_EQ(host.call_status(set_pin(u::C_PIN_USER1, USER1_PIN)), st::NOT_AUTHORIZED);
    host.end();
    for (int k = 0; k < 5; ++k) EXPECT_EQ(host.start(u::LOCKING_SP, u::USER1 + 1, ascii("wrong")), st::NOT_AUTHORIZED);
    EXPECT_EQ(host.start(u::LOCKING_SP, u::USER1 + 1, USER1_PIN), st::AUTHORITY_LOCKED_OUT);
    EXPECT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, SID_PIN), 0u);  // Admin1 is not locked out
    host.end();
}

TEST(LockingAuthorities, Level0CountsComeFromTheAuthorityTable) {
    auto disk = fresh_disk();
    Host host;
    B d0 = host.receive(1, 0x0001, 2048);
    // Opal SSC V2 descriptor after TPer (16 bytes), Locking (16), Geometry (32): find it by code.
    std::size_t at = 48;
    while (at + 4 <= d0.size() && !(d0[at] == 0x02 && d0[at + 1] == 0x03)) at += 4 + d0[at + 3];
    ASSERT_LT(at + 12, d0.size());
    const std::uint64_t admins = (d0[at + 9] << 8) | d0[at + 10], users = (d0[at + 11] << 8) | d0[at + 12];
    own_and_sign_in(host);
    for (std::uint64_t n = 1; n <= admins; ++n)
        EXPECT_EQ(host.call_status(get_columns(u::ADMINS + n, 0, 5)), 0u) << n;
    for (std::uint64_t n = 1; n <= users; ++n)
        EXPECT_EQ(host.call_status(get_columns(u::USERS + n, 0, 5)), 0u) << n;
    EXPECT_EQ(host.call_status(get_columns(u::ADMINS + admins + 1, 0, 5)), st::NOT_AUTHORIZED);
    EXPECT_EQ(host.call_status(get_columns(u::USERS + users + 1, 0, 5)), st::NOT_AUTHORIZED);
    host.end();
}

TEST(TperReset, ProgrammaticLockOnResetWhereItIsAdvertised) {
    for (bool advertised : {true, false}) {
        auto disk = fresh_disk();
        disk->tper()->configure([&](TperState&, TperFaults&, auto&, TperProperties& p) { p.tper_reset = advertised; });
        Host host;
        ASSERT_EQ(host.start(u::ADMIN_SP), 0u);
        auto info = host.call(get_columns(u::TPER_INFO, 0, 8));
        EXPECT_EQ(named(*info, 8).has_value(), advertised);  // ProgrammaticResetEnable
        host.end();
        own_and_sign_in(host);
        const B programmatic = set_values(u::LOCKING_GLOBAL_RANGE, named(9, hex("F0 00 03 F1")));
        ASSERT_EQ(host.call_status(set_uints(u::LOCKING_GLOBAL_RANGE, {{5, 1}, {6, 1}})), 0u);
        EXPECT_EQ(host.call_status(programmatic), advertised ? 0u : st::INVALID_PARAMETER) << advertised;
        host.end();
        B reset(512, 0);
        B out;
        if (!advertised) {
            EXPECT_FALSE(command_ok(security_command(host.h, host.path, false, 2, 0x0004, reset)));
            continue;
        }
        // Not yet enabled in TPerInfo: the command is aborted.
        EXPECT_FALSE(command_ok(security_command(host.h, host.path, false, 2, 0x0004, reset)));
        ASSERT_EQ(host.start(u::ADMIN_SP, u::SID, SID_PIN), 0u);
        ASSERT_EQ(host.call_status(set_values(u::TPER_INFO, named(8, {0x01}))), 0u);
        host.end();
        ASSERT_TRUE(disk->read_sectors(0, 1, out));
        EXPECT_TRUE(command_ok(security_command(host.h, host.path, false, 2, 0x0004, reset)));
        EXPECT_FALSE(disk->read_sectors(0, 1, out));  // relocked by the reset
        EXPECT_EQ(disk->tper()->counters().tper_resets, 1u);
    }
}

TEST(MethodStatus, AsTheCoreStandardNamesThem) {
    auto disk = fresh_disk();
    Host host;
    own_and_sign_in(host);
    struct Case {
        const char* what;
        B call;
        std::uint64_t status;
    } cases[] = {
        // No ACL for an object the SP lacks or a method the object lacks.
        {"unknown object", get_columns(0x0000080200039999, 0, 3), st::NOT_AUTHORIZED},
        {"unknown method", method_call(u::LOCKING_RANGE1, 0x0000000600009999, {}), st::NOT_AUTHORIZED},
        {"GenKey on a range row", method_call(u::LOCKING_RANGE1, u::GEN_KEY, {}), st::NOT_AUTHORIZED},
        {"Admin SP method in the Locking SP", method_call(u::LOCKING_SP, u::ACTIVATE, {}), st::NOT_AUTHORIZED},
        // Malformed or out-of-range parameters.
        {"unknown column", set_uints(u::LOCKING_RANGE1, {{0x40, 1}}), st::INVALID_PARAMETER},
        {"not a boolean", set_uints(u::LOCKING_RANGE1, {{5, 7}}), st::INVALID_PARAMETER},
        {"bad cellblock", method_call(u::LOCKING_INFO, u::GET, hex("F0 F2 09 00 F3 F1")), st::INVALID_PARAMETER},
        {"bad BooleanExpr", set_values(u::ACE_LOCKING_RANGE1_SET_RDLOCKED, named(3, hex("F0 F1"))), st::INVALID_PARAMETER},
        {"LockingInfo read", get_columns(u::LOCKING_INFO, 4, 4), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(host.call_status(c.call), c.status) << c.what;
    host.end();
    // An EndOfSession for a session that never opened is dropped unanswered.
    host.max_polls = 3;
    EXPECT_FALSE(host.exchange({0xFA}, 0x5555, 0x6666));
    EXPECT_EQ(host.start(u::ADMIN_SP), 0u);
    host.end();
}

TEST(AtaTransferLength, CountAndLbaLowGiveTheLength) {
    fresh_disk();
    for (Path path : {Path::Sat, Path::Ata}) {
        Host host(0, path);
        // 0x100 blocks is Count 0 with LBA(7:0) 1: the whole 128 KiB comes back.
        B buffer(0x100 * 512, 0xEE);
        EXPECT_TRUE(command_ok(security_command(host.h, path, true, 1, 0x0001, buffer)));
        EXPECT_EQ(buffer[0x100 * 512 - 1], 0);
    }
    // A task file asking for more than the buffer holds is aborted untouched.
    Host host(0, Path::Ata);
    B small(512, 0xEE);
    std::uint8_t req[48] = {};
    put_le(req, 48, 2);
    put_le(req + 2, 0x03, 2);
    put_le(req + 8, 512, 4);
    put_le(req + 24, reinterpret_cast<std::uintptr_t>(small.data()), 8);
    std::uint8_t* tf = req + 40;
    tf[0] = 1;
    tf[1] = 1;
    tf[2] = 1;  // 0x101 blocks
    tf[3] = 1;
    tf[6] = 0x5C;
    std::uint32_t got = 0;
    ASSERT_TRUE(platform::device_io_control(host.h, 0x4D030, req, 48, req, 48, &got));
    EXPECT_EQ(tf[6] & 0x01, 1);
    EXPECT_EQ(tf[0], 0x04);
    EXPECT_EQ(small, B(512, 0xEE));
}

TEST(AtaTransferLength, AtaMovesEveryBlockScsiOnlyWhatThereIs) {
    fresh_disk();
    for (Path path : {Path::Scsi, Path::Sat, Path::Ata}) {
        Host host(0, path);
        B buffer(2048, 0xEE);
        ASSERT_TRUE(command_ok(security_command(host.h, path, true, 1, 0x0001, buffer)));
        EXPECT_EQ(buffer.back(), path == Path::Scsi ? 0xEE : 0x00);
    }
}

TEST(TperState, RangesUsersAndKeysSurviveSaveAndLoad) {
    auto disk = fresh_disk();
    Host host;
    own_and_sign_in(host);
    ASSERT_EQ(host.call_status(set_values(u::USER1, named(5, {0x01}))), 0u);
    ASSERT_EQ(host.call_status(set_pin(u::C_PIN_USER1, USER1_PIN)), 0u);
    ASSERT_EQ(host.call_status(set_values(u::LOCKING_RANGE1, range_bounds(64, 64))), 0u);
    ASSERT_EQ(host.call_status(set_ace_or(u::ACE_LOCKING_RANGE1_SET_RDLOCKED, {u::USER1})), 0u);
    host.end();
    ASSERT_TRUE(disk->write_sectors(64, pattern(2, 5)));
    auto folder = std::filesystem::temp_directory_path() / ("kv-tper-state-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(disk->save_state(folder));
    auto again = fresh_disk(Tper::factory_opal2(MSID, PSID));
    ASSERT_TRUE(again->load_state(folder));
    std::filesystem::remove_all(folder);
    B out;
    ASSERT_TRUE(again->read_sectors(64, 2, out));
    EXPECT_EQ(out, pattern(2, 5));
    Host later;
    ASSERT_EQ(later.start(u::LOCKING_SP, u::USER1, USER1_PIN), 0u);
    EXPECT_EQ(later.call_status(set_uints(u::LOCKING_RANGE1, {{7, 1}})), 0u);
    EXPECT_EQ(later.call_status(set_uints(u::LOCKING_RANGE1, {{8, 1}})), st::NOT_AUTHORIZED);
    later.end();
}

// A state file of the first layout (global range and Admin1 only, sectors of
// 512 bytes) still loads, with its data readable under the global range.
TEST(TperState, AFileOfTheFirstLayoutLoads) {
    std::string f = "kelvaret-emu tper state 1\n";
    auto u64 = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) f.push_back(char(v >> (8 * i)));
    };
    auto bytes = [&](const B& b) {
        u64(b.size());
        f.append(b.begin(), b.end());
    };
    bytes(MSID);
    bytes(PSID);
    bytes(SID_PIN);
    bytes(SID_PIN);  // Admin1
    for (std::uint64_t v : {1, 1, 1, 0, 0}) u64(v);  // active, read/write lock enabled, unlocked
    u64(1), u64(0);                                  // LockOnReset { PowerCycle }
    u64(0), u64(0), u64(1), u64(0);                  // MBR off, MBRDoneOnReset { PowerCycle }
    u64(128u << 20);
    u64(0);                                          // no MBR blocks
    u64(1), u64(77), bytes(pattern(1, 9));           // one sector at LBA 77
    auto folder = std::filesystem::temp_directory_path() / ("kv-tper-v1-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        std::ofstream out(folder / "PhysicalDrive0.tper", std::ios::binary);
        out << f;
    }
    auto disk = fresh_disk();
    ASSERT_TRUE(disk->load_state(folder));
    std::filesystem::remove_all(folder);
    B out;
    EXPECT_FALSE(disk->read_sectors(77, 1, out));  // loading is a power-on: locked
    Host host;
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, SID_PIN), 0u);
    ASSERT_EQ(host.call_status(set_uints(u::LOCKING_GLOBAL_RANGE, {{7, 0}, {8, 0}})), 0u);
    host.end();
    ASSERT_TRUE(disk->read_sectors(77, 1, out));
    EXPECT_EQ(out, pattern(1, 9));
}

}  // namespace
}  // namespace kv::emu::test
