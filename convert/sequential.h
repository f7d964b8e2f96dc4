// The conversion of a scattered 1.0 catalog in sequential passes: what
// walk() writes, byte for byte, without waiting for the nodes one memory
// latency at a time.
//
// 1. One pass in file order over the mapping makes a compact entry of every
//    record (child, sister and parent as record numbers, the name's
//    length) and checks that the file is a dense array of node blocks of
//    104 bytes.
// 2. The pre-order rank of every node comes from the Euler tour of the
//    tree, whose every step needs the links of one node only: the tour is
//    cut at every 32nd record into segments, walked in many lanes at once
//    (each asks memory for its next entry while the others work), the
//    segments chained and counted, then walked again to give each node its
//    rank and the offset of its 1.2 node. The tour checks, as walk() does,
//    every node's parent link and name and that no node comes twice.
// 3. The records are gathered in pre-order, with the mapping asked far
//    ahead, and their 1.2 blocks appended to the store: no link is set
//    afterwards.
//
// Memory: 20 7/8 bytes for every record of the file, and about 5 MiB;
// taken only when that is at most 24 bytes for every record and
// 8 MiB, 512 MiB and a quarter of the free memory.
#pragma once

#include "catalog/blockstore.h"

#include <cstdint>

namespace convert {

// Converts the tree from oldfirst as walk() would, through the store begun
// on the 1.0 file (mapped); `first` and `nodes` as walk() gives them.
// True: converted. False: not taken, for the walk to do (a file that is not
// a dense array of node blocks, damage of any kind, a fault of the
// mapping, too little memory, too large a result): the store may have had
// blocks appended and must be begun again. A failure: the stop flag, or a
// failure of the store to write.
catalog::expected<bool> sequential(catalog::tblockstore& store, uint32_t oldfirst, uint64_t oldsize,
                                   uint32_t& first, uint64_t* nodes = nullptr);

// The bytes of memory sequential() takes for a file of that many records,
// and the most it may take now.
uint64_t sequentialmemory(uint64_t records);
uint64_t sequentialcap(uint64_t records);

} // namespace convert
