/*
 * Turns a job's outcome, with the messages its callbacks kept, into one fate and its fixed word.
 * fateof reads what the callbacks stored during the job, so forget() belongs between two jobs
 * sharing one object.
 */
#include "convert/fate.h"

namespace convert {

const char* fateword(fate f) {
    switch (f) {
    case fate::converted:
        return "converted";
    case fate::restored:
        return "restored";
    case fate::unflushed:
        return "unflushed";
    case fate::skipped:
        return "skipped";
    case fate::declined:
        return "declined";
    case fate::stopped:
        return "stopped";
    case fate::notstarted:
        return "not_started";
    case fate::refused:
        return "refused";
    case fate::damaged:
        return "damaged";
    // Falls to the return after the switch, which also answers for a value outside the
    // enumeration.
    case fate::failed:
        break;
    }
    return "failed";
}

void tfateui::failed(const std::string&, const catalog::terror& err) {
    error = err;
}

void tfateui::unflushed(const std::string&, const std::string& reason) {
    unflushedwhy = reason;
}

void tfateui::declined(const std::string&, const std::string& why) {
    declinedwhy = why;
}

tfate tfateui::fateof(outcome o, bool restoring) const {
    tfate f;
    switch (o) {
    case outcome::converted:
        f.what = restoring ? fate::restored : fate::converted;
        return f;
    case outcome::unflushed:
        f.what = fate::unflushed;
        f.why = unflushedwhy;
        return f;
    case outcome::cancelled:
        // A no and a stop share this outcome; only a kept reason tells them apart, so a stale one
        // would turn stopped into declined.
        f.what = declinedwhy.empty() ? fate::stopped : fate::declined;
        f.why = declinedwhy;
        return f;
    case outcome::failed:
        break;
    }
    f.why = error.text();
    f.offset = error.offset;
    if (error.kind == catalog::errkind::damaged) {
        f.what = fate::damaged;
        f.bare = error.why;
    } else if (restoring && error.kind == catalog::errkind::refused) {
        f.what = fate::refused;
        f.forceable = error.forceable;
    } else {
        // A refused conversion lands here too, with forceable left false: fate::refused is for
        // restores.
        f.what = fate::failed;
    }
    return f;
}

} // namespace convert
