// Looking into catalogs without converting them: the tree of a 1.0 or a 1.2
// catalog in visiting order with a check of its structure, and the
// comparison of a 1.2 catalog with the conversion of a 1.0 one, computed as
// it goes.
//
// Every block is read through the block store, with the bounds the
// conversion has; memory does not grow with the number of nodes (only a
// little with the depth of the tree, for the comparison).
#pragma once

#include "catalog/error.h"
#include "catalog/expected.h"
#include "catalog/format.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace convert {

using catalog::nooffset;

// One node as it is stored.
struct tnodeview {
    uint32_t offset = 0; // of its node block
    uint32_t depth = 0;  // 0 for a top-level node
    uint16_t level = 0;
    uint32_t size = 0;
    int8_t attrib = 0, open = 0;
    std::string_view name; // its bytes, without the zero
    uint32_t parent = 0, sister = 0, brother = 0, child = 0;
    uint32_t labelptr = 0, nameptr = 0; // 1.2 only
};

// How hard a 1.0 catalog is looked at: as the conversion looks at it (what
// it takes, it converts), or as a full check (every node block exactly 104
// bytes long, as the cataloguing application writes them).
enum class strictness { convert, verify };

struct tcatalog {
    catalog::kind format = catalog::kind::other;
    uint64_t filesize = 0;
    uint32_t firstfree = 0, first = 0, nolines = 0; // the header
    uint64_t nodes = 0;                             // read before any problem
    uint32_t depth = 0;                             // levels of the tree: 0 when empty
    std::string longest;                            // the first of the longest names
    uint64_t size12 = 0;     // 1.0: the length of its conversion, as far as read
    catalog::terror problem; // none when sound (1.0: when it converts)
    bool stopped = false;    // the visitor asked to stop (problem is none then)
};

// Reads the catalog `name` (not following a symbolic link), calling `each`
// for every node in visiting order; `each` returns false to stop. True when
// the whole catalog was read and is sound; `out.problem` says why not, or
// `out.stopped` that `each` asked to stop.
using tvisitor = std::function<bool(const tnodeview&)>;
bool readcatalog(const std::string& name, strictness s, tcatalog& out,
                 const tvisitor& each = nullptr);
// The same for the file `name` in the folder held open as dir.
bool readcatalog(int dir, const std::string& name, strictness s, tcatalog& out,
                 const tvisitor& each = nullptr);
// The same on an open file.
bool readcatalog(int h, strictness s, tcatalog& out, const tvisitor& each = nullptr);

// Where a 1.2 catalog first differs from the conversion of a 1.0 one.
struct tdifference {
    bool same = false;
    uint64_t offset = nooffset; // the lowest offset where the bytes differ
    std::string what;           // what is stored there
};
// Compares the open 1.2 file `qx` with the conversion of the open 1.0 file
// `bak`, byte for byte. Fails when the conversion cannot be computed
// (`bak` is damaged or unreadable, or `qx` cannot be read), saying why.
// Once *stop is set it stops, failing with kind stopped.
catalog::expected<tdifference> compare(int qx, int bak, const std::atomic<bool>* stop = nullptr);

} // namespace convert
