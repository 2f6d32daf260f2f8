// The native file dialogs on Windows: the common item dialogs, modal on the
// calling (window) thread and owned by its window.
#include "platform/platform.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <string>

namespace kv::platform {

namespace {

const wchar_t* w(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

template <typename T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// COM for the calling thread, for as long as the dialog is open.
struct ComScope {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ~ComScope() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
    // S_FALSE (already initialised) and RPC_E_CHANGED_MODE still allow the dialog.
    bool usable() const { return SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE; }
};

std::optional<std::filesystem::path> result_path(IFileDialog* dialog) {
    ComPtr<IShellItem> item;
    if (FAILED(dialog->GetResult(item.out())) || !item) return std::nullopt;
    PWSTR name = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || !name) return std::nullopt;
    std::filesystem::path path{std::wstring(name)};
    CoTaskMemFree(name);
    return path;
}

void set_filter(IFileDialog* dialog, const FileFilter& filter, std::u16string& pattern) {
    pattern = u"*." + filter.extension;
    COMDLG_FILTERSPEC file_type{w(filter.name), w(pattern)};
    dialog->SetFileTypes(1, &file_type);
    dialog->SetFileTypeIndex(1);
    dialog->SetDefaultExtension(w(filter.extension));
}

// The program's window: the calling thread's visible top-level window that
// no other window owns. Owned by it, the dialog stays in front of it and the
// window takes no clicks while the dialog is open.
HWND owner_window() {
    HWND found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM p) -> BOOL {
            if (!IsWindowVisible(hwnd) || GetWindow(hwnd, GW_OWNER)) return TRUE;
            *reinterpret_cast<HWND*>(p) = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

std::optional<std::filesystem::path> show(IFileDialog* dialog) {
    if (FAILED(dialog->Show(owner_window()))) return std::nullopt;  // cancelled or failed
    return result_path(dialog);
}

}  // namespace

std::optional<std::filesystem::path> save_file_dialog(const std::u16string& suggested_name, const FileFilter& filter) {
    ComScope com;
    if (!com.usable()) return std::nullopt;
    ComPtr<IFileSaveDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.out()))))
        return std::nullopt;
    std::u16string pattern;
    set_filter(dialog.p, filter, pattern);
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM);
    dialog->SetFileName(w(suggested_name));
    return show(dialog.p);
}

std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter) {
    ComScope com;
    if (!com.usable()) return std::nullopt;
    ComPtr<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.out()))))
        return std::nullopt;
    std::u16string pattern;
    set_filter(dialog.p, filter, pattern);
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_FILEMUSTEXIST | FOS_FORCEFILESYSTEM);
    return show(dialog.p);
}

std::optional<std::filesystem::path> pick_folder_dialog(const std::u16string& title) {
    ComScope com;
    if (!com.usable()) return std::nullopt;
    ComPtr<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.out()))))
        return std::nullopt;
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dialog->SetTitle(w(title));
    return show(dialog.p);
}

}  // namespace kv::platform
