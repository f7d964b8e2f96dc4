/*
 * Turns a tree of nodes into the bytes of a 1.0 catalog, and works out from the same kind of tree
 * the 1.2 bytes its conversion is compared with. Both writers flatten the tree to a pre-order list
 * whose links are list indices, give each index a file offset, and only then write, so that a link
 * may point forward or back. The tree makers draw from seeded generators, so equal arguments give
 * equal trees.
 */
#include "support/catwriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

namespace testcat {

namespace {

// One tree node, its links held as indices into the list flatten() returns. `node` points into the
// caller's tree, which must outlive the list unchanged.
struct flat {
    const tnode* node;
    int64_t parent;  // index in pre-order, -1 at top
    int64_t sister;  // next sibling, -1 if none
    int64_t brother; // previous sibling, -1 if none
    int64_t child;   // first child, -1 if none
};

// Pre-order list of the tree with its links, without recursion.
std::vector<flat> flatten(const ttree& top) {
    std::vector<flat> out;
    struct frame {
        const std::vector<tnode>* list;
        size_t i;
        int64_t parent;
        int64_t prev;
    };
    std::vector<frame> stack{{&top, 0, -1, -1}};
    while (!stack.empty()) {
        frame& f = stack.back();
        if (f.i == f.list->size()) {
            stack.pop_back();
            continue;
        }
        const tnode& n = (*f.list)[f.i++];
        int64_t me = int64_t(out.size());
        out.push_back({&n, f.parent, -1, f.prev, -1});
        if (f.prev >= 0)
            out[size_t(f.prev)].sister = me;
        else if (f.parent >= 0)
            out[size_t(f.parent)].child = me;
        // Set before the push_back below, which may move the stack's storage and leave f dangling.
        // For A holding B, followed by C, the indices are 0, 1 and 2: A ends with child 1 and
        // sister 2, C with brother 0.
        f.prev = me;
        if (!n.children.empty())
            stack.push_back({&n.children, 0, me, -1});
    }
    return out;
}

// The result goes by pre-order index, not by place in the file: three nodes reversed, with
// 104-byte blocks, give 240, 132, 24.
std::vector<uint32_t> placement(const std::vector<flat>& nodes, const options& opt) {
    std::vector<size_t> order(nodes.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    if (opt.order == layout::shuffled) {
        std::mt19937 rng(opt.seed);
        std::shuffle(order.begin(), order.end(), rng);
    } else if (opt.order == layout::grown) {
        // In order, but for about three nodes in ten, added later: at the
        // end, in the order they came.
        std::mt19937 rng(opt.seed);
        std::vector<size_t> later;
        order.clear();
        for (size_t i = 0; i < nodes.size(); ++i)
            (rng() % 10 < 3 ? later : order).push_back(i);
        std::shuffle(later.begin(), later.end(), rng);
        order.insert(order.end(), later.begin(), later.end());
    } else if (opt.order == layout::reversed) {
        std::reverse(order.begin(), order.end());
    } else if (opt.order == layout::levelorder) {
        // Each node's children, one sister chain, after everything before it.
        order.clear();
        for (int64_t k = nodes.empty() ? -1 : 0; k >= 0; k = nodes[size_t(k)].sister)
            order.push_back(size_t(k));
        // The list grows while it is walked, so the loop goes by index and asks for the size each
        // turn; it ends once the last nodes placed have no children.
        for (size_t i = 0; i < order.size(); ++i)
            for (int64_t k = nodes[order[i]].child; k >= 0; k = nodes[size_t(k)].sister)
                order.push_back(size_t(k));
    } else if (opt.order == layout::postorder) {
        // A node's subtree is the run of pre-order indices up to its next
        // sister's (or its parent's end): place each node after that run.
        order.clear();
        std::vector<size_t> open; // nodes whose subtree is not yet placed
        for (size_t i = 0; i < nodes.size(); ++i) {
            // `open` is the path from a top-level node down to the last node seen. Nodes are
            // closed until node i's parent is on top; a top-level node, with parent -1, closes
            // them all. A holding B, then C, gives the order 1, 0, 2.
            while (!open.empty() && nodes[i].parent != int64_t(open.back())) {
                order.push_back(open.back());
                open.pop_back();
            }
            open.push_back(i);
        }
        while (!open.empty()) {
            order.push_back(open.back());
            open.pop_back();
        }
    }
    std::vector<uint32_t> off(nodes.size());
    uint64_t at = 24;
    for (size_t k : order) {
        off[k] = uint32_t(at);
        at += 4 + opt.blocklen;
    }
    // The loop cuts offsets to 32 bits, but `at` counts in 64, so one test of the end catches any
    // wrapped offset before the list is returned.
    if (at > 0xFFFFFFFFull)
        throw std::length_error("catalog too large for 1.0");
    return off;
}

} // namespace

bool layoutnamed(const std::string& name, layout& l) {
    static const std::pair<const char*, layout> names[] = {
        {"preorder", layout::preorder},   {"shuffled", layout::shuffled},
        {"reversed", layout::reversed},   {"levelorder", layout::levelorder},
        {"postorder", layout::postorder}, {"grown", layout::grown},
    };
    // The match is exact, case included; without one, l keeps its old value.
    for (const auto& [n, v] : names)
        if (name == n) {
            l = v;
            return true;
        }
    return false;
}

// Little-endian whatever the host: 0x12345678 is stored as 78 56 34 12. All four bytes must lie
// inside b, but off need not be aligned.
void put32(bytes& b, size_t off, uint32_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
    b[off + 2] = uint8_t(v >> 16);
    b[off + 3] = uint8_t(v >> 24);
}

uint32_t get32(const bytes& b, size_t off) {
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
           uint32_t(b[off + 3]) << 24;
}

static void put16(bytes& b, size_t off, uint16_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

// Repeats the flatten and placement of write10, so the offsets agree with an image only for the
// same tree and options; the seed counts for the shuffled and grown layouts.
std::vector<uint32_t> offsets10(const ttree& top, const options& opt) {
    return placement(flatten(top), opt);
}

bytes write10(const ttree& top, const options& opt) {
    const std::vector<flat> nodes = flatten(top);
    const std::vector<uint32_t> off = placement(nodes, opt);
    // The zero fill is relied on below: it ends names shorter than 80 bytes and pads blocks longer
    // than 104.
    bytes b(24 + nodes.size() * (4 + size_t(opt.blocklen)), 0);
    std::memcpy(b.data(), "QUORVANTELIX", 12);
    put32(b, 12, opt.firstfree ? *opt.firstfree : uint32_t(b.size()));
    put32(b, 16, nodes.empty() ? 0 : off[0]);
    put32(b, 20, opt.nolines);
    std::mt19937 rng(opt.seed * 7919u + 1);
    // 0 can stand for "no node" because the first block starts at 24.
    auto link = [&](int64_t i) { return i < 0 ? 0u : off[size_t(i)]; };
    for (size_t i = 0; i < nodes.size(); ++i) {
        const flat& f = nodes[i];
        size_t o = off[i];
        put32(b, o, opt.blocklen);
        size_t d = o + 4;
        put32(b, d + 0, link(f.parent));
        put32(b, d + 4, link(f.sister));
        put32(b, d + 8, opt.brothernoise ? uint32_t(rng()) : link(f.brother));
        put32(b, d + 12, link(f.child));
        put16(b, d + 16, f.node->level);
        put32(b, d + 18, f.node->size);
        b[d + 22] = uint8_t(f.node->attrib);
        b[d + 23] = uint8_t(f.node->open);
        // A name of 80 bytes or more fills the field and leaves no terminator. For "abc" n is 3:
        // byte 3 stays zero from the fill, and the noise runs from byte 4 to byte 79.
        size_t n = std::min<size_t>(f.node->name.size(), 80);
        std::memcpy(&b[d + 24], f.node->name.data(), n);
        // Bytes after the terminator are noise in real files; keep some.
        for (size_t k = n + 1; k < 80; ++k)
            b[d + 24 + k] = uint8_t(0xA5 ^ k);
    }
    return b;
}

bytes expect12(const ttree& top, uint32_t nolines) {
    const std::vector<flat> nodes = flatten(top);
    std::vector<uint32_t> off(nodes.size());
    uint64_t at = 28;
    for (size_t i = 0; i < nodes.size(); ++i) {
        off[i] = uint32_t(at);
        // A node takes 36 bytes of length and fields, 4 for the name's length, then the name and
        // its zero: "ab" takes 43, so a second node starts at 71.
        at += 36 + 4 + nodes[i].node->name.size() + 1;
    }
    bytes b(at, 0);
    std::memcpy(b.data(), "QUORVANTELIX 1.2", 16);
    put32(b, 16, uint32_t(at));
    put32(b, 20, nodes.empty() ? 0 : off[0]);
    put32(b, 24, nolines);
    auto link = [&](int64_t i) { return i < 0 ? 0u : off[size_t(i)]; };
    for (size_t i = 0; i < nodes.size(); ++i) {
        const flat& f = nodes[i];
        size_t o = off[i];
        put32(b, o, 32);
        size_t d = o + 4;
        b[d + 0] = uint8_t(f.node->attrib);
        // The true brother, even for a 1.0 image written with brothernoise: the expected link
        // comes from the tree, not from the old field.
        put32(b, d + 1, link(f.brother));
        put32(b, d + 5, link(f.child));
        put32(b, d + 9, 0);
        put16(b, d + 13, f.node->level);
        b[d + 15] = uint8_t(f.node->open);
        put32(b, d + 16, uint32_t(o + 36));
        put32(b, d + 20, link(f.sister));
        put32(b, d + 24, f.node->size);
        put32(b, d + 28, link(f.parent));
        put32(b, o + 36, uint32_t(f.node->name.size() + 1));
        std::memcpy(&b[o + 40], f.node->name.data(), f.node->name.size());
    }
    return b;
}

ttree randomtree(uint32_t seed, size_t n, unsigned maxdepth) {
    std::mt19937 rng(seed);
    ttree top;
    // Path of open nodes from the top to where the next node may go.
    std::vector<std::vector<tnode>*> path{&top};
    static const char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ._-";
    for (size_t i = 0; i < n; ++i) {
        tnode t;
        unsigned len = rng() % 8 == 0 ? rng() % 80 : rng() % 16;
        for (unsigned k = 0; k < len; ++k)
            t.name += letters[rng() % (sizeof letters - 1)];
        t.level = uint16_t(rng());
        t.size = rng();
        t.attrib = int8_t(rng());
        t.open = int8_t(rng());
        // Go down into the last node added, stay, or go up a few levels.
        unsigned r = rng() % 10;
        // A path of size 1 is the top level, so nodes sit at most maxdepth levels below it. Going
        // up from size 4 leaves 3, 2, 1 or 1; the remainder is less than the size, so the
        // subtraction cannot wrap.
        if (r < 3 && path.size() <= maxdepth && !path.back()->empty())
            path.push_back(&path.back()->back().children);
        else if (r >= 8 && path.size() > 1)
            path.resize(std::max<size_t>(1, path.size() - 1 - rng() % path.size()));
        // The pointers in path survive this: each one after the first points into a node of the
        // vector before it, and only the vector at the path's end grows.
        path.back()->push_back(std::move(t));
    }
    return top;
}

namespace {

// A generator and a budget of nodes. entry() leaves `left` alone: fill() and disktree() count it
// down for each entry they add, while flattree() and deeptree() keep their own count.
struct diskmaker {
    std::mt19937 rng;
    size_t left;

    std::string name(bool folder) {
        static const char letters[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-";
        static const char* const exts[] = {".txt", ".doc", ".exe", ".dll",
                                           ".jpg", ".c",   ".h",   ".zip"};
        const unsigned len = rng() % 16 == 0 ? 20 + rng() % 50 : 1 + rng() % 12;
        std::string s;
        for (unsigned k = 0; k < len; ++k)
            s += letters[rng() % (sizeof letters - 1)];
        if (!folder)
            s += exts[rng() % 8];
        return s;
    }

    tnode entry(bool folder) {
        tnode t;
        t.name = name(folder);
        t.level = uint16_t(rng());
        t.size = folder ? 0 : rng() % 1000000;
        t.attrib = int8_t(folder ? 16 : 32);
        t.open = 0;
        return t;
    }

    // Fills a folder at the given depth with files and subfolders, in the
    // mixed order of a sorted listing.
    void fill(std::vector<tnode>& into, unsigned depth) {
        const unsigned r = rng() % 100;
        unsigned files = r < 1 ? 100 + rng() % 1000 : r < 30 ? rng() % 4 : rng() % 24;
        unsigned folders = depth >= 10 ? 0 : rng() % (depth < 3 ? 8 : 5);
        while ((files || folders) && left) {
            // Picks in proportion to what remains: with 3 files and 1 folder, a folder one time in
            // four. With no files left the test always holds, and with no folders left it fails at
            // once, so neither count drops below zero.
            const bool folder = folders && rng() % (files + folders) < folders;
            --(folder ? folders : files);
            --left;
            into.push_back(entry(folder));
            if (folder)
                fill(into.back().children, depth + 1);
        }
    }
};

} // namespace

ttree flattree(uint32_t seed, size_t n) {
    diskmaker d{std::mt19937(seed), n};
    ttree top;
    top.reserve(n);
    for (size_t i = 0; i < n; ++i)
        top.push_back(d.entry(false));
    return top;
}

ttree deeptree(uint32_t seed, size_t n, unsigned depth) {
    diskmaker d{std::mt19937(seed), n};
    depth = unsigned(std::max<size_t>(1, std::min<size_t>(depth, n)));
    const size_t beside = n / depth - 1; // leaves beside the chain's node on each level
    size_t left = n;
    // Built from the deepest level up, so that no level is copied twice.
    std::vector<tnode> level;
    for (unsigned k = 0; k < depth; ++k) {
        // The top level, built last, takes what the division left over: n = 10 and depth = 3 give
        // levels of 3, 3 and, at the top, 4.
        const size_t here = k + 1 == depth ? left - 1 : std::min(beside, left - 1);
        std::vector<tnode> up;
        const size_t at = here ? d.rng() % (here + 1) : 0;
        for (size_t i = 0; i <= here; ++i) {
            if (i == at) {
                up.push_back(d.entry(true));
                up.back().children = std::move(level);
            } else {
                up.push_back(d.entry(false));
            }
        }
        left -= here + 1;
        level = std::move(up);
    }
    return level;
}

void longnames(ttree& top) {
    std::vector<ttree*> work{&top};
    while (!work.empty()) {
        ttree* t = work.back();
        work.pop_back();
        for (tnode& n : *t) {
            n.name.resize(79, '~');
            work.push_back(&n.children);
        }
    }
}

ttree disktree(uint32_t seed, size_t n) {
    diskmaker d{std::mt19937(seed), n};
    ttree top;
    // Volumes and their contents draw on one budget, so the total is exactly n; fill() breaks off
    // inside a folder when it runs out.
    while (d.left) {
        --d.left;
        top.push_back(d.entry(true));
        top.back().name = "Volume " + std::to_string(top.size());
        d.fill(top.back().children, 1);
    }
    return top;
}

size_t countnodes(const ttree& top) {
    return flatten(top).size();
}

void save(const std::string& path, const bytes& b) {
    // Binary mode keeps Windows from writing each 0x0A byte as two.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot create " + path);
    if (!b.empty() && std::fwrite(b.data(), 1, b.size(), f) != b.size()) {
        std::fclose(f);
        throw std::runtime_error("cannot write " + path);
    }
    std::fclose(f);
}

bytes load(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw std::runtime_error("cannot open " + path);
    bytes b;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

std::string fromhex(const std::string& hex) {
    std::string b;
    // An odd last digit is dropped: "abc" gives the one byte 0xAB. A pair such as "zz" makes
    // std::stoi throw std::invalid_argument.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return b;
}

} // namespace testcat
