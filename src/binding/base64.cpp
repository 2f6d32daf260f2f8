// Base64 of RFC 4648, standard alphabet with "=" padding. The decoder takes
// only the canonical padded form; its four messages reach the user, and which
// one wins for a given text is fixed, so the checks run in a set order: a
// stray last byte first, then every symbol before the last quad, then the
// last quad (padding, length, unused bits).
#include "binding/wrap.hpp"

#include <array>

#include <fmt/format.h>

namespace kv {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;
constexpr std::uint8_t PAD = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = INVALID;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(ALPHABET[i])] = i;
    return t;
}
constexpr auto TABLE = make_table();

ErrorChain invalid_symbol(std::size_t offset, std::uint8_t byte) {
    return ErrorChain::text(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

}  // namespace

std::string base64_encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(ALPHABET[(v >> s) & 0x3F]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        out.push_back(ALPHABET[(v >> 18) & 0x3F]);
        out.push_back(ALPHABET[(v >> 12) & 0x3F]);
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
        out.push_back(ALPHABET[(v >> 18) & 0x3F]);
        out.push_back(ALPHABET[(v >> 12) & 0x3F]);
        out.push_back(ALPHABET[(v >> 6) & 0x3F]);
        out.push_back('=');
    }
    return out;
}

Result<Bytes> base64_decode(std::string_view text) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;

    // A stray trailing byte (a line break, say) is named before anything else.
    if (rem == 1 && in[len - 1] != PAD && TABLE[in[len - 1]] == INVALID)
        return fail(invalid_symbol(len - 1, in[len - 1]));

    // Every quad but the last, which may carry padding.
    std::size_t body = len - rem;
    body = rem == 0 ? (body >= 4 ? body - 4 : 0) : body;
    for (std::size_t i = 0; i < body; ++i)
        if (TABLE[in[i]] == INVALID) return fail(invalid_symbol(i, in[i]));

    std::array<std::uint8_t, 4> morsels{};
    std::size_t symbols = 0, pads = 0, first_pad = 0;
    std::uint8_t last_symbol = 0;
    for (std::size_t i = body; i < len; ++i) {
        const std::uint8_t b = in[i];
        if (b == PAD) {
            if (i - body < 2) return fail(invalid_symbol(i, b));
            if (pads == 0) first_pad = i;
            ++pads;
            continue;
        }
        if (pads > 0) return fail(invalid_symbol(first_pad, PAD));
        if (TABLE[b] == INVALID) return fail(invalid_symbol(i, b));
        last_symbol = b;
        morsels[symbols++] = TABLE[b];
    }
    if (len > 0 && symbols < 2) return fail(fmt::format("Invalid input length: {}", body + symbols));
    if ((pads + symbols) % 4 != 0) return fail("Invalid padding");

    const std::size_t tail_bytes = symbols * 6 / 8;
    const std::uint32_t tail = (std::uint32_t(morsels[0]) << 26) | (std::uint32_t(morsels[1]) << 20) |
                               (std::uint32_t(morsels[2]) << 14) | (std::uint32_t(morsels[3]) << 8);
    const std::uint32_t unused = tail_bytes >= 4 ? 0 : (~std::uint32_t(0) >> (tail_bytes * 8));
    if ((tail & unused) != 0)
        return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1));

    Bytes out;
    out.reserve(body / 4 * 3 + tail_bytes);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t v = (std::uint32_t(TABLE[in[i]]) << 18) | (std::uint32_t(TABLE[in[i + 1]]) << 12) |
                          (std::uint32_t(TABLE[in[i + 2]]) << 6) | TABLE[in[i + 3]];
        out.push_back(std::uint8_t(v >> 16));
        out.push_back(std::uint8_t(v >> 8));
        out.push_back(std::uint8_t(v));
    }
    for (std::size_t i = 0; i < tail_bytes; ++i) out.push_back(std::uint8_t(tail >> (24 - 8 * i)));
    return out;
}

}  // namespace kv
