// The emulated TPer behind an Opal disk: Level 0 discovery, ComID management
// (STACK_RESET, TPER_RESET), the session manager, the Admin SP and the Locking
// SP (its authorities, ACEs, LockingInfo, the global range and Range1-8 with
// their media keys, the shadow MBR and DataStore tables), authority try
// limits, power cycles and fault knobs. It holds the disk's user data, each
// sector under the key of the range it was written in. The disk hands it the
// payloads of IF-SEND and IF-RECV; one mutex guards all of its state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/emu/tper/tokens.hpp"
#include "platform/platform.hpp"

namespace kv::emu {

namespace tper_uid {
inline constexpr std::uint64_t SMUID = 0xFF;
inline constexpr std::uint64_t THIS_SP = 0x01;
inline constexpr std::uint64_t ADMIN_SP = 0x0000020500000001;
inline constexpr std::uint64_t LOCKING_SP = 0x0000020500000002;
inline constexpr std::uint64_t ANYBODY = 0x0000000900000001;
inline constexpr std::uint64_t SID = 0x0000000900000006;
inline constexpr std::uint64_t PSID = 0x000000090001FF01;
inline constexpr std::uint64_t ADMINS = 0x0000000900010000;  // the Admins class
inline constexpr std::uint64_t ADMIN1 = 0x0000000900010001;  // AdminN: ADMINS + N
inline constexpr std::uint64_t USERS = 0x0000000900030000;   // the Users class
inline constexpr std::uint64_t USER1 = 0x0000000900030001;   // UserN: USERS + N
inline constexpr std::uint64_t C_PIN_SID = 0x0000000B00000001;
inline constexpr std::uint64_t C_PIN_MSID = 0x0000000B00008402;
inline constexpr std::uint64_t C_PIN_PSID = 0x0000000B0001FF01;
inline constexpr std::uint64_t C_PIN_ADMIN1 = 0x0000000B00010001;  // C_PIN_AdminN, C_PIN_UserN: ... + N
inline constexpr std::uint64_t C_PIN_USER1 = 0x0000000B00030001;
inline constexpr std::uint64_t TPER_INFO = 0x0000020100030001;
inline constexpr std::uint64_t LOCKING_INFO = 0x0000080100000001;
inline constexpr std::uint64_t LOCKING_GLOBAL_RANGE = 0x0000080200000001;
inline constexpr std::uint64_t LOCKING_RANGE1 = 0x0000080200030001;  // RangeN: ... + N - 1
inline constexpr std::uint64_t K_AES_256_GLOBAL_RANGE = 0x0000080600000001;
inline constexpr std::uint64_t K_AES_256_RANGE1 = 0x0000080600030001;
inline constexpr std::uint64_t ACE_LOCKING_RANGE1_SET_RDLOCKED = 0x000000080003E001;
inline constexpr std::uint64_t ACE_LOCKING_RANGE1_SET_WRLOCKED = 0x000000080003E801;
inline constexpr std::uint64_t ACE_C_PIN_USER1_SET_PIN = 0x000000080003A801;
inline constexpr std::uint64_t MBR_CONTROL = 0x0000080300000001;
inline constexpr std::uint64_t MBR_TABLE = 0x0000080400000000;
inline constexpr std::uint64_t DATASTORE = 0x0000100100000000;
inline constexpr std::uint64_t TABLE_MBR = 0x0000000100000804;        // the byte tables' rows in the Table table
inline constexpr std::uint64_t TABLE_DATASTORE = 0x0000000100001001;
inline constexpr std::uint64_t ACE_DATASTORE_GET_ALL = 0x000000080003FC00;
inline constexpr std::uint64_t ACE_DATASTORE_SET_ALL = 0x000000080003FC01;
inline constexpr std::uint64_t PROPERTIES = 0xFF01;
inline constexpr std::uint64_t START_SESSION = 0xFF02;
inline constexpr std::uint64_t SYNC_SESSION = 0xFF03;
inline constexpr std::uint64_t GET = 0x0000000600000016;
inline constexpr std::uint64_t SET = 0x0000000600000017;
inline constexpr std::uint64_t ACTIVATE = 0x0000000600000203;
inline constexpr std::uint64_t REVERT = 0x0000000600000202;
inline constexpr std::uint64_t REVERT_SP = 0x0000000600000011;
inline constexpr std::uint64_t GEN_KEY = 0x0000000600000010;
}  // namespace tper_uid

namespace tper_status {
inline constexpr std::uint8_t SUCCESS = 0x00;
inline constexpr std::uint8_t NOT_AUTHORIZED = 0x01;
inline constexpr std::uint8_t SP_BUSY = 0x03;
inline constexpr std::uint8_t SP_FAILED = 0x04;
inline constexpr std::uint8_t INVALID_PARAMETER = 0x0C;
inline constexpr std::uint8_t RESPONSE_OVERFLOW = 0x11;
inline constexpr std::uint8_t AUTHORITY_LOCKED_OUT = 0x12;
inline constexpr std::uint8_t FAIL = 0x3F;
}  // namespace tper_status

// Feature codes of Level 0 discovery.
namespace feature {
inline constexpr std::uint16_t TPER = 0x0001;
inline constexpr std::uint16_t LOCKING = 0x0002;
inline constexpr std::uint16_t GEOMETRY = 0x0003;
inline constexpr std::uint16_t DATASTORE = 0x0202;
inline constexpr std::uint16_t ENTERPRISE = 0x0100;
inline constexpr std::uint16_t OPAL1 = 0x0200;
inline constexpr std::uint16_t OPAL2 = 0x0203;
inline constexpr std::uint16_t OPALITE = 0x0301;
inline constexpr std::uint16_t PYRITE1 = 0x0302;
inline constexpr std::uint16_t PYRITE2 = 0x0303;
inline constexpr std::uint16_t RUBY = 0x0304;
}  // namespace feature

// One descriptor of the Level 0 response, in response order. TPer, Locking,
// Geometry and DataStore are filled from live state (a Locking entry's raw[0]
// may give its fixed bits: 0x08 MediaEncryption, 0x40 MBR shadowing not
// supported); SSC codes carry their ComIDs; any other code is sent with `raw`
// as its data.
struct Level0Entry {
    std::uint16_t code = feature::OPAL2;
    std::uint16_t base_comid = 0x1004;
    std::uint16_t num_comids = 1;
    std::uint8_t version = 1;
    std::vector<std::uint8_t> raw;
};

// What the session manager's Properties reports for the TPer; a value of 0
// leaves the property out. IF-SENDs longer than max_com_packet_size are refused.
struct TperProperties {
    std::uint64_t max_com_packet_size = 65536;
    std::uint64_t max_response_com_packet_size = 65536;
    std::uint64_t max_packet_size = 65516;
    std::uint64_t max_ind_token_size = 65480;
    std::uint64_t max_packets = 1;
    std::uint64_t max_subpackets = 1;
    std::uint64_t max_methods = 1;
    // The host MaxComPacketSize the TPer accepts, when lower than what the host offers.
    std::optional<std::uint64_t> accepted_host_max_com_packet_size;
    // TPER_RESET (protocol 2, ComID 0x0004) is emulated: TPerInfo has its
    // ProgrammaticResetEnable column and LockOnReset takes Programmatic.
    bool tper_reset = true;
    // Failed sign-ins of SID, PSID or a Locking SP authority before the authority is locked
    // out until the next power cycle; 0: no limit.
    std::uint32_t try_limit = 5;
};

// What the Locking SP has and the host sees of the media.
inline constexpr std::size_t LOCKING_ADMINS = 4;   // Admin1-Admin4
inline constexpr std::size_t LOCKING_USERS = 9;    // User1-User9, as Opal 2 drives have them
inline constexpr std::size_t LOCKING_RANGES = 8;   // Range1-Range8 besides the global range
inline constexpr std::uint32_t SECTOR_SIZE = 512;
inline constexpr std::uint64_t ALIGNMENT_GRANULARITY = 8;  // sectors
inline constexpr std::size_t MBR_BLOCK_SIZE = 4096;
// The DataStore table, as the Opal 2 drives in tests/data/level0 report it.
inline constexpr std::uint64_t DATASTORE_SIZE = 10ull << 20;
inline constexpr std::uint16_t DATASTORE_MAX_TABLES = 9;
inline constexpr std::uint32_t DATASTORE_ALIGNMENT = 1;
inline constexpr std::size_t DATASTORE_BLOCK_SIZE = 4096;
inline constexpr std::size_t MAX_PIN_SIZE = 32;  // bytes of a C_PIN PIN
inline constexpr std::size_t DATA_BLOCK_SECTORS = 64;

struct LockingAuthority {
    std::vector<std::uint8_t> pin;
    bool enabled = false;
};

struct LockingRange {
    std::uint64_t start = 0, length = 0;  // sectors; a length of 0 covers nothing
    bool read_lock_enabled = false, write_lock_enabled = false;
    bool read_locked = false, write_locked = false;
    std::vector<std::uint64_t> lock_on_reset{0};
    std::uint64_t key = 0;  // the media key; GenKey gives a new one
};

// User data in blocks of DATA_BLOCK_SECTORS sectors, each sector with the key it
// was written under (0: never written, reads as zeros).
struct DataBlock {
    std::vector<std::uint8_t> bytes;
    std::array<std::uint64_t, DATA_BLOCK_SECTORS> keys{};
};

// The persistent state of the drive's SPs and media. The global range and
// Admin1 keep their own fields; Range1-8, Admin2-4 and the users are arrays.
struct TperState {
    std::vector<std::uint8_t> msid, psid, sid_pin, admin1_pin;
    bool locking_sp_active = false;
    bool read_lock_enabled = false, write_lock_enabled = false;
    bool read_locked = false, write_locked = false;
    std::vector<std::uint64_t> lock_on_reset{0};
    bool mbr_enable = false, mbr_done = false;
    std::vector<std::uint64_t> mbr_done_on_reset{0};
    std::uint64_t mbr_table_size = 128ull << 20;
    std::map<std::uint64_t, std::vector<std::uint8_t>> mbr;  // MBR_BLOCK_SIZE-byte blocks by index
    std::map<std::uint64_t, std::vector<std::uint8_t>> datastore;  // DATASTORE_BLOCK_SIZE-byte blocks by index
    std::map<std::uint64_t, DataBlock> user_data;            // by LBA / DATA_BLOCK_SECTORS

    bool admin1_enabled = true;
    std::array<LockingAuthority, LOCKING_ADMINS - 1> admins;  // Admin2-Admin4
    std::array<LockingAuthority, LOCKING_USERS> users;
    std::uint64_t global_range_key = 1;
    std::array<LockingRange, LOCKING_RANGES> ranges = initial_ranges();
    std::uint64_t next_key = LOCKING_RANGES + 2;
    // BooleanExpr of the ACEs the host has Set, in postfix order: authority
    // UIDs, and 0 for And, 1 for Or, 2 for Not; the others keep their preset.
    std::map<std::uint64_t, std::vector<std::uint64_t>> aces;
    bool programmatic_reset_enable = false;

    static std::array<LockingRange, LOCKING_RANGES> initial_ranges() {
        std::array<LockingRange, LOCKING_RANGES> r;
        for (std::size_t i = 0; i < r.size(); ++i) r[i].key = i + 2;
        return r;
    }
};

struct TperFaults {
    int sp_busy_start_sessions = 0;        // the next N StartSessions answer SP_BUSY
    int invalid_parameter_sign_ins = 0;    // the next N sign-ins answer INVALID_PARAMETER
    int late_polls = 0;                    // every answer is ready only after N empty IF-RECVs
    std::chrono::milliseconds late_by{0};  // ... or this long after its IF-SEND
    bool ignore_stack_reset = false;       // a STACK_RESET is never answered
    std::optional<std::size_t> mbr_read_limit;  // a Get of the MBR table returns at most this many bytes
    std::optional<std::uint8_t> refuse_lock_on_reset_set;  // status for a Set of LockOnReset
    std::optional<std::uint8_t> refuse_mbr_control_set;    // status for a Set of MBRControl
    std::optional<std::uint64_t> refuse_mbr_write_from;    // a Set into the MBR table at/above this offset fails
    bool ignore_lock_enable = false;       // ReadLockEnabled/WriteLockEnabled Sets succeed but stay off
    bool admin1_keeps_msid_on_activate = false;  // Activate gives Admin1 the MSID, not SID's PIN
    bool refuse_revert_sp = false;         // RevertSP answers FAIL
    std::optional<std::vector<std::uint8_t>> msid_after_revert;  // a Revert gives the drive this new MSID
    int close_session_on_method = 0;       // the next N method calls are answered with EndOfSession
};

struct TperCounters {
    std::map<std::uint64_t, std::uint64_t> method_calls;  // by method UID (session manager ones included)
    std::uint64_t sessions_started = 0;
    std::uint32_t last_hsn = 0;
    std::uint64_t end_of_session_received = 0;
    std::uint64_t stack_resets = 0;
    std::uint64_t tper_resets = 0;
    // Time spent inside the TPer answering IF-SEND, IF-RECV and media access.
    std::chrono::nanoseconds busy{0};
};

// How a standard Opal tool leaves a drive it has set up: SID and Admin1 with
// their own PINs, User1 enabled with Range1 of its own (User1 in the range's
// lock ACEs), the global range and Range1 locking with LockOnReset, and the
// shadow MBR on with the tool's image in the MBR table.
struct OtherToolSetUp {
    std::vector<std::uint8_t> sid_pin, admin1_pin, user1_pin;
    std::uint64_t range1_start = 0, range1_length = 0;  // sectors, aligned
    std::vector<std::uint8_t> shadow_mbr;                // empty: shadowing off
};

class Tper {
public:
    Tper();

    // Factory-fresh Opal 2 drive: SID = MSID, Locking SP inactive.
    static std::shared_ptr<Tper> factory_opal2(std::vector<std::uint8_t> msid,
                                               std::vector<std::uint8_t> psid);
    // Owned by another tool: SID's PIN is not the MSID, the Locking SP is
    // active with read and write locking enabled (unlocked now).
    static std::shared_ptr<Tper> owned_by_other_tool(std::vector<std::uint8_t> msid,
                                                     std::vector<std::uint8_t> psid,
                                                     std::vector<std::uint8_t> owner_pin);
    // Set up by another tool as described, and just powered on: locked.
    static std::shared_ptr<Tper> set_up_by_other_tool(std::vector<std::uint8_t> msid, std::vector<std::uint8_t> psid,
                                                      const OtherToolSetUp& setup);
    // A factory-fresh drive with this list of security subsystem classes
    // (after the TPer and Locking descriptors).
    static std::shared_ptr<Tper> with_sscs(std::vector<Level0Entry> sscs);

    // IF-SEND / IF-RECV as the disk receives them. False: the TPer refuses the
    // command (unsupported protocol or ComID), which the disk reports as its
    // transport's refusal.
    bool security_send(std::uint8_t protocol, std::uint16_t comid, const std::uint8_t* data, std::size_t length);
    // An ATA TRUSTED RECEIVE transfers every block asked for, padded with zeros;
    // a SCSI SECURITY PROTOCOL IN only what there is (pad = false).
    bool security_receive(std::uint8_t protocol, std::uint16_t comid, std::uint8_t* data, std::size_t length,
                          bool pad = true);

    // User data as the host sees it. False when a locked range is touched.
    bool read_sectors(std::uint64_t lba, std::uint32_t count, std::vector<std::uint8_t>& out);
    bool write_sectors(std::uint64_t lba, const std::vector<std::uint8_t>& data);
    // The same straight from and into a transfer buffer: `out` holds count sectors.
    bool read_sectors(std::uint64_t lba, std::uint32_t count, std::uint8_t* out);
    bool write_sectors(std::uint64_t lba, std::span<const std::uint8_t> data);

    // Power off and on: sessions end, LockOnReset relocks, MBR Done clears, try counters reset.
    void power_cycle();

    // One file per drive; binary, the byte tables and user data held sparse.
    // Loading is a power-on. A missing or damaged file, or anything but a
    // regular file, changes nothing; `error` then says which file and what is
    // wrong with it. The MBR table may be no larger than the drive's.
    bool save(const std::filesystem::path& file) const;
    bool load(const std::filesystem::path& file, std::string* error = nullptr);

    // Configuration and inspection under the TPer's lock.
    void configure(const std::function<void(TperState&, TperFaults&, std::vector<Level0Entry>&, TperProperties&)>& f);
    TperState state() const;
    TperCounters counters() const;
    // The media's logical block size, which the Geometry descriptor reports
    // (512 unless the disk has other sectors).
    void set_logical_block_size(std::uint32_t bytes);

private:
    struct Session {
        std::uint32_t tsn = 0, hsn = 0;
        std::uint64_t sp = 0, authority = 0;
        bool write = false;
    };
    struct Pending {
        std::vector<std::uint8_t> compacket;
        int polls_left = 0;
        platform::Clock::time_point ready_at{};
    };

    struct Reply {
        std::uint8_t status = 0;
        std::vector<std::uint8_t> results;  // encoded items of the result list
        bool end_session = false;           // the TPer ends the session after this reply
        // `results` already begins with room for the ComPacket headers and the
        // list's start, so that a large answer is not copied once more.
        bool framed = false;
    };
    // An empty answer buffer with that room, for a framed reply.
    std::vector<std::uint8_t> framed_results();

    std::vector<std::uint8_t> level0_response() const;
    bool comid_valid(std::uint16_t comid) const;
    void handle_compacket(std::uint16_t comid, const std::uint8_t* data, std::size_t length);
    void queue_response(std::uint16_t comid, std::uint32_t tsn, std::uint32_t hsn, std::vector<std::uint8_t> payload);
    std::vector<std::uint8_t> session_manager_call(std::uint16_t comid, const std::vector<tper::Value>& stream);
    std::vector<std::uint8_t> properties(const std::vector<tper::Value>& params);
    std::vector<std::uint8_t> start_session(std::uint16_t comid, const std::vector<tper::Value>& params);
    std::vector<std::uint8_t> session_call(Session& s, const std::vector<tper::Value>& stream, bool& end_session);
    Reply dispatch(Session& s, std::uint64_t invoking, std::uint64_t method, const std::vector<tper::Value>& params);
    Reply get(Session& s, std::uint64_t invoking, const std::vector<tper::Value>& params);
    Reply set(Session& s, std::uint64_t invoking, const std::vector<tper::Value>& params);
    Reply get_byte_table(std::uint64_t table, const std::vector<tper::Value>& params);
    Reply set_byte_table(std::uint64_t table, const std::vector<tper::Value>& params);
    Reply locking_sp_call(Session& s, std::uint64_t invoking, std::uint64_t method,
                          const std::vector<tper::Value>& params);
    Reply locking_get(Session& s, std::uint64_t invoking, const std::vector<tper::Value>& params);
    Reply locking_set(Session& s, std::uint64_t invoking, const std::vector<tper::Value>& params);
    Reply gen_key(Session& s, std::uint64_t invoking);
    bool ace_allows(std::uint64_t ace, std::uint64_t authority) const;
    bool authority_enabled(std::uint64_t authority) const;
    void tper_reset();
    void reset_ranges(std::uint64_t reset_type);
    std::uint8_t sign_in(std::uint64_t sp, std::uint64_t authority, const std::span<const std::uint8_t>* challenge);
    void revert_locking_sp_state(bool keep_data);
    void power_on();
    bool effective_read_locked() const;
    bool effective_write_locked() const;
    bool any_range_locked() const;
    bool mbr_shadowing() const;

    // What is wrong with the file; empty when it loaded.
    std::string load_file(const std::filesystem::path& file);

    mutable std::mutex mutex_;
    TperState state_;
    TperFaults faults_;
    TperProperties properties_;
    std::vector<Level0Entry> level0_;
    std::uint32_t logical_block_size_ = 512;
    TperCounters counters_;
    std::map<std::uint16_t, Session> sessions_;   // one per ComID
    std::map<std::uint16_t, Pending> pending_;    // answers waiting for IF-RECV
    std::map<std::uint16_t, std::vector<std::uint8_t>> comid_responses_;  // protocol 2
    std::map<std::uint64_t, std::uint32_t> tries_;  // failed sign-ins by authority
    std::uint32_t next_tsn_ = 1;
    // The buffer of the answer delivered last, kept for the next one.
    std::vector<std::uint8_t> spare_packet_;

};

}  // namespace kv::emu
