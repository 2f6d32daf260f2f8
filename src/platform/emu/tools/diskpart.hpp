// diskpart.exe of the emulated computer: reads its script from standard
// input and answers as the real one does, with CRLF lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/emu/computer.hpp"

namespace kv::emu {

class DiskpartTool {
public:
    // "rescan" commands carried out, and runs of the tool in all.
    std::uint64_t rescan_count() const { return rescans_.load(); }
    std::uint64_t run_count() const { return runs_.load(); }
    // The standard input of each run, in order.
    std::vector<std::string> scripts() const;
    // Called for each rescan (e.g. to let volumes reappear).
    std::function<void()> on_rescan;

    platform::ProcessResult run(const platform::ProcessSpec& launch);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> scripts_;
    std::atomic<std::uint64_t> rescans_{0};
    std::atomic<std::uint64_t> runs_{0};
};

// Installs diskpart.exe into the computer's system folder.
std::shared_ptr<DiskpartTool> install_diskpart();

}  // namespace kv::emu
