#include "catalog/blockstore.h"

#include "catalog/endian.h"
#include "platform/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace catalog;
using namespace testcat;

namespace {

// A store on a fresh 1.2 file (28 header bytes already there) and an
// optional 1.0 file.
struct fixture {
    ttempdir t;
    tblockstore store;
    int newh = -1, oldh = -1;
    explicit fixture(const bytes& old = {}, bool mapped = true) : store(mapped) {
        newh = int(files::createnew(t.path("new")).value);
        bytes head(28, 0xEE);
        EXPECT_TRUE(files::writeat(newh, head.data(), head.size(), 0).ok());
        uint64_t size = 0;
        if (!old.empty()) {
            save(t.path("old"), old);
            oldh = int(files::openread(t.path("old")).value);
            size = old.size();
        }
        store.begin(oldh, size, newh);
    }
    ~fixture() {
        EXPECT_TRUE(files::close(newh).ok());
        if (oldh >= 0) {
            EXPECT_TRUE(files::close(oldh).ok());
        }
    }
    bytes disk() {
        EXPECT_TRUE(store.flush());
        return load(t.path("new"));
    }
    // Allocates a block of l bytes from s; its offset (0 when it fails,
    // which fails the test).
    uint32_t alc(uint8_t* s, uint32_t l, blockfill fill) {
        const expected<uint32_t> o = store.newtempalc(s, l, fill);
        EXPECT_TRUE(o) << o.error().text();
        return o ? *o : 0;
    }
    // Allocates n cleared 32-byte blocks, up to the first that fails.
    expected<void> fill(uint32_t n) {
        uint8_t img[32];
        for (uint32_t i = 0; i < n; ++i)
            if (const expected<uint32_t> o = store.newtempalc(img, 32, blockfill::zeros); !o)
                return o.error();
        return {};
    }
};

// The call worked; else what it says.
template <class T>::testing::AssertionResult ok(const expected<T>& r) {
    if (r)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.error().text();
}

// The call failed with an I/O error that names err.
void expectfailed(const expected<void>& r, int err) {
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().kind, catalog::errkind::io);
    EXPECT_NE(r.error().why.find(files::errtext(err)), std::string::npos) << r.error().why;
}

} // namespace

TEST(BlockStore, ClearedAllocationOnAFreshFile) {
    fixture f;
    uint8_t buf[32];
    std::memset(buf, 0x5A, sizeof buf);
    const uint32_t o = f.alc(buf, 32, blockfill::zeros);
    EXPECT_EQ(o, 28u);
    EXPECT_EQ(f.store.end(), 64u);
    for (uint8_t c : buf)
        EXPECT_EQ(c, 0);
    bytes d = f.disk();
    ASSERT_EQ(d.size(), 64u);
    EXPECT_EQ(get32(d, 28), 32u);
    for (size_t i = 32; i < 64; ++i)
        EXPECT_EQ(d[i], 0);
}

TEST(BlockStore, EmptyStringAndConsecutiveAllocations) {
    fixture f;
    // The node's buffer holds bytes of its own: allocating with clearing
    // must zero it, in the caller's buffer as in the file.
    uint8_t node[32];
    std::memset(node, 0xAB, sizeof node);
    uint8_t empty[1] = {0};
    const uint32_t a = f.alc(node, 32, blockfill::zeros);
    EXPECT_EQ(node[0], 0);
    EXPECT_EQ(node[31], 0);
    const uint32_t b = f.alc(empty, 1, blockfill::data);
    uint8_t two[2] = {'A', 0};
    const uint32_t c = f.alc(two, 2, blockfill::data);
    EXPECT_EQ(a, 28u);
    EXPECT_EQ(b, 64u);
    EXPECT_EQ(c, 69u);
    EXPECT_EQ(f.store.end(), 75u);
    bytes d = f.disk();
    EXPECT_EQ(bytes(d.begin() + 32, d.begin() + 64), bytes(32, 0)); // cleared in the file too
    EXPECT_EQ(bytes(d.begin() + 64, d.begin() + 69), (bytes{1, 0, 0, 0, 0}));
    EXPECT_EQ(bytes(d.begin() + 69, d.end()), (bytes{2, 0, 0, 0, 'A', 0}));
}

TEST(BlockStore, RewriteTouchesExactlyTheStoredLength) {
    fixture f;
    uint8_t node[32] = {};
    const uint32_t a = f.alc(node, 32, blockfill::zeros);
    uint8_t name[3] = {'h', 'i', 0};
    f.alc(name, 3, blockfill::data);
    uint8_t big[40];
    for (int i = 0; i < 40; ++i)
        big[i] = uint8_t(i + 1);
    ASSERT_TRUE(f.store.newtempput(a, big, sizeof big));
    uint8_t back[40] = {};
    ASSERT_TRUE(f.store.newtempget(a, back, sizeof back));
    EXPECT_EQ(std::memcmp(back, big, 32), 0);
    EXPECT_EQ(back[32], 0);
    bytes d = f.disk();
    EXPECT_EQ(get32(d, 28), 32u);
    EXPECT_EQ(std::memcmp(&d[32], big, 32), 0);
    EXPECT_EQ(bytes(d.begin() + 64, d.end()), (bytes{3, 0, 0, 0, 'h', 'i', 0}));
}

TEST(BlockStore, BlocksAnywhereInTheBufferOrOnDiskReadAndPatchAlike) {
    fixture f;
    // Enough 36-byte blocks to leave the tail buffer several times; at least
    // one of them straddles each buffer boundary. While they are allocated,
    // blocks behind are read and patched as a walk does: now in the buffer
    // being filled, now in the one before, now in the piece the writer has
    // in hand, now in the file.
    // Links are set the same way, in among them (the walk's sister and
    // child links, which go to the file with a later piece).
    const uint32_t n = 5 * tblockstore::newbuffer / 36 + 100;
    std::vector<uint32_t> at(n);
    std::vector<uint32_t> patched(n, 0), linked(n, 0);
    std::mt19937 rng(3);
    uint8_t img[32];
    for (uint32_t i = 0; i < n; ++i) {
        at[i] = f.alc(img, 32, blockfill::zeros);
        endian::st32(img, i);
        ASSERT_TRUE(f.store.newtempput(at[i], img, 32));
        if (i % 7 == 0 || i % 7 == 3) {
            // Mostly near, sometimes far behind.
            const uint32_t back = rng() % 4 ? rng() % 64 : rng() % (i + 1);
            const uint32_t k = i - std::min(i, back);
            if (i % 7 == 3) {
                linked[k] = i + 1;
                ASSERT_TRUE(ok(f.store.newtemplink(at[k], 20, linked[k])));
                continue;
            }
            uint8_t b[32];
            ASSERT_TRUE(ok(f.store.newtempget(at[k], b, 32)));
            ASSERT_EQ(endian::ld32(b), k);
            ASSERT_EQ(endian::ld32(b + 20), linked[k]);
            endian::st32(b + 24, ++patched[k]);
            ASSERT_TRUE(ok(f.store.newtempput(at[k], b, 32)));
        }
    }
    // Patch every block again, in an order that jumps between disk and
    // buffer: a link before a rewrite of the same bytes, or after it.
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t i : order) {
        const bool linkfirst = i % 2 == 0;
        if (linkfirst) {
            ASSERT_TRUE(f.store.newtemplink(at[i], 20, ~i));
        }
        uint8_t back[32];
        ASSERT_TRUE(f.store.newtempget(at[i], back, 32));
        ASSERT_EQ(endian::ld32(back), i);
        ASSERT_EQ(endian::ld32(back + 20), linkfirst ? ~i : linked[i]);
        ASSERT_EQ(endian::ld32(back + 24), patched[i]);
        endian::st32(back + 20, i ^ 0xF0F0u);
        endian::st32(back + 28, i ^ 0xFFFFu);
        ASSERT_TRUE(f.store.newtempput(at[i], back, 32));
        if (!linkfirst) {
            ASSERT_TRUE(f.store.newtemplink(at[i], 20, ~i));
        }
    }
    bytes d = f.disk();
    ASSERT_EQ(d.size(), f.store.end());
    for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(get32(d, at[i]), 32u);
        ASSERT_EQ(get32(d, at[i] + 4), i);
        ASSERT_EQ(get32(d, at[i] + 24), i % 2 == 0 ? i ^ 0xF0F0u : ~i);
        ASSERT_EQ(get32(d, at[i] + 28), patched[i]);
        ASSERT_EQ(get32(d, at[i] + 32), i ^ 0xFFFFu);
    }
}

TEST(BlockStore, OldNodesReadInAnyOrderAcrossWindows) {
    ttree top = randomtree(5, 4000);
    bytes old = write10(top, {});
    ASSERT_GT(old.size(), 3u * tblockstore::oldwindow);
    std::vector<uint32_t> offs = offsets10(top, {});
    fixture f(old, false);
    ASSERT_FALSE(f.store.mapped());
    auto check = [&](uint32_t o) {
        uint8_t got[104];
        ASSERT_TRUE(ok(f.store.oldtempget(o, got)));
        ASSERT_EQ(std::memcmp(got, &old[o + 4], 104), 0) << o;
    };
    // In order, either way round, the file is read a window at a time.
    const size_t windows = old.size() / tblockstore::oldwindow + 1;
    int64_t ops = files::opcount();
    for (uint32_t o : offs)
        check(o);
    EXPECT_LE(files::opcount() - ops, int64_t(windows + 2));
    ops = files::opcount();
    for (auto it = offs.rbegin(); it != offs.rend(); ++it)
        check(*it);
    EXPECT_LE(files::opcount() - ops, int64_t(windows + 3));
    std::mt19937 rng(9);
    for (int i = 0; i < 5000; ++i)
        check(offs[rng() % offs.size()]);
}

// A block that straddles the end of the window: the window slides on to
// start at it, with one read, and the blocks after it come from the window.
TEST(BlockStore, ABlockAcrossTheWindowsEndSlidesTheWindow) {
    ttree top = randomtree(5, 4000);
    bytes old = write10(top, {});
    std::vector<uint32_t> offs = offsets10(top, {});
    fixture f(old, false);
    auto reads = [&](uint32_t o) {
        const int64_t before = files::opcount();
        uint8_t got[104];
        EXPECT_TRUE(ok(f.store.oldtempget(o, got)));
        EXPECT_EQ(std::memcmp(got, &old[o + 4], 104), 0) << o;
        return files::opcount() - before;
    };
    const size_t k = tblockstore::oldwindow / 108;
    const uint32_t straddling = offs[k];
    ASSERT_LT(straddling, offs[0] + tblockstore::oldwindow);
    ASSERT_GT(straddling + 108, offs[0] + tblockstore::oldwindow);
    EXPECT_EQ(reads(offs[0]), 1);     // the window, from the first block on
    EXPECT_EQ(reads(offs[k - 1]), 0); // inside it
    EXPECT_EQ(reads(straddling), 1);  // across its end: read again from here
    EXPECT_EQ(reads(offs[k + 1]), 0); // and the next one is in the new window
}

TEST(BlockStore, OldBlocksThatDoNotFitAreRefused) {
    bytes old = write10({leaf("A"), leaf("B")}, {});
    // Second block: claims 200 bytes, more than the file has.
    put32(old, 24 + 108, 200);
    struct row {
        const char* title;
        uint32_t off;
        const char* says;
    } rows[] = {
        {"inside the header", 12, "inside the header"},
        {"past the end", uint32_t(old.size()), "past the end"},
        {"length past the end", 24 + 108, "runs past the end"},
        {"length field cut by the end", uint32_t(old.size() - 2), "past the end"},
    };
    for (const row& r : rows) {
        fixture f(old);
        uint8_t got[104];
        const expected<void> read = f.store.oldtempget(r.off, got);
        EXPECT_FALSE(read) << r.title;
        const catalog::terror& e = read.error();
        EXPECT_EQ(e.kind, catalog::errkind::damaged) << r.title;
        EXPECT_EQ(e.offset, r.off) << r.title;
        EXPECT_NE(e.why.find(r.says), std::string::npos) << e.why;
    }
}

TEST(BlockStore, LongOldBlockGivesItsFirst104BytesShortOneIsRefused) {
    options opt;
    opt.blocklen = 150;
    bytes old = write10({leaf("Long")}, opt);
    {
        fixture f(old);
        uint8_t got[104];
        ASSERT_TRUE(f.store.oldtempget(24, got));
        EXPECT_EQ(std::memcmp(got + 24, "Long", 5), 0);
    }
    put32(old, 24, 100);
    fixture f(old);
    uint8_t got[104];
    const expected<void> read = f.store.oldtempget(24, got);
    EXPECT_FALSE(read);
    EXPECT_EQ(read.error().kind, catalog::errkind::damaged);
    EXPECT_EQ(read.error().offset, 24u);
    EXPECT_NE(read.error().why.find("shorter than 104"), std::string::npos);
}

TEST(BlockStore, AllocationNeverPassesFourGiB) {
    fixture f;
    f.store.begin(-1, 0, f.newh, catalog::header10size, 0xFFFFFFF0u);
    uint8_t img[32];
    const expected<uint32_t> o = f.store.newtempalc(img, 32, blockfill::zeros);
    EXPECT_FALSE(o);
    EXPECT_EQ(f.store.end(), 0xFFFFFFF0u);
    // A sound catalog too large for the format, not a damaged one.
    EXPECT_EQ(o.error().kind, catalog::errkind::toolarge) << o.error().text();
}

// A write of the new file fails: the one of the last piece at the end, or
// one that the writer does in the background while the walk goes on (seen
// at the latest by the final flush).
TEST(BlockStore, WriteFailureIsReported) {
    for (const uint32_t blocks : {10u, 4 * tblockstore::newbuffer / 36}) {
        SCOPED_TRACE(blocks);
        fixture f;
        files::failall(files::op::writeat, ENOSPC);
        expected<void> r = f.fill(blocks);
        if (r)
            r = f.store.flush();
        files::failall(files::op::writeat, 0);
        expectfailed(r, ENOSPC);
    }
}

// A link set in the part already in the file fails to be written there:
// by the writer, with the piece after it, or by the walk's own thread
// before it reads that part again. Either failure is the store's.
TEST(BlockStore, AFailedWriteOfALinkIsReported) {
    for (const bool inwriter : {true, false}) {
        SCOPED_TRACE(inwriter);
        fixture f;
        uint8_t img[32] = {};
        const uint32_t first = f.alc(img, 32, blockfill::zeros);
        ASSERT_TRUE(f.fill(3 * tblockstore::newbuffer / 36));
        // A read there waits for the writer: no write of the file after it
        // but those that follow.
        ASSERT_TRUE(ok(f.store.newtempget(first, img, 32)));
        ASSERT_TRUE(f.store.newtemplink(first, 20, 7));
        expected<void> r;
        if (inwriter) {
            files::failat(2, ENOSPC); // the next piece is written, then the link
            r = f.fill(2 * tblockstore::newbuffer / 36);
            if (r)
                r = f.store.flush();
        } else {
            files::failnext(files::op::writeat, ENOSPC);
            r = f.store.newtempget(first, img, 32);
        }
        files::failat(0);
        files::failnext(files::op::writeat, 0);
        expectfailed(r, ENOSPC);
    }
}

// The helper that flushes the written part to disk while the walk goes on
// fails: the final flush says so, whatever the walk did meanwhile.
TEST(BlockStore, AFailingBackgroundFlushFailsTheFlush) {
    fixture f;
    files::failall(files::op::syncdata, EIO);
    // Several times the tail buffer: written out, and flushed behind.
    ASSERT_TRUE(ok(f.fill(4 * tblockstore::newbuffer / 36)));
    const expected<void> flushed = f.store.flush();
    files::failall(files::op::syncdata, 0);
    expectfailed(flushed, EIO);
}

TEST(BlockStore, AReadOfTheNewFileWhereNoBlockIsIsABugOfTheProgramsOwn) {
    // The walk only ever reads back blocks it allocated: anything else is a
    // broken invariant, said as such, never as a read error or damage.
    fixture f;
    uint8_t node[32] = {};
    const uint32_t a = f.alc(node, 32, blockfill::zeros);
    uint8_t back[32];
    const expected<void> r = f.store.newtempget(a + 1000, back, sizeof back);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().kind, catalog::errkind::internal);
    EXPECT_EQ(r.error().text(),
              "internal error: no block of the new catalog at offset 1028; please report it");
}
