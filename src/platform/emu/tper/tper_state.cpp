// The TPer's persistent state in one binary file per drive: a magic line,
// then the fields in a fixed order; the MBR table and user data as sparse
// (index, block) pairs. Files of the first layout (global range and Admin1
// only) still load.
#include <fstream>
#include <iterator>

#include "platform/emu/tper/tper.hpp"

namespace kv::emu {

namespace {

constexpr char MAGIC_1[] = "kelvaret-emu tper state 1\n";
constexpr char MAGIC[] = "kelvaret-emu tper state 2\n";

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

struct Reader {
    const std::string& in;
    std::size_t pos = 0;
    bool ok = true;
    std::uint64_t u64() {
        if (pos + 8 > in.size()) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= std::uint64_t(std::uint8_t(in[pos + i])) << (8 * i);
        pos += 8;
        return v;
    }
    std::vector<std::uint8_t> bytes() {
        std::uint64_t n = u64();
        if (!ok || n > in.size() - pos) {
            ok = false;
            return {};
        }
        std::vector<std::uint8_t> b(in.begin() + std::ptrdiff_t(pos), in.begin() + std::ptrdiff_t(pos + n));
        pos += n;
        return b;
    }
    std::vector<std::uint64_t> list() {
        std::uint64_t n = u64();
        std::vector<std::uint64_t> l;
        for (std::uint64_t i = 0; ok && i < n; ++i) l.push_back(u64());
        return l;
    }
    std::map<std::uint64_t, std::vector<std::uint8_t>> blocks() {
        std::uint64_t n = u64();
        std::map<std::uint64_t, std::vector<std::uint8_t>> m;
        for (std::uint64_t i = 0; ok && i < n; ++i) {
            std::uint64_t k = u64();
            m[k] = bytes();
        }
        return m;
    }
    std::map<std::uint64_t, DataBlock> data() {
        std::uint64_t n = u64();
        std::map<std::uint64_t, DataBlock> m;
        for (std::uint64_t i = 0; ok && i < n; ++i) {
            std::uint64_t k = u64();
            DataBlock& b = m[k];
            b.bytes = bytes();
            for (auto& key : b.keys) key = u64();
            if (b.bytes.size() != DATA_BLOCK_SECTORS * SECTOR_SIZE) ok = false;
        }
        return m;
    }
    LockingAuthority authority() {
        LockingAuthority a;
        a.pin = bytes();
        a.enabled = u64();
        return a;
    }
    LockingRange range() {
        LockingRange r;
        r.start = u64();
        r.length = u64();
        r.read_lock_enabled = u64();
        r.write_lock_enabled = u64();
        r.read_locked = u64();
        r.write_locked = u64();
        r.lock_on_reset = list();
        r.key = u64();
        return r;
    }
};

// User data of the first layout: 512-byte sectors by LBA, all under the global range's key.
std::map<std::uint64_t, DataBlock> sectors_to_blocks(const std::map<std::uint64_t, std::vector<std::uint8_t>>& sectors,
                                                     std::uint64_t key, bool& ok) {
    std::map<std::uint64_t, DataBlock> m;
    for (const auto& [lba, sector] : sectors) {
        if (sector.size() != SECTOR_SIZE) ok = false;
        if (!ok) break;
        DataBlock& b = m[lba / DATA_BLOCK_SECTORS];
        if (b.bytes.empty()) b.bytes.assign(DATA_BLOCK_SECTORS * SECTOR_SIZE, 0);
        std::copy(sector.begin(), sector.end(), b.bytes.begin() + std::ptrdiff_t(lba % DATA_BLOCK_SECTORS * SECTOR_SIZE));
        b.keys[lba % DATA_BLOCK_SECTORS] = key;
    }
    return m;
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
    }
    auto temp = file;
    temp += ".new";
    return platform::write_file_durable(temp, w.out) && platform::move_file_replace(temp, file);
}

bool Tper::load(const std::filesystem::path& file) {
    std::ifstream f(file, std::ios::binary);
    if (!f) return false;
    std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const bool first_layout = in.compare(0, sizeof MAGIC_1 - 1, MAGIC_1) == 0;
    if (!first_layout && in.compare(0, sizeof MAGIC - 1, MAGIC) != 0) return false;
    Reader r{in, sizeof MAGIC - 1};
    TperState s;
    s.msid = r.bytes();
    s.psid = r.bytes();
    s.sid_pin = r.bytes();
    s.admin1_pin = r.bytes();
    s.locking_sp_active = r.u64();
    s.read_lock_enabled = r.u64();
    s.write_lock_enabled = r.u64();
    s.read_locked = r.u64();
    s.write_locked = r.u64();
    s.lock_on_reset = r.list();
    s.mbr_enable = r.u64();
    s.mbr_done = r.u64();
    s.mbr_done_on_reset = r.list();
    s.mbr_table_size = r.u64();
    s.mbr = r.blocks();
    if (first_layout) {
        s.user_data = sectors_to_blocks(r.blocks(), s.global_range_key, r.ok);
    } else {
        s.user_data = r.data();
        s.admin1_enabled = r.u64();
        for (auto& a : s.admins) a = r.authority();
        for (auto& a : s.users) a = r.authority();
        s.global_range_key = r.u64();
        for (auto& range : s.ranges) range = r.range();
        s.next_key = r.u64();
        std::uint64_t aces = r.u64();
        for (std::uint64_t i = 0; r.ok && i < aces; ++i) {
            std::uint64_t ace = r.u64();
            s.aces[ace] = r.list();
        }
        s.programmatic_reset_enable = r.u64();
    }
    if (!r.ok || r.pos != in.size()) return false;
    std::lock_guard lock(mutex_);
    state_ = std::move(s);
    power_on();  // loading is a power-on
    return true;
}

}  // namespace kv::emu
