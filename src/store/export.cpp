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
    constexpr const char* TOO_LARGE = "The file is too large to be a binding (more than 1 MiB).";
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > IMPORT_FILE_MAX_BYTES)
        return fail(ErrorChain::text(TOO_LARGE).add_context(fmt::format("Reading {}", file_path_text(path))));
    // A size that cannot be known beforehand (a device, a pipe) is bounded
    // by the read itself.
    return load_chosen_binding_file(path, IMPORT_FILE_MAX_BYTES, TOO_LARGE);
}

}  // namespace kv
