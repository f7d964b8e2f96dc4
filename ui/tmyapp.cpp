#include "ui/tmyapp.h"

#include "ui/tmaindialog.h"

void tmyapp::InitMainWindow() {
    MainWindow = new tmaindialog(nullptr, "MAINDIALOG");
}
