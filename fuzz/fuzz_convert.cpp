// Fuzz target: bytes taken as a 1.0 catalog, converted by the real job code.
//
// Half the inputs are read through a mapping, half with positioned reads.
//
// Checks: no crash or hang; when the conversion succeeds, the output is a
// sound 1.2 catalog (header, firstfree = length, every link in range,
// brother the reverse of sister, parents right, pre-order layout) whose tree
// equals the tree that the independent reader below sees in the input.
// The readers of qxtool agree: info takes what the conversion takes, the
// full check passes the output, the comparison finds it the input's
// conversion. A salvage of the input gives a catalog that passes the full
// check, and for a sound input exactly the conversion. The same bytes taken
// as a 1.2 catalog are read without a crash.
#include "catalog/blockstore.h"
#include "convert/check.h"
#include "convert/job.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

struct node {
    std::string name;
    uint16_t level;
    uint32_t size;
    int8_t attrib, open;
    size_t parent; // index, SIZE_MAX at top
};

uint32_t u32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint16_t u16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// An independent reader of 1.0 trees, with the same acceptance rules:
// blocks of at least 104 bytes inside the file, names terminated within 80
// bytes, parent links that match, no more nodes than the file can hold.
bool read10(const uint8_t* d, size_t n, std::vector<node>& out) {
    if (n < 24)
        return false;
    const size_t maxnodes = (n - 24) / 108;
    struct frame {
        uint32_t off;
        size_t parent;
        uint32_t parentoff;
    };
    // Pre-order by an explicit stack: next siblings wait below children.
    std::vector<frame> stack;
    if (u32(d + 16))
        stack.push_back({u32(d + 16), SIZE_MAX, 0});
    while (!stack.empty()) {
        frame f = stack.back();
        stack.pop_back();
        if (f.off < 24 || uint64_t(f.off) + 108 > n)
            return false;
        const uint8_t* b = d + f.off;
        uint32_t len = u32(b);
        if (len < 104 || uint64_t(f.off) + 4 + len > n)
            return false;
        const uint8_t* r = b + 4;
        if (u32(r) != f.parentoff)
            return false;
        const void* z = std::memchr(r + 24, 0, 80);
        if (!z)
            return false;
        if (out.size() >= maxnodes)
            return false;
        out.push_back({std::string(reinterpret_cast<const char*>(r + 24),
                                   static_cast<const uint8_t*>(z) - (r + 24)),
                       u16(r + 16), u32(r + 18), int8_t(r[22]), int8_t(r[23]), f.parent});
        const size_t me = out.size() - 1;
        if (u32(r + 4))
            stack.push_back({u32(r + 4), f.parent, f.parentoff});
        if (u32(r + 12))
            stack.push_back({u32(r + 12), me, f.off});
    }
    return true;
}

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "unsound 1.2 output: %s\n", what);
    std::abort();
}

void check12(const std::vector<uint8_t>& o, const std::vector<node>& want, uint32_t nolines) {
    if (o.size() < 28 || std::memcmp(o.data(), "QUORVANTELIX 1.2", 16) != 0)
        broken("header");
    if (u32(&o[16]) != o.size())
        broken("firstfree is not the length");
    if (u32(&o[24]) != nolines)
        broken("nolines");
    // Pre-order layout: node block, name block, node block, ...
    std::vector<uint32_t> offs;
    size_t at = 28;
    while (at < o.size()) {
        if (at + 40 > o.size() || u32(&o[at]) != 32)
            broken("node block");
        const uint32_t nameptr = u32(&o[at + 4 + 16]);
        if (nameptr != at + 36)
            broken("name block does not follow its node");
        const uint32_t nl = u32(&o[at + 36]);
        if (nl < 1 || nl > 80 || at + 40 + nl > o.size() || o[at + 40 + nl - 1] != 0 ||
            std::memchr(&o[at + 40], 0, nl - 1))
            broken("name block");
        offs.push_back(uint32_t(at));
        at += 40 + nl;
    }
    if (offs.size() != want.size())
        broken("node count differs from the input tree");
    if (u32(&o[20]) != (offs.empty() ? 0 : offs[0]))
        broken("first");
    for (size_t i = 0; i < offs.size(); ++i) {
        const uint8_t* r = &o[offs[i] + 4];
        const node& w = want[i];
        const uint32_t nl = u32(&o[offs[i] + 36]);
        if (std::string(reinterpret_cast<const char*>(&o[offs[i] + 40]), nl - 1) != w.name ||
            int8_t(r[0]) != w.attrib || u16(r + 13) != w.level || int8_t(r[15]) != w.open ||
            u32(r + 24) != w.size || u32(r + 9) != 0)
            broken("node contents differ");
        const uint32_t parent = w.parent == SIZE_MAX ? 0 : offs[w.parent];
        if (u32(r + 28) != parent)
            broken("parent");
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
        if (u32(r + 20) != sister)
            broken("sister");
        if (sister) {
            const uint8_t* s = &o[sister + 4];
            if (u32(s + 1) != offs[i])
                broken("brother is not the reverse of sister");
        }
        const uint32_t child = i + 1 < want.size() && want[i + 1].parent == i ? offs[i + 1] : 0;
        if (u32(r + 5) != child)
            broken("child");
    }
    for (size_t i = 0; i < offs.size(); ++i) {
        const uint32_t br = u32(&o[offs[i] + 4 + 1]);
        if (br) {
            auto it = std::find(offs.begin(), offs.end(), br);
            if (it == offs.end() || u32(&o[br + 4 + 20]) != offs[i])
                broken("brother without the matching sister");
        }
    }
}

struct quiet : convert::tjobui {
    bool replacebackup(const std::string&) override { return false; }
    void failed(const std::string&, const catalog::terror&) override {}
};

int memfile(const uint8_t* d, size_t n) {
    int h = ::memfd_create("qx", 0);
    if (h < 0)
        std::abort();
    if (n && ::write(h, d, n) != ssize_t(n))
        std::abort();
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static catalog::tblockstore mapped(true), plain(false);
    if (size < 16)
        return 0;
    // The job only converts files that pass the 1.0 test: give every input
    // the signature so the fuzzer spends its time on the rest.
    std::vector<uint8_t> in(data, data + size);
    std::memcpy(in.data(), "QUORVANTELIX", 12);
    if (std::memcmp(in.data(), "QUORVANTELIX 1.2", 16) == 0)
        return 0;
    // Half the inputs (by a bit of the unused 1.0 firstfree) are read
    // through a mapping, half with positioned reads.
    catalog::tblockstore& store = in[12] & 1 ? mapped : plain;
    int oldh = memfile(in.data(), in.size());
    int newh = memfile(nullptr, 0);
    quiet ui;
    const catalog::terror err = convert::writecatalog(store, oldh, in.size(), newh, ui);
    const bool ok = !err;
    const std::string why = err.text();
    std::vector<node> tree;
    const bool readable = read10(in.data(), in.size(), tree);
    if (ok != readable) {
        std::fprintf(stderr, "converter says %d (%s), independent reader says %d\n", ok,
                     why.c_str(), readable);
        std::abort();
    }
    if (ok) {
        off_t n = ::lseek(newh, 0, SEEK_END);
        std::vector<uint8_t> out(static_cast<size_t>(n));
        if (::pread(newh, out.data(), out.size(), 0) != n)
            std::abort();
        check12(out, tree, u32(&in[20]));
    }

    convert::tcatalog c;
    if (convert::readcatalog(oldh, convert::strictness::convert, c) != ok ||
        (ok && c.nodes != tree.size())) {
        std::fprintf(stderr, "info says %s, the converter %d\n", c.problem.text().c_str(), ok);
        std::abort();
    }
    if (ok) {
        convert::tdifference d;
        catalog::terror p;
        if (!convert::readcatalog(newh, convert::strictness::verify, c) || c.nodes != tree.size())
            broken(("the full check says " + c.problem.text()).c_str());
        if (!convert::compare(newh, oldh, d, p) || !d.same)
            broken(("the comparison says " + p.text() + d.what).c_str());
    }

    int salvh = memfile(nullptr, 0);
    convert::tsalvage sv;
    if (!convert::writecatalog(store, oldh, in.size(), salvh, ui, &sv)) {
        if (!convert::readcatalog(salvh, convert::strictness::verify, c) || c.nodes != sv.kept)
            broken(("the salvaged catalog: " + c.problem.text()).c_str());
        if (ok) {
            std::vector<uint8_t> a(size_t(::lseek(newh, 0, SEEK_END))),
                b(size_t(::lseek(salvh, 0, SEEK_END)));
            if (sv.cuts != 0 || a.size() != b.size() ||
                ::pread(newh, a.data(), a.size(), 0) != ssize_t(a.size()) ||
                ::pread(salvh, b.data(), b.size(), 0) != ssize_t(b.size()) || a != b)
                broken("the salvage of a sound catalog is not its conversion");
        }
    }

    std::memcpy(in.data(), "QUORVANTELIX 1.2", 16);
    int as12 = memfile(in.data(), in.size());
    convert::readcatalog(as12, convert::strictness::verify, c);
    ::close(as12);
    ::close(salvh);
    ::close(oldh);
    ::close(newh);
    return 0;
}
