// What became of one catalog of a run, in one enumeration for the dialog,
// qxtool and anything that records a run: each front end counts and words
// these, none works the result out again from flags.
#pragma once

#include "convert/job.h"

#include <cstdint>
#include <string>

namespace convert {

enum class fate {
    converted,  // the 1.2 catalog has the name (or OUT was written), the backup kept
    restored,   // the 1.0 catalog is back from its backup
    unflushed,  // converted or restored, but its folder is not yet safe on disk
    skipped,    // nothing done, as asked: the backup in the way and Skip answered,
                // a file that is 1.2 already or (found in a folder) no catalog
    declined,   // the backup question was answered no: nothing done
    stopped,    // stopped while in hand (Cancel, an interrupt) and undone
    notstarted, // the run was stopped before it came to it
    refused,    // a restore refused: the file is not what the conversion left
    damaged,    // not converted: the catalog's bytes are not a sound tree
    failed,     // not done for any other reason
};

// The word for it in JSON and in records of a run; these never change.
const char* fateword(fate f);
// The fates that leave the work done.
inline bool done(fate f) {
    return f == fate::converted || f == fate::restored || f == fate::unflushed;
}

struct tfate {
    fate what = fate::failed;
    std::string why;            // for all but converted and restored; the line to show
    std::string bare;           // damaged: the reason without the words that say so
    uint64_t offset = nooffset; // damaged: where, when known
    bool forceable = false;     // refused, but restoring anyway would do it
};

// A job's front end that keeps what the job told it, to say its fate
// afterwards. Front ends that show more override and call these too.
class tfateui : public tjobui {
  public:
    // Unless a front end asks the person, an old backup in the way stays.
    bool replacebackup(const std::string&) override { return false; }
    void failed(const std::string& name, const catalog::terror& err) override;
    void unflushed(const std::string& name, const std::string& reason) override;
    void declined(const std::string& name, const std::string& why) override;

    // What became of the catalog, from the job's outcome (of a restore
    // when `restoring`) and what the job said on the way.
    tfate fateof(outcome o, bool restoring) const;
    // Nothing said yet: for the next job over the same one.
    void forget() {
        error = {};
        unflushedwhy.clear();
        declinedwhy.clear();
    }

    catalog::terror error;    // the last failure said
    std::string unflushedwhy; // the reason the folder is not safe on disk
    std::string declinedwhy;  // what was in the way, when the question was answered no
};

} // namespace convert
