// Installing the pre-boot image into the system drive's shadow MBR table, and
// the progress line shown while the image is written and read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bootimg/boot_loader.hpp"
#include "disk/drive_list.hpp"
#include "opal/mod.hpp"
#include "platform/platform.hpp"
#include "tasks/records.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace kv {

inline constexpr const char* PREBOOT_DATA_DRIVE_TEXT = "Pre-boot is for the drive Windows starts from.";
// Filled with the drive's logical sector size in bytes.
inline constexpr const char* PREBOOT_SECTOR_SIZE_TEXT =
    "This drive uses logical sectors of {} bytes. The pre-boot image works only with 512-byte sectors, so the "
    "pre-boot cannot be installed on this drive. Nothing on the drive was changed.";
inline constexpr const char* PREBOOT_SECTOR_SIZE_UNKNOWN_CONTEXT =
    "Reading the drive's logical sector size (the pre-boot cannot be installed without it)";
inline constexpr const char* PREBOOT_TURNING_OFF_OLD_TEXT = "Turning off the old pre-boot while writing\u2026";
inline constexpr const char* PREBOOT_TURNING_ON_TEXT = "Turning on pre-boot\u2026";
// Filled with the offset of the piece that differs.
inline constexpr const char* PREBOOT_MISMATCH_TEXT =
    "The pre-boot image read back from the drive differs at offset {}. Nothing was enabled.";
inline constexpr const char* PREBOOT_READ_BACK_CONTEXT = "Reading back at offset {}";
inline constexpr const char* PREBOOT_INSTALLED_STATUS = "Pre-boot installed.";
inline constexpr const char* PREBOOT_INSTALLED_TITLE = "Pre-boot installed";
// Filled with the image size in MiB.
inline constexpr const char* PREBOOT_INSTALLED_TEXT =
    "Pre-boot is installed ({} MB). From the next power-on the computer shows Kelvaret Boot before Windows. "
    "Keep the boot USB stick as a spare.";
inline constexpr const char* WRITING_LABEL = "Writing";
inline constexpr const char* CHECKING_LABEL = "Checking";

// The state of the progress line of one installation. The clock restarts
// whenever the phase (label) changes.
struct ImageProgress {
    explicit ImageProgress(ProgressText text);  // empty label, started now
    std::string label;
    platform::Clock::time_point started;
    ProgressText progress;
};

// Builds the progress line for the phase and puts it into the ProgressText.
void update_image_progress(ImageProgress& state, std::string_view label, std::uint64_t done, std::uint64_t total,
                           std::size_t chunk);
// The line alone, for a phase that has run for elapsed_seconds.
std::string format_image_progress(std::string_view label, std::uint64_t done, std::uint64_t total,
                                  std::size_t chunk, double elapsed_seconds);

// The write callback of the installation: the "Writing" line.
void report_write_progress(ImageProgress& state, std::size_t chunk, std::uint64_t done, std::uint64_t total);

// install_preboot with the loader taken from the given reader (tests use one
// that looks beside another folder).
Result<TaskMessage> install_preboot_with(const DriveEntry& drive, const DrivePassword& password,
                                         ProgressText& progress, const BootLoaderReader& read_loader);

// The image is laid out for 512-byte sectors: a drive whose firmware reads the
// shadow MBR in other sectors would not start it. Refused before anything is
// sent that could change the drive.
Status require_512_byte_sectors(const OpalDevice& device);

// Reads the whole image back from MBR-table offset 0 in an anonymous Locking
// SP session and compares it piece by piece. The debug log stays silent
// throughout.
Status verify_mbr_table(OpalDevice& device, ByteView image, const TransferSizes& sizes, ImageProgress& progress);

}  // namespace kv
