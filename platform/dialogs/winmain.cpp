// The process entry point of a dialog program: checks that a window can be
// opened at all, then calls the program's WinMain. The command line is handed
// on as text and never read by the toolkit.
#include "platform/dialogs/dialogs.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const char* progname = "qx10to12";
QtMessageHandler previous = nullptr;

void messages(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s: cannot open a window: %s\n", progname,
                     msg.toLocal8Bit().constData());
        std::_Exit(1);
    }
    if (previous)
        previous(type, ctx, msg);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 0 && argv[0]) {
        std::string p = argv[0];
        auto slash = p.rfind('/');
        static std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
        progname = name.c_str();
    }
    previous = qInstallMessageHandler(messages);
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!platform || !*platform) && (!display || !*display) && (!wayland || !*wayland)) {
        std::fprintf(stderr,
                     "%s: no display to open a window on (neither DISPLAY nor WAYLAND_DISPLAY "
                     "is set); start it from a desktop session, or use qxtool to convert from "
                     "the command line\n",
                     progname);
        return 1;
    }
    std::string cmdline;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            cmdline += ' ';
        cmdline += argv[i];
    }
    static int instance;
    return WinMain(&instance, nullptr, cmdline.data(), owl::SW_SHOWNORMAL);
}
