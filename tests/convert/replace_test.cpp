// The protocol that puts a file under a name: what arrives and what leaves
// are both checked, and every outcome leaves the names as it says.
#include "convert/replace.h"

#include "convert/check.h"
#include "platform/files.h"
#include "support/fsfeatures.h"
#include "support/recorder.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace testcat;
using convert::swap;

namespace {

struct swapfixture {
    ttempdir t;
    files::handle dir, leaving;
    files::fileid arrives;
    convert::tfingerprint was;
    swapfixture() {
        save(t.path("name"), bytes{'W'});
        save(t.path("from"), bytes{'A'});
        dir.h = int(files::opendir(t.dir).value);
        leaving.h = int(files::openread(dir.h, "name").value);
        EXPECT_FALSE(convert::fingerprint(leaving.h, was));
        EXPECT_TRUE(files::identify(dir.h, "from", arrives).ok());
    }
    // What each name holds now: "" when it is gone.
    std::string at(const char* name) const {
        const auto s = snapshot(t.dir);
        const auto i = s.find(name);
        return i == s.end() ? "" : std::string(i->second.begin(), i->second.end());
    }
};

} // namespace

TEST(SwapIn, EveryOutcomeLeavesTheNamesAsItSays) {
    struct row {
        const char* what;
        std::function<void(swapfixture&)> before; // what another program does first
        bool noexchange;
        int failsecond; // the second exchange (the swap back) fails with this
        swap want;
        const char* name; // what the three names hold afterwards
        const char* from;
        const char* aside;
        bool renamesover = false; // `before` renames a file over the one held open
    };
    // Another program saves a file under a name, as editors do: written
    // beside it, then renamed over it.
    auto saveas = [](swapfixture& f, const char* name, uint8_t byte) {
        save(f.t.path(name) + ".new", bytes{byte});
        std::error_code ec;
        std::filesystem::rename(f.t.path(name) + ".new", f.t.path(name), ec);
        ASSERT_FALSE(ec) << ec.message();
    };
    auto plantname = [&](swapfixture& f) { saveas(f, "name", 'X'); };
    auto plantfrom = [&](swapfixture& f) { saveas(f, "from", 'Y'); };
    // The cataloguing application saves into the file where it lies: same
    // file, same size, the same times as far as a coarse clock tells.
    // A program that opens the file while the job holds its lease waits
    // until the names have changed hands (or back): its save comes then,
    // into the file it opened, which is where `waiting` says.
    static bool waiting;
    waiting = false;
    auto editin = [](const std::string& path) {
#ifndef _WIN32
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0 && errno == EWOULDBLOCK) {
            waiting = true;
            return;
        }
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
#endif
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fputc('E', f);
        std::fclose(f);
    };
    auto editname = [&](swapfixture& f) { editin(f.t.path("name")); };
    // The same, the moment the names have changed hands: into the file
    // that has just left (now under the temporary name), or that has just
    // stepped aside.
    auto editafter = [&](swapfixture& f) {
        const std::string from = f.t.path("from");
        files::beforenext(files::op::identify, [from, editin] { editin(from); });
    };
    auto editaside = [&](swapfixture& f) {
        const std::string aside = f.t.path("aside");
        files::beforenext(files::op::rename, [aside, editin] {
            files::beforenext(files::op::identify, [aside, editin] { editin(aside); });
        });
    };
    const row rows[] = {
        {"exchanged", nullptr, false, 0, swap::done, "A", "W", ""},
        {"a save under the name meanwhile wins", plantname, false, 0, swap::changed, "X", "A", "",
         true},
        {"another file at the temporary name never arrives", plantfrom, false, 0, swap::changed,
         "W", "Y", ""},
        {"the swap back fails: stuck, and said", plantname, false, EIO, swap::stuck, "A", "X", "",
         true},
        {"saved into before the exchange: swapped back", editname, false, 0, swap::changed, "E",
         "A", ""},
        {"saved into as the names were exchanged: swapped back", editafter, false, 0, swap::changed,
         "E", "A", ""},
        {"without exchange: aside, then renamed", nullptr, true, 0, swap::done, "A", "", "W"},
        {"without exchange, a save meanwhile wins", plantname, true, 0, swap::changed, "X", "A", "",
         true},
        {"without exchange, another file at the temporary name never arrives", plantfrom, true, 0,
         swap::changed, "W", "Y", ""},
        {"without exchange, saved into before: put back", editname, true, 0, swap::changed, "E",
         "A", ""},
        {"without exchange, saved into once aside: put back", editaside, true, 0, swap::changed,
         "E", "A", ""},
    };
    for (const row& r : rows) {
#ifdef _WIN32
        if (!r.noexchange)
            continue; // no exchange of names on Windows: the other rows are all there is
        if (r.renamesover)
            continue; // nor may a program rename over a file that the job holds open
#endif
        if (!r.noexchange && !fsfeatures().exchange.has) {
            leftout(r.what, fsfeatures().exchange);
            continue;
        }
        swapfixture f;
        if (r.before)
            r.before(f);
        if (r.noexchange)
            files::failall(files::op::exchange, EINVAL);
        if (r.failsecond) // once exchanged, the next exchange (back) fails
            files::beforenext(files::op::identify,
                              [&] { files::failnext(files::op::exchange, r.failsecond); });
        files::result res;
        std::string oldat;
        waiting = false;
        const swap s = convert::swapin(
            {f.dir.h, "from", "name", "aside", f.leaving.h, &f.was, f.arrives}, oldat, res);
        if (waiting) // it opened the old file, which has its name again
            editin(f.t.path("name"));
        files::failall(files::op::other, 0);
        files::failnext(files::op::exchange, 0);
        files::beforenext(files::op::other, nullptr);
        EXPECT_EQ(int(s), int(r.want)) << r.what;
        EXPECT_EQ(f.at("name"), r.name) << r.what;
        EXPECT_EQ(f.at("from"), r.from) << r.what;
        EXPECT_EQ(f.at("aside"), r.aside) << r.what;
        if (s == swap::done) {
            EXPECT_EQ(oldat, r.noexchange ? "aside" : "from") << r.what;
        }
        if (s == swap::stuck) {
            EXPECT_EQ(res.err, r.failsecond) << r.what;
            EXPECT_NE(convert::stuckwhy("from", res.err).find("the newer catalog was left as from"),
                      std::string::npos);
        }
    }
}

TEST(Replace, ABackupIsTheCatalogsOwnOnlyWithItsOwnerGroupModeAndOneName) {
    files::fileid cat;
    cat.regular = true;
    cat.uid = 1000;
    cat.gid = 100;
    cat.mode = 0640;
    cat.nlink = 1;
    struct row {
        const char* what;
        std::function<void(files::fileid&)> change;
        bool own;
    };
    const row rows[] = {
        {"the same", [](files::fileid&) {}, true},
        {"a narrower mode", [](files::fileid& b) { b.mode = 0600; }, true},
        {"a wider mode", [](files::fileid& b) { b.mode = 0644; }, false},
        {"another owner", [](files::fileid& b) { b.uid = 1001; }, false},
        {"another group", [](files::fileid& b) { b.gid = 101; }, false},
        {"a second name", [](files::fileid& b) { b.nlink = 2; }, false},
        {"not a regular file", [](files::fileid& b) { b.regular = false; }, false},
    };
    for (const row& r : rows) {
        files::fileid b = cat;
        r.change(b);
        EXPECT_EQ(convert::ownfile(b, cat), r.own) << r.what;
    }
}

// ---- Another program saves into the catalog while a job runs.

namespace {

// Saves an edit into the file that `path` names at this moment, as the
// cataloguing application does (into the file where it lies), when that is
// still a catalog of the format the job started from: the size of its
// first entry changes, in place, and its modification time stays what it
// was, as on a file system whose clock is too coarse to see the write (FAT,
// exFAT, a write within the same tick). True when it did.
bool saveinto(const std::string& path, bool v12) {
    std::error_code ec;
    const auto when = std::filesystem::last_write_time(path, ec);
    if (ec)
        return false;
    struct tkeeptime {
        const std::string& p;
        std::filesystem::file_time_type t;
        bool wrote = false;
        ~tkeeptime() {
            std::error_code e;
            if (wrote)
                std::filesystem::last_write_time(p, t, e);
        }
    } keep{path, when};
#ifndef _WIN32
    // Without waiting: a job that holds a lease on the file makes a program
    // that opens it for writing wait until it is given up, which would be
    // this very thread here. Refused so, the save was tried all the same,
    // and the job must see that it was.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return errno == EWOULDBLOCK;
    ::close(fd);
#endif
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    char head[28] = {};
    if (!f.read(head, sizeof head))
        return false;
    const bool is12 = std::string(head, 16) == "QUORVANTELIX 1.2";
    if (std::string(head, 12) != "QUORVANTELIX" || is12 != v12)
        return false;
    const uint8_t* h = reinterpret_cast<const uint8_t*>(head);
    const uint32_t firstat = v12 ? 20 : 16, sizeat = v12 ? 24 : 18;
    const uint32_t first = uint32_t(h[firstat]) | uint32_t(h[firstat + 1]) << 8 |
                           uint32_t(h[firstat + 2]) << 16 | uint32_t(h[firstat + 3]) << 24;
    const std::streamoff at = std::streamoff(first) + 4 + sizeat;
    char b = 0;
    f.seekg(at);
    if (!f.read(&b, 1))
        return false;
    b = char(b ^ 0x5a);
    f.seekp(at);
    keep.wrote = bool(f.write(&b, 1).flush());
    f.close();
    return keep.wrote;
}

// Whether the open 1.2 file q is exactly the conversion of the open 1.0
// file b.
bool conversionof(const std::string& q, const std::string& b) {
    files::result rq = files::openread(q), rb = files::openread(b);
    if (!rq.ok() || !rb.ok())
        return false;
    files::handle hq(int(rq.value)), hb(int(rb.value));
    const catalog::expected<convert::tdifference> d = convert::compare(hq.h, hb.h);
    return d && d->same;
}

} // namespace

// At every counted file operation of a job in turn, another program saves
// an edit into the catalog: before the job reads it, while it converts,
// between the last look and the swap of the names, as the names change
// hands. Whatever the moment, the edit is in the catalog the user opens
// next, or the job failed and said so: never a success that hides it.
// For the conversion in place, the conversion to a new file and the
// restore; with names exchanged, and as on exFAT (no exchange, no renames
// that refuse to replace, no hard links).
TEST(SavedMeanwhile, AnEditAtAnyMomentIsKeptOrTheJobFails) {
    const ttree tree = randomtree(61, 300);
    const bytes old = write10(tree, {});
    ttempdir keep;
    const std::string original = keep.path("original.qx");
    save(original, old);
    enum class job { inplace, out, restore };
    for (job j : {job::inplace, job::out, job::restore})
        for (bool noexchange : {false, true}) {
            const std::string what = std::string(j == job::inplace ? "in place"
                                                 : j == job::out   ? "-o"
                                                                   : "restore") +
                                     (noexchange ? ", without exchange" : "");
            ttempdir t;
            const std::string qx = t.path("cat.qx"), bak = t.path("cat.bak"),
                              out = t.path("new.qx");
            auto lacking = [&](bool on) {
                files::failall(files::op::exchange, on && noexchange ? EINVAL : 0);
                files::failall(files::op::link, on && noexchange ? EPERM : 0);
                files::lack(files::feature::renameflags, on && noexchange);
                files::lack(files::feature::hardlinks, on && noexchange);
            };
            auto setup = [&] {
                std::filesystem::remove_all(t.dir);
                std::filesystem::create_directory(t.dir);
                save(qx, old);
                if (j == job::restore) {
                    trecorder quiet;
                    ASSERT_EQ(convert::convertinplace(qx, quiet), convert::outcome::converted);
                }
            };
            trecorder ui;
            auto run = [&] {
                lacking(true);
                const convert::outcome o = j == job::inplace ? convert::convertinplace(qx, ui)
                                           : j == job::out   ? convert::convertto(qx, out, ui)
                                                             : convert::restore(qx, false, ui);
                lacking(false);
                return o;
            };
            setup();
            const int64_t start = files::opcount();
            ASSERT_EQ(run(), convert::outcome::converted) << what << ": " << ui.last();
            const int64_t total = files::opcount() - start;
            int edits = 0, refusals = 0;
            for (int64_t n = 1; n <= total + 1; ++n) {
                setup();
                bool edited = false;
                const bool v12 = j == job::restore;
                files::beforeat(n, [&] { edited = saveinto(qx, v12); });
                ui = trecorder{};
                const convert::outcome o = run();
                files::beforeat(0, nullptr);
                const auto after = snapshot(t.dir);
                const std::string at = what + ", edit before operation " + std::to_string(n);
                edits += edited;
                if (o == convert::outcome::failed) {
                    ++refusals;
                    EXPECT_TRUE(edited) << at << ": " << ui.last();
                    // (A restore that meets the edit in its check says
                    // that the catalog is no longer the conversion.)
                    EXPECT_TRUE(ui.last().find("changed while it was being") != std::string::npos ||
                                (j == job::restore &&
                                 ui.last().find("no longer the conversion") != std::string::npos))
                        << at << ": " << ui.last();
                    // As it was before the job, but for the edit.
                    EXPECT_EQ(after.size(), j == job::restore ? 2u : 1u) << at;
                    continue;
                }
                ASSERT_EQ(o, convert::outcome::converted) << at << ": " << ui.last();
                if (j == job::inplace) {
                    // The catalog is the conversion of the backup, whose
                    // bytes hold the edit if there was one.
                    EXPECT_TRUE(conversionof(qx, bak)) << at;
                    EXPECT_EQ(after.at("cat.bak") != old, edited) << at;
                    EXPECT_EQ(after.size(), 2u) << at;
                } else if (j == job::out) {
                    // The conversion of the catalog as it is, or, for an
                    // edit made once the new file was whole, as it was:
                    // never of a mix of the two. The catalog keeps it.
                    EXPECT_TRUE(conversionof(out, qx) || (edited && conversionof(out, original)))
                        << at;
                    EXPECT_EQ(after.size(), 2u) << at;
                } else {
                    // Restored: no edit was made into the 1.2 catalog.
                    EXPECT_FALSE(edited) << at;
                    EXPECT_EQ(after.at("cat.qx"), old) << at;
                    EXPECT_EQ(after.size(), 1u) << at;
                }
            }
            // The sweep reached both kinds of moment.
            EXPECT_GT(edits, 0) << what;
            EXPECT_GT(refusals, 0) << what;
        }
}

// The fingerprint of a sparse file of more stretches of data than the
// checksum takes blocks at a time: the same file gives the same sum; a
// byte changed in its last stretch, or written into a hole, does not,
// though the size and the time of the last write are put back as they were.
TEST(Fingerprint, EveryStretchOfASparseFileCounts) {
#ifdef _WIN32
    GTEST_SKIP() << "a file is made sparse there by asking, not by writing past holes";
#else
    ttempdir t;
    constexpr int stretches = 5000; // more than a window of blocks
    constexpr off_t stride = 16384, data = 4096;
    const std::string path = t.path("sparse");
    {
        const int h = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(h, 0);
        const std::string block(size_t(data), 'x');
        for (int i = 0; i < stretches; ++i)
            ASSERT_EQ(::pwrite(h, block.data(), block.size(), off_t(i) * stride),
                      ssize_t(block.size()));
        ASSERT_EQ(::ftruncate(h, off_t(stretches) * stride), 0);
        ::close(h);
    }
    struct row {
        const char* what;
        off_t at; // where one byte is written
    } rows[] = {
        {"a byte of the last stretch", off_t(stretches - 1) * stride + 100},
        {"a byte in the last hole", off_t(stretches - 1) * stride + data + 100},
    };
    for (const row& r : rows) {
        files::handle f(int(files::openread(path).value));
        convert::tfingerprint was;
        ASSERT_FALSE(convert::fingerprint(f.h, was)) << r.what;
        bool same = false;
        ASSERT_FALSE(convert::unchangedsince(f.h, was, same)) << r.what;
        EXPECT_TRUE(same) << r.what << ": the same file, summed twice";
        const int w = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(w, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(w, &st), 0);
        const char b = r.at % stride < data ? 'y' : 'z';
        ASSERT_EQ(::pwrite(w, &b, 1, r.at), 1);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::futimens(w, times), 0);
        ::close(w);
        ASSERT_FALSE(convert::unchangedsince(f.h, was, same)) << r.what;
        EXPECT_FALSE(same) << r.what;
    }
#endif
}
