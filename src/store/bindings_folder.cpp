#include "store/bindings_folder.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.hpp"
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

// The path as the messages show it.
std::string file_path_text(const std::filesystem::path& p) {
#ifdef _WIN32
    auto w = p.native();
    return utf16_to_utf8_lossy(std::u16string(w.begin(), w.end()));
#else
    return p.native();
#endif
}

// The system's ProgramData, never the environment's: an unelevated process
// of the same user could point the variable at a folder of its own.
std::filesystem::path get_bindings_folder() {
    return platform::program_data_folder().value_or(std::filesystem::path(u"C:\\ProgramData")) / "Kelvaret";
}

namespace {

constexpr const char* ADMINISTRATORS = "S-1-5-32-544";
constexpr const char* LOCAL_SYSTEM = "S-1-5-18";
// Rights that let an account change what a folder holds, or who may.
constexpr std::uint32_t WRITE_RIGHTS = 0x2 | 0x4 | 0x10 | 0x40 | 0x100  // data, append, EA, delete child, attributes
                                       | 0x10000 | 0x40000 | 0x80000   // DELETE, WRITE_DAC, WRITE_OWNER
                                       | 0x2000000 | 0x10000000 | platform::GENERIC_WRITE;  // MAXIMUM_ALLOWED, GENERIC_ALL

bool administrative(const std::string& sid) { return sid == ADMINISTRATORS || sid == LOCAL_SYSTEM; }

bool only_administrators_control(const platform::FileSecurity& security) {
    if (!administrative(security.owner) || security.null_dacl) return false;
    for (const auto& e : security.dacl)
        if (e.allow && (e.mask & WRITE_RIGHTS) && !administrative(e.sid)) return false;
    return true;
}

// The list icacls gives a new folder: full control for Administrators and
// SYSTEM, handed down to everything in it, and nothing inherited.
const std::vector<platform::AccessEntry>& narrowed_entries() {
    constexpr std::uint8_t DOWN = platform::OBJECT_INHERIT_ACE | platform::CONTAINER_INHERIT_ACE;
    static const std::vector<platform::AccessEntry> entries = {
        {ADMINISTRATORS, true, platform::FILE_ALL_ACCESS, DOWN},
        {LOCAL_SYSTEM, true, platform::FILE_ALL_ACCESS, DOWN},
    };
    return entries;
}

// The entries of a folder, "." and ".." left out.
Result<std::vector<std::filesystem::path>> folder_entries(const std::filesystem::path& folder) {
    platform::FindData found;
    const platform::Handle find = platform::find_first_file(folder, &found);
    if (!platform::handle_ok(find))
        return fail(ErrorChain::last_os_error().add_context(fmt::format("Listing {}", file_path_text(folder))));
    std::vector<std::filesystem::path> entries;
    for (;;) {
        if (found.file_name != u"." && found.file_name != u"..") entries.push_back(folder / path_from_os(found.file_name));
        if (!platform::find_next_file(find, &found)) break;
    }
    const bool complete = platform::get_last_error() == platform::ERROR_NO_MORE_FILES;
    auto listing_error = ErrorChain::last_os_error();
    platform::find_close(find);
    if (!complete) return fail(std::move(listing_error).add_context(fmt::format("Listing {}", file_path_text(folder))));
    return entries;
}

// The attributes of an entry that is not a link or junction: the elevated
// program would follow one to wherever its maker points it.
Result<std::uint32_t> plain_entry_attributes(const std::filesystem::path& path) {
    const std::uint32_t attributes = platform::get_file_attributes(path);
    if (attributes == platform::INVALID_FILE_ATTRIBUTES)
        return fail(ErrorChain::last_os_error().add_context(fmt::format("Reading {}", file_path_text(path))));
    if (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT)
        return fail(fmt::format("{} is a link or junction", file_path_text(path)));
    return attributes;
}

// Whether only administrators control the folder and everything in it; a
// link or junction anywhere in it is an error.
Result<bool> only_administrators_control_tree(const std::filesystem::path& path) {
    const std::uint32_t attributes = TRY(plain_entry_attributes(path));
    auto security = platform::get_file_security(path);
    if (!security)
        return fail(ErrorChain::last_os_error().add_context(fmt::format("Reading the owner of {}", file_path_text(path))));
    bool sole = only_administrators_control(*security);
    if (attributes & platform::FILE_ATTRIBUTE_DIRECTORY)
        for (const auto& entry : TRY(folder_entries(path)))
            if (!TRY(only_administrators_control_tree(entry))) sole = false;
    return sole;
}

// Administrators become the owner of the folder and of everything in it;
// the folder gets the list of a new one and the rest inherits only that.
Status take_over_tree(const std::filesystem::path& path, bool top) {
    const std::uint32_t attributes = TRY(plain_entry_attributes(path));
    static const std::vector<platform::AccessEntry> inherit_only;
    if (!platform::set_file_security(path, ADMINISTRATORS, top ? narrowed_entries() : inherit_only, top))
        return fail(ErrorChain::last_os_error().add_context(fmt::format("Taking over {}", file_path_text(path))));
    if (attributes & platform::FILE_ATTRIBUTE_DIRECTORY)
        for (const auto& entry : TRY(folder_entries(path))) TRY(take_over_tree(entry, false));
    return {};
}

ErrorChain refused(const std::filesystem::path& folder, const ErrorChain& why) {
    return ErrorChain::make<RefusedBindingsFolder>(
        fmt::format("No binding is read from or saved in {}, because it could not be put under the sole control "
                    "of administrators: {}",
                    file_path_text(folder), why.full()));
}

// Succeeds when only administrators control the folder and everything in it.
Status require_sole_control(const std::filesystem::path& folder, const char* open_text) {
    auto sole = only_administrators_control_tree(folder);
    if (!sole) return fail(refused(folder, sole.error()));
    if (!*sole)
        return fail(refused(folder, ErrorChain::text(fmt::format("{} {}", file_path_text(folder), open_text))));
    return {};
}

Status take_back_existing_folder(const std::filesystem::path& folder) {
    auto sole = only_administrators_control_tree(folder);
    if (!sole) return fail(refused(folder, sole.error()));
    if (*sole) return {};
    // Made by someone else, or its list was never narrowed.
    if (auto taken = take_over_tree(folder, true); !taken) return fail(refused(folder, taken.error()));
    return require_sole_control(folder, "is still open to other accounts");
}

}  // namespace

Status check_bindings_folder() { return require_sole_control(get_bindings_folder(), "is open to other accounts"); }

Status ensure_bindings_folder() {
    std::filesystem::path folder = get_bindings_folder();
    if (platform::get_file_attributes(folder) != platform::INVALID_FILE_ATTRIBUTES)
        return take_back_existing_folder(folder);
    if (!platform::create_directories(folder))
        return fail(ErrorChain::last_os_error().add_context(fmt::format("Creating {}", file_path_text(folder))));
    // A junction put in its place meanwhile would hand icacls another folder.
    if (auto plain = plain_entry_attributes(folder); !plain) return fail(refused(folder, plain.error()));

    // Only administrators and the system may read or change bindings. The
    // tool is started by its full path: the program runs elevated, and a bare
    // name would be looked up in the program's and the current folder first.
    platform::ProcessSpec launch;
    launch.application = os_text(platform::system_folder() / "icacls.exe");
    launch.args = {os_text(folder), u"/inheritance:r", u"/grant:r", u"*S-1-5-32-544:(OI)(CI)F",
                 u"*S-1-5-18:(OI)(CI)F"};
    launch.stdin_mode = platform::StdinMode::Null;
    launch.output_mode = platform::OutputMode::Inherit;
    (void)platform::run_process(launch);  // the folder is usable either way
    return {};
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

Result<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        bool exists = std::filesystem::exists(path, ec);
        return fail(ErrorChain::os_error(exists ? platform::ERROR_ACCESS_DENIED
                                                : platform::ERROR_FILE_NOT_FOUND));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(ErrorChain::os_error(platform::ERROR_IO_DEVICE));
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

Result<Binding> load_binding_file(const std::filesystem::path& path) {
    std::string text = TRY_CONTEXT(fmt::format("Reading {}", file_path_text(path)), read_text_file(path));
    Binding binding = TRY_CONTEXT(fmt::format("Parsing {}", file_path_text(path)), parse_binding_json(text));
    if (!is_valid_drive_id(binding.driveId))
        return fail(ErrorChain::text(DAMAGED).add_context(fmt::format("Parsing {}", file_path_text(path))));
    return binding;
}

Status save_binding_file(const Binding& binding) {
    TRY(ensure_bindings_folder());
    std::filesystem::path path = TRY(get_binding_file_path(binding.driveId));
    std::filesystem::path temp = path;
    temp.replace_extension("json.tmp");
    // Flushed before the rename: after a crash the new name never points at
    // a file whose data did not reach the disk.
    if (!platform::write_file_durable(temp, serialize_binding_pretty(binding)))
        return fail(ErrorChain::last_os_error().add_context(fmt::format("Writing {}", file_path_text(temp))));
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
