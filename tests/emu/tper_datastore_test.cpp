// The Locking SP's DataStore table: who may read and write it, its bounds,
// its size as the Table table gives it, when it is zeroed, and a standard
// host's flow that hands it to User1, over each transport.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "emu/tper_host.hpp"
#include "platform/emu/tper/tper_tables.hpp"

namespace kv::emu::test {
namespace {

namespace u = tper_uid;
namespace st = tper_status;

const B SID_PIN = ascii("sid-password");
const B USER1_PIN = ascii("user1-password");
constexpr std::uint64_t ACE_LOCKING_GLOBAL_RANGE_SET_RDLOCKED = 0x000000080003E000;
constexpr std::uint64_t ACE_LOCKING_GLOBAL_RANGE_SET_WRLOCKED = 0x000000080003E800;

B datastore_write(std::uint64_t offset, const B& data) {
    return method_call(u::DATASTORE, u::SET, cat({{0xF2, 0x00}, atom_uint(offset), {0xF3, 0xF2, 0x01}, atom_bytes(data), {0xF3}}));
}
B datastore_read(std::uint64_t first, std::uint64_t last) {
    return method_call(u::DATASTORE, u::GET,
                       cat({{0xF0, 0xF2, 0x01}, atom_uint(first), {0xF3, 0xF2, 0x02}, atom_uint(last), {0xF3, 0xF1}}));
}
B pattern(std::size_t n, std::uint8_t seed) {
    B b(n);
    for (std::size_t k = 0; k < n; ++k) b[k] = std::uint8_t(seed + k * 13);
    return b;
}

// Owned and activated, User1 enabled with its PIN; no session open.
void own_activate_and_enable_user1(Host& host) {
    ASSERT_EQ(host.start(u::ADMIN_SP, u::SID, MSID), 0u);
    ASSERT_EQ(host.call_status(set_pin(u::C_PIN_SID, SID_PIN)), 0u);
    ASSERT_EQ(host.call_status(method_call(u::LOCKING_SP, u::ACTIVATE, {})), 0u);
    host.end();
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, SID_PIN), 0u);
    ASSERT_EQ(host.call_status(set_values(u::USER1, named(5, {0x01}))), 0u);
    ASSERT_EQ(host.call_status(set_pin(u::C_PIN_USER1, USER1_PIN)), 0u);
    host.end();
}

// The DataStore's bytes as the TPer holds them.
B stored(const std::shared_ptr<EmulatedDisk>& disk, std::uint64_t offset, std::size_t n) {
    const TperState s = disk->tper()->state();
    B out(n);
    tper_detail::copy_from_blocks(s.datastore, DATASTORE_BLOCK_SIZE, offset, out.data(), n);
    return out;
}

TEST(DataStore, AccessIsAllowedOrRefusedAsTheAcesSay) {
    auto disk = fresh_disk();
    Host host;
    own_activate_and_enable_user1(host);
    const std::uint64_t end = DATASTORE_SIZE;
    enum Who { Anybody, Admin1, User1 };
    struct Case {
        const char* what;
        Who who;
        bool granted;             // User1 is in both DataStore ACEs
        bool write;
        std::uint64_t at, n;      // bytes at..at+n-1
        std::uint64_t status;
    } cases[] = {
        {"Anybody reads", Anybody, false, false, 0, 16, st::NOT_AUTHORIZED},
        {"Anybody writes", Anybody, false, true, 0, 16, st::NOT_AUTHORIZED},
        {"Admin1 writes", Admin1, false, true, 0, 16, 0},
        {"Admin1 reads", Admin1, false, false, 0, 16, 0},
        {"User1 reads before the grant", User1, false, false, 0, 16, st::NOT_AUTHORIZED},
        {"User1 writes before the grant", User1, false, true, 32, 16, st::NOT_AUTHORIZED},
        {"User1 writes after the grant", User1, true, true, 4090, 12, 0},  // across a block boundary
        {"User1 reads after the grant", User1, true, false, 4090, 12, 0},
        {"a Where past the end", Admin1, true, true, end + 1, 1, st::INVALID_PARAMETER},
        {"a read from the end", Admin1, true, false, end, 1, st::INVALID_PARAMETER},
        {"a read across the end", User1, true, false, end - 4, 8, st::INVALID_PARAMETER},
        {"a write across the end", User1, true, true, end - 4, 8, st::INVALID_PARAMETER},
        {"a write up to the end", User1, true, true, end - 8, 8, 0},
    };
    bool granted = false;
    std::uint8_t seed = 1;
    for (const auto& c : cases) {
        if (c.granted && !granted) {
            ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, SID_PIN), 0u);
            ASSERT_EQ(host.call_status(set_ace_or(u::ACE_DATASTORE_GET_ALL, {u::ADMINS, u::USER1})), 0u);
            ASSERT_EQ(host.call_status(set_ace_or(u::ACE_DATASTORE_SET_ALL, {u::ADMINS, u::USER1})), 0u);
            host.end();
            granted = true;
        }
        ASSERT_EQ(c.who == Anybody ? host.start(u::LOCKING_SP)
                  : c.who == Admin1 ? host.start(u::LOCKING_SP, u::ADMIN1, SID_PIN)
                                    : host.start(u::LOCKING_SP, u::USER1, USER1_PIN),
                  0u)
            << c.what;
        const std::uint64_t in_table = std::min(c.n, c.at < end ? end - c.at : 0);
        const B before = stored(disk, std::min(c.at, end), std::size_t(in_table));
        const B data = pattern(std::size_t(c.n), seed++);
        auto reply = host.call(c.write ? datastore_write(c.at, data) : datastore_read(c.at, c.at + c.n - 1));
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(status_of(*reply), c.status) << c.what;
        host.end();
        const B after = stored(disk, std::min(c.at, end), std::size_t(in_table));
        // A refused write changes nothing; a read gives what the table holds.
        EXPECT_EQ(after, c.write && c.status == 0 ? data : before) << c.what;
        if (!c.write && c.status == 0) {
            EXPECT_EQ(*first_bytes(*reply), after) << c.what;
        }
    }
    // Admin1 can take the grant back: User1 is refused again.
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, SID_PIN), 0u);
    ASSERT_EQ(host.call_status(set_ace_or(u::ACE_DATASTORE_GET_ALL, {u::ADMINS})), 0u);
    host.end();
    ASSERT_EQ(host.start(u::LOCKING_SP, u::USER1, USER1_PIN), 0u);
    EXPECT_EQ(host.call_status(datastore_read(0, 15)), st::NOT_AUTHORIZED);
    EXPECT_EQ(host.call_status(datastore_write(0, pattern(4, 9))), 0u);  // Set_All still has User1
    host.end();
}

TEST(DataStore, TheTableTableGivesItsSizeAndTheAcesStartWithAdmins) {
    auto disk = fresh_disk();
    Host host;
    own_activate_and_enable_user1(host);
    ASSERT_EQ(host.start(u::LOCKING_SP), 0u);
    auto row = host.call(get_columns(u::TABLE_DATASTORE, 0, 14));
    ASSERT_TRUE(row);
    ASSERT_EQ(status_of(*row), 0u);
    EXPECT_EQ(named(*row, 1)->bytes, ascii("DataStore"));
    EXPECT_EQ(named(*row, 4)->u, 2u);  // Kind: Byte
    EXPECT_EQ(named(*row, 7)->u, 10485760u);  // Rows: its bytes
    host.end();
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, SID_PIN), 0u);
    for (std::uint64_t ace : {u::ACE_DATASTORE_GET_ALL, u::ACE_DATASTORE_SET_ALL}) {
        auto expr = host.call(get_columns(ace, 3, 3));
        ASSERT_TRUE(expr && status_of(*expr) == 0) << ace;
        // BooleanExpr: { Authority_object_ref Admins }
        EXPECT_EQ(first_bytes(*expr), hex("00 00 0C 05")) << ace;
        const B admins = atom_uid(u::ADMINS);
        EXPECT_NE(std::search(expr->begin(), expr->end(), admins.begin(), admins.end()), expr->end()) << ace;
    }
    host.end();
}

// What zeroes the DataStore: activation, RevertSP (even keeping the global
// range's data), and a revert of the Admin SP with SID or PSID.
TEST(DataStore, ZeroedAtActivationAndByEachRevert) {
    const B data = pattern(64, 0x51);
    struct Case {
        const char* what;
        std::function<void(Host&)> revert;
    } cases[] = {
        {"RevertSP", [](Host& h) {
             ASSERT_EQ(h.start(u::LOCKING_SP, u::ADMIN1, SID_PIN), 0u);
             ASSERT_EQ(h.call_status(revert_sp_keep()), 0u);
         }},
        {"PSID revert", [](Host& h) {
             ASSERT_EQ(h.start(u::ADMIN_SP, u::PSID, PSID), 0u);
             ASSERT_EQ(h.call_status(method_call(u::ADMIN_SP, u::REVERT, {})), 0u);
         }},
        {"SID revert", [](Host& h) {
             ASSERT_EQ(h.start(u::ADMIN_SP, u::SID, SID_PIN), 0u);
             ASSERT_EQ(h.call_status(method_call(u::ADMIN_SP, u::REVERT, {})), 0u);
         }},
    };
    for (const auto& c : cases) {
        auto disk = fresh_disk();
        Host host;
        own_activate_and_enable_user1(host);
        ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, SID_PIN), 0u);
        ASSERT_EQ(host.call_status(datastore_write(100, data)), 0u);
        host.end();
        ASSERT_EQ(stored(disk, 100, data.size()), data) << c.what;
        c.revert(host);
        EXPECT_TRUE(disk->tper()->state().datastore.empty()) << c.what;
    }
    // Bytes left in the table of an inactive Locking SP are gone once it is activated.
    auto disk = fresh_disk();
    disk->tper()->configure([&](TperState& s, auto&, auto&, auto&) { s.datastore[0] = B(DATASTORE_BLOCK_SIZE, 0xEE); });
    Host host;
    ASSERT_EQ(host.start(u::ADMIN_SP, u::SID, MSID), 0u);
    ASSERT_EQ(host.call_status(method_call(u::LOCKING_SP, u::ACTIVATE, {})), 0u);
    host.end();
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, MSID), 0u);
    auto reply = host.call(datastore_read(0, 63));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*first_bytes(*reply), B(64, 0));
    host.end();
}

TEST(DataStore, KeptInTheStateFileAndZeroedFromAnOlderOne) {
    auto folder = std::filesystem::temp_directory_path() / ("kv-datastore-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "PhysicalDrive0.tper";
    auto disk = fresh_disk();
    Host host;
    own_activate_and_enable_user1(host);
    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, SID_PIN), 0u);
    ASSERT_EQ(host.call_status(datastore_write(5000, pattern(300, 7))), 0u);
    host.end();
    ASSERT_TRUE(disk->save_state(folder));
    auto again = fresh_disk();
    ASSERT_TRUE(again->load_state(folder));
    EXPECT_EQ(stored(again, 5000, 300), pattern(300, 7));

    // The layout before the DataStore: the same fields without the table's
    // blocks at the end. Saved empty, so that its count of blocks is 0.
    again->tper()->configure([](TperState& s, auto&, auto&, auto&) { s.datastore.clear(); });
    ASSERT_TRUE(again->save_state(folder));
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(bytes.compare(0, 26, "kelvaret-emu tper state 3\n"), 0);
    ASSERT_EQ(bytes.substr(bytes.size() - 8), std::string(8, '\0'));
    bytes[24] = '2';
    bytes.resize(bytes.size() - 8);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    auto older = fresh_disk();
    older->tper()->configure([](TperState& s, auto&, auto&, auto&) { s.datastore[1] = B(DATASTORE_BLOCK_SIZE, 0xEE); });
    ASSERT_TRUE(older->load_state(folder));
    EXPECT_TRUE(older->tper()->state().datastore.empty());
    EXPECT_TRUE(older->tper()->state().locking_sp_active);
    std::filesystem::remove_all(folder);
}

// A standard host's set-up: take ownership, activate, grant User1 the
// DataStore and the global range's lock columns; then User1 keeps its bytes
// in the DataStore and locks and unlocks the drive.
class DataStoreHostFlow : public ::testing::TestWithParam<Path> {};

TEST_P(DataStoreHostFlow, User1WritesAndReadsTheDataStore) {
    auto disk = fresh_disk();
    Host host(0, GetParam());
    ASSERT_EQ(host.start(u::ADMIN_SP), 0u);
    auto msid = host.call(get_columns(u::C_PIN_MSID, 3, 3));
    ASSERT_TRUE(msid);
    host.end();
    ASSERT_EQ(host.start(u::ADMIN_SP, u::SID, *first_bytes(*msid)), 0u);
    ASSERT_EQ(host.call_status(set_pin(u::C_PIN_SID, SID_PIN)), 0u);
    ASSERT_EQ(host.call_status(method_call(u::LOCKING_SP, u::ACTIVATE, {})), 0u);
    host.end();

    ASSERT_EQ(host.start(u::LOCKING_SP, u::ADMIN1, SID_PIN), 0u);
    ASSERT_EQ(host.call_status(set_values(u::USER1, named(5, {0x01}))), 0u);
    ASSERT_EQ(host.call_status(set_pin(u::C_PIN_USER1, USER1_PIN)), 0u);
    for (std::uint64_t ace : {u::ACE_DATASTORE_GET_ALL, u::ACE_DATASTORE_SET_ALL, ACE_LOCKING_GLOBAL_RANGE_SET_RDLOCKED,
                              ACE_LOCKING_GLOBAL_RANGE_SET_WRLOCKED})
        ASSERT_EQ(host.call_status(set_ace_or(ace, {u::ADMINS, u::USER1})), 0u) << ace;
    ASSERT_EQ(host.call_status(set_uints(u::LOCKING_GLOBAL_RANGE, {{5, 1}, {6, 1}})), 0u);
    host.end();

    // The host learns the table's size, then writes and reads it in chunks as User1.
    ASSERT_EQ(host.start(u::LOCKING_SP, u::USER1, USER1_PIN), 0u);
    auto table = host.call(get_columns(u::TABLE_DATASTORE, 7, 7));
    ASSERT_TRUE(table);
    const std::uint64_t size = named(*table, 7)->u;
    ASSERT_EQ(size, DATASTORE_SIZE);
    const B blob = pattern(3000, 0x2D);
    const std::uint64_t at = size - blob.size();
    for (std::size_t done = 0; done < blob.size(); done += 1024) {
        B chunk(blob.begin() + std::ptrdiff_t(done), blob.begin() + std::ptrdiff_t(std::min(blob.size(), done + 1024)));
        ASSERT_EQ(host.call_status(datastore_write(at + done, chunk)), 0u) << done;
    }
    B read;
    for (std::size_t done = 0; done < blob.size(); done += 1024) {
        const std::uint64_t last = at + std::min(blob.size(), done + 1024) - 1;
        auto reply = host.call(datastore_read(at + done, last));
        ASSERT_TRUE(reply && status_of(*reply) == 0) << done;
        auto bytes = *first_bytes(*reply);
        read.insert(read.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(read, blob);
    ASSERT_EQ(host.call_status(set_uints(u::LOCKING_GLOBAL_RANGE, {{7, 1}, {8, 1}})), 0u);
    host.end();
    B out;
    EXPECT_FALSE(command_ok(host.read(0, 1, out)));

    // After a power cycle the bytes are still there, and User1 unlocks again.
    disk->power_cycle();
    ASSERT_EQ(host.start(u::LOCKING_SP, u::USER1, USER1_PIN), 0u);
    auto again = host.call(datastore_read(at, at + 15));
    ASSERT_TRUE(again);
    EXPECT_EQ(*first_bytes(*again), B(blob.begin(), blob.begin() + 16));
    ASSERT_EQ(host.call_status(set_uints(u::LOCKING_GLOBAL_RANGE, {{7, 0}, {8, 0}})), 0u);
    host.end();
    EXPECT_TRUE(command_ok(host.read(0, 1, out)));
}

INSTANTIATE_TEST_SUITE_P(Transports, DataStoreHostFlow, ::testing::Values(Path::Scsi, Path::Sat, Path::Ata),
                         [](const auto& info) {
                             return std::string(info.param == Path::Scsi ? "Scsi" : info.param == Path::Sat ? "Sat" : "Ata");
                         });

}  // namespace
}  // namespace kv::emu::test
