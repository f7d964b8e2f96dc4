// The conversion in sequential passes against the walk: the same bytes on
// every shape, layout and size, and the walk's own words on damage.
#include "convert/job.h"
#include "convert/sequential.h"
#include "convert/walk.h"
#include "platform/files.h"

#include "support/catwriter.h"
#include "support/recorder.h"
#include "support/tempdir.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

using namespace testcat;

namespace {

// The test build's switch that makes the job walk.
void walkonly(bool on) {
#ifdef _WIN32
    ::_putenv_s("QX_WALKONLY", on ? "1" : "");
#else
    if (on)
        ::setenv("QX_WALKONLY", "1", 1);
    else
        ::unsetenv("QX_WALKONLY");
#endif
}

struct tpassout {
    bool ran = false; // sequential: it took the file; walk: it converted
    std::string why;  // the walk's failure
    uint32_t first = 0, end = 0;
    uint64_t nodes = 0, counted = 0;
    bytes body; // the 1.2 file after its header
};

// Converts the 1.0 bytes with one path through a store of its own.
tpassout run(const bytes& old, bool fast) {
    ttempdir t;
    save(t.path("in.qx"), old);
    files::handle in(int(files::openread(t.path("in.qx")).value));
    files::handle out(int(files::createnew(t.path("out.qx")).value));
    catalog::tblockstore store;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> counted{0};
    store.stopwhen(&stop, &counted);
    store.begin(in.h, old.size(), out.h);
    const uint32_t oldfirst = get32(old, 16);
    tpassout r;
    if (fast) {
        catalog::expected<bool> s =
            convert::sequential(store, oldfirst, old.size(), r.first, &r.nodes);
        EXPECT_TRUE(bool(s));
        r.ran = s && *s;
    } else {
        const catalog::expected<uint32_t> top =
            convert::walk(store, oldfirst, old.size(), &r.nodes);
        r.ran = bool(top);
        if (top)
            r.first = *top;
        else
            r.why = top.error().why;
    }
    if (r.ran) {
        EXPECT_TRUE(bool(store.flush()));
    }
    store.finish();
    r.end = store.end();
    r.counted = counted.load();
    const bytes all = load(t.path("out.qx"));
    if (all.size() > catalog::header12size)
        r.body.assign(all.begin() + catalog::header12size, all.end());
    return r;
}

struct tshape {
    const char* name;
    ttree (*make)(size_t n);
};
const tshape shapes[] = {
    {"random", [](size_t n) { return randomtree(7, n); }},
    {"disk", [](size_t n) { return disktree(7, n); }},
    {"flat", [](size_t n) { return flattree(7, n); }},
    // One chain as deep as the tree is large.
    {"chain", [](size_t n) { return deeptree(7, n, unsigned(n)); }},
    {"deep", [](size_t n) { return deeptree(7, n, 40); }},
    // One node with all the others below it.
    {"fan",
     [](size_t n) {
         tnode top = leaf("top");
         for (size_t i = 1; i < n; ++i)
             top.children.push_back(leaf("f" + std::to_string(i)));
         return ttree{top};
     }},
    {"long",
     [](size_t n) {
         ttree t = disktree(9, n);
         longnames(t);
         return t;
     }},
};
const layout layouts[] = {layout::shuffled,   layout::preorder,  layout::reversed,
                          layout::levelorder, layout::postorder, layout::grown};

} // namespace

TEST(Sequential, SameBytesAsTheWalkOnEveryShapeLayoutAndSize) {
    for (const tshape& sh : shapes)
        for (const size_t n :
             {size_t(1), size_t(2), size_t(3), size_t(33), size_t(1000), size_t(5000)})
            for (const layout l : layouts) {
                const ttree tree = sh.make(n);
                options opt;
                opt.order = l;
                opt.seed = uint32_t(n);
                opt.brothernoise = n % 2 == 1;
                const bytes old = write10(tree, opt);
                SCOPED_TRACE(std::string(sh.name) + " n=" + std::to_string(n) + " layout " +
                             std::to_string(int(l)));
                const tpassout walked = run(old, false), fast = run(old, true);
                ASSERT_TRUE(walked.ran) << walked.why;
                ASSERT_TRUE(fast.ran);
                EXPECT_EQ(fast.body, walked.body);
                EXPECT_EQ(fast.first, walked.first);
                EXPECT_EQ(fast.end, walked.end);
                EXPECT_EQ(fast.nodes, walked.nodes);
                EXPECT_EQ(fast.counted, fast.nodes); // the progress ends where the walk's does
                const bytes want = expect12(tree, 0);
                EXPECT_EQ(fast.body, bytes(want.begin() + catalog::header12size, want.end()));
            }
}

// Deeper than the path the gathering keeps: the brothers come from the
// parent links.
// A tree this deep is taken apart a level at a time: its own destructor
// would go down it once a level, deeper than a thread's stack under the
// sanitizers.
static void dismantle(ttree& tree) {
    std::vector<tnode> pending = std::move(tree);
    while (!pending.empty()) {
        tnode n = std::move(pending.back());
        pending.pop_back();
        for (tnode& k : n.children)
            pending.push_back(std::move(k));
    }
}

TEST(Sequential, ChainDeeperThanThePathKept) {
    ttree tree = deeptree(3, 70000 * 2, 70000);
    options opt;
    opt.order = layout::shuffled;
    const bytes old = write10(tree, opt);
    dismantle(tree);
    const tpassout walked = run(old, false), fast = run(old, true);
    ASSERT_TRUE(walked.ran) << walked.why;
    ASSERT_TRUE(fast.ran);
    EXPECT_EQ(fast.body, walked.body);
    EXPECT_EQ(fast.end, walked.end);
}

// Files that the passes do not take: damage of every kind the walk reports,
// and layouts the walk reads but that are no dense array of node blocks.
// Through the job, the result and the words are the walk's.
TEST(Sequential, LeavesDamageAndOddLayoutsToTheWalk) {
    options opt;
    opt.order = layout::shuffled;
    const ttree tree = randomtree(5, 300);
    const bytes good = write10(tree, opt);
    const std::vector<uint32_t> at = offsets10(tree, opt);
    auto patched = [&](size_t off, uint32_t v) {
        bytes b = good;
        put32(b, off, v);
        return b;
    };
    const uint32_t childat = [&] {
        for (uint32_t o : at)
            if (get32(good, o + 4) != 0)
                return o;
        return 0u;
    }();
    const uint32_t leafat = [&] {
        for (uint32_t o : at)
            if (get32(good, o + 4 + 12) == 0)
                return o;
        return 0u;
    }();
    struct tcase {
        const char* what;
        bytes file;
        bool walkconverts;
    };
    options longer = opt;
    longer.blocklen = 120;
    bytes noterminator = good;
    for (int i = 0; i < 80; ++i)
        noterminator[at[17] + 4 + 24 + i] = 'x';
    bytes trailing = good;
    trailing.push_back(0);
    const std::vector<tcase> cases = {
        {"wrong parent link", patched(at[40] + 4, at[3]), false},
        {"parent link into a block", patched(at[40] + 4, at[3] + 2), false},
        {"child link loops to the top", patched(leafat + 4 + 12, at[0]), false},
        {"sister link into the header", patched(at[5] + 4 + 4, 8), false},
        {"child link past the end", patched(at[9] + 4 + 12, uint32_t(good.size() + 500)), false},
        {"name without its zero", noterminator, false},
        {"first link to a node with a parent", patched(16, childat), false},
        {"longer node blocks", write10(tree, longer), true},
        {"a byte after the last block", trailing, true},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(run(c.file, true).ran);
        const tpassout walked = run(c.file, false);
        EXPECT_EQ(walked.ran, c.walkconverts) << walked.why;
        // The job, with the passes allowed and without.
        std::string said[2];
        convert::outcome got[2];
        bytes out[2];
        ttempdir t;
        for (int walk = 0; walk < 2; ++walk) {
            walkonly(walk == 1);
            std::filesystem::remove(t.path("out.qx"));
            save(t.path("in.qx"), c.file);
            trecorder ui;
            got[walk] = convert::convertto(t.path("in.qx"), t.path("out.qx"), ui, nullptr,
                                           convert::tsettings{true});
            said[walk] = ui.last();
            if (got[walk] == convert::outcome::converted)
                out[walk] = load(t.path("out.qx"));
            walkonly(false);
        }
        EXPECT_EQ(got[0], got[1]);
        EXPECT_EQ(said[0], said[1]);
        EXPECT_EQ(out[0], out[1]);
        EXPECT_EQ(got[0] == convert::outcome::converted, c.walkconverts) << said[0];
    }
}

// The stop flag ends the passes with kind stopped in their first phase,
// before anything is written.
TEST(Sequential, StopsWhenAsked) {
    options opt;
    opt.order = layout::shuffled;
    const bytes old = write10(randomtree(2, 20000), opt);
    ttempdir t;
    save(t.path("in.qx"), old);
    files::handle in(int(files::openread(t.path("in.qx")).value));
    files::handle out(int(files::createnew(t.path("out.qx")).value));
    catalog::tblockstore store;
    std::atomic<bool> stop{true};
    store.stopwhen(&stop);
    store.begin(in.h, old.size(), out.h);
    uint32_t first = 0;
    catalog::expected<bool> s = convert::sequential(store, get32(old, 16), old.size(), first);
    ASSERT_FALSE(bool(s));
    EXPECT_EQ(s.error().kind, catalog::errkind::stopped);
    EXPECT_EQ(store.end(), catalog::header12size);
}

// The memory the passes take stays inside the cap they are held to.
TEST(Sequential, MemoryWithinTheCap) {
    for (const uint64_t records :
         {uint64_t(1), uint64_t(1000), uint64_t(1) << 20, uint64_t(10) << 20})
        EXPECT_LE(convert::sequentialmemory(records), records * 24 + (uint64_t(8) << 20))
            << records;
    EXPECT_LE(convert::sequentialcap(uint64_t(1) << 30), uint64_t(512) << 20);
    EXPECT_GT(files::memoryfree(), 0u);
    EXPECT_LE(files::memoryfree(), files::memorysize());
}

// A scattered catalog cut short by another program once the conversion has
// begun: the faults of the mapping in the passes are a read failure, in
// the walk's words, and nothing is lost.
TEST(Sequential, ACatalogCutShortUnderThePassesIsAReadError) {
#ifdef _WIN32
    // Nobody cuts the catalog there while it is converted: it is open to no
    // writer (job.NoProgramWritesTheCatalogWhileItIsConverted).
    GTEST_SKIP();
#endif
    options opt;
    opt.order = layout::shuffled;
    const bytes old = write10(randomtree(26, 30000), opt);
    const size_t cuts[] = {old.size() / 2 & ~size_t(4095), old.size() / 2 + 1000};
    for (const size_t cut : cuts) {
        SCOPED_TRACE(cut);
        ttempdir t;
        save(t.path("a.qx"), old);
        trecorder ui;
        ui.onshow = [&] { std::filesystem::resize_file(t.path("a.qx"), cut); };
        const convert::outcome o =
            convert::convertinplace(t.path("a.qx"), ui, nullptr, convert::tsettings{true});
        EXPECT_EQ(o, convert::outcome::failed);
        EXPECT_NE(ui.last().find("cannot read the catalog at offset"), std::string::npos)
            << ui.last();
        EXPECT_NE(ui.last().find("the file was cut short or could not be read"), std::string::npos)
            << ui.last();
        EXPECT_EQ(load(t.path("a.qx")), bytes(old.begin(), old.begin() + ptrdiff_t(cut)));
    }
}
