// The protocol by which a job puts a file under a catalog's name and takes
// it back, and what it checks on the way: which file arrives and which
// leaves, whose a file is, what is left over from a job that was killed, and
// what is around a file's bytes (owner, mode, attributes).
//
// Every name is looked up in a folder held open (dir): see tplace.
#pragma once

#include "catalog/error.h"
#include "convert/job.h"
#include "platform/files.h"

#include <string>

namespace convert {

// The names every part of the jobs uses.
using catalog::errkind;
using catalog::terror;
using files::errtext;
using files::handle;

// What a job says when another program's save got in its way.
inline constexpr char savedmeanwhile[] = N_("changed while it was being converted; try again");

// How a file took a name (see swapin).
enum class swap {
    done,     // exchanged: the file that had the name is now under `from`
    replaced, // renamed over the name (no exchange here): `from` is gone
    gone,     // exchanged, but the name the old file got was taken away meanwhile
    changed,  // another file had the name, or stood at `from`: swapped back, or never renamed
    stuck,    // as changed, but it could not be swapped back: the names are exchanged
    failed,   // r says why
};

// The file `arrives`, at `from` in folder dir, takes `name`, but only from
// the file `was`: the two names are exchanged, and both the file swapped out
// and the file swapped in are checked; should either be another (a save by
// another program meanwhile, under either name), the names are swapped
// back, and that save wins. Where names cannot be exchanged (`mayreplace`):
// both are looked at just before the rename, so that only a save in the
// moment between the two calls can slip in; without it, swap::failed with
// the error that says so.
//
// What each outcome leaves: done, the old file under `from`; replaced, the
// old file gone; gone, the old file nowhere (another program took it);
// changed, both names as they were; stuck, the names exchanged with another
// program's file now under `from` (said by stuckwhy()).
swap swapin(int dir, const std::string& from, const std::string& name, const files::fileid& was,
            const files::fileid& arrives, files::result& r, bool mayreplace = true);
// What swap::stuck says: another program's file, left under `left`.
std::string stuckwhy(const std::string& left, int err);

// Opens a catalog for conversion: a regular file, not a symbolic link, in
// format 1.0. Otherwise what it is instead, and `is12` whether it is a 1.2
// catalog.
catalog::terror opencatalog(const tplace& at, files::handle& f, files::fileid& id,
                            bool* is12 = nullptr);
// Locks the open catalog h for this job: refused when another program has
// it locked.
catalog::terror lockcatalog(int h);

// What a job that has done its work says when the folder it changed cannot
// be flushed to disk: `said` is the sentence (marked with N_()), with %1
// for the reason.
std::string unflushedwhy(const char* said, int err);
inline constexpr char convertedunflushed[] =
    N_("converted, but the folder could not be flushed to disk (%1): the new catalog and its "
       "backup are not yet safe from a power cut");

// True when the two open files hold the same bytes; the second form opens
// `name` in dir first.
bool samebytes(int a, int b);
bool samebytes(int dir, const std::string& name, int b);

// Whether the file b may stand for the catalog cat as its own backup (or
// its own conversion): the same owner and group, no permission that the
// catalog does not have, and no other name through which someone else
// could reach it.
bool ownfile(const files::fileid& b, const files::fileid& cat);

// Whether the file `name` in dir is exactly the 1.2 conversion of the open
// 1.0 file oldh, and the catalog's own: what an interrupted restore leaves
// beside the old bytes it had put back. Taking it away loses nothing.
bool leftoverconversion(int dir, const std::string& name, int oldh, const files::fileid& cat);

// NAME.QX is missing: a restore killed between the two renames by which a
// file system that can neither exchange names nor rename over an open file
// (Windows without POSIX renames) puts a file in place leaves the copy of
// the backup whole under its hidden name (restorename), beside the backup.
// When that copy holds exactly the backup's 1.0 bytes and was made by this
// program, it takes the name, and the restore is finished as it would have
// been: the backup goes too when it is the catalog's own (the copy has the
// catalog's owner, group and mode). False, with nothing changed, when that
// is not what is there.
bool finishrestore(const tplace& at, tjobui& ui);

// Clears the place `leaf` in dir (shown as `shown`) of a temporary file left
// by an interrupted job. Only a regular file that this user or the catalog's
// owner made is taken away; anything else there stops the job (refused).
catalog::terror tidy(int dir, const std::string& leaf, const std::string& shown,
                     const files::fileid& cat);

// Gives the new file `to` what is around the bytes of the old one: owner and
// group where the process may set them, the permission bits (without
// set-user-ID and set-group-ID when the owner could not be kept), and every
// extended attribute that can be read and set (ACLs are among them). What
// cannot be kept is said through warnings.
// `whose` names the new file in the warnings ("the file's", "the backup's").
enum class whose { file, backup, restored };
void copymeta(int from, const files::fileid& id, int to, const std::string& name, tjobui& ui,
              whose w);

// What every job needs around the protocol.
// The store of one conversion, with the front end's settings; none (said
// through ui) when there is no memory for it.
std::unique_ptr<catalog::tblockstore> newstore(const std::string& name, tjobui& ui,
                                               const tsettings& settings);
// The folder of the file at `path`, opened once for a job on it (following
// the path as the user gave it); false when it cannot be, said through ui.
bool openplace(const std::string& path, files::handle& dir, tplace& at, tjobui& ui);

} // namespace convert
