// Two converters on the same folder at once: each catalog is converted
// exactly once and its backup is the original.
#include "support/catwriter.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include "support/runtool.h"

#include <thread>
#else
#include <sys/wait.h>
#endif

using namespace testcat;

namespace {

#ifdef _WIN32

// From cmd.exe, each of the two in a thread of its own; its output kept
// in `out`.
using trunning = std::thread;

// The thread holds its own copies of `dir`, `out` and `cmd`, because the caller passes a temporary
// for `out` that is gone once this returns. The exit status is dropped.
trunning spawn(const std::string& dir, const std::string& out, bool replace,
               const std::vector<std::string>& names) {
    std::string cmd = QXTOOL " convert -v";
    if (replace)
        cmd += " --replace-backup";
    for (const std::string& n : names)
        cmd += " " + quoted(n);
    return std::thread([dir, out, cmd] {
        const tcommandresult r = runin(dir, cmd);
        save(out, bytes(r.out.begin(), r.out.end()));
    });
}

// The join has to come before `r` is destroyed, since destroying a joinable thread ends the
// process. It also means the log is fully written when the caller reads it.
bool finished(trunning& r) {
    r.join();
    return true;
}

// Each round starts four programs under Wine: fewer rounds there.
constexpr int rounds = 40;

#else

using trunning = pid_t;

pid_t spawn(const std::string& dir, const std::string& out, bool replace,
            const std::vector<std::string>& names) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // Done in the child, so the test's own folder stays put and the tool gets bare names,
        // which the log lines are later matched against.
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(o, 1);
        ::dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(QXTOOL), const_cast<char*>("convert"),
                                const_cast<char*>("-v")};
        if (replace)
            argv.push_back(const_cast<char*>("--replace-backup"));
        for (const std::string& n : names)
            argv.push_back(const_cast<char*>(n.c_str()));
        argv.push_back(nullptr);
        ::execv(QXTOOL, argv.data());
        ::_exit(127);
    }
    return pid;
}

// Whether it ended by itself.
bool finished(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Only death by a signal gives false. The exit code is not looked at; the test judges by the
    // files and logs.
    return WIFEXITED(st);
}

constexpr int rounds = 100;

#endif

// Counts occurrences anywhere in the bytes, not whole lines.
size_t count(const bytes& b, const std::string& what) {
    std::string s(b.begin(), b.end());
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(Instances, TwoConvertersOnOneFolder) {
    // The logs have a folder of their own, so that the final count of `t.dir` sees only what the
    // converters left there.
    ttempdir t, logs;
    const int ncat = 8;
    std::vector<ttree> trees;
    std::vector<bytes> olds, wants;
    std::vector<std::string> names;
    for (int i = 0; i < ncat; ++i) {
        // From 2000 nodes for the first to 5500 for the last.
        trees.push_back(randomtree(60 + i, 2000 + 500 * i));
        olds.push_back(write10(trees.back(), {}));
        wants.push_back(expect12(trees.back(), 0));
        names.push_back("c" + std::to_string(i) + ".qx");
    }
    for (int round = 0; round < rounds; ++round) {
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directory(t.dir);
        for (int i = 0; i < ncat; ++i)
            save(t.path(names[i]), olds[i]);
        // Half the rounds with --replace-backup, which deletes backups it finds.
        const bool replace = round % 2 == 1;
        std::vector<std::string> reversed(names.rbegin(), names.rend());
        trunning a = spawn(t.dir, logs.path("a"), replace, names);
        // With the parity of `round` this gives four cases in turn: 0 same order, 1 same order
        // replacing, 2 opposite order, 3 opposite order replacing.
        trunning b = spawn(t.dir, logs.path("b"), replace, round % 4 < 2 ? names : reversed);
        // Both are waited for before the assertion, as a short-circuit on the first would leave
        // the second running.
        const bool enda = finished(a), endb = finished(b);
        ASSERT_TRUE(enda && endb) << round;
        for (int i = 0; i < ncat; ++i) {
            ASSERT_EQ(load(t.path(names[i])), wants[i]) << "round " << round << " " << names[i];
            ASSERT_EQ(load(t.path("c" + std::to_string(i) + ".bak")), olds[i])
                << "round " << round << " " << names[i];
            const std::string line = names[i] + ": converted\n";
            // Either converter may have done it, so the two logs are added up.
            ASSERT_EQ(count(load(logs.path("a")), line) + count(load(logs.path("b")), line), 1u)
                << "round " << round << " " << names[i] << " converted more than once";
        }
        std::string left;
        for (const auto& [name, data] : snapshot(t.dir))
            left += " " + name;
        // Eight catalogs and eight backups make 16; a leftover temporary file would fail here,
        // with `left` naming it.
        ASSERT_EQ(snapshot(t.dir).size(), size_t(2 * ncat)) << round << ":" << left;
    }
}
