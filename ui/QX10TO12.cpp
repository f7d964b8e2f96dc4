// The main module of the dialog program.
#include "platform/text/i18n.h"
#include "ui/tmyapp.h"

#include <csignal>

namespace {
// What a file manager's menu starts it with
// (resources/org.quorvantelix.qx10to12.servicemenu.desktop).
const owl::tcmdline::tcmdflag flags[] = {
    {"convert",
     N_("Convert the catalogs PATH... (in one folder) as Convert does for a selection.")},
    {"restore", N_("Restore the converted catalogs PATH... (in one folder) from their backups.")},
    {nullptr, nullptr}};
} // namespace

const owl::tcmdline owl::programcmdline = {
    "qx10to12",
    QX_VERSION,
    N_("Converts Quorvantelix catalogs from format 1.0 to 1.2 in a dialog, keeping each old file "
       "as "
       "NAME.BAK."),
    "PATH",
    N_("A folder to open the dialog in, or a 1.0 catalog to open its folder with it selected."),
    flags};

int WinMain(owl::HINSTANCE hInstance, owl::HINSTANCE hPrevInstance, char* lpCmdLine, int nCmdShow) {
#ifdef SIGXFSZ
    // A full file must come back as an error, not end the program.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    tmyapp app(_(appname), hInstance, hPrevInstance, lpCmdLine, nCmdShow);
    app.Run();
    return app.Status;
}
