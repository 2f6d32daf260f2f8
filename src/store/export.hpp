// The file side of exporting a binding (the window's dialogs call these).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "binding/binding.hpp"
#include "util/error.hpp"

namespace kv {

// "Kelvaret-{display name made safe}-{first 8 characters of the drive id}.json"
std::string default_export_file_name(std::string_view drive_display_name, const Binding& binding);
// The text of an export file: the same as a binding file.
std::string export_binding_text(const Binding& binding);
// Creates the file or replaces its content, directly (no temporary file);
// fails with "Writing {}" over the system's error.
Status write_export_file(const std::filesystem::path& path, const Binding& binding);

// A binding file is a few KiB; anything past this is refused, unread when
// its size is known and else after this many bytes and one more.
inline constexpr std::uintmax_t IMPORT_FILE_MAX_BYTES = 1 << 20;
// load_binding_file for a file the user chose, bounded by IMPORT_FILE_MAX_BYTES.
Result<Binding> load_import_file(const std::filesystem::path& path);

}  // namespace kv
