// A German user, for the tests of the translations: the locale de_DE.UTF-8
// is made once in the build folder (QX_LOCALES), where glibc finds it
// through LOCPATH, so that the system need not have it.
#pragma once

// Not on Windows, where every text stays English.
#ifndef _WIN32

#include "support/runtool.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace testcat {

// The folder for LOCPATH that holds NAME.UTF-8 ("de_DE"), made by
// localedef (of the locales package) where it is not there yet; "" when it
// cannot be.
inline std::string madelocales(const std::string& name) {
    const std::string dir = QX_LOCALES, made = dir + "/" + name + ".UTF-8";
    if (std::filesystem::exists(made + "/LC_MESSAGES"))
        return dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Made aside and renamed into place: another test may be making it too.
    const std::string aside = dir + "/." + name + "." + std::to_string(::getpid());
    (void)runin(dir, "localedef -i " + name + " -f UTF-8 '" + aside + "'");
    std::filesystem::rename(aside, made, ec);
    std::filesystem::remove_all(aside, ec);
    return std::filesystem::exists(made + "/LC_MESSAGES") ? dir : std::string();
}
inline std::string germanlocales() {
    return madelocales("de_DE");
}

// The start of a command line that runs a program as a German user would.
inline std::string germanvars(const std::string& locales) {
    return "LANGUAGE=de LC_ALL=de_DE.UTF-8 LOCPATH='" + locales + "' ";
}
inline std::string asgerman(const std::string& locales) {
    return "env " + germanvars(locales);
}

// Whether this process runs as a German user (a run by ingerman()).
inline bool german() {
    const char* l = std::getenv("LANGUAGE");
    return l && std::string(l) == "de";
}

// This test program run again as a German user, only the tests `filter`
// (which may name the caller: german() is true there): what it said.
inline tcommandresult ingerman(const std::string& locales, const std::string& filter) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return runin("/", "env -u GTEST_OUTPUT -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX " +
                          germanvars(locales) + "'" + self + "' --gtest_filter='" + filter + "'");
}

} // namespace testcat

#endif // _WIN32
