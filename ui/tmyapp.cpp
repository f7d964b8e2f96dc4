#include "ui/tmyapp.h"

#include "ui/tmaindialog.h"

void tmyapp::InitMainWindow() {
    // The command line is the folder or the catalog to open (the desktop
    // hands over one path).
    MainWindow = new tmaindialog(nullptr, "MAINDIALOG", lpCmdLine);
}
