// The tree conversion: copies the tree of a 1.0 catalog into the 1.2 file,
// node by node, in pre-order, through the block store.
#pragma once

#include "catalog/blockstore.h"

#include <cstdint>
#include <functional>
#include <string>

namespace convert {

// Walks the 1.0 tree from oldfirst: the offset of the first new top-level
// node (0 for an empty tree). oldsize is the 1.0 file's length, which
// bounds the number of nodes. On a damaged tree the walk stops and says
// what it found where (kind damaged); a failure of the store comes back as
// the store gave it. `nodes`, when given, gets the number of nodes visited.
catalog::expected<uint32_t> walk(catalog::tblockstore& store, uint32_t oldfirst, uint64_t oldsize,
                                 uint64_t* nodes = nullptr);

// A walk for a damaged 1.0 catalog: the tree is rebuilt from the child and
// sister links alone. A link that cannot be followed (out of the file, into
// the header, to a block too short or whose length runs past the end of the
// file, to a node reached already) is cut there and said through `cut` (the
// offset of the node holding it, or of the header's first link, and why);
// parent links are not read; a name without its zero keeps its first 79
// bytes. Every node that can still be reached is written, in the order of
// walk(). Fails only when the files cannot be read or written. Memory: for
// every 64 KiB of the 1.0 file up to the 4 GiB a link can reach, 8 bytes,
// and 8 KiB more once a node in them is reached (so at most 8 KiB for every
// node reached, and 512.5 MiB however large the file); and a little for
// every level of depth.
struct tsalvage {
    std::function<void(uint64_t offset, const std::string& what)> cut;
    uint64_t kept = 0; // nodes written
    uint64_t cuts = 0;
};
catalog::expected<uint32_t> salvage(catalog::tblockstore& store, uint32_t oldfirst,
                                    uint64_t oldsize, tsalvage& s);

// What a walk of a 1.0 tree says of the damage it meets; every reader of
// 1.0 trees says it in these words.
namespace damage {
std::string loop(uint32_t o);
std::string toomany(uint32_t o);
std::string parentlink(uint32_t o, uint32_t parent, uint32_t from);
std::string noterminator(uint32_t o);
std::string abovetop(uint32_t parent);
} // namespace damage

// Finds a node visited twice in constant memory (Brent's method): in a tree
// whose parent links agree with the way down, the next node depends only on
// the one visited now, so a node seen again is a loop.
class tloopcheck {
  public:
    explicit tloopcheck(uint32_t start) : mark(start) {}
    bool looped(uint32_t now) {
        if (now == mark)
            return true;
        if (++lambda == power) {
            mark = now;
            power *= 2;
            lambda = 0;
        }
        return false;
    }

  private:
    uint32_t mark;
    uint64_t power = 1, lambda = 0;
};

// The most nodes a 1.0 file of `size` bytes can hold.
uint64_t maxnodes10(uint64_t size);

// The checks every reader of a 1.0 tree makes of the node n at `at`, reached
// from the node at `from` (0 at the top level), as the `visited`-th node
// (counted here) of at most maxnodes: not more nodes than the file holds,
// the parent link it must name, a name that ends in its zero. Gives the
// length of the name, or the failure (kind damaged).
catalog::expected<uint32_t> sound10(uint32_t at, const catalog::dstruct10& n, uint32_t from,
                                    uint64_t& visited, uint64_t maxnodes);
// The same, of a node whose parent link and name's length (80: no zero)
// are known.
catalog::expected<uint32_t> sound10(uint32_t at, uint32_t parent, uint32_t namelen, uint32_t from,
                                    uint64_t& visited, uint64_t maxnodes);

} // namespace convert
