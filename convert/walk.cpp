#include "convert/walk.h"

#include "catalog/endian.h"
#include "catalog/format.h"
#include "platform/files.h"
#include "platform/text/i18n.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace convert {

using catalog::dstruct10;
using catalog::dstruct12;

namespace {

// The ancestors of the node being visited, nearest last, with what a climb
// needs of each: its 1.0 sister and parent links and the parent link of its
// 1.2 node. A climb then reads nothing, in either file. Of a path deeper
// than `levels` the nearest levels are kept; above them the climb reads the
// nodes again, as it would without this.
class tpath {
  public:
    struct level {
        uint32_t oldsister, oldparent, newparent;
    };
    static constexpr uint32_t levels = 1u << 16;

    void push(const level& l) {
        ring[top++ % levels] = l;
        if (count < levels)
            ++count;
    }
    bool pop(level& l) {
        if (count == 0)
            return false;
        l = ring[--top % levels];
        --count;
        return true;
    }

  private:
    // Pages are touched only as deep as the tree goes.
    std::unique_ptr<level[]> ring{new level[levels]};
    uint64_t top = 0;
    uint32_t count = 0;
};

// The 1.2 node of a 1.0 one, linked to its brother and its parent; its name
// block, sister and child come later. No label. Set field by field where
// it is kept.
void newnode(dstruct12& d, const dstruct10& old, uint32_t brother, uint32_t parent) {
    d.attrib = old.attrib;
    d.brother = brother;
    d.child = 0;
    d.labelptr = 0;
    d.level = old.level;
    d.open = old.open;
    d.nameptr = 0;
    d.sister = 0;
    d.size = old.size;
    d.parent = parent;
}

// The offsets of the nodes a salvage has reached: a bit for every byte of
// the part of the 1.0 file a link can name (below 4 GiB and below the
// file's end), in spans of 64 KiB of the file whose 8 KiB of bits are
// taken when the first node in the span is reached. Its memory follows the
// nodes reached, never the file's size: the table of spans, and a span for
// every node reached at most.
class treached {
  public:
    explicit treached(uint64_t oldsize)
        : spans(size_t((std::min(oldsize, uint64_t(1) << 32) + span - 1) / span)) {}

    // True, and the offset marked, the first time; false after that.
    bool first(uint32_t o) {
        const size_t i = o / span;
        if (i >= spans.size())
            spans.resize(i + 1); // only if the store reads past oldsize
        std::unique_ptr<uint64_t[]>& bits = spans[i];
        if (!bits)
            bits.reset(new uint64_t[span / 64]());
        uint64_t& word = bits[o % span / 64];
        const uint64_t bit = uint64_t(1) << (o % 64);
        if (word & bit)
            return false;
        word |= bit;
        return true;
    }

  private:
    static constexpr uint32_t span = 1u << 16;
    std::vector<std::unique_ptr<uint64_t[]>> spans;
};

// The fields of a 1.0 node's data at p but its name, which is used where
// it lies.
inline void fields10(dstruct10& n, const uint8_t* p) {
    n.parent = endian::ld32(p + dstruct10::parentat);
    n.sister = endian::ld32(p + dstruct10::sisterat);
    n.child = endian::ld32(p + dstruct10::childat);
    n.level = endian::ld16(p + dstruct10::levelat);
    n.size = endian::ld32(p + dstruct10::sizeat);
    n.attrib = int8_t(p[dstruct10::attribat]);
    n.open = int8_t(p[dstruct10::openat]);
}

} // namespace

namespace damage {
std::string loop(uint32_t o) {
    return i18n::fmt(_("loop at offset %1"), o);
}
std::string toomany(uint32_t o) {
    return i18n::fmt(_("the links form a loop: more nodes than the file can hold (at offset %1)"),
                     o);
}
std::string parentlink(uint32_t o, uint32_t parent, uint32_t from) {
    return from ? i18n::fmt(_("the node at offset %1 has parent link %2 but was reached from "
                              "offset %3"),
                            o, parent, from)
                : i18n::fmt(_("the node at offset %1 has parent link %2 but was reached from "
                              "the top level"),
                            o, parent);
}
std::string noterminator(uint32_t o) {
    return i18n::fmt(_("the name of the node at offset %1 has no terminating zero"), o);
}
std::string abovetop(uint32_t parent) {
    return i18n::fmt(_("the parent links climb above the top level (at offset %1)"), parent);
}
} // namespace damage

namespace {

// Writes the 1.2 node of the 1.0 node n, whose name is namelen bytes long,
// with its name block, and hooks it in: after its brother br, or else as
// the first child of parent (neither: a node of the top level, which the
// caller keeps when it is the first). Gives its offset; d gets the node as
// written. Inline: the walk makes it its step for every node.
__attribute__((always_inline)) inline catalog::expected<uint32_t>
append12(catalog::tblockstore& store, const dstruct10& n, const uint8_t* name, uint32_t namelen,
         uint32_t br, uint32_t parent, dstruct12& d) {
    newnode(d, n, br, parent);
    catalog::expected<uint32_t> node = store.newtempnode(d, name, namelen);
    if (!node)
        return node;
    catalog::expected<void> hooked = br != 0 ? store.newtemplink(br, dstruct12::sisterat, *node)
                                     : parent != 0
                                         ? store.newtemplink(parent, dstruct12::childat, *node)
                                         : catalog::expected<void>();
    if (!hooked)
        return hooked.error();
    return node;
}

} // namespace

catalog::expected<uint32_t> sound10(uint32_t at, const dstruct10& n, uint32_t from,
                                    uint64_t& visited, uint64_t maxnodes) {
    return sound10(at, n.parent, n.namelen(), from, visited, maxnodes);
}

catalog::expected<uint32_t> sound10(uint32_t at, uint32_t parent, uint32_t namelen, uint32_t from,
                                    uint64_t& visited, uint64_t maxnodes) {
    auto stop = [&](std::string reason) {
        return catalog::terror(catalog::errkind::damaged, std::move(reason), at);
    };
    if (++visited > maxnodes)
        return stop(damage::toomany(at));
    if (parent != from)
        return stop(damage::parentlink(at, parent, from));
    if (namelen >= dstruct10::namesize)
        return stop(damage::noterminator(at));
    return namelen;
}

uint64_t maxnodes10(uint64_t size) {
    return size > catalog::header10size
               ? (size - catalog::header10size) / (catalog::lengthsize + dstruct10::size_)
               : 0;
}

namespace {

// Where the walk is between two nodes: what the next node needs.
struct twalkstate {
    uint32_t oldcurrent; // the 1.0 node to read next (0: over)
    uint32_t oldparent;  // the node the walk came from: what its parent link must say
    uint32_t br;         // the 1.2 node it follows as a sister (0: the first child)
    uint32_t parent;     // its 1.2 parent (0: the top level)
    uint32_t first;      // the first 1.2 node at the top level
    uint64_t visited;
    tloopcheck loop; // a sound tree visits no node twice
};

catalog::terror walkinto(catalog::tblockstore& store, uint32_t oldfirst, uint64_t oldsize,
                         uint32_t& first, uint64_t* nodes) {
    auto stop = [&](std::string reason, uint64_t where) {
        return catalog::terror(catalog::errkind::damaged, std::move(reason), where);
    };
    twalkstate state{oldfirst, 0, 0, 0, 0, 0, tloopcheck(oldfirst)};
    first = 0;
    const uint64_t maxnodes = maxnodes10(oldsize);
    uint8_t old[dstruct10::size_];
    uint8_t img[dstruct12::size_];
    tpath path;

    // One node of the walk; false once it is over (with `failure` set when
    // it failed). At every read of the 1.0 file nothing of its own needs
    // destroying: a fault of the mapping can end it there. The state is the
    // caller's copy for a piece: held in registers, not reloaded after every
    // byte the node writes.
    catalog::terror failure;
    auto failed = [&](catalog::terror e) {
        failure = std::move(e);
        return false;
    };
    // Under the guard the node is read where it lies in the mapping, and
    // only as far as it is used: its fields, and its name up to its zero
    // straight into the new file.
    const bool inplace = store.mapped();
    auto next = [&](twalkstate& w) -> bool {
        const uint8_t* data = old;
        if (inplace) {
            catalog::expected<const uint8_t*> at = store.oldtempat(w.oldcurrent);
            if (!at)
                return failed(at.error());
            data = *at;
        } else if (catalog::expected<void> r = store.oldtempget(w.oldcurrent, old); !r) {
            return failed(r.error());
        }
        dstruct10 olddstruct;
        fields10(olddstruct, data);
        const uint8_t* name = data + dstruct10::nameat;
        uint32_t namelen = dstruct10::lengthof(name);
        // What sound10() checks, inline where the node passes.
        if (w.visited < maxnodes && olddstruct.parent == w.oldparent &&
            namelen < dstruct10::namesize) {
            ++w.visited;
        } else {
            uint64_t visited = w.visited;
            catalog::expected<uint32_t> len =
                sound10(w.oldcurrent, olddstruct.parent, namelen, w.oldparent, visited, maxnodes);
            if (!len)
                return failed(len.error());
            w.visited = visited;
            namelen = *len;
        }
        dstruct12 dstruct;
        const catalog::expected<uint32_t> node =
            append12(store, olddstruct, name, namelen, w.br, w.parent, dstruct);
        if (!node)
            return failed(node.error());
        uint32_t current = *node;
        if (w.br == 0 && w.parent == 0)
            w.first = current;

        if (olddstruct.child != 0) {
            if (olddstruct.sister != 0)
                store.later(olddstruct.sister);
            path.push({olddstruct.sister, olddstruct.parent, dstruct.parent});
            w.oldparent = w.oldcurrent;
            w.oldcurrent = olddstruct.child;
            w.parent = current;
            w.br = 0;
            if (w.loop.looped(w.oldcurrent))
                return failed(stop(damage::loop(w.oldcurrent), w.oldcurrent));
            return true;
        }
        uint32_t sister = olddstruct.sister, oldup = olddstruct.parent, up = dstruct.parent;
        while (sister == 0 && oldup != 0) {
            if (up == 0)
                return failed(stop(damage::abovetop(oldup), oldup));
            current = up;
            tpath::level l;
            if (path.pop(l)) {
                // What reading the two parents would give: they were read
                // and written on the way down.
                sister = l.oldsister;
                oldup = l.oldparent;
                up = l.newparent;
                continue;
            }
            if (catalog::expected<void> r = store.oldtempget(oldup, old); !r)
                return failed(r.error());
            dstruct10 o;
            fields10(o, old);
            sister = o.sister;
            oldup = o.parent;
            if (catalog::expected<void> r = store.newtempget(current, img, sizeof img); !r)
                return failed(r.error());
            up = endian::ld32(img + dstruct12::parentat);
        }
        w.oldparent = oldup;
        w.oldcurrent = sister;
        w.parent = up;
        w.br = current;
        if (w.oldcurrent != 0 && w.loop.looped(w.oldcurrent))
            return failed(stop(damage::loop(w.oldcurrent), w.oldcurrent));
        return w.oldcurrent != 0;
    };
    // The walk in pieces of a few thousand nodes, each under one guard of
    // the mapping (where the file is mapped) instead of one for every read.
    bool over = state.oldcurrent == 0;
    auto piece = [&]() {
        twalkstate w = state;
        for (uint32_t k = 0; k < catalog::tblockstore::stopevery && !over; ++k)
            over = !next(w);
        state = w;
    };
    if (store.mapped()) {
        store.guardedreads(true);
        while (!over)
            if (!files::mapguarded(
                    store.oldmap(), size_t(oldsize),
                    [](void* p) { (*static_cast<decltype(piece)*>(p))(); }, &piece)) {
                store.guardedreads(false);
                return store.readfault();
            }
        store.guardedreads(false);
    } else {
        while (!over)
            piece();
    }
    if (failure)
        return failure;
    first = state.first;
    if (nodes)
        *nodes = state.visited;
    return {};
}

catalog::terror salvageinto(catalog::tblockstore& store, uint32_t oldfirst, uint64_t oldsize,
                            uint32_t& first, tsalvage& s) {
    auto cut = [&](uint64_t at, const std::string& what) {
        ++s.cuts;
        if (s.cut)
            s.cut(at, what);
    };
    treached reached(oldsize); // every node reached, by the offset of its block
    struct frame {
        uint32_t newat, oldat, sister;
    };
    std::vector<frame> path;
    uint8_t old[dstruct10::size_];
    dstruct10 n;
    dstruct12 d;
    first = 0;
    uint32_t link = oldfirst, holder = 0, parent = 0, br = 0, current = 0;
    // The link followed: the header's first, or the child or the sister
    // link of the node before; what is said when it is cut, for each.
    enum { firstlink, childlink, sisterlink } which = firstlink;
    static const char* const cutwhy[] = {N_("the header's first link was cut: %1"),
                                         N_("its child link was cut: %1"),
                                         N_("its sister link was cut: %1")};
    static const char* const cutagain[] = {
        N_("the header's first link was cut: it leads to the node at offset %1, reached already"),
        N_("its child link was cut: it leads to the node at offset %1, reached already"),
        N_("its sister link was cut: it leads to the node at offset %1, reached already")};
    for (;;) {
        bool took = false;
        if (link != 0) {
            const uint64_t at = holder ? holder : catalog::first10at;
            if (catalog::expected<void> r = store.oldtempget(link, old); !r) {
                if (r.error().kind != catalog::errkind::damaged)
                    return r.error();
                cut(at, i18n::fmt(_(cutwhy[which]), r.error().why));
            } else if (!reached.first(link)) {
                cut(at, i18n::fmt(_(cutagain[which]), link));
            } else {
                took = true;
            }
        }
        if (took) {
            n.read(old);
            uint32_t namelen = n.namelen();
            if (namelen >= sizeof n.name) {
                namelen = sizeof n.name - 1;
                n.name[namelen] = 0;
                cut(link, i18n::fmt(_("its name has no terminating zero and was cut to %1 bytes"),
                                    namelen));
            }
            const catalog::expected<uint32_t> node =
                append12(store, n, n.name, namelen, br, parent, d);
            if (!node)
                return node.error();
            current = *node;
            if (br == 0 && parent == 0)
                first = current;
            ++s.kept;
            path.push_back({current, link, n.sister});
            parent = current;
            br = 0;
            holder = link;
            which = childlink;
            link = n.child;
            continue;
        }
        // The chain at this level ends here: on with the next sister of the
        // node above.
        if (path.empty())
            break;
        const frame f = path.back();
        path.pop_back();
        link = f.sister;
        br = f.newat;
        holder = f.oldat;
        which = sisterlink;
        parent = path.empty() ? 0 : path.back().newat;
    }
    return {};
}

} // namespace

catalog::expected<uint32_t> walk(catalog::tblockstore& store, uint32_t oldfirst, uint64_t oldsize,
                                 uint64_t* nodes) {
    uint32_t first = 0;
    if (catalog::terror e = walkinto(store, oldfirst, oldsize, first, nodes))
        return e;
    return first;
}

catalog::expected<uint32_t> salvage(catalog::tblockstore& store, uint32_t oldfirst,
                                    uint64_t oldsize, tsalvage& s) {
    uint32_t first = 0;
    if (catalog::terror e = salvageinto(store, oldfirst, oldsize, first, s))
        return e;
    return first;
}

} // namespace convert
