#include "support/catwriter.h"
#include "support/runtool.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct fullresult {
    int status;
    std::string out, err;
};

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
    struct row {
        const char* args;
        int status;
        bool unchanged;   // the folder is as it was
        const char* says; // on stderr
    } rows[] = {
        {"", 2, true, "qxtool: A subcommand is required\nTry 'qxtool --help'"},
        {"convert", 2, true, "qxtool: FILE is required"},
        {"frobnicate a.qx", 2, true, "qxtool: unknown command 'frobnicate'"},
        {"--bogus convert a.qx", 2, true, "qxtool: unknown option '--bogus' (put -- before"},
        {"convert --bogus a.qx", 2, true, "qxtool: unknown option '--bogus' (put -- before"},
        {"convert -x a.qx", 2, true, "qxtool: unknown option '-x'"},
        {"convert --output o.qx a.qx b.qx", 2, true, "qxtool: --output takes exactly one FILE"},
        {"convert --output '' a.qx", 2, true, "qxtool: --output needs the name of a file"},
        {"convert --output= a.qx", 2, true, "qxtool: "},
        {"convert a.qx --output", 2, true, "qxtool: "},
        {"convert --output nodir/o.qx a.qx", 1, true,
         "qxtool: nodir/o.qx: cannot open its folder: No such file or directory"},
        {"convert --output a.qx b.qx", 1, true, "qxtool: a.qx: already exists"},
        {"--help", 0, true, ""},
        {"convert --help", 0, true, ""},
        {"--version", 0, true, ""},
        {"convert -- a.qx", 0, false, ""},
    };
    for (const row& r : rows) {
        auto before = snapshot(t.dir);
        runresult res = qxtool(t.dir, r.args);
        EXPECT_EQ(res.status, r.status) << r.args << ": " << res.err;
        EXPECT_EQ(res.err.rfind(r.says, 0), 0u) << r.args << ": " << res.err;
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
}

#if defined(__SANITIZE_ADDRESS__)
#define QX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_ASAN 1
#endif
#endif

TEST(Qxtool, NoThreadOrNoMemoryIsAReportedFailureNeverAnAbort) {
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
}

TEST(Qxtool, AsAUserAPrivateCatalogStaysPrivate) {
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

    fullresult r = qxtoolout(t.dir, "info --json a.qx b.qx c.qx");
    EXPECT_EQ(r.status, 1) << r.err; // c.qx is no catalog
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.size(), 3u);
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
    EXPECT_EQ(text[text.size() - 2].rfind("\\xFF\\xFE\\x01odd\\\\  (level 0, size 0", 0), 0u)
        << text[text.size() - 2];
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
}

namespace {

struct watchedrun {
    int status;  // the exit status; -1 when ended by a signal
    long peakkb; // the highest RssAnon seen, in kB
    std::string err;
};

long rssanonkb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("RssAnon:", 0) == 0)
            return std::strtol(line.c_str() + 8, nullptr, 10);
    return 0;
}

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

} // namespace

TEST(Qxtool, SalvageOfAFileWithHolesTakesMemoryForTheNodesReached) {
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
}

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

TEST(Qxtool, SalvageListsTheFirstCutsAndCountsTheRest) {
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
}

TEST(Qxtool, EveryCommandHasHelpWithAnExample) {
    ttempdir t;
    for (const char* c : {"convert", "info", "dump", "verify", "restore"}) {
        fullresult r = qxtoolout(t.dir, std::string(c) + " --help");
        EXPECT_EQ(r.status, 0) << c;
        EXPECT_NE(r.out.find("Example"), std::string::npos) << c << ": " << r.out;
        EXPECT_NE(r.out.find("qxtool " + std::string(c)), std::string::npos) << c;
    }
    fullresult r = qxtoolout(t.dir, "--help");
    for (const char* c : {"convert", "info", "dump", "verify", "restore", "Exit status"})
        EXPECT_NE(r.out.find(c), std::string::npos) << c;
}

TEST(Qxtool, InASharedFolderAnotherUsersCopyIsNeverTakenForTheBackup) {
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
}

namespace {

// Bytes that would act on a terminal: C0 controls but the line ends, DEL,
// and the C1 controls in UTF-8. Their offset in s, or npos.
size_t control(const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = s[i];
        if ((c < 0x20 && c != '\n') || c == 0x7f ||
            (c == 0xc2 && i + 1 < s.size() && (unsigned char)s[i + 1] < 0xa0 &&
             (unsigned char)s[i + 1] >= 0x80))
            return i;
    }
    return std::string::npos;
}

std::string replaced(std::string s, const std::string& what, const std::string& with) {
    for (size_t at; (at = s.find(what)) != std::string::npos;)
        s.replace(at, what.size(), with);
    return s;
}

} // namespace

TEST(Qxtool, NamesAreShownEscapedInTextAndExactInJson) {
    ttempdir t;
    const ttree tree = randomtree(53, 60);
    const bytes old = write10(tree, {});
    struct tname {
        std::string raw, shown;
    } names[] = {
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
}

TEST(Qxtool, AClosedOutputEndsEveryCommandQuietly) {
    ttempdir t;
    const ttree tree = randomtree(54, 3000);
    const bytes old = write10(tree, {});
    save(t.path("a.qx"), old);
    const bool full = std::filesystem::exists("/dev/full");
    struct row {
        const char* args;
        bool tofull; // stdout a full disk instead of a pipe nobody reads
        int status;
        const char* says; // all of stderr
    } rows[] = {
        {"info a.qx", false, 128 + SIGPIPE, ""},
        {"info --json a.qx", false, 128 + SIGPIPE, ""},
        {"verify a.qx", false, 128 + SIGPIPE, ""},
        {"dump a.qx", false, 128 + SIGPIPE, ""},
        {"dump --json a.qx", false, 128 + SIGPIPE, ""},
        {"--help", false, 128 + SIGPIPE, ""},
        {"convert -v a.qx", false, 128 + SIGPIPE,
         "qxtool: interrupted: stopped after 1 of 1 files; the other 0 were not touched\n"},
        {"verify --against-backup a.qx", false, 128 + SIGPIPE, ""},
        {"restore -v a.qx", false, 128 + SIGPIPE, ""},
        // Any other failed write is said, once.
        {"info a.qx", true, 1, "qxtool: cannot write the output\n"},
        {"dump a.qx", true, 1, "qxtool: cannot write the output\n"},
    };
    for (const row& r : rows) {
        if (r.tofull && !full)
            continue;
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
            ::dup2(r.tofull ? ::open("/dev/full", O_WRONLY) : p[1], 1);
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
    }
    // The conversion and the restore were done all the same.
    EXPECT_EQ(load(t.path("a.qx")), old);
    EXPECT_FALSE(std::filesystem::exists(t.path("a.bak")));
}

TEST(Qxtool, ADeepTreeDumpsInTextOfLinearSize) {
    ttempdir t;
    const unsigned depth = 20000;
    const ttree chain = deeptree(55, depth, depth); // one node a level
    save(t.path("deep.qx"), write10(chain, {}));
    ttempdir o;
    const std::string out = o.path("out");
    ASSERT_EQ(std::system(("cd '" + t.dir + "' && " QXTOOL " dump deep.qx >'" + out + "'").c_str()),
              0);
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
