// What qxtool's commands share: JSON as they write it, failures said as
// they say them, and the guard that keeps a failure on one file from
// ending the command.
#pragma once

#include "catalog/format.h"
#include "cli/batch.h"
#include "cli/text.h"
#include "convert/runlog.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace commands {

using json = nlohmann::ordered_json;

// A JSON value on one line, safe for a terminal.
std::string dumpjson(const json& j);
// "1.0", "1.2", or null for what is neither.
const char* formatname(catalog::kind k);
// {"reason", "offset"}, or null where nothing failed.
json problemjson(const catalog::terror& p);

// Says the exception in flight, in a catch block, as the failure of the
// file `name` (or of the command, where empty); without memory for its
// words, as "not enough memory".
void saythrown(const std::string& name) noexcept;
// The reason said last by saythrown() on this thread, or empty.
const std::string& lastwhy();

// The work on one file of a command: an exception (no memory, a bug) ends
// that file, said, and never the command. False then.
template <class twork> bool guarded(const std::string& name, twork&& work) noexcept {
    try {
        work();
        return true;
    } catch (...) {
        saythrown(name);
        return false;
    }
}

// After the first `done` files: where the reserve cannot be had again,
// memory stays short, and the command stops, each file after them said
// as not done for want of it. How many were said.
size_t memorygone(const std::vector<batch::tentry>& entries, size_t done) noexcept;

// What a command over many files says of them, and how.
struct tsaying {
    bool quiet = false;   // no words of success, no summary
    bool summary = false; // the totals at the end, on stderr
    bool json = false;    // the results as one JSON object on stdout, and no other text there
    unsigned jobs = 1;    // files at once
    std::string progress; // "json": the progress as JSON lines on stderr
};
// The progress a command shows as `how` asks: JSON lines, or a line on a
// terminal unless it says only what went wrong or writes JSON.
batch::tinorder::progress progressof(const tsaying& how);

// What the work on one file says, kept until it is its turn: the files
// are said in their order, however many are at work at once.
class tspoken {
  public:
    // A line (made safe for a terminal) for stdout or stderr.
    void say(FILE* f, std::string_view line) {
        (f == stdout ? out : err) += std::string(line) + "\n";
    }
    bool empty() const { return out.empty() && err.empty(); }
    void sayall() const;

  private:
    text::tlines out, err;
};

// The files of the run recorded in `log` that it converted in place (and,
// with `outputs`, those it converted to another file), each as a file named
// on the command line, with its line of the record. False, said through
// `problem`, when the record cannot be read.
bool fromlog(const std::string& log, bool outputs, std::vector<batch::tentry>& entries,
             std::vector<convert::runlog::tfile>& lines,
             const std::function<void(const std::string&, const std::string&)>& problem);

// The option --progress=json of a command over many files: `to` is "json"
// when given.
void addprogress(CLI::App& command, std::string& to);
// The option -j N.
void addjobs(CLI::App& command, unsigned& to, const std::string& help);

double since(std::chrono::steady_clock::time_point start);

// {"files":[...],"summary":{...}} on stdout, written a file at a time, as
// convert --json has it.
class tjsonfiles {
  public:
    explicit tjsonfiles(bool wanted);
    void add(const json& file);
    // The summary, with whether the work was interrupted and how many of
    // the `total` files it did not come to.
    // `done`: the files done; `begun`: those and the one a signal stopped
    // in hand, if any.
    void end(json summary, size_t done, size_t total, double seconds, size_t begun = 0);

  private:
    bool on;
    size_t files = 0;
};

} // namespace commands
