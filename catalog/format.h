// The two catalog file formats.
//
// Both are a fixed header followed by blocks: a u32 length and that many data
// bytes at an absolute file offset; offset 0 means "none". All integers are
// little-endian, records byte-packed.
//
// 1.0 header (24 bytes)          1.2 header (28 bytes)
//  off size field                  off size field
//    0  12  "QUORVANTELIX"           0  16  "QUORVANTELIX 1.2"
//   12   4  firstfree (unused)      16   4  firstfree (= file length)
//   16   4  first                   20   4  first
//   20   4  nolines                 24   4  nolines
//
// dstruct10 (node block data, 104)  dstruct12 (node block data, 32)
//  off size field                    off size field
//    0   4  parent                     0   1  attrib
//    4   4  sister                     1   4  brother (previous sibling)
//    8   4  brother (not followed)     5   4  child
//   12   4  child                      9   4  labelptr (always 0 here)
//   16   2  level                     13   2  level
//   18   4  size                      15   1  open
//   22   1  attrib                    16   4  nameptr (name block: text + zero)
//   23   1  open                      20   4  sister
//   24  80  name, zero-terminated     24   4  size
//                                     28   4  parent
//
// A converted 1.2 file holds the header, then for every node in pre-order its
// node block (36 bytes) immediately followed by its name block.
#pragma once

#include "catalog/endian.h"

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <string>

namespace catalog {

inline constexpr char sig10[] = "QUORVANTELIX";     // 12 bytes on disk
inline constexpr char sig12[] = "QUORVANTELIX 1.2"; // 16 bytes on disk
inline constexpr uint32_t sig10len = 12;
inline constexpr uint32_t sig12len = 16;

inline constexpr uint32_t header10size = 24;
inline constexpr uint32_t header12size = 28;
inline constexpr uint32_t probesize = 16;
inline constexpr uint32_t lengthsize = 4; // the u32 length in front of every block's data

// The header fields' offsets, as in the tables above.
inline constexpr uint32_t firstfree10at = 12, first10at = 16, nolines10at = 20;
inline constexpr uint32_t firstfree12at = 16, first12at = 20, nolines12at = 24;

// Each table's fields lie end to end, from offset 0 to the record's size: a
// field moved or resized in one place and not in the other fails here.
static_assert(sizeof sig10 - 1 == sig10len && sizeof sig12 - 1 == sig12len);
static_assert(sig10len == firstfree10at && firstfree10at + 4 == first10at &&
              first10at + 4 == nolines10at && nolines10at + 4 == header10size);
static_assert(sig12len == firstfree12at && firstfree12at + 4 == first12at &&
              first12at + 4 == nolines12at && nolines12at + 4 == header12size);
static_assert(probesize == sig12len); // enough to tell the two signatures apart

struct dstruct10 {
    static constexpr uint32_t size_ = 104; // data bytes; the block is lengthsize + size_
    // Field offsets in the data, as in the table above.
    static constexpr uint32_t parentat = 0, sisterat = 4, brotherat = 8, childat = 12, levelat = 16,
                              sizeat = 18, attribat = 22, openat = 23, nameat = 24, namesize = 80;
    uint32_t parent = 0, sister = 0, brother = 0, child = 0;
    uint16_t level = 0;
    uint32_t size = 0;
    int8_t attrib = 0, open = 0;
    uint8_t name[namesize] = {};

    static dstruct10 load(const uint8_t* p);
    void read(const uint8_t* p); // load in place
    // (Nothing here writes a 1.0 node: the tests' writer does.)
    // Length of the name before its zero byte; 80 when it has none.
    uint32_t namelen() const { return lengthof(name); }
    // The same of the name field at `field` (all of its 80 bytes are read).
    static uint32_t lengthof(const uint8_t* field) {
#if defined(__SSE2__)
        // Five loads of 16 bytes and a mask of the zeros among them: what
        // the walk does for every node, without a call.
        const __m128i zero = _mm_setzero_si128();
        uint64_t zeros = 0;
        for (int i = 0; i < 4; ++i)
            zeros |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(field + 16 * i)), zero))))
                     << (16 * i);
        if (zeros)
            return uint32_t(__builtin_ctzll(zeros));
        const uint32_t last = uint32_t(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(field + 64)), zero)));
        return last ? 64 + uint32_t(__builtin_ctz(last)) : namesize;
#else
        const void* z = std::memchr(field, 0, namesize);
        return z ? uint32_t(static_cast<const uint8_t*>(z) - field) : namesize;
#endif
    }
};
static_assert(dstruct10::namesize == 80, "lengthof looks at five pieces of 16 bytes");
static_assert(dstruct10::parentat == 0 &&
              dstruct10::parentat + sizeof(dstruct10::parent) == dstruct10::sisterat &&
              dstruct10::sisterat + sizeof(dstruct10::sister) == dstruct10::brotherat &&
              dstruct10::brotherat + sizeof(dstruct10::brother) == dstruct10::childat &&
              dstruct10::childat + sizeof(dstruct10::child) == dstruct10::levelat &&
              dstruct10::levelat + sizeof(dstruct10::level) == dstruct10::sizeat &&
              dstruct10::sizeat + sizeof(dstruct10::size) == dstruct10::attribat &&
              dstruct10::attribat + sizeof(dstruct10::attrib) == dstruct10::openat &&
              dstruct10::openat + sizeof(dstruct10::open) == dstruct10::nameat &&
              dstruct10::nameat + sizeof(dstruct10::name) == dstruct10::size_ &&
              sizeof(dstruct10::name) == dstruct10::namesize);

struct dstruct12 {
    static constexpr uint32_t size_ = 32; // data bytes; the block is lengthsize + size_
    static constexpr uint32_t attribat = 0, brotherat = 1, childat = 5, labelptrat = 9,
                              levelat = 13, openat = 15, nameptrat = 16, sisterat = 20, sizeat = 24,
                              parentat = 28;
    int8_t attrib = 0;
    uint32_t brother = 0, child = 0, labelptr = 0;
    uint16_t level = 0;
    int8_t open = 0;
    uint32_t nameptr = 0, sister = 0, size = 0, parent = 0;

    static dstruct12 load(const uint8_t* p);
    void read(const uint8_t* p); // load in place
    void store(uint8_t* p) const;
};
// Inline: the walk stores one for every node.
inline void dstruct12::store(uint8_t* p) const {
    p[attribat] = uint8_t(attrib);
    endian::st32(p + brotherat, brother);
    endian::st32(p + childat, child);
    endian::st32(p + labelptrat, labelptr);
    endian::st16(p + levelat, level);
    p[openat] = uint8_t(open);
    endian::st32(p + nameptrat, nameptr);
    endian::st32(p + sisterat, sister);
    endian::st32(p + sizeat, size);
    endian::st32(p + parentat, parent);
}
static_assert(dstruct12::attribat == 0 &&
              dstruct12::attribat + sizeof(dstruct12::attrib) == dstruct12::brotherat &&
              dstruct12::brotherat + sizeof(dstruct12::brother) == dstruct12::childat &&
              dstruct12::childat + sizeof(dstruct12::child) == dstruct12::labelptrat &&
              dstruct12::labelptrat + sizeof(dstruct12::labelptr) == dstruct12::levelat &&
              dstruct12::levelat + sizeof(dstruct12::level) == dstruct12::openat &&
              dstruct12::openat + sizeof(dstruct12::open) == dstruct12::nameptrat &&
              dstruct12::nameptrat + sizeof(dstruct12::nameptr) == dstruct12::sisterat &&
              dstruct12::sisterat + sizeof(dstruct12::sister) == dstruct12::sizeat &&
              dstruct12::sizeat + sizeof(dstruct12::size) == dstruct12::parentat &&
              dstruct12::parentat + sizeof(dstruct12::parent) == dstruct12::size_);

struct header10 {
    uint32_t firstfree = 0, first = 0, nolines = 0;
    static header10 load(const uint8_t* p); // p: the 24 header bytes
};

struct header12 {
    uint32_t firstfree = header12size, first = 0, nolines = 0;
    static header12 load(const uint8_t* p); // p: the 28 header bytes
    void store(uint8_t* p) const;           // writes signature and fields
};

// The 1.0 test on the first 16 bytes of a file: not the 1.2 signature, and
// the first 12 bytes are the 1.0 signature. Plain byte comparisons.
bool is10(const uint8_t* first16);
bool is12(const uint8_t* first16);

enum class kind { catalog10, catalog12, other, unreadable };
// Reads the first 16 bytes of an open file; a shorter file is "other".
kind probe(int h, int* err = nullptr); // err: the errno when unreadable
// Opens a file by name (never following a symbolic link, never opening
// anything but a regular file) and probes it.
kind probefile(const std::string& name);
kind probefile(int dir, const std::string& name); // in the folder held open as dir

} // namespace catalog
