// The TPer's persistent state in one binary file per drive: a magic line,
// then the fields in a fixed order; the MBR table and user data as sparse
// (index, block) pairs.
#include <fstream>
#include <iterator>

#include "platform/emu/tper/tper.hpp"

namespace kv::emu {

namespace {

constexpr char MAGIC[] = "kelvaret-emu tper state 1\n";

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
};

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
        w.blocks(s.user_data);
    }
    auto temp = file;
    temp += ".new";
    return platform::write_file_durable(temp, w.out) && platform::move_file_replace(temp, file);
}

bool Tper::load(const std::filesystem::path& file) {
    std::ifstream f(file, std::ios::binary);
    if (!f) return false;
    std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (in.compare(0, sizeof MAGIC - 1, MAGIC) != 0) return false;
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
    s.user_data = r.blocks();
    if (!r.ok || r.pos != in.size()) return false;
    std::lock_guard lock(mutex_);
    state_ = std::move(s);
    power_on();  // loading is a power-on
    return true;
}

}  // namespace kv::emu
