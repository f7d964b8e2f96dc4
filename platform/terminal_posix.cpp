/*
 * Asks the kernel about descriptors 0 to 2 and installs signal handlers through plain POSIX calls.
 * It keeps no state of its own, so holding the streams must come before the program opens other
 * files.
 */
#include "platform/terminal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace terminal {

void holdstandardstreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means the number is free; an open stream is left untouched.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number is returned, so with only 1 closed this yields 1 itself.
        const int h = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (h >= 0 && h != fd) {
            ::dup2(h, fd); // close-on-exec is not copied: held for children too
            ::close(h);
        } else if (h == fd) {
            ::fcntl(fd, F_SETFD, 0);
        }
    }
}

void showutf8() {}

bool stderristerminal() {
    return ::isatty(2) != 0;
}

size_t stderrcolumns() {
    struct winsize ws;
    if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 0;
}

void onsignal(int sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

bool catchable(int sig) {
    struct sigaction was;
    return ::sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN;
}

} // namespace terminal
