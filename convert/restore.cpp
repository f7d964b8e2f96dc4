// The undo of a conversion: NAME.BAK is NAME.QX again.
#include "convert/job.h"

#include "catalog/format.h"
#include "convert/check.h"
#include "convert/replace.h"
#include "platform/files.h"

#include <cerrno>

namespace convert {

namespace {

inline constexpr char restoredmeanwhile[] = N_("changed while it was being restored; try again");

// One undo of a conversion, with what it has made so far (a copy of the
// backup under a hidden name), so that a failure can take it away again.
// The steps are those of the replace protocol (replace.h).
class trestore {
  public:
    trestore(const tplace& at, bool f, tjobui& u, const tsettings& st)
        : dir(at.dir), leaf(at.name), bakleaf(bakname(at.name)),
          copyleaf(hiddenname(hidden::restorecopy, at.name)),
          asideleaf(hiddenname(hidden::aside, at.name)), name(at.path), bak(at.pathof(bakleaf)),
          where(at), force(f), ui(u), settings(st) {}
    ~trestore() {
        if (copying)
            (void)files::remove(dir, copyleaf);
    }
    outcome run();

  private:
    outcome failed(errkind kind, const std::string& why) {
        ui.failed(name, {kind, why});
        return outcome::failed;
    }
    outcome failed(const terror& e) {
        if (e.kind == errkind::stopped)
            return outcome::cancelled;
        ui.failed(name, e);
        return outcome::failed;
    }
    bool stopasked() const {
        return settings.stop && settings.stop->load(std::memory_order_relaxed);
    }
    outcome finishinterrupted();
    outcome byswap();
    outcome bycopy();
    outcome swapped(swap s, const files::result& r, const std::string& from);
    terror isconversionof(int h);
    terror aslogged(int qh, int bh);
    terror backupaslogged(int h);
    outcome finish();

    const int dir;
    const std::string leaf, bakleaf, copyleaf, asideleaf; // in dir
    const std::string name, bak;                          // as they are shown
    const tplace& where;
    const bool force;
    tjobui& ui;
    const tsettings& settings;
    handle b, q;
    files::fileid bid, qid;
    tfingerprint qwas;    // the 1.2 catalog as it was checked
    bool copying = false; // the copy of the backup, while it has its hidden name
};

outcome trestore::run() {
    // What a job killed half way left here is put right first.
    if (!settings.dryrun && heal(where, ui) == healed::restored)
        return finish();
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
    // A conversion gives the backup the catalog's owner. Another user's
    // backup beside a catalog is never handed to the catalog's owner, nor
    // the other way round, whoever asks.
    if (qid.uid != bid.uid)
        return failed(
            errkind::refused,
            i18n::fmt(_("%1 and %2 belong to different users; not restored"), leaf, bakleaf));
    if (terror e = fingerprint(q.h, qwas, settings.stop))
        return failed(e);
    if (settings.asof && !(qwas.id == settings.asof->id && qwas.sum[0] == settings.asof->sum[0] &&
                           qwas.sum[1] == settings.asof->sum[1]))
        return failed(errkind::refused, _("was changed after it was asked about; not restored"));
    if (terror e = aslogged(q.h, b.h))
        return failed(e);
    if (settings.dryrun) {
        if (terror e = isconversionof(b.h))
            return failed(e);
        return outcome::converted;
    }
    if (terror e = tidy(dir, copyleaf, where.pathof(copyleaf), qid))
        return failed(e);
    if (terror e = tidy(dir, asideleaf, where.pathof(asideleaf), qid))
        return failed(e);
    // The backup itself goes back only when it is what the conversion left:
    // the catalog's own file. Anything else gets its bytes copied into a
    // file with the catalog's owner, group and mode.
    if (!ownfile(bid, qid))
        return bycopy();
    return byswap();
}

// NAME.QX holds 1.0 bytes, and what heal() finishes was not there. Left
// of a restore by copy on a file system without exchange, or of a
// conversion without hard links killed once it had copied the backup: the
// backup, the catalog's own, with exactly NAME.QX's bytes. The restore is
// then done but for the backup's removal.
outcome trestore::finishinterrupted() {
    if (catalog::probe(b.h) == catalog::kind::catalog10 && ownfile(bid, qid) &&
        samebytes(b.h, q.h)) {
        files::fileid now;
        if (!files::identify(dir, bakleaf, now).ok() || !(now == bid))
            return failed(errkind::refused, _(restoredmeanwhile));
        if (settings.dryrun)
            return outcome::converted;
        if (files::result r = files::remove(dir, bakleaf); !r.ok())
            return failed(errkind::io,
                          i18n::fmt(_("cannot remove the backup %1: %2"), bak, errtext(r.err)));
        ui.warning(name, _("finished a restore that had been interrupted"));
        return finish();
    }
    return failed(errkind::refused, _("is not a 1.2 catalog: there is no conversion to undo"));
}

// Nothing when the open file h has the digest `want`; else the refusal, or
// the failure to read it.
terror hasdigest(int h, const tdigest& want, std::string refusal, const std::atomic<bool>* stop) {
    const catalog::expected<tdigest> d = sha256of(h, stop);
    if (!d)
        return d.error();
    if (*d != want)
        return {errkind::refused, std::move(refusal)};
    return {};
}

// With settings.logged: nothing when the open 1.2 catalog qh and the open
// backup bh have the digests a record of the run gives, else the refusal.
terror trestore::aslogged(int qh, int bh) {
    if (!settings.logged)
        return {};
    if (terror e = hasdigest(qh, settings.logged->catalog,
                             _("is not the catalog the recorded run wrote (it was changed "
                               "since); not restored"),
                             settings.stop))
        return e;
    return backupaslogged(bh);
}

terror trestore::backupaslogged(int h) {
    if (!settings.logged)
        return {};
    return hasdigest(h, settings.logged->backup,
                     i18n::fmt(_("the backup %1 is not the catalog the recorded run read (it was "
                                 "changed since); not restored"),
                               bak),
                     settings.stop);
}

// Unless forced: nothing when NAME.QX is exactly the conversion of the 1.0
// bytes of the open file h, else the failure to say.
terror trestore::isconversionof(int h) {
    if (force)
        return {};
    const catalog::expected<tdifference> made = compare(q.h, h, settings.stop);
    if (!made) {
        const terror p = made.error();
        if (p.kind == errkind::stopped)
            return p;
        terror e{p.kind == errkind::io ? errkind::io : errkind::refused,
                 i18n::fmt(_("cannot check it against its backup %1: %2"), bak, p.text())};
        e.forceable = p.kind != errkind::io; // a salvaged catalog, say
        return e;
    }
    if (const tdifference& d = *made; !d.same) {
        terror e{errkind::refused,
                 i18n::fmt(_("is no longer the conversion of its backup %1 (the first "
                             "difference is at offset %2, %3)"),
                           bak, d.offset, d.what)};
        e.forceable = true;
        return e;
    }
    return {};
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
        return failed(errkind::refused, _(restoredmeanwhile));
    case swap::stuck:
        return failed(errkind::refused, stuckwhy(from, r.err));
    case swap::failed:
        if (r.err == EBUSY)
            return failed(errkind::refused, _(openforwriting));
        break;
    default:
        break;
    }
    return failed(errkind::io, i18n::fmt(_("cannot restore the backup: %1"), errtext(r.err)));
}

// The backup itself takes the name back (exchanged with the 1.2 catalog,
// or with the 1.2 catalog aside first), and the 1.2 catalog is removed.
outcome trestore::byswap() {
    if (terror e = isconversionof(b.h))
        return failed(e);
    if (stopasked())
        return outcome::cancelled;
    files::result r;
    std::string oldat;
    const swap s = swapin({dir, bakleaf, leaf, asideleaf, q.h, &qwas, bid}, oldat, r);
    if (s == swap::done) {
        // The 1.2 catalog, swapped out.
        files::fileid now;
        if (files::identify(dir, oldat, now).ok() && now == qid)
            r = files::remove(dir, oldat);
        if (!r.ok())
            ui.warning(name,
                       i18n::fmt(_("the converted catalog, now named %1, could not be removed: %2"),
                                 where.pathof(oldat), errtext(r.err)));
        return finish();
    }
    if (s == swap::gone)
        return finish();
    return swapped(s, r, s == swap::stuck && oldat.empty() ? bak : where.pathof(oldat));
}

// A copy of the backup's bytes, made from the file that was checked and
// given the 1.2 catalog's owner and group (its mode once it has the name),
// takes the name; the 1.2 catalog is then removed. The backup, not the
// catalog's own, is left as it is.
outcome trestore::bycopy() {
    files::result r = files::createnew(dir, copyleaf, 0600);
    if (!r.ok())
        return failed(errkind::io, i18n::fmt(_("cannot copy the backup: %1"), errtext(r.err)));
    copying = true;
    handle c(int(r.value));
    r = files::copydata(b.h, c.h);
    if (r.ok() && uint64_t(r.value) != bid.size)
        r.err = EIO; // cut short while it was copied
    if (!r.ok())
        return failed(errkind::io, i18n::fmt(_("cannot copy the backup: %1"), errtext(r.err)));
    // The bytes that will be NAME.QX are the ones checked.
    if (terror e = isconversionof(c.h))
        return failed(e);
    if (terror e = backupaslogged(c.h))
        return failed(e);
    const tmeta m = copyowner(qid, c.h, name, ui, whose::restored);
    files::fileid cid;
    r = files::sync(c.h);
    if (r.ok())
        r = files::identify(c.h, cid);
    if (!r.ok())
        return failed(errkind::io, i18n::fmt(_("cannot copy the backup: %1"), errtext(r.err)));
    if (stopasked())
        return outcome::cancelled;
    std::string oldat;
    const swap s = swapin({dir, copyleaf, leaf, asideleaf, q.h, &qwas, cid}, oldat, r);
    if (s != swap::done && s != swap::gone) {
        if (s == swap::stuck)
            copying = false; // what has that name now is not the copy
        return swapped(s, r, where.pathof(s == swap::stuck && !oldat.empty() ? oldat : copyleaf));
    }
    copying = false;
    // Its mode and attributes, now that it has the name; on disk with the
    // folder's flush in finish().
    copyrest(q.h, m, c.h, name, ui, whose::restored);
    (void)c.reset(); // its bytes were flushed before
    ui.warning(name, i18n::fmt(_("the backup %1 is not this catalog's own file: its bytes were "
                                 "restored into a file of the catalog's owner and mode, and "
                                 "it was left as it is"),
                               bak));
    files::fileid now;
    if (s == swap::done && files::identify(dir, oldat, now).ok() && now == qid)
        if (files::result rr = files::remove(dir, oldat); !rr.ok())
            ui.warning(name, i18n::fmt(_("the converted catalog, now named %1, could not be "
                                         "removed: %2"),
                                       where.pathof(oldat), errtext(rr.err)));
    return finish();
}

} // namespace

outcome restore(const tplace& at, bool force, tjobui& ui, const tsettings& settings) {
    try {
        return trestore(at, force, ui, settings).run();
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
