#include "ui/tmyapp.h"

#include "ui/tmaindialog.h"

void tmyapp::InitMainWindow() {
    // The command line is the folder or the catalog to open (the desktop
    // hands over one path).
    // With --convert or --restore, the catalogs to convert or restore at
    // once (a file manager's menu hands over several).
    const owl::tcmdargs& a = owl::cmdargs();
    auto* d = new tmaindialog(nullptr, "MAINDIALOG", a.flag.empty() ? lpCmdLine : "");
    if (!a.flag.empty())
        d->startwith(a.args, a.flag == "restore");
    MainWindow = d;
}
