// CTAPHID framing of the emulated key: channels, message assembly, keep-alive
// while the user is asked to touch, cancel and the busy rule.
#include "platform/emu/ctap/security_key.hpp"

#include <algorithm>
#include <cstring>

#include "platform/emu/ctap/authenticator.hpp"
#include "platform/emu/ctap/status.hpp"

namespace kv::emu::ctap {

namespace {
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}
}  // namespace

std::shared_ptr<SecurityKey> SecurityKey::create(KeyProfile profile, std::optional<std::string> pin) {
    KeyState state;
    state.device_secret = random_bytes(32);
    if (pin) state.pin = Bytes(pin->begin(), pin->end());
    return std::make_shared<SecurityKey>(std::move(profile), std::move(state));
}

SecurityKey::SecurityKey(KeyProfile profile, KeyState state)
    : profile_(std::move(profile)), auth_(std::make_unique<Authenticator>(profile_, std::move(state))) {}

SecurityKey::~SecurityKey() = default;

platform::HidDeviceInfo SecurityKey::info() const {
    return {profile_.path, profile_.product, profile_.vendor_id, profile_.product_id, 0xF1D0, 0x01};
}

KeyKnobs& SecurityKey::knobs() { return auth_->knobs; }

KeyState SecurityKey::state() const {
    std::lock_guard lock(mutex_);
    return auth_->state;
}

std::vector<RequestRecord> SecurityKey::requests() const {
    std::lock_guard lock(mutex_);
    return auth_->log;
}

void SecurityKey::clear_requests() {
    std::lock_guard lock(mutex_);
    auth_->log.clear();
}

void SecurityKey::power_cycle() {
    std::lock_guard lock(mutex_);
    channels_.clear();
    assembly_.reset();
    pending_.reset();
    out_.clear();
    unplug_when_drained_ = false;
    auth_->power_cycle();
}

void SecurityKey::plug() {
    power_cycle();
    {
        std::lock_guard lock(mutex_);
        unplugged_ = false;
    }
    Computer::instance().plug_key(shared_from_this());
}

void SecurityKey::unplug() {
    {
        std::lock_guard lock(mutex_);
        unplugged_ = true;
    }
    power_cycle();
    Computer::instance().unplug_key(shared_from_this());
}

bool SecurityKey::plugged() const {
    {
        std::lock_guard lock(mutex_);
        if (unplugged_) return false;
    }
    auto keys = Computer::instance().keys();
    return std::find(keys.begin(), keys.end(), shared_from_this()) != keys.end();
}

void SecurityKey::queue_message(std::uint32_t cid, std::uint8_t cmd, View data) {
    std::size_t offset = 0;
    std::uint8_t seq = 0;
    do {
        std::array<std::uint8_t, 64> r{};
        put_be32(r.data(), cid);
        std::size_t room;
        std::uint8_t* body;
        if (offset == 0) {
            r[4] = std::uint8_t(0x80 | cmd);
            r[5] = std::uint8_t(data.size() >> 8);
            r[6] = std::uint8_t(data.size());
            body = r.data() + 7;
            room = 57;
        } else {
            r[4] = seq++;
            body = r.data() + 5;
            room = 59;
        }
        std::size_t n = std::min(room, data.size() - offset);
        if (n) std::memcpy(body, data.data() + offset, n);
        offset += n;
        out_.push_back(r);
    } while (offset < data.size());
}

void SecurityKey::queue_error(std::uint32_t cid, std::uint8_t code) { queue_message(cid, hid::error, View(&code, 1)); }

bool SecurityKey::write_report(const std::uint8_t* report64) {
    std::lock_guard lock(mutex_);
    if (unplugged_) return false;
    handle_packet(report64);
    return true;
}

void SecurityKey::handle_packet(const std::uint8_t* r) {
    std::uint32_t cid = be32(r);
    if (!(r[4] & 0x80)) {  // continuation; stray ones are ignored
        if (!assembly_ || assembly_->cid != cid) return;
        if (r[4] != assembly_->next_seq) {
            assembly_.reset();
            queue_error(cid, hid::err_invalid_seq);
            return;
        }
        std::size_t n = std::min<std::size_t>(59, assembly_->total - assembly_->data.size());
        assembly_->data.insert(assembly_->data.end(), r + 5, r + 5 + n);
        assembly_->next_seq++;
        if (assembly_->data.size() == assembly_->total) {
            Assembly a = std::move(*assembly_);
            assembly_.reset();
            handle_message(a.cid, a.cmd, std::move(a.data));
        }
        return;
    }
    std::uint8_t cmd = r[4] & 0x7F;
    std::size_t length = std::size_t(r[5]) << 8 | r[6];
    if (cid == 0) return queue_error(cid, hid::err_invalid_channel);
    if (pending_ && cmd != hid::init) {
        if (cmd == hid::cancel) {
            if (cid == pending_->cid) pending_->cancelled = true;
            return;
        }
        return queue_error(cid, hid::err_channel_busy);
    }
    if (cmd == hid::init) {
        if (pending_ && pending_->cid == cid) pending_.reset();
        if (assembly_ && assembly_->cid == cid) assembly_.reset();
    } else if (assembly_) {
        if (assembly_->cid != cid) return queue_error(cid, hid::err_channel_busy);
        assembly_.reset();
        return queue_error(cid, hid::err_invalid_seq);
    }
    if (cid == hid::broadcast_cid ? cmd != hid::init
                                  : std::find(channels_.begin(), channels_.end(), cid) == channels_.end())
        return queue_error(cid, hid::err_invalid_channel);
    if (length > hid::max_message) return queue_error(cid, hid::err_invalid_len);
    if (length <= 57) return handle_message(cid, cmd, Bytes(r + 7, r + 7 + length));
    assembly_ = Assembly{cid, cmd, length, Bytes(r + 7, r + 64), 0, platform::now()};
}

void SecurityKey::handle_message(std::uint32_t cid, std::uint8_t cmd, Bytes data) {
    switch (cmd) {
    case hid::init: {
        if (data.size() != 8) return queue_error(cid, hid::err_invalid_len);
        std::uint32_t channel = cid;
        if (cid == hid::broadcast_cid) {
            channel = next_cid_++;
            if (next_cid_ == hid::broadcast_cid) next_cid_ = 1;
            channels_.push_back(channel);
        }
        Bytes answer = data;
        answer.resize(17);
        put_be32(answer.data() + 8, channel);
        answer[12] = 2;  // CTAPHID protocol version
        std::copy(profile_.device_version.begin(), profile_.device_version.end(), answer.begin() + 13);
        answer[16] = std::uint8_t(hid::capability_wink | hid::capability_cbor |
                                  (profile_.speaks_u2f() ? 0 : hid::capability_nmsg));
        return queue_message(cid, hid::init, answer);
    }
    case hid::ping: return queue_message(cid, hid::ping, data);
    case hid::wink: return queue_message(cid, hid::wink, {});
    case hid::cancel: return;  // nothing in flight on this channel
    case hid::msg:
        if (profile_.speaks_u2f()) {
            const std::uint8_t ins_not_supported[2]{0x6D, 0x00};
            return queue_message(cid, hid::msg, ins_not_supported);
        }
        return queue_error(cid, hid::err_invalid_cmd);
    case hid::cbor: {
        if (data.empty()) return queue_error(cid, hid::err_invalid_len);
        Reply reply;
        if (data.size() > profile_.max_msg_size) reply.response = status_only(status::request_too_large);
        else reply = auth_->handle(data);
        if (reply.after_touch) {
            auto now = platform::now();
            const KeyKnobs& k = auth_->knobs;
            Pending p;
            p.cid = cid;
            p.touch_at = now + k.touch_delay;
            p.give_up_at = now + k.touch_timeout;
            p.next_keepalive = now;
            p.finish = std::move(reply.after_touch);
            pending_ = std::move(p);
        } else {
            queue_message(cid, hid::cbor, reply.response);
            if (auth_->knobs.unplug_after_response) unplug_when_drained_ = true;
        }
        save_locked();
        return;
    }
    default: return queue_error(cid, hid::err_invalid_cmd);
    }
}

void SecurityKey::finish_pending(std::uint8_t code) {
    std::uint32_t cid = pending_->cid;
    pending_.reset();
    auth_->set_last_status(code);
    Bytes answer{code};
    queue_message(cid, hid::cbor, answer);
    if (auth_->knobs.unplug_after_response) unplug_when_drained_ = true;
}

void SecurityKey::advance(std::chrono::steady_clock::time_point now) {
    if (assembly_ && now - assembly_->started >= CTAPHID_TRANSACTION_TIMEOUT) {
        std::uint32_t cid = assembly_->cid;
        assembly_.reset();
        queue_error(cid, hid::err_msg_timeout);
    }
    if (!pending_) return;
    const KeyKnobs& k = auth_->knobs;
    bool touch_in_time = pending_->touch_at <= pending_->give_up_at;
    if (pending_->cancelled) return finish_pending(status::keepalive_cancel);
    if (touch_in_time && now >= pending_->touch_at) {
        if (k.touch == Touch::denied) return finish_pending(status::operation_denied);
        if (k.touch == Touch::after_delay) {
            std::uint32_t cid = pending_->cid;
            auto finish = std::move(pending_->finish);
            pending_.reset();
            Bytes answer = finish();
            auth_->set_last_status(answer.at(0));
            queue_message(cid, hid::cbor, answer);
            if (auth_->knobs.unplug_after_response) unplug_when_drained_ = true;
            save_locked();
            return;
        }
    }
    if (now >= pending_->give_up_at) return finish_pending(status::user_action_timeout);
    if (now >= pending_->next_keepalive) {
        const std::uint8_t up_needed = hid::keepalive_upneeded;
        queue_message(pending_->cid, hid::keepalive, View(&up_needed, 1));
        pending_->next_keepalive = now + k.keepalive_interval;
    }
}

int SecurityKey::read_report(std::uint8_t* report64, int timeout_ms) {
    using namespace std::chrono;
    auto start = platform::now();
    std::optional<steady_clock::time_point> deadline;
    if (timeout_ms >= 0) deadline = start + milliseconds(timeout_ms);
    for (;;) {
        bool unplug_now = false;
        steady_clock::time_point wake = steady_clock::time_point::max();
        {
            std::lock_guard lock(mutex_);
            if (unplugged_) return -1;
            advance(platform::now());
            if (!out_.empty()) {
                std::memcpy(report64, out_.front().data(), 64);
                out_.pop_front();
                if (out_.empty() && unplug_when_drained_) {
                    unplug_when_drained_ = false;
                    auth_->knobs.unplug_after_response = false;
                    unplugged_ = true;
                    unplug_now = true;
                }
                if (!unplug_now) return 64;
            } else if (assembly_) {
                wake = assembly_->started + CTAPHID_TRANSACTION_TIMEOUT;
            }
            if (pending_) {
                auto touch = pending_->touch_at <= pending_->give_up_at ? pending_->touch_at : wake;
                wake = std::min({wake, pending_->next_keepalive, pending_->give_up_at, touch});
            }
        }
        if (unplug_now) {
            Computer::instance().unplug_key(shared_from_this());
            return 64;
        }
        auto now = platform::now();
        if (deadline && now >= *deadline) return 0;
        auto until = std::min(wake, deadline.value_or(steady_clock::time_point::max()));
        auto wait = until == steady_clock::time_point::max() ? milliseconds(10)
                                                             : duration_cast<milliseconds>(until - now);
        platform::sleep_for(std::clamp(wait, milliseconds(1), milliseconds(10)));
    }
}

}  // namespace kv::emu::ctap
