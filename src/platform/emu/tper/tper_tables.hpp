// Helpers shared by the emulated TPer's source files: big-endian fields,
// method parameters, table cells, the ranges and authorities of the Locking
// SP as one view, and block copies into the sparse MBR table and user data.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/emu/tper/tper.hpp"

namespace kv::emu::tper_detail {

using tper::Encoder;
using tper::Value;

inline void put_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}
inline void put_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (56 - 8 * i));
}
inline std::uint16_t get_be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t get_be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

inline bool contains(const std::vector<std::uint64_t>& v, std::uint64_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// A named parameter of a method's parameter list.
inline const Value* find_named(const std::vector<Value>& params, std::uint64_t name) {
    for (const auto& p : params)
        if (p.is_name() && p.items[0].number() == name) return &p.items[1];
    return nullptr;
}

// A column's value as a Get returns it.
struct Cell {
    enum class Kind { Uint, Bytes, List, Encoded } kind = Kind::Uint;
    std::uint64_t u = 0;
    std::vector<std::uint8_t> b;
    std::vector<std::uint64_t> list;
    bool secret = false;  // a PIN: never readable
    static Cell num(std::uint64_t v) { Cell c; c.u = v; return c; }
    static Cell bytes(std::vector<std::uint8_t> v, bool secret = false) {
        Cell c;
        c.kind = Kind::Bytes;
        c.b = std::move(v);
        c.secret = secret;
        return c;
    }
    static Cell text(const char* s) {
        return bytes(std::vector<std::uint8_t>(s, s + std::char_traits<char>::length(s)));
    }
    static Cell uid_of(std::uint64_t v) {
        std::vector<std::uint8_t> b(8);
        put_be64(b.data(), v);
        return bytes(std::move(b));
    }
    static Cell of_list(std::vector<std::uint64_t> v) {
        Cell c;
        c.kind = Kind::List;
        c.list = std::move(v);
        return c;
    }
    // Tokens already encoded (a list of named values).
    static Cell encoded(std::vector<std::uint8_t> tokens) {
        Cell c;
        c.kind = Kind::Encoded;
        c.b = std::move(tokens);
        return c;
    }
    void encode(Encoder& e) const {
        if (kind == Kind::Uint) e.uint(u);
        else if (kind == Kind::Bytes) e.bytes(b);
        else if (kind == Kind::Encoded) for (auto t : b) e.token(t);
        else {
            e.start_list();
            for (auto x : list) e.uint(x);
            e.end_list();
        }
    }
};

inline std::optional<bool> as_bool(const Value& v) {
    auto n = v.number();
    if (!n || *n > 1) return std::nullopt;
    return *n == 1;
}

inline std::optional<std::vector<std::uint64_t>> as_uint_list(const Value& v) {
    if (!v.is_list()) return std::nullopt;
    std::vector<std::uint64_t> out;
    for (const auto& x : v.items) {
        auto n = x.number();
        if (!n || *n > 3) return std::nullopt;  // reset types 0-3
        out.push_back(*n);
    }
    return out;
}


// A Get's cellblock: rows for a byte table, columns for an object.
struct CellBlock {
    std::optional<std::uint64_t> start_row, end_row, start_col, end_col;
};

// A cellblock's startRow, endRow, startColumn and endColumn.
inline std::optional<CellBlock> parse_cellblock(const std::vector<Value>& params) {
    CellBlock c;
    if (params.empty()) return c;
    if (!params[0].is_list()) return std::nullopt;
    for (const auto& item : params[0].items) {
        if (!item.is_name()) return std::nullopt;
        auto name = item.items[0].number();
        auto v = item.items[1].number();
        if (!name || !v) return std::nullopt;
        if (*name == 1) c.start_row = v;
        else if (*name == 2) c.end_row = v;
        else if (*name == 3) c.start_col = v;
        else if (*name == 4) c.end_col = v;
        else return std::nullopt;
    }
    return c;
}

// The row's columns that the cellblock asks for, inside first..last and the
// allowed column spans when given; PINs never.
inline std::vector<std::uint8_t> encode_row(const std::map<std::uint64_t, Cell>& row, const CellBlock& c,
                                     std::uint64_t first_allowed, std::uint64_t last_allowed,
                                     const std::vector<std::pair<std::uint64_t, std::uint64_t>>* allowed) {
    Encoder e;
    e.start_list();
    for (const auto& [col, cell] : row) {
        if (c.start_col && col < *c.start_col) continue;
        if (c.end_col && col > *c.end_col) continue;
        if (col < first_allowed || col > last_allowed || cell.secret) continue;
        if (allowed && std::none_of(allowed->begin(), allowed->end(),
                                    [col = col](const auto& r) { return col >= r.first && col <= r.second; }))
            continue;
        e.start_name().uint(col);
        cell.encode(e);
        e.end_name();
    }
    e.end_list();
    return e.take();
}

// A C_PIN row: UID, Name, PIN (secret unless readable), TryLimit, Tries, Persistence.
inline std::map<std::uint64_t, Cell> pin_row(std::uint64_t row, const std::string& name,
                                             const std::vector<std::uint8_t>& pin, std::uint64_t authority,
                                             bool readable, std::uint32_t try_limit,
                                             const std::map<std::uint64_t, std::uint32_t>& tries) {
    auto t = tries.find(authority);
    std::map<std::uint64_t, Cell> m;
    m[0] = Cell::uid_of(row);
    m[1] = Cell::bytes(std::vector<std::uint8_t>(name.begin(), name.end()));
    m[3] = Cell::bytes(pin, !readable);
    m[5] = Cell::num(readable ? 0 : try_limit);
    m[6] = Cell::num(t == tries.end() ? 0 : t->second);
    m[7] = Cell::num(0);
    return m;
}

// A copy of the state without its byte tables and user data, for checking a
// Set before committing it with commit_tables.
inline TperState tables_of(TperState& s) {
    auto mbr = std::exchange(s.mbr, {});
    auto datastore = std::exchange(s.datastore, {});
    auto data = std::exchange(s.user_data, {});
    TperState copy = s;
    s.mbr = std::move(mbr);
    s.datastore = std::move(datastore);
    s.user_data = std::move(data);
    return copy;
}
inline void commit_tables(TperState& s, TperState&& next) {
    next.mbr = std::move(s.mbr);
    next.datastore = std::move(s.datastore);
    next.user_data = std::move(s.user_data);
    s = std::move(next);
}

// The global range (index 0) and Range1-8 (1-8) as one list.
using RangeList = std::array<LockingRange, LOCKING_RANGES + 1>;

inline RangeList all_ranges(const TperState& s) {
    RangeList r;
    r[0].read_lock_enabled = s.read_lock_enabled;
    r[0].write_lock_enabled = s.write_lock_enabled;
    r[0].read_locked = s.read_locked;
    r[0].write_locked = s.write_locked;
    r[0].lock_on_reset = s.lock_on_reset;
    r[0].key = s.global_range_key;
    std::copy(s.ranges.begin(), s.ranges.end(), r.begin() + 1);
    return r;
}

inline void store_ranges(TperState& s, const RangeList& r) {
    s.read_lock_enabled = r[0].read_lock_enabled;
    s.write_lock_enabled = r[0].write_lock_enabled;
    s.read_locked = r[0].read_locked;
    s.write_locked = r[0].write_locked;
    s.lock_on_reset = r[0].lock_on_reset;
    s.global_range_key = r[0].key;
    std::copy(r.begin() + 1, r.end(), s.ranges.begin());
}

// Range1-8 as the Locking SP lets them be: aligned, not wrapping past 2^64
// (reads and writes walk a range up to its end), no two overlapping. Empty
// when they are; else what is wrong.
inline std::string ranges_problem(const RangeList& r) {
    for (std::size_t i = 1; i < r.size(); ++i) {
        const auto& a = r[i];
        if (a.start % ALIGNMENT_GRANULARITY || a.length % ALIGNMENT_GRANULARITY)
            return "Range" + std::to_string(i) + " is not aligned to " + std::to_string(ALIGNMENT_GRANULARITY) +
                   " sectors";
        if (a.length && a.start + a.length < a.start) return "Range" + std::to_string(i) + " wraps past 2^64";
    }
    for (std::size_t i = 1; i < r.size(); ++i) {
        const auto& a = r[i];
        for (std::size_t j = i + 1; j < r.size(); ++j) {
            const auto& b = r[j];
            if (a.length && b.length && a.start < b.start + b.length && b.start < a.start + a.length)
                return "Range" + std::to_string(i) + " overlaps Range" + std::to_string(j);
        }
    }
    return {};
}

// Whether the Locking SP has this ACE and `expr` is a well-formed postfix
// BooleanExpr over its authorities (locking_sp.cpp).
bool ace_setting_valid(std::uint64_t ace, const std::vector<std::uint64_t>& expr);

// The range that holds `lba` and the first LBA past the run it holds from
// there; Range1-8 take precedence over the global range.
inline std::size_t range_at(const RangeList& r, std::uint64_t lba, std::uint64_t& run_end) {
    run_end = UINT64_MAX;
    for (std::size_t i = 1; i < r.size(); ++i) {
        if (r[i].length == 0) continue;
        if (lba >= r[i].start && lba - r[i].start < r[i].length) {
            run_end = r[i].start + r[i].length;
            return i;
        }
        if (r[i].start > lba) run_end = std::min(run_end, r[i].start);
    }
    return 0;
}

// An authority of the Locking SP with a PIN (AdminN, UserN), for reading
// (State = const TperState) or changing it.
template <class State>
struct AuthorityRef {
    decltype(&std::declval<State&>().admin1_pin) pin = nullptr;
    decltype(&std::declval<State&>().admin1_enabled) enabled = nullptr;
};
template <class State>
std::optional<AuthorityRef<State>> locking_authority(State& s, std::uint64_t authority) {
    if (authority == tper_uid::ADMIN1) return AuthorityRef<State>{&s.admin1_pin, &s.admin1_enabled};
    if (authority > tper_uid::ADMIN1 && authority < tper_uid::ADMIN1 + LOCKING_ADMINS) {
        auto& a = s.admins[authority - tper_uid::ADMIN1 - 1];
        return AuthorityRef<State>{&a.pin, &a.enabled};
    }
    if (authority >= tper_uid::USER1 && authority < tper_uid::USER1 + LOCKING_USERS) {
        auto& a = s.users[authority - tper_uid::USER1];
        return AuthorityRef<State>{&a.pin, &a.enabled};
    }
    return std::nullopt;
}
inline bool is_admin(std::uint64_t a) { return a >= tper_uid::ADMIN1 && a < tper_uid::ADMIN1 + LOCKING_ADMINS; }
inline bool is_user(std::uint64_t a) { return a >= tper_uid::USER1 && a < tper_uid::USER1 + LOCKING_USERS; }

// Copies between a flat buffer and sparse fixed-size blocks, one block at a time.
inline void copy_from_blocks(const std::map<std::uint64_t, std::vector<std::uint8_t>>& blocks, std::size_t block_size,
                             std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    auto it = blocks.lower_bound(offset / block_size);
    while (n > 0) {
        std::uint64_t index = offset / block_size;
        std::size_t in = std::size_t(offset % block_size), take = std::min(n, block_size - in);
        while (it != blocks.end() && it->first < index) ++it;
        if (it != blocks.end() && it->first == index) std::memcpy(dst, it->second.data() + in, take);
        else std::memset(dst, 0, take);
        dst += take;
        offset += take;
        n -= take;
    }
}
inline void copy_to_blocks(std::map<std::uint64_t, std::vector<std::uint8_t>>& blocks, std::size_t block_size,
                           std::uint64_t offset, const std::uint8_t* src, std::size_t n) {
    // One tree walk for the whole run; the blocks after it follow in order.
    auto it = blocks.lower_bound(offset / block_size);
    while (n > 0) {
        std::uint64_t index = offset / block_size;
        std::size_t in = std::size_t(offset % block_size), take = std::min(n, block_size - in);
        while (it != blocks.end() && it->first < index) ++it;
        if (it == blocks.end() || it->first != index) it = blocks.emplace_hint(it, index, std::vector<std::uint8_t>{});
        auto& block = it->second;
        if (block.empty() && take == block_size) {
            block.assign(src, src + take);  // a whole new block needs no zeros first
        } else {
            if (block.empty()) block.assign(block_size, 0);
            std::memcpy(block.data() + in, src, take);
        }
        src += take;
        offset += take;
        n -= take;
    }
}

// What a sector written under one media key reads as under another.
inline void scramble_sector(std::uint8_t* p, std::uint64_t written_key, std::uint64_t read_key, std::uint64_t lba) {
    std::uint64_t x = (written_key * 0x9E3779B97F4A7C15ull) ^ (read_key * 0xC2B2AE3D27D4EB4Full) ^ lba;
    for (std::size_t i = 0; i < SECTOR_SIZE; i += 8) {
        x += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= z;
        std::memcpy(p + i, &w, 8);
    }
}

}  // namespace kv::emu::tper_detail
