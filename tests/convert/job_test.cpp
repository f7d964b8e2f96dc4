#include "convert/job.h"

#include "platform/files.h"
#include "support/recorder.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace testcat;
using convert::outcome;

namespace {

struct job : ::testing::Test {
    ttempdir t;
    trecorder ui;
    catalog::tblockstore store;
    ttree tree = randomtree(21, 500);
    bytes old = write10(tree, {});
    bytes want = expect12(tree, 0);

    outcome run(const std::string& name) {
        return convert::convertinplace(t.path(name), ui, store);
    }
};

} // namespace

TEST(JobNames, BackupNameKeepsTheCaseOfTheExtension) {
    EXPECT_EQ(convert::bakname("NAME.QX"), "NAME.BAK");
    EXPECT_EQ(convert::bakname("name.qx"), "name.bak");
    EXPECT_EQ(convert::bakname("B.Qx"), "B.Bak");
    EXPECT_EQ(convert::bakname("c.qX"), "c.bAK");
}

TEST_F(job, ConvertsInPlaceKeepingTheBackup) {
    save(t.path("cat.qx"), old);
    ASSERT_EQ(run("cat.qx"), outcome::converted) << ui.last();
    EXPECT_EQ(load(t.path("cat.qx")), want);
    EXPECT_EQ(load(t.path("cat.bak")), old);
    EXPECT_EQ(snapshot(t.dir).size(), 2u); // nothing else left behind
    EXPECT_EQ(ui.asked, 0);
    struct stat st;
    ASSERT_EQ(::stat(t.path("cat.qx").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
}

TEST_F(job, ExistingBackupDeletedOnRequest) {
    save(t.path("A.QX"), old);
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
    auto before = snapshot(t.dir);
    ui.answer = false;
    EXPECT_EQ(run("A.QX"), outcome::cancelled);
    EXPECT_EQ(ui.asked, 1);
    EXPECT_EQ(ui.shown, 0);
    EXPECT_EQ(snapshot(t.dir), before);
}

TEST_F(job, RefusedFilesLeaveTheFolderAsItWas) {
    save(t.path("new.qx"), want);
    save(t.path("other.qx"), bytes(200, 'z'));
    save(t.path("real.qx"), old);
    std::filesystem::create_symlink("real.qx", t.path("link.qx"));
    ASSERT_EQ(::mkfifo(t.path("fifo.qx").c_str(), 0644), 0);
    std::filesystem::create_directory(t.path("dir.qx"));
    auto before = snapshot(t.dir);
    struct row {
        const char* name;
        const char* says;
    } rows[] = {{"new.qx", "already a 1.2"},  {"other.qx", "not a 1.0"},
                {"link.qx", "symbolic link"}, {"fifo.qx", "not a regular"},
                {"dir.qx", "not a regular"},  {"gone.qx", "No such file"}};
    for (const row& r : rows) {
        EXPECT_EQ(run(r.name), outcome::failed) << r.name;
        EXPECT_NE(ui.last().find(r.says), std::string::npos) << ui.last();
        EXPECT_EQ(snapshot(t.dir), before) << r.name;
    }
}

TEST_F(job, DamagedCatalogLeavesTheFolderAsItWas) {
    bytes bad = old;
    put32(bad, 16, 3); // first points into the header
    save(t.path("bad.qx"), bad);
    bytes cut(old.begin(), old.begin() + old.size() / 2);
    save(t.path("cut.qx"), cut);
    auto before = snapshot(t.dir);
    EXPECT_EQ(run("bad.qx"), outcome::failed);
    EXPECT_NE(ui.last().find("damaged catalog"), std::string::npos) << ui.last();
    EXPECT_EQ(run("cut.qx"), outcome::failed);
    EXPECT_NE(ui.last().find("past the end"), std::string::npos) << ui.last();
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

    int failedruns = 0;
    for (int64_t n = 1; n <= total; ++n) {
        std::filesystem::remove(t.path("big.qx"));
        std::filesystem::remove(t.path("big.bak"));
        save(t.path("big.qx"), bigold);
        files::failat(n, n % 2 ? EIO : ENOSPC);
        outcome o = run("big.qx");
        files::failat(0);
        auto after = snapshot(t.dir);
        if (o == outcome::converted) {
            // Only the flush of the directory may fail after the new file is in place.
            EXPECT_EQ(after.at("big.qx"), bigwant) << n;
            EXPECT_EQ(after.at("big.bak"), bigold) << n;
            EXPECT_EQ(after.size(), 2u) << n;
        } else {
            ++failedruns;
            EXPECT_EQ(o, outcome::failed) << n;
            EXPECT_EQ(after, before) << "operation " << n << ": " << ui.last();
        }
    }
    EXPECT_GE(failedruns, total - 4);
    std::printf("faults injected: one at each of %lld operations, nothing lost\n",
                static_cast<long long>(total));
}

TEST_F(job, FullDiskIsReportedAndLosesNothing) {
    ttree big = randomtree(23, 20000);
    bytes bigold = write10(big, {});
    save(t.path("big.qx"), bigold);
    auto before = snapshot(t.dir);
    struct rlimit saved;
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit lim = saved;
    lim.rlim_cur = 500000;
    std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    outcome o = run("big.qx");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(o, outcome::failed);
    EXPECT_NE(ui.last().find("File too large"), std::string::npos) << ui.last();
    EXPECT_EQ(snapshot(t.dir), before);
}

TEST_F(job, CatalogInUseByAnotherConversionIsLeftAlone) {
    save(t.path("a.qx"), old);
    files::result h = files::openread(t.path("a.qx"));
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(files::lock(int(h.value)).ok());
    auto before = snapshot(t.dir);
    EXPECT_EQ(run("a.qx"), outcome::failed);
    EXPECT_NE(ui.last().find("another program"), std::string::npos);
    EXPECT_EQ(snapshot(t.dir), before);
    files::close(int(h.value));
    EXPECT_EQ(run("a.qx"), outcome::converted);
}

TEST_F(job, LeftoversOfAnInterruptedConversionAreTidied) {
    save(t.path("a.qx"), old);
    // A backup that is a second name of the catalog itself, and a temporary file.
    ASSERT_EQ(::link(t.path("a.qx").c_str(), t.path("a.bak").c_str()), 0);
    struct stat st;
    ::stat(t.path("a.qx").c_str(), &st);
    save(convert::tempname(t.dir, st.st_ino), bytes(10, 'j'));
    ASSERT_EQ(run("a.qx"), outcome::converted) << ui.last();
    EXPECT_EQ(ui.asked, 0);
    EXPECT_EQ(load(t.path("a.qx")), want);
    EXPECT_EQ(load(t.path("a.bak")), old);
    EXPECT_EQ(snapshot(t.dir).size(), 2u);
}

TEST_F(job, ReadOnlyFolderIsReported) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    save(t.path("a.qx"), old);
    ::chmod(t.dir.c_str(), 0555);
    EXPECT_EQ(run("a.qx"), outcome::failed);
    EXPECT_NE(ui.last().find("Permission denied"), std::string::npos);
    ::chmod(t.dir.c_str(), 0755);
    EXPECT_EQ(load(t.path("a.qx")), old);
}

TEST_F(job, OutputFileMode) {
    save(t.path("in.qx"), old);
    save(t.path("taken.qx"), bytes{'t'});
    auto before = snapshot(t.dir);
    EXPECT_EQ(convert::convertto(t.path("in.qx"), t.path("taken.qx"), ui, store), outcome::failed);
    EXPECT_NE(ui.last().find("already exists"), std::string::npos);
    EXPECT_EQ(snapshot(t.dir), before);
    ASSERT_EQ(convert::convertto(t.path("in.qx"), t.path("out.qx"), ui, store), outcome::converted);
    EXPECT_EQ(load(t.path("out.qx")), want);
    EXPECT_EQ(load(t.path("in.qx")), old);
    EXPECT_EQ(snapshot(t.dir).size(), 3u);
}

TEST_F(job, EachKindOfFailureSaysWhatFailed) {
    struct row {
        const char* title;
        files::op which;
        int err;
        bool backupexists;
        const char* says;
    } rows[] = {
        {"read-only folder", files::op::link, EROFS, false, "cannot make the backup"},
        {"backup that cannot be deleted", files::op::remove, EPERM, true,
         "cannot delete the old backup"},
        {"catalog without read permission", files::op::openread, EACCES, false,
         "cannot open: Permission denied"},
        {"no room for the new file", files::op::createnew, ENOSPC, false,
         "cannot create the new file: No space left"},
        {"read error", files::op::readat, EIO, false, "Input/output error"},
        {"write error", files::op::writeat, ENOSPC, false, "cannot write the new catalog"},
        {"flush to disk fails", files::op::sync, EIO, false, "cannot write the new catalog"},
        {"new file cannot be put in place", files::op::replace, EACCES, false,
         "cannot write the new catalog"},
    };
    for (const row& r : rows) {
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directory(t.dir);
        save(t.path("a.qx"), old);
        if (r.backupexists)
            save(t.path("a.bak"), bytes{'b'});
        auto before = snapshot(t.dir);
        ui.answer = true;
        files::failnext(r.which, r.err);
        EXPECT_EQ(run("a.qx"), outcome::failed) << r.title;
        files::failnext(files::op::other, 0);
        EXPECT_NE(ui.last().find(r.says), std::string::npos) << r.title << ": " << ui.last();
        EXPECT_EQ(snapshot(t.dir), before) << r.title;
    }
}

TEST_F(job, WithoutHardLinksTheOldFileIsRenamedAndRenamedBack) {
    save(t.path("a.qx"), old);
    auto before = snapshot(t.dir);
    // A file system without hard links; then a write fails.
    files::failnext(files::op::link, EPERM);
    files::failat(6, ENOSPC);
    EXPECT_EQ(run("a.qx"), outcome::failed);
    files::failat(0);
    EXPECT_EQ(snapshot(t.dir), before) << ui.last();
    files::failnext(files::op::link, EPERM);
    ASSERT_EQ(run("a.qx"), outcome::converted) << ui.last();
    EXPECT_EQ(load(t.path("a.qx")), want);
    EXPECT_EQ(load(t.path("a.bak")), old);
}
