#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "log/debug_log.hpp"
#include "opal/mod.hpp"

namespace kv {

namespace {

struct HostProperty {
    std::string_view name;
    std::uint64_t value;
};
constexpr HostProperty HOST_PROPERTIES[] = {
    {"MaxComPacketSize", 65536}, {"MaxResponseComPacketSize", 65536}, {"MaxPacketSize", 65516},
    {"MaxIndTokenSize", 65480},  {"MaxPackets", 1},                   {"MaxSubpackets", 1},
    {"MaxMethods", 1},
};

constexpr std::size_t MIN_BUFFER = 2048;
constexpr std::size_t MAX_BUFFER = 65536;
constexpr std::size_t MIN_CHUNK = 512;
constexpr std::size_t MAX_CHUNK = 61440;
constexpr std::uint64_t DEFAULT_TOKEN_ROOM = 1928;

bool is_name(const Token& t, std::string_view name) {
    return t.kind == Token::Kind::Bytes &&
           std::string_view(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size()) == name;
}

TransferSizes sizes_from_properties(const std::vector<Token>& t) {
    std::optional<std::uint64_t> drive_packet, host_packet, drive_token;
    for (std::size_t i = 0; i + 4 <= t.size();) {
        if (t[i].kind == Token::Kind::StartName && t[i + 1].kind == Token::Kind::Bytes &&
            t[i + 3].kind == Token::Kind::EndName) {
            if (auto value = token_number(t[i + 2])) {
                if (is_name(t[i + 1], "MaxComPacketSize")) {
                    if (!drive_packet) drive_packet = value;
                    else host_packet = value;
                } else if (is_name(t[i + 1], "MaxIndTokenSize") && !drive_token) {
                    drive_token = value;
                }
                i += 4;
                continue;
            }
        }
        ++i;
    }
    if (!drive_packet) return {};
    std::uint64_t buffer = host_packet ? std::min(*drive_packet, *host_packet) : *drive_packet;
    buffer = std::clamp<std::uint64_t>(buffer, MIN_BUFFER, MAX_BUFFER);
    std::uint64_t room = drive_token ? (*drive_token < 64 ? 0 : *drive_token - 64) : DEFAULT_TOKEN_ROOM;
    std::uint64_t chunk = std::min<std::uint64_t>(buffer - 1024, room) / 512 * 512;
    chunk = std::clamp<std::uint64_t>(chunk, MIN_CHUNK, MAX_CHUNK);
    return TransferSizes{static_cast<std::size_t>(buffer), static_cast<std::size_t>(chunk)};
}

}  // namespace

Status write_mbr_table(OpalDevice& device, const DrivePassword& password, std::uint64_t offset, ByteView data,
                       std::size_t receive_size, std::size_t chunk_size, const WriteProgressCallback& progress) {
    SessionCredentials credentials{UID_AUTHORITY_ADMIN1, password};
    auto session = TRY(start_session(*device.disk, device.comid, UID_LOCKING_SP, &credentials, receive_size));
    if (chunk_size == 0) chunk_size = 1024;  // never loop without progress
    std::uint64_t written = 0;
    // The chunk's bytes go from `data` straight into the transfer buffer,
    // between the call's head and its tail.
    Bytes head, tail;
    tail.push_back(0xF3);
    end_method_call(tail);
    while (written < data.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, data.size() - written));
        const std::uint64_t at = offset + written;
        head.clear();
        begin_method_call(head, UID_MBR_TABLE, METHOD_SET);
        head.insert(head.end(), {0xF2, 0x00});
        push_uint_atom(head, at);
        head.insert(head.end(), {0xF3, 0xF2, 0x01});
        push_bytes_atom_header(head, n);
        const ByteView pieces[] = {head, data.subspan(static_cast<std::size_t>(written), n), tail};
        auto reply = call_session_method(session, pieces);
        if (reply && reply->status != STATUS_SUCCESS) reply = fail(opal_status_error(reply->status));
        if (!reply) return fail(std::move(reply).error().add_context(fmt::format("Writing the MBR table at offset {}", at)));
        written += n;
        if (progress) progress(written, data.size());
    }
    close_session(session);
    return {};
}

Result<Bytes> read_mbr_table(OpalSession& session, std::uint64_t offset, std::size_t length) {
    Bytes payload;
    begin_method_call(payload, UID_MBR_TABLE, METHOD_GET);
    payload.insert(payload.end(), {0xF0, 0xF2, 0x01});
    push_uint_atom(payload, offset);
    payload.insert(payload.end(), {0xF3, 0xF2, 0x02});
    push_uint_atom(payload, offset + (length == 0 ? 0 : length - 1));
    payload.insert(payload.end(), {0xF3, 0xF1});
    end_method_call(payload);
    MethodReply reply = TRY(call_session_method(session, payload));
    if (reply.status != STATUS_SUCCESS) return fail(opal_status_error(reply.status));
    for (auto& t : reply.results)
        if (t.kind == Token::Kind::Bytes) return std::move(t.bytes);
    return fail("The drive returned no data for the MBR table");
}

TransferSizes negotiate_transfer_sizes(OpalDevice& device) {
    Bytes payload;
    begin_method_call(payload, UID_SESSION_MANAGER, METHOD_PROPERTIES);
    payload.insert(payload.end(), {0xF2, 0x00, 0xF0});
    for (const auto& p : HOST_PROPERTIES) {
        payload.push_back(0xF2);
        push_bytes_atom(payload, as_bytes(p.name));
        push_uint_atom(payload, p.value);
        payload.push_back(0xF3);
    }
    payload.insert(payload.end(), {0xF1, 0xF3});
    end_method_call(payload);

    TransferSizes sizes;
    auto tokens = exchange_com_packet(*device.disk, device.comid, 0, 0, payload, DEFAULT_RECEIVE_SIZE);
    if (tokens) {
        auto reply = split_method_reply(std::move(*tokens));
        if (reply && reply->status == STATUS_SUCCESS && reply->results.size() >= 4)
            sizes = sizes_from_properties(reply->results);
    }
    append_debug_log(fmt::format("properties: buf {} chunk {}", sizes.buffer_size, sizes.chunk_size));
    return sizes;
}

}  // namespace kv
