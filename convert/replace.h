// The replace protocol: the one way a job puts a file under a catalog's
// name (the conversion in place, the conversion to a new file, the
// restore; with an exchange of names or without one), what it checks on the
// way (which file arrives and which leaves, whether another program saved
// into the one that leaves, whose a file is), and the one routine that
// recognises what a job killed at any step left behind and finishes or
// undoes it.
//
// The steps and what a crash at each leaves are the table "The replace
// protocol, step by step" in docs/architecture.md; the names here follow
// it.
//
// Every name is looked up in a folder held open (dir): see tplace.
#pragma once

#include "catalog/blockstore.h"
#include "catalog/error.h"
#include "convert/job.h"
#include "platform/files.h"

#include <atomic>
#include <string>
#include <thread>

namespace convert {

// The names every part of the jobs uses.
using catalog::errkind;
using catalog::terror;
using files::errtext;
using files::handle;

// What a job says when another program's save got in its way.
inline constexpr char savedmeanwhile[] = N_("changed while it was being converted; try again");
// ... and when another program has the catalog open for writing as it is
// to leave its name (swap::failed with EBUSY).
inline constexpr char openforwriting[] =
    N_("is open for writing in another program; close it there and try again");

// What a file was when a job began to read it: its identity, size and
// modification time, and a checksum of its bytes. The times alone do not
// do: a write within the same tick of the file system's clock (a few
// milliseconds on Linux, 10 ms on exFAT, 2 s on FAT) leaves them as they
// were, and the job's own link and renames change the change time.
struct tfingerprint {
    files::fileid id;
    uint64_t sum[2] = {0, 0};
};
// Takes the fingerprint of the open file h, reading it through once (on up
// to four threads). Stops (kind stopped) once *stop is set.
terror fingerprint(int h, tfingerprint& f, const std::atomic<bool>* stop = nullptr);
// Whether the open file h is still what f says, bytes and all; `same` false
// when not. An error when it cannot be read.
terror unchangedsince(int h, const tfingerprint& f, bool& same);

// The fingerprint of a file that a job reads at the same time: its times at
// once, its checksum on a thread of its own, which opens `gate` behind it as
// it reads. A job that reads the file only through the gate reads no byte
// before the checksum has: a save into the file after either read is
// then one that unchangedsince() sees.
class tfingerprinter {
  public:
    tfingerprinter() = default;
    tfingerprinter(const tfingerprinter&) = delete;
    tfingerprinter& operator=(const tfingerprinter&) = delete;
    ~tfingerprinter(); // gives up a checksum that is not over
    // Looks at the open file h and starts the checksum (in this thread,
    // before it returns, where no thread can be had).
    terror start(int h, tfingerprint& f, const std::atomic<bool>* stop);
    // Waits for the checksum to end: its failure, kind stopped once *stop
    // was set.
    terror finish();
    const catalog::treadgate& gate() const { return opened; }
    // Until the checksum has read all of the file (or is over): for a
    // reader of the file that does not go through the gate.
    void awaitall() const { opened.await(UINT64_MAX); }

  private:
    void run();
    int file = -1;
    tfingerprint* into = nullptr;
    const std::atomic<bool>* stop = nullptr;
    std::atomic<bool> quit{false};
    catalog::treadgate opened;
    terror failure;
    std::thread worker;
};

// How a file took a name (see swapin).
enum class swap {
    done,    // the file that had the name is now under `oldat`
    gone,    // exchanged, but the name the old file got was taken away meanwhile
    changed, // another file had the name, or stood at `from`, or the file that
             // left was saved into meanwhile: everything is as it was before
    stuck,   // as changed, but it could not be put back: stuckwhy() says where
    failed,  // r says why; everything is as it was before
};

// One file taking a catalog's name.
struct tswap {
    int dir = files::cwd;
    std::string from;  // the arriving file's hidden name
    std::string name;  // the catalog's name
    std::string aside; // where the leaving file waits where names cannot be exchanged
    int leaving = -1;  // the file that has the name now, held open
    const tfingerprint* was = nullptr; // what it must still be
    files::fileid arrives;             // the file at `from`
};

// The file at `from` takes `name`, but only from the file `was`, and only
// while that file is as it was when the job read it:
// - The names are exchanged (one atomic step); then both files are looked
//   at: should another file have arrived or left, or the one that left
//   have been saved into since it was read, the names are exchanged back
//   and that file keeps the name (swap::changed).
// - Where names cannot be exchanged (FAT, exFAT, Windows): the file with
//   the name is renamed to `aside` (never replacing), looked at there the
//   same way (put back when it is not what was read), and only then the
//   new file is renamed to the name (never replacing). For that moment the
//   name is missing; heal() puts the file at `aside` back should the job
//   be killed there.
// Around all of this the job holds a lease on the file that leaves (where
// the system gives one): a program that has it open for writing fails the
// swap at once (swap::failed, EBUSY), and one that opens it for writing
// while the names change hands waits, and has them given back
// (swap::changed), so that no save through a handle opened before the
// swap is made unseen into the file that left.
// On done, `oldat` is where the old file is now (`from`, or `aside`): the
// caller keeps it as the backup or removes it. What each other outcome
// leaves is said at swap.
swap swapin(const tswap& s, std::string& oldat, files::result& r);
// What swap::stuck says: another program's file, left under `left`.
std::string stuckwhy(const std::string& left, int err);

// Puts right what a job on the catalog at.name that was killed half way
// left in its folder, as the table of the protocol lists it, before the
// next job starts there: a name left missing gets its file back (the old
// one moved aside, or the new one or the restored copy that was whole and
// checked), the old file left beside a new catalog goes, and the
// conversion left beside a restored catalog goes. It acts only on files
// that no job holds locked, that this user or the catalog's owner made,
// and whose bytes show what they are; anything else is left as it is for
// the job to refuse. What it did is said through ui.warning.
// What it found and did: nothing; the old file put back under the name
// (the job then goes on from there); or the conversion or the restore that
// was killed finished (the job has nothing left to do).
enum class healed { nothing, putback, converted, restored };
healed heal(const tplace& at, tjobui& ui);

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

// Clears the place `leaf` in dir (shown as `shown`) of a temporary file left
// by an interrupted job. Only a regular file that this user or the catalog's
// owner made is taken away; anything else there stops the job (refused).
catalog::terror tidy(int dir, const std::string& leaf, const std::string& shown,
                     const files::fileid& cat);

// What is around a new file's bytes, given from the old one (`from`, with
// its identity `id`) in two steps, so that the new file is readable by its
// owner alone until it has the catalog's name:
// - owner and group, before it takes the name (set-user-ID and set-group-ID
//   are not given where the owner could not be kept);
// - the permission bits and every extended attribute that can be read and
//   set (ACLs are among them), once it has the name.
// What cannot be kept is said through warnings. `whose` names the new file
// in them ("the file's", "the backup's", "the restored file's").
enum class whose { file, backup, restored };
struct tmeta {
    unsigned mode = 0; // the mode to give once in place
};
tmeta copyowner(const files::fileid& id, int to, const std::string& name, tjobui& ui, whose w);
void copyrest(int from, const tmeta& m, int to, const std::string& name, tjobui& ui, whose w);

// What every job needs around the protocol.
// The store of one conversion, with the front end's settings; none (said
// through ui) when there is no memory for it.
std::unique_ptr<catalog::tblockstore> newstore(const std::string& name, tjobui& ui,
                                               const tsettings& settings);
// The folder of the file at `path`, opened once for a job on it (following
// the path as the user gave it); false when it cannot be, said through ui.
bool openplace(const std::string& path, files::handle& dir, tplace& at, tjobui& ui);

} // namespace convert
