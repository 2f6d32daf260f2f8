// A helper for the tests of kelvaret.exe under Wine (tools/windows/wine-tests.sh):
// it reads another program's top-level window, the way a person looks at it.
//   kelvaret_probe box CAPTION      the message box's texts and its buttons
//   kelvaret_probe window TITLE     the window's title and inner size
//   kelvaret_probe close TITLE      asks the window to close (its close button)
// Lines go to standard output as UTF-8; the exit code is 0 when the window
// was found within 30 seconds.
#include <windows.h>

#include <cstdio>
#include <io.h>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring window_text(HWND hwnd) {
    std::wstring text(std::size_t(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    text.resize(std::size_t(GetWindowTextW(hwnd, text.data(), int(text.size()))));
    return text;
}

std::wstring class_name(HWND hwnd) {
    wchar_t name[256];
    return std::wstring(name, std::size_t(GetClassNameW(hwnd, name, 256)));
}

void line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Waits for a visible top-level window with exactly this title.
HWND wait_for(const std::wstring& title) {
    for (int i = 0; i < 300; ++i) {
        struct Search {
            const std::wstring* title;
            HWND found;
        } search{&title, nullptr};
        EnumWindows(
            [](HWND hwnd, LPARAM p) -> BOOL {
                auto* s = reinterpret_cast<Search*>(p);
                if (IsWindowVisible(hwnd) && window_text(hwnd) == *s->title) {
                    s->found = hwnd;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        if (search.found) return search.found;
        Sleep(100);
    }
    return nullptr;
}

int probe_box(HWND box) {
    std::vector<HWND> children;
    EnumChildWindows(
        box,
        [](HWND child, LPARAM p) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(p)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&children));
    for (HWND child : children) {
        const std::wstring kind = class_name(child);
        const std::wstring text = window_text(child);
        if (_wcsicmp(kind.c_str(), L"Static") == 0 && !text.empty()) {
            // One text line per line of the box's text.
            std::string all = utf8(text);
            std::size_t start = 0;
            for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
                line("text: " + all.substr(start, nl - start - (nl > start && all[nl - 1] == '\r' ? 1 : 0)));
            line("text: " + all.substr(start));
        } else if (_wcsicmp(kind.c_str(), L"Button") == 0) {
            RECT r;
            GetWindowRect(child, &r);
            line("button: " + std::to_string((r.left + r.right) / 2) + " " + std::to_string((r.top + r.bottom) / 2) +
                 " " + utf8(text));
        }
    }
    return 0;
}

int probe_window(HWND window) {
    line("title: " + utf8(window_text(window)));
    RECT client;
    GetClientRect(window, &client);
    line("client: " + std::to_string(client.right - client.left) + " " + std::to_string(client.bottom - client.top));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc != 3) {
        std::fputs("usage: kelvaret_probe box|window|close TITLE\n", stderr);
        return 2;
    }
    const std::wstring command = argv[1];
    HWND hwnd = wait_for(argv[2]);
    if (!hwnd) {
        line("not found: " + utf8(argv[2]));
        return 1;
    }
    if (command == L"box") return probe_box(hwnd);
    if (command == L"window") return probe_window(hwnd);
    if (command == L"close") return PostMessageW(hwnd, WM_CLOSE, 0, 0) ? 0 : 1;
    return 2;
}
