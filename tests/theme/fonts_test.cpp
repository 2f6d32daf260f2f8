#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb/stb_truetype.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>

#include "support/ui_harness.hpp"
#include "theme/embedded_faces.hpp"
#include "theme/fonts.hpp"
#include "theme/scale.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::uint32_t decode_utf8(const std::string& s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i++]);
    if (b < 0x80) return b;
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    std::uint32_t c = b & (0x3F >> extra);
    for (int k = 0; k < extra && i < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    return c;
}

// The code points of every string literal in a C++ source text (escapes
// decoded, comments and character literals skipped).
void collect_literal_code_points(const std::string& src, std::map<std::uint32_t, std::string>& found,
                                 const std::string& where) {
    std::size_t i = 0;
    auto hex = [&](std::size_t digits) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < digits && i < src.size() && std::isxdigit(static_cast<unsigned char>(src[i])); ++k)
            v = v * 16 + std::uint32_t(std::stoi(std::string(1, src[i++]), nullptr, 16));
        return v;
    };
    while (i < src.size()) {
        char c = src[i];
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
            i = src.find('\n', i);
            if (i == std::string::npos) return;
        } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
            i = src.find("*/", i + 2);
            if (i == std::string::npos) return;
            i += 2;
        } else if (c == '\'') {
            ++i;
            while (i < src.size() && src[i] != '\'') i += src[i] == '\\' ? 2 : 1;
            ++i;
        } else if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"') {
            std::size_t open = src.find('(', i);
            std::string delim = ")" + src.substr(i + 2, open - i - 2) + "\"";
            std::size_t close = src.find(delim, open);
            std::string body = src.substr(open + 1, close - open - 1);
            for (std::size_t k = 0; k < body.size();) found.emplace(decode_utf8(body, k), where);
            i = close + delim.size();
        } else if (c == '"') {
            if (src.rfind("#include", src.rfind('\n', i) + 1) == src.rfind('\n', i) + 1) {
                i = src.find('\n', i);
                continue;
            }
            ++i;
            // The literal's bytes: \x escapes are bytes of UTF-8, \u and \U
            // code points.
            std::string bytes;
            while (i < src.size() && src[i] != '"') {
                if (src[i] == '\\') {
                    char e = src[i + 1];
                    i += 2;
                    if (e == 'u' || e == 'U') {
                        std::uint32_t cp = hex(e == 'u' ? 4 : 8);
                        found.emplace(cp, where);
                    } else if (e == 'x') {
                        bytes.push_back(char(hex(2)));
                    } else if (e == '"' || e == '\\' || e == '\'') {
                        bytes.push_back(e);
                    }
                    // \n, \t and the like are control characters.
                } else {
                    bytes.push_back(src[i++]);
                }
            }
            for (std::size_t k = 0; k < bytes.size();) found.emplace(decode_utf8(bytes, k), where);
            ++i;
        } else {
            ++i;
        }
    }
}

TEST(Fonts, EveryCharacterOfEveryTextHasAGlyph) {
    test::UiHarness ui;
    std::map<std::uint32_t, std::string> code_points;
    fs::path src = fs::path(KELVARET_SOURCE_DIR) / "src";
    ASSERT_TRUE(fs::exists(src)) << src;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".hpp") continue;
        // The emulated computer's own texts never reach the window.
        if (entry.path().string().find("/platform/") != std::string::npos) continue;
        // Case-folding tables, not texts.
        if (entry.path().filename().string().starts_with("unicode_lower")) continue;
        collect_literal_code_points(read_text(entry.path()), code_points, entry.path().filename().string());
        ++files;
    }
    ASSERT_GT(files, 50u);
    ASSERT_TRUE(code_points.contains(0x2026)) << "the scan found no ellipsis";
    ASSERT_TRUE(code_points.contains(POINTING_HAND));

    for (FontFamily family : {FontFamily::Proportional, FontFamily::Monospace}) {
        for (float size : baked_sizes(family)) {
            ImFont* font = font_of(size, family);
            ASSERT_NE(font, nullptr);
            for (const auto& [cp, where] : code_points) {
                if (cp < 0x20 || cp == 0x7F) continue;
                const ImFontGlyph* glyph = font->FindGlyphNoFallback(ImWchar(toolkit_code_point(cp)));
                ASSERT_NE(glyph, nullptr) << "U+" << std::hex << cp << " from " << where << " at " << size;
                if (cp != ' ' && cp != 0xA0) {
                    EXPECT_GT(glyph->X1 - glyph->X0, 0.0f) << "U+" << std::hex << cp << " is an empty box";
                    EXPECT_TRUE(glyph->Visible) << "U+" << std::hex << cp;
                }
                if (cp != 0xFFFD) EXPECT_NE(glyph->Codepoint, 0xFFFD) << "U+" << std::hex << cp;
            }
        }
    }
}

TEST(Fonts, PointingHandIsRasterisedOnTheBaseline) {
    test::UiHarness ui;
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    EXPECT_EQ(toolkit_text("\U0001F446 Touch"), "\uFDD0 Touch");
    for (float size : baked_sizes(FontFamily::Proportional)) {
        ImFont* font = font_of(size);
        const ImFontGlyph* hand = font->FindGlyphNoFallback(ImWchar(POINTING_HAND_STAND_IN));
        ASSERT_NE(hand, nullptr);
        const ImFontGlyph* letter = font->FindGlyphNoFallback('T');
        // Inked pixels inside the glyph's rectangle of the atlas.
        int x0 = int(hand->U0 * width), x1 = int(hand->U1 * width), y0 = int(hand->V0 * height),
            y1 = int(hand->V1 * height);
        int inked = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) inked += pixels[y * width + x] > 64;
        EXPECT_GT(inked, int(size * 1.5f)) << size;  // an outline drawing
        // It stands on the line like a capital letter, within a few points.
        EXPECT_NEAR(hand->Y1, letter->Y1, size * 0.35f) << size;
        EXPECT_GT(hand->Y1 - hand->Y0, size * 0.5f) << size;
        EXPECT_GT(hand->AdvanceX, size * 0.5f);
    }
}

TEST(Fonts, OtherCodePointsAboveTheBasicPlaneBecomeTheReplacementCharacter) {
    EXPECT_EQ(toolkit_code_point(0x1F600), 0xFFFDu);
    EXPECT_EQ(toolkit_code_point(0x2026), 0x2026u);
    EXPECT_EQ(toolkit_text("a\U0001F600b"), "a\uFFFDb");
    EXPECT_EQ(toolkit_text("plain \u2014 text"), "plain \u2014 text");
}

// Scripts and symbols that the faces of the fall-back order carry are baked
// at the sizes that draw names, paths, system texts and typed text; the
// other sizes hold the program's own characters only. Scripts the toolkit
// cannot shape or the faces lack are baked nowhere, and draw as the fallback
// glyph.
TEST(Fonts, ScriptsOfTheFacesAreBakedWhereUserTextIsDrawn) {
    test::UiHarness ui;
    const std::uint32_t scripts[] = {
        0x01A1,  // ơ Latin Extended-B
        0x03A9, 0x03C9,  // Ω ω
        0x0416, 0x044F,  // Ж я
        0x2030,  // ‰ General Punctuation
        0x21E7,  // ⇧ Arrows
        0x2318,  // ⌘
        0x2605,  // ★ Miscellaneous Symbols (Symbola)
        0x2764,  // ❤ Dingbats
    };
    const std::uint32_t everywhere[] = {0x0107, 0x20AC, 0x221E, 0x2116};  // ć € ∞ №
    const std::uint32_t nowhere[] = {0x05D0, 0x0627, 0x4E2D};  // א ا 中
    struct Case {
        float size;
        FontFamily family;
        bool user_text;
    };
    const Case cases[] = {
        {SMALL_SIZE, FontFamily::Proportional, true},      {MUTED_LABEL_SIZE, FontFamily::Proportional, true},
        {BODY_SIZE, FontFamily::Proportional, true},       {DIALOG_TITLE_SIZE, FontFamily::Proportional, true},
        {PAGE_NAME_SIZE, FontFamily::Proportional, true},  {HEADING_SIZE, FontFamily::Proportional, true},
        {MONOSPACE_SIZE, FontFamily::Monospace, true},     {HEADING_LABEL_SIZE, FontFamily::Proportional, false},
        {BUTTON_SIZE, FontFamily::Proportional, false},    {WORDMARK_SIZE, FontFamily::Proportional, false},
        {DIALOG_TITLE_SIZE, FontFamily::Monospace, false},
    };
    std::size_t listed = 0;
    for (FontFamily family : {FontFamily::Proportional, FontFamily::Monospace}) listed += baked_sizes(family).size();
    ASSERT_EQ(std::size(cases), listed);
    for (const auto& c : cases) {
        EXPECT_EQ(draws_user_text(c.size, c.family), c.user_text) << c.size;
        ImFont* font = font_of(c.size, c.family);
        ASSERT_EQ(font->FontSize, font_pixel_size(c.size));  // a baked size
        for (std::uint32_t cp : scripts) {
            const ImFontGlyph* glyph = font->FindGlyphNoFallback(ImWchar(cp));
            if (!c.user_text) {
                EXPECT_EQ(glyph, nullptr) << "U+" << std::hex << cp << " at " << std::dec << c.size;
                continue;
            }
            ASSERT_NE(glyph, nullptr) << "U+" << std::hex << cp << " at " << std::dec << c.size;
            EXPECT_TRUE(glyph->Visible) << "U+" << std::hex << cp;
            EXPECT_GT(glyph->X1 - glyph->X0, c.size * 0.2f) << "U+" << std::hex << cp;
        }
        for (std::uint32_t cp : everywhere) {
            const ImFontGlyph* glyph = font->FindGlyphNoFallback(ImWchar(cp));
            ASSERT_NE(glyph, nullptr) << "U+" << std::hex << cp << " at " << std::dec << c.size;
            EXPECT_TRUE(glyph->Visible) << "U+" << std::hex << cp;
        }
        for (std::uint32_t cp : nowhere) {
            EXPECT_EQ(font->FindGlyphNoFallback(ImWchar(cp)), nullptr) << "U+" << std::hex << cp;
            EXPECT_EQ(font->FindGlyph(ImWchar(cp))->Codepoint, 0xFFFD) << "U+" << std::hex << cp;
        }
    }
}

// On a screen of 1.5 pixels a point the glyphs are rasterised 1.5 times as
// large, with their own metrics: the layout is in pixels. Each size's lines
// are a whole number of pixels high and its glyphs stand on whole pixels.
TEST(Fonts, BakedAtThePixelSizesOfTheScale) {
    const char* text = "Kelvaret \u0416\u03A9 \u2605";
    struct Measure {
        float line, width, w_height;
        int oversample;
    };
    auto measure = [&](float scale) {
        test::UiHarness ui(true, scale);
        std::map<float, Measure> sizes;
        ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        for (float size : baked_sizes(FontFamily::Proportional)) {
            ImFont* font = font_of(size);
            EXPECT_EQ(font->FontSize, std::round(size * scale)) << size << " at " << scale;
            for (const ImFontGlyph& g : font->Glyphs) {
                EXPECT_EQ(g.Y0, std::round(g.Y0)) << "U+" << std::hex << g.Codepoint << std::dec << " at " << size;
                EXPECT_EQ(g.Y1, std::round(g.Y1)) << "U+" << std::hex << g.Codepoint << std::dec << " at " << size;
            }
            const ImFontGlyph* w = font->FindGlyphNoFallback('W');
            sizes[size] = {font->FontSize, font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text).x,
                           (w->V1 - w->V0) * float(atlas->TexHeight), font->ConfigData->OversampleH};
        }
        return sizes;
    };
    auto at_one = measure(1.0f);
    auto at_one_and_a_half = measure(1.5f);
    auto at_one_and_a_quarter = measure(1.25f);
    for (const auto& [size, one] : at_one) {
        const Measure& big = at_one_and_a_half[size];
        EXPECT_NEAR(big.width, one.width * 1.5f, one.width * 0.03f) << size;
        EXPECT_NEAR(big.w_height, one.w_height * 1.5f, 1.5f) << size;
        // Horizontal oversampling only where a pixel is still coarse.
        EXPECT_EQ(one.oversample, 2);
        EXPECT_EQ(at_one_and_a_quarter[size].oversample, 2);
        EXPECT_EQ(big.oversample, 1);
    }
}

TEST(Fonts, TypedStandInsBecomeTheirCodePointsAgain) {
    EXPECT_EQ(toolkit_code_point(POINTING_HAND), POINTING_HAND_STAND_IN);
    EXPECT_EQ(text_from_toolkit("\uFDD0"), "\U0001F446");
    for (const char* typed : {"Blue key", "\u0416\u0416 \u03A9\u03C9 \u2605\u2605", "\U0001F446 here \U0001F446", ""})
        EXPECT_EQ(text_from_toolkit(toolkit_text(typed)), typed);
}

// The family name a face's name table gives (ASCII, from the Windows
// Unicode entry).
std::string family_name(std::span<const unsigned char> face) {
    stbtt_fontinfo info;
    if (!stbtt_InitFont(&info, face.data(), stbtt_GetFontOffsetForIndex(face.data(), 0))) return {};
    int length = 0;
    const char* name = stbtt_GetFontNameString(&info, &length, STBTT_PLATFORM_ID_MICROSOFT,
                                               STBTT_MS_EID_UNICODE_BMP, STBTT_MS_LANG_ENGLISH, 1);
    std::string ascii;
    for (int i = 1; name && i < length; i += 2) ascii.push_back(name[i]);  // UTF-16 big-endian
    return ascii;
}

// The toolkit's faces are the program's own: a "fonts" folder beside the
// program, as an older Windows build shipped it, is not read.
TEST(Fonts, DefaultSetHoldsTheFacesBuiltIntoTheProgram) {
    const fs::path planted = fs::read_symlink("/proc/self/exe").parent_path() / "fonts";
    fs::create_directories(planted);
    for (const char* file : {"DejaVuSans.ttf", "DejaVuSansMono.ttf"})
        std::ofstream(planted / file, std::ios::binary) << std::string(4096, '\xFF');
    FontSet set = default_font_set();
    fs::remove_all(planted);

    EXPECT_EQ(family_name(embedded_dejavu_sans()), "DejaVu Sans");
    EXPECT_EQ(family_name(embedded_dejavu_sans_mono()), "DejaVu Sans Mono");
    ASSERT_EQ(set.data.size(), 2u);
    const auto sans = embedded_dejavu_sans(), mono = embedded_dejavu_sans_mono();
    EXPECT_TRUE(std::equal(set.data["dejavu_sans"].begin(), set.data["dejavu_sans"].end(), sans.begin(), sans.end()));
    EXPECT_TRUE(std::equal(set.data["dejavu_mono"].begin(), set.data["dejavu_mono"].end(), mono.begin(), mono.end()));
    EXPECT_EQ(set.families[FontFamily::Proportional], std::vector<std::string>{"dejavu_sans"});
    EXPECT_EQ(set.families[FontFamily::Monospace], std::vector<std::string>{"dejavu_mono"});
    // Whole faces: every script the window bakes from them is there.
    stbtt_fontinfo info;
    ASSERT_TRUE(stbtt_InitFont(&info, sans.data(), 0));
    for (int cp : {0x41, 0x0416, 0x03A9, 0x20AC, 0x221E, 0x2116}) EXPECT_NE(stbtt_FindGlyphIndex(&info, cp), 0) << cp;
}

// The window's atlas, with the faces the emulated computer's fonts folder
// serves, fits the texture sizes that graphics drivers take at every scale
// up to the 300 % of 4K laptop screens.
TEST(Fonts, AtlasFitsEveryScale) {
    struct Case {
        float scale;
        int side;  // the largest width and height
    };
    const Case cases[] = {{1.0f, 2048}, {1.25f, 4096}, {1.5f, 4096}, {2.0f, 4096}, {3.0f, 4096}};
    for (const auto& c : cases) {
        test::UiHarness ui(false, c.scale);
        FontSet set = default_font_set();
        const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
        add_font_if_present(dejavu, set, "segoe", "DejaVuSans.ttf", FontFamily::Proportional, true);
        add_font_if_present(fs::path(test::SYMBOLA_PATH).parent_path(), set, "segoe_sym",
                            fs::path(test::SYMBOLA_PATH).filename().string(), FontFamily::Proportional, false);
        add_font_if_present(dejavu, set, "consolas", "DejaVuSansMono.ttf", FontFamily::Monospace, true);
        ASSERT_EQ(set.data.size(), 5u) << "a face of the emulated computer is missing";
        install_fonts(set);
        const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        EXPECT_LE(atlas->TexWidth, c.side) << c.scale;
        EXPECT_LE(atlas->TexHeight, c.side) << c.scale;
        EXPECT_GT(atlas->TexHeight, 0);
    }
}

TEST(Fonts, AddFontIfPresent) {
    fs::path folder = fs::temp_directory_path() / "kelvaret-fonts-test";
    fs::create_directories(folder);
    std::ofstream(folder / "a.ttf", std::ios::binary) << "AAAA";
    std::ofstream(folder / "b.ttf", std::ios::binary) << "BB";

    FontSet set;
    add_font_if_present(folder, set, "missing", "missing.ttf", FontFamily::Proportional, true);
    EXPECT_TRUE(set.data.empty());
    EXPECT_TRUE(set.families.empty());

    add_font_if_present(folder, set, "one", "a.ttf", FontFamily::Proportional, false);
    add_font_if_present(folder, set, "two", "b.ttf", FontFamily::Proportional, true);
    add_font_if_present(folder, set, "one", "b.ttf", FontFamily::Proportional, false);
    EXPECT_EQ(set.data["one"].size(), 2u);  // replaced by the later file
    EXPECT_EQ(set.families[FontFamily::Proportional], (std::vector<std::string>{"two", "one", "one"}));
    fs::remove_all(folder);
}

TEST(Fonts, MissingFontsStillGiveAFontAtEverySize) {
    test::UiHarness ui(false);
    for (FontFamily family : {FontFamily::Proportional, FontFamily::Monospace})
        for (float size : baked_sizes(family)) {
            ImFont* font = font_of(size, family);
            ASSERT_NE(font, nullptr);
            EXPECT_FLOAT_EQ(font->FontSize, font_pixel_size(size));
        }
    EXPECT_FLOAT_EQ(font_of(17.48f)->FontSize, 17.0f);  // the nearest baked size
    EXPECT_EQ(font_of(TextStyle::Monospace), font_of(14.0f, FontFamily::Monospace));
}

}  // namespace
}  // namespace kv
