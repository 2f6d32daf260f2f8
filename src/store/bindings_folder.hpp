// The bindings folder and binding files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "binding/binding.hpp"
#include "binding/recovery.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace kv {

struct OpalDevice;

// A bindings folder that other accounts can change and that could not be
// moved aside: no binding is read from it or saved in it.
class RefusedBindingsFolder final : public ErrorCause {
public:
    explicit RefusedBindingsFolder(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }

private:
    std::string text_;
};

std::filesystem::path get_bindings_folder();
// Makes the folder in one step with its final security: owned by
// Administrators, full control for Administrators and SYSTEM handed down to
// everything in it, nothing else. An existing folder that other accounts can
// change is never taken back: it is moved aside, unread and unchanged, and a
// new folder is made in its place.
Status ensure_bindings_folder();

enum class BindingsFolderState { Missing, AdministratorsOnly, OpenToOthers };
struct BindingsFolderCheck {
    BindingsFolderState state = BindingsFolderState::Missing;
    std::string why;  // OpenToOthers: what lets other accounts change it
};
// Changes nothing: whether only administrators control the folder and
// everything in it, and nothing in it is a link or junction.
BindingsFolderCheck check_bindings_folder();

// What the window says once about the bindings folder.
struct BindingsFolderNotice {
    enum Kind { MovedAside, NotUsed } kind;
    std::string text;
};
std::optional<BindingsFolderNotice> take_bindings_folder_notice();
// Lines about the bindings folder noted for the debug log before it had its
// path (the log lives in that folder); written once it has.
void write_bindings_folder_log_notes();

inline constexpr const char* BINDINGS_FOLDER_MOVED_TEXT =
    "The folder {0} could be changed by other accounts, so Kelvaret did not read the bindings in it. It moved the "
    "folder aside, unchanged, to {1} and made a new {0} that only administrators can change.\n\n"
    "The bindings that your drives carry come back with the next scan. A binding file from the old folder can be "
    "imported on the drive's page, if you know where it came from.";
inline constexpr const char* BINDINGS_FOLDER_REFUSED_TEXT =
    "No binding is read from or saved in {}, because it could not be put under the sole control of administrators: "
    "{}";

bool is_valid_drive_id(std::string_view id);
Result<std::filesystem::path> get_binding_file_path(std::string_view drive_id);
// A file of the bindings folder, read through a handle of its own entry: a
// link or junction is refused.
Result<Binding> load_binding_file(const std::filesystem::path& path);
// A file the user chose, wherever a link of theirs leads, reading at most
// `max_bytes` and one byte more: a longer file, or one without an end (a
// device, a pipe), fails with `too_large` as the cause.
Result<Binding> load_chosen_binding_file(const std::filesystem::path& path, std::size_t max_bytes,
                                         std::string_view too_large);
Status save_binding_file(const Binding& binding);
void delete_binding_file(std::string_view drive_id);
// Success with an optional warning text when the drive refused its copy.
Result<std::optional<std::string>> save_binding_everywhere(OpalDevice& device, const Binding& binding,
                                                           const DrivePassword& password);
std::string sanitize_file_name_part(std::string_view text);

}  // namespace kv
