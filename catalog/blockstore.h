// The block store: reads blocks of the 1.0 file and allocates, reads and
// rewrites blocks of the 1.2 file being written.
//
// A block is a u32 length and that many data bytes at an absolute offset.
// Blocks of the 1.2 file are allocated one after another from firstfree and
// never move, grow or shrink.
//
// Inner working (the bytes on disk are as if every operation went straight
// to the file):
// - the 1.0 file is read through a read-only memory mapping: a node costs a
//   memory access, whatever the order of the nodes in the file. Unless it
//   is in the page cache already, or the walk goes forward through it, the
//   file is read in once in order first, as a copy would read it. A fault
//   of the mapping (the file cut short by another program, a failing disk)
//   is caught and reported as a read error. Where the file cannot be mapped, it is read with
//   positioned reads, through a window of oldwindow bytes when the walk moves forward or backward
//   through it;
// - the growing tail of the 1.2 file is kept in buffers of newbuffer bytes:
//   the one being filled, the one filled before it (the links of recent
//   blocks are still set there), and one on its way to the file. A helper
//   thread writes that one to the file while the walk goes on, and a
//   second helper sends what has been written to the disk
//   (files::syncdata), so that the caller's final sync has little left. A link set in a
//   block already in the file is noted and written after the next piece.
//   A read or rewrite of a block is served from the buffers as far as the
//   block is still in them and with positioned reads and writes for the
//   part already in the file (once the piece on its way there and the
//   links noted are in it).
// Memory is fixed: it does not grow with the catalog (the links noted are
// at most one for each block added since the last piece).
//
// Offsets and lengths read from the 1.0 file are checked against the header
// and the file's end before they are followed. Every operation gives back
// an expected: its value, or the failure with its kind, reason and offset.
#pragma once

#include "catalog/endian.h"
#include "catalog/error.h"
#include "catalog/expected.h"
#include "catalog/format.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace catalog {

// How newtempalc fills a new block: with the caller's bytes, or with zeros
// (the caller's buffer is cleared too).
enum class blockfill { data, zeros };

// How far into the 1.0 file its bytes may be read. The job's fingerprint
// of the file reads it through on a thread of its own while the walk runs:
// a byte is read by the walk only once the fingerprint has read it, so
// that a save into the file after either read shows in the fingerprint's
// second look. Opened all the way once the fingerprint is over, however
// it ended.
class treadgate {
  public:
    void open(uint64_t upto) {
        {
            std::lock_guard<std::mutex> g(m);
            at.store(upto, std::memory_order_release);
        }
        opened.notify_all();
    }
    void openall() { open(UINT64_MAX); }
    // Waits until the bytes before `end` may be read; gives how far they may.
    // (A mutex and a condition, which every thread library has, rather than
    // the atomic's own wait, which some libraries build their own way.)
    uint64_t await(uint64_t end) const {
        uint64_t v = at.load(std::memory_order_acquire);
        if (v >= end)
            return v;
        waiting.fetch_add(1, std::memory_order_relaxed);
        {
            std::unique_lock<std::mutex> g(m);
            opened.wait(g, [&] { return (v = at.load(std::memory_order_acquire)) >= end; });
        }
        waiting.fetch_sub(1, std::memory_order_relaxed);
        return v;
    }
    // Whether a reader waits at a gate, any gate, now: what the tests look
    // for to make a save at that very moment.
    static bool anyheld() { return waiting.load(std::memory_order_relaxed) > 0; }

  private:
    std::atomic<uint64_t> at{0};
    mutable std::mutex m;
    mutable std::condition_variable opened;
    static inline std::atomic<int> waiting{0};
};

class tblockstore {
  public:
    static constexpr uint32_t oldwindow = 128 * 1024;
    static constexpr uint32_t newbuffer = 1024 * 1024;
    static constexpr uint32_t oldnode = dstruct10::size_; // data bytes of a 1.0 node block

    // A 1.0 file is read in before the walk only when it is at most this
    // share of the machine's memory (and not mostly holes).
    static constexpr unsigned readthroughshare = 4;

    // mapped false reads the 1.0 file with positioned reads only.
    explicit tblockstore(bool mapped = true);
    ~tblockstore();
    tblockstore(const tblockstore&) = delete;
    tblockstore& operator=(const tblockstore&) = delete;

    // Starts work on the two open files: the 1.0 file's length bounds every
    // block read from it; the 1.2 tail buffer starts at firstfree. `header`
    // is the size of the read file's header, where no block may start (a
    // 1.2 file may be read too, with newhandle -1, through readblock).
    // The first block is allocated at `start` (after the 1.2 header).
    // The new file's buffers are taken at the first begin() with one
    // (std::bad_alloc when there is no memory for them).
    void begin(int oldhandle, uint64_t oldsize, int newhandle, uint32_t header = header10size,
               uint32_t start = header12size);
    // From now, every read of a 1.0 node (a few thousand apart) and every
    // piece of the new file looks at `flag` first; once it is true the
    // operation fails with kind stopped, and the walk ends there. None:
    // never stops. `count`, where given, has the 1.0 nodes read added to it
    // as often, for a progress bar on another thread.
    void stopwhen(const std::atomic<bool>* flag, std::atomic<uint64_t>* count = nullptr) {
        stop = flag;
        nodesread = count;
    }
    // Node reads between two looks at the flag.
    static constexpr uint32_t stopevery = 4096;
    // From now, the 1.0 file's bytes are read only as far as `g` lets them
    // (see treadgate); none: as far as they go. Kept by begin().
    void readafter(const treadgate* g) {
        gate = g;
        readable = g ? 0 : UINT64_MAX;
    }
    // Waits until the 1.0 file may be read up to `end`: for a reader that
    // goes through the mapping itself.
    void awaitread(uint64_t end) {
        if (end > readable)
            readable = gate->await(end);
    }
    // The same for a reader on another thread (it keeps nothing).
    void awaitreadshared(uint64_t end) const {
        if (gate)
            gate->await(end);
    }
    // Where the next block goes: after a walk, the length of the 1.2 file.
    uint32_t end() const { return firstfree; }

    // Reads a 1.0 node block at o into s (104 bytes). A block longer than 104
    // bytes gives its first 104; a shorter one, one that starts inside the
    // header or one that does not fit before the end of the file fails.
    // `len`, when given, gets the block's stored length.
    expected<void> oldtempget(uint32_t o, uint8_t* s, uint32_t* len = nullptr);
    // Reads a block of any kind at o of the read file: its first
    // min(length, cap) data bytes into s (cap at most maxread); gives its
    // stored length. The whole block must lie after the header and before
    // the end of the file.
    static constexpr uint32_t maxread = 4096;
    expected<uint32_t> readblock(uint32_t o, uint8_t* s, uint32_t cap);
    // Reads the data of a 1.2 block at o into s, which holds cap bytes.
    expected<void> newtempget(uint32_t o, uint8_t* s, uint32_t cap) {
        if (uint8_t* p = intail(o, cap)) {
            copy(s, p + lengthsize, endian::ld32(p));
            return {};
        }
        return newtempgetslow(o, s, cap);
    }
    // Rewrites the data of a 1.2 block at o from s, which holds cap bytes;
    // the stored length says how many bytes are written.
    expected<void> newtempput(uint32_t o, const uint8_t* s, uint32_t cap) {
        if (uint8_t* p = intail(o, cap)) {
            copy(p + lengthsize, s, endian::ld32(p));
            return {};
        }
        return newtempputslow(o, s, cap);
    }
    // Rewrites the 1.2 node block at o with d: in the buffer, in place.
    expected<void> newtempputnode(uint32_t o, const dstruct12& d) {
        if (uint8_t* p = intail(o, dstruct12::size_); p && endian::ld32(p) == dstruct12::size_) {
            d.store(p + lengthsize);
            return {};
        }
        uint8_t img[dstruct12::size_];
        d.store(img);
        return newtempput(o, img, sizeof img);
    }
    // Sets the 4-byte link `at` bytes into the data of the 1.2 block at o,
    // one that this store allocated with room for it. A link in the part
    // of the file already written goes there with the next piece the
    // writer takes, so that the walk waits neither for the file nor for
    // the writer's hold on it; whatever reads or rewrites that part later
    // sees it.
    expected<void> newtemplink(uint32_t o, uint32_t at, uint32_t value) {
        if (uint8_t* p = intail(o, 0xFFFFFFFFu); p && at + 4 <= endian::ld32(p)) {
            endian::st32(p + lengthsize + at, value);
            return {};
        }
        return newtemplinkslow(o, at, value);
    }
    // Allocates a node block with d and, right after it, the block of its
    // name (namelen bytes of name and a zero): d.nameptr is set to that
    // block. What newtempalc for each and newtempputnode would do, in one
    // step where both fit in the buffer being filled; gives the node's
    // offset. `name` is a 1.0 node's name field: all its namesize bytes
    // may be read.
    expected<uint32_t> newtempnode(dstruct12& d, const uint8_t* name, uint32_t namelen) {
        constexpr uint32_t node = lengthsize + dstruct12::size_;
        const uint32_t need = node + lengthsize + namelen + 1;
        if (taillen + need > tailroom() || uint64_t(firstfree) + need > 0xFFFFFFFFull)
            return newtempnodeslow(d, name, namelen);
        const uint32_t o = firstfree;
        d.nameptr = o + node;
        uint8_t* p = tail.get() + taillen;
        endian::st32(p, dstruct12::size_);
        d.store(p + lengthsize);
        endian::st32(p + node, namelen + 1);
        // The whole field in one move where the buffer has room past the
        // block (what lies past it is not the file's).
        if (taillen + node + lengthsize + dstruct10::namesize <= newbuffer)
            std::memcpy(p + node + lengthsize, name, dstruct10::namesize);
        else
            std::memcpy(p + node + lengthsize, name, namelen);
        p[node + lengthsize + namelen] = 0;
        firstfree += need;
        taillen += need;
        return o;
    }
    // Allocates a block of length l at firstfree with the l bytes of s
    // (cleared first for blockfill::zeros); gives its offset.
    expected<uint32_t> newtempalc(uint8_t* s, uint32_t l, blockfill f) {
        if (taillen + lengthsize + l > tailroom() ||
            uint64_t(firstfree) + lengthsize + l > 0xFFFFFFFFull)
            return newtempalcslow(s, l, f);
        const uint32_t o = firstfree;
        firstfree += lengthsize + l;
        if (f == blockfill::zeros)
            std::memset(s, 0, l);
        uint8_t* p = tail.get() + taillen;
        endian::st32(p, l);
        copy(p + lengthsize, s, l);
        taillen += lengthsize + l;
        return o;
    }

    // Writes what the tail buffer still holds to the file, and waits for the
    // background flushes to disk to end (their failure fails it).
    expected<void> flush();
    // Ends the work on the two files: stops the background flushing
    // without waiting for anything else and lets go of the 1.0 file's
    // mapping (and so of its read-ahead). After a failure the store must
    // not touch the files again without this.
    void finish();

    // A node of the 1.0 file that the walk comes to later (the sister of a
    // node whose subtree it enters): while the walk works below, the nodes
    // from there on (down the first children, then along the sisters) are
    // asked from memory ahead of it. A hint only, taken when one of the
    // places ahead is free.
    void later(uint32_t o) {
        if (!scouting)
            return;
        for (uint32_t& s : scout)
            if (s == 0) {
                s = o;
                return;
            }
    }

    // Whether the 1.0 file of the last begin() is read through a mapping.
    bool mapped() const { return map != nullptr; }
    // The mapping itself (nullptr when not mapped), for a reader that goes
    // through the file in passes of its own (convert/sequential.h): its
    // reads go through files::mapguarded.
    const uint8_t* oldmap() const { return map; }
    // While on, the reads of nodes through the mapping are plain copies: the
    // caller runs them inside files::mapguarded, one guard for a piece of
    // thousands of nodes; a fault there is readfault(), the read failure
    // at the node being read.
    void guardedreads(bool on) { underguard = on && map != nullptr; }
    catalog::terror readfault() const;
    // Under guardedreads: the node block at o, checked as oldtempget checks
    // it, read in place: its data in the mapping, nothing copied.
    // Inline for a whole block that may be read, with the stop flag not due;
    // everything else (and every failure) in oldtempatslow().
    expected<const uint8_t*> oldtempat(uint32_t o) {
        const uint64_t end = uint64_t(o) + lengthsize + oldnode;
        if (sincestop + 1 < stopevery && o >= oldheader && end <= oldsize && end <= readable) {
            const uint8_t* p = map + o;
            const uint32_t l = endian::ld32(p);
            if (l >= oldnode && uint64_t(o) + lengthsize + l <= oldsize) {
                ++sincestop;
                lastread = o;
                ahead(p + lengthsize);
                return p + lengthsize;
            }
        }
        return oldtempatslow(o);
    }
    // Whether the first nodes of the walk lie neither forward nor backward
    // one after another in the mapped 1.0 file: scattered records, which a
    // walk reaches one memory latency at a time.
    bool scattered() const { return map != nullptr && layout == 0; }
    // Appends n bytes of whole 1.2 blocks that the caller laid out itself
    // (lengths and links set) at end(); the pieces go to the writer as the
    // blocks of newtempalc do.
    expected<void> newtempappend(const uint8_t* s, uint32_t n);
    // Adds delta (which may be negative) to the count of nodes read, and
    // fails with kind stopped once the stop flag is set: for a reader that
    // does not read node by node through oldtempget.
    expected<void> progress(int64_t delta) {
        if (nodesread)
            nodesread->fetch_add(uint64_t(delta), std::memory_order_relaxed);
        return stopasked();
    }

  private:
    // Node blocks, the most of what the walk moves, are all one size.
    static void copy(uint8_t* to, const uint8_t* from, uint32_t n) {
        if (n == dstruct12::size_)
            std::memcpy(to, from, dstruct12::size_);
        else
            std::memcpy(to, from, n);
    }
    // The block at o, whole in the buffer being filled or whole in the one
    // before it, with a length of at most cap; nullptr for any other (which
    // slow paths check and report).
    uint8_t* intail(uint32_t o, uint32_t cap) const {
        uint8_t* p;
        uint64_t end;
        if (o >= tailstart) {
            p = tail.get() + (o - tailstart);
            end = firstfree;
        } else if (o >= prevstart) {
            p = prev.get() + (o - prevstart);
            end = tailstart;
        } else {
            return nullptr;
        }
        if (o < header12size || uint64_t(o) + lengthsize > end)
            return nullptr;
        const uint32_t l = endian::ld32(p);
        return l <= cap && uint64_t(o) + lengthsize + l <= end ? p : nullptr;
    }
    // The slow paths of the operations above: a block not whole in the
    // buffers (partly or wholly in the file already), a link there, an
    // allocation that needs the next buffer or would pass 4 GiB.
    expected<void> newtempgetslow(uint32_t o, uint8_t* s, uint32_t cap);
    expected<void> newtempputslow(uint32_t o, const uint8_t* s, uint32_t cap);
    expected<uint32_t> newtempalcslow(uint8_t* s, uint32_t l, blockfill f);
    expected<uint32_t> newtempnodeslow(dstruct12& d, const uint8_t* name, uint32_t namelen);
    expected<void> newtemplinkslow(uint32_t o, uint32_t at, uint32_t value);
    static terror fail(std::string reason, errkind kind, uint64_t at = nooffset);
    expected<void> flushtail();
    expected<void> waitforwriter(); // until the piece queued is in the file; its failure fails this
    static terror cannotwrite(int e);
    bool startwriter();
    void writeloop();
    void requestsync();
    void syncloop();
    expected<uint32_t> oldbytes(uint32_t o, uint8_t* raw, uint32_t want);
    expected<void> oldread(uint32_t o, uint8_t* raw, uint32_t want);
    // The failure why of a read at o, unless the 1.0 file was cut short
    // meanwhile by another program: then that.
    terror shrankmeanwhile(uint32_t o, terror why);
    expected<void> oldblock(uint32_t o, const uint8_t* raw, uint32_t got, uint8_t* s,
                            uint32_t* len);
    expected<void> oldcheck(uint32_t o, const uint8_t* raw, uint32_t got);
    expected<void> oldplace(uint32_t o);
    void mapold();
    int direction() const;
    // The block at o on its way from memory (108 bytes: two or three cache
    // lines), where it lies in the mapping.
    void prefetch(uint32_t o) const {
        if (map && o >= header10size && uint64_t(o) + lengthsize + oldnode <= oldsize) {
            __builtin_prefetch(map + o);
            __builtin_prefetch(map + o + 64);
            __builtin_prefetch(map + o + lengthsize + oldnode - 1);
        }
    }
    void scoutstep();
    expected<const uint8_t*> oldtempatslow(uint32_t o);
    // The walk goes on to the child or to the next sister of the node whose
    // data is at `data`: both on their way from memory while it works on it.
    void ahead(const uint8_t* data) {
        prefetch(endian::ld32(data + dstruct10::childat));
        prefetch(endian::ld32(data + dstruct10::sisterat));
        if (scouting)
            scoutstep();
    }
    expected<void> fits(uint32_t o, uint32_t l, uint32_t cap);
    void unmapold();
    bool mapbytes(uint8_t* to, uint32_t o, uint32_t n);
    expected<uint32_t> newlength(uint32_t o, uint32_t cap);
    template <class infilefn, class inmemoryfn>
    expected<void> pieces(uint64_t off, uint32_t n, infilefn&& file, inmemoryfn&& memory);
    expected<void> readnew(uint64_t off, uint8_t* dst, uint32_t n);
    expected<void> writenew(uint64_t off, const uint8_t* src, uint32_t n);
    expected<void> append(const uint8_t* src, uint32_t n);
    struct link {
        uint32_t at, value; // the offset in the file of the 4 bytes, and what they get
    };
    static int putpiece(int h, const uint8_t* p, uint32_t n, uint64_t off,
                        const std::vector<link>& ls);
    static int putlinks(int h, const std::vector<link>& v);
    expected<void> settlelinks();

    expected<void> stopasked(); // fails with kind stopped once the flag is set
    const std::atomic<bool>* stop = nullptr;
    std::atomic<uint64_t>* nodesread = nullptr;
    uint32_t sincestop = 0; // node reads since the flag was looked at
    const treadgate* gate = nullptr;
    uint64_t readable = UINT64_MAX; // how far the gate let the 1.0 file be read, when last asked

    int fi = -1;    // the 1.2 file, read/write
    int oldfi = -1; // the 1.0 file, read-only
    uint32_t firstfree = header12size;
    uint64_t oldsize = 0;
    uint32_t oldheader = header10size;
    const bool trymap;
    const uint8_t* map = nullptr;   // the 1.0 file in memory, or the window:
    std::unique_ptr<uint8_t[]> win; // window on the 1.0 file, made when needed
    uint64_t winstart = 0;
    uint32_t winlen = 0;
    // Two places ahead of the walk, each on a branch of its own: the next
    // node to look at there, asked for already (0: none).
    uint32_t scout[2] = {};
    bool scouting = false;
    uint64_t lastmiss = 0;
    bool wentback = false; // the last miss was a step back
    int layout = 0;        // direction() of the mapped file
    bool underguard = false;
    uint32_t lastread = 0; // the node read last under the guard

    struct lenmemo {
        uint32_t off, len;
    };
    static constexpr uint32_t memoslots = 64;
    lenmemo lengths[memoslots] = {};

    std::unique_ptr<uint8_t[]> tail; // 1.2 bytes from tailstart to firstfree
    uint64_t tailstart = 0;
    uint32_t taillen = 0;
    // The tail buffer fills up to the next multiple of newbuffer in the file,
    // so that every piece but the first starts on one: a write that starts
    // or ends inside a page costs the kernel about three times the work.
    uint32_t tailroom() const { return newbuffer - uint32_t(tailstart % newbuffer); }
    std::unique_ptr<uint8_t[]> prev; // 1.2 bytes from prevstart to tailstart
    uint64_t prevstart = 0;
    // Links set in the part before the buffers since the writer took its
    // last piece; they go with the next.
    std::vector<link> links;

    // When the buffer being filled is full, the one filled before it is
    // written to the file by one helper thread while the walk goes on; what
    // has been written is flushed to disk by another, so the final flush
    // has little left to do. One lock for the state of both.
    std::mutex syncmutex;
    std::thread writer;
    std::unique_ptr<uint8_t[]> spare; // the piece on its way to the file
    uint64_t flightstart = 0;
    uint32_t flightlen = 0;
    std::vector<link> flightlinks; // handed over with the piece; set once it is written
    bool piecequeued = false;      // the writer has a piece to write, or is writing it
    bool writestop = false;
    int writeerr = 0;
    std::condition_variable writewake; // work for the writer
    std::condition_variable written;   // the writer is done with its piece
    std::thread syncer;
    std::condition_variable syncwake; // work for the syncer
    std::condition_variable synced;   // the syncer has flushed what was asked
    uint64_t syncwanted = 0, syncdone = 0;
    bool syncstop = false;
    bool nothread = false; // none could be started: the walk writes, the final flush syncs
    int syncerr = 0;
};

} // namespace catalog
