#include "convert/check.h"

#include "catalog/blockstore.h"
#include "catalog/endian.h"
#include "convert/walk.h"
#include "platform/files.h"
#include "platform/text/i18n.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace convert {

using catalog::dstruct10;
using catalog::dstruct12;
using catalog::lengthsize;

namespace {

constexpr uint32_t linksize = 4; // a link field: a u32 offset

std::string at(uint64_t o) {
    return std::to_string(o);
}

// The visitor asked to stop: no problem of the catalog's, and none said.
bool stopped(tcatalog& out) {
    out.stopped = true;
    return false;
}

// What a visitor gets of a node of either format.
template <class node>
tnodeview viewof(uint32_t offset, uint32_t depth, const node& n, std::string_view name) {
    // The name is a view into the walk's own buffer, which later reads overwrite, so a visitor
    // must copy whatever it keeps beyond the call. labelptr and nameptr stay 0 here, as this
    // serves both formats; walk12 sets them afterwards.
    tnodeview v;
    v.offset = offset;
    v.depth = depth;
    v.level = n.level;
    v.size = n.size;
    v.attrib = n.attrib;
    v.open = n.open;
    v.name = name;
    v.parent = n.parent;
    v.sister = n.sister;
    v.brother = n.brother;
    v.child = n.child;
    return v;
}

bool storeproblem(const catalog::terror& e, catalog::terror& p) {
    p = e;
    return false;
}

// From the node n just visited at `current` to the next one in pre-order
// (0 at the end): down to its child, or to the next sister of it or of the
// nearest ancestor that has one, climbing by parent links with `up` (which
// reads the node at an offset into n). `from` gets the parent the next node
// must name, `brother` its previous sister.
template <class node, class reader>
bool step(node& n, uint32_t& current, uint32_t& from, uint32_t& brother, uint32_t& depth,
          tloopcheck& loop, const reader& up, catalog::terror& p) {
    auto stop = [&](std::string why, uint64_t where) {
        p = catalog::terror(catalog::errkind::damaged, std::move(why), where);
        return false;
    };
    // Example: A has the children B and C and the sister D. From A this goes to B with from = A
    // and brother = 0; from B to C with from = A and brother = B; from C it climbs to A and goes
    // to D with from = 0 and brother = A. From D, with no links left, current becomes 0.
    if (n.child != 0) {
        from = current;
        brother = 0;
        current = n.child;
        ++depth;
        return !loop.looped(current) || stop(damage::loop(current), current);
    }
    // No stack of ancestors is kept: each one is read again into n on the way up, so after a climb
    // n no longer holds the node that was visited.
    while (n.sister == 0 && n.parent != 0) {
        // A top-level node has nothing to climb to, so a parent link here is damage. Stopping also
        // keeps the unsigned depth from wrapping below 0.
        if (depth == 0)
            return stop(damage::abovetop(n.parent), n.parent);
        current = n.parent;
        if (!up(current))
            return false;
        --depth;
    }
    // n is now the node whose sister comes next, at offset current. The two are siblings, so the
    // sister must name the same parent, and current has to be saved as its brother before it is
    // overwritten.
    from = n.parent;
    brother = current;
    current = n.sister;
    // An offset of 0 ends the walk and is not put to the loop check.
    return current == 0 || !loop.looped(current) || stop(damage::loop(current), current);
}

// The 1.0 tree from `first`, in the conversion's order, with its checks and
// its words for what is wrong.
bool walk10(catalog::tblockstore& store, uint32_t first, uint64_t size, strictness s, tcatalog& out,
            const tvisitor& each) {
    catalog::terror& p = out.problem;
    auto stop = [&](std::string why, uint64_t where) {
        p = catalog::terror(catalog::errkind::damaged, std::move(why), where);
        return false;
    };
    const uint64_t maxnodes = maxnodes10(size);
    uint8_t raw[dstruct10::size_];
    dstruct10 n;
    uint32_t current = first, from = 0, depth = 0;
    uint64_t visited = 0;
    tloopcheck loop(first);
    while (current != 0) {
        uint32_t len = 0;
        if (catalog::expected<void> r = store.oldtempget(current, raw, &len); !r)
            return storeproblem(r.error(), p);
        if (s == strictness::verify) {
            if (len != dstruct10::size_)
                return stop(i18n::fmt(_("the node block at offset %1 has length %2, not %3"),
                                      at(current), at(len), at(dstruct10::size_)),
                            current);
        }
        n.read(raw);
        const catalog::expected<uint32_t> sound = sound10(current, n, from, visited, maxnodes);
        if (!sound)
            return storeproblem(sound.error(), p);
        const uint32_t namelen = *sound;
        ++out.nodes;
        out.depth = std::max(out.depth, depth + 1);
        if (namelen > out.longest.size() || out.nodes == 1)
            out.longest.assign(reinterpret_cast<const char*>(n.name), namelen);
        out.size12 += lengthsize + dstruct12::size_ + lengthsize + namelen + 1;
        if (each) {
            const tnodeview v =
                viewof(current, depth, n,
                       std::string_view(reinterpret_cast<const char*>(n.name), namelen));
            if (!each(v))
                return stopped(out);
        }
        uint32_t brother = 0; // not checked in 1.0
        const auto up = [&](uint32_t o) {
            if (catalog::expected<void> r = store.oldtempget(o, raw); !r)
                return storeproblem(r.error(), p);
            n.read(raw);
            return true;
        };
        if (!step(n, current, from, brother, depth, loop, up, p))
            return false;
    }
    if (s == strictness::convert && uint64_t(catalog::header12size) + out.size12 > 0xFFFFFFFFull) {
        p = catalog::terror(catalog::errkind::toolarge,
                            _("too large for format 1.2: the converted catalog would be larger "
                              "than 4 GiB"));
        return false;
    }
    return true;
}

// The 1.2 tree from `first`, checked in full: every block inside the file
// and of the length its kind has, brother the reverse of sister, every
// parent link the node it was reached from, names ending in their zero,
// no loop.
bool walk12(catalog::tblockstore& store, uint32_t first, uint64_t size, tcatalog& out,
            const tvisitor& each) {
    catalog::terror& p = out.problem;
    auto stop = [&](std::string why, uint64_t where) {
        p = catalog::terror(catalog::errkind::damaged, std::move(why), where);
        return false;
    };
    const uint32_t nodeblock = lengthsize + dstruct12::size_;
    const uint64_t maxnodes = size > catalog::header12size
                                  ? (size - catalog::header12size) / (nodeblock + lengthsize + 1)
                                  : 0;
    uint8_t img[dstruct12::size_];
    uint8_t name[catalog::tblockstore::maxread];
    dstruct12 n;
    // Reads the node block at o into n.
    auto node = [&](uint32_t o) {
        const catalog::expected<uint32_t> read = store.readblock(o, img, sizeof img);
        if (!read)
            return storeproblem(read.error(), p);
        const uint32_t len = *read;
        if (len != dstruct12::size_)
            return stop(i18n::fmt(_("the node block at offset %1 has length %2, not %3"), at(o),
                                  at(len), at(dstruct12::size_)),
                        o);
        n.read(img);
        return true;
    };
    uint32_t current = first, from = 0, brother = 0, depth = 0;
    uint64_t visited = 0;
    tloopcheck loop(first);
    while (current != 0) {
        if (!node(current))
            return false;
        if (++visited > maxnodes)
            return stop(damage::toomany(current), current);
        if (n.parent != from)
            return stop(damage::parentlink(current, n.parent, from), current);
        if (n.brother != brother)
            return stop(brother
                            ? i18n::fmt(_("the node at offset %1 has brother link %2 but follows "
                                          "the node at offset %3"),
                                        at(current), at(n.brother), at(brother))
                            : i18n::fmt(_("the node at offset %1 has brother link %2 but "
                                          "follows no sister"),
                                        at(current), at(n.brother)),
                        current);
        if (n.nameptr == 0)
            return stop(i18n::fmt(_("the node at offset %1 has no name block"), at(current)),
                        current);
        const catalog::expected<uint32_t> nameread = store.readblock(n.nameptr, name, sizeof name);
        if (!nameread)
            return storeproblem(nameread.error(), p);
        const uint32_t namelen = *nameread;
        if (namelen > sizeof name)
            return stop(
                i18n::fmt(_("the name block at offset %1 of the node at offset %2 is longer "
                            "than %3 bytes"),
                          at(n.nameptr), at(current), at(sizeof name)),
                n.nameptr);
        if (namelen == 0 || name[namelen - 1] != 0)
            return stop(
                i18n::fmt(_("the name block at offset %1 of the node at offset %2 does not end "
                            "in its terminating zero"),
                          at(n.nameptr), at(current)),
                n.nameptr);
        if (std::memchr(name, 0, namelen - 1))
            return stop(
                i18n::fmt(_("the name block at offset %1 of the node at offset %2 holds a zero "
                            "before its end"),
                          at(n.nameptr), at(current)),
                n.nameptr);
        if (n.labelptr != 0) {
            if (catalog::expected<uint32_t> r = store.readblock(n.labelptr, name, 0); !r)
                return storeproblem(r.error(), p);
        }
        ++out.nodes;
        out.depth = std::max(out.depth, depth + 1);
        if (namelen - 1 > out.longest.size() || out.nodes == 1)
            out.longest.assign(reinterpret_cast<const char*>(name), namelen - 1);
        if (each) {
            tnodeview v =
                viewof(current, depth, n,
                       std::string_view(reinterpret_cast<const char*>(name), namelen - 1));
            v.labelptr = n.labelptr;
            v.nameptr = n.nameptr;
            if (!each(v))
                return stopped(out);
        }
        if (!step(n, current, from, brother, depth, loop, node, p))
            return false;
    }
    return true;
}

} // namespace

bool readcatalog(int h, strictness s, tcatalog& out, const tvisitor& each) {
    using namespace catalog;
    out = tcatalog{};
    files::fileid id;
    if (files::result r = files::identify(h, id); !r.ok()) {
        out.problem = {errkind::io,
                       i18n::fmt(_("cannot look at the file: %1"), files::errtext(r.err))};
        return false;
    }
    if (!id.regular) {
        out.problem = {errkind::refused, _("is not a regular file")};
        return false;
    }
    out.filesize = id.size;
    int err = 0;
    out.format = probe(h, &err);
    switch (out.format) {
    case kind::unreadable:
        out.problem = {errkind::io, i18n::fmt(_("cannot read: %1"), files::errtext(err))};
        return false;
    case kind::other:
        out.problem = {errkind::refused,
                       id.size < probesize
                           ? i18n::fmt(_("is not a catalog: too short (%1 bytes)"), id.size)
                           : std::string(_("is not a catalog: it does not begin with a "
                                           "catalog's signature"))};
        return false;
    case kind::catalog10:
    case kind::catalog12:
        break;
    }
    const bool is12 = out.format == kind::catalog12;
    const uint32_t headsize = is12 ? header12size : header10size;
    uint8_t head[header12size];
    files::result r = files::readat(h, head, headsize, 0);
    if (!r.ok()) {
        out.problem = {errkind::io, i18n::fmt(_("cannot read: %1"), files::errtext(r.err)), 0};
        return false;
    }
    if (r.value < int64_t(headsize)) {
        out.problem = {errkind::damaged,
                       i18n::fmt(_("the header is cut short (%1 bytes)"), r.value),
                       uint64_t(r.value)};
        return false;
    }
    if (is12) {
        const header12 hd = header12::load(head);
        out.firstfree = hd.firstfree;
        out.first = hd.first;
        out.nolines = hd.nolines;
    } else {
        const header10 hd = header10::load(head);
        out.firstfree = hd.firstfree;
        out.first = hd.first;
        out.nolines = hd.nolines;
    }
    // A small file is read whole into the store's window: a mapping would
    // cost more than the walk (its setting up, and its taking away, which
    // stops every thread of a batch that runs one file a thread).
    tblockstore store(id.size > tblockstore::oldwindow);
    store.begin(h, id.size, -1, headsize);
    struct settle {
        tblockstore& s;
        ~settle() { s.finish(); }
    } settled{store};
    bool ok;
    if (is12) {
        ok = walk12(store, out.first, id.size, out, each);
        // Checked after the walk, so that the nodes are counted all the same.
        if (ok && out.firstfree != id.size) {
            out.problem = {
                errkind::damaged,
                i18n::fmt(_("the header's firstfree is %1 but the file is %2 bytes long"),
                          out.firstfree, id.size),
                firstfree12at};
            ok = false;
        }
    } else {
        ok = walk10(store, out.first, id.size, s, out, each);
        if (ok)
            out.size12 += header12size;
    }
    return ok;
}

bool readcatalog(const std::string& name, strictness s, tcatalog& out, const tvisitor& each) {
    return readcatalog(files::cwd, name, s, out, each);
}

bool readcatalog(int dir, const std::string& name, strictness s, tcatalog& out,
                 const tvisitor& each) {
    using catalog::errkind;
    files::result r = files::openread(dir, name);
    if (!r.ok()) {
        // The overload that normally resets out is not reached when the file cannot be opened.
        out = tcatalog{};
        out.problem = r.err == ELOOP
                          ? catalog::terror(errkind::refused, _("is a symbolic link"))
                          : catalog::terror(errkind::io,
                                            i18n::fmt(_("cannot open: %1"), files::errtext(r.err)));
        return false;
    }
    // Owns the opened file until the walk below has returned.
    const files::handle f(int(r.value));
    return readcatalog(f.h, s, out, each);
}

namespace {

// Reads a file front to back in large pieces.
class tsequentialreader {
  public:
    tsequentialreader(int handle, uint64_t length) : h(handle), size(length), buf(1 << 20) {}
    // The bytes at [off, off + n) that the file holds into dst (off never
    // goes back); how many there are. False on a read error.
    bool get(uint64_t off, uint8_t* dst, uint32_t n, uint32_t& got) {
        // Fewer than n bytes with a true result means that the file, by its size at the start,
        // ends there. On a read error got still tells how many bytes were copied.
        got = 0;
        while (got < n && off + got < size) {
            const uint64_t o = off + got;
            // The buffer holds the bytes from start to start + len. len begins at 0, so the first
            // call always reads, and it is set to 0 before a read so that a failed one leaves no
            // stale window.
            if (o < start || o >= start + len) {
                start = o;
                len = 0;
                files::result r = files::readat(h, buf.data(), buf.size(), o);
                if (!r.ok()) {
                    err = r.err;
                    return false;
                }
                if (r.value == 0) {
                    err = EIO; // shorter than at the start: cut meanwhile
                    return false;
                }
                len = uint64_t(r.value);
            }
            // A request may straddle two pieces: with 1048576 bytes buffered from offset 0, 10
            // bytes at 1048570 are copied as 6, then 4 more after the next read.
            const uint32_t k = uint32_t(std::min<uint64_t>(n - got, start + len - o));
            std::memcpy(dst + got, buf.data() + (o - start), k);
            got += k;
        }
        return true;
    }
    int err = 0;

  private:
    int h;
    uint64_t size;
    std::vector<uint8_t> buf;
    uint64_t start = 0, len = 0;
};

// The field of a node block (at block) that the byte at i of it is in.
std::string nodefield(uint32_t block, uint32_t i) {
    // i counts from the start of the block, whose length field comes before the stored fields.
    if (i < lengthsize)
        return i18n::fmt(_("the length of the node block at offset %1"), at(block));
    // For a byte inside the sister link, the entries for parent and size start beyond d and are
    // passed over, and sister is the first that does not. The table has to stay in descending
    // order for this.
    const uint32_t d = i - lengthsize;
    // The fields from the last to the first: the first that starts at or
    // before the byte holds it.
    static constexpr std::pair<uint32_t, const char*> fields[] = {
        {dstruct12::parentat, "parent"},     {dstruct12::sizeat, "size"},
        {dstruct12::sisterat, "sister"},     {dstruct12::nameptrat, "nameptr"},
        {dstruct12::openat, "open"},         {dstruct12::levelat, "level"},
        {dstruct12::labelptrat, "labelptr"}, {dstruct12::childat, "child"},
        {dstruct12::brotherat, "brother"},   {dstruct12::attribat, "attrib"}};
    const char* name = "attrib";
    for (const auto& [start, fname] : fields)
        if (d >= start) {
            name = fname;
            break;
        }
    return i18n::fmt(_("the field %1 of the node block at offset %2"), name, at(block));
}

std::string headerfield(uint32_t i) {
    using namespace catalog;
    if (i < sig12len)
        return _("the signature");
    if (i < first12at)
        return _("the header's firstfree");
    if (i < nolines12at)
        return _("the header's first");
    return _("the header's nolines");
}

} // namespace

namespace {

// The 1.2 file read alongside the walk of the 1.0 tree: each node visited
// is laid out as the conversion lays it out and held against the bytes
// found where it must be, and the lowest offset where they differ is kept.
class tcomparer {
  public:
    tcomparer(int qx, uint64_t size, const std::atomic<bool>* stopflag)
        : in(qx, size), stop(stopflag) {}

    // One node of the 1.0 tree, in visiting order: false to stop.
    bool visit(const tnodeview& v);
    // The 1.2 header, its first `len` bytes `qhead`, against the one of the
    // conversion of the tree visited (`nolines` its header's).
    void header(const uint8_t* qhead, uint32_t len, uint32_t nolines);

    // The difference with the lowest offset.
    void note(uint64_t off, const std::string& what) {
        if (off < d.offset) {
            d.offset = off;
            d.what = what;
        }
    }

    tsequentialreader in;
    tdifference d;
    uint64_t pos = catalog::header12size; // where the next node must be
    bool stopped = false;                 // asked to stop
    bool readerr = false;                 // the 1.2 file failed to read

  private:
    // One entry a level of the path down to the node visited: its 1.2
    // offset and, when it has a sister, the sister link it holds there.
    struct level {
        uint32_t at;
        uint32_t sister;      // as far as the file holds it: the bytes read, the rest 0
        uint32_t sisterbytes; // how many of its 4 bytes the file holds
        bool pending;
    };
    // The node of the 1.2 file at `here` as the conversion writes it into
    // `want`, with its sister link still 0: its length.
    uint32_t expect(const tnodeview& v, uint32_t here);
    // The node visited last at v's depth is v's elder sister: its sister
    // link must be `here`.
    void sisterlink(const tnodeview& v, uint32_t here);

    const std::atomic<bool>* stop;
    std::vector<level> path;
    uint32_t last = 0; // depth of the node visited before
    bool any = false;  // a node was visited
    uint8_t
        want[lengthsize + catalog::dstruct12::size_ + lengthsize + catalog::dstruct10::namesize];
    uint8_t have[sizeof want];
};

uint32_t tcomparer::expect(const tnodeview& v, uint32_t here) {
    using namespace catalog;
    const uint32_t namelen = uint32_t(v.name.size());
    const uint32_t n = lengthsize + dstruct12::size_ + lengthsize + namelen + 1;
    dstruct12 e;
    e.attrib = v.attrib;
    e.level = v.level;
    e.size = v.size;
    e.open = v.open;
    e.labelptr = 0;
    e.nameptr = here + lengthsize + dstruct12::size_;
    e.child = v.child ? uint32_t(here + n) : 0;
    e.parent = v.depth > 0 ? path[v.depth - 1].at : 0;
    e.brother = any && v.depth <= last ? path[v.depth].at : 0;
    e.sister = 0;
    endian::st32(want, dstruct12::size_);
    e.store(want + lengthsize);
    endian::st32(want + lengthsize + dstruct12::size_, namelen + 1);
    std::memcpy(want + 2 * lengthsize + dstruct12::size_, v.name.data(), namelen);
    want[n - 1] = 0;
    return n;
}

void tcomparer::sisterlink(const tnodeview& v, uint32_t here) {
    const level& prev = path[v.depth];
    if (!prev.pending)
        return;
    // The first byte the file holds that differs; a file cut short inside
    // the link differs where it ends, said there.
    uint32_t k = 0;
    while (k < prev.sisterbytes && ((prev.sister ^ here) >> (8 * k) & 0xff) == 0)
        ++k;
    if (k < prev.sisterbytes)
        note(prev.at + lengthsize + catalog::dstruct12::sisterat + k,
             nodefield(prev.at, lengthsize + catalog::dstruct12::sisterat));
}

bool tcomparer::visit(const tnodeview& v) {
    using namespace catalog;
    if (stop && stop->load(std::memory_order_relaxed))
        return !(stopped = true);
    const uint32_t here = uint32_t(std::min<uint64_t>(pos, 0xFFFFFFFFu));
    if (any && v.depth <= last)
        sisterlink(v, here);
    const uint32_t n = expect(v, here);

    uint32_t got = 0;
    if (!readerr && !in.get(pos, have, n, got))
        readerr = true;
    const uint32_t sisterat = lengthsize + dstruct12::sisterat;
    for (uint32_t i = 0; i < got; ++i) {
        if (v.sister != 0 && i >= sisterat && i < sisterat + linksize)
            continue; // known when the sister is reached
        if (have[i] != want[i]) {
            note(pos + i, i < lengthsize + dstruct12::size_
                              ? nodefield(here, i)
                              : i18n::fmt(_("the name block at offset %1"),
                                          at(here + lengthsize + dstruct12::size_)));
            break;
        }
    }
    if (got < n)
        note(pos + got, _("the end of the file"));
    if (path.size() <= v.depth)
        path.resize(v.depth + 1);
    const uint32_t held = got > sisterat ? std::min(got - sisterat, linksize) : 0;
    uint32_t sister = 0;
    for (uint32_t k = 0; k < held; ++k)
        sister |= uint32_t(have[sisterat + k]) << (8 * k);
    path[v.depth] = {here, sister, held, v.sister != 0};
    pos += n;
    last = v.depth;
    any = true;
    return !readerr;
}

void tcomparer::header(const uint8_t* qhead, uint32_t len, uint32_t nolines) {
    using namespace catalog;
    uint8_t head[header12size];
    header12{uint32_t(pos), any ? header12size : 0, nolines}.store(head);
    for (uint32_t i = 0; i < header12size; ++i)
        if (i >= len || qhead[i] != head[i]) {
            note(i, i >= len ? std::string(_("the end of the file")) : headerfield(i));
            break;
        }
}

} // namespace

catalog::expected<tdifference> compare(int qx, int bak, const std::atomic<bool>* stop) {
    using catalog::errkind;
    using namespace catalog;
    files::fileid qid;
    if (files::result r = files::identify(qx, qid); !r.ok()) {
        return terror{errkind::io,
                      i18n::fmt(_("cannot look at the file: %1"), files::errtext(r.err))};
    }
    tcomparer c(qx, qid.size, stop);
    uint8_t qhead[header12size] = {};
    uint32_t qheadlen = 0;
    if (!c.in.get(0, qhead, header12size, qheadlen))
        return terror{errkind::io, i18n::fmt(_("cannot read: %1"), files::errtext(c.in.err)), 0};
    tcatalog read;
    const bool ok = readcatalog(bak, strictness::convert, read,
                                [&c](const tnodeview& v) { return c.visit(v); });
    if (c.stopped)
        return terror{errkind::stopped, "stopped"};
    if (c.readerr)
        return terror{errkind::io, i18n::fmt(_("cannot read: %1"), files::errtext(c.in.err))};
    if (!ok)
        return read.problem;
    c.header(qhead, qheadlen, read.nolines);
    if (qid.size > c.pos)
        c.note(c.pos, _("bytes after the end of the conversion"));
    c.d.same = c.d.offset == nooffset;
    return c.d;
}

} // namespace convert
