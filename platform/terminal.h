// The standard streams, the terminal behind them and the signals it sends
// (an interrupt, a hangup, a closed pipe): the few system calls qxtool
// makes on them, over POSIX (terminal_posix.cpp) and over Win32
// (terminal_win32.cpp).
#pragma once

#include <cstddef>

namespace terminal {

// A standard stream (0, 1, 2) that the caller closed (>&-) gets /dev/null
// opened for reading in its place: a write to it still fails, as it would
// have, and no file the program opens can take its number and so receive
// the text meant for the terminal. Nothing on Windows.
void holdstandardstreams();

// Names are UTF-8 (on Windows the manifest makes the command line so):
// the console is told to show them as such. Nothing elsewhere, where the
// terminal takes the locale's characters.
void showutf8();

// Whether stderr is a terminal (or a console).
bool stderristerminal();

// The width in columns of the terminal behind stderr, as it says; 0 when
// it says none (no terminal).
size_t stderrcolumns();

// Has `handler` called on the signal `sig`, a system call it breaks into
// restarted where the system can. (On Windows, Ctrl+C and Ctrl+Break come
// as SIGINT and SIGBREAK, on a thread of their own.)
void onsignal(int sig, void (*handler)(int));

// Whether `sig` may be caught: the caller did not leave it ignored (as
// nohup leaves SIGHUP), as far as the system says. Always on Windows.
bool catchable(int sig);

} // namespace terminal
