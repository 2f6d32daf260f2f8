#include "bootimg/boot_loader.hpp"

#include <fmt/format.h>

#include <fstream>

#include "platform/platform.hpp"

namespace kv {
namespace {

// The whole file, or nothing when any part of it cannot be read (a folder
// of that name included).
std::optional<Bytes> read_whole_file(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    Bytes bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) return std::nullopt;
    return bytes;
}

DialogState message(std::string title, std::string text, bool is_error) {
    return DialogState{DialogState::Message{std::move(title), std::move(text), is_error}};
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

Result<BootLoader> read_boot_loader_beside(const std::filesystem::path& executable) {
    if (executable.empty()) return fail(ErrorChain::last_os_error().add_context(LOCATING_EXECUTABLE_CONTEXT));
    const std::filesystem::path folder = executable.parent_path();
    const std::filesystem::path candidates[] = {
        folder / BOOT_LOADER_FOLDER_NAME / BOOT_LOADER_FILE_NAME,
        folder / BOOT_LOADER_FILE_NAME,
    };
    for (const auto& path : candidates)
        if (auto bytes = read_whole_file(path)) return BootLoader{path, std::move(*bytes)};
    return fail(BOOT_LOADER_MISSING_TEXT);
}

Result<BootLoader> read_boot_loader() { return read_boot_loader_beside(platform::executable_path()); }

Result<std::filesystem::path> copy_boot_loader_to_stick(ByteView loader, const std::filesystem::path& stick_root) {
    if (!platform::is_volume_root(stick_root)) return fail(BOOT_USB_NOT_ROOT_TEXT);
    const std::filesystem::path folder = stick_root / "EFI" / "BOOT";
    if (!platform::create_directories(folder))
        return fail(ErrorChain::last_os_error().add_context(fmt::format("Creating {}", path_text(folder))));
    const std::filesystem::path file = folder / BOOT_LOADER_FILE_NAME;
    std::string_view bytes(reinterpret_cast<const char*>(loader.data()), loader.size());
    if (!platform::write_file_durable(file, bytes))
        return fail(ErrorChain::last_os_error().add_context(fmt::format("Writing {}", path_text(file))));
    return file;
}

namespace {

// The loader is read before the picked folder is examined, so that a missing
// loader is what the user hears about first.
Result<std::filesystem::path> copy_to_picked(const std::filesystem::path& root, const BootLoaderReader& read_loader) {
    BootLoader loader = TRY(read_loader());
    return copy_boot_loader_to_stick(loader.bytes, root);
}

}  // namespace

void make_boot_usb(DialogState& dialog, const FolderPicker& pick_folder, const BootLoaderReader& read_loader) {
    std::optional<std::filesystem::path> root = pick_folder(BOOT_USB_PICKER_TITLE);
    if (!root) return;
    Result<std::filesystem::path> copied = copy_to_picked(*root, read_loader);
    if (!copied) {
        dialog = message(BOOT_USB_ERROR_TITLE, copied.error().full(), true);
        return;
    }
    dialog = message(BOOT_USB_READY_TITLE, fmt::format(fmt::runtime(BOOT_USB_READY_TEXT), path_text(*copied)), false);
}

}  // namespace kv
