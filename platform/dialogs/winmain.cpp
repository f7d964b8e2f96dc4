// The process entry point of a dialog program: answers --help and --version
// and refuses an unknown option (status 2) without opening a window, checks
// that a window can be opened at all, then calls the program's WinMain with
// its one argument, exactly as given. The toolkit reads nothing of it.
#include "platform/dialogs/dialogs.h"
#include "platform/text/i18n.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* progname = "qx10to12";
QtMessageHandler previous = nullptr;

void messages(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
    if (type == QtFatalMsg) {
        std::fprintf(
            stderr, "%s\n",
            i18n::fmt(_("%1: cannot open a window: %2"), progname, msg.toStdString()).c_str());
        std::_Exit(1);
    }
    if (previous)
        previous(type, ctx, msg);
}

// The command line read: -1 and the argument in `arg` to go on, otherwise
// the exit status (0 after --help or --version, 2 for a wrong one).
int readcmdline(int argc, char** argv, std::string& arg) {
    const owl::tcmdline& c = owl::programcmdline;
    QCommandLineParser p;
    p.setApplicationDescription(QString::fromUtf8(_(c.description)));
    const QCommandLineOption help({"h", "help"}, QString::fromUtf8(_("Show this help and exit.")));
    const QCommandLineOption version("version", QString::fromUtf8(_("Show the version and exit.")));
    p.addOption(help);
    p.addOption(version);
    std::vector<QCommandLineOption> flags;
    for (const owl::tcmdline::tcmdflag* f = c.flags; f && f->name; ++f) {
        flags.emplace_back(QString::fromUtf8(f->name), QString::fromUtf8(_(f->text)));
        p.addOption(flags.back());
    }
    p.addPositionalArgument(QString::fromUtf8(c.arg), QString::fromUtf8(_(c.argtext)),
                            "[" + QString::fromUtf8(c.arg) + "]");
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const QString usage = QString::fromStdString(i18n::fmt(_("Try '%1 --help'."), progname));
    if (!p.parse(args)) {
        std::fprintf(stderr, "%s: %s\n%s\n", progname, p.errorText().toLocal8Bit().constData(),
                     usage.toLocal8Bit().constData());
        return 2;
    }
    if (p.isSet(help)) {
        QString text = p.helpText();
        text.replace("<executable_name>", QString::fromLocal8Bit(progname));
        std::fputs(text.toLocal8Bit().constData(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (p.isSet(version)) {
        std::printf("%s %s\n", c.name, c.version);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::string flag;
    for (const QCommandLineOption& f : flags)
        if (p.isSet(f)) {
            if (!flag.empty()) {
                std::fprintf(stderr, "%s\n%s\n",
                             i18n::fmt(_("%1: --%2 or --%3, not both"), progname, flag,
                                       f.names()[0].toStdString())
                                 .c_str(),
                             usage.toLocal8Bit().constData());
                return 2;
            }
            flag = f.names()[0].toStdString();
        }
    if (!flag.empty()) {
        // Every argument, in its own bytes.
        owl::tcmdargs& a = owl::cmdargs();
        a.flag = flag;
        bool dashes = false;
        for (int i = 1; i < argc; ++i) {
            const std::string s = argv[i];
            if (!dashes && s == "--")
                dashes = true;
            else if (dashes || s != "--" + flag)
                a.args.push_back(s);
        }
        if (a.args.empty()) {
            std::fprintf(stderr, "%s\n%s\n",
                         i18n::fmt(_("%1: --%2 needs a %3"), progname, flag, c.arg).c_str(),
                         usage.toLocal8Bit().constData());
            return 2;
        }
        return -1;
    }
    if (p.positionalArguments().size() > 1) {
        std::fprintf(stderr, "%s\n%s\n",
                     i18n::fmt(_("%1: one %2 at most"), progname, c.arg).c_str(),
                     usage.toLocal8Bit().constData());
        return 2;
    }
    // The argument's own bytes, not their decoding: no option is left, so
    // it is the one that is not "--".
    bool dashes = false;
    for (int i = 1; i < argc; ++i) {
        if (!dashes && std::string(argv[i]) == "--")
            dashes = true;
        else
            arg = argv[i];
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    // The texts in the user's language from the first on, the help's too.
    std::setlocale(LC_ALL, "");
    i18n::setup(argc > 0 ? argv[0] : nullptr);
    if (argc > 0 && argv[0]) {
        std::string p = argv[0];
        auto slash = p.rfind('/');
        static std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
        progname = name.c_str();
    }
    std::string cmdline;
    if (const int status = readcmdline(argc, argv, cmdline); status >= 0)
        return status;
    previous = qInstallMessageHandler(messages);
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!platform || !*platform) && (!display || !*display) && (!wayland || !*wayland)) {
        std::fprintf(stderr, "%s\n",
                     i18n::fmt(_("%1: no display to open a window on (neither DISPLAY nor "
                                 "WAYLAND_DISPLAY is set); start it from a desktop session, or use "
                                 "qxtool to convert from the command line"),
                               progname)
                         .c_str());
        return 1;
    }
    static int instance;
    return WinMain(&instance, nullptr, cmdline.data(), owl::SW_SHOWNORMAL);
}
