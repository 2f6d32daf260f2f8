// The Locking SP as the Opal SSC presets it: the Admins and Users authorities
// with their C_PINs, the ACE table, LockingInfo, the global range and
// Range1-8 with their K_AES_256 keys, MBRControl, the MBR and DataStore byte
// tables and their rows in the Table table. Every method is checked against
// the ACL of its object: an object or method the SP does not have has no ACL,
// and so is NOT_AUTHORIZED like a failed ACE.
#include <algorithm>

#include "platform/emu/tper/tper.hpp"
#include "platform/emu/tper/tper_tables.hpp"

namespace kv::emu {

using tper::Encoder;
using tper::Value;
namespace uid = tper_uid;
namespace st = tper_status;
using namespace tper_detail;

namespace {

constexpr std::uint64_t ACE_ANYBODY = 0x0000000800000001;
constexpr std::uint64_t ACE_ADMIN = 0x0000000800000002;
constexpr std::uint64_t ACE_ACE_GET_ALL = 0x0000000800038000;
constexpr std::uint64_t ACE_ACE_SET_BOOLEAN_EXPRESSION = 0x0000000800038001;
constexpr std::uint64_t ACE_AUTHORITY_GET_ALL = 0x0000000800039000;
constexpr std::uint64_t ACE_AUTHORITY_SET_ENABLED = 0x0000000800039001;
constexpr std::uint64_t ACE_C_PIN_ADMINS_GET_ALL_NOPIN = 0x000000080003A000;
constexpr std::uint64_t ACE_C_PIN_ADMINS_SET_PIN = 0x000000080003A001;
constexpr std::uint64_t ACE_C_PIN_USER_SET_PIN = 0x000000080003A800;  // + N
constexpr std::uint64_t ACE_K_AES_256_GEN_KEY = 0x000000080003B800;   // + range, 0 the global range
constexpr std::uint64_t ACE_K_AES_MODE = 0x000000080003BFFF;
constexpr std::uint64_t ACE_LOCKING_GET_RANGE_START_TO_ACTIVE_KEY = 0x000000080003D000;  // + range
constexpr std::uint64_t ACE_LOCKING_SET_RD_LOCKED = 0x000000080003E000;                  // + range
constexpr std::uint64_t ACE_LOCKING_SET_WR_LOCKED = 0x000000080003E800;                  // + range
constexpr std::uint64_t ACE_LOCKING_ADMINS_RANGE_START_TO_LOR = 0x000000080003F000;
constexpr std::uint64_t ACE_MBR_CONTROL_ADMINS_SET = 0x000000080003F800;
constexpr std::uint64_t ACE_MBR_CONTROL_SET_DONE_TO_DOR = 0x000000080003F801;

// Names of an ACE's BooleanExpr elements (half UIDs) and the boolean_ACE values.
constexpr std::uint64_t HALF_UID_AUTHORITY_OBJECT_REF = 0x00000C05;
constexpr std::uint64_t HALF_UID_BOOLEAN_ACE = 0x0000040E;
constexpr std::uint64_t BOOLEAN_AND = 0, BOOLEAN_OR = 1, BOOLEAN_NOT = 2;

constexpr std::uint64_t MODE_MEDIA_ENCRYPTION = 23;
constexpr std::uint64_t KEEP_GLOBAL_RANGE_KEY = 0x060000;
constexpr std::uint64_t RESET_PROGRAMMATIC = 3;
constexpr std::uint64_t LOCKING_LAST_COLUMN = 0x13;  // the Locking table's columns run to here
constexpr std::uint64_t C_PIN_ADMINS = uid::C_PIN_ADMIN1 - 1;
constexpr std::uint64_t C_PIN_USERS = uid::C_PIN_USER1 - 1;

// Range index (0 the global range) of a Locking table row, of a K_AES_256 row.
std::optional<std::size_t> range_of_row(std::uint64_t row) {
    if (row == uid::LOCKING_GLOBAL_RANGE) return 0;
    if (row >= uid::LOCKING_RANGE1 && row < uid::LOCKING_RANGE1 + LOCKING_RANGES)
        return std::size_t(row - uid::LOCKING_RANGE1 + 1);
    return std::nullopt;
}
std::optional<std::size_t> range_of_key(std::uint64_t row) {
    if (row == uid::K_AES_256_GLOBAL_RANGE) return 0;
    if (row >= uid::K_AES_256_RANGE1 && row < uid::K_AES_256_RANGE1 + LOCKING_RANGES)
        return std::size_t(row - uid::K_AES_256_RANGE1 + 1);
    return std::nullopt;
}
std::uint64_t key_row(std::size_t i) { return i == 0 ? uid::K_AES_256_GLOBAL_RANGE : uid::K_AES_256_RANGE1 + i - 1; }

bool is_authority_row(std::uint64_t row) {
    return row == uid::ANYBODY || row == uid::ADMINS || row == uid::USERS || is_admin(row) || is_user(row);
}
bool is_admin_pin(std::uint64_t row) { return row > C_PIN_ADMINS && row <= C_PIN_ADMINS + LOCKING_ADMINS; }
bool is_user_pin(std::uint64_t row) { return row > C_PIN_USERS && row <= C_PIN_USERS + LOCKING_USERS; }

bool ace_exists(std::uint64_t ace) {
    auto in = [ace](std::uint64_t first, std::uint64_t count) { return ace >= first && ace < first + count; };
    return ace == ACE_ANYBODY || ace == ACE_ADMIN || ace == ACE_ACE_GET_ALL || ace == ACE_ACE_SET_BOOLEAN_EXPRESSION ||
           ace == ACE_AUTHORITY_GET_ALL || ace == ACE_AUTHORITY_SET_ENABLED || ace == ACE_C_PIN_ADMINS_GET_ALL_NOPIN ||
           ace == ACE_C_PIN_ADMINS_SET_PIN || in(ACE_C_PIN_USER_SET_PIN + 1, LOCKING_USERS) ||
           in(ACE_K_AES_256_GEN_KEY, LOCKING_RANGES + 1) || ace == ACE_K_AES_MODE ||
           in(ACE_LOCKING_GET_RANGE_START_TO_ACTIVE_KEY, LOCKING_RANGES + 1) ||
           in(ACE_LOCKING_SET_RD_LOCKED, LOCKING_RANGES + 1) || in(ACE_LOCKING_SET_WR_LOCKED, LOCKING_RANGES + 1) ||
           ace == ACE_LOCKING_ADMINS_RANGE_START_TO_LOR || ace == ACE_MBR_CONTROL_ADMINS_SET ||
           ace == ACE_MBR_CONTROL_SET_DONE_TO_DOR || ace == uid::ACE_DATASTORE_GET_ALL ||
           ace == uid::ACE_DATASTORE_SET_ALL;
}

// The preset BooleanExpr of an ACE, in postfix order.
std::vector<std::uint64_t> preset_expression(std::uint64_t ace) {
    if (ace == ACE_ANYBODY || ace == ACE_K_AES_MODE) return {uid::ANYBODY};
    if (ace > ACE_C_PIN_USER_SET_PIN && ace <= ACE_C_PIN_USER_SET_PIN + LOCKING_USERS)
        return {uid::ADMINS, uid::USERS + (ace - ACE_C_PIN_USER_SET_PIN), BOOLEAN_OR};
    return {uid::ADMINS};
}

// One entry of an object's ACL for a method: the ACE and the columns it opens.
struct Grant {
    std::uint64_t ace;
    std::uint64_t first = 0, last = UINT64_MAX;
};

std::vector<Grant> acl(std::uint64_t object, std::uint64_t method) {
    const bool get = method == uid::GET, set = method == uid::SET;
    if (object == uid::THIS_SP && method == uid::REVERT_SP) return {{ACE_ADMIN}};
    if (object == uid::LOCKING_INFO && get) return {{ACE_ANYBODY}};
    if (auto r = range_of_row(object)) {
        if (get) return {{ACE_ANYBODY, 0, 2}, {ACE_LOCKING_GET_RANGE_START_TO_ACTIVE_KEY + *r, 3, 10}};
        if (set)
            return {{ACE_LOCKING_ADMINS_RANGE_START_TO_LOR, 3, 9}, {ACE_LOCKING_SET_RD_LOCKED + *r, 7, 7},
                    {ACE_LOCKING_SET_WR_LOCKED + *r, 8, 8}};
    }
    if (auto r = range_of_key(object)) {
        if (method == uid::GEN_KEY) return {{ACE_K_AES_256_GEN_KEY + *r}};
        if (get) return {{ACE_K_AES_MODE, 0, 4}};
    }
    if (object == uid::MBR_CONTROL) {
        if (get) return {{ACE_ANYBODY}};
        if (set) return {{ACE_MBR_CONTROL_ADMINS_SET, 1, 3}, {ACE_MBR_CONTROL_SET_DONE_TO_DOR, 2, 3}};
    }
    if (object == uid::MBR_TABLE) {
        if (get) return {{ACE_ANYBODY}};
        if (set) return {{ACE_ADMIN}};
    }
    if (object == uid::DATASTORE) {
        if (get) return {{uid::ACE_DATASTORE_GET_ALL}};
        if (set) return {{uid::ACE_DATASTORE_SET_ALL}};
    }
    if ((object == uid::TABLE_MBR || object == uid::TABLE_DATASTORE) && get) return {{ACE_ANYBODY}};
    if (is_authority_row(object)) {
        if (get) return {{ACE_ANYBODY, 0, 2}, {ACE_AUTHORITY_GET_ALL}};
        if (set && (is_admin(object) || is_user(object))) return {{ACE_AUTHORITY_SET_ENABLED, 5, 5}};
    }
    if (is_admin_pin(object) || is_user_pin(object)) {
        if (get) return {{ACE_C_PIN_ADMINS_GET_ALL_NOPIN}};
        if (set) return {{is_admin_pin(object) ? ACE_C_PIN_ADMINS_SET_PIN : ACE_C_PIN_USER_SET_PIN + (object - C_PIN_USERS), 3, 3}};
    }
    if (ace_exists(object)) {
        if (get) return {{ACE_ACE_GET_ALL}};
        if (set) return {{ACE_ACE_SET_BOOLEAN_EXPRESSION, 3, 3}};
    }
    return {};
}

std::string authority_name(std::uint64_t a) {
    if (a == uid::ANYBODY) return "Anybody";
    if (a == uid::ADMINS) return "Admins";
    if (a == uid::USERS) return "Users";
    if (is_admin(a)) return "Admin" + std::to_string(a - uid::ADMINS);
    return "User" + std::to_string(a - uid::USERS);
}

// An ACE's BooleanExpr as the Set method carries it; nullopt when it is not a
// well-formed postfix expression over the SP's authorities.
std::optional<std::vector<std::uint64_t>> parse_expression(const Value& v) {
    if (!v.is_list()) return std::nullopt;
    std::vector<std::uint64_t> out;
    int depth = 0;
    for (const auto& e : v.items) {
        if (!e.is_name()) return std::nullopt;
        auto name = e.items[0].number();
        if (name == HALF_UID_AUTHORITY_OBJECT_REF) {
            auto a = e.items[1].uid();
            if (!a || !is_authority_row(*a)) return std::nullopt;
            out.push_back(*a);
            ++depth;
        } else if (name == HALF_UID_BOOLEAN_ACE) {
            auto op = e.items[1].number();
            if (!op || *op > BOOLEAN_NOT) return std::nullopt;
            if (*op == BOOLEAN_NOT ? depth < 1 : depth < 2) return std::nullopt;
            if (*op != BOOLEAN_NOT) --depth;
            out.push_back(*op);
        } else {
            return std::nullopt;
        }
    }
    if (depth != 1) return std::nullopt;
    return out;
}

std::vector<std::uint8_t> encode_expression(const std::vector<std::uint64_t>& expr) {
    Encoder e;
    e.start_list();
    for (auto x : expr) {
        bool op = x <= BOOLEAN_NOT;
        std::uint8_t half[4];
        put_be32(half, std::uint32_t(op ? HALF_UID_BOOLEAN_ACE : HALF_UID_AUTHORITY_OBJECT_REF));
        e.start_name().bytes(half);
        if (op) e.uint(x);
        else e.uid(x);
        e.end_name();
    }
    e.end_list();
    return e.take();
}

}  // namespace

bool tper_detail::ace_setting_valid(std::uint64_t ace, const std::vector<std::uint64_t>& expr) {
    if (!ace_exists(ace)) return false;
    int depth = 0;
    for (auto x : expr) {
        if (x > BOOLEAN_NOT) {
            if (!is_authority_row(x)) return false;
            ++depth;
        } else if (x == BOOLEAN_NOT) {
            if (depth < 1) return false;
        } else {
            if (depth < 2) return false;
            --depth;
        }
    }
    return depth == 1;
}

bool Tper::authority_enabled(std::uint64_t authority) const {
    auto a = locking_authority(state_, authority);
    return a && *a->enabled;
}

bool Tper::ace_allows(std::uint64_t ace, std::uint64_t authority) const {
    auto it = state_.aces.find(ace);
    const std::vector<std::uint64_t> expr = it != state_.aces.end() ? it->second : preset_expression(ace);
    auto matches = [&](std::uint64_t a) {
        if (a == uid::ANYBODY || a == authority) return true;
        if (a == uid::ADMINS) return is_admin(authority) && authority_enabled(authority);
        if (a == uid::USERS) return is_user(authority) && authority_enabled(authority);
        return false;
    };
    std::vector<bool> stack;
    for (auto x : expr) {
        if (x > BOOLEAN_NOT) {
            stack.push_back(matches(x));
            continue;
        }
        if (stack.empty()) return false;
        bool b = stack.back();
        if (x == BOOLEAN_NOT) {
            stack.back() = !b;
            continue;
        }
        stack.pop_back();
        if (stack.empty()) return false;
        stack.back() = x == BOOLEAN_AND ? (stack.back() && b) : (stack.back() || b);
    }
    return stack.size() == 1 && stack.back();
}

Tper::Reply Tper::locking_sp_call(Session& s, std::uint64_t invoking, std::uint64_t method,
                                  const std::vector<Value>& params) {
    const auto fail = [](std::uint8_t status) { return Reply{status, {}, false}; };
    const std::vector<Grant> grants = acl(invoking, method);
    if (std::none_of(grants.begin(), grants.end(), [&](const Grant& g) { return ace_allows(g.ace, s.authority); }))
        return fail(st::NOT_AUTHORIZED);
    if (method == uid::GET) return locking_get(s, invoking, params);
    if (!s.write) return fail(st::NOT_AUTHORIZED);
    if (method == uid::SET) return locking_set(s, invoking, params);
    if (method == uid::GEN_KEY) return gen_key(s, invoking);
    // RevertSP
    if (faults_.refuse_revert_sp) return fail(st::FAIL);
    bool keep = false;
    if (const Value* v = find_named(params, KEEP_GLOBAL_RANGE_KEY)) {
        auto b = as_bool(*v);
        if (!b) return fail(st::INVALID_PARAMETER);
        keep = *b;
    }
    // Keeping the key of a locked range would leave its data unreachable.
    if (keep && (effective_read_locked() || effective_write_locked())) return fail(st::FAIL);
    revert_locking_sp_state(keep);
    return Reply{st::SUCCESS, {}, true};
}

namespace {
// The Locking SP's rows as column maps, for Get.
std::optional<std::map<std::uint64_t, Cell>> locking_row(const TperState& s, std::uint64_t row, std::uint32_t try_limit,
                                                          const std::map<std::uint64_t, std::uint32_t>& tries) {
    std::map<std::uint64_t, Cell> m;
    m[0] = Cell::uid_of(row);
    if (row == uid::LOCKING_INFO) {
        m[1] = Cell::text("LockingInfo");
        m[2] = Cell::num(1);  // Version
        m[3] = Cell::num(1);  // EncryptSupport: media encryption
        m[4] = Cell::num(LOCKING_RANGES);
        m[5] = Cell::num(0);  // MaxReEncryptions
        m[6] = Cell::num(0);  // KeysAvailableCfg
        m[7] = Cell::num(1);  // AlignmentRequired
        m[8] = Cell::num(SECTOR_SIZE);
        m[9] = Cell::num(ALIGNMENT_GRANULARITY);
        m[10] = Cell::num(0);  // LowestAlignedLBA
        return m;
    }
    if (auto i = range_of_row(row)) {
        const LockingRange r = all_ranges(s)[*i];
        m[1] = Cell::text(*i == 0 ? "Locking_GlobalRange" : ("Locking_Range" + std::to_string(*i)).c_str());
        m[2] = Cell::text("");
        m[3] = Cell::num(r.start);
        m[4] = Cell::num(r.length);
        m[5] = Cell::num(r.read_lock_enabled);
        m[6] = Cell::num(r.write_lock_enabled);
        m[7] = Cell::num(r.read_locked);
        m[8] = Cell::num(r.write_locked);
        m[9] = Cell::of_list(r.lock_on_reset);
        m[10] = Cell::uid_of(key_row(*i));
        return m;
    }
    if (range_of_key(row)) {
        m[4] = Cell::num(MODE_MEDIA_ENCRYPTION);
        return m;
    }
    if (row == uid::TABLE_MBR || row == uid::TABLE_DATASTORE) {
        // What a host reads to learn a byte table's size: Rows counts its bytes.
        const bool mbr = row == uid::TABLE_MBR;
        m[1] = Cell::text(mbr ? "MBR" : "DataStore");
        m[4] = Cell::num(2);  // Kind: Byte
        m[7] = Cell::num(mbr ? s.mbr_table_size : DATASTORE_SIZE);
        m[13] = Cell::num(1);  // MandatoryWriteGranularity: any byte may be written
        m[14] = Cell::num(1);  // RecommendedAccessGranularity
        return m;
    }
    if (row == uid::MBR_CONTROL) {
        m[1] = Cell::num(s.mbr_enable);
        m[2] = Cell::num(s.mbr_done);
        m[3] = Cell::of_list(s.mbr_done_on_reset);
        return m;
    }
    if (is_authority_row(row)) {
        bool is_class = row == uid::ADMINS || row == uid::USERS;
        bool enabled = row == uid::ANYBODY || is_class;
        if (auto a = locking_authority(s, row)) enabled = *a->enabled;
        m[1] = Cell::text(authority_name(row).c_str());
        m[2] = Cell::text("");
        m[3] = Cell::num(is_class);
        m[4] = is_admin(row) ? Cell::uid_of(uid::ADMINS) : is_user(row) ? Cell::uid_of(uid::USERS) : Cell::text("");
        m[5] = Cell::num(enabled);
        m[6] = Cell::num(0);  // Secure
        m[9] = Cell::num(is_admin(row) || is_user(row) ? 1 : 0);  // Operation: Password
        if (is_admin(row)) m[10] = Cell::uid_of(C_PIN_ADMINS + (row - uid::ADMINS));
        if (is_user(row)) m[10] = Cell::uid_of(C_PIN_USERS + (row - uid::USERS));
        return m;
    }
    if (is_admin_pin(row) || is_user_pin(row)) {
        std::uint64_t authority = is_admin_pin(row) ? uid::ADMINS + (row - C_PIN_ADMINS) : uid::USERS + (row - C_PIN_USERS);
        auto a = locking_authority(s, authority);
        return pin_row(row, "C_PIN_" + authority_name(authority), *a->pin, authority, false, try_limit, tries);
    }
    if (ace_exists(row)) {
        auto it = s.aces.find(row);
        m[3] = Cell::encoded(encode_expression(it != s.aces.end() ? it->second : preset_expression(row)));
        return m;
    }
    return std::nullopt;
}
}  // namespace

// Get of a byte table (the MBR, the DataStore): the bytes from startRow to endRow.
Tper::Reply Tper::get_byte_table(std::uint64_t table, const std::vector<Value>& params) {
    const bool mbr = table == uid::MBR_TABLE;
    const auto& blocks = mbr ? state_.mbr : state_.datastore;
    const std::uint64_t size = mbr ? state_.mbr_table_size : DATASTORE_SIZE;
    auto cells = parse_cellblock(params);
    if (!cells) return Reply{st::INVALID_PARAMETER, {}, false};
    std::uint64_t first = cells->start_row.value_or(0), last = cells->end_row.value_or(size - 1);
    if (cells->start_col || cells->end_col || first > last || last >= size)
        return Reply{st::INVALID_PARAMETER, {}, false};
    std::uint64_t n = last - first + 1;
    if (n > properties_.max_ind_token_size) return Reply{st::RESPONSE_OVERFLOW, {}, false};
    if (mbr && faults_.mbr_read_limit) n = std::min<std::uint64_t>(n, *faults_.mbr_read_limit);
    Reply r;
    Encoder e(framed_results());
    copy_from_blocks(blocks, mbr ? MBR_BLOCK_SIZE : DATASTORE_BLOCK_SIZE, first, e.bytes_space(n), n);
    r.results = e.take();
    r.framed = true;
    return r;
}

Tper::Reply Tper::locking_get(Session& s, std::uint64_t invoking, const std::vector<Value>& params) {
    if (invoking == uid::MBR_TABLE || invoking == uid::DATASTORE) return get_byte_table(invoking, params);
    Reply r;
    auto cells = parse_cellblock(params);
    if (!cells) return Reply{st::INVALID_PARAMETER, {}, false};
    auto row = locking_row(state_, invoking, properties_.try_limit, tries_);
    if (!row) return Reply{st::NOT_AUTHORIZED, {}, false};
    // The columns asked for that the passing ACEs open; none of them: not authorized.
    const std::uint64_t first = cells->start_col.value_or(0), last = cells->end_col.value_or(UINT64_MAX);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> allowed;
    for (const Grant& g : acl(invoking, uid::GET))
        if (ace_allows(g.ace, s.authority) && g.first <= last && first <= g.last) allowed.emplace_back(g.first, g.last);
    if (allowed.empty()) return Reply{st::NOT_AUTHORIZED, {}, false};
    r.results = encode_row(*row, *cells, 0, UINT64_MAX, &allowed);
    return r;
}

// Set of a byte table: Values written from Where; a write past the end changes nothing.
Tper::Reply Tper::set_byte_table(std::uint64_t table, const std::vector<Value>& params) {
    const bool mbr = table == uid::MBR_TABLE;
    const std::uint64_t size = mbr ? state_.mbr_table_size : DATASTORE_SIZE;
    const Value* where = find_named(params, 0);
    const Value* values = find_named(params, 1);
    if (!where || !values || !where->number() || !values->is_bytes()) return Reply{st::INVALID_PARAMETER, {}, false};
    std::uint64_t at = *where->number();
    const auto& b = values->bytes;
    if (at > size || b.size() > size - at) return Reply{st::INVALID_PARAMETER, {}, false};
    if (mbr && faults_.refuse_mbr_write_from && at + b.size() > *faults_.refuse_mbr_write_from)
        return Reply{st::FAIL, {}, false};
    copy_to_blocks(mbr ? state_.mbr : state_.datastore, mbr ? MBR_BLOCK_SIZE : DATASTORE_BLOCK_SIZE, at, b.data(),
                   b.size());
    return {};
}

Tper::Reply Tper::locking_set(Session& s, std::uint64_t invoking, const std::vector<Value>& params) {
    const auto fail = [](std::uint8_t status) { return Reply{status, {}, false}; };
    if (invoking == uid::MBR_TABLE || invoking == uid::DATASTORE) return set_byte_table(invoking, params);
    const Value* values = find_named(params, 1);
    if (!values || !values->is_list()) return fail(st::INVALID_PARAMETER);
    const std::vector<Grant> grants = acl(invoking, uid::SET);
    auto column_allowed = [&](std::uint64_t col) {
        return std::any_of(grants.begin(), grants.end(), [&](const Grant& g) {
            return col >= g.first && col <= g.last && ace_allows(g.ace, s.authority);
        });
    };
    auto lock_on_reset_ok = [&](const std::vector<std::uint64_t>& l) {
        // Power cycles are emulated, and TPER_RESET where it is advertised.
        return std::all_of(l.begin(), l.end(), [&](std::uint64_t t) {
            return t == 0 || (t == RESET_PROGRAMMATIC && properties_.tper_reset);
        });
    };

    // Check every column first so that a refused Set changes nothing.
    TperState next = tables_of(state_);
    RangeList ranges = all_ranges(next);
    const auto range = range_of_row(invoking);
    for (const auto& c : values->items) {
        if (!c.is_name()) return fail(st::INVALID_PARAMETER);
        auto col = c.items[0].number();
        const Value& v = c.items[1];
        if (!col) return fail(st::INVALID_PARAMETER);
        const bool allowed = column_allowed(*col);
        if (range) {
            LockingRange& r = ranges[*range];
            if (*col > LOCKING_LAST_COLUMN) return fail(st::INVALID_PARAMETER);
            if (!allowed) return fail(st::NOT_AUTHORIZED);
            if (*col == 3 || *col == 4) {
                // The global range always spans the whole medium.
                auto n = v.number();
                if (*range == 0 || !n) return fail(st::INVALID_PARAMETER);
                (*col == 3 ? r.start : r.length) = *n;
            } else if (*col == 9) {
                if (faults_.refuse_lock_on_reset_set) return fail(*faults_.refuse_lock_on_reset_set);
                auto l = as_uint_list(v);
                if (!l || !lock_on_reset_ok(*l)) return fail(st::INVALID_PARAMETER);
                r.lock_on_reset = *l;
            } else {
                auto b = as_bool(v);
                if (!b) return fail(st::INVALID_PARAMETER);
                bool on = *b;
                if ((*col == 5 || *col == 6) && faults_.ignore_lock_enable) on = false;
                (*col == 5 ? r.read_lock_enabled
                 : *col == 6 ? r.write_lock_enabled
                 : *col == 7 ? r.read_locked
                             : r.write_locked) = on;
            }
        } else if (invoking == uid::MBR_CONTROL) {
            if (*col < 1 || *col > 3) return fail(st::INVALID_PARAMETER);
            if (!allowed) return fail(st::NOT_AUTHORIZED);
            if (faults_.refuse_mbr_control_set) return fail(*faults_.refuse_mbr_control_set);
            if (*col == 3) {
                auto l = as_uint_list(v);
                if (!l || !lock_on_reset_ok(*l)) return fail(st::INVALID_PARAMETER);
                next.mbr_done_on_reset = *l;
            } else {
                auto b = as_bool(v);
                if (!b) return fail(st::INVALID_PARAMETER);
                (*col == 1 ? next.mbr_enable : next.mbr_done) = *b;
            }
        } else if (is_admin_pin(invoking) || is_user_pin(invoking)) {
            if (*col > 7) return fail(st::INVALID_PARAMETER);
            if (!allowed) return fail(st::NOT_AUTHORIZED);
            if (!v.is_bytes() || v.bytes.size() > 32) return fail(st::INVALID_PARAMETER);
            std::uint64_t authority = is_admin_pin(invoking) ? uid::ADMINS + (invoking - C_PIN_ADMINS)
                                                             : uid::USERS + (invoking - C_PIN_USERS);
            locking_authority(next, authority)->pin->assign(v.bytes.begin(), v.bytes.end());
        } else if (is_authority_row(invoking)) {
            if (*col > 18) return fail(st::INVALID_PARAMETER);
            if (!allowed) return fail(st::NOT_AUTHORIZED);
            auto b = as_bool(v);
            if (!b) return fail(st::INVALID_PARAMETER);
            *locking_authority(next, invoking)->enabled = *b;
        } else {  // an ACE
            if (*col > 4) return fail(st::INVALID_PARAMETER);
            if (!allowed) return fail(st::NOT_AUTHORIZED);
            auto expr = parse_expression(v);
            if (!expr) return fail(st::INVALID_PARAMETER);
            next.aces[invoking] = *expr;
        }
    }
    if (range) {
        if (!ranges_problem(ranges).empty()) return fail(st::INVALID_PARAMETER);
        store_ranges(next, ranges);
    }
    commit_tables(state_, std::move(next));
    return {};
}

// A new media key: what the range held reads back as other bytes.
Tper::Reply Tper::gen_key(Session&, std::uint64_t invoking) {
    RangeList ranges = all_ranges(state_);
    ranges[*range_of_key(invoking)].key = state_.next_key++;
    store_ranges(state_, ranges);
    return {};
}

}  // namespace kv::emu
