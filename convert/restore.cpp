// The undo of a conversion: NAME.BAK is NAME.QX again.
#include "convert/job.h"

#include "catalog/format.h"
#include "convert/check.h"
#include "convert/replace.h"
#include "platform/files.h"

#include <cerrno>

namespace convert {

namespace {

// One undo of a conversion, with what it has made so far (a copy of the
// backup under a hidden name), so that a failure can take it away again.
class trestore {
  public:
    trestore(const tplace& at, bool f, tjobui& u)
        : dir(at.dir), leaf(at.name), bakleaf(bakname(at.name)),
          copyleaf(files::baseof(restorename(at.name))), name(at.path), bak(at.pathof(bakleaf)),
          where(at), force(f), ui(u) {}
    ~trestore() {
        if (!copy.empty())
            (void)files::remove(dir, copy);
    }
    outcome run();

  private:
    outcome failed(errkind kind, const std::string& why) {
        ui.failed(name, {kind, why});
        return outcome::failed;
    }
    outcome finishinterrupted();
    outcome byexchange();
    outcome bycopy(bool own);
    outcome swapped(swap s, const files::result& r, const std::string& from);
    bool isconversionof(int h, outcome& o);
    bool unchanged();
    outcome finish();

    const int dir;
    const std::string leaf, bakleaf, copyleaf; // in dir
    const std::string name, bak;               // as they are shown
    const tplace& where;
    const bool force;
    tjobui& ui;
    handle b, q;
    files::fileid bid, qid;
    std::string copy; // the copy of the backup, while it has its hidden name
};

outcome trestore::run() {
    (void)files::tidyhidden(dir); // what a replace killed half way left (Windows only)
    files::result r = files::openread(dir, bakleaf);
    if (!r.ok())
        return r.err == ENOENT
                   ? failed(errkind::refused, i18n::fmt(_("has no backup %1 to restore"), bak))
                   : failed(errkind::io,
                            i18n::fmt(_("cannot open the backup %1: %2"), bak, errtext(r.err)));
    b.h = int(r.value);
    if (!files::identify(b.h, bid).ok() || !bid.regular)
        return failed(errkind::refused, i18n::fmt(_("the backup %1 is not a 1.0 catalog"), bak));
    r = files::openread(dir, leaf);
    if (!r.ok() && r.err == ENOENT && finishrestore(where, ui))
        return finish();
    if (!r.ok())
        return failed(errkind::io, i18n::fmt(_("cannot open: %1"), errtext(r.err)));
    q.h = int(r.value);
    if (!files::identify(q.h, qid).ok() || !qid.regular)
        return failed(errkind::refused, _("is not a regular file"));
    if (qid == bid)
        return failed(
            errkind::refused,
            i18n::fmt(_("is the same file as its backup %1: there is no conversion to undo"), bak));
    for (int h : {q.h, b.h})
        if (terror e = lockcatalog(h))
            return failed(e.kind, e.why);
    files::fileid now;
    if (!files::identify(dir, leaf, now).ok() || !(now == qid) ||
        !files::identify(dir, bakleaf, now).ok() || !(now == bid))
        return failed(errkind::refused, _("changed while it was opened; try again"));
    const catalog::kind qk = catalog::probe(q.h);
    if (qk == catalog::kind::catalog10)
        return finishinterrupted();
    // Only a conversion is ever undone, --force or not: a 1.0 catalog with
    // an older backup beside it is the cataloguing application's own habit.
    if (qk != catalog::kind::catalog12)
        return failed(errkind::refused, _("is not a 1.2 catalog: there is no conversion to undo"));
    if (catalog::probe(b.h) != catalog::kind::catalog10)
        return failed(errkind::refused, i18n::fmt(_("the backup %1 is not a 1.0 catalog"), bak));
    if (terror e = tidy(dir, copyleaf, restorename(name), qid))
        return failed(e.kind, e.why);
    // The backup itself goes back only when it is what the conversion left:
    // the catalog's own file. Anything else gets its bytes copied into a
    // file with the catalog's owner, group and mode.
    if (!ownfile(bid, qid))
        return bycopy(false);
    return byexchange();
}

// NAME.QX holds 1.0 bytes: a restore that was killed once they were back
// left the 1.2 catalog as NAME.BAK, or (by copy) under the copy's hidden
// name with the backup beside it. Finished when what is left is exactly the
// conversion of NAME.QX; refused otherwise.
outcome trestore::finishinterrupted() {
    if (leftoverconversion(dir, bakleaf, q.h, qid)) {
        files::fileid now;
        if (!files::identify(dir, bakleaf, now).ok() || !(now == bid))
            return failed(errkind::refused, _(savedmeanwhile));
        if (files::result r = files::remove(dir, bakleaf); !r.ok())
            return failed(errkind::io, i18n::fmt(_("cannot remove the converted catalog %1: %2"),
                                                 bak, errtext(r.err)));
        ui.warning(name, _("finished a restore that had been interrupted"));
        return finish();
    }
    if (leftoverconversion(dir, copyleaf, q.h, qid)) {
        if (ownfile(bid, qid) && samebytes(b.h, q.h))
            if (files::result r = files::remove(dir, bakleaf); !r.ok())
                return failed(errkind::io,
                              i18n::fmt(_("cannot remove the backup %1: %2"), bak, errtext(r.err)));
        if (files::result r = files::remove(dir, copyleaf); !r.ok())
            return failed(errkind::io, i18n::fmt(_("cannot remove the converted catalog %1: %2"),
                                                 restorename(name), errtext(r.err)));
        ui.warning(name, _("finished a restore that had been interrupted"));
        return finish();
    }
    return failed(errkind::refused, _("is not a 1.2 catalog: there is no conversion to undo"));
}

// Unless forced: true when NAME.QX is exactly the conversion of the 1.0
// bytes of the open file h, else false with `o` the failure said.
bool trestore::isconversionof(int h, outcome& o) {
    if (force)
        return true;
    tdifference d;
    terror p;
    if (!compare(q.h, h, d, p)) {
        o = failed(p.kind == errkind::io ? errkind::io : errkind::refused,
                   p.kind == errkind::io
                       ? i18n::fmt(_("cannot check it against its backup %1: %2"), bak, p.text())
                       : i18n::fmt(_("cannot check it against its backup %1: %2; a catalog "
                                     "converted with --salvage is restored with --force"),
                                   bak, p.text()));
        return false;
    }
    if (!d.same) {
        o = failed(errkind::refused,
                   i18n::fmt(_("is no longer the conversion of its backup %1 (the first "
                               "difference is at offset %2, %3); restore with --force to lose "
                               "what was changed since"),
                             bak, d.offset, d.what));
        return false;
    }
    return true;
}

// Not saved in place by another program since it was checked.
bool trestore::unchanged() {
    files::fileid now;
    return files::identify(q.h, now).ok() && now.size == qid.size && now.mtimens == qid.mtimens;
}

outcome trestore::finish() {
    const files::result r = files::syncdir(dir);
    if (!r.ok()) {
        ui.unflushed(
            name,
            unflushedwhy(N_("restored, but the folder could not be flushed to disk (%1): it is not "
                            "yet safe from a power cut"),
                         r.err));
        return outcome::unflushed;
    }
    return outcome::converted;
}

// What a swap that did not go through says.
outcome trestore::swapped(swap s, const files::result& r, const std::string& from) {
    switch (s) {
    case swap::changed:
        return failed(errkind::refused, _(savedmeanwhile));
    case swap::stuck:
        return failed(errkind::refused, stuckwhy(from, r.err));
    default:
        break;
    }
    return failed(errkind::io, i18n::fmt(_("cannot restore the backup: %1"), errtext(r.err)));
}

// The backup itself takes the name back, exchanged with the 1.2 catalog,
// which is then removed.
outcome trestore::byexchange() {
    outcome o;
    if (!isconversionof(b.h, o))
        return o;
    if (!unchanged())
        return failed(errkind::refused, _(savedmeanwhile));
    files::result r;
    const swap s = swapin(dir, bakleaf, leaf, qid, bid, r, false);
    if (s == swap::failed && files::noexchange(r.err))
        return bycopy(true);
    if (s == swap::done) {
        // The 1.2 catalog, swapped out.
        files::fileid now;
        if (files::identify(dir, bakleaf, now).ok() && now == qid)
            r = files::remove(dir, bakleaf);
        if (!r.ok())
            ui.warning(name,
                       i18n::fmt(_("the converted catalog, now named %1, could not be removed: %2"),
                                 bak, errtext(r.err)));
        return finish();
    }
    if (s == swap::gone)
        return finish();
    return swapped(s, r, bak);
}

// A copy of the backup's bytes, made from the file that was checked and
// given the 1.2 catalog's owner, group and mode, takes the name; the 1.2
// catalog is then removed, and the backup too when it is the catalog's own.
outcome trestore::bycopy(bool own) {
    files::result r = files::createnew(dir, copyleaf, 0600);
    if (!r.ok())
        return failed(errkind::io, i18n::fmt(_("cannot copy the backup: %1"), errtext(r.err)));
    copy = copyleaf;
    handle c(int(r.value));
    r = files::copydata(b.h, c.h);
    if (r.ok() && uint64_t(r.value) != bid.size)
        r.err = EIO; // cut short while it was copied
    if (!r.ok())
        return failed(errkind::io, i18n::fmt(_("cannot copy the backup: %1"), errtext(r.err)));
    // The bytes that will be NAME.QX are the ones checked.
    outcome o;
    if (!isconversionof(c.h, o))
        return o;
    copymeta(q.h, qid, c.h, name, ui, whose::restored);
    files::fileid cid;
    r = files::sync(c.h);
    if (r.ok())
        r = files::identify(c.h, cid);
    if (r.ok())
        r = c.reset();
    if (!r.ok())
        return failed(errkind::io, i18n::fmt(_("cannot copy the backup: %1"), errtext(r.err)));
    if (!unchanged())
        return failed(errkind::refused, _(savedmeanwhile));
    const swap s = swapin(dir, copyleaf, leaf, qid, cid, r);
    if (s == swap::stuck)
        copy.clear(); // what has that name now is not the copy
    if (s != swap::done && s != swap::replaced && s != swap::gone)
        return swapped(s, r, restorename(name));
    // The backup first: should this stop half way, the 1.2 catalog still
    // under the copy's name tells the next restore what to finish.
    files::fileid now;
    if (own) {
        if (files::identify(dir, bakleaf, now).ok() && now == bid)
            if (files::result rr = files::remove(dir, bakleaf); !rr.ok())
                ui.warning(name, i18n::fmt(_("the backup %1 could not be removed: %2"), bak,
                                           errtext(rr.err)));
    } else {
        ui.warning(name, i18n::fmt(_("the backup %1 is not this catalog's own file: its bytes were "
                                     "restored into a file of the catalog's owner and mode, and "
                                     "it was left as it is"),
                                   bak));
    }
    if (s == swap::done) {
        if (files::identify(dir, copyleaf, now).ok() && now == qid)
            if (files::result rr = files::remove(dir, copyleaf); !rr.ok())
                ui.warning(name, i18n::fmt(_("the converted catalog, now named %1, could not be "
                                             "removed: %2"),
                                           restorename(name), errtext(rr.err)));
    }
    copy.clear();
    return finish();
}

} // namespace

outcome restore(const tplace& at, bool force, tjobui& ui, const tsettings& settings) {
    (void)settings;
    try {
        return trestore(at, force, ui).run();
    } catch (...) {
        ui.failed(at.path, thrown(N_("cannot restore: ")));
    }
    return outcome::failed;
}

outcome restore(const std::string& name, bool force, tjobui& ui, const tsettings& settings) {
    handle dir;
    tplace at;
    if (!openplace(name, dir, at, ui))
        return outcome::failed;
    return restore(at, force, ui, settings);
}

} // namespace convert
