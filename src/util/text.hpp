// UTF-8 / UTF-16 conversion and the Unicode helpers the texts need.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Strict: nullopt when the input is not valid UTF-8 (overlongs, surrogates,
// code points past U+10FFFF and truncated sequences are all invalid).
bool is_valid_utf8(std::string_view text);
// Each invalid sequence becomes U+FFFD (maximal-subpart replacement).
std::string utf8_lossy(std::string_view bytes);

// UTF-8 to UTF-16. Input must be valid UTF-8 (invalid sequences become U+FFFD).
std::u16string utf8_to_utf16(std::string_view text);
// UTF-16 to UTF-8; nullopt when the input holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// UTF-16 to UTF-8 with each unpaired surrogate replaced by U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// Decodes one scalar value from valid UTF-8 at text[pos], advancing pos.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);
// Removes leading and trailing White_Space characters (input valid UTF-8).
std::string trim_unicode_white_space(std::string_view text);

// A path as the messages show it (UTF-8 of the operating system's form).
std::string file_path_text(const std::filesystem::path& path);

}  // namespace kv
