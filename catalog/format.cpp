/*
 * Turns raw bytes of the two catalog formats into structs, writes the 1.2 header back, and tells
 * which format a file has. The loaders check neither signature nor length, so a caller must have
 * the whole record in memory first. Probing by name opens the file, then goes through the same
 * signature tests as probing an open one.
 */
#include "catalog/format.h"

#include "catalog/endian.h"
#include "platform/files.h"

#include <cstring>

namespace catalog {

using namespace endian;

dstruct10 dstruct10::load(const uint8_t* p) {
    dstruct10 d;
    d.read(p);
    return d;
}

void dstruct10::read(const uint8_t* p) {
    parent = ld32(p + parentat);
    sister = ld32(p + sisterat);
    brother = ld32(p + brotherat);
    child = ld32(p + childat);
    level = ld16(p + levelat);
    size = ld32(p + sizeat);
    attrib = int8_t(p[attribat]);
    open = int8_t(p[openat]);
    // All 80 bytes are copied, zero or not, so take the length from namelen().
    std::memcpy(name, p + nameat, sizeof name);
}

dstruct12 dstruct12::load(const uint8_t* p) {
    dstruct12 d;
    d.read(p);
    return d;
}

void dstruct12::read(const uint8_t* p) {
    attrib = int8_t(p[attribat]);
    brother = ld32(p + brotherat);
    child = ld32(p + childat);
    labelptr = ld32(p + labelptrat);
    level = ld16(p + levelat);
    open = int8_t(p[openat]);
    nameptr = ld32(p + nameptrat);
    sister = ld32(p + sisterat);
    size = ld32(p + sizeat);
    parent = ld32(p + parentat);
}

header10 header10::load(const uint8_t* p) {
    header10 h;
    h.firstfree = ld32(p + firstfree10at);
    h.first = ld32(p + first10at);
    h.nolines = ld32(p + nolines10at);
    return h;
}

header12 header12::load(const uint8_t* p) {
    header12 h;
    h.firstfree = ld32(p + firstfree12at);
    h.first = ld32(p + first12at);
    h.nolines = ld32(p + nolines12at);
    return h;
}

void header12::store(uint8_t* p) const {
    // Copies 16 bytes without the literal's ending zero; firstfree starts right there.
    std::memcpy(p, sig12, sig12len);
    st32(p + firstfree12at, firstfree);
    st32(p + first12at, first);
    st32(p + nolines12at, nolines);
}

bool is12(const uint8_t* b) {
    return std::memcmp(b, sig12, sig12len) == 0;
}

bool is10(const uint8_t* b) {
    // The 1.0 signature is a prefix of the 1.2 one, so its 12 bytes alone would also match a 1.2
    // file.
    return !is12(b) && std::memcmp(b, sig10, sig10len) == 0;
}

kind probe(int h, int* err) {
    uint8_t b[probesize];
    files::result r = files::readat(h, b, sizeof b, 0);
    if (!r.ok()) {
        // Set on a failed read only; otherwise *err keeps its old value.
        if (err)
            *err = r.err;
        return kind::unreadable;
    }
    // A 20-byte file passes here, though either header needs more.
    if (r.value < int64_t(sizeof b))
        return kind::other;
    if (is12(b))
        return kind::catalog12;
    return is10(b) ? kind::catalog10 : kind::other;
}

kind probefile(const std::string& name) {
    return probefile(files::cwd, name);
}

kind probefile(int dir, const std::string& name) {
    files::result o = files::openread(dir, name);
    if (!o.ok())
        return kind::unreadable;
    const files::handle h(int(o.value));
    files::fileid id;
    return files::identify(h.h, id).ok() && id.regular ? probe(h.h) : kind::other;
}

} // namespace catalog
