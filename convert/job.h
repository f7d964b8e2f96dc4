// The conversion job, shared by the dialog program and the command-line
// tool: backup, new file, headers, walk, final header, close.
//
// What it keeps under every failure:
// - NAME.QX always holds a whole catalog: the old one until the new one is
//   complete. The backup NAME.BAK is a second name (hard link) of the old
//   file; the new catalog is written under a hidden temporary name in the
//   same directory, flushed to disk, renamed over NAME.QX, and the
//   directory is flushed. Without hard links the old file is renamed to
//   NAME.BAK first and renamed back on failure.
// - On any failure the temporary file is removed, the backup name made by
//   the job is taken away again, and the front end is told why.
// - A catalog being converted is locked, so two programs never convert the
//   same file at once.
#pragma once

#include "catalog/blockstore.h"

#include <string>

namespace convert {

// What a front end decides and shows.
class tjobui {
  public:
    virtual ~tjobui() = default;
    // The backup file exists: true deletes it and tries again, false stops.
    virtual bool replacebackup(const std::string& bakname) = 0;
    virtual void showprogress() {}
    virtual void closeprogress() {}
    // The conversion of `name` did not happen, for `reason`.
    virtual void failed(const std::string& name, const std::string& reason) = 0;
};

enum class outcome { converted, cancelled, failed };

inline constexpr char bakexists[] = "The backup file already exists";

// NAME.QX -> NAME.BAK: the last two characters become three, in the case of
// the ones they replace.
std::string bakname(const std::string& name);

// The hidden temporary name used while converting the file with this inode.
std::string tempname(const std::string& dir, unsigned long long ino);

// Converts `name` in place, keeping the old file as its backup.
outcome convertinplace(const std::string& name, tjobui& ui, catalog::tblockstore& store);

// Writes the 1.2 catalog of `name` to `out`, which must not exist; `name` is
// left alone.
outcome convertto(const std::string& name, const std::string& out, tjobui& ui,
                  catalog::tblockstore& store);

// The heart of both: writes the whole 1.2 catalog of the open 1.0 file
// oldh (oldsize bytes, already checked to be 1.0) into the empty file newh,
// then flushes it to disk.
bool writecatalog(catalog::tblockstore& store, int oldh, uint64_t oldsize, int newh, tjobui& ui,
                  std::string& why);

} // namespace convert
