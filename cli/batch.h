// Work on many catalogs at once: the names below folders, and a conversion
// run over them, several at a time, with progress, a summary, and a clean
// stop on an interrupt.
#pragma once

#include "convert/job.h"
#include "platform/files.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace batch {

// qxtool's exit statuses, one for every command; its manual's EXIT STATUS
// table is this list.
enum tstatus : int {
    allwell = 0,    // every file as asked
    notwell = 1,    // a file was not (each is named on stderr), or the output was lost
    badusage = 2,   // wrong usage
    withlosses = 3, // convert --salvage cut something, and nothing failed
    bysignal = 128, // + N: stopped by signal N
};
// The status of a run whose parts ended with `a` and `b`: the graver one
// (a signal, then wrong usage, a failure, losses, all well).
int graver(int a, int b);

// A folder met on the way down from a folder named on the command line:
// how to reach it again, by descriptor, a step at a time.
struct tfolder {
    std::shared_ptr<const tfolder> parent; // none for the folder named
    std::string name;                      // in the parent
    uint64_t dev = 0, ino = 0;             // what the walk found there
    int h = -1;                            // the folder named, held open for the whole run
    tfolder() = default;
    tfolder(const tfolder&) = delete;
    tfolder& operator=(const tfolder&) = delete;
    ~tfolder() {
        if (h >= 0)
            (void)files::close(h);
    }
};

struct tentry {
    std::string path;
    bool named = false; // given on the command line, not found below a folder
    // Found below a named folder: the folder it is in.
    std::shared_ptr<const tfolder> folder;

    // Opens the folder the entry is in, for a job on it: a named file's by
    // its path; one found below a named folder from that folder down, no
    // step following a symbolic link and each the folder the walk saw, so
    // that nothing outside the tree named is ever reached. `at` then names
    // the entry there. False with `why` when the folder cannot be had (it
    // was replaced meanwhile, say).
    bool open(files::handle& dir, convert::tplace& at, std::string& why) const;
};

// The files to work on: each named file as it is; with `recursive`, every
// file below each named folder whose name ends in .QX (any case). Hidden
// entries are skipped, symbolic links are not followed, every folder and
// every file is taken once (bind mounts and hard links notwithstanding);
// within a folder, names in byte order. A named folder without `recursive`,
// or one that cannot be read, is said through `problem` and counts as a
// failure (false). An interrupt (see catchinterrupts) ends the search
// where it is.
bool collect(const std::vector<std::string>& args, bool recursive, std::vector<tentry>& out,
             const std::function<void(const std::string& name, const std::string& why)>& problem);

struct toptions {
    bool dryrun = false;
    bool replacebackup = false;
    bool salvage = false;
    bool verbose = false;
    bool quiet = false; // no progress line, no "would convert"
    bool json = false;
    unsigned jobs = 1;
    bool summary = false;      // say the totals at the end
    std::string output;        // convert the one file to this new file
    std::string log;           // the record of the run (convert/runlog.h), a new file
    bool progressjson = false; // the progress as JSON lines on stderr
};

// The work of a command on many files at once: work(i) for each entry, on
// up to `jobs` threads, and say(i) on the calling thread for each, in the
// order of the entries, as soon as it and every one before it is done,
// with the progress in between. Files not begun because memory stayed
// short are given to nomemory(i) instead of work(i), and said as well.
struct tinorder {
    unsigned jobs = 1;
    // The progress: none, a line redrawn on the terminal behind stderr, or
    // JSON lines on stderr (ten a second at most, and a last one at the end).
    enum class progress { none, line, json } shown = progress::none;
    bool nodes = false;                 // the line gives the nodes read a second
    std::function<void(size_t i)> work; // never throws
    std::function<void(size_t i)> nomemory;
    // `clearline` takes the progress line away before something is said.
    std::function<void(size_t i, const std::function<void()>& clearline)> say;
    // Added to by work(), for the progress.
    std::atomic<uint64_t> nodesdone{0}, bytesdone{0};
};
// How many files were said: fewer than all when a signal stopped the run
// (each job in hand ends first).
size_t inorder(const std::vector<tentry>& entries, tinorder& run);

// Converts every entry; prints what it did (stdout: -v lines, the dry run's
// plan, JSON; stderr: problems, warnings, progress, summary). Returns the
// exit status: allwell, notwell (a file failed or a named file was
// skipped), withlosses (salvage), bysignal + the signal when interrupted.
int convert(const std::vector<tentry>& entries, const toptions& opt);

// The command line as given, for the record of a run.
void keepcommandline(int argc, char** argv);
const std::vector<std::string>& commandline();

// Installs a handler for SIGPIPE: a write to a closed pipe fails instead
// of ending the program, and asks the work to stop after the files in hand.
void catchpipes();
// The same for SIGINT, SIGTERM and SIGHUP (unless it is ignored, as under
// nohup), and for SIGPIPE.
void catchinterrupts();
// The signal that asked to stop, or 0.
int interrupted();
// Seconds as the summaries give them: "0.25".
std::string seconds(double s);
// How a command over `total` files ends once `done` of them were done
// (those stopped in hand and left as they were not counted): when a
// signal asked it to stop and so left files as they were, says so on
// stderr ("stopped after N of M files", and with `touching`, that the
// others were not touched) and gives bysignal + the signal; otherwise,
// every file done, `status`, as if no signal had come.
int stoppedafter(size_t done, size_t total, bool touching, int status);
// What the signals set, for a job to look at (tsettings::stop).
const std::atomic<bool>& stopflag();
// Says "NAME: not enough memory" without allocating: for a file that
// failed, or was not begun, when memory stayed short.
void saynomemory(const std::string& name);

} // namespace batch
