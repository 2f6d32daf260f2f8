#include "platform/emu/tper/tper.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/emu/tper/tper_tables.hpp"

namespace kv::emu {

using tper::Encoder;
using tper::Value;
namespace uid = tper_uid;
namespace st = tper_status;
using namespace tper_detail;

namespace {

constexpr std::uint16_t LEVEL0_COMID = 0x0001;
constexpr std::size_t COMPACKET_HEADERS = 56;  // ComPacket, Packet and Data SubPacket headers

std::vector<std::uint8_t> with_headroom(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out(COMPACKET_HEADERS, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
constexpr std::uint16_t TPER_RESET_COMID = 0x0004;
constexpr std::uint32_t STACK_RESET = 2;
constexpr std::uint64_t LIFE_CYCLE_MANUFACTURED_INACTIVE = 8;
constexpr std::uint64_t LIFE_CYCLE_MANUFACTURED = 9;
constexpr std::uint64_t RESET_POWER_CYCLE = 0;
constexpr std::uint64_t RESET_PROGRAMMATIC = 3;

// Real time spent inside the TPer, for the benchmarks; the platform clock may be a test's.
class BusyTimer {
public:
    explicit BusyTimer(std::chrono::nanoseconds& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
    ~BusyTimer() { total_ += std::chrono::steady_clock::now() - start_; }

private:
    std::chrono::nanoseconds& total_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

Tper::Tper() {
    level0_ = {{feature::TPER}, {feature::LOCKING}, {feature::GEOMETRY}, {feature::DATASTORE}, {feature::OPAL2, 0x1004, 1}};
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

std::shared_ptr<Tper> Tper::set_up_by_other_tool(std::vector<std::uint8_t> msid, std::vector<std::uint8_t> psid,
                                                 const OtherToolSetUp& setup) {
    auto t = factory_opal2(std::move(msid), std::move(psid));
    TperState& s = t->state_;
    s.sid_pin = setup.sid_pin;
    s.admin1_pin = setup.admin1_pin;
    s.locking_sp_active = true;
    s.users[0] = {setup.user1_pin, true};
    LockingRange& range1 = s.ranges[0];
    range1.start = setup.range1_start;
    range1.length = setup.range1_length;
    range1.read_lock_enabled = range1.write_lock_enabled = true;
    const std::vector<std::uint64_t> admins_or_user1{uid::ADMINS, uid::USER1, 1};
    s.aces[uid::ACE_LOCKING_RANGE1_SET_RDLOCKED] = admins_or_user1;
    s.aces[uid::ACE_LOCKING_RANGE1_SET_WRLOCKED] = admins_or_user1;
    s.read_lock_enabled = s.write_lock_enabled = true;
    s.mbr_enable = !setup.shadow_mbr.empty();
    copy_to_blocks(s.mbr, MBR_BLOCK_SIZE, 0, setup.shadow_mbr.data(), setup.shadow_mbr.size());
    t->power_on();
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
bool Tper::any_range_locked() const {
    for (const auto& r : all_ranges(state_))
        if ((r.read_lock_enabled && r.read_locked) || (r.write_lock_enabled && r.write_locked)) return true;
    return false;
}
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
                if (any_range_locked()) f |= 0x04;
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
            case feature::DATASTORE:
                d.assign(12, 0);
                put_be16(d.data() + 2, DATASTORE_MAX_TABLES);
                put_be32(d.data() + 4, std::uint32_t(DATASTORE_SIZE));
                put_be32(d.data() + 8, DATASTORE_ALIGNMENT);
                break;
            case feature::OPAL2:
            case feature::RUBY:
                d.assign(16, 0);
                put_be16(d.data(), e.base_comid);
                put_be16(d.data() + 2, e.num_comids);
                put_be16(d.data() + 5, std::uint16_t(state_.admins.size() + 1));  // Locking SP admins
                put_be16(d.data() + 7, std::uint16_t(state_.users.size()));       // Locking SP users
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
    BusyTimer busy(counters_.busy);
    if (protocol == 2 && comid == TPER_RESET_COMID) {
        // Not emulated, or not enabled in TPerInfo: the command is aborted.
        if (!properties_.tper_reset || !state_.programmatic_reset_enable) return false;
        tper_reset();
        return true;
    }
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

bool Tper::security_receive(std::uint8_t protocol, std::uint16_t comid, std::uint8_t* data, std::size_t length,
                            bool pad) {
    std::lock_guard lock(mutex_);
    BusyTimer busy(counters_.busy);
    auto copy = [&](const std::vector<std::uint8_t>& r) {
        // A transfer of no bytes may come without a buffer.
        std::size_t n = std::min(r.size(), length);
        if (n) std::memcpy(data, r.data(), n);
        if (pad && length > n) std::memset(data + n, 0, length - n);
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
        spare_packet_ = std::move(p.compacket);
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

// `packet` holds the payload behind COMPACKET_HEADERS bytes left for the headers.
void Tper::queue_response(std::uint16_t comid, std::uint32_t tsn, std::uint32_t hsn, std::vector<std::uint8_t> packet) {
    std::size_t p = packet.size() - COMPACKET_HEADERS, q = (p + 3) / 4 * 4;
    packet.resize(COMPACKET_HEADERS + q, 0);
    put_be16(packet.data() + 4, comid);
    put_be32(packet.data() + 16, std::uint32_t(q + 36));
    put_be32(packet.data() + 20, tsn);
    put_be32(packet.data() + 24, hsn);
    put_be32(packet.data() + 40, std::uint32_t(q + 12));
    put_be32(packet.data() + 52, std::uint32_t(p));
    pending_[comid] = Pending{std::move(packet), faults_.late_polls, platform::now() + faults_.late_by};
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
        if (!reply.empty()) queue_response(comid, 0, 0, with_headroom(reply));
        return;
    }
    auto it = sessions_.find(comid);
    if (it == sessions_.end() || it->second.tsn != tsn || it->second.hsn != hsn) return;
    if ((*stream)[0].is_control(tper::TOK_END_OF_SESSION)) {
        ++counters_.end_of_session_received;
        sessions_.erase(it);
        queue_response(comid, tsn, hsn, with_headroom({tper::TOK_END_OF_SESSION}));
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

std::uint8_t Tper::sign_in(std::uint64_t sp, std::uint64_t authority, const std::span<const std::uint8_t>* challenge) {
    if (authority == uid::ANYBODY) return st::SUCCESS;
    const std::vector<std::uint8_t>* pin = nullptr;
    if (sp == uid::ADMIN_SP && authority == uid::SID) pin = &state_.sid_pin;
    if (sp == uid::ADMIN_SP && authority == uid::PSID) pin = &state_.psid;
    if (sp == uid::LOCKING_SP) {
        auto a = locking_authority(state_, authority);
        if (a && !*a->enabled) return st::NOT_AUTHORIZED;
        if (a) pin = a->pin;
    }
    if (!pin) return st::NOT_AUTHORIZED;
    std::uint32_t& tries = tries_[authority];
    if (properties_.try_limit && tries >= properties_.try_limit) return st::AUTHORITY_LOCKED_OUT;
    if (!challenge || !std::ranges::equal(*challenge, *pin)) {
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
        return with_headroom({tper::TOK_END_OF_SESSION});
    }
    Reply r;
    if (!call) r.status = st::INVALID_PARAMETER;
    else r = dispatch(s, call->invoking, call->method, *call->params);
    end_session = r.end_session;
    // [ results ] EndOfData [ status ], behind room for the ComPacket headers.
    Encoder tail;
    tail.end_list().status(r.status);
    const bool ok = r.status == st::SUCCESS;
    std::vector<std::uint8_t> out;
    if (ok && r.framed) {
        out = std::move(r.results);
    } else {
        out = framed_results();
        if (ok) out.insert(out.end(), r.results.begin(), r.results.end());
    }
    out.insert(out.end(), tail.data().begin(), tail.data().end());
    return out;
}

std::vector<std::uint8_t> Tper::framed_results() {
    std::vector<std::uint8_t> out = std::exchange(spare_packet_, {});
    out.assign(COMPACKET_HEADERS, 0);
    out.push_back(tper::TOK_START_LIST);
    return out;
}

Tper::Reply Tper::dispatch(Session& s, std::uint64_t invoking, std::uint64_t method, const std::vector<Value>& params) {
    Reply r;
    auto deny = [] { return Reply{st::NOT_AUTHORIZED, {}, false}; };
    if (s.sp == uid::LOCKING_SP) return locking_sp_call(s, invoking, method, params);
    switch (method) {
        case uid::GET: return get(s, invoking, params);
        case uid::SET:
            if (!s.write) return deny();
            return set(s, invoking, params);
        case uid::ACTIVATE:
            if (invoking != uid::LOCKING_SP || s.authority != uid::SID || !s.write) return deny();
            if (!state_.locking_sp_active) {
                state_.locking_sp_active = true;
                state_.datastore.clear();
                state_.admin1_pin = faults_.admin1_keeps_msid_on_activate ? state_.msid : state_.sid_pin;
            }
            return r;
        case uid::REVERT:
            if (!s.write) return deny();
            if (invoking == uid::ADMIN_SP && (s.authority == uid::SID || s.authority == uid::PSID)) {
                // Factory state: the TPer ends the session once it has answered.
                if (faults_.msid_after_revert) state_.msid = *faults_.msid_after_revert;
                state_.sid_pin = state_.msid;
                state_.programmatic_reset_enable = false;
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
        default: return deny();
    }
}

void Tper::revert_locking_sp_state(bool keep_data) {
    // Every range gets a new media key, the global range too unless its data is kept.
    std::uint64_t global_key = keep_data ? state_.global_range_key : state_.next_key++;
    state_.locking_sp_active = false;
    state_.admin1_pin.clear();
    state_.admin1_enabled = true;
    for (auto& a : state_.admins) a = {};
    for (auto& a : state_.users) a = {};
    RangeList ranges;
    for (auto& range : ranges) range.key = state_.next_key++;
    ranges[0].key = global_key;
    store_ranges(state_, ranges);
    state_.aces.clear();
    state_.mbr_enable = state_.mbr_done = false;
    state_.mbr_done_on_reset = {0};
    state_.mbr.clear();
    state_.datastore.clear();
    for (std::uint64_t a = uid::ADMIN1; a < uid::ADMIN1 + LOCKING_ADMINS; ++a) tries_.erase(a);
    for (std::uint64_t a = uid::USER1; a < uid::USER1 + LOCKING_USERS; ++a) tries_.erase(a);
    if (!keep_data) state_.user_data.clear();
}

namespace {
// Rows of the Admin SP that Get and Set know, as column maps.
std::optional<std::map<std::uint64_t, Cell>> admin_sp_row(const TperState& s, std::uint64_t row, std::uint32_t try_limit,
                                                          const std::map<std::uint64_t, std::uint32_t>& tries,
                                                          bool tper_reset) {
    if (row == uid::C_PIN_MSID) return pin_row(row, "C_PIN_MSID", s.msid, 0, true, try_limit, tries);
    if (row == uid::C_PIN_SID) return pin_row(row, "C_PIN_SID", s.sid_pin, uid::SID, false, try_limit, tries);
    if (row == uid::C_PIN_PSID) return pin_row(row, "C_PIN_PSID", s.psid, uid::PSID, false, try_limit, tries);
    if (row == uid::ADMIN_SP || row == uid::LOCKING_SP) {
        std::map<std::uint64_t, Cell> m;
        m[0] = Cell::uid_of(row);
        m[1] = Cell::text(row == uid::ADMIN_SP ? "Admin" : "Locking");
        m[6] = Cell::num(row == uid::ADMIN_SP || s.locking_sp_active ? LIFE_CYCLE_MANUFACTURED
                                                                    : LIFE_CYCLE_MANUFACTURED_INACTIVE);
        return m;
    }
    if (row == uid::TPER_INFO) {
        std::map<std::uint64_t, Cell> m;
        m[0] = Cell::uid_of(row);
        m[1] = Cell::num(0);       // Bytes
        m[2] = Cell::num(0);       // GUDID
        m[3] = Cell::num(0);       // Generation
        m[4] = Cell::text("Emulated TPer");
        m[5] = Cell::text("1");    // FirmwareVersion
        m[6] = Cell::text("TCG");  // ProtocolVersion
        if (tper_reset) m[8] = Cell::num(s.programmatic_reset_enable);
        return m;
    }
    return std::nullopt;
}

// Who may Get a row: Anybody reads the MSID, the SP table and TPerInfo; SID
// reads the rest. PINs other than the MSID never.
bool may_get(std::uint64_t authority, std::uint64_t row) {
    if (row == uid::C_PIN_MSID || row == uid::ADMIN_SP || row == uid::LOCKING_SP || row == uid::TPER_INFO) return true;
    return authority == uid::SID;
}
}  // namespace

Tper::Reply Tper::get(Session& s, std::uint64_t invoking, const std::vector<Value>& params) {
    Reply r;
    auto cells = parse_cellblock(params);
    if (!cells) return Reply{st::INVALID_PARAMETER, {}, false};
    auto row = admin_sp_row(state_, invoking, properties_.try_limit, tries_, properties_.tper_reset);
    // An object the SP does not have has no ACL for the method.
    if (!row || !may_get(s.authority, invoking)) return Reply{st::NOT_AUTHORIZED, {}, false};
    r.results = encode_row(*row, *cells, 0, UINT64_MAX, nullptr);
    return r;
}

Tper::Reply Tper::set(Session& s, std::uint64_t invoking, const std::vector<Value>& params) {
    auto fail = [](std::uint8_t status) { return Reply{status, {}, false}; };
    bool settable = invoking == uid::C_PIN_SID || (invoking == uid::TPER_INFO && properties_.tper_reset);
    if (!settable || s.authority != uid::SID) return fail(st::NOT_AUTHORIZED);
    const Value* values = find_named(params, 1);
    if (!values || !values->is_list()) return fail(st::INVALID_PARAMETER);

    // Check every column first so that a refused Set changes nothing.
    TperState next = tables_of(state_);
    for (const auto& c : values->items) {
        if (!c.is_name()) return fail(st::INVALID_PARAMETER);
        auto col = c.items[0].number();
        const Value& v = c.items[1];
        if (!col) return fail(st::INVALID_PARAMETER);
        if (invoking == uid::C_PIN_SID) {
            if (*col != 3 || !v.is_bytes() || v.bytes.size() > 32) return fail(st::INVALID_PARAMETER);
            next.sid_pin.assign(v.bytes.begin(), v.bytes.end());
        } else {
            auto b = as_bool(v);
            if (*col != 8 || !b) return fail(st::INVALID_PARAMETER);
            next.programmatic_reset_enable = *b;
        }
    }
    commit_tables(state_, std::move(next));
    return {};
}

// ---- Media, power ----------------------------------------------------------

bool Tper::read_sectors(std::uint64_t lba, std::uint32_t count, std::vector<std::uint8_t>& out) {
    out.resize(std::size_t(count) * SECTOR_SIZE);
    return read_sectors(lba, count, out.data());
}

bool Tper::write_sectors(std::uint64_t lba, const std::vector<std::uint8_t>& data) {
    return write_sectors(lba, std::span<const std::uint8_t>(data));
}

bool Tper::read_sectors(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) {
    std::lock_guard lock(mutex_);
    BusyTimer busy(counters_.busy);
    const RangeList ranges = all_ranges(state_);
    const std::uint64_t end = lba + count;
    const std::uint64_t shadow_end = mbr_shadowing() ? state_.mbr_table_size / SECTOR_SIZE : 0;
    // Refused as a whole before any data moves into the host's buffer.
    for (std::uint64_t at = std::max(lba, shadow_end), run_end = 0; at < end; at = run_end) {
        const LockingRange& range = ranges[range_at(ranges, at, run_end)];
        if (range.read_lock_enabled && range.read_locked) return false;
    }
    auto dst = [&](std::uint64_t sector) { return out + (sector - lba) * SECTOR_SIZE; };
    for (std::uint64_t at = lba; at < end;) {
        if (at < shadow_end) {
            std::uint64_t run = std::min(end, shadow_end) - at;
            copy_from_blocks(state_.mbr, MBR_BLOCK_SIZE, at * SECTOR_SIZE, dst(at), run * SECTOR_SIZE);
            at += run;
            continue;
        }
        std::uint64_t run_end = 0;
        const LockingRange& range = ranges[range_at(ranges, at, run_end)];
        if (range.read_lock_enabled && range.read_locked) return false;
        run_end = std::min(run_end, end);
        auto it = state_.user_data.lower_bound(at / DATA_BLOCK_SECTORS);
        while (at < run_end) {
            const std::uint64_t index = at / DATA_BLOCK_SECTORS;
            const std::uint64_t block_end = std::min(run_end, (index + 1) * DATA_BLOCK_SECTORS);
            while (it != state_.user_data.end() && it->first < index) ++it;
            if (it == state_.user_data.end() || it->first != index) {
                std::memset(dst(at), 0, (block_end - at) * SECTOR_SIZE);  // never written
                at = block_end;
                continue;
            }
            const DataBlock& block = it->second;
            while (at < block_end) {
                // One copy for each stretch of sectors written under the same key.
                const std::uint64_t key = block.keys[at % DATA_BLOCK_SECTORS];
                std::uint64_t stretch = at + 1;
                while (stretch < block_end && block.keys[stretch % DATA_BLOCK_SECTORS] == key) ++stretch;
                const std::size_t bytes = (stretch - at) * SECTOR_SIZE;
                if (key == 0) {
                    std::memset(dst(at), 0, bytes);
                } else {
                    std::memcpy(dst(at), block.bytes.data() + at % DATA_BLOCK_SECTORS * SECTOR_SIZE, bytes);
                    if (key != range.key)
                        for (std::uint64_t k = at; k < stretch; ++k) scramble_sector(dst(k), key, range.key, k);
                }
                at = stretch;
            }
        }
    }
    return true;
}

bool Tper::write_sectors(std::uint64_t lba, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    BusyTimer busy(counters_.busy);
    const RangeList ranges = all_ranges(state_);
    const std::uint64_t count = (data.size() + SECTOR_SIZE - 1) / SECTOR_SIZE, end = lba + count;
    const std::uint64_t shadow_end = mbr_shadowing() ? state_.mbr_table_size / SECTOR_SIZE : 0;
    // The whole command is refused when any of it is locked or shadowed.
    if (lba < shadow_end && count > 0) return false;
    for (std::uint64_t at = lba, run_end = 0; at < end; at = run_end) {
        const LockingRange& range = ranges[range_at(ranges, at, run_end)];
        if (range.write_lock_enabled && range.write_locked) return false;
    }
    auto hint = state_.user_data.lower_bound(lba / DATA_BLOCK_SECTORS);
    for (std::uint64_t at = lba, run_end = 0; at < end;) {
        const LockingRange& range = ranges[range_at(ranges, at, run_end)];
        run_end = std::min(run_end, end);
        while (at < run_end) {
            const std::uint64_t index = at / DATA_BLOCK_SECTORS;
            const std::uint64_t block_end = std::min(run_end, (index + 1) * DATA_BLOCK_SECTORS);
            hint = state_.user_data.try_emplace(hint, index);
            DataBlock& block = hint->second;
            if (block.bytes.empty()) block.bytes.assign(DATA_BLOCK_SECTORS * SECTOR_SIZE, 0);
            // The last sector of a write that is not a whole number of sectors is padded with zeros.
            const std::size_t from = (at - lba) * SECTOR_SIZE;
            const std::size_t bytes = (block_end - at) * SECTOR_SIZE, given = std::min(bytes, data.size() - from);
            std::uint8_t* to = block.bytes.data() + at % DATA_BLOCK_SECTORS * SECTOR_SIZE;
            std::memcpy(to, data.data() + from, given);
            std::memset(to + given, 0, bytes - given);
            std::fill(block.keys.begin() + std::ptrdiff_t(at % DATA_BLOCK_SECTORS),
                      block.keys.begin() + std::ptrdiff_t(at % DATA_BLOCK_SECTORS + (block_end - at)), range.key);
            at = block_end;
        }
    }
    return true;
}

void Tper::reset_ranges(std::uint64_t reset_type) {
    RangeList ranges = all_ranges(state_);
    for (auto& r : ranges) {
        if (!contains(r.lock_on_reset, reset_type)) continue;
        if (r.read_lock_enabled) r.read_locked = true;
        if (r.write_lock_enabled) r.write_locked = true;
    }
    store_ranges(state_, ranges);
    if (contains(state_.mbr_done_on_reset, reset_type)) state_.mbr_done = false;
}

void Tper::power_on() {
    sessions_.clear();
    pending_.clear();
    comid_responses_.clear();
    tries_.clear();
    reset_ranges(RESET_POWER_CYCLE);
}

// TPER_RESET: sessions end as on a power cycle, but the try counters stay.
void Tper::tper_reset() {
    ++counters_.tper_resets;
    sessions_.clear();
    pending_.clear();
    comid_responses_.clear();
    reset_ranges(RESET_PROGRAMMATIC);
}

void Tper::power_cycle() {
    std::lock_guard lock(mutex_);
    power_on();
}

}  // namespace kv::emu
