#include "theme/fonts.hpp"

#include <imgui.h>
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <span>

#include "theme/embedded_faces.hpp"
#include "theme/scale.hpp"

namespace kv {

float text_style_size(TextStyle style) {
    switch (style) {
        case TextStyle::Heading: return HEADING_SIZE;
        case TextStyle::Body: return BODY_SIZE;
        case TextStyle::Button: return BUTTON_SIZE;
        case TextStyle::Small: return SMALL_SIZE;
        case TextStyle::Monospace: return MONOSPACE_SIZE;
    }
    return BODY_SIZE;
}

FontFamily text_style_family(TextStyle style) {
    return style == TextStyle::Monospace ? FontFamily::Monospace : FontFamily::Proportional;
}

void add_font_if_present(const std::filesystem::path& fonts_folder, FontSet& fonts, const std::string& name,
                         const std::string& file_name, FontFamily family, bool first) {
    std::ifstream in(fonts_folder / file_name, std::ios::binary);
    if (!in) return;
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.empty()) return;
    fonts.data[name] = std::move(bytes);
    auto& list = fonts.families[family];
    if (first)
        list.insert(list.begin(), name);
    else
        list.push_back(name);
}

namespace {

// Every character of the program's own texts, baked at every size: ASCII,
// Latin-1 and Latin Extended-A, and the punctuation and symbols the texts
// use.
constexpr ImWchar PROGRAM_TEXT[] = {
    0x0020, 0x007E,  // ASCII
    0x00A0, 0x017F,  // Latin-1, Latin Extended-A
    0x2013, 0x2014,  // – —
    0x2022, 0x2022,  // •
    0x2026, 0x2026,  // …
    0x20AC, 0x20AC,  // €
    0x2116, 0x2116,  // №
    0x2122, 0x2122,  // ™
    0x2192, 0x2192,  // →
    0x2212, 0x2212,  // −
    0x221E, 0x221E,  // ∞
    0x2264, 0x2265,  // ≤ ≥
    0x25CF, 0x25CF,  // ●
    0x26A0, 0x26A0,  // ⚠
    0x2714, 0x2714,  // ✔
    0x2718, 0x2718,  // ✘
    0xFFFD, 0xFFFD,
};

// What names, paths and system texts may hold besides: the scripts and
// symbols the faces carry, baked only at the sizes that draw such texts.
// Hebrew and Arabic (the toolkit cannot shape them) and CJK (the faces lack
// it) are left out.
constexpr ImWchar USER_TEXT_SCRIPTS[] = {
    0x0180, 0x024F,  // Latin Extended-B
    0x0370, 0x03FF,  // Greek
    0x0400, 0x04FF,  // Cyrillic
    0x2000, 0x206F,  // General Punctuation
    0x2190, 0x21FF,  // Arrows
    0x2300, 0x23FF,  // Miscellaneous Technical (⌘)
    0x2600, 0x26FF,  // Miscellaneous Symbols
    0x2700, 0x27BF,  // Dingbats
};

// The toolkit's zero-terminated list of ranges.
const ImWchar* glyph_ranges(bool user_text) {
    auto build = [](bool with_scripts) {
        std::vector<ImWchar> ranges(std::begin(PROGRAM_TEXT), std::end(PROGRAM_TEXT));
        if (with_scripts) ranges.insert(ranges.end(), std::begin(USER_TEXT_SCRIPTS), std::end(USER_TEXT_SCRIPTS));
        ranges.push_back(0);
        return ranges;
    };
    static const auto* program = new std::vector<ImWchar>(build(false));
    static const auto* user = new std::vector<ImWchar>(build(true));
    return (user_text ? user : program)->data();
}

struct BakedFont {
    float size;
    FontFamily family;
    ImFont* font;
};

std::vector<BakedFont>& baked() {
    static auto* fonts = new std::vector<BakedFont>();
    return *fonts;
}

// The atlas refers to the font bytes without owning them.
FontSet& installed_set() {
    static auto* set = new FontSet();
    return *set;
}

struct PendingGlyph {
    ImFont* font;
    int rect_id;
    const std::vector<unsigned char>* data;
    float scale;
    int x0, y0;  // bitmap box relative to the baseline
};

const std::vector<unsigned char>* font_with_code_point(const FontSet& fonts, std::uint32_t code_point) {
    auto it = fonts.families.find(FontFamily::Proportional);
    if (it == fonts.families.end()) return nullptr;
    for (const auto& name : it->second) {
        auto data = fonts.data.find(name);
        if (data == fonts.data.end()) continue;
        stbtt_fontinfo info;
        const unsigned char* bytes = data->second.data();
        if (!stbtt_InitFont(&info, bytes, stbtt_GetFontOffsetForIndex(bytes, 0))) continue;
        if (stbtt_FindGlyphIndex(&info, int(code_point))) return &data->second;
    }
    return nullptr;
}

}  // namespace

FontSet default_font_set() {
    FontSet fonts;
    auto add = [&](const std::string& name, std::span<const unsigned char> bytes, FontFamily family) {
        fonts.data[name].assign(bytes.begin(), bytes.end());
        fonts.families[family].push_back(name);
    };
    add("dejavu_sans", embedded_dejavu_sans(), FontFamily::Proportional);
    add("dejavu_mono", embedded_dejavu_sans_mono(), FontFamily::Monospace);
    return fonts;
}

const std::vector<float>& baked_sizes(FontFamily family) {
    static const std::vector<float> proportional{HEADING_LABEL_SIZE, SMALL_SIZE,    MUTED_LABEL_SIZE,
                                                 BUTTON_SIZE,        BODY_SIZE,     DIALOG_TITLE_SIZE,
                                                 WORDMARK_SIZE,      PAGE_NAME_SIZE, HEADING_SIZE};
    static const std::vector<float> monospace{MONOSPACE_SIZE, DIALOG_TITLE_SIZE};
    return family == FontFamily::Monospace ? monospace : proportional;
}

bool draws_user_text(float size, FontFamily family) {
    // Names, paths and system texts: drive and key names (body, the page's
    // name), details and paths (small, muted), status and error texts (small,
    // body, and 17 in titles and the busy overlay), the avatar's mount path
    // (0.46 of 38 and of 56 points: the 17 and 24 fonts), and what is typed
    // (body, monospace). Buttons, headings, the wordmark and the shown
    // recovery key draw only the program's own texts.
    static const std::vector<float> proportional{SMALL_SIZE,        MUTED_LABEL_SIZE, BODY_SIZE,
                                                 DIALOG_TITLE_SIZE, PAGE_NAME_SIZE,   HEADING_SIZE};
    static const std::vector<float> monospace{MONOSPACE_SIZE};
    const auto& sizes = family == FontFamily::Monospace ? monospace : proportional;
    return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
}

float font_pixel_size(float points) { return std::max(1.0f, px(points)); }

void install_fonts(const FontSet& fonts) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    atlas->Clear();
    baked().clear();
    installed_set() = fonts;
    const FontSet& set = installed_set();

    auto names_of = [&](FontFamily family) {
        std::vector<std::string> names;
        if (auto it = set.families.find(family); it != set.families.end()) names = it->second;
        // Monospace text falls back to the proportional faces for symbols.
        if (family == FontFamily::Monospace)
            if (auto it = set.families.find(FontFamily::Proportional); it != set.families.end())
                names.insert(names.end(), it->second.begin(), it->second.end());
        return names;
    };

    const std::vector<unsigned char>* hand_font = font_with_code_point(set, POINTING_HAND);
    // From 1.5 pixels a point the glyphs are large enough that horizontal
    // oversampling adds nothing but atlas.
    const int oversample = ui_scale() >= 1.5f ? 1 : 2;
    std::vector<PendingGlyph> pending;

    for (FontFamily family : {FontFamily::Proportional, FontFamily::Monospace}) {
        auto names = names_of(family);
        for (float points : baked_sizes(family)) {
            // Rasterised at the size's own pixel size, with its own metrics.
            const float size = scaled(points);
            const ImWchar* ranges = glyph_ranges(draws_user_text(points, family));
            ImFont* font = nullptr;
            for (const auto& name : names) {
                auto data = set.data.find(name);
                if (data == set.data.end()) continue;
                ImFontConfig config;
                config.FontDataOwnedByAtlas = false;
                config.MergeMode = font != nullptr;
                config.OversampleH = oversample;
                config.OversampleV = 1;
                config.FontNo = 0;
                ImFont* added = atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(data->second.data()),
                                                            int(data->second.size()), size, &config, ranges);
                if (!font) font = added;
            }
            if (!font) {
                ImFontConfig config;
                config.SizePixels = size;
                font = atlas->AddFontDefault(&config);
            }
            if (hand_font) {
                stbtt_fontinfo info;
                const unsigned char* bytes = hand_font->data();
                stbtt_InitFont(&info, bytes, stbtt_GetFontOffsetForIndex(bytes, 0));
                // Symbola's em is small for its line height: size the hand
                // like an emoji, 0.9 of the text size from top to bottom.
                int bx0, by0, bx1, by1;
                stbtt_GetCodepointBox(&info, int(POINTING_HAND), &bx0, &by0, &bx1, &by1);
                float scale = by1 > by0 ? 0.9f * size / float(by1 - by0) : stbtt_ScaleForPixelHeight(&info, size);
                int x0, y0, x1, y1, advance, bearing;
                stbtt_GetCodepointBitmapBox(&info, int(POINTING_HAND), scale, scale, &x0, &y0, &x1, &y1);
                stbtt_GetCodepointHMetrics(&info, int(POINTING_HAND), &advance, &bearing);
                int id = atlas->AddCustomRectFontGlyph(font, ImWchar(POINTING_HAND_STAND_IN), x1 - x0, y1 - y0,
                                                       std::round(float(advance) * scale), ImVec2(float(x0), 0));
                pending.push_back({font, id, hand_font, scale, x0, y0});
            }
            baked().push_back({points, family, font});
        }
    }

    // The scripts make a tall atlas: not rounded up to a power of two.
    atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    atlas->Build();
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas->GetTexDataAsAlpha8(&pixels, &width, &height);
    for (const auto& glyph : pending) {
        const ImFontAtlasCustomRect* rect = atlas->GetCustomRectByIndex(glyph.rect_id);
        stbtt_fontinfo info;
        const unsigned char* bytes = glyph.data->data();
        stbtt_InitFont(&info, bytes, stbtt_GetFontOffsetForIndex(bytes, 0));
        stbtt_MakeCodepointBitmap(&info, pixels + rect->Y * width + rect->X, rect->Width, rect->Height, width,
                                  glyph.scale, glyph.scale, int(POINTING_HAND));
        // The rectangle was placed at the top of the line; move it onto the
        // baseline of the font it belongs to.
        for (auto& g : glyph.font->Glyphs) {
            if (g.Codepoint != POINTING_HAND_STAND_IN) continue;
            float top = std::round(glyph.font->Ascent) + float(glyph.y0);
            g.Y0 = top;
            g.Y1 = top + float(rect->Height);
        }
    }
    // Lines of text follow each other at whole pixels.
    for (const auto& f : baked()) f.font->FontSize = font_pixel_size(f.size);
}

void reinstall_fonts() {
    FontSet fonts = installed_set();
    install_fonts(fonts);
}

ImFont* font_of(float size, FontFamily family) {
    ImFont* best = nullptr;
    float best_distance = 0;
    for (const auto& f : baked()) {
        if (f.family != family) continue;
        float distance = std::fabs(f.size - size);
        if (!best || distance < best_distance) {
            best = f.font;
            best_distance = distance;
        }
    }
    return best;
}

std::uint32_t toolkit_code_point(std::uint32_t code_point) {
    if (code_point == POINTING_HAND) return POINTING_HAND_STAND_IN;
    if (code_point > 0xFFFF) return 0xFFFD;
    return code_point;
}

namespace {
void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}
}  // namespace

std::string toolkit_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0xF0 || i + 4 > text.size()) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        std::uint32_t c = (std::uint32_t(lead & 0x07) << 18) | (std::uint32_t(text[i + 1] & 0x3F) << 12) |
                          (std::uint32_t(text[i + 2] & 0x3F) << 6) | std::uint32_t(text[i + 3] & 0x3F);
        append_utf8(out, toolkit_code_point(c));
        i += 4;
    }
    return out;
}

bool text_from_toolkit(std::string_view text, const std::function<void(std::string_view)>& append) {
    std::string stand_in, hand;
    append_utf8(stand_in, POINTING_HAND_STAND_IN);
    append_utf8(hand, POINTING_HAND);
    bool found = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = std::min(text.find(stand_in, i), text.size());
        append(text.substr(i, at - i));
        if (at == text.size()) break;
        append(hand);
        found = true;
        i = at + stand_in.size();
    }
    return found;
}

std::string text_from_toolkit(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    text_from_toolkit(text, [&](std::string_view piece) { out.append(piece); });
    return out;
}

}  // namespace kv
