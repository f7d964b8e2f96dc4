// The block store: reads blocks of the 1.0 file and allocates, reads and
// rewrites blocks of the 1.2 file being written.
//
// A block is a u32 length and that many data bytes at an absolute offset.
// Blocks of the 1.2 file are allocated one after another from firstfree and
// never move, grow or shrink.
//
// Inner working (the bytes on disk are as if every operation went straight
// to the file):
// - the 1.0 file is read through a window of oldwindow bytes when the walk
//   moves forward or backward through it, with single positioned reads when
//   it jumps about, and a small direct-mapped cache of the nodes read last
//   that have children (the only ones a climb comes back to) serves the
//   climbs;
// - when the first nodes of the walk lie scattered over a large file, helper
//   threads read the nodes ahead of the walk, in its order (readahead.h);
// - the growing tail of the 1.2 file is kept in a buffer of newbuffer bytes
//   and written in large pieces, which a helper thread flushes to disk
//   while the walk goes on; a read or rewrite of a block is served from
//   the buffer as far as the block is still in it and with positioned reads
//   and writes for the part already on disk.
// Memory is fixed: it does not grow with the catalog.
//
// Offsets and lengths read from the 1.0 file are checked against the header
// and the file's end before they are followed; every failure is kept as a
// one-line reason (error()) and the operation returns false.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace catalog {

class treadahead;

class tblockstore {
  public:
    static constexpr uint32_t oldwindow = 128 * 1024;
    static constexpr uint32_t newbuffer = 1024 * 1024;
    static constexpr uint32_t cacheslots = 2048;
    static constexpr uint32_t oldnode = 104; // data bytes of a 1.0 node block

    // Shared with the conversion job and the walk.
    int fi = -1;    // the 1.2 file, read/write
    int oldfi = -1; // the 1.0 file, read-only
    uint32_t firstfree = 28;

    // Read-ahead of scattered 1.0 files: 0 decides by the file, 1 always
    // (tests), -1 never; threads 0 takes as many as the machine offers, up
    // to maxhelpers. The environment variable QX_READAHEAD (off, on or a
    // number of threads) overrides both.
    static constexpr unsigned maxhelpers = 8;
    static constexpr uint64_t readaheadsize = 4u << 20; // smaller files are not worth it
    static inline int readaheadmode = 0;
    static inline unsigned readaheadthreads = 0;
    static inline uint32_t readaheadchunks = 0; // 0: the read-ahead's own choice (tests)

    tblockstore();
    ~tblockstore();
    tblockstore(const tblockstore&) = delete;
    tblockstore& operator=(const tblockstore&) = delete;

    // Starts work on the two open files: the 1.0 file's length bounds every
    // block read from it; the 1.2 tail buffer starts at firstfree. `first`
    // is where the walk starts (0: no read-ahead).
    void begin(int oldhandle, uint64_t oldsize, int newhandle, uint32_t first = 0);

    // Reads a 1.0 node block at o into s (104 bytes). A block longer than 104
    // bytes gives its first 104; a shorter one, one that starts inside the
    // header or one that does not fit before the end of the file fails.
    bool oldtempget(uint32_t o, uint8_t* s);
    // Reads the data of a 1.2 block at o into s, which holds cap bytes.
    bool newtempget(uint32_t o, uint8_t* s, uint32_t cap);
    // Rewrites the data of a 1.2 block at o from s, which holds cap bytes;
    // the stored length says how many bytes are written.
    bool newtempput(uint32_t o, const uint8_t* s, uint32_t cap);
    // Allocates a block of length l at firstfree, clearing s first when cl.
    bool newtempalc(uint32_t& o, uint8_t* s, uint32_t l, char cl);

    // Writes what the tail buffer still holds to the file, and waits for the
    // background flushes to disk to end (their failure fails it).
    bool flush();
    // Ends the background flushing and the read-ahead without waiting for
    // anything else; the store must not be used on the files after a
    // failure without this.
    void stopsync();

    // How many nodes of the last conversion came from the read-ahead.
    uint64_t readahead() const { return aheadnodes; }

    const std::string& error() const { return why; }
    bool damaged() const { return baddata; } // the failure was in the 1.0 data

  private:
    bool fail(std::string reason, bool data);
    bool flushtail();
    void requestsync();
    void syncloop();
    bool oldslow(uint32_t o, uint8_t* s);
    bool oldblock(uint32_t o, const uint8_t* raw, uint32_t got, uint8_t* s);
    void startreadahead(uint32_t first);
    void remember(uint32_t o, uint32_t l, const uint8_t* s);
    bool newlength(uint32_t o, uint32_t cap, uint32_t& l);
    bool readnew(uint64_t off, uint8_t* dst, uint32_t n);
    bool writenew(uint64_t off, const uint8_t* src, uint32_t n);
    bool append(const uint8_t* src, uint32_t n);

    uint64_t oldsize = 0;
    std::unique_ptr<uint8_t[]> win; // window on the 1.0 file
    uint64_t winstart = 0;
    uint32_t winlen = 0;
    uint64_t lastmiss = 0;
    bool wentback = false; // the last miss was a step back
    struct slot {
        uint32_t off;
        uint32_t len;
        uint8_t data[oldnode];
    };
    std::unique_ptr<slot[]> cache;
    std::unique_ptr<treadahead> ahead;
    uint64_t aheadnodes = 0;

    std::unique_ptr<uint8_t[]> tail; // 1.2 bytes from tailstart to firstfree
    uint64_t tailstart = 0;
    uint32_t taillen = 0;

    std::string why;
    bool baddata = false;

    // What has been written is flushed to disk by a helper thread while the
    // walk goes on, so the final flush has little left to do.
    std::thread syncer;
    std::mutex syncmutex;
    std::condition_variable syncwake;
    uint64_t syncwanted = 0, syncdone = 0;
    bool syncstop = false;
    int syncerr = 0;
};

} // namespace catalog
