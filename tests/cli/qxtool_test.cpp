#include "support/catwriter.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

using namespace testcat;

namespace {

struct runresult {
    int status;
    std::string err;
};

// Runs qxtool with arguments (already quoted) in a directory.
runresult qxtool(const std::string& dir, const std::string& args) {
    ttempdir errs;
    std::string cmd =
        "cd '" + dir + "' && " QXTOOL " " + args + " 2>'" + errs.path("err") + "' >/dev/null";
    int st = std::system(cmd.c_str());
    bytes e = load(errs.path("err"));
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, std::string(e.begin(), e.end())};
}

} // namespace

TEST(Qxtool, ConvertsEveryFileAndReportsTheOnesItCannot) {
    ttempdir t;
    ttree tree = randomtree(31, 300);
    bytes old = write10(tree, {});
    save(t.path("a.qx"), old);
    save(t.path("B.QX"), old);
    save(t.path("c.qx"), bytes(40, 'c'));
    runresult r = qxtool(t.dir, "convert a.qx B.QX c.qx missing.qx");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(load(t.path("a.qx")), expect12(tree, 0));
    EXPECT_EQ(load(t.path("a.bak")), old);
    EXPECT_EQ(load(t.path("B.BAK")), old);
    EXPECT_NE(r.err.find("qxtool: c.qx: is not a 1.0 catalog\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qxtool: missing.qx: cannot open: No such file or directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("a.qx"), std::string::npos);
}

TEST(Qxtool, ExistingBackupSkippedUnlessReplaced) {
    ttempdir t;
    bytes old = write10(randomtree(32, 50), {});
    save(t.path("a.qx"), old);
    save(t.path("a.bak"), bytes{'x'});
    runresult r = qxtool(t.dir, "convert a.qx");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qxtool: a.qx: The backup file already exists\n");
    EXPECT_EQ(load(t.path("a.qx")), old);
    r = qxtool(t.dir, "convert --replace-backup a.qx");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(load(t.path("a.bak")), old);
}

TEST(Qxtool, OutputLeavesTheInputAlone) {
    ttempdir t;
    ttree tree = randomtree(33, 80);
    bytes old = write10(tree, {});
    save(t.path("-dash.qx"), old);
    runresult r = qxtool(t.dir, "convert --output out.qx -- -dash.qx");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(load(t.path("out.qx")), expect12(tree, 0));
    EXPECT_EQ(load(t.path("-dash.qx")), old);
    r = qxtool(t.dir, "convert --output out.qx -- -dash.qx");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already exists"), std::string::npos);
}

TEST(Qxtool, UsageErrorsHelpAndVersion) {
    ttempdir t;
    struct row {
        const char* args;
        int status;
    } rows[] = {{"", 2},
                {"convert", 2},
                {"frobnicate x", 2},
                {"convert --output o a b", 2},
                {"convert --bogus a", 2},
                {"--help", 0},
                {"convert --help", 0},
                {"--version", 0}};
    for (const row& r : rows)
        EXPECT_EQ(qxtool(t.dir, r.args).status, r.status) << r.args;
}

TEST(Qxtool, HostileNamesNeitherHangNorLoseAnything) {
    ttempdir t;
    ttree tree = randomtree(34, 60);
    bytes old = write10(tree, {});
    const std::string longname = std::string(252, 'n') + ".qx"; // 255 bytes
    const std::string odd = "\xff\xfe odd.QX";
    save(t.path("with space.qx"), old);
    save(t.path("-dash.qx"), old);
    save(t.path(longname), old);
    save(t.path(odd), old);
    ASSERT_EQ(::mkfifo(t.path("fifo.qx").c_str(), 0644), 0);
    std::filesystem::create_symlink("loop.qx", t.path("loop.qx"));
    std::filesystem::create_directory(t.path("dir.qx"));
    struct row {
        std::string name;
        int status;
        const char* says;
    } rows[] = {
        {"with space.qx", 0, ""},
        {"-dash.qx", 0, ""},
        {odd, 0, ""},
        {"fifo.qx", 1, "not a regular file"},
        {"loop.qx", 1, "symbolic link"},
        {"dir.qx", 1, "not a regular file"},
        {longname, 1, "File name too long"},
    };
    for (const row& r : rows) {
        runresult res = qxtool(t.dir, "convert -- '" + r.name + "'");
        EXPECT_EQ(res.status, r.status) << r.name << ": " << res.err;
        EXPECT_NE(res.err.find(r.says), std::string::npos) << r.name << ": " << res.err;
        if (r.status == 0) {
            EXPECT_EQ(load(t.path(r.name)), expect12(tree, 0)) << r.name;
        }
    }
    EXPECT_EQ(load(t.path(longname)), old);
    EXPECT_EQ(load(t.path("\xff\xfe odd.BAK")), old);
}
