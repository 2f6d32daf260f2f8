// Full Unicode lower-casing of UTF-8 text, as the drive name comparison needs
// it independent of any locale.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Each character mapped by its Unicode lower-case mapping, with the two
// mappings that depend on more than the character: U+0130 becomes "i" and
// U+0307, and a capital sigma that ends a word becomes the final sigma.
// Invalid UTF-8 input is decoded with U+FFFD first.
std::string to_unicode_lower(std::string_view text);

}  // namespace kv
