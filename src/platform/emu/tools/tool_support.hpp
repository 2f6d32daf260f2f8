// Helpers shared by the emulated command-line tools.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace kv::emu {

// The command lines the emulated tools received, in order, shared between
// tools so that tests can check the sequence across programs.
class ToolCallLog {
public:
    struct Call {
        std::string tool;               // "powercfg.exe"
        std::vector<std::string> args;  // UTF-8, one element per argument
        std::string command_line() const;  // tool and arguments joined by spaces
    };
    void record(std::string tool, std::vector<std::string> args);
    std::vector<Call> calls() const;
    std::vector<std::string> command_lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

namespace tool_text {
std::string to_utf8(std::u16string_view text);
std::vector<std::string> arguments(const platform::ProcessSpec& launch);
std::string lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
// Decimal or 0x-prefixed hexadecimal, as the tools read numbers.
bool parse_number(std::string_view text, std::uint32_t& value);
platform::ProcessResult result(std::uint32_t exit_code, std::string out, std::string err = {});
}  // namespace tool_text

}  // namespace kv::emu
