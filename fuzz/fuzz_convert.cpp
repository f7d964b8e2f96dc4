// Fuzz target: bytes taken as a 1.0 catalog, converted by the real job code.
//
// Half the inputs are read through a mapping, half with positioned reads.
//
// Checks: no crash or hang; the conversion succeeds exactly when the
// independent reader takes the tree, and then its output is, byte for byte,
// the 1.2 catalog of that tree (header, firstfree = length, every link in
// range, brother the reverse of sister, parents right, pre-order layout);
// the full check passes it. The reader of qxtool info takes what the
// conversion takes and sees the same tree (nodes, depth, longest name,
// size of the conversion); of those trees, the full check of the 1.0 bytes
// takes what the independent reader takes with every node block 104 bytes
// long.
#include "common.h"
#include "convert/check.h"

#include <algorithm>

namespace {

using fuzz::broken;
using fuzz::u16;
using fuzz::u32;

// The 1.2 layout as this model has it, written down apart from
// catalog/format.h so that a mistake there shows here. Offsets in the file:
constexpr size_t sigsize = 16, firstfreeat = 16, firstat = 20, nolinesat = 24, headersize = 28;
// in front of every block's data, its length:
constexpr size_t lensize = 4;
// in a node block's data (nodesize bytes):
constexpr size_t nodesize = 32, attribat = 0, brotherat = 1, childat = 5, labelptrat = 9,
                 levelat = 13, openat = 15, nameptrat = 16, sisterat = 20, sizeat = 24,
                 parentat = 28;
constexpr size_t nodeblock = lensize + nodesize; // the name block follows it
constexpr size_t namemax = 80;                   // a name block's longest, its zero included
// In the 1.0 header: the unused firstfree, and nolines.
constexpr size_t firstfree10at = 12, nolines10at = 20;

// Says which field of the output `o` is not what the tree `want` makes it.
void check12(const fuzz::bytes& o, const fuzz::tnodes& want, uint32_t nolines) {
    if (o.size() < headersize || std::memcmp(o.data(), "QUORVANTELIX 1.2", sigsize) != 0)
        broken("unsound 1.2 output: header");
    if (u32(&o[firstfreeat]) != o.size())
        broken("unsound 1.2 output: firstfree is not the length");
    if (u32(&o[nolinesat]) != nolines)
        broken("unsound 1.2 output: nolines");
    // Pre-order layout: node block, name block, node block, ...
    std::vector<uint32_t> offs;
    size_t at = headersize;
    while (at < o.size()) {
        if (at + nodeblock + lensize > o.size() || u32(&o[at]) != nodesize)
            broken("unsound 1.2 output: node block");
        const uint32_t nameptr = u32(&o[at + lensize + nameptrat]);
        if (nameptr != at + nodeblock)
            broken("unsound 1.2 output: name block does not follow its node");
        const uint32_t nl = u32(&o[at + nodeblock]);
        const size_t name = at + nodeblock + lensize; // its first byte
        if (nl < 1 || nl > namemax || name + nl > o.size() || o[name + nl - 1] != 0 ||
            std::memchr(&o[name], 0, nl - 1))
            broken("unsound 1.2 output: name block");
        offs.push_back(uint32_t(at));
        at = name + nl;
    }
    if (offs.size() != want.size())
        broken("unsound 1.2 output: node count differs from the input tree");
    if (u32(&o[firstat]) != (offs.empty() ? 0 : offs[0]))
        broken("unsound 1.2 output: first");
    for (size_t i = 0; i < offs.size(); ++i) {
        const uint8_t* r = &o[offs[i] + lensize];
        const fuzz::tnode& w = want[i];
        const uint32_t nl = u32(&o[offs[i] + nodeblock]);
        if (std::string(reinterpret_cast<const char*>(&o[offs[i] + nodeblock + lensize]), nl - 1) !=
                w.name ||
            int8_t(r[attribat]) != w.attrib || u16(r + levelat) != w.level ||
            int8_t(r[openat]) != w.open || u32(r + sizeat) != w.size || u32(r + labelptrat) != 0)
            broken("unsound 1.2 output: node contents differ");
        const uint32_t parent = w.parent == SIZE_MAX ? 0 : offs[w.parent];
        if (u32(r + parentat) != parent)
            broken("unsound 1.2 output: parent");
        // Next sibling: the next node in pre-order with the same parent,
        // before any node that is not in the parent's subtree.
        uint32_t sister = 0;
        for (size_t j = i + 1; j < want.size(); ++j) {
            size_t p = want[j].parent;
            if (p == w.parent) {
                sister = offs[j];
                break;
            }
            // j must be inside i's subtree to go on looking.
            size_t q = p;
            while (q != SIZE_MAX && q != i)
                q = want[q].parent;
            if (q != i)
                break;
        }
        if (u32(r + sisterat) != sister)
            broken("unsound 1.2 output: sister");
        if (sister) {
            const uint8_t* s = &o[sister + lensize];
            if (u32(s + brotherat) != offs[i])
                broken("unsound 1.2 output: brother is not the reverse of sister");
        }
        const uint32_t child = i + 1 < want.size() && want[i + 1].parent == i ? offs[i + 1] : 0;
        if (u32(r + childat) != child)
            broken("unsound 1.2 output: child");
    }
    for (size_t i = 0; i < offs.size(); ++i) {
        const uint32_t br = u32(&o[offs[i] + lensize + brotherat]);
        if (br) {
            auto it = std::find(offs.begin(), offs.end(), br);
            if (it == offs.end() || u32(&o[br + lensize + sisterat]) != offs[i])
                broken("unsound 1.2 output: brother without the matching sister");
        }
    }
}

// What the reader of qxtool info must say of a sound tree.
void checkinfo(const convert::tcatalog& c, const fuzz::tnodes& tree, const fuzz::bytes& out) {
    std::vector<uint32_t> depth(tree.size());
    uint32_t deepest = 0;
    std::string longest;
    for (size_t i = 0; i < tree.size(); ++i) {
        depth[i] = tree[i].parent == SIZE_MAX ? 1 : depth[tree[i].parent] + 1;
        deepest = std::max(deepest, depth[i]);
        if (i == 0 || tree[i].name.size() > longest.size())
            longest = tree[i].name;
    }
    if (c.nodes != tree.size() || c.depth != deepest || c.longest != longest ||
        c.size12 != out.size() || c.format != catalog::kind::catalog10)
        broken("info sees " + std::to_string(c.nodes) + " nodes " + std::to_string(c.depth) +
               " deep, the longest name '" + c.longest + "', a conversion of " +
               std::to_string(c.size12) + " bytes; the tree has " + std::to_string(tree.size()) +
               " nodes " + std::to_string(deepest) + " deep, '" + longest + "', " +
               std::to_string(out.size()) + " bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The job only converts files that pass the 1.0 test.
    fuzz::bytes in;
    if (!fuzz::as10(data, size, in))
        return 0;
    // Half the inputs (by a bit of the unused 1.0 firstfree) are read
    // through a mapping, half with positioned reads.
    fuzz::tmemfile old(in), conv;
    const catalog::terror err = fuzz::convert10(in[firstfree10at] & 1, in, old, conv);
    fuzz::tnodes tree;
    const bool readable = fuzz::read10(in, tree);
    if (!err != readable)
        broken("the converter says " + std::string(err ? err.text() : "converted") +
               ", the independent reader " + (readable ? "sound" : "damaged"));
    fuzz::bytes out;
    if (!err) {
        out = conv.contents();
        const fuzz::bytes want = fuzz::expect12(tree, u32(&in[nolines10at]));
        if (out != want) {
            check12(out, tree, u32(&in[nolines10at]));
            broken("the output is not the conversion of the tree, though every field checked is");
        }
    }

    convert::tcatalog c;
    if (convert::readcatalog(old.h, convert::strictness::convert, c) != !err)
        broken("info says " + (c.problem ? c.problem.text() : "sound") + ", the converter " +
               (err ? err.text() : "converted"));
    if (err)
        return 0;
    checkinfo(c, tree, out);

    if (!convert::readcatalog(conv.h, convert::strictness::verify, c) || c.nodes != tree.size() ||
        c.format != catalog::kind::catalog12)
        broken("the full check of the output says " + c.problem.text());

    // The full check of a 1.0 catalog is the reader above but for wanting
    // every node block 104 bytes long: looked at where that reader takes
    // the tree.
    fuzz::tnodes strict;
    const bool sound = fuzz::read10(in, strict, true);
    if (convert::readcatalog(old.h, convert::strictness::verify, c) != sound ||
        (sound && c.nodes != strict.size()))
        broken("the full check of the 1.0 bytes says " +
               (c.problem ? c.problem.text() : std::to_string(c.nodes) + " nodes") +
               ", the independent reader " +
               (sound ? std::to_string(strict.size()) + " nodes" : "damaged"));
    return 0;
}
