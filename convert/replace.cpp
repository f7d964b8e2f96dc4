/*
 * Puts a file under a catalog's name while noticing saves made by other programs, and recognises
 * what a killed job left behind. A files::fileid ties the steps together: it is taken from a file
 * and compared with what a name leads to around a rename, so that a file put there in between is
 * not mistaken for the expected one. Ownership and byte comparisons then decide whether a leftover
 * may be removed or given the catalog's name. Failures that stop a job are returned to the caller,
 * while metadata or a backup that could not be dealt with only gives a warning through tjobui.
 */
#include "convert/replace.h"

#include "catalog/blockstore.h"
#include "catalog/format.h"
#include "convert/check.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace convert {

std::string stuckwhy(const std::string& left, int err) {
    return i18n::fmt(_("changed while it was being converted; try again; the newer catalog was "
                       "left as %1 (%2)"),
                     left, errtext(err));
}

swap swapin(int dir, const std::string& from, const std::string& name, const files::fileid& was,
            const files::fileid& arrives, files::result& r, bool mayreplace) {
    // The exchange comes before the checks because it can be undone: both files still have a name
    // afterwards, and a second exchange puts them back.
    r = files::exchange(dir, from, name);
    if (r.ok()) {
        files::fileid out, in;
        const files::result w = files::identify(dir, from, out);
        const bool arrived = files::identify(dir, name, in).ok() && in == arrives;
        // With nothing left under from there is nothing to swap back, and the right file already
        // has the name.
        if (arrived && !w.ok() && w.err == ENOENT)
            return swap::gone;
        if (arrived && w.ok() && out == was)
            return swap::done;
        // This overwrites r, so for swap::stuck the caller gets the error of the failed swap back.
        r = files::exchange(dir, from, name);
        return r.ok() ? swap::changed : swap::stuck;
    }
    // r still holds the error of the exchange here; trestore::byexchange passes it to
    // files::noexchange to choose copying instead.
    if (!files::noexchange(r.err) || !mayreplace)
        return swap::failed;
    // A rename over the name destroys the old file and cannot be undone, so here both names are
    // checked first.
    files::fileid now, in;
    if (!files::identify(dir, name, now).ok() || !(now == was) ||
        !files::identify(dir, from, in).ok() || !(in == arrives))
        return swap::changed;
    r = files::replace(dir, from, name);
    return r.ok() ? swap::replaced : swap::failed;
}

terror opencatalog(const tplace& at, handle& f, files::fileid& id, bool* is12) {
    files::result r = files::openread(at.dir, at.name);
    if (!r.ok())
        return r.err == ELOOP
                   ? terror(errkind::refused,
                            _("is a symbolic link; convert the file it points to"))
                   : terror(errkind::io, i18n::fmt(_("cannot open: %1"), errtext(r.err)));
    f.h = int(r.value);
    // The identity comes from the open handle, not from the name, so it describes the very file
    // that is probed and later read.
    if (!files::identify(f.h, id).ok() || !id.regular)
        return {errkind::refused, _("is not a regular file")};
    int e = 0;
    switch (catalog::probe(f.h, &e)) {
    case catalog::kind::catalog10:
        return {};
    case catalog::kind::catalog12:
        if (is12)
            *is12 = true;
        return {errkind::refused, _("is already a 1.2 catalog")};
    case catalog::kind::unreadable:
        return {errkind::io, i18n::fmt(_("cannot read: %1"), errtext(e))};
    case catalog::kind::other:
        break;
    }
    return {errkind::refused, _("is not a 1.0 catalog")};
}

terror lockcatalog(int h) {
    const files::result r = files::lock(h);
    if (r.ok())
        return {};
    return r.err == EWOULDBLOCK
               ? terror(errkind::refused, _("is being converted by another program"))
               : terror(errkind::io, i18n::fmt(_("cannot lock: %1"), errtext(r.err)));
}

std::string unflushedwhy(const char* said, int err) {
    return i18n::fmt(_(said), errtext(err));
}

// Compares in pieces of 1 MiB after the sizes: two files of 2.5 MiB take three rounds, at 0, 1 and
// 2 MiB, the last one reading half a piece. Two empty files are equal without a read. A read error
// counts as a difference.
bool samebytes(int a, int b) {
    files::fileid ia, ib;
    if (!files::identify(a, ia).ok() || !files::identify(b, ib).ok() || ia.size != ib.size)
        return false;
    std::vector<uint8_t> x(1 << 20), y(1 << 20);
    for (uint64_t off = 0; off < ia.size;) {
        files::result ra = files::readat(a, x.data(), x.size(), off);
        files::result rb = files::readat(b, y.data(), y.size(), off);
        // A read of 0 bytes before the noted size means that the file shrank; without this test
        // off would stand still and the loop never end.
        if (!ra.ok() || !rb.ok() || ra.value != rb.value || ra.value == 0)
            return false;
        if (std::memcmp(x.data(), y.data(), size_t(ra.value)) != 0)
            return false;
        off += uint64_t(ra.value);
    }
    return true;
}

bool samebytes(int dir, const std::string& name, int b) {
    files::result r = files::openread(dir, name);
    if (!r.ok())
        return false;
    handle a(int(r.value));
    return samebytes(a.h, b);
}

// The mode test lets the backup be stricter, never wider: beside a catalog of 0640, a backup of
// 0600 passes, but 0644 leaves the bit 0004 and is turned down.
bool ownfile(const files::fileid& b, const files::fileid& cat) {
    return b.regular && b.uid == cat.uid && b.gid == cat.gid && (b.mode & ~cat.mode) == 0 &&
           b.nlink == 1;
}

bool leftoverconversion(int dir, const std::string& name, int oldh, const files::fileid& cat) {
    files::result r = files::openread(dir, name);
    if (!r.ok())
        return false;
    handle f(int(r.value));
    files::fileid id;
    // The cheap tests come first, as compare has to go through both catalogs. A comparison that
    // cannot be completed counts as no, so the file is not taken for a leftover.
    if (!files::identify(f.h, id).ok() || !ownfile(id, cat) ||
        catalog::probe(f.h) != catalog::kind::catalog12)
        return false;
    tdifference d;
    terror p;
    return compare(f.h, oldh, d, p) && d.same;
}

bool finishrestore(const tplace& at, tjobui& ui) {
    const std::string bakleaf = bakname(at.name);
    const std::string copyleaf = files::baseof(restorename(at.name));
    files::fileid q, b, c, now;
    // Only a name that is truly absent goes on; any other error could hide a catalog that is still
    // there.
    if (files::identify(at.dir, at.name, q).err != ENOENT ||
        !files::identify(at.dir, bakleaf, b).ok() || !b.regular)
        return false;
    files::result r = files::openread(at.dir, bakleaf);
    if (!r.ok())
        return false;
    handle f(int(r.value));
    // A restore still at work holds the backup locked.
    if (lockcatalog(f.h) || !files::identify(f.h, now).ok() || !(now == b) ||
        catalog::probe(f.h) != catalog::kind::catalog10)
        return false;
    r = files::openread(at.dir, copyleaf);
    if (!r.ok())
        return false;
    handle cf(int(r.value));
    // The copy may belong to this user or already to the backup's owner, depending on how far the
    // killed restore got. The byte comparison also turns down a copy that was cut short.
    if (!files::identify(cf.h, c).ok() || !c.regular || c.nlink != 1 ||
        (c.uid != files::userid() && c.uid != b.uid) || !samebytes(cf.h, f.h))
        return false;
    (void)cf.reset(); // read only
    // The checks above were made on open files, so the name is looked up once more right before
    // the rename acts on it.
    if (!files::identify(at.dir, copyleaf, now).ok() || !(now == c) ||
        !files::rename(at.dir, copyleaf, at.name).ok())
        return false;
    ui.warning(at.path, _("finished a restore that had been interrupted"));
    // The catalog has its name back by now, so a backup that cannot be removed gives a warning and
    // the result is still true. c was taken before the rename and stands for the catalog's
    // identity here.
    if (ownfile(b, c) && files::identify(at.dir, bakleaf, now).ok() && now == b)
        if (r = files::remove(at.dir, bakleaf); !r.ok())
            ui.warning(at.path, i18n::fmt(_("the backup %1 could not be removed: %2"),
                                          at.pathof(bakleaf), errtext(r.err)));
    return true;
}

terror tidy(int dir, const std::string& leaf, const std::string& shown, const files::fileid& cat) {
    files::fileid t;
    files::result r = files::identify(dir, leaf, t);
    if (!r.ok() && r.err == ENOENT)
        return {};
    if (!r.ok())
        return {errkind::io, i18n::fmt(_("cannot look at %1: %2"), shown, errtext(r.err))};
    // Both owners are accepted because copymeta may already have given the leftover to the
    // catalog's owner before the job was killed.
    if (!t.regular || (t.uid != files::userid() && t.uid != cat.uid))
        return {errkind::refused,
                i18n::fmt(_("%1 is in the way and was not made by this program; move it away "
                            "and try again"),
                          shown)};
    r = files::remove(dir, leaf);
    if (!r.ok())
        return {errkind::io,
                i18n::fmt(_("cannot remove the leftover %1: %2"), shown, errtext(r.err))};
    return {};
}

// The warnings of copymeta, for each new file.
namespace {
struct tmetasaid {
    const char *owner, *group, *mode, *xattrs, *xattr;
};
// Indexed by the value of whose, so the rows must stay in the order file, backup, restored. The
// texts are only marked here and translated where they are used.
const tmetasaid metasaid[] = {
    {N_("the file's owner could not be kept"), N_("the file's group could not be kept"),
     N_("the file's permissions could not be kept: %1"),
     N_("the file's extended attributes could not be read: %1"),
     N_("the file's attribute %1 could not be kept: %2")},
    {N_("the backup's owner could not be kept"), N_("the backup's group could not be kept"),
     N_("the backup's permissions could not be kept: %1"),
     N_("the backup's extended attributes could not be read: %1"),
     N_("the backup's attribute %1 could not be kept: %2")},
    {N_("the restored file's owner could not be kept"),
     N_("the restored file's group could not be kept"),
     N_("the restored file's permissions could not be kept: %1"),
     N_("the restored file's extended attributes could not be read: %1"),
     N_("the restored file's attribute %1 could not be kept: %2")},
};
} // namespace

void copymeta(int from, const files::fileid& id, int to, const std::string& name, tjobui& ui,
              whose w) {
    const tmetasaid& said = metasaid[int(w)];
    unsigned mode = id.mode;
    files::fileid now;
    // The owner is set before the mode, since a change of owner can clear the set-user-ID and
    // set-group-ID bits.
    if (!files::chown(to, id.uid, id.gid).ok()) {
        // A member of the file's group may still give it the group.
        if (files::identify(to, now).ok() && now.gid != id.gid)
            (void)files::chown(to, unsigned(-1), id.gid); // looked at just below
        // The outcome is read back from the file instead of trusted from the calls. If owner or
        // group differs, the set-ID bits are dropped, as they would grant the rights of the wrong
        // user or group. When both differ, only the owner is named.
        if (!files::identify(to, now).ok() || now.uid != id.uid || now.gid != id.gid) {
            mode &= ~files::setids;
            ui.warning(name, _(now.uid != id.uid ? said.owner : said.group));
        }
    }
    if (files::result r = files::chmod(to, mode); !r.ok())
        ui.warning(name, i18n::fmt(_(said.mode), errtext(r.err)));
    std::vector<std::string> names;
    if (files::result r = files::xattrnames(from, names); !r.ok()) {
        ui.warning(name, i18n::fmt(_(said.xattrs), errtext(r.err)));
        return;
    }
    for (const std::string& a : names) {
        std::string value, there;
        files::result r = files::getxattr(from, a, value);
        if (r.ok() && files::getxattr(to, a, there).ok() && there == value)
            continue; // the new file has it already (a security label, say)
        // r carries the error of either the read or the write, so one warning below serves both.
        if (r.ok())
            r = files::setxattr(to, a, value);
        if (!r.ok())
            ui.warning(name, i18n::fmt(_(said.xattr), a, errtext(r.err)));
    }
}

std::unique_ptr<catalog::tblockstore> newstore(const std::string& name, tjobui& ui,
                                               const tsettings& settings) {
    try {
        auto store = std::make_unique<catalog::tblockstore>(settings.mapped);
        store->stopwhen(settings.stop, settings.nodesread);
        return store;
    } catch (...) {
        // A null result has already been reported, so the caller only has to stop.
        ui.failed(name, thrown(N_("cannot convert: ")));
        return nullptr;
    }
}

bool openplace(const std::string& path, handle& dir, tplace& at, tjobui& ui) {
    at.path = path;
    at.name = files::baseof(path);
    const files::result r = files::opendir(files::dirof(path));
    if (!r.ok()) {
        ui.failed(path, {errkind::io, i18n::fmt(_("cannot open its folder: %1"), errtext(r.err))});
        return false;
    }
    // dir owns the descriptor and at.dir is a plain copy of its number, so dir must outlive the
    // use of at.
    dir.h = int(r.value);
    at.dir = dir.h;
    return true;
}

} // namespace convert
