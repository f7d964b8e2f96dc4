#include "convert/job.h"

#include "catalog/format.h"
#include "convert/check.h"
#include "convert/walk.h"
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace convert {

using catalog::errkind;
using catalog::terror;
using files::errtext;
using files::handle;

std::string bakname(const std::string& name) {
    const size_t n = name.size();
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto up = [&](char c) { return lower(c) ? char(c - 'a' + 'A') : c; };
    if (n < 3 || name[n - 3] != '.' || up(name[n - 2]) != 'Q' || up(name[n - 1]) != 'X')
        return name + ".BAK";
    std::string b = name.substr(0, n - 2);
    b += lower(name[n - 2]) ? 'b' : 'B';
    b += lower(name[n - 1]) ? "ak" : "AK";
    return b;
}

static std::string joinpath(const std::string& dir, const std::string& name) {
    return dir == "." ? name : (dir == "/" ? "/" + name : dir + "/" + name);
}

// A hidden name for a file of the job, by the inode it belongs to.
static std::string hiddenname(const char* kind, unsigned long long key) {
    char buf[48];
    std::snprintf(buf, sizeof buf, ".%s-%llx.tmp", kind, key);
    return buf;
}

// A key for a name: FNV-1a over its bytes.
static unsigned long long namekey(const std::string& name) {
    unsigned long long h = 14695981039346656037ull;
    for (unsigned char c : name)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string backupof(const std::string& name) {
    return joinpath(files::dirof(name), bakname(files::baseof(name)));
}

std::string tempname(const std::string& dir, unsigned long long ino) {
    return joinpath(dir, hiddenname("qx12", ino));
}

std::string copyname(const std::string& dir, unsigned long long ino) {
    return joinpath(dir, hiddenname("qx10", ino));
}

std::string restorename(const std::string& name) {
    return joinpath(files::dirof(name), hiddenname("qxr", namekey(files::baseof(name))));
}

std::string outname(const std::string& out) {
    return joinpath(files::dirof(out), hiddenname("qx12o", namekey(files::baseof(out))));
}

std::string notownbackup(const std::string& bakname) {
    return files::baseof(bakname) + " exists and is not this catalog's backup";
}

std::string tplace::pathof(const std::string& other) const {
    return joinpath(files::dirof(path), other);
}

namespace {

constexpr char changed[] = "changed while it was being converted; try again";

// How a file took a name (see swapin).
enum class swap {
    done,     // exchanged: the file that had the name is now under `from`
    replaced, // renamed over the name (no exchange here): `from` is gone
    gone,     // exchanged, but the name the old file got was taken away meanwhile
    changed,  // another file had the name, or stood at `from`: swapped back, or never renamed
    stuck,    // as changed, but it could not be swapped back: the names are exchanged
    failed,   // r says why
};

// What swap::stuck says: another program's file, left under `left`.
std::string stuckwhy(const std::string& left, int err) {
    return std::string(changed) + "; the newer catalog was left as " + left + " (" + errtext(err) +
           ")";
}

// The file `arrives`, at `from` in folder dir, takes `name`, but only from
// the file `was`: the two names are exchanged, and both the file swapped out
// and the file swapped in are checked; should either be another (a save by
// another program meanwhile, under either name), the names are swapped
// back, and that save wins. Where names cannot be exchanged (`mayreplace`):
// both are looked at just before the rename, so that only a save in the
// moment between the two calls can slip in; without it, swap::failed with
// the error that says so.
swap swapin(int dir, const std::string& from, const std::string& name, const files::fileid& was,
            const files::fileid& arrives, files::result& r, bool mayreplace = true) {
    r = files::exchange(dir, from, name);
    if (r.ok()) {
        files::fileid out, in;
        const files::result w = files::identify(dir, from, out);
        const bool arrived = files::identify(dir, name, in).ok() && in == arrives;
        if (arrived && !w.ok() && w.err == ENOENT)
            return swap::gone;
        if (arrived && w.ok() && out == was)
            return swap::done;
        r = files::exchange(dir, from, name);
        return r.ok() ? swap::changed : swap::stuck;
    }
    if (!files::noexchange(r.err) || !mayreplace)
        return swap::failed;
    files::fileid now, in;
    if (!files::identify(dir, name, now).ok() || !(now == was) ||
        !files::identify(dir, from, in).ok() || !(in == arrives))
        return swap::changed;
    r = files::replace(dir, from, name);
    return r.ok() ? swap::replaced : swap::failed;
}

// Opens a catalog for conversion: a regular file, not a symbolic link, in
// format 1.0. On failure `err` says what it is instead, and `is12` whether
// it is a 1.2 catalog.
bool opencatalog(const tplace& at, handle& f, files::fileid& id, terror& err,
                 bool* is12 = nullptr) {
    files::result r = files::openread(at.dir, at.name);
    if (!r.ok()) {
        if (r.err == ELOOP)
            err = {errkind::refused, "is a symbolic link; convert the file it points to"};
        else
            err = {errkind::io, "cannot open: " + errtext(r.err)};
        return false;
    }
    f.h = int(r.value);
    if (!files::identify(f.h, id).ok() || !id.regular) {
        err = {errkind::refused, "is not a regular file"};
        return false;
    }
    int e = 0;
    switch (catalog::probe(f.h, &e)) {
    case catalog::kind::catalog10:
        return true;
    case catalog::kind::catalog12:
        err = {errkind::refused, "is already a 1.2 catalog"};
        if (is12)
            *is12 = true;
        return false;
    case catalog::kind::unreadable:
        err = {errkind::io, "cannot read: " + errtext(e)};
        return false;
    case catalog::kind::other:
        break;
    }
    err = {errkind::refused, "is not a 1.0 catalog"};
    return false;
}

// Locks the open catalog h for this job; false with `err` when another
// program has it locked or it cannot be locked.
bool lockcatalog(int h, terror& err) {
    const files::result r = files::lock(h);
    if (r.ok())
        return true;
    err = r.err == EWOULDBLOCK ? terror(errkind::refused, "is being converted by another program")
                               : terror(errkind::io, "cannot lock: " + errtext(r.err));
    return false;
}

// What a job that has done its work says when the folder it changed cannot
// be flushed to disk: `done` is what it did, `unsafe` what is not yet safe.
std::string unflushedwhy(const char* done, int err, const char* unsafe) {
    return std::string(done) + ", but the folder could not be flushed to disk (" + errtext(err) +
           "): " + unsafe + " not yet safe from a power cut";
}

// True when the two open files hold the same bytes.
bool samebytes(int a, int b) {
    files::fileid ia, ib;
    if (!files::identify(a, ia).ok() || !files::identify(b, ib).ok() || ia.size != ib.size)
        return false;
    std::vector<uint8_t> x(1 << 20), y(1 << 20);
    for (uint64_t off = 0; off < ia.size;) {
        files::result ra = files::readat(a, x.data(), x.size(), off);
        files::result rb = files::readat(b, y.data(), y.size(), off);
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

// Whether the file b may stand for the catalog cat as its own backup (or
// its own conversion): the same owner and group, no permission that the
// catalog does not have, and no other name through which someone else
// could reach it.
bool ownfile(const files::fileid& b, const files::fileid& cat) {
    return b.regular && b.uid == cat.uid && b.gid == cat.gid && (b.mode & ~cat.mode) == 0 &&
           b.nlink == 1;
}

// Whether the file `name` in dir is exactly the 1.2 conversion of the open
// 1.0 file oldh, and the catalog's own: what an interrupted restore leaves
// beside the old bytes it had put back. Taking it away loses nothing.
bool leftoverconversion(int dir, const std::string& name, int oldh, const files::fileid& cat) {
    files::result r = files::openread(dir, name);
    if (!r.ok())
        return false;
    handle f(int(r.value));
    files::fileid id;
    if (!files::identify(f.h, id).ok() || !ownfile(id, cat) ||
        catalog::probe(f.h) != catalog::kind::catalog12)
        return false;
    tdifference d;
    terror p;
    return compare(f.h, oldh, d, p) && d.same;
}

// Clears the place of a temporary file left by an interrupted job. Only a
// regular file that this user or the catalog's owner made is taken away;
// anything else there stops the job.
bool tidy(int dir, const std::string& leaf, const std::string& shown, const files::fileid& cat,
          terror& err) {
    files::fileid t;
    files::result r = files::identify(dir, leaf, t);
    if (!r.ok() && r.err == ENOENT)
        return true;
    if (!r.ok()) {
        err = {errkind::io, "cannot look at " + shown + ": " + errtext(r.err)};
        return false;
    }
    if (!t.regular || (t.uid != ::geteuid() && t.uid != cat.uid)) {
        err = {errkind::refused,
               shown +
                   " is in the way and was not made by this program; move it away and try again"};
        return false;
    }
    r = files::remove(dir, leaf);
    if (!r.ok()) {
        err = {errkind::io, "cannot remove the leftover " + shown + ": " + errtext(r.err)};
        return false;
    }
    return true;
}

struct progress {
    tjobui& ui;
    bool shown = false;
    explicit progress(tjobui& u) : ui(u) {}
    void show() {
        ui.showprogress();
        shown = true;
    }
    void close() {
        if (shown)
            ui.closeprogress();
        shown = false;
    }
    ~progress() { close(); }
};

// Gives the new file `to` what is around the bytes of the old one: owner and
// group where the process may set them, the permission bits (without
// set-user-ID and set-group-ID when the owner could not be kept), and every
// extended attribute that can be read and set (ACLs are among them). What
// cannot be kept is said through warnings.
// `whose` names the new file in the warnings ("the file's", "the backup's").
void copymeta(int from, const files::fileid& id, int to, const std::string& name, tjobui& ui,
              const std::string& whose) {
    unsigned mode = id.mode;
    files::fileid now;
    if (!files::chown(to, id.uid, id.gid).ok()) {
        // A member of the file's group may still give it the group.
        if (files::identify(to, now).ok() && now.gid != id.gid)
            (void)files::chown(to, unsigned(-1), id.gid); // looked at just below
        if (!files::identify(to, now).ok() || now.uid != id.uid || now.gid != id.gid) {
            mode &= ~unsigned(S_ISUID | S_ISGID);
            ui.warning(name, whose + (now.uid != id.uid ? " owner could not be kept"
                                                        : " group could not be kept"));
        }
    }
    if (files::result r = files::chmod(to, mode); !r.ok())
        ui.warning(name, whose + " permissions could not be kept: " + errtext(r.err));
    std::vector<std::string> names;
    if (files::result r = files::xattrnames(from, names); !r.ok()) {
        ui.warning(name, whose + " extended attributes could not be read: " + errtext(r.err));
        return;
    }
    for (const std::string& a : names) {
        std::string value, there;
        files::result r = files::getxattr(from, a, value);
        if (r.ok() && files::getxattr(to, a, there).ok() && there == value)
            continue; // the new file has it already (a security label, say)
        if (r.ok())
            r = files::setxattr(to, a, value);
        if (!r.ok())
            ui.warning(name, whose + " attribute " + a + " could not be kept: " + errtext(r.err));
    }
}

} // namespace

terror writecatalog(catalog::tblockstore& store, int oldh, uint64_t oldsize, int newh, tjobui& ui,
                    tsalvage* salvage) {
    using namespace catalog;
    uint32_t first = 0;
    uint32_t nolines = 0;

    uint8_t head[header12size];
    header12{header12size, 0, 0}.store(head);
    files::result r = files::writeat(newh, head, sizeof head, 0);
    if (!r.ok())
        return {errkind::io, "cannot write the new catalog: " + errtext(r.err)};

    uint8_t oldhead[header10size];
    r = files::readat(oldh, oldhead, sizeof oldhead, 0);
    if (!r.ok())
        return {errkind::io, "cannot read the catalog: " + errtext(r.err)};
    if (r.value != int64_t(sizeof oldhead))
        return {errkind::damaged, "the header is cut short (" + std::to_string(r.value) + " bytes)",
                uint64_t(r.value)};
    if (!is10(oldhead))
        return {errkind::refused, "is not a 1.0 catalog"};
    const header10 h10 = header10::load(oldhead);
    nolines = h10.nolines;

    progress note(ui);
    note.show();
    store.begin(oldh, oldsize, newh);
    // However the walk ends, the store's helper thread is done with the file
    // before it is closed.
    struct settle {
        catalog::tblockstore& s;
        ~settle() { s.finish(); }
    } settled{store};
    if (salvage) {
        if (terror e = convert::salvage(store, h10.first, oldsize, first, *salvage))
            return e;
        if (salvage->kept == 0 && salvage->cuts > 0)
            return {errkind::damaged, "nothing could be salvaged"};
        ui.walked(salvage->kept);
    } else {
        uint64_t nodes = 0;
        if (terror e = walk(store, h10.first, oldsize, first, &nodes))
            return e;
        ui.walked(nodes);
    }
    if (!store.flush())
        return store.error();
    note.close();

    header12{store.end(), first, nolines}.store(head);
    // The three fields after the signature; the signature stays as written.
    r = files::writeat(newh, head + firstfree12at, header12size - firstfree12at, firstfree12at);
    if (!r.ok())
        return {errkind::io, "cannot write the new catalog: " + errtext(r.err)};
    return {};
}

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
            err.why += "; " + left;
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
        ui.failed(name, {errkind::io, "stopped; " + left});
        return outcome::failed;
    }

  private:
    bool makebackup(terror& err, bool& cancelled);
    bool copybackup(terror& err);
    bool putinplace(terror& err);
    void tidyafter12();
    std::string undo();

    const int dir;
    const std::string leaf, bakleaf; // in dir
    const std::string name, bak;     // as they are shown
    const tplace& where;
    tjobui& ui;
    catalog::tblockstore& store;
    tsalvage* salvage;

    handle old, out;
    files::fileid id;     // the catalog
    files::fileid bakid;  // the backup
    files::fileid newid;  // the new catalog
    bool bakmade = false; // the job gave the backup its name
    std::string copy;     // a backup copy under its temporary name (in dir)
    std::string tmp;      // the new catalog under its temporary name (in dir)
};

outcome tinplace::run() {
    terror err;
    bool is12 = false;
    if (!opencatalog(where, old, id, err, &is12)) {
        if (is12)
            tidyafter12();
        return fail(err);
    }
    if (!lockcatalog(old.h, err))
        return fail(err);
    // The name may have been given to another file while it was opened.
    files::fileid now;
    if (!files::identify(dir, leaf, now).ok() || !(now == id))
        return fail(errkind::refused, "changed while it was opened; try again");

    bool cancelled = false;
    if (!makebackup(err, cancelled))
        return cancelled ? outcome::cancelled : fail(err);
    files::result r = files::syncdir(dir);
    if (!r.ok())
        return fail(errkind::io, "cannot flush the folder to disk: " + errtext(r.err));

    const std::string t = hiddenname("qx12", bakid.ino);
    if (!tidy(dir, t, where.pathof(t), id, err))
        return fail(err);
    r = files::createnew(dir, t, 0600);
    if (!r.ok())
        return fail(errkind::io, "cannot create the new file: " + errtext(r.err));
    out.h = int(r.value);
    tmp = t;
    if (r = files::identify(out.h, newid); !r.ok())
        return fail(errkind::io, "cannot look at the new file: " + errtext(r.err));
    if (terror e = writecatalog(store, old.h, id.size, out.h, ui, salvage))
        return e.kind == errkind::stopped ? stopped() : fail(e);
    // Given after the bytes (a write would take set-user-ID away again), and
    // flushed with them.
    copymeta(old.h, id, out.h, name, ui, "the file's");
    r = files::sync(out.h);
    if (r.ok())
        r = out.reset();
    if (!r.ok())
        return fail(errkind::io, "cannot write the new catalog: " + errtext(r.err));
    // Written in place by another program meanwhile (same file, new bytes)?
    if (!files::identify(old.h, now).ok() || now.size != id.size || now.mtimens != id.mtimens)
        return fail(errkind::refused, changed);
    if (!putinplace(err))
        return fail(err);
    (void)old.reset(); // read only: nothing of it is left to lose
    r = files::syncdir(dir);
    if (!r.ok()) {
        ui.unflushed(name, unflushedwhy("converted", r.err, "the new catalog and its backup are"));
        return outcome::unflushed;
    }
    return outcome::converted;
}

// Gives the old file the backup name, asking before an existing backup is
// deleted.
bool tinplace::makebackup(terror& err, bool& cancelled) {
    for (;;) {
        files::result r = files::link(dir, leaf, bakleaf);
        if (r.ok()) {
            bakid = id;
            bakmade = true;
            return true;
        }
        if (files::nolinks(r.err)) {
            files::fileid b;
            r = files::identify(dir, bakleaf, b);
            if (!r.ok() && r.err == ENOENT)
                return copybackup(err);
            if (r.ok())
                r.err = EEXIST;
        }
        if (r.err != EEXIST) {
            err = {errkind::io, "cannot make the backup " + bak + ": " + errtext(r.err)};
            return false;
        }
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
            return true;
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
            ui.declined(name, same ? notownbackup(bak) : std::string(bakexists));
            cancelled = true;
            return false;
        }
        // The file asked about, and no other.
        files::fileid again;
        if (there && (!files::identify(dir, bakleaf, again).ok() || !(again == b))) {
            err = {errkind::refused, bak + " " + changed};
            return false;
        }
        r = files::remove(dir, bakleaf);
        if (!r.ok()) {
            err = {errkind::io, "cannot delete the old backup " + bak + ": " + errtext(r.err)};
            return false;
        }
    }
}

// Without hard links: the backup is a copy, flushed under a temporary name
// before it takes the backup name, so that NAME.QX is never missing.
bool tinplace::copybackup(terror& err) {
    const std::string c = hiddenname("qx10", id.ino);
    if (!tidy(dir, c, where.pathof(c), id, err))
        return false;
    files::result r = files::createnew(dir, c, 0600);
    if (!r.ok()) {
        err = {errkind::io, "cannot make the backup " + bak + ": " + errtext(r.err)};
        return false;
    }
    copy = c;
    handle f(int(r.value));
    r = files::copydata(old.h, f.h);
    if (r.ok() && uint64_t(r.value) != id.size)
        r.err = EIO; // cut short while it was copied
    if (r.ok()) {
        copymeta(old.h, id, f.h, name, ui, "the backup's");
        r = files::sync(f.h);
    }
    if (r.ok())
        r = files::identify(f.h, bakid);
    if (r.ok())
        r = f.reset();
    if (r.ok())
        r = files::rename(dir, c, bakleaf);
    if (!r.ok()) {
        err = r.err == EEXIST
                  ? terror(errkind::refused, bakexists)
                  : terror(errkind::io, "cannot make the backup " + bak + ": " + errtext(r.err));
        return false;
    }
    copy.clear();
    bakmade = true;
    return true;
}

// The new catalog takes the name, but only from the file that was converted.
bool tinplace::putinplace(terror& err) {
    files::result r;
    switch (swapin(dir, tmp, leaf, id, newid, r)) {
    case swap::done: {
        // The old file's extra name goes; the backup keeps it. Should this
        // fail, the next conversion of the folder tidies it.
        const std::string oldname = tmp;
        tmp.clear();
        if (files::result rr = files::remove(dir, oldname); !rr.ok())
            ui.warning(name, "the old file's temporary name " + where.pathof(oldname) +
                                 " could not be removed (" + errtext(rr.err) +
                                 "); the next conversion of " + leaf + " takes it away");
        return true;
    }
    case swap::gone:
        // Taken by someone else: the backup keeps the old file all the same.
        tmp.clear();
        ui.warning(name, "the old file's temporary name was removed by another program");
        return true;
    case swap::replaced:
        tmp.clear();
        return true;
    case swap::changed:
        err = {errkind::refused, changed};
        return false;
    case swap::stuck:
        err = {errkind::refused, stuckwhy(where.pathof(tmp), r.err)};
        tmp.clear();
        return false;
    case swap::failed:
        break;
    }
    err = {errkind::io, "cannot write the new catalog: " + errtext(r.err)};
    return false;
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
        (t.uid != ::geteuid() && t.uid != b.uid))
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

// Takes away what the job made; says what could not be taken away.
std::string tinplace::undo() {
    std::string left;
    auto said = [&](const std::string& what, files::result r) {
        if (!r.ok())
            left += (left.empty() ? "" : "; ") + what + " (" + errtext(r.err) + ")";
    };
    (void)out.reset(); // the file it closes is removed next
    if (!tmp.empty())
        said("the temporary file " + where.pathof(tmp) + " could not be removed",
             files::remove(dir, tmp));
    tmp.clear();
    if (!copy.empty())
        said("the temporary file " + where.pathof(copy) + " could not be removed",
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
                said("the backup name " + bak + " could not be removed",
                     files::remove(dir, bakleaf));
            else
                left += std::string(left.empty() ? "" : "; ") + "the backup " + bak +
                        " was kept: it holds the only copy of the old catalog";
        }
    }
    bakmade = false;
    return left;
}

} // namespace

terror thrown(const std::string& doing) {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return {errkind::resource, "not enough memory"};
    } catch (const std::system_error& e) {
        return {errkind::resource, doing + e.what()}; // no thread, say
    } catch (const std::exception& e) {
        return {errkind::internal, doing + e.what()};
    } catch (...) {
        return {errkind::internal, doing + "an unknown exception"};
    }
}

namespace {

// The store of one conversion; none when there is no memory for it.
std::unique_ptr<catalog::tblockstore> newstore(const std::string& name, tjobui& ui,
                                               const tsettings& settings) {
    try {
        auto store = std::make_unique<catalog::tblockstore>(settings.mapped);
        store->stopwhen(settings.stop, settings.nodesread);
        return store;
    } catch (...) {
        ui.failed(name, thrown("cannot convert: "));
        return nullptr;
    }
}

// The folder of the file at `path`, opened once for a job on it (following
// the path as the user gave it); false when it cannot be, said through ui.
bool openplace(const std::string& path, handle& dir, tplace& at, tjobui& ui) {
    at.path = path;
    at.name = files::baseof(path);
    const files::result r = files::opendir(files::dirof(path));
    if (!r.ok()) {
        ui.failed(path, {errkind::io, "cannot open its folder: " + errtext(r.err)});
        return false;
    }
    dir.h = int(r.value);
    at.dir = dir.h;
    return true;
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
        return job.fail(thrown("cannot convert: "));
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

namespace {

// The conversion to a new file `outpath`, written in the folder odir.
class tconvertout {
  public:
    tconvertout(const tplace& s, const std::string& o, tjobui& u, catalog::tblockstore& st,
                tsalvage* sv)
        : src(s), outpath(o), outleaf(files::baseof(o)), ui(u), store(st), salvage(sv) {}
    ~tconvertout() {
        (void)out.reset(); // only on the way out of a failure: the file goes next
        if (!tmp.empty())
            (void)files::remove(odir.h, tmp);
    }
    outcome run();

  private:
    outcome failed(const std::string& who, const terror& err) {
        ui.failed(who, err);
        return outcome::failed;
    }
    bool tidyout(const std::string& leaf, terror& err);

    const tplace& src;
    const std::string outpath, outleaf;
    tjobui& ui;
    catalog::tblockstore& store;
    tsalvage* salvage;
    handle odir, out;
    std::string tmp; // the new file's hidden name in odir, where it has one
};

// A file at the hidden name of a conversion to this very `out` is a leftover
// of an earlier run that was killed, when it is this user's regular file
// with one name that nobody is writing (the run writing it holds it
// locked); it is taken away. Anything else there stops the job.
bool tconvertout::tidyout(const std::string& leaf, terror& err) {
    const std::string shown = outname(outpath);
    files::result r = files::openread(odir.h, leaf);
    if (!r.ok() && r.err == ENOENT)
        return true;
    files::fileid t, now;
    handle f;
    if (r.ok()) {
        f.h = int(r.value);
        r = files::identify(f.h, t);
    }
    if (!r.ok() || !t.regular || t.uid != ::geteuid() || t.nlink != 1) {
        err = {errkind::refused,
               shown + " is in the way and was not made by this program; move it away and try "
                       "again"};
        return false;
    }
    if (!files::lock(f.h).ok()) {
        err = {errkind::refused, "is being written by another conversion"};
        return false;
    }
    if (!files::identify(odir.h, leaf, now).ok() || !(now == t))
        return true; // gone meanwhile: nothing to tidy
    r = files::remove(odir.h, leaf);
    if (!r.ok()) {
        err = {errkind::io, "cannot remove the leftover " + shown + ": " + errtext(r.err)};
        return false;
    }
    return true;
}

outcome tconvertout::run() {
    handle in;
    files::fileid id;
    terror err;
    if (!opencatalog(src, in, id, err))
        return failed(src.path, err);
    files::result r = files::opendir(files::dirof(outpath));
    if (!r.ok())
        return failed(outpath, {errkind::io, "cannot open its folder: " + errtext(r.err)});
    odir.h = int(r.value);
    files::fileid o;
    if (files::identify(odir.h, outleaf, o).ok())
        return failed(outpath, {errkind::refused, "already exists"});

    // The new file has the catalog's permission bits less the umask, as a
    // copy made with cp has. Unnamed until it is whole, so that a kill
    // leaves nothing behind; where the file system has no such files, under
    // a hidden name of its own, locked while it is written.
    const unsigned mode = id.mode & 0777;
    r = files::createunnamed(odir.h, mode);
    const bool unnamed = r.ok();
    if (!unnamed && r.err == EOPNOTSUPP) {
        const std::string t = files::baseof(outname(outpath));
        if (!tidyout(t, err))
            return failed(outpath, err);
        r = files::createnew(odir.h, t, mode);
        if (r.ok()) {
            tmp = t;
            out.h = int(r.value);
            r = files::lock(out.h);
        }
    }
    if (!r.ok())
        return failed(outpath, {errkind::io, "cannot create: " + errtext(r.err)});
    if (unnamed)
        out.h = int(r.value);
    if (terror e = writecatalog(store, in.h, id.size, out.h, ui, salvage))
        return e.kind == errkind::stopped ? outcome::cancelled : failed(src.path, e);
    r = files::sync(out.h);
    if (!r.ok())
        return failed(src.path, {errkind::io, "cannot write the new catalog: " + errtext(r.err)});
    r = unnamed ? files::linkunnamed(out.h, odir.h, outleaf) : files::rename(odir.h, tmp, outleaf);
    if (!r.ok())
        return failed(outpath, r.err == EEXIST
                                   ? terror(errkind::refused, "already exists")
                                   : terror(errkind::io, "cannot create: " + errtext(r.err)));
    tmp.clear();
    r = out.reset();
    if (r.ok())
        r = files::syncdir(odir.h);
    if (!r.ok()) {
        ui.unflushed(outpath, unflushedwhy("written", r.err, "it is"));
        return outcome::unflushed;
    }
    return outcome::converted;
}

} // namespace

outcome convertto(const tplace& at, const std::string& outpath, tjobui& ui, tsalvage* salvage,
                  const tsettings& settings) {
    const std::unique_ptr<catalog::tblockstore> owned = newstore(at.path, ui, settings);
    if (!owned)
        return outcome::failed;
    catalog::tblockstore& store = *owned;
    try {
        return tconvertout(at, outpath, ui, store, salvage).run();
    } catch (...) {
        store.finish();
        ui.failed(at.path, thrown("cannot convert: "));
    }
    return outcome::failed;
}

outcome convertto(const std::string& name, const std::string& outpath, tjobui& ui,
                  tsalvage* salvage, const tsettings& settings) {
    handle dir;
    tplace at;
    if (!openplace(name, dir, at, ui))
        return outcome::failed;
    return convertto(at, outpath, ui, salvage, settings);
}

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
    terror err;
    if (!opencatalog(at, f, id, err))
        return failed(err);
    if (!lockcatalog(f.h, err))
        return failed(err);
    tcatalog c;
    if (!readcatalog(f.h, strictness::convert, c)) {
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
        if (!(same && ownfile(b, id)) && !leftoverconversion(at.dir, bakleaf, f.h, id)) {
            p.what = action::skip;
            p.why = same ? notownbackup(bak) : std::string(bakexists);
            return p;
        }
    }
    if (::faccessat(at.dir, ".", W_OK, AT_EACCESS) != 0)
        return failed({errkind::io, "cannot make the backup " + bak + ": " + errtext(errno)});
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
        p.why = "cannot open its folder: " + errtext(r.err);
        return p;
    }
    dir.h = int(r.value);
    at.dir = dir.h;
    return plan(at, replacebackup, salvage);
}

namespace {

// One undo of a conversion, with what it has made so far (a copy of the
// backup under a hidden name), so that a failure can take it away again.
class trestore {
  public:
    trestore(const tplace& at, bool f, tjobui& u)
        : dir(at.dir), leaf(at.name), bakleaf(bakname(at.name)),
          copyleaf(files::baseof(restorename(at.name))), name(at.path), bak(at.pathof(bakleaf)),
          force(f), ui(u) {}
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
    outcome finish(const char* done);

    const int dir;
    const std::string leaf, bakleaf, copyleaf; // in dir
    const std::string name, bak;               // as they are shown
    const bool force;
    tjobui& ui;
    handle b, q;
    files::fileid bid, qid;
    std::string copy; // the copy of the backup, while it has its hidden name
};

outcome trestore::run() {
    files::result r = files::openread(dir, bakleaf);
    if (!r.ok())
        return r.err == ENOENT
                   ? failed(errkind::refused, "has no backup " + bak + " to restore")
                   : failed(errkind::io, "cannot open the backup " + bak + ": " + errtext(r.err));
    b.h = int(r.value);
    if (!files::identify(b.h, bid).ok() || !bid.regular)
        return failed(errkind::refused, "the backup " + bak + " is not a 1.0 catalog");
    r = files::openread(dir, leaf);
    if (!r.ok())
        return failed(errkind::io, "cannot open: " + errtext(r.err));
    q.h = int(r.value);
    if (!files::identify(q.h, qid).ok() || !qid.regular)
        return failed(errkind::refused, "is not a regular file");
    if (qid == bid)
        return failed(errkind::refused,
                      "is the same file as its backup " + bak + ": there is no conversion to undo");
    for (int h : {q.h, b.h}) {
        terror err;
        if (!lockcatalog(h, err))
            return failed(err.kind, err.why);
    }
    files::fileid now;
    if (!files::identify(dir, leaf, now).ok() || !(now == qid) ||
        !files::identify(dir, bakleaf, now).ok() || !(now == bid))
        return failed(errkind::refused, "changed while it was opened; try again");
    const catalog::kind qk = catalog::probe(q.h);
    if (qk == catalog::kind::catalog10)
        return finishinterrupted();
    // Only a conversion is ever undone, --force or not: a 1.0 catalog with
    // an older backup beside it is the cataloguing application's own habit.
    if (qk != catalog::kind::catalog12)
        return failed(errkind::refused, "is not a 1.2 catalog: there is no conversion to undo");
    if (catalog::probe(b.h) != catalog::kind::catalog10)
        return failed(errkind::refused, "the backup " + bak + " is not a 1.0 catalog");
    terror err;
    if (!tidy(dir, copyleaf, restorename(name), qid, err))
        return failed(err.kind, err.why);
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
            return failed(errkind::refused, changed);
        if (files::result r = files::remove(dir, bakleaf); !r.ok())
            return failed(errkind::io,
                          "cannot remove the converted catalog " + bak + ": " + errtext(r.err));
        ui.warning(name, "finished a restore that had been interrupted");
        return finish("restored");
    }
    if (leftoverconversion(dir, copyleaf, q.h, qid)) {
        if (ownfile(bid, qid) && samebytes(b.h, q.h))
            if (files::result r = files::remove(dir, bakleaf); !r.ok())
                return failed(errkind::io,
                              "cannot remove the backup " + bak + ": " + errtext(r.err));
        if (files::result r = files::remove(dir, copyleaf); !r.ok())
            return failed(errkind::io, "cannot remove the converted catalog " + restorename(name) +
                                           ": " + errtext(r.err));
        ui.warning(name, "finished a restore that had been interrupted");
        return finish("restored");
    }
    return failed(errkind::refused, "is not a 1.2 catalog: there is no conversion to undo");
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
                   "cannot check it against its backup " + bak + ": " + p.text() +
                       (p.kind == errkind::io ? ""
                                              : "; a catalog converted with --salvage is restored "
                                                "with --force"));
        return false;
    }
    if (!d.same) {
        o = failed(errkind::refused, "is no longer the conversion of its backup " + bak +
                                         " (the first difference is at offset " +
                                         std::to_string(d.offset) + ", " + d.what +
                                         "); restore with --force to lose what was changed since");
        return false;
    }
    return true;
}

// Not saved in place by another program since it was checked.
bool trestore::unchanged() {
    files::fileid now;
    return files::identify(q.h, now).ok() && now.size == qid.size && now.mtimens == qid.mtimens;
}

outcome trestore::finish(const char* done) {
    const files::result r = files::syncdir(dir);
    if (!r.ok()) {
        ui.unflushed(name, unflushedwhy(done, r.err, "it is"));
        return outcome::unflushed;
    }
    return outcome::converted;
}

// What a swap that did not go through says.
outcome trestore::swapped(swap s, const files::result& r, const std::string& from) {
    switch (s) {
    case swap::changed:
        return failed(errkind::refused, changed);
    case swap::stuck:
        return failed(errkind::refused, stuckwhy(from, r.err));
    default:
        break;
    }
    return failed(errkind::io, "cannot restore the backup: " + errtext(r.err));
}

// The backup itself takes the name back, exchanged with the 1.2 catalog,
// which is then removed.
outcome trestore::byexchange() {
    outcome o;
    if (!isconversionof(b.h, o))
        return o;
    if (!unchanged())
        return failed(errkind::refused, changed);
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
            ui.warning(name, "the converted catalog, now named " + bak +
                                 ", could not be removed: " + errtext(r.err));
        return finish("restored");
    }
    if (s == swap::gone)
        return finish("restored");
    return swapped(s, r, bak);
}

// A copy of the backup's bytes, made from the file that was checked and
// given the 1.2 catalog's owner, group and mode, takes the name; the 1.2
// catalog is then removed, and the backup too when it is the catalog's own.
outcome trestore::bycopy(bool own) {
    files::result r = files::createnew(dir, copyleaf, 0600);
    if (!r.ok())
        return failed(errkind::io, "cannot copy the backup: " + errtext(r.err));
    copy = copyleaf;
    handle c(int(r.value));
    r = files::copydata(b.h, c.h);
    if (r.ok() && uint64_t(r.value) != bid.size)
        r.err = EIO; // cut short while it was copied
    if (!r.ok())
        return failed(errkind::io, "cannot copy the backup: " + errtext(r.err));
    // The bytes that will be NAME.QX are the ones checked.
    outcome o;
    if (!isconversionof(c.h, o))
        return o;
    copymeta(q.h, qid, c.h, name, ui, "the restored file's");
    files::fileid cid;
    r = files::sync(c.h);
    if (r.ok())
        r = files::identify(c.h, cid);
    if (r.ok())
        r = c.reset();
    if (!r.ok())
        return failed(errkind::io, "cannot copy the backup: " + errtext(r.err));
    if (!unchanged())
        return failed(errkind::refused, changed);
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
                ui.warning(name, "the backup " + bak + " could not be removed: " + errtext(rr.err));
    } else {
        ui.warning(name, "the backup " + bak +
                             " is not this catalog's own file: its bytes were restored into a "
                             "file of the catalog's owner and mode, and it was left as it is");
    }
    if (s == swap::done) {
        if (files::identify(dir, copyleaf, now).ok() && now == qid)
            if (files::result rr = files::remove(dir, copyleaf); !rr.ok())
                ui.warning(name, "the converted catalog, now named " + restorename(name) +
                                     ", could not be removed: " + errtext(rr.err));
    }
    copy.clear();
    return finish("restored");
}

} // namespace

outcome restore(const tplace& at, bool force, tjobui& ui) {
    try {
        return trestore(at, force, ui).run();
    } catch (...) {
        ui.failed(at.path, thrown("cannot restore: "));
    }
    return outcome::failed;
}

outcome restore(const std::string& name, bool force, tjobui& ui) {
    handle dir;
    tplace at;
    if (!openplace(name, dir, at, ui))
        return outcome::failed;
    return restore(at, force, ui);
}

} // namespace convert
