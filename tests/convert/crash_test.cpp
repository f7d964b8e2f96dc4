// A conversion killed at any point loses nothing, and the next conversion
// of the same file finishes the work.
#include "convert/job.h"

#include "platform/files.h"
#include "support/recorder.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testcat;
using convert::outcome;

namespace {

pid_t startqxtool(const std::string& file, int64_t killafter) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (killafter > 0)
            ::setenv("QX_KILL_AFTER_OPS", std::to_string(killafter).c_str(), 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execl(QXTOOL, QXTOOL, "convert", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

struct crash : ::testing::Test {
    ttempdir t;
    ttree tree = randomtree(51, 60000);
    bytes old = write10(tree, {});
    bytes want = expect12(tree, 0);
    int points = 0;

    // After a kill: the catalog is whole (old or new), the backup is the old
    // one, and anything else is hidden; then the next conversion finishes.
    void checkandrecover(const std::string& where) {
        auto files = snapshot(t.dir);
        ASSERT_TRUE(files.count("cat.qx")) << where;
        const bool isold = files["cat.qx"] == old;
        const bool isnew = files["cat.qx"] == want;
        ASSERT_TRUE(isold || isnew) << where << ": the catalog is neither old nor new";
        if (files.count("cat.bak")) {
            ASSERT_EQ(files["cat.bak"], old) << where;
        }
        for (const auto& [name, data] : files) {
            if (name != "cat.qx" && name != "cat.bak") {
                ASSERT_EQ(name[0], '.') << where << ": " << name << " would be listed";
            }
        }
        trecorder ui;
        catalog::tblockstore store;
        outcome o = convert::convertinplace(t.path("cat.qx"), ui, store);
        if (isold) {
            ASSERT_EQ(o, outcome::converted) << where << ": " << ui.last();
        } else {
            ASSERT_EQ(o, outcome::failed) << where;
            ASSERT_NE(ui.last().find("already a 1.2"), std::string::npos) << ui.last();
        }
        auto after = snapshot(t.dir);
        ASSERT_EQ(after.size(), 2u) << where << ": leftovers were not tidied";
        ASSERT_EQ(after["cat.qx"], want) << where;
        ASSERT_EQ(after["cat.bak"], old) << where;
        ++points;
    }
    void fresh() {
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directory(t.dir);
        save(t.path("cat.qx"), old);
    }
};

} // namespace

TEST_F(crash, KilledAtEveryFileOperationAndAtTimesBetween) {
    // How many file operations a whole conversion makes.
    fresh();
    {
        trecorder ui;
        catalog::tblockstore store;
        const int64_t before = files::opcount();
        ASSERT_EQ(convert::convertinplace(t.path("cat.qx"), ui, store), outcome::converted);
        const int64_t total = files::opcount() - before;
        ASSERT_GT(total, 10);
        for (int64_t n = 1; n <= total; ++n) {
            fresh();
            int st = 0;
            ::waitpid(startqxtool(t.path("cat.qx"), n), &st, 0);
            ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "operation " << n;
            checkandrecover("killed at operation " + std::to_string(n));
        }
    }
    // And at moments spread over the whole run, wherever they fall.
    fresh();
    auto t0 = std::chrono::steady_clock::now();
    int st = 0;
    ::waitpid(startqxtool(t.path("cat.qx"), 0), &st, 0);
    const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(WEXITSTATUS(st), 0);
    int killed = 0;
    for (int k = 1; k <= 40; ++k) {
        fresh();
        pid_t pid = startqxtool(t.path("cat.qx"), 0);
        std::this_thread::sleep_for(std::chrono::duration<double>(run * k / 40.0));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        if (WIFSIGNALED(st))
            ++killed;
        checkandrecover("killed after " + std::to_string(k) + "/40 of a run");
    }
    EXPECT_GE(points, 50);
    EXPECT_GT(killed, 10) << "most timed kills should land inside the run";
    std::printf("crash points tried: %d (%d by time), nothing lost\n", points, killed);
}
