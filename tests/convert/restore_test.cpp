// Undoing a conversion: the backup checked and only that one put back,
// only over a 1.2 catalog, with nothing lost whatever fails or is killed.
#include "convert/check.h"
#include "convert/job.h"
#include "convert/names.h"
#include "platform/files.h"
#include "support/fsfeatures.h"
#include "support/recorder.h"
#include "support/seen.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testcat;

namespace {

#ifndef _WIN32
void savereplacing(const std::string& path, const bytes& b) {
    save(path + ".new", b);
    std::error_code ec;
    std::filesystem::rename(path + ".new", path, ec); // as editors save
    ASSERT_FALSE(ec) << ec.message();
}
#endif

struct restore : ::testing::Test {
    ttempdir t;
    trecorder ui;
    ttree tree = randomtree(43, 200);
    bytes old = write10(tree, {});
    std::string qx = t.path("cat.qx"), bak = t.path("cat.bak");

    // Each case of a table in a folder of its own: while it lives, t, qx
    // and bak are that folder's; then they are the test's again, and the
    // case's folder goes.
    struct tcasefolder {
        restore& f;
        ttempdir own;
        explicit tcasefolder(restore& r) : f(r) { swap(); }
        ~tcasefolder() { swap(); }
        void swap() {
            f.t.dir.swap(own.dir);
            f.qx = f.t.path("cat.qx");
            f.bak = f.t.path("cat.bak");
        }
    };

    void convert() {
        save(qx, old);
#ifndef _WIN32
        ::chmod(qx.c_str(), 0640);
#endif
        ASSERT_EQ(convert::convertinplace(qx, ui), convert::outcome::converted);
    }
};

} // namespace

TEST_F(restore, UndoesAConversionWithTheBackupsModeAndInode) {
    convert();
    tseen before, after;
    ASSERT_TRUE(seen(bak, before));
    ASSERT_EQ(convert::restore(qx, false, ui), convert::outcome::converted) << ui.last();
    const auto left = snapshot(t.dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.at("cat.qx"), old);
    ASSERT_TRUE(seen(qx, after));
    EXPECT_EQ(after.nlink, 1u);
#ifdef _WIN32
    // No exchange of names: the backup's bytes come back in a copy, with
    // the catalog's attributes.
    EXPECT_EQ(after.mode, before.mode);
#else
    // Without the exchange the bytes come back in a copy, as on Windows
    // (restore.OnlyTheBackupThatWasCheckedIsPutInPlace by copy).
    QX_NEEDS_FS(exchange);
    QX_NEEDS_FS(modes);
    EXPECT_EQ(after.ino, before.ino); // the old file itself, not a copy
    EXPECT_EQ(after.mode, 0640u);
#endif
}

TEST_F(restore, RefusesAndLeavesTheFolderAsItWas) {
    struct refusal {
        const char* what;
        std::function<void()> make;
        const char* says;
        const tfsfeature* needs = nullptr;
    };
    const refusal table[] = {
        {"changed since",
         [&] {
             std::FILE* f = std::fopen(qx.c_str(), "r+");
             std::fseek(f, 40, SEEK_SET);
             std::fputc('!', f);
             std::fclose(f);
         },
         "is no longer the conversion of its backup"},
        {"no backup", [&] { ::unlink(bak.c_str()); }, "has no backup"},
        {"backup not 1.0", [&] { save(bak, bytes(200, 'b')); }, "is not a 1.0 catalog"},
        {"backup is the catalog",
         [&] {
             ::unlink(bak.c_str());
             ::unlink(qx.c_str());
             save(qx, old);
             std::filesystem::create_hard_link(qx, bak);
         },
         "no conversion to undo", &fsfeatures().hardlinks},
    };
    for (const refusal& r : table) {
        if (r.needs && !r.needs->has) {
            leftout(r.what, *r.needs);
            continue;
        }
        const tcasefolder here(*this);
        convert();
        r.make();
        const auto before = snapshot(t.dir);
        // A dry run refuses it for the same reason, changing nothing.
        convert::tsettings dry;
        dry.dryrun = true;
        EXPECT_EQ(convert::restore(qx, false, ui, dry), convert::outcome::failed) << r.what;
        EXPECT_NE(ui.last().find(r.says), std::string::npos) << r.what << ": " << ui.last();
        EXPECT_EQ(snapshot(t.dir), before) << r.what;
        EXPECT_EQ(convert::restore(qx, false, ui), convert::outcome::failed) << r.what;
        EXPECT_NE(ui.last().find(r.says), std::string::npos) << r.what << ": " << ui.last();
        EXPECT_EQ(snapshot(t.dir), before) << r.what;
    }
    // Being converted: the conversion holds the lock on the old file, which
    // is the backup then.
    convert();
    files::result h = files::openread(bak);
    ASSERT_TRUE(h.ok());
    files::handle held(int(h.value));
    ASSERT_TRUE(files::lock(held.h).ok());
    const auto before = snapshot(t.dir);
    EXPECT_EQ(convert::restore(qx, false, ui), convert::outcome::failed);
    EXPECT_NE(ui.last().find("being converted"), std::string::npos) << ui.last();
    EXPECT_EQ(snapshot(t.dir), before);
}

// A dry run goes through every check of the restore and stops short of
// the first change: where the restore goes ahead it says so, and the folder
// is as it was, every file the same file.
TEST_F(restore, ADryRunSaysWhatTheRestoreWouldDoAndChangesNothing) {
    struct row {
        const char* what;
        std::function<void()> make;
    } rows[] = {
        {"a conversion", [] {}},
        // What a restore by copy killed after its swap leaves: NAME.QX holds
        // the backup's 1.0 bytes; the restore then finishes it.
        {"a restore left half done", [&] { save(qx, old); }},
    };
    for (const row& r : rows) {
        const tcasefolder here(*this);
        convert();
        r.make();
        const auto before = snapshot(t.dir);
        tseen q, b;
        ASSERT_TRUE(seen(qx, q) && seen(bak, b));
        convert::tsettings dry;
        dry.dryrun = true;
        ui = trecorder{};
        EXPECT_EQ(convert::restore(qx, false, ui, dry), convert::outcome::converted)
            << r.what << ": " << ui.last();
        EXPECT_TRUE(ui.warnings.empty()) << r.what;
        EXPECT_EQ(snapshot(t.dir), before) << r.what;
        tseen q2, b2;
        ASSERT_TRUE(seen(qx, q2) && seen(bak, b2));
        EXPECT_EQ(q2.ino, q.ino) << r.what;
        EXPECT_EQ(b2.ino, b.ino) << r.what;
        // And the restore agrees.
        EXPECT_EQ(convert::restore(qx, false, ui), convert::outcome::converted)
            << r.what << ": " << ui.last();
        EXPECT_EQ(load(qx), old) << r.what;
        EXPECT_FALSE(std::filesystem::exists(bak)) << r.what;
    }
}

TEST_F(restore, ForceRestoresAChangedCatalog) {
    convert();
    save(qx, expect12(randomtree(44, 10), 0)); // saved by the 1.2 application since
    EXPECT_EQ(convert::restore(qx, false, ui), convert::outcome::failed);
    ASSERT_EQ(convert::restore(qx, true, ui), convert::outcome::converted) << ui.last();
    const auto left = snapshot(t.dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.at("cat.qx"), old);
}

TEST_F(restore, OnlyTheBackupThatWasCheckedIsPutInPlace) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows lets no program replace or write the backup while the restore holds "
                    "it (restore.NoProgramWritesTheBackupWhileItIsRestored)";
#else
    // Another program saves a file as NAME.BAK in the moment between the
    // check of the backup and the swap of the names.
    const bytes other = expect12(randomtree(45, 30), 0);
    auto plant = [&] { savereplacing(bak, other); };
    const bytes conv = expect12(tree, 0);
    for (bool noexchange : {false, true}) {
        if (!noexchange && !fsfeatures().exchange.has) {
            leftout("with names exchanged", fsfeatures().exchange);
            continue;
        }
        const tcasefolder here(*this);
        convert();
        if (noexchange)
            files::failall(files::op::exchange, EINVAL);
        // Without exchange: as the catalog steps aside, just before the
        // backup would take its name.
        files::beforenext(noexchange ? files::op::rename : files::op::exchange, plant);
        const convert::outcome o = convert::restore(qx, false, ui);
        files::failall(files::op::other, 0);
        files::beforenext(files::op::other, nullptr);
        const auto left = snapshot(t.dir);
        EXPECT_EQ(left.size(), 2u) << noexchange;
        // The other program's file is never put in place, nor lost.
        EXPECT_EQ(left.at("cat.bak"), other) << noexchange;
        EXPECT_EQ(o, convert::outcome::failed);
        EXPECT_NE(ui.last().find("changed while"), std::string::npos) << ui.last();
        EXPECT_EQ(left.at("cat.qx"), conv);
    }
#endif
}

TEST_F(restore, ForceNeverReplacesACatalogThatWasNotConverted) {
    // The cataloguing application's own habit: a current 1.0 catalog with an
    // older 1.0 backup beside it.
    save(bak, write10(randomtree(46, 50), {}));
    save(qx, old);
    const auto before = snapshot(t.dir);
    for (bool force : {false, true}) {
        EXPECT_EQ(convert::restore(qx, force, ui), convert::outcome::failed) << force;
        EXPECT_NE(ui.last().find("is not a 1.2 catalog"), std::string::npos) << ui.last();
        EXPECT_EQ(snapshot(t.dir), before) << force;
    }
}

TEST_F(restore, ABackupThatIsNotTheCatalogsOwnComesBackWithTheCatalogsOwnerAndMode) {
    struct row {
        const char* what;
        bool needsroot;
        std::function<void()> make;
        const tfsfeature& needs;
    };
    const tfsfeatures& fs = fsfeatures();
    // Windows has no owners nor mode bits to widen: a second name is the
    // one way a backup there is not the catalog's own.
    const bool posix =
#ifdef _WIN32
        false;
#else
        true;
#endif
    const row rows[] = {
#ifndef _WIN32
        {"another group", true, [&] { ASSERT_EQ(::chown(bak.c_str(), 4321, 4322), 0); }, fs.owners},
        {"a wider mode", false, [&] { ASSERT_EQ(::chmod(bak.c_str(), 0666), 0); }, fs.modes},
#endif
        {"a second name", false,
         [&] { std::filesystem::create_hard_link(bak, t.dir + "/elsewhere"); }, fs.hardlinks},
    };
    int tried = 0;
    for (const row& r : rows) {
        const bool root = posix && files::userid() == 0;
        if (r.needsroot && !root)
            continue;
        if (!r.needs.has) {
            leftout(r.what, r.needs);
            continue;
        }
        ++tried;
        const tcasefolder here(*this);
        convert();
#ifndef _WIN32
        if (root && fs.owners.has) { // the catalog is another user's
            ASSERT_EQ(::chown(qx.c_str(), 4321, 4321), 0);
            if (!r.needsroot) {
                ASSERT_EQ(::chown(bak.c_str(), 4321, 4321), 0);
            }
        }
#endif
        r.make();
        tseen q, b, after;
        ASSERT_TRUE(seen(qx, q));
        ASSERT_TRUE(seen(bak, b));
        ASSERT_EQ(convert::restore(qx, false, ui), convert::outcome::converted)
            << r.what << ": " << ui.last();
        EXPECT_EQ(load(qx), old) << r.what;
        ASSERT_TRUE(seen(qx, after));
        EXPECT_NE(after.ino, b.ino) << r.what << ": the other file itself was put in place";
        EXPECT_EQ(after.uid, q.uid) << r.what;
        EXPECT_EQ(after.gid, q.gid) << r.what;
        EXPECT_EQ(after.mode, q.mode) << r.what;
        EXPECT_EQ(after.nlink, 1u) << r.what;
        // The other file is left as it was, and said.
        EXPECT_EQ(load(bak), old) << r.what;
        ASSERT_FALSE(ui.warnings.empty());
        EXPECT_NE(ui.warnings.back().find("not this catalog's own"), std::string::npos)
            << ui.warnings.back();
        for (const auto& [name, data] : snapshot(t.dir))
            EXPECT_NE(name[0], '.') << r.what << ": " << name << " left behind";
    }
    if (tried == 0)
        GTEST_SKIP() << "no way to make a backup that is not the catalog's own: the file system "
                        "has no owners, mode bits nor hard links here";
}

TEST_F(restore, EveryFailingFileOperationLosesNothing) {
    // With names exchanged, and by copy where they cannot be.
    const bytes conv = expect12(tree, 0);
    for (bool noexchange : {false, true}) {
        auto attempt = [&](int64_t failing) {
            if (noexchange)
                files::failall(files::op::exchange, EINVAL);
            files::failat(failing, failing % 2 ? EIO : ENOSPC);
            const convert::outcome o = convert::restore(qx, false, ui);
            files::failat(0);
            files::failall(files::op::other, 0);
            return o;
        };
        auto fresh = [&] {
            std::filesystem::remove_all(t.dir);
            std::filesystem::create_directory(t.dir);
            convert();
        };
        fresh();
        const int64_t start = files::opcount();
        ASSERT_EQ(attempt(0), convert::outcome::converted) << ui.last();
        const int64_t total = files::opcount() - start;
        ASSERT_GT(total, 5);
        int failed = 0;
        for (int64_t n = 1; n <= total; ++n) {
            const std::string where =
                std::string(noexchange ? "by copy, " : "") + "operation " + std::to_string(n);
            fresh();
            const convert::outcome o = attempt(n);
            auto left = snapshot(t.dir);
            ASSERT_TRUE(left.count("cat.qx")) << where;
            if (o == convert::outcome::failed) {
                ++failed;
                // As it was.
                EXPECT_EQ(left.size(), 2u) << where << ": " << ui.last();
                EXPECT_EQ(left["cat.qx"], conv) << where;
                EXPECT_EQ(left["cat.bak"], old) << where;
                continue;
            }
            // Restored, with a failure on the way said (a name left over,
            // the folder not flushed): the old bytes are back and whatever
            // is left is hidden and taken away by the next restore.
            EXPECT_EQ(left["cat.qx"], old) << where;
            for (const auto& [name, data] : left)
                if (name != "cat.qx" && name != "cat.bak") {
                    EXPECT_EQ(name[0], '.') << where << ": " << name;
                }
        }
        EXPECT_GT(failed, 0) << noexchange;
    }
}

#ifdef _WIN32

// Another program that would save a file as NAME.BAK in the moment between
// the check of the backup and its taking the name cannot: the restore
// holds the backup, and Windows lets no program rename over it or write
// into it meanwhile. The bytes checked are the ones restored.
TEST_F(restore, NoProgramWritesTheBackupWhileItIsRestored) {
    convert();
    bool refused = false;
    files::beforenext(files::op::rename, [&] {
        std::FILE* f = std::fopen(bak.c_str(), "r+b");
        refused = !f;
        if (f)
            std::fclose(f);
        std::error_code ec;
        save(bak + ".new", expect12(randomtree(45, 30), 0));
        std::filesystem::rename(bak + ".new", bak, ec);
        refused = refused && ec;
        std::filesystem::remove(bak + ".new", ec);
    });
    const convert::outcome o = convert::restore(qx, false, ui);
    files::beforenext(files::op::other, nullptr);
    EXPECT_TRUE(refused) << "the backup could be written or replaced meanwhile";
    ASSERT_EQ(o, convert::outcome::converted) << ui.last();
    const auto left = snapshot(t.dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.at("cat.qx"), old);
}

#endif

#ifndef _WIN32
// One user's backup in a folder that others may write to (a sticky team
// folder), and a 1.2 catalog that a second user put beside it under the
// catalog's name: whoever restores, with or without --force, the first
// user's bytes never become the second user's file, nor the other way round.
TEST_F(restore, ACatalogNeverChangesHands) {
    if (files::userid() != 0)
        GTEST_SKIP() << "needs root, to give the files to two users";
    QX_NEEDS_FS(owners);
    QX_NEEDS_FS(modes);
    const bytes conv = expect12(tree, 0);
    const bytes mine = expect12(randomtree(47, 30), 0);
    struct row {
        const char* what;
        const bytes* planted; // the second user's x.qx
        bool force;
    } rows[] = {
        {"the exact conversion of the backup", &conv, false},
        {"the exact conversion, --force", &conv, true},
        {"a catalog of the second user's own, --force", &mine, true},
    };
    for (const row& r : rows) {
        ttempdir fresh;
        ASSERT_EQ(::chmod(fresh.dir.c_str(), 01777), 0);
        save(fresh.dir + "/x.bak", old);
        ASSERT_EQ(::chown((fresh.dir + "/x.bak").c_str(), 4321, 4321), 0);
        ASSERT_EQ(::chmod((fresh.dir + "/x.bak").c_str(), 0600), 0);
        save(fresh.dir + "/x.qx", *r.planted);
        ASSERT_EQ(::chown((fresh.dir + "/x.qx").c_str(), 4343, 4343), 0);
        ASSERT_EQ(::chmod((fresh.dir + "/x.qx").c_str(), 0644), 0);
        const tseen q = seen(fresh.dir + "/x.qx"), b = seen(fresh.dir + "/x.bak");
        const auto before = snapshot(fresh.dir);
        ui = trecorder{};
        EXPECT_EQ(convert::restore(fresh.dir + "/x.qx", r.force, ui), convert::outcome::failed)
            << r.what;
        EXPECT_NE(ui.last().find("x.qx and x.bak belong to different users; not restored"),
                  std::string::npos)
            << r.what << ": " << ui.last();
        EXPECT_EQ(snapshot(fresh.dir), before) << r.what;
        const tseen q2 = seen(fresh.dir + "/x.qx"), b2 = seen(fresh.dir + "/x.bak");
        EXPECT_EQ(q2.uid, q.uid) << r.what;
        EXPECT_EQ(q2.ino, q.ino) << r.what;
        EXPECT_EQ(b2.uid, b.uid) << r.what;
        EXPECT_EQ(b2.mode, b.mode) << r.what;
    }
}

// A file the protocol makes is its owner's alone while it has a hidden
// name, and gets the catalog's mode only once it has the catalog's name:
// looked at the moment it takes the name, with and without exchange, for
// the conversion and for a restore by copy.
TEST_F(restore, AHiddenFileIsTheOwnersAloneUntilItHasTheName) {
    QX_NEEDS_FS(modes);
    const bool root = files::userid() == 0 && fsfeatures().owners.has;
    for (bool noexchange : {false, true})
        for (bool restoring : {false, true}) {
            if (restoring && !root)
                continue; // the backup of another group is root's to make
            const std::string what = std::string(restoring ? "restore" : "convert") +
                                     (noexchange ? ", without exchange" : "");
            const tcasefolder here(*this);
            save(qx, old);
            ASSERT_EQ(::chmod(qx.c_str(), 0644), 0);
            if (root) {
                ASSERT_EQ(::chown(qx.c_str(), 4321, 4321), 0);
            }
            if (restoring) {
                ASSERT_EQ(convert::convertinplace(qx, ui), convert::outcome::converted);
                // Another group: restored by a copy of the backup's bytes.
                ASSERT_EQ(::chown(bak.c_str(), root ? 4321 : ::getuid(), root ? 4322 : 0), 0);
            }
            const tseen want = seen(qx);
            std::vector<tseen> hidden;
            const files::op at = noexchange ? files::op::rename : files::op::exchange;
            files::beforenext(at, [&] {
                for (const auto& e : std::filesystem::directory_iterator(t.dir))
                    if (e.path().filename().string()[0] == '.')
                        hidden.push_back(seen(e.path().string()));
            });
            if (noexchange)
                files::failall(files::op::exchange, EINVAL);
            const convert::outcome o =
                restoring ? convert::restore(qx, false, ui) : convert::convertinplace(qx, ui);
            files::failall(files::op::other, 0);
            files::beforenext(files::op::other, nullptr);
            ASSERT_EQ(o, convert::outcome::converted) << what << ": " << ui.last();
            ASSERT_EQ(hidden.size(), 1u) << what;
            EXPECT_EQ(hidden[0].mode & 077, 0u) << what;
            EXPECT_EQ(hidden[0].uid, want.uid) << what;
            const tseen after = seen(qx);
            EXPECT_EQ(after.mode, want.mode) << what;
            EXPECT_EQ(after.uid, want.uid) << what;
            if (restoring) {
                EXPECT_EQ(load(qx), old) << what;
            }
        }
}
#endif

// What a restore killed at each step leaves, made by hand, is finished by
// the next restore: only the old catalog is left, and it says so.
TEST_F(restore, FinishesWhatAKilledOneLeft) {
    const bytes conv = expect12(tree, 0);
    const std::string aside = convert::hiddenname(convert::hidden::aside, "cat.qx");
    struct row {
        const char* what;
        std::vector<std::pair<std::string, const bytes*>> left;
    } rows[] = {
        {"names exchanged, the 1.2 catalog under the backup's name",
         {{"cat.qx", &old}, {"cat.bak", &conv}}},
        {"without exchange, the 1.2 catalog aside and the name missing",
         {{aside, &conv}, {"cat.bak", &old}}},
        {"without exchange, the backup under the name, the 1.2 catalog aside",
         {{"cat.qx", &old}, {aside, &conv}}},
        {"by copy, the backup not yet removed beside the same bytes",
         {{"cat.qx", &old}, {"cat.bak", &old}}},
    };
    for (const row& r : rows) {
        const tcasefolder here(*this);
        for (const auto& [name, data] : r.left)
            save(t.path(name), *data);
        ui = trecorder{};
        EXPECT_EQ(convert::restore(qx, false, ui), convert::outcome::converted)
            << r.what << ": " << ui.last();
        const auto after = snapshot(t.dir);
        EXPECT_EQ(after.size(), 1u) << r.what;
        EXPECT_EQ(after.count("cat.qx") ? after.at("cat.qx") : bytes{}, old) << r.what;
        EXPECT_FALSE(ui.warnings.empty()) << r.what;
    }
}

// An interrupt (Ctrl+C, Cancel) stops a restore as it was at any moment
// before the names change hands; after that it is done, and says so.
TEST_F(restore, AnInterruptStopsItAsItWasUntilTheNamesChangeHands) {
    const bytes conv = expect12(tree, 0);
    struct row {
        const char* what;
        files::op when; // the stop flag is set just before the next of these
        convert::outcome want;
    } rows[] = {
        {"while it reads the catalog", files::op::readat, convert::outcome::cancelled},
#ifdef _WIN32
        {"as the names change hands", files::op::rename, convert::outcome::converted},
#else
        {"as the names change hands", files::op::exchange, convert::outcome::converted},
#endif
    };
    for (const row& r : rows) {
        const tcasefolder here(*this);
        convert();
        const auto before = snapshot(t.dir);
        std::atomic<bool> stop{false};
        convert::tsettings settings;
        settings.stop = &stop;
        files::beforenext(r.when, [&] { stop = true; });
        ui = trecorder{};
        const convert::outcome o = convert::restore(qx, false, ui, settings);
        files::beforenext(files::op::other, nullptr);
        EXPECT_TRUE(stop) << r.what;
        EXPECT_EQ(o, r.want) << r.what << ": " << ui.last();
        if (r.want == convert::outcome::cancelled) {
            EXPECT_TRUE(ui.failures.empty()) << r.what;
            EXPECT_EQ(snapshot(t.dir), before) << r.what;
        } else {
            EXPECT_EQ(snapshot(t.dir).size(), 1u) << r.what;
            EXPECT_EQ(load(qx), old) << r.what;
        }
    }
}
