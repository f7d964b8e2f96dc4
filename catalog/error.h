// The one value a failure travels as, from the block store up to the front
// ends: what kind of failure it is, why, and where in the file when a place
// is known. The words a kind adds to the reason (text()) are made here.
#pragma once

#include "platform/text/i18n.h"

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
    internal, // a broken invariant of the program's own: a bug to report
    stopped,  // the store's way back from a walk that was asked to stop (Cancel,
              // an interrupt); the jobs turn it into outcome::cancelled, never a
              // failure shown
};

class [[nodiscard]] terror {
  public:
    terror() = default;
    terror(errkind k, std::string reason, uint64_t at = nooffset)
        : kind(k), why(std::move(reason)), offset(at) {}

    errkind kind = errkind::none;
    std::string why;            // the reason, without the kind's words
    uint64_t offset = nooffset; // in the file the reason names, where known
    // A refusal that restoring anyway (forced) would override, losing what
    // the refusal protects.
    bool forceable = false;

    bool failed() const { return kind != errkind::none; }
    explicit operator bool() const { return failed(); }
    // The line a front end shows.
    std::string text() const {
        switch (kind) {
        case errkind::damaged:
            return i18n::fmt(_("damaged catalog: %1"), why);
        case errkind::internal:
            return i18n::fmt(_("internal error: %1; please report it"), why);
        default:
            return why;
        }
    }
};

} // namespace catalog
