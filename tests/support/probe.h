// What the dialog framework's tests do to its windows as a user would, and
// what they look at, through the toolkit underneath: one header, a source
// for each backend (probe_qt.cpp, probe_win32.cpp).
#pragma once

#include "platform/dialogs/dialogs.h"

namespace probe {

// The window is on screen.
bool visible(owl::TWindowsObject* w);
// Its close button in the caption bar pressed.
void closebox(owl::TWindowsObject* w);
// The button `id` of a dialog clicked with the mouse.
void click(owl::TDialog* d, int id);
// The entry `index` of the list box `id` clicked, then double-clicked.
void dblclick(owl::TDialog* d, int id, int index);

} // namespace probe
