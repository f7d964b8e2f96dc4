// What the two file layers (files_posix.cpp over POSIX, files_win32.cpp
// over Win32) have in common, for them alone: the results they give, which
// entries a search takes, the pass that reads a mapping in, what mapread
// asks before it maps, the copy of a guarded mapping copy, and the counting
// of the test hooks that every operation goes through (files_common.cpp,
// with the hooks themselves and the DOS pattern match).
#pragma once

#include "platform/files.h"

#include <cstdint>
#include <string>

namespace files::impl {

inline result fail(int err) {
    return result{-1, err};
}
inline result done(int64_t v = 0) {
    return result{v, 0};
}

// Reads a byte of every page of a mapping, in order, until one cannot be
// read (mapcopy): mapreadthrough's pass.
void touchpages(const uint8_t* base, uint64_t size, uint64_t page);

// A name that a search shows as hidden on both layers, as a Linux file
// manager does: one that begins with a dot (but "." and "..").
bool dotname(const std::string& name);
// An entry of a search that matched its pattern, with its attributes:
// taken into ff (its name moved there), or false where it is hidden, a
// system file or a folder that the search's mask leaves out.
bool take(ffblk& ff, std::string& name, uint8_t attrib);

// What mapread asks before it maps: its test hook, and a size that can be
// mapped (EINVAL for none, ENOMEM for more than an address can hold).
result mapcheck(uint64_t size);

// A piece of work over the n bytes at p under each layer's guardedrun
// (which keeps where to resume): the bytes are known to this thread while
// it works, for the layer's fault handler to ask about. A fault inside the
// work does not come back here: the handler resumes the layer's guardedrun
// where it began.
void runguarded(const uint8_t* p, size_t n, void (*work)(void*), void* arg);
bool inguardedcopy(const uint8_t* at);

#ifdef QX_TEST_HOOKS

// Counts one operation; returns a non-zero errno when a test asked for this
// one to fail. Ends the process (killself) when a crash test asked for it.
int tick(op kind);
// An operation that is not counted (the background flush runs at its own
// pace): only the failures asked for every call of its kind.
int untimed(op kind);
// Whether a test made the file system lack f.
bool lacks(feature f);
// Ends this process at once, nothing flushed, nothing unwound, as SIGKILL
// does: each layer's own.
void killself();

#else

// The programs have no test hooks: every operation just happens.
constexpr int tick(op) {
    return 0;
}
constexpr int untimed(op) {
    return 0;
}
constexpr bool lacks(feature) {
    return false;
}

#endif

} // namespace files::impl
