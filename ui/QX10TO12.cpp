// The main module of the dialog program.
#include "ui/tmyapp.h"

#include <csignal>

int WinMain(owl::HINSTANCE hInstance, owl::HINSTANCE hPrevInstance, char* lpCmdLine, int nCmdShow) {
    // A full file must come back as an error, not end the program.
    std::signal(SIGXFSZ, SIG_IGN);
    tmyapp app(appname, hInstance, hPrevInstance, lpCmdLine, nCmdShow);
    app.Run();
    return app.Status;
}
