// An emulated powercfg.exe: power schemes with their sleep, hibernate and
// button settings, the active scheme and the hibernation switch, answering in
// the forms and with the exit codes of the Windows tool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/emu/computer.hpp"
#include "platform/emu/tools/tool_support.hpp"

namespace kv::emu {

inline constexpr const char* BALANCED_SCHEME_GUID = "381b4222-f694-41f0-9685-ff5bb260df2e";
inline constexpr const char* HIGH_PERFORMANCE_SCHEME_GUID = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
inline constexpr const char* POWER_SAVER_SCHEME_GUID = "a1841308-3541-4fab-bc81-f71556f20b4a";

struct PowerValue {
    std::uint32_t ac = 0;
    std::uint32_t dc = 0;
    bool operator==(const PowerValue&) const = default;
};

struct PowerScheme {
    std::string guid;  // lower case
    std::string name;
    // Keyed by the setting alias ("STANDBYIDLE", "LIDACTION", ...).
    std::map<std::string, PowerValue> values;
};

struct PowerCfgState {
    std::vector<PowerScheme> schemes;  // in the order /list shows them
    std::string active_guid;
    bool hibernation_supported = true;
    bool hibernation_on = false;

    // Fault knobs.
    std::set<std::string> failing_schemes;  // /set?cvalueindex refused for these GUIDs
    bool fail_setactive = false;
    bool fail_queries = false;               // every /query is refused
    std::optional<std::string> list_output;  // replaces the whole /list answer
    // Replaces the /query answer for one setting alias ("PBUTTONACTION").
    std::map<std::string, std::string> query_output;

    std::shared_ptr<ToolCallLog> log = std::make_shared<ToolCallLog>();
    std::mutex mutex;

    // A scheme with the settings of a laptop's Balanced plan as shipped.
    static PowerScheme laptop_scheme(std::string guid, std::string name);
    PowerScheme* find(std::string_view guid_or_alias);
    PowerValue value(std::string_view scheme, const std::string& setting);
};

// A laptop with only the Balanced plan, active, as shipped; hibernation is
// supported but off.
std::shared_ptr<PowerCfgState> make_laptop_power_state();

platform::ProcessResult run_powercfg(PowerCfgState& state, const platform::ProcessSpec& launch);
// Installs the tool as "powercfg.exe" in the computer's system folder.
void install_powercfg(Computer& computer, std::shared_ptr<PowerCfgState> state);

}  // namespace kv::emu
