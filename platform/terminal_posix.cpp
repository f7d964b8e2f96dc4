#include "platform/terminal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace terminal {

void holdstandardstreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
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

} // namespace terminal
