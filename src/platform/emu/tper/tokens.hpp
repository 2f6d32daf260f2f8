// The TCG data-stream encoding as the emulated TPer reads and writes it:
// atoms (tiny, short, medium, long) and control tokens, decoded into a small
// value tree so that method parameters can be matched by shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kv::emu::tper {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t TOK_START_LIST = 0xF0;
inline constexpr std::uint8_t TOK_END_LIST = 0xF1;
inline constexpr std::uint8_t TOK_START_NAME = 0xF2;
inline constexpr std::uint8_t TOK_END_NAME = 0xF3;
inline constexpr std::uint8_t TOK_CALL = 0xF8;
inline constexpr std::uint8_t TOK_END_OF_DATA = 0xF9;
inline constexpr std::uint8_t TOK_END_OF_SESSION = 0xFA;
inline constexpr std::uint8_t TOK_START_TRANSACTION = 0xFB;
inline constexpr std::uint8_t TOK_END_TRANSACTION = 0xFC;
inline constexpr std::uint8_t TOK_EMPTY = 0xFF;

// One element of a decoded stream. Lists and names hold their members;
// a name holds exactly two (the name and the value).
struct Value {
    enum class Kind { Uint, Int, Bytes, List, Name, Control };
    Kind kind = Kind::Uint;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    // A byte string is a view into the decoded stream, valid while the
    // stream is: a long atom is not copied on its way to the table it is Set in.
    std::span<const std::uint8_t> bytes;
    std::vector<Value> items;
    std::uint8_t control = 0;  // Call, EndOfData, EndOfSession, ...

    bool is_uint() const { return kind == Kind::Uint; }
    bool is_bytes() const { return kind == Kind::Bytes; }
    bool is_list() const { return kind == Kind::List; }
    bool is_name() const { return kind == Kind::Name; }
    bool is_control(std::uint8_t c) const { return kind == Kind::Control && control == c; }
    // A number however it was sent: unsigned, non-negative signed, or a byte
    // string of 1 to 8 bytes.
    std::optional<std::uint64_t> number() const;
    // An 8-byte byte string read as a UID.
    std::optional<std::uint64_t> uid() const;
};

// Decodes a whole stream into top-level values; nullopt when an atom runs
// past the end or lists and names do not nest properly.
std::optional<std::vector<Value>> decode_stream(std::span<const std::uint8_t> data);

// Builds a stream with the shortest atoms.
class Encoder {
public:
    Encoder() = default;
    // Appends to `start`, keeping what it holds and its allocation.
    explicit Encoder(Bytes start) : out_(std::move(start)) {}
    Encoder& token(std::uint8_t t) { out_.push_back(t); return *this; }
    Encoder& start_list() { return token(TOK_START_LIST); }
    Encoder& end_list() { return token(TOK_END_LIST); }
    Encoder& start_name() { return token(TOK_START_NAME); }
    Encoder& end_name() { return token(TOK_END_NAME); }
    Encoder& uint(std::uint64_t v);
    Encoder& bytes(std::span<const std::uint8_t> b);
    // A byte-string atom of n bytes whose content the caller writes at the
    // returned address (valid until the next call).
    std::uint8_t* bytes_space(std::size_t n);
    Encoder& text(const char* s);
    Encoder& uid(std::uint64_t v);
    // {name = value}
    Encoder& named_uint(std::uint64_t name, std::uint64_t v) { return start_name().uint(name).uint(v).end_name(); }
    Encoder& named_text_uint(const char* name, std::uint64_t v) { return start_name().text(name).uint(v).end_name(); }
    // EndOfData and the status list.
    Encoder& status(std::uint8_t code) {
        return token(TOK_END_OF_DATA).start_list().uint(code).uint(0).uint(0).end_list();
    }
    const Bytes& data() const { return out_; }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

}  // namespace kv::emu::tper
