// Undoing a conversion: the backup checked and only that one put back,
// only over a 1.2 catalog, with nothing lost whatever fails or is killed.
#include "convert/check.h"
#include "convert/job.h"
#include "platform/files.h"
#include "support/fsfeatures.h"
#include "support/recorder.h"
#include "support/seen.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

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
        ttempdir fresh;
        t.dir.swap(fresh.dir); // each case in a folder of its own
        qx = t.path("cat.qx");
        bak = t.path("cat.bak");
        convert();
        r.make();
        const auto before = snapshot(t.dir);
        EXPECT_EQ(convert::restore(qx, false, ui), convert::outcome::failed) << r.what;
        EXPECT_NE(ui.last().find(r.says), std::string::npos) << r.what << ": " << ui.last();
        EXPECT_EQ(snapshot(t.dir), before) << r.what;
        t.dir.swap(fresh.dir);
    }
    qx = t.path("cat.qx");
    bak = t.path("cat.bak");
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
        ttempdir fresh;
        t.dir.swap(fresh.dir);
        qx = t.path("cat.qx");
        bak = t.path("cat.bak");
        convert();
        if (noexchange)
            files::failall(files::op::exchange, EINVAL);
        files::beforenext(noexchange ? files::op::createnew : files::op::exchange, plant);
        const convert::outcome o = convert::restore(qx, false, ui);
        files::failall(files::op::other, 0);
        files::beforenext(files::op::other, nullptr);
        const auto left = snapshot(t.dir);
        EXPECT_EQ(left.size(), 2u) << noexchange;
        // The other program's file is never put in place, nor lost.
        EXPECT_EQ(left.at("cat.bak"), other) << noexchange;
        if (noexchange) {
            // By copy: the bytes checked are the ones restored.
            EXPECT_EQ(o, convert::outcome::converted) << ui.last();
            EXPECT_EQ(left.at("cat.qx"), old);
        } else {
            EXPECT_EQ(o, convert::outcome::failed);
            EXPECT_NE(ui.last().find("changed while"), std::string::npos) << ui.last();
            EXPECT_EQ(left.at("cat.qx"), conv);
        }
        t.dir.swap(fresh.dir);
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
        {"another owner", true, [&] { ASSERT_EQ(::chown(bak.c_str(), 4322, 4322), 0); }, fs.owners},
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
        ttempdir fresh;
        t.dir.swap(fresh.dir);
        qx = t.path("cat.qx");
        bak = t.path("cat.bak");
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
        t.dir.swap(fresh.dir);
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
// the check of the backup and its copy cannot: the restore holds the
// backup, and Windows lets no program rename over it or write into it
// meanwhile. The bytes checked are the ones restored.
TEST_F(restore, NoProgramWritesTheBackupWhileItIsRestored) {
    convert();
    bool refused = false;
    files::beforenext(files::op::createnew, [&] {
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
