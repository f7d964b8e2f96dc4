// The conversion in place: NAME.QX becomes the 1.2 catalog, the old file
// stays as NAME.BAK.
#include "convert/job.h"

#include "catalog/blockstore.h"
#include "convert/replace.h"
#include "platform/files.h"
#include "platform/text/i18n.h"

#include <cerrno>
#include <memory>

namespace convert {

namespace {

// One conversion in place, with what it has made so far, so that a failure
// at any step can take it away again. Every name is in the folder at.dir.
class tinplace {
  public:
    tinplace(const tplace& at, tjobui& u, catalog::tblockstore& s, tsalvage* sv)
        : dir(at.dir), leaf(at.name), bakleaf(bakname(at.name)), name(at.path),
          bak(at.pathof(bakleaf)), where(at), ui(u), store(s), salvage(sv) {}

    outcome run();

    // Reports the failure, after undoing what the job made.
    outcome fail(terror err) {
        const std::string left = undo();
        if (!left.empty())
            err.why = i18n::fmt(_("%1; %2"), err.why, left);
        ui.failed(name, err);
        return outcome::failed;
    }
    outcome fail(errkind kind, std::string why) { return fail(terror(kind, std::move(why))); }
    // Asked to stop: what the job made is taken away again, and nothing is
    // said unless that fails.
    outcome stopped() {
        const std::string left = undo();
        if (left.empty())
            return outcome::cancelled;
        ui.failed(name, {errkind::io, i18n::fmt(_("stopped; %1"), left)});
        return outcome::failed;
    }

  private:
    terror makebackup();
    terror copybackup();
    terror putinplace();
    void tidyafter12();
    bool finishswap();
    std::string undo();

    const int dir;
    const std::string leaf, bakleaf; // in dir
    const std::string name, bak;     // as they are shown
    const tplace& where;
    tjobui& ui;
    catalog::tblockstore& store;
    tsalvage* salvage;

    handle old, out;
    files::fileid id;      // the catalog
    files::fileid bakid;   // the backup
    files::fileid newid;   // the new catalog
    bool bakmade = false;  // the job gave the backup its name
    bool declined = false; // the backup question was answered no
    std::string copy;      // a backup copy under its temporary name (in dir)
    std::string tmp;       // the new catalog under its temporary name (in dir)
};

outcome tinplace::run() {
    // What a replace killed half way left (Windows only), best effort.
    (void)files::tidyhidden(where.dir);
    bool is12 = false;
    terror opened = opencatalog(where, old, id, &is12);
    // NAME.QX missing beside what an interrupted restore left: the restore
    // is finished first, and what it put back converted.
    if (opened && !is12 && finishrestore(where, ui))
        opened = opencatalog(where, old, id, &is12);
    if (opened) {
        if (is12)
            tidyafter12();
        else if (finishswap())
            return outcome::converted;
        return fail(opened);
    }
    if (terror e = lockcatalog(old.h))
        return fail(e);
    // The name may have been given to another file while it was opened.
    files::fileid now;
    if (!files::identify(dir, leaf, now).ok() || !(now == id))
        return fail(errkind::refused, _("changed while it was opened; try again"));

    if (terror e = makebackup())
        return fail(e);
    if (declined)
        return outcome::cancelled;
    files::result r = files::syncdir(dir);
    if (!r.ok())
        return fail(errkind::io,
                    i18n::fmt(_("cannot flush the folder to disk: %1"), errtext(r.err)));

    const std::string t = hiddenname("qx12", bakid.ino);
    if (terror e = tidy(dir, t, where.pathof(t), id))
        return fail(e);
    r = files::createnew(dir, t, 0600);
    if (!r.ok())
        return fail(errkind::io, i18n::fmt(_("cannot create the new file: %1"), errtext(r.err)));
    out.h = int(r.value);
    tmp = t;
    if (r = files::identify(out.h, newid); !r.ok())
        return fail(errkind::io, i18n::fmt(_("cannot look at the new file: %1"), errtext(r.err)));
    if (terror e = writecatalog(store, old.h, id.size, out.h, ui, salvage))
        return e.kind == errkind::stopped ? stopped() : fail(e);
    // Given after the bytes (a write would take set-user-ID away again), and
    // flushed with them.
    copymeta(old.h, id, out.h, name, ui, whose::file);
    r = files::sync(out.h);
    if (r.ok())
        r = out.reset();
    if (!r.ok())
        return fail(errkind::io, i18n::fmt(_("cannot write the new catalog: %1"), errtext(r.err)));
    // Written in place by another program meanwhile (same file, new bytes)?
    if (!files::identify(old.h, now).ok() || now.size != id.size || now.mtimens != id.mtimens)
        return fail(errkind::refused, _(savedmeanwhile));
    if (terror e = putinplace())
        return fail(e);
    (void)old.reset(); // read only: nothing of it is left to lose
    r = files::syncdir(dir);
    if (!r.ok()) {
        ui.unflushed(name, unflushedwhy(convertedunflushed, r.err));
        return outcome::unflushed;
    }
    return outcome::converted;
}

// Gives the old file the backup name, asking before an existing backup is
// deleted; `declined` when the answer is no.
terror tinplace::makebackup() {
    for (;;) {
        files::result r = files::link(dir, leaf, bakleaf);
        if (r.ok()) {
            bakid = id;
            bakmade = true;
            return {};
        }
        if (files::nolinks(r.err)) {
            files::fileid b;
            r = files::identify(dir, bakleaf, b);
            if (!r.ok() && r.err == ENOENT)
                return copybackup();
            if (r.ok())
                r.err = EEXIST;
        }
        if (r.err != EEXIST)
            return {errkind::io,
                    i18n::fmt(_("cannot make the backup %1: %2"), bak, errtext(r.err))};
        files::fileid b;
        const bool there = files::identify(dir, bakleaf, b).ok();
        if (there && b == id) {
            // A second name of this very file, left by an interrupted
            // conversion: removing it loses nothing.
            if (files::remove(dir, bakleaf).ok())
                continue;
        }
        const bool same = there && b.regular && samebytes(dir, bakleaf, old.h);
        if (same && ownfile(b, id)) {
            // Already the catalog's own copy of the old bytes (left by an
            // interrupted conversion without hard links, say): the backup.
            bakid = b;
            return {};
        }
        if (there && leftoverconversion(dir, bakleaf, old.h, id)) {
            // The conversion of this very catalog, left by a restore that
            // was interrupted once the old bytes were back: the restore is
            // finished here.
            files::fileid again;
            if (files::identify(dir, bakleaf, again).ok() && again == b &&
                files::remove(dir, bakleaf).ok())
                continue;
        }
        // Anything else is another program's or another user's file, even
        // with the same bytes: never taken for the backup.
        if (!ui.replacebackup(bak)) {
            ui.declined(name, same ? notownbackup(bak) : std::string(_(bakexists)));
            declined = true;
            return {};
        }
        // The file asked about, and no other.
        files::fileid again;
        if (there && (!files::identify(dir, bakleaf, again).ok() || !(again == b)))
            return {errkind::refused,
                    i18n::fmt(_("%1 changed while it was being converted; try again"), bak)};
        r = files::remove(dir, bakleaf);
        if (!r.ok())
            return {errkind::io,
                    i18n::fmt(_("cannot delete the old backup %1: %2"), bak, errtext(r.err))};
    }
}

// Without hard links: the backup is a copy, flushed under a temporary name
// before it takes the backup name, so that NAME.QX is never missing.
terror tinplace::copybackup() {
    const std::string c = hiddenname("qx10", id.ino);
    if (terror e = tidy(dir, c, where.pathof(c), id))
        return e;
    files::result r = files::createnew(dir, c, 0600);
    if (!r.ok())
        return {errkind::io, i18n::fmt(_("cannot make the backup %1: %2"), bak, errtext(r.err))};
    copy = c;
    handle f(int(r.value));
    r = files::copydata(old.h, f.h);
    if (r.ok() && uint64_t(r.value) != id.size)
        r.err = EIO; // cut short while it was copied
    if (r.ok()) {
        copymeta(old.h, id, f.h, name, ui, whose::backup);
        r = files::sync(f.h);
    }
    if (r.ok())
        r = files::identify(f.h, bakid);
    if (r.ok())
        r = f.reset();
    if (r.ok())
        r = files::rename(dir, c, bakleaf);
    if (!r.ok())
        return r.err == EEXIST ? terror(errkind::refused, _(bakexists))
                               : terror(errkind::io, i18n::fmt(_("cannot make the backup %1: %2"),
                                                               bak, errtext(r.err)));
    copy.clear();
    bakmade = true;
    return {};
}

// The new catalog takes the name, but only from the file that was converted.
terror tinplace::putinplace() {
    files::result r;
    switch (swapin(dir, tmp, leaf, id, newid, r)) {
    case swap::done: {
        // The old file's extra name goes; the backup keeps it. Should this
        // fail, the next conversion of the folder tidies it.
        const std::string oldname = tmp;
        tmp.clear();
        if (files::result rr = files::remove(dir, oldname); !rr.ok())
            ui.warning(name, i18n::fmt(_("the old file's temporary name %1 could not be removed "
                                         "(%2); the next conversion of %3 takes it away"),
                                       where.pathof(oldname), errtext(rr.err), leaf));
        return {};
    }
    case swap::gone:
        // Taken by someone else: the backup keeps the old file all the same.
        tmp.clear();
        ui.warning(name, _("the old file's temporary name was removed by another program"));
        return {};
    case swap::replaced:
        tmp.clear();
        return {};
    case swap::changed:
        return {errkind::refused, _(savedmeanwhile)};
    case swap::stuck: {
        const std::string left = where.pathof(tmp);
        tmp.clear();
        return {errkind::refused, stuckwhy(left, r.err)};
    }
    case swap::failed:
        break;
    }
    return {errkind::io, i18n::fmt(_("cannot write the new catalog: %1"), errtext(r.err))};
}

// NAME.QX is 1.2 already: a conversion killed right after it put the new
// catalog in place may have left the old file under the temporary name, a
// second name or a copy of the backup; taking it away loses nothing.
void tinplace::tidyafter12() {
    files::fileid b, t;
    if (!files::identify(dir, bakleaf, b).ok() || !b.regular)
        return;
    const std::string left = hiddenname("qx12", b.ino);
    if (!files::identify(dir, left, t).ok() || !t.regular ||
        (t.uid != files::userid() && t.uid != b.uid))
        return;
    files::result r = files::openread(dir, bakleaf);
    if (!r.ok())
        return;
    handle f(int(r.value));
    // A conversion still running holds the old file locked: what looks left
    // over may be its old file, swapped out a moment ago. Not ours to take.
    r = files::openread(dir, left);
    if (!r.ok())
        return;
    handle l(int(r.value));
    if (!files::lock(l.h).ok())
        return;
    files::fileid lid;
    if (!files::identify(l.h, lid).ok() || !(lid == t))
        return;
    if (t == b || samebytes(l.h, f.h))
        (void)files::remove(dir, left);
}

// NAME.QX is missing: a conversion killed between the two renames by which
// a file system that can neither exchange names nor rename over an open
// file (Windows without POSIX renames) puts the new catalog in place leaves
// it whole under its temporary name, beside the old file as NAME.BAK. When
// that is exactly the conversion of the backup and the catalog's own, it
// takes the name, and the conversion is done.
bool tinplace::finishswap() {
    files::fileid q, b;
    if (files::identify(dir, leaf, q).err != ENOENT || !files::identify(dir, bakleaf, b).ok() ||
        !b.regular)
        return false;
    files::result r = files::openread(dir, bakleaf);
    if (!r.ok())
        return false;
    handle f(int(r.value));
    const std::string left = hiddenname("qx12", b.ino);
    if (lockcatalog(f.h) || !leftoverconversion(dir, left, f.h, b) ||
        !files::rename(dir, left, leaf).ok())
        return false;
    ui.warning(name, _("finished a conversion that had been interrupted"));
    if (r = files::syncdir(dir); !r.ok())
        ui.warning(name, unflushedwhy(convertedunflushed, r.err));
    return true;
}

// Takes away what the job made; says what could not be taken away.
std::string tinplace::undo() {
    std::string left;
    auto said = [&](const char* what, const std::string& path, files::result r) {
        if (!r.ok())
            left += (left.empty() ? "" : "; ") + i18n::fmt(_(what), path, errtext(r.err));
    };
    (void)out.reset(); // the file it closes is removed next
    if (!tmp.empty())
        said(N_("the temporary file %1 could not be removed (%2)"), where.pathof(tmp),
             files::remove(dir, tmp));
    tmp.clear();
    if (!copy.empty())
        said(N_("the temporary file %1 could not be removed (%2)"), where.pathof(copy),
             files::remove(dir, copy));
    copy.clear();
    if (bakmade) {
        // Not while the new catalog has the name after all (the old file's
        // extra name gone, the exchange not undone): the backup is then the
        // only copy of the old bytes.
        files::fileid b, now;
        const bool inplace = newid.ino != 0 && files::identify(dir, leaf, now).ok() && now == newid;
        if (files::identify(dir, bakleaf, b).ok() && b == bakid) {
            if (!inplace)
                said(N_("the backup name %1 could not be removed (%2)"), bak,
                     files::remove(dir, bakleaf));
            else
                left += std::string(left.empty() ? "" : "; ") +
                        i18n::fmt(_("the backup %1 was kept: it holds the only copy of the old "
                                    "catalog"),
                                  bak);
        }
    }
    bakmade = false;
    return left;
}

} // namespace

outcome convertinplace(const tplace& at, tjobui& ui, tsalvage* salvage, const tsettings& settings) {
    const std::unique_ptr<catalog::tblockstore> owned = newstore(at.path, ui, settings);
    if (!owned)
        return outcome::failed;
    catalog::tblockstore& store = *owned;
    tinplace job(at, ui, store, salvage);
    try {
        return job.run();
    } catch (...) {
        store.finish();
        return job.fail(thrown(N_("cannot convert: ")));
    }
}

outcome convertinplace(const std::string& name, tjobui& ui, tsalvage* salvage,
                       const tsettings& settings) {
    handle dir;
    tplace at;
    if (!openplace(name, dir, at, ui))
        return outcome::failed;
    return convertinplace(at, ui, salvage, settings);
}

} // namespace convert
