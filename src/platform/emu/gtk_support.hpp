// GTK 3 on the emulated computer's display: the native dialogs of its file
// choosers and message boxes.
#pragma once

#include <string>

namespace kv::emu {

// Whether GTK has started on a display (tried once).
bool gtk_ready();

// GTK's message dialog with an OK button, modal on the calling thread; false
// when no display opens.
bool show_message_dialog(const std::string& caption, const std::string& text, bool error);

}  // namespace kv::emu
