/*
 * Runs qxtool as a separate program over folders of catalogs and checks its exit status, its
 * output and, byte for byte, what it leaves on disk. A test fills a temporary folder with catalogs
 * from write10, then expects expect12's bytes where a catalog was converted and the old bytes
 * where it was left alone. Runs that must be disturbed midway are started by fork and exec, so
 * that their pid is known, and the test waits for a sign on disk, such as a first backup, before
 * it sends a signal or swaps a folder. Their stderr is kept outside the folder under test, so that
 * the files counted there are only the tool's doing.
 */
#include "support/catwriter.h"
#include "support/runtool.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <thread>
#include <unistd.h>

using namespace testcat;
namespace fs = std::filesystem;

namespace {

// Every entry below dir, by its path from dir: files with their bytes,
// symbolic links with their target, folders as such.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> m;
    // The iterator lists links to folders but does not go into them by default, so a link that
    // leads back up the tree cannot make this loop endless.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = e.path().lexically_relative(dir).string();
        // Asked before is_directory(), which follows links: a link to a folder would otherwise be
        // entered as "<dir>" and its target go unchecked.
        if (e.is_symlink()) {
            m[rel] = "-> " + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            m[rel] = "<dir>";
        } else {
            const bytes b = load(e.path().string());
            m[rel] = std::string(b.begin(), b.end());
        }
    }
    return m;
}

#ifndef _WIN32 // for the tests that Windows skips
// Built from the range, so that zero bytes inside a catalog are kept.
std::string str(const bytes& b) {
    return std::string(b.begin(), b.end());
}

// What each file of a --json run came to, by name.
std::map<std::string, std::string> results(const std::string& out) {
    std::map<std::string, std::string> r;
    const auto all = nlohmann::json::parse(out);
    for (const auto& f : all["files"]) {
        // The exact bytes where they are not UTF-8.
        const std::string name =
            f.contains("file_hex") ? fromhex(f["file_hex"]) : std::string(f["file"]);
        // A file listed twice would leave one entry here, with its last result.
        r[name] = f["result"];
    }
    return r;
}
#endif

} // namespace

TEST(Batch, ConvertsAFolderTreeAsTheDryRunSaid) {
#ifdef _WIN32
    GTEST_SKIP() << "needs symbolic links and names that are not UTF-8, which Windows has not";
#else
    ttempdir t;
    const ttree cat = randomtree(61, 120);
    const bytes old = write10(cat, {});
    // The byte 0xff occurs nowhere in UTF-8, so this name has to come back through file_hex in the
    // JSON.
    const std::string odd = "\xff\xfe odd.QX";
    fs::create_directories(t.path("top/sub/deep"));
    fs::create_directories(t.path("top/.hidden"));
    // The same old catalog under names that differ in the case of the extension. The two hidden
    // ones and notes.txt are missing from `want` below: the walk must neither convert nor report
    // them.
    for (const std::string& f : std::vector<std::string>{
             "top/a.QX", "top/sub/b.qx", "top/sub/deep/c.Qx", "top/.hidden/h.QX", "top/sub/.h.QX",
             "top/notes.txt", "top/bak.QX", "top/sub/" + odd})
        save(t.path(f), old);
    // One byte shorter than the catalog, so its content cannot pass for an earlier backup of
    // bak.QX, which must then be skipped.
    save(t.path("top/bak.BAK"), bytes(old.begin(), old.end() - 1)); // someone else's
    save(t.path("top/twelve.QX"), expect12(cat, 0));
    save(t.path("top/junk.qx"), bytes(300, 'j'));
    bytes damaged = old;
    // In these catalogs the first node block lies at offset 24, so a link of 5 falls within the
    // header. The file still looks like a catalog, and so it counts as failed where junk.qx is
    // merely skipped.
    put32(damaged, 16, 5); // first points into the header
    save(t.path("top/sub/dam.QX"), damaged);
    // The target is taken from the folder that holds the link: top/sub/deep/../.. is top itself.
    fs::create_directory_symlink("../..", t.path("top/sub/deep/up")); // a loop
    fs::create_symlink("a.QX", t.path("top/link.QX"));
    const auto before = tree(t.dir);

    tcommandresult dry = runin(t.dir, QXTOOL " convert --dry-run --json -r top");
    EXPECT_EQ(dry.status, 1) << dry.err; // the damaged one would fail
    EXPECT_EQ(tree(t.dir), before);      // nothing changed, byte for byte
    const auto planned = results(dry.out);

    tcommandresult run = runin(t.dir, QXTOOL " convert --json -r top");
    EXPECT_EQ(run.status, 1) << run.err;
    const auto did = results(run.out);
    const std::map<std::string, std::string> want = {
        {"top/a.QX", "converted"},          {"top/sub/b.qx", "converted"},
        {"top/sub/deep/c.Qx", "converted"}, {"top/sub/" + odd, "converted"},
        {"top/bak.QX", "skipped"},          {"top/twelve.QX", "skipped"},
        {"top/junk.qx", "skipped"},         {"top/sub/dam.QX", "failed"},
    };
    // Whole maps are compared, so a hidden file, the link or anything reached through the loop
    // would fail the test just by being named.
    EXPECT_EQ(did, want);
    // The dry run has its own words for the same outcomes, hence the translation from what was
    // done to what had been planned.
    const std::map<std::string, std::string> dryword = {
        {"converted", "convert"}, {"skipped", "skip"}, {"failed", "fail"}};
    // at() throws if the dry run left out a file that the real run then reported, which fails the
    // test too.
    for (const auto& [name, result] : did)
        EXPECT_EQ(planned.at(name), dryword.at(result)) << name;
    const auto s = nlohmann::json::parse(run.out)["summary"];
    EXPECT_EQ(s["converted"], 4);
    EXPECT_EQ(s["skipped"], 3);
    EXPECT_EQ(s["failed"], 1);
    // Only converted catalogs add to the node count: the three skipped and the damaged one add
    // nothing.
    EXPECT_EQ(s["nodes"], 4 * countnodes(cat));
    EXPECT_NE(run.err.find("top/sub/dam.QX: damaged catalog: a link points inside the header"),
              std::string::npos)
        << run.err;

    // The folder afterwards: the four converted with their backups, the rest
    // as it was.
    auto after = tree(t.dir);
    // Starts from the state before the run, so that whatever the loop does not overwrite is
    // required to be unchanged, links and folders included.
    auto expected = before;
    for (const std::string& f : std::vector<std::string>{"top/a.QX", "top/sub/b.qx",
                                                         "top/sub/deep/c.Qx", "top/sub/" + odd}) {
        expected[f] = str(expect12(cat, 0));
        // The backup's extension takes its case from the catalog's: the B follows the Q, the AK
        // follows the X. So a.QX gives a.BAK, b.qx gives b.bak and c.Qx gives c.Bak. The dot stays
        // in the part that is kept.
        const size_t n = f.size();
        const std::string b =
            f.substr(0, n - 2) + (f[n - 2] == 'q' ? "b" : "B") + (f[n - 1] == 'x' ? "ak" : "AK");
        expected[b] = str(old);
    }
    EXPECT_EQ(after, expected);

    // The summary in words, when not asked for JSON.
    tcommandresult again = runin(t.dir, QXTOOL " convert -r top");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("qxtool: converted 0, skipped 7, failed 1 in "), std::string::npos)
        << again.err;
#endif
}

TEST(Batch, ParallelGivesTheFilesAndTheWordsOfASerialRun) {
    ttempdir t;
    for (const char* copy : {"serial", "parallel"}) {
        for (int i = 0; i < 24; ++i) {
            const std::string d = t.path(std::string(copy) + "/d" + std::to_string(i % 5));
            fs::create_directories(d);
            // The catalogs grow from 50 nodes to 4650, so parallel jobs take unequal times and
            // tend to end out of order. With i % 5 they are spread over five folders.
            const ttree cat = randomtree(uint32_t(100 + i), size_t(50 + 200 * i));
            save(d + "/c" + std::to_string(i) + ".QX", write10(cat, {}));
        }
        save(t.path(std::string(copy) + "/d1/broken.QX"), bytes(40, 'x'));
        bytes b(write10(randomtree(7, 30), {}));
        // A first link of 99999 in a catalog of 30 nodes makes one file fail in each copy, so that
        // the status and the stderr of failures are compared as well.
        put32(b, 16, 99999);
        save(t.path(std::string(copy) + "/d2/dam.QX"), b);
    }
    // Each run starts inside its own copy and is given ".", so both print the same names, such as
    // ./d0/c0.QX, and their outputs can be compared as they are.
    tcommandresult serial = runin(t.path("serial"), QXTOOL " convert -v -r -j 1 .");
    tcommandresult parallel = runin(t.path("parallel"), QXTOOL " convert -v -r -j 4 .");
    EXPECT_EQ(serial.status, 1);
    EXPECT_EQ(parallel.status, serial.status);
    EXPECT_EQ(parallel.out, serial.out); // in the order of the names, never interleaved
    EXPECT_EQ(tree(t.path("parallel")), tree(t.path("serial")));
    // Cuts off the time the run took, which differs from run to run. The last " in " is sought,
    // since the summary comes at the end and earlier lines may hold those letters too.
    const auto cut = [](const std::string& e) { return e.substr(0, e.rfind(" in ")); };
    EXPECT_EQ(cut(parallel.err), cut(serial.err));
#ifdef _WIN32
    EXPECT_NE(serial.out.find(".\\d0\\c0.QX: converted\n"), std::string::npos) << serial.out;
#else
    EXPECT_NE(serial.out.find("./d0/c0.QX: converted\n"), std::string::npos) << serial.out;
#endif
}

TEST(Batch, AnInterruptLeavesEveryCatalogConvertedOrUntouched) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork and kill with SIGINT, which Windows has not";
#else
    ttempdir t;
    const ttree cat = randomtree(62, 6000);
    const bytes old = write10(cat, {});
    const bytes conv = expect12(cat, 0);
    const int n = 300;
    for (int i = 0; i < n; ++i)
        save(t.path("c" + std::to_string(1000 + i) + ".QX"), old);
    // Beside the folder, not in it: the count of files at the end would be one too high otherwise.
    const std::string err = t.dir + ".err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        // The child leaves by _exit, so that it does not run the test program's own cleanup or
        // flush its buffers a second time. 126 and 127 differ from the status expected below, so a
        // run that never started cannot pass.
        if (::chdir(t.dir.c_str()) != 0)
            ::_exit(126);
        ::execl(QXTOOL, QXTOOL, "convert", "-j", "2", "-r", ".", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Stopped once the first catalog is done, whatever the machine's speed:
    // with two at a time, the third begins when one of the first two ends.
    // (A catalog still in hand when the signal comes is undone.)
    while (!fs::exists(t.path("c1002.BAK")))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(pid, SIGINT);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    const bytes e = load(err);
    fs::remove(err);
    const std::string said(e.begin(), e.end());
    // The tool has to end by its own exit, not be killed by the signal: only then does WEXITSTATUS
    // mean anything, here 130 for SIGINT.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 128 + SIGINT) << said;
    EXPECT_NE(said.find("qxtool: interrupted: stopped after "), std::string::npos) << said;

    int converted = 0, untouched = 0;
    const auto left = snapshot(t.dir);
    for (int i = 0; i < n; ++i) {
        const std::string name = "c" + std::to_string(1000 + i);
        const bytes& q = left.at(name + ".QX");
        // Just two states are allowed: the new bytes with the old ones in the backup, or the old
        // bytes and no backup.
        if (q == conv) {
            EXPECT_EQ(left.at(name + ".BAK"), old) << name;
            ++converted;
        } else {
            EXPECT_EQ(q, old) << name;
            EXPECT_EQ(left.count(name + ".BAK"), 0u) << name;
            ++untouched;
        }
    }
    // Each conversion adds one file, its backup: with 3 converted, 303 files are expected.
    EXPECT_EQ(left.size(), size_t(n + converted)); // no temporary file left behind
    // Both counts must be above zero, or the signal came too early or too late and the test has
    // shown nothing.
    EXPECT_GT(converted, 0);
    EXPECT_GT(untouched, 0);
#endif
}

#ifndef _WIN32
namespace {

// Runs qxtool with `args` in dir while `meanwhile` (given its pid) runs beside it; what it
// said on stderr, and its exit status.
std::pair<int, std::string> runwhile(const std::string& dir, std::vector<std::string> args,
                                     const std::function<void(pid_t)>& meanwhile) {
    const std::string err = dir + ".err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        // The pointers go into `args`, which was taken by value and so can be handed to execv as
        // writable strings.
        std::vector<char*> argv{const_cast<char*>(QXTOOL)};
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(QXTOOL, argv.data());
        ::_exit(127);
    }
    // Runs in the parent. The child's pid stays reserved until waitpid below, even if the tool has
    // ended by then, so a signal sent from here cannot reach another process.
    meanwhile(pid);
    int st = 0;
    ::waitpid(pid, &st, 0);
    const bytes e = load(err);
    fs::remove(err);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, std::string(e.begin(), e.end())};
}

} // namespace
#endif

TEST(Batch, AFolderSwappedForALinkMeanwhileLeadsNowhereOutsideTheTree) {
#ifdef _WIN32
    GTEST_SKIP() << "needs symbolic links, which Windows gives only with rights";
#else
    ttempdir t;
    const ttree cat = randomtree(63, 600);
    const bytes old = write10(cat, {});
    const bytes conv = expect12(cat, 0);
    fs::create_directories(t.path("tree/a"));
    fs::create_directories(t.path("tree/z"));
    fs::create_directories(t.path("victim"));
    // Enough work in tree/a to keep the tool busy while tree/z, already walked but not yet
    // reached, is swapped.
    const int n = 300;
    for (int i = 0; i < n; ++i)
        save(t.path("tree/a/c" + std::to_string(1000 + i) + ".QX"), old);
    save(t.path("tree/z/x.QX"), old);
    // Once the work has begun, after the folders were walked, z is moved
    // away and a link to a folder outside the tree takes its name.
    auto swapz = [&](const std::string& sign, bool appears) {
        // `appears` says which change to wait for: convert makes the backup of c1000 appear,
        // restore makes it vanish.
        while (fs::exists(t.path(sign)) != appears)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        fs::rename(t.path("tree/z"), t.path("tree/z.moved"));
        fs::create_directory_symlink(t.path("victim"), t.path("tree/z"));
    };

    // convert -r: the victim's catalog is neither converted nor given a backup.
    save(t.path("victim/x.QX"), old);
    auto [status, said] =
        runwhile(t.dir, {"convert", "-r", "tree"}, [&](pid_t) { swapz("tree/a/c1000.BAK", true); });
    // The message says "skipped", yet the status is 1: a file named by the walk was not converted.
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("qxtool: tree/z/x.QX: its folder tree/z was replaced while the work went "
                        "on; skipped\n"),
              std::string::npos)
        << said;
    EXPECT_TRUE(tree(t.path("victim")) == (std::map<std::string, std::string>{{"x.QX", str(old)}}))
        << "the folder outside the tree was changed";
    // The catalog is not converted in its new place either, while the last one in tree/a is: the
    // swap costs one file and does not stop the run.
    EXPECT_EQ(load(t.path("tree/z.moved/x.QX")), old);
    EXPECT_EQ(load(t.path("tree/a/c1299.QX")), conv);

    // restore -r --force: the victim's edited catalog is not rolled back.
    fs::remove(t.path("tree/z"));
    // fs::remove took away the link itself, not the folder it leads to, so the real folder can
    // have its name back.
    fs::rename(t.path("tree/z.moved"), t.path("tree/z"));
    // Converted again by itself, so that the restore has something to undo in tree/z.
    ASSERT_EQ(runin(t.dir, QXTOOL " convert tree/z/x.QX").status, 0);
    save(t.path("victim/x.BAK"), old);
    // A sound catalog that is not the conversion of the x.BAK beside it. With --force a restore
    // that went through the link would overwrite it with that backup.
    const bytes edited = expect12(randomtree(64, 50), 0);
    save(t.path("victim/x.QX"), edited);
    const auto victim = tree(t.path("victim"));
    // The backups in tree/a are there from the conversion above, so here the sign that work has
    // begun is that the first of them is gone.
    std::tie(status, said) = runwhile(t.dir, {"restore", "-r", "--force", "tree"},
                                      [&](pid_t) { swapz("tree/a/c1000.BAK", false); });
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("tree/z/x.QX: its folder tree/z was replaced"), std::string::npos) << said;
    EXPECT_TRUE(tree(t.path("victim")) == victim) << "the folder outside the tree was changed";
    EXPECT_EQ(load(t.path("tree/z.moved/x.QX")), conv);
    EXPECT_EQ(load(t.path("tree/a/c1299.QX")), old);
#endif
}

TEST(Batch, AHangupOrAClosedPipeStopsBetweenFiles) {
#ifdef _WIN32
    GTEST_SKIP() << "needs SIGHUP and SIGPIPE, which Windows has not";
#else
    const ttree cat = randomtree(63, 5000);
    const bytes old = write10(cat, {});
    const bytes conv = expect12(cat, 0);
    const int n = 200;
    struct row {
        const char* what;
        int sig;
        bool pipe;    // stdout into `head -1`, which closes it after a line
        bool ignored; // the hangup ignored beforehand, as nohup does
    } rows[] = {
        {"hangup", SIGHUP, false, false},
        {"closed pipe", SIGPIPE, true, false},
        {"hangup under nohup", SIGHUP, false, true},
    };
    for (const row& w : rows) {
        ttempdir t;
        for (int i = 0; i < n; ++i)
            save(t.path("c" + std::to_string(1000 + i) + ".QX"), old);
        // Holds what the tool and head write, apart from the catalogs, whose folder is counted
        // file by file.
        ttempdir o;
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        const pid_t pid = ::fork();
        // An ignored signal stays ignored across exec, which is how the setting made here reaches
        // the tool in the nohup row.
        if (pid == 0) {
            // As a shell leaves them, whatever the test runner's are.
            ::signal(SIGPIPE, SIG_DFL);
            ::signal(SIGHUP, w.ignored ? SIG_IGN : SIG_DFL);
            const int err = ::open(o.path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Both ends of the pipe are closed after the dup2 calls, so the tool keeps only its
            // stdout and is not itself a reader of the pipe.
            const int out = w.pipe ? p[1] : ::open(o.path("out").c_str(), O_WRONLY | O_CREAT, 0600);
            ::dup2(err, 2);
            ::dup2(out, 1);
            ::close(p[0]);
            ::close(p[1]);
            if (::chdir(t.dir.c_str()) != 0)
                ::_exit(126);
            ::execl(QXTOOL, QXTOOL, "convert", "-r", "-v", "-j4", ".", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pid_t head = -1;
        // The parent closes its own ends after this, which leaves head as the only reader. Once
        // head exits, the tool's next write raises SIGPIPE; with a reader still open here it would
        // just go on or block.
        if (w.pipe) {
            head = ::fork();
            if (head == 0) {
                const int out = ::open(o.path("head").c_str(), O_WRONLY | O_CREAT, 0600);
                ::dup2(p[0], 0);
                ::dup2(out, 1);
                ::close(p[0]);
                ::close(p[1]);
                ::execlp("head", "head", "-1", static_cast<char*>(nullptr));
                ::_exit(127);
            }
        }
        ::close(p[0]);
        ::close(p[1]);
        // No signal is sent in the pipe row: there it comes from the tool's own write.
        if (!w.pipe) {
            // Once the first catalog is done, whatever the machine's speed.
            // Four at a time: the fifth begins when one of the first four ends.
            while (!fs::exists(t.path("c1004.BAK")))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            ::kill(pid, w.sig);
        }
        int st = 0, hst = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        if (w.pipe) {
            ASSERT_EQ(::waitpid(head, &hst, 0), head);
            // Even with four jobs the first line is that of the first name, not of whichever
            // catalog was done first.
            EXPECT_EQ(str(load(o.path("head"))), "./c1000.QX: converted\n") << w.what;
        }
        const std::string said = str(load(o.path("err")));
        EXPECT_TRUE(WIFEXITED(st)) << w.what << ": ended by signal " << WTERMSIG(st);
        int converted = 0, untouched = 0;
        const auto left = snapshot(t.dir);
        for (int i = 0; i < n; ++i) {
            const std::string name = "c" + std::to_string(1000 + i);
            const bytes& q = left.at(name + ".QX");
            if (q == conv) {
                EXPECT_EQ(left.at(name + ".BAK"), old) << w.what << ": " << name;
                ++converted;
            } else {
                EXPECT_EQ(q, old) << w.what << ": " << name;
                EXPECT_EQ(left.count(name + ".BAK"), 0u) << w.what << ": " << name;
                ++untouched;
            }
        }
        // No temporary file, no other backup name left behind.
        EXPECT_EQ(left.size(), size_t(n + converted)) << w.what;
        // An ignored hangup must change nothing: all 200 catalogs are converted with status 0, and
        // the checks for a stopped run do not apply.
        if (w.ignored) {
            EXPECT_EQ(WEXITSTATUS(st), 0) << w.what << ": " << said;
            EXPECT_EQ(converted, n) << w.what;
            continue;
        }
        // The status names the signal: 129 for SIGHUP, 141 for SIGPIPE.
        EXPECT_EQ(WEXITSTATUS(st), 128 + w.sig) << w.what << ": " << said;
        EXPECT_NE(said.find("qxtool: interrupted: stopped after "), std::string::npos)
            << w.what << ": " << said;
        EXPECT_GT(converted, 0) << w.what;
        EXPECT_GT(untouched, 0) << w.what;
    }
#endif
}

TEST(Batch, AnInterruptStopsTheConversionOfOneHugeCatalogWithNothingLost) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork and kill with SIGINT, which Windows has not";
#else
    ttempdir t;
    const bytes old = write10(randomtree(65, 1500000), {});
    save(t.path("HUGE.QX"), old);
    const auto before = snapshot(t.dir);
    // The walk under way and far from its end: the new catalog's first
    // pieces are in its hidden file (of the tens of MiB it comes to).
    const auto writing = [&] {
        // The hidden file can vanish between being listed and being measured. With an error code
        // file_size does not throw but returns the largest value, which would pass the size test,
        // so !ec is asked after it.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(t.dir, ec))
            if (e.path().filename().string().rfind(".qx12", 0) == 0 &&
                fs::file_size(e.path(), ec) >= (1u << 20) && !ec)
                return true;
        return false;
    };
    const auto [status, said] = runwhile(t.dir, {"convert", "HUGE.QX"}, [&](pid_t pid) {
        // (Or the job ended, and the test fails on what it said.)
        std::error_code ec;
        // Goes on waiting only while HUGE.QX has its old size: once the converted catalog has
        // taken its place the size differs, and the wait ends.
        while (!writing() && fs::file_size(t.path("HUGE.QX"), ec) == old.size())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ::kill(pid, SIGINT);
    });
    EXPECT_EQ(status, 128 + SIGINT) << said;
    EXPECT_NE(said.find("qxtool: interrupted: stopped"), std::string::npos) << said;
    // Equal snapshots mean more than the same bytes in HUGE.QX: neither the hidden file nor a
    // backup may remain.
    EXPECT_EQ(snapshot(t.dir), before) << "the catalog was not left as it was";
#endif
}

TEST(Batch, WantOfMemoryInAnyJobEndsThatFileSaidAndNeverTheProgram) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork and setrlimit, which Windows has not";
#else
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than this test leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // Clang tells of the sanitizer through __has_feature, other compilers through the macro above.
    // The test of the feature stands in an #if of its own, because a compiler without
    // __has_feature could not parse it.
    GTEST_SKIP() << "the address sanitizer needs more address space than this test leaves";
#endif
#endif
    // Many catalogs at once under an address space from too small for one
    // job to enough for all: every file converted, or failed and said as
    // "not enough memory"; the program itself always ends by exit, 0 or 1.
    const ttree cat = randomtree(66, 2000);
    const bytes old = write10(cat, {});
    const bytes conv = expect12(cat, 0);
    const int n = 80;
    // Summed over all rounds: 24 of convert (eight limits, three job counts) and 8 of restore, 80
    // files each. Both must end above zero, which shows that the limits reach from too little to
    // enough.
    int converted = 0, failed = 0;
    for (const char* command : {"convert", "restore"}) {
        for (long mib : {16, 24, 32, 48, 64, 96, 200, 1000}) {
            for (const char* jobs : {"1", "8", "64"}) {
                if (std::string(command) == "restore" && std::string(jobs) != "1")
                    continue; // one at a time
                const std::string title =
                    std::string(command) + " under " + std::to_string(mib) + " MiB, -j " + jobs;
                ttempdir t;
                for (int i = 0; i < n; ++i) {
                    const std::string name = t.path("c" + std::to_string(1000 + i));
                    // A restore needs the state after a conversion: the new catalog with the old
                    // one as its backup.
                    save(name + ".QX", std::string(command) == "convert" ? old : conv);
                    if (std::string(command) == "restore")
                        save(name + ".BAK", old);
                }
                ttempdir o;
                const pid_t pid = ::fork();
                if (pid == 0) {
                    struct rlimit lim;
                    // Set in the child only, before exec, so that the tool has the limit from its
                    // start. 16 MiB becomes 16 << 20 = 16777216 bytes.
                    lim.rlim_cur = lim.rlim_max = rlim_t(mib) << 20;
                    ::setrlimit(RLIMIT_AS, &lim);
                    const int fd = ::open(o.path("err").c_str(), O_WRONLY | O_CREAT, 0600);
                    ::dup2(fd, 2);
                    if (::chdir(t.dir.c_str()) != 0)
                        ::_exit(126);
                    if (std::string(command) == "convert")
                        ::execl(QXTOOL, QXTOOL, "convert", "-r", "-j", jobs, ".",
                                static_cast<char*>(nullptr));
                    else
                        ::execl(QXTOOL, QXTOOL, "restore", "-r", ".", static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                int st = 0;
                ASSERT_EQ(::waitpid(pid, &st, 0), pid);
                const std::string said = str(load(o.path("err")));
                // An allocation failure that nobody catches would end the program by abort, and so
                // show as a signal here.
                ASSERT_TRUE(WIFEXITED(st)) << title << ": ended by signal " << WTERMSIG(st) << "\n"
                                           << said;
                const int rc = WEXITSTATUS(st);
                // 127 is not accepted either, so even the smallest limit has to let the program
                // start.
                EXPECT_TRUE(rc == 0 || rc == 1) << title << ": exit status " << rc << "\n" << said;
                // Every line but the summary names a file that failed for
                // want of memory, and every file not done is named.
                std::set<std::string> named;
                size_t at = 0;
                for (size_t nl; (nl = said.find('\n', at)) != std::string::npos; at = nl + 1) {
                    const std::string line = said.substr(at, nl - at);
                    if (line.rfind("qxtool: converted ", 0) == 0 ||
                        line.rfind("qxtool: restored ", 0) == 0)
                        continue;
                    const std::string tail = ": not enough memory";
                    // The length is checked before compare(), as size() - tail.size() would wrap
                    // around on a line shorter than the tail.
                    ASSERT_TRUE(line.rfind("qxtool: ./", 0) == 0 && line.size() > tail.size() &&
                                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                        << title << ": " << line;
                    // Takes the name from between the 10 characters of "qxtool: ./" and the 19 of
                    // the tail. "qxtool: ./c1000.QX: not enough memory" has 37 characters, and 37
                    // - 19 - 10 = 8 leaves "c1000.QX".
                    named.insert(line.substr(10, line.size() - tail.size() - 10));
                }
                const auto left = snapshot(t.dir);
                for (int i = 0; i < n; ++i) {
                    const std::string name = "c" + std::to_string(1000 + i);
                    // Done means the opposite for the two commands: a backup and the new bytes
                    // after convert, no backup and the old bytes after restore. A state in between
                    // counts as failed and so has to be named on stderr.
                    const bool done =
                        std::string(command) == "convert"
                            ? left.count(name + ".BAK") && left.at(name + ".QX") == conv
                            : !left.count(name + ".BAK") && left.at(name + ".QX") == old;
                    if (done) {
                        ++converted;
                    } else {
                        ++failed;
                        EXPECT_EQ(named.count(name + ".QX"), 1u) << title << ": " << name;
                    }
                }
                // The status and the messages must agree: 0 exactly when no file was named.
                EXPECT_EQ(rc == 0, named.empty()) << title << "\n" << said;
            }
        }
    }
    EXPECT_GT(converted, 0);
    EXPECT_GT(failed, 0);
#endif
}

// A link in the tree to a folder outside it (the dialog goes through one) is
// not in the tree that convert -r walks: what it leads to is left, and not named.
TEST(Batch, ALinkToAFolderOutsideTheTreeIsLeftAlone) {
#ifdef _WIN32
    GTEST_SKIP() << "needs symbolic links";
#else
    ttempdir t;
    const bytes old = write10(randomtree(62, 40), {});
    fs::create_directories(t.path("top"));
    fs::create_directories(t.path("shared/deeper"));
    save(t.path("top/in.QX"), old);
    save(t.path("shared/out.QX"), old);
    save(t.path("shared/deeper/far.QX"), old);
    fs::create_directory_symlink(t.path("shared"), t.path("top/catalogs"));
    // One link has an absolute target and one a relative one, taken from top, so both ways out of
    // the tree are tried.
    fs::create_directory_symlink("../shared/deeper", t.path("top/deeper"));
    const auto outside = tree(t.path("shared"));
    const tcommandresult run = runin(t.dir, QXTOOL " convert --json -r top");
    // Links passed over are no failure: the status stays 0.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(results(run.out), (std::map<std::string, std::string>{{"top/in.QX", "converted"}}));
    EXPECT_EQ(tree(t.path("shared")), outside);
    // The link must still be a link with the same target, not replaced by a folder or a file.
    EXPECT_EQ(fs::read_symlink(t.path("top/catalogs")), t.path("shared"));
#endif
}
