// The process entry point of a dialog program on Windows: answers --help
// and --version and refuses an unknown option (status 2) without opening a
// window, then calls the program's WinMain with its one argument in UTF-8.
//
// The program is a GUI one: what it prints goes to its standard output
// where that was given (a pipe, a file), else to the console of the
// command prompt it was started from, if any.
#include "platform/dialogs/dialogs.h"

// <windows.h> declares the system's WinMain, which the framework's takes
// the place of.
#define WinMain qxsystemwinmain
#include <windows.h>
#undef WinMain

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n - 1 : 0), '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

// Text to a standard handle: as it is to a file or a pipe, as wide
// characters to a console.
void say(DWORD which, const std::string& text) {
    HANDLE h = GetStdHandle(which);
    if (!h || h == INVALID_HANDLE_VALUE || GetFileType(h) == FILE_TYPE_UNKNOWN) {
        if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED)
            return;
        h = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return;
    }
    DWORD mode, done;
    if (GetConsoleMode(h, &mode)) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
        std::wstring w(size_t(n), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), w.data(), n);
        WriteConsoleW(h, w.data(), DWORD(w.size()), &done, nullptr);
        return;
    }
    WriteFile(h, text.data(), DWORD(text.size()), &done, nullptr);
}

// The command line read: -1 and the argument in `arg` to go on, otherwise
// the exit status (0 after --help or --version, 2 for a wrong one).
int readcmdline(const std::vector<std::string>& args, std::string& arg) {
    const owl::tcmdline& c = owl::programcmdline;
    const std::string usage = std::string("Try '") + c.name + " --help'.\n";
    std::vector<std::string> positional;
    bool dashes = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (dashes || a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
        } else if (a == "--") {
            dashes = true;
        } else if (a == "-h" || a == "--help" || a == "/?") {
            const std::string argname = c.arg;
            const std::string pad(argname.size() < 14 ? 14 - argname.size() : 2, ' ');
            say(STD_OUTPUT_HANDLE,
                std::string("Usage: ") + c.name + " [options] [" + c.arg + "]\n" + c.description +
                    "\n\nOptions:\n  -h, --help      Show this help and exit.\n"
                    "  --version       Show the version and exit.\n\nArguments:\n  " +
                    argname + pad + c.argtext + "\n");
            return 0;
        } else if (a == "--version") {
            say(STD_OUTPUT_HANDLE, std::string(c.name) + " " + c.version + "\n");
            return 0;
        } else {
            say(STD_ERROR_HANDLE, std::string(c.name) + ": Unknown option '" +
                                      a.substr(a.find_first_not_of('-')) + "'.\n" + usage);
            return 2;
        }
    }
    if (positional.size() > 1) {
        say(STD_ERROR_HANDLE, std::string(c.name) + ": one " + c.arg + " at most\n" + usage);
        return 2;
    }
    if (!positional.empty())
        arg = positional.front();
    return -1;
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; argv && i < argc; ++i)
        args.push_back(utf8(argv[i]));
    LocalFree(argv);
    std::string cmdline;
    if (const int status = readcmdline(args, cmdline); status >= 0)
        return status;
    // Each monitor's own scale, where the manifest did not say so already.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    static int instance;
    return WinMain(&instance, nullptr, cmdline.data(), SW_SHOWNORMAL);
}
