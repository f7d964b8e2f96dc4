// Runs a program of the project in a directory, keeping what it says.
#pragma once

#include "support/tempdir.h"

#include <cstdlib>
#include <string>
#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace testcat {

struct tcommandresult {
    int status;
    std::string out, err;
};

// `cmd` with its arguments already quoted (quoted()), run by the shell in
// `dir`: sh on Linux, cmd.exe on Windows.
#ifdef _WIN32
inline std::string quoted(const std::string& arg) {
    return "\"" + arg + "\"";
}
inline tcommandresult runin(const std::string& dir, const std::string& cmd) {
    ttempdir o;
    // cmd.exe takes the line whole when it begins and ends with a quote.
    const std::string line = "\"cd /d \"" + dir + "\" && " + cmd + " 2>\"" + o.path("err") +
                             "\" >\"" + o.path("out") + "\"\"";
    const int st = std::system(line.c_str());
    // Text there ends its lines with CR LF: read as one line end.
    auto text = [](const bytes& b) {
        std::string s;
        for (size_t i = 0; i < b.size(); ++i)
            if (!(b[i] == '\r' && i + 1 < b.size() && b[i + 1] == '\n'))
                s += char(b[i]);
        return s;
    };
    return {st, text(load(o.path("out"))), text(load(o.path("err")))};
}
#else
inline std::string quoted(const std::string& arg) {
    return "'" + arg + "'";
}
inline tcommandresult runin(const std::string& dir, const std::string& cmd) {
    ttempdir o;
    const std::string line =
        "cd '" + dir + "' && " + cmd + " 2>'" + o.path("err") + "' >'" + o.path("out") + "'";
    const int st = std::system(line.c_str());
    const bytes out = load(o.path("out")), err = load(o.path("err"));
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, std::string(out.begin(), out.end()),
            std::string(err.begin(), err.end())};
}
#endif

} // namespace testcat
