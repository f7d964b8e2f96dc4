// The conversion (or the restore) of one or more catalogs of the current
// folder, one after the other on a worker thread while the dialogs stay
// alive: the job's questions are asked on the dialogs' thread while it
// waits, one progress window shows the catalog in hand, a bar of its nodes
// read and (for several) how many are done, and its Cancel stops the job in
// hand, which undoes what it made, and the ones after it are not started (a
// restore, done in one step, is finished). What came of each, in the order
// of the names, is handed to `done` on the dialogs' thread.
#pragma once

#include "convert/fate.h"
#include "convert/job.h"
#include "convert/replace.h"
#include "platform/dialogs/dialogs.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What a job does with each catalog: convert it, salvage it, restore it
// from its backup (as qxtool restore does, never forced), or restore it
// anyway, losing what was changed since the conversion (--force).
enum class tjob { convert, salvage, restore, restoreanyway };

// What came of a conversion, or of a restore.
struct tconverted {
    std::string name; // of the catalog, as listed
    bool salvage = false;
    bool restore = false;
    // What became of it, and why; failed until the job has said.
    convert::tfate fate;
    uint64_t nodes = 0;     // the entries of the new catalog
    convert::tsalvage cuts; // of a salvage
    std::string cutsaid;    // the first cuts, a line each, and how many more
    std::string cutsall;    // every cut, a line each (the first 10,000)
    std::vector<std::string> warnings;
    // Of a conversion that wrote its file: the 1.0 file's size, and the
    // SHA-256s of the 1.0 bytes read and of the 1.2 file written, as the
    // job took them on the files it held (for the run's report, and for
    // Undo).
    uint64_t size = 0;
    std::optional<convert::tdigest> read, written;

    bool done() const { return convert::done(fate.what); }

    // The status line's words for it ("Converted PHOTOS.QX: 12,345 entries;
    // the 1.0 file is kept as PHOTOS.BAK", "Restored PHOTOS.QX from
    // PHOTOS.BAK").
    std::string status() const;
};

// A count with its thousands grouped as the user's locale has them
// (i18n::grouped): 12,345 in English, 12.345 in German.
std::string grouped(uint64_t n);
// "1 link or name cut", "3 links or names cut".
std::string cutcount(uint64_t n);

class tconversion {
  public:
    // `parent` owns the questions and the progress window; it outlives the
    // conversion. With several names the backup question has answers for
    // the rest too (Delete all, Skip).
    tconversion(owl::TDialog& parent, const std::vector<std::string>& names, tjob what,
                std::function<void(const std::vector<tconverted>&)> done);
    // Stops the conversion and waits for it to undo what it made.
    ~tconversion();
    tconversion(const tconversion&) = delete;
    tconversion& operator=(const tconversion&) = delete;

    // False when no thread could be had: nothing was done.
    bool start();
    // Cancel: the job stops within a few thousand nodes and undoes what it
    // made.
    void stop();
    bool stopping() const { return stopflag.load(); }
    tjob kind() const { return task; }
    // Before start, for restoreanyway: each catalog as the person was asked
    // about it, in the order of the names; a catalog changed since is not
    // restored.
    std::vector<convert::tfingerprint> asof;
    // The progress window while it is shown (nullptr otherwise).
    owl::TDialog* progress() const { return note; }

    // How long a job runs before its progress window shows, in
    // milliseconds: a job over sooner shows none, so that no window flashes
    // and no key meant for it reaches the main dialog. 0: at once.
    static inline int showafterms = 500;

  private:
    class tui;
    friend class tui;
    friend class tprogresswindow;
    void run(); // on the worker
    void convertone(tconverted& r);
    void restoreone(tconverted& r, const convert::tfingerprint* was);
    void showprogress(); // once the job has run showafterms
    void makeprogress();
    void closeprogress();
    void inhand(size_t i); // the progress window shows the ith catalog
    void finished();

    owl::TDialog& parent;
    std::function<void(const std::vector<tconverted>&)> done;
    const bool many;
    const tjob task; // restoreanyway is a restore, forced
    const bool anyway;
    std::atomic<uint64_t> expected{0}; // nodes, from the file's size; 0: not known
    std::atomic<bool> stopflag{false};
    std::atomic<uint64_t> nodesread{0};
    std::mutex m; // guards `results` while the worker runs
    std::vector<tconverted> results;
    size_t cur = 0;         // the catalog in hand (the worker's)
    size_t shown = 0;       // the one the progress window shows
    bool deleteall = false; // "Delete all" answered
    owl::TDialog* note = nullptr;
    std::chrono::steady_clock::time_point asked; // when the job asked for the window
    std::unique_ptr<owl::TTimer> ticker;         // from then until the window goes
    bool unmade = false;                         // the window could not be made
    std::unique_ptr<tui> ui;
    owl::TWorker worker; // last: destroyed (and waited for) first
};
