// The bindings folder and binding files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "binding/binding.hpp"
#include "binding/recovery.hpp"
#include "util/error.hpp"

namespace kv {

struct OpalDevice;

// An existing bindings folder that someone other than an administrator
// controls, and that could not be taken back (or holds a link or junction).
class RefusedBindingsFolder final : public ErrorCause {
public:
    explicit RefusedBindingsFolder(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }

private:
    std::string text_;
};

std::filesystem::path get_bindings_folder();
// Creates the folder with its narrowed list, or takes an existing one back:
// Administrators become its owner and it gets the list of a new folder,
// everything in it included. A link or junction there is refused.
Status ensure_bindings_folder();
// Changes nothing: succeeds when only administrators control the folder and
// everything in it, and nothing in it is a link or junction.
Status check_bindings_folder();
bool is_valid_drive_id(std::string_view id);
Result<std::filesystem::path> get_binding_file_path(std::string_view drive_id);
Result<Binding> load_binding_file(const std::filesystem::path& path);
Status save_binding_file(const Binding& binding);
void delete_binding_file(std::string_view drive_id);
// Success with an optional warning text when the drive refused its copy.
Result<std::optional<std::string>> save_binding_everywhere(OpalDevice& device, const Binding& binding,
                                                           const DrivePassword& password);
std::string sanitize_file_name_part(std::string_view text);
// A path as the messages show it (UTF-8 of the operating system's form).
std::string file_path_text(const std::filesystem::path& path);

}  // namespace kv
