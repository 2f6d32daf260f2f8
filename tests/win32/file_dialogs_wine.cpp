// The common item dialogs of the Windows backend, answered by a helper thread
// the way a person answers them: it reads the dialog, types a path into its
// file name field and presses a button.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

#include <windows.h>

namespace kv {
namespace {

namespace fs = std::filesystem;

std::wstring text_of(HWND hwnd) {
    std::wstring text(std::size_t(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    text.resize(std::size_t(GetWindowTextW(hwnd, text.data(), int(text.size()))));
    return text;
}

std::wstring class_of(HWND hwnd) {
    wchar_t name[256];
    return std::wstring(name, std::size_t(GetClassNameW(hwnd, name, 256)));
}

std::vector<HWND> children_of(HWND dialog) {
    std::vector<HWND> children;
    EnumChildWindows(
        dialog,
        [](HWND child, LPARAM p) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(p)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&children));
    return children;
}

// What the helper saw in the dialog.
struct Seen {
    std::wstring title;
    std::wstring file_name;   // the file name field when the dialog opened
    std::wstring file_types;  // the shown filter
    HWND owner = nullptr;     // the window that owns the dialog
    bool owner_enabled = true;
};

// Answers the next dialog of this process: types `path` into its file name
// field and presses the default button, or presses Cancel when `path` is
// empty.
class Answerer {
public:
    explicit Answerer(std::wstring path)
        : thread_([this, path = std::move(path)] {
              HWND dialog = nullptr;
              for (int i = 0; i < 300 && !dialog; ++i, Sleep(100)) dialog = find_dialog();
              if (!dialog) return;
              seen_.title = text_of(dialog);
              seen_.owner = GetAncestor(dialog, GA_ROOTOWNER);
              if (seen_.owner == dialog) seen_.owner = nullptr;
              if (seen_.owner) seen_.owner_enabled = IsWindowEnabled(seen_.owner) != FALSE;
              HWND name_field = nullptr;
              for (HWND child : children_of(dialog)) {
                  const std::wstring kind = class_of(child);
                  if (kind == L"Edit" && !name_field && IsWindowVisible(child)) name_field = child;
                  if (kind == L"ComboBox" && seen_.file_types.empty()) seen_.file_types = text_of(child);
              }
              if (name_field) seen_.file_name = text_of(name_field);
              if (path.empty()) {
                  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
              } else if (name_field) {
                  SendMessageW(name_field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
                  SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
              }
              answered_ = true;
          }) {}
    ~Answerer() {
        if (thread_.joinable()) thread_.join();
    }
    const Seen& seen() {
        thread_.join();
        return seen_;
    }
    bool answered() const { return answered_; }

private:
    static HWND find_dialog() {
        HWND found = nullptr;
        EnumWindows(
            [](HWND hwnd, LPARAM p) -> BOOL {
                DWORD pid = 0;
                GetWindowThreadProcessId(hwnd, &pid);
                if (pid == GetCurrentProcessId() && IsWindowVisible(hwnd) && class_of(hwnd) == L"#32770") {
                    *reinterpret_cast<HWND*>(p) = hwnd;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&found));
        return found;
    }

    Seen seen_;
    std::atomic<bool> answered_{false};
    std::thread thread_;
};

class TempFolder {
public:
    TempFolder() {
        path_ = fs::temp_directory_path() / ("kelvaret-dialogs-" + std::to_string(GetCurrentProcessId()));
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

const platform::FileFilter BINDING_FILTER{u"Kelvaret binding", u"json"};

TEST(FileDialogs, SaveShowsTheSuggestedNameAndReturnsTheChosenPath) {
    TempFolder dir;
    const fs::path chosen = dir.path() / "Kelvaret-Disk-1-export.json";
    Answerer answer(chosen.wstring());
    auto path = platform::save_file_dialog(u"Kelvaret-Example_SSD-20260101.json", BINDING_FILTER);
    const Seen& seen = answer.seen();
    EXPECT_EQ(seen.file_name, L"Kelvaret-Example_SSD-20260101.json");
    EXPECT_NE(seen.file_types.find(L"Kelvaret binding"), std::wstring::npos) << std::string(seen.file_types.begin(), seen.file_types.end());
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path), chosen);
}

TEST(FileDialogs, SaveAddsTheFiltersExtension) {
    TempFolder dir;
    Answerer answer((dir.path() / "without-extension").wstring());
    auto path = platform::save_file_dialog(u"x.json", BINDING_FILTER);
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path), dir.path() / "without-extension.json");
}

TEST(FileDialogs, OpenReturnsAnExistingFile) {
    TempFolder dir;
    const fs::path file = dir.path() / "binding.json";
    ASSERT_TRUE(platform::write_file_durable(file, "{}"));
    Answerer answer(file.wstring());
    auto path = platform::open_file_dialog(BINDING_FILTER);
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path), file);
}

TEST(FileDialogs, FolderPickerHasItsTitleAndReturnsTheFolder) {
    TempFolder dir;
    Answerer answer(dir.path().wstring());
    auto path = platform::pick_folder_dialog(u"Choose the USB stick (FAT32) for Kelvaret Boot");
    EXPECT_EQ(answer.seen().title, L"Choose the USB stick (FAT32) for Kelvaret Boot");
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path), dir.path());
}

// The program's window owns the dialog: it stays in front of the window,
// which takes no clicks meanwhile.
TEST(FileDialogs, AreOwnedByTheCallingThreadsWindow) {
    HWND window = CreateWindowExW(0, L"STATIC", L"Kelvaret dialog owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400,
                                  300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    for (int which = 0; which < 3; ++which) {
        Answerer answer(L"");
        if (which == 0) platform::save_file_dialog(u"x.json", BINDING_FILTER);
        if (which == 1) platform::open_file_dialog(BINDING_FILTER);
        if (which == 2) platform::pick_folder_dialog(u"Pick");
        const Seen& seen = answer.seen();
        EXPECT_EQ(seen.owner, window) << which;
        EXPECT_FALSE(seen.owner_enabled) << which;
        EXPECT_TRUE(IsWindowEnabled(window)) << which;  // again after the dialog
    }
    DestroyWindow(window);
}

TEST(FileDialogs, CancelReturnsNothing) {
    for (int which = 0; which < 3; ++which) {
        Answerer answer(L"");
        std::optional<fs::path> path;
        if (which == 0) path = platform::save_file_dialog(u"x.json", BINDING_FILTER);
        if (which == 1) path = platform::open_file_dialog(BINDING_FILTER);
        if (which == 2) path = platform::pick_folder_dialog(u"Pick");
        answer.seen();
        EXPECT_TRUE(answer.answered()) << which;
        EXPECT_FALSE(path) << which;
    }
}

}  // namespace
}  // namespace kv
