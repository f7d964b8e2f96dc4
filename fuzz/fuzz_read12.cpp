// Fuzz target: bytes taken as a 1.2 catalog, read by the reader of qxtool
// info and verify with its full check.
//
// Checks: no crash or hang; the full check passes exactly the catalogs
// that an independent reader finds sound (every block inside the file and
// after the header, node blocks of 32 bytes, parent and brother links that
// match the way there, a name block that ends in its only zero and holds
// at most 4096 bytes, a label block inside the file, no node reached
// twice, no more nodes than the file can hold, firstfree the file's
// length), and of those it shows the same nodes in the same order, with
// the same header, count, depth and longest name.
#include "common.h"
#include "convert/check.h"

#include <algorithm>
#include <set>

namespace {

using fuzz::broken;
using fuzz::u16;
using fuzz::u32;

struct tseen {
    uint32_t offset, depth;
    std::string name;
    uint16_t level;
    uint32_t size;
    int8_t attrib, open;
    uint32_t parent, sister, brother, child, labelptr, nameptr;

    bool operator==(const tseen&) const = default;
};

// The tree of the 1.2 bytes d[0, n) in visiting order; false when it is not sound.
bool read12(const uint8_t* d, size_t n, std::vector<tseen>& out) {
    if (n < 28)
        return false;
    // A block: its length, and the whole of it in the file after the header.
    auto block = [&](uint32_t o, uint32_t& len) {
        if (o < 28 || uint64_t(o) + 4 > n)
            return false;
        len = u32(d + o);
        return uint64_t(o) + 4 + len <= n;
    };
    auto node = [&](uint32_t o) {
        uint32_t len = 0;
        return block(o, len) && len == 32;
    };
    const uint64_t maxnodes = (n - 28) / 41;
    std::set<uint32_t> reached;
    struct tlevel {
        uint32_t at, sister;
    };
    std::vector<tlevel> path; // the nodes above, with their sisters
    uint32_t current = u32(d + 20), from = 0, brother = 0;
    while (current != 0) {
        if (!reached.insert(current).second || !node(current) || reached.size() > maxnodes)
            return false;
        const uint8_t* r = d + current + 4;
        tseen v{current,
                uint32_t(path.size()),
                {},
                u16(r + 13),
                u32(r + 24),
                int8_t(r[0]),
                int8_t(r[15]),
                u32(r + 28),
                u32(r + 20),
                u32(r + 1),
                u32(r + 5),
                u32(r + 9),
                u32(r + 16)};
        uint32_t namelen = 0;
        if (v.parent != from || v.brother != brother || v.nameptr == 0 ||
            !block(v.nameptr, namelen) || namelen == 0 || namelen > 4096)
            return false;
        const uint8_t* name = d + v.nameptr + 4;
        if (name[namelen - 1] != 0 || std::memchr(name, 0, namelen - 1))
            return false;
        uint32_t labellen = 0;
        if (v.labelptr != 0 && !block(v.labelptr, labellen))
            return false;
        v.name.assign(reinterpret_cast<const char*>(name), namelen - 1);
        out.push_back(v);
        // On to the child, or to the next sister of this node or of the
        // nearest node above that has one.
        if (v.child != 0) {
            path.push_back({current, v.sister});
            from = current;
            brother = 0;
            current = v.child;
            continue;
        }
        uint32_t sister = v.sister;
        brother = current;
        while (sister == 0 && !path.empty()) {
            brother = path.back().at;
            sister = path.back().sister;
            path.pop_back();
        }
        from = path.empty() ? 0 : path.back().at;
        current = sister;
    }
    return u32(d + 16) == n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 16)
        return 0;
    // Every input a 1.2 catalog: the reader takes nothing else as one.
    fuzz::bytes in(data, data + size);
    std::memcpy(in.data(), "QUORVANTELIX 1.2", 16);
    fuzz::tmemfile f(in);
    convert::tcatalog c;
    std::vector<tseen> seen;
    const bool ok =
        convert::readcatalog(f.h, convert::strictness::verify, c, [&](const convert::tnodeview& v) {
            seen.push_back({v.offset, v.depth, std::string(v.name), v.level, v.size, v.attrib,
                            v.open, v.parent, v.sister, v.brother, v.child, v.labelptr, v.nameptr});
            return true;
        });
    std::vector<tseen> want;
    const bool sound = read12(in.data(), in.size(), want);
    if (ok != sound)
        broken("the full check says " + (ok ? std::string("sound") : c.problem.text()) +
               ", the independent reader " + (sound ? "sound" : "damaged"));
    if (c.format != catalog::kind::catalog12 || c.filesize != size)
        broken("the reader does not see a 1.2 catalog of " + std::to_string(size) + " bytes");
    if (!ok)
        return 0;
    uint32_t depth = 0;
    std::string longest;
    for (size_t i = 0; i < want.size(); ++i) {
        depth = std::max(depth, want[i].depth + 1);
        if (i == 0 || want[i].name.size() > longest.size())
            longest = want[i].name;
    }
    if (seen != want || c.nodes != want.size() || c.depth != depth || c.longest != longest)
        broken("the reader shows " + std::to_string(seen.size()) + " nodes (" +
               std::to_string(c.nodes) + " counted, " + std::to_string(c.depth) +
               " deep), the independent reader " + std::to_string(want.size()) + " (" +
               std::to_string(depth) + " deep)");
    if (c.firstfree != u32(&in[16]) || c.first != u32(&in[20]) || c.nolines != u32(&in[24]))
        broken("the reader's header is not the file's");
    return 0;
}
