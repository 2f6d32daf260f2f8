// Test doubles for the session layer: a clock that only moves when waited
// on, a scripted drive that answers each ComPacket from a queue, and a
// capture of the debug log.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/transport.hpp"
#include "log/debug_log.hpp"
#include "opal/tokens.hpp"
#include "platform/platform.hpp"

namespace kv::test {

class FakeClock final : public platform::Clock {
public:
    FakeClock() { platform::set_clock(this); }
    ~FakeClock() override { platform::set_clock(nullptr); }
    time_point now() override { return t; }
    void sleep_for(std::chrono::milliseconds d) override {
        sleeps.push_back(d);
        t += d;
    }
    void yield() override {
        ++yields;
        t += std::chrono::microseconds(250);
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - time_point{});
    }
    time_point t{};
    std::vector<std::chrono::milliseconds> sleeps;
    int yields = 0;
};

inline Bytes cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes uid_atom(const Uid& uid) {
    Bytes out{0xA8};
    out.insert(out.end(), uid.begin(), uid.end());
    return out;
}

// Reply tokens: [ results ] EOD [ status 0 0 ].
inline Bytes status_reply(std::uint64_t status, ByteView results = {}) {
    Bytes out{0xF0};
    out.insert(out.end(), results.begin(), results.end());
    out.insert(out.end(), {0xF1, 0xF9, 0xF0});
    push_uint_atom(out, status);
    out.insert(out.end(), {0x00, 0x00, 0xF1});
    return out;
}
inline constexpr Uid METHOD_SYNC_SESSION{0, 0, 0, 0, 0, 0, 0xFF, 0x03};
inline Bytes sync_session_reply(std::uint32_t hsn, std::uint32_t tsn) {
    Bytes out = cat({Bytes{0xF8}, uid_atom(UID_SESSION_MANAGER), uid_atom(METHOD_SYNC_SESSION), Bytes{0xF0}});
    push_uint_atom(out, hsn);
    push_uint_atom(out, tsn);
    out.insert(out.end(), {0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1});
    return out;
}
inline Bytes start_session_status(std::uint64_t status) {
    Bytes out = cat({Bytes{0xF8}, uid_atom(UID_SESSION_MANAGER), uid_atom(METHOD_SYNC_SESSION), Bytes{0xF0, 0xF1}});
    out.insert(out.end(), {0xF9, 0xF0});
    push_uint_atom(out, status);
    out.insert(out.end(), {0x00, 0x00, 0xF1});
    return out;
}

// A whole response buffer around a token payload.
inline Bytes com_packet_response(ByteView tokens, std::size_t size = 2048) {
    std::size_t q = (tokens.size() + 3) / 4 * 4;
    Bytes out(std::max(size, 56 + q), 0);
    store_be32(&out[16], static_cast<std::uint32_t>(q + 36));
    store_be32(&out[40], static_cast<std::uint32_t>(q + 12));
    store_be32(&out[52], static_cast<std::uint32_t>(tokens.size()));
    std::copy(tokens.begin(), tokens.end(), out.begin() + 56);
    return out;
}

struct SentCommand {
    std::uint8_t protocol;
    std::uint16_t comid;
    Bytes data;
    std::uint32_t tsn() const { return load_be32(&data[20]); }
    std::uint32_t hsn() const { return load_be32(&data[24]); }
    Bytes payload() const {
        std::uint32_t n = load_be32(&data[52]);
        return Bytes(data.begin() + 56, data.begin() + 56 + n);
    }
    bool is_end_of_session() const { return protocol == 1 && payload() == Bytes{0xFA}; }
};

// Answers every ComPacket but EndOfSession with the next queued reply
// (token bytes); EndOfSession gets an empty reply. Protocol 2 (ComID
// management) answers come from their own queue.
class FakeDrive final : public DriveTransport {
public:
    Status security_send(std::uint8_t protocol, std::uint16_t comid, ByteView payload) override {
        sent.push_back(SentCommand{protocol, comid, Bytes(payload.begin(), payload.end())});
        if (fail_send) return fail("send refused");
        if (protocol == 1) {
            if (sent.back().is_end_of_session()) {
                pending.push_back(com_packet_response({}));
            } else if (responder) {
                pending.push_back(com_packet_response(responder(sent.back())));
            } else if (!replies.empty()) {
                pending.push_back(com_packet_response(replies.front()));
                replies.pop_front();
            } else {
                pending.push_back(com_packet_response(status_reply(STATUS_FAIL)));
            }
        }
        return {};
    }
    Result<Bytes> security_receive(std::uint8_t protocol, std::uint16_t, std::size_t length) override {
        ++receives;
        receive_lengths.push_back(length);
        if (protocol == 2) {
            if (!reset_answers.empty()) {
                Bytes b = reset_answers.front();
                reset_answers.pop_front();
                return b;
            }
            return Bytes(512, 0);
        }
        if (!raw.empty()) {
            Bytes b = raw.front();
            raw.pop_front();
            return b;
        }
        if (never_answer || pending.empty()) return Bytes(length < 512 ? 512 : length, 0);
        if (not_ready_polls > 0) {
            --not_ready_polls;
            return Bytes(2048, 0);
        }
        Bytes b = pending.front();
        pending.pop_front();
        return b;
    }

    std::vector<SentCommand> method_sends() const {
        std::vector<SentCommand> out;
        for (const auto& s : sent)
            if (s.protocol == 1 && !s.is_end_of_session()) out.push_back(s);
        return out;
    }
    int end_of_sessions() const {
        int n = 0;
        for (const auto& s : sent) n += s.is_end_of_session();
        return n;
    }

    std::vector<SentCommand> sent;
    std::deque<Bytes> replies;        // token bytes, one per non-EOS ComPacket
    std::function<Bytes(const SentCommand&)> responder;  // used instead of `replies` when set
    std::deque<Bytes> raw;            // whole receive buffers, returned before anything else
    std::deque<Bytes> reset_answers;  // protocol-2 receive buffers
    std::deque<Bytes> pending;
    std::vector<std::size_t> receive_lengths;
    int not_ready_polls = 0;
    int receives = 0;
    bool never_answer = false;
    bool fail_send = false;
};

// Points the debug log at a fresh file for the life of a test.
class LogCapture {
public:
    LogCapture() {
        path_ = std::filesystem::temp_directory_path() /
                ("kv-log-" + std::to_string(std::random_device{}()) + "-" +
                 std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log");
        std::filesystem::remove(path_);
        set_debug_log_path(path_);
    }
    ~LogCapture() { std::filesystem::remove(path_); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string text() const {
        std::string all;
        for (auto& l : lines()) all += l + "\n";
        return all;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace kv::test
