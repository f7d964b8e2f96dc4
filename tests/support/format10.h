// Writers of the 1.0 layouts, for tests that build images field by field;
// the programs only ever read 1.0 files.
#pragma once

#include "catalog/endian.h"
#include "catalog/format.h"

#include <cstring>

namespace testcat {

inline void store10(const catalog::dstruct10& d, uint8_t* p) {
    using namespace endian;
    using n = catalog::dstruct10;
    st32(p + n::parentat, d.parent);
    st32(p + n::sisterat, d.sister);
    st32(p + n::brotherat, d.brother);
    st32(p + n::childat, d.child);
    st16(p + n::levelat, d.level);
    st32(p + n::sizeat, d.size);
    p[n::attribat] = uint8_t(d.attrib);
    p[n::openat] = uint8_t(d.open);
    std::memcpy(p + n::nameat, d.name, n::namesize);
}

inline void storeheader10(const catalog::header10& h, uint8_t* p) {
    using namespace catalog;
    std::memcpy(p, sig10, sig10len);
    endian::st32(p + firstfree10at, h.firstfree);
    endian::st32(p + first10at, h.first);
    endian::st32(p + nolines10at, h.nolines);
}

} // namespace testcat
