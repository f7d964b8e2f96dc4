// The dialog program as installed: without a display it says so and ends; it
// has no test hooks.
#include "support/catwriter.h"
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
        {"--convert", 2, "", "qx10to12: --convert needs a PATH"},
        {"--restore --convert a.qx", 2, "", "qx10to12: --convert or --restore, not both"},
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

// As a file manager's menu starts it: the catalogs given are converted,
// each with its backup, without a hand on the dialog (which stays open on
// the summary: ended here once the last one is a 1.2 catalog and nothing
// of the job is left beside it).
TEST(Startup, ConvertsTheCatalogsItIsStartedWith) {
    ttempdir t;
    const bytes old = write10(randomtree(3, 300), {});
    for (const char* n : {"A.QX", "B.QX", "C.QX"})
        save(t.path(n), old);
    const tcommandresult o =
        runin(t.dir, std::string("ulimit -c 0; QT_QPA_PLATFORM=offscreen ") + QX10TO12 +
                         " --convert '" + t.path("A.QX") + "' '" + t.path("C.QX") +
                         "' >/dev/null 2>&1 & pid=$!; finished() { [ \"$(head -c 16 C.QX)\" = "
                         "'QUORVANTELIX 1.2' ] && [ -z \"$(ls -A | grep '^[.]')\" ]; }; "
                         "while ! finished && kill -0 $pid 2>/dev/null; do sleep 0.05; done; "
                         "kill $pid; wait $pid; finished");
    EXPECT_EQ(o.status, 0) << "the program ended before it converted both: " << o.err;
    EXPECT_EQ(load(t.path("A.BAK")), old);
    EXPECT_EQ(load(t.path("C.BAK")), old);
    EXPECT_NE(load(t.path("A.QX")), old);
    EXPECT_EQ(load(t.path("A.QX")), load(t.path("C.QX")));
    EXPECT_EQ(load(t.path("B.QX")), old) << "not given";
}
