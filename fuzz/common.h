// What the fuzz targets share: files in memory, the conversion as the job
// does it, and an independent reader of 1.0 trees whose verdict and tree
// the readers of the program must agree with.
#pragma once

#include "catalog/blockstore.h"
#include "convert/job.h"
#include "support/catwriter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace fuzz {

using bytes = std::vector<uint8_t>;

inline uint32_t u32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t u16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// A finding: what is wrong, then the end of the run (libFuzzer keeps the input).
[[noreturn]] inline void broken(const std::string& what) {
    std::fprintf(stderr, "finding: %s\n", what.c_str());
    std::abort();
}

// An open file in memory holding the n bytes at d.
class tmemfile {
  public:
    tmemfile(const uint8_t* d = nullptr, size_t n = 0) : h(::memfd_create("qx", 0)) {
        if (h < 0 || (n && ::write(h, d, n) != ssize_t(n)))
            broken("cannot make a file in memory");
    }
    explicit tmemfile(const bytes& b) : tmemfile(b.data(), b.size()) {}
    ~tmemfile() { ::close(h); }
    tmemfile(const tmemfile&) = delete;
    tmemfile& operator=(const tmemfile&) = delete;

    // Every byte the file holds now.
    bytes contents() const {
        const off_t n = ::lseek(h, 0, SEEK_END);
        bytes b(n > 0 ? size_t(n) : 0);
        if (n < 0 || ::pread(h, b.data(), b.size(), 0) != ssize_t(b.size()))
            broken("cannot read a file in memory");
        return b;
    }

    const int h;
};

// The front end of a job that asks nothing and shows nothing.
struct tquiet : convert::tjobui {
    bool replacebackup(const std::string&) override { return false; }
    void failed(const std::string&, const catalog::terror&) override {}
};

// The 1.0 bytes `in`, converted (or salvaged, with sv) by the job's own
// code into `out`, with a store that reads through a mapping or with
// positioned reads; the conversion's failure, none when it converted.
inline catalog::terror convert10(bool mapped, const bytes& in, tmemfile& old, tmemfile& out,
                                 convert::tsalvage* sv = nullptr) {
    static catalog::tblockstore withmap(true), withreads(false);
    tquiet ui;
    return convert::writecatalog(mapped ? withmap : withreads, old.h, in.size(), out.h, ui, sv);
}

// A node as the independent readers see it.
struct tnode {
    std::string name;
    uint16_t level;
    uint32_t size;
    int8_t attrib, open;
    size_t parent; // index, SIZE_MAX at top
};
using tnodes = std::vector<tnode>; // in pre-order

// An independent reader of 1.0 trees, with the conversion's acceptance
// rules: blocks of at least 104 bytes inside the file (exactly 104 when
// strict, as the full check wants them), names terminated within 80 bytes,
// parent links that match, no more nodes than the file can hold.
inline bool read10(const uint8_t* d, size_t n, tnodes& out, bool strict = false) {
    out.clear();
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
        if (len < 104 || uint64_t(f.off) + 4 + len > n || (strict && len != 104))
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
inline bool read10(const bytes& b, tnodes& out, bool strict = false) {
    return read10(b.data(), b.size(), out, strict);
}

// The 1.2 catalog that the conversion of a tree must be, byte for byte, as
// the tests' writer computes it.
inline bytes expect12(const tnodes& nodes, uint32_t nolines) {
    testcat::ttree top;
    // The nodes from the top to the one added last: in pre-order, a node's
    // parent is on this path, and only the children of its last node grow.
    std::vector<std::pair<size_t, testcat::tnode*>> path;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const tnode& n = nodes[i];
        while (!path.empty() && path.back().first != n.parent)
            path.pop_back();
        std::vector<testcat::tnode>& list = path.empty() ? top : path.back().second->children;
        list.push_back({n.name, n.level, n.size, n.attrib, n.open, {}});
        path.push_back({i, &list.back()});
    }
    return testcat::expect12(top, nolines);
}

// The fuzzer's input as a 1.0 catalog: every input gets the 1.0 signature,
// so that the time goes to the rest of the file; false for an input too
// short for it, or one that reads as 1.2 even so.
inline bool as10(const uint8_t* data, size_t size, bytes& in) {
    if (size < 16)
        return false;
    in.assign(data, data + size);
    std::memcpy(in.data(), "QUORVANTELIX", 12);
    return std::memcmp(in.data(), "QUORVANTELIX 1.2", 16) != 0;
}

} // namespace fuzz
