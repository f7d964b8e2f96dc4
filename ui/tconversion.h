// One conversion of a catalog of the current folder, run on a worker thread
// while the dialogs stay alive: the job's questions are asked on the
// dialogs' thread while it waits, its progress window shows the catalog's
// name and a bar of the nodes read, and its Cancel stops the job, which
// undoes what it made. What came of it is handed to `done` on the dialogs'
// thread.
#pragma once

#include "convert/job.h"
#include "platform/dialogs/dialogs.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What came of a conversion.
struct tconverted {
    std::string name; // of the catalog, as listed
    bool salvage = false;
    convert::outcome outcome = convert::outcome::failed;
    bool stopped = false;   // by Cancel (or the program closing)
    uint64_t nodes = 0;     // the entries of the new catalog
    convert::tsalvage cuts; // of a salvage
    std::string cutsaid;    // the first cuts, a line each
    std::string damage;     // failed for damage: why (a salvage may help)
    std::string failure;    // failed otherwise: why
    std::string declined;   // the backup question answered no: what was in the way
    std::string unflushed;  // converted, but not yet safe on disk: why
    std::vector<std::string> warnings;

    // The status line's words for it ("Converted PHOTOS.QX: 12,345 entries;
    // the 1.0 file is kept as PHOTOS.BAK").
    std::string status() const;
};

// A count with its thousands grouped: 12,345.
std::string grouped(uint64_t n);
// "1 link or name cut", "3 links or names cut".
std::string cutcount(uint64_t n);

class tconversion {
  public:
    // `parent` owns the questions and the progress window; it outlives the
    // conversion.
    tconversion(owl::TDialog& parent, const std::string& name, bool salvage,
                std::function<void(const tconverted&)> done);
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
    // The progress window while it is shown (nullptr otherwise).
    owl::TDialog* progress() const { return note; }

  private:
    class tui;
    friend class tui;
    friend class tprogress;
    void run(); // on the worker
    void showprogress();
    void closeprogress();
    void finished();

    owl::TDialog& parent;
    std::function<void(const tconverted&)> done;
    uint64_t expected = 0; // nodes, from the file's size; 0: not known
    std::atomic<bool> stopflag{false};
    std::atomic<uint64_t> nodesread{0};
    std::mutex m; // guards `result` while the worker runs
    tconverted result;
    owl::TDialog* note = nullptr;
    std::unique_ptr<owl::TTimer> ticker;
    std::unique_ptr<tui> ui;
    owl::TWorker worker; // last: destroyed (and waited for) first
};
