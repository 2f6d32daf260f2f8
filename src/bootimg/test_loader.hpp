// A stand-in for Kelvaret Boot: the smallest PE32+ EFI application that a
// firmware starts, which returns EFI_SUCCESS at once. The build writes it as
// boot/BOOTX64.EFI beside the program so that the pre-boot installation and
// the boot USB stick have a loader on machines that do not build the real one.
#pragma once

#include "util/bytes.hpp"

namespace kv {

// The code of its one section: xor eax, eax; ret (RAX = EFI_SUCCESS).
inline constexpr std::uint8_t TEST_LOADER_CODE[] = {0x31, 0xC0, 0xC3};

Bytes make_test_boot_loader();

}  // namespace kv
