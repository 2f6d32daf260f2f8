#include "disk/unicode_lower.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/text.hpp"

namespace kv {

namespace {

struct LowerRun {
    char32_t first;
    std::uint32_t count;
    std::int32_t delta;
    std::uint32_t stride;
};
struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "disk/unicode_lower_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
    auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                               [](char32_t v, const CodeRange& r) { return v < r.first; });
    return it != std::begin(table) && cp <= std::prev(it)->last;
}

char32_t simple_lower(char32_t cp) {
    auto it = std::upper_bound(std::begin(LOWER_RUNS), std::end(LOWER_RUNS), cp,
                               [](char32_t v, const LowerRun& r) { return v < r.first; });
    if (it == std::begin(LOWER_RUNS)) return cp;
    const LowerRun& run = *std::prev(it);
    std::uint32_t offset = cp - run.first;
    if (offset % run.stride != 0 || offset / run.stride >= run.count) return cp;
    return char32_t(std::int64_t(cp) + run.delta);
}

bool is_cased(char32_t cp) { return in_ranges(CASED, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(CASE_IGNORABLE, cp); }

constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr char32_t FINAL_SIGMA = 0x03C2;

// Final_Sigma: a cased letter before (past case-ignorable ones) and none after.
bool ends_word(const std::vector<char32_t>& text, std::size_t at) {
    std::size_t i = at;
    while (i > 0 && is_case_ignorable(text[i - 1])) --i;
    if (i == 0 || !is_cased(text[i - 1])) return false;
    std::size_t j = at + 1;
    while (j < text.size() && is_case_ignorable(text[j])) ++j;
    return j == text.size() || !is_cased(text[j]);
}

}  // namespace

std::string to_unicode_lower(std::string_view text) {
    std::string valid = utf8_lossy(text);
    std::vector<char32_t> cps;
    for (std::size_t pos = 0; pos < valid.size();) cps.push_back(next_code_point(valid, pos));
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t cp = cps[i];
        if (cp == 0x0130) {
            out += "i\xCC\x87";
        } else if (cp == CAPITAL_SIGMA && ends_word(cps, i)) {
            append_utf8(out, FINAL_SIGMA);
        } else {
            append_utf8(out, simple_lower(cp));
        }
    }
    return out;
}

}  // namespace kv
