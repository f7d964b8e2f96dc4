#include "catalog/blockstore.h"

#include "catalog/endian.h"
#include "catalog/format.h"
#include "platform/files.h"
#include "platform/text/i18n.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace catalog {

// Less than the file's length at the start: another program cut it short,
// or the disk could not give it.
static const char cutshort[] = N_("the file was cut short or could not be read");

tblockstore::tblockstore(bool mapped) : trymap(mapped) {}

tblockstore::~tblockstore() {
    finish();
}

void tblockstore::begin(int oldhandle, uint64_t size, int newhandle, uint32_t header,
                        uint32_t start) {
    finish();
    // The buffers of the new file, the first time there is one: a store
    // that only reads (info, verify, the comparison) takes none.
    if (newhandle >= 0 && !tail) {
        tail.reset(new uint8_t[newbuffer]);
        prev.reset(new uint8_t[newbuffer]);
        spare.reset(new uint8_t[newbuffer]);
    }
    firstfree = start;
    oldheader = header;
    oldfi = oldhandle;
    fi = newhandle;
    oldsize = size;
    winstart = 0;
    winlen = 0;
    lastmiss = 0;
    wentback = false;
    for (uint32_t& sc : scout)
        sc = 0;
    scouting = false;
    tailstart = firstfree;
    taillen = 0;
    prevstart = tailstart;
    links.clear();
    for (lenmemo& m : lengths)
        m = {0, 0};
    {
        std::lock_guard<std::mutex> g(syncmutex);
        nothread = false;
        piecequeued = false;
        writeerr = 0;
        flightlinks.clear();
    }
    if (trymap && oldfi >= 0)
        mapold();
}

void tblockstore::mapold() {
    layout = 0;
    if (!files::mapread(oldfi, oldsize, map).ok()) {
        map = nullptr; // read it with positioned reads instead
        return;
    }
    layout = direction();
    // However the nodes lie, the walk comes to every part of the file: read
    // it in once, in order, the way a copy does (the kernel reads ahead at
    // the disk's pace, into large pages that a scattered walk then reaches
    // with few misses of the address cache). Not when it is in the page
    // cache already, nor when the walk itself goes forward through the file
    // (the kernel then reads ahead of it while it works); not for a file
    // that could crowd the page cache, nor one mostly made of holes (there
    // is nothing to read there, and no end to it). A read that fails here
    // is left for the walk to meet and report.
    // The walk runs ahead on other branches (later()) only over a file in
    // memory whose nodes are scattered: elsewhere that would fault pages in
    // out of turn, and a walk forward or backward through the file has the
    // processor's own read-ahead.
    files::fileid id;
    const uint64_t memory = files::memorysize();
    if (!files::identify(oldfi, id).ok() || id.allocated < oldsize / 2 ||
        oldsize > memory / readthroughshare)
        return;
    if (layout > 0)
        return;
    scouting = layout == 0;
    if (!files::mapresident(map, oldsize))
        files::mapreadthrough(map, oldsize);
}

// Whether the first nodes of the walk (down the first children, or along
// the sisters) lie one after another towards the end of the file (1) or
// towards its start (-1), or neither (0). A look only: whatever it meets is
// checked again by the walk.
int tblockstore::direction() const {
    uint8_t raw[lengthsize + oldnode];
    if (oldheader != header10size || oldsize < header10size ||
        !files::mapcopy(raw, map + first10at, 4))
        return 0;
    uint32_t o = endian::ld32(raw);
    int way = 0;
    for (int i = 0; i < 64; ++i) {
        if (o < header10size || uint64_t(o) + sizeof raw > oldsize ||
            !files::mapcopy(raw, map + o, sizeof raw))
            return 0;
        const uint32_t child = endian::ld32(raw + lengthsize + dstruct10::childat);
        const uint32_t next = child ? child : endian::ld32(raw + lengthsize + dstruct10::sisterat);
        if (next == 0)
            return way;
        const int step = next > o && next - o <= 64 * 1024   ? 1
                         : next < o && o - next <= 64 * 1024 ? -1
                                                             : 0;
        if (step == 0 || (way != 0 && step != way))
            return 0;
        way = step;
        o = next;
    }
    return way;
}

// One step ahead of the walk on each of the other branches it was told of:
// the node asked for at the step before is looked at (it has come from
// memory meanwhile, alongside the walk's own), and its child or else its
// sister is asked for. A walk over a scattered file waits for one node from
// memory at a time; with these it has three on their way at once. At a
// leaf without a sister a place is free again for the next branch.
void tblockstore::scoutstep() {
    for (uint32_t& sc : scout) {
        const uint32_t o = sc;
        if (o == 0)
            continue;
        sc = 0;
        uint8_t its[16]; // the node's first fields, its links among them
        if (o < oldheader || uint64_t(o) + lengthsize + oldnode > oldsize ||
            !mapbytes(its, o + lengthsize, sizeof its))
            continue;
        const uint32_t child = endian::ld32(its + dstruct10::childat);
        const uint32_t next = child ? child : endian::ld32(its + dstruct10::sisterat);
        prefetch(next);
        sc = next;
    }
}

// The two blocks of newtempnode one at a time: across the end of the
// buffer, or where the file would pass 4 GiB (which fails there).
expected<uint32_t> tblockstore::newtempnodeslow(dstruct12& d, const uint8_t* name,
                                                uint32_t namelen) {
    if (namelen >= dstruct10::namesize)
        return fail("a name longer than a 1.0 node holds", errkind::internal);
    uint8_t img[dstruct12::size_];
    expected<uint32_t> node = newtempalc(img, sizeof img, blockfill::zeros);
    if (!node)
        return node;
    uint8_t named[dstruct10::namesize];
    std::memcpy(named, name, namelen);
    named[namelen] = 0;
    expected<uint32_t> at = newtempalc(named, namelen + 1, blockfill::data);
    if (!at)
        return at;
    d.nameptr = *at;
    if (expected<void> r = newtempputnode(*node, d); !r)
        return r.error();
    return node;
}

bool tblockstore::mapbytes(uint8_t* to, uint32_t o, uint32_t n) {
    if (!underguard)
        return files::mapcopy(to, map + o, n);
    lastread = o; // where a fault leaves the guarded piece
    std::memcpy(to, map + o, n);
    return true;
}

terror tblockstore::readfault() const {
    return fail(i18n::fmt(_("cannot read the catalog at offset %1: %2"), std::to_string(lastread),
                          _(cutshort)),
                errkind::io, lastread);
}

void tblockstore::unmapold() {
    files::unmap(map, oldsize);
    map = nullptr;
    scouting = false;
    underguard = false;
}

terror tblockstore::fail(std::string reason, errkind kind, uint64_t at) {
    return terror(kind, std::move(reason), at);
}

expected<void> tblockstore::stopasked() {
    if (nodesread)
        nodesread->fetch_add(sincestop, std::memory_order_relaxed);
    sincestop = 0;
    if (!stop || !stop->load(std::memory_order_relaxed))
        return {};
    return fail("stopped", errkind::stopped);
}

expected<void> tblockstore::oldtempget(uint32_t o, uint8_t* s, uint32_t* len) {
    if (++sincestop == stopevery)
        if (expected<void> r = stopasked(); !r)
            return r;
    uint8_t raw[lengthsize + oldnode];
    expected<uint32_t> got = oldbytes(o, raw, sizeof raw);
    if (!got)
        return got.error();
    expected<void> r = oldblock(o, raw, *got, s, len);
    if (r) {
        if (map)
            ahead(s);
        return r;
    }
    return shrankmeanwhile(o, r.error());
}

expected<const uint8_t*> tblockstore::oldtempatslow(uint32_t o) {
    if (++sincestop == stopevery)
        if (expected<void> r = stopasked(); !r)
            return r.error();
    if (expected<void> r = oldplace(o); !r)
        return r.error();
    const uint32_t got = uint32_t(std::min<uint64_t>(lengthsize + oldnode, oldsize - o));
    awaitread(uint64_t(o) + got);
    lastread = o;
    const uint8_t* p = map + o;
    if (expected<void> r = oldcheck(o, p, got); !r)
        return shrankmeanwhile(o, r.error());
    ahead(p + lengthsize);
    return p + lengthsize;
}

expected<uint32_t> tblockstore::readblock(uint32_t o, uint8_t* s, uint32_t cap) {
    uint8_t raw[lengthsize + maxread];
    cap = std::min(cap, maxread);
    if (expected<uint32_t> got = oldbytes(o, raw, lengthsize + cap); !got)
        return got;
    const uint32_t l = endian::ld32(raw);
    if (uint64_t(o) + lengthsize + l > oldsize)
        return shrankmeanwhile(
            o, fail(i18n::fmt(_("the block at offset %1 runs past the end of the file"), o),
                    errkind::damaged, o));
    std::memcpy(s, raw + lengthsize, std::min(l, cap));
    return l;
}

// The part of the last page past a new, shorter end reads as zeros: what
// looks damaged may be a file cut short meanwhile.
terror tblockstore::shrankmeanwhile(uint32_t o, terror why) {
    files::fileid now;
    if (map && files::identify(oldfi, now).ok() && now.size < oldsize)
        return fail(i18n::fmt(_("cannot read the catalog at offset %1: %2"), o, _(cutshort)),
                    errkind::io, o);
    return why;
}

// The bytes of the block at o (up to want of them, fewer at the end of the
// file) into raw; gives how many.
// Whether a block may start at o: after the header, its length before the
// end of the file.
expected<void> tblockstore::oldplace(uint32_t o) {
    auto at = [o] { return std::to_string(o); };
    if (o < oldheader)
        return fail(i18n::fmt(_("a link points inside the header (offset %1)"), at()),
                    errkind::damaged, o);
    if (uint64_t(o) + lengthsize > oldsize)
        return fail(i18n::fmt(_("a link points past the end of the file (offset %1)"), at()),
                    errkind::damaged, o);
    return {};
}

expected<uint32_t> tblockstore::oldbytes(uint32_t o, uint8_t* raw, uint32_t want) {
    auto at = [o] { return std::to_string(o); };
    if (expected<void> r = oldplace(o); !r)
        return r.error();
    const uint32_t got = uint32_t(std::min<uint64_t>(want, oldsize - o));
    awaitread(uint64_t(o) + got);
    if (map) {
        if (!mapbytes(raw, o, got))
            return fail(i18n::fmt(_("cannot read the catalog at offset %1: %2"), at(), _(cutshort)),
                        errkind::io, o);
        return got;
    }
    if (expected<void> r = oldread(o, raw, got); !r)
        return r.error();
    return got;
}

expected<void> tblockstore::oldread(uint32_t o, uint8_t* raw, uint32_t want) {
    auto at = [o] { return std::to_string(o); };
    if (!win)
        win.reset(new uint8_t[oldwindow]);
    if (o < winstart || o + want > winstart + winlen) {
        // Moving forward or backward through the file: slide the window
        // along, so that the block is at its start or at its end. Jumping
        // about: read just the block.
        // (Backward only from the second step that way: a climb to a node
        // read long ago is a single step back.)
        // A file no larger than the window is read whole, once.
        const bool whole = oldsize <= oldwindow;
        const bool forward = o >= lastmiss && o - lastmiss <= oldwindow;
        const bool back = o < lastmiss && lastmiss - o <= oldwindow;
        const bool backward = back && wentback;
        wentback = back;
        if (whole || forward || backward) {
            winstart = whole ? 0 : forward ? o : o + want > oldwindow ? o + want - oldwindow : 0;
            winlen = 0;
            awaitread(std::min(winstart + oldwindow, oldsize));
            files::result r = files::readat(oldfi, win.get(), oldwindow, winstart);
            if (!r.ok())
                return fail(i18n::fmt(_("cannot read the catalog at offset %1: %2"), at(),
                                      files::errtext(r.err)),
                            errkind::io, o);
            winlen = uint32_t(r.value);
        }
        lastmiss = o;
    }
    if (o >= winstart && o + want <= winstart + winlen) {
        std::memcpy(raw, win.get() + (o - winstart), want);
        return {};
    }
    files::result r = files::readat(oldfi, raw, want, o);
    if (!r.ok())
        return fail(
            i18n::fmt(_("cannot read the catalog at offset %1: %2"), at(), files::errtext(r.err)),
            errkind::io, o);
    if (r.value < int64_t(want))
        return fail(i18n::fmt(_("cannot read the catalog at offset %1: %2"), at(), _(cutshort)),
                    errkind::io, o);
    return {};
}

// Checks the `got` bytes read at o (length field and node data) and gives
// the node's first oldnode (104) data bytes.
expected<void> tblockstore::oldblock(uint32_t o, const uint8_t* raw, uint32_t got, uint8_t* s,
                                     uint32_t* len) {
    if (expected<void> r = oldcheck(o, raw, got); !r)
        return r;
    std::memcpy(s, raw + lengthsize, oldnode);
    if (len)
        *len = endian::ld32(raw);
    return {};
}

// The checks of oldblock on the `got` bytes at o.
expected<void> tblockstore::oldcheck(uint32_t o, const uint8_t* raw, uint32_t got) {
    auto at = [o] { return std::to_string(o); };
    if (got < lengthsize)
        return fail(i18n::fmt(_("the file ends inside the block at offset %1"), at()),
                    errkind::damaged, o);
    const uint32_t l = endian::ld32(raw);
    if (l < oldnode)
        return fail(i18n::fmt(_("the node block at offset %1 is shorter than %2 bytes (%3)"), at(),
                              oldnode, l),
                    errkind::damaged, o);
    if (uint64_t(o) + lengthsize + l > oldsize || got < lengthsize + oldnode)
        return fail(i18n::fmt(_("the node block at offset %1 runs past the end of the file"), at()),
                    errkind::damaged, o);
    return {};
}

// The n bytes at off of the 1.2 file, piece by piece: the part in the file
// (once all that is on its way there is in it) goes to `file(off, k, done)`,
// the parts in the buffer filled before and in the one being filled to
// `memory(p, k, done)`; `done` counts the bytes before the piece.
template <class infilefn, class inmemoryfn>
expected<void> tblockstore::pieces(uint64_t off, uint32_t n, infilefn&& file, inmemoryfn&& memory) {
    uint32_t done = 0;
    if (off < prevstart) {
        const uint32_t k = uint32_t(std::min<uint64_t>(n, prevstart - off));
        if (expected<void> r = settlelinks(); !r)
            return r;
        if (expected<void> r = file(off, k, done); !r)
            return r;
        done += k;
    }
    if (done < n && off + done < tailstart) {
        const uint32_t k = uint32_t(std::min<uint64_t>(n - done, tailstart - (off + done)));
        memory(prev.get() + (off + done - prevstart), k, done);
        done += k;
    }
    if (done < n)
        memory(tail.get() + (off + done - tailstart), n - done, done);
    return {};
}

expected<void> tblockstore::readnew(uint64_t off, uint8_t* dst, uint32_t n) {
    return pieces(
        off, n,
        [&](uint64_t at, uint32_t k, uint32_t done) -> expected<void> {
            files::result r = files::readat(fi, dst + done, k, at);
            if (r.ok() && r.value == k)
                return {};
            return fail(i18n::fmt(_("cannot read back the new catalog at offset %1: %2"), at,
                                  r.ok() ? std::string(_("it is shorter than written"))
                                         : files::errtext(r.err)),
                        errkind::io);
        },
        [&](const uint8_t* p, uint32_t k, uint32_t done) { std::memcpy(dst + done, p, k); });
}

expected<void> tblockstore::writenew(uint64_t off, const uint8_t* src, uint32_t n) {
    return pieces(
        off, n,
        [&](uint64_t at, uint32_t k, uint32_t done) -> expected<void> {
            files::result r = files::writeat(fi, src + done, k, at);
            if (r.ok())
                return {};
            return cannotwrite(r.err);
        },
        [&](uint8_t* p, uint32_t k, uint32_t done) { std::memcpy(p, src + done, k); });
}

// The buffer being filled is full: the one filled before it goes to the
// writer (or, without one, is written here) and the walk goes on with a
// third. The piece written before is waited for first.
expected<void> tblockstore::flushtail() {
    if (taillen == 0)
        return {};
    if (expected<void> r = stopasked(); !r)
        return r;
    if (expected<void> r = waitforwriter(); !r)
        return r;
    if (const uint32_t prevlen = uint32_t(tailstart - prevstart)) {
        if (startwriter()) {
            {
                std::lock_guard<std::mutex> g(syncmutex);
                std::swap(prev, spare);
                flightstart = prevstart;
                flightlen = prevlen;
                flightlinks.swap(links);
                piecequeued = true;
            }
            writewake.notify_one();
        } else {
            if (const int e = putpiece(fi, prev.get(), prevlen, prevstart, links))
                return cannotwrite(e);
            links.clear();
            requestsync();
        }
    }
    std::swap(prev, tail);
    prevstart = tailstart;
    tailstart += taillen;
    taillen = 0;
    return {};
}

terror tblockstore::cannotwrite(int e) {
    return fail(i18n::fmt(_("cannot write the new catalog: %1"), files::errtext(e)), errkind::io);
}

// Writes a piece, then the links handed over with it (all in pieces written
// before); 0, or the errno of the write that failed.
int tblockstore::putpiece(int h, const uint8_t* p, uint32_t n, uint64_t off,
                          const std::vector<link>& ls) {
    if (n) {
        const files::result r = files::writeat(h, p, n, off);
        if (!r.ok())
            return r.err;
    }
    return putlinks(h, ls);
}

// Writes each link, in the order set; 0, or the errno of the write that failed.
int tblockstore::putlinks(int h, const std::vector<link>& v) {
    for (const link& l : v) {
        uint8_t b[4];
        endian::st32(b, l.value);
        const files::result r = files::writeat(h, b, sizeof b, l.at);
        if (!r.ok())
            return r.err;
    }
    return 0;
}

// Everything before the buffers in the file, the links set there included:
// before the walk reads or rewrites that part itself.
expected<void> tblockstore::settlelinks() {
    if (expected<void> r = waitforwriter(); !r)
        return r;
    if (links.empty())
        return {};
    if (const int e = putlinks(fi, links))
        return cannotwrite(e);
    links.clear();
    return {};
}

// Waits for the writer to be done with its piece; its failure fails this.
// Everything before the buffers is in the file then.
expected<void> tblockstore::waitforwriter() {
    int e = 0;
    {
        std::unique_lock<std::mutex> g(syncmutex);
        written.wait(g, [this] { return !piecequeued; });
        e = writeerr;
    }
    if (e == 0)
        return {};
    return cannotwrite(e);
}

// The two helpers, started at the first full buffer; false when they
// cannot be had (the walk then writes, and the final flush syncs it all).
bool tblockstore::startwriter() {
    std::lock_guard<std::mutex> g(syncmutex);
    if (writer.joinable())
        return true;
    if (nothread)
        return false;
    writestop = syncstop = false;
    piecequeued = false;
    writeerr = syncerr = 0;
    syncwanted = syncdone = 0;
    try {
        syncer = std::thread([this] { syncloop(); });
        writer = std::thread([this] { writeloop(); });
    } catch (const std::system_error&) {
        nothread = true; // a syncer without a writer still syncs
        return false;
    }
    return true;
}

void tblockstore::writeloop() {
    std::unique_lock<std::mutex> g(syncmutex);
    for (;;) {
        writewake.wait(g, [this] { return writestop || piecequeued; });
        if (writestop) {
            // After a failure, or once the last piece has been waited for:
            // a piece handed over now is not wanted any more.
            piecequeued = false;
            written.notify_all();
            return;
        }
        const uint8_t* p = spare.get();
        const uint64_t off = flightstart;
        const uint32_t n = flightlen;
        const int h = fi;
        g.unlock();
        const int e = putpiece(h, p, n, off, flightlinks);
        flightlinks.clear();
        g.lock();
        if (e && !writeerr)
            writeerr = e;
        if (!e) {
            ++syncwanted;
            syncwake.notify_one();
        }
        piecequeued = false;
        written.notify_all();
    }
}

expected<void> tblockstore::flush() {
    expected<void> ok = settlelinks();
    if (ok) {
        // The last two pieces, from here.
        int e = putpiece(fi, prev.get(), uint32_t(tailstart - prevstart), prevstart, {});
        if (e == 0)
            e = putpiece(fi, tail.get(), taillen, tailstart, {});
        if (e)
            ok = cannotwrite(e);
    }
    if (ok) {
        tailstart += taillen;
        taillen = 0;
        prevstart = tailstart;
    }
    // The flushes asked for while the walk went on are waited for, so that
    // a failure of theirs is known; what the last pieces add is left to the
    // caller's final flush.
    {
        std::unique_lock<std::mutex> g(syncmutex);
        const uint64_t asked = syncwanted;
        synced.wait(g, [&] { return !syncer.joinable() || syncdone >= asked; });
    }
    finish();
    if (ok && syncerr)
        return cannotwrite(syncerr);
    return ok;
}

// Without a writer: the walk asks the syncer (when there is one) itself.
void tblockstore::requestsync() {
    std::lock_guard<std::mutex> g(syncmutex);
    ++syncwanted;
    syncwake.notify_one();
}

void tblockstore::syncloop() {
    std::unique_lock<std::mutex> g(syncmutex);
    for (;;) {
        syncwake.wait(g, [this] { return syncstop || syncwanted != syncdone; });
        if (syncstop)
            return; // the caller's final flush covers the rest
        const uint64_t upto = syncwanted;
        const int h = fi;
        g.unlock();
        const int e = files::syncdata(h);
        g.lock();
        if (e && !syncerr)
            syncerr = e;
        syncdone = upto;
        synced.notify_all();
    }
}

void tblockstore::finish() {
    unmapold();
    std::thread w, s;
    {
        std::lock_guard<std::mutex> g(syncmutex);
        writestop = syncstop = true;
        writewake.notify_one();
        syncwake.notify_one();
        w = std::move(writer);
        s = std::move(syncer);
    }
    if (w.joinable())
        w.join();
    if (s.joinable())
        s.join();
}

expected<void> tblockstore::append(const uint8_t* src, uint32_t n) {
    while (n) {
        uint32_t room = tailroom() - taillen;
        if (room == 0) {
            if (expected<void> r = flushtail(); !r)
                return r;
            room = tailroom();
        }
        uint32_t k = std::min(room, n);
        std::memcpy(tail.get() + taillen, src, k);
        taillen += k;
        src += k;
        n -= k;
    }
    return {};
}

expected<void> tblockstore::newtempappend(const uint8_t* s, uint32_t n) {
    if (uint64_t(firstfree) + n > 0xFFFFFFFFull)
        return fail(_("too large for format 1.2: the converted catalog would be larger than 4 GiB"),
                    errkind::toolarge);
    firstfree += n;
    return append(s, n);
}

// The 1.2 block at o with its stored length; fails unless it was allocated.
static bool allocated(uint64_t o, uint64_t firstfree) {
    return o >= header12size && o + lengthsize <= firstfree;
}

// A stored length l at o fits the caller's cap and the allocated file.
expected<void> tblockstore::fits(uint32_t o, uint32_t l, uint32_t cap) {
    if (l > cap || uint64_t(o) + lengthsize + l > firstfree)
        return fail(i18n::fmt(_("a bad block of the new catalog at offset %1"), o),
                    errkind::internal, o);
    return {};
}

// The stored length of the allocated 1.2 block at o, checked against cap.
// Lengths never change once written, and the last ones read from the part
// already on disk are remembered: the rewrite that follows a read of such a
// block needs no read of its own.
expected<uint32_t> tblockstore::newlength(uint32_t o, uint32_t cap) {
    if (!allocated(o, firstfree))
        return fail(i18n::fmt(_("no block of the new catalog at offset %1"), o), errkind::internal,
                    o);
    uint32_t l = 0;
    const lenmemo& m = lengths[o % memoslots];
    if (m.off == o && o < tailstart) {
        l = m.len;
    } else {
        uint8_t len[lengthsize];
        if (expected<void> r = readnew(o, len, lengthsize); !r)
            return r.error();
        l = endian::ld32(len);
    }
    if (expected<void> r = fits(o, l, cap); !r)
        return r.error();
    return l;
}

expected<void> tblockstore::newtempgetslow(uint32_t o, uint8_t* s, uint32_t cap) {
    // On disk: the length and as much data as the caller can take, in one
    // read (where that much is there, and the caller's buffer is small).
    uint8_t raw[lengthsize + 64];
    const uint64_t want = uint64_t(lengthsize) + cap;
    if (o < tailstart && allocated(o, firstfree) && want <= sizeof raw && o + want <= firstfree) {
        if (expected<void> r = readnew(o, raw, uint32_t(want)); !r)
            return r;
        const uint32_t l = endian::ld32(raw);
        if (expected<void> r = fits(o, l, cap); !r)
            return r;
        lengths[o % memoslots] = {o, l};
        std::memcpy(s, raw + lengthsize, l);
        return {};
    }
    expected<uint32_t> l = newlength(o, cap);
    if (!l)
        return l.error();
    return readnew(uint64_t(o) + lengthsize, s, *l);
}

expected<void> tblockstore::newtempputslow(uint32_t o, const uint8_t* s, uint32_t cap) {
    expected<uint32_t> l = newlength(o, cap);
    if (!l)
        return l.error();
    return writenew(uint64_t(o) + lengthsize, s, *l);
}

expected<void> tblockstore::newtemplinkslow(uint32_t o, uint32_t at, uint32_t value) {
    const uint64_t off = uint64_t(o) + lengthsize + at;
    if (!allocated(o, firstfree) || off + 4 > firstfree)
        return fail(i18n::fmt(_("no block of the new catalog at offset %1"), o), errkind::internal,
                    o);
    if (off + 4 <= prevstart) {
        links.push_back({uint32_t(off), value});
        return {};
    }
    uint8_t b[4]; // in memory, or across the edge of the part in the file
    endian::st32(b, value);
    return writenew(off, b, sizeof b);
}

expected<uint32_t> tblockstore::newtempalcslow(uint8_t* s, uint32_t l, blockfill f) {
    if (uint64_t(firstfree) + lengthsize + l > 0xFFFFFFFFull)
        return fail(_("too large for format 1.2: the converted catalog would be larger than 4 GiB"),
                    errkind::toolarge);
    const uint32_t o = firstfree;
    firstfree += lengthsize + l;
    if (f == blockfill::zeros)
        std::memset(s, 0, l);
    if (taillen + lengthsize + l <= tailroom()) {
        uint8_t* p = tail.get() + taillen;
        endian::st32(p, l);
        std::memcpy(p + lengthsize, s, l);
        taillen += lengthsize + l;
        return o;
    }
    uint8_t len[lengthsize];
    endian::st32(len, l);
    if (expected<void> r = append(len, lengthsize); !r)
        return r.error();
    if (expected<void> r = append(s, l); !r)
        return r.error();
    return o;
}

} // namespace catalog
