// What the dialog framework's tests do to its windows as a user would, and
// what they look at, through the toolkit underneath: one header, a source
// for each backend (probe_qt.cpp, probe_win32.cpp).
#pragma once

#include "platform/dialogs/dialogs.h"

#include <functional>
#include <string>
#include <vector>

namespace probe {

// The window is on screen.
bool visible(owl::TWindowsObject* w);
// Its close button in the caption bar pressed.
void closebox(owl::TWindowsObject* w);
// The button `id` of a dialog clicked with the mouse.
void click(owl::TDialog* d, int id);
// The entry `index` of the list box `id` clicked, then double-clicked.
void dblclick(owl::TDialog* d, int id, int index);
// The entry `index` of the list box `id` clicked once.
void clickentry(owl::TDialog* d, int id, int index);
// Events handled until `done` says so, for `ms` milliseconds at most; what
// `done` said last.
bool waitfor(const std::function<bool()>& done, int ms);
// The texts of a dialog's static texts, in the order they were made.
std::vector<std::string> texts(owl::TDialog& d);
// The whole text of a static text (what a screen reader reads).
std::string text(owl::TWindowsObject* w);

} // namespace probe
