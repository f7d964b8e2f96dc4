/*
 * Writes small catalogs, damages them and checks what reading, comparing and salvaging them
 * report. The trees are written as 1.0 bytes by write10 or as the expected 1.2 bytes by expect12,
 * and pass through files in a temporary directory made by each test. readback turns the reader's
 * callbacks into rows that can be compared with a flattened tree, and salvagefile collects the
 * cuts of a salvage in the same way. For a link that leads out of the file, reading gives the
 * offset the link points to, while salvage gives the place that holds the link.
 */
#include "convert/check.h"

#include "convert/job.h"
#include "platform/files.h"
#include "support/recorder.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testcat;
using convert::strictness;

namespace {

// One node in a form that can be compared. The depth takes part in the equality, so two equal
// lists agree on nesting as well as on order and contents.
struct row {
    uint32_t depth;
    std::string name;
    uint16_t level;
    uint32_t size;
    int8_t attrib, open;
    bool operator==(const row&) const = default;
};

// Adds a node before its children, and its children before its next sister, which is the order the
// reader has to visit them in. For a(b, c), d the depths come out as 0, 1, 1, 0.
void flatten(const ttree& t, uint32_t depth, std::vector<row>& out) {
    for (const tnode& n : t) {
        out.push_back({depth, n.name, n.level, n.size, n.attrib, n.open});
        flatten(n.children, depth + 1, out);
    }
}

std::vector<row> rowsof(const ttree& t) {
    std::vector<row> r;
    flatten(t, 0, r);
    return r;
}

// The result of one read. When ok is false, c.problem holds the reason and the offset.
struct readout {
    bool ok;
    convert::tcatalog c;
    std::vector<row> rows;
    std::vector<convert::tnodeview> views; // names not kept
};

// Reads the catalog once and keeps what the callback was given in two forms: rows, to compare with
// a tree, and views, from which the tests take block and name offsets to damage.
readout readback(const std::string& path, strictness s = strictness::verify) {
    readout r;
    r.ok = convert::readcatalog(path, s, r.c, [&](const convert::tnodeview& v) {
        r.rows.push_back({v.depth, std::string(v.name), v.level, v.size, v.attrib, v.open});
        r.views.push_back(v);
        // The row has its own copy of the name. The stored view gives its name up, because nothing
        // here keeps those bytes for it once the read is over.
        r.views.back().name = {};
        return true;
    });
    return r;
}

// The reason a conversion of the file gives for refusing it.
std::string conversionsays(const std::string& path) {
    // Converts to a scratch file rather than in place, so that the damaged input can be used
    // again. A failure is reported as the path, a colon, a space and the reason; without that
    // prefix the text can be compared with problem.text(). No failure gives an empty string.
    trecorder ui;
    const std::string out = path + ".out";
    convert::convertto(path, out, ui);
    ::unlink(out.c_str());
    const std::string prefix = path + ": ";
    return ui.failures.empty() ? "" : ui.failures.back().substr(prefix.size());
}

} // namespace

TEST(Check, ReadsBothFormatsInVisitingOrder) {
    ttempdir t;
    ttree tree = randomtree(41, 600);
    // The name field of a 1.0 node has 80 bytes, so 79 letters leave just the one for the
    // terminating zero.
    tree.push_back(with(leaf("end"), {leaf(std::string(79, 'L'))})); // the longest a node holds
    const auto want = rowsof(tree);
    uint32_t depth = 0;
    // The catalog's depth is a number of levels while a row's depth starts at 0, hence the one
    // added. With no rows it stays 0, as the empty catalogs below expect.
    for (const row& r : want)
        depth = std::max(depth, r.depth + 1);
    // The order of the blocks in the file must not show in the result: both layouts have to give
    // the same rows, and the same 1.2 bytes are expected from both.
    for (layout l : {layout::preorder, layout::shuffled}) {
        options o;
        o.order = l;
        o.nolines = 77;
        save(t.path("a.qx"), write10(tree, o));
        const bytes b12 = expect12(tree, 77);
        save(t.path("b.qx"), b12);
        for (const char* f : {"a.qx", "b.qx"}) {
            readout r = readback(t.path(f));
            ASSERT_TRUE(r.ok) << f << ": " << r.c.problem.text();
            EXPECT_EQ(r.rows, want) << f;
            EXPECT_EQ(r.c.nodes, want.size());
            EXPECT_EQ(r.c.depth, depth);
            EXPECT_EQ(r.c.longest.size(), 79u);
            EXPECT_EQ(r.c.nolines, 77u);
        }
        readout r10 = readback(t.path("a.qx"), strictness::convert);
        EXPECT_EQ(r10.c.format, catalog::kind::catalog10);
        EXPECT_EQ(r10.c.size12, b12.size()); // what the conversion will write
        readout r12 = readback(t.path("b.qx"));
        EXPECT_EQ(r12.c.format, catalog::kind::catalog12);
        // In a sound 1.2 catalog firstfree is the size of the file.
        EXPECT_EQ(r12.c.firstfree, b12.size());
        EXPECT_EQ(r12.views[0].offset, catalog::header12size);
        // The first node's name block follows directly on its node block: 4 bytes of length and
        // the 32 bytes it counts make 36.
        EXPECT_EQ(r12.views[0].nameptr, catalog::header12size + 36);
    }
    // An empty catalog of each format, and a file that is neither.
    save(t.path("e.qx"), write10({}, {}));
    save(t.path("f.qx"), expect12({}, 0));
    save(t.path("g.qx"), bytes(100, 'g'));
    for (const char* f : {"e.qx", "f.qx"}) {
        readout r = readback(t.path(f));
        EXPECT_TRUE(r.ok) << f << ": " << r.c.problem.text();
        EXPECT_EQ(r.c.nodes, 0u);
        EXPECT_EQ(r.c.depth, 0u);
    }
    readout g = readback(t.path("g.qx"));
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.c.format, catalog::kind::other);
}

// Damage to a 1.0 catalog: found at the offset it is at, in the words the
// conversion uses for it.
TEST(Check, DamagedOneZeroCatalogsAreNamedWithTheirOffset) {
    ttempdir t;
    const ttree tree = {with(leaf("a"), {leaf("b"), leaf("c")}), leaf("d")};
    options o;
    // With the blocks laid out in reverse, file order differs from visiting order, so offsets are
    // taken from offsets10, which lists them in visiting order.
    o.order = layout::reversed;
    const bytes good = write10(tree, o);
    const std::vector<uint32_t> at = offsets10(tree, o); // a, b, c, d
    // Counted from the start of a block, whose first 4 bytes are its length. The length leaves
    // itself out: 104 stands for a block of 108 bytes.
    const uint32_t parent = 4, sister = 4 + 4, child = 4 + 12;
    struct damage {
        const char* what;
        std::function<void(bytes&)> make;
        uint64_t offset;
        const char* says;
        bool convertible; // the conversion takes it; only the full check refuses it
    };
    // A link out of range is reported at the offset it points to, such as 5000 or 8, and a bad
    // block or a wrong parent link at the block itself. The loop from d back to a is reported at
    // a, the node reached a second time.
    const damage table[] = {
        {"sister past the end", [&](bytes& b) { put32(b, at[1] + sister, 5000); }, 5000,
         "past the end of the file", false},
        {"child into the header", [&](bytes& b) { put32(b, at[0] + child, 8); }, 8,
         "inside the header", false},
        {"short block", [&](bytes& b) { put32(b, at[2], 50); }, at[2], "shorter than 104", false},
        {"long block", [&](bytes& b) { put32(b, at[3], 105); }, at[3], "has length 105, not 104",
         true},
        {"wrong parent", [&](bytes& b) { put32(b, at[2] + parent, at[3]); }, at[2],
         "has parent link", false},
        {"name without zero",
         [&](bytes& b) { std::fill(b.begin() + at[3] + 28, b.begin() + at[3] + 108, 'n'); }, at[3],
         "no terminating zero", false},
        {"sister loop", [&](bytes& b) { put32(b, at[3] + sister, at[0]); }, at[0], "loop", false},
    };
    for (const damage& d : table) {
        bytes b = good;
        d.make(b);
        save(t.path("x.qx"), b);
        readout v = readback(t.path("x.qx"), strictness::verify);
        EXPECT_FALSE(v.ok) << d.what;
        EXPECT_EQ(v.c.problem.offset, d.offset) << d.what << ": " << v.c.problem.text();
        EXPECT_NE(v.c.problem.text().find(d.says), std::string::npos)
            << d.what << ": " << v.c.problem.text();
        readout c = readback(t.path("x.qx"), strictness::convert);
        // A block of length 105 is the one row where the two strictnesses part: verify refuses it
        // and convert takes it. Both sides of the comparison below are then empty strings.
        EXPECT_EQ(c.ok, d.convertible) << d.what;
        // What the conversion would say, said before it is tried.
        EXPECT_EQ(c.ok ? std::string() : c.c.problem.text(), conversionsays(t.path("x.qx")))
            << d.what;
    }
}

TEST(Check, DamagedOneTwoCatalogsAreNamedWithTheirOffset) {
    ttempdir t;
    const ttree tree = {with(leaf("a"), {leaf("bb"), leaf("c")}), leaf("d")};
    const bytes good = expect12(tree, 0);
    save(t.path("g.qx"), good);
    readout r = readback(t.path("g.qx"));
    ASSERT_TRUE(r.ok);
    // The views come in visiting order, so these are the blocks of a, bb, c and d.
    const uint32_t a = r.views[0].offset, b = r.views[1].offset, c = r.views[2].offset,
                   d = r.views[3].offset;
    // The 4 in each sum steps over the block's length. The fields are packed: the brother link
    // starts 5 bytes into the block, on no 4-byte boundary.
    const uint32_t brother = 4 + 1, child = 4 + 5, label = 4 + 9, nameptr = 4 + 16, sister = 4 + 20,
                   parent = 4 + 28;
    struct damage {
        const char* what;
        std::function<void(bytes&)> make;
        uint64_t offset;
        const char* says;
    };
    // In these rows one thing is wrong and the rest stays sound, so that the expected check is the
    // one that fires. The name bb lies 4 bytes into its block: byte 4 + 2 is its terminating zero,
    // and byte 4 + 1 its second letter.
    const damage table[] = {
        {"firstfree", [&](bytes& x) { put32(x, 16, uint32_t(good.size() + 1)); }, 16, "firstfree"},
        {"node block length", [&](bytes& x) { put32(x, b, 30); }, b, "has length 30, not 32"},
        {"brother not the reverse of sister", [&](bytes& x) { put32(x, c + brother, a); }, c,
         "brother link"},
        {"first child with a brother", [&](bytes& x) { put32(x, b + brother, d); }, b,
         "brother link"},
        {"parent", [&](bytes& x) { put32(x, c + parent, 0); }, c, "parent link"},
        {"child into the header", [&](bytes& x) { put32(x, a + child, 20); }, 20,
         "inside the header"},
        {"sister past the end", [&](bytes& x) { put32(x, d + sister, 9999); }, 9999,
         "past the end"},
        {"name without zero", [&](bytes& x) { x[r.views[1].nameptr + 4 + 2] = 'z'; },
         r.views[1].nameptr, "terminating zero"},
        {"name block too long to be a name",
         [&](bytes& x) {
             // A block of 5,000 bytes at the end of the file, as b's name.
             const uint32_t at = uint32_t(x.size());
             x.resize(at + 4 + 5000, 'n');
             put32(x, at, 5000);
             // The name is properly terminated, which leaves its length as the only fault.
             x.back() = 0;
             put32(x, b + nameptr, at);
             // The file has grown, so firstfree at offset 16 has to follow; otherwise firstfree
             // would be wrong as well.
             put32(x, 16, uint32_t(x.size()));
         },
         good.size(), "longer than 4096 bytes"},
        {"zero inside a name", [&](bytes& x) { x[r.views[1].nameptr + 4 + 1] = 0; },
         r.views[1].nameptr, "zero before its end"},
        {"name past the end", [&](bytes& x) { put32(x, d + nameptr, uint32_t(good.size() - 2)); },
         good.size() - 2, "past the end"},
        {"label outside", [&](bytes& x) { put32(x, a + label, 4); }, 4, "inside the header"},
        {"sister loop", [&](bytes& x) { put32(x, c + sister, b); }, b, "loop"},
    };
    for (const damage& dm : table) {
        bytes x = good;
        dm.make(x);
        save(t.path("x.qx"), x);
        readout v = readback(t.path("x.qx"));
        EXPECT_FALSE(v.ok) << dm.what;
        EXPECT_EQ(v.c.problem.offset, dm.offset) << dm.what << ": " << v.c.problem.text();
        EXPECT_NE(v.c.problem.text().find(dm.says), std::string::npos)
            << dm.what << ": " << v.c.problem.text();
    }
}

// Every single byte changed anywhere in a converted catalog, and the file
// cut short or made longer, is found at exactly its offset.
TEST(Compare, FindsTheFirstDifferenceAtItsOffset) {
    ttempdir t;
    const ttree tree = {with(leaf("top"), {with(leaf("x"), {leaf("deep")}), leaf("yy")}), leaf(""),
                        leaf("last")};
    options o;
    o.order = layout::shuffled;
    save(t.path("a.bak"), write10(tree, o));
    const bytes good = expect12(tree, 0);
    const int bak = int(files::openread(t.path("a.bak")).value);
    ASSERT_GE(bak, 0);
    // True means that the comparison could be made, not that the files differ; that is in d.same
    // and d.offset. On an error d keeps its former value.
    auto differs = [&](const bytes& qx, convert::tdifference& d) {
        save(t.path("a.qx"), qx);
        const int q = int(files::openread(t.path("a.qx")).value);
        const catalog::expected<convert::tdifference> r = convert::compare(q, bak);
        (void)files::close(q);
        if (r)
            d = *r;
        return bool(r);
    };
    convert::tdifference d;
    ASSERT_TRUE(differs(good, d));
    EXPECT_TRUE(d.same);
    for (size_t i = 0; i < good.size(); ++i) {
        bytes x = good;
        // Flipping one bit always changes the byte, so the first difference must be at i, even
        // where i falls in a length or a link.
        x[i] ^= 0x40;
        ASSERT_TRUE(differs(x, d));
        EXPECT_FALSE(d.same);
        EXPECT_EQ(d.offset, i) << d.what;
    }
    bytes longer = good;
    longer.push_back(0);
    ASSERT_TRUE(differs(longer, d));
    EXPECT_EQ(d.offset, good.size());
    // Cut short anywhere, inside a link field too: what it holds is the
    // conversion's, so the first difference is where it ends.
    for (size_t len = 0; len < good.size(); ++len) {
        const bytes shorter(good.begin(), good.begin() + long(len));
        ASSERT_TRUE(differs(shorter, d));
        EXPECT_EQ(d.offset, len) << d.what;
    }
    ASSERT_TRUE(differs(write10(tree, o), d)); // the backup itself
    EXPECT_GE(d.offset, 12u);                  // where "QUORVANTELIX" and " 1.2" part
    EXPECT_LT(d.offset, 16u);
    (void)files::close(bak);

    // A damaged backup has no conversion to compare with.
    bytes broken = write10(tree, o);
    // The header's link to the first node now points at offset 3, inside the header. The error
    // carries that 3, not the place of the link.
    put32(broken, catalog::first10at, 3);
    save(t.path("b.bak"), broken);
    const int bb = int(files::openread(t.path("b.bak")).value);
    // a.qx still holds what differs() saved last, the 1.0 bytes. The error expected here comes
    // from the damaged backup, not from this file.
    const int q = int(files::openread(t.path("a.qx")).value);
    const catalog::expected<convert::tdifference> r = convert::compare(q, bb);
    EXPECT_FALSE(r);
    const catalog::terror p = r.error();
    EXPECT_EQ(p.kind, catalog::errkind::damaged) << p.text();
    EXPECT_EQ(p.offset, 3u) << p.text();
    (void)files::close(q);
    (void)files::close(bb);
}

namespace {

// Salvages the file and gives back what was cut, in order.
struct salvaged {
    convert::outcome o;
    std::vector<std::pair<uint64_t, std::string>> cuts;
    uint64_t kept;
};

// Passing a tsalvage is what makes the conversion in place cut bad links and go on. The callback
// writes into s, which lives until the conversion has returned.
salvaged salvagefile(const std::string& path) {
    trecorder ui;
    salvaged s;
    convert::tsalvage sv;
    sv.cut = [&](uint64_t at, const std::string& what) { s.cuts.push_back({at, what}); };
    s.o = convert::convertinplace(path, ui, &sv);
    s.kept = sv.kept;
    return s;
}

} // namespace

TEST(Salvage, KeepsWhatTheLinksStillReach) {
    ttempdir t;
    // a(b, c(e, f), d), g, h
    const ttree tree = {
        with(leaf("a"), {leaf("b"), with(leaf("c"), {leaf("e"), leaf("f")}), leaf("d")}), leaf("g"),
        leaf("h")};
    options o;
    o.order = layout::shuffled;
    o.seed = 5;
    const bytes good = write10(tree, o);
    const std::vector<uint32_t> at = offsets10(tree, o); // a b c e f d g h
    const uint32_t parent = 4, sister = 8, child = 16;
    // Takes the tree by value, so each row prunes a copy of its own and the full tree stays as it
    // is for the others.
    auto without = [](ttree cutone, const std::function<void(ttree&)>& cut) {
        cut(cutone);
        return cutone;
    };
    // The cuts are listed in the order of the walk, with the offset of the node that holds the cut
    // link or name and the beginning of the message.
    struct damage {
        const char* what;
        std::function<void(bytes&)> make;
        ttree survives;
        std::vector<std::pair<uint64_t, std::string>> cuts;
    };
    // A cut loses whatever hung on that link alone. With b's sister link cut, c goes with its
    // children e and f, and so does d, which leaves a, b, g and h. A link back to a node already
    // reached loses nothing when it is cut.
    const damage table[] = {
        {"sound", [](bytes&) {}, tree, {}},
        {"every parent link wrong",
         [&](bytes& b) {
             // Wrong parent links, which a plain read refuses, cost nothing here: no cut is
             // reported, and the result has the same bytes as from the sound file.
             for (uint32_t n : at)
                 put32(b, n + parent, 12345);
         },
         tree,
         {}},
        {"sister past the end",
         [&](bytes& b) { put32(b, at[1] + sister, 90000); },
         without(
             tree,
             [](ttree& x) { x[0].children.erase(x[0].children.begin() + 1, x[0].children.end()); }),
         {{at[1], "its sister link was cut: a link points past the end"}}},
        {"child into the header",
         [&](bytes& b) { put32(b, at[2] + child, 10); },
         without(tree, [](ttree& x) { x[0].children[1].children.clear(); }),
         {{at[2], "its child link was cut: a link points inside the header"}}},
        {"child back to an ancestor",
         [&](bytes& b) { put32(b, at[4] + child, at[0]); },
         tree,
         {{at[4], "its child link was cut: it leads to the node at offset"}}},
        {"short block and a sister loop",
         [&](bytes& b) {
             // Two cuts in one run: d's short block is charged to c, whose sister link led there,
             // and h's link back to g to h itself. Only d is lost.
             put32(b, at[5], 20);
             put32(b, at[7] + sister, at[6]);
         },
         without(tree, [](ttree& x) { x[0].children.pop_back(); }),
         {{at[2], "its sister link was cut: the node block at offset"},
          {at[7], "its sister link was cut: it leads to the node at offset"}}},
        {"a length running past the end",
         [&](bytes& b) { put32(b, at[7], 1u << 20); },
         without(tree, [](ttree& x) { x.pop_back(); }),
         {{at[6], "its sister link was cut: the node block at offset " + std::to_string(at[7]) +
                      " runs past the end of the file"}}},
        {"name without zero",
         [&](bytes& b) { std::fill(b.begin() + at[6] + 28, b.begin() + at[6] + 108, 'N'); },
         without(tree, [](ttree& x) { x[1].name = std::string(79, 'N'); }),
         {{at[6], "its name has no terminating zero and was cut to 79 bytes"}}},
    };
    for (const damage& d : table) {
        bytes b = good;
        d.make(b);
        save(t.path("s.qx"), b);
        ::unlink(t.path("s.bak").c_str());
        salvaged s = salvagefile(t.path("s.qx"));
        ASSERT_EQ(s.o, convert::outcome::converted) << d.what;
        EXPECT_EQ(load(t.path("s.qx")), expect12(d.survives, 0)) << d.what;
        // The backup holds the damaged bytes exactly as they were, so what was cut can still be
        // looked for there.
        EXPECT_EQ(load(t.path("s.bak")), b) << d.what;
        EXPECT_EQ(s.kept, countnodes(d.survives)) << d.what;
        // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
        // i.
        ASSERT_EQ(s.cuts.size(), d.cuts.size()) << d.what;
        for (size_t i = 0; i < d.cuts.size(); ++i) {
            EXPECT_EQ(s.cuts[i].first, d.cuts[i].first) << d.what << ": " << s.cuts[i].second;
            // rfind from position 0 matches only at the start, so this tests for a prefix; the
            // messages may go on with offsets.
            EXPECT_EQ(s.cuts[i].second.rfind(d.cuts[i].second, 0), 0u)
                << d.what << ": " << s.cuts[i].second;
        }
    }
    // Nothing reachable at all: nothing is converted.
    bytes b = good;
    // No node holds this link, so the cut is reported at the link's own place in the header. The
    // conversion then fails, makes no backup and leaves the file as it was.
    put32(b, catalog::first10at, 70000);
    save(t.path("n.qx"), b);
    salvaged s = salvagefile(t.path("n.qx"));
    EXPECT_EQ(s.o, convert::outcome::failed);
    ASSERT_EQ(s.cuts.size(), 1u);
    EXPECT_EQ(s.cuts[0].first, catalog::first10at);
    const auto left = snapshot(t.dir);
    EXPECT_EQ(left.count("n.bak"), 0u);
    EXPECT_EQ(left.at("n.qx"), b);
}

TEST(Salvage, ReachesTheLastOffsetALinkNames) {
    // a, b, then far, whose block starts 60 bytes below 4 GiB in a file with
    // a hole up to it, and whose sister link names itself.
    ttempdir t;
    const ttree tree = {leaf("a"), leaf("b")};
    // That is 4294967236. The block's 108 bytes end 48 bytes beyond 4 GiB, so its end does not fit
    // in 32 bits although its start does.
    const uint32_t far = uint32_t((uint64_t(1) << 32) - 60), sister = 8;
    bytes b = write10(tree, {});
    put32(b, offsets10(tree, {})[1] + sister, far);
    bytes node = write10({leaf("far")}, {});
    // Without the header the block begins at index 0, so the sister offset of 8 applies to it
    // directly.
    node.erase(node.begin(), node.begin() + 24); // the header
    put32(node, sister, far);
    save(t.path("s.qx"), b);
    {
#ifdef _WIN32
        // The file is made longer than the block's end, so that the block lies wholly inside it.
        std::filesystem::resize_file(t.path("s.qx"), (uint64_t(1) << 32) + 4096);
        FILE* f = std::fopen(t.path("s.qx").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::_fseeki64(f, int64_t(far), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(node.data(), 1, node.size(), f), node.size());
        ASSERT_EQ(std::fclose(f), 0);
#else
        // Opened without truncation, since a and b are already in the file. The write far past the
        // end leaves the hole between them and the block.
        files::handle h(::open(t.path("s.qx").c_str(), O_WRONLY));
        ASSERT_GE(h.h, 0);
        ASSERT_EQ(::pwrite(h.h, node.data(), node.size(), off_t(far)), ssize_t(node.size()));
        ASSERT_EQ(::ftruncate(h.h, (off_t(1) << 32) + 4096), 0);
#endif
    }
    salvaged s = salvagefile(t.path("s.qx"));
    ASSERT_EQ(s.o, convert::outcome::converted);
    // The new catalog holds the three nodes alone; the hole is not carried over.
    EXPECT_EQ(load(t.path("s.qx")), expect12({leaf("a"), leaf("b"), leaf("far")}, 0));
    EXPECT_EQ(s.kept, 3u);
    ASSERT_EQ(s.cuts.size(), 1u);
    EXPECT_EQ(s.cuts[0].first, far);
    EXPECT_EQ(s.cuts[0].second, "its sister link was cut: it leads to the node at offset " +
                                    std::to_string(far) + ", reached already");
}
