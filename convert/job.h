// The conversion job, shared by the dialog program and the command-line
// tool: backup, new file, headers, walk, final header, close.
//
// What it keeps under every failure:
// - NAME.QX always holds a whole catalog: the old one until the new one is
//   complete, flushed to disk and checked in place (but for the moment of
//   two renames where names cannot be exchanged, which the next job puts
//   right).
// - NAME.BAK is the old file (a second name of it, or a copy where there
//   are no hard links), and only ever the catalog's own.
// - A save into the catalog by another program before the new one has the
//   name is never hidden: the job fails and the edited catalog stays.
// - On any failure what the job made is taken away again and the front end
//   is told why; what could not be taken away is said with where it is.
// - What a killed job left is finished or undone by the next one.
// The steps, and what a crash at each leaves, are those of the replace
// protocol: convert/replace.h, and the table in docs/architecture.md.
#pragma once

#include "catalog/blockstore.h"
#include "convert/check.h"
#include "convert/names.h"
#include "convert/sha256.h"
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
    // With tsettings::digests: the SHA-256 of the 1.0 bytes the job read
    // (`oldsize` of them) and of the 1.2 file it wrote, taken on the files
    // it holds, once the new file is on disk and before it takes a name.
    virtual void digested(uint64_t oldsize, const tdigest& read, const tdigest& written) {
        (void)oldsize;
        (void)read;
        (void)written;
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

struct tfingerprint;
// The SHA-256s a restore expects of the 1.2 catalog and of its backup.
struct tlogged {
    tdigest catalog, backup;
};

// How a conversion works, as a front end's settings decide.

struct tsettings {
    bool mapped = true; // read the 1.0 file through a memory mapping
    // For a restore: it goes ahead only while the 1.2 catalog is still the
    // file and bytes this says (what a person was asked about before a
    // forced restore); else it is refused, and the file kept.
    const tfingerprint* asof = nullptr;
    // Once true, the conversion stops within a few thousand nodes, undoes
    // what it made, and comes back as outcome::cancelled (a Cancel button,
    // an interrupt). Read from the conversion's thread.
    const std::atomic<bool>* stop = nullptr;
    // The 1.0 nodes read so far are added to it every few thousand nodes
    // (a 1.0 file of n bytes holds at most n / 108 of them), for a progress
    // bar on another thread.
    std::atomic<uint64_t>* nodesread = nullptr;
    // A conversion tells tjobui::digested what it read and wrote (for a
    // record of the run).
    bool digests = false;
    // For a restore: it goes ahead only while the 1.2 catalog still has
    // the digest `catalog` and the backup `backup` (what a recorded run
    // wrote and read); else it is refused, and both files kept.
    const tlogged* logged = nullptr;
    // For a restore: every check it makes, and nothing changed (nothing
    // left by a job killed half way is put right, either): the outcome is
    // `converted` where the restore would go ahead, else what it would say.
    bool dryrun = false;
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

// Undoes a conversion: NAME.BAK becomes NAME.QX again, with the backup's
// own permissions and owner (it is the old file). Only a 1.2 NAME.QX is
// ever replaced. Refuses when NAME.BAK is missing or not a 1.0 catalog,
// when NAME.QX is not a 1.2 catalog, while either file is being converted,
// when the two belong to different users (`force` or not), and, unless
// `force`, when NAME.QX is no longer exactly the conversion of NAME.BAK.
// The 1.2 catalog is deleted, unless it was saved into meanwhile.
// The backup verified is held open, and only that file is put in place. A
// backup that is not the catalog's own (another group, a wider mode, more
// than one name) gets a copy of the backup's bytes put in place instead,
// with the 1.2 catalog's owner, group and mode. A restore killed at any
// step is finished or undone by the next job (see replace.h).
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
// The caller flushes newh to disk (after giving it its metadata). The 1.0
// file is read only as far as `gate` lets it, where given.
catalog::terror writecatalog(catalog::tblockstore& store, int oldh, uint64_t oldsize, int newh,
                             tjobui& ui, tsalvage* salvage = nullptr,
                             const catalog::treadgate* gate = nullptr);

// With settings.digests, hands ui.digested the SHA-256s of the open 1.0
// file oldh (oldsize bytes) and of the 1.2 file newh as written; the
// failure to read either.
catalog::terror digest(tjobui& ui, const tsettings& settings, int oldh, uint64_t oldsize, int newh);

} // namespace convert
