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
    parent = ld32(p + 0);
    sister = ld32(p + 4);
    brother = ld32(p + 8);
    child = ld32(p + 12);
    level = ld16(p + 16);
    size = ld32(p + 18);
    attrib = int8_t(p[22]);
    open = int8_t(p[23]);
    std::memcpy(name, p + 24, sizeof name);
}

void dstruct10::store(uint8_t* p) const {
    st32(p + 0, parent);
    st32(p + 4, sister);
    st32(p + 8, brother);
    st32(p + 12, child);
    st16(p + 16, level);
    st32(p + 18, size);
    p[22] = uint8_t(attrib);
    p[23] = uint8_t(open);
    std::memcpy(p + 24, name, sizeof name);
}

uint32_t dstruct10::namelen() const {
    const void* z = std::memchr(name, 0, sizeof name);
    return z ? uint32_t(static_cast<const uint8_t*>(z) - name) : uint32_t(sizeof name);
}

dstruct12 dstruct12::load(const uint8_t* p) {
    dstruct12 d;
    d.read(p);
    return d;
}

void dstruct12::read(const uint8_t* p) {
    attrib = int8_t(p[0]);
    brother = ld32(p + 1);
    child = ld32(p + 5);
    labelptr = ld32(p + 9);
    level = ld16(p + 13);
    open = int8_t(p[15]);
    nameptr = ld32(p + 16);
    sister = ld32(p + 20);
    size = ld32(p + 24);
    parent = ld32(p + 28);
}

void dstruct12::store(uint8_t* p) const {
    p[0] = uint8_t(attrib);
    st32(p + 1, brother);
    st32(p + 5, child);
    st32(p + 9, labelptr);
    st16(p + 13, level);
    p[15] = uint8_t(open);
    st32(p + 16, nameptr);
    st32(p + 20, sister);
    st32(p + 24, size);
    st32(p + 28, parent);
}

header10 header10::load(const uint8_t* p) {
    header10 h;
    h.firstfree = ld32(p + 12);
    h.first = ld32(p + 16);
    h.nolines = ld32(p + 20);
    return h;
}

void header10::store(uint8_t* p) const {
    std::memcpy(p, sig10, sig10len);
    st32(p + 12, firstfree);
    st32(p + 16, first);
    st32(p + 20, nolines);
}

header12 header12::load(const uint8_t* p) {
    header12 h;
    h.firstfree = ld32(p + 16);
    h.first = ld32(p + 20);
    h.nolines = ld32(p + 24);
    return h;
}

void header12::store(uint8_t* p) const {
    std::memcpy(p, sig12, sig12len);
    st32(p + 16, firstfree);
    st32(p + 20, first);
    st32(p + 24, nolines);
}

bool is12(const uint8_t* b) {
    return std::memcmp(b, sig12, sig12len) == 0;
}

bool is10(const uint8_t* b) {
    return !is12(b) && std::memcmp(b, sig10, sig10len) == 0;
}

kind probe(int h, int* err) {
    uint8_t b[probesize];
    files::result r = files::readat(h, b, sizeof b, 0);
    if (!r.ok()) {
        if (err)
            *err = r.err;
        return kind::unreadable;
    }
    if (r.value < int64_t(sizeof b))
        return kind::other;
    if (is12(b))
        return kind::catalog12;
    return is10(b) ? kind::catalog10 : kind::other;
}

kind probefile(const std::string& name) {
    files::result o = files::openread(name);
    if (!o.ok())
        return kind::unreadable;
    int h = int(o.value);
    files::fileid id;
    kind k = files::identify(h, id).ok() && id.regular ? probe(h) : kind::other;
    files::close(h);
    return k;
}

} // namespace catalog
