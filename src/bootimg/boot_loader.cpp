#include "bootimg/boot_loader.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>

#include "platform/platform.hpp"
#include "util/admin_control.hpp"

namespace kv {
namespace {

DialogState message(std::string title, std::string text, bool is_error) {
    return DialogState{DialogState::Message{std::move(title), std::move(text), is_error}};
}

ErrorChain others_can_change(const std::filesystem::path& loader) {
    return ErrorChain::text(fmt::format(fmt::runtime(BOOT_LOADER_UNSAFE_TEXT), path_text(loader)));
}

// The loader's folders, opened and held so that neither can be renamed or
// replaced until its bytes are read; each must be under the sole control of
// administrators.
struct HeldFolder {
    std::optional<OpenedEntry> entry;  // nothing when it cannot be opened
    bool safe = false;
};
HeldFolder hold_folder(const std::filesystem::path& folder) {
    HeldFolder held;
    if (auto entry = open_for_inspection(folder, true)) {
        held.safe = entry->is_folder() && !why_others_control(*entry);
        held.entry = std::move(*entry);
    }
    return held;
}

// The loader at `path` when a file is there: its bytes through the one
// handle whose entry was checked, or the refusal. Nothing when no file
// can be opened there (a folder of that name included).
std::optional<Result<BootLoader>> read_if_present(const std::filesystem::path& path,
                                                  std::initializer_list<const HeldFolder*> folders) {
    auto file = open_entry(path, platform::GENERIC_READ | platform::READ_CONTROL,
                           platform::FILE_SHARE_READ, platform::OPEN_EXISTING);
    if (!file || (file->is_folder() && !file->is_link())) return std::nullopt;
    for (const HeldFolder* folder : folders)
        if (!folder->safe) return Result<BootLoader>(fail(others_can_change(path)));
    if (why_others_control(*file)) return Result<BootLoader>(fail(others_can_change(path)));
    auto bytes = read_to_end(*file);
    if (!bytes) return std::nullopt;  // unreadable: the next place is tried
    return Result<BootLoader>(BootLoader{path, Bytes(bytes->begin(), bytes->end())});
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

Result<BootLoader> read_boot_loader_beside(const std::filesystem::path& executable) {
    if (executable.empty()) return fail(ErrorChain::last_os_error().add_context(LOCATING_EXECUTABLE_CONTEXT));
    const std::filesystem::path folder = executable.parent_path();
    const HeldFolder exe_folder = hold_folder(folder);
    const HeldFolder boot_folder = hold_folder(folder / BOOT_LOADER_FOLDER_NAME);
    if (auto loader = read_if_present(folder / BOOT_LOADER_FOLDER_NAME / BOOT_LOADER_FILE_NAME, {&exe_folder, &boot_folder}))
        return std::move(*loader);
    if (auto loader = read_if_present(folder / BOOT_LOADER_FILE_NAME, {&exe_folder})) return std::move(*loader);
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
