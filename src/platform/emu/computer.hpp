// The emulated computer: what stands where Windows and the hardware stand when
// the program runs on this machine. Tests and the kelvaret-emu tool configure
// it through this header; the system's own code never includes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace kv::emu {

// Something CreateFileW can open: a disk, a volume.
class Device {
public:
    virtual ~Device() = default;
    // Whether an open with this access mask succeeds; on refusal set the last
    // error (e.g. ERROR_ACCESS_DENIED) and return false.
    virtual bool allow_open(std::uint32_t desired_access) {
        (void)desired_access;
        return true;
    }
    // DeviceIoControl on an open handle. Set the last error on failure.
    virtual bool ioctl(std::uint32_t code, void* in, std::uint32_t in_size, void* out,
                       std::uint32_t out_size, std::uint32_t* returned,
                       std::uint32_t handle_access) = 0;
    // Called when a handle to the device is closed (a locked volume unlocks).
    virtual void on_close(std::uint64_t handle_id) { (void)handle_id; }
};

// One volume as FindFirstVolumeW lists it.
struct VolumeEntry {
    std::u16string guid_name;                // \\?\Volume{GUID}\  (with the backslash)
    std::vector<std::u16string> mount_paths; // "C:\", "D:\Data\" as Windows returns them
    std::shared_ptr<Device> device;          // opened as \\?\Volume{GUID} or \\.\C:
};

// A HID device the security-key layer can reach.
class HidEndpoint {
public:
    virtual ~HidEndpoint() = default;
    virtual platform::HidDeviceInfo info() const = 0;
    // One 64-byte output report (report id already stripped).
    virtual bool write_report(const std::uint8_t* report64) = 0;
    // One 64-byte input report; 0 on time-out, -1 when unplugged.
    virtual int read_report(std::uint8_t* report64, int timeout_ms) = 0;
};

// A system tool (diskpart, icacls, powercfg, reg) started by run_process.
using ToolHandler = std::function<platform::ProcessResult(const platform::ProcessSpec&)>;

class Computer {
public:
    // The one emulated computer of the process (never destroyed).
    static Computer& instance();

    // Empties the computer: no devices, volumes, keys, tools or variables.
    void clear();

    // Devices opened by path; the match ignores case.
    void add_device(const std::u16string& path, std::shared_ptr<Device> device);
    void remove_device(const std::u16string& path);
    std::shared_ptr<Device> find_device(const std::u16string& path) const;

    // Volumes in enumeration order; each is also reachable as a device under
    // its GUID name without the trailing backslash and under each drive
    // letter as \\.\X:.
    void add_volume(VolumeEntry volume);
    void clear_volumes();
    std::vector<VolumeEntry> volumes() const;

    // Security keys currently plugged in.
    void plug_key(std::shared_ptr<HidEndpoint> key);
    void unplug_key(const std::shared_ptr<HidEndpoint>& key);
    void unplug_all_keys();
    std::vector<std::shared_ptr<HidEndpoint>> keys() const;
    bool hid_broken = false;  // hid_enumerate reports that HID cannot start
    // Called before every HID call, outside the computer's lock: the default
    // computer plugs and unplugs its keys there as the control command asks.
    std::function<void()> before_hid_call;

    // Tools in the system folder, by lower-case file name ("diskpart.exe").
    void install_tool(const std::string& file_name, ToolHandler handler);
    void remove_tool(const std::string& file_name);
    std::optional<ToolHandler> find_tool(const std::string& file_name) const;

    // Variables set on the emulated computer. They win over the real process
    // environment, which wins over the defaults of the state folder. As on
    // Windows, they name no folder that the system asks the computer for.
    void set_env(const std::u16string& name, std::optional<std::u16string> value);

    // The system drive: ProgramData and the Windows folder are in the folder
    // of this drive letter.
    char16_t system_drive_letter = u'C';
    // SHGetKnownFolderPath and GetSystemWindowsDirectoryW fail.
    bool fail_system_folders = false;

    // The folder that holds the emulated computer's files (KELVARET_EMU_STATE,
    // else $XDG_STATE_HOME/kelvaret-emu, else ~/.local/state/kelvaret-emu).
    std::filesystem::path state_folder() const;
    void set_state_folder(std::filesystem::path folder);

    // Fault knobs of the computer itself.
    int fail_gen_random = 0;      // BCryptGenRandom fails this many more times
    int fail_rtl_gen_random = 0;  // RtlGenRandom fails this many more times
    std::optional<std::int64_t> fixed_epoch_seconds;  // local time taken from this instant
    bool fail_thread_start = false;
    // Every program started (diskpart, icacls, powercfg, reg) takes this long
    // before it answers, as a busy Windows takes to start a console program.
    std::chrono::milliseconds process_start_delay{0};
    // FindNextFileW fails (I/O device error) once this many entries of a
    // folder have been listed.
    std::optional<std::size_t> fail_folder_listing_after;
    // MoveFileExW without replacing (a folder moved aside) fails with this error.
    std::optional<std::uint32_t> fail_move_file;

    // Owners and access lists of the files and folders (whose contents are
    // this machine's). A path without a record is owned by Administrators,
    // as the elevated program makes it, and inherits from its folder. The
    // computer's %ProgramData% has the list it has on Windows, under which
    // Users may add files and folders; the top of the file system hands down
    // the list of Program Files, which only administrators may change, so
    // that this machine's own folders (the program's among them) count as
    // such. Renames through the platform move the records with the entries;
    // an entry made anew through it starts without one.
    struct FileAcl {
        std::string owner;
        std::vector<platform::AccessEntry> entries;  // the explicit ones
        bool protect = false;                        // inherits nothing
    };
    void set_file_acl(const std::filesystem::path& path, FileAcl acl);
    std::optional<FileAcl> file_acl(const std::filesystem::path& path) const;
    void forget_file_acl(const std::filesystem::path& path);
    // The records of `from` and of everything in it now belong to `to`.
    void move_file_acls(const std::filesystem::path& from, const std::filesystem::path& to);
    // The owner and the whole list, inherited entries included.
    platform::FileSecurity file_security(const std::filesystem::path& path) const;
    // Keeps the records of the entries inside the state folder in `file`, so
    // that they survive a restart: loads it now (nullopt, or what is wrong
    // with it; a damaged file is left as it is and nothing is loaded) and
    // rewrites it after every change. clear() stops keeping them.
    std::optional<std::string> keep_file_security_in(const std::filesystem::path& file);

    // Another program keeps the clipboard open: OpenClipboard fails with
    // access denied.
    bool clipboard_held_by_another_program = false;

    // Message boxes shown so far (caption, text); also printed to stdout.
    std::vector<std::pair<std::string, std::string>> message_boxes;
    bool print_message_boxes = true;

    std::optional<std::u16string> env_lookup(const std::u16string& name) const;

    mutable std::recursive_mutex mutex;

private:
    Computer() = default;
    std::map<std::u16string, std::shared_ptr<Device>> devices_;  // key: lower-cased path
    std::vector<VolumeEntry> volumes_;
    std::vector<std::shared_ptr<HidEndpoint>> keys_;
    std::map<std::string, ToolHandler> tools_;
    std::map<std::u16string, std::optional<std::u16string>> env_;
    std::optional<std::filesystem::path> state_folder_;
    std::map<std::string, FileAcl> file_acls_;  // key: the path with its folders' links resolved
    std::optional<std::filesystem::path> file_security_file_;
    void save_file_acls() const;
};

// Well-known SIDs of the emulated computer's accounts and groups.
namespace sid {
inline constexpr const char* ADMINISTRATORS = "S-1-5-32-544";
inline constexpr const char* SYSTEM = "S-1-5-18";
inline constexpr const char* USERS = "S-1-5-32-545";
inline constexpr const char* CREATOR_OWNER = "S-1-3-0";
// The standard user who signs in to the emulated computer.
inline constexpr const char* STANDARD_USER = "S-1-5-21-3623811015-3361044348-30300820-1013";
}  // namespace sid

// The handle through which the running Device::ioctl call came (0 outside
// one); a device that ties state to a handle (a volume lock) reads it.
std::uint64_t current_ioctl_handle();

// UTF-8 text of this machine (paths, variables, arguments) as UTF-16.
std::u16string widen_utf8(const std::string& text);
// And back; an unpaired surrogate becomes U+FFFD.
std::string narrow_utf16(std::u16string_view text);
// The path of an entry with every link in its folders resolved; a link at its
// end is kept, since that names the link itself.
std::filesystem::path entry_path(const std::filesystem::path& path);

// Lower-cases ASCII letters of a UTF-16 path (Windows compares paths so).
std::u16string fold_case(std::u16string_view path);

// The bytes of one of the computer's state files, or nothing with what is
// wrong with what stands there in `error`: only a regular file of at most
// max_size bytes is read, and a FIFO or a device is never waited on.
std::optional<std::string> read_state_file(const std::filesystem::path& file, std::uint64_t max_size,
                                           std::string& error);
// Nothing at all stands where the state file should be, not even a link:
// the drive or key is new.
bool state_file_absent(const std::filesystem::path& file);
// Empty when a folder (or a link to one) stands at the path, else what is
// wrong with it ("is a file, not a folder").
std::string folder_problem(const std::filesystem::path& folder);

}  // namespace kv::emu
