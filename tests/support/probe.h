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

// A window's place on the screen, with its frame.
struct trect {
    int x = 0, y = 0, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};
trect frame(owl::TWindowsObject* w);
trect frame(owl::HWND w);
// The part of the screen windows may take.
trect workarea();
// The window moved to (x, y) on the screen.
void moveto(owl::TWindowsObject* w, int x, int y);
// The modal box or dialog that is active now (nullptr: none).
owl::HWND activebox();
// Whether every text of the window shows whole in its place, wrapped as
// it is drawn.
bool textfits(owl::HWND box);
// The box pressed OK.
void endbox(owl::HWND box);
// The texts of a box's buttons, in their order on screen.
std::vector<std::string> boxbuttons(owl::HWND box);
// The button of a box with the text `text` clicked.
void pressbox(owl::HWND box, const std::string& text);
// A key pressed in a box: Enter (true) or Escape (false).
void keybox(owl::HWND box, bool enter);
// The box that asks where to save a file: what it suggests, and the path
// typed into it and Save pressed ("" presses Cancel).
std::string savesuggests(owl::HWND box);
void saveas(owl::HWND box, const std::string& path);
// The tooltip of a control.
std::string tooltip(owl::TWindowsObject* w);
// How many rows of pixels the control's text takes as it is drawn, from
// the first with ink to the last; and the height of a line of it.
int inkrows(owl::TWindowsObject* w, int& lineheight);
// Whether the control has the keyboard's focus.
bool hasfocus(owl::TWindowsObject* w);

#ifdef _WIN32
// What only the Win32 build's tests use (the Qt build's look at Qt itself).

// Modifiers held while a key is pressed.
enum : int { shift = 1, ctrl = 2, alt = 4 };
// The virtual key `vk` pressed and let go where the keyboard's focus is,
// with the modifiers `mods` held, taken as the program's message loop takes
// it (the dialog's keyboard, the keys the dialog asked for).
void key(int vk, int mods = 0);
// Every message posted to this thread so far handled, and all that they
// posted in turn: a marker posted last has come out of the queue, which is
// first in, first out.
void settle();
// The entry `index` of the list box `id` clicked with the modifiers `mods`
// (shift, ctrl) held.
void clickentry(owl::TDialog* d, int id, int index, int mods);
// The window made the active one, as a click on its caption does.
void activate(owl::TWindowsObject* w);
// The id of the control of `d` with the keyboard's focus (-1: none), the
// window made active again first if another program took the keyboard.
int focused(owl::TDialog* d);
// Files and folders dropped from Explorer on a window (an HDROP).
void drop(owl::TWindowsObject* w, const std::vector<std::string>& paths);
// The window's own text: a dialog's caption, a control's text.
std::string caption(owl::TWindowsObject* w);
// The text of the control `id` of a dialog.
std::string controltext(owl::TDialog* d, int id);
// The name of the user's locale, as the system gives it ("de-DE").
std::string userlocale();
// The name a screen reader is given for the control `id`: what
// IAccPropServices was told, read back through its IAccessible; empty when
// the system gives none.
std::string accname(owl::TDialog* d, int id);
// Whether a name given by IAccPropServices is read back through the
// control's IAccessible here (Wine's keeps none).
bool annotations();
// A control of a dialog as it is placed and drawn: its class, id and
// text, its place in the dialog's client area, and the room its text takes
// on one line at its font (an access key's '&' not counted).
struct tplaced {
    std::string cls;
    int id = 0;
    std::string text;
    int x = 0, y = 0, w = 0, h = 0;
    int need = 0, tall = 0;
    owl::HWND window = nullptr;
};
// The dialog's controls in the order they were made, and the size of its
// client area.
std::vector<tplaced> placed(owl::TDialog& d, int& w, int& h);
// The window made `dx` and `dy` larger by its frame, as a user drags it;
// its smallest size as dragging allows (cx, cy of the window).
void resize(owl::TWindowsObject* w, int dx, int dy);
void smallest(owl::TWindowsObject* w, int& cx, int& cy);
void windowsize(owl::TWindowsObject* w, int& cx, int& cy);
// Whether the user can drag the window's frame to another size.
bool sizable(owl::TWindowsObject* w);
// What a push button keeps free at each side of its text.
int buttonmargin();
#endif

} // namespace probe
