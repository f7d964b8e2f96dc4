// Read-ahead of 1.0 nodes for catalogs whose node blocks lie scattered over
// the file, where every node would otherwise cost a read of its own and the
// walk would wait for each one in turn.
//
// Helper threads read the nodes in the walk's own visiting order (a node,
// its subtree, then its next sibling) before the walk asks for them. That
// order is cut into segments; each is read by one helper at a time into
// chunks of a shared pool, and the walk takes the nodes out in order:
// - a helper reads along a sibling chain; the subtree of a node that has
//   children goes to a new segment, which any helper may take, and a mark
//   in the chain tells the walk to go over to it right after the node and,
//   at that segment's end, to come back;
// - parts are handed on only near the walk; farther on, and when no segment
//   is free, the helper goes down into the subtree itself and keeps the
//   next sibling on its stack for later;
// - the segments are kept in the order in which the walk reaches them;
//   helpers take the part that the walk needs first, and when chunks run
//   short only the parts near the walk get more;
// - a helper that gets no chunk parks its segment and looks for other work;
//   when nobody reads on in the part the walk is in, the walk reads itself.
// A segment has one writer and one reader at a time, so no lock is taken
// per node. The walk checks every node it is given against the offset it
// asks for and reads for itself whenever the two part ways.
//
// Memory is fixed: the chunk pool (about 4 MB) and the segment headers, plus
// the helpers' stacks, which grow with the depth of the tree only (and are
// bounded).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace catalog {

class treadahead {
  public:
    static constexpr uint32_t blockbytes = 4 + 104; // length and node data
    static constexpr uint32_t chunkitems = 16;
    static constexpr uint32_t poolchunks = 2048; // 4 MB of nodes
    static constexpr uint32_t segments = 1024;
    static constexpr uint32_t nearsegs = 256; // how far ahead parts are handed on
    static constexpr uint32_t maxstack = 1u << 16;

    // Starts `helpers` threads reading the file from `first`, the walk's
    // first node, into a pool of `chunks` chunks.
    treadahead(int fd, uint64_t size, uint32_t first, unsigned helpers,
               uint32_t chunks = poolchunks);
    ~treadahead();
    treadahead(const treadahead&) = delete;
    treadahead& operator=(const treadahead&) = delete;

    // Whether the first nodes from `first` on lie scattered over the file.
    static bool scattered(int fd, uint64_t size, uint32_t first);

    enum class answer { node, other, ended };
    // The walk's next node, if it is the one at o: `raw` gets the bytes read
    // there (the length field and up to 104 data bytes) and `got` their
    // number. `other` when the next node is not at o (a climb, or a walk
    // that goes another way); `ended` once the read-ahead has nothing more.
    answer next(uint32_t o, uint8_t* raw, uint32_t& got);

  private:
    enum : int32_t { isnode = -1, isend = -2, isstop = -3 };
    enum : int { freeseg, running, parked, done, evicting };
    // Parts written by one thread and read by another each have cache lines
    // of their own.
    struct alignas(64) item {
        uint32_t off;
        uint32_t got;
        int32_t kind; // isnode, isend, isstop, or the segment the walk goes over to
        uint8_t raw[blockbytes];
    };
    struct chunk {
        item items[chunkitems];
        int next; // the chunk after it, linked before an item goes there
    };
    struct alignas(64) segment {
        std::atomic<uint64_t> written{0}; // items published
        // Under m.
        alignas(64) std::atomic<int> state{freeseg};
        int prev = -1, next = -1; // the walk's order
        int parent = -1;          // the segment it was handed on from
        int last = -1;            // where its part of the order ends: itself or what came of it
        uint64_t key = 0;         // rises in the walk's order
        bool starved = false;     // parked for want of a chunk
        bool evicted = false;     // its nodes were given up, to be read again
        std::atomic<bool> entered{false}; // the walk has gone over to it
        uint32_t start = 0;               // its first node
        // The owner's.
        alignas(64) uint32_t cur = 0; // next node to read; 0: take from the stack
        bool halt = false;            // the stack is full: the read-ahead stops here
        int32_t handed = -1;          // the segment the walk goes over to next
        int wchunk = -1;
        uint64_t wbase = 0;          // the index of the first item in wchunk
        std::vector<uint32_t> stack; // next siblings to come back to
        // The walk's.
        alignas(64) uint64_t taken = 0;
        uint64_t seen = 0;  // written as last looked at
        uint64_t rbase = 0; // the index of the first item in rchunk
        int rchunk = -1;
    };

    void helper();
    int findwork(bool all);
    void run(int seg, int h);
    bool step(segment& g, int h);
    bool room(segment& g, bool walk);
    bool chunkfull(const segment& g) const;
    int32_t handoff(segment& g, uint32_t o);
    bool soon(int seg) const;
    bool mayextend(int seg, bool walk) const;
    void reclaim();
    void evict(int keep);
    void place(int k, int a);
    void givechunk(int c);
    void setstarved(segment& g, bool on);
    void park(segment& g);
    void put(segment& g, uint32_t off, uint32_t got, int32_t kind);
    static uint32_t fetch(int h, uint64_t size, uint32_t o, uint8_t* raw);
    int index(const segment& g) const { return int(&g - pool.get()); }
    item& slot(segment& g, uint64_t n) { return chunkpool[size_t(g.wchunk)].items[n % chunkitems]; }

    const int fd;
    const uint64_t size;
    const uint32_t chunks;
    const uint32_t reserve; // chunks only the walk's own part may take
    std::unique_ptr<segment[]> pool;
    std::unique_ptr<chunk[]> chunkpool;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> offers{0}; // counts the times work may have become available
    std::atomic<int> starved{0};     // segments parked for want of a chunk
    std::atomic<int> avail{0};       // how many are ready (a hint), changed under m

    std::mutex m; // guards segment states, the order list and the free lists
    std::vector<int> freesegs, freechunks;
    std::set<std::pair<uint64_t, int>> ready; // new and parked parts that may go on, by key
    int head = 0, tail = 0;                   // the first and last segments in the walk's order
    std::atomic<int> walkat{0};               // the segment the walk is in
    // Segments and chunks the walk is done with, on their way back to the
    // free lists (the walk does not wait for the lock to give them back).
    std::unique_ptr<int[]> freedsegs, freedchunks;
    std::atomic<uint64_t> freedsegw{0}, freedchunkw{0};
    uint64_t freedsegr = 0, freedchunkr = 0; // under m

    // The walk's side.
    int cur = 0;
    std::vector<int> back; // segments to come back to
    bool over = false;
    std::vector<std::thread> threads;
};

} // namespace catalog
