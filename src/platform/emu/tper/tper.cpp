#include "platform/emu/tper/tper.hpp"

#include <algorithm>

namespace kv::emu {

using tper::Encoder;
using tper::Value;
namespace uid = tper_uid;
namespace st = tper_status;

namespace {

constexpr std::uint16_t LEVEL0_COMID = 0x0001;
constexpr std::uint32_t STACK_RESET = 2;
constexpr std::size_t MBR_BLOCK = 4096;
constexpr std::uint64_t K_AES_256_GLOBAL_RANGE_KEY = 0x0000080600000001;
constexpr std::uint64_t LIFE_CYCLE_MANUFACTURED_INACTIVE = 8;
constexpr std::uint64_t LIFE_CYCLE_MANUFACTURED = 9;
constexpr std::uint64_t KEEP_GLOBAL_RANGE_KEY = 0x060000;

void put_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}
void put_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (56 - 8 * i));
}
std::uint16_t get_be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
std::uint32_t get_be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

bool contains(const std::vector<std::uint64_t>& v, std::uint64_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// A named parameter of a method's parameter list.
const Value* find_named(const std::vector<Value>& params, std::uint64_t name) {
    for (const auto& p : params)
        if (p.is_name() && p.items[0].number() == name) return &p.items[1];
    return nullptr;
}

// A column's value as a Get returns it.
struct Cell {
    enum class Kind { Uint, Bytes, List } kind = Kind::Uint;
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
    void encode(Encoder& e) const {
        if (kind == Kind::Uint) e.uint(u);
        else if (kind == Kind::Bytes) e.bytes(b);
        else {
            e.start_list();
            for (auto x : list) e.uint(x);
            e.end_list();
        }
    }
};

std::optional<bool> as_bool(const Value& v) {
    auto n = v.number();
    if (!n || *n > 1) return std::nullopt;
    return *n == 1;
}

std::optional<std::vector<std::uint64_t>> as_uint_list(const Value& v) {
    if (!v.is_list()) return std::nullopt;
    std::vector<std::uint64_t> out;
    for (const auto& x : v.items) {
        auto n = x.number();
        if (!n || *n > 3) return std::nullopt;  // reset types 0-3
        out.push_back(*n);
    }
    return out;
}

}  // namespace

Tper::Tper() {
    level0_ = {{feature::TPER}, {feature::LOCKING}, {feature::GEOMETRY}, {feature::OPAL2, 0x1004, 1}};
}

std::shared_ptr<Tper> Tper::factory_opal2(std::vector<std::uint8_t> msid, std::vector<std::uint8_t> psid) {
    auto t = std::make_shared<Tper>();
    t->state_.msid = msid;
    t->state_.sid_pin = std::move(msid);
    t->state_.psid = std::move(psid);
    return t;
}

std::shared_ptr<Tper> Tper::owned_by_other_tool(std::vector<std::uint8_t> msid, std::vector<std::uint8_t> psid,
                                                std::vector<std::uint8_t> owner_pin) {
    auto t = factory_opal2(std::move(msid), std::move(psid));
    t->state_.sid_pin = owner_pin;
    t->state_.admin1_pin = std::move(owner_pin);
    t->state_.locking_sp_active = true;
    t->state_.read_lock_enabled = t->state_.write_lock_enabled = true;
    return t;
}

std::shared_ptr<Tper> Tper::with_sscs(std::vector<Level0Entry> sscs) {
    auto t = factory_opal2({'M', 'S', 'I', 'D'}, {'P', 'S', 'I', 'D'});
    t->level0_ = {{feature::TPER}, {feature::LOCKING}};
    t->level0_.insert(t->level0_.end(), sscs.begin(), sscs.end());
    return t;
}

void Tper::configure(
    const std::function<void(TperState&, TperFaults&, std::vector<Level0Entry>&, TperProperties&)>& f) {
    std::lock_guard lock(mutex_);
    f(state_, faults_, level0_, properties_);
}

TperState Tper::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

TperCounters Tper::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

void Tper::set_logical_block_size(std::uint32_t bytes) {
    std::lock_guard lock(mutex_);
    logical_block_size_ = bytes;
}

// ---- Level 0 discovery -----------------------------------------------------

bool Tper::effective_read_locked() const { return state_.read_lock_enabled && state_.read_locked; }
bool Tper::effective_write_locked() const { return state_.write_lock_enabled && state_.write_locked; }
bool Tper::mbr_shadowing() const {
    return state_.locking_sp_active && state_.mbr_enable && !state_.mbr_done;
}

std::vector<std::uint8_t> Tper::level0_response() const {
    std::vector<std::uint8_t> out(48, 0);
    put_be32(out.data() + 4, 1);  // revision
    for (const auto& e : level0_) {
        std::vector<std::uint8_t> d;
        switch (e.code) {
            case feature::TPER:
                d.assign(12, 0);
                d[0] = 0x11;  // Sync, Streaming
                break;
            case feature::LOCKING: {
                d.assign(12, 0);
                // LockingSupported, and the fixed bits: MediaEncryption unless `raw`
                // says otherwise (a Pyrite drive: none, or "MBR shadowing not supported").
                std::uint8_t f = std::uint8_t(0x01 | (e.raw.empty() ? 0x08 : (e.raw[0] & 0x48)));
                if (state_.locking_sp_active) f |= 0x02;
                if (effective_read_locked() || effective_write_locked()) f |= 0x04;
                if (state_.mbr_enable) f |= 0x10;
                if (state_.mbr_done) f |= 0x20;
                d[0] = f;
                break;
            }
            case feature::GEOMETRY:
                d.assign(28, 0);
                d[0] = 1;  // Align
                put_be32(d.data() + 8, logical_block_size_);
                // AlignmentGranularity in logical blocks: 4 KiB physical sectors.
                put_be64(d.data() + 12, std::max<std::uint32_t>(4096 / std::max<std::uint32_t>(logical_block_size_, 1), 1));
                break;
            case feature::OPAL2:
            case feature::RUBY:
                d.assign(16, 0);
                put_be16(d.data(), e.base_comid);
                put_be16(d.data() + 2, e.num_comids);
                put_be16(d.data() + 5, 4);  // Locking SP admins
                put_be16(d.data() + 7, 9);  // Locking SP users
                break;
            case feature::OPAL1:
            case feature::ENTERPRISE:
            case feature::OPALITE:
            case feature::PYRITE1:
            case feature::PYRITE2:
                d.assign(16, 0);
                put_be16(d.data(), e.base_comid);
                put_be16(d.data() + 2, e.num_comids);
                break;
            default:
                d = e.raw;
                break;
        }
        std::uint8_t h[4];
        put_be16(h, e.code);
        h[2] = std::uint8_t(e.version << 4);
        h[3] = std::uint8_t(d.size());
        out.insert(out.end(), h, h + 4);
        out.insert(out.end(), d.begin(), d.end());
    }
    put_be32(out.data(), std::uint32_t(out.size() - 4));
    return out;
}

bool Tper::comid_valid(std::uint16_t comid) const {
    for (const auto& e : level0_) {
        bool ssc = e.code == feature::OPAL2 || e.code == feature::RUBY || e.code == feature::OPAL1 ||
                   e.code == feature::OPALITE || e.code == feature::PYRITE1 || e.code == feature::PYRITE2 ||
                   e.code == feature::ENTERPRISE;
        if (ssc && comid >= e.base_comid && comid < e.base_comid + std::max<std::uint16_t>(e.num_comids, 1))
            return true;
    }
    return false;
}

// ---- IF-SEND / IF-RECV -----------------------------------------------------

bool Tper::security_send(std::uint8_t protocol, std::uint16_t comid, const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    if (protocol == 1 && comid_valid(comid)) {
        if (properties_.max_com_packet_size && length > properties_.max_com_packet_size) return false;
        handle_compacket(comid, data, length);
        return true;
    }
    if (protocol == 2 && comid_valid(comid)) {
        if (length < 8) return false;
        std::uint32_t code = get_be32(data + 4);
        if (code != STACK_RESET) return false;
        ++counters_.stack_resets;
        if (faults_.ignore_stack_reset) return true;
        sessions_.erase(comid);
        pending_.erase(comid);
        std::vector<std::uint8_t> r(16, 0);
        put_be16(r.data(), comid);
        put_be32(r.data() + 4, STACK_RESET);
        put_be16(r.data() + 10, 4);  // available data length
        put_be32(r.data() + 12, 0);  // success
        comid_responses_[comid] = std::move(r);
        return true;
    }
    return false;
}

bool Tper::security_receive(std::uint8_t protocol, std::uint16_t comid, std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    std::fill(data, data + length, std::uint8_t(0));
    auto copy = [&](const std::vector<std::uint8_t>& r) {
        std::copy_n(r.begin(), std::min(r.size(), length), data);
    };
    if (protocol == 0 && comid == 0) {
        // Supported security protocols: 0, 1, 2.
        std::vector<std::uint8_t> r{0, 0, 0, 0, 0, 0, 0, 3, 0, 1, 2};
        copy(r);
        return true;
    }
    if (protocol == 1 && comid == LEVEL0_COMID) {
        copy(level0_response());
        return true;
    }
    if (protocol == 1 && comid_valid(comid)) {
        std::vector<std::uint8_t> header(20, 0);
        put_be16(header.data() + 4, comid);
        auto it = pending_.find(comid);
        if (it == pending_.end()) {
            copy(header);
            return true;
        }
        Pending& p = it->second;
        if (p.polls_left > 0 || platform::now() < p.ready_at) {
            if (p.polls_left > 0) --p.polls_left;
            put_be32(header.data() + 8, 1);  // OutstandingData: an answer is coming
            copy(header);
            return true;
        }
        if (p.compacket.size() > length) {
            // Too large for this transfer: say how much is needed and keep it.
            put_be32(header.data() + 8, std::uint32_t(p.compacket.size()));
            put_be32(header.data() + 12, std::uint32_t(p.compacket.size()));
            copy(header);
            return true;
        }
        copy(p.compacket);
        pending_.erase(it);
        return true;
    }
    if (protocol == 2 && comid_valid(comid)) {
        auto it = comid_responses_.find(comid);
        if (it == comid_responses_.end()) {
            std::vector<std::uint8_t> r(16, 0);
            put_be16(r.data(), comid);
            copy(r);
        } else {
            copy(it->second);
            comid_responses_.erase(it);
        }
        return true;
    }
    return false;
}

void Tper::queue_response(std::uint16_t comid, std::uint32_t tsn, std::uint32_t hsn,
                          std::vector<std::uint8_t> payload) {
    std::size_t p = payload.size(), q = (p + 3) / 4 * 4;
    std::vector<std::uint8_t> out(56 + q, 0);
    put_be16(out.data() + 4, comid);
    put_be32(out.data() + 16, std::uint32_t(q + 36));
    put_be32(out.data() + 20, tsn);
    put_be32(out.data() + 24, hsn);
    put_be32(out.data() + 40, std::uint32_t(q + 12));
    put_be32(out.data() + 52, std::uint32_t(p));
    std::copy(payload.begin(), payload.end(), out.begin() + 56);
    pending_[comid] = Pending{std::move(out), faults_.late_polls, platform::now() + faults_.late_by};
}

void Tper::handle_compacket(std::uint16_t comid, const std::uint8_t* data, std::size_t length) {
    // Malformed ComPackets and packets of unknown sessions are dropped unanswered.
    if (length < 56 || get_be16(data + 4) != comid) return;
    std::uint32_t tsn = get_be32(data + 20), hsn = get_be32(data + 24);
    std::uint32_t sub_length = get_be32(data + 52);
    if (std::size_t(sub_length) + 56 > length) return;
    auto stream = tper::decode_stream({data + 56, sub_length});
    if (!stream || stream->empty()) return;
    if (tsn == 0 && hsn == 0) {
        auto reply = session_manager_call(comid, *stream);
        if (!reply.empty()) queue_response(comid, 0, 0, std::move(reply));
        return;
    }
    auto it = sessions_.find(comid);
    if (it == sessions_.end() || it->second.tsn != tsn || it->second.hsn != hsn) return;
    if ((*stream)[0].is_control(tper::TOK_END_OF_SESSION)) {
        ++counters_.end_of_session_received;
        sessions_.erase(it);
        queue_response(comid, tsn, hsn, {tper::TOK_END_OF_SESSION});
        return;
    }
    bool end = false;
    auto reply = session_call(it->second, *stream, end);
    if (end) sessions_.erase(comid);
    queue_response(comid, tsn, hsn, std::move(reply));
}

// ---- Session manager -------------------------------------------------------

namespace {
// Call, invoking UID, method UID, [params], EndOfData, [status list].
struct ParsedCall {
    std::uint64_t invoking = 0, method = 0;
    const std::vector<Value>* params = nullptr;
};
std::optional<ParsedCall> parse_call(const std::vector<Value>& s) {
    if (s.size() < 5 || !s[0].is_control(tper::TOK_CALL) || !s[3].is_list() ||
        !s[4].is_control(tper::TOK_END_OF_DATA))
        return std::nullopt;
    auto inv = s[1].uid(), meth = s[2].uid();
    if (!inv || !meth) return std::nullopt;
    return ParsedCall{*inv, *meth, &s[3].items};
}
}  // namespace

std::vector<std::uint8_t> Tper::session_manager_call(std::uint16_t comid, const std::vector<Value>& stream) {
    auto call = parse_call(stream);
    if (!call || call->invoking != uid::SMUID) return {};
    ++counters_.method_calls[call->method];
    if (call->method == uid::PROPERTIES) return properties(*call->params);
    if (call->method == uid::START_SESSION) return start_session(comid, *call->params);
    return {};
}

std::vector<std::uint8_t> Tper::properties(const std::vector<Value>& params) {
    const TperProperties& p = properties_;
    struct Prop {
        const char* name;
        std::uint64_t tper;
        std::uint64_t host_default;  // the host's values before it reports any
    };
    const Prop props[] = {
        {"MaxComPacketSize", p.max_com_packet_size, 2048},
        {"MaxResponseComPacketSize", p.max_response_com_packet_size, 2048},
        {"MaxPacketSize", p.max_packet_size, 2028},
        {"MaxIndTokenSize", p.max_ind_token_size, 1992},
        {"MaxPackets", p.max_packets, 1},
        {"MaxSubpackets", p.max_subpackets, 1},
        {"MaxMethods", p.max_methods, 1},
    };
    Encoder e;
    e.token(tper::TOK_CALL).uid(uid::SMUID).uid(uid::PROPERTIES).start_list().start_list();
    for (const auto& pr : props)
        if (pr.tper != 0) e.named_text_uint(pr.name, pr.tper);  // 0: the TPer does not report it
    e.named_text_uint("MaxSessions", 1).named_text_uint("MaxAuthentications", 2);
    e.named_text_uint("MaxTransactionLimit", 1).named_text_uint("DefSessionTimeout", 0);
    e.end_list();
    // The host properties the TPer will use: what the host offered, capped by its own.
    const Value* host = find_named(params, 0);
    e.start_name().uint(0).start_list();
    for (const auto& pr : props) {
        std::uint64_t v = pr.host_default;
        if (host && host->is_list())
            for (const auto& h : host->items)
                if (h.is_name() && h.items[0].is_bytes() &&
                    std::string(h.items[0].bytes.begin(), h.items[0].bytes.end()) == pr.name)
                    if (auto n = h.items[1].number()) v = *n;
        if (pr.tper != 0) v = std::min(v, pr.tper);
        if (pr.name == std::string("MaxComPacketSize") && p.accepted_host_max_com_packet_size)
            v = std::min(v, *p.accepted_host_max_com_packet_size);
        e.named_text_uint(pr.name, v);
    }
    e.end_list().end_name().end_list().status(st::SUCCESS);
    return e.take();
}

std::uint8_t Tper::sign_in(std::uint64_t sp, std::uint64_t authority, const std::vector<std::uint8_t>* challenge) {
    if (authority == uid::ANYBODY) return st::SUCCESS;
    const std::vector<std::uint8_t>* pin = nullptr;
    if (sp == uid::ADMIN_SP && authority == uid::SID) pin = &state_.sid_pin;
    if (sp == uid::ADMIN_SP && authority == uid::PSID) pin = &state_.psid;
    if (sp == uid::LOCKING_SP && authority == uid::ADMIN1) pin = &state_.admin1_pin;
    if (!pin) return st::NOT_AUTHORIZED;
    std::uint32_t& tries = tries_[authority];
    if (properties_.try_limit && tries >= properties_.try_limit) return st::AUTHORITY_LOCKED_OUT;
    if (!challenge || *challenge != *pin) {
        ++tries;
        return st::NOT_AUTHORIZED;
    }
    tries = 0;
    return st::SUCCESS;
}

std::vector<std::uint8_t> Tper::start_session(std::uint16_t comid, const std::vector<Value>& params) {
    auto answer = [](std::uint8_t status, std::uint32_t hsn, std::uint32_t tsn) {
        Encoder e;
        e.token(tper::TOK_CALL).uid(uid::SMUID).uid(uid::SYNC_SESSION).start_list();
        if (status == st::SUCCESS) e.uint(hsn).uint(tsn);
        e.end_list().status(status);
        return e.take();
    };
    if (params.size() < 3 || !params[0].number() || !params[1].uid() || !params[2].number())
        return answer(st::INVALID_PARAMETER, 0, 0);
    std::uint32_t hsn = std::uint32_t(*params[0].number());
    std::uint64_t sp = *params[1].uid();
    bool write = *params[2].number() != 0;
    counters_.last_hsn = hsn;
    if (faults_.sp_busy_start_sessions > 0) {
        --faults_.sp_busy_start_sessions;
        return answer(st::SP_BUSY, 0, 0);
    }
    if (sessions_.count(comid)) return answer(st::SP_BUSY, 0, 0);
    if (sp != uid::ADMIN_SP && sp != uid::LOCKING_SP) return answer(st::INVALID_PARAMETER, 0, 0);
    if (sp == uid::LOCKING_SP && !state_.locking_sp_active) return answer(st::INVALID_PARAMETER, 0, 0);
    const Value* challenge = find_named(params, 0);
    const Value* authority = find_named(params, 3);
    std::uint64_t auth = uid::ANYBODY;
    if (authority) {
        if (!authority->uid()) return answer(st::INVALID_PARAMETER, 0, 0);
        auth = *authority->uid();
        if (faults_.invalid_parameter_sign_ins > 0) {
            --faults_.invalid_parameter_sign_ins;
            return answer(st::INVALID_PARAMETER, 0, 0);
        }
    }
    if (challenge && !challenge->is_bytes()) return answer(st::INVALID_PARAMETER, 0, 0);
    std::uint8_t status = sign_in(sp, auth, challenge ? &challenge->bytes : nullptr);
    if (status != st::SUCCESS) return answer(status, 0, 0);
    Session s;
    s.tsn = 0x1000 + next_tsn_++;
    s.hsn = hsn;
    s.sp = sp;
    s.authority = auth;
    s.write = write;
    sessions_[comid] = s;
    ++counters_.sessions_started;
    return answer(st::SUCCESS, hsn, s.tsn);
}

// ---- Methods in a session --------------------------------------------------

std::vector<std::uint8_t> Tper::session_call(Session& s, const std::vector<Value>& stream, bool& end_session) {
    auto call = parse_call(stream);
    if (call) ++counters_.method_calls[call->method];
    if (faults_.close_session_on_method > 0) {
        --faults_.close_session_on_method;
        end_session = true;
        return {tper::TOK_END_OF_SESSION};
    }
    Reply r;
    if (!call) r.status = st::INVALID_PARAMETER;
    else r = dispatch(s, call->invoking, call->method, *call->params);
    end_session = r.end_session;
    Encoder e;
    e.start_list();
    std::vector<std::uint8_t> out = e.take();
    if (r.status == st::SUCCESS) out.insert(out.end(), r.results.begin(), r.results.end());
    Encoder tail;
    tail.end_list().status(r.status);
    out.insert(out.end(), tail.data().begin(), tail.data().end());
    return out;
}

Tper::Reply Tper::dispatch(Session& s, std::uint64_t invoking, std::uint64_t method, const std::vector<Value>& params) {
    Reply r;
    auto deny = [] { return Reply{st::NOT_AUTHORIZED, {}, false}; };
    switch (method) {
        case uid::GET: return get(s, invoking, params);
        case uid::SET:
            if (!s.write) return deny();
            return set(s, invoking, params);
        case uid::ACTIVATE:
            if (s.sp != uid::ADMIN_SP || invoking != uid::LOCKING_SP || s.authority != uid::SID || !s.write)
                return deny();
            if (!state_.locking_sp_active) {
                state_.locking_sp_active = true;
                state_.admin1_pin = faults_.admin1_keeps_msid_on_activate ? state_.msid : state_.sid_pin;
            }
            return r;
        case uid::REVERT:
            if (s.sp != uid::ADMIN_SP || !s.write) return deny();
            if (invoking == uid::ADMIN_SP && (s.authority == uid::SID || s.authority == uid::PSID)) {
                // Factory state: the TPer ends the session once it has answered.
                if (faults_.msid_after_revert) state_.msid = *faults_.msid_after_revert;
                state_.sid_pin = state_.msid;
                revert_locking_sp_state(false);
                tries_.clear();
                r.end_session = true;
                return r;
            }
            if (invoking == uid::LOCKING_SP && s.authority == uid::SID) {
                revert_locking_sp_state(false);
                return r;
            }
            return deny();
        case uid::REVERT_SP: {
            if (s.sp != uid::LOCKING_SP || invoking != uid::THIS_SP || s.authority != uid::ADMIN1 || !s.write)
                return deny();
            if (faults_.refuse_revert_sp) return Reply{st::FAIL, {}, false};
            bool keep = false;
            if (const Value* v = find_named(params, KEEP_GLOBAL_RANGE_KEY)) {
                auto b = as_bool(*v);
                if (!b) return Reply{st::INVALID_PARAMETER, {}, false};
                keep = *b;
            }
            // Keeping the key of a locked range would leave its data unreachable.
            if (keep && (effective_read_locked() || effective_write_locked())) return Reply{st::FAIL, {}, false};
            revert_locking_sp_state(keep);
            r.end_session = true;
            return r;
        }
        default: return deny();
    }
}

void Tper::revert_locking_sp_state(bool keep_data) {
    state_.locking_sp_active = false;
    state_.admin1_pin.clear();
    state_.read_lock_enabled = state_.write_lock_enabled = false;
    state_.read_locked = state_.write_locked = false;
    state_.lock_on_reset = {0};
    state_.mbr_enable = state_.mbr_done = false;
    state_.mbr_done_on_reset = {0};
    state_.mbr.clear();
    tries_.erase(uid::ADMIN1);
    if (!keep_data) state_.user_data.clear();
}

namespace {
// Rows the Get and Set methods know, as column maps.
std::optional<std::map<std::uint64_t, Cell>> row_of(const TperState& s, std::uint64_t sp, std::uint64_t row,
                                                     std::uint32_t try_limit,
                                                     const std::map<std::uint64_t, std::uint32_t>& tries) {
    auto pin_row = [&](std::uint64_t r, const char* name, const std::vector<std::uint8_t>& pin, std::uint64_t auth,
                       bool readable) {
        auto t = tries.find(auth);
        std::map<std::uint64_t, Cell> m;
        m[0] = Cell::uid_of(r);
        m[1] = Cell::text(name);
        m[3] = Cell::bytes(pin, !readable);
        m[5] = Cell::num(readable ? 0 : try_limit);
        m[6] = Cell::num(t == tries.end() ? 0 : t->second);
        m[7] = Cell::num(0);
        return m;
    };
    if (sp == uid::ADMIN_SP) {
        if (row == uid::C_PIN_MSID) return pin_row(row, "C_PIN_MSID", s.msid, 0, true);
        if (row == uid::C_PIN_SID) return pin_row(row, "C_PIN_SID", s.sid_pin, uid::SID, false);
        if (row == uid::C_PIN_PSID) return pin_row(row, "C_PIN_PSID", s.psid, uid::PSID, false);
        if (row == uid::ADMIN_SP || row == uid::LOCKING_SP) {
            std::map<std::uint64_t, Cell> m;
            m[0] = Cell::uid_of(row);
            m[1] = Cell::text(row == uid::ADMIN_SP ? "Admin" : "Locking");
            m[6] = Cell::num(row == uid::ADMIN_SP || s.locking_sp_active ? LIFE_CYCLE_MANUFACTURED
                                                                        : LIFE_CYCLE_MANUFACTURED_INACTIVE);
            return m;
        }
    } else {
        if (row == uid::C_PIN_ADMIN1) return pin_row(row, "C_PIN_Admin1", s.admin1_pin, uid::ADMIN1, false);
        if (row == uid::LOCKING_GLOBAL_RANGE) {
            std::map<std::uint64_t, Cell> m;
            m[0] = Cell::uid_of(row);
            m[1] = Cell::text("Locking_GlobalRange");
            m[3] = Cell::num(0);
            m[4] = Cell::num(0);
            m[5] = Cell::num(s.read_lock_enabled);
            m[6] = Cell::num(s.write_lock_enabled);
            m[7] = Cell::num(s.read_locked);
            m[8] = Cell::num(s.write_locked);
            m[9] = Cell::of_list(s.lock_on_reset);
            m[10] = Cell::uid_of(K_AES_256_GLOBAL_RANGE_KEY);
            return m;
        }
        if (row == uid::MBR_CONTROL) {
            std::map<std::uint64_t, Cell> m;
            m[0] = Cell::uid_of(row);
            m[1] = Cell::num(s.mbr_enable);
            m[2] = Cell::num(s.mbr_done);
            m[3] = Cell::of_list(s.mbr_done_on_reset);
            return m;
        }
    }
    return std::nullopt;
}

// Who may Get a row: Anybody reads the MSID, the SP table, MBRControl and the
// MBR table; the SP's owner reads the rest. PINs other than the MSID never.
bool may_get(std::uint64_t sp, std::uint64_t authority, std::uint64_t row) {
    if (row == uid::C_PIN_MSID || row == uid::ADMIN_SP || row == uid::LOCKING_SP || row == uid::MBR_CONTROL)
        return true;
    return sp == uid::ADMIN_SP ? authority == uid::SID : authority == uid::ADMIN1;
}
}  // namespace

Tper::Reply Tper::get(Session& s, std::uint64_t invoking, const std::vector<Value>& params) {
    Reply r;
    std::optional<std::uint64_t> start_row, end_row, start_col, end_col;
    if (!params.empty()) {
        if (!params[0].is_list()) return Reply{st::INVALID_PARAMETER, {}, false};
        for (const auto& c : params[0].items) {
            if (!c.is_name()) return Reply{st::INVALID_PARAMETER, {}, false};
            auto name = c.items[0].number();
            auto v = c.items[1].number();
            if (!name || !v) return Reply{st::INVALID_PARAMETER, {}, false};
            if (*name == 1) start_row = v;
            else if (*name == 2) end_row = v;
            else if (*name == 3) start_col = v;
            else if (*name == 4) end_col = v;
        }
    }
    if (s.sp == uid::LOCKING_SP && invoking == uid::MBR_TABLE) {
        std::uint64_t first = start_row.value_or(0), last = end_row.value_or(state_.mbr_table_size - 1);
        if (first > last || last >= state_.mbr_table_size) return Reply{st::INVALID_PARAMETER, {}, false};
        std::uint64_t n = last - first + 1;
        if (n > properties_.max_ind_token_size) return Reply{st::RESPONSE_OVERFLOW, {}, false};
        if (faults_.mbr_read_limit) n = std::min<std::uint64_t>(n, *faults_.mbr_read_limit);
        std::vector<std::uint8_t> out(n, 0);
        for (std::uint64_t k = 0; k < n; ++k) {
            std::uint64_t off = first + k;
            auto it = state_.mbr.find(off / MBR_BLOCK);
            if (it != state_.mbr.end()) out[k] = it->second[off % MBR_BLOCK];
        }
        Encoder e;
        e.bytes(out);
        r.results = e.take();
        return r;
    }
    auto row = row_of(state_, s.sp, invoking, properties_.try_limit, tries_);
    if (!row) return Reply{st::INVALID_PARAMETER, {}, false};
    if (!may_get(s.sp, s.authority, invoking)) return Reply{st::NOT_AUTHORIZED, {}, false};
    Encoder e;
    e.start_list();
    for (const auto& [col, cell] : *row) {
        if (start_col && col < *start_col) continue;
        if (end_col && col > *end_col) continue;
        if (cell.secret) continue;
        e.start_name().uint(col);
        cell.encode(e);
        e.end_name();
    }
    e.end_list();
    r.results = e.take();
    return r;
}

Tper::Reply Tper::set_mbr_table(const std::vector<Value>& params) {
    const Value* where = find_named(params, 0);
    const Value* values = find_named(params, 1);
    if (!where || !values || !where->number() || !values->is_bytes()) return Reply{st::INVALID_PARAMETER, {}, false};
    std::uint64_t at = *where->number();
    const auto& b = values->bytes;
    if (at > state_.mbr_table_size || b.size() > state_.mbr_table_size - at)
        return Reply{st::INVALID_PARAMETER, {}, false};
    if (faults_.refuse_mbr_write_from && at + b.size() > *faults_.refuse_mbr_write_from)
        return Reply{st::FAIL, {}, false};
    for (std::size_t k = 0; k < b.size(); ++k) {
        std::uint64_t off = at + k;
        auto& block = state_.mbr[off / MBR_BLOCK];
        if (block.empty()) block.assign(MBR_BLOCK, 0);
        block[off % MBR_BLOCK] = b[k];
    }
    return {};
}

Tper::Reply Tper::set(Session& s, std::uint64_t invoking, const std::vector<Value>& params) {
    auto fail = [](std::uint8_t status) { return Reply{status, {}, false}; };
    if (s.sp == uid::LOCKING_SP && invoking == uid::MBR_TABLE) {
        if (s.authority != uid::ADMIN1) return fail(st::NOT_AUTHORIZED);
        return set_mbr_table(params);
    }
    std::uint64_t owner = s.sp == uid::ADMIN_SP ? uid::SID : uid::ADMIN1;
    bool known = s.sp == uid::ADMIN_SP
                     ? invoking == uid::C_PIN_SID || invoking == uid::C_PIN_MSID || invoking == uid::C_PIN_PSID
                     : invoking == uid::C_PIN_ADMIN1 || invoking == uid::LOCKING_GLOBAL_RANGE ||
                           invoking == uid::MBR_CONTROL;
    if (!known) return fail(st::INVALID_PARAMETER);
    if (s.authority != owner || invoking == uid::C_PIN_MSID || invoking == uid::C_PIN_PSID)
        return fail(st::NOT_AUTHORIZED);
    const Value* values = find_named(params, 1);
    if (!values || !values->is_list()) return fail(st::INVALID_PARAMETER);

    // Check every column first so that a refused Set changes nothing.
    TperState next = state_;
    for (const auto& c : values->items) {
        if (!c.is_name()) return fail(st::INVALID_PARAMETER);
        auto col = c.items[0].number();
        const Value& v = c.items[1];
        if (!col) return fail(st::INVALID_PARAMETER);
        if (invoking == uid::C_PIN_SID || invoking == uid::C_PIN_ADMIN1) {
            if (*col != 3 || !v.is_bytes() || v.bytes.size() > 32) return fail(st::INVALID_PARAMETER);
            (invoking == uid::C_PIN_SID ? next.sid_pin : next.admin1_pin) = v.bytes;
        } else if (invoking == uid::LOCKING_GLOBAL_RANGE) {
            if (*col >= 5 && *col <= 8) {
                auto b = as_bool(v);
                if (!b) return fail(st::INVALID_PARAMETER);
                bool on = *b;
                if ((*col == 5 || *col == 6) && faults_.ignore_lock_enable) on = false;
                (*col == 5 ? next.read_lock_enabled
                 : *col == 6 ? next.write_lock_enabled
                 : *col == 7 ? next.read_locked
                             : next.write_locked) = on;
            } else if (*col == 9) {
                if (faults_.refuse_lock_on_reset_set) return fail(*faults_.refuse_lock_on_reset_set);
                auto l = as_uint_list(v);
                if (!l) return fail(st::INVALID_PARAMETER);
                next.lock_on_reset = *l;
            } else {
                return fail(st::INVALID_PARAMETER);
            }
        } else {  // MBRControl
            if (faults_.refuse_mbr_control_set) return fail(*faults_.refuse_mbr_control_set);
            if (*col == 1 || *col == 2) {
                auto b = as_bool(v);
                if (!b) return fail(st::INVALID_PARAMETER);
                (*col == 1 ? next.mbr_enable : next.mbr_done) = *b;
            } else if (*col == 3) {
                auto l = as_uint_list(v);
                if (!l) return fail(st::INVALID_PARAMETER);
                next.mbr_done_on_reset = *l;
            } else {
                return fail(st::INVALID_PARAMETER);
            }
        }
    }
    state_ = std::move(next);
    return {};
}

// ---- Media, power ----------------------------------------------------------

bool Tper::read_sectors(std::uint64_t lba, std::uint32_t count, std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    out.assign(std::size_t(count) * 512, 0);
    for (std::uint32_t k = 0; k < count; ++k) {
        std::uint64_t sector = lba + k;
        std::uint8_t* dst = out.data() + std::size_t(k) * 512;
        if (mbr_shadowing() && sector * 512 < state_.mbr_table_size) {
            for (std::size_t i = 0; i < 512; ++i) {
                std::uint64_t off = sector * 512 + i;
                auto it = state_.mbr.find(off / MBR_BLOCK);
                if (it != state_.mbr.end()) dst[i] = it->second[off % MBR_BLOCK];
            }
            continue;
        }
        if (effective_read_locked()) return false;
        auto it = state_.user_data.find(sector);
        if (it != state_.user_data.end()) std::copy(it->second.begin(), it->second.end(), dst);
    }
    return true;
}

bool Tper::write_sectors(std::uint64_t lba, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    std::size_t count = (data.size() + 511) / 512;
    for (std::size_t k = 0; k < count; ++k) {
        if (mbr_shadowing() && (lba + k) * 512 < state_.mbr_table_size) return false;
        if (effective_write_locked()) return false;
    }
    for (std::size_t k = 0; k < count; ++k) {
        std::vector<std::uint8_t> sector(512, 0);
        std::size_t n = std::min<std::size_t>(512, data.size() - k * 512);
        std::copy_n(data.begin() + std::ptrdiff_t(k * 512), n, sector.begin());
        state_.user_data[lba + k] = std::move(sector);
    }
    return true;
}

void Tper::power_on() {
    sessions_.clear();
    pending_.clear();
    comid_responses_.clear();
    tries_.clear();
    if (contains(state_.lock_on_reset, 0)) {
        if (state_.read_lock_enabled) state_.read_locked = true;
        if (state_.write_lock_enabled) state_.write_locked = true;
    }
    if (contains(state_.mbr_done_on_reset, 0)) state_.mbr_done = false;
}

void Tper::power_cycle() {
    std::lock_guard lock(mutex_);
    power_on();
}

}  // namespace kv::emu
