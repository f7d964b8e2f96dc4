// A conversion killed at any point loses nothing, and the next conversion
// of the same file finishes the work.
#include "convert/job.h"

#include "platform/files.h"
#include "support/fsfeatures.h"
#include "support/recorder.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

using namespace testcat;
using convert::outcome;

namespace {

// What a child process does: a conversion in place or to a new file `out`,
// or a restore, killed at its nth file operation (0: not), or once the walk
// has read `killatnodes` nodes (0: not), on a file system with or without
// hard links and exchange.
struct ttask {
    enum { convert, restore } what = convert;
    std::string file, out;
    int64_t killafter = 0;
    uint64_t killatnodes = 0;
    bool nolinks = false, noexchange = false;
};

void killself();

// Kills this process from a thread of its own once the walk has counted
// `nodes` nodes read (the block store adds them every few thousand reads
// and every piece written): wherever the conversion's threads are then,
// between file operations as well as within them.
void killonceread(const std::atomic<uint64_t>& read, uint64_t nodes) {
    std::thread([&read, nodes] {
        while (read.load(std::memory_order_relaxed) < nodes)
            std::this_thread::yield();
        killself();
    }).detach();
}

int runtask(const ttask& t) {
    if (t.nolinks)
        files::failall(files::op::link, EPERM);
    if (t.noexchange)
        files::failall(files::op::exchange, EINVAL);
    files::killat(t.killafter);
    trecorder ui;
    static std::atomic<uint64_t> read{0};
    convert::tsettings settings;
    if (t.killatnodes > 0) {
        settings.nodesread = &read;
        killonceread(read, t.killatnodes);
    }
    const outcome o = t.what == ttask::restore ? convert::restore(t.file, false, ui)
                      : t.out.empty() ? convert::convertinplace(t.file, ui, nullptr, settings)
                                      : convert::convertto(t.file, t.out, ui);
    return o == outcome::converted ? 0 : 1;
}

#ifdef _WIN32

// No fork on Windows: the child is this test program again, told its task
// in the environment, and it does only that before any test begins. The
// file layer's kill ends it with TerminateProcess and the status 137.
constexpr char taskvar[] = "QXCRASHTASK";
constexpr DWORD killedstatus = 128 + 9;

const bool childdone = [] {
    const char* v = std::getenv(taskvar);
    if (!v || !*v)
        return false;
    std::istringstream in(v);
    ttask t;
    int what = 0;
    in >> what >> t.killafter >> t.killatnodes >> t.nolinks >> t.noexchange;
    in.ignore(1);
    std::getline(in, t.file, '\n');
    std::getline(in, t.out, '\n');
    t.what = what ? ttask::restore : ttask::convert;
    ::ExitProcess(UINT(runtask(t)));
    return true;
}();

struct tchild {
    HANDLE h = nullptr;
};

tchild start(const ttask& t) {
    std::ostringstream v;
    v << int(t.what) << ' ' << t.killafter << ' ' << t.killatnodes << ' ' << t.nolinks << ' '
      << t.noexchange << ' ' << t.file << '\n'
      << t.out << '\n';
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_filter=-*";
    ::SetEnvironmentVariableA(taskvar, v.str().c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const bool made =
        ::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    ::SetEnvironmentVariableA(taskvar, nullptr);
    if (!made)
        return {};
    ::CloseHandle(pi.hThread);
    return {pi.hProcess};
}

void killself() {
    ::TerminateProcess(::GetCurrentProcess(), killedstatus);
}

// Waits for the child; true when it was killed, its exit status otherwise.
bool waitkilled(tchild& c, int& status) {
    ::WaitForSingleObject(c.h, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(c.h, &code);
    ::CloseHandle(c.h);
    c.h = nullptr;
    status = int(code);
    return code == killedstatus;
}

#else

struct tchild {
    pid_t pid = -1;
};

tchild start(const ttask& t) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(runtask(t));
    return {pid};
}

void killself() {
    ::kill(::getpid(), SIGKILL);
}

bool waitkilled(tchild& c, int& status) {
    int st = 0;
    ::waitpid(c.pid, &st, 0);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
}

#endif

// Converts in a child process that is killed at its nth file operation (0:
// not), on a file system with hard links and exchange of names, or as on
// exFAT without either.
tchild startconversion(const std::string& file, int64_t killafter, bool nolinks,
                       const std::string& out = "", uint64_t killatnodes = 0) {
    ttask t;
    t.file = file;
    t.out = out;
    t.killafter = killafter;
    t.killatnodes = killatnodes;
    t.nolinks = t.noexchange = nolinks;
    return start(t);
}

int64_t countops(const std::string& file, bool nolinks, const std::string& out = "") {
    trecorder ui;
    files::failall(files::op::link, nolinks ? EPERM : 0);
    files::failall(files::op::exchange, nolinks ? EINVAL : 0);
    const int64_t before = files::opcount();
    outcome o = out.empty() ? convert::convertinplace(file, ui) : convert::convertto(file, out, ui);
    files::failall(files::op::other, 0);
    EXPECT_EQ(o, outcome::converted) << ui.last();
    return files::opcount() - before;
}

struct crash : ::testing::Test {
    ttempdir t;
    ttree tree = randomtree(51, 60000);
    bytes old = write10(tree, {});
    bytes want = expect12(tree, 0);
    int points = 0;

    // After a kill: the catalog is whole (old or new), the backup is the old
    // one, and anything else is hidden; then the next conversion finishes.
    void checkandrecover(const std::string& where, bool nolinks = false) {
        auto files = snapshot(t.dir);
        std::string names;
        for (const auto& [name, data] : files)
            names += " " + name;
        // Where names cannot be exchanged the catalog steps aside before the
        // new one takes its name: a kill between the two leaves the name
        // missing, the old catalog whole under its hidden name beside the
        // backup, which the next conversion puts back and converts.
        bool between = false;
        if (!files.count("cat.qx")) {
            between = true;
            ASSERT_EQ(files["cat.bak"], old) << where << ", left:" << names;
            size_t whole = 0;
            for (const auto& [name, data] : files)
                whole += name[0] == '.' && data == old;
            ASSERT_EQ(whole, 1u) << where << ": the old catalog is not whole, left:" << names;
        }
        ASSERT_TRUE(between || files.count("cat.qx")) << where << ", left:" << names;
        const bool isold = !between && files["cat.qx"] == old;
        const bool isnew = !between && files["cat.qx"] == want;
        ASSERT_TRUE(between || isold || isnew) << where << ": the catalog is neither old nor new";
        if (files.count("cat.bak")) {
            ASSERT_EQ(files["cat.bak"], old) << where;
        }
        for (const auto& [name, data] : files) {
            if (name != "cat.qx" && name != "cat.bak") {
                ASSERT_EQ(name[0], '.') << where << ": " << name << " would be listed";
            }
        }
        trecorder ui;
        files::failall(files::op::link, nolinks ? EPERM : 0);
        files::failall(files::op::exchange, nolinks ? EINVAL : 0);
        outcome o = convert::convertinplace(t.path("cat.qx"), ui);
        files::failall(files::op::other, 0);
        EXPECT_EQ(ui.asked, 0) << where;
        if (between) {
            ASSERT_EQ(o, outcome::converted) << where << ": " << ui.last();
            ASSERT_FALSE(ui.warnings.empty()) << where;
            EXPECT_NE(ui.warnings.front().find("moved the catalog aside"), std::string::npos)
                << ui.warnings.front();
        } else if (isold) {
            ASSERT_EQ(o, outcome::converted) << where << ": " << ui.last();
        } else {
            ASSERT_EQ(o, outcome::failed) << where;
            ASSERT_NE(ui.last().find("already a 1.2"), std::string::npos) << ui.last();
        }
        auto after = snapshot(t.dir);
        std::string now;
        for (const auto& [name, data] : after)
            now += " " + name;
        ASSERT_EQ(after.size(), 2u) << where << ": leftovers were not tidied, left:" << now;
        ASSERT_EQ(after["cat.qx"], want) << where;
        ASSERT_EQ(after["cat.bak"], old) << where;
        ++points;
    }
    // Restores cat.qx in a child process killed as ttask says; true when it
    // was killed.
    bool killedrestore(int64_t killafter, bool noexchange) {
        ttask task;
        task.what = ttask::restore;
        task.file = t.path("cat.qx");
        task.killafter = killafter;
        task.noexchange = noexchange;
        tchild c = start(task);
        int st = 0;
        return waitkilled(c, st);
    }
    void fresh() {
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directory(t.dir);
        save(t.path("cat.qx"), old);
    }
};

} // namespace

TEST_F(crash, KilledAtEveryFileOperationAndInTheWalkBetween) {
    for (bool nolinks : {false, true}) {
        fresh();
        const int64_t total = countops(t.path("cat.qx"), nolinks);
        ASSERT_GT(total, 10);
        for (int64_t n = 1; n <= total; ++n) {
            fresh();
            int st = 0;
            tchild c = startconversion(t.path("cat.qx"), n, nolinks);
            ASSERT_TRUE(waitkilled(c, st)) << "operation " << n;
            checkandrecover(std::string(nolinks ? "without hard links or exchange, " : "") +
                                "killed at operation " + std::to_string(n),
                            nolinks);
        }
    }
    // And at moments spread over the whole walk, wherever the conversion's
    // threads are then. A kill that comes after the end (a busy machine
    // runs the killer late) is tried again, so that every one of them
    // lands in a run.
    // The count the walk reports last: every kill is at a count it reaches.
    fresh();
    std::atomic<uint64_t> counted{0};
    convert::tsettings counting;
    counting.nodesread = &counted;
    trecorder ui;
    ASSERT_EQ(convert::convertinplace(t.path("cat.qx"), ui, nullptr, counting), outcome::converted)
        << ui.last();
    const uint64_t nodes = counted.load();
    ASSERT_GT(nodes, countnodes(tree) / 2);
    int killed = 0;
    for (int k = 1; k <= 40; ++k) {
        const uint64_t at = std::max<uint64_t>(1, nodes * k / 41);
        for (int attempt = 0; attempt < 10; ++attempt) {
            fresh();
            int st = 0;
            tchild c = startconversion(t.path("cat.qx"), 0, false, "", at);
            const bool waskilled = waitkilled(c, st);
            checkandrecover("killed once " + std::to_string(at) + " nodes were read");
            if (waskilled) {
                ++killed;
                break;
            }
        }
    }
    EXPECT_GE(points, 50);
    EXPECT_EQ(killed, 40) << "every kill lands inside a run";
}

TEST_F(crash, AKilledConversionToANewFileLeavesNothingBehind) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no unnamed files: a kill there leaves the hidden file that the "
                    "next run tidies (crash.AKilledConversionToANewFileWithoutUnnamedFilesIsTidied"
                    "ByTheNextOne)";
#endif
    QX_NEEDS_FS(unnamed); // as on Windows
    fresh();
    const std::string out = t.path("out.qx");
    const int64_t total = countops(t.path("cat.qx"), false, out);
    ASSERT_GT(total, 3);
    for (int64_t n = 1; n <= total; ++n) {
        fresh();
        int st = 0;
        tchild c = startconversion(t.path("cat.qx"), n, false, out);
        ASSERT_TRUE(waitkilled(c, st)) << "operation " << n;
        auto files = snapshot(t.dir);
        EXPECT_EQ(files["cat.qx"], old) << n;
        if (files.count("out.qx")) {
            EXPECT_EQ(files["out.qx"], want) << n;
        }
        EXPECT_EQ(files.size(), files.count("out.qx") + 1) << "operation " << n;
    }
}

TEST_F(crash, AKilledConversionToANewFileWithoutUnnamedFilesIsTidiedByTheNextOne) {
    // As on FAT and exFAT: the new file has a hidden name until it is whole.
    fresh();
    const std::string out = t.path("out.qx");
    files::failall(files::op::createunnamed, EOPNOTSUPP);
    const int64_t total = countops(t.path("cat.qx"), false, out);
    ASSERT_GT(total, 3);
    files::failall(files::op::createunnamed, EOPNOTSUPP);
    int leftovers = 0;
    for (int64_t n = 1; n <= total; ++n) {
        fresh();
        int st = 0;
        tchild c = startconversion(t.path("cat.qx"), n, false, out);
        ASSERT_TRUE(waitkilled(c, st)) << "operation " << n;
        auto left = snapshot(t.dir);
        ASSERT_EQ(left["cat.qx"], old) << n;
        leftovers += left.size() > 1 + left.count("out.qx");
        if (!left.count("out.qx")) {
            // The next run for the same new file takes its leftover away.
            trecorder ui;
            ASSERT_EQ(convert::convertto(t.path("cat.qx"), out, ui), outcome::converted)
                << n << ": " << ui.last();
        }
        left = snapshot(t.dir);
        EXPECT_EQ(left.size(), 2u) << "operation " << n << ": a leftover stays";
        EXPECT_EQ(left["out.qx"], want) << n;
    }
    files::failall(files::op::other, 0);
    EXPECT_GT(leftovers, 0); // the kills did leave files to tidy
}

TEST_F(crash, ARestoreKilledAtEveryFileOperationLosesNothingAndTheNextFinishesIt) {
    // With names exchanged, and by copy where the file system cannot.
    for (bool noexchange : {false, true}) {
        auto converted = [&] {
            fresh();
            trecorder ui;
            ASSERT_EQ(convert::convertinplace(t.path("cat.qx"), ui), outcome::converted);
        };
        auto restore = [&](int64_t killafter) {
            if (noexchange)
                files::failall(files::op::exchange, EINVAL);
            files::killat(killafter);
            trecorder ui;
            const outcome o = convert::restore(t.path("cat.qx"), false, ui);
            files::failall(files::op::other, 0);
            return std::make_pair(o, ui.last());
        };
        converted();
        const int64_t before = files::opcount();
        ASSERT_EQ(restore(0).first, outcome::converted);
        const int64_t total = files::opcount() - before;
        ASSERT_GT(total, 3);
        for (int64_t n = 1; n <= total; ++n) {
            const std::string where = std::string(noexchange ? "by copy, " : "") +
                                      "killed at operation " + std::to_string(n);
            converted();
            ASSERT_TRUE(killedrestore(n, noexchange)) << where;
            auto left = snapshot(t.dir);
            // Where names cannot be exchanged the catalog steps aside
            // before the backup takes its name: killed between the two, the
            // name is missing, the 1.2 catalog whole under its hidden name
            // beside the backup.
            const bool between = !left.count("cat.qx");
            if (between) {
                ASSERT_EQ(left["cat.bak"], old) << where;
                size_t whole = 0;
                for (const auto& [name, data] : left)
                    whole += name[0] == '.' && data == want;
                ASSERT_EQ(whole, 1u) << where << ": the 1.2 catalog is not whole";
            }
            const bool back = !between && left["cat.qx"] == old;
            ASSERT_TRUE(between || back || left["cat.qx"] == want) << where;
            if (!back) {
                ASSERT_EQ(left["cat.bak"], old) << where;
            }
            for (const auto& [name, data] : left)
                if (name != "cat.qx" && name != "cat.bak") {
                    ASSERT_EQ(name[0], '.') << where << ": " << name;
                }
            // The next restore undoes the conversion, or finishes the one
            // that was killed (putting the catalog back first where it was
            // aside); only the old catalog is left.
            if (left.size() > 1) {
                const auto [o, said] = restore(0);
                ASSERT_EQ(o, outcome::converted) << where << ": " << said;
            }
            left = snapshot(t.dir);
            ASSERT_EQ(left.size(), 1u) << where << ": something was left";
            ASSERT_EQ(left["cat.qx"], old) << where;
        }
    }
}

TEST_F(crash, ARestoreKilledBetweenTheTwoRenamesOfAReplaceIsFinishedByTheNextJob) {
    // Earlier versions put a copy of the backup in place by a replace where
    // names cannot be exchanged, which Windows without POSIX renames does by
    // two renames: the catalog aside (and gone), then the copy under its
    // name. Killed between them, the name is missing, the copy whole under
    // its hidden name. The next restore finishes it, and so does the next
    // conversion, which then converts what was put back; a copy that is not
    // the backup's bytes is never taken for it.
    struct tcase {
        bool restorenext, spoilcopy;
    } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const tcase& k : cases) {
        const std::string where = std::string(k.restorenext ? "restore" : "convert") +
                                  (k.spoilcopy ? ", another file under the copy's name" : "");
        fresh();
        trecorder first;
        ASSERT_EQ(convert::convertinplace(t.path("cat.qx"), first), outcome::converted);
        std::filesystem::remove(t.path("cat.qx"));
        save(t.path(convert::hiddenname(convert::hidden::restorecopy, "cat.qx")), old);
        auto left = snapshot(t.dir);
        ASSERT_EQ(left.size(), 2u) << where;
        ASSERT_EQ(left["cat.bak"], old) << where;
        std::string copy;
        for (const auto& [name, data] : left)
            if (name != "cat.bak")
                copy = name;
        ASSERT_EQ(copy[0], '.') << where << ": " << copy;
        ASSERT_EQ(left[copy], old) << where;
        bytes other = old;
        if (k.spoilcopy) {
            other.back() ^= 1;
            save(t.path(copy), other);
        }
        trecorder ui;
        const outcome o = k.restorenext ? convert::restore(t.path("cat.qx"), false, ui)
                                        : convert::convertinplace(t.path("cat.qx"), ui);
        auto after = snapshot(t.dir);
        if (k.spoilcopy) {
            EXPECT_EQ(o, outcome::failed) << where;
            EXPECT_EQ(after.size(), 2u) << where;
            EXPECT_EQ(after["cat.bak"], old) << where;
            EXPECT_EQ(after[copy], other) << where;
            continue;
        }
        ASSERT_EQ(o, outcome::converted) << where << ": " << ui.last();
        ASSERT_FALSE(ui.warnings.empty()) << where;
        EXPECT_NE(ui.warnings.front().find("finished a restore that had been interrupted"),
                  std::string::npos)
            << ui.warnings.front();
        EXPECT_EQ(ui.asked, 0) << where;
        if (k.restorenext) {
            EXPECT_EQ(after.size(), 1u) << where;
            EXPECT_EQ(after["cat.qx"], old) << where;
        } else {
            EXPECT_EQ(after.size(), 2u) << where;
            EXPECT_EQ(after["cat.qx"], want) << where;
            EXPECT_EQ(after["cat.bak"], old) << where;
        }
    }
}
