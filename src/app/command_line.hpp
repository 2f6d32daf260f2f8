// The program entry's reading of the command line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv {

// Splits a command line by the rules of CommandLineToArgvW.
std::vector<std::u16string> split_command_line(const std::u16string& line);
// "--check" after the program name, or an executable whose lower-cased file
// stem contains "check".
bool wants_check_mode(const std::vector<std::u16string>& args, const std::filesystem::path& executable);

}  // namespace kv
