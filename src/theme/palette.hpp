// The palette and the tones every screen, dialog and painter uses.
#pragma once

#include <cstdint>

namespace kv {

// An unmultiplied colour; the toolkit premultiplies it when it draws.
struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    constexpr Color with_alpha(std::uint8_t alpha) const { return {r, g, b, alpha}; }
    friend constexpr bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color TEXT_COLOR{22, 24, 29};
inline constexpr Color ACCENT_COLOR{91, 63, 217};
inline constexpr Color MUTED_TEXT_COLOR{91, 99, 110};
inline constexpr Color BORDER_COLOR{228, 231, 235};
inline constexpr Color SURFACE_COLOR{245, 247, 249};
inline constexpr Color SHADOW_COLOR{16, 24, 40};
inline constexpr Color HOVER_BORDER_COLOR{195, 201, 210};
inline constexpr Color ACCENT_TINT_COLOR{236, 232, 253};
inline constexpr Color LINK_COLOR{11, 107, 203};
inline constexpr Color WARNING_TEXT_COLOR{181, 71, 8};
inline constexpr Color WHITE{255, 255, 255};
inline constexpr Color TRANSPARENT{0, 0, 0, 0};

// Fill, 1-pixel border and text colour, used together.
struct Tone {
    Color fill, border, text;
    friend constexpr bool operator==(const Tone&, const Tone&) = default;
};

inline constexpr Tone NEUTRAL_TONE{SURFACE_COLOR, BORDER_COLOR, MUTED_TEXT_COLOR};
inline constexpr Tone AMBER_TONE{{255, 248, 230}, {245, 217, 139}, {122, 90, 0}};
inline constexpr Tone BLUE_TONE{{238, 244, 251}, {203, 215, 234}, {29, 79, 134}};
inline constexpr Tone GREEN_TONE{{232, 246, 238}, {180, 224, 200}, {6, 118, 71}};
inline constexpr Tone RED_TONE{{255, 243, 243}, {243, 180, 180}, {138, 31, 31}};

}  // namespace kv
