#pragma once
// The in-program path dialog: where the system has no file dialogs of its own, the question
// of a file or folder dialog is shown over the view and the user types or pastes the path.
#include "platform/file_dialogs.hpp"

namespace kestrum {

// The text under the title: what kind of path is asked, with the filter of a file dialog.
std::string path_dialog_hint(const platform::PathQuestion& question);

// Draws the open question as a modal window with the path field, OK and Cancel; Enter in the
// field is OK, Escape Cancel. The answer stays in `dialog` for the asker to take in this
// frame; one left untaken from the frame before closes the dialog first.
void path_dialog_ui(platform::PathDialog& dialog, int escape_presses);

}  // namespace kestrum
