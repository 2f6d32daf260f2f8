#include "opal/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "log/debug_log.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t PROTOCOL_TCG = 1;
constexpr std::uint8_t PROTOCOL_COMID_MANAGEMENT = 2;
constexpr std::size_t HEADERS = 56;
constexpr std::size_t PAYLOAD_ROOM = 128;  // a method call's tokens besides its one long atom
constexpr auto REPLY_DEADLINE = 30s;
constexpr auto BUSY_WAIT = 20s;
constexpr auto BUSY_RETRY = 1s;
constexpr auto STACK_RESET_WAIT = 5s;
constexpr auto STACK_RESET_POLL = 20ms;

std::atomic<std::uint32_t>& host_session_counter() {
    static auto* counter = new std::atomic<std::uint32_t>(FIRST_HOST_SESSION_NUMBER);
    return *counter;
}

std::size_t padded_to_blocks(std::size_t length) { return (length + 511) / 512 * 512; }

// The ComPacket is built where the transport sends it from, so the payload is
// copied once; only a packet that carries a password is wiped on release.
AlignedBuffer build_com_packet(std::uint16_t comid, std::uint32_t tsn, std::uint32_t hsn,
                               std::span<const ByteView> pieces, bool secret) {
    std::size_t p = 0;
    for (const auto& piece : pieces) p += piece.size();
    const std::size_t q = (p + 3) / 4 * 4;
    AlignedBuffer out(padded_to_blocks(HEADERS + q), AlignedBuffer::Fill::Uninitialized, secret);
    std::uint8_t* d = out.data();
    std::memset(d, 0, HEADERS);
    store_be16(d + 4, comid);
    store_be32(d + 16, static_cast<std::uint32_t>(q + 36));
    store_be32(d + 20, tsn);
    store_be32(d + 24, hsn);
    store_be32(d + 40, static_cast<std::uint32_t>(q + 12));
    store_be32(d + 52, static_cast<std::uint32_t>(p));
    std::size_t at = HEADERS;
    for (const auto& piece : pieces) {
        if (!piece.empty()) std::memcpy(d + at, piece.data(), piece.size());
        at += piece.size();
    }
    std::memset(d + at, 0, out.size() - at);
    return out;
}

std::vector<std::size_t> all_byte_strings(const std::vector<Token>& tokens) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (tokens[i].kind == Token::Kind::Bytes) out.push_back(i);
    return out;
}

void wait_for_reply(std::chrono::steady_clock::duration elapsed) {
    if (elapsed < 20ms)
        platform::yield_thread();
    else if (elapsed < 500ms)
        platform::sleep_for(1ms);
    else
        platform::sleep_for(20ms);
}

Result<Bytes> receive_comid_management(DriveTransport& drive, std::uint16_t comid) {
    // The reset answer is polled with the bare command where the drive is a real disk.
    if (auto* disk = dynamic_cast<DiskHandle*>(&drive)) {
        AlignedBuffer buffer(512);
        TRY(run_security_command(*disk, SecurityDirection::Receive, PROTOCOL_COMID_MANAGEMENT, comid, 512,
                                 buffer.data()));
        return Bytes(buffer.data(), buffer.data() + buffer.size());
    }
    return drive.security_receive(PROTOCOL_COMID_MANAGEMENT, comid, 512);
}

Status stack_reset(DriveTransport& drive, std::uint16_t comid) {
    Bytes request(512, 0);
    store_be16(&request[0], comid);
    store_be32(&request[4], 2);
    TRY(drive.security_send(PROTOCOL_COMID_MANAGEMENT, comid, request));
    const auto deadline = platform::now() + STACK_RESET_WAIT;
    for (;;) {
        Bytes answer = TRY(receive_comid_management(drive, comid));
        if (answer.size() >= 16 && load_be16(&answer[10]) > 3) {
            std::uint32_t v = load_be32(&answer[12]);
            if (v == 0) return {};
            return fail(fmt::format("the drive refused STACK_RESET ({})", v));
        }
        if (platform::now() > deadline) return fail("no answer to STACK_RESET");
        platform::sleep_for(STACK_RESET_POLL);
    }
}

// After the first StartList, the first Uint is the HSN and the next the TSN.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_sync_session(const std::vector<Token>& tokens) {
    auto it = std::find_if(tokens.begin(), tokens.end(),
                           [](const Token& t) { return t.kind == Token::Kind::StartList; });
    if (it == tokens.end()) return std::nullopt;
    auto is_uint = [](const Token& t) { return t.kind == Token::Kind::Uint; };
    auto hsn = std::find_if(it + 1, tokens.end(), is_uint);
    if (hsn == tokens.end()) return std::nullopt;
    auto tsn = std::find_if(hsn + 1, tokens.end(), is_uint);
    if (tsn == tokens.end()) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(hsn->uint_value), static_cast<std::uint32_t>(tsn->uint_value)};
}

Status check_set_reply(Result<MethodReply> reply) {
    if (!reply) return fail(std::move(reply).error());
    if (reply->status != STATUS_SUCCESS) return fail(opal_status_error(reply->status));
    return {};
}

}  // namespace

std::uint32_t peek_next_host_session_number() { return host_session_counter().load(); }

// ---- OpalSession ----

OpalSession::OpalSession(DriveTransport& drive, std::size_t receive_size, std::uint32_t tsn, std::uint32_t hsn,
                         std::uint16_t comid)
    : drive_(&drive), receive_size_(receive_size), tsn_(tsn), hsn_(hsn), comid_(comid) {}

OpalSession::OpalSession(OpalSession&& other) noexcept
    : drive_(other.drive_),
      receive_size_(other.receive_size_),
      tsn_(other.tsn_),
      hsn_(other.hsn_),
      comid_(other.comid_),
      open_(other.open_),
      reply_buffer_(std::move(other.reply_buffer_)) {
    other.open_ = false;
}

AlignedBuffer& OpalSession::reply_buffer() {
    // Already wiped after each secret reply, so not again on release.
    if (!reply_buffer_)
        reply_buffer_ = std::make_unique<AlignedBuffer>(padded_to_blocks(std::max<std::size_t>(receive_size_, 1)),
                                                        AlignedBuffer::Fill::Zeroed, false);
    return *reply_buffer_;
}

OpalSession::~OpalSession() { close_session(*this); }

// ---- Exchange ----

namespace {

// The drive may answer with less than the whole buffer: what lies behind its
// answer is zeros or an earlier reply of the same session, never stale heap.
Result<std::vector<Token>> exchange_into(DriveTransport& drive, std::uint16_t comid, std::uint32_t tsn,
                                         std::uint32_t hsn, std::span<const ByteView> pieces,
                                         AlignedBuffer& reply_buffer, const LogMask* mask) {
    const std::vector<std::size_t> no_secrets;
    const auto& secret_atoms = mask ? mask->secret_atoms : no_secrets;
    {
        const AlignedBuffer packet = build_com_packet(comid, tsn, hsn, pieces, !secret_atoms.empty());
        const ByteView payload = packet.view().subspan(HEADERS, load_be32(packet.data() + 52));
        if (auto sent = format_stream_for_log(payload, secret_atoms))
            append_debug_log(fmt::format("-> comid {:#06x} tsn {} hsn {}: {}", comid, tsn, hsn, *sent));
        if (auto sent = drive.security_send(PROTOCOL_TCG, comid, packet.view()); !sent) {
            append_debug_log(fmt::format("!! send failed: {}", sent.error().full()));
            return fail(std::move(sent).error());
        }
    }

    const auto start = platform::now();
    const auto deadline = start + REPLY_DEADLINE;
    const bool secret_reply = mask && mask->reply_bytes_secret;
    // Wiped on every way out when it may hold a secret, malformed replies too.
    struct WipeReply {
        AlignedBuffer& buffer;
        bool armed;
        ~WipeReply() {
            if (armed) buffer.wipe();
        }
    } wipe_reply{reply_buffer, secret_reply};
    for (;;) {
        const std::size_t received = TRY(drive.security_receive_into(PROTOCOL_TCG, comid, reply_buffer.span()));
        const ByteView reply = reply_buffer.view().first(received);
        if (received < 20) return fail("Response too short");
        const std::uint64_t compacket_length = load_be32(&reply[16]);
        if (compacket_length == 0) {
            if (platform::now() > deadline) return fail("The drive did not answer in time.");
            wait_for_reply(platform::now() - start);
            continue;
        }
        if (received < HEADERS || received < compacket_length + 20)
            return fail(fmt::format("Response truncated (ComPacket length {})", compacket_length));
        const std::uint64_t subpacket_length = load_be32(&reply[52]);
        if (received < subpacket_length + HEADERS)
            return fail(fmt::format("Response truncated (SubPacket length {})", subpacket_length));
        auto tokens = TRY(decode_tokens(ByteView(reply).subspan(HEADERS, subpacket_length)));
        append_debug_log(fmt::format(
            "<- {}", format_tokens_for_log(tokens, secret_reply ? all_byte_strings(tokens) : std::vector<std::size_t>{})));
        return tokens;
    }
}

}  // namespace

Result<std::vector<Token>> exchange_com_packet(DriveTransport& drive, std::uint16_t comid, std::uint32_t tsn,
                                               std::uint32_t hsn, ByteView payload, std::size_t receive_size,
                                               const LogMask* mask) {
    const ByteView pieces[] = {payload};
    return exchange_com_packet(drive, comid, tsn, hsn, pieces, receive_size, mask);
}

Result<std::vector<Token>> exchange_com_packet(DriveTransport& drive, std::uint16_t comid, std::uint32_t tsn,
                                               std::uint32_t hsn, std::span<const ByteView> pieces,
                                               std::size_t receive_size, const LogMask* mask) {
    AlignedBuffer reply_buffer(padded_to_blocks(std::max<std::size_t>(receive_size, 1)), AlignedBuffer::Fill::Zeroed,
                               false);
    return exchange_into(drive, comid, tsn, hsn, pieces, reply_buffer, mask);
}


// ---- Sessions ----

Result<OpalSession> start_session(DriveTransport& drive, std::uint16_t comid, const Uid& sp,
                                  const SessionCredentials* credentials, std::size_t receive_size) {
    const std::uint32_t hsn = host_session_counter().fetch_add(1);

    Bytes payload;
    WipeOnExit wipe_payload{payload};
    // Room for the whole call, so no growth frees a copy of the password unwiped.
    payload.reserve(PAYLOAD_ROOM + (credentials ? credentials->password.size() : 0));
    LogMask mask;
    begin_method_call(payload, UID_SESSION_MANAGER, METHOD_START_SESSION);
    push_uint_atom(payload, hsn);
    payload.push_back(0xA8);
    payload.insert(payload.end(), sp.begin(), sp.end());
    payload.push_back(0x01);
    if (credentials) {
        payload.insert(payload.end(), {0xF2, 0x00});
        push_secret_bytes_atom(payload, credentials->password.bytes(), mask);
        payload.insert(payload.end(), {0xF3, 0xF2, 0x03, 0xA8});
        payload.insert(payload.end(), credentials->authority.begin(), credentials->authority.end());
        payload.push_back(0xF3);
    }
    end_method_call(payload);

    const auto busy_deadline = platform::now() + BUSY_WAIT;
    bool reset_tried = false;
    for (;;) {
        auto tokens = TRY(exchange_com_packet(drive, comid, 0, 0, payload, DEFAULT_RECEIVE_SIZE, &mask));
        MethodReply reply = TRY(split_method_reply(std::move(tokens)));
        if (reply.status == STATUS_SP_BUSY && platform::now() < busy_deadline) {
            append_debug_log("   SP_BUSY: waiting for the drive's other session to end");
            platform::sleep_for(BUSY_RETRY);
            continue;
        }
        if ((reply.status == STATUS_SP_BUSY || reply.status == STATUS_INVALID_PARAMETER) && !reset_tried) {
            reset_tried = true;
            if (auto reset = stack_reset(drive, comid)) {
                append_debug_log("   STACK_RESET done, starting the session again");
                continue;
            } else {
                append_debug_log(fmt::format("   STACK_RESET failed: {}", reset.error().full()));
            }
        }
        if (reply.status != STATUS_SUCCESS) return fail(opal_status_error(reply.status));
        auto numbers = read_sync_session(reply.results);
        if (!numbers) return fail("Malformed SyncSession from the drive");
        return OpalSession(drive, receive_size, numbers->second, numbers->first, comid);
    }
}

Result<MethodReply> call_session_method(OpalSession& session, ByteView payload, const LogMask* mask) {
    const ByteView pieces[] = {payload};
    return call_session_method(session, pieces, mask);
}

Result<MethodReply> call_session_method(OpalSession& session, std::span<const ByteView> pieces, const LogMask* mask) {
    if (!session.is_open()) return fail(SESSION_CLOSED_MESSAGE);
    auto tokens = TRY(exchange_into(session.drive(), session.comid(), session.tsn(), session.hsn(), pieces,
                                    session.reply_buffer(), mask));
    const WipeTokensOnExit wipe_unused{tokens, mask && mask->reply_bytes_secret};
    if (!tokens.empty() && tokens.front().kind == Token::Kind::EndOfSession) {
        session.mark_closed();
        return fail(SESSION_CLOSED_MESSAGE);
    }
    return split_method_reply(std::move(tokens));
}

void close_session(OpalSession& session) {
    if (!session.is_open()) return;
    session.mark_closed();
    static constexpr std::uint8_t END_OF_SESSION[] = {0xFA};
    (void)exchange_com_packet(session.drive(), session.comid(), session.tsn(), session.hsn(), END_OF_SESSION,
                              DEFAULT_RECEIVE_SIZE);
}

Status set_pin_column(OpalSession& session, const Uid& row, ByteView pin) {
    Bytes payload;
    WipeOnExit wipe_payload{payload};
    payload.reserve(PAYLOAD_ROOM + pin.size());  // no growth leaves a copy of the PIN behind
    LogMask mask;
    begin_method_call(payload, row, METHOD_SET);
    payload.insert(payload.end(), {0xF2, 0x01, 0xF0, 0xF2, 0x03});
    push_secret_bytes_atom(payload, pin, mask);
    payload.insert(payload.end(), {0xF3, 0xF1, 0xF3});
    end_method_call(payload);
    return check_set_reply(call_session_method(session, payload, &mask));
}

Status set_uint_columns(OpalSession& session, const Uid& row, const std::vector<ColumnValue>& columns) {
    Bytes payload;
    begin_method_call(payload, row, METHOD_SET);
    payload.insert(payload.end(), {0xF2, 0x01, 0xF0});
    for (const auto& c : columns) {
        payload.push_back(0xF2);
        push_uint_atom(payload, c.column);
        push_uint_atom(payload, c.value);
        payload.push_back(0xF3);
    }
    payload.insert(payload.end(), {0xF1, 0xF3});
    end_method_call(payload);
    return check_set_reply(call_session_method(session, payload));
}

}  // namespace kv
