#include "platform/emu/tools/diskpart.hpp"

#include <algorithm>
#include <cctype>

namespace kv::emu {

namespace {

constexpr const char* BANNER =
    "\r\n"
    "Microsoft DiskPart version 10.0.19041.3636\r\n"
    "\r\n"
    "Copyright (C) Microsoft Corporation.\r\n"
    "On computer: KELVARET-EMU\r\n"
    "\r\n";
constexpr const char* PROMPT = "DISKPART> ";
constexpr const char* RESCAN_OUTPUT =
    "\r\n"
    "Please wait while DiskPart scans your configuration...\r\n"
    "\r\n"
    "DiskPart has finished scanning your configuration.\r\n"
    "\r\n";
constexpr const char* LEAVING = "\r\nLeaving DiskPart...\r\n";
// What the real one prints for a command it does not know (shortened).
constexpr const char* HELP =
    "\r\n"
    "Microsoft DiskPart version 10.0.19041.3636\r\n"
    "\r\n"
    "EXIT        - Exit DiskPart.\r\n"
    "HELP        - Display a list of commands.\r\n"
    "RESCAN      - Rescan the computer looking for disks and volumes.\r\n"
    "\r\n";

std::vector<std::string> script_lines(const std::string& input) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : input) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line.push_back(c);
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string command_word(const std::string& line) {
    auto begin = std::find_if_not(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); });
    auto end = std::find_if(begin, line.end(), [](unsigned char c) { return std::isspace(c); });
    std::string word(begin, end);
    for (auto& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

}  // namespace

std::vector<std::string> DiskpartTool::scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}

platform::ProcessResult DiskpartTool::run(const platform::ProcessSpec& launch) {
    ++runs_;
    std::string input = launch.stdin_mode == platform::StdinMode::Pipe ? launch.stdin_data : std::string();
    {
        std::lock_guard lock(mutex_);
        scripts_.push_back(input);
    }
    platform::ProcessResult result;
    result.stdout_bytes = BANNER;
    for (const auto& line : script_lines(input)) {
        result.stdout_bytes += PROMPT;
        std::string word = command_word(line);
        if (word.empty()) continue;
        if (word == "exit") {
            result.stdout_bytes += LEAVING;
            return result;
        }
        if (word == "rescan") {
            ++rescans_;
            if (on_rescan) on_rescan();
            result.stdout_bytes += RESCAN_OUTPUT;
        } else if (word == "rem") {
            continue;
        } else {
            result.stdout_bytes += HELP;
        }
    }
    // End of input without "exit": the prompt was shown and diskpart leaves.
    result.stdout_bytes += PROMPT;
    return result;
}

std::shared_ptr<DiskpartTool> install_diskpart() {
    auto tool = std::make_shared<DiskpartTool>();
    Computer::instance().install_tool("diskpart.exe",
                                      [tool](const platform::ProcessSpec& launch) { return tool->run(launch); });
    return tool;
}

}  // namespace kv::emu
