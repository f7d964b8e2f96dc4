// What each backend of the dialog framework (dialogs_qt.cpp,
// dialogs_win32.cpp) gives the parts that are the same over all of them
// (framework.cpp, worker.cpp), and what those parts share with it.
#pragma once

#include "platform/dialogs/dialogs.h"

#include <functional>
#include <string>

namespace owl::impl {

// ---- shared by every backend (framework.cpp) ----

// The application object while it lives; the test hook for modal dialogs.
extern TApplication* theapp;
extern std::function<int(TDialog&)> exechook;
// Depth of handlers running (TDialog::dispatch): what is closed meanwhile
// is freed when the outermost one returns.
extern int dispatching;

// The kinds of template control, by their window class.
enum class ctlkind { list, text, button, shade, gauge, unknown };
ctlkind kindof(const char* cls);

// "." and ".." lead a sorted list, in that order, whatever the collation
// does with the names that begin with a sign: 0, 1, and 2 for any other.
int leadrank(const std::string& raw);

// The framework's own words for the boxes it makes of its own, for
// owltext(): an OK button, and the filter of every file in a save box.
extern const char* const oktext;
extern const char* const allfilestext;

// ---- given by each backend ----

// Has f run on the dialogs' thread, in the order posted; false when there
// is no dialogs' thread to run it (f is then dropped).
bool toui(std::function<void()> f);

// The framework's own text `source` (context "owl") in the program's
// language; with `arg` in the place of its "%1".
std::string owltext(const char* source);
std::string owltext(const char* source, const std::string& arg);

// The error box and the information box (with `details` to read on
// request, "" none), over the main window.
void errorbox(const std::string& caption, const std::string& text);
void infobox(const std::string& caption, const std::string& text, const std::string& details);
// The information box with a second button beside OK: true when that one
// was pressed.
bool offerbox(const std::string& caption, const std::string& text, const std::string& action);
// The box that asks where to save a file: the path, or "" (cancelled).
std::string savebox(const std::string& title, const std::string& suggested,
                    const std::string& kind);

// Where the focus is now, as a function that gives it back there once a
// modal dialog or box has ended.
std::function<void()> keepfocus();

// A dialog's window made from its template (false: it cannot be).
bool build(TDialog& d, const dlgtemplate* t);
// Runs a modal dialog whose create() has succeeded until it has ended (its
// Result set); the window may be left for TDialog::destroy.
void runmodal(TDialog& d);
// Ends a modal dialog with `retval` (its Result is set already).
void enddialog(TDialog& d, int retval);

// The application object's start and end in the toolkit; the main window
// made, before it is shown; the message loop, until the main window
// closes; its end asked for.
void appstarted(TApplication& app);
void appended();
void mainmade(TWindowsObject& w);
int messageloop();
void quit();

} // namespace owl::impl
