#include "convert/job.h"

#include "catalog/format.h"
#include "convert/walk.h"
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace convert {

using files::errtext;

std::string bakname(const std::string& name) {
    std::string b = name;
    if (b.size() < 2)
        return b + ".BAK";
    const bool lower1 = b[b.size() - 2] >= 'a' && b[b.size() - 2] <= 'z';
    const bool lower2 = b[b.size() - 1] >= 'a' && b[b.size() - 1] <= 'z';
    b.resize(b.size() - 2);
    b += lower1 ? 'b' : 'B';
    b += lower2 ? "ak" : "AK";
    return b;
}

static std::string joinpath(const std::string& dir, const std::string& name) {
    return dir == "." ? name : (dir == "/" ? "/" + name : dir + "/" + name);
}

std::string tempname(const std::string& dir, unsigned long long ino) {
    char buf[48];
    std::snprintf(buf, sizeof buf, ".qx12-%llx.tmp", ino);
    return joinpath(dir, buf);
}

namespace {

// An open file that closes itself.
struct handle {
    int h = -1;
    handle() = default;
    explicit handle(int v) : h(v) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() { reset(); }
    files::result reset() {
        files::result r;
        if (h >= 0)
            r = files::close(h);
        h = -1;
        return r;
    }
};

// Opens a catalog for conversion: a regular file, not a symbolic link, in
// format 1.0. On failure `why` says what it is instead.
bool opencatalog(const std::string& name, handle& f, files::fileid& id, uint64_t& size,
                 std::string& why) {
    files::result r = files::openread(name);
    if (!r.ok()) {
        if (r.err == ELOOP)
            why = "is a symbolic link; convert the file it points to";
        else
            why = "cannot open: " + errtext(r.err);
        return false;
    }
    f.h = int(r.value);
    if (!files::identify(f.h, id).ok() || !id.regular) {
        why = "is not a regular file";
        return false;
    }
    r = files::filesize(f.h);
    if (!r.ok()) {
        why = "cannot read: " + errtext(r.err);
        return false;
    }
    size = uint64_t(r.value);
    int err = 0;
    switch (catalog::probe(f.h, &err)) {
    case catalog::kind::catalog10:
        return true;
    case catalog::kind::catalog12:
        why = "is already a 1.2 catalog";
        return false;
    case catalog::kind::unreadable:
        why = "cannot read: " + errtext(err);
        return false;
    case catalog::kind::other:
        break;
    }
    why = "is not a 1.0 catalog";
    return false;
}

// Makes the temporary file, tidying a leftover of an interrupted conversion.
bool maketemp(const std::string& tmp, handle& f, std::string& why, bool tidy) {
    files::result r = files::createnew(tmp);
    if (!r.ok() && r.err == EEXIST && tidy) {
        files::remove(tmp);
        r = files::createnew(tmp);
    }
    if (!r.ok()) {
        why = "cannot create the new file: " + errtext(r.err);
        return false;
    }
    f.h = int(r.value);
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

} // namespace

bool writecatalog(catalog::tblockstore& store, int oldh, uint64_t oldsize, int newh, tjobui& ui,
                  std::string& why) {
    using namespace catalog;
    store.firstfree = header12size;
    uint32_t first = 0;
    uint32_t nolines = 0;

    uint8_t head[header12size];
    header12{header12size, 0, 0}.store(head);
    files::result r = files::writeat(newh, head, sizeof head, 0);
    if (!r.ok()) {
        why = "cannot write the new catalog: " + errtext(r.err);
        return false;
    }

    uint8_t oldhead[header10size];
    r = files::readat(oldh, oldhead, sizeof oldhead, 0);
    if (!r.ok()) {
        why = "cannot read the catalog: " + errtext(r.err);
        return false;
    }
    if (r.value != int64_t(sizeof oldhead)) {
        why = "damaged catalog: the header is cut short (" + std::to_string(r.value) + " bytes)";
        return false;
    }
    if (!is10(oldhead)) {
        why = "is not a 1.0 catalog";
        return false;
    }
    const header10 h10 = header10::load(oldhead);
    nolines = h10.nolines;

    progress note(ui);
    note.show();
    store.begin(oldh, oldsize, newh, h10.first);
    // However the walk ends, the store's helper thread is done with the file
    // before it is closed.
    struct settle {
        catalog::tblockstore& s;
        ~settle() { s.stopsync(); }
    } settled{store};
    std::string walkwhy;
    if (!walk(store, h10.first, oldsize, first, walkwhy)) {
        why = store.damaged() || store.error().empty() ? "damaged catalog: " + walkwhy : walkwhy;
        return false;
    }
    if (!store.flush()) {
        why = store.error();
        return false;
    }
    note.close();

    header12{store.firstfree, first, nolines}.store(head);
    r = files::writeat(newh, head + 16, 12, 16);
    if (r.ok())
        r = files::sync(newh);
    if (!r.ok()) {
        why = "cannot write the new catalog: " + errtext(r.err);
        return false;
    }
    return true;
}

outcome convertinplace(const std::string& name, tjobui& ui, catalog::tblockstore& store) {
    store.firstfree = catalog::header12size;
    const std::string dir = files::dirof(name);
    const std::string bak = joinpath(dir, bakname(files::baseof(name)));
    auto failed = [&](const std::string& why) {
        ui.failed(name, why);
        return outcome::failed;
    };

    handle old;
    files::fileid id;
    uint64_t oldsize = 0;
    std::string why;
    if (!opencatalog(name, old, id, oldsize, why))
        return failed(why);
    files::result r = files::lock(old.h);
    if (!r.ok())
        return failed(r.err == EWOULDBLOCK ? "is being converted by another program"
                                           : "cannot lock: " + errtext(r.err));
    // The name may have been given to another file while it was opened.
    files::fileid now;
    if (!files::identify(name, now).ok() || !(now == id))
        return failed("changed while it was opened; try again");

    // The backup: a second name of the old file.
    bool linked = false;
    for (;;) {
        r = files::link(name, bak);
        if (r.ok()) {
            linked = true;
            break;
        }
        if (files::nolinks(r.err)) {
            r = files::rename(name, bak);
            if (r.ok())
                break;
        }
        if (r.err != EEXIST)
            return failed("cannot make the backup " + bak + ": " + errtext(r.err));
        files::fileid b;
        if (files::identify(bak, b).ok() && b == id) {
            // A second name of this very file, left by an interrupted
            // conversion: removing it loses nothing.
            if (files::remove(bak).ok())
                continue;
        }
        if (!ui.replacebackup(bak))
            return outcome::cancelled;
        r = files::remove(bak);
        if (!r.ok())
            return failed("cannot delete the old backup " + bak + ": " + errtext(r.err));
    }

    const std::string tmp = tempname(dir, id.ino);
    bool tmpmade = false;
    auto undo = [&]() {
        if (tmpmade)
            files::remove(tmp);
        if (linked) {
            files::fileid b;
            if (files::identify(bak, b).ok() && b == id)
                files::remove(bak);
        } else {
            files::rename(bak, name);
        }
    };

    // The backup is the file to read; make sure it is still the one checked.
    handle src;
    files::fileid bid;
    uint64_t srcsize = 0;
    if (!opencatalog(bak, src, bid, srcsize, why) || !(bid == id)) {
        if (why.empty())
            why = "changed while it was being converted; try again";
        undo();
        return failed(why);
    }

    handle out;
    if (!maketemp(tmp, out, why, true)) {
        undo();
        return failed(why);
    }
    tmpmade = true;
    if (!writecatalog(store, src.h, srcsize, out.h, ui, why)) {
        out.reset();
        undo();
        return failed(why);
    }
    r = out.reset();
    if (r.ok())
        r = linked ? files::replace(tmp, name) : files::rename(tmp, name);
    if (!r.ok()) {
        undo();
        return failed("cannot write the new catalog: " + errtext(r.err));
    }
    tmpmade = false;
    src.reset();
    files::syncdir(dir);
    return outcome::converted;
}

outcome convertto(const std::string& name, const std::string& outname, tjobui& ui,
                  catalog::tblockstore& store) {
    store.firstfree = catalog::header12size;
    auto failed = [&](const std::string& why) {
        ui.failed(name, why);
        return outcome::failed;
    };
    handle src;
    files::fileid id;
    uint64_t size = 0;
    std::string why;
    if (!opencatalog(name, src, id, size, why))
        return failed(why);
    files::fileid o;
    if (files::identify(outname, o).ok())
        return failed(outname + " already exists");

    const std::string dir = files::dirof(outname);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "-%ld", long(::getpid()));
    const std::string tmp = tempname(dir, id.ino) + suffix;
    handle out;
    if (!maketemp(tmp, out, why, false))
        return failed(why);
    bool ok = writecatalog(store, src.h, size, out.h, ui, why);
    files::result r = out.reset();
    if (ok && !r.ok()) {
        ok = false;
        why = "cannot write the new catalog: " + errtext(r.err);
    }
    if (ok) {
        r = files::rename(tmp, outname);
        if (!r.ok()) {
            ok = false;
            why = r.err == EEXIST ? outname + " already exists"
                                  : "cannot write " + outname + ": " + errtext(r.err);
        }
    }
    if (!ok) {
        files::remove(tmp);
        return failed(why);
    }
    files::syncdir(dir);
    return outcome::converted;
}

} // namespace convert
