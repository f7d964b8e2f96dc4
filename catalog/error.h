// The one value a failure travels as, from the block store up to the front
// ends: what kind of failure it is, why, and where in the file when a place
// is known. The text a user reads is made here and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace catalog {

inline constexpr uint64_t nooffset = ~uint64_t(0);

enum class errkind {
    none,
    damaged,  // the catalog's bytes are not a sound tree
    io,       // a file could not be read or written (its bytes may be sound)
    toolarge, // the conversion would not fit format 1.2
    resource, // no memory, no thread
    refused,  // not a file to work on: not a catalog of the format, in use, changed
    stopped,  // no failure: the work was asked to stop (Cancel, an interrupt)
};

class terror {
  public:
    terror() = default;
    terror(errkind k, std::string reason, uint64_t at = nooffset)
        : kind(k), why(std::move(reason)), offset(at) {}

    errkind kind = errkind::none;
    std::string why;            // the reason, without the kind's words
    uint64_t offset = nooffset; // in the file the reason names, where known

    bool failed() const { return kind != errkind::none; }
    explicit operator bool() const { return failed(); }
    // The line a front end shows.
    std::string text() const { return kind == errkind::damaged ? "damaged catalog: " + why : why; }
};

} // namespace catalog
