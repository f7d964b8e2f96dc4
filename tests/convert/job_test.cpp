#include "catalog/blockstore.h"
#include "convert/fate.h"
#include "convert/job.h"
#include "convert/replace.h"

#include "platform/files.h"
#include "support/fsfeatures.h"
#include "support/recorder.h"
#include "support/seen.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#ifndef _WIN32
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#endif
#include <system_error>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

using namespace testcat;
using convert::outcome;

namespace {

// The hidden new catalog of `path`: where a killed conversion left its file.
std::string tempname(const std::string& path) {
    return convert::hiddenpath(convert::hidden::newcatalog, path);
}

// GoogleTest builds a new fixture for each test, so the folder, the recorder and the catalogs
// start fresh. The order of the members matters: old and want are both computed from tree and have
// to be declared after it. They are the same 500 nodes in the format before and after conversion,
// which lets a test compare whole files byte for byte.
struct job : ::testing::Test {
    ttempdir t;
    trecorder ui;
    ttree tree = randomtree(21, 500);
    bytes old = write10(tree, {});
    bytes want = expect12(tree, 0);

    // Takes a name inside the temporary folder and leaves the salvage and settings arguments at
    // their defaults. Tests that need a stop flag, a counter or plain reads call convertinplace
    // themselves.
    outcome run(const std::string& name) { return convert::convertinplace(t.path(name), ui); }
};

} // namespace

TEST(JobNames, BackupNameKeepsTheCaseOfTheExtension) {
    // The first letter of the new extension takes its case from the q and the other two from the
    // x, so Qx gives Bak and qX gives bAK. A name without that extension gets .BAK appended whole:
    // aqx has no dot, and in dir.qx/f the dot belongs to the folder, not to the file.
    const std::pair<const char*, const char*> rows[] = {
        {"NAME.QX", "NAME.BAK"}, {"name.qx", "name.bak"}, {"B.Qx", "B.Bak"},
        {"c.qX", "c.bAK"},       {"noext", "noext.BAK"},  {"x", "x.BAK"},
        {"a.txt", "a.txt.BAK"},  {"aqx", "aqx.BAK"},      {"dir.qx/f", "dir.qx/f.BAK"},
    };
    for (const auto& [name, bak] : rows)
        EXPECT_EQ(convert::bakname(name), bak) << name;
}

TEST_F(job, ConvertsInPlaceKeepingTheBackup) {
    save(t.path("cat.qx"), old);
    ASSERT_EQ(run("cat.qx"), outcome::converted) << ui.last();
    EXPECT_EQ(load(t.path("cat.qx")), want);
    EXPECT_EQ(load(t.path("cat.bak")), old);
    EXPECT_EQ(snapshot(t.dir).size(), 2u); // nothing else left behind
    // With no backup there beforehand there is nothing to ask about; the question is for a backup
    // that would be lost.
    EXPECT_EQ(ui.asked, 0);
    struct stat st;
    ASSERT_EQ(::stat(t.path("cat.qx").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
}

TEST_F(job, ExistingBackupDeletedOnRequest) {
    save(t.path("A.QX"), old);
    // Three bytes that cannot be mistaken for the catalog, so the final comparison shows that the
    // backup was replaced and not merely kept.
    save(t.path("A.BAK"), bytes{'o', 'l', 'd'});
    ui.answer = true;
    ASSERT_EQ(run("A.QX"), outcome::converted) << ui.last();
    EXPECT_EQ(ui.asked, 1);
    EXPECT_EQ(load(t.path("A.QX")), want);
    EXPECT_EQ(load(t.path("A.BAK")), old);
}

TEST_F(job, ExistingBackupKeptOnCancel) {
    save(t.path("A.QX"), old);
    save(t.path("A.BAK"), bytes{'o', 'l', 'd'});
    // A snapshot maps each name to its contents, so one comparison catches a file that was added,
    // removed or changed.
    auto before = snapshot(t.dir);
    ui.answer = false;
    EXPECT_EQ(run("A.QX"), outcome::cancelled);
    EXPECT_EQ(ui.asked, 1);
    // The question comes before the progress display opens: a user who says no has not waited for
    // any conversion.
    EXPECT_EQ(ui.shown, 0);
    EXPECT_EQ(snapshot(t.dir), before);
}

TEST_F(job, RefusedFilesLeaveTheFolderAsItWas) {
    save(t.path("new.qx"), want);
    save(t.path("other.qx"), bytes(200, 'z'));
    save(t.path("real.qx"), old);
    [[maybe_unused]] const tfsfeatures& fs = fsfeatures();
#ifndef _WIN32 // no FIFO there, and a symbolic link needs rights a user lacks
    if (fs.symlinks.has)
        std::filesystem::create_symlink("real.qx", t.path("link.qx"));
    if (fs.fifos.has) {
        ASSERT_EQ(::mkfifo(t.path("fifo.qx").c_str(), 0644), 0);
    }
#endif
    std::filesystem::create_directory(t.path("dir.qx"));
    auto before = snapshot(t.dir);
    struct row {
        const char* name;
        const char* says;
        const tfsfeature* needs = nullptr;
    } rows[] = {{"new.qx", "already a 1.2"},
                {"other.qx", "not a 1.0"},
#ifndef _WIN32
                {"link.qx", "symbolic link", &fs.symlinks},
                {"fifo.qx", "not a regular", &fs.fifos},
#endif
                {"dir.qx", "not a regular"},
                {"gone.qx", "No such file"}};
    for (const row& r : rows) {
        if (r.needs && !r.needs->has) {
            leftout(r.name, *r.needs);
            continue;
        }
        EXPECT_EQ(run(r.name), outcome::failed) << r.name;
        EXPECT_NE(ui.last().find(r.says), std::string::npos) << ui.last();
        EXPECT_EQ(snapshot(t.dir), before) << r.name;
    }
}

TEST_F(job, DamagedCatalogLeavesTheFolderAsItWas) {
    bytes bad = old;
    // The first node of a catalog begins at offset 24, right after the header, so an offset of 3
    // cannot be a node.
    put32(bad, 16, 3); // first points into the header
    save(t.path("bad.qx"), bad);
    // Half of the bytes keeps the header and the early nodes intact, so the damage shows when
    // something is found to lie beyond the end of the file.
    bytes cut(old.begin(), old.begin() + old.size() / 2);
    save(t.path("cut.qx"), cut);
    auto before = snapshot(t.dir);
    EXPECT_EQ(run("bad.qx"), outcome::failed);
    EXPECT_NE(ui.last().find("damaged catalog"), std::string::npos) << ui.last();
    EXPECT_EQ(run("cut.qx"), outcome::failed);
    EXPECT_NE(ui.last().find("past the end"), std::string::npos) << ui.last();
    // Each progress display that was opened has been closed again, on the failing paths too.
    EXPECT_EQ(ui.shown, ui.closed);
    EXPECT_EQ(snapshot(t.dir), before);
}

TEST_F(job, EveryFailingFileOperationLosesNothing) {
    // Large enough that the new file is written in several pieces.
    ttree big = randomtree(22, 40000);
    bytes bigold = write10(big, {});
    bytes bigwant = expect12(big, 0);
    save(t.path("big.qx"), bigold);
    auto before = snapshot(t.dir);

    int64_t start = files::opcount();
    ASSERT_EQ(run("big.qx"), outcome::converted);
    const int64_t total = files::opcount() - start;
    ASSERT_GT(total, 10);
    // What a killed job left is looked for first, by name (opening the
    // folder, then looking): a failure there only means that nothing is
    // put right, and there is nothing to put right here.
    int64_t healops = 0;
    {
        std::filesystem::remove(t.path("big.bak"));
        save(t.path("big.qx"), bigold);
        files::handle d(int(files::opendir(t.dir).value));
        convert::tplace at{d.h, "big.qx", t.path("big.qx")};
        trecorder quiet;
        const int64_t s0 = files::opcount();
        (void)convert::heal(at, quiet);
        healops = 1 + files::opcount() - s0;
    }

    // What may fail without failing the conversion: a mode, owner or
    // attribute that cannot be set (a warning), a file that cannot be mapped
    // (it is read without), the old file's extra name left (a warning) or
    // the folder not flushed (unflushed) once the new file is in place, and
    // the close of a handle that was only read, the extended attributes that
    // cannot be read (a warning), a look whose failure changes only how
    // the work is done (whether to read the old file in first), and, where
    // the backup is a copy, the renames by which the old file takes the
    // backup's name from it (the copy, with the same bytes, stays the
    // backup), and the lease on
    // the old file for the swap, where none can be had (it goes on
    // without, as where the system has none).
    using files::op;
    const std::set<op> harmless = {op::chmod,    op::chown,    op::setxattr, op::xattrnames,
                                   op::getxattr, op::mapread,  op::remove,   op::syncdir,
                                   op::close,    op::identify, op::rename,   op::lock};
    int failedruns = 0;
    for (int64_t n = 1; n <= total; ++n) {
        std::filesystem::remove(t.path("big.qx"));
        std::filesystem::remove(t.path("big.bak"));
        save(t.path("big.qx"), bigold);
        files::failat(n, n % 2 ? EIO : ENOSPC);
        outcome o = run("big.qx");
        const op hit = files::failedat();
        files::failat(0);
        auto after = snapshot(t.dir);
        if (o == outcome::converted || o == outcome::unflushed) {
            EXPECT_TRUE(n <= healops || harmless.count(hit) == 1)
                << "operation " << n << " (" << files::opname(hit) << ") failed, unsaid";
            // After the new file is in place only tidying and the flush of
            // the directory are left: a failure there is said, and whatever
            // it leaves is a hidden second name of the backup.
            EXPECT_EQ(after.at("big.qx"), bigwant) << n;
            EXPECT_EQ(after.at("big.bak"), bigold) << n;
            for (const auto& [name, data] : after)
                if (name != "big.qx" && name != "big.bak") {
                    EXPECT_EQ(name[0], '.') << n;
                    EXPECT_EQ(data, bigold) << n;
                    EXPECT_FALSE(ui.warnings.empty()) << n;
                }
            if (o == outcome::unflushed) {
                EXPECT_NE(ui.last().find("not yet safe"), std::string::npos) << ui.last();
            }
        } else {
            ++failedruns;
            EXPECT_EQ(o, outcome::failed) << n;
            EXPECT_EQ(after, before) << "operation " << n << ": " << ui.last();
        }
    }
    EXPECT_GT(failedruns, 0);
}

TEST_F(job, FullDiskIsReportedAndLosesNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a limit on the size of files (RLIMIT_FSIZE), which Windows has not";
#else
    ttree big = randomtree(23, 20000);
    bytes bigold = write10(big, {});
    save(t.path("big.qx"), bigold);
    auto before = snapshot(t.dir);
    struct rlimit saved;
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered. The hard limit stays as it was, which is what allows an
    // ordinary user to raise the soft one again after the run.
    struct rlimit lim = saved;
    lim.rlim_cur = 500000;
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with EFBIG instead, and that is the error whose text is looked for
    // below.
    std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    // The limit holds for the whole process, so it surrounds nothing but the conversion: the
    // catalog is saved before it, and it is lifted before the checks, which may end the test
    // early.
    outcome o = run("big.qx");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(o, outcome::failed);
    EXPECT_NE(ui.last().find("File too large"), std::string::npos) << ui.last();
    EXPECT_EQ(snapshot(t.dir), before);
#endif
}

TEST_F(job, CatalogInUseByAnotherConversionIsLeftAlone) {
    save(t.path("a.qx"), old);
    // The lock is taken by this same process through a handle of its own. The test therefore
    // relies on locks that conflict between two separate opens of a file, not just between two
    // processes.
    files::result h = files::openread(t.path("a.qx"));
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(files::lock(int(h.value)).ok());
    auto before = snapshot(t.dir);
    EXPECT_EQ(run("a.qx"), outcome::failed);
    EXPECT_NE(ui.last().find("another program"), std::string::npos);
    EXPECT_EQ(snapshot(t.dir), before);
    // Closing the handle gives up the lock. That the same catalog then converts shows the refusal
    // was due to the lock alone and left nothing behind that blocks a later run.
    EXPECT_TRUE(files::close(int(h.value)).ok());
    EXPECT_EQ(run("a.qx"), outcome::converted);
}

TEST_F(job, LeftoversOfAnInterruptedConversionAreTidied) {
    QX_NEEDS_FS(hardlinks);
    save(t.path("a.qx"), old);
    // A backup that is a second name of the catalog itself, and a temporary file.
    std::filesystem::create_hard_link(t.path("a.qx"), t.path("a.bak"));
    save(tempname(t.path("a.qx")), bytes(10, 'j'));
    ASSERT_EQ(run("a.qx"), outcome::converted) << ui.last();
    EXPECT_EQ(ui.asked, 0);
    EXPECT_EQ(load(t.path("a.qx")), want);
    EXPECT_EQ(load(t.path("a.bak")), old);
    EXPECT_EQ(snapshot(t.dir).size(), 2u);
}

// Killed between the two renames by which Windows (without POSIX renames)
// puts the new catalog in place: the name is missing, the new catalog is
// whole under its temporary name, the old file is the backup. The next
// conversion gives it the name; anything else there is left alone.
TEST_F(job, AConversionKilledBetweenItsTwoRenamesIsFinished) {
    const bytes other = expect12(randomtree(29, 40), 0);
    struct row {
        const char* what;
        const bytes* left; // under the temporary name
        bool finished, legacy;
    } rows[] = {
        {"the new catalog, whole", &want, true, false},
        {"the new catalog, whole, as earlier versions named it", &want, true, true},
        {"another catalog", &other, false, false},
        {"the new catalog cut short", nullptr, false, false},
    };
    const bytes cut(want.begin(), want.end() - 10);
    for (const row& r : rows) {
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directory(t.dir);
        save(t.path("a.bak"), old);
        // As earlier versions named it (by the backup's inode), and as
        // this one does.
        save(r.legacy ? t.dir + "/" + convert::legacynewname(seen(t.path("a.bak")).ino)
                      : tempname(t.path("a.qx")),
             r.left ? *r.left : cut);
        const auto before = snapshot(t.dir);
        ui = trecorder{};
        const outcome o = run("a.qx");
        if (!r.finished) {
            EXPECT_EQ(o, outcome::failed) << r.what;
            EXPECT_NE(ui.last().find("No such file"), std::string::npos) << ui.last();
            EXPECT_EQ(snapshot(t.dir), before) << r.what;
            continue;
        }
        ASSERT_EQ(o, outcome::converted) << r.what << ": " << ui.last();
        ASSERT_FALSE(ui.warnings.empty());
        EXPECT_NE(ui.warnings.back().find("finished a conversion that had been interrupted"),
                  std::string::npos)
            << ui.warnings.back();
        const auto left = snapshot(t.dir);
        EXPECT_EQ(left.size(), 2u) << r.what;
        EXPECT_EQ(load(t.path("a.qx")), want) << r.what;
        EXPECT_EQ(load(t.path("a.bak")), old) << r.what;
    }
}

// A second converter of the same folder meets a catalog that the first has
// just put in place, whose old file still has its temporary name: that name
// is the first one's to take away, not a leftover.
TEST_F(job, TheOldFileOfAConversionStillRunningIsNoLeftover) {
    QX_NEEDS_FS(hardlinks);
    save(t.path("a.qx"), want);
    save(t.path("a.bak"), old);
    tseen st;
    ASSERT_TRUE(seen(t.path("a.bak"), st));
    const std::string swapped = tempname(t.path("a.qx"));
    std::filesystem::create_hard_link(t.path("a.bak"), swapped);
    files::result h = files::openread(swapped);
    ASSERT_TRUE(h.ok());
    files::handle running(int(h.value));
    ASSERT_TRUE(files::lock(running.h).ok()); // as the first converter holds it
    EXPECT_EQ(run("a.qx"), outcome::failed);
    EXPECT_NE(ui.last().find("already a 1.2 catalog"), std::string::npos);
    EXPECT_EQ(snapshot(t.dir).size(), 3u) << "the old file's name is left alone";
    ASSERT_TRUE(running.reset().ok());
    // Once nobody holds it, it is a leftover, and tidied.
    EXPECT_EQ(run("a.qx"), outcome::failed);
    const auto left = snapshot(t.dir);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(left.at("a.bak"), old);
}

// The background flush of the new catalog fails: the conversion fails and
// the folder is as it was.
TEST_F(job, AFailingBackgroundFlushLosesNothing) {
    const ttree big = randomtree(26, 60000);
    const bytes bigold = write10(big, {});
    save(t.path("big.qx"), bigold);
    const auto before = snapshot(t.dir);
    // Makes all flushes of this kind fail until the call with 0 below. That call comes before the
    // checks, so the fault cannot reach into a later test.
    files::failall(files::op::syncdata, EIO);
    const outcome o = run("big.qx");
    files::failall(files::op::syncdata, 0);
    EXPECT_EQ(o, outcome::failed);
    // Exactly one error, and of the input/output kind: a flush that fails must not be reported a
    // second time at the end or be taken for a damaged catalog.
    ASSERT_EQ(ui.errors.size(), 1u);
    EXPECT_EQ(ui.errors[0].kind, catalog::errkind::io) << ui.last();
    EXPECT_EQ(snapshot(t.dir), before);
}

TEST_F(job, ReadOnlyFolderIsReported) {
#ifdef _WIN32
    GTEST_SKIP() << "a folder's read-only attribute keeps nobody from writing in it on Windows";
#else
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    // Saved while the folder can still be written. The folder gets 0755 back right after the
    // checks, since files in a folder without write permission could not be removed later.
    save(t.path("a.qx"), old);
    ::chmod(t.dir.c_str(), 0555);
    EXPECT_EQ(run("a.qx"), outcome::failed);
    EXPECT_NE(ui.last().find("Permission denied"), std::string::npos);
    ::chmod(t.dir.c_str(), 0755);
    EXPECT_EQ(load(t.path("a.qx")), old);
#endif
}

TEST_F(job, OutputFileMode) {
    save(t.path("in.qx"), old);
    save(t.path("taken.qx"), bytes{'t'});
    auto before = snapshot(t.dir);
    // Writing to a separate output never replaces a file and asks nothing: a taken name is simply
    // a failure.
    EXPECT_EQ(convert::convertto(t.path("in.qx"), t.path("taken.qx"), ui), outcome::failed);
    EXPECT_NE(ui.last().find("already exists"), std::string::npos);
    EXPECT_EQ(snapshot(t.dir), before);
    ASSERT_EQ(convert::convertto(t.path("in.qx"), t.path("out.qx"), ui), outcome::converted);
    EXPECT_EQ(load(t.path("out.qx")), want);
    EXPECT_EQ(load(t.path("in.qx")), old);
    // The input, the file that was in the way and the output. In this mode the input stays under
    // its own name, so no backup is made.
    EXPECT_EQ(snapshot(t.dir).size(), 3u);
}

TEST_F(job, EachKindOfFailureSaysWhatFailed) {
    struct row {
        const char* title;
        files::op which;
        int err;
        bool backupexists;
        const char* says;
        // Without hard links the backup is a copy, made first: the first
        // new file and the first flush are the copy's then.
        bool firstisnew = false;
    } rows[] = {
        {"read-only folder", files::op::link, EROFS, false, "cannot make the backup"},
        {"backup that cannot be deleted", files::op::remove, EPERM, true,
         "cannot delete the old backup"},
        {"catalog without read permission", files::op::openread, EACCES, false,
         "cannot open: Permission denied"},
        {"no room for the new file", files::op::createnew, ENOSPC, false,
         "cannot create the new file: No space left", true},
        {"read error", files::op::readat, EIO, false, "Input/output error"},
        {"write error", files::op::writeat, ENOSPC, false, "cannot write the new catalog"},
        {"flush to disk fails", files::op::sync, EIO, false, "cannot write the new catalog", true},
        {"new file cannot be put in place", files::op::exchange, EACCES, false,
         "cannot write the new catalog"},
        {"folder cannot be flushed after the backup", files::op::syncdir, EIO, false,
         "cannot flush the folder"},
        {"backup copy cannot be made", files::op::copydata, ENOSPC, false,
         "cannot make the backup"},
    };
    for (const row& r : rows) {
        if (r.firstisnew && !fsfeatures().hardlinks.has) {
            leftout(r.title, fsfeatures().hardlinks);
            continue;
        }
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directory(t.dir);
        save(t.path("a.qx"), old);
        if (r.backupexists)
            save(t.path("a.bak"), bytes{'b'});
        auto before = snapshot(t.dir);
        ui = trecorder{}; // each row's words its own
        ui.answer = true;
        files::failnext(r.which, r.err);
        if (r.which == files::op::copydata)
            files::failall(files::op::link, EPERM);
        EXPECT_EQ(run("a.qx"), outcome::failed) << r.title;
        files::failnext(files::op::other, 0);
        files::failall(files::op::other, 0);
        ASSERT_EQ(ui.failures.size(), 1u) << r.title;
        EXPECT_NE(ui.last().find(r.says), std::string::npos) << r.title << ": " << ui.last();
        EXPECT_EQ(snapshot(t.dir), before) << r.title;
    }
}

// ---- What is around the file: mode, owner, attributes.

#ifndef _WIN32
namespace {

// Uses lstat, so a symbolic link would be described as itself and not as its target. If the file
// is missing, the test is marked as failed and the caller goes on with a zeroed result.
struct stat statof(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        ADD_FAILURE() << "no " << path;
    return st;
}

std::string xattrof(const std::string& path, const char* name) {
    char buf[256];
    ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, size_t(n));
}

// Tries a real attribute, since support depends on the file system the folder is on. The probe is
// removed again, or the conversion would find it on the catalog and carry it along.
bool cansetxattr(const std::string& path) {
    return ::setxattr(path.c_str(), "user.qxprobe", "1", 1, 0) == 0 &&
           ::removexattr(path.c_str(), "user.qxprobe") == 0;
}

} // namespace
#endif

TEST_F(job, NewCatalogKeepsModeOwnerAndGroup) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no owners or groups to keep, nor mode bits beyond read-only";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files to other users needs root";
    QX_NEEDS_FS(owners);
    QX_NEEDS_FS(modes);
    struct row {
        unsigned mode, uid, gid;
    } rows[] = {{0600, 0, 0},     {0444, 0, 0},     {0640, 1234, 2345},
                {04755, 1234, 0}, {02750, 0, 2345}, {0666, 4321, 4321}};
    for (const row& r : rows) {
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directory(t.dir);
        save(t.path("a.qx"), old);
        ASSERT_EQ(::chown(t.path("a.qx").c_str(), r.uid, r.gid), 0);
        ASSERT_EQ(::chmod(t.path("a.qx").c_str(), r.mode), 0);
        ASSERT_EQ(run("a.qx"), outcome::converted) << ui.last();
        struct stat st = statof(t.path("a.qx"));
        EXPECT_EQ(st.st_mode & 07777, r.mode) << std::oct << r.mode;
        EXPECT_EQ(st.st_uid, r.uid) << std::oct << r.mode;
        EXPECT_EQ(st.st_gid, r.gid) << std::oct << r.mode;
        EXPECT_EQ(st.st_nlink, 1u);
        struct stat bk = statof(t.path("a.bak"));
        EXPECT_EQ(bk.st_mode & 07777, r.mode);
        EXPECT_EQ(bk.st_uid, r.uid);
        EXPECT_TRUE(ui.warnings.empty()) << ui.warnings.front();
        EXPECT_EQ(load(t.path("a.qx")), want);
    }
#endif
}

TEST_F(job, OwnerThatCannotBeKeptDropsSetIdBitsAndSaysSo) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no owners nor set-ID bits";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a file of another user needs root";
    QX_NEEDS_FS(owners);
    QX_NEEDS_FS(modes);
    save(t.path("a.qx"), old);
    ASSERT_EQ(::chown(t.path("a.qx").c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(t.path("a.qx").c_str(), 06750), 0);
    files::failall(files::op::chown, EPERM); // as an ordinary user converting another's file
    const outcome o = run("a.qx");
    files::failall(files::op::other, 0);
    ASSERT_EQ(o, outcome::converted) << ui.last();
    EXPECT_EQ(statof(t.path("a.qx")).st_mode & 07777, 0750u);
    ASSERT_EQ(ui.warnings.size(), 1u);
    EXPECT_NE(ui.warnings[0].find("the file's owner could not be kept"), std::string::npos)
        << ui.warnings[0];

    // Without hard links the backup is a copy, and says so for itself.
    save(t.path("b.qx"), old);
    ASSERT_EQ(::chown(t.path("b.qx").c_str(), 1234, 1234), 0);
    ui.warnings.clear();
    files::failall(files::op::chown, EPERM);
    files::failall(files::op::link, EPERM);
    const outcome ob = run("b.qx");
    files::failall(files::op::other, 0);
    ASSERT_EQ(ob, outcome::converted) << ui.last();
    EXPECT_EQ(load(t.path("b.bak")), old);
    EXPECT_EQ(statof(t.path("b.bak")).st_nlink, 1u);
    ASSERT_EQ(ui.warnings.size(), 2u);
    EXPECT_NE(ui.warnings[0].find("the backup's owner could not be kept"), std::string::npos)
        << ui.warnings[0];
    EXPECT_NE(ui.warnings[1].find("the file's owner could not be kept"), std::string::npos)
        << ui.warnings[1];
#endif
}

TEST_F(job, ExtendedAttributesAreKeptOrTheLossIsSaid) {
#ifdef _WIN32
    GTEST_SKIP() << "the file layer has no extended attributes on Windows";
#else
    save(t.path("a.qx"), old);
    if (!cansetxattr(t.path("a.qx")))
        GTEST_SKIP() << "this file system has no user attributes";
    // The length 11 counts the characters of the text without a terminating zero, and the value is
    // compared in that form after the conversion.
    ASSERT_EQ(::setxattr(t.path("a.qx").c_str(), "user.note", "photos 1998", 11, 0), 0);
    ASSERT_EQ(run("a.qx"), outcome::converted) << ui.last();
    EXPECT_EQ(xattrof(t.path("a.qx"), "user.note"), "photos 1998");
    EXPECT_TRUE(ui.warnings.empty());

    save(t.path("b.qx"), old);
    ASSERT_EQ(::setxattr(t.path("b.qx").c_str(), "user.note", "x", 1, 0), 0);
    // Acts as a file system that takes no attributes. Losing one is no reason to fail: the catalog
    // is converted and a single warning names the attribute that was lost.
    files::failall(files::op::setxattr, ENOTSUP);
    const outcome o = run("b.qx");
    files::failall(files::op::other, 0);
    EXPECT_EQ(o, outcome::converted) << ui.last();
    EXPECT_EQ(load(t.path("b.qx")), want);
    ASSERT_EQ(ui.warnings.size(), 1u);
    EXPECT_NE(ui.warnings[0].find("user.note could not be kept"), std::string::npos)
        << ui.warnings[0];
#endif
}

TEST_F(job, OutputGetsTheCatalogsModeLessTheUmask) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no mode bits beyond read-only, nor a umask";
#else
    QX_NEEDS_FS(modes);
    struct row {
        unsigned mode, umask, want;
    } rows[] = {{0600, 022, 0600}, {0644, 022, 0644}, {0644, 077, 0600}, {04755, 022, 0755}};
    save(t.path("in.qx"), old);
    for (const row& r : rows) {
        std::filesystem::remove(t.path("out.qx"));
        ::chmod(t.path("in.qx").c_str(), r.mode);
        const mode_t saved = ::umask(r.umask);
        const outcome o = convert::convertto(t.path("in.qx"), t.path("out.qx"), ui);
        ::umask(saved);
        ASSERT_EQ(o, outcome::converted) << ui.last();
        EXPECT_EQ(statof(t.path("out.qx")).st_mode & 07777, r.want) << std::oct << r.mode;
        EXPECT_EQ(snapshot(t.dir).size(), 2u);
    }
#endif
}

// ---- Another program saves the catalog while it is being converted.

TEST_F(job, ASaveDuringTheConversionWins) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows lets no program save into the catalog while it is converted "
                    "(job.NoProgramWritesTheCatalogWhileItIsConverted)";
#else
    // A valid catalog in the old format, made from another tree, so its bytes can be told from
    // both the original and the converted one.
    const bytes newer = write10(randomtree(24, 700), {});
    struct row {
        const char* title;
        files::op off; // what the file system cannot do
        bool inplace;  // the save rewrites the file instead of renaming a new one over it
    } rows[] = {
        {"saved by rename", files::op::other, false},
        {"saved by rename, names cannot be exchanged", files::op::exchange, false},
        {"saved by rename, no hard links", files::op::link, false},
        {"written in place", files::op::other, true},
    };
    for (const row& r : rows) {
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directory(t.dir);
        save(t.path("a.qx"), old);
        // The hook runs when the progress display closes, while the conversion is still under way.
        // A save at that moment comes as late as the test can place it from outside.
        ui.onclose = [&] {
            if (r.inplace) {
                // Rewriting keeps the inode, while the rename below brings a new one. The
                // conversion has to notice both kinds of save.
                save(t.path("a.qx"), newer);
            } else {
                save(t.path("saving.tmp"), newer);
                std::filesystem::rename(t.path("saving.tmp"), t.path("a.qx"));
            }
        };
        // Uses the errors that Linux gives when a file system cannot do the operation: EPERM for
        // hard links and EINVAL for exchanging names. The kind other with 0 arms nothing.
        files::failall(r.off, r.off == files::op::link       ? EPERM
                              : r.off == files::op::exchange ? EINVAL
                                                             : 0);
        const outcome o = run("a.qx");
        files::failall(files::op::other, 0);
        // The hook refers to the row of this round of the loop, so it is dropped before the next
        // round.
        ui.onclose = nullptr;
        EXPECT_EQ(o, outcome::failed) << r.title;
        EXPECT_NE(ui.last().find("changed while it was being converted"), std::string::npos)
            << r.title << ": " << ui.last();
        auto after = snapshot(t.dir);
        EXPECT_EQ(after.size(), 1u) << r.title; // no backup of an older file, no leftovers
        // If the name were missing, the index would create an empty entry and the comparison would
        // fail, whereas at() would throw.
        EXPECT_EQ(after["a.qx"], newer) << r.title;
    }
#endif
}

// The checksum that tells a save meanwhile is taken on a thread of its own
// while the job reads the catalog: a save into bytes the job has read
// before the checksum read them would then be one that nobody sees. Here
// the save comes while the checksum waits before its first read, and only
// once the job has read all it could (the walk over, or held until the
// checksum has read what it wants): it is the catalog converted, or the
// job fails.
TEST_F(job, ASaveWhileTheChecksumIsBehindTheReadingIsNeverHidden) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows lets no program save into the catalog while it is converted";
#else
    ttree older = randomtree(31, 12000); // more than a mebibyte: summed on a thread of its own
    ttree newer = older;
    newer[0].name = std::string(newer[0].name.size(), 'S');
    struct row {
        const char* title;
        testcat::layout order;
        bool inplace, nolinks;
    } rows[] = {
        {"to a new file, records in order (the walk)", layout::preorder, false, false},
        {"to a new file, records scattered (the passes)", layout::shuffled, false, false},
        {"in place", layout::preorder, true, false},
        {"in place, the backup a copy", layout::shuffled, true, true},
    };
    for (const row& r : rows) {
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directory(t.dir);
        options o;
        o.order = r.order;
        const bytes was = write10(older, o), saved = write10(newer, o);
        ASSERT_EQ(was.size(), saved.size());
        save(t.path("a.qx"), was);
        std::atomic<bool> walked{false}, savedit{false};
        ui.onclose = [&] { walked = true; };
        const std::thread::id jobthread = std::this_thread::get_id();
        std::function<void()> step = [&] {
            if (std::this_thread::get_id() == jobthread) {
                files::beforenext(files::op::readat, step); // not the checksum's read
                return;
            }
            for (int i = 0; i < 30000 && !walked && !catalog::treadgate::anyheld(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Written where it lies, as the cataloguing application saves,
            // within the tick of the file system's clock that the job saw
            // (its time of the last write as it was).
            const int h = ::open(t.path("a.qx").c_str(), O_WRONLY);
            ASSERT_GE(h, 0);
            struct stat st {};
            ASSERT_EQ(::fstat(h, &st), 0);
            ASSERT_EQ(::pwrite(h, saved.data(), saved.size(), 0), ssize_t(saved.size()));
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(::futimens(h, times), 0);
            ::close(h);
            savedit = true;
        };
        files::beforenext(files::op::readat, step);
        if (r.nolinks)
            files::failall(files::op::link, EPERM);
        const outcome got = r.inplace ? convert::convertinplace(t.path("a.qx"), ui)
                                      : convert::convertto(t.path("a.qx"), t.path("b.qx"), ui);
        files::failall(files::op::other, 0);
        files::beforenext(files::op::readat, nullptr);
        ui.onclose = nullptr;
        ASSERT_TRUE(savedit) << r.title;
        auto after = snapshot(t.dir);
        if (got == outcome::failed) {
            EXPECT_NE(ui.last().find("changed while it was being converted"), std::string::npos)
                << r.title << ": " << ui.last();
            EXPECT_EQ(after.size(), 1u) << r.title;
            EXPECT_EQ(after["a.qx"], saved) << r.title;
            continue;
        }
        ASSERT_EQ(got, outcome::converted) << r.title << ": " << ui.last();
        // What was converted is the catalog as saved, and the backup is it.
        EXPECT_TRUE(after[r.inplace ? "a.qx" : "b.qx"] == expect12(newer, 0))
            << r.title << ": the conversion of the catalog before the save";
        EXPECT_TRUE(after[r.inplace ? "a.bak" : "a.qx"] == saved) << r.title;
    }
#endif
}

TEST_F(job, WithoutExchangeTheConversionStillGoesThrough) {
    save(t.path("a.qx"), old);
    // Without an exchange of names the new catalog has to be put in place some other way; the
    // result, down to the number of files, has to be the same.
    files::failall(files::op::exchange, EINVAL);
    const outcome o = run("a.qx");
    files::failall(files::op::other, 0);
    ASSERT_EQ(o, outcome::converted) << ui.last();
    EXPECT_EQ(load(t.path("a.qx")), want);
    EXPECT_EQ(load(t.path("a.bak")), old);
    EXPECT_EQ(snapshot(t.dir).size(), 2u);
}

// ---- File systems without hard links.

TEST_F(job, WithoutHardLinksTheBackupIsACopyAndEveryFailureLosesNothing) {
    save(t.path("a.qx"), old);
    ::chmod(t.path("a.qx").c_str(), 0640);
    auto before = snapshot(t.dir);
    files::failall(files::op::link, EPERM);
    int64_t start = files::opcount();
    ASSERT_EQ(run("a.qx"), outcome::converted) << ui.last();
    const int64_t total = files::opcount() - start;
    EXPECT_EQ(load(t.path("a.qx")), want);
    EXPECT_EQ(load(t.path("a.bak")), old);
#ifdef _WIN32
    const unsigned mode = 0644; // all the mode there is: not read-only
#else
    const unsigned mode = 0640;
#endif
    EXPECT_EQ(seen(t.path("a.bak")).nlink, 1u);
    if (fsfeatures().modes.has) {
        EXPECT_EQ(seen(t.path("a.bak")).mode, mode);
        EXPECT_EQ(seen(t.path("a.qx")).mode, mode);
    } else {
        leftout("the modes of the copy and of the new catalog", fsfeatures().modes);
    }
    EXPECT_EQ(snapshot(t.dir).size(), 2u);

    for (int64_t n = 1; n <= total; ++n) {
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directory(t.dir);
        save(t.path("a.qx"), old);
        files::failat(n, n % 2 ? EIO : ENOSPC);
        outcome o = run("a.qx");
        files::failat(0);
        auto after = snapshot(t.dir);
        if (o == outcome::failed) {
            EXPECT_EQ(after, before) << "operation " << n << ": " << ui.last();
        } else {
            EXPECT_EQ(after.at("a.qx"), want) << n;
            EXPECT_EQ(after.at("a.bak"), old) << n;
        }
    }
    files::failall(files::op::other, 0);
}

// ---- Leftovers, and failures of the cleanup itself.

// The temporary name follows the number of the backup's file, which is the
// catalog's own where the backup is a second name of it (the test's way to
// know the name beforehand), a copy's where there are no hard links.
TEST_F(job, ATemporaryFileThatIsNotOursStopsTheJob) {
    QX_NEEDS_FS(hardlinks);
    save(t.path("a.qx"), old);
    const std::string tmp = tempname(t.path("a.qx"));
    std::filesystem::create_directory(tmp);
    auto before = snapshot(t.dir);
    EXPECT_EQ(run("a.qx"), outcome::failed);
    EXPECT_NE(ui.last().find(tmp + " is in the way"), std::string::npos) << ui.last();
    EXPECT_EQ(snapshot(t.dir), before);
#ifndef _WIN32 // no other owner there
    if (::geteuid() == 0) {
        std::filesystem::remove(tmp);
        save(tmp, bytes{'o'});
        ASSERT_EQ(::chown(tmp.c_str(), 4321, 4321), 0); // another user's
        before = snapshot(t.dir);
        EXPECT_EQ(run("a.qx"), outcome::failed);
        EXPECT_NE(ui.last().find("is in the way"), std::string::npos) << ui.last();
        EXPECT_EQ(snapshot(t.dir), before);
    }
#endif
}

TEST_F(job, AFailedCleanupSaysWhatWasLeftWhere) {
    QX_NEEDS_FS(hardlinks); // the temporary name is the catalog's (above)
    save(t.path("a.qx"), old);
    files::failnext(files::op::writeat, ENOSPC);
    files::failall(files::op::remove, EBUSY);
    const outcome o = run("a.qx");
    files::failall(files::op::other, 0);
    EXPECT_EQ(o, outcome::failed);
    const std::string tmp = tempname(t.path("a.qx"));
    EXPECT_NE(ui.last().find("No space left"), std::string::npos) << ui.last();
    EXPECT_NE(ui.last().find("the temporary file " + tmp + " could not be removed"),
              std::string::npos)
        << ui.last();
    // (The job says paths with the platform's separator.)
    EXPECT_NE(ui.last().find("the backup name " + convert::backupof(t.path("a.qx")) +
                             " could not be removed"),
              std::string::npos)
        << ui.last();
    EXPECT_EQ(load(t.path("a.qx")), old);
}

// ---- Loops and sizes.

TEST_F(job, ALoopInAHugeSparseFileIsRefusedAtOnce) {
    QX_NEEDS_FS(sparse);
    // Two top-level nodes whose sister links point at each other, at the
    // start of a file of 1 TiB that is all hole after them.
    ttree two = {leaf("A"), leaf("B")};
    bytes b = write10(two, {});
    put32(b, 24 + 4 + 4, 24 + 108); // A.sister = B
    put32(b, 24 + 108 + 4 + 4, 24); // B.sister = A
    save(t.path("loop.qx"), b);
#ifdef _WIN32
    {
        // Sparse where NTFS can make it so; the C library stops at 4 GiB.
        const std::wstring w = std::filesystem::path(t.path("loop.qx")).wstring();
        HANDLE h = ::CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD got = 0;
        (void)::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr);
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = int64_t(1) << 40;
        EXPECT_TRUE(::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end));
        ::CloseHandle(h);
    }
#else
    ASSERT_EQ(::truncate(t.path("loop.qx").c_str(), off_t(1) << 40), 0);
#endif
    uintmax_t written = 0;
    ui.onclose = [&] {
        for (const auto& e : std::filesystem::directory_iterator(t.dir))
            if (e.path().filename().string()[0] == '.')
                written += e.file_size();
    };
    EXPECT_EQ(run("loop.qx"), outcome::failed);
    EXPECT_NE(ui.last().find("damaged catalog: loop at offset"), std::string::npos) << ui.last();
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, 4096u);
    // Only the catalog is left (not read back whole: it is 1 TiB).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.dir), {}), 1);
}

// ---- The catalog cannot be read while it is converted.

TEST_F(job, ACatalogCutShortOrUnreadableIsAReadErrorAndLosesNothing) {
    ttree big = randomtree(26, 30000);
    const bytes bigold = write10(big, {});
    // Cut at the end of a page (reads past it fault) and inside one (the
    // rest of the page reads as zeros).
    const bytes half(bigold.begin(), bigold.begin() + (bigold.size() / 2 & ~size_t(4095)));
    // The mask above rounds half the size down to whole pages of 4096 bytes: 10000 would become
    // 8192. This second cut adds 1000 bytes to the half instead, so that the end falls within a
    // page.
    const bytes odd(bigold.begin(), bigold.begin() + bigold.size() / 2 + 1000);
    struct row {
        const char* title;
        bool mapped;
        const bytes* cut; // else: every read fails from the start of the walk
        const char* says;
    } rows[] = {
        {"cut short at a page's end, mapped", true, &half,
         "the file was cut short or could not be read"},
        {"cut short inside a page, mapped", true, &odd,
         "the file was cut short or could not be read"},
        {"cut short, plain reads", false, &odd, "the file was cut short or could not be read"},
        {"read error, plain reads", false, nullptr, "Input/output error"},
    };
    for (const row& r : rows) {
#ifdef _WIN32
        // Nobody cuts the catalog there while it is converted: it is open to
        // no writer (job.NoProgramWritesTheCatalogWhileItIsConverted). What
        // is left is a disk that fails (Files.AFaultInAMappedCopyIsAFailure).
        if (r.cut)
            continue;
#endif
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directory(t.dir);
        save(t.path("a.qx"), bigold);
        // The hook runs as the walk begins, when the catalog has been opened at its full size. The
        // change therefore hits a conversion that is already reading, which a file cut beforehand
        // would not do.
        ui.onshow = [&] {
            if (r.cut)
                std::filesystem::resize_file(t.path("a.qx"), r.cut->size());
            else
                files::failall(files::op::readat, EIO);
        };
        const outcome o =
            convert::convertinplace(t.path("a.qx"), ui, nullptr, convert::tsettings{r.mapped});
        files::failall(files::op::other, 0);
        ui.onshow = nullptr;
        EXPECT_EQ(o, outcome::failed) << r.title;
        EXPECT_NE(ui.last().find("cannot read the catalog at offset"), std::string::npos)
            << r.title << ": " << ui.last();
        EXPECT_NE(ui.last().find(r.says), std::string::npos) << r.title << ": " << ui.last();
        // The catalog was sound when the walk started, so the user must not be told that it is
        // damaged when in truth it could not be read.
        EXPECT_EQ(ui.last().find("damaged"), std::string::npos) << r.title << ": " << ui.last();
        auto after = snapshot(t.dir);
        EXPECT_EQ(after.size(), 1u) << r.title;
        // The conversion neither repairs nor removes what it could not read: a shortened file
        // stays at its new length.
        EXPECT_EQ(after["a.qx"], r.cut ? *r.cut : bigold) << r.title;
    }
}

TEST_F(job, AFileThatCannotBeMappedIsReadWithout) {
    // Large enough that the plain reads slide a window along the file.
    ttree big = randomtree(27, 40000);
    const bytes bigold = write10(big, {});
    save(t.path("a.qx"), bigold);
    // Mapping is a convenience, so its failure is not reported as one; the same bytes have to come
    // out of plain reads.
    files::failall(files::op::mapread, ENODEV);
    const outcome o = run("a.qx");
    files::failall(files::op::other, 0);
    ASSERT_EQ(o, outcome::converted) << ui.last();
    EXPECT_EQ(load(t.path("a.qx")), expect12(big, 0));
    EXPECT_EQ(load(t.path("a.bak")), bigold);
}

TEST_F(job, ABackupWithTheOldBytesThatIsNotTheCatalogsOwnIsNeverAdopted) {
    struct row {
        const char* what;
        bool needsroot;
        std::function<void(const std::string& bak)> make;
        const tfsfeature& needs;
    };
    const tfsfeatures& fs = fsfeatures();
    // Windows has no owners nor mode bits to widen: a second name is the one
    // way there.
    const row rows[] = {
#ifndef _WIN32
        {"another user's copy", true,
         [](const std::string& bak) { ASSERT_EQ(::chown(bak.c_str(), 4322, 4322), 0); }, fs.owners},
        {"a copy anyone may write", false,
         [](const std::string& bak) { ASSERT_EQ(::chmod(bak.c_str(), 0666), 0); }, fs.modes},
#endif
        {"a copy with a second name", false,
         [this](const std::string& bak) {
             std::filesystem::create_hard_link(bak, t.path("elsewhere"));
         },
         fs.hardlinks},
    };
    int tried = 0;
    for (const row& r : rows) {
        if (r.needsroot && files::userid() != 0)
            continue;
        if (!r.needs.has) {
            leftout(r.what, r.needs);
            continue;
        }
        ++tried;
        for (bool answer : {false, true}) {
            std::filesystem::remove_all(t.dir);
            std::filesystem::create_directory(t.dir);
            save(t.path("A.QX"), old);
            save(t.path("A.BAK"), old);
            ::chmod(t.path("A.QX").c_str(), 0644);
            ::chmod(t.path("A.BAK").c_str(), 0644);
            r.make(t.path("A.BAK"));
            const auto before = snapshot(t.dir);
            ui = trecorder{};
            ui.answer = answer;
            const outcome o = run("A.QX");
            EXPECT_EQ(ui.asked, 1) << r.what;
            if (!answer) {
                EXPECT_EQ(o, outcome::cancelled) << r.what;
                EXPECT_EQ(snapshot(t.dir), before) << r.what;
                continue;
            }
            // Replaced on request by the old file itself.
            ASSERT_EQ(o, outcome::converted) << r.what << ": " << ui.last();
            tseen b;
            ASSERT_TRUE(seen(t.path("A.BAK"), b));
            EXPECT_EQ(b.uid, files::userid()) << r.what;
            EXPECT_EQ(b.mode, 0644u) << r.what;
            EXPECT_EQ(b.nlink, 1u) << r.what;
            EXPECT_EQ(load(t.path("A.QX")), want) << r.what;
        }
    }
    if (tried == 0)
        GTEST_SKIP() << "no way to make a backup that is not the catalog's own: the file system "
                        "has no owners, mode bits nor hard links here";
}

// Whenever the stop comes, as the walk begins or once it is over (the
// checksums of the two files then look at it), the job is stopped, says
// nothing and leaves the folder as it was.
TEST_F(job, AStopAskedDuringTheWalkOrAfterItUndoesEverything) {
    ttree big = randomtree(24, 100000);
    save(t.path("big.qx"), write10(big, {}));
    const auto before = snapshot(t.dir);
    for (bool atend : {false, true})
        for (bool salvage : {false, true}) {
            const std::string row =
                std::string(atend ? "at the end" : "at the start") + (salvage ? ", salvaging" : "");
            std::atomic<bool> stop{false};
            convert::tsettings settings;
            settings.stop = &stop;
            settings.digests = true;
            ui = trecorder{};
            (atend ? ui.onclose : ui.onshow) = [&] { stop = true; };
            convert::tsalvage cuts;
            const outcome o =
                convert::convertinplace(t.path("big.qx"), ui, salvage ? &cuts : nullptr, settings);
            EXPECT_EQ(o, outcome::cancelled) << row << ": " << ui.last();
            EXPECT_TRUE(ui.failures.empty()) << row << ": " << ui.last();
            EXPECT_EQ(ui.shown, ui.closed) << row;
            EXPECT_EQ(snapshot(t.dir), before) << row;
            // And to a new file: nothing is left under its name.
            stop = false;
            const outcome oo = convert::convertto(t.path("big.qx"), t.path("out.qx"), ui,
                                                  salvage ? &cuts : nullptr, settings);
            EXPECT_EQ(oo, outcome::cancelled) << row;
            EXPECT_TRUE(ui.failures.empty()) << row << ": " << ui.last();
            EXPECT_EQ(snapshot(t.dir), before) << row;
        }
}

TEST_F(job, TheNodesReadAreCountedForAProgressBar) {
    const size_t n = 100000;
    save(t.path("big.qx"), write10(randomtree(25, n), {}));
    std::atomic<uint64_t> read{0};
    convert::tsettings settings;
    settings.nodesread = &read;
    ASSERT_EQ(convert::convertinplace(t.path("big.qx"), ui, nullptr, settings), outcome::converted);
    // The counter may lag behind but never run ahead, or a progress bar would pass its end. It is
    // allowed to miss up to two steps of stopevery nodes.
    EXPECT_LE(read.load(), n);
    EXPECT_GE(read.load() + 2 * catalog::tblockstore::stopevery, n);
}

TEST(JobErrors, WhatAnExceptionSaysIsToldApart) {
    using catalog::errkind;
    struct row {
        std::function<void()> raise;
        errkind kind;
        const char* text;
    };
    // Lack of memory or threads is a matter of the machine and counts as resource; a length_error
    // points to a mistake in the program, so its text asks for a report. The prefix given by the
    // caller is used in the last two rows but not for bad_alloc.
    const row rows[] = {
        {[] { throw std::bad_alloc(); }, errkind::resource, "not enough memory"},
        {[] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
         errkind::resource, "cannot convert: thread: Resource temporarily unavailable"},
        {[] { throw std::length_error("vector"); }, errkind::internal,
         "internal error: cannot convert: vector; please report it"},
    };
    for (const row& r : rows) {
        catalog::terror e;
        try {
            r.raise();
        } catch (...) {
            // Gets only the prefix and finds the exception by itself, so it has to be called from
            // inside a catch block.
            e = convert::thrown("cannot convert: ");
        }
        EXPECT_EQ(e.kind, r.kind) << r.text;
        EXPECT_EQ(e.text(), r.text);
    }
}

#ifdef _WIN32

// Names on Windows are one file in any case: a backup that exists in
// another case is the backup, asked about as any other, and a catalog
// named in another case than the folder has it is the same catalog.
TEST_F(job, ABackupInAnotherCaseIsTheBackup) {
    for (bool answer : {false, true}) {
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directory(t.dir);
        save(t.path("Photos.qx"), old);
        save(t.path("PHOTOS.BAK"), bytes{'o', 'l', 'd'});
        const auto before = snapshot(t.dir);
        ui = trecorder{};
        ui.answer = answer;
        const outcome o = run("Photos.qx");
        EXPECT_EQ(ui.asked, 1) << answer;
        if (!answer) {
            EXPECT_EQ(o, outcome::cancelled);
            EXPECT_EQ(snapshot(t.dir), before);
            continue;
        }
        ASSERT_EQ(o, outcome::converted) << ui.last();
        const auto left = snapshot(t.dir);
        // Collected for the messages below: when the count is wrong, the names show which case the
        // files ended up with.
        std::string names;
        for (const auto& [name, data] : left)
            names += " " + name;
        ASSERT_EQ(left.size(), 2u) << names;
        ASSERT_EQ(left.count("Photos.bak"), 1u) << names;
        EXPECT_EQ(left.at("Photos.qx"), want);
        EXPECT_EQ(left.at("Photos.bak"), old) << "the backup in the catalog's own case";
    }
    std::filesystem::remove_all(t.dir);
    std::filesystem::create_directory(t.dir);
    save(t.path("photos.qx"), old);
    ui = trecorder{};
    // The backup name follows the name that was asked for, so PHOTOS.QX gives PHOTOS.BAK, while
    // the catalog keeps the spelling it has in the folder.
    ASSERT_EQ(run("PHOTOS.QX"), outcome::converted) << ui.last();
    const auto left = snapshot(t.dir);
    std::string names;
    for (const auto& [name, data] : left)
        names += " " + name;
    ASSERT_EQ(left.size(), 2u) << names;
    ASSERT_EQ(left.count("PHOTOS.BAK"), 1u) << names;
    EXPECT_EQ(left.at("photos.qx"), want) << "the catalog keeps its name";
    EXPECT_EQ(left.at("PHOTOS.BAK"), old);
}

// Nobody writes the catalog while it is converted: a program that has it
// open for writing (the cataloguing application) keeps it from being
// converted, which says so and changes nothing; and once the conversion
// holds it, no program can open it for writing until it is done.
TEST_F(job, NoProgramWritesTheCatalogWhileItIsConverted) {
    save(t.path("a.qx"), old);
    const std::wstring w = std::filesystem::path(t.path("a.qx")).wstring();
    // The writer shares reading, writing and deleting, so it is not its sharing mode that stops
    // the conversion but the fact that it has the file open for writing.
    HANDLE writer = ::CreateFileW(w.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const auto before = snapshot(t.dir);
    EXPECT_EQ(run("a.qx"), outcome::failed);
    EXPECT_NE(ui.last().find("being used by another program"), std::string::npos) << ui.last();
    EXPECT_EQ(snapshot(t.dir), before);
    ::CloseHandle(writer);
    // Starts as false, so the check below also fails if the hook is never called.
    bool refused = false;
    ui.onclose = [&] {
        // The mode r+b asks for write access without emptying the file, so even if it did open,
        // the catalog would remain intact for the comparisons that follow.
        std::FILE* f = std::fopen(t.path("a.qx").c_str(), "r+b");
        refused = !f;
        if (f)
            std::fclose(f);
    };
    ASSERT_EQ(run("a.qx"), outcome::converted) << ui.last();
    EXPECT_TRUE(refused) << "the catalog could be opened for writing meanwhile";
    EXPECT_EQ(load(t.path("a.qx")), want);
    EXPECT_EQ(load(t.path("a.bak")), old);
}

#endif

#ifdef _WIN32
// What a replace or a delete of the Windows file layer left when its process
// was killed between giving up the old file's name and marking it deleted
// (a hidden name of the layer's own) is removed by the next job in that
// folder, conversion or restore; the names of a process still running, and
// names that only look alike, stay.
TEST_F(job, HiddenNamesOfAKilledReplaceAreTidiedByTheNextJob) {
    // The hidden names carry the process number in hexadecimal and then a serial: process 4660
    // would give .qxrf-1234-7fff.tmp. Using the number of this test makes it the name of a process
    // that is alive.
    const std::string live = ".qxrf-" + [] {
        char b[16];
        std::snprintf(b, sizeof b, "%lx", ::GetCurrentProcessId());
        return std::string(b);
    }() + "-7fff.tmp"; // a serial this process does not reach
    for (const char* dead : {".qxrf-7ffffff0-0.tmp", ".qxdel-7ffffff1-3.tmp"})
        save(t.path(dead), old);
    // Three names that must stay: one of a running process, one with another prefix, and one where
    // the pattern does not stand at the start of the name.
    for (const std::string& kept :
         {live, std::string(".qxother-7ffffff0-0.tmp"), std::string("notes.qxrf-7ffffff0-0.tmp")})
        save(t.path(kept), old);
    save(t.path("cat.qx"), old);
    ASSERT_EQ(run("cat.qx"), outcome::converted) << ui.last();
    auto now = snapshot(t.dir);
    EXPECT_EQ(now.count(".qxrf-7ffffff0-0.tmp"), 0u);
    EXPECT_EQ(now.count(".qxdel-7ffffff1-3.tmp"), 0u);
    EXPECT_EQ(now.count(live), 1u) << "a running process's";
    EXPECT_EQ(now.count(".qxother-7ffffff0-0.tmp"), 1u);
    EXPECT_EQ(now.count("notes.qxrf-7ffffff0-0.tmp"), 1u);
    // Placed only after the conversion, so that its removal can be credited to the restore alone.
    save(t.path(".qxrf-7ffffff2-1.tmp"), old);
    ASSERT_EQ(convert::restore(t.path("cat.qx"), false, ui), outcome::converted) << ui.last();
    EXPECT_EQ(snapshot(t.dir).count(".qxrf-7ffffff2-1.tmp"), 0u);
}
#endif

// What each front end says of a catalog comes from one place: every way a
// job can end has its own fate, with the reason where there is one.
TEST_F(job, EachWayAJobEndsHasItsFate) {
    using convert::fate;
    save(t.path("A.QX"), old);
    bytes bad = old;
    put32(bad, 16, 3); // first points into the header
    save(t.path("BAD.QX"), bad);
    save(t.path("IN.QX"), old);
    save(t.path("IN.BAK"), bytes{'o', 'l', 'd'});
    save(t.path("NEW.QX"), want);
    save(t.path("EDIT.QX"), old);
    save(t.path("STOP.QX"), old);

    struct row {
        const char* what;
        std::function<convert::tfate()> run;
        fate is;
        bool why, offset, forceable;
    };
    const auto conv = [this](const char* name, const convert::tsettings& s = {}) {
        convert::tfateui u;
        return u.fateof(convert::convertinplace(t.path(name), u, nullptr, s), false);
    };
    const auto rest = [this](const char* name) {
        convert::tfateui u;
        return u.fateof(convert::restore(t.path(name), false, u), true);
    };
    const std::atomic<bool> stop{true};
    convert::tsettings stopped;
    stopped.stop = &stop;
    ASSERT_EQ(run("EDIT.QX"), outcome::converted);
    {
        FILE* f = std::fopen(t.path("EDIT.QX").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, -1, SEEK_END);
        std::fputc('!', f);
        std::fclose(f);
    }
    const row rows[] = {
        {"converted", [&] { return conv("A.QX"); }, fate::converted, false, false, false},
        {"restored", [&] { return rest("A.QX"); }, fate::restored, false, false, false},
        {"damaged", [&] { return conv("BAD.QX"); }, fate::damaged, true, true, false},
        {"backup in the way", [&] { return conv("IN.QX"); }, fate::declined, true, false, false},
        {"1.2 already", [&] { return conv("NEW.QX"); }, fate::failed, true, false, false},
        {"stopped", [&] { return conv("STOP.QX", stopped); }, fate::stopped, false, false, false},
        {"edited since", [&] { return rest("EDIT.QX"); }, fate::refused, true, false, true},
        {"no backup", [&] { return rest("NEW.QX"); }, fate::refused, true, false, false},
    };
    for (const row& r : rows) {
        const convert::tfate f = r.run();
        EXPECT_EQ(convert::fateword(f.what), std::string(convert::fateword(r.is))) << r.what;
        EXPECT_EQ(!f.why.empty(), r.why) << r.what << ": " << f.why;
        EXPECT_EQ(f.offset != convert::nooffset, r.offset) << r.what;
        EXPECT_EQ(f.forceable, r.forceable) << r.what;
        if (f.what == fate::damaged) {
            EXPECT_NE(f.why.find(f.bare), std::string::npos) << f.why;
            EXPECT_EQ(f.bare.find("damaged catalog"), std::string::npos) << f.bare;
        }
    }
}
