// The TPer's persistent state in one binary file per drive: a magic line,
// then the fields in a fixed order; the byte tables and user data as sparse
// (index, block) pairs. Files of the first layout (global range and Admin1
// only) and of the second (no DataStore) still load. The file may have been
// cut short by a crash or edited by hand: nothing in it is trusted.
#include <fmt/format.h>

#include "platform/emu/computer.hpp"
#include "platform/emu/tper/tper.hpp"
#include "platform/emu/tper/tper_tables.hpp"

namespace kv::emu {

using namespace tper_detail;

namespace {

constexpr char MAGIC_1[] = "kelvaret-emu tper state 1\n";
constexpr char MAGIC_2[] = "kelvaret-emu tper state 2\n";
constexpr char MAGIC[] = "kelvaret-emu tper state 3\n";

// The tables at their largest (a 128 MiB shadow MBR and the DataStore) take
// about 145 MB of a file; the rest leaves room for the user data the
// emulator holds, which its users write a few MiB of.
constexpr std::uint64_t MAX_STATE_FILE_SIZE = 1ull << 30;

struct Writer {
    std::string out;
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(char(v >> (8 * i)));
    }
    void bytes(const std::vector<std::uint8_t>& b) {
        u64(b.size());
        out.append(b.begin(), b.end());
    }
    void list(const std::vector<std::uint64_t>& l) {
        u64(l.size());
        for (auto x : l) u64(x);
    }
    void blocks(const std::map<std::uint64_t, std::vector<std::uint8_t>>& m) {
        u64(m.size());
        for (const auto& [k, v] : m) {
            u64(k);
            bytes(v);
        }
    }
    void data(const std::map<std::uint64_t, DataBlock>& m) {
        u64(m.size());
        for (const auto& [k, v] : m) {
            u64(k);
            bytes(v.bytes);
            for (auto key : v.keys) u64(key);
        }
    }
    void authority(const LockingAuthority& a) {
        bytes(a.pin);
        u64(a.enabled);
    }
    void range(const LockingRange& r) {
        u64(r.start);
        u64(r.length);
        u64(r.read_lock_enabled);
        u64(r.write_lock_enabled);
        u64(r.read_locked);
        u64(r.write_locked);
        list(r.lock_on_reset);
        u64(r.key);
    }
};

// Reads the fields back and checks each against what the TPer's code
// assumes of it; the first thing found wrong is kept in `error`.
struct Reader {
    const std::string& in;
    std::size_t pos = 0;
    std::string error;

    bool ok() const { return error.empty(); }
    void fail(std::string what) {
        if (ok()) error = std::move(what);
    }
    std::uint64_t u64(const std::string& what) {
        if (!ok()) return 0;
        if (in.size() - pos < 8) {
            fail("it ends inside " + what);
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= std::uint64_t(std::uint8_t(in[pos + i])) << (8 * i);
        pos += 8;
        return v;
    }
    bool flag(const std::string& what) {
        std::uint64_t v = u64(what);
        if (v > 1) fail(fmt::format("{} is {}, not 0 or 1", what, v));
        return v == 1;
    }
    std::vector<std::uint8_t> bytes(const std::string& what, std::uint64_t max) {
        std::uint64_t n = u64(what + "'s length");
        if (!ok()) return {};
        if (n > max) {
            fail(fmt::format("{} has {} bytes, more than {}", what, n, max));
            return {};
        }
        if (n > in.size() - pos) {
            fail("it ends inside " + what);
            return {};
        }
        std::vector<std::uint8_t> b(in.begin() + std::ptrdiff_t(pos), in.begin() + std::ptrdiff_t(pos + n));
        pos += n;
        return b;
    }
    std::vector<std::uint8_t> pin(const std::string& what) { return bytes(what, MAX_PIN_SIZE); }
    // A LockOnReset list: reset types 0-3.
    std::vector<std::uint64_t> resets(const std::string& what) {
        std::uint64_t n = u64(what + "'s length");
        std::vector<std::uint64_t> l;
        for (std::uint64_t i = 0; ok() && i < n; ++i) {
            l.push_back(u64(what));
            if (l.back() > 3) fail(fmt::format("{} holds reset type {}", what, l.back()));
        }
        return l;
    }
    std::vector<std::uint64_t> list(const std::string& what) {
        std::uint64_t n = u64(what + "'s length");
        std::vector<std::uint64_t> l;
        for (std::uint64_t i = 0; ok() && i < n; ++i) l.push_back(u64(what));
        return l;
    }
    // Sparse blocks of a byte table of `size` bytes: each whole, each inside it.
    std::map<std::uint64_t, std::vector<std::uint8_t>> blocks(const std::string& what, std::size_t block_size,
                                                              std::uint64_t size) {
        std::uint64_t n = u64(what + "'s block count");
        std::map<std::uint64_t, std::vector<std::uint8_t>> m;
        for (std::uint64_t i = 0; ok() && i < n; ++i) {
            std::uint64_t k = u64(what + "'s block index");
            std::string block = fmt::format("{} block {}", what, k);
            if (ok() && k >= size / block_size)
                fail(fmt::format("{} lies past the table's end ({} bytes)", block, size));
            auto b = bytes(block, block_size);
            if (ok() && b.size() != block_size)
                fail(fmt::format("{} has {} bytes, not {}", block, b.size(), block_size));
            m[k] = std::move(b);
        }
        return m;
    }
    std::map<std::uint64_t, DataBlock> data() {
        std::uint64_t n = u64("the user data's block count");
        std::map<std::uint64_t, DataBlock> m;
        constexpr std::size_t block_size = DATA_BLOCK_SECTORS * SECTOR_SIZE;
        for (std::uint64_t i = 0; ok() && i < n; ++i) {
            std::uint64_t k = u64("a user data block's index");
            std::string block = fmt::format("user data block {}", k);
            if (ok() && k > UINT64_MAX / DATA_BLOCK_SECTORS) fail(block + " lies past LBA 2^64");
            DataBlock& b = m[k];
            b.bytes = bytes(block, block_size);
            if (ok() && b.bytes.size() != block_size)
                fail(fmt::format("{} has {} bytes, not {}", block, b.bytes.size(), block_size));
            for (auto& key : b.keys) key = u64(block + "'s keys");
        }
        return m;
    }
    LockingAuthority authority(const std::string& name) {
        LockingAuthority a;
        a.pin = pin(name + "'s PIN");
        a.enabled = flag(name + "'s Enabled");
        return a;
    }
    LockingRange range(const std::string& name) {
        LockingRange r;
        r.start = u64(name + "'s RangeStart");
        r.length = u64(name + "'s RangeLength");
        r.read_lock_enabled = flag(name + "'s ReadLockEnabled");
        r.write_lock_enabled = flag(name + "'s WriteLockEnabled");
        r.read_locked = flag(name + "'s ReadLocked");
        r.write_locked = flag(name + "'s WriteLocked");
        r.lock_on_reset = resets(name + "'s LockOnReset");
        r.key = u64(name + "'s key");
        return r;
    }
};

// User data of the first layout: 512-byte sectors by LBA, all under the global range's key.
std::map<std::uint64_t, DataBlock> sectors_to_blocks(const std::map<std::uint64_t, std::vector<std::uint8_t>>& sectors,
                                                     std::uint64_t key) {
    std::map<std::uint64_t, DataBlock> m;
    for (const auto& [lba, sector] : sectors) {
        DataBlock& b = m[lba / DATA_BLOCK_SECTORS];
        if (b.bytes.empty()) b.bytes.assign(DATA_BLOCK_SECTORS * SECTOR_SIZE, 0);
        std::copy(sector.begin(), sector.end(), b.bytes.begin() + std::ptrdiff_t(lba % DATA_BLOCK_SECTORS * SECTOR_SIZE));
        b.keys[lba % DATA_BLOCK_SECTORS] = key;
    }
    return m;
}

// What the fields say together: ranges a read or write can walk, media keys
// that GenKey never hands out again, ACEs the Locking SP has. Empty when all is well.
std::string state_problem(const TperState& s) {
    if (auto p = ranges_problem(all_ranges(s)); !p.empty()) return p;
    std::uint64_t highest = s.global_range_key;
    for (std::size_t i = 0; i < s.ranges.size(); ++i) {
        if (s.ranges[i].key == 0) return "Range" + std::to_string(i + 1) + " has no media key";
        highest = std::max(highest, s.ranges[i].key);
    }
    if (s.global_range_key == 0) return "the global range has no media key";
    for (const auto& [index, block] : s.user_data)
        for (auto key : block.keys) highest = std::max(highest, key);
    if (s.next_key <= highest)
        return fmt::format("the next media key {} is already in use (keys up to {})", s.next_key, highest);
    for (const auto& [ace, expr] : s.aces)
        if (!ace_setting_valid(ace, expr))
            return fmt::format("ACE {:016X} is not one of the Locking SP's, or its BooleanExpr is malformed", ace);
    return {};
}

}  // namespace

bool Tper::save(const std::filesystem::path& file) const {
    Writer w;
    w.out = MAGIC;
    {
        std::lock_guard lock(mutex_);
        const TperState& s = state_;
        w.bytes(s.msid);
        w.bytes(s.psid);
        w.bytes(s.sid_pin);
        w.bytes(s.admin1_pin);
        w.u64(s.locking_sp_active);
        w.u64(s.read_lock_enabled);
        w.u64(s.write_lock_enabled);
        w.u64(s.read_locked);
        w.u64(s.write_locked);
        w.list(s.lock_on_reset);
        w.u64(s.mbr_enable);
        w.u64(s.mbr_done);
        w.list(s.mbr_done_on_reset);
        w.u64(s.mbr_table_size);
        w.blocks(s.mbr);
        w.data(s.user_data);
        w.u64(s.admin1_enabled);
        for (const auto& a : s.admins) w.authority(a);
        for (const auto& a : s.users) w.authority(a);
        w.u64(s.global_range_key);
        for (const auto& r : s.ranges) w.range(r);
        w.u64(s.next_key);
        w.u64(s.aces.size());
        for (const auto& [ace, expr] : s.aces) {
            w.u64(ace);
            w.list(expr);
        }
        w.u64(s.programmatic_reset_enable);
        w.blocks(s.datastore);
    }
    auto temp = file;
    temp += ".new";
    if (platform::write_file_durable(temp, w.out) && platform::move_file_replace(temp, file)) return true;
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return false;
}

bool Tper::load(const std::filesystem::path& file, std::string* error) {
    std::string wrong;
    // Nothing it reads may end the program: a refusal instead.
    try {
        wrong = load_file(file);
    } catch (const std::exception& e) {
        wrong = std::string("cannot be loaded (") + e.what() + ")";
    }
    if (wrong.empty()) return true;
    if (error) *error = fmt::format("{}: {}", file.string(), wrong);
    return false;
}

std::string Tper::load_file(const std::filesystem::path& file) {
    std::string wrong;
    auto bytes = read_state_file(file, MAX_STATE_FILE_SIZE, wrong);
    if (!bytes) return wrong;
    const std::string& in = *bytes;
    std::uint64_t max_mbr_table_size;
    {
        std::lock_guard lock(mutex_);
        max_mbr_table_size = state_.mbr_table_size;
    }
    int layout = 0;
    for (auto [magic, n] : {std::pair{MAGIC_1, 1}, std::pair{MAGIC_2, 2}, std::pair{MAGIC, 3}})
        if (in.compare(0, std::char_traits<char>::length(magic), magic) == 0) layout = n;
    if (!layout) return "not a state file of an emulated drive";
    Reader r{in, sizeof MAGIC - 1};
    TperState s;
    s.msid = r.pin("the MSID");
    s.psid = r.pin("the PSID");
    s.sid_pin = r.pin("SID's PIN");
    s.admin1_pin = r.pin("Admin1's PIN");
    s.locking_sp_active = r.flag("the Locking SP's state");
    s.read_lock_enabled = r.flag("the global range's ReadLockEnabled");
    s.write_lock_enabled = r.flag("the global range's WriteLockEnabled");
    s.read_locked = r.flag("the global range's ReadLocked");
    s.write_locked = r.flag("the global range's WriteLocked");
    s.lock_on_reset = r.resets("the global range's LockOnReset");
    s.mbr_enable = r.flag("MBRControl's Enable");
    s.mbr_done = r.flag("MBRControl's Done");
    s.mbr_done_on_reset = r.resets("MBRControl's DoneOnReset");
    s.mbr_table_size = r.u64("the MBR table's size");
    if (r.ok() && (s.mbr_table_size == 0 || s.mbr_table_size % MBR_BLOCK_SIZE))
        r.fail(fmt::format("the MBR table's size {} is not a whole number of {}-byte blocks", s.mbr_table_size,
                           MBR_BLOCK_SIZE));
    if (r.ok() && s.mbr_table_size > max_mbr_table_size)
        r.fail(fmt::format("the MBR table's size {} is more than this drive's {}", s.mbr_table_size,
                           max_mbr_table_size));
    s.mbr = r.blocks("shadow MBR", MBR_BLOCK_SIZE, s.mbr_table_size);
    if (layout == 1) {
        // User data of 512-byte sectors; the LBA of each is its block index.
        s.user_data = sectors_to_blocks(r.blocks("user data sector", SECTOR_SIZE, UINT64_MAX), s.global_range_key);
    } else {
        s.user_data = r.data();
        s.admin1_enabled = r.flag("Admin1's Enabled");
        for (std::size_t i = 0; i < s.admins.size(); ++i) s.admins[i] = r.authority("Admin" + std::to_string(i + 2));
        for (std::size_t i = 0; i < s.users.size(); ++i) s.users[i] = r.authority("User" + std::to_string(i + 1));
        s.global_range_key = r.u64("the global range's key");
        for (std::size_t i = 0; i < s.ranges.size(); ++i) s.ranges[i] = r.range("Range" + std::to_string(i + 1));
        s.next_key = r.u64("the next media key");
        std::uint64_t aces = r.u64("the ACE count");
        for (std::uint64_t i = 0; r.ok() && i < aces; ++i) {
            std::uint64_t ace = r.u64("an ACE's UID");
            s.aces[ace] = r.list("an ACE's BooleanExpr");
        }
        s.programmatic_reset_enable = r.flag("TPerInfo's ProgrammaticResetEnable");
    }
    // Files from before the DataStore have it zeroed.
    if (layout == 3) s.datastore = r.blocks("DataStore", DATASTORE_BLOCK_SIZE, DATASTORE_SIZE);
    if (r.ok() && r.pos != in.size()) r.fail(fmt::format("{} bytes follow its last field", in.size() - r.pos));
    if (r.ok()) r.error = state_problem(s);
    if (!r.ok()) return r.error;
    std::lock_guard lock(mutex_);
    state_ = std::move(s);
    power_on();  // loading is a power-on
    return {};
}

}  // namespace kv::emu
