// Tests of the Windows backend, built for Windows and run under Wine in CI
// (tools/build-windows.sh). They run the real calls where Wine implements
// them as Windows does; Wine's gaps are listed in WINE_GAPS and their tests
// are skipped by name under Wine.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binding/binding.hpp"
#include "bootimg/boot_loader.hpp"
#include "disk/drive_list.hpp"
#include "disk/inventory.hpp"
#include "disk/transport.hpp"
#include "log/debug_log.hpp"
#include "platform/platform.hpp"
#include "power/hidden_command.hpp"
#include "store/bindings_folder.hpp"
#include "util/admin_control.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

// After our headers: the platform seam names the Win32 constants itself, and
// <windows.h> then defines them as macros.
#include <windows.h>
#include <aclapi.h>
#include <shlobj.h>

#include <GLFW/glfw3.h>

namespace kv {
namespace {

namespace fs = std::filesystem;

// ---- Wine's gaps --------------------------------------------------------

struct WineGap {
    const char* test;  // the test that Wine cannot run
    const char* why;
};

// What Wine does not do as Windows does. Each has a test below that runs on
// Windows and is skipped by name under Wine.
constexpr WineGap WINE_GAPS[] = {
    {"PassThroughReachesTheDrive",
     "Wine has no storage pass-through: IOCTL_SCSI_PASS_THROUGH_DIRECT and IOCTL_ATA_PASS_THROUGH_DIRECT on a "
     "physical drive fail with ERROR_NOT_SUPPORTED"},
    {"IcaclsNarrowsTheBindingsFolder",
     "Wine's icacls.exe is a stub, and Wine neither sets nor enforces file access lists"},
    {"NewFolderHasTheOwnerAndListOfItsDescriptor",
     "Wine keeps no owner or access list given to CreateDirectoryW: the signed-in user owns every file"},
    {"AJunctionIsMovedAsideItselfAndItsTargetLeftAlone",
     "Wine 8 makes no reparse points: FSCTL_SET_REPARSE_POINT fails with ERROR_NOT_SUPPORTED"},
    {"AFolderOpenToEveryoneIsMovedAside",
     "Wine keeps no owner or access list, so no folder it makes is under the sole control of administrators"},
    {"ALoaderInAFolderOnlyAdministratorsControlIsUsed",
     "Wine keeps no owner or access list, so no folder it makes is under the sole control of administrators"},
    {"WindowsWording", "Wine's system messages are worded its own way (\"Access denied.\" for \"Access is denied.\")"},
    {"ConcurrentAppendsKeepEveryLine",
     "Wine's writes through FILE_APPEND_DATA handles are not atomic appends: lines of two writers can overlap"},
    {"HidLayerStartsAndLists",
     "Wine 8's cfgmgr32 has no CM_Get_Device_Interface_PropertyW, without which hidapi does not start"},
    {"DiskpartRescans", "Wine has no diskpart.exe"},
    {"PowercfgListsPlans", "Wine has no powercfg.exe"},
};

bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

const char* wine_gap(std::string_view test) {
    if (!under_wine()) return nullptr;
    for (const auto& gap : WINE_GAPS)
        if (gap.test == test) return gap.why;
    return nullptr;
}

#define SKIP_UNDER_WINE(name)                                       \
    do {                                                            \
        if (const char* why = wine_gap(name)) {                     \
            GTEST_SKIP() << "Wine gap: " << why;                    \
        }                                                           \
    } while (0)

// ---- Helpers ----------------------------------------------------------------

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::u16string u16(const fs::path& p) {
    auto w = p.native();
    return std::u16string(w.begin(), w.end());
}

std::string os_error_text(std::uint32_t code) { return ErrorChain::os_error(code).full(); }

// A fresh folder under the temporary folder, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        static std::atomic<int> counter{0};
        path_ = fs::temp_directory_path() /
                ("kelvaret-wine-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets an environment variable for one test.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
        wchar_t buffer[32768];
        DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
        if (n > 0) old_ = std::wstring(buffer, n);
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

Binding sample_binding() {
    Binding b;
    b.format = BINDING_FORMAT;
    b.driveId = "00112233445566778899aabbccddeeff";
    b.model = "Example SSD";
    b.serial = "S1";
    b.size = 1000;
    b.created = "2026-01-01T00:00:00";
    b.rpId = RELYING_PARTY_ID;
    b.keys = {KeyEntry{"k", "2026-01-01T00:00:01", "Yw==", "cw==", "bg==", "dA==", "dw=="}};
    return b;
}

// ---- Error texts ------------------------------------------------------------

// FormatMessageW's own text for a code, as it returns it.
std::string raw_system_message(std::uint32_t code) {
    wchar_t buffer[1024];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                             1024, nullptr);
    return utf16_to_utf8_lossy(std::u16string(reinterpret_cast<const char16_t*>(buffer), n));
}

constexpr std::uint32_t SHOWN_CODES[] = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
                                         ERROR_WRITE_PROTECT,  ERROR_SHARING_VIOLATION, ERROR_NOT_SUPPORTED,
                                         ERROR_ALREADY_EXISTS, ERROR_DEVICE_NOT_CONNECTED};

TEST(SystemMessages, AreTheSystemsTextsWithoutTheLineBreak) {
    for (std::uint32_t code : SHOWN_CODES) {
        const std::string raw = raw_system_message(code);
        ASSERT_FALSE(raw.empty()) << code;
        const std::string shown = platform::format_system_message(code);
        EXPECT_EQ(shown, raw.substr(0, raw.find_last_not_of("\r\n ") + 1)) << code;
        EXPECT_EQ(shown.find_first_of("\r\n"), std::string::npos) << code;
        EXPECT_EQ(os_error_text(code), shown + " (os error " + std::to_string(code) + ")");
    }
}

TEST(SystemMessages, WindowsWording) {
    SKIP_UNDER_WINE("WindowsWording");
    const struct {
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::format_system_message(c.code), c.text) << c.code;
}

// ---- Files ------------------------------------------------------------------

TEST(DurableReplace, WritesThenReplacesInOneStep) {
    TempFolder dir;
    const fs::path target = dir.path() / "00112233445566778899aabbccddeeff.json";
    const fs::path temp = dir.path() / "00112233445566778899aabbccddeeff.json.tmp";
    ASSERT_TRUE(platform::write_file_durable(target, "old"));
    ASSERT_TRUE(platform::write_file_durable(temp, "new binding"));
    ASSERT_TRUE(platform::move_file_replace(temp, target));
    EXPECT_EQ(slurp(target), "new binding");
    EXPECT_FALSE(fs::exists(temp));
    // Writing again truncates.
    ASSERT_TRUE(platform::write_file_durable(target, "x"));
    EXPECT_EQ(slurp(target), "x");
}

TEST(DurableReplace, FailuresKeepTheSystemsErrorCode) {
    TempFolder dir;
    EXPECT_FALSE(platform::write_file_durable(dir.path() / "missing" / "a.json", "x"));
    EXPECT_EQ(platform::get_last_error(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(platform::move_file_replace(dir.path() / "absent.tmp", dir.path() / "a.json"));
    EXPECT_EQ(platform::get_last_error(), ERROR_FILE_NOT_FOUND);
}

TEST(CreateDirectories, MakesEveryMissingLevel) {
    TempFolder dir;
    const fs::path deep = dir.path() / "a" / "b" / "c";
    ASSERT_TRUE(platform::create_directories(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(platform::create_directories(deep));  // existing: fine
    EXPECT_TRUE(platform::create_directories(dir.path() / "a" / "d\\"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "d"));
}

TEST(CreateDirectories, BelowAFileFailsWithTheWindowsCode) {
    TempFolder dir;
    ASSERT_TRUE(platform::write_file_durable(dir.path() / "file", "x"));
    // The file itself is in the way of the first level to make.
    EXPECT_FALSE(platform::create_directories(dir.path() / "file" / "Kelvaret"));
    EXPECT_EQ(platform::get_last_error(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(platform::create_directories(dir.path() / "file"));
    EXPECT_EQ(platform::get_last_error(), ERROR_ALREADY_EXISTS);
}

// A folder in which no folder can be made, prepared by the runner (on Linux
// a folder of sysfs, refused to every user); not set outside CI.
std::optional<fs::path> read_only_folder() {
    wchar_t buffer[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"KELVARET_TEST_READONLY_DIR", buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return fs::path(std::wstring(buffer, n));
}

TEST(CreateDirectories, OnAReadOnlyFolderFailsWithTheWindowsCode) {
    auto folder = read_only_folder();
    if (!folder) GTEST_SKIP() << "KELVARET_TEST_READONLY_DIR names no read-only folder";
    EXPECT_FALSE(platform::create_directories(*folder / "EFI" / "BOOT"));
    const std::uint32_t code = platform::get_last_error();
    // Access denied, or write-protected media: never a C library value.
    EXPECT_TRUE(code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT) << code;
}

// The folders come from the system: variables that an unelevated process of
// the same user may set name none of them.
TEST(SystemFolders, AreTheSystemsWhateverTheEnvironmentSays) {
    PWSTR known = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known), S_OK);
    const fs::path program_data(known);
    CoTaskMemFree(known);
    wchar_t buffer[MAX_PATH];
    const UINT n = GetSystemWindowsDirectoryW(buffer, MAX_PATH);
    ASSERT_GT(n, 0u);
    const fs::path windows(std::wstring(buffer, n));
    TempFolder dir;
    ScopedEnv planted_program_data(L"ProgramData", (dir.path() / "ProgramData").wstring());
    ScopedEnv planted_windir(L"WINDIR", (dir.path() / "Windows").wstring());
    ScopedEnv planted_system_root(L"SystemRoot", (dir.path() / "Windows").wstring());
    ScopedEnv planted_system_drive(L"SystemDrive", L"Z:");
    EXPECT_EQ(platform::program_data_folder(), std::optional<fs::path>(program_data));
    EXPECT_EQ(get_bindings_folder(), program_data / "Kelvaret");
    EXPECT_EQ(platform::windows_folder(), std::optional<fs::path>(windows));
    wchar_t system[MAX_PATH];
    const UINT m = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(m, 0u);
    EXPECT_EQ(platform::system_folder(), fs::path(std::wstring(system, m)));
    // Windows compares paths without regard to case (Wine: C:\windows\system32).
    EXPECT_EQ(_wcsicmp(platform::system_folder().c_str(), (windows / "System32").c_str()), 0);
    const auto root = platform::volume_path_name(windows);
    ASSERT_TRUE(root) << os_error_text(platform::get_last_error());
    EXPECT_EQ(*root, u16(windows.root_path()));
}

// The system's bindings folder (the Wine prefix's in CI). A test that makes it
// runs only where there is none yet, so that one in use is never touched, and
// removes what it made.
class SystemBindingsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = get_bindings_folder();
        if (GetFileAttributesW(folder_.c_str()) != INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << file_path_text(folder_) << " exists: a bindings folder in use is never touched";
        owned_ = true;
    }
    void TearDown() override {
        if (!owned_) return;
        // What this test moved aside, too.
        std::vector<fs::path> made = {folder_};
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder_.parent_path(), ec))
            if (e.path().filename().wstring().starts_with(L"Kelvaret.untrusted-")) made.push_back(e.path());
        for (const auto& path : made) {
            const DWORD attributes = GetFileAttributesW(path.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) continue;
            if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) RemoveDirectoryW(path.c_str());
            else fs::remove_all(path, ec);
        }
    }
    const fs::path& folder() const { return folder_; }

private:
    fs::path folder_;
    bool owned_ = false;
};

TEST_F(SystemBindingsFolder, IsMadeAndHoldsBindings) {
    // The save makes the folder, writes the temporary file through a handle of
    // its own entry and renames it while that handle is open.
    const Binding binding = sample_binding();
    ASSERT_TRUE(save_binding_file(binding)) << save_binding_file(binding).error().full();
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_FALSE(fs::exists(folder() / "00112233445566778899aabbccddeeff.json.tmp"));
    auto loaded = load_binding_file(folder() / "00112233445566778899aabbccddeeff.json");
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(*loaded, binding);
    delete_binding_file(binding.driveId);
    EXPECT_FALSE(fs::exists(folder() / "00112233445566778899aabbccddeeff.json"));
}

TEST_F(SystemBindingsFolder, IcaclsNarrowsTheBindingsFolder) {
    SKIP_UNDER_WINE("IcaclsNarrowsTheBindingsFolder");
    ASSERT_TRUE(ensure_bindings_folder());
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(folder().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 2);
    LocalFree(sd);
}

// Setting an owner needs the Administrators group enabled in the token.
bool elevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
    CloseHandle(token);
    return ok;
}

const std::vector<platform::AccessEntry> NARROWED = {
    {"S-1-5-32-544", true, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
    {"S-1-5-18", true, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
};

std::optional<platform::FileSecurity> security_of(const fs::path& path) {
    auto entry = open_for_inspection(path, false);
    if (!entry) return std::nullopt;
    return platform::get_security_info(entry->handle());
}

TEST(Files, OpenedThroughTheirOwnEntryReadWriteAndTellWhatTheyAre) {
    TempFolder dir;
    const fs::path file = dir.path() / "inside.json";
    {
        auto made = open_plain_file(file, GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_ALWAYS);
        ASSERT_TRUE(made) << made.error().full();
        EXPECT_FALSE(made->is_link());
        EXPECT_FALSE(made->is_folder());
        ASSERT_TRUE(write_all(*made, "twelve bytes", true));
    }
    auto read = open_plain_file(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(read->info().size, 12u);
    EXPECT_EQ(*read_to_end(*read), "twelve bytes");
    auto folder = open_for_inspection(dir.path(), true);
    ASSERT_TRUE(folder) << folder.error().full();
    EXPECT_TRUE(folder->is_folder());
    EXPECT_FALSE(folder->is_link());
    auto security = platform::get_security_info(folder->handle());
    ASSERT_TRUE(security) << os_error_text(platform::get_last_error());
    EXPECT_TRUE(security->owner.starts_with("S-1-")) << security->owner;
    auto missing = open_for_inspection(dir.path() / "missing", false);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_missing(missing.error())) << missing.error().full();
    // A folder is no plain file.
    EXPECT_FALSE(open_plain_file(dir.path(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
}

TEST(Files, MoveFileMovesAFolderWithItsFilesButNeverOntoAnother) {
    TempFolder dir;
    const fs::path folder = dir.path() / "Kelvaret";
    ASSERT_TRUE(platform::create_directories(folder));
    ASSERT_TRUE(platform::write_file_durable(folder / "planted.json", "{}"));
    ASSERT_TRUE(platform::move_file(folder, dir.path() / "Kelvaret.untrusted-1"));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(slurp(dir.path() / "Kelvaret.untrusted-1" / "planted.json"), "{}");
    ASSERT_TRUE(platform::create_directories(folder));
    EXPECT_FALSE(platform::move_file(folder, dir.path() / "Kelvaret.untrusted-1"));
    const std::uint32_t code = platform::get_last_error();
    EXPECT_TRUE(code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) << code;
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(FileSecurity, NewFolderHasTheOwnerAndListOfItsDescriptor) {
    TempFolder dir;
    const fs::path folder = dir.path() / "made";
    ASSERT_TRUE(platform::create_directory(folder, {"S-1-5-32-544", NARROWED})) << os_error_text(GetLastError());
    EXPECT_FALSE(platform::create_directory(folder, {"S-1-5-32-544", NARROWED}));
    EXPECT_EQ(platform::get_last_error(), ERROR_ALREADY_EXISTS);
    SKIP_UNDER_WINE("NewFolderHasTheOwnerAndListOfItsDescriptor");
    if (!elevated()) GTEST_SKIP() << "not elevated: Administrators cannot be made the owner";
    auto security = security_of(folder);
    ASSERT_TRUE(security) << os_error_text(platform::get_last_error());
    EXPECT_EQ(security->owner, "S-1-5-32-544");
    EXPECT_FALSE(security->null_dacl);
    EXPECT_EQ(security->dacl, NARROWED);
    ASSERT_TRUE(platform::write_file_durable(folder / "inside.json", "{}"));
    const std::vector<platform::AccessEntry> inherited = {{"S-1-5-32-544", true, FILE_ALL_ACCESS, INHERITED_ACE},
                                                          {"S-1-5-18", true, FILE_ALL_ACCESS, INHERITED_ACE}};
    EXPECT_EQ(security_of(folder / "inside.json")->dacl, inherited);
}

// Makes `link` a junction to `target`, as any user may: a mount-point
// reparse point set on an empty folder.
bool make_junction(const fs::path& link, const fs::path& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::wstring substitute = L"\\??\\" + target.wstring();
    const std::wstring print = target.wstring();
    const auto sub_bytes = USHORT(substitute.size() * 2), print_bytes = USHORT(print.size() * 2);
    const USHORT data_length = USHORT(8 + sub_bytes + 2 + print_bytes + 2);
    std::vector<std::uint8_t> buffer(8 + data_length, 0);
    auto put16 = [&](std::size_t at, USHORT v) { std::memcpy(buffer.data() + at, &v, 2); };
    const DWORD tag = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT
    std::memcpy(buffer.data(), &tag, 4);
    put16(4, data_length);
    put16(8, 0);
    put16(10, sub_bytes);
    put16(12, USHORT(sub_bytes + 2));
    put16(14, print_bytes);
    std::memcpy(buffer.data() + 16, substitute.data(), sub_bytes);
    std::memcpy(buffer.data() + 16 + sub_bytes + 2, print.data(), print_bytes);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, 0x900A4 /* FSCTL_SET_REPARSE_POINT */, buffer.data(), DWORD(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
    CloseHandle(h);
    return ok;
}

// The one folder moved aside beside `folder`, if any.
std::optional<fs::path> moved_aside(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder.parent_path()))
        if (e.path().filename().wstring().starts_with(L"Kelvaret.untrusted-")) return e.path();
    return std::nullopt;
}

TEST_F(SystemBindingsFolder, AJunctionIsMovedAsideItselfAndItsTargetLeftAlone) {
    TempFolder dir;
    const fs::path target = dir.path() / "target";
    const fs::path link = folder();
    ASSERT_TRUE(platform::create_directories(target));
    ASSERT_TRUE(platform::write_file_durable(target / "planted.json", "{}"));
    EXPECT_EQ(GetFileAttributesW(target.c_str()) & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
              DWORD(FILE_ATTRIBUTE_DIRECTORY));
    SKIP_UNDER_WINE("AJunctionIsMovedAsideItselfAndItsTargetLeftAlone");
    ASSERT_TRUE(make_junction(link, target)) << os_error_text(GetLastError());
    auto opened = open_for_inspection(link, false);
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_TRUE(opened->is_link());
    opened = open_for_inspection(target, false);  // closes the junction's handle

    EXPECT_EQ(check_bindings_folder().why, file_path_text(link) + " is a link or junction");
    ASSERT_TRUE(ensure_bindings_folder()) << ensure_bindings_folder().error().full();
    auto aside = moved_aside(link);
    ASSERT_TRUE(aside);
    EXPECT_NE(GetFileAttributesW(aside->c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(slurp(target / "planted.json"), "{}");
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
    EXPECT_EQ(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
}

TEST_F(SystemBindingsFolder, AFolderOpenToEveryoneIsMovedAside) {
    const fs::path folder = this->folder();
    const platform::AccessEntry everyone{"S-1-1-0", true, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE};
    ASSERT_TRUE(platform::create_directory(folder, {"S-1-5-32-544", {NARROWED[0], NARROWED[1], everyone}}));
    ASSERT_TRUE(platform::write_file_durable(folder / "planted.json", "{}"));
    EXPECT_EQ(check_bindings_folder().state, BindingsFolderState::OpenToOthers);
    SKIP_UNDER_WINE("AFolderOpenToEveryoneIsMovedAside");
    if (!elevated()) GTEST_SKIP() << "not elevated: Administrators cannot be made the owner";
    ASSERT_TRUE(ensure_bindings_folder()) << ensure_bindings_folder().error().full();
    auto aside = moved_aside(folder);
    ASSERT_TRUE(aside);
    EXPECT_EQ(slurp(*aside / "planted.json"), "{}");
    EXPECT_EQ(security_of(*aside)->dacl.size(), 3u);  // as it was
    EXPECT_EQ(security_of(folder)->dacl, NARROWED);
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(check_bindings_folder().state, BindingsFolderState::AdministratorsOnly);
}

// Several threads append to the log at once, each through its own handle,
// opened as the debug log opens it.
std::string append_concurrently(const fs::path& log, int threads, int lines, int& failed) {
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i) {
                auto file = open_plain_file(log, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
                if (!file || !write_all(*file, "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n", false))
                    ++failures;
            }
        });
    for (auto& w : workers) w.join();
    failed = failures.load();
    return slurp(log);
}

TEST(DebugLog, AppendsFromManyThreadsShareTheFile) {
    TempFolder dir;
    int failed = -1;
    const std::string text = append_concurrently(dir.path() / "opal-debug.log", 8, 50, failed);
    EXPECT_EQ(failed, 0);  // no sharing violation between the writers
    EXPECT_FALSE(text.empty());
}

TEST(DebugLog, ConcurrentAppendsKeepEveryLine) {
    SKIP_UNDER_WINE("ConcurrentAppendsKeepEveryLine");
    TempFolder dir;
    int failed = -1;
    const std::string text = append_concurrently(dir.path() / "opal-debug.log", 8, 50, failed);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8 * 50);
    EXPECT_NE(text.find("thread 7 line 49\n"), std::string::npos);
}

TEST(DebugLog, IsSharedWithReadersAndDeletable) {
    TempFolder dir;
    const fs::path log = dir.path() / "opal-debug.log";
    set_debug_log_path(log);
    append_debug_log("first");
    // A viewer holding the log open, sharing it as Notepad does.
    HANDLE viewer = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
    append_debug_log("second");
    CloseHandle(viewer);
    EXPECT_EQ(slurp(log), "first\nsecond\n");

    // Over the size limit the log starts again.
    ASSERT_TRUE(platform::write_file_durable(log, std::string(DEBUG_LOG_MAX_SIZE + 1, 'x')));
    append_debug_log("after the limit");
    EXPECT_EQ(slurp(log), "after the limit\n");
}

// ---- Processes --------------------------------------------------------------

platform::ProcessSpec cmd(std::u16string script) {
    platform::ProcessSpec launch;
    launch.application = u16(platform::system_folder() / "cmd.exe");
    launch.args = {u"/c", std::move(script)};
    return launch;
}

TEST(Processes, HiddenCommandCapturesBothOutputsAndTheExitCode) {
    auto ran = platform::run_process(cmd(u"echo out& >&2 echo err& exit 3"));
    ASSERT_TRUE(ran) << os_error_text(platform::get_last_error());
    EXPECT_EQ(ran->exit_code, 3u);
    EXPECT_EQ(ran->stdout_bytes, "out\r\n");
    EXPECT_EQ(ran->stderr_bytes, "err\r\n");
}

TEST(Processes, LargeOutputOnBothPipesDoesNotBlock) {
    // Far more than a pipe holds, on each of the two outputs.
    TempFolder dir;
    std::string big;
    for (int i = 1; i <= 30000; ++i) big += "line " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(platform::write_file_durable(dir.path() / "big.txt", big));
    const std::u16string file = u16(dir.path() / "big.txt");
    // cmd.exe does not read C-runtime quoting: a path without blanks.
    ASSERT_EQ(file.find(u' '), std::u16string::npos);
    auto ran = platform::run_process(cmd(u"type " + file + u"& >&2 type " + file));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 0u);
    EXPECT_EQ(ran->stdout_bytes, big);
    EXPECT_EQ(ran->stderr_bytes, big);
}

TEST(Processes, ScriptOnStandardInput) {
    platform::ProcessSpec launch;
    launch.application = u16(platform::system_folder() / "cmd.exe");
    launch.args = {u"/q"};
    launch.stdin_mode = platform::StdinMode::Pipe;
    launch.stdin_data = "echo fed\r\nexit\r\n";
    auto ran = platform::run_process(launch);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->input_written);
    EXPECT_EQ(ran->exit_code, 0u);
    EXPECT_NE(ran->stdout_bytes.find("fed\r\n"), std::string::npos) << ran->stdout_bytes;
}

TEST(Processes, DiscardedOutput) {
    platform::ProcessSpec launch = cmd(u"echo gone& exit 4");
    launch.output_mode = platform::OutputMode::Discard;
    auto ran = platform::run_process(launch);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 4u);
    EXPECT_TRUE(ran->stdout_bytes.empty());
}

TEST(Processes, ArgumentsReachTheProgramAsGiven) {
    // reg.exe echoes the value it stores; quoting keeps blanks and quotes.
    const std::u16string key = u"HKCU\\Software\\KelvaretWineTest";
    platform::ProcessSpec add;
    add.application = u16(platform::system_folder() / "reg.exe");
    add.args = {u"add", key, u"/v", u"Name", u"/t", u"REG_SZ", u"/d", u"two words \"quoted\" end\\", u"/f"};
    auto added = platform::run_process(add);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->exit_code, 0u) << added->stdout_bytes << added->stderr_bytes;
    HKEY h;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\KelvaretWineTest", 0, KEY_READ, &h), ERROR_SUCCESS);
    wchar_t value[256];
    DWORD size = sizeof value;
    ASSERT_EQ(RegQueryValueExW(h, L"Name", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size), ERROR_SUCCESS);
    RegCloseKey(h);
    EXPECT_EQ(std::wstring(value), L"two words \"quoted\" end\\");
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\KelvaretWineTest");
}

TEST(Processes, LaunchIsByFullPathOnly) {
    // A bare name is not looked up on PATH: the program runs elevated.
    platform::ProcessSpec bare = cmd(u"exit 0");
    bare.application = u"cmd.exe";
    SetCurrentDirectoryW(fs::temp_directory_path().c_str());
    EXPECT_FALSE(platform::run_process(bare));
    EXPECT_EQ(platform::get_last_error(), ERROR_FILE_NOT_FOUND);
    // The system tools are started from the system folder.
    CommandResult reg = run_hidden_command("reg", {"query", "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion",
                                                   "/v", "CurrentVersion"});
    EXPECT_TRUE(reg.success) << reg.output;
    EXPECT_NE(reg.output.find("CurrentVersion"), std::string::npos);
    CommandResult missing = run_hidden_command("no-such-tool", {});
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.output, os_error_text(ERROR_FILE_NOT_FOUND));
}

TEST(Processes, OutputIsDecodedFromTheOemCodePage) {
    // reg.exe writes the value it shows in the console's code page.
    const std::u16string key = u"HKCU\\Software\\KelvaretWineTest";
    auto reg = [](std::vector<std::u16string> args) {
        platform::ProcessSpec launch;
        launch.application = u16(platform::system_folder() / "reg.exe");
        launch.args = std::move(args);
        return platform::run_process(launch);
    };
    auto added = reg({u"add", key, u"/v", u"Name", u"/t", u"REG_SZ", u"/d", u"Donn\u00e9es \u00e0 l'\u00e9t\u00e9", u"/f"});
    ASSERT_TRUE(added);
    ASSERT_EQ(added->exit_code, 0u) << added->stdout_bytes << added->stderr_bytes;
    auto shown = reg({u"query", key, u"/v", u"Name"});
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\KelvaretWineTest");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->exit_code, 0u);
    EXPECT_NE(shown->stdout_bytes.find("Donn\u00e9es \u00e0 l'\u00e9t\u00e9"), std::string::npos) << shown->stdout_bytes;
    EXPECT_TRUE(is_valid_utf8(shown->stdout_bytes));
}

// A pipe of another task's child, inheritable while that task starts it,
// must not reach a child started meanwhile: its reader would wait for the
// wrong child.
TEST(Processes, ChildInheritsOnlyItsOwnHandles) {
    TempFolder dir;
    const fs::path script = dir.path() / "wait.cmd";
    ASSERT_TRUE(platform::write_file_durable(
        script, "@echo x>started\r\n:wait\r\n@if not exist release goto wait\r\n@echo x>ended\r\n"));
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE other_read = nullptr, other_write = nullptr;
    ASSERT_TRUE(CreatePipe(&other_read, &other_write, &inherit, 0));
    SetHandleInformation(other_read, HANDLE_FLAG_INHERIT, 0);

    SetCurrentDirectoryW(dir.path().c_str());
    std::optional<platform::ProcessResult> ran;
    std::thread task([&] { ran = platform::run_process(cmd(u16(script))); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(dir.path() / "started") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool started = fs::exists(dir.path() / "started");

    // With our end closed, the pipe breaks at once unless the child holds it.
    CloseHandle(other_write);
    bool broken = false;
    while (started && !broken && std::chrono::steady_clock::now() < deadline) {
        DWORD available = 0;
        broken = !PeekNamedPipe(other_read, nullptr, 0, nullptr, &available, nullptr) &&
                 GetLastError() == ERROR_BROKEN_PIPE;
        if (!broken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool child_still_running = !fs::exists(dir.path() / "ended");
    ASSERT_TRUE(platform::write_file_durable(dir.path() / "release", "x"));
    task.join();
    CloseHandle(other_read);
    SetCurrentDirectoryW(fs::temp_directory_path().c_str());

    ASSERT_TRUE(started) << "the child did not start";
    EXPECT_TRUE(broken) << "the child holds a pipe that is not its own";
    EXPECT_TRUE(child_still_running);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 0u);
    EXPECT_TRUE(fs::exists(dir.path() / "ended"));
}

TEST(Processes, DiskpartRescans) {
    SKIP_UNDER_WINE("DiskpartRescans");
    // As administrator: a rescan of a disk changes none of the drive list.
    ASSERT_TRUE(fs::exists(platform::system_folder() / "diskpart.exe"));
    auto mount_points = [] {
        std::vector<std::pair<std::uint32_t, std::vector<std::string>>> listed;
        for (const auto& drive : scan_drives()) listed.emplace_back(drive.number, drive.mount_points);
        return listed;
    };
    const auto before = mount_points();
    ASSERT_FALSE(before.empty()) << "no drive opens: run the tests as administrator";
    auto disk = open_physical_drive(before.front().first);
    ASSERT_TRUE(disk) << disk.error().full();
    const auto start = std::chrono::steady_clock::now();
    rescan_disk(**disk);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(2));
    EXPECT_EQ(mount_points(), before);
}

TEST(Processes, PowercfgListsPlans) {
    SKIP_UNDER_WINE("PowercfgListsPlans");
    CommandResult list = run_hidden_command("powercfg", {"/list"});
    EXPECT_TRUE(list.success) << list.output;
    EXPECT_NE(list.output.find("Power Scheme GUID"), std::string::npos);
}

// ---- Threads, clock ---------------------------------------------------------

TEST(Threads, DetachedWorkerRunsWithItsStackSize) {
    constexpr std::size_t STACK = 2 * 1024 * 1024;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    ULONG_PTR low = 0, high = 0;
    DWORD worker_id = 0;
    ASSERT_TRUE(platform::start_detached_thread(STACK, [&] {
        GetCurrentThreadStackLimits(&low, &high);
        std::lock_guard lock(m);
        worker_id = GetCurrentThreadId();
        done = true;
        cv.notify_one();
    }));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
    EXPECT_NE(worker_id, GetCurrentThreadId());
    EXPECT_GE(high - low, STACK);
}

TEST(Threads, ClockSleepsAndYields) {
    const auto start = platform::now();
    platform::sleep_for(std::chrono::milliseconds(20));
    platform::yield_thread();
    EXPECT_GE(platform::now() - start, std::chrono::milliseconds(20));
}

// ---- Random, time -----------------------------------------------------------

TEST(Random, BothSourcesFillTheBuffer) {
    for (auto source : {platform::gen_random, platform::rtl_gen_random}) {
        std::uint8_t a[32] = {}, b[32] = {};
        ASSERT_TRUE(source(a, sizeof a));
        ASSERT_TRUE(source(b, sizeof b));
        EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    }
}

TEST(LocalTime, MatchesTheSystemClock) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    auto t = platform::local_time_now();
    EXPECT_EQ(t.year, st.wYear);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
}

// ---- Clipboard --------------------------------------------------------------

// The window hands text to the clipboard through GLFW; another program reads
// it as Unicode text.
TEST(Clipboard, TextHandedToTheToolkitIsTheSystemsUnicodeText) {
    ASSERT_EQ(glfwInit(), GLFW_TRUE);
    const std::string key = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567 — ✔";
    glfwSetClipboardString(nullptr, key.c_str());
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(data, nullptr);
    const auto* text = static_cast<const char16_t*>(GlobalLock(data));
    std::u16string copied = text ? std::u16string(text) : std::u16string();
    GlobalUnlock(data);
    CloseClipboard();
    EXPECT_EQ(copied, utf8_to_utf16(key));
    const char* back = glfwGetClipboardString(nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), key);
    glfwTerminate();
}

// A recovery key goes to the clipboard with the formats that keep it out of
// clipboard history, cloud sync and clipboard monitors.
TEST(Clipboard, SecretCopyIsKeptOutOfHistoryAndCloud) {
    const std::string key = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567";
    ASSERT_EQ(platform::copy_secret_to_clipboard(key), std::optional<bool>(true));
    ASSERT_TRUE(OpenClipboard(nullptr));
    auto dword_of = [](const wchar_t* format) -> std::optional<DWORD> {
        HANDLE data = GetClipboardData(RegisterClipboardFormatW(format));
        if (!data || GlobalSize(data) < sizeof(DWORD)) return std::nullopt;
        DWORD value = 0;
        std::memcpy(&value, GlobalLock(data), sizeof value);
        GlobalUnlock(data);
        return value;
    };
    const bool excluded = IsClipboardFormatAvailable(RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing"));
    const auto history = dword_of(L"CanIncludeInClipboardHistory");
    const auto cloud = dword_of(L"CanUploadToCloudClipboard");
    HANDLE text = GetClipboardData(CF_UNICODETEXT);
    std::u16string copied;
    if (text) {
        copied = static_cast<const char16_t*>(GlobalLock(text));
        GlobalUnlock(text);
    }
    EmptyClipboard();
    CloseClipboard();
    EXPECT_EQ(copied, utf8_to_utf16(key));
    EXPECT_TRUE(excluded);
    EXPECT_EQ(history, std::optional<DWORD>(0));
    EXPECT_EQ(cloud, std::optional<DWORD>(0));
}

// Holds the clipboard open from a thread of its own, as another program does
// for a moment (a clipboard manager, a remote desktop).
class ClipboardHolder {
public:
    ClipboardHolder() : thread_([this] { hold(); }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return state_ != State::Starting; });
    }
    ~ClipboardHolder() {
        release();
        thread_.join();
    }
    bool holds() {
        std::lock_guard lock(mutex_);
        return state_ == State::Holding;
    }
    // Returns once the clipboard is closed again.
    void release() {
        std::unique_lock lock(mutex_);
        if (state_ == State::Holding) state_ = State::Releasing;
        changed_.notify_all();
        changed_.wait(lock, [this] { return state_ == State::Released || state_ == State::Failed; });
    }

private:
    enum class State { Starting, Holding, Releasing, Released, Failed };
    void hold() {
        HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        const bool opened = owner && OpenClipboard(owner);
        std::unique_lock lock(mutex_);
        state_ = opened ? State::Holding : State::Failed;
        changed_.notify_all();
        if (!opened) return;
        changed_.wait(lock, [this] { return state_ == State::Releasing; });
        CloseClipboard();
        DestroyWindow(owner);
        state_ = State::Released;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Starting;
    std::thread thread_;
};

// The platform clock, whose sleeps are counted; `on_sleep` runs at each.
class CountingClock final : public platform::Clock {
public:
    CountingClock() { platform::set_clock(this); }
    ~CountingClock() override { platform::set_clock(nullptr); }
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds d) override {
        sleeps.push_back(d);
        if (on_sleep) on_sleep();
    }
    void yield() override {}
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void()> on_sleep;
};

std::u16string clipboard_text() {
    std::u16string copied;
    if (!OpenClipboard(nullptr)) return copied;
    if (HANDLE text = GetClipboardData(CF_UNICODETEXT)) {
        copied = static_cast<const char16_t*>(GlobalLock(text));
        GlobalUnlock(text);
    }
    EmptyClipboard();
    CloseClipboard();
    return copied;
}

// OpenClipboard is tried again while another program holds the clipboard:
// ten tries, 20 ms apart, then the failure with the system's error.
TEST(Clipboard, HeldByAnotherProgramIsTriedAgainThenReported) {
    const std::string key = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567";
    CountingClock clock;
    {
        ClipboardHolder holder;
        ASSERT_TRUE(holder.holds());
        EXPECT_EQ(platform::copy_secret_to_clipboard(key), std::optional<bool>(false));
        EXPECT_EQ(platform::get_last_error(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>(9, std::chrono::milliseconds(20)));
    }
    // Let go after the first try: the second one copies.
    clock.sleeps.clear();
    ClipboardHolder holder;
    ASSERT_TRUE(holder.holds());
    clock.on_sleep = [&] { holder.release(); };
    EXPECT_EQ(platform::copy_secret_to_clipboard(key), std::optional<bool>(true));
    EXPECT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clipboard_text(), utf8_to_utf16(key));
}

// ---- Program, executable ----------------------------------------------------

TEST(Executable, PathIsThisProgram) {
    const fs::path exe = platform::executable_path();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.filename(), L"kelvaret_win32_tests.exe");
    EXPECT_TRUE(fs::is_regular_file(exe));
    const std::u16string line = platform::get_command_line();
    EXPECT_NE(line.find(u"kelvaret_win32_tests"), std::u16string::npos);
}

TEST(Executable, NoBootLoaderIsShippedBesideIt) {
    // The build puts no stand-in loader beside the Windows programs.
    auto loader = read_boot_loader();
    ASSERT_FALSE(loader);
    EXPECT_EQ(loader.error().full(), BOOT_LOADER_MISSING_TEXT);
}

// The loader runs before Windows: one in a folder that others can change,
// such as the user's own temporary folder, is not used.
TEST(BootLoader, ALoaderInAFolderOthersCanChangeIsRefused) {
    TempFolder dir;
    ASSERT_TRUE(platform::create_directories(dir.path() / "boot"));
    ASSERT_TRUE(platform::write_file_durable(dir.path() / "boot" / "BOOTX64.EFI", "MZ loader"));
    auto loader = read_boot_loader_beside(dir.path() / "Kelvaret.exe");
    ASSERT_FALSE(loader);
    EXPECT_EQ(loader.error().full(), fmt::format(fmt::runtime(BOOT_LOADER_UNSAFE_TEXT),
                                                 path_text(dir.path() / "boot" / "BOOTX64.EFI")));
}

TEST(BootLoader, ALoaderInAFolderOnlyAdministratorsControlIsUsed) {
    SKIP_UNDER_WINE("ALoaderInAFolderOnlyAdministratorsControlIsUsed");
    if (!elevated()) GTEST_SKIP() << "not elevated: Administrators cannot be made the owner";
    TempFolder dir;
    const fs::path program = dir.path() / "Kelvaret";
    ASSERT_TRUE(platform::create_directory(program, {"S-1-5-32-544", NARROWED}));
    ASSERT_TRUE(platform::create_directories(program / "boot"));
    ASSERT_TRUE(platform::write_file_durable(program / "boot" / "BOOTX64.EFI", "MZ loader"));
    auto loader = read_boot_loader_beside(program / "Kelvaret.exe");
    ASSERT_TRUE(loader) << loader.error().full();
    EXPECT_EQ(std::string(loader->bytes.begin(), loader->bytes.end()), "MZ loader");
}

TEST(Executable, EnvironmentVariablesAreRawUtf16) {
    ScopedEnv value(L"KELVARET_WINE_TEST", L"C:\\Donn\u00e9es \u2014 x");
    auto read = platform::get_environment_variable(u"KELVARET_WINE_TEST");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, u"C:\\Donn\u00e9es \u2014 x");
    EXPECT_FALSE(platform::get_environment_variable(u"KELVARET_NOT_SET_ANYWHERE"));
    ScopedEnv empty(L"KELVARET_WINE_EMPTY", L"");
    auto read_empty = platform::get_environment_variable(u"KELVARET_WINE_EMPTY");
    ASSERT_TRUE(read_empty);
    EXPECT_EQ(*read_empty, u"");
}

// ---- HID ----------------------------------------------------------------------

TEST(Hid, HidLayerStartsAndLists) {
    SKIP_UNDER_WINE("HidLayerStartsAndLists");
    auto devices = platform::hid_enumerate();
    ASSERT_TRUE(devices);
    for (const auto& d : *devices) EXPECT_FALSE(d.path.empty());
}

TEST(Hid, OpeningAMissingDeviceFails) {
    EXPECT_EQ(platform::hid_open_path("\\\\?\\hid#no_such_device#0#{4d1e55b2-f16f-11cf-88cb-001111000030}"),
              nullptr);
}

// ---- Volumes, drives --------------------------------------------------------

TEST(Volumes, EnumerationEndsCleanly) {
    char16_t name[260] = {};
    platform::Handle find = platform::find_first_volume(name, 260);
    if (!platform::handle_ok(find)) {
        // No volume at all: a clean failure with a set error.
        EXPECT_NE(platform::get_last_error(), ERROR_SUCCESS);
        return;
    }
    int count = 0;
    do {
        std::u16string listed(name);
        EXPECT_EQ(listed.rfind(u"\\\\?\\Volume{", 0), 0u);
        EXPECT_EQ(listed.back(), u'\\');
        char16_t paths[1024] = {};
        std::uint32_t returned = 0;
        if (!platform::get_volume_path_names(listed, paths, 1024, &returned)) {
            EXPECT_NE(platform::get_last_error(), ERROR_SUCCESS);
        }
        ++count;
        std::fill(std::begin(name), std::end(name), u'\0');
    } while (platform::find_next_volume(find, name, 260) && count < 64);
    EXPECT_EQ(platform::get_last_error(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(platform::find_volume_close(find));
}

TEST(Volumes, DiskVolumesOfAMissingDiskAreNone) {
    EXPECT_TRUE(list_disk_volumes(63).empty());
    EXPECT_TRUE(get_volume_disk_numbers("\\\\?\\Volume{00000000-0000-0000-0000-000000000000}").empty());
}

TEST(Drives, ScanListsOnlyWhatOpensAndNothingSupported) {
    // Wine opens no Opal drive: every listed drive has a reason.
    for (const auto& drive : scan_drives()) {
        EXPECT_LT(drive.number, 64u);
        EXPECT_EQ(drive.state.kind, DriveState::Kind::NoOpal) << drive.number;
    }
}

TEST(Drives, PassThroughReachesTheDrive) {
    SKIP_UNDER_WINE("PassThroughReachesTheDrive");
    // On Windows, as administrator: a drive that answered Level 0 discovery
    // in the scan answers it again, over the same pass-through.
    auto drives = scan_drives();
    ASSERT_FALSE(drives.empty()) << "no drive opens: run the tests as administrator";
    auto answering = std::find_if(drives.begin(), drives.end(), [](const DriveEntry& d) { return d.transport.has_value(); });
    if (answering == drives.end()) GTEST_SKIP() << "no drive of this computer answers Level 0 discovery";
    auto disk = open_physical_drive(answering->number);
    ASSERT_TRUE(disk) << disk.error().full();
    auto probe = probe_transport(**disk, answering->bus);
    ASSERT_TRUE(probe) << probe.error().full();
    EXPECT_EQ(probe->kind, *answering->transport);
    ASSERT_TRUE(answering->discovery);
    EXPECT_EQ(probe->discovery, *answering->discovery);
}

}  // namespace
}  // namespace kv
