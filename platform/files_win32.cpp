// The file layer over Win32, behind the same interface as files_posix.cpp.
//
// Names are UTF-8 at the interface and UTF-16 towards the system (the *W
// functions). A handle is a small integer that stands for a Win32 HANDLE in
// a table of this layer's own; a folder's entry keeps, beside its directory
// handle, its full path as the system gives it, so that a name "in the
// folder" is that path and the name. The folder's handle is held without
// FILE_SHARE_DELETE: while a job has it open, the folder cannot be renamed
// or removed, and its path keeps leading to it.
//
// Errors come back as the errno values the POSIX layer gives for the same
// case, so that what the core says is the same on both.
//
// What Windows does not have, this layer says the way the POSIX layer does
// on a file system without it (FAT, exFAT): no unnamed files (EOPNOTSUPP),
// no exchange of two names (EOPNOTSUPP: the core falls back to a checked
// replace), no extended attributes (none listed), no owner to keep (every
// file is user 0's, and only that owner can be given), a mode that is only
// the read-only attribute.
#include "platform/files.h"
#include "platform/files_impl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <mutex>
#include <windows.h>

namespace files {

using impl::done;
using impl::fail;
using impl::lacks;
using impl::tick;
using impl::untimed;

#ifdef QX_TEST_HOOKS
// What SIGKILL is on Linux: the process ends here, nothing flushed, nothing
// unwound, with the status a killed process has (137).
void impl::killself() {
    ::TerminateProcess(::GetCurrentProcess(), 128 + 9);
}
#endif

namespace {

// The errno that the POSIX layer gives for the same case.
int errnoof(DWORD e) {
    switch (e) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_NO_MORE_FILES:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
    case ERROR_USER_MAPPED_FILE:
        return EBUSY;
    case ERROR_LOCK_VIOLATION:
        return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
        return EOPNOTSUPP;
    case ERROR_TOO_MANY_LINKS:
        return EMLINK;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
        return ENOMEM;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_NEGATIVE_SEEK:
        return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NO_UNICODE_TRANSLATION:
        return EILSEQ;
    case ERROR_CANT_RESOLVE_FILENAME:
        return ELOOP;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    default:
        return EIO;
    }
}

result lastfail() {
    return fail(errnoof(::GetLastError()));
}

// UTF-8 <-> UTF-16. A name that is not UTF-8 cannot be a Windows name.
bool widen(const std::string& s, std::wstring& w) {
    w.clear();
    if (s.empty())
        return true;
    const int n =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
    if (n <= 0)
        return false;
    w.assign(size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w.data(), n);
    return true;
}

std::string narrow(const wchar_t* w, size_t len) {
    if (len == 0)
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, int(len), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, w, int(len), s.data(), n, nullptr, nullptr);
    return s;
}

std::string narrow(const std::wstring& w) {
    return narrow(w.data(), w.size());
}

// The handle table: every open file or folder of this layer.
struct slot {
    HANDLE h = INVALID_HANDLE_VALUE;
    std::wstring path; // a folder's full path, without a trailing separator
    bool used = false;
    bool writable = false;               // opened for writing (a file this layer made)
    HANDLE guard = INVALID_HANDLE_VALUE; // lock(): a second handle that shares no writing
};
std::mutex tablelock;
std::deque<slot> table;

int put(HANDLE h, std::wstring path = {}, bool writable = false) {
    std::lock_guard<std::mutex> g(tablelock);
    slot s{h, std::move(path), true, writable};
    for (size_t i = 0; i < table.size(); ++i)
        if (!table[i].used) {
            table[i] = std::move(s);
            return int(i);
        }
    table.push_back(std::move(s));
    return int(table.size() - 1);
}

HANDLE get(int h) {
    std::lock_guard<std::mutex> g(tablelock);
    if (h < 0 || size_t(h) >= table.size() || !table[size_t(h)].used)
        return INVALID_HANDLE_VALUE;
    return table[size_t(h)].h;
}

bool isseparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// A path as the system takes it whole: absolute, with "." and ".." taken
// away, and the \\?\ form that lifts the limit of 260 characters.
bool fullpath(const std::wstring& rel, std::wstring& out) {
    DWORD n = ::GetFullPathNameW(rel.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return false;
    std::wstring p(n, L'\0');
    n = ::GetFullPathNameW(rel.c_str(), n, p.data(), nullptr);
    if (n == 0 || n >= p.size())
        return false;
    p.resize(n);
    if (p.rfind(L"\\\\?\\", 0) == 0)
        out = p;
    else if (p.rfind(L"\\\\", 0) == 0)
        out = L"\\\\?\\UNC\\" + p.substr(2);
    else
        out = L"\\\\?\\" + p;
    while (out.size() > 7 && out.back() == L'\\' && out[out.size() - 2] != L':')
        out.pop_back();
    return true;
}

// The full path of `name` in the folder dir (or the current one). Names
// in a folder are single components, or "." and ".." for the folder and
// the one above it.
result pathin(int dir, const std::string& name, std::wstring& out) {
    std::wstring w;
    if (!widen(name, w))
        return fail(EILSEQ);
    if (dir == cwd) {
        if (w.empty())
            return fail(ENOENT);
        return fullpath(w, out) ? done() : lastfail();
    }
    {
        std::lock_guard<std::mutex> g(tablelock);
        if (dir < 0 || size_t(dir) >= table.size() || !table[size_t(dir)].used ||
            table[size_t(dir)].path.empty())
            return fail(EBADF);
        out = table[size_t(dir)].path;
    }
    size_t at = 0;
    while (at <= w.size()) {
        size_t end = at;
        while (end < w.size() && !isseparator(w[end]))
            ++end;
        const std::wstring part = w.substr(at, end - at);
        if (part == L"..") {
            // Up to the root and no further.
            const size_t cut = out.find_last_of(L'\\');
            if (cut != std::wstring::npos && cut >= 4 && cut + 1 < out.size())
                out.resize(out[cut - 1] == L':' ? cut + 1 : cut);
        } else if (!part.empty() && part != L".") {
            if (out.back() != L'\\')
                out += L'\\';
            out += part;
        }
        at = end + 1;
    }
    return done();
}

constexpr DWORD shareall = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The calls of Windows 10 that rename and delete with POSIX semantics, as
// the system defines them (the headers have them only for a build that
// needs that Windows): older systems refuse them, and the layer falls back.
constexpr auto dispositionex = FILE_INFO_BY_HANDLE_CLASS(21); // FileDispositionInfoEx
constexpr auto renameex = FILE_INFO_BY_HANDLE_CLASS(22);      // FileRenameInfoEx
constexpr DWORD renamereplace = 0x1, renameposix = 0x2, renamereadonly = 0x40;
constexpr DWORD deletenow = 0x1, deleteposix = 0x2, deletereadonly = 0x10;
struct trenameinfo {
    DWORD flags;
    HANDLE root;
    DWORD length;
    WCHAR name[1];
};

// Gives the file open as h the full path `to`, by FileRenameInfo (flags:
// whether to replace) or FileRenameInfoEx (flags: renamereplace,
// renameposix).
bool setname(HANDLE h, const std::wstring& to, FILE_INFO_BY_HANDLE_CLASS how, DWORD flags) {
    const size_t bytes = sizeof(trenameinfo) + to.size() * sizeof(wchar_t);
    std::vector<uint64_t> room((bytes + 7) / 8);
    auto* info = reinterpret_cast<trenameinfo*>(room.data());
    info->flags = flags;
    info->root = nullptr;
    info->length = DWORD(to.size() * sizeof(wchar_t));
    std::memcpy(info->name, to.c_str(), (to.size() + 1) * sizeof(wchar_t));
    return ::SetFileInformationByHandle(h, how, info, DWORD(bytes));
}

bool islink(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

// Whether the open handle is of a symbolic link or a junction itself.
bool handleislink(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO t{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &t, sizeof t))
        return false;
    return islink(t.FileAttributes, t.ReparseTag);
}

// Opens `path` without following a final symbolic link or junction (err
// ELOOP then, as O_NOFOLLOW has it); other reparse points (files kept in
// the cloud, say) are opened as the files they stand for.
HANDLE opennofollow(const std::wstring& path, DWORD access, DWORD share, DWORD flags, int& err) {
    HANDLE h = ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                             flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = errnoof(::GetLastError());
        return h;
    }
    FILE_ATTRIBUTE_TAG_INFO t{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &t, sizeof t) ||
        !(t.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return h;
    ::CloseHandle(h);
    if (islink(t.FileAttributes, t.ReparseTag)) {
        err = ELOOP;
        return INVALID_HANDLE_VALUE;
    }
    h = ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        err = errnoof(::GetLastError());
    return h;
}

// A FILETIME (100 ns since 1601) as ns since 1970.
int64_t unixns(const FILETIME& t) {
    const int64_t v = int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    return (v - 116444736000000000LL) * 100;
}

uint8_t attribof(const std::string& name, DWORD attributes, DWORD tag) {
    uint8_t a = 0;
    if (islink(attributes, tag))
        a |= fa_system; // as a symbolic link is on Linux: not followed
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        a |= fa_direc;
    else
        a |= fa_arch;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        a |= fa_rdonly;
    if (attributes & FILE_ATTRIBUTE_SYSTEM)
        a |= fa_system;
    if ((attributes & FILE_ATTRIBUTE_HIDDEN) || impl::dotname(name))
        a |= fa_hidden;
    return a;
}

} // namespace

std::string errtext(int err) {
    // The C library of Windows knows the texts of the first errno values
    // only; the rest as glibc says them, so that messages read the same.
    switch (err) {
    case EOPNOTSUPP:
        return "Operation not supported";
    case EWOULDBLOCK:
        return "Resource temporarily unavailable";
    case ELOOP:
        return "Too many levels of symbolic links";
    case ENOTSUP:
        return "Operation not supported";
    case EIO:
        return "Input/output error";
    case ESTALE:
        return "Stale file handle";
    case EBUSY: // on Windows: a sharing violation, as the system says it
        return "it is being used by another program";
    case ENOMEM:
        return "Cannot allocate memory";
    case EXDEV:
        return "Invalid cross-device link";
    case ENAMETOOLONG:
        return "File name too long";
    case EILSEQ:
        return "Invalid or incomplete multibyte or wide character";
    default:
        return std::strerror(err);
    }
}

result opendir(int dir, const std::string& name, bool follow) {
    if (int e = tick(op::opendir))
        return fail(e);
    std::wstring p;
    if (result r = pathin(dir, name, p); !r.ok())
        return r;
    // Without FILE_SHARE_DELETE: the folder stays where it is while held.
    const DWORD access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    int err = 0;
    HANDLE h = follow ? ::CreateFileW(p.c_str(), access, share, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                      : opennofollow(p, access, share, FILE_FLAG_BACKUP_SEMANTICS, err);
    if (h == INVALID_HANDLE_VALUE)
        return fail(err ? err : errnoof(::GetLastError()));
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) {
        const result r = lastfail();
        ::CloseHandle(h);
        return r;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(h);
        return fail(ENOTDIR);
    }
    // Where the folder really is (a junction on the way resolved), as the
    // prefix of every name in it.
    std::wstring final(MAX_PATH, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h, final.data(), DWORD(final.size()), 0);
    if (n >= final.size()) {
        final.assign(n + 1, L'\0');
        n = ::GetFinalPathNameByHandleW(h, final.data(), DWORD(final.size()), 0);
    }
    if (n > 0 && n < final.size()) {
        final.resize(n);
        if (final.rfind(L"\\\\?\\", 0) != 0)
            final = L"\\\\?\\" + final;
        while (final.size() > 7 && final.back() == L'\\' && final[final.size() - 2] != L':')
            final.pop_back();
        p = final;
    }
    return done(put(h, p));
}

result listdir(int dir, std::vector<std::string>& names) {
    names.clear();
    if (int e = tick(op::listdir))
        return fail(e);
    std::wstring p;
    if (result r = pathin(dir, ".", p); !r.ok())
        return r;
    WIN32_FIND_DATAW fd;
    HANDLE f = ::FindFirstFileExW((p + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (f == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        return e == ERROR_FILE_NOT_FOUND ? done() : fail(errnoof(e));
    }
    do {
        const std::wstring n = fd.cFileName;
        if (n != L"." && n != L"..")
            names.push_back(narrow(n));
    } while (::FindNextFileW(f, &fd));
    const DWORD e = ::GetLastError();
    ::FindClose(f);
    return e == ERROR_NO_MORE_FILES ? done() : fail(errnoof(e));
}

result createnew(int dir, const std::string& name, unsigned mode) {
    if (int e = tick(op::createnew))
        return fail(e);
    std::wstring p;
    if (result r = pathin(dir, name, p); !r.ok())
        return r;
    // CREATE_NEW fails on any name that exists, a link included.
    const DWORD attributes = (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, shareall, nullptr, CREATE_NEW,
                             attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return lastfail();
    return done(put(h, {}, true));
}

// No file without a name on Windows (a file opened to be deleted on close
// can never be given one): said as on a Linux file system without them.
result createunnamed(int, unsigned) {
    if (int e = tick(op::createunnamed))
        return fail(e);
    return fail(EOPNOTSUPP);
}

result createunnamed(const std::string&, unsigned) {
    if (int e = tick(op::createunnamed))
        return fail(e);
    return fail(EOPNOTSUPP);
}

result linkunnamed(int, int, const std::string&) {
    if (int e = tick(op::linkunnamed))
        return fail(e);
    return fail(EOPNOTSUPP);
}

result openread(int dir, const std::string& name) {
    if (int e = tick(op::openread))
        return fail(e);
    std::wstring p;
    if (result r = pathin(dir, name, p); !r.ok())
        return r;
    // Every other program may go on reading, writing, renaming and
    // deleting, as on Linux; a folder opens too, as open(2) would.
    int err = 0;
    HANDLE h = opennofollow(p, GENERIC_READ, shareall, FILE_FLAG_BACKUP_SEMANTICS, err);
    if (h == INVALID_HANDLE_VALUE)
        return fail(err);
    return done(put(h));
}

namespace {

// Positioned transfers of all n bytes (a read stops early at the end of the
// file), not counted.
result preadall(HANDLE h, void* buf, size_t n, uint64_t off) {
    size_t got = 0;
    while (got < n) {
        OVERLAPPED ov{};
        const uint64_t at = off + got;
        ov.Offset = DWORD(at);
        ov.OffsetHigh = DWORD(at >> 32);
        DWORD r = 0;
        const DWORD ask = DWORD(std::min<size_t>(n - got, 1u << 30));
        if (!::ReadFile(h, static_cast<char*>(buf) + got, ask, &r, &ov)) {
            const DWORD e = ::GetLastError();
            if (e == ERROR_HANDLE_EOF)
                break;
            return fail(errnoof(e));
        }
        if (r == 0)
            break;
        got += r;
    }
    return done(int64_t(got));
}

result pwriteall(HANDLE h, const void* buf, size_t n, uint64_t off) {
    size_t put = 0;
    while (put < n) {
        OVERLAPPED ov{};
        const uint64_t at = off + put;
        ov.Offset = DWORD(at);
        ov.OffsetHigh = DWORD(at >> 32);
        DWORD w = 0;
        const DWORD ask = DWORD(std::min<size_t>(n - put, 1u << 30));
        if (!::WriteFile(h, static_cast<const char*>(buf) + put, ask, &w, &ov))
            return lastfail();
        if (w == 0)
            return fail(ENOSPC);
        put += w;
    }
    return done(int64_t(put));
}

} // namespace

result readat(int h, void* buf, size_t n, uint64_t off) {
    if (int e = tick(op::readat))
        return fail(e);
    return preadall(get(h), buf, n, off);
}

result writeat(int h, const void* buf, size_t n, uint64_t off) {
    if (int e = tick(op::writeat))
        return fail(e);
    return pwriteall(get(h), buf, n, off);
}

result sync(int h) {
    if (int e = tick(op::sync))
        return fail(e);
    return ::FlushFileBuffers(get(h)) ? done() : lastfail();
}

int syncdata(int h) {
    if (int e = untimed(op::syncdata))
        return e;
    return ::FlushFileBuffers(get(h)) ? 0 : errnoof(::GetLastError());
}

result close(int h) {
    int e = tick(op::close);
    HANDLE w = INVALID_HANDLE_VALUE, guard = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<std::mutex> g(tablelock);
        if (h >= 0 && size_t(h) < table.size() && table[size_t(h)].used) {
            w = table[size_t(h)].h;
            guard = table[size_t(h)].guard;
            table[size_t(h)] = slot{};
        }
    }
    if (w == INVALID_HANDLE_VALUE)
        return fail(EBADF);
    if (guard != INVALID_HANDLE_VALUE)
        ::CloseHandle(guard);
    const bool closed = ::CloseHandle(w);
    if (e)
        return fail(e);
    return closed ? done() : lastfail();
}

namespace {

result fillid(HANDLE h, fileid& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info))
        return lastfail();
    FILE_ATTRIBUTE_TAG_INFO t{};
    (void)::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &t, sizeof t);
    FILE_STANDARD_INFO s{};
    const bool standard = ::GetFileInformationByHandleEx(h, FileStandardInfo, &s, sizeof s);
    const DWORD a = info.dwFileAttributes;
    id = fileid{};
    id.dev = info.dwVolumeSerialNumber;
    id.ino = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.symlink = islink(a, t.ReparseTag);
    id.directory = !id.symlink && (a & FILE_ATTRIBUTE_DIRECTORY);
    id.regular = !id.symlink && !id.directory;
    // The read-only attribute is all the mode there is; a folder is always
    // writable as far as it goes.
    id.mode = id.directory ? 0755 : ((a & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644);
    id.uid = id.gid = 0;
    id.nlink = info.nNumberOfLinks;
    id.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id.allocated = standard ? uint64_t(s.AllocationSize.QuadPart) : id.size;
    id.mtimens = unixns(info.ftLastWriteTime);
    return done();
}

} // namespace

result identify(int h, fileid& id) {
    if (int e = tick(op::identify))
        return fail(e);
    return fillid(get(h), id);
}

// No leases here: while the job holds its lock, no other program can open
// the catalog for writing at all (lock()).
result lease(int) {
    return fail(EOPNOTSUPP);
}

bool leasebroken(int) {
    return false;
}

void unlease(int) {}

std::string spelling(int h, const std::string& name) {
    wchar_t buf[32768];
    const DWORD n = ::GetFinalPathNameByHandleW(get(h), buf, DWORD(std::size(buf)), 0);
    if (n == 0 || n >= std::size(buf))
        return name;
    const std::wstring full(buf, n);
    const size_t slash = full.find_last_of(L"\\/");
    const std::wstring last = full.substr(slash == std::wstring::npos ? 0 : slash + 1);
    std::wstring given;
    if (!widen(name, given) || ::CompareStringOrdinal(last.c_str(), int(last.size()), given.c_str(),
                                                      int(given.size()), TRUE) != CSTR_EQUAL)
        return name;
    return narrow(last);
}

result identify(int dir, const std::string& name, fileid& id) {
    if (int e = tick(op::identify))
        return fail(e);
    std::wstring p;
    if (result r = pathin(dir, name, p); !r.ok())
        return r;
    HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, shareall, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return lastfail();
    const result r = fillid(h, id);
    ::CloseHandle(h);
    return r;
}

// One byte far past any catalog's end: locked by one handle at a time, it
// keeps a second converter away, and nobody's reads or writes of the file
// ever meet it (a lock on Windows would refuse them). A file that this
// layer opened to read is also opened a second time, sharing reading and
// deleting but no writing, and kept so until it is closed: that fails
// (EBUSY) while another program has it open for writing (the cataloguing
// application), and keeps every program from opening it for writing
// meanwhile, so that nobody saves into the file while it is converted.
result lock(int h) {
    if (int e = tick(op::lock))
        return fail(e);
    HANDLE w = INVALID_HANDLE_VALUE;
    bool writable = false;
    {
        std::lock_guard<std::mutex> g(tablelock);
        if (h >= 0 && size_t(h) < table.size() && table[size_t(h)].used) {
            w = table[size_t(h)].h;
            writable = table[size_t(h)].writable;
        }
    }
    OVERLAPPED ov{};
    ov.Offset = 0xfffffffe;
    ov.OffsetHigh = 0x7fffffff;
    if (!::LockFileEx(w, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov))
        return ::GetLastError() == ERROR_IO_PENDING ? fail(EWOULDBLOCK) : lastfail();
    if (writable)
        return done();
    HANDLE guard = ::ReOpenFile(w, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
    if (guard == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        (void)::UnlockFileEx(w, 0, 1, 0, &ov);
        return fail(e == ERROR_SHARING_VIOLATION ? EBUSY : errnoof(e));
    }
    std::lock_guard<std::mutex> g(tablelock);
    if (table[size_t(h)].guard != INVALID_HANDLE_VALUE)
        ::CloseHandle(table[size_t(h)].guard);
    table[size_t(h)].guard = guard;
    return done();
}

// Every file is taken to be one user's, the one this program runs as.
unsigned userid() {
    return 0;
}

result maywrite(int dir) {
    if (int e = tick(op::maywrite))
        return fail(e);
    std::wstring p;
    if (result r = pathin(dir, ".", p); !r.ok())
        return r;
    HANDLE h = get(dir);
    DWORD flags = 0;
    if (h != INVALID_HANDLE_VALUE &&
        ::GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_READ_ONLY_VOLUME))
        return fail(EROFS);
    // What the folder's access list allows is known only by trying: the
    // first file made there says so.
    return done();
}

uint64_t memorysize() {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    return ::GlobalMemoryStatusEx(&m) ? uint64_t(m.ullTotalPhys) : 0;
}

uint64_t memoryfree() {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    return ::GlobalMemoryStatusEx(&m) ? uint64_t(m.ullAvailPhys) : 0;
}

// As a file system without owners: only the owner the file has (user 0).
result chown(int h, unsigned uid, unsigned gid) {
    if (int e = tick(op::chown))
        return fail(e);
    if ((uid != 0 && uid != unsigned(-1)) || (gid != 0 && gid != unsigned(-1)))
        return fail(EPERM);
    return get(h) == INVALID_HANDLE_VALUE ? fail(EBADF) : done();
}

result chmod(int h, unsigned mode) {
    if (int e = tick(op::chmod))
        return fail(e);
    HANDLE w = get(h);
    FILE_BASIC_INFO b{};
    if (!::GetFileInformationByHandleEx(w, FileBasicInfo, &b, sizeof b))
        return lastfail();
    DWORD a = b.FileAttributes & ~DWORD(FILE_ATTRIBUTE_NORMAL);
    a = (mode & 0222) ? (a & ~DWORD(FILE_ATTRIBUTE_READONLY)) : (a | FILE_ATTRIBUTE_READONLY);
    if (a == (b.FileAttributes & ~DWORD(FILE_ATTRIBUTE_NORMAL)))
        return done();
    b.FileAttributes = a ? a : FILE_ATTRIBUTE_NORMAL;
    // Only the attributes change: zero times are left as they are.
    b.CreationTime.QuadPart = b.LastAccessTime.QuadPart = 0;
    b.LastWriteTime.QuadPart = b.ChangeTime.QuadPart = 0;
    return ::SetFileInformationByHandle(w, FileBasicInfo, &b, sizeof b) ? done() : lastfail();
}

// No extended attributes (the alternate streams of NTFS are not carried
// over by this layer): none to list, none to read or set.
result xattrnames(int h, std::vector<std::string>& names) {
    names.clear();
    if (int e = tick(op::xattrnames))
        return fail(e);
    return get(h) == INVALID_HANDLE_VALUE ? fail(EBADF) : done();
}

result getxattr(int, const std::string&, std::string& value) {
    value.clear();
    if (int e = tick(op::getxattr))
        return fail(e);
    return fail(EOPNOTSUPP);
}

result setxattr(int, const std::string&, const std::string&) {
    if (int e = tick(op::setxattr))
        return fail(e);
    return fail(EOPNOTSUPP);
}

namespace {

// The copy in progress on this thread, for the handler of the exceptions
// that a read through a mapping raises when the file cannot give its bytes
// (EXCEPTION_IN_PAGE_ERROR: a failing disk, a network drive gone): a fault
// inside the copy resumes it where it began, as a jump does, and it says
// false. Any other fault is not ours.
struct tjump {
    void* frame[5];
};
thread_local tjump* copyjump = nullptr;

LONG CALLBACK onfault(EXCEPTION_POINTERS* x) {
    const DWORD code = x->ExceptionRecord->ExceptionCode;
    if (!copyjump || (code != EXCEPTION_IN_PAGE_ERROR && code != EXCEPTION_ACCESS_VIOLATION) ||
        x->ExceptionRecord->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const auto* at = reinterpret_cast<const uint8_t*>(x->ExceptionRecord->ExceptionInformation[1]);
    if (!impl::inguardedcopy(at))
        return EXCEPTION_CONTINUE_SEARCH;
    // What __builtin_longjmp would do, done by the system as it resumes the
    // thread: the frame pointer, the resume label and the stack pointer
    // that __builtin_setjmp kept.
    CONTEXT* c = x->ContextRecord;
    c->Rbp = DWORD64(copyjump->frame[0]);
    c->Rip = DWORD64(copyjump->frame[1]);
    c->Rsp = DWORD64(copyjump->frame[2]);
    return EXCEPTION_CONTINUE_EXECUTION;
}

void catchfaults() {
    static std::once_flag once;
    std::call_once(once, [] { ::AddVectoredExceptionHandler(1, onfault); });
}

// Kept apart, with nothing in it that needs destroying, so that resuming at
// the label skips nothing.
__attribute__((noinline)) bool guardedrun(const uint8_t* p, size_t n, void (*work)(void*),
                                          void* arg) {
    tjump here;
    if (__builtin_setjmp(here.frame) != 0) {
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
    catchfaults();
    HANDLE m = ::CreateFileMappingW(get(h), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!m)
        return lastfail();
    void* p = ::MapViewOfFile(m, FILE_MAP_READ, 0, 0, SIZE_T(size));
    const DWORD e = ::GetLastError();
    ::CloseHandle(m); // the view keeps the mapping
    if (!p)
        return fail(errnoof(e));
    base = static_cast<const uint8_t*>(p);
    return done();
}

void unmap(const uint8_t* base, uint64_t) {
    if (base)
        ::UnmapViewOfFile(base);
}

// Not asked of the system: taken as not in memory, so that the file is
// read through once, in order (cheap where it is in memory already).
bool mapresident(const uint8_t*, uint64_t) {
    return false;
}

void mapreadthrough(const uint8_t* base, uint64_t size) {
    impl::touchpages(base, size, 4096);
}

bool mapguarded(const uint8_t* p, size_t n, void (*work)(void*), void* arg) {
    return guardedrun(p, n, work, arg);
}

// Large pages need a privilege that the programs do not ask for.
void largepages(void*, size_t) {}

result nextdata(int h, uint64_t off, uint64_t& end) {
    // All of the file is data here: the whole of it is read.
    fileid id;
    if (const result r = identify(h, id); !r.ok())
        return r;
    if (off >= id.size)
        return fail(ENXIO);
    end = id.size;
    return done(int64_t(off));
}

result copydata(int from, int to) {
    if (int e = tick(op::copydata))
        return fail(e);
    HANDLE f = get(from), t = get(to);
    LARGE_INTEGER size, start;
    if (!::GetFileSizeEx(f, &size) || !::GetFileSizeEx(t, &start))
        return lastfail();
    std::vector<char> buf(1 << 20);
    uint64_t in = 0, out = uint64_t(start.QuadPart);
    while (in < uint64_t(size.QuadPart)) {
        result r = preadall(f, buf.data(), buf.size(), in);
        if (r.ok() && r.value > 0)
            r = pwriteall(t, buf.data(), size_t(r.value), out);
        if (!r.ok())
            return r;
        if (r.value == 0)
            break; // cut short meanwhile
        in += uint64_t(r.value);
        out += uint64_t(r.value);
    }
    return done(int64_t(in));
}

namespace {

// Two names in one folder, as full paths.
result pathsin(int dir, const std::string& a, const std::string& b, std::wstring& pa,
               std::wstring& pb) {
    if (result r = pathin(dir, a, pa); !r.ok())
        return r;
    return pathin(dir, b, pb);
}

bool unknowncall(DWORD e) {
    return e == ERROR_INVALID_PARAMETER || e == ERROR_INVALID_FUNCTION ||
           e == ERROR_NOT_SUPPORTED || e == ERROR_CALL_NOT_IMPLEMENTED;
}

// The rename of an open file by its handle, as Windows 10 does it on NTFS:
// with POSIX semantics, a name that is open elsewhere (the old catalog,
// which the job holds) can be replaced too, and a read-only one as well, as
// rename(2) replaces it (from Windows 10 1809 on; before, a read-only name
// is refused, EACCES, and left to the caller's way round). False where the
// system or the file system does not know the call.
bool renamebyhandle(const std::wstring& from, const std::wstring& to, bool replace, int& err) {
    HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, shareall, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = errnoof(::GetLastError());
        return true;
    }
    const DWORD flags = renameposix | (replace ? renamereplace : 0);
    bool ok = setname(h, to, renameex, replace ? flags | renamereadonly : flags);
    DWORD e = ok ? 0 : ::GetLastError();
    if (!ok && replace && unknowncall(e)) {
        // A system that knows the call but not that flag.
        ok = setname(h, to, renameex, flags);
        e = ok ? 0 : ::GetLastError();
    }
    if (ok)
        ::FlushFileBuffers(h); // a no-op for most; the rename is journalled
    ::CloseHandle(h);
    if (unknowncall(e))
        return false;
    err = errnoof(e);
    return true;
}

result move(const std::wstring& from, const std::wstring& to, bool replace) {
    int err = 0;
    if (renamebyhandle(from, to, replace, err))
        return err ? fail(err) : done();
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    return ::MoveFileExW(from.c_str(), to.c_str(), flags) ? done() : lastfail();
}

// A hidden name of this layer's own beside the file at path p, never given
// twice: ".KIND-PROCESS-N.tmp".
std::wstring hiddenin(const std::wstring& p, const wchar_t* kind) {
    static std::atomic<unsigned> serial{0};
    wchar_t hidden[64];
    std::swprintf(hidden, 64, L".%ls-%lx-%x.tmp", kind, ::GetCurrentProcessId(), serial++);
    return p.substr(0, p.find_last_of(L'\\') + 1) + hidden;
}

// Marks the file open as h (with DELETE, FILE_READ_ATTRIBUTES and
// FILE_WRITE_ATTRIBUTES) to be deleted when its last handle is closed, or
// (gone false) no longer; false with the system's error in e. A read-only
// file is marked too, as unlink(2) lets a read-only file lose its name:
// the attribute is taken off for the moment of the marking and put back,
// so that the file keeps it under its other names and while it lives.
bool markdeleted(HANDLE h, bool gone, DWORD& e) {
    FILE_BASIC_INFO b{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &b, sizeof b)) {
        e = ::GetLastError();
        return false;
    }
    const bool readonly = b.FileAttributes & FILE_ATTRIBUTE_READONLY;
    auto setattributes = [&](DWORD a) {
        FILE_BASIC_INFO n{}; // zero times: left as they are
        n.FileAttributes = a ? a : FILE_ATTRIBUTE_NORMAL;
        return ::SetFileInformationByHandle(h, FileBasicInfo, &n, sizeof n);
    };
    if (readonly)
        (void)setattributes(b.FileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    FILE_DISPOSITION_INFO d{};
    d.DeleteFile = gone;
    const bool ok = ::SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d);
    e = ok ? 0 : ::GetLastError();
    if (readonly)
        (void)setattributes(b.FileAttributes);
    return ok;
}

// Opens the file at p as one that is to lose a name, letting every other
// program go on with it; EBUSY while one holds it open without delete
// sharing (as the C library's fopen opens files). Until that program closes
// it, no name of the file can be taken away, a second name made meanwhile
// included: what would make one asks here first, and holds the handle while
// it does, so that no such program comes in between.
HANDLE holdnames(const std::wstring& p, int& err) {
    HANDLE h = ::CreateFileW(p.c_str(), DELETE | SYNCHRONIZE, shareall, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        err = errnoof(::GetLastError());
    return h;
}

// A second name `to` of the file at `from`, made only where both could be
// taken away again (holdnames).
result hardlink(const std::wstring& from, const std::wstring& to) {
    int err = 0;
    HANDLE held = holdnames(from, err);
    if (held == INVALID_HANDLE_VALUE)
        return fail(err);
    const bool ok = ::CreateHardLinkW(to.c_str(), from.c_str(), nullptr);
    const DWORD e = ok ? 0 : ::GetLastError();
    ::CloseHandle(held);
    return ok ? done() : fail(errnoof(e));
}

// Deletes a name; a read-only file loses its name too, as unlink(2) has it,
// and keeps its attribute for its other names.
result unlink(const std::wstring& p) {
    HANDLE h = ::CreateFileW(p.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             shareall, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return lastfail();
    FILE_BASIC_INFO b{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &b, sizeof b)) {
        const result r = lastfail();
        ::CloseHandle(h);
        return r;
    }
    if ((b.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !handleislink(h)) {
        ::CloseHandle(h);
        return fail(EISDIR);
    }
    // The name goes at once, even while the file is open elsewhere, where
    // the system can (Windows 10 on NTFS).
    DWORD x = deletenow | deleteposix | deletereadonly;
    if (::SetFileInformationByHandle(h, dispositionex, &x, sizeof x)) {
        ::CloseHandle(h);
        return done();
    }
    // Elsewhere a file deleted stays under its name until the last handle
    // to it is closed (the job holds the old catalog open): the name is
    // first given up for a hidden one of its own, so that it is free at
    // once, as on Linux.
    const bool moved = setname(h, hiddenin(p, L"qxdel"), FileRenameInfo, 0);
    DWORD e = 0;
    const bool ok = markdeleted(h, true, e);
    if (!ok && moved)
        (void)setname(h, p, FileRenameInfo, 0); // not deleted after all: its name back
    ::CloseHandle(h);
    return ok ? done() : fail(errnoof(e));
}

} // namespace

result rename(int dir, const std::string& from, const std::string& to) {
    if (int e = tick(op::rename))
        return fail(e);
    std::wstring pf, pt;
    if (result r = pathsin(dir, from, to, pf, pt); !r.ok())
        return r;
    if (!lacks(feature::renameflags)) {
        // A rename on Windows never replaces unless asked to.
        result r = move(pf, pt, false);
        return r.err == EACCES && ::GetFileAttributesW(pt.c_str()) != INVALID_FILE_ATTRIBUTES
                   ? fail(EEXIST)
                   : r;
    }
    // What a file system without the flags does (tests): link, then unlink.
    if (!lacks(feature::hardlinks)) {
        const result l = hardlink(pf, pt);
        if (l.ok()) {
            if (result r = unlink(pf); !r.ok()) {
                (void)unlink(pt);
                return r;
            }
            return done();
        }
        if (!nolinks(l.err))
            return l;
    }
    // Nor link: look, then rename.
    if (::GetFileAttributesW(pt.c_str()) != INVALID_FILE_ATTRIBUTES)
        return fail(EEXIST);
    return move(pf, pt, false);
}

// Windows has no exchange of two names: said as a file system without
// renameat2's flags says it, so that the core takes its checked replace.
result exchange(int dir, const std::string& a, const std::string& b) {
    if (int e = tick(op::exchange))
        return fail(e);
    std::wstring pa, pb;
    if (result r = pathsin(dir, a, b, pa, pb); !r.ok())
        return r;
    return fail(EOPNOTSUPP);
}

result tidyhidden(int dir) {
    std::wstring p;
    if (result r = pathin(dir, ".", p); !r.ok())
        return r;
    WIN32_FIND_DATAW fd;
    HANDLE f = ::FindFirstFileExW((p + L"\\.qx*-*-*.tmp").c_str(), FindExInfoBasic, &fd,
                                  FindExSearchNameMatch, nullptr, 0);
    if (f == INVALID_HANDLE_VALUE)
        return done();
    do {
        // Only this layer's names (see hiddenin), of a process that is gone.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        const std::wstring n = fd.cFileName;
        size_t at = 0;
        if (n.rfind(L".qxrf-", 0) == 0)
            at = 6;
        else if (n.rfind(L".qxdel-", 0) == 0)
            at = 7;
        else
            continue;
        const size_t dash = n.find(L'-', at), dot = n.find(L'.', at);
        const auto hex = [&](size_t from, size_t to) {
            return to > from && to - from <= 8 &&
                   n.find_first_not_of(L"0123456789abcdef", from) >= to;
        };
        if (dash == std::wstring::npos || dot == std::wstring::npos || dash > dot ||
            !hex(at, dash) || !hex(dash + 1, dot) ||
            n.compare(dot, std::wstring::npos, L".tmp") != 0)
            continue;
        const DWORD pid = DWORD(std::wcstoul(n.c_str() + at, nullptr, 16));
        if (HANDLE live = ::OpenProcess(SYNCHRONIZE, FALSE, pid)) {
            const bool running = ::WaitForSingleObject(live, 0) == WAIT_TIMEOUT;
            ::CloseHandle(live);
            if (running)
                continue;
        } else if (::GetLastError() == ERROR_ACCESS_DENIED) {
            continue; // a process of that id runs, another user's
        }
        (void)unlink(p + L"\\" + fd.cFileName);
    } while (::FindNextFileW(f, &fd));
    ::FindClose(f);
    return done();
}

result replace(int dir, const std::string& from, const std::string& to) {
    if (int e = tick(op::replace))
        return fail(e);
    std::wstring pf, pt;
    if (result r = pathsin(dir, from, to, pf, pt); !r.ok())
        return r;
    // The name keeps the case the folder has it in, whatever case it was
    // asked for in (PHOTOS.QX for photos.qx names the same file).
    WIN32_FIND_DATAW there;
    HANDLE f = ::FindFirstFileW(pt.c_str(), &there);
    if (f != INVALID_HANDLE_VALUE) {
        ::FindClose(f);
        pt = pt.substr(0, pt.find_last_of(L'\\') + 1) + there.cFileName;
    }
    // At once where the system can: a rename with POSIX semantics (Windows
    // 10 on NTFS) replaces even a name that is open elsewhere, as the old
    // catalog is (the job holds it); else a rename over it, which Windows
    // refuses while it is open.
    int err = 0;
    if (renamebyhandle(pf, pt, true, err) && err != EACCES && err != EBUSY)
        return err ? fail(err) : done();
    if (::MoveFileExW(pf.c_str(), pt.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return done();
    const DWORD e = ::GetLastError();
    if (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION)
        return fail(errnoof(e));
    // Open elsewhere, on a system without that rename: the old file is moved
    // aside (a file open elsewhere can be renamed, though not renamed over),
    // marked to be deleted, and the new one takes the name. The old file
    // goes when the last handle to it closes (the job's, or a moment's of a
    // second converter looking), or when the process is killed. Between the
    // two renames the name is missing: a process killed there leaves the new
    // catalog whole under its temporary name and the old one as its backup,
    // which the next conversion finishes (a restore: the copy of the backup
    // whole under its hidden name, which the next restore or conversion
    // puts in place). The second rename is counted as an operation of its
    // own, so that tests can fail it, or end the process just before it.
    // A read-only old file is replaced too, as rename(2) replaces it, and
    // keeps its attribute under its other names (the backup).
    HANDLE was = ::CreateFileW(
        pt.c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, shareall,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (was == INVALID_HANDLE_VALUE)
        return lastfail();
    HANDLE in = ::CreateFileW(pf.c_str(), DELETE | SYNCHRONIZE, shareall, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        const result r = lastfail();
        ::CloseHandle(was);
        return r;
    }
    DWORD why = 0;
    auto marked = [&](bool gone) { return markdeleted(was, gone, why); };
    result r;
    if (!setname(was, hiddenin(pt, L"qxrf"), FileRenameInfo, 0))
        r = lastfail();
    else if (!marked(true)) {
        r = fail(errnoof(why));
        (void)setname(was, pt, FileRenameInfo, 0);
    } else if (const int hook = tick(op::replace); hook || !setname(in, pt, FileRenameInfo, 0)) {
        // The old file, back under its name, and kept.
        r = hook ? fail(hook) : lastfail();
        (void)marked(false);
        (void)setname(was, pt, FileRenameInfo, 0);
    }
    ::CloseHandle(in);
    ::CloseHandle(was);
    return r;
}

result link(int dir, const std::string& from, const std::string& to) {
    if (int e = tick(op::link))
        return fail(e);
    std::wstring pf, pt;
    if (result r = pathsin(dir, from, to, pf, pt); !r.ok())
        return r;
    // Never a second name that could not be removed again: an undo would
    // leave it behind (EBUSY instead).
    return hardlink(pf, pt);
}

result remove(int dir, const std::string& name) {
    if (int e = tick(op::remove))
        return fail(e);
    std::wstring p;
    if (result r = pathin(dir, name, p); !r.ok())
        return r;
    return unlink(p);
}

// A folder's entries are journalled by NTFS and written through by the
// renames here (MOVEFILE_WRITE_THROUGH); a directory handle cannot be
// flushed on its own. Counted, so that tests can fail it.
result syncdir(int dir) {
    if (int e = tick(op::syncdir))
        return fail(e);
    return get(dir) == INVALID_HANDLE_VALUE && dir != cwd ? fail(EBADF) : done();
}

result syncdir(const std::string& dir) {
    const result d = opendir(dir);
    if (!d.ok())
        return d;
    const result r = syncdir(int(d.value));
    (void)close(int(d.value));
    return r;
}

namespace {

// A search in progress: the system's handle and the entry it gave last.
struct tsearch {
    HANDLE h = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW next;
    bool pending = false;
};

void endsearch(ffblk& ff) {
    if (auto* s = static_cast<tsearch*>(ff.dir)) {
        if (s->h != INVALID_HANDLE_VALUE)
            ::FindClose(s->h);
        delete s;
    }
    ff.dir = nullptr;
}

} // namespace

ffblk::~ffblk() {
    endsearch(*this);
}

result findnext(ffblk& ff) {
    auto* s = static_cast<tsearch*>(ff.dir);
    if (!s)
        return fail(ENOENT);
    for (;;) {
        if (!s->pending && !::FindNextFileW(s->h, &s->next)) {
            const DWORD e = ::GetLastError();
            endsearch(ff);
            return fail(e == ERROR_NO_MORE_FILES ? ENOENT : errnoof(e));
        }
        s->pending = false;
        std::string name = narrow(s->next.cFileName, std::wcslen(s->next.cFileName));
        if (!patternmatch(ff.pattern, name))
            continue;
        DWORD attributes = s->next.dwFileAttributes, tag = s->next.dwReserved0;
        // A symbolic link or junction to a folder is a folder to go to, as
        // the one who made it means: what it leads to is taken, when that
        // is a folder; any other link stays what it is, which no search
        // for catalogs takes.
        if (islink(attributes, tag) && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            const HANDLE h = ::CreateFileW(
                s->next.cFileName, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            BY_HANDLE_FILE_INFORMATION to{};
            if (h != INVALID_HANDLE_VALUE) {
                if (::GetFileInformationByHandle(h, &to) &&
                    (to.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    attributes = to.dwFileAttributes, tag = 0;
                ::CloseHandle(h);
            }
        }
        if (impl::take(ff, name, attribof(name, attributes, tag)))
            return done();
    }
}

result findfirst(const std::string& pattern, ffblk& ff, uint8_t mask) {
    endsearch(ff);
    auto* s = new tsearch;
    s->h = ::FindFirstFileExW(L"*", FindExInfoBasic, &s->next, FindExSearchNameMatch, nullptr, 0);
    if (s->h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        delete s;
        return fail(e == ERROR_FILE_NOT_FOUND ? ENOENT : errnoof(e));
    }
    s->pending = true;
    ff.dir = s;
    ff.pattern = pattern;
    ff.mask = mask;
    return findnext(ff);
}

// The current folder as Windows names it ("C:\Users\me"), whole: there is
// no root without a drive to leave the separator off.
result getcurdir(std::string& path) {
    const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    if (n == 0)
        return lastfail();
    std::wstring w(n, L'\0');
    const DWORD got = ::GetCurrentDirectoryW(n, w.data());
    if (got == 0 || got >= n)
        return lastfail();
    w.resize(got);
    path = narrow(w);
    return done();
}

result chdir(const std::string& name) {
    std::wstring w;
    if (!widen(name, w))
        return fail(EILSEQ);
    return ::SetCurrentDirectoryW(w.c_str()) ? done() : lastfail();
}

// Both separators, and a drive's root ("C:\") or a drive alone ("C:") as
// the folder of what is in it.
std::string dirof(const std::string& path) {
    const auto p = path.find_last_of("/\\");
    const bool drive = path.size() >= 2 && path[1] == ':';
    if (p == std::string::npos)
        return drive ? path.substr(0, 2) : ".";
    if (p == 0)
        return path.substr(0, 1);
    if (drive && p == 2)
        return path.substr(0, 3);
    return path.substr(0, p);
}

std::string baseof(const std::string& path) {
    auto p = path.find_last_of("/\\");
    if (p == std::string::npos && path.size() >= 2 && path[1] == ':')
        p = 1;
    return p == std::string::npos ? path : path.substr(p + 1);
}

} // namespace files
