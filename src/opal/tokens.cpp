#include "opal/tokens.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

namespace kv {

namespace {

struct StatusName {
    std::uint64_t code;
    const char* name;
    const char* hint;
};

constexpr StatusName STATUS_NAMES[] = {
    {0x00, "SUCCESS", ""},
    {0x01, "NOT_AUTHORIZED", " \xE2\x80\x94 wrong password or not allowed"},
    {0x02, "OBSOLETE", ""},
    {0x03, "SP_BUSY",
     " \xE2\x80\x94 an earlier session is still open on the drive (an interrupted write?). Shut the "
     "computer down completely (Shut down, not Restart), start it again and retry"},
    {0x04, "SP_FAILED", ""},
    {0x05, "SP_DISABLED", ""},
    {0x06, "SP_FROZEN", ""},
    {0x07, "NO_SESSIONS_AVAILABLE", ""},
    {0x08, "UNIQUENESS_CONFLICT", ""},
    {0x09, "INSUFFICIENT_SPACE", ""},
    {0x0A, "INSUFFICIENT_ROWS", ""},
    {0x0C, "INVALID_PARAMETER",
     " \xE2\x80\x94 the drive rejected the sign-in. Shut the computer down completely (Shut down, "
     "not Restart), start it again and retry"},
    {0x0F, "TPER_MALFUNCTION", ""},
    {0x10, "TRANSACTION_FAILURE", ""},
    {0x11, "RESPONSE_OVERFLOW", ""},
    {0x12, "AUTHORITY_LOCKED_OUT",
     " \xE2\x80\x94 too many failed attempts; power-cycle the drive (unplug it) and try again"},
    {0x3F, "FAIL", ""},
};

// Log words of the single-byte tokens, in the order of Token::Kind.
constexpr const char* CONTROL_WORDS[] = {"[",  "]",  "{",  "}",  "CALL",
                                         "EOD", "EOS", "ST", "ET", "EMPTY"};

struct ControlByte {
    std::uint8_t byte;
    Token::Kind kind;
};
constexpr ControlByte CONTROL_BYTES[] = {
    {0xF0, Token::Kind::StartList},        {0xF1, Token::Kind::EndList},
    {0xF2, Token::Kind::StartName},        {0xF3, Token::Kind::EndName},
    {0xF8, Token::Kind::Call},             {0xF9, Token::Kind::EndOfData},
    {0xFA, Token::Kind::EndOfSession},     {0xFB, Token::Kind::StartTransaction},
    {0xFC, Token::Kind::EndTransaction},   {0xFF, Token::Kind::Empty},
};

void push_uid(Bytes& out, const Uid& uid) {
    out.push_back(0xA8);
    out.insert(out.end(), uid.begin(), uid.end());
}

// The last (at most) 8 bytes, big-endian.
std::uint64_t read_be_tail(ByteView data) {
    std::uint64_t v = 0;
    std::size_t start = data.size() > 8 ? data.size() - 8 : 0;
    for (std::size_t i = start; i < data.size(); ++i) v = (v << 8) | data[i];
    return v;
}

std::int64_t read_signed_tail(ByteView data) {
    if (data.empty()) return 0;
    std::size_t n = std::min<std::size_t>(data.size(), 8);
    std::uint64_t v = read_be_tail(data);
    if (n < 8 && (data[data.size() - n] & 0x80)) v |= ~std::uint64_t(0) << (8 * n);
    return static_cast<std::int64_t>(v);
}

std::string log_word(Token::Kind kind, std::uint64_t uint_value, std::int64_t int_value, ByteView bytes, bool secret) {
    switch (kind) {
        case Token::Kind::Uint: return std::to_string(uint_value);
        case Token::Kind::Int: return "i" + std::to_string(int_value);
        case Token::Kind::Bytes:
            if (bytes.size() == 8 && !secret) return "#" + to_hex_upper(bytes);
            return fmt::format("<{} bytes>", bytes.size());
        default: return CONTROL_WORDS[static_cast<std::size_t>(kind)];
    }
}

}  // namespace

// ---- OpalStatus ----

std::string format_opal_status(std::uint64_t code) {
    const char* name = "UNKNOWN";
    const char* hint = "";
    for (const auto& s : STATUS_NAMES) {
        if (s.code == code) {
            name = s.name;
            hint = s.hint;
            break;
        }
    }
    return fmt::format("Drive returned {} (0x{:02X}){}", name, code, hint);
}

std::string format_opal_status_debug(std::uint64_t code) { return fmt::format("OpalStatus({})", code); }

std::string OpalStatus::message() const { return format_opal_status(code_); }
std::string OpalStatus::debug() const { return format_opal_status_debug(code_); }

bool is_not_authorized(const ErrorChain& error) {
    const auto* status = error.find<OpalStatus>();
    return status && status->code() == STATUS_NOT_AUTHORIZED;
}

ErrorChain opal_status_error(std::uint64_t code) { return ErrorChain::make<OpalStatus>(code); }

// ---- Builders ----

void begin_method_call(Bytes& out, const Uid& invoking, const Uid& method) {
    out.push_back(0xF8);
    push_uid(out, invoking);
    push_uid(out, method);
    out.push_back(0xF0);
}

void push_uint_atom(Bytes& out, std::uint64_t value) {
    if (value < 64) {
        out.push_back(static_cast<std::uint8_t>(value));
        return;
    }
    int n = 1;
    while (n < 8 && (value >> (8 * n)) != 0) ++n;
    out.push_back(static_cast<std::uint8_t>(0x80 + n));
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void push_bytes_atom(Bytes& out, ByteView bytes) {
    push_bytes_atom_header(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void push_bytes_atom_header(Bytes& out, std::size_t len) {
    if (len < 16) {
        out.push_back(static_cast<std::uint8_t>(0xA0 + len));
    } else if (len < 2048) {
        out.push_back(static_cast<std::uint8_t>(0xD0 + (len >> 8)));
        out.push_back(static_cast<std::uint8_t>(len & 0xFF));
    } else {
        out.push_back(0xE2);
        out.push_back(static_cast<std::uint8_t>(len >> 16));
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
    }
}

void push_secret_bytes_atom(Bytes& out, ByteView bytes, LogMask& mask) {
    mask.secret_atoms.push_back(out.size());
    push_bytes_atom(out, bytes);
}

void end_method_call(Bytes& out) {
    static constexpr std::uint8_t TAIL[] = {0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
    out.insert(out.end(), std::begin(TAIL), std::end(TAIL));
}

void wipe_bytes(Bytes& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe_tokens(std::vector<Token>& tokens) {
    for (auto& t : tokens) wipe_bytes(t.bytes);
}

// ---- Decoding ----

namespace {

// One token as it lies in the stream: its byte string is a view, not a copy.
struct TokenView {
    Token::Kind kind;
    std::uint64_t uint_value = 0;
    std::int64_t int_value = 0;
    ByteView bytes;
};

// Calls each(offset, view) for every token of the stream, in order.
template <class Each>
Status walk_tokens(ByteView in, Each&& each) {
    std::size_t pos = 0;
    while (pos < in.size()) {
        const std::uint8_t b = in[pos];
        const std::size_t left = in.size() - pos;
        if (b < 0x80) {
            // 6-bit two's complement for a signed tiny atom
            if (b & 0x40)
                each(pos, TokenView{Token::Kind::Int, 0, static_cast<std::int64_t>(b & 0x3F) - ((b & 0x20) ? 64 : 0)});
            else
                each(pos, TokenView{Token::Kind::Uint, b});
            ++pos;
            continue;
        }
        if (b >= 0xF0) {
            for (const auto& c : CONTROL_BYTES) {
                if (c.byte == b) {
                    each(pos, TokenView{c.kind});
                    break;
                }
            }
            ++pos;
            continue;
        }
        std::size_t header = 0, length = 0;
        bool is_bytes = false, is_signed = false;
        if (b < 0xC0) {
            header = 1;
            is_bytes = b & 0x20;
            is_signed = b & 0x10;
            length = b & 0x0F;
        } else if (b < 0xE0) {
            if (left < 2) return fail("truncated medium atom");
            header = 2;
            is_bytes = b & 0x10;
            is_signed = b & 0x08;
            length = (std::size_t(b & 0x07) << 8) | in[pos + 1];
        } else {
            if (left < 4) return fail("truncated long atom");
            header = 4;
            is_bytes = b & 0x02;
            is_signed = b & 0x01;
            length = (std::size_t(in[pos + 1]) << 16) | (std::size_t(in[pos + 2]) << 8) | in[pos + 3];
        }
        if (length > left - header)
            return fail(fmt::format("truncated atom ({} bytes at offset {})", length, pos));
        ByteView data = in.subspan(pos + header, length);
        if (is_bytes)
            each(pos, TokenView{Token::Kind::Bytes, 0, 0, data});
        else if (is_signed)
            each(pos, TokenView{Token::Kind::Int, 0, read_signed_tail(data)});
        else
            each(pos, TokenView{Token::Kind::Uint, read_be_tail(data)});
        pos += header + length;
    }
    return {};
}

}  // namespace

Result<std::vector<Token>> decode_tokens(ByteView in, std::vector<std::size_t>* offsets) {
    std::vector<Token> tokens;
    // A stream that fails part-way leaves no copy of the atoms read so far
    // (the stream may hold a password); a returned list is moved away first.
    const WipeTokensOnExit wipe_on_failure{tokens};
    if (offsets) offsets->clear();
    TRY(walk_tokens(in, [&](std::size_t pos, const TokenView& t) {
        if (offsets) offsets->push_back(pos);
        tokens.push_back(Token{t.kind, t.uint_value, t.int_value, Bytes(t.bytes.begin(), t.bytes.end())});
    }));
    return tokens;
}

Result<std::string> format_stream_for_log(ByteView stream, const std::vector<std::size_t>& secret_offsets) {
    std::string out;
    TRY(walk_tokens(stream, [&](std::size_t pos, const TokenView& t) {
        const bool secret = std::find(secret_offsets.begin(), secret_offsets.end(), pos) != secret_offsets.end();
        out += log_word(t.kind, t.uint_value, t.int_value, t.bytes, secret);
        out += ' ';
    }));
    return out;
}

std::optional<std::uint64_t> token_number(const Token& t) {
    switch (t.kind) {
        case Token::Kind::Uint: return t.uint_value;
        case Token::Kind::Int:
            if (t.int_value >= 0) return static_cast<std::uint64_t>(t.int_value);
            return std::nullopt;
        case Token::Kind::Bytes:
            if (t.bytes.size() >= 1 && t.bytes.size() <= 8) return read_be_tail(t.bytes);
            return std::nullopt;
        default: return std::nullopt;
    }
}

Result<MethodReply> split_method_reply(std::vector<Token> tokens) {
    // Whatever is dropped here is wiped: the reply may hold a secret.
    const WipeTokensOnExit wipe_dropped{tokens};
    auto eod = std::find_if(tokens.begin(), tokens.end(),
                            [](const Token& t) { return t.kind == Token::Kind::EndOfData; });
    if (eod == tokens.end()) {
        if (!tokens.empty() && tokens.front().kind == Token::Kind::EndOfSession)
            return fail("The drive closed the session.");
        return fail("Malformed response from the drive (no end of data).");
    }
    MethodReply reply;
    reply.status = STATUS_FAIL;
    std::size_t after = static_cast<std::size_t>(tokens.end() - eod) - 1;
    if (after >= 2 && eod[1].kind == Token::Kind::StartList) {
        if (auto v = token_number(eod[2])) reply.status = *v;
    }
    for (auto it = eod; it != tokens.end(); ++it) wipe_bytes(it->bytes);
    tokens.erase(eod, tokens.end());
    reply.results = std::move(tokens);
    return reply;
}

std::string format_tokens_for_log(const std::vector<Token>& tokens) { return format_tokens_for_log(tokens, {}); }

std::string format_tokens_for_log(const std::vector<Token>& tokens, const std::vector<std::size_t>& secret) {
    std::string out;
    auto next_secret = secret.begin();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        while (next_secret != secret.end() && *next_secret < i) ++next_secret;
        bool is_secret = next_secret != secret.end() && *next_secret == i;
        out += log_word(tokens[i].kind, tokens[i].uint_value, tokens[i].int_value, tokens[i].bytes, is_secret);
        out += ' ';
    }
    return out;
}

}  // namespace kv
