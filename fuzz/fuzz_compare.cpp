// Fuzz target: the comparison of a 1.2 catalog with the conversion of its
// backup, as qxtool verify --against-backup makes it.
//
// An input is a 1.0 catalog (the backup), then edits of its conversion
// that make the 1.2 file: the backup ends where its header's firstfree
// (which no reader looks at) says, and the bytes after it are edits of 5
// bytes each, a u32 position and a byte. A position below 2^31 changes
// the byte there (its xor with the byte given; one past the end adds the
// byte); one above it cuts or lengthens the file (with zeros, up to 80
// bytes) to the position's low bits. A backup that does not convert is
// compared with the edits' bytes themselves.
//
// Checks: no crash or hang; the comparison can be made exactly when the
// backup converts (as the independent reader of 1.0 trees says), and then
// it finds the 1.2 file the same exactly when it is the conversion byte
// for byte, and otherwise names the lowest offset where they differ.
#include "common.h"
#include "convert/check.h"

#include <algorithm>

namespace {

using fuzz::broken;
using fuzz::u32;

void edit(fuzz::bytes& b, const uint8_t* e, size_t n) {
    for (; n >= 5; e += 5, n -= 5) {
        const uint32_t at = u32(e);
        const size_t len = b.size();
        if (at >> 31) {
            b.resize((at & 0x7fffffff) % (len + 81));
        } else if (const size_t p = at % (len + 1); p == len) {
            b.push_back(e[4]);
        } else {
            b[p] ^= e[4];
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The job only converts files that pass the 1.0 test.
    fuzz::bytes in;
    if (!fuzz::as10(data, size, in))
        return 0;
    const size_t split = std::max<size_t>(16, std::min<size_t>(u32(&in[12]), size));
    const fuzz::bytes bak(in.begin(), in.begin() + ptrdiff_t(split));
    fuzz::tnodes tree;
    const bool converts = fuzz::read10(bak, tree);
    fuzz::bytes qx, conv;
    if (converts) {
        conv = fuzz::expect12(tree, u32(&bak[20]));
        qx = conv;
        edit(qx, in.data() + split, size - split);
    } else {
        qx.assign(in.begin() + ptrdiff_t(split), in.end());
    }

    fuzz::tmemfile qxfile(qx), bakfile(bak);
    const catalog::expected<convert::tdifference> compared = convert::compare(qxfile.h, bakfile.h);
    const bool made = bool(compared);
    const catalog::terror p = compared.error();
    if (made != converts)
        broken("the comparison " + (made ? std::string("was made") : "says " + p.text()) +
               ", though the backup " + (converts ? "converts" : "does not convert"));
    if (!made) {
        if (!p)
            broken("the comparison fails without saying why");
        return 0;
    }
    const convert::tdifference& d = *compared;
    const size_t common = std::min(qx.size(), conv.size());
    const size_t first = size_t(
        std::mismatch(qx.begin(), qx.begin() + ptrdiff_t(common), conv.begin()).first - qx.begin());
    const bool same = qx == conv;
    if (d.same != same || (!same && (d.offset != first || d.what.empty())))
        broken("the comparison says " +
               (d.same ? std::string("the same")
                       : "the first difference is at " + std::to_string(d.offset) + " (" + d.what +
                             ")") +
               ", but " +
               (same ? std::string("it is the same") : "it is at " + std::to_string(first)));
    return 0;
}
