#include "platform/text/i18n.h"
#include "support/catwriter.h"
#include "support/locale.h"
#include "support/procstatus.h"
#include "support/runtool.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <fcntl.h>
#ifndef _WIN32
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#endif

using namespace testcat;

namespace {

struct runresult {
    int status;
    std::string err;
};

#ifdef _WIN32
// From cmd.exe, as a Windows user runs it.
runresult qxtool(const std::string& dir, const std::string& args) {
    const tcommandresult r = runin(dir, QXTOOL " " + args);
    return {r.status, r.err};
}
#else
// Runs qxtool with arguments (already quoted) in a directory.
runresult qxtool(const std::string& dir, const std::string& args) {
    ttempdir errs;
    std::string cmd =
        "cd '" + dir + "' && " QXTOOL " " + args + " 2>'" + errs.path("err") + "' >/dev/null";
    int st = std::system(cmd.c_str());
    bytes e = load(errs.path("err"));
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, std::string(e.begin(), e.end())};
}
#endif

struct fullresult {
    int status;
    std::string out, err;
};

#ifdef _WIN32
fullresult qxtoolout(const std::string& dir, const std::string& args) {
    const tcommandresult r = runin(dir, QXTOOL " " + args);
    return {r.status, r.out, r.err};
}
#else
// Runs qxtool with arguments (already quoted) in a directory, keeping stdout.
fullresult qxtoolout(const std::string& dir, const std::string& args) {
    ttempdir o;
    std::string cmd = "cd '" + dir + "' && " QXTOOL " " + args + " 2>'" + o.path("err") + "' >'" +
                      o.path("out") + "'";
    int st = std::system(cmd.c_str());
    bytes out = load(o.path("out")), err = load(o.path("err"));
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, std::string(out.begin(), out.end()),
            std::string(err.begin(), err.end())};
}
#endif

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1)
        v.push_back(s.substr(at, nl - at));
    return v;
}

// The tree's nodes in visiting order, as "depth level size attrib open name".
void visiting(const ttree& t, int depth, std::vector<std::string>& out) {
    for (const tnode& n : t) {
        out.push_back(std::to_string(depth) + " " + std::to_string(n.level) + " " +
                      std::to_string(n.size) + " " + std::to_string(n.attrib) + " " +
                      std::to_string(n.open) + " " + n.name);
        visiting(n.children, depth + 1, out);
    }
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

TEST(Qxtool, CommandLineCases) {
    ttempdir t;
    ttree tree = randomtree(35, 40);
    const bytes old = write10(tree, {});
    save(t.path("a.qx"), old);
    save(t.path("b.qx"), old);
    save(t.path("-dash.qx"), old);
    save(t.path("c.qx"), bytes(40, 'c'));
    const std::string nosig = "is not a catalog: it does not begin with a catalog's signature\n";
    const std::string json =
        "{\"files\":[{\"file\":\"missing.qx\",\"result\":\"failed\",\"backup\":\"missing."
        "bak\",\"problem\":{\"reason\":\"has no backup missing.bak to restore\",\"offset\":"
        "null},\"warnings\":[]}],\"summary\":{\"restored\":0,\"skipped\":0,\"failed\":1,"
        "\"seconds\":S,\"interrupted\":false,\"not_started\":0}}\n|qxtool: missing.qx: has no "
        "backup missing.bak to restore\n";
    struct row {
        const char* args;
        int status;
        bool unchanged;            // the folder is as it was
        std::string says;          // stderr begins with this
        const char* out = nullptr; // all of stdout, where it matters
    } rows[] = {
        {"", 2, true, "qxtool: A subcommand is required\nTry 'qxtool --help'"},
        {"convert", 2, true, "qxtool: FILE is required"},
        {"frobnicate a.qx", 2, true, "qxtool: unknown command 'frobnicate'"},
        {"--bogus convert a.qx", 2, true, "qxtool: unknown option '--bogus' (put -- before"},
        {"convert --bogus a.qx", 2, true, "qxtool: unknown option '--bogus' (put -- before"},
        {"convert -x a.qx", 2, true, "qxtool: unknown option '-x'"},
        {"convert --output o.qx a.qx b.qx", 2, true, "qxtool: --output takes exactly one FILE"},
#ifdef _WIN32 // an empty argument, as cmd.exe has it
        {"convert --output \"\" a.qx", 2, true, "qxtool: --output needs the name of a file"},
#else
        {"convert --output '' a.qx", 2, true, "qxtool: --output needs the name of a file"},
#endif
        {"convert --output= a.qx", 2, true, "qxtool: "},
        {"convert a.qx --output", 2, true, "qxtool: "},
        {"convert --output nodir/o.qx a.qx", 1, true,
         "qxtool: nodir/o.qx: cannot open its folder: No such file or directory"},
        {"convert --output a.qx b.qx", 1, true, "qxtool: a.qx: already exists"},
        {"--help", 0, true, ""},
        {"convert --help", 0, true, ""},
        {"--version", 0, true, ""},
        // "--" ends the options wherever it stands.
        {"info a.qx -- -dash.qx", 0, true, ""},
        {"info -- a.qx -dash.qx", 0, true, ""},
        {"info a.qx -- --json", 1, true,
         "qxtool: --json: cannot open: No such file or directory\n"},
        {"verify a.qx -- -dash.qx", 0, true, "qxtool: verified 2, failed 0"},
        {"dump -- -dash.qx", 0, true, ""},
        {"dump a.qx -- b.qx", 2, true, "qxtool: unexpected argument 'b.qx'\nTry"},
        {"info --", 2, true, "qxtool: FILE is required\nTry"},
        {"convert -n a.qx -- -dash.qx --salvage", 1, true,
         "qxtool: would convert 2, skip 0, fail 1 in ",
         "a.qx: would convert\n-dash.qx: would convert\n--salvage: would fail: cannot open: No "
         "such file or directory\n"},
        // What info cannot read is a failure on stderr alone; what it finds
        // a file to be goes to stdout, and where that fails, stderr too.
        {"info missing.qx", 1, true, "qxtool: missing.qx: cannot open: No such file or directory\n",
         ""},
        {"info c.qx", 1, true, "qxtool: c.qx: " + nosig,
         "c.qx: is not a catalog: it does not begin "
         "with a catalog's signature\n"},
        {"info --json missing.qx", 1, true,
         "qxtool: missing.qx: cannot open: No such file or directory\n"},
        {"convert -- a.qx", 0, false, ""},
    };
    for (const row& r : rows) {
        auto before = snapshot(t.dir);
        const fullresult res = qxtoolout(t.dir, r.args);
        EXPECT_EQ(res.status, r.status) << r.args << ": " << res.err;
        EXPECT_EQ(res.err.rfind(r.says, 0), 0u) << r.args << ": " << res.err;
        if (r.out) {
            EXPECT_EQ(res.out, r.out) << r.args;
        }
        if (r.unchanged) {
            EXPECT_EQ(snapshot(t.dir), before) << r.args;
        }
    }
    EXPECT_EQ(load(t.path("a.qx")), expect12(tree, 0));
}

TEST(Qxtool, BackupOfANameWithoutTheExtensionAddsIt) {
    ttempdir t;
    const bytes old = write10(randomtree(36, 30), {});
    save(t.path("noext"), old);
    runresult r = qxtool(t.dir, "convert noext");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(load(t.path("noext.BAK")), old);
    EXPECT_EQ(snapshot(t.dir).size(), 2u);
}

TEST(Qxtool, WarningsGoToStderrAndKeepTheStatus) {
#ifdef _WIN32
    GTEST_SKIP() << "needs chown and setpriv (another user), which Windows has not";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a file of another user";
    // A set-user-ID catalog of another user that the converting user
    // cannot give back: shown here with a user who may not chown.
    ttempdir t;
    const bytes old = write10(randomtree(37, 30), {});
    save(t.path("a.qx"), old);
    ASSERT_EQ(::chmod(t.dir.c_str(), 0777), 0);
    ASSERT_EQ(::chown(t.path("a.qx").c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(t.path("a.qx").c_str(), 04644), 0);
    ttempdir errs;
    ::chmod(errs.dir.c_str(), 0777);
    const std::string cmd = "cd '" + t.dir +
                            "' && setpriv --reuid=4321 --regid=4321 --clear-groups " +
                            QXTOOL " convert a.qx 2>'" + errs.path("err") + "'";
    const int st = std::system(cmd.c_str());
    bytes e = load(errs.path("err"));
    const std::string err(e.begin(), e.end());
    EXPECT_EQ(WEXITSTATUS(st), 0) << err;
    EXPECT_NE(err.find("qxtool: a.qx: warning: the file's owner could not be kept\n"),
              std::string::npos)
        << err;
    struct stat sb;
    ASSERT_EQ(::stat(t.path("a.qx").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 4321u);
    EXPECT_EQ(sb.st_mode & 07777, 0644u); // set-user-ID dropped with the owner
#endif
}

TEST(Qxtool, HostileNamesNeitherHangNorLoseAnything) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a FIFO and symbolic links, which Windows has not (or only with rights)";
#else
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
        {"dir.qx", 1, "is a folder; give -r"},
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
#endif
}

#if defined(__SANITIZE_ADDRESS__)
#define QX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_ASAN 1
#endif
#endif

TEST(Qxtool, NoThreadOrNoMemoryIsAReportedFailureNeverAnAbort) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork and setrlimit, which Windows has not";
#else
#ifdef QX_ASAN
    GTEST_SKIP() << "the sanitizer needs more address space than this test leaves";
#endif
    // Large enough that the new file is flushed by a helper thread while it
    // is written (whose stack alone takes megabytes); the address space
    // grows from too little to start to enough for everything, with or
    // without a backup in the way that the job must read to compare.
    ttempdir t;
    ttree big = randomtree(25, 40000);
    const bytes old = write10(big, {});
    const bytes want = expect12(big, 0);
    int converted = 0, refused = 0;
    for (bool backup : {false, true}) {
        for (long mib = 2; mib <= 48; mib += 2) {
            const std::string title = std::to_string(mib) + " MiB" + (backup ? ", backup" : "");
            std::filesystem::remove_all(t.dir);
            std::filesystem::create_directory(t.dir);
            save(t.path("big.qx"), old);
            if (backup)
                save(t.path("big.bak"), old);
            const auto before = snapshot(t.dir);
            const std::string err = t.dir + ".err";
            pid_t pid = ::fork();
            if (pid == 0) {
                struct rlimit lim;
                lim.rlim_cur = lim.rlim_max = rlim_t(mib) << 20;
                ::setrlimit(RLIMIT_AS, &lim);
                int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(fd, 2);
                ::execl(QXTOOL, QXTOOL, "convert", t.path("big.qx").c_str(),
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            int st = 0;
            ASSERT_EQ(::waitpid(pid, &st, 0), pid);
            const bytes e = load(err);
            std::filesystem::remove(err);
            const std::string said(e.begin(), e.end());
            if (!WIFEXITED(st) || WEXITSTATUS(st) == 127)
                continue; // too little even to start the program: the job never ran
            const int rc = WEXITSTATUS(st);
            const auto after = snapshot(t.dir);
            if (rc == 0) {
                ++converted;
                EXPECT_EQ(after.at("big.qx"), want) << title;
                EXPECT_EQ(after.at("big.bak"), old) << title;
                EXPECT_EQ(after.size(), 2u) << title;
            } else {
                ++refused;
                EXPECT_EQ(rc, 1) << title << ": " << said;
                EXPECT_NE(said.find("not enough memory"), std::string::npos)
                    << title << ": " << said;
                EXPECT_EQ(after, before) << title;
            }
        }
    }
    EXPECT_GT(converted, 0);
    EXPECT_GT(refused, 0);
#endif
}

TEST(Qxtool, AsAUserAPrivateCatalogStaysPrivate) {
#ifdef _WIN32
    GTEST_SKIP() << "needs chown and setpriv (another user), which Windows has not";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    // An ordinary user converts a catalog of their own, readable by them alone.
    ttempdir t;
    ttree tree = randomtree(38, 30);
    const bytes old = write10(tree, {});
    save(t.path("a.qx"), old);
    ASSERT_EQ(::chmod(t.dir.c_str(), 0777), 0);
    ASSERT_EQ(::chown(t.path("a.qx").c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(t.path("a.qx").c_str(), 0600), 0);
    const std::string cmd =
        "cd '" + t.dir + "' && setpriv --reuid=4321 --regid=4321 --clear-groups " +
        QXTOOL " convert a.qx && setpriv --reuid=4321 "
               "--regid=4321 --clear-groups " QXTOOL " convert --output o.qx a.bak";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char* name : {"a.qx", "a.bak", "o.qx"}) {
        struct stat st;
        ASSERT_EQ(::stat(t.path(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
        EXPECT_EQ(st.st_uid, 4321u) << name;
        EXPECT_EQ(st.st_gid, 4321u) << name;
    }
    EXPECT_EQ(load(t.path("a.qx")), expect12(tree, 0));
    EXPECT_EQ(load(t.path("o.qx")), expect12(tree, 0));
#endif
}

TEST(Qxtool, TheProgramHasNoTestHooks) {
    // The hooks that make file operations fail or kill the process are
    // built into the tests' core only.
    const thooks h = hooksin(QXTOOL);
    EXPECT_TRUE(h.symbols) << "no symbols to look at";
    EXPECT_TRUE(h.found.empty()) << h.found.front();
}

TEST(Qxtool, InfoAndDumpTellTheTreeTheTestBuilt) {
    ttempdir t;
    ttree tree = randomtree(51, 300);
    // UTF-8 with a mark that would show the rest reversed (U+202E).
    tree.push_back(leaf("Caf\xc3\xa9 \xe4\xb8\xad\xe2\x80\xaetxt.exe"));
    tree.push_back(with(leaf("\xff\xfe\x01odd\\"), {leaf(std::string(79, 'w'))}));
    options o;
    o.order = layout::shuffled;
    o.nolines = 9;
    const bytes old = write10(tree, o);
    const bytes conv = expect12(tree, 9);
    save(t.path("a.qx"), old);
    save(t.path("b.qx"), conv);
    save(t.path("c.qx"), bytes(50, 'c'));
    std::vector<std::string> want;
    visiting(tree, 0, want);

    fullresult r = qxtoolout(t.dir, "info --json a.qx b.qx c.qx missing.qx");
    EXPECT_EQ(r.status, 1) << r.err; // c.qx is no catalog
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(j[0]["format"], "1.0");
    EXPECT_EQ(j[0]["size"], old.size());
    EXPECT_EQ(j[0]["header"]["nolines"], 9);
    EXPECT_EQ(j[0]["convertible"], true);
    EXPECT_EQ(j[0]["converted_size"], conv.size());
    EXPECT_EQ(j[1]["format"], "1.2");
    EXPECT_EQ(j[1]["header"]["firstfree"], conv.size());
    EXPECT_EQ(j[1]["header"]["first"], 28);
    EXPECT_TRUE(j[1]["convertible"].is_null());
    for (int i : {0, 1}) {
        EXPECT_EQ(j[i]["nodes"], want.size());
        EXPECT_EQ(j[i]["longest_name_length"], 79);
        EXPECT_TRUE(j[i]["problem"].is_null());
    }
    EXPECT_TRUE(j[2]["format"].is_null());
    EXPECT_EQ(j[2]["problem"]["reason"],
              "is not a catalog: it does not begin with a catalog's signature");
    EXPECT_EQ(j[2]["size"], 50);
    // What is not known is null, not 0.
    for (const char* key : {"header", "nodes", "depth", "longest_name", "longest_name_length"})
        EXPECT_TRUE(j[2][key].is_null()) << key;
    EXPECT_TRUE(j[3]["size"].is_null());
    EXPECT_TRUE(j[3]["format"].is_null());
    EXPECT_EQ(j[3]["problem"]["reason"], "cannot open: No such file or directory");
    EXPECT_EQ(r.err, "qxtool: c.qx: is not a catalog: it does not begin with a catalog's "
                     "signature\nqxtool: missing.qx: cannot open: No such file or directory\n");

    for (const char* f : {"a.qx", "b.qx"}) {
        r = qxtoolout(t.dir, std::string("dump --json ") + f);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> got;
        for (const std::string& l : lines(r.out)) {
            const auto n = nlohmann::json::parse(l);
            // The exact bytes where they are not UTF-8.
            const std::string name =
                n.contains("name_hex") ? fromhex(n["name_hex"]) : std::string(n["name"]);
            got.push_back(std::to_string(int(n["depth"])) + " " + std::to_string(int(n["level"])) +
                          " " + std::to_string(uint32_t(n["size"])) + " " +
                          std::to_string(int(n["attrib"])) + " " + std::to_string(int(n["open"])) +
                          " " + name);
            EXPECT_EQ(n.contains("nameptr"), std::string(f) == "b.qx");
        }
        EXPECT_EQ(got, want) << f;
    }
    // As text: indented by depth, odd bytes shown as \xHH.
    r = qxtoolout(t.dir, "dump b.qx");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto text = lines(r.out);
    ASSERT_EQ(text.size(), want.size());
    // A backslash is escaped where it is no separator; on Windows it is one,
    // and shown as it is.
#ifdef _WIN32
    const char* odd = "\\xFF\\xFE\\x01odd\\  (level 0, size 0";
#else
    const char* odd = "\\xFF\\xFE\\x01odd\\\\  (level 0, size 0";
#endif
    EXPECT_EQ(text[text.size() - 2].rfind(odd, 0), 0u) << text[text.size() - 2];
    // Readable UTF-8 as it is, as every other line shows a name.
    EXPECT_EQ(text[text.size() - 3].rfind("Caf\xc3\xa9 \xe4\xb8\xad\\xE2\\x80\\xAEtxt.exe  (", 0),
              0u)
        << text[text.size() - 3];
    EXPECT_EQ(text.back().rfind("  " + std::string(79, 'w') + "  (", 0), 0u);
}

TEST(Qxtool, VerifyRestoreAndSalvageExitStatuses) {
    ttempdir t;
    const ttree tree = randomtree(52, 200);
    const bytes old = write10(tree, {});
    save(t.path("a.qx"), old);
    bytes broken = old;
    const std::vector<uint32_t> at = offsets10(tree, {});
    put32(broken, at[3] + 4 + 4, 1u << 30); // a sister link far past the end
    save(t.path("d.qx"), broken);

    fullresult r = qxtoolout(t.dir, "verify a.qx");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a.qx: sound catalog 1.0, 200 nodes\n");
    r = qxtoolout(t.dir, "verify d.qx a.qx");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qxtool: d.qx: damaged catalog: a link points past the end of the file "
                         "(offset 1073741824)"),
              std::string::npos)
        << r.err;
    ASSERT_EQ(qxtoolout(t.dir, "convert a.qx").status, 0);
    r = qxtoolout(t.dir, "verify --against-backup a.qx");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a.qx: exactly the conversion of a.bak\n");

    // Damaged: refused unless salvaged; salvaged with losses is status 3.
    const auto before = snapshot(t.dir);
    EXPECT_EQ(qxtoolout(t.dir, "convert d.qx").status, 1);
    EXPECT_EQ(snapshot(t.dir), before);
    r = qxtoolout(t.dir, "convert -n --salvage d.qx"); // the plan: a salvage, status 3
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out.rfind("d.qx: would salvage what can be read: damaged catalog: a link points "
                          "past the end of the file",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(snapshot(t.dir), before);
    r = qxtoolout(t.dir, "convert --salvage d.qx");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("qxtool: d.qx: offset " + std::to_string(at[3]) +
                         ": its sister link was cut: a link points past the end"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("converted with losses"), std::string::npos) << r.err;
    EXPECT_EQ(qxtoolout(t.dir, "verify d.qx").status, 0);
    EXPECT_EQ(load(t.path("d.bak")), broken);
    r = qxtoolout(t.dir, "convert --salvage --output s.qx a.bak"); // sound: nothing cut
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(load(t.path("s.qx")), expect12(tree, 0));

    // Undone: the folder as before the conversion. A salvaged catalog is
    // not the conversion of its damaged backup: it takes --force.
    r = qxtoolout(t.dir, "restore -v a.qx d.qx");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a.qx: restored\n");
    EXPECT_NE(r.err.find("qxtool: d.qx: cannot check it against its backup d.bak: damaged "
                         "catalog"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    r = qxtoolout(t.dir, "restore --force d.qx");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(load(t.path("a.qx")), old);
    EXPECT_EQ(load(t.path("d.qx")), broken);
    EXPECT_FALSE(std::filesystem::exists(t.path("a.bak")));
    EXPECT_EQ(qxtoolout(t.dir, "restore a.qx").status, 1); // nothing left to undo

    // Losses, and a folder named without -r: the failure's status wins.
    save(t.path("e.qx"), broken);
    std::filesystem::create_directory(t.path("sub"));
    r = qxtoolout(t.dir, "convert --salvage e.qx sub");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("qxtool: sub: is a folder; give -r"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qxtool: e.qx: converted with losses"), std::string::npos) << r.err;
}

namespace {

#ifndef _WIN32
struct watchedrun {
    int status;  // the exit status; -1 when ended by a signal
    long peakkb; // the highest RssAnon seen, in kB
    std::string err;
};

// Runs qxtool with `args` in `dir`, its stderr kept, and reads its RssAnon
// every millisecond from the moment it runs (not before: until the exec the
// child is a copy of this test) to its end. Past `killkb` it is killed at
// once: a fault that eats memory fails the test without taking the
// machine's. Outside ASan (whose shadow takes terabytes of address space)
// the child also gets `datalimit` bytes of RLIMIT_DATA; under ASan it keeps
// no freed memory in quarantine, so that what it holds is what the program
// holds.
watchedrun watchqxtool(const std::string& dir, const std::vector<std::string>& args, long killkb,
                       rlim_t datalimit) {
    const std::string err = dir + ".err";
    std::vector<char*> argv{const_cast<char*>(QXTOOL)};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env;
#ifdef QX_ASAN
    std::string asan = "ASAN_OPTIONS=quarantine_size_mb=0";
    for (char** v = environ; *v; ++v) {
        if (std::strncmp(*v, "ASAN_OPTIONS=", 13) == 0)
            asan = std::string(*v) + ":quarantine_size_mb=0";
        else
            env.push_back(*v);
    }
    env.push_back(asan);
#else
    for (char** v = environ; *v; ++v)
        env.push_back(*v);
#endif
    std::vector<char*> envp;
    for (std::string& v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    int ran[2]; // closed by the exec
    if (::pipe2(ran, O_CLOEXEC) != 0)
        return {-1, 0, "no pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
#ifndef QX_ASAN
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = datalimit;
        ::setrlimit(RLIMIT_DATA, &lim);
#else
        (void)datalimit;
#endif
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_WRONLY);
        if (fd < 0 || null < 0 || ::dup2(fd, 2) < 0 || ::dup2(null, 1) < 0 || ::chdir(dir.c_str()))
            ::_exit(127);
        ::execve(QXTOOL, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(ran[1]);
    char c;
    while (::read(ran[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ran[0]);
    watchedrun w{-1, 0, {}};
    int st = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid, &st, WNOHANG);
        if (got == pid || got < 0)
            break;
        w.peakkb = std::max(w.peakkb, rssanonkb(pid));
        if (w.peakkb > killkb)
            ::kill(pid, SIGKILL);
        ::usleep(1000);
    }
    if (WIFEXITED(st))
        w.status = WEXITSTATUS(st);
    const bytes e = load(err);
    std::filesystem::remove(err);
    w.err.assign(e.begin(), e.end());
    return w;
}

#endif
} // namespace

TEST(Qxtool, SalvageOfAFileWithHolesTakesMemoryForTheNodesReached) {
#ifdef _WIN32
    GTEST_SKIP() << "watches the memory of a child through fork and /proc, which Windows has not";
#else
    // A sound catalog padded with a hole to 64 GiB: what a link can reach
    // ends at 4 GiB, and only its first bytes hold nodes.
    ttempdir t;
    const ttree tree = randomtree(61, 300);
    save(t.path("big.qx"), write10(tree, {}));
    ASSERT_EQ(::truncate(t.path("big.qx").c_str(), off_t(64) << 30), 0) << std::strerror(errno);
    const long boundkb = 64 << 10;
    const watchedrun w = watchqxtool(t.dir, {"convert", "--salvage", "--output", "o.qx", "big.qx"},
                                     boundkb, rlim_t(1) << 30);
    ASSERT_LT(w.peakkb, boundkb) << "killed at the bound";
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.err, "");
    EXPECT_EQ(load(t.path("o.qx")), expect12(tree, 0));
#endif
}

#ifndef _WIN32
namespace {

// A 1.0 catalog of `nodes` node blocks 12 bytes apart, each overlapping the
// next: a block's child link is the next block's parent field (which a
// salvage never reads) and names the first node, its sister link names the
// next block. One chain reaches every node, and every child link is cut.
bytes overlapping(uint32_t nodes) {
    const uint32_t first = 24, step = 12, sister = 8, child = 16;
    bytes b = write10({leaf("")}); // the header, and a node at `first`
    b.resize(first + size_t(step) * (nodes - 1) + 4 + 104);
    for (uint32_t k = 0; k < nodes; ++k) {
        const uint32_t at = first + step * k;
        put32(b, at, 104);
        put32(b, at + sister, k + 1 < nodes ? at + step : 0);
        put32(b, at + child, first);
    }
    return b;
}

} // namespace
#endif

TEST(Qxtool, SalvageListsTheFirstCutsAndCountsTheRest) {
#ifdef _WIN32
    GTEST_SKIP() << "watches the memory of a child through fork and /proc, which Windows has not";
#else
    // Two files with a cut every 12 bytes, two at a time: a line for every
    // cut would take over a hundred megabytes (at 8 MiB a file, as under
    // ASan, whose build converts a tenth as fast), several hundred at 32.
#ifdef QX_ASAN
    const uint32_t mib = 8;
#else
    const uint32_t mib = 32;
#endif
    ttempdir t;
    const uint32_t nodes = (mib << 20) / 12;
    const bytes b = overlapping(nodes);
    save(t.path("a.qx"), b);
    save(t.path("b.qx"), b);
    const long boundkb = 64 << 10;
    const watchedrun w = watchqxtool(t.dir, {"convert", "--salvage", "-j", "2", "a.qx", "b.qx"},
                                     boundkb, rlim_t(1) << 30);
    ASSERT_LT(w.peakkb, boundkb) << "killed at the bound";
    EXPECT_EQ(w.status, 3);
    std::string want;
    for (const std::string name : {"a.qx", "b.qx"}) {
        for (uint32_t k = 0; k < 100; ++k)
            want +=
                "qxtool: " + name + ": offset " + std::to_string(24 + 12 * k) +
                ": its child link was cut: it leads to the node at offset 24, reached already\n";
        want += "qxtool: " + name + ": ... and " + std::to_string(nodes - 100) +
                " more cuts not listed\n";
        want += "qxtool: " + name + ": converted with losses: " + std::to_string(nodes) +
                " nodes kept, " + std::to_string(nodes) + " links or names cut\n";
    }
    want += "qxtool: converted 2, skipped 0, failed 0 in ";
    EXPECT_EQ(w.err.substr(0, want.size()), want);
    EXPECT_EQ(load(t.path("a.bak")), b);
#endif
}

#ifndef _WIN32
// A German user reads German: the core's reasons (with their numbers in
// place), qxtool's own lines and summaries, its usage errors and its help
// (still in lines of 80 columns); JSON, which programs read, stays English
// with what is said beside it. In the C locale every one of them is the
// English text, exactly, whatever LANGUAGE says.
TEST(Qxtool, SpeaksGermanToAGermanUserAndEnglishInTheCLocale) {
    const std::string locales = germanlocales();
    ASSERT_FALSE(locales.empty()) << "localedef cannot make de_DE.UTF-8 (package locales)";
    ttempdir t;
    const ttree tree = randomtree(7, 20);
    save(t.path("A.QX"), write10(tree));
    save(t.path("B.QX"), write10(tree));
    save(t.path("SHORT.QX"), bytes{'x', 'y', 'z', 'z', 'y'});
    const bytes whole = write10(tree);
    save(t.path("CUT.QX"), bytes(whole.begin(), whole.begin() + 80)); // in the first node
    const std::string json =
        "{\"files\":[{\"file\":\"missing.qx\",\"result\":\"failed\",\"backup\":\"missing."
        "bak\",\"problem\":{\"reason\":\"has no backup missing.bak to restore\",\"offset\":"
        "null},\"warnings\":[]}],\"summary\":{\"restored\":0,\"skipped\":0,\"failed\":1,"
        "\"seconds\":S,\"interrupted\":false,\"not_started\":0}}\n|qxtool: missing.qx: has no "
        "backup missing.bak to restore\n";
    struct row {
        const char* args;
        int status;
        std::string english, german; // stdout, then stderr
    } rows[] = {
        {"info SHORT.QX", 1,
         "SHORT.QX: is not a catalog: too short (5 bytes)\n|"
         "qxtool: SHORT.QX: is not a catalog: too short (5 bytes)\n",
         "SHORT.QX: ist kein Katalog: zu kurz (5 Bytes)\n|"
         "qxtool: SHORT.QX: ist kein Katalog: zu kurz (5 Bytes)\n"},
        {"convert SHORT.QX", 1, "|qxtool: SHORT.QX: is not a 1.0 catalog\n",
         "|qxtool: SHORT.QX: ist kein 1.0-Katalog\n"},
        {"frobnicate", 2,
         "|qxtool: unknown command 'frobnicate'\nTry 'qxtool --help' for more information.\n",
         "|qxtool: unbekannter Befehl »frobnicate«\n»qxtool --help« gibt weitere Auskunft.\n"},
        {"convert -n A.QX B.QX", 0,
         "A.QX: would convert\nB.QX: would convert\n|"
         "qxtool: would convert 2, skip 0, fail 0 in S s\n",
         "A.QX: würde umgewandelt\nB.QX: würde umgewandelt\n|"
         "qxtool: würde 2 umwandeln, 0 überspringen, bei 0 scheitern, in S s\n"},
        {"verify CUT.QX A.QX", 1,
         "A.QX: sound catalog 1.0, 20 nodes\n|qxtool: CUT.QX: damaged catalog: the node block at "
         "offset 24 runs past the end of the file\nqxtool: verified 1, failed 1 in S s\n",
         "A.QX: fehlerfreier Katalog 1.0, 20 Knoten\n|qxtool: CUT.QX: beschädigter Katalog: der "
         "Knotenblock bei Offset 24 reicht über das Ende der Datei hinaus\nqxtool: 1 geprüft, 1 "
         "gescheitert, in S s\n"},
        {"restore missing.qx", 1, "|qxtool: missing.qx: has no backup missing.bak to restore\n",
         "|qxtool: missing.qx: hat keine Sicherung missing.bak zum Wiederherstellen\n"},
        // What programs read stays English, and what is said beside it.
        {"restore --json missing.qx", 1, json, json},
    };
    // The seconds a summary took, whatever they were.
    auto seconds = [](const std::string& s) {
        return std::regex_replace(std::regex_replace(s, std::regex("[0-9]+\\.[0-9]{2} s"), "S s"),
                                  std::regex("\"seconds\":[0-9.e-]+"), "\"seconds\":S");
    };
    for (const row& r : rows) {
        for (const bool de : {false, true}) {
            const std::string env = de ? asgerman(locales) : "env LANGUAGE=de LC_ALL=C ";
            const tcommandresult c = runin(t.dir, env + QXTOOL " " + r.args);
            EXPECT_EQ(c.status, r.status) << r.args << (de ? " (de)" : "");
            EXPECT_EQ(seconds(c.out) + "|" + seconds(c.err), de ? r.german : r.english)
                << r.args << (de ? " (de)" : "");
        }
    }
    // The help, German in the same layout; columns are characters, not bytes.
    const tcommandresult h = runin(t.dir, asgerman(locales) + QXTOOL " convert --help");
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("Aufruf: qxtool convert [OPTIONEN] [--] FILE...\n"), std::string::npos)
        << h.out;
    EXPECT_NE(h.out.find("\nOptionen:\n  -h,--help           Diese Hilfe zeigen und beenden\n"),
              std::string::npos)
        << h.out;
    EXPECT_NE(h.out.find("Beispiele:\n"), std::string::npos) << h.out;
    for (const std::string& line : lines(h.out)) {
        size_t columns = 0;
        for (unsigned char c : line)
            columns += (c & 0xc0) != 0x80;
        EXPECT_LE(columns, 80u) << line;
    }
}
#endif

#ifdef _WIN32
// On Windows the same catalogs (share/locale beside the program), read by
// the program itself: the language chosen from LANGUAGE and LC_ALL as
// gettext does, English in the C locale whatever LANGUAGE says.
TEST(Qxtool, OnWindowsSpeaksGermanFromTheSameCatalogs) {
    ttempdir t;
    const ttree tree = randomtree(7, 20);
    save(t.path("A.QX"), write10(tree));
    save(t.path("B.QX"), write10(tree));
    save(t.path("SHORT.QX"), bytes{'x', 'y', 'z', 'z', 'y'});
    struct row {
        const char* args;
        int status;
        std::string english, german; // stdout, then stderr
    } rows[] = {
        {"convert missing.qx", 1,
         "|qxtool: missing.qx: cannot open: ", "|qxtool: missing.qx: kann nicht geöffnet werden: "},
        {"info SHORT.QX", 1,
         "SHORT.QX: is not a catalog: too short (5 bytes)\n|"
         "qxtool: SHORT.QX: is not a catalog: too short (5 bytes)\n",
         "SHORT.QX: ist kein Katalog: zu kurz (5 Bytes)\n|"
         "qxtool: SHORT.QX: ist kein Katalog: zu kurz (5 Bytes)\n"},
        {"frobnicate", 2,
         "|qxtool: unknown command 'frobnicate'\nTry 'qxtool --help' for more information.\n",
         "|qxtool: unbekannter Befehl »frobnicate«\n»qxtool --help« gibt weitere Auskunft.\n"},
        {"convert -n A.QX B.QX", 0,
         "A.QX: would convert\nB.QX: would convert\n|"
         "qxtool: would convert 2, skip 0, fail 0 in S s\n",
         "A.QX: würde umgewandelt\nB.QX: würde umgewandelt\n|"
         "qxtool: würde 2 umwandeln, 0 überspringen, bei 0 scheitern, in S s\n"},
    };
    const auto seconds = [](const std::string& s) {
        return std::regex_replace(s, std::regex("[0-9]+\\.[0-9]{2} s"), "S s");
    };
    for (const row& r : rows) {
        for (const char* locale : {"C", "de_DE.UTF-8"}) {
            const bool de = locale[0] != 'C';
            const tcommandresult c =
                runin(t.dir, std::string("set \"LANGUAGE=de\" && set \"LC_ALL=") + locale +
                                 "\" && " QXTOOL " " + r.args);
            const std::string want = de ? r.german : r.english;
            EXPECT_EQ(c.status, r.status) << r.args << " " << locale;
            // The reason of the system after the last ": " is Windows' own.
            const std::string got = seconds(c.out) + "|" + seconds(c.err);
            EXPECT_EQ(got.substr(0, want.size()), want) << r.args << " " << locale;
        }
    }
}
#endif

TEST(Qxtool, EveryCommandHasHelpWithAnExampleInLinesOf80Columns) {
    ttempdir t;
    auto narrow = [](const std::string& args, const std::string& help) {
        for (const std::string& line : lines(help)) {
            EXPECT_LE(line.size(), 80u) << args << ": " << line;
            EXPECT_EQ(line.find('\t'), std::string::npos) << args << ": " << line;
        }
    };
    for (const char* c : {"convert", "info", "dump", "verify", "restore"}) {
        fullresult r = qxtoolout(t.dir, std::string(c) + " --help");
        EXPECT_EQ(r.status, 0) << c;
        EXPECT_NE(r.out.find("Example"), std::string::npos) << c << ": " << r.out;
        EXPECT_NE(r.out.find("Usage: qxtool " + std::string(c) + " [OPTIONS] [--] FILE"),
                  std::string::npos)
            << c << ": " << r.out;
        narrow(std::string(c) + " --help", r.out);
    }
    fullresult r = qxtoolout(t.dir, "--help");
    EXPECT_EQ(r.status, 0);
    narrow("--help", r.out);
    for (const char* c : {"convert", "info", "dump", "verify", "restore", "Exit status"})
        EXPECT_NE(r.out.find(c), std::string::npos) << c;
    // A description wrapped onto a second line stays in its column.
    EXPECT_NE(r.out.find("\n                      NAME.BAK.\n"), std::string::npos) << r.out;
}

TEST(Qxtool, InASharedFolderAnotherUsersCopyIsNeverTakenForTheBackup) {
#ifdef _WIN32
    GTEST_SKIP() << "needs chown and setpriv (other users), which Windows has not";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as two users";
    // A sticky folder that two users share; the second copies the first's
    // catalog to the backup name, writable by anyone, before it is converted.
    ttempdir t;
    const ttree tree = randomtree(39, 40);
    const bytes old = write10(tree, {});
    ASSERT_EQ(::chmod(t.dir.c_str(), 01777), 0);
    save(t.path("x.QX"), old);
    ASSERT_EQ(::chown(t.path("x.QX").c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(t.path("x.QX").c_str(), 0644), 0);
    const std::string as1 = "setpriv --reuid=4321 --regid=4321 --clear-groups ";
    const std::string as2 = "setpriv --reuid=4322 --regid=4322 --clear-groups ";
    ASSERT_EQ(
        std::system(("cd '" + t.dir + "' && " + as2 + "sh -c 'umask 0; cp x.QX x.BAK'").c_str()),
        0);
    const auto before = snapshot(t.dir);
    const tcommandresult mine = runin(t.dir, as1 + QXTOOL " convert x.QX");
    EXPECT_EQ(mine.status, 1) << mine.err;
    EXPECT_EQ(mine.err, "qxtool: x.QX: x.BAK exists and is not this catalog's backup\n");
    const tcommandresult plan = runin(t.dir, as1 + QXTOOL " convert -n x.QX");
    EXPECT_NE(plan.out.find("would skip: x.BAK exists and is not this catalog's backup"),
              std::string::npos)
        << plan.out;
    // Nor does root's restore touch a catalog that was never converted.
    const tcommandresult undo = runin(t.dir, QXTOOL " restore -r --force .");
    EXPECT_EQ(undo.status, 1) << undo.err;
    EXPECT_EQ(snapshot(t.dir), before);
    struct stat st;
    ASSERT_EQ(::stat(t.path("x.QX").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif
}

#ifndef _WIN32
namespace {

// Bytes that would act on a terminal: C0 controls but the line ends, DEL,
// and the C1 controls in UTF-8. Their offset in s, or npos.
// The characters that show nothing yet reorder or hide the text around
// them (the marks and embeddings of right-to-left text, zero-width
// spaces and joiners, the word joiner, the byte order mark, the soft
// hyphen, an invisible tag) and the line and paragraph separators.
const uint32_t invisibles[] = {0x061c, 0x200b, 0x200c, 0x200d, 0x200e, 0x200f, 0x202a,
                               0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068,
                               0x2069, 0x2028, 0x2029, 0x2060, 0xfeff, 0x00ad, 0xe0041};

std::string utf8of(uint32_t cp) {
    std::string s;
    if (cp < 0x800) {
        s += char(0xc0 | cp >> 6);
    } else if (cp < 0x10000) {
        s += char(0xe0 | cp >> 12);
        s += char(0x80 | (cp >> 6 & 0x3f));
    } else {
        s += char(0xf0 | cp >> 18);
        s += char(0x80 | (cp >> 12 & 0x3f));
        s += char(0x80 | (cp >> 6 & 0x3f));
    }
    s += char(0x80 | (cp & 0x3f));
    return s;
}

std::string hexescaped(const std::string& bytes) {
    std::string o;
    for (unsigned char c : bytes) {
        char b[5];
        std::snprintf(b, sizeof b, "\\x%02X", c);
        o += b;
    }
    return o;
}

// Where s has a character a terminal would act on, or one of the
// invisibles; npos where it has none.
size_t control(const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = s[i];
        if ((c < 0x20 && c != '\n') || c == 0x7f ||
            (c == 0xc2 && i + 1 < s.size() && (unsigned char)s[i + 1] < 0xa0 &&
             (unsigned char)s[i + 1] >= 0x80))
            return i;
    }
    size_t first = std::string::npos;
    for (uint32_t cp : invisibles)
        first = std::min(first, s.find(utf8of(cp)));
    return first;
}

std::string replaced(std::string s, const std::string& what, const std::string& with) {
    for (size_t at; (at = s.find(what)) != std::string::npos;)
        s.replace(at, what.size(), with);
    return s;
}

} // namespace
#endif

TEST(Qxtool, NamesAreShownEscapedInTextAndExactInJson) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows names hold no control characters nor bytes that are not UTF-8";
#else
    ttempdir t;
    const ttree tree = randomtree(53, 60);
    const bytes old = write10(tree, {});
    struct tname {
        std::string raw, shown;
    };
    std::vector<tname> names = {
        // A window title, a cleared screen, a C1 control sequence, DEL.
        {"t\x1b]0;PWNED\x07\x1b[2J\xc2\x9b"
         "2J\x7f.qx",
         "t\\x1B]0;PWNED\\x07\\x1B[2J\\xC2\\x9B2J\\x7F.qx"},
        // A name that would make two lines of one.
        {"x.qx: would convert\ny.qx", "x.qx: would convert\\x0Ay.qx"},
        // Letters of other languages stay as they are; a byte that is not
        // UTF-8 does not, a backslash is doubled.
        {"\xc3\xa9\xe4\xb8\xad\xff\\.qx", "\xc3\xa9\xe4\xb8\xad\\xFF\\\\.qx"},
    };
    // A name shown reversed or hidden in part: "cod.qx" with U+202E shows
    // as "coxq.d" after it; each such character as the bytes it is made of.
    for (uint32_t cp : invisibles)
        names.push_back({"co" + utf8of(cp) + "d.qx", "co" + hexescaped(utf8of(cp)) + "d.qx"});
    for (const tname& n : names) {
        save(t.path(n.raw), old);
        save(t.path("j" + n.raw), bytes(40, 'j'));
        ASSERT_TRUE(std::filesystem::create_directory(t.path("d" + n.raw)));
        const std::string bak = n.shown.substr(0, n.shown.size() - 3) + ".bak";
        struct row {
            const char* args; // %N the catalog, %J a file that is none, %D a folder
            int status;
            bool err;         // said on stderr, not stdout
            std::string says; // the output begins with this
        } rows[] = {
            {"info %N", 0, false, n.shown + ": catalog 1.0, " + std::to_string(old.size())},
            {"verify %N", 0, false, n.shown + ": sound catalog 1.0, 60 nodes\n"},
            {"convert -n %N", 0, false, n.shown + ": would convert\n"},
            {"convert -v %N", 0, false, n.shown + ": converted\n"},
            {"verify --against-backup %N", 0, false,
             n.shown + ": exactly the conversion of " + bak + "\n"},
            {"restore -v %N", 0, false, n.shown + ": restored\n"},
            {"convert %J", 1, true, "qxtool: j" + n.shown + ": is not a 1.0 catalog\n"},
            {"convert -n %J", 1, false, "j" + n.shown + ": would fail: is not a 1.0 catalog"},
            {"verify --against-backup %J", 1, true,
             "qxtool: j" + n.shown + ": cannot open its backup j" + bak +
                 ": No such file or directory\n"},
            {"dump %J", 1, true, "qxtool: j" + n.shown + ": is not a catalog"},
            {"convert %D", 1, true, "qxtool: d" + n.shown + ": is a folder; give -r"},
            {"restore %J", 1, true,
             "qxtool: j" + n.shown + ": has no backup j" + bak + " to restore\n"},
        };
        for (const row& r : rows) {
            std::string args = r.args;
            args = replaced(args, "%N", "'" + n.raw + "'");
            args = replaced(args, "%J", "'j" + n.raw + "'");
            args = replaced(args, "%D", "'d" + n.raw + "'");
            const std::string title = n.shown + ": " + r.args;
            const fullresult res = qxtoolout(t.dir, args);
            EXPECT_EQ(res.status, r.status) << title << ": " << res.err;
            EXPECT_EQ(control(res.out), std::string::npos) << title << ": " << res.out;
            EXPECT_EQ(control(res.err), std::string::npos) << title << ": " << res.err;
            EXPECT_EQ((r.err ? res.err : res.out).rfind(r.says, 0), 0u)
                << title << ": " << (r.err ? res.err : res.out);
        }
        EXPECT_EQ(load(t.path(n.raw)), old) << n.shown; // restored

        // JSON: the exact bytes, and nothing a terminal would act on either.
        const auto exact = [](const nlohmann::json& j, const char* key) {
            const std::string hex = std::string(key) + "_hex";
            return j.contains(hex) ? fromhex(j[hex]) : std::string(j[key]);
        };
        fullresult res = qxtoolout(t.dir, "info --json -- '" + n.raw + "' 'j" + n.raw + "'");
        EXPECT_EQ(control(res.out), std::string::npos) << n.shown << ": " << res.out;
        auto j = nlohmann::json::parse(res.out);
        ASSERT_EQ(j.size(), 2u);
        EXPECT_EQ(exact(j[0], "file"), n.raw);
        EXPECT_EQ(exact(j[1], "file"), "j" + n.raw);
        for (const char* args : {"convert -n --json", "convert --json"}) {
            res = qxtoolout(t.dir, std::string(args) + " -- 'j" + n.raw + "' '" + n.raw + "'");
            EXPECT_EQ(res.status, 1) << args;
            EXPECT_EQ(control(res.out), std::string::npos) << n.shown << ": " << res.out;
            j = nlohmann::json::parse(res.out)["files"];
            ASSERT_EQ(j.size(), 2u);
            EXPECT_EQ(exact(j[0], "file"), "j" + n.raw) << args;
            EXPECT_EQ(exact(j[1], "file"), n.raw) << args;
        }
        EXPECT_EQ(load(t.path(n.raw)), expect12(tree, 0)) << n.shown;
    }
    // A name on the command line that is no option of ours.
    const fullresult res = qxtoolout(t.dir, "convert '--x\x1b[2J' a.qx");
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(res.err.rfind("qxtool: unknown option '--x\\x1B[2J'", 0), 0u) << res.err;
#endif
}

TEST(Qxtool, OnWindowsPathsAreShownWithTheirBackslashesAsTheyAre) {
#ifndef _WIN32
    GTEST_SKIP() << "a backslash is a separator on Windows only";
#else
    ttempdir t;
    const ttree tree = randomtree(55, 30);
    const bytes old = write10(tree, {});
    ASSERT_TRUE(std::filesystem::create_directories(t.path("bs")));
    ASSERT_TRUE(std::filesystem::create_directories(t.path("rr/sub")));
    save(t.path("bs/C09.QX"), old);
    save(t.path("rr/C11.QX"), old);
    save(t.path("rr/sub/C10.QX"), old);
    const std::string rr = t.dir + "\\rr"; // a path of the drive's, as Explorer gives it
    struct row {
        std::string args;
        std::vector<std::string> says; // lines of stdout and stderr, in any order
    } rows[] = {
        {"info bs\\C09.QX", {"bs\\C09.QX: catalog 1.0, " + i18n::grouped(old.size())}},
        {"convert -n bs\\C09.QX", {"bs\\C09.QX: would convert"}},
        {"verify --against-backup bs\\C09.QX",
         {"qxtool: bs\\C09.QX: cannot open its backup bs\\C09.BAK"}},
        {"convert -n -r " + quoted(rr),
         {rr + "\\C11.QX: would convert", rr + "\\sub\\C10.QX: would convert"}},
        {"verify -r " + quoted(rr),
         {rr + "\\C11.QX: sound catalog", rr + "\\sub\\C10.QX: sound catalog"}},
        {"restore -v -r " + quoted(rr),
         {rr + "\\sub\\C10.QX: skipped: has no backup " + rr + "\\sub\\C10.BAK"}},
        {"convert -v --output bs\\N.QX bs\\C09.QX", {"bs\\C09.QX"}},
    };
    for (const row& r : rows) {
        const std::string& args = r.args;
        const fullresult res = qxtoolout(t.dir, args);
        const std::string all = res.out + res.err;
        for (const std::string& line : r.says)
            EXPECT_NE(all.find(line), std::string::npos) << args << ": " << all;
        EXPECT_EQ(all.find("\\\\"), std::string::npos) << args << ": " << all;
        EXPECT_EQ(all.find('/'), std::string::npos) << args << ": " << all;
    }
    EXPECT_EQ(load(t.path("rr/sub/C10.QX")), old);
    EXPECT_EQ(load(t.path("bs/N.QX")), expect12(tree, 0));
    // JSON keeps the exact path, each backslash escaped as JSON has it.
    const fullresult res = qxtoolout(t.dir, "info --json bs\\C09.QX");
    EXPECT_EQ(std::string(nlohmann::json::parse(res.out)[0]["file"]), "bs\\C09.QX") << res.out;
#endif
}

TEST(Qxtool, AClosedPipeEndsEveryCommandQuietlyAndAnyOtherFailedWriteIsSaid) {
#ifdef _WIN32
    GTEST_SKIP() << "needs pipes, fork, SIGPIPE and /dev/full, which Windows has not";
#else
    ttempdir t;
    const ttree tree = randomtree(54, 3000);
    const bytes old = write10(tree, {});
    const bytes conv = expect12(tree, 0);
    save(t.path("a.qx"), old);
    ASSERT_TRUE(std::filesystem::exists("/dev/full"));
    // Where stdout goes: a pipe nobody reads, a full disk, or nowhere (closed
    // by the caller, >&-).
    enum class tout { pipe, full, closed };
    const std::string full = "qxtool: write error: No space left on device\n";
    const std::string closed = "qxtool: write error: Bad file descriptor\n";
    enum class tafter { same, converted, restored }; // the folder after the row
    const std::string json =
        "{\"files\":[{\"file\":\"missing.qx\",\"result\":\"failed\",\"backup\":\"missing."
        "bak\",\"problem\":{\"reason\":\"has no backup missing.bak to restore\",\"offset\":"
        "null},\"warnings\":[]}],\"summary\":{\"restored\":0,\"skipped\":0,\"failed\":1,"
        "\"seconds\":S,\"interrupted\":false,\"not_started\":0}}\n|qxtool: missing.qx: has no "
        "backup missing.bak to restore\n";
    struct row {
        const char* args;
        tout out;
        int status;
        std::string says; // all of stderr
        tafter after;
    } rows[] = {
        {"info a.qx", tout::pipe, 128 + SIGPIPE, "", tafter::same},
        {"info --json a.qx", tout::pipe, 128 + SIGPIPE, "", tafter::same},
        {"verify a.qx", tout::pipe, 128 + SIGPIPE, "", tafter::same},
        {"dump a.qx", tout::pipe, 128 + SIGPIPE, "", tafter::same},
        {"dump --json a.qx", tout::pipe, 128 + SIGPIPE, "", tafter::same},
        {"--help", tout::pipe, 128 + SIGPIPE, "", tafter::same},
        // Converted all the same: no word of files left untouched.
        {"convert -v a.qx", tout::pipe, 128 + SIGPIPE, "", tafter::converted},
        {"verify --against-backup a.qx", tout::pipe, 128 + SIGPIPE, "", tafter::same},
        {"restore -v a.qx", tout::pipe, 128 + SIGPIPE, "", tafter::restored},
        // Any other failed write is said, once, with its reason.
        {"info a.qx", tout::full, 1, full, tafter::same},
        {"info --json -r .", tout::full, 1, full, tafter::same},
        {"verify a.qx", tout::full, 1, full, tafter::same},
        {"dump a.qx", tout::full, 1, full, tafter::same},
        {"--help", tout::full, 1, full, tafter::same},
        {"--version", tout::full, 1, full, tafter::same},
        {"convert --help", tout::full, 1, full, tafter::same},
        {"convert --json a.qx", tout::full, 1, full, tafter::converted},
        {"verify --against-backup a.qx", tout::full, 1, full, tafter::same},
        {"restore -v a.qx", tout::full, 1, full, tafter::restored},
        {"info a.qx", tout::closed, 1, closed, tafter::same},
        {"--version", tout::closed, 1, closed, tafter::same},
        {"convert -v a.qx", tout::closed, 1, closed, tafter::converted},
        {"restore a.qx", tout::closed, 0, "", tafter::restored}, // nothing to write
    };
    bool isconverted = false;
    for (const row& r : rows) {
        if (r.after != tafter::same)
            isconverted = r.after == tafter::converted;
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::close(p[0]); // nobody reads: every write fails
        const std::string err = t.dir + ".err";
        const std::string cmd = "cd '" + t.dir + "' && exec " QXTOOL " " + r.args;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGPIPE, SIG_DFL); // as a shell leaves it
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(e, 2);
            if (r.out == tout::closed)
                ::close(1);
            else
                ::dup2(r.out == tout::full ? ::open("/dev/full", O_WRONLY) : p[1], 1);
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(p[1]);
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        const bytes e = load(err);
        std::filesystem::remove(err);
        EXPECT_TRUE(WIFEXITED(st)) << r.args << ": ended by signal " << WTERMSIG(st);
        EXPECT_EQ(WEXITSTATUS(st), r.status) << r.args;
        EXPECT_EQ(std::string(e.begin(), e.end()), r.says) << r.args;
        // The work was done all the same, and nothing else.
        const auto now = snapshot(t.dir);
        EXPECT_EQ(now.size(), isconverted ? 2u : 1u) << r.args;
        EXPECT_EQ(now.at("a.qx"), isconverted ? conv : old) << r.args;
    }
    EXPECT_EQ(load(t.path("a.qx")), old);
#endif
}

TEST(Qxtool, ADeepTreeDumpsInTextOfLinearSize) {
    ttempdir t;
    const unsigned depth = 20000;
    const ttree chain = deeptree(55, depth, depth); // one node a level
    save(t.path("deep.qx"), write10(chain, {}));
    ttempdir o;
    const std::string out = o.path("out");
#ifdef _WIN32
    const fullresult text12 = qxtoolout(t.dir, "dump deep.qx");
    ASSERT_EQ(text12.status, 0) << text12.err;
    save(out, bytes(text12.out.begin(), text12.out.end()));
#else
    ASSERT_EQ(std::system(("cd '" + t.dir + "' && " QXTOOL " dump deep.qx >'" + out + "'").c_str()),
              0);
#endif
    const auto size = std::filesystem::file_size(out); // a quadratic indent: 400 MB
    ASSERT_LT(size, 10u << 20);
    const bytes b = load(out);
    const auto text = lines(std::string(b.begin(), b.end()));
    ASSERT_EQ(text.size(), depth);
    // Down to 32 levels by two spaces a level; below, the depth is said.
    const tnode* n = &chain[0];
    for (unsigned d = 0; d < depth; ++d, n = n->children.empty() ? nullptr : &n->children[0]) {
        ASSERT_NE(n, nullptr);
        const std::string want = d <= 32
                                     ? std::string(2 * d, ' ')
                                     : std::string(64, ' ') + "[depth " + std::to_string(d) + "] ";
        ASSERT_EQ(text[d].rfind(want + n->name + "  (level " + std::to_string(n->level), 0), 0u)
            << text[d];
    }
    // JSON as ever: every node's depth, unindented.
    const fullresult r = qxtoolout(t.dir, "dump --json deep.qx");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto js = lines(r.out);
    ASSERT_EQ(js.size(), depth);
    for (unsigned d = 0; d < depth; d += 997) {
        const auto j = nlohmann::json::parse(js[d]);
        EXPECT_EQ(j["depth"], d);
        EXPECT_EQ(js[d][0], '{');
    }
}

#ifndef _WIN32
namespace {

struct tstopped {
    bool exited; // by exit(), not killed by the signal
    int status;  // its exit status
    std::string err;
    std::string out; // what it wrote on stdout
};

// Runs qxtool with `args` in `dir`, its stdout into a pipe of one page:
// once stdout and the pipe are full it waits for the test to read. Once
// the first results arrive, `sig` is sent; then the rest is read.
tstopped stopwhen(const std::string& dir, const std::vector<std::string>& args, int sig) {
    const std::string err = dir + ".err";
    int p[2];
    if (::pipe(p) != 0)
        return {false, -1, "no pipe", ""};
    ::fcntl(p[1], F_SETPIPE_SZ, 4096);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // As a shell leaves them, whatever the test runner's are.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            ::signal(s, SIG_DFL);
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0 || ::dup2(p[1], 1) < 0 || ::chdir(dir.c_str()) != 0)
            ::_exit(126);
        ::close(p[0]);
        ::close(p[1]);
        std::vector<char*> argv{const_cast<char*>(QXTOOL)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(QXTOOL, argv.data());
        ::_exit(127);
    }
    ::close(p[1]);
    tstopped r{false, -1, {}, {}};
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (r.out.empty())
            ::kill(pid, sig);
        r.out.append(buf, size_t(n));
    }
    ::close(p[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.exited = WIFEXITED(st);
    r.status = r.exited ? WEXITSTATUS(st) : -1;
    const bytes e = load(err);
    std::filesystem::remove(err);
    r.err.assign(e.begin(), e.end());
    return r;
}

// The N of "qxtool: interrupted: stopped after N of `total` files" (with,
// where the command changes files, the count of the others it did not
// touch), the first line of `err` and all of it but the summary; -1 when
// err is not that.
long stoppedafter(const std::string& err, size_t total, bool touching) {
    const std::string head = "qxtool: interrupted: stopped after ";
    const std::string of = " of " + std::to_string(total) + " files";
    if (err.rfind(head, 0) != 0)
        return -1;
    const long n = std::strtol(err.c_str() + head.size(), nullptr, 10);
    std::string want = head + std::to_string(n) + of;
    if (touching)
        want += "; the other " + std::to_string(long(total) - n) + " were not touched";
    want += "\n";
    const std::string rest = err.substr(std::min(want.size(), err.size()));
    const bool summary = rest.empty() || rest.rfind("qxtool: converted ", 0) == 0 ||
                         rest.rfind("qxtool: verified ", 0) == 0 ||
                         rest.rfind("qxtool: restored ", 0) == 0;
    return err.rfind(want, 0) == 0 && summary && lines(rest).size() <= 1 ? n : -1;
}

} // namespace
#endif

TEST(Qxtool, EveryCommandStopsBetweenFilesOnASignal) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork and POSIX signals sent to a child, which Windows has not";
#else
    // Enough catalogs, with names long enough, that the output fills the
    // pipe long before the last: the signal always comes with work left.
    ttempdir t;
    const ttree tree = randomtree(56, 30);
    const bytes old = write10(tree, {});
    const bytes conv = expect12(tree, 0);
    const size_t n = 200;
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i)
        names.push_back(std::to_string(1000 + i) + std::string(110, 'n') + ".QX");
    ttempdir big;
    const ttree bigtree = randomtree(57, 100000);
    save(big.path("big.qx"), write10(bigtree, {}));
    const auto bigbefore = snapshot(big.dir);

    enum class tstate { unconverted, converted };
    auto prepare = [&](tstate s) {
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directory(t.dir);
        for (const std::string& name : names)
            save(t.path(name), old);
        if (s == tstate::converted) {
            ASSERT_EQ(qxtool(t.dir, "convert -r .").status, 0);
        }
    };
    auto named = [&](std::vector<std::string> args) {
        args.insert(args.end(), names.begin(), names.end());
        return args;
    };
    struct row {
        std::string title;
        std::vector<std::string> args;
        int sig;
        tstate before;
        bool touching; // the command changes files
    } rows[] = {
        {"info", named({"info"}), SIGINT, tstate::unconverted, false},
        {"info --json -r", {"info", "--json", "-r", "."}, SIGTERM, tstate::unconverted, false},
        {"verify -r", {"verify", "-r", "."}, SIGHUP, tstate::unconverted, false},
        {"verify --json -r", {"verify", "--json", "-r", "."}, SIGINT, tstate::unconverted, false},
        {"verify --against-backup", named({"verify", "--against-backup"}), SIGINT,
         tstate::converted, false},
        {"restore -v", named({"restore", "-v"}), SIGTERM, tstate::converted, true},
        {"restore -r -v", {"restore", "-r", "-v", "."}, SIGINT, tstate::converted, true},
        {"restore --json -r", {"restore", "--json", "-r", "."}, SIGTERM, tstate::converted, true},
        {"convert -v", named({"convert", "-v"}), SIGHUP, tstate::unconverted, true},
    };
    for (const row& r : rows) {
        prepare(r.before);
        const auto before = snapshot(t.dir);
        const tstopped s = stopwhen(t.dir, r.args, r.sig);
        EXPECT_TRUE(s.exited) << r.title;
        EXPECT_EQ(s.status, 128 + r.sig) << r.title << ": " << s.err;
        const long done = stoppedafter(s.err, n, r.touching);
        EXPECT_GT(done, 0) << r.title << ": " << s.err;
        EXPECT_LT(done, long(n)) << r.title << ": " << s.err;
        // JSON whole all the same, with the files done, and the one in hand
        // when the signal came, if it was stopped as it was ("interrupted").
        if (r.title.find("--json") != std::string::npos) {
            const auto j = nlohmann::json::parse(s.out);
            const auto& files = j.is_array() ? j : j["files"];
            size_t inhand = 0;
            for (const auto& f : files) {
                const auto& why = f.contains("problem") ? f["problem"] : f;
                inhand +=
                    why.is_object() && why.contains("reason") && why["reason"] == "interrupted";
            }
            EXPECT_LE(inhand, 1u) << r.title;
            EXPECT_EQ(files.size() - inhand, size_t(done)) << r.title;
            if (!j.is_array()) {
                EXPECT_EQ(j["summary"]["interrupted"], true) << r.title;
                EXPECT_EQ(j["summary"]["not_started"], n - files.size()) << r.title;
            }
        }
        if (!r.touching) {
            EXPECT_EQ(snapshot(t.dir), before) << r.title;
            continue;
        }
        // Every catalog whole, done or as it was: never one half done.
        size_t changed = 0;
        const auto after = snapshot(t.dir);
        for (const std::string& name : names) {
            const std::string bak = name.substr(0, name.size() - 3) + ".BAK";
            const bool was = before.count(bak) != 0, is = after.count(bak) != 0;
            EXPECT_EQ(after.at(name), is ? conv : old) << r.title << ": " << name;
            if (is) {
                EXPECT_EQ(after.at(bak), old) << r.title << ": " << name;
            }
            changed += was != is;
        }
        EXPECT_EQ(after.size(), n + (r.before == tstate::converted ? n - changed : changed))
            << r.title;
        EXPECT_EQ(changed, size_t(done)) << r.title;
    }

    // dump just stops, before the end of the tree.
    const fullresult whole = qxtoolout(big.dir, "dump big.qx");
    ASSERT_EQ(whole.status, 0) << whole.err;
    for (int sig : {SIGINT, SIGTERM}) {
        const tstopped s = stopwhen(big.dir, {"dump", "big.qx"}, sig);
        EXPECT_TRUE(s.exited) << "dump";
        EXPECT_EQ(s.status, 128 + sig) << "dump: " << s.err;
        EXPECT_EQ(s.err, "") << "dump";
        EXPECT_LT(s.out.size(), whole.out.size() / 2) << "dump";
    }
    EXPECT_EQ(snapshot(big.dir), bigbefore);
#endif
}

TEST(Qxtool, QuietSaysOnlyWhatWentWrong) {
    ttempdir t;
    const ttree tree = randomtree(58, 40);
    const bytes old = write10(tree, {});
    save(t.path("a.qx"), old);
    save(t.path("b.qx"), old);
    save(t.path("c.qx"), bytes(40, 'c'));
    const char* excludes =
        "qxtool: --verbose excludes --quiet\nTry 'qxtool --help' for more information.\n";
    const std::string json =
        "{\"files\":[{\"file\":\"missing.qx\",\"result\":\"failed\",\"backup\":\"missing."
        "bak\",\"problem\":{\"reason\":\"has no backup missing.bak to restore\",\"offset\":"
        "null},\"warnings\":[]}],\"summary\":{\"restored\":0,\"skipped\":0,\"failed\":1,"
        "\"seconds\":S,\"interrupted\":false,\"not_started\":0}}\n|qxtool: missing.qx: has no "
        "backup missing.bak to restore\n";
    struct row {
        const char* args;
        int status;
        const char* out;  // all of stdout
        const char* says; // all of stderr; without a final newline, its one line begins so
    } rows[] = {
        {"convert -n a.qx b.qx", 0, "a.qx: would convert\nb.qx: would convert\n",
         "qxtool: would convert 2, skip 0, fail 0 in "},
        {"convert -n -q a.qx b.qx c.qx", 1, "c.qx: would fail: is not a 1.0 catalog\n", ""},
        {"verify a.qx b.qx", 0,
         "a.qx: sound catalog 1.0, 40 nodes\nb.qx: sound catalog 1.0, 40 nodes\n",
         "qxtool: verified 2, failed 0 in "},
        {"verify -q a.qx b.qx", 0, "", ""},
        {"verify --quiet c.qx a.qx", 1, "",
         "qxtool: c.qx: is not a catalog: it does not begin with a catalog's signature\n"},
        {"convert -q -v a.qx", 2, "", excludes},
        {"convert -q a.qx b.qx", 0, "", ""},
        {"verify -q --against-backup a.qx b.qx", 0, "", ""},
        {"restore -q -v -r .", 2, "", excludes},
        {"restore -r .", 0, "", "qxtool: restored 2, skipped 1, failed 0 in "},
        {"convert -q a.qx b.qx c.qx", 1, "", "qxtool: c.qx: is not a 1.0 catalog\n"},
        {"restore -q -r .", 0, "", ""},
    };
    for (const row& r : rows) {
        const fullresult res = qxtoolout(t.dir, r.args);
        EXPECT_EQ(res.status, r.status) << r.args << ": " << res.err;
        EXPECT_EQ(res.out, r.out) << r.args;
        if (*r.says && std::string(r.says).back() != '\n') {
            EXPECT_EQ(res.err.rfind(r.says, 0), 0u) << r.args << ": " << res.err;
            EXPECT_EQ(lines(res.err).size(), 1u) << r.args << ": " << res.err;
        } else {
            EXPECT_EQ(res.err, r.says) << r.args;
        }
    }
    EXPECT_EQ(load(t.path("a.qx")), old);
    EXPECT_EQ(snapshot(t.dir).size(), 3u);
}

#ifndef _WIN32
namespace {

// What a terminal of one line's memory makes of a program's output: the
// lines it ended (trailing spaces dropped), and the widest it ever was.
struct tscreen {
    std::vector<std::string> lines;
    std::string line;
    size_t col = 0, widest = 0;
    bool escapes = false; // an escape code came

    void feed(const std::string& out) {
        for (size_t i = 0; i < out.size(); ++i) {
            const char c = out[i];
            if (c == '\x1b') {
                escapes = true;
                // A control sequence: ESC [ parameters, then its final byte.
                size_t f = i + 1 < out.size() && out[i + 1] == '[' ? i + 2 : i + 1;
                while (f < out.size() && !(out[f] >= 0x40 && out[f] <= 0x7e))
                    ++f;
                if (f < out.size() && out[f] == 'K')
                    line.resize(std::min(line.size(), col));
                i = f;
            } else if (c == '\r') {
                col = 0;
            } else if (c == '\n') {
                lines.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
                line.clear();
                col = 0;
            } else {
                if (col < line.size())
                    line[col] = c;
                else
                    line += c;
                widest = std::max(widest, ++col);
            }
        }
    }
};

// Waits until what the program wrote holds a text (true), or until the
// program has closed its terminal without (false).
using twaitfor = std::function<bool(const std::string& text)>;

// Runs `program` with `args` in `dir` on a pseudo-terminal of `cols` columns
// (0: one that does not say), with `env` added to the environment but for
// TERM and COLUMNS; `meanwhile` is given its pid and a way to wait for
// what it writes. All it wrote there.
std::string onterminal(const std::string& dir, const char* program,
                       const std::vector<std::string>& args, unsigned short cols,
                       const std::vector<std::string>& env,
                       const std::function<void(pid_t, const twaitfor&)>& meanwhile, int& status) {
    std::vector<std::string> vars;
    for (char** v = environ; *v; ++v)
        if (std::strncmp(*v, "TERM=", 5) != 0 && std::strncmp(*v, "COLUMNS=", 8) != 0)
            vars.push_back(*v);
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp, argv{const_cast<char*>(program)};
    for (std::string& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = cols ? 24 : 0;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        ::execve(program, argv.data(), envp.data());
        ::_exit(127);
    }
    status = -1;
    if (pid < 0)
        return "no terminal";
    std::string out;
    std::mutex m;
    std::condition_variable grew;
    bool closed = false;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break; // EIO: the program's side is closed
            std::lock_guard<std::mutex> l(m);
            out.append(buf, size_t(n));
            grew.notify_all();
        }
        std::lock_guard<std::mutex> l(m);
        closed = true;
        grew.notify_all();
    });
    // A wait for what never comes ends the program, so that a broken run
    // fails the test instead of holding it until ctest's timeout.
    meanwhile(pid, [&](const std::string& text) {
        std::unique_lock<std::mutex> l(m);
        if (!grew.wait_for(l, std::chrono::minutes(2),
                           [&] { return closed || out.find(text) != std::string::npos; })) {
            ::kill(pid, SIGKILL);
            return false;
        }
        return out.find(text) != std::string::npos;
    });
    int st = 0;
    if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st))
        status = WEXITSTATUS(st);
    reader.join();
    ::close(master);
    return out;
}

} // namespace
#endif

TEST(Qxtool, TheProgressLineFitsTheTerminalAndIsPlainWhereTermIsDumb) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a pseudo-terminal (forkpty), which Windows has not";
#else
    if (int m = -1, sl = -1; ::openpty(&m, &sl, nullptr, nullptr, nullptr) != 0) {
        GTEST_SKIP() << "no pseudo-terminal to be had here (is /dev/pts mounted?)";
    } else {
        ::close(m);
        ::close(sl);
    }
    // Catalogs with long names, then some with short ones, converted one at
    // a time; the run (the tests' qxtool) is held before the second file
    // until the progress line shows, and again before the first of the
    // short names until it is drawn again, shorter.
    const bytes old = write10(randomtree(59, 1000), {});
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i)
        names.push_back("c" + std::to_string(10000 + i) + "_" + std::string(80, 'n') + ".QX");
    for (int i = 0; i < 40; ++i)
        names.push_back("d" + std::to_string(100 + i) + ".QX");
    ttempdir hold;
    const std::string fifo = hold.path("hold");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Read and written here, so that neither end ever waits for the other:
    // each byte lets the run go on from one hold.
    const int go = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(go, 0) << std::strerror(errno);
    auto holdstill = [&](pid_t, const twaitfor& waitfor) {
        for (const char* seen : {"nodes/s  ...n", "nodes/s  ./d1"}) {
            EXPECT_TRUE(waitfor(seen)) << seen;
            EXPECT_EQ(::write(go, "g", 1), 1);
        }
    };
    struct row {
        const char* title;
        unsigned short cols; // as the terminal says; 0 for none
        std::vector<std::string> env;
        size_t width; // the line fits in this
        bool escapes; // escape codes may be used
    } rows[] = {
        {"60 columns", 60, {"TERM=xterm"}, 60, true},
        {"COLUMNS=60, TERM=dumb", 0, {"COLUMNS=60", "TERM=dumb"}, 60, false},
        {"no width, no TERM", 0, {}, 80, false},
        {"the terminal's 50 columns over COLUMNS=100", 50, {"COLUMNS=100", "TERM=xterm"}, 50, true},
    };
    for (const row& r : rows) {
        ttempdir t;
        for (const std::string& name : names)
            save(t.path(name), old);
        int status = -1;
        std::vector<std::string> env = r.env;
        env.push_back("QX_TEST_HOLD=" + fifo + ":1,100");
        const std::string out = onterminal(t.dir, QXTOOL_HOOKS, {"convert", "-j1", "-r", "."},
                                           r.cols, env, holdstill, status);
        EXPECT_EQ(status, 0) << r.title << ": " << out;
        // Drawn while the long names were at work, and while the short.
        EXPECT_NE(out.find("nodes/s  ...n"), std::string::npos) << r.title << ": " << out;
        EXPECT_NE(out.find("nodes/s  ./d1"), std::string::npos) << r.title << ": " << out;
        // The summary at the end is a line like any other, and may be wider.
        const size_t summary = out.rfind("qxtool: converted 140, skipped 0, failed 0 in ");
        ASSERT_NE(summary, std::string::npos) << r.title << ": " << out;
        tscreen screen;
        screen.feed(out.substr(0, summary));
        EXPECT_LE(screen.widest, r.width) << r.title << ": " << out;
        if (!r.escapes) {
            EXPECT_FALSE(screen.escapes) << r.title << ": " << out;
        }
        // The progress line is cleared away: the summary stands alone.
        screen.feed(out.substr(summary));
        ASSERT_EQ(screen.lines.size(), 1u) << r.title << ": " << out;
        EXPECT_EQ(screen.lines[0].rfind("qxtool: converted 140", 0), 0u)
            << r.title << ": " << screen.lines[0];
        EXPECT_EQ(screen.lines[0].back(), 's') << r.title << ": " << screen.lines[0];
    }
    ::close(go);
#endif
}

TEST(Qxtool, VerifyAndRestoreGiveTheirResultsAsJson) {
    ttempdir t;
    const ttree tree = randomtree(60, 40);
    const bytes old = write10(tree, {});
    save(t.path("a.qx"), old);
    save(t.path("b.qx"), old);
    save(t.path("c.qx"), bytes(40, 'c'));
    bytes broken = old;
    put32(broken, offsets10(tree, {})[3] + 4 + 4, 1u << 30); // a sister link far past the end
    save(t.path("d.qx"), broken);
    auto run = [&](const std::string& args, int status) {
        const fullresult r = qxtoolout(t.dir, args);
        EXPECT_EQ(r.status, status) << args << ": " << r.err;
        auto j = nlohmann::json::parse(r.out); // nothing else on stdout
        EXPECT_EQ(j.size(), 2u) << args;
        EXPECT_EQ(j["summary"]["interrupted"], false) << args;
        EXPECT_EQ(j["summary"]["not_started"], 0) << args;
        EXPECT_TRUE(j["summary"]["seconds"].is_number()) << args;
        return std::pair{j, r.err};
    };
    const std::string nosig = "is not a catalog: it does not begin with a catalog's signature";

    auto [v, err] = run("verify --json a.qx c.qx missing.qx d.qx", 1);
    ASSERT_EQ(v["files"].size(), 4u);
    EXPECT_EQ(v["files"][0], nlohmann::json::parse(R"({"file": "a.qx", "result": "verified",
        "format": "1.0", "nodes": 40, "backup": null, "problem": null})"));
    EXPECT_EQ(v["files"][1], nlohmann::json::parse(R"({"file": "c.qx", "result": "failed",
        "format": null, "nodes": null, "backup": null,
        "problem": {"reason": ")" + nosig + R"(", "offset": null}})"));
    EXPECT_EQ(v["files"][2]["problem"]["reason"], "cannot open: No such file or directory");
    EXPECT_TRUE(v["files"][2]["problem"]["offset"].is_null());
    EXPECT_EQ(v["files"][3]["result"], "failed");
    EXPECT_EQ(v["files"][3]["format"], "1.0");
    // Where the damage is, as info says it.
    const auto i = nlohmann::json::parse(qxtoolout(t.dir, "info --json d.qx").out);
    EXPECT_TRUE(v["files"][3]["problem"]["offset"].is_number()) << v["files"][3];
    EXPECT_EQ(v["files"][3]["problem"], i[0]["problem"]);
    EXPECT_EQ(v["summary"]["verified"], 1);
    EXPECT_EQ(v["summary"]["failed"], 3);
    // Failures are said on stderr all the same.
    EXPECT_EQ(lines(err).size(), 3u) << err;
    EXPECT_EQ(lines(err)[0], "qxtool: c.qx: " + nosig);

    ASSERT_EQ(qxtool(t.dir, "convert a.qx b.qx").status, 0);
    bytes changed = load(t.path("b.qx"));
    changed[100] ^= 1;
    save(t.path("b.qx"), changed);
    std::tie(v, err) = run("verify --json --against-backup a.qx b.qx c.qx", 1);
    ASSERT_EQ(v["files"].size(), 3u);
    EXPECT_EQ(v["files"][0], nlohmann::json::parse(R"({"file": "a.qx", "result": "verified",
        "format": null, "nodes": null, "backup": "a.bak", "problem": null})"));
    EXPECT_EQ(v["files"][1]["result"], "failed");
    EXPECT_EQ(v["files"][1]["backup"], "b.bak");
    EXPECT_EQ(v["files"][1]["problem"]["offset"], 100);
    EXPECT_EQ(v["files"][2]["problem"]["reason"],
              "cannot open its backup c.bak: No such file or directory");

    std::tie(v, err) = run("restore --json -v -r .", 1);
    ASSERT_EQ(v["files"].size(), 4u);
#ifdef _WIN32
    const char* restored = R"({"file": ".\\a.qx", "result": "restored",
        "backup": "a.bak", "problem": null, "warnings": []})";
#else
    const char* restored = R"({"file": "./a.qx", "result": "restored",
        "backup": "a.bak", "problem": null, "warnings": []})";
#endif
    EXPECT_EQ(v["files"][0], nlohmann::json::parse(restored));
    EXPECT_EQ(v["files"][1]["result"], "failed"); // changed since: takes --force
    EXPECT_NE(v["files"][1]["problem"]["reason"].get<std::string>().find("--force"),
              std::string::npos)
        << v["files"][1];
    EXPECT_EQ(v["files"][2]["result"], "skipped"); // no backup below a folder
    EXPECT_TRUE(v["files"][2]["problem"]["reason"].is_string());
    EXPECT_EQ(v["summary"], nlohmann::json::parse(R"({"restored": 1, "skipped": 2, "failed": 1,
        "seconds": )" + v["summary"]["seconds"].dump() +
                                                  R"(, "interrupted": false,
        "not_started": 0})"));
    EXPECT_EQ(load(t.path("a.qx")), old);
    EXPECT_EQ(load(t.path("b.qx")), changed);
}

#ifndef _WIN32
namespace {

struct tinterrupted {
    bool exited;
    int status;
    std::string out, err;
};

// Runs qxtool with `args` in `dir`, its stdout into a pipe of one page held
// full (so that it cannot end before the test has read) and its stderr
// into a pipe of one page; once `when` (given the read end of stderr, and
// what it read there) returns, SIGINT is sent, and both are read to the end.
tinterrupted interruptwhen(const std::string& dir, const std::vector<std::string>& args,
                           const std::function<void(int err, std::string& said)>& when) {
    int o[2], e[2];
    if (::pipe(o) != 0 || ::pipe(e) != 0)
        return {false, -1, "", "no pipe"};
    ::fcntl(o[1], F_SETPIPE_SZ, 4096);
    ::fcntl(e[1], F_SETPIPE_SZ, 4096);
    ::fcntl(o[1], F_SETFL, O_NONBLOCK);
    size_t filled = 0;
    for (char f = 'f'; ::write(o[1], &f, 1) == 1;)
        ++filled;
    ::fcntl(o[1], F_SETFL, 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGINT, SIG_DFL);
        if (::dup2(o[1], 1) < 0 || ::dup2(e[1], 2) < 0 || ::chdir(dir.c_str()) != 0)
            ::_exit(126);
        for (int fd : {o[0], o[1], e[0], e[1]})
            ::close(fd);
        std::vector<char*> argv{const_cast<char*>(QXTOOL)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(QXTOOL, argv.data());
        ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    tinterrupted r{false, -1, {}, {}};
    when(e[0], r.err);
    ::kill(pid, SIGINT);
    struct pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    for (int open = 2; open > 0;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got > 0) {
                into[k]->append(buf, size_t(got));
            } else {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            }
        }
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.exited = WIFEXITED(st);
    r.status = r.exited ? WEXITSTATUS(st) : -1;
    r.out.erase(0, std::min(filled, r.out.size()));
    return r;
}

} // namespace
#endif

TEST(Qxtool, AnInterruptAfterTheWorkWasDoneLeavesTheStatusOfTheWork) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork, pipes and SIGINT sent to a child, which Windows has not";
#else
    ttempdir t;
    const ttree tree = randomtree(58, 3000);
    const bytes old = write10(tree, {});
    const bytes conv = expect12(tree, 0);
    // Two folders with names so long that the lines which say they are
    // not to be taken without -r are more than the pipe of stderr (one
    // page) holds: once the first is in the pipe, qxtool cannot get past
    // the second, before any file is begun, until the test reads.
    std::string deep[2];
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < 14; ++i)
            deep[k] += (i ? "/" : "") + std::string(200, char('a' + i + k));
        std::filesystem::create_directories(t.path(deep[k]));
    }
    const auto untilsaid = [](int err, std::string&) {
        for (int n = 0; ::ioctl(err, FIONREAD, &n) == 0 && n == 0;)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    const auto until = [](std::function<bool()> done) {
        return [done](int, std::string&) {
            while (!done())
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        };
    };
    const auto is = [&](const std::string& name, const bytes& b) {
        return [&t, name, &b] {
            return std::filesystem::exists(t.path(name)) && load(t.path(name)) == b;
        };
    };
    struct row {
        const char* title;
        bool converted; // a.qx converted before the run
        std::vector<std::string> args;
        std::function<void(int, std::string&)> when;
        int status;
        bool after; // a.qx done (converted, or restored) afterwards
    } rows[] = {
        {"convert, the interrupt once a.qx is in place",
         false,
         {"convert", "-v", "a.qx"},
         until(is("a.qx", conv)),
         0,
         true},
        {"restore, the interrupt once its backup is gone",
         true,
         {"restore", "-v", "a.qx"},
         until([&] { return !std::filesystem::exists(t.path("a.bak")); }),
         0,
         true},
        {"convert, the interrupt before a.qx is begun",
         false,
         {"convert", deep[0], deep[1], "a.qx"},
         untilsaid,
         128 + SIGINT,
         false},
        {"restore, the interrupt before a.qx is begun",
         true,
         {"restore", deep[0], deep[1], "a.qx"},
         untilsaid,
         128 + SIGINT,
         false},
    };
    for (const row& r : rows) {
        std::filesystem::remove(t.path("a.bak"));
        save(t.path("a.qx"), r.converted ? conv : old);
        if (r.converted)
            save(t.path("a.bak"), old);
        const tinterrupted s = interruptwhen(t.dir, r.args, r.when);
        ASSERT_TRUE(s.exited) << r.title << ": " << s.err;
        EXPECT_EQ(s.status, r.status) << r.title << ": " << s.err;
        const bool converted = load(t.path("a.qx")) == conv;
        EXPECT_EQ(converted, r.after != r.converted) << r.title;
        if (r.after) {
            EXPECT_EQ(s.err.find("interrupted"), std::string::npos) << r.title << ": " << s.err;
            EXPECT_EQ(s.out,
                      std::string("a.qx: ") + (r.converted ? "restored" : "converted") + "\n")
                << r.title;
        }
    }
#endif
}

#ifndef _WIN32 // the locales made by localedef; Windows' in i18n_test
// What qxtool counts for people is grouped as the user's locale groups
// numbers; offsets and the header's fields, which are looked up in a dump,
// stay plain digits, and so does every number beside --json.
TEST(QxtoolNumbers, CountsForPeopleAreGroupedAsTheLocaleHasThem) {
    const std::string locales = madelocales("de_DE"), english = madelocales("en_US");
    ASSERT_FALSE(locales.empty() || english.empty())
        << "localedef cannot make de_DE.UTF-8 and en_US.UTF-8 (package locales)";
    ttempdir t;
    const bytes old = write10(randomtree(3, 1500));
    ASSERT_GE(old.size(), 10000u);
    save(t.path("A.QX"), old);
    const auto group = [](uint64_t n, const std::string& sep) {
        std::string d = std::to_string(n), r;
        for (size_t i = 0; i < d.size(); ++i)
            r += (i > 0 && (d.size() - i) % 3 == 0 ? sep : "") + d.substr(i, 1);
        return r;
    };
    const std::string plainsize = std::to_string(old.size());
    struct row {
        const char* who;
        std::string environment, sep, nodes, bytes;
    } rows[] = {
        {"a German user", germanvars(locales), ".", "  Knoten: ", " Bytes"},
        {"an English user", "LANGUAGE=en LC_ALL=en_US.UTF-8 LOCPATH='" + locales + "' ", ",",
         "  nodes: ", " bytes"},
        {"the C locale", "LC_ALL=C ", "", "  nodes: ", " bytes"},
    };
    for (const row& r : rows) {
        const tcommandresult info = runin(t.dir, "env " + r.environment + QXTOOL " info A.QX");
        EXPECT_EQ(info.status, 0) << r.who << ": " << info.err;
        EXPECT_NE(info.out.find(r.nodes + group(1500, r.sep) + "\n"), std::string::npos)
            << r.who << ": " << info.out;
        EXPECT_NE(info.out.find(", " + group(old.size(), r.sep) + r.bytes + "\n"),
                  std::string::npos)
            << r.who << ": " << info.out;
        // firstfree is where the file ends: its size, as a dump shows it.
        EXPECT_NE(info.out.find(" firstfree " + plainsize + ","), std::string::npos)
            << r.who << ": " << info.out;
        const tcommandresult verify = runin(t.dir, "env " + r.environment + QXTOOL " verify A.QX");
        EXPECT_EQ(verify.status, 0) << r.who << ": " << verify.err;
        EXPECT_NE(verify.out.find(" " + group(1500, r.sep) + " "), std::string::npos)
            << r.who << ": " << verify.out;
        const tcommandresult json =
            runin(t.dir, "env " + r.environment + QXTOOL " info --json A.QX");
        EXPECT_EQ(json.status, 0) << r.who << ": " << json.err;
        EXPECT_NE(json.out.find("\"nodes\":1500"), std::string::npos) << r.who << ": " << json.out;
    }
    // Beside JSON the lines for people are English, their numbers plain.
    save(t.path("CUT.QX"), bytes(old.begin(), old.end() - 40));
    const tcommandresult cut =
        runin(t.dir, asgerman(locales) + QXTOOL " convert --salvage --json CUT.QX");
    EXPECT_EQ(cut.status, 3) << cut.err;
    const std::regex kept("converted with losses: ([0-9]+) nodes kept");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(cut.err, m, kept)) << cut.err;
    EXPECT_GE(std::stoul(m[1]), 1000u) << cut.err;
}
#endif
