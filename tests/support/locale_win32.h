// A German user on Windows, for the tests of the translations there: the
// test program run again with the environment from which the programs
// choose German (LANGUAGE, LC_ALL, as gettext reads them), the catalogs
// being the build's (share/locale beside the tests' folder).
#pragma once

#ifdef _WIN32

#include "support/runtool.h"

#include <cstdlib>
#include <filesystem>
#include <stdlib.h>
#include <string>

namespace testcat {

// Whether this process runs as a German user (a run by ingerman()).
inline bool german() {
    const char* l = std::getenv("LANGUAGE");
    return l && std::string(l) == "de";
}

// This test program run again as a German user, only the tests `filter`
// (which may name the caller: german() is true there): what it said.
inline tcommandresult ingerman(const std::string& filter) {
    const char* self = _pgmptr; // the program's path, as the C runtime has it
    const std::string exe = self ? self : "";
    return runin(std::filesystem::current_path().string(),
                 "set \"LANGUAGE=de\" && set \"LC_ALL=de_DE.UTF-8\" && " + quoted(exe) +
                     " --gtest_filter=" + filter);
}

} // namespace testcat

#endif // _WIN32
