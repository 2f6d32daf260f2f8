// The check mode: does this computer have a drive Kelvaret can protect?
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "disk/drive_list.hpp"

namespace kv {

inline constexpr const char* CHECK_FOLDER_OPEN_TEXT =
    "The bindings folder {} can be changed by other accounts, so the bindings in it were not read. Start Kelvaret "
    "to move it aside and make a new one.\n";

struct CheckReport {
    std::string text;
    bool supported = false;
};

// `open_bindings_folder`: the bindings folder's path when other accounts can
// change it, so that its bindings were not read.
CheckReport build_check_report(const std::vector<DriveEntry>& drives,
                               std::optional<std::string> open_bindings_folder = std::nullopt);
// Scans, shows the report in a message box and returns the exit code.
int run_check_report();

}  // namespace kv
