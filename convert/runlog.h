// The record of a run (a "run log"): one JSON object a line, written as the
// run goes, so that a run that is killed leaves a record true up to its
// last line. Both front ends write the same record; `qxtool restore --log`
// undoes what it names and `qxtool verify --log` checks it.
//
//   {"qxlog":1,"program":"qxtool","version":"1.0.0","command":[...],
//    "user":"ann","uid":1000,"folder":"/home/ann","started":"2027-01-03T01:02:03Z"}
//   {"file":"a/X.QX","fate":"converted","why":null,"size":4096,"nodes":12,
//    "sha256_10":"...","sha256_12":"...","backup":"a/X.BAK","output":null}
//   {"end":true,"counts":{"converted":1},"status":0,"seconds":0.02,
//    "ended":"2027-01-03T01:02:03Z"}
//
// Paths are kept exactly: where one is not UTF-8, its text has U+FFFD in
// place of the bytes that are not, and KEY_hex holds every byte in hex.
// A relative path is relative to "folder". resources/man/qxtool.1 has the
// whole format; `formatversion` grows when a reader of an older version
// could misread a record.
#pragma once

#include "catalog/expected.h"
#include "convert/fate.h"
#include "convert/sha256.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace convert::runlog {

inline constexpr int formatversion = 1;

// The first line: who ran what, where and when.
struct thead {
    int version = formatversion; // of the record's format
    std::string program;         // "qxtool" or "qx10to12"
    std::string programversion;
    std::vector<std::string> command; // the command line, each argument exactly
    std::string user;
    unsigned uid = 0;
    std::string folder;  // the current folder, which relative paths start from
    std::string started; // UTC, "2027-01-03T01:02:03Z"
};

// A line for each file the run came to.
struct tfile {
    std::string path; // as the run named it
    fate what = fate::failed;
    std::string why;               // empty for converted and restored
    uint64_t size = 0;             // of the 1.0 file read (0 when it was not read)
    uint64_t nodes = 0;            // written into the 1.2 file
    std::optional<tdigest> before; // of the 1.0 bytes the job read
    std::optional<tdigest> after;  // of the 1.2 file the job wrote
    std::string backup;            // the backup's path, where the run made one
    std::string output;            // the new file's path, for a conversion to another file
};

// The last line: what the run came to.
struct tend {
    std::vector<std::pair<fate, size_t>> counts; // the lines of each fate, in fate's order
    int status = 0;                              // the exit status
    double seconds = 0;
    std::string ended;
    bool interrupted = false; // a signal (or Cancel) stopped the run
};

// A whole record, as read back.
struct tlog {
    thead head;
    std::vector<tfile> files;
    std::optional<tend> end; // none: the run did not end (killed, or still going)
    bool torn = false;       // the last line was cut short (and left out)
};

// Writes a record. Every line goes out whole in one write as soon as it is
// added; lines may be added from several threads at once.
class twriter {
  public:
    // Creates `path`, which must not exist (a record is never appended to
    // nor replaced: each run has its own), and writes the first line.
    static catalog::expected<std::unique_ptr<twriter>> create(const std::string& path,
                                                              const thead& head);
    ~twriter();
    twriter(const twriter&) = delete;
    twriter& operator=(const twriter&) = delete;

    catalog::expected<void> add(const tfile& f);
    // The last line, with the counts of the lines added; flushed to disk.
    catalog::expected<void> end(int status, double seconds, bool interrupted);

    const std::string& path() const { return name; }

  private:
    twriter(int h, std::string path) : fh(h), name(std::move(path)) {}
    catalog::expected<void> put(const std::string& line);
    std::mutex m;
    int fh;
    std::string name;
    uint64_t at = 0;
    std::vector<size_t> counts;
};

// Reads a record back. Fails when `path` cannot be read or is not a
// record of a version this program knows; a line cut short at the end
// (a run killed while writing it) is left out and `torn` set, any other
// line that cannot be read fails the whole.
catalog::expected<tlog> read(const std::string& path);

// The path of a file of the run as it can be opened here: a relative one
// is taken from the run's folder, unless that is the current folder.
std::string resolved(const thead& h, const std::string& path);
// Whether the run converted the file in place and the record holds what it
// read and wrote: a conversion that restore --log may undo.
bool inplace(const tfile& f);

// The head of a run starting now: the program, its version and command
// line as given; the user, the current folder and the time found here.
thead headnow(const std::string& program, const std::string& version,
              const std::vector<std::string>& command);
// Now, as a record gives times.
std::string utcnow();

// The lines as the writer writes them (without the line's end).
std::string headline(const thead& h);
std::string fileline(const tfile& f);

} // namespace convert::runlog
