// What a conversion in place would do, found without changing anything.
#include "convert/job.h"

#include "convert/check.h"
#include "convert/replace.h"
#include "platform/files.h"

#include <cerrno>

namespace convert {

// A catalog that cannot be opened, locked or read ends in fail, a backup that is in the way in
// skip; otherwise p.what stays as tplan sets it. The lock comes before the reading, so a catalog
// held by another job is reported, not read.
tplan plan(const tplace& at, bool replacebackup, bool salvage) {
    using action = tplan::action;
    tplan p;
    auto failed = [&](const terror& err) {
        p.what = action::fail;
        p.why = err.text();
        p.offset = err.offset;
        return p;
    };
    handle f;
    files::fileid id;
    if (terror e = opencatalog(at, f, id))
        return failed(e);
    if (terror e = lockcatalog(f.h))
        return failed(e);
    tcatalog c;
    if (!readcatalog(f.h, strictness::convert, c)) {
        // Salvage forgives damage only: any other kind of problem, a read error say, still fails.
        if (!salvage || c.problem.kind != errkind::damaged)
            return failed(c.problem);
        p.lossy = true; // what the links still reach is converted
        p.why = c.problem.text();
        p.offset = c.problem.offset;
    }
    const std::string bakleaf = bakname(at.name), bak = at.pathof(bakleaf);
    files::fileid b;
    if (files::identify(at.dir, bakleaf, b).ok() && !(b == id) && !replacebackup) {
        const bool same = b.regular && samebytes(at.dir, bakleaf, f.h);
        // An existing backup is no obstacle when it is the catalog's own file with the same bytes,
        // or the 1.2 conversion left by an interrupted restore. The same bytes under another owner
        // still mean skip, with their own reason.
        if (!(same && ownfile(b, id)) && !leftoverconversion(at.dir, bakleaf, f.h, id)) {
            p.what = action::skip;
            p.why = same ? notownbackup(bak) : std::string(_(bakexists));
            return p;
        }
    }
    if (const files::result w = files::maywrite(at.dir); !w.ok())
        return failed(
            {errkind::io, i18n::fmt(_("cannot make the backup %1: %2"), bak, errtext(w.err))});
    return p;
}

tplan plan(const std::string& name, bool replacebackup, bool salvage) {
    handle dir;
    tplace at;
    at.path = name;
    at.name = files::baseof(name);
    const files::result r = files::opendir(files::dirof(name));
    if (!r.ok()) {
        tplan p;
        p.what = tplan::action::fail;
        p.why = i18n::fmt(_("cannot open its folder: %1"), errtext(r.err));
        return p;
    }
    dir.h = int(r.value);
    // at.dir only borrows the descriptor, so dir must stay open until the inner plan returns.
    at.dir = dir.h;
    return plan(at, replacebackup, salvage);
}

} // namespace convert
