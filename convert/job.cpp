#include "convert/job.h"

#include "catalog/format.h"
#include "convert/check.h"
#include "convert/walk.h"
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <sys/stat.h>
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

// A hidden name in dir for a file of the job, by the inode it belongs to.
static std::string hiddenname(const std::string& dir, const char* kind, unsigned long long ino) {
    char buf[48];
    std::snprintf(buf, sizeof buf, ".%s-%llx.tmp", kind, ino);
    return joinpath(dir, buf);
}

std::string backupof(const std::string& name) {
    return joinpath(files::dirof(name), bakname(files::baseof(name)));
}

std::string tempname(const std::string& dir, unsigned long long ino) {
    return hiddenname(dir, "qx12", ino);
}

std::string copyname(const std::string& dir, unsigned long long ino) {
    return hiddenname(dir, "qx10", ino);
}

namespace {

constexpr char changed[] = "changed while it was being converted; try again";

// How a file took a name (see swapin).
enum class swap {
    done,     // exchanged: the file that had the name is now under `from`
    replaced, // renamed over the name (no exchange here): `from` is gone
    gone,     // exchanged, but the name the old file got was taken away meanwhile
    changed,  // another file had the name: swapped back, or never renamed
    stuck,    // another file had the name and could not be swapped back: it is under `from`
    failed,   // r says why
};

// What swap::stuck says: another program's save, left under `left`.
std::string stuckwhy(const std::string& left, int err) {
    return std::string(changed) + "; the newer catalog was left as " + left + " (" + errtext(err) +
           ")";
}

// The file at `from` takes `name`, but only from the file `was`: the two
// names are exchanged and the file swapped out is checked; another file (a
// save by another program meanwhile) is swapped back, and wins. Where names
// cannot be exchanged: a look just before the rename, so that only a save in
// the moment between the two calls can slip in.
swap swapin(const std::string& from, const std::string& name, const files::fileid& was,
            files::result& r) {
    r = files::exchange(from, name);
    if (r.ok()) {
        files::fileid out;
        const files::result w = files::identify(from, out);
        if (!w.ok() && w.err == ENOENT)
            return swap::gone;
        if (w.ok() && out == was)
            return swap::done;
        r = files::exchange(from, name);
        return r.ok() ? swap::changed : swap::stuck;
    }
    if (!files::noexchange(r.err))
        return swap::failed;
    files::fileid now;
    if (!files::identify(name, now).ok() || !(now == was))
        return swap::changed;
    r = files::replace(from, name);
    return r.ok() ? swap::replaced : swap::failed;
}

// Opens a catalog for conversion: a regular file, not a symbolic link, in
// format 1.0. On failure `err` says what it is instead, and `is12` whether
// it is a 1.2 catalog.
bool opencatalog(const std::string& name, handle& f, files::fileid& id, terror& err,
                 bool* is12 = nullptr) {
    files::result r = files::openread(name);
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

bool samebytes(const std::string& name, int b) {
    files::result r = files::openread(name);
    if (!r.ok())
        return false;
    handle a(int(r.value));
    return samebytes(a.h, b);
}

// Clears the place of a temporary file left by an interrupted conversion.
// Only a regular file that this user or the catalog's owner made is taken
// away; anything else there stops the job.
bool tidy(const std::string& path, const files::fileid& cat, terror& err) {
    files::fileid t;
    files::result r = files::identify(path, t);
    if (!r.ok() && r.err == ENOENT)
        return true;
    if (!r.ok()) {
        err = {errkind::io, "cannot look at " + path + ": " + errtext(r.err)};
        return false;
    }
    if (!t.regular || (t.uid != ::geteuid() && t.uid != cat.uid)) {
        err = {errkind::refused,
               path +
                   " is in the way and was not made by this program; move it away and try again"};
        return false;
    }
    r = files::remove(path);
    if (!r.ok()) {
        err = {errkind::io, "cannot remove the leftover " + path + ": " + errtext(r.err)};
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
            files::chown(to, unsigned(-1), id.gid);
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
// at any step can take it away again.
class tinplace {
  public:
    tinplace(const std::string& n, tjobui& u, catalog::tblockstore& s, tsalvage* sv)
        : name(n), dir(files::dirof(n)), bak(backupof(n)), ui(u), store(s), salvage(sv) {}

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

  private:
    bool makebackup(terror& err, bool& cancelled);
    bool copybackup(terror& err);
    bool putinplace(terror& err);
    void tidyafter12();
    std::string undo();

    const std::string name, dir, bak;
    tjobui& ui;
    catalog::tblockstore& store;
    tsalvage* salvage;

    handle old, out;
    files::fileid id;     // the catalog
    files::fileid bakid;  // the backup
    files::fileid newid;  // the new catalog
    bool bakmade = false; // the job gave the backup its name
    std::string copy;     // a backup copy under its temporary name
    std::string tmp;      // the new catalog under its temporary name
};

outcome tinplace::run() {
    terror err;
    bool is12 = false;
    if (!opencatalog(name, old, id, err, &is12)) {
        if (is12)
            tidyafter12();
        return fail(err);
    }
    if (!lockcatalog(old.h, err))
        return fail(err);
    // The name may have been given to another file while it was opened.
    files::fileid now;
    if (!files::identify(name, now).ok() || !(now == id))
        return fail(errkind::refused, "changed while it was opened; try again");

    bool cancelled = false;
    if (!makebackup(err, cancelled))
        return cancelled ? outcome::cancelled : fail(err);
    files::result r = files::syncdir(dir);
    if (!r.ok())
        return fail(errkind::io, "cannot flush the folder to disk: " + errtext(r.err));

    const std::string t = tempname(dir, bakid.ino);
    if (!tidy(t, id, err))
        return fail(err);
    r = files::createnew(t, 0600);
    if (!r.ok())
        return fail(errkind::io, "cannot create the new file: " + errtext(r.err));
    out.h = int(r.value);
    tmp = t;
    files::identify(out.h, newid);
    if (terror e = writecatalog(store, old.h, id.size, out.h, ui, salvage))
        return fail(e);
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
    old.reset();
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
        files::result r = files::link(name, bak);
        if (r.ok()) {
            bakid = id;
            bakmade = true;
            return true;
        }
        if (files::nolinks(r.err)) {
            files::fileid b;
            r = files::identify(bak, b);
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
        if (files::identify(bak, b).ok() && b == id) {
            // A second name of this very file, left by an interrupted
            // conversion: removing it loses nothing.
            if (files::remove(bak).ok())
                continue;
        }
        if (b.regular && samebytes(bak, old.h)) {
            // Already a copy of the old bytes (left by an interrupted
            // conversion without hard links, say): it is the backup.
            bakid = b;
            return true;
        }
        if (!ui.replacebackup(bak)) {
            cancelled = true;
            return false;
        }
        r = files::remove(bak);
        if (!r.ok()) {
            err = {errkind::io, "cannot delete the old backup " + bak + ": " + errtext(r.err)};
            return false;
        }
    }
}

// Without hard links: the backup is a copy, flushed under a temporary name
// before it takes the backup name, so that NAME.QX is never missing.
bool tinplace::copybackup(terror& err) {
    const std::string c = copyname(dir, id.ino);
    if (!tidy(c, id, err))
        return false;
    files::result r = files::createnew(c, 0600);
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
        r = files::rename(c, bak);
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
    switch (swapin(tmp, name, id, r)) {
    case swap::done: {
        // The old file's extra name goes; the backup keeps it. Should this
        // fail, the next conversion of the folder tidies it.
        const std::string oldname = tmp;
        tmp.clear();
        if (files::result rr = files::remove(oldname); !rr.ok())
            ui.warning(name, "the old file's temporary name " + oldname +
                                 " could not be removed (" + errtext(rr.err) +
                                 "); the next conversion of " + files::baseof(name) +
                                 " takes it away");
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
        err = {errkind::refused, stuckwhy(tmp, r.err)};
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
    if (!files::identify(bak, b).ok() || !b.regular)
        return;
    const std::string left = tempname(dir, b.ino);
    if (!files::identify(left, t).ok() || !t.regular || (t.uid != ::geteuid() && t.uid != b.uid))
        return;
    files::result r = files::openread(bak);
    if (!r.ok())
        return;
    handle f(int(r.value));
    // A conversion still running holds the old file locked: what looks left
    // over may be its old file, swapped out a moment ago. Not ours to take.
    r = files::openread(left);
    if (!r.ok())
        return;
    handle l(int(r.value));
    if (!files::lock(l.h).ok())
        return;
    files::fileid lid;
    if (!files::identify(l.h, lid).ok() || !(lid == t))
        return;
    if (t == b || samebytes(left, f.h))
        files::remove(left);
}

// Takes away what the job made; says what could not be taken away.
std::string tinplace::undo() {
    std::string left;
    auto said = [&](const std::string& what, files::result r) {
        if (!r.ok())
            left += (left.empty() ? "" : "; ") + what + " (" + errtext(r.err) + ")";
    };
    out.reset();
    if (!tmp.empty())
        said("the temporary file " + tmp + " could not be removed", files::remove(tmp));
    tmp.clear();
    if (!copy.empty())
        said("the temporary file " + copy + " could not be removed", files::remove(copy));
    copy.clear();
    if (bakmade) {
        // Not while the new catalog has the name after all (the old file's
        // extra name gone, the exchange not undone): the backup is then the
        // only copy of the old bytes.
        files::fileid b, now;
        const bool inplace = newid.ino != 0 && files::identify(name, now).ok() && now == newid;
        if (files::identify(bak, b).ok() && b == bakid) {
            if (!inplace)
                said("the backup name " + bak + " could not be removed", files::remove(bak));
            else
                left += std::string(left.empty() ? "" : "; ") + "the backup " + bak +
                        " was kept: it holds the only copy of the old catalog";
        }
    }
    bakmade = false;
    return left;
}

} // namespace

namespace {

// The store of one conversion; none when there is no memory for it.
std::unique_ptr<catalog::tblockstore> newstore(const std::string& name, tjobui& ui,
                                               const tsettings& settings) {
    try {
        return std::make_unique<catalog::tblockstore>(settings.mapped);
    } catch (const std::exception&) {
        ui.failed(name, {errkind::resource, "not enough memory"});
        return nullptr;
    }
}

} // namespace

outcome convertinplace(const std::string& name, tjobui& ui, tsalvage* salvage,
                       const tsettings& settings) {
    const std::unique_ptr<catalog::tblockstore> owned = newstore(name, ui, settings);
    if (!owned)
        return outcome::failed;
    catalog::tblockstore& store = *owned;
    tinplace job(name, ui, store, salvage);
    try {
        return job.run();
    } catch (const std::bad_alloc&) {
        store.finish();
        return job.fail(errkind::resource, "not enough memory");
    } catch (const std::exception& e) {
        store.finish();
        return job.fail(errkind::resource, std::string("cannot convert: ") + e.what());
    }
}

namespace {

outcome convertout(const std::string& name, const std::string& outname, tjobui& ui,
                   catalog::tblockstore& store, std::string& tmp, tsalvage* salvage) {
    auto failed = [&](const std::string& who, const terror& err) {
        ui.failed(who, err);
        return outcome::failed;
    };
    handle src;
    files::fileid id;
    terror err;
    if (!opencatalog(name, src, id, err))
        return failed(name, err);
    files::fileid o;
    if (files::identify(outname, o).ok())
        return failed(outname, {errkind::refused, "already exists"});

    // The new file has the catalog's permission bits less the umask, as a
    // copy made with cp has. Unnamed until it is whole, so that a kill
    // leaves nothing behind; named where the file system has no such files.
    const std::string dir = files::dirof(outname);
    const unsigned mode = id.mode & 0777;
    handle out;
    files::result r = files::createunnamed(dir, mode);
    const bool unnamed = r.ok();
    if (!unnamed && r.err == EOPNOTSUPP) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "-%ld", long(::getpid()));
        tmp = tempname(dir, id.ino) + suffix;
        r = files::createnew(tmp, mode);
        if (!r.ok())
            tmp.clear();
    }
    if (!r.ok())
        return failed(outname, {errkind::io, "cannot create: " + errtext(r.err)});
    out.h = int(r.value);
    if (terror e = writecatalog(store, src.h, id.size, out.h, ui, salvage))
        return failed(name, e);
    r = files::sync(out.h);
    if (!r.ok())
        return failed(name, {errkind::io, "cannot write the new catalog: " + errtext(r.err)});
    r = unnamed ? files::linkunnamed(out.h, outname) : files::rename(tmp, outname);
    if (!r.ok())
        return failed(outname, r.err == EEXIST
                                   ? terror(errkind::refused, "already exists")
                                   : terror(errkind::io, "cannot create: " + errtext(r.err)));
    tmp.clear();
    r = out.reset();
    if (r.ok())
        r = files::syncdir(dir);
    if (!r.ok()) {
        ui.unflushed(outname, unflushedwhy("written", r.err, "it is"));
        return outcome::unflushed;
    }
    return outcome::converted;
}

} // namespace

outcome convertto(const std::string& name, const std::string& outname, tjobui& ui,
                  tsalvage* salvage, const tsettings& settings) {
    const std::unique_ptr<catalog::tblockstore> owned = newstore(name, ui, settings);
    if (!owned)
        return outcome::failed;
    catalog::tblockstore& store = *owned;
    std::string tmp;
    outcome o;
    try {
        o = convertout(name, outname, ui, store, tmp, salvage);
    } catch (const std::bad_alloc&) {
        store.finish();
        ui.failed(name, {errkind::resource, "not enough memory"});
        o = outcome::failed;
    } catch (const std::exception& e) {
        store.finish();
        ui.failed(name, {errkind::resource, std::string("cannot convert: ") + e.what()});
        o = outcome::failed;
    }
    if (o == outcome::failed && !tmp.empty())
        files::remove(tmp);
    return o;
}

tplan plan(const std::string& name, bool replacebackup, bool salvage) {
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
    if (!opencatalog(name, f, id, err))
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
    const std::string dir = files::dirof(name), bak = backupof(name);
    files::fileid b;
    if (files::identify(bak, b).ok() && !(b == id) && !(b.regular && samebytes(bak, f.h)) &&
        !replacebackup) {
        p.what = action::skip;
        p.why = bakexists;
        return p;
    }
    if (::access(dir.c_str(), W_OK) != 0)
        return failed({errkind::io, "cannot make the backup " + bak + ": " + errtext(errno)});
    return p;
}

namespace {

outcome restoreit(const std::string& name, bool force, tjobui& ui) {
    auto failed = [&](errkind kind, const std::string& why) {
        ui.failed(name, {kind, why});
        return outcome::failed;
    };
    const std::string dir = files::dirof(name);
    const std::string bak = backupof(name);
    handle b, q;
    files::fileid bid, qid;
    files::result r = files::openread(bak);
    if (!r.ok())
        return r.err == ENOENT
                   ? failed(errkind::refused, "has no backup " + bak + " to restore")
                   : failed(errkind::io, "cannot open the backup " + bak + ": " + errtext(r.err));
    b.h = int(r.value);
    if (!files::identify(b.h, bid).ok() || !bid.regular ||
        catalog::probe(b.h) != catalog::kind::catalog10)
        return failed(errkind::refused, "the backup " + bak + " is not a 1.0 catalog");
    r = files::openread(name);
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
    if (!files::identify(name, now).ok() || !(now == qid) || !files::identify(bak, now).ok() ||
        !(now == bid))
        return failed(errkind::refused, "changed while it was opened; try again");
    if (!force) {
        tdifference d;
        terror p;
        if (!compare(q.h, b.h, d, p))
            return failed(p.kind == errkind::io ? errkind::io : errkind::refused,
                          "cannot check it against its backup " + bak + ": " + p.text() +
                              (p.kind == errkind::io
                                   ? ""
                                   : "; a catalog converted with --salvage is restored with "
                                     "--force"));
        if (!d.same)
            return failed(errkind::refused,
                          "is no longer the conversion of its backup " + bak +
                              " (the first difference is at offset " + std::to_string(d.offset) +
                              ", " + d.what +
                              "); restore with --force to lose what was changed since");
    }
    // Saved in place by another program since it was checked?
    if (!files::identify(q.h, now).ok() || now.size != qid.size || now.mtimens != qid.mtimens)
        return failed(errkind::refused, changed);
    switch (swapin(bak, name, qid, r)) {
    case swap::done:
        r = files::remove(bak); // the 1.2 catalog, swapped out
        if (!r.ok())
            ui.warning(name, "the converted catalog, now named " + bak +
                                 ", could not be removed: " + errtext(r.err));
        break;
    case swap::gone:
    case swap::replaced:
        break;
    case swap::changed:
        return failed(errkind::refused, changed);
    case swap::stuck:
        return failed(errkind::refused, stuckwhy(bak, r.err));
    case swap::failed:
        return failed(errkind::io, "cannot restore the backup: " + errtext(r.err));
    }
    r = files::syncdir(dir);
    if (!r.ok()) {
        ui.unflushed(name, unflushedwhy("restored", r.err, "it is"));
        return outcome::unflushed;
    }
    return outcome::converted;
}

} // namespace

outcome restore(const std::string& name, bool force, tjobui& ui) {
    try {
        return restoreit(name, force, ui);
    } catch (const std::bad_alloc&) {
        ui.failed(name, {errkind::resource, "not enough memory"});
    } catch (const std::exception& e) {
        ui.failed(name, {errkind::resource, std::string("cannot restore: ") + e.what()});
    }
    return outcome::failed;
}

} // namespace convert
