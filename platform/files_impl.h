// What the two file layers (files.cpp over POSIX, files_win32.cpp over
// Win32) have in common, for them alone: the results they give, the pass
// that reads a mapping in, and the counting of the test hooks that every
// operation goes through (files_common.cpp, with the hooks themselves and
// the DOS pattern match).
#pragma once

#include "platform/files.h"

#include <cstdint>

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
