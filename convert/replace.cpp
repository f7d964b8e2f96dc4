#include "convert/replace.h"

#include "catalog/blockstore.h"
#include "catalog/format.h"
#include "convert/check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace convert {

std::string stuckwhy(const std::string& left, int err) {
    return i18n::fmt(_("changed while it was being converted; try again; the newer catalog was "
                       "left as %1 (%2)"),
                     left, errtext(err));
}

namespace {

// The checksum of a fingerprint: four lanes of 64 bits over 32 bytes at a
// time, folded into 128 bits at the end with the length. Not for secrets:
// it tells a file that was saved into from one that was not.
constexpr uint64_t prime1 = 0x9E3779B185EBCA87ull, prime2 = 0xC2B2AE3D27D4EB4Full,
                   prime3 = 0x165667B19E3779F9ull;

inline uint64_t rotl(uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}
inline uint64_t load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
inline uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= prime2;
    h ^= h >> 29;
    h *= prime3;
    h ^= h >> 32;
    return h;
}

struct tchecksum {
    uint64_t lane[4] = {prime1, prime2, prime3, prime1 ^ prime2};
    uint64_t length = 0;
    tchecksum() = default;
    explicit tchecksum(uint64_t seed) {
        for (uint64_t& l : lane)
            l ^= seed * prime3;
    }
    // Each piece is taken as if padded to 32 bytes.
    void add(const uint8_t* p, size_t n) {
        for (; n >= 32; p += 32, n -= 32)
            for (int i = 0; i < 4; ++i)
                lane[i] = rotl(lane[i] + load64(p + 8 * i) * prime2, 31) * prime1;
        if (n > 0) {
            uint8_t last[32] = {};
            for (size_t i = 0; i < n; ++i)
                last[i] = p[i];
            last[31] ^= uint8_t(n);
            for (int i = 0; i < 4; ++i)
                lane[i] = rotl(lane[i] + load64(last + 8 * i) * prime2, 31) * prime1;
        }
    }
    void add64(uint64_t a, uint64_t b) {
        uint8_t both[16];
        for (int i = 0; i < 8; ++i)
            both[i] = uint8_t(a >> (8 * i)), both[8 + i] = uint8_t(b >> (8 * i));
        add(both, sizeof both);
    }
    void end(uint64_t sum[2]) const {
        sum[0] = mix(lane[0] ^ rotl(lane[1], 17) ^ length);
        sum[1] = mix(lane[2] ^ rotl(lane[3], 23) ^ (length * prime3));
    }
};

// The checksum of the open file h as the conversion can see it: every
// stretch that holds data, with where it is, up to where the last node a
// 32-bit link can reach ends (holes and what lies beyond count only by the
// size). The stretches are cut into blocks of a mebibyte, each summed on
// its own (seeded with its offset) by one of a few threads, read in pieces
// that stay in the cache; the blocks' sums are then folded in order with
// the stretches' bounds. The blocks are taken a window at a time, so that
// the memory stays the same however many stretches a sparse file has.
// Stops between pieces once *stop or *quit is set. Where gate is given, it
// is opened as far as every block before has been read (the holes passed
// included), and all the way at the end, however it ends.
class tsummer {
  public:
    tsummer(int h, uint64_t n, const std::atomic<bool>* s, const std::atomic<bool>* q,
            catalog::treadgate* g)
        : file(h), size(n), stop(s), quit(q), gate(g) {}
    ~tsummer() {
        if (gate)
            gate->openall();
    }
    terror run(uint64_t sum[2]);

  private:
    static constexpr size_t piece = 1 << 17;
    static constexpr uint64_t blocksize = uint64_t(1) << 20;
    static constexpr uint64_t reach = (uint64_t(1) << 32) + 4096;
    static constexpr unsigned most = 4;    // threads
    static constexpr size_t window = 4096; // blocks: 4 GiB of data
    struct tblock {
        uint64_t off, end;
        uint64_t stretchend; // where it starts a stretch of data: its end; else 0
        uint64_t sum[2] = {0, 0};
        bool done = false;
    };
    bool stopped() const {
        return (stop && stop->load(std::memory_order_relaxed)) ||
               (quit && quit->load(std::memory_order_relaxed));
    }
    void work();
    terror sumblock(tblock& b, uint8_t* buf);
    terror take(uint64_t& off, uint64_t& stretchend, uint64_t last);
    void sumwindow();

    const int file;
    const uint64_t size;
    const std::atomic<bool>*stop, *quit;
    catalog::treadgate* gate;
    std::vector<tblock> blocks; // the window
    std::atomic<size_t> next{0};
    std::atomic<bool> over{false}; // a block failed: the others give up
    std::mutex m;                  // guards what follows
    size_t frontier = 0;           // blocks before it are summed
    terror failure;
    std::exception_ptr thrownout;
    bool cutshort = false; // a read found the file shorter than its size
};

terror tsummer::sumblock(tblock& b, uint8_t* buf) {
    tchecksum c(b.off);
    for (uint64_t off = b.off; off < b.end;) {
        if (stopped())
            return {errkind::stopped, "stopped"};
        const size_t n = size_t(std::min<uint64_t>(piece, b.end - off));
        files::result r = files::readat(file, buf, n, off);
        if (!r.ok())
            return {errkind::io, i18n::fmt(_("cannot read the catalog: %1"), errtext(r.err))};
        c.add(buf, size_t(r.value));
        if (size_t(r.value) < n) {
            std::lock_guard<std::mutex> g(m);
            cutshort = true; // cut short meanwhile: the size says so
            break;
        }
        off += n;
    }
    c.end(b.sum);
    return {};
}

void tsummer::work() {
    auto failed = [&](terror e) {
        std::lock_guard<std::mutex> g(m);
        if (!failure)
            failure = std::move(e);
        over = true;
    };
    try {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[piece]);
        for (;;) {
            const size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= blocks.size() || over.load(std::memory_order_relaxed))
                return;
            if (terror e = sumblock(blocks[i], buf.get()))
                return failed(std::move(e));
            std::lock_guard<std::mutex> g(m);
            blocks[i].done = true;
            const size_t was = frontier;
            while (frontier < blocks.size() && blocks[frontier].done)
                ++frontier;
            if (gate && frontier != was)
                gate->open(frontier < blocks.size() ? blocks[frontier].off : blocks.back().end);
        }
    } catch (...) {
        // No memory for its buffer or its words, say: thrown again by run()
        // on the caller's thread, as if that thread had met it.
        std::lock_guard<std::mutex> g(m);
        if (!thrownout)
            thrownout = std::current_exception();
        over = true;
    }
}

// The next window of blocks from off on (off and stretchend: where the
// blocks are cut, and the end of the stretch they are cut from).
terror tsummer::take(uint64_t& off, uint64_t& stretchend, uint64_t last) {
    blocks.clear();
    while (blocks.size() < window) {
        uint64_t starts = 0;
        if (off >= stretchend) {
            if (off >= last)
                break;
            uint64_t end = 0;
            files::result r = files::nextdata(file, off, end);
            if (!r.ok() && r.err == ENXIO) {
                off = stretchend = last;
                break;
            }
            if (!r.ok())
                return {errkind::io, i18n::fmt(_("cannot read the catalog: %1"), errtext(r.err))};
            off = uint64_t(r.value);
            stretchend = std::min(end, last);
            if (stretchend <= off) {
                off = stretchend = last;
                break;
            }
            starts = stretchend;
        }
        const uint64_t to = std::min(stretchend, off + blocksize);
        blocks.push_back({off, to, starts});
        off = to;
    }
    return {};
}

// The blocks of the window, by this thread and a few others.
void tsummer::sumwindow() {
    next = 0;
    frontier = 0;
    if (gate && !blocks.empty())
        gate->open(blocks[0].off);
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    const size_t threads = std::min<size_t>({most, cpus, (blocks.size() + 7) / 8});
    std::vector<std::thread> others;
    try {
        for (size_t i = 1; i < threads; ++i)
            others.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Fewer helpers, or none: this thread does the rest.
    }
    work();
    for (std::thread& t : others)
        t.join();
}

terror tsummer::run(uint64_t sum[2]) {
    const uint64_t last = std::min(size, reach);
    tchecksum c;
    for (uint64_t off = 0, stretchend = 0;;) {
        if (terror e = take(off, stretchend, last))
            return e;
        if (blocks.empty())
            break;
        sumwindow();
        if (thrownout)
            std::rethrow_exception(thrownout);
        if (failure)
            return failure;
        for (const tblock& b : blocks) {
            if (b.stretchend)
                c.add64(b.off, b.stretchend);
            c.add64(b.sum[0], b.sum[1]);
        }
    }
    c.add64(cutshort, 0);
    c.length = size;
    c.end(sum);
    return {};
}

terror checksum(int h, uint64_t size, uint64_t sum[2], const std::atomic<bool>* stop,
                catalog::treadgate* gate = nullptr, const std::atomic<bool>* quit = nullptr) {
    return tsummer(h, size, stop, quit, gate).run(sum);
}

// The same file by its number, size and time of the last write. Not by its
// volume: which volume the handle of a file just renamed is on, Wine does
// not say (0), and the callers have looked at it by its name already.
bool samestat(const files::fileid& a, const files::fileid& b) {
    return a.ino == b.ino && a.size == b.size && a.mtimens == b.mtimens;
}

} // namespace

terror fingerprint(int h, tfingerprint& f, const std::atomic<bool>* stop) {
    if (files::result r = files::identify(h, f.id); !r.ok())
        return {errkind::io, i18n::fmt(_("cannot look at the file: %1"), errtext(r.err))};
    return checksum(h, f.id.size, f.sum, stop);
}

tfingerprinter::~tfingerprinter() {
    quit.store(true, std::memory_order_relaxed);
    if (worker.joinable())
        worker.join();
}

void tfingerprinter::run() {
    try {
        failure = checksum(file, into->id.size, into->sum, stop, &opened, &quit);
    } catch (...) {
        failure = thrown({}); // no memory for its buffer, say: the gate is open
    }
}

terror tfingerprinter::start(int h, tfingerprint& f, const std::atomic<bool>* s) {
    if (files::result r = files::identify(h, f.id); !r.ok()) {
        opened.openall();
        return {errkind::io, i18n::fmt(_("cannot look at the file: %1"), errtext(r.err))};
    }
    file = h;
    into = &f;
    stop = s;
    // A small catalog is summed before it is read: sooner than a thread.
    if (f.id.size <= (uint64_t(1) << 20)) {
        run();
        return {};
    }
    try {
        worker = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        run(); // no thread to be had: the checksum first, then the reads
    }
    return {};
}

terror tfingerprinter::finish() {
    if (worker.joinable())
        worker.join();
    return failure;
}

terror unchangedsince(int h, const tfingerprint& f, bool& same) {
    same = false;
    files::fileid now;
    if (files::result r = files::identify(h, now); !r.ok())
        return {errkind::io, i18n::fmt(_("cannot look at the file: %1"), errtext(r.err))};
    if (!samestat(now, f.id))
        return {};
    uint64_t sum[2];
    if (terror e = checksum(h, now.size, sum, nullptr))
        return e;
    same = sum[0] == f.sum[0] && sum[1] == f.sum[1];
    return {};
}

namespace {

// Puts the names back after an exchange: changed, or stuck when it fails.
swap exchangeback(const tswap& s, files::result& r, const files::result& why = {}) {
    r = files::exchange(s.dir, s.from, s.name);
    if (!r.ok())
        return swap::stuck;
    r = why;
    return why.ok() ? swap::changed : swap::failed;
}

swap byexchange(const tswap& s, std::string& oldat, files::result& r) {
    files::fileid out, in;
    const files::result w = files::identify(s.dir, s.from, out);
    const bool arrived = files::identify(s.dir, s.name, in).ok() && in == s.arrives;
    if (arrived && !w.ok() && w.err == ENOENT)
        return swap::gone;
    if (!arrived || !w.ok() || !(out == s.was->id))
        return exchangeback(s, r);
    // The file that left is the one that was read: but was it saved into
    // since? Looked at now that no save can reach it by its old name.
    bool same = false;
    if (terror e = unchangedsince(s.leaving, *s.was, same); e || !same) {
        files::result why;
        if (e)
            why.err = EIO;
        return exchangeback(s, r, why);
    }
    oldat = s.from;
    return swap::done;
}

// Where names cannot be exchanged: the old file steps aside first, is looked
// at there, and only then the new one takes the name.
swap byaside(const tswap& s, std::string& oldat, files::result& r) {
    files::fileid now, in;
    // The name as the file system spells it, which the new file takes (a
    // case-insensitive file system keeps a catalog's name as it was).
    const std::string name = files::spelling(s.leaving, s.name);
    if (!files::identify(s.dir, s.name, now).ok() || !(now == s.was->id) ||
        !files::identify(s.dir, s.from, in).ok() || !(in == s.arrives))
        return swap::changed;
    r = files::rename(s.dir, s.name, s.aside);
    if (!r.ok())
        return swap::failed;
    // Back to the name it had, unless the name was given to another file
    // meanwhile (stuck: the old file is then under `aside`).
    auto putback = [&](const files::result& why) {
        r = files::rename(s.dir, s.aside, name);
        if (!r.ok())
            return swap::stuck;
        r = why;
        return why.ok() ? swap::changed : swap::failed;
    };
    bool same = false;
    if (!files::identify(s.dir, s.aside, now).ok() || !(now == s.was->id))
        return putback({});
    if (terror e = unchangedsince(s.leaving, *s.was, same); e || !same) {
        files::result why;
        if (e)
            why.err = EIO;
        return putback(why);
    }
    // And the file that arrives is still the one meant: looked at again, as
    // close to the rename as can be.
    if (!files::identify(s.dir, s.from, in).ok() || !(in == s.arrives))
        return putback({});
    r = files::rename(s.dir, s.from, name);
    if (!r.ok())
        return putback(r);
    oldat = s.aside;
    return swap::done;
}

// A program opened the old file for writing as it left its name: the names
// are given back as they were (changed), or stuck.
swap giveback(const tswap& s, const std::string& oldat, files::result& r) {
    if (oldat == s.from)
        return exchangeback(s, r);
    const std::string name = files::spelling(s.leaving, s.name);
    r = files::rename(s.dir, name, s.from);
    if (r.ok())
        r = files::rename(s.dir, s.aside, name);
    return r.ok() ? swap::changed : swap::stuck;
}

swap swapnames(const tswap& s, std::string& oldat, files::result& r) {
    r = files::exchange(s.dir, s.from, s.name);
    if (r.ok())
        return byexchange(s, oldat, r);
    if (!files::noexchange(r.err))
        return swap::failed;
    return byaside(s, oldat, r);
}

} // namespace

swap swapin(const tswap& s, std::string& oldat, files::result& r) {
    const files::result l = files::lease(s.leaving);
    if (!l.ok() && l.err == EBUSY) {
        r = l;
        return swap::failed;
    }
    swap out = swapnames(s, oldat, r);
    if (l.ok()) {
        if (out == swap::done && files::leasebroken(s.leaving))
            out = giveback(s, oldat, r);
        files::unlease(s.leaving); // a program waiting to write goes on now
    }
    return out;
}

terror opencatalog(const tplace& at, handle& f, files::fileid& id, bool* is12) {
    files::result r = files::openread(at.dir, at.name);
    if (!r.ok())
        return r.err == ELOOP
                   ? terror(errkind::refused,
                            _("is a symbolic link; convert the file it points to"))
                   : terror(errkind::io, i18n::fmt(_("cannot open: %1"), errtext(r.err)));
    f.h = int(r.value);
    // The identity comes from the open handle, not from the name, so it describes the very file
    // that is probed and later read.
    if (!files::identify(f.h, id).ok() || !id.regular)
        return {errkind::refused, _("is not a regular file")};
    int e = 0;
    switch (catalog::probe(f.h, &e)) {
    case catalog::kind::catalog10:
        return {};
    case catalog::kind::catalog12:
        if (is12)
            *is12 = true;
        return {errkind::refused, _("is already a 1.2 catalog")};
    case catalog::kind::unreadable:
        return {errkind::io, i18n::fmt(_("cannot read: %1"), errtext(e))};
    case catalog::kind::other:
        break;
    }
    return {errkind::refused, _("is not a 1.0 catalog")};
}

terror lockcatalog(int h) {
    const files::result r = files::lock(h);
    if (r.ok())
        return {};
    return r.err == EWOULDBLOCK
               ? terror(errkind::refused, _("is being converted by another program"))
               : terror(errkind::io, i18n::fmt(_("cannot lock: %1"), errtext(r.err)));
}

std::string unflushedwhy(const char* said, int err) {
    return i18n::fmt(_(said), errtext(err));
}

// Compares in pieces of 1 MiB after the sizes: two files of 2.5 MiB take three rounds, at 0, 1 and
// 2 MiB, the last one reading half a piece. Two empty files are equal without a read. A read error
// counts as a difference.
bool samebytes(int a, int b) {
    files::fileid ia, ib;
    if (!files::identify(a, ia).ok() || !files::identify(b, ib).ok() || ia.size != ib.size)
        return false;
    std::vector<uint8_t> x(1 << 20), y(1 << 20);
    for (uint64_t off = 0; off < ia.size;) {
        files::result ra = files::readat(a, x.data(), x.size(), off);
        files::result rb = files::readat(b, y.data(), y.size(), off);
        // A read of 0 bytes before the noted size means that the file shrank; without this test
        // off would stand still and the loop never end.
        if (!ra.ok() || !rb.ok() || ra.value != rb.value || ra.value == 0)
            return false;
        if (std::memcmp(x.data(), y.data(), size_t(ra.value)) != 0)
            return false;
        off += uint64_t(ra.value);
    }
    return true;
}

bool samebytes(int dir, const std::string& name, int b) {
    files::result r = files::openread(dir, name);
    if (!r.ok())
        return false;
    handle a(int(r.value));
    return samebytes(a.h, b);
}

// The mode test lets the backup be stricter, never wider: beside a catalog of 0640, a backup of
// 0600 passes, but 0644 leaves the bit 0004 and is turned down.
bool ownfile(const files::fileid& b, const files::fileid& cat) {
    return b.regular && b.uid == cat.uid && b.gid == cat.gid && (b.mode & ~cat.mode) == 0 &&
           b.nlink == 1;
}

bool leftoverconversion(int dir, const std::string& name, int oldh, const files::fileid& cat) {
    files::result r = files::openread(dir, name);
    if (!r.ok())
        return false;
    handle f(int(r.value));
    files::fileid id;
    if (!files::identify(f.h, id).ok() || !ownfile(id, cat) ||
        catalog::probe(f.h) != catalog::kind::catalog12)
        return false;
    const catalog::expected<tdifference> d = compare(f.h, oldh);
    return d && d->same;
}

namespace {

// A file that a killed job of this program may have left under a hidden
// name: a regular file with one name (or two, the other the backup `bak`:
// the old file of a conversion), made by this user or by `owner`, that no
// job holds locked (h keeps it open, and locked, for the caller).
bool leftover(int dir, const std::string& leaf, unsigned owner, handle& h, files::fileid& id,
              const files::fileid* bak = nullptr) {
    files::result r = files::openread(dir, leaf);
    if (!r.ok())
        return false;
    h.h = int(r.value);
    files::fileid now;
    return files::identify(h.h, id).ok() && id.regular &&
           (id.nlink == 1 || (bak && id == *bak && id.nlink == 2)) &&
           (id.uid == files::userid() || id.uid == owner) && files::lock(h.h).ok() &&
           files::identify(dir, leaf, now).ok() && now == id;
}

// The name is missing. A job killed between the two renames of a swap
// without exchange left the old file aside: it gets its name back. Earlier
// versions, and Windows' own replace, left a whole new file or restored
// copy instead: when that is exactly what the job was making, it takes the
// name, and the job is done.
healed healmissing(const tplace& at, tjobui& ui) {
    const std::string bakleaf = bakname(at.name);
    files::fileid b;
    const bool hasbak = files::identify(at.dir, bakleaf, b).ok() && b.regular;
    const unsigned owner = hasbak ? b.uid : files::userid();
    {
        handle a;
        files::fileid aid;
        const std::string aside = hiddenname(hidden::aside, at.name);
        if (leftover(at.dir, aside, owner, a, aid, hasbak ? &b : nullptr) &&
            files::rename(at.dir, aside, at.name).ok()) {
            ui.warning(at.path, _("an interrupted job had moved the catalog aside; it has its "
                                  "name again"));
            return healed::putback;
        }
    }
    if (!hasbak)
        return healed::nothing;
    files::result r = files::openread(at.dir, bakleaf);
    if (!r.ok())
        return healed::nothing;
    handle f(int(r.value));
    files::fileid now;
    // A job still at work holds the backup locked.
    if (lockcatalog(f.h) || !files::identify(f.h, now).ok() || !(now == b) ||
        catalog::probe(f.h) != catalog::kind::catalog10)
        return healed::nothing;
    // The new catalog, whole and the conversion of the backup.
    for (const std::string& left :
         {hiddenname(hidden::newcatalog, at.name), legacynewname(b.ino)}) {
        if (leftoverconversion(at.dir, left, f.h, b) && files::rename(at.dir, left, at.name).ok()) {
            ui.warning(at.path, _("finished a conversion that had been interrupted"));
            return healed::converted;
        }
    }
    // The restored copy, whole: exactly the backup's bytes.
    handle c;
    files::fileid cid;
    const std::string copy = hiddenname(hidden::restorecopy, at.name);
    if (!leftover(at.dir, copy, b.uid, c, cid) || !samebytes(c.h, f.h))
        return healed::nothing;
    (void)c.reset(); // read only
    if (!files::identify(at.dir, copy, now).ok() || !(now == cid) ||
        !files::rename(at.dir, copy, at.name).ok())
        return healed::nothing;
    ui.warning(at.path, _("finished a restore that had been interrupted"));
    if (ownfile(b, cid) && files::identify(at.dir, bakleaf, now).ok() && now == b)
        if (r = files::remove(at.dir, bakleaf); !r.ok())
            ui.warning(at.path, i18n::fmt(_("the backup %1 could not be removed: %2"),
                                          at.pathof(bakleaf), errtext(r.err)));
    return healed::restored;
}

// NAME.QX is the new catalog: a conversion killed right after it had the
// name left the old file under a hidden name beside the backup (or the
// backup's copy, stepped aside for the old file to take its name). Taking it
// away loses nothing when it holds the backup's bytes; one that holds
// more (saved into after it was checked) is kept, and said.
void healafter12(const tplace& at, tjobui& ui) {
    const std::string bakleaf = bakname(at.name);
    files::fileid b;
    bool hasbak = files::identify(at.dir, bakleaf, b).ok() && b.regular;
    std::vector<std::string> names = {hiddenname(hidden::newcatalog, at.name),
                                      hiddenname(hidden::aside, at.name),
                                      hiddenname(hidden::backupcopy, at.name)};
    if (hasbak)
        names.push_back(legacynewname(b.ino));
    for (const std::string& left : names) {
        handle l;
        files::fileid lid;
        if (!leftover(at.dir, left, hasbak ? b.uid : files::userid(), l, lid,
                      hasbak ? &b : nullptr) ||
            catalog::probe(l.h) != catalog::kind::catalog10)
            continue;
        if (!hasbak) {
            // The backup's name was lost on the way (Windows' replace of
            // it killed half way): this is the old file; it is the backup.
            if (!files::rename(at.dir, left, bakleaf).ok())
                return;
            ui.warning(at.path, _("an interrupted conversion had left the old catalog aside; "
                                  "it is the backup again"));
            // And what else is left beside it (the backup's copy, stepped
            // aside) is looked at against it.
            hasbak = files::identify(at.dir, bakleaf, b).ok() && b.regular;
            if (!hasbak)
                return;
            continue;
        }
        files::result r = files::openread(at.dir, bakleaf);
        if (!r.ok())
            continue;
        handle f(int(r.value));
        if (lid == b || samebytes(l.h, f.h))
            (void)files::remove(at.dir, left); // looked for again by the next job
        else
            ui.warning(at.path, i18n::fmt(_("%1 holds what was saved into the catalog while it "
                                            "was being converted; it is in no other file"),
                                          at.pathof(left)));
    }
}

// NAME.QX holds 1.0 bytes: a restore killed once they were back left the
// 1.2 catalog as NAME.BAK (names exchanged), or under a hidden name (the
// restored copy's, or aside); when that is exactly the conversion of
// NAME.QX, it goes, and with the copy's also the backup whose bytes it
// had.
healed healafter10(const tplace& at, tjobui& ui) {
    files::result r = files::openread(at.dir, at.name);
    if (!r.ok())
        return healed::nothing;
    handle q(int(r.value));
    files::fileid qid;
    if (!files::identify(q.h, qid).ok() || lockcatalog(q.h))
        return healed::nothing;
    const std::string bakleaf = bakname(at.name);
    if (leftoverconversion(at.dir, bakleaf, q.h, qid)) {
        if (files::remove(at.dir, bakleaf).ok()) {
            ui.warning(at.path, _("finished a restore that had been interrupted"));
            return healed::restored;
        }
        return healed::nothing;
    }
    for (hidden k : {hidden::restorecopy, hidden::aside}) {
        const std::string left = hiddenname(k, at.name);
        if (!leftoverconversion(at.dir, left, q.h, qid))
            continue;
        files::fileid b;
        if (k == hidden::restorecopy && files::identify(at.dir, bakleaf, b).ok() &&
            ownfile(b, qid) && samebytes(at.dir, bakleaf, q.h))
            if (files::remove(at.dir, bakleaf).ok() == false)
                return healed::nothing;
        if (!files::remove(at.dir, left).ok())
            return healed::nothing;
        ui.warning(at.path, _("finished a restore that had been interrupted"));
        return healed::restored;
    }
    return healed::nothing;
}

} // namespace

healed heal(const tplace& at, tjobui& ui) {
    (void)files::tidyhidden(at.dir); // what the Win32 layer's own steps left
    files::fileid q;
    files::result r = files::identify(at.dir, at.name, q);
    if (!r.ok() && r.err == ENOENT) {
        const healed h = healmissing(at, ui);
        if (h != healed::putback)
            return h;
        r = files::identify(at.dir, at.name, q);
    }
    if (!r.ok() || !q.regular)
        return healed::nothing;
    // Nothing is opened where nothing is left over: the names tell.
    files::fileid b, any;
    const bool hasbak = files::identify(at.dir, bakname(at.name), b).ok();
    bool left = false;
    for (hidden k : {hidden::newcatalog, hidden::aside, hidden::restorecopy, hidden::backupcopy})
        left = left || files::identify(at.dir, hiddenname(k, at.name), any).ok();
    if (hasbak)
        left = left || files::identify(at.dir, legacynewname(b.ino), any).ok();
    if (!left && !hasbak)
        return healed::nothing;
    const catalog::kind k = catalog::probefile(at.dir, at.name);
    if (k == catalog::kind::catalog12 && left)
        healafter12(at, ui);
    else if (k == catalog::kind::catalog10)
        return healafter10(at, ui);
    return healed::nothing;
}

terror tidy(int dir, const std::string& leaf, const std::string& shown, const files::fileid& cat) {
    files::fileid t;
    files::result r = files::identify(dir, leaf, t);
    if (!r.ok() && r.err == ENOENT)
        return {};
    if (!r.ok())
        return {errkind::io, i18n::fmt(_("cannot look at %1: %2"), shown, errtext(r.err))};
    // Both owners are accepted because copymeta may already have given the leftover to the
    // catalog's owner before the job was killed.
    if (!t.regular || (t.uid != files::userid() && t.uid != cat.uid))
        return {errkind::refused,
                i18n::fmt(_("%1 is in the way and was not made by this program; move it away "
                            "and try again"),
                          shown)};
    r = files::remove(dir, leaf);
    if (!r.ok())
        return {errkind::io,
                i18n::fmt(_("cannot remove the leftover %1: %2"), shown, errtext(r.err))};
    return {};
}

// The warnings of copyowner and copyrest, for each new file.
namespace {
struct tmetasaid {
    const char *owner, *group, *mode, *xattrs, *xattr;
};
// Indexed by the value of whose, so the rows must stay in the order file, backup, restored. The
// texts are only marked here and translated where they are used.
const tmetasaid metasaid[] = {
    {N_("the file's owner could not be kept"), N_("the file's group could not be kept"),
     N_("the file's permissions could not be kept: %1"),
     N_("the file's extended attributes could not be read: %1"),
     N_("the file's attribute %1 could not be kept: %2")},
    {N_("the backup's owner could not be kept"), N_("the backup's group could not be kept"),
     N_("the backup's permissions could not be kept: %1"),
     N_("the backup's extended attributes could not be read: %1"),
     N_("the backup's attribute %1 could not be kept: %2")},
    {N_("the restored file's owner could not be kept"),
     N_("the restored file's group could not be kept"),
     N_("the restored file's permissions could not be kept: %1"),
     N_("the restored file's extended attributes could not be read: %1"),
     N_("the restored file's attribute %1 could not be kept: %2")},
};
} // namespace

tmeta copyowner(const files::fileid& id, int to, const std::string& name, tjobui& ui, whose w) {
    const tmetasaid& said = metasaid[int(w)];
    tmeta m{id.mode};
    files::fileid now;
    if (!files::chown(to, id.uid, id.gid).ok()) {
        // A member of the file's group may still give it the group.
        if (files::identify(to, now).ok() && now.gid != id.gid)
            (void)files::chown(to, unsigned(-1), id.gid); // looked at just below
        if (!files::identify(to, now).ok() || now.uid != id.uid || now.gid != id.gid) {
            m.mode &= ~files::setids;
            ui.warning(name, _(now.uid != id.uid ? said.owner : said.group));
        }
    }
    return m;
}

void copyrest(int from, const tmeta& m, int to, const std::string& name, tjobui& ui, whose w) {
    const tmetasaid& said = metasaid[int(w)];
    if (files::result r = files::chmod(to, m.mode); !r.ok())
        ui.warning(name, i18n::fmt(_(said.mode), errtext(r.err)));
    std::vector<std::string> names;
    if (files::result r = files::xattrnames(from, names); !r.ok()) {
        ui.warning(name, i18n::fmt(_(said.xattrs), errtext(r.err)));
        return;
    }
    for (const std::string& a : names) {
        std::string value, there;
        files::result r = files::getxattr(from, a, value);
        if (r.ok() && files::getxattr(to, a, there).ok() && there == value)
            continue; // the new file has it already (a security label, say)
        if (r.ok())
            r = files::setxattr(to, a, value);
        if (!r.ok())
            ui.warning(name, i18n::fmt(_(said.xattr), a, errtext(r.err)));
    }
}

std::unique_ptr<catalog::tblockstore> newstore(const std::string& name, tjobui& ui,
                                               const tsettings& settings) {
    try {
        auto store = std::make_unique<catalog::tblockstore>(settings.mapped);
        store->stopwhen(settings.stop, settings.nodesread);
        return store;
    } catch (...) {
        // A null result has already been reported, so the caller only has to stop.
        ui.failed(name, thrown(N_("cannot convert: ")));
        return nullptr;
    }
}

bool openplace(const std::string& path, handle& dir, tplace& at, tjobui& ui) {
    at.path = path;
    at.name = files::baseof(path);
    const files::result r = files::opendir(files::dirof(path));
    if (!r.ok()) {
        ui.failed(path, {errkind::io, i18n::fmt(_("cannot open its folder: %1"), errtext(r.err))});
        return false;
    }
    // dir owns the descriptor and at.dir is a plain copy of its number, so dir must outlive the
    // use of at.
    dir.h = int(r.value);
    at.dir = dir.h;
    return true;
}

} // namespace convert
