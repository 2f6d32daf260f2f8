#include "platform/emu/tools/powercfg.hpp"

#include <fmt/format.h>

namespace kv::emu {

namespace {

using tool_text::iequals;
using tool_text::result;

const char* const INVALID_PARAMETERS = "Invalid Parameters -- try \"/?\" for help\r\n";
const char* const DOES_NOT_EXIST =
    "The power scheme, subgroup or setting specified does not exist.\r\n";
const char* const UNEXPECTED_ERROR =
    "An unexpected error condition has occurred.  Unable to perform operation.  You may not "
    "have permission to perform this operation.\r\n";
const char* const HIBERNATION_UNSUPPORTED =
    "Hibernation failed with the following error: The request is not supported.\r\n\r\n"
    "The following items are preventing hibernation on this system.\r\n"
    "\tThe system firmware does not support hibernation.\r\n\r\n";

struct Subgroup {
    const char* alias;
    const char* guid;
    const char* name;
};
const Subgroup SUBGROUPS[] = {
    {"SUB_SLEEP", "238c9fa8-0aad-41ed-83f4-97be242c8f20", "Sleep"},
    {"SUB_BUTTONS", "4f971e89-eebd-4455-a8de-9e59040e7347", "Power buttons and lid"},
};

struct Setting {
    const char* subgroup;  // alias
    const char* alias;
    const char* guid;
    const char* name;
    std::vector<const char*> options;  // empty: a time in seconds
};
const std::vector<Setting>& settings() {
    static const std::vector<Setting> table = {
        {"SUB_SLEEP", "STANDBYIDLE", "29f6c1db-86da-48c5-9fdb-f2b67b1f44da", "Sleep after", {}},
        {"SUB_SLEEP", "HYBRIDSLEEP", "94ac6d29-73ce-41a6-809f-6363ba21b47e", "Allow hybrid sleep",
         {"Off", "On"}},
        {"SUB_SLEEP", "HIBERNATEIDLE", "9d7815a6-7ee4-497e-8888-515a05f02364", "Hibernate after", {}},
        {"SUB_BUTTONS", "LIDACTION", "5ca83367-6e45-459f-a27b-476b1d01c936", "Lid close action",
         {"Do nothing", "Sleep", "Hibernate", "Shut down"}},
        {"SUB_BUTTONS", "PBUTTONACTION", "7648efa3-dd9c-4e3e-b566-50f929386280", "Power button action",
         {"Do nothing", "Sleep", "Hibernate", "Shut down", "Turn off the display"}},
        {"SUB_BUTTONS", "SBUTTONACTION", "96996bc0-ad50-47ec-923b-6f41874dd9eb", "Sleep button action",
         {"Do nothing", "Sleep", "Hibernate", "Shut down"}},
    };
    return table;
}

const std::map<std::string, std::string>& scheme_aliases() {
    static const std::map<std::string, std::string> aliases = {
        {BALANCED_SCHEME_GUID, "SCHEME_BALANCED"},
        {HIGH_PERFORMANCE_SCHEME_GUID, "SCHEME_MIN"},
        {POWER_SAVER_SCHEME_GUID, "SCHEME_MAX"},
    };
    return aliases;
}

const Subgroup* find_subgroup(std::string_view name) {
    for (const auto& s : SUBGROUPS)
        if (iequals(name, s.alias) || iequals(name, s.guid)) return &s;
    return nullptr;
}

const Setting* find_setting(const Subgroup& subgroup, std::string_view name) {
    for (const auto& s : settings())
        if (s.subgroup == std::string_view(subgroup.alias) &&
            (iequals(name, s.alias) || iequals(name, s.guid)))
            return &s;
    return nullptr;
}

std::string format_setting(const Setting& setting, PowerValue value) {
    std::string out = fmt::format("    Power Setting GUID: {}  ({})\r\n      GUID Alias: {}\r\n",
                                  setting.guid, setting.name, setting.alias);
    if (setting.options.empty()) {
        out +=
            "      Minimum Possible Setting: 0x00000000\r\n"
            "      Maximum Possible Setting: 0xffffffff\r\n"
            "      Possible Settings increment: 0x00000001\r\n"
            "      Possible Settings units: Seconds\r\n";
    } else {
        for (std::size_t i = 0; i < setting.options.size(); ++i)
            out += fmt::format(
                "      Possible Setting Index: {:03}\r\n      Possible Setting Friendly Name: {}\r\n", i,
                setting.options[i]);
    }
    out += fmt::format("    Current AC Power Setting Index: {:#010x}\r\n", value.ac);
    out += fmt::format("    Current DC Power Setting Index: {:#010x}\r\n\r\n", value.dc);
    return out;
}

std::string format_scheme_header(const PowerScheme& scheme) {
    std::string out = fmt::format("Power Scheme GUID: {}  ({})\r\n", scheme.guid, scheme.name);
    auto alias = scheme_aliases().find(scheme.guid);
    if (alias != scheme_aliases().end()) out += fmt::format("  GUID Alias: {}\r\n", alias->second);
    return out;
}

std::string format_subgroup_header(const Subgroup& subgroup) {
    return fmt::format("  Subgroup GUID: {}  ({})\r\n    GUID Alias: {}\r\n", subgroup.guid,
                       subgroup.name, subgroup.alias);
}

bool is_option(std::string_view arg, std::initializer_list<const char*> names) {
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return false;
    for (const char* n : names)
        if (iequals(arg.substr(1), n)) return true;
    return false;
}

platform::ProcessResult list(PowerCfgState& state) {
    if (state.list_output) return result(0, *state.list_output);
    std::string out = "\r\nExisting Power Schemes (* Active)\r\n-----------------------------------\r\n";
    for (const auto& s : state.schemes)
        out += fmt::format("Power Scheme GUID: {}  ({}){}\r\n", s.guid, s.name,
                           s.guid == state.active_guid ? " *" : "");
    return result(0, out);
}

platform::ProcessResult query(PowerCfgState& state, const std::vector<std::string>& args) {
    if (args.size() > 4) return result(1, INVALID_PARAMETERS);
    if (state.fail_queries) return result(1, UNEXPECTED_ERROR);
    PowerScheme* scheme = state.find(args.size() > 1 ? args[1] : "SCHEME_CURRENT");
    if (!scheme) return result(1, DOES_NOT_EXIST);
    const Subgroup* only_subgroup = nullptr;
    const Setting* only_setting = nullptr;
    if (args.size() > 2 && !(only_subgroup = find_subgroup(args[2]))) return result(1, DOES_NOT_EXIST);
    if (args.size() > 3) {
        if (!(only_setting = find_setting(*only_subgroup, args[3]))) return result(1, DOES_NOT_EXIST);
        auto forced = state.query_output.find(only_setting->alias);
        if (forced != state.query_output.end()) return result(0, forced->second);
    }
    std::string out = format_scheme_header(*scheme);
    for (const auto& subgroup : SUBGROUPS) {
        if (only_subgroup && only_subgroup != &subgroup) continue;
        out += format_subgroup_header(subgroup);
        for (const auto& setting : settings()) {
            if (setting.subgroup != std::string_view(subgroup.alias)) continue;
            if (only_setting && only_setting != &setting) continue;
            out += format_setting(setting, scheme->values[setting.alias]);
        }
    }
    return result(0, out);
}

platform::ProcessResult set_value(PowerCfgState& state, const std::vector<std::string>& args, bool ac) {
    if (args.size() != 5) return result(1, INVALID_PARAMETERS);
    PowerScheme* scheme = state.find(args[1]);
    const Subgroup* subgroup = find_subgroup(args[2]);
    const Setting* setting = subgroup ? find_setting(*subgroup, args[3]) : nullptr;
    if (!scheme || !setting) return result(1, DOES_NOT_EXIST);
    std::uint32_t value = 0;
    if (!tool_text::parse_number(args[4], value)) return result(1, INVALID_PARAMETERS);
    if (!setting->options.empty() && value >= setting->options.size())
        return result(1, INVALID_PARAMETERS);
    if (state.failing_schemes.contains(scheme->guid)) return result(1, UNEXPECTED_ERROR);
    auto& stored = scheme->values[setting->alias];
    (ac ? stored.ac : stored.dc) = value;
    return result(0, "");
}

platform::ProcessResult set_active(PowerCfgState& state, const std::vector<std::string>& args) {
    if (args.size() != 2) return result(1, INVALID_PARAMETERS);
    PowerScheme* scheme = state.find(args[1]);
    if (!scheme) return result(1, DOES_NOT_EXIST);
    if (state.fail_setactive) return result(1, UNEXPECTED_ERROR);
    state.active_guid = scheme->guid;
    return result(0, "");
}

platform::ProcessResult hibernate(PowerCfgState& state, const std::vector<std::string>& args) {
    if (args.size() > 2) return result(1, INVALID_PARAMETERS);
    bool on = true;
    if (args.size() == 2) {
        if (iequals(args[1], "off")) on = false;
        else if (!iequals(args[1], "on")) return result(1, INVALID_PARAMETERS);
    }
    if (on && !state.hibernation_supported) return result(1, HIBERNATION_UNSUPPORTED);
    state.hibernation_on = on;
    return result(0, "");
}

}  // namespace

PowerScheme PowerCfgState::laptop_scheme(std::string guid, std::string name) {
    PowerScheme scheme{tool_text::lower(guid), std::move(name), {}};
    scheme.values = {
        {"STANDBYIDLE", {1800, 900}}, {"HYBRIDSLEEP", {0, 0}},  {"HIBERNATEIDLE", {10800, 10800}},
        {"LIDACTION", {1, 1}},        {"PBUTTONACTION", {1, 1}}, {"SBUTTONACTION", {1, 1}},
    };
    return scheme;
}

PowerScheme* PowerCfgState::find(std::string_view name) {
    std::string guid = tool_text::lower(name);
    if (iequals(name, "SCHEME_CURRENT")) guid = active_guid;
    for (const auto& [g, alias] : scheme_aliases())
        if (iequals(name, alias)) guid = g;
    for (auto& s : schemes)
        if (s.guid == guid) return &s;
    return nullptr;
}

PowerValue PowerCfgState::value(std::string_view scheme, const std::string& setting) {
    std::lock_guard lock(mutex);
    PowerScheme* s = find(scheme);
    return s ? s->values[setting] : PowerValue{};
}

std::shared_ptr<PowerCfgState> make_laptop_power_state() {
    auto state = std::make_shared<PowerCfgState>();
    state->schemes = {PowerCfgState::laptop_scheme(BALANCED_SCHEME_GUID, "Balanced")};
    state->active_guid = BALANCED_SCHEME_GUID;
    return state;
}

platform::ProcessResult run_powercfg(PowerCfgState& state, const platform::ProcessSpec& launch) {
    auto args = tool_text::arguments(launch);
    state.log->record("powercfg.exe", args);
    std::lock_guard lock(state.mutex);
    if (args.empty()) return result(1, INVALID_PARAMETERS);
    const auto& option = args[0];
    if (is_option(option, {"list", "l"}))
        return args.size() == 1 ? list(state) : result(1, INVALID_PARAMETERS);
    if (is_option(option, {"query", "q"})) return query(state, args);
    if (is_option(option, {"setacvalueindex"})) return set_value(state, args, true);
    if (is_option(option, {"setdcvalueindex"})) return set_value(state, args, false);
    if (is_option(option, {"setactive", "s"})) return set_active(state, args);
    if (is_option(option, {"hibernate", "h"})) return hibernate(state, args);
    return result(1, INVALID_PARAMETERS);
}

void install_powercfg(Computer& computer, std::shared_ptr<PowerCfgState> state) {
    computer.install_tool("powercfg.exe", [state](const platform::ProcessSpec& launch) {
        return run_powercfg(*state, launch);
    });
}

}  // namespace kv::emu
