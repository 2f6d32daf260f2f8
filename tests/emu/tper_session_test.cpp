#include <filesystem>

#include "emu/tper_host.hpp"

namespace kv::emu::test {
namespace {

namespace u = tper_uid;
const B OWNER = ascii("owner-password");

std::uint8_t locking_flags(Host& host) {
    B r = host.receive(1, 0x0001, 2048);
    return r[64 + 4];  // the Locking descriptor follows the TPer descriptor
}

// SID takes ownership with OWNER, activates the Locking SP, Admin1 turns on
// locking with LockOnReset = power cycle and the shadow MBR off.
void set_up_drive(Host& host) {
    ASSERT_EQ(host.start(u::ADMIN_SP, u::SID, MSID), 0u);
    ASSERT_EQ(host.call_status(set_pin(u::C_PIN_SID, OWNER)), 0u);
    ASSERT_EQ(host.call_status(method_call(u::LOCKING_SP, u::ACTIVATE, {})), 0u);
    host.end();
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, OWNER), 0u);
    ASSERT_EQ(host.call_status(set_uints(u::LOCKING_GLOBAL_RANGE, {{5, 1}, {6, 1}, {7, 0}, {8, 0}})), 0u);
    ASSERT_EQ(host.call_status(set_lock_on_reset_power_cycle()), 0u);
    ASSERT_EQ(host.call_status(set_uints(u::MBR_CONTROL, {{1, 0}})), 0u);
    host.end();
}

std::uint64_t admin1_set(Host& host, const B& payload) {
    EXPECT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, OWNER), 0u);
    auto status = host.call_status(payload);
    host.end();
    return status;
}

TEST(TperComId, StackResetAnswersOnProtocol2) {
    auto disk = fresh_disk();
    Host host;
    B idle = host.receive(2, COMID, 512);
    EXPECT_EQ(B(idle.begin(), idle.begin() + 16), hex("10 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    ASSERT_EQ(host.start(u::ADMIN_SP), 0u);
    host.send(2, COMID, hex("10 04 00 00 00 00 00 02"));
    B r = host.receive(2, COMID, 512);
    EXPECT_EQ(B(r.begin(), r.begin() + 16), hex("10 04 00 00 00 00 00 02 00 00 00 04 00 00 00 00"));
    // The reset ended the session: a new one is not SP_BUSY.
    EXPECT_EQ(host.start(u::ADMIN_SP), 0u);

    disk->tper()->configure([](TperState&, TperFaults& f, auto&, auto&) { f.ignore_stack_reset = true; });
    host.send(2, COMID, hex("10 04 00 00 00 00 00 02"));
    r = host.receive(2, COMID, 512);
    EXPECT_EQ(r[11], 0);  // no answer
    EXPECT_EQ(disk->tper()->counters().stack_resets, 2u);
}

TEST(TperSessionManager, PropertiesListTheTPersThenTheAcceptedHostValues) {
    fresh_disk();
    Host host;
    B params = hex("F2 00 F0");
    for (auto [name, v] : {std::pair<const char*, std::uint64_t>{"MaxComPacketSize", 65536}, {"MaxPacketSize", 65516},
                           {"MaxIndTokenSize", 65480}}) {
        params = cat({params, {0xF2}, atom_bytes(ascii(name)), atom_uint(v), {0xF3}});
    }
    params = cat({params, hex("F1 F3")});
    auto reply = host.exchange(method_call(u::SMUID, u::PROPERTIES, params), 0, 0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(status_of(*reply), 0u);
    // {name value} pairs in order of appearance.
    std::vector<std::pair<std::string, std::uint64_t>> pairs;
    auto t = decode(*reply);
    for (std::size_t k = 0; k + 3 < t.size(); ++k)
        if (t[k].control == 0xF2 && t[k + 1].kind == Tok::Bytes)
            pairs.emplace_back(std::string(t[k + 1].bytes.begin(), t[k + 1].bytes.end()), t[k + 2].u);
    ASSERT_GE(pairs.size(), 18u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::uint64_t>{"MaxComPacketSize", 65536}));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::uint64_t>{"MaxIndTokenSize", 65480}));
    auto host_part = std::vector(pairs.end() - 7, pairs.end());
    EXPECT_EQ(host_part[0], (std::pair<std::string, std::uint64_t>{"MaxComPacketSize", 65536}));
    EXPECT_EQ(host_part[1], (std::pair<std::string, std::uint64_t>{"MaxResponseComPacketSize", 2048}));
    EXPECT_EQ(host_part[3], (std::pair<std::string, std::uint64_t>{"MaxIndTokenSize", 65480}));
}

TEST(TperSession, AnonymousMsidReadAndSessionBookkeeping) {
    auto disk = fresh_disk();
    Host host;
    ASSERT_EQ(host.start(u::ADMIN_SP), 0u);
    auto reply = host.call(get_columns(u::C_PIN_MSID, 3, 3));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, cat({hex("F0 F0 F2 03"), atom_bytes(MSID), hex("F3 F1 F1 F9 F0 00 00 00 F1")}));
    // SID's PIN is never readable; anonymous cannot read SID's row at all.
    EXPECT_EQ(host.call_status(get_columns(u::C_PIN_SID, 3, 3)), 1u);
    // One session per ComID.
    Host second;
    EXPECT_EQ(second.start(u::ADMIN_SP), 3u);
    EXPECT_EQ(*host.end(), B{0xFA});
    EXPECT_EQ(second.start(u::ADMIN_SP), 0u);
    second.end();

    auto c = disk->tper()->counters();
    EXPECT_EQ(c.sessions_started, 2u);
    EXPECT_EQ(c.last_hsn, second.hsn);
    EXPECT_EQ(c.end_of_session_received, 2u);
    EXPECT_EQ(c.method_calls[u::START_SESSION], 3u);
    EXPECT_EQ(c.method_calls[u::GET], 2u);
}

TEST(TperSession, SignInStatuses) {
    fresh_disk();
    Host host;
    EXPECT_EQ(host.start(u::ADMIN_SP, u::SID, ascii("wrong")), 1u);      // NOT_AUTHORIZED
    EXPECT_EQ(host.start(u::LOCKING_SP), 0x0Cu);                          // inactive SP: INVALID_PARAMETER
    EXPECT_EQ(host.start(u::ADMIN_SP, u::ADMIN1, MSID), 1u);             // not an authority of this SP
    EXPECT_EQ(host.start(0x0000020500000009), 0x0Cu);                    // no such SP
    EXPECT_EQ(host.start(u::ADMIN_SP, u::SID, MSID), 0u);
    // MSID's PIN may not be changed, and the SID may not read its own PIN.
    EXPECT_EQ(host.call_status(set_pin(u::C_PIN_MSID, OWNER)), 1u);
    auto row = host.call(get_columns(u::C_PIN_SID, 0, 7));
    ASSERT_TRUE(row);
    EXPECT_FALSE(named(*row, 3));
    EXPECT_EQ(named(*row, 5)->u, 5u);  // TryLimit
}

TEST(TperSession, OwnershipLockingPowerCycleAndUnlock) {
    auto disk = fresh_disk();
    Host host;
    B data(512, 0x5A);
    ASSERT_TRUE(disk->write_sectors(100, data));
    EXPECT_EQ(locking_flags(host), 0x09);
    set_up_drive(host);
    EXPECT_EQ(locking_flags(host), 0x0B);  // locking enabled, unlocked

    EXPECT_EQ(admin1_set(host, set_uints(u::LOCKING_GLOBAL_RANGE, {{7, 1}, {8, 1}})), 0u);
    EXPECT_EQ(locking_flags(host), 0x0F);
    B out;
    EXPECT_FALSE(disk->read_sectors(100, 1, out));
    EXPECT_FALSE(disk->write_sectors(100, data));

    disk->tper()->power_cycle();
    EXPECT_EQ(locking_flags(host), 0x0F);
    EXPECT_EQ(admin1_set(host, set_uints(u::LOCKING_GLOBAL_RANGE, {{7, 0}, {8, 0}})), 0u);
    EXPECT_EQ(locking_flags(host), 0x0B);
    ASSERT_TRUE(disk->read_sectors(100, 1, out));
    EXPECT_EQ(out, data);

    // LockOnReset relocks on the next power cycle.
    disk->tper()->power_cycle();
    EXPECT_EQ(locking_flags(host), 0x0F);

    // The range's columns as Admin1 reads them.
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, OWNER), 0u);
    auto row = host.call(get_columns(u::LOCKING_GLOBAL_RANGE, 5, 9));
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, hex("F0 F0 F2 05 01 F3 F2 06 01 F3 F2 07 01 F3 F2 08 01 F3 F2 09 F0 00 F1 F3 F1 F1 F9 F0 00 00 00 F1"));
    host.end();
    // Anybody may not.
    ASSERT_EQ(host.start(u::LOCKING_SP), 0u);
    EXPECT_EQ(host.call_status(get_columns(u::LOCKING_GLOBAL_RANGE, 5, 9)), 1u);
    EXPECT_EQ(host.call_status(set_uints(u::LOCKING_GLOBAL_RANGE, {{7, 0}})), 1u);
    host.end();
}

TEST(TperSession, ShadowMbrTable) {
    auto disk = fresh_disk();
    Host host;
    set_up_drive(host);
    B image(1500);
    for (std::size_t k = 0; k < image.size(); ++k) image[k] = std::uint8_t(k * 7);
    B block = cat({ascii("KELVARET"), hex("00 00 00 02"), ascii("{}")});
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, OWNER), 0u);
    EXPECT_EQ(host.call_status(mbr_write(0, image)), 0u);
    EXPECT_EQ(host.call_status(mbr_write(0x4000000, block)), 0u);
    EXPECT_EQ(host.call_status(mbr_write((128u << 20) - 1, {1, 2})), 0x0Cu);  // past the table's end
    EXPECT_EQ(host.call_status(set_uints(u::MBR_CONTROL, {{1, 1}})), 0u);
    EXPECT_EQ(host.call_status(set_uints(u::LOCKING_GLOBAL_RANGE, {{7, 1}, {8, 1}})), 0u);
    host.end();
    EXPECT_EQ(locking_flags(host), 0x1F);

    // Anybody reads the MBR table, but may not write it.
    ASSERT_EQ(host.start(u::LOCKING_SP), 0u);
    auto r = host.call(mbr_read(0, 1024));
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(*r), 0u);
    EXPECT_EQ(*first_bytes(*r), B(image.begin(), image.begin() + 1024));
    r = host.call(mbr_read(0x4000000, 16));
    EXPECT_EQ(*first_bytes(*r), cat({block, B(2, 0)}));
    EXPECT_EQ(host.call_status(mbr_write(0, {1})), 1u);
    host.end();

    // While shadowing, the first sectors read the table even though the range is locked.
    B out;
    ASSERT_TRUE(disk->read_sectors(2, 1, out));
    EXPECT_EQ(B(out.begin(), out.begin() + 476), B(image.begin() + 1024, image.end()));
    EXPECT_FALSE(disk->read_sectors((128u << 20) / 512, 1, out));

    // Done: the real sectors, locked.
    EXPECT_EQ(admin1_set(host, set_uints(u::MBR_CONTROL, {{2, 1}})), 0u);
    EXPECT_EQ(locking_flags(host), 0x3F);
    EXPECT_FALSE(disk->read_sectors(0, 1, out));
    // A power cycle clears Done: the flags a real locked drive with the shadow MBR on reports.
    disk->tper()->power_cycle();
    EXPECT_EQ(locking_flags(host), 0x1F);
    EXPECT_TRUE(disk->read_sectors(0, 1, out));
}

}  // namespace
}  // namespace kv::emu::test
