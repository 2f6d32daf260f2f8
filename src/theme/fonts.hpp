// Font families and text sizes. Fonts are baked at start for every size the
// window draws, at its pixel size on the screen (theme/scale.hpp), and again
// when the screen's scale changes; a size that was not baked uses the
// nearest one scaled. Sizes are points.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;

namespace kv {

enum class FontFamily { Proportional, Monospace };

// The toolkit's table of text styles.
enum class TextStyle { Heading, Body, Button, Small, Monospace };
inline constexpr float HEADING_SIZE = 24.0f;
inline constexpr float BODY_SIZE = 15.0f;
inline constexpr float BUTTON_SIZE = 14.5f;
inline constexpr float SMALL_SIZE = 12.5f;
inline constexpr float MONOSPACE_SIZE = 14.0f;
// Sizes drawn explicitly.
inline constexpr float DIALOG_TITLE_SIZE = 17.0f;
inline constexpr float MUTED_LABEL_SIZE = 13.0f;
inline constexpr float WORDMARK_SIZE = 20.0f;
inline constexpr float PAGE_NAME_SIZE = 22.0f;
inline constexpr float HEADING_LABEL_SIZE = 12.0f;  // "Drives" and the section headings

float text_style_size(TextStyle style);
FontFamily text_style_family(TextStyle style);

// The font set before it is handed to the toolkit: font data by name, and
// each family's fall-back order.
struct FontSet {
    std::map<std::string, std::vector<unsigned char>> data;
    std::map<FontFamily, std::vector<std::string>> families;
};

// Adds one font file to the set, or nothing when the file cannot be read.
void add_font_if_present(const std::filesystem::path& fonts_folder, FontSet& fonts, const std::string& name,
                         const std::string& file_name, FontFamily family, bool first);

// The toolkit's own faces, DejaVu Sans and DejaVu Sans Mono, which are built
// into the program: the default set the three Windows fonts are added to.
FontSet default_font_set();

// Bakes the set at every size the window draws into the current toolkit
// context's atlas, replacing what it held, at the current scale. Code points
// the 16-bit toolkit cannot hold are baked under stand-ins (see
// toolkit_text).
void install_fonts(const FontSet& fonts);
// Bakes the installed set again, at the current scale. The toolkit's font
// texture must be built again afterwards.
void reinstall_fonts();

// The line height of a text size in whole pixels at the current scale: the
// size of its baked font.
float font_pixel_size(float points);

// The font of a family at a size (the window thread, after the fonts are
// installed). nullptr before install_fonts: the toolkit's default font.
ImFont* font_of(float size, FontFamily family = FontFamily::Proportional);
inline ImFont* font_of(TextStyle style) { return font_of(text_style_size(style), text_style_family(style)); }

// Sizes baked per family.
const std::vector<float>& baked_sizes(FontFamily family);
// Whether the size draws names, paths or system texts, and so holds the
// scripts and symbols of the faces besides the program's own characters.
bool draws_user_text(float size, FontFamily family);

// Text as the toolkit draws it: code points above U+FFFF that the window uses
// (the pointing hand) become their stand-ins; others above U+FFFF
// become U+FFFD.
std::string toolkit_text(std::string_view text);
// What a text field of the toolkit holds, with the stand-ins turned back into
// the code points they stand for: the text as typed.
std::string text_from_toolkit(std::string_view text);
// The same, piece by piece, for a destination that is not a plain string (a
// secret's wiping buffer). Whether the text held a stand-in.
bool text_from_toolkit(std::string_view text, const std::function<void(std::string_view)>& append);
// The code point the toolkit looks up for `code_point`.
std::uint32_t toolkit_code_point(std::uint32_t code_point);
inline constexpr std::uint32_t POINTING_HAND = 0x1F446;
// A noncharacter, which no text holds: the toolkit's input drops the
// private-use ones that the stand-in once was.
inline constexpr std::uint32_t POINTING_HAND_STAND_IN = 0xFDD0;

}  // namespace kv
