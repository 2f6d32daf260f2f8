#include "binding/recovery.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace kv {

Result<DrivePassword> generate_recovery_key() {
    DrivePassword key(RECOVERY_KEY_LENGTH);
    TRY(fill_random(key.bytes()));
    // 32 symbols: the low five bits of each byte pick one with equal odds.
    for (auto& byte : key.bytes()) byte = std::uint8_t(RECOVERY_KEY_ALPHABET[byte & 0x1F]);
    return key;
}

std::optional<DrivePassword> parse_recovery_key(std::string_view typed) {
    if (!is_valid_utf8(typed)) return std::nullopt;
    DrivePassword cleaned;
    cleaned.reserve(typed.size());
    for (std::size_t pos = 0; pos < typed.size();) {
        std::size_t start = pos;
        char32_t cp = next_code_point(typed, pos);
        if (cp == U'-' || is_unicode_white_space(cp)) continue;
        if (cp >= U'a' && cp <= U'z') {
            cleaned.push_back(std::uint8_t(cp - U'a' + U'A'));
            continue;
        }
        cleaned.append(typed.data() + start, pos - start);
    }
    if (cleaned.size() != RECOVERY_KEY_LENGTH) return std::nullopt;
    for (std::uint8_t c : cleaned.bytes())
        if (c == 0 || !std::strchr(RECOVERY_KEY_ALPHABET, c)) return std::nullopt;
    return cleaned;
}

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t valid_sequence_length(std::string_view s) {
    for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n)
        if (is_valid_utf8(s.substr(0, n))) return n;
    return 0;
}

// Appends a run of the password as text: a piece of a character cut by the
// grouping shows as U+FFFD, one for each maximal invalid piece.
void append_as_text(SecretString& out, std::string_view run) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < run.size()) {
        if (std::size_t n = valid_sequence_length(run.substr(i))) {
            out.append(run.data() + i, n);
            i += n;
            continue;
        }
        // Skip the longest prefix of a valid sequence that was cut short.
        std::size_t skip = 1;
        auto lead = static_cast<unsigned char>(run[i]);
        std::size_t want = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
        while (skip < want && i + skip < run.size() &&
               (static_cast<unsigned char>(run[i + skip]) & 0xC0) == 0x80)
            ++skip;
        out.append(REPLACEMENT);
        i += skip;
    }
}

}  // namespace

SecretString format_recovery_key(const DrivePassword& password) {
    SecretString out;
    out.reserve(password.size() + password.size() / 4 + 8);
    std::string_view all = password.view();
    for (std::size_t i = 0; i < all.size(); i += 4) {
        if (i) out.push_back('-');
        append_as_text(out, all.substr(i, 4));
    }
    return out;
}

Result<std::string> generate_drive_id() {
    std::uint8_t bytes[16];
    TRY(fill_random(bytes));
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    for (std::uint8_t b : bytes) {
        id.push_back(HEX[b >> 4]);
        id.push_back(HEX[b & 0xF]);
    }
    return id;
}

std::string format_local_now() {
    platform::LocalTime t = platform::local_time_now();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                       t.second);
}

}  // namespace kv
