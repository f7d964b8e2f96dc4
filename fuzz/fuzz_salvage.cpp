// Fuzz target: bytes taken as a damaged 1.0 catalog, salvaged by the real
// job code (qxtool convert --salvage).
//
// Half the inputs are read through a mapping, half with positioned reads.
//
// Checks: no crash or hang; the salvage fails only when nothing can be
// kept, and otherwise keeps exactly what an independent salvage of the
// tree keeps (following child and sister links alone, cutting a link out
// of the file, into the header, to a block too short or to a node reached
// already, and a name without its zero to 79 bytes), says each cut at the
// node that holds it, and writes the 1.2 catalog of that tree byte for
// byte, which passes the full check. The salvage of a sound catalog cuts
// nothing and is exactly its conversion.
#include "common.h"
#include "convert/check.h"

namespace {

using fuzz::broken;
using fuzz::u16;
using fuzz::u32;

// What the salvage of the 1.0 bytes d[0, n) keeps and where it cuts.
struct tkept {
    fuzz::tnodes nodes;
    std::vector<uint64_t> cuts; // the offset of the node (or header field) that held each
};

tkept salvage10(const uint8_t* d, size_t n) {
    tkept out;
    if (n < 24)
        return out;
    auto followable = [&](uint32_t o) {
        return o >= 24 && uint64_t(o) + 108 <= n && u32(d + o) >= 104 &&
               uint64_t(o) + 4 + u32(d + o) <= n;
    };
    std::vector<bool> seen(n);
    struct tlink {
        uint32_t to;
        size_t parent;
        uint64_t holder;
    };
    // Pre-order by an explicit stack: next siblings wait below children.
    std::vector<tlink> stack{{u32(d + 16), SIZE_MAX, 16}};
    while (!stack.empty()) {
        const tlink l = stack.back();
        stack.pop_back();
        if (l.to == 0)
            continue;
        if (!followable(l.to) || seen[l.to]) {
            out.cuts.push_back(l.holder);
            continue;
        }
        seen[l.to] = true;
        const uint8_t* r = d + l.to + 4;
        const void* z = std::memchr(r + 24, 0, 80);
        const size_t namelen = z ? static_cast<const uint8_t*>(z) - (r + 24) : 79;
        if (!z)
            out.cuts.push_back(l.to);
        out.nodes.push_back({std::string(reinterpret_cast<const char*>(r + 24), namelen),
                             u16(r + 16), u32(r + 18), int8_t(r[22]), int8_t(r[23]), l.parent});
        const size_t me = out.nodes.size() - 1;
        stack.push_back({u32(r + 4), l.parent, l.to});
        stack.push_back({u32(r + 12), me, l.to});
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The job only converts files that pass the 1.0 test.
    fuzz::bytes in;
    if (!fuzz::as10(data, size, in))
        return 0;
    const bool mapped = in[12] & 1;
    fuzz::tmemfile old(in), salvaged;
    convert::tsalvage sv;
    std::vector<uint64_t> cuts;
    sv.cut = [&](uint64_t at, const std::string&) { cuts.push_back(at); };
    const catalog::terror err = fuzz::convert10(mapped, in, old, salvaged, &sv);

    const tkept want = salvage10(in.data(), in.size());
    const bool nothing = in.size() < 24 || (want.nodes.empty() && !want.cuts.empty());
    if (bool(err) != nothing)
        broken("the salvage says " + std::string(err ? err.text() : "salvaged") + ", though " +
               std::to_string(want.nodes.size()) + " nodes can be kept");
    if (err)
        return 0;
    if (sv.kept != want.nodes.size() || sv.cuts != want.cuts.size() || cuts != want.cuts)
        broken("the salvage keeps " + std::to_string(sv.kept) + " nodes with " +
               std::to_string(sv.cuts) + " cuts, not " + std::to_string(want.nodes.size()) +
               " with " + std::to_string(want.cuts.size()));
    const fuzz::bytes out = salvaged.contents();
    if (out != fuzz::expect12(want.nodes, u32(&in[20])))
        broken("the salvaged catalog is not the 1.2 catalog of the tree kept");
    convert::tcatalog c;
    if (!convert::readcatalog(salvaged.h, convert::strictness::verify, c) || c.nodes != sv.kept)
        broken("the full check of the salvaged catalog says " + c.problem.text());

    fuzz::tnodes tree;
    if (fuzz::read10(in, tree)) {
        fuzz::tmemfile conv;
        const catalog::terror e = fuzz::convert10(mapped, in, old, conv);
        if (e || sv.cuts != 0 || conv.contents() != out)
            broken("the salvage of a sound catalog is not its conversion" +
                   (e ? ": that fails, " + e.text() : std::string()));
    }
    return 0;
}
