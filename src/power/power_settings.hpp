// Switches every power plan from sleep to hibernation and hides Sleep in the
// Start menu, through powercfg and reg.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/records.hpp"
#include "util/error.hpp"

namespace kv {

struct PlanSetting {
    std::string_view subgroup;
    std::string_view setting;
    std::uint32_t ac;  // plugged in
    std::uint32_t dc;  // on battery
};

// Idle times in seconds; button actions 1 Sleep, 2 Hibernate.
inline constexpr PlanSetting HIBERNATE_PLAN_SETTINGS[] = {
    {"SUB_SLEEP", "STANDBYIDLE", 0, 0},
    {"SUB_SLEEP", "HYBRIDSLEEP", 0, 0},
    {"SUB_SLEEP", "HIBERNATEIDLE", 3600, 1800},
    {"SUB_BUTTONS", "LIDACTION", 2, 2},
    {"SUB_BUTTONS", "SBUTTONACTION", 2, 2},
};

// The plan GUIDs of a "powercfg /list" output, lower case, without repeats,
// in order of first appearance.
std::vector<std::string> parse_plan_list(std::string_view output);

// The plan's name as the list shows it ("Balanced (381b...)"), or the GUID
// alone when the list gives none.
std::string plan_label(std::string_view list_output, std::string_view guid);

// The task body of "Use hibernation instead of sleep".
Result<TaskMessage> run_power_settings(ProgressText& progress);

}  // namespace kv
