// Low-level file and directory functions over POSIX (files_posix.cpp) and,
// in the Windows build, over Win32 (files_win32.cpp), with what the two
// share in files_common.cpp (the test hooks, the pattern match): one interface,
// whose values (errno values, modes, names in UTF-8) are the same on both;
// what Windows lacks is said there as a Linux file system without it says
// it.
//
// Every call reports failure as a value: a result whose err is the errno of
// the failing system call (0 on success). Names are byte strings and are
// handed back exactly as the file system gives them.
//
// In the build for the tests (QX_TEST_HOOKS) the layer counts its
// operations so that tests can make the Nth one fail (failat), every one of
// a kind fail (failall), or the process be killed at the Nth one (killat).
// The programs are built without.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#ifndef ESTALE
#define ESTALE 116 // Windows: what Linux says of a folder that was replaced
#endif

namespace files {

struct [[nodiscard]] result {
    int64_t value = 0; // handle, byte count or offset
    int err = 0;       // errno of the failure, 0 on success
    bool ok() const { return err == 0; }
};

std::string errtext(int err);

// Attribute bits of a directory entry.
enum : uint8_t {
    fa_rdonly = 0x01,
    fa_hidden = 0x02,
    fa_system = 0x04,
    fa_label = 0x08,
    fa_direc = 0x10,
    fa_arch = 0x20,
};

// Names are looked up in a folder held open (`dir`, a handle from
// opendir), or in the current folder (`cwd`). A job opens its folder once and
// names everything relative to it: a folder swapped for a symbolic link
// meanwhile changes nothing of what the job touches.
inline constexpr int cwd = -100; // the current folder, as the system calls say it

// A folder, to name files in; the last component is not followed when it is
// a symbolic link unless `follow` (a path the user gave, say).
result opendir(int dir, const std::string& name, bool follow = false);
inline result opendir(const std::string& path) {
    return opendir(cwd, path, true);
}
// The names in the folder held open as dir, but "." and "..", in the order
// the system gives them.
result listdir(int dir, std::vector<std::string>& names);

// Files. A handle is a small non-negative integer.
// Fails with EEXIST when the name exists; never follows a symbolic link.
// The mode is the one given, less the umask.
result createnew(int dir, const std::string& name, unsigned mode = 0600);
inline result createnew(const std::string& name, unsigned mode = 0600) {
    return createnew(cwd, name, mode);
}
// A file without a name in folder dir (mode less the umask), to be given
// one with linkunnamed; err EOPNOTSUPP where the file system has no such files.
result createunnamed(int dir, unsigned mode);
result createunnamed(const std::string& dir, unsigned mode);
result linkunnamed(int h, int dir, const std::string& name); // never replaces
inline result linkunnamed(int h, const std::string& name) {
    return linkunnamed(h, cwd, name);
}
// Read-only; never follows a final symbolic link, never blocks on a FIFO.
result openread(int dir, const std::string& name);
inline result openread(const std::string& name) {
    return openread(cwd, name);
}
result readat(int h, void* buf, size_t n, uint64_t off);        // loops until n or end of file
result writeat(int h, const void* buf, size_t n, uint64_t off); // writes all n bytes or fails
result sync(int h);
// Writes a file's data to disk and waits for it, for a helper thread that
// paces the writing: not counted among the operations (tests fail it with
// failall(op::syncdata)); returns the errno or 0. Not a promise that the
// data survives a power cut (on Linux the disk's cache is not flushed):
// that is sync()'s.
int syncdata(int h);
result close(int h);

// An open file that closes itself.
struct handle {
    int h = -1;
    handle() = default;
    explicit handle(int v) : h(v) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    // A close that fails here has nothing left to lose: what was written was
    // flushed and checked before (reset() gives the result where it matters).
    ~handle() { (void)reset(); }
    result reset() {
        result r;
        if (h >= 0)
            r = close(h);
        h = -1;
        return r;
    }
};

struct fileid {
    uint64_t dev = 0, ino = 0;
    bool regular = false, directory = false, symlink = false;
    unsigned mode = 0; // permission bits with set-user-ID, set-group-ID and sticky
    unsigned uid = 0, gid = 0;
    uint64_t nlink = 0, size = 0;
    uint64_t allocated = 0; // bytes the file takes on disk (less than size: holes)
    int64_t mtimens = 0;    // last change of the data, in ns
    bool operator==(const fileid& o) const { return dev == o.dev && ino == o.ino; }
};
result identify(int h, fileid& id);
// By name; does not follow a symbolic link.
result identify(int dir, const std::string& name, fileid& id);
inline result identify(const std::string& name, fileid& id) {
    return identify(cwd, name, id);
}

// The name of the open file h in its folder as the file system spells it,
// where `name` (the name it was opened by) matches it without regard to
// case: what a case-insensitive file system (Windows) keeps when the name is
// given to another file. `name` itself where it cannot tell.
std::string spelling(int h, const std::string& name);

// A lease on the file open (read-only) as h, for the moment its name is
// given to another file: while it is held, a program that opens the file
// for writing waits until it is given up (at most the system's
// lease-break time, 45 s by default), and leasebroken() says that one came.
// err EBUSY when a program has the file open for writing now; EOPNOTSUPP,
// EACCES and the like where no lease can be had (another user's file
// without the right to it, a file system without leases, Windows).
result lease(int h);
bool leasebroken(int h);
void unlease(int h);

// Advisory exclusive lock on an open file, not waiting.
result lock(int h);

// Who this process is and what it may do: the effective user ID, as the
// uid of the files it makes; whether it may make files in the folder held
// open as dir (err EACCES, EROFS and the like when not); the bytes of
// memory the machine has.
unsigned userid();
result maywrite(int dir);
uint64_t memorysize();
// The bytes of memory that could be had now without swapping (MemAvailable
// on Linux, the available physical memory on Windows); 0 where unknown.
uint64_t memoryfree();
// The set-user-ID and set-group-ID bits of a mode.
inline constexpr unsigned setids = 06000;

// What is around a file's bytes.
result chown(int h, unsigned uid, unsigned gid); // -1 (as unsigned) keeps one
result chmod(int h, unsigned mode);
result xattrnames(int h, std::vector<std::string>& names); // no attributes where unsupported
result getxattr(int h, const std::string& name, std::string& value);
result setxattr(int h, const std::string& name, const std::string& value);

// A read-only view of the first `size` bytes of an open file in memory;
// err ENODEV, EACCES, ENOMEM and the like where the file or the address
// space does not allow it. The kernel reads the file in as it is touched.
result mapread(int h, uint64_t size, const uint8_t*& base);
void unmap(const uint8_t* base, uint64_t size);
// Whether the pages of a mapping are in memory, judged from a few dozen
// places spread over it.
bool mapresident(const uint8_t* base, uint64_t size);
// Reads a mapping in once, in order (a page at a time, with the kernel told
// to read ahead for a sequential pass), so that the page cache holds it:
// a hint, whose failure (a fault that mapcopy catches) changes nothing.
void mapreadthrough(const uint8_t* base, uint64_t size);
// Copies n bytes at p, inside a mapping, to dst. False when the file could
// not give them (cut short by another program, a failing disk): the fault
// that such a read raises is caught here, never a crash.
bool mapcopy(void* dst, const uint8_t* p, size_t n);
// Runs work(arg), whose reads of the n bytes of a mapping at p may fault as
// mapcopy's may: false when one did. One guard for a whole piece of work
// (a pass over many nodes), where mapcopy guards one copy. A fault cuts the
// work short where it read, unwinding nothing: it must hold nothing that
// needs destroying, take no lock and allocate nothing while it runs.
bool mapguarded(const uint8_t* p, size_t n, void (*work)(void*), void* arg);

// A hint that the n bytes of memory at p (memory of the process's own, not
// a mapping of a file) are reached in no order: the system then backs them
// with large pages where it can, and a pass that jumps about them misses
// the address cache less often. Nothing where there are none.
void largepages(void* p, size_t n);

// The next stretch of the open file h at or after `off` that holds data
// (value: its start; `end` its end), skipping holes of a sparse file;
// err ENXIO when only holes follow. Where the file system cannot tell, all
// of the file is data.
result nextdata(int h, uint64_t off, uint64_t& end);

// Copies the whole of file `from` (from offset 0) to the end of `to`.
result copydata(int from, int to);

// Names, both in folder dir.
// Never replaces. Where the file system can neither refuse nor link, the
// target is looked up just before a plain rename.
result rename(int dir, const std::string& from, const std::string& to);
result replace(int dir, const std::string& from, const std::string& to); // atomically replaces `to`
// Swaps the two names atomically; err EINVAL, ENOSYS or EOPNOTSUPP where the
// file system cannot (noexchange: the same errors say that it cannot refuse
// to replace either).
result exchange(int dir, const std::string& a, const std::string& b);
bool noexchange(int err);
result link(int dir, const std::string& from, const std::string& to); // never replaces
result remove(int dir, const std::string& name);
// Flushes the folder held open as dir to disk.
result syncdir(int dir);
// Removes what this layer's own operations left in the folder held open as
// dir when their process was killed half way: on Windows the hidden names
// of a replace or a delete by a process that has ended
// (.qxrf-PROCESS-N.tmp, .qxdel-PROCESS-N.tmp, each a file the operation had
// already given up); on POSIX, where those operations are atomic, nothing.
// Not counted as an operation of the test hooks.
result tidyhidden(int dir);
result syncdir(const std::string& dir);
inline result rename(const std::string& from, const std::string& to) {
    return rename(cwd, from, to);
}
inline result replace(const std::string& from, const std::string& to) {
    return replace(cwd, from, to);
}
inline result exchange(const std::string& a, const std::string& b) {
    return exchange(cwd, a, b);
}
inline result link(const std::string& from, const std::string& to) {
    return link(cwd, from, to);
}
inline result remove(const std::string& name) {
    return remove(cwd, name);
}

// True for errors that mean "this file system has no hard links".
bool nolinks(int err);

// Directory search over the current directory. The pattern is NAME.EXT with
// * and ? wildcards, matched without regard to case ("*.*" matches all).
// An entry is returned when its hidden, system and directory bits all appear
// in the mask; read-only and archive never keep an entry out.
struct ffblk {
    std::string ff_name;
    uint8_t ff_attrib = 0;
    // search state
    void* dir = nullptr;
    std::string pattern;
    uint8_t mask = 0;
    ffblk() = default;
    ffblk(const ffblk&) = delete;
    ffblk& operator=(const ffblk&) = delete;
    ~ffblk();
};
result findfirst(const std::string& pattern, ffblk& ff, uint8_t mask); // err ENOENT when none
result findnext(ffblk& ff);
bool patternmatch(const std::string& pattern, const std::string& name);

// Current directory: on POSIX the path without its leading '/' ("" at the
// root); on Windows the whole path with its drive (C:\Catalogs).
result getcurdir(std::string& path);
result chdir(const std::string& name);

// Directory part of a path ("." when there is none) and the last component.
std::string dirof(const std::string& path);
std::string baseof(const std::string& path);

// Test hooks: make the nth counted operation from now fail with err
// (0 turns it off), or the next call of one kind; count of operations.
enum class op {
    createnew,
    createunnamed,
    linkunnamed,
    openread,
    readat,
    writeat,
    sync,
    close,
    rename,
    replace,
    link,
    remove,
    syncdir,
    exchange,
    chown,
    chmod,
    setxattr,
    copydata,
    mapread,
    syncdata, // the background flush: never counted, failed only by failall
    opendir,
    listdir,
    identify,
    lock,
    xattrnames,
    getxattr,
    maywrite,
    other
};
// What a file system may lack, for the fallbacks of rename().
enum class feature { renameflags, hardlinks };
#ifdef QX_TEST_HOOKS
void failat(int64_t n, int err = 5 /* EIO */);
void failnext(op which, int err);
// Every call of that kind from now fails with err (0: no more); several
// kinds can fail at once, and op::other stands for all of them.
void failall(op which, int err);
void killat(int64_t n); // SIGKILL at the nth counted operation from now
// From now, rename() works as on a file system without that feature.
void lack(feature f, bool lacking);
int64_t opcount();
// The kind of operation that the failure asked for by failat() hit (other:
// none yet).
op failedat();
// The kind's name as the enum has it ("writeat"), for what a test says.
const char* opname(op which);
// Runs `step` once, just before the next operation of that kind does its
// work (on any thread): what another program does at that very moment.
void beforenext(op which, std::function<void()> step);
// Runs `step` once, just before the nth counted operation from now does its
// work: another program at every moment of a job, one run at a time.
void beforeat(int64_t n, std::function<void()> step);
#endif

} // namespace files
