// Test and benchmark support: builds 1.0 catalogs from a tree, and computes
// independently what their 1.2 conversion must hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testcat {

struct tnode {
    std::string name;
    uint16_t level = 0;
    uint32_t size = 0;
    int8_t attrib = 0;
    int8_t open = 0;
    std::vector<tnode> children;
};
using ttree = std::vector<tnode>; // the top-level nodes

inline tnode leaf(const std::string& name) {
    return tnode{name, 0, 0, 0, 0, {}};
}
inline tnode with(tnode n, std::vector<tnode> kids) {
    n.children = std::move(kids);
    return n;
}

// preorder: the visiting order; reversed: its reverse; shuffled: at random;
// levelorder: breadth first (the top level, then the level below it, ...);
// postorder: every node after the nodes below it; grown: in the visiting
// order, but for about three nodes in ten added later at the end, as a
// catalog kept up to date over the years has them.
enum class layout { preorder, shuffled, reversed, levelorder, postorder, grown };

// The layout of that name ("preorder", "levelorder", ...); false for none.
bool layoutnamed(const std::string& name, layout& l);

struct options {
    layout order = layout::preorder;
    uint32_t seed = 1;                 // for the shuffled layout and the noise
    bool brothernoise = false;         // random values in every 1.0 brother field
    std::optional<uint32_t> firstfree; // the 1.0 header's firstfree; default: file length
    uint32_t nolines = 0;
    uint32_t blocklen = 104; // stored length of every node block (>= 104 pads with zeros)
};

using bytes = std::vector<uint8_t>;

// A 1.0 catalog of the tree; node blocks start at offset 24 in the chosen order.
bytes write10(const ttree& top, const options& opt = {});
// Offsets of the nodes of the last write10, in pre-order.
std::vector<uint32_t> offsets10(const ttree& top, const options& opt = {});
// What the conversion of that tree must produce, computed from the tree.
bytes expect12(const ttree& top, uint32_t nolines);

// A random tree of n nodes, names of mixed length (0..79 bytes), depth up to maxdepth.
ttree randomtree(uint32_t seed, size_t n, unsigned maxdepth = 12);
// A tree of n nodes shaped like the catalog of a few disks: top-level
// volumes, folders of a dozen entries on average (now and then a few
// thousand), nested up to ten deep; file names with extensions.
ttree disktree(uint32_t seed, size_t n);
// n top-level nodes and nothing else: one sibling chain.
ttree flattree(uint32_t seed, size_t n);
// A chain `depth` levels deep, each level with the same number of leaves
// beside the chain's node (n nodes in all).
ttree deeptree(uint32_t seed, size_t n, unsigned depth = 10000);
// Every name made 79 bytes long, the longest a 1.0 node holds.
void longnames(ttree& top);
size_t countnodes(const ttree& top);

void save(const std::string& path, const bytes& b);
bytes load(const std::string& path);

// The bytes that hexadecimal digits stand for ("ff00" -> "\xff\0").
std::string fromhex(const std::string& hex);

// Little helpers for tests that patch bytes.
void put32(bytes& b, size_t off, uint32_t v);
uint32_t get32(const bytes& b, size_t off);

} // namespace testcat
