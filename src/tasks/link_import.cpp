#include <fmt/format.h>

#include "binding/wrap.hpp"
#include "key/security_key.hpp"
#include "opal/mod.hpp"
#include "store/bindings_folder.hpp"
#include "store/password_cache.hpp"
#include "tasks/bodies.hpp"
#include "tasks/runner.hpp"

namespace kv {

namespace {
constexpr const char* ALREADY_LINKED_TEXT = "This key is already linked.";
constexpr const char* NOT_LINKED_CONTEXT = "This key is not linked to the drive";

bool is_not_linked(const ErrorChain& error) {
    return !error.contexts().empty() && error.contexts().back() == NOT_LINKED_CONTEXT;
}

std::optional<DialogState> warning_dialog(const std::optional<std::string>& warning, const char* title) {
    if (!warning) return std::nullopt;
    return DialogState{DialogState::Message{title, *warning, false}};
}
}  // namespace

Result<TaskMessage> run_link_key(const DriveEntry& drive, DrivePassword password, const std::string& key_name,
                                 SecretString pin, ProgressText& progress) {
    if (!drive.binding || drive.binding->keys.empty()) return fail(NO_KEYS_TEXT);
    Binding binding = clone_binding(*drive.binding);
    OpalDevice device = TRY(open_listed_drive(drive));
    if (auto ok = verify_admin1_password(device, password); !ok) return fail(reject_not_authorized(std::move(ok.error())));

    // A key makes a new credential id every time it is linked, so the ids of
    // the binding never name the plugged key again: ask the key instead
    // whether it opens one of the entries.
    if (auto opened = open_binding_with_key(binding, pin, progress)) return fail(ALREADY_LINKED_TEXT);
    else if (!is_not_linked(opened.error())) return fail(std::move(opened.error()));

    KeyEntry entry = TRY(link_security_key(binding.driveId, key_name, pin, password, progress));
    pin.wipe();
    for (const auto& existing : binding.keys)
        if (existing.credId == entry.credId) return fail(ALREADY_LINKED_TEXT);
    binding.keys.push_back(std::move(entry));

    set_progress_text(progress, "Saving\u2026");
    std::optional<std::string> warning = TRY(save_binding_everywhere(device, binding, password));
    return TaskMessage{TaskMessage::Finished{fmt::format("Key \"{}\" linked.", key_name),
                                             warning_dialog(warning, "Linked with a warning"), true}};
}

Result<TaskMessage> run_import_binding(const DriveEntry& drive, const Binding& imported, SecretString pin,
                                       ProgressText& progress) {
    const ForgetOwnerPasswordVerdictOnExit forget_verdict{drive};
    auto opened = open_binding_with_key(imported, pin, progress);
    pin.wipe();
    if (!opened) return fail(std::move(opened.error()));
    DrivePassword password = std::move(opened->password);

    OpalDevice device = TRY(open_listed_drive(drive));
    if (auto ok = verify_admin1_password(device, password); !ok) {
        if (is_not_authorized(ok.error())) return fail("This binding file belongs to a different drive.");
        return fail(std::move(ok.error()));
    }
    Binding binding = clone_binding(imported);
    binding.model = format_drive_display_name(drive);
    binding.serial = drive.serial;
    binding.size = drive.size;
    remember_password(binding.driveId, password);
    std::optional<std::string> warning = TRY(save_binding_everywhere(device, binding, password));
    return TaskMessage{TaskMessage::Finished{"Binding imported.", warning_dialog(warning, "Imported with a warning"), true}};
}

}  // namespace kv
