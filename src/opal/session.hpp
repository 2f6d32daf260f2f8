// The ComPacket layer and Opal sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "disk/transport.hpp"
#include "opal/tokens.hpp"
#include "util/secret.hpp"

namespace kv {

inline constexpr std::uint32_t FIRST_HOST_SESSION_NUMBER = 105;
inline constexpr std::size_t DEFAULT_RECEIVE_SIZE = 2048;
inline constexpr const char* SESSION_CLOSED_MESSAGE = "The drive closed the session.";

struct SessionCredentials {
    Uid authority;
    SecretBytes password;  // sent as the StartSession host challenge
};

struct ColumnValue {
    std::uint64_t column;
    std::uint64_t value;
};

// One open session; ended with EndOfSession when released, unless the drive
// has already ended it.
class OpalSession {
public:
    OpalSession(DriveTransport& drive, std::size_t receive_size, std::uint32_t tsn,
                std::uint32_t hsn, std::uint16_t comid);
    OpalSession(OpalSession&& other) noexcept;
    OpalSession& operator=(OpalSession&&) = delete;
    OpalSession(const OpalSession&) = delete;
    ~OpalSession();

    DriveTransport& drive() const { return *drive_; }
    std::size_t receive_size() const { return receive_size_; }
    std::uint32_t tsn() const { return tsn_; }
    std::uint32_t hsn() const { return hsn_; }
    std::uint16_t comid() const { return comid_; }
    bool is_open() const { return open_; }
    void mark_closed() { open_ = false; }
    // The session's replies land here, one after the other: zeroed once, and
    // wiped after a reply that carries a secret.
    AlignedBuffer& reply_buffer();

private:
    DriveTransport* drive_;
    std::size_t receive_size_;
    std::uint32_t tsn_;
    std::uint32_t hsn_;
    std::uint16_t comid_;
    bool open_ = true;
    std::unique_ptr<AlignedBuffer> reply_buffer_;
};

// `mask` names what of the payload and the reply the debug log must not show.
Result<std::vector<Token>> exchange_com_packet(DriveTransport& drive, std::uint16_t comid,
                                               std::uint32_t tsn, std::uint32_t hsn,
                                               ByteView payload, std::size_t receive_size,
                                               const LogMask* mask = nullptr);
// The payload given in pieces, laid end to end straight into the transfer
// buffer: a long atom's bytes are copied once on their way to the drive.
Result<std::vector<Token>> exchange_com_packet(DriveTransport& drive, std::uint16_t comid,
                                               std::uint32_t tsn, std::uint32_t hsn,
                                               std::span<const ByteView> pieces, std::size_t receive_size,
                                               const LogMask* mask = nullptr);
Result<OpalSession> start_session(DriveTransport& drive, std::uint16_t comid, const Uid& sp,
                                  const SessionCredentials* credentials,
                                  std::size_t receive_size = DEFAULT_RECEIVE_SIZE);
// A session that is no longer open is refused at once with SESSION_CLOSED_MESSAGE.
Result<MethodReply> call_session_method(OpalSession& session, ByteView payload,
                                        const LogMask* mask = nullptr);
Result<MethodReply> call_session_method(OpalSession& session, std::span<const ByteView> pieces,
                                        const LogMask* mask = nullptr);
void close_session(OpalSession& session);
Status set_pin_column(OpalSession& session, const Uid& row, ByteView pin);
Status set_uint_columns(OpalSession& session, const Uid& row, const std::vector<ColumnValue>& columns);

// The process-wide host session number counter (tests read it).
std::uint32_t peek_next_host_session_number();

}  // namespace kv
