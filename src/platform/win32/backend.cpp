// The platform interface on Windows: the real calls.
#ifdef _WIN32

// Our names for the Win32 constants come first; <windows.h> then defines
// its macros of the same names, so below they are spelled as Windows spells them.
#include "platform/platform.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shlobj.h>

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::platform {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");

const wchar_t* w(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
wchar_t* w(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }

HANDLE to_native(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle from_native(HANDLE h) { return reinterpret_cast<Handle>(h); }

std::string narrow(const wchar_t* text, int length) {
    if (length <= 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}

// Quotes one argument the way CommandLineToArgvW and the C runtime split it.
void append_quoted(std::u16string& line, const std::u16string& arg) {
    if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string::npos) {
        line += arg;
        return;
    }
    line.push_back(u'"');
    std::size_t backslashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++backslashes;
        } else if (c == u'"') {
            line.append(backslashes * 2 + 1, u'\\');
            line.push_back(c);
            backslashes = 0;
        } else {
            line.append(backslashes, u'\\');
            line.push_back(c);
            backslashes = 0;
        }
    }
    line.append(backslashes * 2, u'\\');
    line.push_back(u'"');
}

void read_all(HANDLE pipe, std::string& out) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
}

// The console tools write in the console's code page, which with no console
// of ours is the OEM one (850, 866, …), not UTF-8.
std::string oem_to_utf8(const std::string& bytes) {
    if (bytes.empty()) return bytes;
    int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    if (n <= 0) return bytes;
    std::wstring wide(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), int(bytes.size()), wide.data(), n);
    return narrow(wide.data(), n);
}

// The handles of `handles` that a child can inherit, each once.
std::vector<HANDLE> inheritable(std::initializer_list<HANDLE> handles) {
    std::vector<HANDLE> out;
    for (HANDLE h : handles) {
        DWORD flags = 0;
        if (!h || h == INVALID_HANDLE_VALUE || !GetHandleInformation(h, &flags) || !(flags & HANDLE_FLAG_INHERIT))
            continue;
        if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
    }
    return out;
}

// A thread attribute list that lets the child inherit `handles` only, never
// the pipes that another task is setting up for its own child at that moment.
class InheritOnly {
public:
    explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        if (handles_.empty()) return;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr))
            error_ = GetLastError();
    }
    ~InheritOnly() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;
    bool inherits() const { return !handles_.empty(); }
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }
    // 0 when the list is ready (or nothing is inherited).
    DWORD error() const { return inherits() && !list_ ? ERROR_INVALID_PARAMETER : error_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    DWORD error_ = 0;
};

bool hid_ready() {
    static const bool ok = hid_init() == 0;
    return ok;
}

}  // namespace

std::uint32_t get_last_error() { return GetLastError(); }
void set_last_error(std::uint32_t code) { SetLastError(code); }

std::string format_system_message(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0 || !buffer) return "Unknown error " + std::to_string(code);
    while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ')) --n;
    std::string text = narrow(buffer, int(n));
    LocalFree(buffer);
    return text;
}

Handle create_file(const std::u16string& path, std::uint32_t desired_access, std::uint32_t share_mode,
                   std::uint32_t creation_disposition, std::uint32_t flags) {
    HANDLE h = CreateFileW(w(path), desired_access, share_mode, nullptr, creation_disposition, flags, nullptr);
    return h == INVALID_HANDLE_VALUE ? ~Handle(0) : from_native(h);
}

bool device_io_control(Handle device, std::uint32_t control_code, void* in_buffer, std::uint32_t in_size,
                       void* out_buffer, std::uint32_t out_size, std::uint32_t* bytes_returned) {
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(to_native(device), control_code, in_buffer, in_size, out_buffer, out_size,
                              &returned, nullptr);
    if (bytes_returned) *bytes_returned = returned;
    return ok != FALSE;
}

bool close_handle(Handle handle) { return CloseHandle(to_native(handle)) != FALSE; }

Handle find_first_volume(char16_t* name, std::uint32_t length) {
    HANDLE h = FindFirstVolumeW(w(name), length);
    return h == INVALID_HANDLE_VALUE ? ~Handle(0) : from_native(h);
}

bool find_next_volume(Handle find, char16_t* name, std::uint32_t length) {
    return FindNextVolumeW(to_native(find), w(name), length) != FALSE;
}

bool find_volume_close(Handle find) { return FindVolumeClose(to_native(find)) != FALSE; }

bool get_volume_path_names(const std::u16string& volume_name, char16_t* buffer, std::uint32_t length,
                           std::uint32_t* returned_length) {
    DWORD returned = 0;
    BOOL ok = GetVolumePathNamesForVolumeNameW(w(volume_name), w(buffer), length, &returned);
    if (returned_length) *returned_length = returned;
    return ok != FALSE;
}

std::optional<ProcessResult> run_process(const ProcessSpec& launch) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr,
           err_read = nullptr, err_write = nullptr, null_in = nullptr;
    auto close = [](HANDLE& h) {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    };

    STARTUPINFOEXW six{};
    six.StartupInfo.cb = sizeof six;
    STARTUPINFOW& si = six.StartupInfo;
    si.dwFlags = STARTF_USESTDHANDLES;
    if (launch.stdin_mode == StdinMode::Pipe) {
        if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return std::nullopt;
        SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
        si.hStdInput = in_read;
    } else if (launch.stdin_mode == StdinMode::Null) {
        null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr);
        si.hStdInput = null_in;
    } else {
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    HANDLE null_out = nullptr;
    if (launch.output_mode == OutputMode::Capture) {
        if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0)) {
            DWORD e = GetLastError();
            close(in_read), close(in_write), close(out_read), close(out_write), close(err_read), close(err_write);
            close(null_in);
            SetLastError(e);
            return std::nullopt;
        }
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
        si.hStdOutput = out_write;
        si.hStdError = err_write;
    } else if (launch.output_mode == OutputMode::Discard) {
        null_out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                               0, nullptr);
        si.hStdOutput = si.hStdError = null_out;
    } else {
        si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }

    std::u16string line;
    append_quoted(line, launch.application);
    for (const auto& a : launch.args) {
        line.push_back(u' ');
        append_quoted(line, a);
    }
    PROCESS_INFORMATION pi{};
    InheritOnly inherit_only(inheritable({si.hStdInput, si.hStdOutput, si.hStdError}));
    six.lpAttributeList = inherit_only.list();
    BOOL started = FALSE;
    DWORD start_error = inherit_only.error();
    if (start_error == 0) {
        started = CreateProcessW(w(launch.application), reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr,
                                 inherit_only.inherits(), CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                 nullptr, &si, &pi);
        start_error = GetLastError();
    }
    close(in_read), close(out_write), close(err_write), close(null_in), close(null_out);
    if (!started) {
        close(in_write), close(out_read), close(err_read);
        SetLastError(start_error);
        return std::nullopt;
    }
    CloseHandle(pi.hThread);

    ProcessResult result;
    std::thread err_reader;
    if (launch.output_mode == OutputMode::Capture)
        err_reader = std::thread([&] { read_all(err_read, result.stderr_bytes); });
    if (launch.stdin_mode == StdinMode::Pipe) {
        DWORD written = 0;
        result.input_written =
            WriteFile(in_write, launch.stdin_data.data(), DWORD(launch.stdin_data.size()), &written, nullptr) &&
            written == launch.stdin_data.size();
        close(in_write);
    }
    if (launch.output_mode == OutputMode::Capture) {
        read_all(out_read, result.stdout_bytes);
        err_reader.join();
        close(out_read), close(err_read);
        result.stdout_bytes = oem_to_utf8(result.stdout_bytes);
        result.stderr_bytes = oem_to_utf8(result.stderr_bytes);
    }
    if (result.input_written) WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    result.exit_code = code;
    CloseHandle(pi.hProcess);
    return result;
}

void load_dlls_from_system_folder_only() {
    // Every later load by name, ours and the libraries' (GLFW, hidapi, the
    // delay-loaded imports), searches the system folder alone.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetDllDirectoryW(L"");
}

void startup() {}

void run_without_console() {}  // the GUI subsystem gives the process no console

std::u16string get_command_line() {
    const wchar_t* line = GetCommandLineW();
    return std::u16string(reinterpret_cast<const char16_t*>(line), wcslen(line));
}

std::filesystem::path system_folder() {
    wchar_t buffer[MAX_PATH];
    UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::filesystem::path(L"C:\\Windows\\System32");
    return std::filesystem::path(std::wstring(buffer, n));
}

std::optional<std::filesystem::path> program_data_folder() {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::filesystem::path> folder;
    if (SUCCEEDED(hr) && path && *path) folder = std::filesystem::path(path);
    else SetLastError(HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : ERROR_PATH_NOT_FOUND);
    CoTaskMemFree(path);
    return folder;
}

std::optional<std::filesystem::path> windows_folder() {
    wchar_t buffer[MAX_PATH];
    UINT n = GetSystemWindowsDirectoryW(buffer, MAX_PATH);
    if (n == 0) return std::nullopt;
    if (n >= MAX_PATH) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return std::nullopt;
    }
    return std::filesystem::path(std::wstring(buffer, n));
}

std::optional<std::u16string> volume_path_name(const std::filesystem::path& path) {
    wchar_t buffer[MAX_PATH + 1];
    if (!GetVolumePathNameW(path.c_str(), buffer, MAX_PATH + 1)) return std::nullopt;
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), wcslen(buffer));
}

std::optional<std::u16string> get_environment_variable(const std::u16string& name) {
    DWORD n = GetEnvironmentVariableW(w(name), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::u16string value(n, u'\0');
    // An empty value returns 0 without setting the last error.
    SetLastError(ERROR_SUCCESS);
    DWORD m = GetEnvironmentVariableW(w(name), reinterpret_cast<wchar_t*>(value.data()), n);
    if (m == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    value.resize(m);
    return value;
}

std::filesystem::path executable_path() {
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    buffer.resize(n);
    return std::filesystem::path(buffer);
}

// One level at a time with CreateDirectoryW, so that a failure keeps the
// system's own error code: the C++ library reports C errno values here, which
// read as unrelated Windows messages.
bool create_directories(const std::filesystem::path& path) {
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    auto is_folder = [](const std::filesystem::path& p) {
        DWORD attributes = GetFileAttributesW(p.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    };
    std::filesystem::path level = path.root_path();
    for (const auto& part : path.relative_path()) {
        if (part.empty()) continue;  // a trailing separator
        level /= part;
        if (is_folder(level)) continue;
        if (!CreateDirectoryW(level.c_str(), nullptr)) {
            DWORD e = GetLastError();
            if (e == ERROR_ALREADY_EXISTS && is_folder(level)) continue;  // made meanwhile
            SetLastError(e);
            return false;
        }
    }
    return true;
}

bool write_file_durable(const std::filesystem::path& path, std::string_view bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - done, 1u << 30)), written = 0;
        if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) {
            DWORD e = GetLastError();
            CloseHandle(h);
            SetLastError(e);
            return false;
        }
        done += written;
    }
    if (!FlushFileBuffers(h)) {
        DWORD e = GetLastError();
        CloseHandle(h);
        SetLastError(e);
        return false;
    }
    return CloseHandle(h) != FALSE;
}

namespace {
void copy_find_data(const WIN32_FIND_DATAW& found, FindData* data) {
    data->file_name = reinterpret_cast<const char16_t*>(found.cFileName);
    data->directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
}  // namespace

Handle find_first_file(const std::filesystem::path& folder, FindData* data) {
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return ~Handle(0);
    copy_find_data(found, data);
    return from_native(h);
}

bool find_next_file(Handle find, FindData* data) {
    WIN32_FIND_DATAW found{};
    if (!FindNextFileW(to_native(find), &found)) return false;
    copy_find_data(found, data);
    return true;
}

bool find_close(Handle find) { return FindClose(to_native(find)) != FALSE; }

bool move_file_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), 0) != FALSE;
}

Handle open_file(const std::filesystem::path& path, std::uint32_t desired_access, std::uint32_t share_mode,
                 std::uint32_t creation_disposition, std::uint32_t flags) {
    HANDLE h = CreateFileW(path.c_str(), desired_access, share_mode, nullptr, creation_disposition, flags, nullptr);
    return h == INVALID_HANDLE_VALUE ? ~Handle(0) : from_native(h);
}

std::optional<FileInformation> get_file_information_by_handle(Handle file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(to_native(file), &info)) return std::nullopt;
    FileInformation out;
    out.attributes = info.dwFileAttributes;
    out.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return out;
}

bool read_file(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read) {
    DWORD n = 0;
    BOOL ok = ReadFile(to_native(file), buffer, size, &n, nullptr);
    if (read) *read = n;
    return ok != FALSE;
}

bool write_file(Handle file, const void* bytes, std::uint32_t size, std::uint32_t* written) {
    DWORD n = 0;
    BOOL ok = WriteFile(to_native(file), bytes, size, &n, nullptr);
    if (written) *written = n;
    return ok != FALSE;
}

bool flush_file_buffers(Handle file) { return FlushFileBuffers(to_native(file)) != FALSE; }

namespace {

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
    std::string out = narrow(text, int(wcslen(text)));
    LocalFree(text);
    return out;
}

struct LocalSid {
    PSID sid = nullptr;
    LocalSid() = default;
    LocalSid(const LocalSid&) = delete;
    LocalSid& operator=(const LocalSid&) = delete;
    ~LocalSid() {
        if (sid) LocalFree(sid);
    }
};

bool denies(BYTE ace_type) {
    return ace_type == ACCESS_DENIED_ACE_TYPE || ace_type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
           ace_type == ACCESS_DENIED_CALLBACK_ACE_TYPE || ace_type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

bool to_sid(const std::string& text, LocalSid& sid) {
    std::wstring wide(text.begin(), text.end());  // a SID string is ASCII
    return ConvertStringSidToSidW(wide.c_str(), &sid.sid) != FALSE;
}

}  // namespace

std::optional<FileSecurity> get_security_info(Handle file) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = GetSecurityInfo(to_native(file), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                               &owner, nullptr, &dacl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return std::nullopt;
    }
    FileSecurity security;
    security.owner = sid_text(owner);
    security.null_dacl = dacl == nullptr;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        LPVOID ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        AccessEntry entry;
        entry.flags = header->AceFlags;
        entry.allow = !denies(header->AceType);
        // Every kind of entry keeps its mask right after the header; the SID
        // is read only from the plain kinds, the others stay nameless.
        entry.mask = static_cast<const ACCESS_ALLOWED_ACE*>(ace)->Mask;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE)
            entry.sid = sid_text(const_cast<DWORD*>(&static_cast<const ACCESS_ALLOWED_ACE*>(ace)->SidStart));
        security.dacl.push_back(std::move(entry));
    }
    LocalFree(descriptor);
    return security;
}

bool create_directory(const std::filesystem::path& path, const NewFolderSecurity& security) {
    LocalSid owner_sid;
    if (!to_sid(security.owner, owner_sid)) return false;
    const auto& entries = security.entries;
    std::vector<LocalSid> sids(entries.size());
    DWORD size = sizeof(ACL);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!to_sid(entries[i].sid, sids[i])) return false;
        size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sids[i].sid);
    }
    std::vector<std::uint8_t> acl_bytes((size + 3) & ~DWORD(3));
    auto* acl = reinterpret_cast<PACL>(acl_bytes.data());
    if (!InitializeAcl(acl, DWORD(acl_bytes.size()), ACL_REVISION)) return false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        BOOL added = e.allow ? AddAccessAllowedAceEx(acl, ACL_REVISION, e.flags, e.mask, sids[i].sid)
                             : AddAccessDeniedAceEx(acl, ACL_REVISION, e.flags, e.mask, sids[i].sid);
        if (!added) return false;
    }
    SECURITY_DESCRIPTOR descriptor{};
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor, owner_sid.sid, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    return CreateDirectoryW(path.c_str(), &attributes) != FALSE;
}

bool gen_random(std::uint8_t* buffer, std::size_t length) {
    return BCryptGenRandom(nullptr, buffer, ULONG(length), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

bool rtl_gen_random(std::uint8_t* buffer, std::size_t length) {
    using Fn = BOOLEAN(WINAPI*)(PVOID, ULONG);
    static Fn fn = [] {
        HMODULE advapi = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return advapi ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(advapi, "SystemFunction036")))
                      : nullptr;
    }();
    return fn && fn(buffer, ULONG(length));
}

LocalTime local_time_now() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

void switch_to_thread() { SwitchToThread(); }

bool start_detached_thread(std::size_t stack_size, std::function<void()> body) {
    auto* heap_body = new std::function<void()>(std::move(body));
    HANDLE h = CreateThread(
        nullptr, stack_size,
        [](LPVOID arg) -> DWORD {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
            (*f)();
            return 0;
        },
        heap_body, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!h) {
        delete heap_body;
        return false;
    }
    CloseHandle(h);
    return true;
}

int message_box(const std::u16string& text, const std::u16string& caption, std::uint32_t type) {
    return MessageBoxW(nullptr, w(text), w(caption), type);
}

namespace {

// The clipboard's owner: a message-only window, so that the data can be set
// without the program's window at hand.
HWND clipboard_owner() {
    static HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        GetModuleHandleW(nullptr), nullptr);
    return owner;
}

// Keeps the last error of a failed call across the clean-up calls after it.
bool failed_keeping_error(auto&& clean_up) {
    const DWORD e = GetLastError();
    clean_up();
    SetLastError(e ? e : ERROR_ACCESS_DENIED);
    return false;
}

// Another program (a clipboard manager, a remote desktop) holds the clipboard
// open for a moment at a time: Windows programs try again a few times.
bool open_clipboard(HWND owner) {
    for (int attempt = 1; attempt < CLIPBOARD_TRIES; ++attempt) {
        if (OpenClipboard(owner)) return true;
        sleep_for(CLIPBOARD_RETRY);
    }
    return OpenClipboard(owner) != FALSE;
}

// The memory goes to the clipboard; where that fails it is wiped (it may
// hold the key) and freed.
bool set_clipboard_data(UINT format, const void* data, std::size_t size) {
    if (format == 0) return false;  // RegisterClipboardFormatW failed
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!memory) return false;
    void* target = GlobalLock(memory);
    if (!target) return failed_keeping_error([&] { GlobalFree(memory); });
    std::memcpy(target, data, size);
    GlobalUnlock(memory);
    if (SetClipboardData(format, memory)) return true;
    return failed_keeping_error([&] {
        if (void* p = GlobalLock(memory)) {
            SecureZeroMemory(p, size);
            GlobalUnlock(memory);
        }
        GlobalFree(memory);
    });
}

}  // namespace

std::optional<bool> copy_secret_to_clipboard(std::string_view text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    if (n <= 0 && !text.empty()) return false;
    std::vector<wchar_t> wide(std::size_t(std::max(n, 0)) + 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), n);
    bool copied = false;
    DWORD error = 0;
    HWND owner = clipboard_owner();
    if (!owner || !open_clipboard(owner)) {
        error = GetLastError();
    } else {
        // All in one opening: history and monitors look at the formats when
        // the clipboard is closed.
        const DWORD no = 0;
        copied = EmptyClipboard() &&
                 set_clipboard_data(RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing"), &no,
                                    sizeof no) &&
                 set_clipboard_data(RegisterClipboardFormatW(L"CanIncludeInClipboardHistory"), &no, sizeof no) &&
                 set_clipboard_data(RegisterClipboardFormatW(L"CanUploadToCloudClipboard"), &no, sizeof no) &&
                 set_clipboard_data(CF_UNICODETEXT, wide.data(), wide.size() * sizeof(wchar_t));
        if (!copied) {
            error = GetLastError();
            EmptyClipboard();  // never the text without its formats
        }
        if (!CloseClipboard() && copied) {
            copied = false;
            error = GetLastError();
        }
    }
    SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    if (!copied) SetLastError(error ? error : ERROR_ACCESS_DENIED);
    return copied;
}

std::optional<std::vector<HidDeviceInfo>> hid_enumerate() {
    if (!hid_ready()) return std::nullopt;
    std::vector<HidDeviceInfo> out;
    hid_device_info* list = ::hid_enumerate(0, 0);
    for (auto* d = list; d; d = d->next) {
        HidDeviceInfo info;
        info.path = d->path ? d->path : "";
        if (d->product_string)
            info.product.assign(reinterpret_cast<const char16_t*>(d->product_string), wcslen(d->product_string));
        info.vendor_id = d->vendor_id;
        info.product_id = d->product_id;
        info.usage_page = d->usage_page;
        info.usage = d->usage;
        out.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return out;
}

HidDevice hid_open_path(const std::string& path) { return hid_ready() ? ::hid_open_path(path.c_str()) : nullptr; }

int hid_write(HidDevice device, const std::uint8_t* data, std::size_t length) {
    return ::hid_write(static_cast<hid_device*>(device), data, length);
}

int hid_read_timeout(HidDevice device, std::uint8_t* data, std::size_t length, int milliseconds) {
    return ::hid_read_timeout(static_cast<hid_device*>(device), data, length, milliseconds);
}

void hid_close(HidDevice device) { ::hid_close(static_cast<hid_device*>(device)); }

}  // namespace kv::platform

#endif  // _WIN32
