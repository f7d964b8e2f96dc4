// The conversion job, shared by the dialog program and the command-line
// tool: backup, new file, headers, walk, final header, close.
//
// What it keeps under every failure:
// - NAME.QX always holds a whole catalog, at every moment: the old one until
//   the new one is complete and flushed to disk.
// - The backup NAME.BAK is a second name (hard link) of the old file. Where
//   the file system has no hard links, it is a copy, written under a hidden
//   temporary name, flushed, and then given the name (never replacing one).
//   The directory is flushed once the backup has its name.
// - The new catalog is written under a hidden temporary name in the same
//   directory, created private (0600), flushed to disk, given the old file's
//   owner, group, permission bits and extended attributes, and takes the
//   catalog's name only if NAME.QX is still the file that was converted:
//   the two names are exchanged and the file swapped out is checked (a
//   newer catalog saved meanwhile by another program is swapped back and
//   wins). The directory is flushed again.
// - On any failure (damaged input, a read or write error, a full disk, no
//   memory or no thread) the temporary files are removed, the backup name
//   made by the job is taken away again, and the front end is told why; a
//   cleanup step that fails is reported with what was left where.
// - A catalog being converted is locked, so two programs never convert the
//   same file at once; leftovers of an interrupted conversion are tidied by
//   the next one, and a file in their place that the job did not make stops
//   it.
// - Every job works in its catalog's folder held open (see tplace): what it
//   checked under a name and what it then renames, links or removes are in
//   the same folder, whatever is done to the path meanwhile. What arrives
//   under the catalog's name is checked as well as what leaves it.
// - A backup is only ever the catalog's own (same owner and group, a mode no
//   wider, one name): another file at NAME.BAK, even one with the same
//   bytes, is never taken for it.
#pragma once

#include "catalog/blockstore.h"
#include "convert/check.h"
#include "convert/names.h"
#include "convert/walk.h"
#include "platform/files.h"

#include <atomic>
#include <string>

namespace convert {

// What a front end decides and shows.
class tjobui {
  public:
    virtual ~tjobui() = default;
    // The backup file exists: true deletes it and tries again, false stops.
    virtual bool replacebackup(const std::string& bakname) = 0;
    virtual void showprogress() {}
    // The walk is over, having written `nodes` nodes.
    virtual void walked(uint64_t nodes) { (void)nodes; }
    virtual void closeprogress() {}
    // The conversion of `name` did not happen, for `err` (its text() is
    // the line to show; for damage, a salvage may still convert what can
    // be read).
    virtual void failed(const std::string& name, const catalog::terror& err) = 0;
    // The conversion of `name` is done, but not yet safe from a power cut
    // (outcome::unflushed), for `reason`.
    virtual void unflushed(const std::string& name, const std::string& reason) {
        failed(name, {catalog::errkind::io, reason});
    }
    // The job stopped because replacebackup() said no; `why` is what was
    // in the way.
    virtual void declined(const std::string& name, const std::string& why) {
        (void)name;
        (void)why;
    }
    // The conversion of `name` goes on, but something around its bytes
    // (owner, an attribute) could not be kept.
    virtual void warning(const std::string& name, const std::string& text) {
        (void)name;
        (void)text;
    }
};

enum class outcome {
    converted,
    cancelled, // the backup question was answered no, or the work was asked to stop
    failed,
    // The new catalog and the backup are in place and whole, but the
    // directory could not be flushed to disk: a power cut could still lose
    // a name. unflushed() has said so.
    unflushed,
};

// How a conversion works, as a front end's settings decide.
struct tsettings {
    bool mapped = true; // read the 1.0 file through a memory mapping
    // Once true, the conversion stops within a few thousand nodes, undoes
    // what it made, and comes back as outcome::cancelled (a Cancel button,
    // an interrupt). Read from the conversion's thread.
    const std::atomic<bool>* stop = nullptr;
    // The 1.0 nodes read so far are added to it every few thousand nodes
    // (a 1.0 file of n bytes holds at most n / 108 of them), for a progress
    // bar on another thread.
    std::atomic<uint64_t>* nodesread = nullptr;
};

// Converts `name` in place, keeping the old file as its backup. With
// `salvage`, a damaged catalog is converted as far as its child and sister
// links can be followed (see salvage() in walk.h); it fails when nothing
// could be kept of a catalog that had to be cut. The conversion has a
// block store of its own.
outcome convertinplace(const tplace& at, tjobui& ui, tsalvage* salvage = nullptr,
                       const tsettings& settings = {});
// The same for a path: its folder is opened once, and held.
outcome convertinplace(const std::string& name, tjobui& ui, tsalvage* salvage = nullptr,
                       const tsettings& settings = {});

// Writes the 1.2 catalog of `name` to `out`, which must not exist; `name` is
// left alone. `out` gets the permission bits of `name` less the umask.
// Where the file system has no unnamed files, `out` is written under a
// hidden name in its folder, keyed by its name, so that a later run for the
// same `out` can tell its own leftover and takes it away.
outcome convertto(const tplace& at, const std::string& out, tjobui& ui, tsalvage* salvage = nullptr,
                  const tsettings& settings = {});
outcome convertto(const std::string& name, const std::string& out, tjobui& ui,
                  tsalvage* salvage = nullptr, const tsettings& settings = {});

// What convertinplace would do with `name`, found without changing
// anything: convert it, skip it (the backup is in the way), or fail (why,
// and where in the file when it is damaged).
// With `salvage`, a damaged catalog is planned as a salvage (convert, with
// `lossy` set and the damage in `why`).
struct tplan {
    enum class action { convert, skip, fail } what = action::convert;
    std::string why;
    uint64_t offset = nooffset;
    bool lossy = false;
};
tplan plan(const tplace& at, bool replacebackup, bool salvage = false);
tplan plan(const std::string& name, bool replacebackup, bool salvage = false);

// Undoes a conversion: NAME.BAK becomes NAME.QX again in one step, with
// the backup's own permissions and owner (it is the old file). Only a 1.2
// NAME.QX is ever replaced. Refuses when NAME.BAK is missing or not a 1.0
// catalog, when NAME.QX is not a 1.2 catalog, while either file is being
// converted, and, unless `force`, when NAME.QX is no longer exactly the
// conversion of NAME.BAK. The 1.2 catalog is deleted. NAME.QX is never
// missing.
// The backup verified is held open, and only that file is put in place. A
// backup that is not the catalog's own (another owner or group, a wider
// mode, more than one name), or a file system that cannot exchange names,
// gets a copy of the backup's bytes put in place instead, with the 1.2
// catalog's owner, group and mode. A restore interrupted after NAME.QX had
// its old bytes back is finished by the next one.
// With settings.stop set (an interrupt, Cancel), a restore not yet past
// the exchange of names stops, leaves both files as they were, and comes
// back as outcome::cancelled.
outcome restore(const tplace& at, bool force, tjobui& ui, const tsettings& settings = {});
outcome restore(const std::string& name, bool force, tjobui& ui, const tsettings& settings = {});

// What the exception in flight says, in a catch block: no memory or no
// thread is a want of resources ("not enough memory", or `doing` and what
// the system said), anything else a bug of the program's own (internal).
// It never throws: where not even its words can be had, the reason is
// empty (a want of resources with an empty reason is "not enough memory"
// for the front end to say from words it made beforehand).
catalog::terror thrown(const std::string& doing) noexcept;

// The heart of both: writes the whole 1.2 catalog of the open 1.0 file
// oldh (oldsize bytes, already checked to be 1.0) into the empty file newh.
// The caller flushes newh to disk (after giving it its metadata).
catalog::terror writecatalog(catalog::tblockstore& store, int oldh, uint64_t oldsize, int newh,
                             tjobui& ui, tsalvage* salvage = nullptr);

} // namespace convert
