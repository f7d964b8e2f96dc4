// What both file layers share: the test hooks, the DOS pattern match of a
// directory search and which of its entries it takes, the pass that reads
// a mapping in, what mapread asks first, the copy of a guarded mapping
// copy, and how the errors of a file system without a feature read.
#include "platform/files.h"
#include "platform/files_impl.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

namespace files {

namespace {

#ifdef QX_TEST_HOOKS

// The operations may come from more than one thread (the block store
// writes in the background): the hooks' state is kept under one lock.
std::mutex hooks;
int64_t ops = 0;
int64_t failnth = 0;
op failedkind = op::other; // what the failure that failat asked for hit
int failerr = EIO;
int64_t killnth = 0; // 0: off

op failkind = op::other; // the next operation of this kind fails with failkinderr
int failkinderr = 0;
int failallerr[size_t(op::other) + 1] = {}; // every operation of a kind fails with this
bool lacking[2] = {};                       // what the file system is made to lack

op stepkind = op::other; // beforenext: the step and the kind it waits for
std::function<void()> step;
int64_t stepnth = 0; // beforeat: the step and the operation it waits for (0: none)
std::function<void()> nthstep;

#endif

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// DOS-style match of one part (name or extension) with * and ?.
bool partmatch(const char* p, const char* pe, const char* s, const char* se) {
    while (p < pe) {
        if (*p == '*') {
            ++p;
            if (p == pe)
                return true;
            for (const char* t = s; t <= se; ++t)
                if (partmatch(p, pe, t, se))
                    return true;
            return false;
        }
        if (s == se)
            return false;
        if (*p != '?' && upper(*p) != upper(*s))
            return false;
        ++p;
        ++s;
    }
    return s == se;
}

} // namespace

bool impl::dotname(const std::string& name) {
    return !name.empty() && name[0] == '.' && name != "." && name != "..";
}

bool impl::take(ffblk& ff, std::string& name, uint8_t attrib) {
    const uint8_t keep = fa_hidden | fa_system | fa_direc;
    if ((attrib & keep & ~ff.mask) != 0)
        return false;
    ff.ff_name = std::move(name);
    ff.ff_attrib = attrib;
    return true;
}

result impl::mapcheck(uint64_t size) {
    if (int e = tick(op::mapread))
        return fail(e);
    if (size == 0 || size > uint64_t(SIZE_MAX))
        return fail(size == 0 ? EINVAL : ENOMEM);
    return done();
}

namespace {

thread_local const uint8_t* copylo = nullptr;
thread_local const uint8_t* copyhi = nullptr;

} // namespace

void impl::runguarded(const uint8_t* p, size_t n, void (*work)(void*), void* arg) {
    copylo = p;
    copyhi = p + n;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    work(arg);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool impl::inguardedcopy(const uint8_t* at) {
    return at >= copylo && at < copyhi;
}

// A copy is a piece of work like any other: one guard, the layer's.
bool mapcopy(void* dst, const uint8_t* p, size_t n) {
    struct tcopy {
        void* dst;
        const uint8_t* p;
        size_t n;
    } c{dst, p, n};
    return mapguarded(
        p, n,
        [](void* a) {
            const tcopy& w = *static_cast<const tcopy*>(a);
            std::memcpy(w.dst, w.p, w.n);
        },
        &c);
}

void impl::touchpages(const uint8_t* base, uint64_t size, uint64_t page) {
    uint8_t seen = 0;
    for (uint64_t off = 0; off < size; off += page) {
        uint8_t b;
        if (!mapcopy(&b, base + off, 1))
            break;
        seen ^= b;
    }
    __asm__ volatile("" : : "r"(seen)); // the reads are the point
}

#ifdef QX_TEST_HOOKS

namespace impl {

int tick(op kind) {
    std::unique_lock<std::mutex> g(hooks);
    if (step && kind == stepkind) {
        std::function<void()> now = std::move(step);
        step = nullptr;
        g.unlock();
        now();
        g.lock();
    }
    if (stepnth > 0 && ops + 1 >= stepnth) {
        std::function<void()> now = std::move(nthstep);
        nthstep = nullptr;
        stepnth = 0;
        g.unlock();
        now();
        g.lock();
    }
    ++ops;
    if (killnth > 0 && ops >= killnth)
        killself();
    if (const int e = failallerr[size_t(kind)])
        return e;
    if (failnth > 0 && ops == failnth) {
        failnth = 0;
        failedkind = kind;
        return failerr;
    }
    if (failkinderr && kind == failkind) {
        int e = failkinderr;
        failkinderr = 0;
        return e;
    }
    return 0;
}

int untimed(op kind) {
    std::lock_guard<std::mutex> g(hooks);
    return failallerr[size_t(kind)];
}

bool lacks(feature f) {
    std::lock_guard<std::mutex> g(hooks);
    return lacking[size_t(f)];
}

} // namespace impl

void failat(int64_t n, int err) {
    std::lock_guard<std::mutex> g(hooks);
    failnth = n > 0 ? ops + n : 0;
    failedkind = op::other;
    failerr = err;
}

void failnext(op which, int err) {
    std::lock_guard<std::mutex> g(hooks);
    failkind = which;
    failkinderr = err;
}

void failall(op which, int err) {
    std::lock_guard<std::mutex> g(hooks);
    if (which == op::other) {
        for (int& e : failallerr)
            e = err;
        return;
    }
    failallerr[size_t(which)] = err;
}

void killat(int64_t n) {
    std::lock_guard<std::mutex> g(hooks);
    killnth = n > 0 ? ops + n : 0;
}

void lack(feature f, bool l) {
    std::lock_guard<std::mutex> g(hooks);
    lacking[size_t(f)] = l;
}

int64_t opcount() {
    std::lock_guard<std::mutex> g(hooks);
    return ops;
}

op failedat() {
    std::lock_guard<std::mutex> g(hooks);
    return failedkind;
}

// No default: a kind added without its name does not build.
const char* opname(op which) {
    switch (which) {
    case op::createnew:
        return "createnew";
    case op::createunnamed:
        return "createunnamed";
    case op::linkunnamed:
        return "linkunnamed";
    case op::openread:
        return "openread";
    case op::readat:
        return "readat";
    case op::writeat:
        return "writeat";
    case op::sync:
        return "sync";
    case op::close:
        return "close";
    case op::rename:
        return "rename";
    case op::replace:
        return "replace";
    case op::link:
        return "link";
    case op::remove:
        return "remove";
    case op::syncdir:
        return "syncdir";
    case op::exchange:
        return "exchange";
    case op::chown:
        return "chown";
    case op::chmod:
        return "chmod";
    case op::setxattr:
        return "setxattr";
    case op::copydata:
        return "copydata";
    case op::mapread:
        return "mapread";
    case op::syncdata:
        return "syncdata";
    case op::opendir:
        return "opendir";
    case op::listdir:
        return "listdir";
    case op::identify:
        return "identify";
    case op::lock:
        return "lock";
    case op::xattrnames:
        return "xattrnames";
    case op::getxattr:
        return "getxattr";
    case op::maywrite:
        return "maywrite";
    case op::other:
        return "other";
    }
    return "?";
}

void beforenext(op which, std::function<void()> s) {
    std::lock_guard<std::mutex> g(hooks);
    stepkind = which;
    step = std::move(s);
}

void beforeat(int64_t n, std::function<void()> s) {
    std::lock_guard<std::mutex> g(hooks);
    stepnth = n > 0 ? ops + n : 0;
    nthstep = std::move(s);
}

#endif

bool patternmatch(const std::string& pattern, const std::string& name) {
    if (pattern == "*.*" || pattern == "*")
        return true;
    auto pdot = pattern.rfind('.');
    std::string pn = pattern.substr(0, pdot);
    std::string pe = pdot == std::string::npos ? "" : pattern.substr(pdot + 1);
    auto ndot = name.rfind('.');
    std::string nn = ndot == std::string::npos ? name : name.substr(0, ndot);
    std::string ne = ndot == std::string::npos ? "" : name.substr(ndot + 1);
    return partmatch(pn.data(), pn.data() + pn.size(), nn.data(), nn.data() + nn.size()) &&
           partmatch(pe.data(), pe.data() + pe.size(), ne.data(), ne.data() + ne.size());
}

// How a file system says that it takes no flags for a rename (renameat2 on
// Linux; the Win32 layer's exchange, which Windows does not have).
bool noexchange(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

bool nolinks(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EXDEV;
}

} // namespace files
