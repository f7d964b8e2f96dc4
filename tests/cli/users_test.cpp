// Two users and root around one shared folder, each running qxtool as
// themselves (setpriv): one user's catalog never becomes another's.
#include "support/catwriter.h"
#include "support/runtool.h"
#include "support/seen.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

using namespace testcat;

#ifndef _WIN32
namespace {

const std::string qxtool = QXTOOL;

// The command line of qxtool run as user `uid` (0: root as it is).
std::string as(unsigned uid, const std::string& args) {
    if (uid == 0)
        return quoted(qxtool) + " " + args;
    const std::string id = std::to_string(uid);
    return "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups " + quoted(qxtool) + " " +
           args;
}

} // namespace
#endif

// User 4321's backup x.BAK (theirs alone) lies in a sticky team folder; user
// 4343 puts a 1.2 catalog of their own there as x.QX, the exact conversion
// of that backup or anything else. Whoever then restores, with --force or
// without, one file at a time or the whole folder, nothing moves: the
// restore is refused and says why, every file keeps its owner, mode and
// bytes, and no copy of the backup is left for anyone to read.
TEST(Users, ABackupNeverGoesToAnotherUser) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no users of files here";
#else
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv, to be three users";
    const ttree tree = randomtree(71, 300);
    const bytes old = write10(tree, {}), conv = expect12(tree, 0);
    const bytes theirs = expect12(randomtree(72, 40), 0);
    struct row {
        const char* what;
        unsigned who;
        const char* args;
        const bytes* planted;
        bool saysso; // may read both files, so comes to the question of owners
    } rows[] = {
        {"root, --force", 0, "restore --force x.QX", &theirs, true},
        {"root, --force, the whole folder", 0, "restore -r --force .", &theirs, true},
        {"root, the exact conversion", 0, "restore x.QX", &conv, true},
        {"root, a dry run of the exact conversion", 0, "restore -n x.QX", &conv, true},
        {"the backup's owner, --force", 4321, "restore --force x.QX", &theirs, true},
        {"the catalog's owner, --force", 4343, "restore --force x.QX", &conv, false},
    };
    for (const row& r : rows) {
        ttempdir t;
        ASSERT_EQ(::chmod(t.dir.c_str(), 0755), 0);
        const std::string team = t.path("team");
        std::filesystem::create_directory(team);
        ASSERT_EQ(::chmod(team.c_str(), 01777), 0);
        const std::string bak = team + "/x.BAK", qx = team + "/x.QX";
        save(bak, old);
        ASSERT_EQ(::chown(bak.c_str(), 4321, 4321), 0);
        ASSERT_EQ(::chmod(bak.c_str(), 0600), 0);
        save(qx, *r.planted);
        ASSERT_EQ(::chown(qx.c_str(), 4343, 4343), 0);
        ASSERT_EQ(::chmod(qx.c_str(), 0644), 0);
        const auto before = snapshot(team);
        const tseen q = seen(qx), b = seen(bak);
        const tcommandresult res = runin(team, as(r.who, r.args));
        EXPECT_EQ(res.status, 1) << r.what << ": " << res.err;
        if (r.saysso) {
            EXPECT_NE(res.err.find("x.QX and x.BAK belong to different users; not restored"),
                      std::string::npos)
                << r.what << ": " << res.err;
        }
        EXPECT_EQ(snapshot(team), before) << r.what;
        const tseen q2 = seen(qx), b2 = seen(bak);
        EXPECT_EQ(q2.ino, q.ino) << r.what;
        EXPECT_EQ(q2.uid, q.uid) << r.what;
        EXPECT_EQ(q2.mode, q.mode) << r.what;
        EXPECT_EQ(b2.ino, b.ino) << r.what;
        EXPECT_EQ(b2.uid, b.uid) << r.what;
        EXPECT_EQ(b2.mode, b.mode) << r.what;
    }
#endif
}
