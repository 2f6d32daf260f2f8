// An App for tests of the window's logic: fake task starters that record
// what they were asked to start (and make the App busy as the real ones do),
// fake file dialogs with queued answers, and drive entries made to order.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace kv::test {

// One start request, as the fake starters saw it.
struct StartedTask {
    std::string kind;  // "refresh", "setup", "unlock", "link", "import", "operation", "psid", "power",
                       // "lock_all", "key_check"
    std::string text;  // refresh: the first text; setup/link: the key name; psid: the display name
    std::string secret;                        // the PIN, typed recovery key or PSID as handed over
    std::optional<PasswordSource::Kind> source;  // unlock, operation
    std::optional<DriveOperation> operation;     // operation
    std::optional<Binding> binding;              // import
    std::string password;                        // link: the drive password handed over
    std::uint32_t drive = 0;
};

struct FakeStarters {
    std::vector<StartedTask> started;
    // request_drive_operation: true starts at once from the cache, false opens
    // "Confirm with your key" (as with a drive whose password is not cached).
    bool password_cached = false;
    std::vector<std::pair<std::uint32_t, DriveOperation>> requested;

    TaskStarters starters();
    std::size_t count(const std::string& kind) const;
    const StartedTask* last(const std::string& kind) const;
};

struct FakeFileDialogs {
    struct Shown {
        std::string kind;  // "save", "open", "folder"
        std::string text;  // the suggested name or the title
        std::u16string filter_name, filter_extension;
    };
    std::vector<Shown> shown;
    std::deque<std::optional<std::filesystem::path>> answers;  // empty: cancel

    FileDialogs dialogs();
};

struct FakeApp {
    FakeStarters starters;
    FakeFileDialogs file_dialogs;
    std::unique_ptr<App> app;
    FakeApp();
};

// A listed drive: number, product (display name "ATA {product}"), state and
// binding with `keys` key entries (none: no binding).
DriveEntry drive_entry(std::uint32_t number, DriveState::Kind state = DriveState::ReadyToSetUp,
                       std::optional<std::size_t> keys = std::nullopt, std::string product = "");

// The App's dialog as a variant, or nullptr.
template <typename T>
T* dialog_as(App& app) {
    return std::get_if<T>(&app.dialog.value);
}
template <typename T>
bool holds(const DialogState& dialog) {
    return std::holds_alternative<T>(dialog.value);
}
template <typename T>
T* dialog_as(DialogState& dialog) {
    return std::get_if<T>(&dialog.value);
}

}  // namespace kv::test
