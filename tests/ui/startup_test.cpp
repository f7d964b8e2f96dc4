// The dialog program as installed: without a display it says so and ends; it
// has no test hooks.
#include "support/runtool.h"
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

// --help and --version answer on stdout and end without a window (there is
// no display to open one on); an unknown option or a second path is a usage
// error on stderr, status 2.
TEST(Startup, HelpVersionAndWrongOptionsAnswerWithoutAWindow) {
    ttempdir t;
    struct row {
        const char* args;
        int status;
        const char* out; // in stdout
        const char* err; // in stderr
    } rows[] = {
        {"--help", 0, "Usage: qx10to12 [options] [PATH]", ""},
        {"-h", 0, "--version", ""},
        {"--version", 0, "qx10to12 " QX_VERSION "\n", ""},
        {"--bogus", 2, "", "qx10to12: Unknown option 'bogus'."},
        {"-x somewhere", 2, "", "Try 'qx10to12 --help'."},
        {"one two", 2, "", "qx10to12: one PATH at most"},
    };
    for (const row& r : rows) {
        const tcommandresult o =
            runin(t.dir, std::string("ulimit -c 0 && env -u DISPLAY -u WAYLAND_DISPLAY -u "
                                     "QT_QPA_PLATFORM ") +
                             QX10TO12 + " " + r.args);
        EXPECT_EQ(o.status, r.status) << r.args << ": " << o.err;
        EXPECT_NE(o.out.find(r.out), std::string::npos) << r.args << ": " << o.out;
        EXPECT_NE(o.err.find(r.err), std::string::npos) << r.args << ": " << o.err;
        if (r.status == 0)
            EXPECT_TRUE(o.err.empty()) << r.args << ": " << o.err;
        else
            EXPECT_TRUE(o.out.empty()) << r.args << ": " << o.out;
        EXPECT_EQ(o.err.find("display"), std::string::npos) << "no window was tried: " << o.err;
    }
}
