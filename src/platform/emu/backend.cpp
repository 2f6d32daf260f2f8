// The platform interface on the emulated computer.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "platform/emu/computer.hpp"
#include "platform/emu/gtk_support.hpp"
#include "platform/emu/volume.hpp"

namespace kv::platform {

using emu::Computer;

namespace {

thread_local std::uint32_t t_last_error = 0;
thread_local Handle t_ioctl_handle = 0;

std::uint32_t from_errno(int e) {
    switch (e) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EBUSY: return ERROR_SHARING_VIOLATION;
        default: return ERROR_IO_DEVICE;
    }
}

// Open handles: devices and volume searches.
struct OpenObject {
    std::shared_ptr<emu::Device> device;
    std::uint32_t access = 0;
    // volume search
    bool is_find = false;
    std::size_t next_volume = 0;
    // folder listing
    bool is_file_find = false;
    std::vector<platform::FindData> entries;
    std::size_t next_entry = 0;
    // file or folder of the file system
    int fd = -1;
    std::filesystem::path entry;  // its path, links in its folders resolved
};

struct HandleTable {
    std::mutex mutex;
    std::map<Handle, OpenObject> objects;
    Handle next = 0x100;
};
HandleTable& handles() {
    static auto* t = new HandleTable;
    return *t;
}

bool copy_name(const std::u16string& name, char16_t* buffer, std::uint32_t length) {
    if (name.size() + 1 > length) {
        set_last_error(206);
        return false;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    return true;
}

}  // namespace

std::uint32_t get_last_error() { return t_last_error; }
void set_last_error(std::uint32_t code) { t_last_error = code; }

std::string format_system_message(std::uint32_t code) {
    // The texts Windows gives for the codes the emulated computer produces.
    static const std::map<std::uint32_t, const char*> texts = {
        {0, "The operation completed successfully."},
        {1, "Incorrect function."},
        {2, "The system cannot find the file specified."},
        {3, "The system cannot find the path specified."},
        {5, "Access is denied."},
        {6, "The handle is invalid."},
        {18, "There are no more files."},
        {21, "The device is not ready."},
        {32, "The process cannot access the file because it is being used by another process."},
        {50, "The request is not supported."},
        {87, "The parameter is incorrect."},
        {122, "The data area passed to a system call is too small."},
        {183, "Cannot create a file when that file already exists."},
        {206, "The filename or extension is too long."},
        {234, "More data is available."},
        {1117, "The request could not be performed because of an I/O device error."},
        {1167, "The device is not connected."},
    };
    auto it = texts.find(code);
    return it != texts.end() ? it->second : "Unknown error " + std::to_string(code) + ".";
}

Handle create_file(const std::u16string& path, std::uint32_t desired_access, std::uint32_t,
                   std::uint32_t, std::uint32_t) {
    auto device = Computer::instance().find_device(path);
    if (!device) {
        set_last_error(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!device->allow_open(desired_access)) return INVALID_HANDLE_VALUE;
    auto& t = handles();
    std::lock_guard lock(t.mutex);
    Handle h = t.next++;
    t.objects[h] = OpenObject{device, desired_access};
    return h;
}

bool device_io_control(Handle h, std::uint32_t code, void* in, std::uint32_t in_size, void* out,
                       std::uint32_t out_size, std::uint32_t* returned) {
    std::shared_ptr<emu::Device> device;
    std::uint32_t access = 0;
    {
        auto& t = handles();
        std::lock_guard lock(t.mutex);
        auto it = t.objects.find(h);
        if (it == t.objects.end() || !it->second.device) {
            set_last_error(ERROR_INVALID_HANDLE);
            return false;
        }
        device = it->second.device;
        access = it->second.access;
    }
    std::uint32_t dummy = 0;
    Handle outer = t_ioctl_handle;
    t_ioctl_handle = h;
    bool ok = device->ioctl(code, in, in_size, out, out_size, returned ? returned : &dummy, access);
    t_ioctl_handle = outer;
    return ok;
}

bool close_handle(Handle h) {
    OpenObject object;
    {
        auto& t = handles();
        std::lock_guard lock(t.mutex);
        auto it = t.objects.find(h);
        if (it == t.objects.end()) {
            set_last_error(ERROR_INVALID_HANDLE);
            return false;
        }
        object = std::move(it->second);
        t.objects.erase(it);
    }
    if (object.device) object.device->on_close(h);
    if (object.fd >= 0) ::close(object.fd);
    return true;
}

Handle find_first_volume(char16_t* name, std::uint32_t length) {
    auto volumes = Computer::instance().volumes();
    if (volumes.empty()) {
        set_last_error(ERROR_NO_MORE_FILES);
        return INVALID_HANDLE_VALUE;
    }
    if (!copy_name(volumes[0].guid_name, name, length)) return INVALID_HANDLE_VALUE;
    auto& t = handles();
    std::lock_guard lock(t.mutex);
    Handle h = t.next++;
    OpenObject o;
    o.is_find = true;
    o.next_volume = 1;
    t.objects[h] = o;
    return h;
}

bool find_next_volume(Handle find, char16_t* name, std::uint32_t length) {
    std::size_t index;
    {
        auto& t = handles();
        std::lock_guard lock(t.mutex);
        auto it = t.objects.find(find);
        if (it == t.objects.end() || !it->second.is_find) {
            set_last_error(ERROR_INVALID_HANDLE);
            return false;
        }
        index = it->second.next_volume++;
    }
    auto volumes = Computer::instance().volumes();
    if (index >= volumes.size()) {
        set_last_error(ERROR_NO_MORE_FILES);
        return false;
    }
    return copy_name(volumes[index].guid_name, name, length);
}

bool find_volume_close(Handle find) { return close_handle(find); }

bool get_volume_path_names(const std::u16string& volume_name, char16_t* buffer,
                           std::uint32_t length, std::uint32_t* returned_length) {
    for (const auto& v : Computer::instance().volumes()) {
        if (emu::fold_case(v.guid_name) != emu::fold_case(volume_name)) continue;
        std::u16string list;
        for (const auto& p : v.mount_paths) {
            list += p;
            list.push_back(0);
        }
        list.push_back(0);
        if (returned_length) *returned_length = std::uint32_t(list.size());
        if (list.size() > length) {
            set_last_error(ERROR_MORE_DATA);
            return false;
        }
        std::copy(list.begin(), list.end(), buffer);
        return true;
    }
    set_last_error(ERROR_FILE_NOT_FOUND);
    return false;
}

namespace {
// NTFS lists a folder in the order of its upper-cased names, "." and ".." first.
std::u16string listing_key(const std::u16string& name) {
    if (name == u"." || name == u"..") return name.size() == 1 ? std::u16string(1, 0) : std::u16string(2, 0);
    std::u16string key = name;
    for (auto& c : key)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return key;
}
}  // namespace

Handle find_first_file(const std::filesystem::path& folder, FindData* data) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        set_last_error(errno == ENOENT ? ERROR_PATH_NOT_FOUND : from_errno(errno));
        return INVALID_HANDLE_VALUE;
    }
    OpenObject o;
    o.is_file_find = true;
    while (dirent* e = ::readdir(dir)) {
        struct stat st{};
        bool directory = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        o.entries.push_back(FindData{emu::widen_utf8(e->d_name), directory});
    }
    ::closedir(dir);
    std::stable_sort(o.entries.begin(), o.entries.end(), [](const FindData& a, const FindData& b) {
        return listing_key(a.file_name) < listing_key(b.file_name);
    });
    if (o.entries.empty()) {
        set_last_error(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *data = o.entries[0];
    o.next_entry = 1;
    auto& t = handles();
    std::lock_guard lock(t.mutex);
    Handle h = t.next++;
    t.objects[h] = std::move(o);
    return h;
}

bool find_next_file(Handle find, FindData* data) {
    std::optional<std::size_t> limit;
    {
        auto& c = Computer::instance();
        std::lock_guard lock(c.mutex);
        limit = c.fail_folder_listing_after;
    }
    auto& t = handles();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(find);
    if (it == t.objects.end() || !it->second.is_file_find) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    auto& o = it->second;
    if (limit && o.next_entry >= *limit) {
        set_last_error(ERROR_IO_DEVICE);
        return false;
    }
    if (o.next_entry >= o.entries.size()) {
        set_last_error(ERROR_NO_MORE_FILES);
        return false;
    }
    *data = o.entries[o.next_entry++];
    return true;
}

bool find_close(Handle find) { return close_handle(find); }

std::u16string get_command_line() {
    // Rebuilt from /proc/self/cmdline, each argument quoted as Windows would.
    std::string raw;
    if (std::FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) raw.append(buffer, n);
        std::fclose(f);
    }
    std::u16string line;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        std::u16string arg = emu::widen_utf8(raw.substr(start, end - start));
        if (!line.empty()) line.push_back(u' ');
        bool quote = arg.empty() || arg.find_first_of(u" \t\"") != std::u16string::npos;
        if (!quote) {
            line += arg;
        } else {
            line.push_back(u'"');
            std::size_t backslashes = 0;
            for (char16_t c : arg) {
                if (c == u'\\') { ++backslashes; continue; }
                line.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
                backslashes = 0;
                line.push_back(c);
            }
            line.append(backslashes * 2, u'\\');
            line.push_back(u'"');
        }
        start = end + 1;
    }
    return line;
}

namespace {
// The folder of the system drive's letter, which holds the system's folders.
std::filesystem::path system_drive_root() {
    auto& c = Computer::instance();
    char16_t letter;
    {
        std::lock_guard lock(c.mutex);
        letter = c.system_drive_letter;
    }
    return emu::volume_root_folder(letter);
}

std::optional<std::filesystem::path> system_drive_folder(const char* name) {
    auto& c = Computer::instance();
    {
        std::lock_guard lock(c.mutex);
        if (c.fail_system_folders) {
            set_last_error(ERROR_PATH_NOT_FOUND);
            return std::nullopt;
        }
    }
    return system_drive_root() / name;
}
}  // namespace

std::filesystem::path system_folder() { return system_drive_root() / "Windows" / "System32"; }

std::optional<std::filesystem::path> program_data_folder() { return system_drive_folder("ProgramData"); }

std::optional<std::filesystem::path> windows_folder() { return system_drive_folder("Windows"); }

// The drive letters are the one-letter folders of the state folder; nothing
// outside them is on a volume of the emulated computer.
std::optional<std::u16string> volume_path_name(const std::filesystem::path& path) {
    const auto state = std::filesystem::absolute(Computer::instance().state_folder()).lexically_normal();
    const auto relative = std::filesystem::absolute(path).lexically_normal().lexically_relative(state);
    const std::string first = relative.empty() ? std::string() : relative.begin()->string();
    if (first.size() != 1 || !std::isalpha(static_cast<unsigned char>(first[0]))) {
        set_last_error(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    return std::u16string{char16_t(std::toupper(static_cast<unsigned char>(first[0]))), u':', u'\\'};
}

namespace {
std::atomic<bool> g_without_console{false};
}  // namespace

void run_without_console() { g_without_console = true; }

void load_dlls_from_system_folder_only() {}  // the emulated computer loads no DLL

std::optional<ProcessResult> run_process(const ProcessSpec& launch) {
    // Tools are found only by their full path in the system folder, as the
    // program must start them.
    std::filesystem::path app(emu::narrow_utf16(launch.application));
    std::string name = app.filename().string();
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto tool = Computer::instance().find_tool(name);
    if (!tool || app.parent_path() != system_folder()) {
        set_last_error(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    if (auto delay = Computer::instance().process_start_delay; delay.count() > 0) sleep_for(delay);
    ProcessResult result = (*tool)(launch);
    if (launch.output_mode != OutputMode::Capture) {
        // With no console the program's own handles lead nowhere visible.
        if (launch.output_mode == OutputMode::Inherit && !g_without_console) {
            std::fwrite(result.stdout_bytes.data(), 1, result.stdout_bytes.size(), stdout);
            std::fwrite(result.stderr_bytes.data(), 1, result.stderr_bytes.size(), stderr);
        }
        result.stdout_bytes.clear();
        result.stderr_bytes.clear();
    }
    return result;
}

std::optional<std::u16string> get_environment_variable(const std::u16string& name) {
    return Computer::instance().env_lookup(name);
}

std::filesystem::path executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

bool create_directories(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (partial == partial.root_path() || partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            Computer::instance().forget_file_acl(partial);  // a new folder, whatever stood here before
        } else if (errno != EEXIST) {
            set_last_error(from_errno(errno));
            return false;
        }
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        set_last_error(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

namespace {
// Opens (owner-only when new), writes everything, optionally flushes to
// stable storage, and closes; the last error tells what failed.
bool write_whole_file(const std::filesystem::path& path, int open_flags, std::string_view bytes, bool flush) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | open_flags, 0600);
    if (fd < 0) {
        set_last_error(from_errno(errno));
        return false;
    }
    auto fail_with_errno = [fd] {
        set_last_error(from_errno(errno));
        ::close(fd);
        return false;
    };
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_with_errno();
        }
        done += std::size_t(n);
    }
    if (flush && ::fsync(fd) != 0) return fail_with_errno();
    if (::close(fd) != 0) {
        set_last_error(from_errno(errno));
        return false;
    }
    return true;
}
}  // namespace

bool write_file_durable(const std::filesystem::path& path, std::string_view bytes) {
    return write_whole_file(path, O_TRUNC, bytes, true);
}

bool move_file_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::filesystem::path old_entry = emu::entry_path(from), new_entry = emu::entry_path(to);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        set_last_error(from_errno(errno));
        return false;
    }
    Computer::instance().move_file_acls(old_entry, new_entry);
    // Make the rename itself durable.
    auto dir = to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return true;
}

// Renames without replacing; a link is moved itself.
bool move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    {
        auto& c = Computer::instance();
        std::lock_guard lock(c.mutex);
        if (c.fail_move_file) {
            set_last_error(*c.fail_move_file);
            return false;
        }
    }
    const std::filesystem::path old_entry = emu::entry_path(from), new_entry = emu::entry_path(to);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        set_last_error(errno == ENOENT && ::access(from.c_str(), F_OK) == 0 ? ERROR_PATH_NOT_FOUND
                                                                           : from_errno(errno));
        return false;
    }
    Computer::instance().move_file_acls(old_entry, new_entry);
    return true;
}

namespace {

constexpr std::uint32_t FILE_READ_DATA = 0x1;
constexpr std::uint32_t FILE_WRITE_DATA = 0x2;
constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;

Handle add_file_handle(int fd, std::filesystem::path entry) {
    OpenObject o;
    o.fd = fd;
    o.entry = std::move(entry);
    auto& t = handles();
    std::lock_guard lock(t.mutex);
    Handle h = t.next++;
    t.objects[h] = std::move(o);
    return h;
}

// The descriptor and entry of a file handle; -1 with ERROR_INVALID_HANDLE.
int file_fd(Handle h, std::filesystem::path* entry = nullptr) {
    auto& t = handles();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(h);
    if (it == t.objects.end() || it->second.fd < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (entry) *entry = it->second.entry;
    return it->second.fd;
}

}  // namespace

// A symbolic link stands for a reparse point (a link or a junction).
Handle open_file(const std::filesystem::path& path, std::uint32_t access, std::uint32_t, std::uint32_t disposition,
                 std::uint32_t flags) {
    const bool own_entry = flags & FILE_FLAG_OPEN_REPARSE_POINT;
    struct stat at{};
    const bool exists = ::lstat(path.c_str(), &at) == 0;
    const bool link = exists && S_ISLNK(at.st_mode);
    struct stat followed{};
    const bool folder = exists && !(own_entry && link) && ::stat(path.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode);
    if (exists && disposition == CREATE_NEW) {
        set_last_error(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    if (!exists && (disposition == OPEN_EXISTING)) {
        struct stat parent{};
        set_last_error(::stat(path.parent_path().c_str(), &parent) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (folder && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
        set_last_error(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const bool reads = access & (GENERIC_READ | FILE_READ_DATA);
    const bool writes = access & (GENERIC_WRITE | FILE_WRITE_DATA);
    const bool appends = !writes && (access & FILE_APPEND_DATA);
    const bool itself = own_entry && link;  // the link, not what it points at
    int mode = O_CLOEXEC;
    if (itself || folder || (exists && !reads && !writes && !appends)) {
        mode |= O_PATH | (itself ? O_NOFOLLOW : 0);  // for its attributes and security only
    } else {
        mode |= (reads && (writes || appends)) ? O_RDWR : (writes || appends) ? O_WRONLY : O_RDONLY;
        if (appends) mode |= O_APPEND;
        if (disposition == CREATE_NEW) mode |= O_CREAT | O_EXCL;
        if (disposition == CREATE_ALWAYS) mode |= O_CREAT | O_TRUNC;
        if (disposition == OPEN_ALWAYS) mode |= O_CREAT;
        if (own_entry) mode |= O_NOFOLLOW;
    }
    int fd = ::open(path.c_str(), mode, 0600);
    if (fd < 0) {
        set_last_error(errno == ENOENT ? ERROR_PATH_NOT_FOUND : errno == EISDIR ? ERROR_ACCESS_DENIED : from_errno(errno));
        return INVALID_HANDLE_VALUE;
    }
    std::error_code ec;
    std::filesystem::path entry = itself || !link ? emu::entry_path(path) : std::filesystem::canonical(path, ec);
    if (!exists) Computer::instance().forget_file_acl(entry);  // a new file
    set_last_error(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                         : ERROR_SUCCESS);
    return add_file_handle(fd, std::move(entry));
}

std::optional<FileInformation> get_file_information_by_handle(Handle file) {
    std::filesystem::path entry;
    const int fd = file_fd(file, &entry);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        set_last_error(from_errno(errno));
        return std::nullopt;
    }
    FileInformation info;
    if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        const bool folder = ::stat(entry.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        info.attributes = FILE_ATTRIBUTE_REPARSE_POINT | (folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    } else {
        info.attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
        info.size = S_ISDIR(st.st_mode) ? 0 : std::uint64_t(st.st_size);
    }
    return info;
}

bool read_file(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read) {
    if (read) *read = 0;
    const int fd = file_fd(file);
    if (fd < 0) return false;
    ssize_t n;
    do n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        set_last_error(errno == EBADF ? ERROR_ACCESS_DENIED : from_errno(errno));
        return false;
    }
    if (read) *read = std::uint32_t(n);
    return true;
}

bool write_file(Handle file, const void* bytes, std::uint32_t size, std::uint32_t* written) {
    if (written) *written = 0;
    const int fd = file_fd(file);
    if (fd < 0) return false;
    std::uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, static_cast<const char*>(bytes) + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            set_last_error(errno == EBADF ? ERROR_ACCESS_DENIED : from_errno(errno));
            return false;
        }
        done += std::uint32_t(n);
    }
    if (written) *written = done;
    return true;
}

bool flush_file_buffers(Handle file) {
    const int fd = file_fd(file);
    if (fd < 0) return false;
    if (::fsync(fd) != 0) {
        set_last_error(errno == EBADF ? ERROR_ACCESS_DENIED : from_errno(errno));
        return false;
    }
    return true;
}

std::optional<FileSecurity> get_security_info(Handle file) {
    std::filesystem::path entry;
    if (file_fd(file, &entry) < 0) return std::nullopt;
    return Computer::instance().file_security(entry);
}

// The program runs elevated: it may give a new folder any owner.
bool create_directory(const std::filesystem::path& path, const NewFolderSecurity& security) {
    if (::mkdir(path.c_str(), 0700) != 0) {
        set_last_error(errno == EEXIST ? ERROR_ALREADY_EXISTS : errno == ENOENT ? ERROR_PATH_NOT_FOUND : from_errno(errno));
        return false;
    }
    Computer::instance().set_file_acl(path, Computer::FileAcl{security.owner, security.entries, true});
    return true;
}

namespace {
// Fills from the kernel's generator unless the knob says this source fails.
bool emulated_random(int Computer::*failures, std::uint8_t* buffer, std::size_t length) {
    auto& c = Computer::instance();
    {
        std::lock_guard lock(c.mutex);
        if (c.*failures > 0) {
            --(c.*failures);
            return false;
        }
    }
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::getrandom(buffer + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}
}  // namespace

bool gen_random(std::uint8_t* buffer, std::size_t length) {
    return emulated_random(&Computer::fail_gen_random, buffer, length);
}

bool rtl_gen_random(std::uint8_t* buffer, std::size_t length) {
    return emulated_random(&Computer::fail_rtl_gen_random, buffer, length);
}

LocalTime local_time_now() {
    auto& c = Computer::instance();
    std::time_t t;
    {
        std::lock_guard lock(c.mutex);
        t = c.fixed_epoch_seconds ? std::time_t(*c.fixed_epoch_seconds) : std::time(nullptr);
    }
    std::tm tm{};
    ::tzset();
    ::localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void switch_to_thread() { ::sched_yield(); }

bool start_detached_thread(std::size_t stack_size, std::function<void()> body) {
    if (Computer::instance().fail_thread_start) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, stack_size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* heap_body = new std::function<void()>(std::move(body));
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
            (*f)();
            return nullptr;
        },
        heap_body);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete heap_body;
        return false;
    }
    return true;
}

std::optional<bool> copy_secret_to_clipboard(std::string_view) {
    auto& c = Computer::instance();
    std::lock_guard lock(c.mutex);
    if (!c.clipboard_held_by_another_program) return std::nullopt;
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
}

int message_box(const std::u16string& text, const std::u16string& caption, std::uint32_t type) {
    auto& c = Computer::instance();
    std::string t = emu::narrow_utf16(text), cap = emu::narrow_utf16(caption);
    bool print;
    {
        std::lock_guard lock(c.mutex);
        c.message_boxes.emplace_back(cap, t);
        print = c.print_message_boxes;
    }
    if (!print) return 1;  // IDOK
    if ((type & 0xF0) == MB_ICONERROR) {
        // The program cannot go on: said on the console that started it and,
        // where a display opens, in a dialog for whoever started it from a desktop.
        std::fprintf(stderr, "%s\n", t.c_str());
        std::fflush(stderr);
        emu::show_message_dialog(cap, t, true);
        return 1;
    }
    std::printf("%s\n\n%s\n", cap.c_str(), t.c_str());
    std::fflush(stdout);
    return 1;
}

// ---- HID ----

namespace {
struct OpenKey {
    std::shared_ptr<emu::HidEndpoint> key;
};

void before_hid_call() {
    std::function<void()> hook;
    {
        auto& c = Computer::instance();
        std::lock_guard lock(c.mutex);
        hook = c.before_hid_call;
    }
    if (hook) hook();
}
}  // namespace

std::optional<std::vector<HidDeviceInfo>> hid_enumerate() {
    before_hid_call();
    auto& c = Computer::instance();
    if (c.hid_broken) return std::nullopt;
    std::vector<HidDeviceInfo> out;
    for (const auto& k : c.keys()) out.push_back(k->info());
    return out;
}

HidDevice hid_open_path(const std::string& path) {
    before_hid_call();
    for (const auto& k : Computer::instance().keys())
        if (k->info().path == path) return new OpenKey{k};
    return nullptr;
}

int hid_write(HidDevice device, const std::uint8_t* data, std::size_t length) {
    before_hid_call();
    auto* d = static_cast<OpenKey*>(device);
    if (!d || length != 65) return -1;
    auto keys = Computer::instance().keys();
    if (std::find(keys.begin(), keys.end(), d->key) == keys.end()) return -1;
    return d->key->write_report(data + 1) ? int(length) : -1;
}

int hid_read_timeout(HidDevice device, std::uint8_t* data, std::size_t length, int milliseconds) {
    before_hid_call();
    auto* d = static_cast<OpenKey*>(device);
    if (!d || length < 64) return -1;
    auto keys = Computer::instance().keys();
    if (std::find(keys.begin(), keys.end(), d->key) == keys.end()) return -1;
    return d->key->read_report(data, milliseconds);
}

void hid_close(HidDevice device) { delete static_cast<OpenKey*>(device); }

}  // namespace kv::platform

namespace kv::emu {
std::uint64_t current_ioctl_handle() { return platform::t_ioctl_handle; }
}  // namespace kv::emu
