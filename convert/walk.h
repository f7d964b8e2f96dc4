// The tree conversion: copies the tree of a 1.0 catalog into the 1.2 file,
// node by node, in pre-order, through the block store.
#pragma once

#include "catalog/blockstore.h"

#include <cstdint>
#include <string>

namespace convert {

// Walks the 1.0 tree from oldfirst; `first` receives the first new top-level
// node. oldsize is the 1.0 file's length, which bounds the number of nodes.
// On a damaged tree the walk stops and `why` says what was found where.
bool walk(catalog::tblockstore& store, uint32_t oldfirst, uint64_t oldsize, uint32_t& first,
          std::string& why);

} // namespace convert
