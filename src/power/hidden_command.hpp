// Runs a Windows system tool (powercfg, reg) without a window and collects
// what it printed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct CommandResult {
    bool success = false;  // the program ran and exited with code 0
    std::string output;    // standard output, then standard error, as UTF-8
};

// `program` is the tool's bare name ("powercfg"); it is started from the
// system folder by its full path, never searched for, because the program runs
// elevated and a search would look in its own and the current folder first.
CommandResult run_hidden_command(std::string_view program, const std::vector<std::string>& args);

}  // namespace kv
