// The TCG token stream: method-call builders, the decoder, reply splitting,
// method status texts and the identifiers the system uses.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace kv {

struct Token {
    enum class Kind : std::uint8_t {
        StartList, EndList, StartName, EndName, Call, EndOfData, EndOfSession,
        StartTransaction, EndTransaction, Empty, Uint, Int, Bytes,
    };
    Kind kind;
    std::uint64_t uint_value = 0;
    std::int64_t int_value = 0;
    kv::Bytes bytes;

    static Token simple(Kind k) { return Token{k}; }
    static Token make_uint(std::uint64_t v) { return Token{Kind::Uint, v}; }
    static Token make_int(std::int64_t v) { return Token{Kind::Int, 0, v}; }
    static Token make_bytes(kv::Bytes b) { return Token{Kind::Bytes, 0, 0, std::move(b)}; }
    friend bool operator==(const Token&, const Token&) = default;
};

struct MethodReply {
    std::vector<Token> results;
    std::uint64_t status = 0;
};

inline constexpr std::uint64_t STATUS_SUCCESS = 0x00;
inline constexpr std::uint64_t STATUS_NOT_AUTHORIZED = 0x01;
inline constexpr std::uint64_t STATUS_SP_BUSY = 0x03;
inline constexpr std::uint64_t STATUS_INVALID_PARAMETER = 0x0C;
inline constexpr std::uint64_t STATUS_AUTHORITY_LOCKED_OUT = 0x12;
inline constexpr std::uint64_t STATUS_FAIL = 0x3F;

// A drive's non-zero method status, carried as the cause of an ErrorChain.
class OpalStatus final : public ErrorCause {
public:
    explicit OpalStatus(std::uint64_t code) : code_(code) {}
    std::uint64_t code() const { return code_; }
    std::string message() const override;  // format_opal_status
    std::string debug() const override;    // format_opal_status_debug
private:
    std::uint64_t code_;
};
std::string format_opal_status(std::uint64_t code);
std::string format_opal_status_debug(std::uint64_t code);
// The OpalStatus anywhere in the chain is NOT_AUTHORIZED.
bool is_not_authorized(const ErrorChain& error);
ErrorChain opal_status_error(std::uint64_t code);

using Uid = std::array<std::uint8_t, 8>;
inline constexpr Uid UID_SESSION_MANAGER{0, 0, 0, 0, 0, 0, 0, 0xFF};
inline constexpr Uid UID_THIS_SP{0, 0, 0, 0, 0, 0, 0, 0x01};
inline constexpr Uid UID_ADMIN_SP{0, 0, 0x02, 0x05, 0, 0, 0, 0x01};
inline constexpr Uid UID_LOCKING_SP{0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
inline constexpr Uid UID_AUTHORITY_SID{0, 0, 0, 0x09, 0, 0, 0, 0x06};
inline constexpr Uid UID_AUTHORITY_PSID{0, 0, 0, 0x09, 0, 0x01, 0xFF, 0x01};
inline constexpr Uid UID_AUTHORITY_ADMIN1{0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
inline constexpr Uid UID_C_PIN_SID{0, 0, 0, 0x0B, 0, 0, 0, 0x01};
inline constexpr Uid UID_C_PIN_MSID{0, 0, 0, 0x0B, 0, 0, 0x84, 0x02};
inline constexpr Uid UID_C_PIN_ADMIN1{0, 0, 0, 0x0B, 0, 0x01, 0, 0x01};
inline constexpr Uid UID_LOCKING_GLOBAL_RANGE{0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
inline constexpr Uid UID_MBR_CONTROL{0, 0, 0x08, 0x03, 0, 0, 0, 0x01};
inline constexpr Uid UID_MBR_TABLE{0, 0, 0x08, 0x04, 0, 0, 0, 0};
inline constexpr Uid METHOD_START_SESSION{0, 0, 0, 0, 0, 0, 0xFF, 0x02};
inline constexpr Uid METHOD_PROPERTIES{0, 0, 0, 0, 0, 0, 0xFF, 0x01};
inline constexpr Uid METHOD_GET{0, 0, 0, 0x06, 0, 0, 0, 0x16};
inline constexpr Uid METHOD_SET{0, 0, 0, 0x06, 0, 0, 0, 0x17};
inline constexpr Uid METHOD_ACTIVATE{0, 0, 0, 0x06, 0, 0, 0x02, 0x03};
inline constexpr Uid METHOD_REVERT{0, 0, 0, 0x06, 0, 0, 0x02, 0x02};
inline constexpr Uid METHOD_REVERT_SP{0, 0, 0, 0x06, 0, 0, 0, 0x11};

void begin_method_call(Bytes& out, const Uid& invoking, const Uid& method);
void push_uint_atom(Bytes& out, std::uint64_t value);
void push_bytes_atom(Bytes& out, ByteView bytes);
// Only the header of a byte-string atom of `length` bytes; its bytes follow
// in the next piece of the payload.
void push_bytes_atom_header(Bytes& out, std::size_t length);
void end_method_call(Bytes& out);

// What the debug log must not show of one exchange: the byte-string atoms of
// the payload that carry a secret (by their offset in the payload), and
// whether every byte string of the reply is secret. Masked byte strings are
// shown by their length only, whatever the length.
struct LogMask {
    std::vector<std::size_t> secret_atoms;
    bool reply_bytes_secret = false;
};
// push_bytes_atom that records the atom's offset as secret.
void push_secret_bytes_atom(Bytes& out, ByteView bytes, LogMask& mask);

// `offsets`, when given, receives the offset of each token's first byte.
Result<std::vector<Token>> decode_tokens(ByteView bytes, std::vector<std::size_t>* offsets = nullptr);
Result<MethodReply> split_method_reply(std::vector<Token> tokens);
std::string format_tokens_for_log(const std::vector<Token>& tokens);
// As above; tokens whose index is in `secret` (sorted) show as "<{} bytes>".
std::string format_tokens_for_log(const std::vector<Token>& tokens, const std::vector<std::size_t>& secret);
// The same line straight from a token stream, without copying its atoms; the
// byte strings that start at `secret_offsets` show as "<{} bytes>".
Result<std::string> format_stream_for_log(ByteView stream, const std::vector<std::size_t>& secret_offsets);
// The value of a number token: a Uint, an Int of 0 or more, or a byte string
// of 1 to 8 bytes read big-endian.
std::optional<std::uint64_t> token_number(const Token& token);
// Zeroes a buffer that held a secret before it is released.
void wipe_bytes(Bytes& bytes);
void wipe_tokens(std::vector<Token>& tokens);

// Zeroes, on every way out of a scope, a buffer or token list that may hold
// a secret; an unarmed guard does nothing. What was moved away is not touched.
struct WipeOnExit {
    Bytes& bytes;
    bool armed = true;
    ~WipeOnExit() {
        if (armed) wipe_bytes(bytes);
    }
};
struct WipeTokensOnExit {
    std::vector<Token>& tokens;
    bool armed = true;
    ~WipeTokensOnExit() {
        if (armed) wipe_tokens(tokens);
    }
};

}  // namespace kv
