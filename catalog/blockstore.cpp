#include "catalog/blockstore.h"

#include "catalog/endian.h"
#include "catalog/format.h"
#include "catalog/readahead.h"
#include "platform/files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

namespace catalog {

tblockstore::tblockstore()
    : win(new uint8_t[oldwindow]), cache(new slot[cacheslots]), tail(new uint8_t[newbuffer]) {
    for (uint32_t i = 0; i < cacheslots; ++i)
        cache[i].off = 0;
}

tblockstore::~tblockstore() {
    stopsync();
}

void tblockstore::begin(int oldhandle, uint64_t size, int newhandle, uint32_t first) {
    stopsync();
    oldfi = oldhandle;
    fi = newhandle;
    oldsize = size;
    winstart = 0;
    winlen = 0;
    lastmiss = 0;
    wentback = false;
    aheadnodes = 0;
    for (uint32_t i = 0; i < cacheslots; ++i)
        cache[i].off = 0;
    tailstart = firstfree;
    taillen = 0;
    why.clear();
    baddata = false;
    startreadahead(first);
}

bool tblockstore::fail(std::string reason, bool data) {
    if (why.empty()) {
        why = std::move(reason);
        baddata = data;
    }
    return false;
}

bool tblockstore::oldtempget(uint32_t o, uint8_t* s) {
    // Fast path: the whole block head is in the window (while the nodes are
    // read ahead, the walk's visits come from there, in order).
    if (!ahead && o >= winstart && uint64_t(o) + 4 + oldnode <= winstart + winlen &&
        o >= header10size) {
        const uint8_t* p = win.get() + (o - winstart);
        const uint32_t l = endian::ld32(p);
        if (l >= oldnode && uint64_t(o) + 4 + l <= oldsize) {
            std::memcpy(s, p + 4, oldnode);
            remember(o, l, s);
            return true;
        }
    }
    return oldslow(o, s);
}

// Nodes with children are the ones a climb comes back to: keep them at hand.
void tblockstore::remember(uint32_t o, uint32_t l, const uint8_t* s) {
    if (endian::ld32(s + 12) == 0)
        return;
    slot& c = cache[(o / 4) % cacheslots];
    c.off = o;
    c.len = l;
    std::memcpy(c.data, s, oldnode);
}

bool tblockstore::oldslow(uint32_t o, uint8_t* s) {
    auto at = [o] { return std::to_string(o); };
    if (o < header10size)
        return fail("a link points inside the header (offset " + at() + ")", true);
    if (uint64_t(o) + 4 > oldsize)
        return fail("a link points past the end of the file (offset " + at() + ")", true);

    slot& c = cache[(o / 4) % cacheslots];
    if (c.off == o) {
        std::memcpy(s, c.data, oldnode);
        return true;
    }
    uint8_t raw[4 + oldnode];
    const uint64_t want = std::min<uint64_t>(sizeof raw, oldsize - o);
    if (ahead) {
        uint32_t got = 0;
        switch (ahead->next(o, raw, got)) {
        case treadahead::answer::node:
            // A read that failed there is made again here, and reported.
            if (got == want) {
                ++aheadnodes;
                return oldblock(o, raw, got, s);
            }
            break;
        case treadahead::answer::other:
            break;
        case treadahead::answer::ended:
            ahead.reset();
            break;
        }
    }
    if (o < winstart || o + want > winstart + winlen) {
        // Moving forward or backward through the file: slide the window
        // along, so that the block is at its start or at its end. Jumping
        // about: read just the block.
        // (Backward only from the second step that way: a climb to a node
        // read long ago is a single step back.)
        const bool forward = o >= lastmiss && o - lastmiss <= oldwindow;
        const bool back = o < lastmiss && lastmiss - o <= oldwindow;
        const bool backward = back && wentback;
        wentback = back;
        if (forward || backward) {
            winstart = forward ? o : o + want > oldwindow ? o + want - oldwindow : 0;
            winlen = 0;
            files::result r = files::readat(oldfi, win.get(), oldwindow, winstart);
            if (!r.ok())
                return fail("cannot read the catalog at offset " + at() + ": " +
                                files::errtext(r.err),
                            false);
            winlen = uint32_t(r.value);
        }
        lastmiss = o;
    }
    if (o >= winstart && o + want <= winstart + winlen) {
        std::memcpy(raw, win.get() + (o - winstart), want);
        return oldblock(o, raw, uint32_t(want), s);
    }
    files::result r = files::readat(oldfi, raw, want, o);
    if (!r.ok())
        return fail("cannot read the catalog at offset " + at() + ": " + files::errtext(r.err),
                    false);
    return oldblock(o, raw, uint32_t(r.value), s);
}

// Checks the `got` bytes read at o (length field and node data) and gives
// the node's first 104 data bytes.
bool tblockstore::oldblock(uint32_t o, const uint8_t* raw, uint32_t got, uint8_t* s) {
    auto at = [o] { return std::to_string(o); };
    if (got < 4)
        return fail("the file ends inside the block at offset " + at(), true);
    const uint32_t l = endian::ld32(raw);
    if (l < oldnode)
        return fail("the node block at offset " + at() + " is shorter than 104 bytes (" +
                        std::to_string(l) + ")",
                    true);
    if (uint64_t(o) + 4 + l > oldsize || got < 4 + oldnode)
        return fail("the node block at offset " + at() + " runs past the end of the file", true);
    std::memcpy(s, raw + 4, oldnode);
    remember(o, l, s);
    return true;
}

void tblockstore::startreadahead(uint32_t first) {
    int mode = readaheadmode;
    unsigned threads = readaheadthreads;
    if (const char* e = std::getenv("QX_READAHEAD")) {
        const std::string v = e;
        mode = v == "off" ? -1 : 1;
        if (v != "on" && v != "off")
            threads = unsigned(std::strtoul(e, nullptr, 10));
    }
    if (threads == 0)
        threads = std::min(maxhelpers, std::max(2u, std::thread::hardware_concurrency()) - 2);
    if (mode < 0 || !first || threads == 0)
        return;
    if (mode == 0 && (oldsize < readaheadsize || !treadahead::scattered(oldfi, oldsize, first)))
        return;
    try {
        ahead = std::make_unique<treadahead>(oldfi, oldsize, first, std::min(threads, maxhelpers),
                                             readaheadchunks ? readaheadchunks
                                                             : treadahead::poolchunks);
    } catch (const std::exception&) {
        // No threads or memory to be had: the walk reads on its own.
        ahead.reset();
    }
}

bool tblockstore::readnew(uint64_t off, uint8_t* dst, uint32_t n) {
    if (off < tailstart) {
        uint32_t disk = uint32_t(std::min<uint64_t>(n, tailstart - off));
        files::result r = files::readat(fi, dst, disk, off);
        if (!r.ok() || r.value != disk)
            return fail("cannot read back the new catalog at offset " + std::to_string(off) + ": " +
                            (r.ok() ? "it is shorter than written" : files::errtext(r.err)),
                        false);
        off += disk;
        dst += disk;
        n -= disk;
    }
    if (n)
        std::memcpy(dst, tail.get() + (off - tailstart), n);
    return true;
}

bool tblockstore::writenew(uint64_t off, const uint8_t* src, uint32_t n) {
    if (off < tailstart) {
        uint32_t disk = uint32_t(std::min<uint64_t>(n, tailstart - off));
        files::result r = files::writeat(fi, src, disk, off);
        if (!r.ok())
            return fail("cannot write the new catalog: " + files::errtext(r.err), false);
        off += disk;
        src += disk;
        n -= disk;
    }
    if (n)
        std::memcpy(tail.get() + (off - tailstart), src, n);
    return true;
}

bool tblockstore::flushtail() {
    if (taillen == 0)
        return true;
    files::result r = files::writeat(fi, tail.get(), taillen, tailstart);
    if (!r.ok())
        return fail("cannot write the new catalog: " + files::errtext(r.err), false);
    tailstart += taillen;
    taillen = 0;
    requestsync();
    return true;
}

bool tblockstore::flush() {
    const bool ok = flushtail();
    stopsync();
    if (ok && syncerr)
        return fail("cannot write the new catalog: " + files::errtext(syncerr), false);
    return ok;
}

void tblockstore::requestsync() {
    std::lock_guard<std::mutex> g(syncmutex);
    ++syncwanted;
    if (!syncer.joinable()) {
        syncstop = false;
        syncdone = 0;
        syncwanted = 1;
        syncerr = 0;
        try {
            syncer = std::thread([this] { syncloop(); });
        } catch (const std::system_error&) {
            // No thread to be had: the final flush does all the work.
            return;
        }
    }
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
        const int err = files::syncdata(h);
        g.lock();
        if (err && !syncerr)
            syncerr = err;
        syncdone = upto;
    }
}

void tblockstore::stopsync() {
    ahead.reset();
    {
        std::lock_guard<std::mutex> g(syncmutex);
        if (!syncer.joinable())
            return;
        syncstop = true;
        syncwake.notify_one();
    }
    syncer.join();
}

bool tblockstore::append(const uint8_t* src, uint32_t n) {
    while (n) {
        uint32_t room = newbuffer - taillen;
        if (room == 0) {
            if (!flushtail())
                return false;
            room = newbuffer;
        }
        uint32_t k = std::min(room, n);
        std::memcpy(tail.get() + taillen, src, k);
        taillen += k;
        src += k;
        n -= k;
    }
    return true;
}

// The 1.2 block at o with its stored length; fails unless it was allocated.
static bool allocated(uint64_t o, uint64_t firstfree) {
    return o >= header12size && o + 4 <= firstfree;
}

// The stored length of the allocated 1.2 block at o, checked against cap.
bool tblockstore::newlength(uint32_t o, uint32_t cap, uint32_t& l) {
    if (!allocated(o, firstfree))
        return fail("internal error: no block at offset " + std::to_string(o), false);
    uint8_t len[4];
    if (!readnew(o, len, 4))
        return false;
    l = endian::ld32(len);
    if (l > cap || uint64_t(o) + 4 + l > firstfree)
        return fail("internal error: bad block at offset " + std::to_string(o), false);
    return true;
}

bool tblockstore::newtempget(uint32_t o, uint8_t* s, uint32_t cap) {
    uint32_t l = 0;
    return newlength(o, cap, l) && readnew(uint64_t(o) + 4, s, l);
}

bool tblockstore::newtempput(uint32_t o, const uint8_t* s, uint32_t cap) {
    uint32_t l = 0;
    return newlength(o, cap, l) && writenew(uint64_t(o) + 4, s, l);
}

bool tblockstore::newtempalc(uint32_t& o, uint8_t* s, uint32_t l, char cl) {
    if (uint64_t(firstfree) + 4 + l > 0xFFFFFFFFull)
        return fail("too large for format 1.2: the converted catalog would be larger than 4 GiB",
                    false);
    o = firstfree;
    firstfree += 4 + l;
    if (cl)
        std::memset(s, 0, l);
    if (taillen + 4 + l <= newbuffer) {
        uint8_t* p = tail.get() + taillen;
        endian::st32(p, l);
        std::memcpy(p + 4, s, l);
        taillen += 4 + l;
        return true;
    }
    uint8_t len[4];
    endian::st32(len, l);
    return append(len, 4) && append(s, l);
}

} // namespace catalog
