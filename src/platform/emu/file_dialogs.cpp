// The native file dialogs of the emulated computer: GTK 3's file chooser, run
// modally on the calling (window) thread. The emulated computer's folders
// (its drive letters) are the starting place and the shortcuts.
//
// Tests answer a dialog without a person: while the state folder holds the
// file "file-dialog-answers.txt", each dialog takes its first line instead of
// showing a chooser ("cancel", or a path; a relative path is taken inside the
// state folder). Every dialog is noted in "file-dialogs.log" there.
#include <gtk/gtk.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/emu/computer.hpp"
#include "platform/emu/gtk_support.hpp"
#include "platform/emu/tools/tool_support.hpp"
#include "platform/platform.hpp"

namespace kv::platform {

using emu::Computer;

namespace {

std::string narrow(std::u16string_view s) { return emu::tool_text::to_utf8(s); }

std::mutex& answers_mutex() {
    static auto* m = new std::mutex();
    return *m;
}

void note_dialog(const std::string& line) {
    std::ofstream(Computer::instance().state_folder() / "file-dialogs.log", std::ios::app) << line << "\n";
}

// nullopt: no answer is waiting; otherwise the answer (itself nullopt for "cancel").
std::optional<std::optional<std::filesystem::path>> take_answer() {
    std::lock_guard lock(answers_mutex());
    std::filesystem::path state = Computer::instance().state_folder();
    std::filesystem::path file = state / "file-dialog-answers.txt";
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    in.close();
    if (lines.empty()) return std::nullopt;
    std::string answer = lines.front();
    lines.erase(lines.begin());
    std::ofstream out(file, std::ios::trunc);
    for (const auto& line : lines) out << line << "\n";
    if (answer == "cancel") return std::optional<std::filesystem::path>();
    std::filesystem::path path(answer);
    if (path.is_relative()) path = state / path;
    return std::optional<std::filesystem::path>(path);
}

void finish(GtkWidget* dialog) {
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

std::optional<std::filesystem::path> run_chooser(GtkFileChooserAction action, const std::string& title,
                                                 const char* accept, const std::string& suggested_name,
                                                 const FileFilter* filter) {
    if (!emu::gtk_ready()) return std::nullopt;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), nullptr, action,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    std::filesystem::path state = Computer::instance().state_folder();
    gtk_file_chooser_set_current_folder(chooser, state.c_str());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(state, ec))
        if (entry.is_directory() && entry.path().filename().string().size() == 1)
            gtk_file_chooser_add_shortcut_folder(chooser, entry.path().c_str(), nullptr);
    if (filter) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, narrow(filter->name).c_str());
        gtk_file_filter_add_pattern(f, ("*." + narrow(filter->extension)).c_str());
        gtk_file_chooser_add_filter(chooser, f);
    }
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
    }
    std::optional<std::filesystem::path> result;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            result = std::filesystem::path(name);
            g_free(name);
        }
    }
    finish(dialog);
    return result;
}

}  // namespace

std::optional<std::filesystem::path> save_file_dialog(const std::u16string& suggested_name, const FileFilter& filter) {
    note_dialog("save\t" + narrow(suggested_name) + "\t" + narrow(filter.name) + "\t" + narrow(filter.extension));
    if (auto answer = take_answer()) return *answer;
    return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, "", "_Save", narrow(suggested_name), &filter);
}

std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter) {
    note_dialog("open\t" + narrow(filter.name) + "\t" + narrow(filter.extension));
    if (auto answer = take_answer()) return *answer;
    return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, "", "_Open", "", &filter);
}

std::optional<std::filesystem::path> pick_folder_dialog(const std::u16string& title) {
    note_dialog("folder\t" + narrow(title));
    if (auto answer = take_answer()) return *answer;
    return run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, narrow(title), "_Select", "", nullptr);
}

}  // namespace kv::platform
