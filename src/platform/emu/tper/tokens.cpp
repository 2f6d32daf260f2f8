#include "platform/emu/tper/tokens.hpp"

#include <cstring>

namespace kv::emu::tper {

std::optional<std::uint64_t> Value::number() const {
    if (kind == Kind::Uint) return u;
    if (kind == Kind::Int && i >= 0) return std::uint64_t(i);
    if (kind == Kind::Bytes && !bytes.empty() && bytes.size() <= 8) {
        std::uint64_t v = 0;
        for (auto b : bytes) v = (v << 8) | b;
        return v;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Value::uid() const {
    if (kind != Kind::Bytes || bytes.size() != 8) return std::nullopt;
    std::uint64_t v = 0;
    for (auto b : bytes) v = (v << 8) | b;
    return v;
}

namespace {

// Reads one atom at `pos`; false when it runs past the end.
bool read_atom(std::span<const std::uint8_t> d, std::size_t& pos, Value& out) {
    std::uint8_t b = d[pos];
    std::size_t header = 0, length = 0;
    bool is_bytes = false, is_signed = false;
    if (b < 0x80) {
        ++pos;
        if (b & 0x40) {
            out.kind = Value::Kind::Int;
            out.i = (b & 0x20) ? std::int64_t(b & 0x3F) - 64 : std::int64_t(b & 0x3F);
        } else {
            out.kind = Value::Kind::Uint;
            out.u = b;
        }
        return true;
    }
    if (b < 0xC0) {
        header = 1;
        is_bytes = b & 0x20;
        is_signed = b & 0x10;
        length = b & 0x0F;
    } else if (b < 0xE0) {
        if (pos + 2 > d.size()) return false;
        header = 2;
        is_bytes = b & 0x10;
        is_signed = b & 0x08;
        length = (std::size_t(b & 0x07) << 8) | d[pos + 1];
    } else {
        if (pos + 4 > d.size()) return false;
        header = 4;
        is_bytes = b & 0x02;
        is_signed = b & 0x01;
        length = (std::size_t(d[pos + 1]) << 16) | (std::size_t(d[pos + 2]) << 8) | d[pos + 3];
    }
    if (pos + header + length > d.size()) return false;
    const std::uint8_t* p = d.data() + pos + header;
    pos += header + length;
    if (is_bytes) {
        out.kind = Value::Kind::Bytes;
        out.bytes = {p, length};
    } else if (is_signed) {
        out.kind = Value::Kind::Int;
        std::uint64_t v = (length && (p[0] & 0x80)) ? ~std::uint64_t(0) : 0;
        for (std::size_t k = 0; k < length; ++k) v = (v << 8) | p[k];
        out.i = std::int64_t(v);
    } else {
        out.kind = Value::Kind::Uint;
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < length; ++k) v = (v << 8) | p[k];
        out.u = v;
    }
    return true;
}

}  // namespace

std::optional<std::vector<Value>> decode_stream(std::span<const std::uint8_t> d) {
    // A stack of open lists and names; the bottom is the top level.
    std::vector<Value> stack(1);
    stack[0].kind = Value::Kind::List;
    std::size_t pos = 0;
    while (pos < d.size()) {
        std::uint8_t b = d[pos];
        if (b < 0xF0) {
            Value v;
            if (!read_atom(d, pos, v)) return std::nullopt;
            stack.back().items.push_back(std::move(v));
            continue;
        }
        ++pos;
        switch (b) {
            case TOK_START_LIST:
            case TOK_START_NAME: {
                Value v;
                v.kind = b == TOK_START_LIST ? Value::Kind::List : Value::Kind::Name;
                stack.push_back(std::move(v));
                break;
            }
            case TOK_END_LIST:
            case TOK_END_NAME: {
                auto want = b == TOK_END_LIST ? Value::Kind::List : Value::Kind::Name;
                if (stack.size() < 2 || stack.back().kind != want) return std::nullopt;
                if (want == Value::Kind::Name && stack.back().items.size() != 2) return std::nullopt;
                Value done = std::move(stack.back());
                stack.pop_back();
                stack.back().items.push_back(std::move(done));
                break;
            }
            case TOK_CALL:
            case TOK_END_OF_DATA:
            case TOK_END_OF_SESSION:
            case TOK_START_TRANSACTION:
            case TOK_END_TRANSACTION:
            case TOK_EMPTY: {
                Value v;
                v.kind = Value::Kind::Control;
                v.control = b;
                stack.back().items.push_back(std::move(v));
                break;
            }
            default:
                break;  // reserved tokens carry nothing
        }
    }
    if (stack.size() != 1) return std::nullopt;
    return std::move(stack[0].items);
}

Encoder& Encoder::uint(std::uint64_t v) {
    if (v < 64) return token(std::uint8_t(v));
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    out_.push_back(std::uint8_t(0x80 + n));
    for (int k = n - 1; k >= 0; --k) out_.push_back(std::uint8_t(v >> (8 * k)));
    return *this;
}

Encoder& Encoder::bytes(std::span<const std::uint8_t> b) {
    std::uint8_t* at = bytes_space(b.size());
    if (!b.empty()) std::memcpy(at, b.data(), b.size());
    return *this;
}

std::uint8_t* Encoder::bytes_space(std::size_t n) {
    if (n < 16) {
        out_.push_back(std::uint8_t(0xA0 + n));
    } else if (n < 2048) {
        out_.push_back(std::uint8_t(0xD0 | (n >> 8)));
        out_.push_back(std::uint8_t(n));
    } else {
        out_.push_back(0xE2);
        out_.push_back(std::uint8_t(n >> 16));
        out_.push_back(std::uint8_t(n >> 8));
        out_.push_back(std::uint8_t(n));
    }
    std::size_t at = out_.size();
    out_.resize(at + n);
    return out_.data() + at;
}

Encoder& Encoder::text(const char* s) {
    return bytes({reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)});
}

Encoder& Encoder::uid(std::uint64_t v) {
    std::uint8_t b[8];
    for (int k = 0; k < 8; ++k) b[k] = std::uint8_t(v >> (56 - 8 * k));
    return bytes(b);
}

}  // namespace kv::emu::tper
