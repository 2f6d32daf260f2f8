#include "power/power_settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "power/hidden_command.hpp"
#include "power/sleep_risks.hpp"
#include "util/text.hpp"

namespace kv {

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool is_plan_guid(std::string_view word) {
    static constexpr std::size_t lengths[] = {8, 4, 4, 4, 12};
    std::size_t piece = 0, run = 0;
    for (char c : word) {
        if (c == '-') {
            if (piece >= 4 || run != lengths[piece]) return false;
            ++piece;
            run = 0;
        } else if (is_hex_digit(c)) {
            ++run;
        } else {
            return false;
        }
    }
    return piece == 4 && run == lengths[4];
}

// Words of the output, cut at Unicode white space and at parentheses.
std::vector<std::string> words(std::string_view output) {
    std::string text = utf8_lossy(output);
    std::vector<std::string> out;
    std::string word;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t cp = next_code_point(text, pos);
        if (is_unicode_white_space(cp) || cp == U'(' || cp == U')') {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text, start, pos - start);
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

// Runs one powercfg command that changes a setting; true when it succeeded.
bool powercfg(std::vector<std::string> args) { return run_hidden_command("powercfg", args).success; }

bool set_index(bool ac, const std::string& plan, std::string_view subgroup, std::string_view setting,
               std::uint32_t value) {
    return powercfg({ac ? "/setacvalueindex" : "/setdcvalueindex", plan, std::string(subgroup),
                     std::string(setting), std::to_string(value)});
}

// Writes the hibernate settings into one plan; true when Windows took every
// change it was asked for.
bool switch_plan_to_hibernate(const std::string& plan) {
    bool all_changed = true;
    for (const auto& row : HIBERNATE_PLAN_SETTINGS) {
        all_changed &= set_index(true, plan, row.subgroup, row.setting, row.ac);
        all_changed &= set_index(false, plan, row.subgroup, row.setting, row.dc);
    }
    // The power button is changed only where it sleeps; other actions stay.
    if (auto button = query_power_setting(plan, "SUB_BUTTONS", "PBUTTONACTION")) {
        if (button->ac == 1) all_changed &= set_index(true, plan, "SUB_BUTTONS", "PBUTTONACTION", 2);
        if (button->dc == 1) all_changed &= set_index(false, plan, "SUB_BUTTONS", "PBUTTONACTION", 2);
    }
    return all_changed;
}

std::string summary_text(std::size_t changed, const std::vector<std::string>& failed_labels,
                         const std::vector<std::string>& risks) {
    std::string text;
    if (failed_labels.empty()) {
        text = fmt::format(
            "Sleep is now off in {} power plan(s). Closing the lid, the sleep button and idle time "
            "(60 min plugged in, 30 min on battery) hibernate instead, and the Start menu offers "
            "Hibernate in place of Sleep.",
            changed);
        text += "\n\nAfter hibernation the computer starts with Kelvaret Boot: plug in the key, enter "
                "the PIN, and Windows continues where it was.";
    } else {
        text = fmt::format("Windows did not accept the new settings for {} power plan(s), which can still "
                           "put the computer to sleep:",
                           failed_labels.size());
        for (const auto& label : failed_labels) text += "\n• " + label;
        text += fmt::format(
            "\n\nSleep is now off in {} power plan(s). Press \"Use hibernation instead of sleep\" to "
            "try again.",
            changed);
    }
    if (!risks.empty()) {
        text += "\n\nStill set by Windows or a policy:\n";
        for (std::size_t i = 0; i < risks.size(); ++i) text += (i ? "\n• " : "• ") + risks[i];
    }
    return text;
}

}  // namespace

std::vector<std::string> parse_plan_list(std::string_view output) {
    std::vector<std::string> plans;
    for (const auto& word : words(output)) {
        if (!is_plan_guid(word)) continue;
        std::string guid = ascii_lower(word);
        if (std::find(plans.begin(), plans.end(), guid) == plans.end())
            plans.push_back(std::move(guid));
    }
    return plans;
}

std::string plan_label(std::string_view list_output, std::string_view guid) {
    std::string text = utf8_lossy(list_output);
    std::string lowered = ascii_lower(text);
    auto at = lowered.find(guid);
    if (at == std::string::npos) return std::string(guid);
    auto line_end = text.find('\n', at);
    std::string_view rest = std::string_view(text).substr(at + guid.size(), line_end - at - guid.size());
    auto open = rest.find('('), close = rest.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1)
        return std::string(guid);
    std::string name = trim_unicode_white_space(rest.substr(open + 1, close - open - 1));
    return name.empty() ? std::string(guid) : fmt::format("{} ({})", name, guid);
}

Result<TaskMessage> run_power_settings(ProgressText&) {
    auto hibernate = run_hidden_command("powercfg", {"/hibernate", "on"});
    if (!hibernate.success)
        return fail(fmt::format("Windows did not allow turning hibernation on: {}",
                                trim_unicode_white_space(hibernate.output)));

    auto list = run_hidden_command("powercfg", {"/list"});
    auto plans = parse_plan_list(list.output);
    if (plans.empty()) return fail("No power plans were found.");

    std::size_t changed = 0;
    std::vector<std::string> failed_labels;
    for (const auto& plan : plans) {
        if (switch_plan_to_hibernate(plan)) ++changed;
        else failed_labels.push_back(plan_label(list.output, plan));
    }

    run_hidden_command("powercfg", {"/setactive", "SCHEME_CURRENT"});
    const std::string key(FLYOUT_MENU_SETTINGS_KEY);
    run_hidden_command("reg", {"add", key, "/v", "ShowSleepOption", "/t", "REG_DWORD", "/d", "0", "/f"});
    run_hidden_command("reg", {"add", key, "/v", "ShowHibernateOption", "/t", "REG_DWORD", "/d", "1", "/f"});

    check_sleep_risks();
    auto risks = read_sleep_risks();
    std::vector<std::string> items = risks ? risks->items : std::vector<std::string>{};

    bool all_changed = failed_labels.empty();
    TaskMessage::Finished finished;
    finished.status_text = all_changed ? "Sleep replaced by hibernation."
                                       : "Sleep could not be replaced in every power plan.";
    finished.next_dialog = DialogState{DialogState::Message{
        "Hibernation instead of sleep", summary_text(changed, failed_labels, items), !all_changed}};
    finished.rescan = true;
    return TaskMessage{std::move(finished)};
}

}  // namespace kv
