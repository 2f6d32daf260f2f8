// The emulated icacls.exe: records how it was called, answers like the real
// tool and sets the computer's record of the target's access list. Only the
// argument forms the bindings folder uses are known: /inheritance:r and
// /grant[:r] with *SID:(OI)(CI)F entries.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/emu/computer.hpp"

namespace kv::emu {

class IcaclsTool {
public:
    // Arguments of every call so far, in order.
    std::vector<std::vector<std::u16string>> calls() const;
    // When set, every call fails with this Win32 error as its exit code.
    void fail_with(std::optional<std::uint32_t> error_code);

    platform::ProcessResult run(const platform::ProcessSpec& launch);

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::u16string>> calls_;
    std::optional<std::uint32_t> fail_code_;
};

// Installs icacls.exe in the system folder of the computer; remove it with
// computer.remove_tool("icacls.exe") to emulate a computer without it.
std::shared_ptr<IcaclsTool> install_icacls(Computer& computer);

}  // namespace kv::emu
