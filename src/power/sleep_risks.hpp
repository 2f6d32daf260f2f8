// What can still put the computer to sleep, read from the active power plan
// and the Start menu setting, with a process-wide cache of the last answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

inline constexpr std::string_view FLYOUT_MENU_SETTINGS_KEY =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FlyoutMenuSettings";

struct SleepRisks {
    std::vector<std::string> items;  // one text per way to sleep, in rule order
    bool sleep_possible = false;     // items is not empty
    bool operator==(const SleepRisks&) const = default;
};

struct PowerIndexPair {
    std::uint32_t ac = 0;
    std::uint32_t dc = 0;
    bool operator==(const PowerIndexPair&) const = default;
};

// The next line that carries a power index ("... 0x0000012c"), its value and
// the lines after it; nothing when the lines run out.
std::optional<std::pair<std::uint32_t, std::span<const std::string_view>>> parse_power_index(
    std::span<const std::string_view> lines);

// "powercfg /query scheme subgroup setting": the AC and DC index, or nothing.
std::optional<PowerIndexPair> query_power_setting(std::string_view scheme, std::string_view subgroup,
                                                  std::string_view setting);

// Whether the output of "reg query ... /v ShowSleepOption" shows Sleep hidden.
bool reg_output_hides_sleep(std::string_view output);

// Asks the tools and replaces the cached answer (takes several process runs).
void check_sleep_risks();
// A copy of the cached answer; nothing before the first check has finished.
std::optional<SleepRisks> read_sleep_risks();

}  // namespace kv
