#include "store/bindings_folder.hpp"

#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "log/debug_log.hpp"
#include "platform/platform.hpp"
#include "util/admin_control.hpp"
#include "util/text.hpp"

namespace kv {
namespace {

constexpr const char* DAMAGED = "The binding is damaged";

std::filesystem::path path_from_os(const std::u16string& raw) {
#ifdef _WIN32
    return std::filesystem::path(std::wstring(raw.begin(), raw.end()));
#else
    return std::filesystem::path(utf16_to_utf8_lossy(raw));
#endif
}

std::u16string os_text(const std::filesystem::path& p) {
#ifdef _WIN32
    auto w = p.native();
    return std::u16string(w.begin(), w.end());
#else
    return utf8_to_utf16(p.native());
#endif
}

}  // namespace

// The system's ProgramData, never the environment's: an unelevated process
// of the same user could point the variable at a folder of its own.
std::filesystem::path get_bindings_folder() {
    return platform::program_data_folder().value_or(std::filesystem::path(u"C:\\ProgramData")) / "Kelvaret";
}

namespace {

// ---- what the window and the debug log hear of --------------------------------

// Process-wide and never destroyed: workers save bindings at any time.
struct FolderNews {
    std::mutex mutex;
    std::deque<BindingsFolderNotice> notices;
    bool refusal_told = false;
    std::vector<std::string> log_notes;  // kept until the log has its path
};
FolderNews& news() {
    static auto* n = new FolderNews;
    return *n;
}

void note_in_debug_log(std::string line) {
    if (debug_log_has_path()) {
        append_debug_log(line);
        return;
    }
    auto& n = news();
    std::lock_guard lock(n.mutex);
    if (n.log_notes.size() < 16) n.log_notes.push_back(std::move(line));
}

void tell(BindingsFolderNotice notice) {
    auto& n = news();
    std::lock_guard lock(n.mutex);
    if (notice.kind == BindingsFolderNotice::NotUsed) {
        if (n.refusal_told) return;  // every later save and scan would say it again
        n.refusal_told = true;
    }
    n.notices.push_back(std::move(notice));
}

// ---- the check ---------------------------------------------------------------------

// Why other accounts may change the entry or anything in it, or nothing.
// Each folder is found under the sole control of administrators before
// anything in it is looked at, so that nothing can be swapped in the walk.
Result<std::optional<std::string>> why_others_control_tree(const std::filesystem::path& path, bool top) {
    OpenedEntry entry = TRY(open_for_inspection(path, false));
    if (auto why = why_others_control(entry)) return why;
    if (!entry.is_folder()) return top ? std::optional(fmt::format("{} is not a folder", file_path_text(path))) : std::nullopt;
    platform::FindData found;
    const platform::Handle find = platform::find_first_file(path, &found);
    if (!platform::handle_ok(find))
        return fail(ErrorChain::last_os_error().add_context(fmt::format("Listing {}", file_path_text(path))));
    std::vector<std::filesystem::path> inside;
    for (;;) {
        if (found.file_name != u"." && found.file_name != u"..") inside.push_back(path / path_from_os(found.file_name));
        if (!platform::find_next_file(find, &found)) break;
    }
    const bool complete = platform::get_last_error() == platform::ERROR_NO_MORE_FILES;
    auto listing_error = ErrorChain::last_os_error();
    platform::find_close(find);
    if (!complete) return fail(std::move(listing_error).add_context(fmt::format("Listing {}", file_path_text(path))));
    for (const auto& child : inside) {
        auto why = why_others_control_tree(child, false);
        if (!why && is_missing(why.error())) continue;  // gone meanwhile
        if (!why || *why) return why;
    }
    return std::nullopt;
}

BindingsFolderCheck check_folder(const std::filesystem::path& folder) {
    auto why = why_others_control_tree(folder, true);
    if (!why && is_missing(why.error())) return {BindingsFolderState::Missing, {}};
    // What cannot be looked at cannot be trusted either.
    if (!why) return {BindingsFolderState::OpenToOthers, why.error().full()};
    if (*why) return {BindingsFolderState::OpenToOthers, std::move(**why)};
    return {BindingsFolderState::AdministratorsOnly, {}};
}

// ---- making it, moving it aside -------------------------------------------------

// Full control for Administrators and SYSTEM, handed down to everything made
// inside, and nothing inherited: the list icacls also gives.
const platform::NewFolderSecurity& new_folder_security() {
    constexpr std::uint8_t DOWN = platform::OBJECT_INHERIT_ACE | platform::CONTAINER_INHERIT_ACE;
    static const platform::NewFolderSecurity security{
        ADMINISTRATORS_SID,
        {{ADMINISTRATORS_SID, true, platform::FILE_ALL_ACCESS, DOWN},
         {LOCAL_SYSTEM_SID, true, platform::FILE_ALL_ACCESS, DOWN}}};
    return security;
}

// The folder is safe from the moment it exists; icacls only does again what
// its descriptor already did, so a failure of it is noted, not returned.
void narrow_with_icacls(const std::filesystem::path& folder) {
    // Started by its full path: the program runs elevated, and a bare name
    // would be looked up in the program's and the current folder first.
    platform::ProcessSpec launch;
    launch.application = os_text(platform::system_folder() / "icacls.exe");
    launch.args = {os_text(folder), u"/inheritance:r", u"/grant:r", u"*S-1-5-32-544:(OI)(CI)F",
                   u"*S-1-5-18:(OI)(CI)F"};
    launch.stdin_mode = platform::StdinMode::Null;
    launch.output_mode = platform::OutputMode::Inherit;
    auto ran = platform::run_process(launch);
    if (!ran)
        note_in_debug_log(fmt::format("bindings folder: icacls could not be started: {}", ErrorChain::last_os_error().full()));
    else if (ran->exit_code != 0)
        note_in_debug_log(fmt::format("bindings folder: icacls {} ended with exit code {}", file_path_text(folder),
                                      ran->exit_code));
}

// nullopt: the folder was made. Otherwise the error, and whether something
// stood at the path by then.
std::optional<std::pair<ErrorChain, bool>> make_folder(const std::filesystem::path& folder) {
    auto creating = [&] {
        return std::pair(ErrorChain::last_os_error().add_context(fmt::format("Creating {}", file_path_text(folder))),
                         false);
    };
    if (!platform::create_directories(folder.parent_path())) return creating();
    if (!platform::create_directory(folder, new_folder_security())) {
        auto error = creating();
        error.second = platform::get_last_error() == platform::ERROR_ALREADY_EXISTS;
        return error;
    }
    narrow_with_icacls(folder);
    return std::nullopt;
}

// "Kelvaret.untrusted-20260314-093005", then "-2", "-3", … beside it.
Result<std::filesystem::path> move_aside(const std::filesystem::path& folder) {
    const platform::LocalTime t = platform::local_time_now();
    const std::string base =
        fmt::format("{}.untrusted-{:04}{:02}{:02}-{:02}{:02}{:02}", file_path_text(folder.filename()), t.year, t.month,
                    t.day, t.hour, t.minute, t.second);
    for (int n = 1;; ++n) {
        const std::filesystem::path aside =
            folder.parent_path() / std::filesystem::u8path(n == 1 ? base : fmt::format("{}-{}", base, n));
        if (platform::move_file(folder, aside)) return aside;
        const std::uint32_t code = platform::get_last_error();
        if ((code != platform::ERROR_ALREADY_EXISTS && code != platform::ERROR_FILE_EXISTS) || n == 100)
            return fail(ErrorChain::last_os_error().add_context(
                fmt::format("Moving {} to {}", file_path_text(folder), file_path_text(aside))));
    }
}

ErrorChain refused(const std::filesystem::path& folder, const ErrorChain& why) {
    const std::string text = fmt::format(fmt::runtime(BINDINGS_FOLDER_REFUSED_TEXT), file_path_text(folder), why.full());
    tell({BindingsFolderNotice::NotUsed, text});
    return ErrorChain::make<RefusedBindingsFolder>(text);
}

// A folder that another account makes again at once after each move is
// given up on after this many.
constexpr int MOVES_ASIDE = 3;

}  // namespace

BindingsFolderCheck check_bindings_folder() { return check_folder(get_bindings_folder()); }

Status ensure_bindings_folder() {
    const std::filesystem::path folder = get_bindings_folder();
    for (int moved = 0;;) {
        BindingsFolderCheck check = check_folder(folder);
        if (check.state == BindingsFolderState::AdministratorsOnly) return {};
        if (check.state == BindingsFolderState::Missing) {
            auto failed = make_folder(folder);
            if (!failed) return {};
            if (!failed->second) return fail(std::move(failed->first));
            continue;  // made by someone else meanwhile: look at it
        }
        if (moved == MOVES_ASIDE)
            return fail(refused(folder, ErrorChain::text(fmt::format("{} was made again each time it was moved aside",
                                                                     file_path_text(folder)))));
        auto aside = move_aside(folder);
        if (!aside) return fail(refused(folder, aside.error()));
        ++moved;
        tell({BindingsFolderNotice::MovedAside,
              fmt::format(fmt::runtime(BINDINGS_FOLDER_MOVED_TEXT), file_path_text(folder), file_path_text(*aside))});
        note_in_debug_log(fmt::format("bindings folder: {} could be changed by other accounts ({}); moved aside to {}",
                                      file_path_text(folder), check.why, file_path_text(*aside)));
    }
}

std::optional<BindingsFolderNotice> take_bindings_folder_notice() {
    auto& n = news();
    std::lock_guard lock(n.mutex);
    if (n.notices.empty()) return std::nullopt;
    BindingsFolderNotice notice = std::move(n.notices.front());
    n.notices.pop_front();
    return notice;
}

void write_bindings_folder_log_notes() {
    std::vector<std::string> notes;
    {
        auto& n = news();
        std::lock_guard lock(n.mutex);
        notes.swap(n.log_notes);
    }
    for (const auto& line : notes) append_debug_log(line);
}

bool is_valid_drive_id(std::string_view id) {
    if (id.size() != 32) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<std::filesystem::path> get_binding_file_path(std::string_view drive_id) {
    if (!is_valid_drive_id(drive_id)) return fail(DAMAGED);
    return get_bindings_folder() / fmt::format("{}.json", drive_id);
}

namespace {

// A file the user chose: opened wherever a link of theirs leads, and read no
// further than one byte past its bound.
struct ChosenFile {
    std::size_t max_bytes;
    std::string_view too_large;
};

Result<std::string> read_text_file(const std::filesystem::path& path, std::optional<ChosenFile> chosen) {
    constexpr std::uint32_t SHARE = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE;
    std::string text;
    if (chosen) {
        const platform::Handle h = platform::open_file(path, platform::GENERIC_READ, SHARE, platform::OPEN_EXISTING,
                                                       platform::FILE_ATTRIBUTE_NORMAL);
        if (!platform::handle_ok(h)) return fail(ErrorChain::last_os_error());
        OpenedEntry file(h, path, {});
        text = TRY(read_to_end(file, chosen->max_bytes + 1));
        if (text.size() > chosen->max_bytes) return fail(std::string(chosen->too_large));
    } else {
        OpenedEntry file = TRY(open_plain_file(path, platform::GENERIC_READ, SHARE, platform::OPEN_EXISTING));
        text = TRY(read_to_end(file));
    }
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

Result<Binding> read_binding_file(const std::filesystem::path& path, std::optional<ChosenFile> chosen) {
    std::string text = TRY_CONTEXT(fmt::format("Reading {}", file_path_text(path)), read_text_file(path, chosen));
    Binding binding = TRY_CONTEXT(fmt::format("Parsing {}", file_path_text(path)), parse_binding_json(text));
    if (!is_valid_drive_id(binding.driveId))
        return fail(ErrorChain::text(DAMAGED).add_context(fmt::format("Parsing {}", file_path_text(path))));
    return binding;
}

}  // namespace

Result<Binding> load_binding_file(const std::filesystem::path& path) { return read_binding_file(path, std::nullopt); }

Result<Binding> load_chosen_binding_file(const std::filesystem::path& path, std::size_t max_bytes,
                                         std::string_view too_large) {
    return read_binding_file(path, ChosenFile{max_bytes, too_large});
}

Status save_binding_file(const Binding& binding) {
    TRY(ensure_bindings_folder());
    std::filesystem::path path = TRY(get_binding_file_path(binding.driveId));
    std::filesystem::path temp = path;
    temp.replace_extension("json.tmp");
    const std::string writing_temp = fmt::format("Writing {}", file_path_text(temp));
    // Shared for deleting only, so that the rename below can run while the
    // checked handle still holds the file.
    OpenedEntry file = TRY_CONTEXT(writing_temp, open_plain_file(temp, platform::GENERIC_WRITE, platform::FILE_SHARE_DELETE,
                                                                 platform::CREATE_ALWAYS));
    // Flushed before the rename: after a crash the new name never points at
    // a file whose data did not reach the disk.
    TRY_CONTEXT(writing_temp, write_all(file, serialize_binding_pretty(binding), true));
    if (!platform::move_file_replace(temp, path))
        return fail(ErrorChain::last_os_error().add_context(fmt::format("Writing {}", file_path_text(path))));
    return {};
}

void delete_binding_file(std::string_view drive_id) {
    auto path = get_binding_file_path(drive_id);
    if (!path) return;
    std::error_code ec;
    std::filesystem::remove(*path, ec);
}

std::string sanitize_file_name_part(std::string_view text) {
    std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    std::string out;
    for (std::size_t pos = 0; pos < valid.size();) {
        char32_t cp = next_code_point(valid, pos);
        bool keep = (cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9');
        out.push_back(keep ? char(cp) : '_');
    }
    return out;
}

}  // namespace kv
