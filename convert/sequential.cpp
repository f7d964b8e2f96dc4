#include "convert/sequential.h"

#include "catalog/endian.h"
#include "catalog/format.h"
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace convert {

using catalog::dstruct10;
using catalog::dstruct12;
using catalog::expected;
using catalog::header10size;
using catalog::header12size;
using catalog::lengthsize;

namespace {

constexpr uint32_t record = lengthsize + dstruct10::size_; // 108 bytes in the file
// A node's 1.2 blocks: the node (36 bytes) and its name with its zero.
constexpr uint32_t nodeblock = lengthsize + dstruct12::size_;
constexpr uint32_t newbytes(uint32_t namelen) {
    return nodeblock + lengthsize + namelen + 1;
}

// What the passes keep of a record: its links as record numbers plus one
// (0: none, bad: a link to no record's start), and in parentlen the parent
// link (its low 25 bits, pbad when bad) with the name's length above it
// (noname: no zero in its 80 bytes). The ranking pass sets newoff, the
// offset of its 1.2 node, and puts the offset of its sister's in place of
// the sister link once the tour is past it: the gathering then finds in
// one entry all that a node needs.
struct alignas(16) tentry {
    uint32_t child, sister, parentlen, newoff;
};
constexpr uint32_t bad = 0xFFFFFFFFu;
constexpr uint32_t pmask = (1u << 25) - 1, pbad = pmask;
constexpr uint32_t noname = 127;
constexpr uint32_t parentof(const tentry& e) {
    return e.parentlen & pmask;
}
constexpr uint32_t namelenof(const tentry& e) {
    return e.parentlen >> 25;
}

// The tour is cut at every splitevery-th record's visit.
constexpr uint32_t splitevery = 32;
constexpr uint32_t lanes = 64;
// Threads that scan the records (this one among them).
constexpr unsigned scanthreads = 4;
// Steps of a pass between two looks at the stop flag.
constexpr uint32_t stopsteps = 4096;
// Nodes gathered into one piece of the 1.2 file.
constexpr uint32_t batch = 2048;
constexpr uint32_t ahead = 64; // nodes between asking for a record and gathering it
// Levels of the path kept while gathering; deeper, the parent links are climbed.
constexpr uint32_t pathlevels = 1u << 16;

// A segment of the tour: from the visit of its splitter record (or of the
// first node) to the visit of the next splitter (next, its segment) or the
// end of the tour (lastseg); badseg when it met damage or doubt.
struct tseg {
    uint32_t next, exp;  // exp: the parent link that the next segment's first node must have
    uint32_t headparent; // the parent link of its first node
    uint32_t downs;      // nodes visited in it; then its first node's rank
    uint64_t bytes;      // their 1.2 bytes; then the 1.2 bytes before it
};
constexpr uint32_t lastseg = 0xFFFFFFFFu, badseg = 0xFFFFFFFEu;

uint32_t linkof(uint32_t o, uint32_t records) {
    if (o == 0)
        return 0;
    if (o < header10size)
        return bad;
    const uint32_t d = o - header10size, r = d / record;
    return r * record == d && r < records ? r + 1 : bad;
}

struct tscan {
    const uint8_t* map;
    uint32_t records, from, to;
    tentry* entries;
    bool bad;
};

void scan(void* arg) {
    tscan& c = *static_cast<tscan*>(arg);
    const uint8_t* p = c.map + header10size + uint64_t(c.from) * record;
    for (uint32_t r = c.from; r < c.to; ++r, p += record) {
        if (endian::ld32(p) != dstruct10::size_) {
            c.bad = true;
            return;
        }
        const uint8_t* d = p + lengthsize;
        const uint32_t parent = linkof(endian::ld32(d + dstruct10::parentat), c.records);
        const uint32_t l = dstruct10::lengthof(d + dstruct10::nameat);
        const uint32_t len = l < dstruct10::namesize ? l : noname;
        c.entries[r] = {linkof(endian::ld32(d + dstruct10::childat), c.records),
                        linkof(endian::ld32(d + dstruct10::sisterat), c.records),
                        (parent == bad ? pbad : parent) | (len << 25), 0};
    }
}

// A lane of a pass over the tour: where it is (the visit of rec, or the
// return to it when up), the parent link the next visit must find, and
// what it counted in its segment.
struct tlane {
    uint32_t rec = 0, seg = 0, exp = 0, downs = 0;
    uint64_t bytes = 0, steps = 0;
    bool up = false, live = false;
};

// Walks the segments that start(j) names for j from 0 to count (lastseg:
// none), `lanes` at a time. At every node's visit down(lane, rec, namelen);
// on the way from a node to its sister sister(lane, its entry); at a
// segment's end end(lane, next, exp). Gives false when the steps
// exceed the budget, or a failure of the store (stop).
template <class startfn, class downfn, class sisterfn, class endfn>
expected<bool> tour(catalog::tblockstore& store, tentry* entries, uint32_t count, uint64_t budget,
                    uint64_t seglimit, startfn&& start, downfn&& down, sisterfn&& sister,
                    endfn&& end, int64_t& reported, uint32_t weight) {
    tlane lane[lanes];
    uint32_t nextjob = 0;
    uint64_t steps = 0, sincestop = 0;
    auto refill = [&](tlane& l) {
        while (nextjob < count) {
            const uint32_t j = nextjob++;
            const uint32_t rec = start(j);
            if (rec == lastseg)
                continue;
            l = tlane{};
            l.rec = rec;
            l.seg = j;
            l.live = true;
            __builtin_prefetch(&entries[rec]);
            return;
        }
        l.live = false;
    };
    uint32_t live = 0;
    for (tlane& l : lane) {
        refill(l);
        live += l.live;
    }
    while (live) {
        for (tlane& l : lane) {
            if (!l.live)
                continue;
            const tentry e = entries[l.rec];
            const uint32_t pp = parentof(e);
            bool ok = true;
            uint32_t nrec = 0, nexp = 0;
            bool nup = false, over = false;
            if (!l.up) {
                const uint32_t len = namelenof(e);
                if ((l.steps != 0 && pp != l.exp) || len >= dstruct10::namesize)
                    ok = false;
                down(l, l.rec, len);
                if (e.child) {
                    if (e.child == bad)
                        ok = false;
                    nrec = e.child - 1;
                    nexp = l.rec + 1;
                } else {
                    l.up = true;
                }
            }
            if (ok && l.up) {
                if (e.sister) {
                    if (e.sister == bad)
                        ok = false;
                    nrec = e.sister - 1;
                    nexp = pp;
                    sister(l, entries[l.rec]);
                } else if (pp != 0) {
                    if (pp == pbad)
                        ok = false;
                    nrec = pp - 1;
                    nup = true;
                } else {
                    over = true;
                }
            }
            ++steps;
            if (++l.steps > seglimit)
                ok = false;
            if (!ok || over || (!nup && nrec % splitevery == 0)) {
                end(l, !ok ? badseg : over ? lastseg : nrec / splitevery, nexp);
                refill(l);
                live -= !l.live;
                continue;
            }
            l.rec = nrec;
            l.up = nup;
            l.exp = nexp;
            __builtin_prefetch(&entries[nrec]);
        }
        if (steps > budget)
            return false;
        if (steps - sincestop >= stopsteps) {
            const int64_t d = int64_t((steps - sincestop) / weight);
            sincestop = steps;
            reported += d;
            if (expected<void> r = store.progress(d); !r)
                return r.error();
        }
    }
    return true;
}

// The gathering of the 1.2 blocks of nodes [i, to) in pre-order into out.
struct tgather {
    const uint8_t* map;
    const tentry* entries;
    const uint32_t* order;
    uint32_t n, i, to;
    uint8_t* out;
    uint32_t outlen;
    uint32_t pos;           // the 1.2 offset of node i
    uint32_t prev, prevoff; // the node before i, and its 1.2 offset
    struct level {
        uint32_t rec, parent, newoff;
    };
    level* path;
    uint64_t top;
    uint32_t depth; // levels in path
    bool bad;
};

// One loop over every record, kept whole on purpose: its prefetch distance,
// the path it replays and the blocks it appends share their state from one
// record to the next, and this is the pass that the time of a scattered
// catalog goes into.
void gather(void* arg) {
    tgather& g = *static_cast<tgather*>(arg);
    uint8_t* out = g.out;
    const uint32_t* order = g.order;
    const tentry* entries = g.entries;
    auto push = [&](uint32_t rec, uint32_t parent, uint32_t newoff) {
        g.path[g.top++ % pathlevels] = {rec, parent, newoff};
        if (g.depth < pathlevels)
            ++g.depth;
    };
    for (uint32_t i = g.i; i < g.to; ++i) {
        if (i + ahead < g.n) {
            const uint32_t r = order[i + ahead];
            __builtin_prefetch(&entries[r]);
            const uint8_t* p = g.map + header10size + uint64_t(r) * record + lengthsize;
            __builtin_prefetch(p + dstruct10::levelat);
            __builtin_prefetch(p + dstruct10::levelat + 64);
            __builtin_prefetch(p + dstruct10::size_ - 1);
        }
        const uint32_t v = order[i];
        const tentry e = entries[v];
        const uint32_t len = namelenof(e), pp = parentof(e);
        const uint32_t o = g.pos;
        if (e.newoff != o || len >= dstruct10::namesize) {
            g.bad = true;
            return;
        }
        // The brother: the node on the path at v's level (whose parent is
        // v's), unless v is the first child of the node before it.
        uint32_t brother = 0, parentoff = 0;
        if (i > 0 && pp == g.prev + 1) {
            parentoff = g.prevoff;
        } else if (i > 0) {
            // Up the path to the node at v's level.
            uint32_t t = g.prev, tp = 0, toff = g.prevoff;
            if (g.depth) {
                --g.depth;
                tp = g.path[--g.top % pathlevels].parent;
            } else {
                tp = parentof(entries[t]);
            }
            while (tp != pp) {
                if (tp == 0 || tp == pbad) {
                    g.bad = true;
                    return;
                }
                t = tp - 1;
                if (g.depth) {
                    --g.depth;
                    const tgather::level& l = g.path[--g.top % pathlevels];
                    tp = l.parent;
                    toff = l.newoff;
                } else {
                    tp = parentof(entries[t]);
                    toff = entries[t].newoff;
                }
            }
            brother = toff;
            const tgather::level& above = g.path[(g.top - 1) % pathlevels];
            if (pp == 0)
                parentoff = 0;
            else if (g.depth && above.rec == pp - 1)
                parentoff = above.newoff;
            else
                parentoff = entries[pp - 1].newoff;
        }
        push(v, pp, o);
        const uint8_t* d = g.map + header10size + uint64_t(v) * record + lengthsize;
        uint8_t* b = out + g.outlen;
        endian::st32(b, dstruct12::size_);
        uint8_t* n12 = b + lengthsize;
        n12[dstruct12::attribat] = d[dstruct10::attribat];
        endian::st32(n12 + dstruct12::brotherat, brother);
        endian::st32(n12 + dstruct12::childat, e.child ? o + newbytes(len) : 0);
        endian::st32(n12 + dstruct12::labelptrat, 0);
        std::memcpy(n12 + dstruct12::levelat, d + dstruct10::levelat, 2);
        n12[dstruct12::openat] = d[dstruct10::openat];
        endian::st32(n12 + dstruct12::nameptrat, o + nodeblock);
        endian::st32(n12 + dstruct12::sisterat, e.sister);
        std::memcpy(n12 + dstruct12::sizeat, d + dstruct10::sizeat, 4);
        endian::st32(n12 + dstruct12::parentat, parentoff);
        endian::st32(b + nodeblock, len + 1);
        // All 80 bytes in one move: the buffer has room past its end.
        std::memcpy(b + nodeblock + lengthsize, d + dstruct10::nameat, dstruct10::namesize);
        b[nodeblock + lengthsize + len] = 0;
        g.outlen += newbytes(len);
        g.pos = o + newbytes(len);
        g.prev = v;
        g.prevoff = o;
    }
}

// The scan of every record, in pieces of the mapping, by this thread and
// a few others at once (each piece under a guard of its own, read only once
// the gate lets it). This thread says the progress, a quarter of the
// records, and looks at the stop flag between its pieces. False: a piece
// was not a dense array of node blocks, or faulted.
expected<bool> scanall(catalog::tblockstore& store, const uint8_t* map, uint64_t oldsize,
                       uint32_t records, tentry* entries, int64_t& reported) {
    constexpr uint32_t per = catalog::tblockstore::stopevery;
    const uint32_t pieces = (records + per - 1) / per;
    std::atomic<uint32_t> next{0}, done{0};
    std::atomic<bool> over{false}, refused{false};
    // One piece; false once the scan is to end.
    auto piece = [&](uint32_t i) {
        tscan c{map, records, i * per, std::min(records, i * per + per), entries, false};
        store.awaitreadshared(header10size + uint64_t(c.to) * record);
        if (!files::mapguarded(map, size_t(oldsize), scan, &c) || c.bad) {
            refused = true;
            over = true;
            return false;
        }
        done.fetch_add(c.to - c.from, std::memory_order_relaxed);
        return true;
    };
    auto take = [&](uint32_t& i) {
        i = next.fetch_add(1, std::memory_order_relaxed);
        return i < pieces && !over.load(std::memory_order_relaxed);
    };
    auto work = [&] {
        uint32_t i = 0;
        while (take(i) && piece(i))
            continue;
    };
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    const uint32_t threads = std::min({scanthreads, cpus, pieces / 8 + 1});
    std::vector<std::thread> others;
    try {
        for (uint32_t k = 1; k < threads; ++k)
            others.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers, or none.
    }
    struct tjoin {
        std::vector<std::thread>& ts;
        std::atomic<bool>& over;
        ~tjoin() {
            over = true;
            for (std::thread& t : ts)
                t.join();
        }
    } joined{others, over};
    int64_t said = 0;
    for (uint32_t i = 0; take(i) && piece(i);) {
        const int64_t d = int64_t(done.load(std::memory_order_relaxed) / 4) - said;
        said += d;
        reported += d;
        if (expected<void> r = store.progress(d); !r)
            return r.error();
    }
    over = true;
    for (std::thread& t : others)
        t.join();
    others.clear();
    if (refused)
        return false;
    const int64_t d = int64_t(records / 4) - said;
    reported += d;
    if (expected<void> r = store.progress(d); !r)
        return r.error();
    return true;
}

template <class T> std::unique_ptr<T[]> take(uint64_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[size_t(n)]);
}

// The arrays that the passes reach in no order: on large pages where the
// system has them (aligned to one, so that all of it can be).
constexpr size_t largepage = size_t(2) << 20;
struct tfree {
    void operator()(void* p) const { ::operator delete[](p, std::align_val_t(largepage)); }
};
template <class T> using tlarge = std::unique_ptr<T[], tfree>;
template <class T> tlarge<T> takelarge(uint64_t n) {
    const size_t bytes = size_t(n) * sizeof(T);
    void* p = ::operator new[](bytes, std::align_val_t(largepage), std::nothrow);
    if (p)
        files::largepages(p, bytes);
    return tlarge<T>(static_cast<T*>(p));
}

// The gathering's buffer: a batch of the longest nodes, and room for the
// last name's whole 80 bytes.
constexpr uint64_t outsize = uint64_t(batch) * newbytes(79) + dstruct10::namesize;

bool walkonly() {
#ifdef QX_TEST_HOOKS
    // For the benchmark and the tests of the test build: the walk alone.
    const char* v = std::getenv("QX_WALKONLY");
    return v && *v && *v != '0';
#else
    return false;
#endif
}

} // namespace

uint64_t sequentialmemory(uint64_t records) {
    const uint64_t segs = records / splitevery + 2;
    return records * (sizeof(tentry) + 4) + segs * (sizeof(tseg) + 4) +
           pathlevels * sizeof(tgather::level) + outsize + 2 * largepage;
}

uint64_t sequentialcap(uint64_t records) {
    const uint64_t free = files::memoryfree();
    return std::min({records * 24 + (uint64_t(8) << 20), uint64_t(512) << 20, free / 4});
}

expected<bool> sequential(catalog::tblockstore& store, uint32_t oldfirst, uint64_t oldsize,
                          uint32_t& first, uint64_t* nodes) {
    const uint8_t* map = store.oldmap();
    if (walkonly() || !map || oldfirst == 0 || oldsize < header10size + record ||
        (oldsize - header10size) % record != 0)
        return false;
    const uint64_t many = (oldsize - header10size) / record;
    if (many >= pmask - 1 || sequentialmemory(many) > sequentialcap(many))
        return false;
    const uint32_t records = uint32_t(many);
    const uint32_t head = linkof(oldfirst, records);
    if (head == 0 || head == bad)
        return false;
    const uint32_t firstrec = head - 1;
    const uint32_t splits = (records + splitevery - 1) / splitevery;
    const uint32_t segcount = splits + 1; // the last: from the first node, when not a splitter
    const uint32_t headseg = firstrec % splitevery == 0 ? firstrec / splitevery : splits;

    tlarge<tentry> entries = takelarge<tentry>(records);
    tlarge<uint32_t> order = takelarge<uint32_t>(records);
    std::unique_ptr<tseg[]> segs = take<tseg>(segcount);
    std::unique_ptr<uint32_t[]> chain = take<uint32_t>(segcount);
    std::unique_ptr<tgather::level[]> path = take<tgather::level>(pathlevels);
    std::unique_ptr<uint8_t[]> out = take<uint8_t>(outsize);
    if (!entries || !order || !segs || !chain || !path || !out)
        return false;

    // Progress: the scan counts a quarter of the records, each pass over
    // the tour an eighth, the gathering half; a fallback takes it back.
    int64_t reported = 0;
    auto giveup = [&]() -> expected<bool> {
        if (expected<void> r = store.progress(-reported); !r)
            return r.error();
        return false;
    };

    // 1. The scan, in pieces of the mapping.
    if (expected<bool> scanned = scanall(store, map, oldsize, records, entries.get(), reported);
        !scanned || !*scanned)
        return !scanned ? expected<bool>(scanned.error()) : giveup();
    // 2. The tour: every segment counted, the segments chained from the
    // first node's, then walked again to rank the nodes.
    const uint64_t seglimit = 2 * uint64_t(records) + 2;
    expected<bool> toured = tour(
        store, entries.get(), segcount, 4 * uint64_t(records) + 64, seglimit,
        [&](uint32_t j) -> uint32_t {
            if (j < splits)
                return j * splitevery;
            return headseg == splits ? firstrec : lastseg;
        },
        [&](tlane& l, uint32_t rec, uint32_t len) {
            if (l.steps == 0)
                segs[l.seg].headparent = parentof(entries[rec]);
            ++l.downs;
            l.bytes += newbytes(len);
        },
        [&](tlane&, tentry&) {},
        [&](tlane& l, uint32_t next, uint32_t exp) {
            segs[l.seg] = {next, exp, segs[l.seg].headparent, l.downs, l.bytes};
        },
        reported, 16);
    if (!toured)
        return toured.error();
    if (!*toured)
        return giveup();

    uint32_t chained = 0;
    uint64_t rank = 0, bytes = 0;
    if (segs[headseg].headparent != 0)
        return giveup();
    for (uint32_t s = headseg;;) {
        if (chained == segcount)
            return giveup(); // the tour comes back: a loop
        tseg& g = segs[s];
        if (g.next == badseg)
            return giveup();
        chain[chained++] = s;
        const uint32_t downs = g.downs;
        const uint64_t b = g.bytes;
        g.downs = uint32_t(rank);
        g.bytes = bytes;
        rank += downs;
        bytes += b;
        if (rank > records || header12size + bytes > 0xFFFFFFFFull)
            return giveup();
        if (g.next == lastseg)
            break;
        if (segs[g.next].headparent != g.exp)
            return giveup();
        s = g.next;
    }
    const uint32_t n = uint32_t(rank);

    toured = tour(
        store, entries.get(), chained, 2 * uint64_t(records) + 64, seglimit,
        [&](uint32_t j) -> uint32_t {
            const uint32_t s = chain[j];
            return s < splits ? s * splitevery : firstrec;
        },
        [&](tlane& l, uint32_t rec, uint32_t len) {
            const tseg& g = segs[chain[l.seg]];
            order[g.downs + l.downs] = rec;
            entries[rec].newoff = uint32_t(header12size + g.bytes + l.bytes);
            ++l.downs;
            l.bytes += newbytes(len);
        },
        [&](tlane& l, tentry& e) {
            // The tour is past the node's subtree: its sister's node comes next.
            e.sister = uint32_t(header12size + segs[chain[l.seg]].bytes + l.bytes);
        },
        [&](tlane&, uint32_t, uint32_t) {}, reported, 16);
    if (!toured)
        return toured.error();
    if (!*toured)
        return giveup();

    // 3. The gathering, a piece at a time (the scan has been let read all
    // of the file already).
    tgather g{map, entries.get(), order.get(), n, 0,    0, out.get(), 0, header12size, 0,
              0,   path.get(),    0,           0, false};
    for (uint32_t i = 0; i < n; i += batch) {
        g.i = i;
        g.to = std::min(n, i + batch);
        g.outlen = 0;
        if (!files::mapguarded(map, size_t(oldsize), gather, &g) || g.bad)
            return giveup();
        if (expected<void> r = store.newtempappend(out.get(), g.outlen); !r)
            return r.error();
        const int64_t d = (g.to - g.i) / 2;
        reported += d;
        if (expected<void> r = store.progress(d); !r)
            return r.error();
    }
    if (g.pos != header12size + bytes)
        return giveup();
    if (reported < int64_t(n))
        if (expected<void> r = store.progress(int64_t(n) - reported); !r)
            return r.error();
    first = header12size;
    if (nodes)
        *nodes = n;
    return true;
}

} // namespace convert
