#include "platform/emu/computer.hpp"
#include "platform/emu/volume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <system_error>

namespace kv::emu {

std::u16string widen_utf8(const std::string& s) {
    // Paths and variables of this machine; decoded as UTF-8.
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        char32_t cp;
        std::size_t n = 1;
        if (c < 0x80) cp = c;
        else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) { cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); n = 2; }
        else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            n = 3;
        } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            n = 4;
        } else cp = 0xFFFD;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += n;
    }
    return out;
}

std::string narrow_utf16(std::u16string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::filesystem::path entry_path(const std::filesystem::path& path) {
    std::filesystem::path normal = std::filesystem::absolute(path).lexically_normal();
    if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();  // "a/b/" is "a/b"
    if (!normal.has_relative_path()) return normal;
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::weakly_canonical(normal.parent_path(), ec);
    return ec ? normal : folder / normal.filename();
}

namespace {
std::string narrow_ascii(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}
}  // namespace

std::u16string fold_case(std::u16string_view path) {
    std::u16string out(path);
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return out;
}

namespace {
std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISREG(mode)) return "a file";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }
}  // namespace

std::optional<std::string> read_state_file(const std::filesystem::path& file, std::uint64_t max_size,
                                           std::string& error) {
    auto refuse = [&](std::string what) -> std::optional<std::string> {
        error = std::move(what);
        return std::nullopt;
    };
    // Opened without waiting (a FIFO would block an ordinary open), then
    // checked on the descriptor itself, so what is checked is what is read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refuse("cannot be read (" + errno_text(errno) + ")");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return refuse("cannot be read (" + errno_text(errno) + ")");
    if (!S_ISREG(st.st_mode)) return refuse("is " + kind_of(st.st_mode) + ", not a file");
    auto too_long = [&](std::uint64_t size) {
        return refuse("is " + std::to_string(size) + " bytes long, more than the " + std::to_string(max_size) +
                      " a state file can have");
    };
    if (std::uint64_t(st.st_size) > max_size) return too_long(std::uint64_t(st.st_size));
    std::string bytes;
    bytes.resize(std::size_t(st.st_size));
    std::size_t done = 0;
    for (;;) {
        // One byte of room past the end tells a file that grew meanwhile.
        if (done == bytes.size()) bytes.resize(std::min<std::uint64_t>(max_size + 1, bytes.size() + 65536));
        if (done == bytes.size()) return too_long(done);
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse("cannot be read (" + errno_text(errno) + ")");
        if (n == 0) break;
        done += std::size_t(n);
    }
    if (done > max_size) return too_long(done);
    bytes.resize(done);
    return bytes;
}

bool state_file_absent(const std::filesystem::path& file) {
    struct stat st{};
    return ::lstat(file.c_str(), &st) != 0 && errno == ENOENT;
}

std::string folder_problem(const std::filesystem::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return "cannot be used (" + errno_text(errno) + ")";
    if (!S_ISDIR(st.st_mode)) return "is " + kind_of(st.st_mode) + ", not a folder";
    return {};
}

Computer& Computer::instance() {
    static auto* c = new Computer;  // never destroyed: detached workers may still use it
    return *c;
}

void Computer::clear() {
    std::lock_guard lock(mutex);
    devices_.clear();
    volumes_.clear();
    keys_.clear();
    tools_.clear();
    env_.clear();
    system_drive_letter = u'C';
    fail_system_folders = false;
    hid_broken = false;
    before_hid_call = nullptr;
    fail_gen_random = fail_rtl_gen_random = 0;
    fixed_epoch_seconds.reset();
    fail_thread_start = false;
    process_start_delay = {};
    fail_folder_listing_after.reset();
    fail_move_file.reset();
    file_acls_.clear();
    file_security_file_.reset();
    message_boxes.clear();
    clipboard_held_by_another_program = false;
}

void Computer::add_device(const std::u16string& path, std::shared_ptr<Device> device) {
    std::lock_guard lock(mutex);
    devices_[fold_case(path)] = std::move(device);
}

void Computer::remove_device(const std::u16string& path) {
    std::lock_guard lock(mutex);
    devices_.erase(fold_case(path));
}

std::shared_ptr<Device> Computer::find_device(const std::u16string& path) const {
    std::lock_guard lock(mutex);
    auto it = devices_.find(fold_case(path));
    if (it != devices_.end()) return it->second;
    std::u16string folded = fold_case(path);
    for (const auto& v : volumes_) {
        std::u16string name = fold_case(v.guid_name);
        while (!name.empty() && name.back() == u'\\') name.pop_back();
        if (folded == name) return v.device;
        for (const auto& m : v.mount_paths) {
            // A drive letter opens as \\.\X:
            if (m.size() >= 2 && m[1] == u':' && (m.size() == 2 || m == m.substr(0, 2) + u"\\")) {
                if (folded == fold_case(u"\\\\.\\" + m.substr(0, 2))) return v.device;
            }
        }
    }
    return nullptr;
}

void Computer::add_volume(VolumeEntry volume) {
    std::lock_guard lock(mutex);
    volumes_.push_back(std::move(volume));
}

void Computer::clear_volumes() {
    std::lock_guard lock(mutex);
    volumes_.clear();
}

std::vector<VolumeEntry> Computer::volumes() const {
    std::lock_guard lock(mutex);
    return volumes_;
}

void Computer::plug_key(std::shared_ptr<HidEndpoint> key) {
    std::lock_guard lock(mutex);
    keys_.push_back(std::move(key));
}

void Computer::unplug_key(const std::shared_ptr<HidEndpoint>& key) {
    std::lock_guard lock(mutex);
    keys_.erase(std::remove(keys_.begin(), keys_.end(), key), keys_.end());
}

void Computer::unplug_all_keys() {
    std::lock_guard lock(mutex);
    keys_.clear();
}

std::vector<std::shared_ptr<HidEndpoint>> Computer::keys() const {
    std::lock_guard lock(mutex);
    return keys_;
}

void Computer::install_tool(const std::string& file_name, ToolHandler handler) {
    std::lock_guard lock(mutex);
    tools_[file_name] = std::move(handler);
}

void Computer::remove_tool(const std::string& file_name) {
    std::lock_guard lock(mutex);
    tools_.erase(file_name);
}

std::optional<ToolHandler> Computer::find_tool(const std::string& file_name) const {
    std::lock_guard lock(mutex);
    auto it = tools_.find(file_name);
    if (it == tools_.end()) return std::nullopt;
    return it->second;
}

void Computer::set_env(const std::u16string& name, std::optional<std::u16string> value) {
    std::lock_guard lock(mutex);
    env_[fold_case(name)] = std::move(value);
}

std::optional<std::u16string> Computer::env_lookup(const std::u16string& name) const {
    std::filesystem::path state;
    {
        std::lock_guard lock(mutex);
        auto it = env_.find(fold_case(name));
        if (it != env_.end()) return it->second;
    }
    std::string n = narrow_ascii(name);
    if (const char* real = std::getenv(n.c_str())) return widen_utf8(real);
    std::u16string folded = fold_case(name);
    state = state_folder();
    if (folded == u"programdata") return widen_utf8((state / "C" / "ProgramData").string());
    if (folded == u"windir") return widen_utf8((state / "C" / "Windows").string());
    if (folded == u"systemdrive") return u"C:";
    return std::nullopt;
}

std::filesystem::path Computer::state_folder() const {
    {
        std::lock_guard lock(mutex);
        if (state_folder_) return *state_folder_;
    }
    if (const char* s = std::getenv("KELVARET_EMU_STATE"); s && *s) return s;
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x)
        return std::filesystem::path(x) / "kelvaret-emu";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/tmp") / ".local" / "state" / "kelvaret-emu";
}

void Computer::set_state_folder(std::filesystem::path folder) {
    std::lock_guard lock(mutex);
    state_folder_ = std::move(folder);
}

namespace {

std::string acl_key(const std::filesystem::path& path) { return entry_path(path).string(); }

bool is_folder(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

using platform::AccessEntry;
constexpr std::uint32_t READ_EXECUTE = 0x1200A9;
constexpr std::uint32_t ADD_AND_WRITE = 0x116;  // WD, AD, WEA, WA

// What %ProgramData% has on Windows.
const Computer::FileAcl& program_data_acl() {
    using namespace platform;
    static const Computer::FileAcl acl{
        sid::SYSTEM,
        {
            {sid::SYSTEM, true, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
            {sid::ADMINISTRATORS, true, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
            {sid::CREATOR_OWNER, true, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE},
            {sid::USERS, true, READ_EXECUTE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
            {sid::USERS, true, ADD_AND_WRITE, CONTAINER_INHERIT_ACE},
        },
        true};
    return acl;
}

// What Program Files hands down: Users may read and run, nothing more.
const Computer::FileAcl& top_acl() {
    using namespace platform;
    static const Computer::FileAcl acl{
        sid::SYSTEM,
        {
            {sid::SYSTEM, true, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
            {sid::ADMINISTRATORS, true, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
            {sid::USERS, true, READ_EXECUTE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
        },
        true};
    return acl;
}

constexpr const char* FILE_SECURITY_HEADER = "kelvaret-emu file security 1";

std::string entry_text(const AccessEntry& e) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "/%c/%08X/%02X", e.allow ? 'A' : 'D', unsigned(e.mask), unsigned(e.flags));
    return e.sid + buffer;
}

// "S-1-5-32-545/A/001200A9/03"
std::optional<AccessEntry> parse_entry(const std::string& text) {
    const auto a = text.find('/');
    if (a == std::string::npos || a == 0 || text.size() != a + 14 || text[a + 2] != '/' || text[a + 11] != '/' ||
        (text[a + 1] != 'A' && text[a + 1] != 'D'))
        return std::nullopt;
    auto hex = [](const std::string& digits) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        for (char c : digits) {
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return std::nullopt;
            value = value * 16 + std::uint32_t(d);
        }
        return value;
    };
    auto mask = hex(text.substr(a + 3, 8));
    auto flags = hex(text.substr(a + 12, 2));
    if (!mask || !flags) return std::nullopt;
    return AccessEntry{text.substr(0, a), text[a + 1] == 'A', *mask, std::uint8_t(*flags)};
}

// One record a line: the path inside the state folder, the owner, 1 when
// protected, and the explicit entries, separated by tabs.
std::optional<std::string> parse_records(std::istream& in, const std::filesystem::path& state,
                                         std::map<std::string, Computer::FileAcl>& records) {
    std::string line;
    if (!std::getline(in, line) || line != FILE_SECURITY_HEADER) return "not a file of owners and access lists";
    for (int number = 2; std::getline(in, line); ++number) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        auto bad = [&] { return "line " + std::to_string(number) + " is damaged"; };
        if (fields.size() < 3 || fields[0].empty() || fields[0].front() == '/' || fields[1].empty() ||
            (fields[2] != "0" && fields[2] != "1"))
            return bad();
        Computer::FileAcl acl{fields[1], {}, fields[2] == "1"};
        for (std::size_t i = 3; i < fields.size(); ++i) {
            auto entry = parse_entry(fields[i]);
            if (!entry) return bad();
            acl.entries.push_back(*entry);
        }
        records[(state / fields[0]).lexically_normal().string()] = std::move(acl);
    }
    return std::nullopt;
}

}  // namespace

void Computer::save_file_acls() const {
    std::lock_guard lock(mutex);
    if (!file_security_file_) return;
    const std::filesystem::path state = entry_path(state_folder());
    std::string text = std::string(FILE_SECURITY_HEADER) + "\n";
    for (const auto& [key, acl] : file_acls_) {
        std::filesystem::path relative = std::filesystem::path(key).lexically_relative(state);
        const std::string name = relative.string();
        if (relative.empty() || name.starts_with("..") || name == "." ||
            name.find_first_of("\t\n") != std::string::npos)
            continue;  // only the entries of the emulated computer's own drives are kept
        text += name + "\t" + acl.owner + "\t" + (acl.protect ? "1" : "0");
        for (const auto& e : acl.entries) text += "\t" + entry_text(e);
        text += "\n";
    }
    // Whole and flushed before it takes the old file's name. Not through the
    // platform's own calls: their renames move records, which saves them.
    const std::filesystem::path temp = file_security_file_->string() + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool written = true;
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += std::size_t(n);
    }
    written = ::fsync(fd) == 0 && written;
    if (::close(fd) != 0 || !written) return;
    std::error_code ec;
    std::filesystem::rename(temp, *file_security_file_, ec);
}

std::optional<std::string> Computer::keep_file_security_in(const std::filesystem::path& file) {
    // A few records a folder the program or a test made: far less than this.
    constexpr std::uint64_t MAX_FILE_SECURITY_SIZE = 1 << 20;
    std::lock_guard lock(mutex);
    if (!state_file_absent(file)) {
        std::string wrong;
        auto text = read_state_file(file, MAX_FILE_SECURITY_SIZE, wrong);
        if (!text) return file.string() + ": " + wrong;
        std::istringstream in(*text);
        std::map<std::string, FileAcl> records;
        if (auto damaged = parse_records(in, entry_path(state_folder()), records)) return file.string() + ": " + *damaged;
        for (auto& [key, acl] : records) file_acls_[key] = std::move(acl);
    }
    file_security_file_ = file;
    return std::nullopt;
}

void Computer::set_file_acl(const std::filesystem::path& path, FileAcl acl) {
    std::lock_guard lock(mutex);
    file_acls_[acl_key(path)] = std::move(acl);
    save_file_acls();
}

std::optional<Computer::FileAcl> Computer::file_acl(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex);
    auto it = file_acls_.find(acl_key(path));
    if (it == file_acls_.end()) return std::nullopt;
    return it->second;
}

void Computer::forget_file_acl(const std::filesystem::path& path) {
    std::lock_guard lock(mutex);
    if (file_acls_.erase(acl_key(path))) save_file_acls();
}

void Computer::move_file_acls(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::lock_guard lock(mutex);
    const std::string old_key = acl_key(from), new_key = acl_key(to);
    auto inside = [](const std::string& key, const std::string& folder) {
        return key == folder || (key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/');
    };
    std::map<std::string, FileAcl> moved;
    for (auto it = file_acls_.begin(); it != file_acls_.end();) {
        if (inside(it->first, old_key)) {
            moved[new_key + it->first.substr(old_key.size())] = std::move(it->second);
            it = file_acls_.erase(it);
        } else if (inside(it->first, new_key)) {
            it = file_acls_.erase(it);  // what stood at the new name is gone
        } else {
            ++it;
        }
    }
    for (auto& [key, acl] : moved) file_acls_[key] = std::move(acl);
    save_file_acls();
}

namespace {

platform::FileSecurity security_of(const Computer& computer, const std::filesystem::path& path,
                                   const std::filesystem::path& program_data) {
    using namespace platform;
    auto acl = computer.file_acl(path);
    const std::filesystem::path parent = path.parent_path();
    const bool top = parent.empty() || parent == path;
    if (!acl && path == program_data) acl = program_data_acl();
    if (!acl && top) acl = top_acl();
    FileSecurity security;
    security.owner = acl ? acl->owner : sid::ADMINISTRATORS;
    if (acl) security.dacl = acl->entries;
    if ((acl && acl->protect) || top) return security;

    const std::vector<AccessEntry> handed_down = security_of(computer, parent, program_data).dacl;
    const bool folder = is_folder(path);
    for (const auto& e : handed_down) {
        const bool applies = folder ? (e.flags & CONTAINER_INHERIT_ACE) : (e.flags & OBJECT_INHERIT_ACE);
        // A folder keeps a files-only entry to hand it on.
        const bool kept = folder && !applies && (e.flags & OBJECT_INHERIT_ACE);
        if (!applies && !kept) continue;
        const std::uint8_t passed_on = folder ? std::uint8_t(e.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) : 0;
        if (kept) {
            security.dacl.push_back({e.sid, e.allow, e.mask, std::uint8_t(passed_on | INHERIT_ONLY_ACE | INHERITED_ACE)});
        } else if (e.sid == sid::CREATOR_OWNER) {
            security.dacl.push_back({security.owner, e.allow, e.mask, INHERITED_ACE});
            if (folder) security.dacl.push_back({e.sid, e.allow, e.mask, std::uint8_t(passed_on | INHERIT_ONLY_ACE | INHERITED_ACE)});
        } else {
            security.dacl.push_back({e.sid, e.allow, e.mask, std::uint8_t(passed_on | INHERITED_ACE)});
        }
    }
    return security;
}

}  // namespace

platform::FileSecurity Computer::file_security(const std::filesystem::path& path) const {
    char16_t letter;
    {
        std::lock_guard lock(mutex);
        letter = system_drive_letter;
    }
    return security_of(*this, entry_path(path), entry_path(volume_root_folder(letter) / "ProgramData"));
}

}  // namespace kv::emu
