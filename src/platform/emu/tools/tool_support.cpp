#include "platform/emu/tools/tool_support.hpp"

#include <cctype>
#include <charconv>

#include "platform/emu/computer.hpp"

namespace kv::emu {

std::string ToolCallLog::Call::command_line() const {
    std::string line = tool;
    for (const auto& a : args) line += " " + a;
    return line;
}

void ToolCallLog::record(std::string tool, std::vector<std::string> args) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(tool), std::move(args)});
}

std::vector<ToolCallLog::Call> ToolCallLog::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> ToolCallLog::command_lines() const {
    std::vector<std::string> lines;
    for (const auto& c : calls()) lines.push_back(c.command_line());
    return lines;
}

void ToolCallLog::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

namespace tool_text {

std::string to_utf8(std::u16string_view text) { return narrow_utf16(text); }

std::vector<std::string> arguments(const platform::ProcessSpec& launch) {
    std::vector<std::string> args;
    for (const auto& a : launch.args) args.push_back(to_utf8(a));
    return args;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

bool parse_number(std::string_view text, std::uint32_t& value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

platform::ProcessResult result(std::uint32_t exit_code, std::string out, std::string err) {
    platform::ProcessResult r;
    r.exit_code = exit_code;
    r.stdout_bytes = std::move(out);
    r.stderr_bytes = std::move(err);
    return r;
}

}  // namespace tool_text
}  // namespace kv::emu
