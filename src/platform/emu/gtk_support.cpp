#include "platform/emu/gtk_support.hpp"

#include <gtk/gtk.h>

namespace kv::emu {

bool gtk_ready() {
    static bool ready = [] {
        // The dialogs' settings stay inside this run, not in the user's desktop settings.
        g_setenv("GSETTINGS_BACKEND", "memory", FALSE);
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

bool show_message_dialog(const std::string& caption, const std::string& text, bool error) {
    if (!gtk_ready()) return false;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

}  // namespace kv::emu
