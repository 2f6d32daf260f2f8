#include "store/export.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "store/bindings_folder.hpp"

namespace kv {

std::string default_export_file_name(std::string_view drive_display_name, const Binding& binding) {
    std::string_view id = binding.driveId;
    return fmt::format("Kelvaret-{}-{}.json", sanitize_file_name_part(drive_display_name), id.substr(0, 8));
}

std::string export_binding_text(const Binding& binding) { return serialize_binding_pretty(binding); }

Status write_export_file(const std::filesystem::path& path, const Binding& binding) {
    if (!platform::write_file_durable(path, export_binding_text(binding)))
        return fail(ErrorChain::last_os_error().add_context(fmt::format("Writing {}", file_path_text(path))));
    return {};
}

Result<Binding> load_import_file(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // A size that cannot be read is left to the reader and its message.
    if (!ec && size > IMPORT_FILE_MAX_BYTES)
        return fail(ErrorChain::text("The file is too large to be a binding (more than 1 MiB).")
                        .add_context(fmt::format("Reading {}", file_path_text(path))));
    return load_binding_file(path, true);  // the file the user chose, wherever a link of theirs leads
}

}  // namespace kv
