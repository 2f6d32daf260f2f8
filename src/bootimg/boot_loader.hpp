// Kelvaret Boot, the pre-boot program: one UEFI application "BOOTX64.EFI"
// shipped beside the executable. It goes into the pre-boot image and onto a
// boot USB stick, where the firmware starts EFI\BOOT\BOOTX64.EFI.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "tasks/records.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace kv {

inline constexpr const char* BOOT_LOADER_FILE_NAME = "BOOTX64.EFI";
inline constexpr const char* BOOT_LOADER_FOLDER_NAME = "boot";
inline constexpr const char* LOCATING_EXECUTABLE_CONTEXT = "Locating Kelvaret.exe";
inline constexpr const char* BOOT_LOADER_MISSING_TEXT =
    "Kelvaret Boot (boot\\BOOTX64.EFI) was not found next to Kelvaret.exe.\n\n"
    "Build it with build.cmd or reinstall Kelvaret.";
inline constexpr const char* BOOT_LOADER_UNSAFE_TEXT =
    "Kelvaret Boot ({}) is in a folder that other accounts can change, so it is not used. Move Kelvaret with its "
    "boot folder into a folder that only administrators can change, such as Program Files.";

inline constexpr const char* BOOT_USB_PICKER_TITLE = "Choose the USB stick (FAT32) for Kelvaret Boot";
inline constexpr const char* BOOT_USB_NOT_ROOT_TEXT =
    "Pick the root of the USB stick (for example E:\\), not a folder in it.\n\n"
    "The stick must be formatted FAT32.";
inline constexpr const char* BOOT_USB_READY_TITLE = "Boot USB ready";
inline constexpr const char* BOOT_USB_READY_TEXT =
    "Kelvaret Boot was copied to {}.\n\n"
    "Test it now: restart, open the boot menu (often F7, F8, F11 or F12) and choose the USB stick "
    "(Secure Boot must be off). It should say \"No locked drive\" and start Windows.";
inline constexpr const char* BOOT_USB_ERROR_TITLE = "Boot USB";

struct BootLoader {
    std::filesystem::path path;  // where it was read from
    Bytes bytes;
};

// Reads BOOTX64.EFI from the folder "boot" beside the running executable, or
// else from beside the executable itself. It runs before Windows, so it is
// used only when it and the folders it is read through are under the sole
// control of administrators; its bytes come through the one handle that was
// checked. The contents are not checked here.
Result<BootLoader> read_boot_loader();
// The same lookup beside a given executable; an empty path stands for an
// executable that could not be located.
Result<BootLoader> read_boot_loader_beside(const std::filesystem::path& executable);

// Writes the loader to EFI\BOOT\BOOTX64.EFI under the root of a stick and
// returns that file's path. The stick's file system is not examined.
Result<std::filesystem::path> copy_boot_loader_to_stick(ByteView loader, const std::filesystem::path& stick_root);

// Shows a folder picker with the given title; nullopt when the user cancels
// or the picker cannot be shown.
using FolderPicker = std::function<std::optional<std::filesystem::path>(std::string_view title)>;
using BootLoaderReader = std::function<Result<BootLoader>()>;

// "Create boot USB…": asks for the stick and copies the loader onto it. The
// open dialog becomes the result message; a cancelled picker leaves it as it
// was. Runs on the window thread, which it blocks while the picker is open.
void make_boot_usb(DialogState& dialog, const FolderPicker& pick_folder,
                   const BootLoaderReader& read_loader = read_boot_loader);

// A path as the user reads it (UTF-8).
std::string path_text(const std::filesystem::path& path);

}  // namespace kv
