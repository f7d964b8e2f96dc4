/*
 * Answers the same calls through the console API and the C runtime, with nothing to do for closed
 * streams and every signal reported as catchable.
 */
#include "platform/terminal.h"

#include <csignal>
#include <io.h>
#include <windows.h>

namespace terminal {

void holdstandardstreams() {}

void showutf8() {
    ::SetConsoleOutputCP(CP_UTF8);
}

bool stderristerminal() {
    return ::_isatty(2) != 0;
}

size_t stderrcolumns() {
    CONSOLE_SCREEN_BUFFER_INFO ci;
    // Both edges are inclusive: Left 0 and Right 119 make 120 columns.
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &ci) &&
        ci.srWindow.Right > ci.srWindow.Left)
        return size_t(ci.srWindow.Right - ci.srWindow.Left + 1);
    return 0;
}

void onsignal(int sig, void (*handler)(int)) {
    std::signal(sig, handler);
}

bool catchable(int) {
    return true;
}

} // namespace terminal
