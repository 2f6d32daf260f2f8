// The check mode: does this computer have a drive Kelvaret can protect?
#pragma once

#include <string>
#include <vector>

#include "disk/drive_list.hpp"

namespace kv {

struct CheckReport {
    std::string text;
    bool supported = false;
};

CheckReport build_check_report(const std::vector<DriveEntry>& drives);
// Scans, shows the report in a message box and returns the exit code.
int run_check_report();

}  // namespace kv
