// The dialog program as installed: without a display it says so and ends; it
// has no test hooks.
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace testcat;

TEST(Startup, WithoutADisplayTheProgramSaysSoAndEnds) {
    ttempdir t;
    struct row {
        const char* title;
        const char* env;
    } rows[] = {
        {"no display set", "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM"},
        {"a display that is not there", "env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:97"},
    };
    for (const row& r : rows) {
        std::string cmd = std::string("cd '") + t.dir + "' && ulimit -c 0 && " + r.env + " " +
                          QX10TO12 + " 2>'" + t.path("err") + "'";
        int st = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(st)) << r.title;
        EXPECT_EQ(WEXITSTATUS(st), 1) << r.title;
        bytes e = load(t.path("err"));
        std::string err(e.begin(), e.end());
        EXPECT_NE(err.find("qx10to12: "), std::string::npos) << r.title << ": " << err;
        EXPECT_NE(err.find("display"), std::string::npos) << r.title << ": " << err;
    }
}

TEST(Startup, TheProgramHasNoTestHooks) {
    // The hooks that make file operations fail or kill the process are
    // built into the tests' core only.
    const testcat::thooks h = testcat::hooksin(QX10TO12);
    EXPECT_TRUE(h.symbols) << "no symbols to look at";
    EXPECT_TRUE(h.found.empty()) << h.found.front();
}
