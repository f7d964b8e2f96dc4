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
// The steps are those of the replace protocol (replace.h).
class tinplace {
  public:
    tinplace(const tplace& at, tjobui& u, catalog::tblockstore& s, tsalvage* sv,
             const tsettings& st)
        : dir(at.dir), leaf(at.name), bakleaf(bakname(at.name)),
          newleaf(hiddenname(hidden::newcatalog, at.name)),
          asideleaf(hiddenname(hidden::aside, at.name)),
          copyleaf(hiddenname(hidden::backupcopy, at.name)), name(at.path), bak(at.pathof(bakleaf)),
          where(at), ui(u), store(s), salvage(sv), settings(st) {}

    outcome run();

    // Reports the failure, after undoing what the job made; a stop met on
    // the way (a checksum that looks at the flag, say) is the stop.
    outcome fail(terror err) {
        if (err.kind == errkind::stopped)
            return stopped();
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
    // Takes away what the job made, whatever memory is left; what could not
    // be taken away is said by undo() afterwards.
    void undofiles() noexcept;
    // Says what undofiles() could not take away (empty when all went).
    std::string undo();

  private:
    bool stopasked() const {
        return settings.stop && settings.stop->load(std::memory_order_relaxed);
    }
    terror makebackup();
    terror copybackup();
    terror putinplace();
    bool oldisbackup(const std::string& oldat);

    const int dir;
    const std::string leaf, bakleaf, newleaf, asideleaf, copyleaf; // in dir
    const std::string name, bak;                                   // as they are shown
    const tplace& where;
    tjobui& ui;
    catalog::tblockstore& store;
    tsalvage* salvage;
    const tsettings& settings;

    handle old, out;
    files::fileid id;      // the catalog
    tfingerprint was;      // what it was when the job read it
    tfingerprinter taking; // its checksum, taken while the job reads it
    files::fileid bakid;   // the backup
    files::fileid newid;   // the new catalog
    tmeta meta;            // what the new catalog gets once it has the name
    bool bakmade = false;  // the job gave the backup its name
    bool declined = false; // the backup question was answered no
    bool copying = false;  // a backup copy under its hidden name
    bool writing = false;  // the new catalog under its hidden name

    // What undofiles() could not take away: the errno of each (0: went).
    int copyleft = 0, newleft = 0, bakleft = 0;
    bool bakkept = false; // the backup stays: it holds the only copy of the old catalog
};

outcome tinplace::run() {
    // What a job killed half way left here is put right first.
    if (heal(where, ui) == healed::converted)
        return outcome::converted;
    if (terror e = opencatalog(where, old, id))
        return fail(e);
    if (terror e = lockcatalog(old.h))
        return fail(e);
    // The name may have been given to another file while it was opened.
    files::fileid now;
    if (!files::identify(dir, leaf, now).ok() || !(now == id))
        return fail(errkind::refused, _("changed while it was opened; try again"));
    // What the catalog is as the job reads it: looked at again when it
    // leaves its name. Its checksum is taken while the walk reads it.
    if (terror e = taking.start(old.h, was, settings.stop))
        return fail(e);

    if (terror e = makebackup())
        return fail(e);
    if (declined)
        return outcome::cancelled;
    files::result r = files::syncdir(dir);
    if (!r.ok())
        return fail(errkind::io,
                    i18n::fmt(_("cannot flush the folder to disk: %1"), errtext(r.err)));

    if (terror e = tidy(dir, newleaf, where.pathof(newleaf), id))
        return fail(e);
    r = files::createnew(dir, newleaf, 0600);
    if (!r.ok())
        return fail(errkind::io, i18n::fmt(_("cannot create the new file: %1"), errtext(r.err)));
    out.h = int(r.value);
    writing = true;
    if (r = files::identify(out.h, newid); !r.ok())
        return fail(errkind::io, i18n::fmt(_("cannot look at the new file: %1"), errtext(r.err)));
    terror written = writecatalog(store, old.h, id.size, out.h, ui, salvage, &taking.gate());
    if (!written)
        written = taking.finish();
    if (written)
        return fail(written);
    // The owner now, the mode once it has the name: until then it is the
    // catalog owner's alone. Given after the bytes (a write would take
    // set-user-ID away again).
    meta = copyowner(id, out.h, name, ui, whose::file);
    r = files::sync(out.h);
    if (!r.ok())
        return fail(errkind::io, i18n::fmt(_("cannot write the new catalog: %1"), errtext(r.err)));
    if (terror e = digest(ui, settings, old.h, id.size, out.h))
        return fail(e);
    if (stopasked())
        return stopped();
    // Written in place by another program meanwhile, as far as its times
    // tell (the bytes are looked at once it has left its name)?
    if (!files::identify(old.h, now).ok() || now.size != id.size || now.mtimens != id.mtimens)
        return fail(errkind::refused, _(savedmeanwhile));
    if (terror e = putinplace())
        return fail(e);
    // Its mode and attributes, now that it has the name; on disk with the
    // folder's flush just below.
    copyrest(old.h, meta, out.h, name, ui, whose::file);
    (void)out.reset(); // its bytes were flushed and checked before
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
        if (r.err == EBUSY) // Windows: held open by a program that shares no deleting
            return {errkind::refused,
                    _("is being used by another program; close it there and try again")};
        if (r.err != EEXIST)
            return {errkind::io,
                    i18n::fmt(_("cannot make the backup %1: %2"), bak, errtext(r.err))};
        files::fileid b;
        r = files::identify(dir, bakleaf, b);
        if (!r.ok() && r.err != ENOENT)
            return {errkind::io, i18n::fmt(_("cannot look at %1: %2"), bak, errtext(r.err))};
        const bool there = r.ok();
        if (there && b == id) {
            // A second name of this very file, left by an interrupted
            // conversion: removing it loses nothing.
            if (files::remove(dir, bakleaf).ok())
                continue;
        }
        taking.awaitall(); // the catalog's bytes are read after the checksum's
        const bool same = there && b.regular && samebytes(dir, bakleaf, old.h);
        if (same && ownfile(b, id)) {
            // Already the catalog's own copy of the old bytes (left by an
            // interrupted conversion without hard links, say): the backup.
            bakid = b;
            return {};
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

// Without hard links: the backup is a copy, flushed under a hidden name
// before it takes the backup name, so that NAME.QX is never missing.
terror tinplace::copybackup() {
    const std::string& c = copyleaf;
    if (terror e = tidy(dir, c, where.pathof(c), id))
        return e;
    files::result r = files::createnew(dir, c, 0600);
    if (!r.ok())
        return {errkind::io, i18n::fmt(_("cannot make the backup %1: %2"), bak, errtext(r.err))};
    copying = true;
    handle f(int(r.value));
    taking.awaitall(); // the backup is a copy of what the checksum read, or newer
    r = files::copydata(old.h, f.h);
    if (r.ok() && uint64_t(r.value) != id.size)
        r.err = EIO; // cut short while it was copied
    tmeta m;
    if (r.ok()) {
        m = copyowner(id, f.h, name, ui, whose::backup);
        r = files::sync(f.h);
    }
    if (r.ok())
        r = files::identify(f.h, bakid);
    if (r.ok())
        r = files::rename(dir, c, bakleaf);
    if (!r.ok())
        return r.err == EEXIST ? terror(errkind::refused, _(bakexists))
                               : terror(errkind::io, i18n::fmt(_("cannot make the backup %1: %2"),
                                                               bak, errtext(r.err)));
    copying = false;
    bakmade = true;
    copyrest(old.h, m, f.h, name, ui, whose::backup);
    if (r = files::sync(f.h); r.ok())
        r = f.reset();
    if (!r.ok())
        return {errkind::io, i18n::fmt(_("cannot make the backup %1: %2"), bak, errtext(r.err))};
    return {};
}

// The new catalog takes the name, but only from the file that was converted,
// as it was when it was read. The old file is then the backup: a second
// name of it goes; where the backup is a copy, the old file takes the
// backup's name, so that whatever is written into it later is kept there.
terror tinplace::putinplace() {
    if (terror e = tidy(dir, asideleaf, where.pathof(asideleaf), id))
        return e;
    files::result r;
    std::string oldat;
    switch (swapin({dir, newleaf, leaf, asideleaf, old.h, &was, newid}, oldat, r)) {
    case swap::done: {
        writing = false;
        bakmade = false; // the backup is all there is of the old file now
        files::result rr;
        if (bakid == id || !oldisbackup(oldat))
            rr = files::remove(dir, oldat); // a second name; or the copy stays the backup
        if (!rr.ok())
            ui.warning(name, i18n::fmt(_("the old file's temporary name %1 could not be removed "
                                         "(%2); the next conversion of %3 takes it away"),
                                       where.pathof(oldat), errtext(rr.err), leaf));
        return {};
    }
    case swap::gone:
        // Taken by someone else: the backup keeps the old file all the same.
        writing = false;
        bakmade = false;
        ui.warning(name, _("the old file's temporary name was removed by another program"));
        return {};
    case swap::changed:
        return {errkind::refused, _(savedmeanwhile)};
    case swap::stuck: {
        // Another program's file took a name the job uses: left as it is,
        // and so is the backup.
        writing = false;
        bakmade = false;
        std::string left;
        files::fileid a;
        if (files::identify(dir, asideleaf, a).ok() && a == id)
            left = where.pathof(asideleaf);
        else
            left = where.pathof(newleaf);
        return {errkind::refused, stuckwhy(left, r.err)};
    }
    case swap::failed:
        if (r.err == EBUSY)
            return {errkind::refused, _(openforwriting)};
        break;
    }
    return {errkind::io, i18n::fmt(_("cannot write the new catalog: %1"), errtext(r.err))};
}

// Where the backup is a copy: the old file itself takes the backup's name,
// so that a save into it through a handle opened before the swap is kept
// there. The copy steps aside first (never replacing), and only the copy
// that was made goes: a file another program put at NAME.BAK meanwhile is
// given its name back and left. False, with the copy the backup still,
// when that cannot be done.
bool tinplace::oldisbackup(const std::string& oldat) {
    files::fileid c;
    if (!files::rename(dir, bakleaf, copyleaf).ok())
        return false;
    if (!files::identify(dir, copyleaf, c).ok() || !(c == bakid) ||
        !files::rename(dir, oldat, bakleaf).ok()) {
        (void)files::rename(dir, copyleaf, bakleaf); // as it was
        return false;
    }
    (void)files::remove(dir, copyleaf); // left, the next copy's tidy takes it away
    return true;
}

void tinplace::undofiles() noexcept {
    (void)out.reset(); // the file it closes is removed next
    if (writing)
        newleft = files::remove(dir, newleaf).err;
    writing = false;
    if (copying)
        copyleft = files::remove(dir, copyleaf).err;
    copying = false;
    if (bakmade) {
        // Not while the new catalog has the name after all: the backup is
        // then the only copy of the old bytes.
        files::fileid b, now;
        const bool inplace = newid.ino != 0 && files::identify(dir, leaf, now).ok() && now == newid;
        if (files::identify(dir, bakleaf, b).ok() && b == bakid) {
            if (!inplace)
                bakleft = files::remove(dir, bakleaf).err;
            else
                bakkept = true;
        }
    }
    bakmade = false;
}

std::string tinplace::undo() {
    undofiles();
    std::string left;
    auto said = [&](const char* what, const std::string& path, int err) {
        if (err)
            left += (left.empty() ? "" : "; ") + i18n::fmt(_(what), path, errtext(err));
    };
    said(N_("the temporary file %1 could not be removed (%2)"), where.pathof(newleaf), newleft);
    said(N_("the temporary file %1 could not be removed (%2)"), where.pathof(copyleaf), copyleft);
    said(N_("the backup name %1 could not be removed (%2)"), bak, bakleft);
    if (bakkept)
        left +=
            std::string(left.empty() ? "" : "; ") +
            i18n::fmt(_("the backup %1 was kept: it holds the only copy of the old catalog"), bak);
    newleft = copyleft = bakleft = 0;
    bakkept = false;
    return left;
}

} // namespace

outcome convertinplace(const tplace& at, tjobui& ui, tsalvage* salvage, const tsettings& settings) {
    const std::unique_ptr<catalog::tblockstore> owned = newstore(at.path, ui, settings);
    if (!owned)
        return outcome::failed;
    catalog::tblockstore& store = *owned;
    tinplace job(at, ui, store, salvage, settings);
    try {
        return job.run();
    } catch (...) {
        // No memory, most likely: the files go first, while nothing needs
        // any; then what happened is said, as far as memory allows.
        store.finish();
        job.undofiles();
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
