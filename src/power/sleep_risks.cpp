#include "power/sleep_risks.hpp"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "power/hidden_command.hpp"
#include "util/text.hpp"

namespace kv {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find(separator, start);
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::uint32_t> read_hex_u32(std::string_view digits) {
    std::uint32_t value = 0;
    if (digits.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string_view last_piece(std::string_view trimmed) {
    auto space = trimmed.rfind(' ');
    return space == std::string_view::npos ? trimmed : trimmed.substr(space + 1);
}

std::optional<std::uint32_t> line_power_index(std::string_view line) {
    std::string trimmed = trim_unicode_white_space(line);
    std::string_view piece = last_piece(trimmed);
    if (piece.size() != 10 || piece[0] != '0' || piece[1] != 'x') return std::nullopt;
    for (char c : piece.substr(2))
        if (!is_hex_digit(c)) return std::nullopt;
    return read_hex_u32(piece.substr(2));
}

// The cache: never destroyed, because workers are never joined. The lock is
// held only to copy or replace the value.
struct SleepRiskCache {
    std::mutex mutex;
    std::optional<SleepRisks> value;
    bool poisoned = false;  // a copy failed while the lock was held
};
SleepRiskCache& cache() {
    static auto* instance = new SleepRiskCache;
    return *instance;
}

enum class Holds { Never, Ac, Dc, Both };

Holds holds(PowerIndexPair pair, bool (*rule)(std::uint32_t)) {
    bool ac = rule(pair.ac), dc = rule(pair.dc);
    return ac && dc ? Holds::Both : ac ? Holds::Ac : dc ? Holds::Dc : Holds::Never;
}

const char* when_text(Holds h) {
    switch (h) {
        case Holds::Both: return "always";
        case Holds::Ac: return "when plugged in";
        default: return "on battery";
    }
}

bool not_zero(std::uint32_t v) { return v != 0; }
bool is_sleep(std::uint32_t v) { return v == 1; }

struct PowerRule {
    std::string_view subgroup;
    std::string_view setting;
    bool (*holds)(std::uint32_t);
    std::string_view label;  // filled into "{}: sleep ({})"; empty for the plain forms
    std::string_view plain;  // "Sleeps after idle time ({})"
};

const PowerRule POWER_RULES[] = {
    {"SUB_SLEEP", "STANDBYIDLE", not_zero, "", "Sleeps after idle time ({})"},
    {"SUB_SLEEP", "HYBRIDSLEEP", not_zero, "", "Hybrid sleep is on ({})"},
    {"SUB_BUTTONS", "LIDACTION", is_sleep, "Closing the lid", ""},
    {"SUB_BUTTONS", "SBUTTONACTION", is_sleep, "Sleep button", ""},
    {"SUB_BUTTONS", "PBUTTONACTION", is_sleep, "Power button", ""},
};

std::optional<std::string> power_rule_item(const PowerRule& rule) {
    auto pair = query_power_setting("SCHEME_CURRENT", rule.subgroup, rule.setting);
    if (!pair) return std::nullopt;
    Holds h = holds(*pair, rule.holds);
    if (h == Holds::Never) return std::nullopt;
    if (rule.label.empty()) return fmt::format(fmt::runtime(rule.plain), when_text(h));
    return fmt::format("{}: sleep ({})", rule.label, when_text(h));
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::span<const std::string_view>>> parse_power_index(
    std::span<const std::string_view> lines) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (auto value = line_power_index(lines[i])) return std::pair(*value, lines.subspan(i + 1));
    return std::nullopt;
}

std::optional<PowerIndexPair> query_power_setting(std::string_view scheme, std::string_view subgroup,
                                                  std::string_view setting) {
    auto run = run_hidden_command(
        "powercfg", {"/query", std::string(scheme), std::string(subgroup), std::string(setting)});
    if (!run.success) return std::nullopt;
    auto lines = split(run.output, '\n');
    std::vector<std::uint32_t> indexes;
    std::span<const std::string_view> rest(lines);
    while (auto found = parse_power_index(rest)) {
        indexes.push_back(found->first);
        rest = found->second;
    }
    if (indexes.size() < 2) return std::nullopt;
    return PowerIndexPair{indexes[indexes.size() - 2], indexes.back()};
}

bool reg_output_hides_sleep(std::string_view output) {
    for (auto line : split(output, '\n')) {
        if (line.find("REG_DWORD") == std::string_view::npos) continue;
        std::string trimmed = trim_unicode_white_space(line);
        std::string_view piece = last_piece(trimmed);
        if (!piece.starts_with("0x")) return false;
        auto value = read_hex_u32(piece.substr(2));
        return value && *value == 0;
    }
    return false;
}

void check_sleep_risks() {
    SleepRisks risks;
    for (const auto& rule : POWER_RULES)
        if (auto item = power_rule_item(rule)) risks.items.push_back(std::move(*item));
    auto reg = run_hidden_command(
        "reg", {"query", std::string(FLYOUT_MENU_SETTINGS_KEY), "/v", "ShowSleepOption"});
    if (!(reg.success && reg_output_hides_sleep(reg.output)))
        risks.items.push_back("Sleep is offered in the Start menu");
    risks.sleep_possible = !risks.items.empty();

    std::optional<SleepRisks> fresh(std::move(risks));
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.poisoned) return;
    c.value.swap(fresh);
}

std::optional<SleepRisks> read_sleep_risks() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.poisoned) return std::nullopt;
    try {
        return c.value;
    } catch (...) {
        c.poisoned = true;
        throw;
    }
}

}  // namespace kv
