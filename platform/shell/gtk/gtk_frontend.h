// The window front: a GTK 3 window holding a WebKitGTK view of the UI.
#pragma once

#include <memory>

#include "platform/shell/frontend.h"

namespace corvanta::shell {

// run() must be called on the main thread (the thread that starts GTK). Links that would
// open a new window go to the system browser. Dialogs and message boxes may be asked for
// from any thread: they are shown on the main thread and the caller waits for the answer;
// a message box closed without a button answers "". In the program, null only when the
// window module cannot be loaded (os::gui_init() is then false).
std::unique_ptr<Frontend> make_gtk_frontend();

}  // namespace corvanta::shell
