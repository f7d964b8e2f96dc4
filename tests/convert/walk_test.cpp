/*
 * Builds 1.0 catalogs in memory, converts them through real files and compares the 1.2 result byte
 * for byte, or the refusal message, with what is expected. The first tests pin the 1.2 layout with
 * hand-computed offsets; the later ones rely on expect12 for trees too large to write out. Trees
 * go through write10 to make the input, and convertbytes runs the conversion and returns the
 * output. The WalkRead cases run once per read mode.
 */
#include "convert/job.h"

#include "support/recorder.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

using namespace testcat;

namespace {

// How the block store reads the 1.0 file: through a memory mapping, or
// with positioned reads (where the file cannot be mapped).
std::string modename(const testing::TestParamInfo<bool>& p) {
    // googletest appends this to the test name, so it must be unique and hold only letters, digits
    // or underscores.
    return p.param ? "mapped" : "plain";
}

// Converts the bytes of a 1.0 file and gives the bytes of the 1.2 file
// (empty when the conversion failed), reading it mapped or not.
bytes convertbytes(const bytes& old, std::string* why = nullptr, bool mapped = true) {
    // Empty bytes can stand for failure because a converted catalog without nodes still has its
    // 28-byte header.
    ttempdir t;
    save(t.path("in.qx"), old);
    trecorder ui;
    convert::outcome o = convert::convertto(t.path("in.qx"), t.path("out.qx"), ui, nullptr,
                                            convert::tsettings{mapped});
    // Taken before the outcome is looked at, so that a refused file still hands its message to the
    // caller.
    if (why)
        *why = ui.last();
    if (o != convert::outcome::converted)
        return {};
    EXPECT_EQ(ui.shown, 1);
    EXPECT_EQ(ui.closed, 1);
    return load(t.path("out.qx"));
}

} // namespace

TEST(Walk, EmptyCatalogIsJustTheHeader) {
    options opt;
    opt.nolines = 1234;
    bytes out = convertbytes(write10({}, opt));
    // The header alone: 16 bytes of signature, then the end of the data at 16, the first node at
    // 20 (0 for none) and nolines at 24.
    ASSERT_EQ(out.size(), 28u);
    EXPECT_EQ(out, expect12({}, 1234));
    EXPECT_EQ(get32(out, 16), 28u);
    EXPECT_EQ(get32(out, 20), 0u);
    EXPECT_EQ(get32(out, 24), 1234u);
}

TEST(Walk, SingleNodeByteImage) {
    tnode a{"A", 258, 1000, 16, 1, {}};
    bytes old = write10({a}, {});
    // The 1.0 header takes 24 bytes, so this is the length in front of the first node's block,
    // which does not count its own 4 bytes.
    ASSERT_EQ(get32(old, 24), 104u);
    bytes out = convertbytes(old);
    // The node starts at 28 (0x1C) and ends at 70 (0x46). Its 42 bytes are 4 in front, 36 of fixed
    // fields and the name "A" with its zero; the 2 before the name counts that zero.
    const bytes want = {'Q',  'U', 'O', 'R', 'V',  'A', 'N', 'T', 'E',  'L',  'I',  'X',
                        ' ',  '1', '.', '2', 0x46, 0,   0,   0,   0x1C, 0,    0,    0,
                        0,    0,   0,   0,   0x20, 0,   0,   0,   0x10, 0,    0,    0,
                        0,    0,   0,   0,   0,    0,   0,   0,   0,    0x02, 0x01, 0x01,
                        0x40, 0,   0,   0,   0,    0,   0,   0,   0xE8, 0x03, 0,    0,
                        0,    0,   0,   0,   0x02, 0,   0,   0,   0x41, 0};
    EXPECT_EQ(out, want);
}

TEST(Walk, LinksOfSmallTrees) {
    // Two top-level nodes.
    bytes ab = convertbytes(write10({leaf("A"), leaf("B")}, {}));
    // Each one-letter node takes 42 bytes, so A is at 28, B at 70 and the end at 112. Links hold
    // the start of a node, while its fields are counted from 4 bytes further: 32 for A, 74 for B.
    ASSERT_EQ(ab.size(), 112u);
    EXPECT_EQ(get32(ab, 20), 28u);
    EXPECT_EQ(get32(ab, 32 + 20), 70u); // A.sister
    EXPECT_EQ(get32(ab, 74 + 1), 28u);  // B.brother
    EXPECT_EQ(get32(ab, 32 + 1), 0u);
    EXPECT_EQ(get32(ab, 74 + 20), 0u);
    // A, its child K, K's child M, then Z after A.
    bytes z =
        convertbytes(write10({with(leaf("A"), {with(leaf("K"), {leaf("M")})}), leaf("Z")}, {}));
    // Nodes lie in pre-order: A at 28, K at 70, M at 112, Z at 154. A's sister link can be known
    // only once K and M are placed.
    ASSERT_EQ(z.size(), 196u);
    EXPECT_EQ(get32(z, 32 + 5), 70u);   // A.child
    EXPECT_EQ(get32(z, 32 + 20), 154u); // A.sister
    EXPECT_EQ(get32(z, 74 + 28), 28u);  // K.parent
    EXPECT_EQ(get32(z, 74 + 5), 112u);  // K.child
    EXPECT_EQ(get32(z, 116 + 28), 70u); // M.parent
    EXPECT_EQ(get32(z, 116 + 1), 0u);   // M.brother
    EXPECT_EQ(get32(z, 158 + 1), 28u);  // Z.brother
    EXPECT_EQ(get32(z, 158 + 28), 0u);  // Z.parent
    EXPECT_EQ(get32(z, 16), 196u);
}

// The walk's results, whole or refused, do not depend on how the store
// reads: every case below runs with the file mapped and with plain reads.
class WalkRead : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Modes, WalkRead, testing::Bool(), modename);

TEST_P(WalkRead, TreeShapesInEveryLayout) {
    std::string longname(79, 'n');
    // Each round wraps the chain in a new parent, so d299 ends on top and d0 is the leaf, 300
    // levels down.
    tnode deep = leaf("d0");
    for (int i = 1; i < 300; ++i)
        deep = with(leaf("d" + std::to_string(i)), {deep});
    std::vector<tnode> wide;
    for (int i = 0; i < 500; ++i)
        wide.push_back(leaf(std::to_string(i)));
    // A chain whose every node has sisters after its subtree, with megabytes
    // of it at the bottom: the sister links are set in nodes long since in
    // the file, and now and then megabytes more follow them.
    std::vector<tnode> bottom;
    // At 43 to 47 bytes a node, these come to over 3 MB in the 1.2 file.
    for (int i = 0; i < 70000; ++i)
        bottom.push_back(leaf("b" + std::to_string(i)));
    tnode tall = with(leaf("bottom"), bottom);
    for (int i = 0; i < 40; ++i) {
        const tnode x =
            i % 10 == 5
                ? with(leaf("x"), std::vector<tnode>(bottom.begin(), bottom.begin() + 30000))
                : leaf("x");
        // The chain so far becomes the first child, so its link to x spans everything below it.
        // Rounds 5, 15, 25 and 35 give x 30000 children, which puts over 1 MB more after that
        // link.
        tall = with(leaf("t" + std::to_string(i)), {tall, x, leaf("y")});
    }
    struct shape {
        const char* title;
        ttree tree;
    } shapes[] = {
        {"one node with a 79-character name", {leaf(longname)}},
        {"empty names", {leaf(""), with(leaf(""), {leaf("")})}},
        {"a deep chain", {deep}},
        {"a wide top level", wide},
        {"a wide child list", {with(leaf("root"), wide), leaf("after")}},
        {"climb of several levels then a sibling",
         {with(leaf("a"), {with(leaf("b"), {with(leaf("c"), {leaf("d")})})}), leaf("e"),
          with(leaf("f"), {leaf("g"), with(leaf("h"), {leaf("i")})})}},
        {"random, 3000 nodes", randomtree(11, 3000)},
        {"random, deep", randomtree(12, 3000, 60)},
        {"like a disk, 6000 nodes", disktree(13, 6000)},
        {"sisters after subtrees of megabytes", {tall, leaf("last")}},
    };
    const layout layouts[] = {layout::preorder, layout::shuffled, layout::reversed};
    for (const shape& s : shapes) {
        for (layout l : layouts) {
            for (bool noise : {false, true}) {
                options opt;
                opt.order = l;
                opt.brothernoise = noise;
                opt.seed = 77;
                opt.nolines = 42;
                if (noise)
                    opt.firstfree = 0xDEADBEEF;
                bytes out = convertbytes(write10(s.tree, opt), nullptr, GetParam());
                // The expectation depends on the tree and nolines only: block order, noise in the
                // old brother links and firstfree must leave no trace in the output.
                EXPECT_EQ(out, expect12(s.tree, 42))
                    << s.title << ", layout " << int(l) << ", noise " << noise;
            }
        }
    }
}

TEST(Walk, OldBrotherAndFirstfreeHaveNoEffect) {
    ttree tree = randomtree(4, 200);
    options a, b;
    b.brothernoise = true;
    b.firstfree = 7;
    b.seed = 99;
    // Brother links in the 1.2 file must come from the order of the walk, not from the field in
    // the 1.0 file.
    EXPECT_EQ(convertbytes(write10(tree, a)), convertbytes(write10(tree, b)));
}

TEST_P(WalkRead, DamagedFilesAreRefused) {
    const ttree tree = {with(leaf("A"), {leaf("K"), leaf("L")}), leaf("Z")};
    // Pre-order layout: A at 24, K at 132, L at 240, Z at 348.
    const bytes good = write10(tree, {});
    auto patched = [&](size_t off, uint32_t v) {
        // Patches a copy, so each row has a single fault and its message can come from nothing
        // else.
        bytes b = good;
        put32(b, off, v);
        return b;
    };
    // Fills K's whole name field, 160 to 239, leaving no room for the zero. The next byte belongs
    // to L's block, so the search for the end must stop at the field.
    auto name80 = [&]() {
        bytes b = good;
        for (int i = 0; i < 80; ++i)
            b[132 + 4 + 24 + i] = 'x';
        return b;
    };
    // Within a 1.0 block, after the 4-byte length, the parent is at 0, the sister at 4, the child
    // at 12 and the name at 24. The intact file is 24 + 4 * 108 = 456 bytes, so a child link equal
    // to its size is the first offset past the end.
    struct row {
        const char* title;
        bytes file;
        const char* says;
    } rows[] = {
        {"first inside the header", patched(16, 8), "inside the header"},
        {"first past the end", patched(16, 100000), "past the end"},
        {"child past the end", patched(24 + 4 + 12, uint32_t(good.size())), "past the end"},
        {"sister into the middle of a block", patched(24 + 4 + 4, 30), "damaged"},
        {"node block too short", patched(132, 50), "shorter than 104"},
        {"node block too long for the file", patched(348, 1000), "past the end"},
        {"name without terminator", name80(), "no terminating zero"},
        {"wrong parent link", patched(132 + 4, 348), "parent link"},
        {"top-level node with a parent", patched(348 + 4, 24), "parent link"},
        {"sister loop", patched(348 + 4 + 4, 24), "loop"},
        {"self loop in a child list", patched(240 + 4 + 4, 240), "loop at offset 240"},
        {"child pointing at itself", patched(348 + 4 + 12, 348), "loop"},
        {"child pointing at its parent", patched(132 + 4 + 12, 24), "parent link"},
        {"header cut short", bytes(good.begin(), good.begin() + 20), "cut short"},
        {"header shorter than 16 bytes", bytes(good.begin(), good.begin() + 14), "not a 1.0"},
        {"file ends inside the first node", bytes(good.begin(), good.begin() + 100),
         "past the end"},
    };
    // Z as its own child also has a wrong parent link, yet must be reported as a loop; K pointing
    // back at A must be reported by A's parent link, which is 0 and not 132.
    for (const row& r : rows) {
        std::string why;
        bytes out = convertbytes(r.file, &why, GetParam());
        EXPECT_TRUE(out.empty()) << r.title;
        EXPECT_NE(why.find(r.says), std::string::npos) << r.title << ": " << why;
    }
}
