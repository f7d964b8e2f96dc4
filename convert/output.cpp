// The conversion to a new file: the 1.2 catalog of NAME.QX as OUT, NAME.QX
// left alone.
#include "convert/job.h"

#include "catalog/blockstore.h"
#include "convert/replace.h"
#include "platform/files.h"
#include "platform/text/i18n.h"

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

namespace convert {

namespace {

// files::sync(h) on a thread of its own, where one can be had: the caller
// goes on and takes its result.
class tsyncing {
  public:
    explicit tsyncing(int h) : file(h) {
        try {
            worker = std::thread([this] { done = files::sync(file); });
        } catch (const std::system_error&) {
            done = files::sync(file);
        }
    }
    ~tsyncing() {
        if (worker.joinable())
            worker.join();
    }
    files::result result() {
        if (worker.joinable())
            worker.join();
        return done;
    }

  private:
    int file;
    files::result done;
    std::thread worker;
};

// The conversion to a new file `outpath`, written in the folder odir.
class tconvertout {
  public:
    tconvertout(const tplace& s, const std::string& o, tjobui& u, catalog::tblockstore& st,
                tsalvage* sv, const tsettings& se)
        : src(s), outpath(o), outleaf(files::baseof(o)), ui(u), store(st), salvage(sv),
          settings(se) {}
    ~tconvertout() {
        (void)out.reset(); // only on the way out of a failure: the file goes next
        if (!tmp.empty())
            (void)files::remove(odir.h, tmp);
    }
    outcome run();

  private:
    // A stop met on the way (a checksum that looks at the flag, say) is
    // the stop, and nothing is said.
    outcome failed(const std::string& who, const terror& err) {
        if (err.kind == errkind::stopped)
            return outcome::cancelled;
        ui.failed(who, err);
        return outcome::failed;
    }
    terror tidyout(const std::string& leaf);

    const tplace& src;
    const std::string outpath, outleaf;
    tjobui& ui;
    catalog::tblockstore& store;
    tsalvage* salvage;
    const tsettings& settings;
    handle odir, out;
    std::string tmp; // the new file's hidden name in odir, where it has one
};

// A file at the hidden name of a conversion to this very `out` is a leftover
// of an earlier run that was killed, when it is this user's regular file
// with one name that nobody is writing (the run writing it holds it
// locked); it is taken away. Anything else there stops the job.
terror tconvertout::tidyout(const std::string& leaf) {
    const std::string shown = hiddenpath(hidden::newout, outpath);
    files::result r = files::openread(odir.h, leaf);
    if (!r.ok() && r.err == ENOENT)
        return {};
    files::fileid t, now;
    handle f;
    if (r.ok()) {
        f.h = int(r.value);
        r = files::identify(f.h, t);
    }
    if (!r.ok() || !t.regular || t.uid != files::userid() || t.nlink != 1)
        return {errkind::refused,
                i18n::fmt(_("%1 is in the way and was not made by this program; move it away "
                            "and try again"),
                          shown)};
    if (!files::lock(f.h).ok())
        return {errkind::refused, _("is being written by another conversion")};
    if (!files::identify(odir.h, leaf, now).ok() || !(now == t))
        return {}; // gone meanwhile: nothing to tidy
    r = files::remove(odir.h, leaf);
    if (!r.ok())
        return {errkind::io,
                i18n::fmt(_("cannot remove the leftover %1: %2"), shown, errtext(r.err))};
    return {};
}

outcome tconvertout::run() {
    handle in;
    files::fileid id;
    if (terror e = opencatalog(src, in, id))
        return failed(src.path, e);
    // What the catalog is as it is read: the new file is the conversion of
    // that, or of nothing.
    // (Its checksum taken while the walk reads it.)
    tfingerprint was;
    tfingerprinter taking;
    if (terror e = taking.start(in.h, was, settings.stop))
        return failed(src.path, e);
    files::result r = files::opendir(files::dirof(outpath));
    if (!r.ok())
        return failed(outpath,
                      {errkind::io, i18n::fmt(_("cannot open its folder: %1"), errtext(r.err))});
    odir.h = int(r.value);
    files::fileid o;
    if (files::identify(odir.h, outleaf, o).ok())
        return failed(outpath, {errkind::refused, _("already exists")});

    // The new file has the catalog's permission bits less the umask, as a
    // copy made with cp has. Unnamed until it is whole, so that a kill
    // leaves nothing behind; where the file system has no such files, under
    // a hidden name of its own, locked while it is written.
    const unsigned mode = id.mode & 0777;
    r = files::createunnamed(odir.h, mode);
    const bool unnamed = r.ok();
    if (!unnamed && r.err == EOPNOTSUPP) {
        const std::string t = hiddenname(hidden::newout, outleaf);
        if (terror e = tidyout(t))
            return failed(outpath, e);
        r = files::createnew(odir.h, t, mode);
        if (r.ok()) {
            tmp = t;
            out.h = int(r.value);
            r = files::lock(out.h);
        }
    }
    if (!r.ok())
        return failed(outpath, {errkind::io, i18n::fmt(_("cannot create: %1"), errtext(r.err))});
    if (unnamed)
        out.h = int(r.value);
    terror written = writecatalog(store, in.h, id.size, out.h, ui, salvage, &taking.gate());
    if (!written)
        written = taking.finish();
    if (written)
        return failed(src.path, written);
    // The new file goes to disk while the catalog is looked at again.
    tsyncing flushing(out.h);
    const terror digested = digest(ui, settings, in.h, id.size, out.h);
    bool same = false;
    const terror check = digested ? terror() : unchangedsince(in.h, was, same);
    r = flushing.result();
    if (!r.ok())
        return failed(src.path, {errkind::io,
                                 i18n::fmt(_("cannot write the new catalog: %1"), errtext(r.err))});
    if (digested)
        return failed(src.path, digested);
    if (settings.stop && settings.stop->load(std::memory_order_relaxed))
        return outcome::cancelled;
    if (check)
        return failed(src.path, check);
    if (!same)
        return failed(src.path, {errkind::refused, _(savedmeanwhile)});
    r = unnamed ? files::linkunnamed(out.h, odir.h, outleaf) : files::rename(odir.h, tmp, outleaf);
    if (!r.ok())
        return failed(outpath,
                      r.err == EEXIST
                          ? terror(errkind::refused, _("already exists"))
                          : terror(errkind::io, i18n::fmt(_("cannot create: %1"), errtext(r.err))));
    tmp.clear();
    r = out.reset();
    if (r.ok())
        r = files::syncdir(odir.h);
    if (!r.ok()) {
        ui.unflushed(
            outpath,
            unflushedwhy(
                N_("written, but the folder could not be flushed to disk (%1): it is not yet "
                   "safe from a power cut"),
                r.err));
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
        return tconvertout(at, outpath, ui, store, salvage, settings).run();
    } catch (...) {
        store.finish();
        ui.failed(at.path, thrown(N_("cannot convert: ")));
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

} // namespace convert
