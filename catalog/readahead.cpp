#include "catalog/readahead.h"

#include "catalog/endian.h"
#include "catalog/format.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <tuple>
#include <unistd.h>

namespace catalog {

namespace {

// Waiting for another thread: spin a while (work comes in microseconds),
// then give the processor away; a helper with nothing to do for long
// sleeps a little.
void backoff(unsigned& spins, bool patient) {
    ++spins;
    if (spins < 2048 || (!patient && spins < 4096)) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        return;
    }
    if (!patient || spins < 16384)
        std::this_thread::yield();
    else
        ::usleep(100);
}

} // namespace

treadahead::treadahead(int f, uint64_t s, uint32_t first, unsigned helpers, uint32_t poolsize)
    : fd(f), size(s), chunks(std::max<uint32_t>(poolsize, 16)), reserve(std::min(64u, chunks / 8)),
      pool(new segment[segments]), chunkpool(new chunk[chunks]), freedsegs(new int[segments]),
      freedchunks(new int[chunks]) {
    for (int i = int(segments) - 1; i >= 1; --i)
        freesegs.push_back(i);
    for (int i = int(chunks) - 1; i >= 1; --i)
        freechunks.push_back(i);
    // The first segment holds the whole walk until parts of it are handed on.
    segment& g = pool[0];
    g.cur = first;
    g.wchunk = g.rchunk = 0;
    chunkpool[0].next = -1;
    g.state = parked;
    g.key = uint64_t(1) << 62;
    g.parent = -1;
    g.last = 0;
    g.start = first;
    g.entered = true;
    ready.insert({g.key, 0});
    avail = 1;
    try {
        for (unsigned i = 0; i < helpers; ++i)
            threads.emplace_back([this] { helper(); });
    } catch (...) {
        // Not all of them could start: those that did stop again.
        stop = true;
        for (std::thread& t : threads)
            t.join();
        throw;
    }
}

treadahead::~treadahead() {
    stop = true;
    for (std::thread& t : threads)
        t.join();
}

// Reads the block at o: its length field and up to 104 data bytes. Returns
// how many bytes were read; 0 for an offset no block can have. (Straight
// to the system: a read that fails here is made again, and reported, by
// the walk.)
uint32_t treadahead::fetch(int h, uint64_t size, uint32_t o, uint8_t* raw) {
    if (o < header10size || uint64_t(o) + 4 > size)
        return 0;
    const uint32_t want = uint32_t(std::min<uint64_t>(blockbytes, size - o));
    uint32_t got = 0;
    while (got < want) {
        const ssize_t r = ::pread(h, raw + got, want - got, off_t(uint64_t(o) + got));
        if (r <= 0)
            break;
        got += uint32_t(r);
    }
    return got;
}

// Whether the first nodes of the walk lie scattered over the file, which is
// when reading ahead pays. In a file written in visiting order each one
// lies right after (or, written the other way round, right before) the one
// visited before it. (These reads only advise: one that fails only means
// no read-ahead.)
bool treadahead::scattered(int fd, uint64_t size, uint32_t first) {
    constexpr unsigned looks = 64;
    std::vector<uint32_t> todo;
    uint32_t o = first, prev = 0;
    unsigned steps = 0, near = 0;
    for (unsigned i = 0; i < looks && o; ++i) {
        uint8_t raw[blockbytes];
        if (fetch(fd, size, o, raw) != blockbytes)
            break;
        if (prev) {
            ++steps;
            near += (o > prev ? o - prev : prev - o) <= 4096;
        }
        prev = o;
        const uint32_t sister = endian::ld32(raw + 4 + 4), child = endian::ld32(raw + 4 + 12);
        if (child && sister)
            todo.push_back(sister);
        o = child ? child : sister;
        if (!o && !todo.empty()) {
            o = todo.back();
            todo.pop_back();
        }
    }
    return steps >= 8 && near * 4 < steps * 3;
}

void treadahead::put(segment& g, uint32_t off, uint32_t got, int32_t kind) {
    const uint64_t w = g.written.load(std::memory_order_relaxed);
    item& it = slot(g, w);
    it.off = off;
    it.got = got;
    it.kind = kind;
    g.written.store(w + 1, std::memory_order_release);
}

// Whether the part the walk reaches within the next nearsegs segments.
// Called under m.
bool treadahead::soon(int seg) const {
    unsigned r = 0;
    for (int k = walkat.load(std::memory_order_relaxed); k >= 0 && r <= nearsegs;
         k = pool[size_t(k)].next, ++r)
        if (k == seg)
            return true;
    return false;
}

// Whether segment seg may have another chunk: the last `reserve` chunks
// only for the walk itself, when it reads on in its own part (it gives each
// back as soon as it has read past it, so it can always go on); the parts
// the walk is in and comes back to while any others are left; others while
// chunks are plenty, and only near the walk when they run short. Called
// under m.
bool treadahead::mayextend(int seg, bool walk) const {
    const size_t f = freechunks.size();
    if (f == 0)
        return false;
    if (walk)
        return true;
    if (f <= reserve)
        return false;
    if (seg == walkat.load(std::memory_order_relaxed) || pool[size_t(seg)].entered.load())
        return true;
    return f >= chunks / 4 || soon(seg);
}

// Makes room for the next item of g, whose chunk is full, with a new chunk
// linked behind it (`walk`: the walk reads on in g itself). Called under m.
bool treadahead::room(segment& g, bool walk) {
    const int i = index(g);
    if (!mayextend(i, walk)) {
        // Near the walk, the farthest parts give their chunks up for it.
        if (i != walkat.load(std::memory_order_relaxed) && !soon(i))
            return false;
        evict(i);
        if (!mayextend(i, walk))
            return false;
    }
    const int k = freechunks.back();
    freechunks.pop_back();
    chunkpool[size_t(k)].next = -1;
    chunkpool[size_t(g.wchunk)].next = k;
    g.wchunk = k;
    g.wbase += chunkitems;
    return true;
}

// Gives the chunks of the parts farthest from the walk that nobody reads
// back to the pool, until an eighth of it is free: those parts are read
// again when the walk comes near. Only parts without parts of their own
// are taken, and never `keep`, which wants the room. Called under m.
void treadahead::evict(int keep) {
    const int at = walkat.load(std::memory_order_relaxed);
    for (int i = tail; i >= 0 && i != at && freechunks.size() < chunks / 8;
         i = pool[size_t(i)].prev) {
        segment& g = pool[size_t(i)];
        if (i == keep)
            continue;
        const int st = g.state.load(std::memory_order_relaxed);
        if ((st != parked && st != done) || g.last != i || chunkpool[size_t(g.rchunk)].next < 0)
            continue;
        // The walk may have gone over to it since it said where it is: it
        // says so on the segment first, and waits while a segment is being
        // given up; one of the two sees the other.
        g.state.store(evicting);
        if (g.entered.load()) {
            g.state.store(st);
            continue;
        }
        for (int c = chunkpool[size_t(g.rchunk)].next; c >= 0; c = chunkpool[size_t(c)].next)
            freechunks.push_back(c);
        chunkpool[size_t(g.rchunk)].next = -1;
        g.wchunk = g.rchunk;
        g.wbase = 0;
        g.written.store(0, std::memory_order_relaxed);
        g.cur = g.start;
        g.stack.clear();
        g.handed = -1;
        g.halt = false;
        if (st == parked && !g.starved)
            ready.erase({g.key, i});
        // Waiting for room, as far as the helpers are concerned.
        setstarved(g, true);
        g.evicted = true;
        g.state.store(parked);
    }
    avail.store(int(ready.size()), std::memory_order_relaxed);
}

// Marks g as waiting for room (or not), keeping the count that tells the
// walk to wake the helpers when it gives chunks back. Called under m.
void treadahead::setstarved(segment& g, bool on) {
    if (g.starved != on)
        starved.fetch_add(on ? 1 : -1, std::memory_order_relaxed);
    g.starved = on;
}

// Parks g, which its owner leaves: ready for any helper while its chunk has
// room, else waiting for room. Called under m.
void treadahead::park(segment& g) {
    g.state = parked;
    if (chunkfull(g))
        setstarved(g, true);
    else
        ready.insert({g.key, index(g)});
    avail.store(int(ready.size()), std::memory_order_relaxed);
}

// Whether the chunk that g writes into is full.
bool treadahead::chunkfull(const segment& g) const {
    return g.written.load(std::memory_order_relaxed) == g.wbase + chunkitems;
}

// One item more in g, which has room for it; false once the segment has
// ended. Only the segment's present owner calls it.
bool treadahead::step(segment& g, int h) {
    // The end is put out under m: from then on the walk may give the
    // segment back, or a helper give its chunks up, at any time.
    if (g.halt) {
        std::lock_guard<std::mutex> l(m);
        g.state = done;
        put(g, 0, 0, isstop);
        return false;
    }
    if (g.handed >= 0) {
        put(g, 0, 0, g.handed);
        g.handed = -1;
        return true;
    }
    if (g.cur == 0) {
        if (g.stack.empty()) {
            std::lock_guard<std::mutex> l(m);
            g.state = done;
            put(g, 0, 0, isend);
            return false;
        }
        g.cur = g.stack.back();
        g.stack.pop_back();
    }
    // The node goes straight into its place.
    const uint32_t o = g.cur;
    const uint64_t w = g.written.load(std::memory_order_relaxed);
    item& it = slot(g, w);
    it.off = o;
    it.kind = isnode;
    it.got = fetch(h, size, o, it.raw);
    const uint8_t* d = it.raw + 4;
    const bool whole = it.got == blockbytes && endian::ld32(it.raw) >= blockbytes - 4 &&
                       uint64_t(o) + 4 + endian::ld32(it.raw) <= size;
    const uint32_t sister = whole ? endian::ld32(d + 4) : 0;
    const uint32_t child = whole ? endian::ld32(d + 12) : 0;
    g.written.store(w + 1, std::memory_order_release);
    // On along the sibling chain, with the node's subtree handed to a
    // segment of its own (the walk goes over to it right after the node);
    // without one, down to the first child, keeping the next sibling for
    // later. A bad block ends this part (the walk reports it when it gets
    // there).
    g.cur = child ? child : sister;
    if (child && sister) {
        g.handed = handoff(g, child);
        if (g.handed >= 0) {
            g.cur = sister;
        } else if (g.stack.size() >= maxstack) {
            g.halt = true;
        } else {
            g.stack.push_back(sister);
        }
    }
    return true;
}

// A new segment for the part of the walk from o on, placed in the walk's
// order after all that g has handed on so far; -1 when none is to be had or
// the part is far from the walk.
int32_t treadahead::handoff(segment& g, uint32_t o) {
    std::lock_guard<std::mutex> l(m);
    reclaim();
    const int i = index(g);
    if (freesegs.empty() || freechunks.size() <= reserve ||
        (freechunks.size() < chunks / 4 && !soon(i)))
        return -1;
    const int k = freesegs.back();
    freesegs.pop_back();
    const int c = freechunks.back();
    freechunks.pop_back();
    chunkpool[size_t(c)].next = -1;
    segment& n = pool[size_t(k)];
    n.written.store(0, std::memory_order_relaxed);
    n.cur = o;
    n.halt = false;
    n.handed = -1;
    n.stack.clear();
    n.wchunk = n.rchunk = c;
    n.wbase = 0;
    n.taken = 0;
    n.seen = 0;
    n.rbase = 0;
    n.state = parked;
    n.starved = false;
    n.parent = i;
    n.last = k;
    n.start = o;
    n.evicted = false;
    n.entered.store(false, std::memory_order_relaxed);
    // At the end of g's part of the order; g and those of its forebears
    // whose parts ended at the same place end at k now.
    const int end = g.last;
    place(k, end);
    for (int a = i; a >= 0 && pool[size_t(a)].last == end; a = pool[size_t(a)].parent)
        pool[size_t(a)].last = k;
    ready.insert({n.key, k});
    avail.store(int(ready.size()), std::memory_order_relaxed);
    return k;
}

// Links segment k into the walk's order after segment a, with a key
// between theirs (the keys of all are spaced out again when there is no
// room between two). Called under m.
void treadahead::place(int k, int a) {
    segment& n = pool[size_t(k)];
    segment& p = pool[size_t(a)];
    auto gap = [&] {
        const uint64_t lo = p.key, hi = p.next >= 0 ? pool[size_t(p.next)].key : ~uint64_t(0);
        return std::pair<uint64_t, uint64_t>(lo, hi);
    };
    auto [lo, hi] = gap();
    if (hi - lo < 2) {
        size_t count = 0;
        for (int i = head; i >= 0; i = pool[size_t(i)].next)
            ++count;
        const uint64_t step = ~uint64_t(0) / (count + 2);
        uint64_t key = step;
        for (int i = head; i >= 0; i = pool[size_t(i)].next, key += step)
            pool[size_t(i)].key = key;
        std::set<std::pair<uint64_t, int>> rekeyed;
        for (const auto& r : ready)
            rekeyed.insert({pool[size_t(r.second)].key, r.second});
        ready.swap(rekeyed);
        std::tie(lo, hi) = gap();
    }
    n.key = lo + (hi - lo) / 2;
    n.prev = a;
    n.next = p.next;
    if (p.next >= 0)
        pool[size_t(p.next)].prev = k;
    else
        tail = k;
    p.next = k;
}

// Takes what the walk is done with back into the free lists. Called under m.
void treadahead::reclaim() {
    const uint64_t chunksupto = freedchunkw.load(std::memory_order_acquire);
    for (; freedchunkr < chunksupto; ++freedchunkr)
        freechunks.push_back(freedchunks[freedchunkr % chunks]);
    const uint64_t segsupto = freedsegw.load(std::memory_order_acquire);
    for (; freedsegr < segsupto; ++freedsegr) {
        const int k = freedsegs[freedsegr % segments];
        segment& g = pool[size_t(k)];
        // Its own part is done with; the parts of its forebears that ended
        // with it end before it now.
        for (int a = g.parent; a >= 0 && pool[size_t(a)].last == k; a = pool[size_t(a)].parent)
            pool[size_t(a)].last = g.prev;
        if (g.prev >= 0)
            pool[size_t(g.prev)].next = g.next;
        else
            head = g.next;
        if (g.next >= 0)
            pool[size_t(g.next)].prev = g.prev;
        else
            tail = g.prev;
        g.prev = g.next = -1;
        g.state = freeseg;
        freesegs.push_back(k);
    }
}

void treadahead::run(int s, int h) {
    segment& g = pool[size_t(s)];
    while (!stop.load(std::memory_order_relaxed)) {
        if (chunkfull(g)) {
            std::lock_guard<std::mutex> l(m);
            reclaim();
            if (!room(g, false)) {
                park(g);
                return;
            }
        }
        if (!step(g, h))
            return;
    }
}

// The work the walk needs first: the first parked segment, from the part
// the walk is in on (then the parts it comes back to), that may go on.
int treadahead::findwork(bool all) {
    std::lock_guard<std::mutex> l(m);
    reclaim();
    if (!ready.empty()) {
        // The first new part from where the walk is on; else the part it
        // comes back to first.
        auto it = ready.lower_bound({pool[size_t(walkat.load(std::memory_order_relaxed))].key, -1});
        if (it == ready.end())
            --it;
        const int i = it->second;
        ready.erase(it);
        avail.store(int(ready.size()), std::memory_order_relaxed);
        pool[size_t(i)].state = running;
        return i;
    }
    if (!all)
        return -1;
    // Parts that waited for chunks.
    const int at = walkat.load(std::memory_order_relaxed);
    for (int pass = 0; pass < 2; ++pass)
        for (int i = pass ? head : at; i >= 0 && !(pass && i == at); i = pool[size_t(i)].next) {
            segment& g = pool[size_t(i)];
            if (g.state.load(std::memory_order_relaxed) != parked || !g.starved)
                continue;
            // Given up: it has a chunk and may start again when it could
            // have more.
            if (g.evicted ? !mayextend(i, false) : !room(g, false))
                continue;
            g.evicted = false;
            setstarved(g, false);
            g.state = running;
            return i;
        }
    return -1;
}

void treadahead::helper() {
    // A file description of its own (threads that share one contend for it
    // on every read), without access-time updates where the owner allows
    // it (they too are shared by all readers).
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    int h = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (h < 0)
        h = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    const bool own = h >= 0;
    if (!own)
        h = fd;
    unsigned spins = 0;
    uint64_t seen = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        // New segments are counted; segments that waited for chunks are
        // looked for again whenever chunks come back.
        const uint64_t now = offers.load(std::memory_order_acquire);
        if (avail.load(std::memory_order_relaxed) == 0 && now == seen) {
            backoff(spins, true);
            continue;
        }
        const int s = findwork(now != seen);
        seen = now;
        if (s < 0)
            continue;
        spins = 0;
        run(s, h);
    }
    if (own)
        ::close(h);
}

// Gives a chunk that the walk has read out back to the helpers.
void treadahead::givechunk(int c) {
    const uint64_t w = freedchunkw.load(std::memory_order_relaxed);
    freedchunks[w % chunks] = c;
    freedchunkw.store(w + 1, std::memory_order_release);
    if (starved.load(std::memory_order_relaxed))
        offers.fetch_add(1, std::memory_order_release);
}

treadahead::answer treadahead::next(uint32_t o, uint8_t* raw, uint32_t& got) {
    unsigned spins = 0;
    while (!over) {
        segment& g = pool[size_t(cur)];
        const uint64_t t = g.taken;
        if (t == g.seen && t == (g.seen = g.written.load(std::memory_order_acquire))) {
            if (g.state.load(std::memory_order_relaxed) != parked) {
                backoff(spins, false);
                continue;
            }
            // Nobody reads on in the part the walk is in: read on ourselves
            // (unless a helper has done so in the meantime).
            bool mine = false, stuck = false;
            {
                std::lock_guard<std::mutex> l(m);
                if (g.state == parked && g.written.load(std::memory_order_relaxed) == t) {
                    reclaim();
                    if (chunkfull(g) && !room(g, true))
                        stuck = true; // every chunk holds what the walk needs later
                    else {
                        setstarved(g, false);
                        ready.erase({g.key, cur});
                        g.evicted = false;
                        g.state = running;
                        mine = true;
                    }
                }
            }
            if (stuck)
                break;
            if (mine && step(g, fd)) {
                std::lock_guard<std::mutex> l(m);
                park(g);
            }
            continue;
        }
        if (t == g.rbase + chunkitems) {
            // On into the next chunk; the one read out goes back.
            const int nx = chunkpool[size_t(g.rchunk)].next;
            givechunk(g.rchunk);
            g.rchunk = nx;
            g.rbase = t;
        }
        const item& it = chunkpool[size_t(g.rchunk)].items[t % chunkitems];
        // The next nodes are most likely there already: have them brought
        // near while this one is handled.
        for (uint64_t a = t + 1; a <= t + 3 && a < g.seen && a < g.rbase + chunkitems; ++a) {
            const char* q = reinterpret_cast<const char*>(&it + (a - t));
            __builtin_prefetch(q);
            __builtin_prefetch(q + 64);
        }
        const int32_t kind = it.kind;
        if (kind == isnode) {
            if (it.off != o)
                return answer::other;
            got = it.got;
            std::memcpy(raw, it.raw, got);
            g.taken = t + 1;
            return answer::node;
        }
        if (kind == isstop)
            break;
        g.taken = t + 1;
        if (kind != isend) {
            back.push_back(cur);
            cur = kind;
            walkat.store(cur, std::memory_order_relaxed);
            segment& n = pool[size_t(cur)];
            n.entered.store(true);
            while (n.state.load() == evicting)
                backoff(spins, false);
            continue;
        }
        // The segment and its last chunk go back.
        givechunk(g.rchunk);
        const uint64_t w = freedsegw.load(std::memory_order_relaxed);
        freedsegs[w % segments] = cur;
        freedsegw.store(w + 1, std::memory_order_release);
        if (back.empty())
            break;
        cur = back.back();
        back.pop_back();
        walkat.store(cur, std::memory_order_relaxed);
    }
    over = true;
    return answer::ended;
}

} // namespace catalog
