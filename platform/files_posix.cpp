#include "platform/files.h"
#include "platform/files_impl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace files {

using impl::done;
using impl::fail;
using impl::lacks;
using impl::tick;
using impl::untimed;

#ifdef QX_TEST_HOOKS
void impl::killself() {
    ::kill(::getpid(), SIGKILL);
}
#endif

namespace {

result sys(int64_t v) {
    return v < 0 ? fail(errno) : done(v);
}

uint8_t attribof(const std::string& name, const struct stat& st) {
    uint8_t a = 0;
    if (S_ISDIR(st.st_mode))
        a |= fa_direc;
    else if (S_ISREG(st.st_mode))
        a |= fa_arch;
    else
        a |= fa_system; // FIFO, socket, device, symbolic link
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
        a |= fa_rdonly;
    if (impl::dotname(name))
        a |= fa_hidden;
    return a;
}

} // namespace

std::string errtext(int err) {
    return std::strerror(err);
}

static_assert(cwd == AT_FDCWD);
static_assert(setids == (S_ISUID | S_ISGID));

result opendir(int dir, const std::string& name, bool follow) {
    if (int e = tick(op::opendir))
        return fail(e);
    return sys(::openat(dir, name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
}

result listdir(int dir, std::vector<std::string>& names) {
    names.clear();
    if (int e = tick(op::listdir))
        return fail(e);
    // A handle of its own for the listing, so that dir's stays where it is.
    const int h = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (h < 0)
        return fail(errno);
    DIR* d = ::fdopendir(h);
    if (!d) {
        const int err = errno;
        ::close(h);
        return fail(err);
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e)
            break;
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    const int err = errno;
    ::closedir(d);
    return err ? fail(err) : done();
}

result createnew(int dir, const std::string& name, unsigned mode) {
    if (int e = tick(op::createnew))
        return fail(e);
    return sys(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        mode_t(mode)));
}

result createunnamed(int dir, unsigned mode) {
    if (int e = tick(op::createunnamed))
        return fail(e);
    int h = ::openat(dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, mode_t(mode));
    if (h >= 0)
        return done(h);
    // Kernels and file systems without unnamed files say so in several ways.
    if (errno == EISDIR || errno == EINVAL || errno == ENOSYS)
        return fail(EOPNOTSUPP);
    return fail(errno);
}

result createunnamed(const std::string& dir, unsigned mode) {
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0)
        return fail(errno);
    const result r = createunnamed(d, mode);
    ::close(d);
    return r;
}

result linkunnamed(int h, int dir, const std::string& name) {
    if (int e = tick(op::linkunnamed))
        return fail(e);
    const std::string self = "/proc/self/fd/" + std::to_string(h);
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return done();
    if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0)
        return fail(errno);
    // Without /proc: the same by the handle (needs CAP_DAC_READ_SEARCH).
    return sys(::linkat(h, "", dir, name.c_str(), AT_EMPTY_PATH));
}

result openread(int dir, const std::string& name) {
    if (int e = tick(op::openread))
        return fail(e);
    return sys(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

namespace {

// Positioned transfers of all n bytes (a read stops early at the end of
// the file), not counted.
result preadall(int h, void* buf, size_t n, uint64_t off) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(h, static_cast<char*>(buf) + got, n - got, off_t(off + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return fail(errno);
        if (r == 0)
            break;
        got += size_t(r);
    }
    return done(int64_t(got));
}

result pwriteall(int h, const void* buf, size_t n, uint64_t off) {
    size_t put = 0;
    while (put < n) {
        ssize_t r = ::pwrite(h, static_cast<const char*>(buf) + put, n - put, off_t(off + put));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return fail(errno);
        if (r == 0)
            return fail(ENOSPC);
        put += size_t(r);
    }
    return done(int64_t(put));
}

} // namespace

result readat(int h, void* buf, size_t n, uint64_t off) {
    if (int e = tick(op::readat))
        return fail(e);
    return preadall(h, buf, n, off);
}

result writeat(int h, const void* buf, size_t n, uint64_t off) {
    if (int e = tick(op::writeat))
        return fail(e);
    return pwriteall(h, buf, n, off);
}

result sync(int h) {
    if (int e = tick(op::sync))
        return fail(e);
    return sys(::fsync(h));
}

int syncdata(int h) {
    if (int e = untimed(op::syncdata))
        return e;
#ifdef __linux__
    // The data written so far, to the disk and waited for, without the
    // flush of the disk's own cache and the journal's commit that each
    // fdatasync costs: this paces the writing, and the sync() that every
    // job makes before the file takes its name is what makes it safe.
    if (::sync_file_range(h, 0, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ESPIPE)
        return errno;
#endif
    return ::fdatasync(h) < 0 ? errno : 0;
}

result close(int h) {
    int e = tick(op::close);
    int r = ::close(h);
    if (e)
        return fail(e);
    return sys(r);
}

static void fillid(const struct stat& st, fileid& id) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.regular = S_ISREG(st.st_mode);
    id.directory = S_ISDIR(st.st_mode);
    id.symlink = S_ISLNK(st.st_mode);
    id.mode = unsigned(st.st_mode & 07777);
    id.uid = st.st_uid;
    id.gid = st.st_gid;
    id.nlink = uint64_t(st.st_nlink);
    id.size = uint64_t(st.st_size);
    id.allocated = uint64_t(st.st_blocks) * 512;
    id.mtimens = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

result identify(int h, fileid& id) {
    if (int e = tick(op::identify))
        return fail(e);
    struct stat st;
    if (::fstat(h, &st) < 0)
        return fail(errno);
    fillid(st, id);
    return done();
}

result identify(int dir, const std::string& name, fileid& id) {
    if (int e = tick(op::identify))
        return fail(e);
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
        return fail(errno);
    fillid(st, id);
    return done();
}

std::string spelling(int, const std::string& name) {
    return name; // names are taken as they are given here
}

result lease(int h) {
    if (int e = tick(op::lock))
        return fail(e);
    // The kernel tells the holder of a lease that it is being broken by a
    // signal; SIGURG's default is to be ignored, so none is needed here:
    // the state is asked for instead (leasebroken).
    if (::fcntl(h, F_SETSIG, SIGURG) < 0)
        return fail(errno);
    if (::fcntl(h, F_SETLEASE, F_RDLCK) < 0)
        return fail(errno == EAGAIN ? EBUSY : errno == EINVAL ? EOPNOTSUPP : errno);
    return done();
}

bool leasebroken(int h) {
    return ::fcntl(h, F_GETLEASE) != F_RDLCK;
}

void unlease(int h) {
    (void)::fcntl(h, F_SETLEASE, F_UNLCK);
}

result lock(int h) {
    if (int e = tick(op::lock))
        return fail(e);
    if (::flock(h, LOCK_EX | LOCK_NB) < 0)
        return fail(errno);
    return done();
}

unsigned userid() {
    return unsigned(::geteuid());
}

result maywrite(int dir) {
    if (int e = tick(op::maywrite))
        return fail(e);
    return sys(::faccessat(dir, ".", W_OK, AT_EACCESS));
}

uint64_t memorysize() {
    return uint64_t(::sysconf(_SC_PHYS_PAGES)) * uint64_t(::sysconf(_SC_PAGESIZE));
}

uint64_t memoryfree() {
    // "MemAvailable:   123456 kB" in /proc/meminfo; read with plain calls.
    const int h = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (h < 0)
        return 0;
    char buf[4096];
    const ssize_t n = ::read(h, buf, sizeof buf - 1);
    ::close(h);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    const char* at = std::strstr(buf, "MemAvailable:");
    if (!at)
        return 0;
    return uint64_t(std::strtoull(at + 13, nullptr, 10)) * 1024;
}

result chown(int h, unsigned uid, unsigned gid) {
    if (int e = tick(op::chown))
        return fail(e);
    return sys(::fchown(h, uid_t(uid), gid_t(gid)));
}

result chmod(int h, unsigned mode) {
    if (int e = tick(op::chmod))
        return fail(e);
    return sys(::fchmod(h, mode_t(mode)));
}

result xattrnames(int h, std::vector<std::string>& names) {
    names.clear();
    if (int e = tick(op::xattrnames))
        return fail(e);
    std::string buf;
    for (;;) {
        ssize_t n = ::flistxattr(h, nullptr, 0);
        if (n < 0)
            return errno == ENOTSUP || errno == ENOSYS ? done() : fail(errno);
        buf.assign(size_t(n), '\0');
        n = ::flistxattr(h, buf.data(), buf.size());
        if (n < 0 && errno == ERANGE)
            continue; // grew meanwhile
        if (n < 0)
            return fail(errno);
        buf.resize(size_t(n));
        break;
    }
    for (size_t p = 0; p < buf.size();) {
        size_t e = buf.find('\0', p);
        if (e == std::string::npos)
            e = buf.size();
        if (e > p)
            names.push_back(buf.substr(p, e - p));
        p = e + 1;
    }
    return done();
}

result getxattr(int h, const std::string& name, std::string& value) {
    if (int e = tick(op::getxattr))
        return fail(e);
    for (;;) {
        ssize_t n = ::fgetxattr(h, name.c_str(), nullptr, 0);
        if (n < 0)
            return fail(errno);
        value.assign(size_t(n), '\0');
        n = ::fgetxattr(h, name.c_str(), value.data(), value.size());
        if (n < 0 && errno == ERANGE)
            continue;
        if (n < 0)
            return fail(errno);
        value.resize(size_t(n));
        return done();
    }
}

result setxattr(int h, const std::string& name, const std::string& value) {
    if (int e = tick(op::setxattr))
        return fail(e);
    return sys(::fsetxattr(h, name.c_str(), value.data(), value.size(), 0));
}

namespace {

// The copy in progress on this thread, for the handler of SIGBUS: a fault
// inside it jumps back to mapcopy; any other fault is not ours.
thread_local sigjmp_buf* copyjump = nullptr;
struct sigaction previousbus;

void onbus(int sig, siginfo_t* si, void* context) {
    const uint8_t* at = static_cast<const uint8_t*>(si->si_addr);
    if (copyjump && impl::inguardedcopy(at))
        siglongjmp(*copyjump, 1);
    // Not a read of ours: hand the signal to whoever had it before.
    if (previousbus.sa_flags & SA_SIGINFO) {
        previousbus.sa_sigaction(sig, si, context);
        return;
    }
    ::sigaction(SIGBUS, &previousbus, nullptr);
    // Returning faults again, now with the old disposition.
}

void catchbus() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = onbus;
        // NODEFER: the jump out of the handler leaves the signal unblocked.
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &previousbus);
    });
}

// Kept apart, with nothing in it that needs destroying, so that the jump
// back from the handler skips nothing.
__attribute__((noinline)) bool guardedrun(const uint8_t* p, size_t n, void (*work)(void*),
                                          void* arg) {
    sigjmp_buf here;
    if (sigsetjmp(here, 0) != 0) {
        copyjump = nullptr;
        return false;
    }
    copyjump = &here;
    impl::runguarded(p, n, work, arg);
    copyjump = nullptr;
    return true;
}

} // namespace

result mapread(int h, uint64_t size, const uint8_t*& base) {
    if (const result r = impl::mapcheck(size); !r.ok())
        return r;
    catchbus();
    void* p = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, h, 0);
    if (p == MAP_FAILED)
        return fail(errno);
    // Whatever is read in through the mapping comes in 2 MiB pages where the
    // kernel can: a walk that comes back to the file in any order then misses
    // the address cache less often. Read-ahead would otherwise start with
    // small pages and grow them only on its way through the file (a 108 MB
    // file read in in order was 60 % in 2 MiB pages, against 99 % with
    // this). Pages already in memory stay as they are; where the kernel has
    // no large pages this changes nothing.
    ::madvise(p, size_t(size), MADV_HUGEPAGE);
    base = static_cast<const uint8_t*>(p);
    return done();
}

void unmap(const uint8_t* base, uint64_t size) {
    if (base)
        ::munmap(const_cast<uint8_t*>(base), size_t(size));
}

bool mapresident(const uint8_t* base, uint64_t size) {
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    constexpr uint64_t places = 64, span = 16; // pages looked at in each place
    const uint64_t pages = (size + page - 1) / page;
    unsigned char in[places * span];
    if (pages <= places * span) { // a small file: all of it, in one look
        if (::mincore(const_cast<uint8_t*>(base), size_t(pages * page), in) != 0)
            return false;
        for (uint64_t k = 0; k < pages; ++k)
            if (!(in[k] & 1))
                return false;
        return true;
    }
    for (uint64_t i = 0; i < places; ++i) {
        const uint64_t first = pages * i / places;
        const uint64_t n = std::min<uint64_t>(span, pages - first);
        if (n == 0)
            continue;
        void* at = const_cast<uint8_t*>(base) + first * page;
        if (::mincore(at, size_t(n * page), in) != 0)
            return false;
        for (uint64_t k = 0; k < n; ++k)
            if (!(in[k] & 1))
                return false;
    }
    return true;
}

void mapreadthrough(const uint8_t* base, uint64_t size) {
    void* at = const_cast<uint8_t*>(base);
    ::madvise(at, size_t(size), MADV_SEQUENTIAL);
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    impl::touchpages(base, size, page);
    ::madvise(at, size_t(size), MADV_NORMAL);
}

bool mapguarded(const uint8_t* p, size_t n, void (*work)(void*), void* arg) {
    return guardedrun(p, n, work, arg);
}

void largepages(void* p, size_t n) {
    ::madvise(p, n, MADV_HUGEPAGE);
}

result nextdata(int h, uint64_t off, uint64_t& end) {
    const off_t start = ::lseek(h, off_t(off), SEEK_DATA);
    if (start < 0)
        return errno == ENXIO ? fail(ENXIO) : done(int64_t(off)); // ENXIO: holes to the end
    const off_t stop = ::lseek(h, start, SEEK_HOLE);
    struct stat st;
    if (stop < 0 && ::fstat(h, &st) < 0)
        return fail(errno);
    end = stop < 0 ? uint64_t(st.st_size) : uint64_t(stop);
    return done(int64_t(start));
}

result copydata(int from, int to) {
    if (int e = tick(op::copydata))
        return fail(e);
    struct stat st;
    if (::fstat(from, &st) < 0)
        return fail(errno);
    off_t in = 0;
    const off_t size = st.st_size;
    // In the kernel where it can (no copy through this process), else by hand.
    while (in < size) {
        ssize_t r = ::copy_file_range(from, &in, to, nullptr, size_t(size - in), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == EBADF))
            break;
        if (r < 0)
            return fail(errno);
        if (r == 0)
            return done(in); // the file was cut short meanwhile
    }
    if (in < size) {
        // By hand, appending to what `to` holds.
        std::vector<char> buf(1 << 20);
        const off_t start = ::lseek(to, 0, SEEK_END);
        if (start < 0)
            return fail(errno);
        for (off_t out = start; in < size;) {
            result r = preadall(from, buf.data(), buf.size(), uint64_t(in));
            if (r.ok() && r.value > 0)
                r = pwriteall(to, buf.data(), size_t(r.value), uint64_t(out));
            if (!r.ok())
                return r;
            if (r.value == 0)
                break;
            in += r.value;
            out += r.value;
        }
    }
    return done(in);
}

result rename(int dir, const std::string& from, const std::string& to) {
    if (int e = tick(op::rename))
        return fail(e);
    if (lacks(feature::renameflags))
        errno = EINVAL;
    else if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return done();
    if (!noexchange(errno))
        return fail(errno);
    // The file system cannot rename without replacing: link, then unlink.
    if (lacks(feature::hardlinks))
        errno = EPERM;
    else if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
        if (::unlinkat(dir, from.c_str(), 0) < 0) {
            int err = errno;
            ::unlinkat(dir, to.c_str(), 0);
            return fail(err);
        }
        return done();
    }
    if (!nolinks(errno))
        return fail(errno);
    // Nor link: look, then rename. Another program could take the name in
    // the moment between the two; nothing better is to be had there.
    struct stat st;
    if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return fail(EEXIST);
    if (errno != ENOENT)
        return fail(errno);
    return sys(::renameat(dir, from.c_str(), dir, to.c_str()));
}

result exchange(int dir, const std::string& a, const std::string& b) {
    if (int e = tick(op::exchange))
        return fail(e);
    return sys(::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE));
}

result replace(int dir, const std::string& from, const std::string& to) {
    if (int e = tick(op::replace))
        return fail(e);
    return sys(::renameat(dir, from.c_str(), dir, to.c_str()));
}

result link(int dir, const std::string& from, const std::string& to) {
    if (int e = tick(op::link))
        return fail(e);
    return sys(::linkat(dir, from.c_str(), dir, to.c_str(), 0));
}

result remove(int dir, const std::string& name) {
    if (int e = tick(op::remove))
        return fail(e);
    return sys(::unlinkat(dir, name.c_str(), 0));
}

result tidyhidden(int) {
    return done();
}

result syncdir(int dir) {
    if (int e = tick(op::syncdir))
        return fail(e);
    // Some file systems cannot sync a directory; that is not a failure here.
    if (::fsync(dir) < 0 && errno != EINVAL && errno != EROFS)
        return fail(errno);
    return done();
}

result syncdir(const std::string& dir) {
    int h = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (h < 0)
        return fail(errno);
    const result r = syncdir(h);
    ::close(h);
    return r;
}

ffblk::~ffblk() {
    if (dir)
        ::closedir(static_cast<DIR*>(dir));
}

result findnext(ffblk& ff) {
    DIR* d = static_cast<DIR*>(ff.dir);
    if (!d)
        return fail(ENOENT);
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) {
            int err = errno ? errno : ENOENT;
            ::closedir(d);
            ff.dir = nullptr;
            return fail(err);
        }
        std::string name = e->d_name;
        if (!patternmatch(ff.pattern, name))
            continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0)
            continue; // gone since it was listed
        // A symbolic link to a folder is a folder to go to, as the one who
        // made it means; any other link (to a file, to nothing, a loop)
        // stays what it is, which no search for catalogs takes.
        struct stat to;
        if (S_ISLNK(st.st_mode) && ::fstatat(::dirfd(d), e->d_name, &to, 0) == 0 &&
            S_ISDIR(to.st_mode))
            st = to;
        if (impl::take(ff, name, attribof(name, st)))
            return done();
    }
}

result findfirst(const std::string& pattern, ffblk& ff, uint8_t mask) {
    if (ff.dir)
        ::closedir(static_cast<DIR*>(ff.dir));
    ff.dir = ::opendir(".");
    if (!ff.dir)
        return fail(errno);
    ff.pattern = pattern;
    ff.mask = mask;
    return findnext(ff);
}

result getcurdir(std::string& path) {
    std::string buf(4096, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) {
            buf.resize(std::strlen(buf.c_str()));
            path = buf.size() > 0 && buf[0] == '/' ? buf.substr(1) : buf;
            return done();
        }
        if (errno != ERANGE)
            return fail(errno);
        buf.assign(buf.size() * 2, '\0');
    }
}

result chdir(const std::string& name) {
    return sys(::chdir(name.c_str()));
}

std::string dirof(const std::string& path) {
    auto p = path.rfind('/');
    if (p == std::string::npos)
        return ".";
    if (p == 0)
        return "/";
    return path.substr(0, p);
}

std::string baseof(const std::string& path) {
    auto p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

} // namespace files
