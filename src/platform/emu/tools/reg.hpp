// An emulated reg.exe over a small registry of keys with REG_DWORD and REG_SZ
// values: "query" and "add" in the argument forms, outputs and exit codes of
// the Windows tool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/emu/computer.hpp"
#include "platform/emu/tools/tool_support.hpp"

namespace kv::emu {

inline constexpr const char* FLYOUT_MENU_SETTINGS_KEY =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FlyoutMenuSettings";

struct RegistryValue {
    std::string name;
    std::string type;  // "REG_DWORD" or "REG_SZ"
    std::uint32_t dword = 0;
    std::string text;
};

struct RegistryKey {
    std::string path;  // with the full root name, as first created
    std::vector<RegistryValue> values;
};

struct RegistryState {
    std::map<std::string, RegistryKey> keys;  // keyed by the lower-cased full path
    bool deny_writes = false;                 // "add" fails with access denied
    std::shared_ptr<ToolCallLog> log = std::make_shared<ToolCallLog>();
    std::mutex mutex;

    // Key paths may use the short root names (HKLM, HKCU, ...).
    void set_dword(const std::string& key, const std::string& name, std::uint32_t value);
    void set_string(const std::string& key, const std::string& name, const std::string& value);
    std::optional<RegistryValue> value(const std::string& key, const std::string& name);
};

platform::ProcessResult run_reg(RegistryState& state, const platform::ProcessSpec& launch);
// Installs the tool as "reg.exe" in the computer's system folder.
void install_reg(Computer& computer, std::shared_ptr<RegistryState> state);

}  // namespace kv::emu
