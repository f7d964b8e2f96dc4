// Runs a program of the project in a directory, keeping what it says.
#pragma once

#include "support/tempdir.h"

#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace testcat {

struct tcommandresult {
    int status;
    std::string out, err;
};

// `cmd` with its arguments already quoted, run by the shell in `dir`.
inline tcommandresult runin(const std::string& dir, const std::string& cmd) {
    ttempdir o;
    const std::string line =
        "cd '" + dir + "' && " + cmd + " 2>'" + o.path("err") + "' >'" + o.path("out") + "'";
    const int st = std::system(line.c_str());
    const bytes out = load(o.path("out")), err = load(o.path("err"));
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, std::string(out.begin(), out.end()),
            std::string(err.begin(), err.end())};
}

} // namespace testcat
