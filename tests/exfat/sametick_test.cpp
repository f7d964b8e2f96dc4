// Another program saves the catalog in place, keeping its size, while the
// conversion or the restore works on it, and within one tick of the file
// system's clock: exFAT keeps a file's time in steps of 10 ms (FUSE's exFAT
// in whole seconds), so the time that such a save leaves is the one the
// file had. The save still wins: nothing of it is lost. The file's times
// are set here (the one before on a whole second, the save's 4 ms later),
// so that the save falls within one tick on every run; on a file system
// with finer times they differ, and there the test shows what the core
// does with a save it can see.
#include "convert/job.h"
#include "platform/files.h"
#include "support/recorder.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

using namespace testcat;
using convert::outcome;

namespace {

constexpr time_t before = 1600000000; // a whole second

void settime(const std::string& path, long ns) {
    const struct timespec t[2] = {{before, ns}, {before, ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

// The catalog's bytes with one changed, its size kept, written into the
// file itself (as a program that rewrites the file does), 4 ms after the
// time it had.
bytes saveinplace(const std::string& path) {
    bytes b = load(path);
    b[b.size() - 3] ^= 1;
    save(path, b);
    settime(path, 4000000);
    return b;
}

struct sametick : ::testing::Test {
    ttempdir t;
    trecorder ui;
    ttree tree = randomtree(61, 300);
    bytes old = write10(tree, {});
    std::string qx = t.path("cat.qx"), bak = t.path("cat.bak");
};

} // namespace

TEST_F(sametick, ASaveInPlaceDuringTheConversionWins) {
    save(qx, old);
    settime(qx, 0);
    bytes saved;
    ui.onclose = [&] { saved = saveinplace(qx); };
    const outcome o = convert::convertinplace(qx, ui);
    EXPECT_EQ(o, outcome::failed);
    EXPECT_NE(ui.last().find("changed while it was being converted"), std::string::npos)
        << ui.last();
    const auto left = snapshot(t.dir);
    EXPECT_EQ(left.size(), 1u) << "no backup of an older file, no leftovers";
    ASSERT_TRUE(left.count("cat.qx"));
    EXPECT_EQ(left.at("cat.qx"), saved) << "the save is lost";
}

TEST_F(sametick, ASaveInPlaceDuringTheRestoreWins) {
    // Where names cannot be exchanged: the save comes after the catalog was
    // checked against the backup, just before it steps aside for the
    // backup to take its name.
    save(qx, old);
    ASSERT_EQ(convert::convertinplace(qx, ui), outcome::converted) << ui.last();
    settime(qx, 0);
    const bytes backup = load(bak);
    bytes saved;
    files::failall(files::op::exchange, EINVAL);
    files::beforenext(files::op::rename, [&] { saved = saveinplace(qx); });
    const outcome o = convert::restore(qx, false, ui);
    files::failall(files::op::other, 0);
    files::beforenext(files::op::other, nullptr);
    ASSERT_FALSE(saved.empty()) << "no save was made";
    EXPECT_EQ(o, outcome::failed);
    EXPECT_NE(ui.last().find("changed while"), std::string::npos) << ui.last();
    const auto left = snapshot(t.dir);
    EXPECT_EQ(left.size(), 2u) << "the backup kept, nothing left over";
    ASSERT_TRUE(left.count("cat.qx"));
    EXPECT_EQ(left.at("cat.qx"), saved) << "the save is lost";
    EXPECT_EQ(left.count("cat.bak") ? left.at("cat.bak") : bytes{}, backup) << "the backup";
}
