// The operating system, behind one narrow interface, declared in Win32 terms.
// Two backends implement it: win32/ (the real calls) and emu/ (the emulated
// computer this project runs and tests on). Request buffers for
// DeviceIoControl are built by the callers byte for byte as the x64 Windows
// structures lay them out, so the same code runs on both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// ---- Handles, errors ------------------------------------------------------

using Handle = std::uintptr_t;
inline constexpr Handle INVALID_HANDLE_VALUE = ~Handle(0);
inline bool handle_ok(Handle h) { return h != 0 && h != INVALID_HANDLE_VALUE; }

inline constexpr std::uint32_t GENERIC_READ = 0x80000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr std::uint32_t FILE_SHARE_READ = 0x1;
inline constexpr std::uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr std::uint32_t FILE_SHARE_DELETE = 0x4;
inline constexpr std::uint32_t CREATE_NEW = 1;
inline constexpr std::uint32_t CREATE_ALWAYS = 2;
inline constexpr std::uint32_t OPEN_EXISTING = 3;
inline constexpr std::uint32_t OPEN_ALWAYS = 4;
// Rights of a handle to a file or folder.
inline constexpr std::uint32_t FILE_APPEND_DATA = 0x4;
inline constexpr std::uint32_t FILE_READ_ATTRIBUTES = 0x80;
inline constexpr std::uint32_t READ_CONTROL = 0x20000;
// Flags of CreateFileW.
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr std::uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

// Win32 error codes used by the system and by the emulated computer.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_NOT_READY = 21;
inline constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr std::uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr std::uint32_t ERROR_MORE_DATA = 234;
inline constexpr std::uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr std::uint32_t ERROR_IO_DEVICE = 1117;
inline constexpr std::uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;

// GetLastError of the calling thread.
std::uint32_t get_last_error();
void set_last_error(std::uint32_t code);
// The system's message for an error code, without a trailing line break
// (FormatMessageW on Windows). Callers add " (os error N)".
std::string format_system_message(std::uint32_t code);

// CreateFileW. `path` is UTF-16 (e.g. \\.\PhysicalDrive0, \\?\Volume{...}).
// Returns INVALID_HANDLE_VALUE (or 0) on failure with the last error set.
Handle create_file(const std::u16string& path, std::uint32_t desired_access,
                   std::uint32_t share_mode, std::uint32_t creation_disposition,
                   std::uint32_t flags);
// DeviceIoControl, synchronous.
bool device_io_control(Handle device, std::uint32_t control_code, void* in_buffer,
                       std::uint32_t in_size, void* out_buffer, std::uint32_t out_size,
                       std::uint32_t* bytes_returned);
bool close_handle(Handle handle);

// ---- Volumes ----------------------------------------------------------------

// FindFirstVolumeW / FindNextVolumeW / FindVolumeClose: NUL-terminated names
// written into the caller's buffer of `length` UTF-16 units.
Handle find_first_volume(char16_t* name, std::uint32_t length);
bool find_next_volume(Handle find, char16_t* name, std::uint32_t length);
bool find_volume_close(Handle find);
// GetVolumePathNamesForVolumeNameW: a list of NUL-terminated paths ending
// with an empty string.
bool get_volume_path_names(const std::u16string& volume_name, char16_t* buffer,
                           std::uint32_t length, std::uint32_t* returned_length);

// ---- Processes --------------------------------------------------------------

enum class StdinMode { Null, Pipe, Inherit };
enum class OutputMode { Capture, Discard, Inherit };

struct ProcessSpec {
    std::u16string application;       // full path of the executable
    std::vector<std::u16string> args; // arguments after the program name
    StdinMode stdin_mode = StdinMode::Null;
    OutputMode output_mode = OutputMode::Capture;
    std::string stdin_data;           // written and closed when stdin_mode is Pipe
};

struct ProcessResult {
    std::uint32_t exit_code = 0;
    // Captured output as UTF-8: on Windows decoded from the OEM code page, in
    // which the console tools write.
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool input_written = true;        // false when writing stdin_data failed
};

// CreateProcessW with CREATE_NO_WINDOW; the child inherits its own standard
// handles and no other (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). Waits for the
// process without a time limit, reading both output pipes concurrently when
// captured. nullopt when the process could not be started (last error set).
std::optional<ProcessResult> run_process(const ProcessSpec& launch);

// GetSystemDirectoryW: the folder that holds the system tools (System32).
std::filesystem::path system_folder();

// ---- Process ----------------------------------------------------------------

// The program runs elevated, often from Downloads: DLLs loaded by name come
// from the system folder only, never from the program's own folder or the
// current one (SetDefaultDllDirectories, SetDllDirectoryW). Called first of
// all in main; nothing to do on the emulated computer.
void load_dlls_from_system_folder_only();

// Process start-up of the platform. On the emulated computer: the power-on of
// the computer kept in its state folder (the default computer the first time).
void startup();
// The program is a GUI-subsystem process with no console of its own: what a
// tool started with the program's standard handles writes is seen nowhere.
// Windows needs nothing for that; the emulated computer then drops such
// output instead of passing it to the terminal that started the program.
void run_without_console();
// GetCommandLineW: the whole command line as one text.
std::u16string get_command_line();

// ---- Environment, files -----------------------------------------------------

// GetEnvironmentVariableW; raw UTF-16 (it may hold unpaired surrogates).
// The elevated program reads no folder from it: in admin-approval mode an
// unelevated process of the same user can set the user's variables.
std::optional<std::u16string> get_environment_variable(const std::u16string& name);
std::filesystem::path executable_path();

// The system's own folders, whatever the environment says. nullopt with the
// last error set when the call fails.
// SHGetKnownFolderPath(FOLDERID_ProgramData).
std::optional<std::filesystem::path> program_data_folder();
// GetSystemWindowsDirectoryW: the Windows folder (Fonts and System32 are in it).
std::optional<std::filesystem::path> windows_folder();
// GetVolumePathNameW: the root of the volume that holds a path ("C:\").
std::optional<std::u16string> volume_path_name(const std::filesystem::path& path);

// Creates a folder and its missing parents. On the emulated computer new
// folders are owner-only.
bool create_directories(const std::filesystem::path& path);
// Whether a folder is the root of a volume: a path without a parent folder
// such as E:\ (on the emulated computer, the folder that stands for a drive
// letter).
bool is_volume_root(const std::filesystem::path& folder);
// Creates or truncates a file, writes it whole and flushes it to stable
// storage before closing it. New files are owner-only on the emulated computer.
bool write_file_durable(const std::filesystem::path& path, std::string_view bytes);
// FindFirstFileExW (folder\*, basic information) / FindNextFileW / FindClose:
// the names of a folder's entries, "." and ".." included, in the order the
// file system lists them. find_next_file is false with ERROR_NO_MORE_FILES
// at the end and with another last error when the listing fails.
struct FindData {
    std::u16string file_name;
    bool directory = false;
};
Handle find_first_file(const std::filesystem::path& folder, FindData* data);
bool find_next_file(Handle find, FindData* data);
bool find_close(Handle find);
// MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING): one-step replace.
bool move_file_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// MoveFileExW(from, to, 0): renames a file or folder on its volume. A link or
// junction is moved itself, not what it points at. Fails with
// ERROR_ALREADY_EXISTS (or ERROR_FILE_EXISTS) when `to` exists.
bool move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// ---- Files through handles ----------------------------------------------------

// CreateFileW on a file or folder of the file system (a folder needs
// FILE_FLAG_BACKUP_SEMANTICS). With FILE_FLAG_OPEN_REPARSE_POINT a link or
// junction at the end of the path is opened itself, never followed.
// INVALID_HANDLE_VALUE with the last error on failure; close_handle closes it.
Handle open_file(const std::filesystem::path& path, std::uint32_t desired_access, std::uint32_t share_mode,
                 std::uint32_t creation_disposition, std::uint32_t flags);
// GetFileInformationByHandle: what the handle's own entry is.
struct FileInformation {
    std::uint32_t attributes = 0;  // FILE_ATTRIBUTE_*
    std::uint64_t size = 0;
};
std::optional<FileInformation> get_file_information_by_handle(Handle file);
// ReadFile / WriteFile, synchronous; FlushFileBuffers.
bool read_file(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read);
bool write_file(Handle file, const void* bytes, std::uint32_t size, std::uint32_t* written);
bool flush_file_buffers(Handle file);

// ---- File attributes, owners and access lists -------------------------------

inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

// Access rights and entry flags, numbered as Windows numbers them.
inline constexpr std::uint32_t FILE_ALL_ACCESS = 0x1F01FF;
inline constexpr std::uint8_t OBJECT_INHERIT_ACE = 0x01;
inline constexpr std::uint8_t CONTAINER_INHERIT_ACE = 0x02;
inline constexpr std::uint8_t INHERIT_ONLY_ACE = 0x08;
inline constexpr std::uint8_t INHERITED_ACE = 0x10;

// One entry of an access list.
struct AccessEntry {
    std::string sid;      // "S-1-5-32-544"; empty for an entry of a kind not read here
    bool allow = true;    // false: a deny entry
    std::uint32_t mask = 0;
    std::uint8_t flags = 0;
    friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};
struct FileSecurity {
    std::string owner;              // as a SID string
    bool null_dacl = false;         // no access list: everyone may do everything
    std::vector<AccessEntry> dacl;  // in order, inherited entries included
};
// GetSecurityInfo(SE_FILE_OBJECT) with the owner and the DACL of an open
// handle (opened with READ_CONTROL). nullopt with the last error on failure.
std::optional<FileSecurity> get_security_info(Handle file);
// CreateDirectoryW with SECURITY_ATTRIBUTES whose descriptor has this owner
// and a protected DACL of exactly these entries: the folder is made with its
// final security in one step. Its parent must exist; ERROR_ALREADY_EXISTS
// when anything is at the path.
struct NewFolderSecurity {
    std::string owner;
    std::vector<AccessEntry> entries;
};
bool create_directory(const std::filesystem::path& path, const NewFolderSecurity& security);

// ---- Randomness, time -------------------------------------------------------

// BCryptGenRandom with the system-preferred generator.
bool gen_random(std::uint8_t* buffer, std::size_t length);
// SystemFunction036 (RtlGenRandom), the fall-back.
bool rtl_gen_random(std::uint8_t* buffer, std::size_t length);

struct LocalTime {
    int year, month, day, hour, minute, second;
};
LocalTime local_time_now();

// A monotonic clock with sleeps and yields. Every wait of the system goes
// through it, so tests can replace it with a fake clock.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
    virtual void yield() = 0;  // SwitchToThread
};
Clock& clock();
// Replaces the process clock (nullptr restores the real one). Tests only.
void set_clock(Clock* clock);

inline Clock::time_point now() { return clock().now(); }
inline void sleep_for(std::chrono::milliseconds d) { clock().sleep_for(d); }
inline void yield_thread() { clock().yield(); }
// SwitchToThread: the real clock's yield.
void switch_to_thread();

// ---- Threads ----------------------------------------------------------------

// Starts an unnamed, detached thread with the given stack size.
bool start_detached_thread(std::size_t stack_size, std::function<void()> body);

// ---- User-visible ----------------------------------------------------------

inline constexpr std::uint32_t MB_OK = 0x0;
inline constexpr std::uint32_t MB_ICONERROR = 0x10;
inline constexpr std::uint32_t MB_ICONWARNING = 0x30;
inline constexpr std::uint32_t MB_ICONINFORMATION = 0x40;
// MessageBoxW without an owner window; returns when the user closes it. The
// emulated computer prints a box on its standard output (the check report's
// tests read it there); an error box, which the program shows only when it
// cannot go on, goes to its standard error and to GTK's message dialog where
// a display opens.
int message_box(const std::u16string& text, const std::u16string& caption, std::uint32_t type);

// Puts a secret text (UTF-8, a recovery key) on the system clipboard with the
// formats that keep it out of clipboard history, cloud sync and clipboard
// monitors. Whether it is there (false with the last error set: the
// clipboard stays held by another program, or a later call failed). OpenClipboard is
// tried CLIPBOARD_TRIES times, CLIPBOARD_RETRY apart on the platform clock.
// nullopt on the emulated computer, which has no clipboard of its own (the
// window toolkit's serves there), unless another program holds it.
inline constexpr int CLIPBOARD_TRIES = 10;
inline constexpr std::chrono::milliseconds CLIPBOARD_RETRY{20};
std::optional<bool> copy_secret_to_clipboard(std::string_view text);

// ---- Native file dialogs (window thread, modal) -----------------------------

// One filter entry: a name such as "Kelvaret binding" and an extension
// without its dot ("json").
struct FileFilter {
    std::u16string name;
    std::u16string extension;
};
// The common item dialogs on Windows, owned by the calling thread's window.
// nullopt when the user cancels or the dialog cannot be shown.
std::optional<std::filesystem::path> save_file_dialog(const std::u16string& suggested_name, const FileFilter& filter);
std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter);
std::optional<std::filesystem::path> pick_folder_dialog(const std::u16string& title);

// ---- HID (security keys) ----------------------------------------------------

struct HidDeviceInfo {
    std::string path;
    std::u16string product;  // empty when the device reports none
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
};
using HidDevice = void*;

// hid_enumerate of every device (the caller filters by usage page).
// nullopt when the HID layer cannot be initialised.
std::optional<std::vector<HidDeviceInfo>> hid_enumerate();
HidDevice hid_open_path(const std::string& path);
// Writes one report: data[0] is the report id (0), then 64 bytes.
int hid_write(HidDevice device, const std::uint8_t* data, std::size_t length);
// Reads one 64-byte input report; 0 on time-out, -1 on error.
int hid_read_timeout(HidDevice device, std::uint8_t* data, std::size_t length, int milliseconds);
void hid_close(HidDevice device);

}  // namespace kv::platform
