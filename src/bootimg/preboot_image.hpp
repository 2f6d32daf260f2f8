// The pre-boot image: a GPT disk with one EFI system partition "Kelvaret
// Boot" whose FAT16 volume holds EFI\BOOT\BOOTX64.EFI. It is written into a
// drive's shadow MBR table, which the locked drive shows the firmware as its
// disk at power-on.
#pragma once

#include <cstdint>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace kv {

inline constexpr std::uint64_t SECTOR_SIZE = 512;
inline constexpr std::uint64_t MIN_IMAGE_SECTORS = 32'768;  // 16 MiB
inline constexpr std::uint64_t MAX_IMAGE_SECTORS = 98'304;  // 48 MiB
inline constexpr std::uint64_t PARTITION_FIRST_LBA = 2048;

inline constexpr const char* LOADER_NOT_VALID_TEXT = "BOOTX64.EFI is not a valid EFI application.";
// Filled with the loader's length in bytes.
inline constexpr const char* LOADER_TOO_LARGE_TEXT =
    "BOOTX64.EFI is too large for the pre-boot image ({} bytes).";

// The sizes an image is laid out with, all derived from the loader's length.
struct PrebootLayout {
    std::uint64_t wanted_mib = 0;      // M
    std::uint64_t sectors = 0;         // S: the image
    std::uint64_t volume_sectors = 0;  // V: the FAT volume, LBA 2048 to S - 34
    std::uint64_t fat_sectors = 0;     // F: one FAT
    std::uint64_t clusters = 0;        // C: data clusters of 4 sectors
    std::uint64_t file_clusters = 0;   // n: clusters of the loader
};
PrebootLayout compute_preboot_layout(std::uint64_t loader_length);

struct PrebootImage {
    Bytes bytes;                // sectors × 512 bytes
    std::uint64_t sectors = 0;  // S; the image is S / 2048 MiB
};

// Builds the whole image in memory. Fails with "Internal error." when no
// random bytes can be had, and with the two texts above for a loader that is
// not an EFI application or does not fit.
Result<PrebootImage> build_preboot_image(ByteView loader);

}  // namespace kv
