#include "platform/emu/tools/reg.hpp"

#include <fmt/format.h>

namespace kv::emu {

namespace {

using tool_text::iequals;
using tool_text::lower;
using tool_text::result;

const char* const NOT_FOUND =
    "ERROR: The system was unable to find the specified registry key or value.\r\n";
const char* const ACCESS_DENIED = "ERROR: Access is denied.\r\n";
const char* const COMPLETED = "The operation completed successfully.\r\n";

std::string usage_error(const char* what, const char* command) {
    return fmt::format("ERROR: {}\r\nType \"REG {} /?\" for usage.\r\n", what, command);
}

// The key with its root spelled out, or nothing for an unknown root.
std::optional<std::string> full_key_path(std::string_view key) {
    static const std::pair<const char*, const char*> roots[] = {
        {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKCU", "HKEY_CURRENT_USER"}, {"HKCR", "HKEY_CLASSES_ROOT"},
        {"HKU", "HKEY_USERS"},          {"HKCC", "HKEY_CURRENT_CONFIG"},
    };
    while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
    auto slash = key.find('\\');
    std::string_view root = key.substr(0, slash);
    std::string rest = slash == std::string_view::npos ? "" : std::string(key.substr(slash));
    for (auto [abbrev, full] : roots)
        if (iequals(root, abbrev) || iequals(root, full)) return full + rest;
    return std::nullopt;
}

std::string format_value(const RegistryValue& v) {
    std::string data = v.type == "REG_DWORD" ? fmt::format("{:#x}", v.dword) : v.text;
    return fmt::format("    {}    {}    {}\r\n", v.name.empty() ? "(Default)" : v.name, v.type, data);
}

bool is_switch(std::string_view arg, const char* name) {
    return arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') && iequals(arg.substr(1), name);
}

RegistryKey& key_for(RegistryState& state, const std::string& full) {
    auto& key = state.keys[lower(full)];
    if (key.path.empty()) key.path = full;
    return key;
}

RegistryValue* find_value(RegistryKey& key, std::string_view name) {
    for (auto& v : key.values)
        if (iequals(v.name, name)) return &v;
    return nullptr;
}

platform::ProcessResult query(RegistryState& state, const std::vector<std::string>& args) {
    if (args.size() < 2) return result(1, "", usage_error("Invalid syntax.", "QUERY"));
    auto full = full_key_path(args[1]);
    if (!full) return result(1, "", usage_error("Invalid key name.", "QUERY"));
    std::optional<std::string> only;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (is_switch(args[i], "v") && i + 1 < args.size() && !only) only = args[++i];
        else if (is_switch(args[i], "ve") && !only) only = "";
        else return result(1, "", usage_error("Invalid syntax.", "QUERY"));
    }
    auto it = state.keys.find(lower(*full));
    if (it == state.keys.end()) return result(1, "", NOT_FOUND);
    std::string lines;
    for (const auto& v : it->second.values)
        if (!only || iequals(v.name, *only)) lines += format_value(v);
    if (only && lines.empty()) return result(1, "", NOT_FOUND);
    return result(0, "\r\n" + it->second.path + "\r\n" + lines + "\r\n");
}

platform::ProcessResult add(RegistryState& state, const std::vector<std::string>& args) {
    if (args.size() < 2) return result(1, "", usage_error("Invalid syntax.", "ADD"));
    auto full = full_key_path(args[1]);
    if (!full) return result(1, "", usage_error("Invalid key name.", "ADD"));
    std::optional<std::string> name, type, data;
    bool force = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        bool has_next = i + 1 < args.size();
        if (is_switch(args[i], "v") && has_next && !name) name = args[++i];
        else if (is_switch(args[i], "ve") && !name) name = "";
        else if (is_switch(args[i], "t") && has_next && !type) type = args[++i];
        else if (is_switch(args[i], "d") && has_next && !data) data = args[++i];
        else if (is_switch(args[i], "f") && !force) force = true;
        else return result(1, "", usage_error("Invalid syntax.", "ADD"));
    }
    RegistryValue value{name.value_or(""), type ? lower(*type) : "reg_sz", 0, data.value_or("")};
    if (value.type == "reg_dword") {
        value.type = "REG_DWORD";
        if (!tool_text::parse_number(value.text, value.dword))
            return result(1, "", "ERROR: Invalid syntax. Specify valid numeric value for '/d'.\r\n");
        value.text.clear();
    } else if (value.type == "reg_sz") {
        value.type = "REG_SZ";
    } else {
        return result(1, "", usage_error("Invalid syntax.", "ADD"));
    }
    if (state.deny_writes) return result(1, "", ACCESS_DENIED);
    RegistryKey& key = key_for(state, *full);
    if (!name) return result(0, COMPLETED);
    if (RegistryValue* existing = find_value(key, *name)) {
        // Without /f the tool asks on standard input; the null device answers nothing.
        if (!force)
            return result(1, fmt::format("Value {} exists, overwrite(Yes/No)? ", *name),
                          "The operation was canceled by the user.\r\n");
        *existing = std::move(value);
    } else {
        key.values.push_back(std::move(value));
    }
    return result(0, COMPLETED);
}

}  // namespace

void RegistryState::set_dword(const std::string& key, const std::string& name, std::uint32_t value) {
    std::lock_guard lock(mutex);
    auto& k = key_for(*this, full_key_path(key).value());
    if (auto* v = find_value(k, name)) *v = {name, "REG_DWORD", value, ""};
    else k.values.push_back({name, "REG_DWORD", value, ""});
}

void RegistryState::set_string(const std::string& key, const std::string& name,
                               const std::string& value) {
    std::lock_guard lock(mutex);
    auto& k = key_for(*this, full_key_path(key).value());
    if (auto* v = find_value(k, name)) *v = {name, "REG_SZ", 0, value};
    else k.values.push_back({name, "REG_SZ", 0, value});
}

std::optional<RegistryValue> RegistryState::value(const std::string& key, const std::string& name) {
    std::lock_guard lock(mutex);
    auto full = full_key_path(key);
    if (!full) return std::nullopt;
    auto it = keys.find(lower(*full));
    if (it == keys.end()) return std::nullopt;
    auto* v = find_value(it->second, name);
    return v ? std::optional(*v) : std::nullopt;
}

platform::ProcessResult run_reg(RegistryState& state, const platform::ProcessSpec& launch) {
    auto args = tool_text::arguments(launch);
    state.log->record("reg.exe", args);
    std::lock_guard lock(state.mutex);
    if (args.empty()) return result(1, "", "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n");
    if (iequals(args[0], "query")) return query(state, args);
    if (iequals(args[0], "add")) return add(state, args);
    return result(1, "", "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n");
}

void install_reg(Computer& computer, std::shared_ptr<RegistryState> state) {
    computer.install_tool("reg.exe", [state](const platform::ProcessSpec& launch) {
        return run_reg(*state, launch);
    });
}

}  // namespace kv::emu
