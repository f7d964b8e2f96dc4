/*
 * Converts, salvages or restores a list of catalogs on a worker thread, while windows and
 * questions stay on the dialogs' thread. start() sets run() going, which takes the catalogs in
 * order through convertone() or restoreone(). The job calls back into tui, which records results
 * under `m` and passes window work across with Post, or with Call where it needs an answer. A stop
 * is one shared atomic flag that the job and the loop both look at. At the end finished() closes
 * the progress window and gives a copy of the results to `done`.
 */
#include "ui/tconversion.h"

#include "platform/files.h"
#include "platform/text/i18n.h"
#include "resources/resources.h"

#include <algorithm>

using namespace owl;

std::string grouped(uint64_t n) {
    return i18n::grouped(n);
}

std::string cutcount(uint64_t n) {
    return i18n::fmt(i18n::plural("%1 link or name cut", "%1 links or names cut", n), grouped(n));
}

// Unflushed is worded as a success, with its reason at the end. Each warning wraps the sentence so
// far, so two give "Restored A.QX from A.BAK; but w1; but w2". A fate without a case of its own is
// worded as not done, with the reason if there is one.
std::string tconverted::status() const {
    using F = convert::fate;
    const bool unflushed = fate.what == F::unflushed;
    if (restore) {
        switch (fate.what) {
        case F::restored:
        case F::unflushed: {
            std::string s = i18n::fmt(_("Restored %1 from %2"), name, convert::bakname(name));
            for (const std::string& w : warnings)
                s = i18n::fmt(_("%1; but %2"), s, w);
            return unflushed ? i18n::fmt(_("%1; %2"), s, fate.why) : s;
        }
        case F::notstarted:
            return i18n::fmt(_("%1 was not restored: stopped before it"), name);
        case F::stopped:
            return i18n::fmt(_("Stopped restoring %1: it is as it was"), name);
        default:
            return fate.why.empty() ? i18n::fmt(_("%1 was not restored"), name)
                                    : i18n::fmt(_("%1 was not restored: %2"), name, fate.why);
        }
    }
    // The backup question's own words start a sentence; here they are said
    // as part of one.
    const bool inway = fate.why == _(convert::bakexists);
    switch (fate.what) {
    case F::converted:
    case F::unflushed: {
        std::string s = salvage ? i18n::fmt(_("Salvaged %1: %2 entries kept, %3"), name,
                                            grouped(nodes), cutcount(cuts.cuts))
                                : i18n::fmt(_("Converted %1: %2 entries"), name, grouped(nodes));
        s = i18n::fmt(_("%1; the 1.0 file is kept as %2"), s, convert::bakname(name));
        for (const std::string& w : warnings)
            s = i18n::fmt(_("%1; but %2"), s, w);
        return unflushed ? i18n::fmt(_("%1; not yet safe on disk: %2"), s, fate.why) : s;
    }
    case F::notstarted:
        return i18n::fmt(_("%1 was not converted: stopped before it"), name);
    case F::stopped:
        return i18n::fmt(_("Stopped converting %1: it is as it was"), name);
    case F::skipped:
        return inway ? i18n::fmt(_("Skipped %1: %2 already exists"), name, convert::bakname(name))
                     : i18n::fmt(_("Skipped %1: %2"), name, fate.why);
    case F::declined:
        return inway ? i18n::fmt(_("%1 was not converted: %2 already exists"), name,
                                 convert::bakname(name))
                     : i18n::fmt(_("%1 was not converted: %2"), name, fate.why);
    default:
        return fate.why.empty() ? i18n::fmt(_("%1 was not converted"), name)
                                : i18n::fmt(_("%1 was not converted: %2"), name, fate.why);
    }
}

namespace {

// The backup question, naming the backup; for a batch with answers for the
// rest (BAKEXISTSMANYDIALOG).
class tbakexists : public TDialog {
  public:
    tbakexists(TWindowsObject* parent, const std::string& bak, const char* name)
        : TDialog(parent, name) {
        respond(ID_FIRST + iddeleteall, &tbakexists::answer);
        respond(ID_FIRST + idskip, &tbakexists::answer);
        const std::string t = i18n::fmt(_("Delete deletes the old %1."), bak);
        new TStatic(this, -1, t.c_str(), 17, 19, 97, 16, int(t.size()));
    }
    void answer(TMessage& m) { CloseWindow(m.WParam); }
};

} // namespace

// The progress window: the catalog's name, a bar, and Cancel (also Escape);
// for several, how many are done.
class tprogresswindow : public TDialog {
  public:
    tprogresswindow(TWindowsObject* parent, tconversion& c)
        : TDialog(parent, c.task == tjob::restore
                              ? (c.many ? "RESTORINGMANYDIALOG" : "RESTORINGDIALOG")
                              : (c.many ? "CONVERTINGMANYDIALOG" : "CONVERTINGDIALOG")),
          conv(c) {
        const std::string& n = c.results[c.shown].name;
        label = new TStatic(this, -1, n.c_str(), 10, 22, 111, 8, int(n.size()));
        label->Centre = true;
        if (c.many) {
            count = new TStatic(this, -1, "", 10, 32, 111, 8, 0);
            count->Centre = true;
        }
        gauge = new TGauge(this, 102);
    }
    void SetupWindow() override {
        TDialog::SetupWindow();
        // Calls of tconversion::inhand() from before this window existed did not reach it, so it
        // reads the catalog in hand from `shown` itself.
        inhand();
    }
    // The catalog in hand now.
    void inhand() {
        const tconverted& r = conv.results[conv.shown];
        const std::string what = conv.task == tjob::restore ? i18n::fmt(_("Restoring %1"), r.name)
                                                            : i18n::fmt(_("Converting %1"), r.name);
        if (!conv.stopflag)
            label->SetText(r.name);
        SetCaption(what);
        gauge->SetAccessibleName(what);
        gauge->SetRange(conv.stopflag ? 0 : conv.expected.load());
        // `shown` counts from 0, so it is also the number of catalogs before this one: the third
        // of five shows "2 of 5 done".
        if (count)
            count->SetText(
                i18n::fmt(_("%1 of %2 done"), grouped(conv.shown), grouped(conv.results.size())));
    }
    // Leaves the window open: it goes when finished() runs, after the job in hand has come back.
    void Cancel(TMessage&) override { conv.stop(); }
    void stopping() {
        label->SetText(_("Stopping..."));
        gauge->SetRange(0);
        EnableControl(IDCANCEL, false);
    }
    void tick() { gauge->SetValue(conv.nodesread.load()); }

  private:
    tconversion& conv;
    TStatic* label;
    TStatic* count = nullptr;
    TGauge* gauge;
};

// The job's side: what it asks is asked on the dialogs' thread while it
// waits; what it shows is posted there; what it says is kept for `done`.
class tconversion::tui : public convert::tfateui {
  public:
    explicit tui(tconversion& owner) : c(owner) {}
    // Before each catalog: nothing said of it yet.
    void begin() {
        forget();
        // A Skip left over from the last catalog would otherwise mark this one as skipped.
        answer = answered::none;
    }
    // What became of the catalog, after its job came back with `o`.
    convert::tfate fateof(convert::outcome o) const {
        // Skip and Cancel both reach the job as a plain false, so its outcome cannot tell them
        // apart; the remembered answer does.
        convert::tfate f = tfateui::fateof(o, c.task == tjob::restore);
        if (answer == answered::skip)
            f.what = convert::fate::skipped;
        else if (answer == answered::stop)
            f.what = convert::fate::stopped;
        return f;
    }
    // Call waits for the dialog, so `a` can be captured by reference. It starts as IDCANCEL, so
    // that without an answer the backup is kept. For a single catalog Cancel leaves `answer` at
    // none, and the base's fate stands.
    bool replacebackup(const std::string& bak) override {
        if (c.stopflag.load())
            return false;
        if (c.deleteall)
            return true;
        int a = IDCANCEL;
        c.worker.Call([&] {
            a = c.parent.GetModule()->ExecDialog(
                new tbakexists(&c.parent, bak, c.many ? "BAKEXISTSMANYDIALOG" : "BAKEXISTSDIALOG"));
        });
        if (c.many) {
            std::lock_guard<std::mutex> l(c.m);
            if (a == iddeleteall) {
                c.deleteall = true;
            } else if (a == idskip) {
                answer = answered::skip;
            } else if (a != IDOK) { // Cancel: this one and the rest stay as they are
                // Set directly, since stop() would touch the progress window, which belongs to the
                // dialogs' thread.
                c.stopflag = true;
                answer = answered::stop;
            }
        }
        // The job may have been stopped while the question was open; a yes no longer counts then.
        return (a == IDOK || a == iddeleteall) && !c.stopflag.load();
    }
    void showprogress() override {
        c.worker.Post([this] { c.showprogress(); });
    }
    void walked(uint64_t nodes) override {
        std::lock_guard<std::mutex> l(c.m);
        r().nodes = nodes;
    }
    // The window stays up until the last catalog is done.
    void closeprogress() override {}
    void warning(const std::string&, const std::string& text) override {
        std::lock_guard<std::mutex> l(c.m);
        r().warnings.push_back(text);
    }
    void digested(uint64_t oldsize, const convert::tdigest& read,
                  const convert::tdigest& written) override {
        std::lock_guard<std::mutex> l(c.m);
        r().size = oldsize;
        r().read = read;
        r().written = written;
    }

  private:
    tconverted& r() { return c.results[c.cur]; } // under the lock
    tconversion& c;
    // The batch's backup question answered Skip, or Cancel (which stops
    // the batch).
    enum class answered { none, skip, stop } answer = answered::none;
};

// restoreanyway becomes task restore with `anyway` set, so the rest of the code has one kind of
// restore to test for. `results` gets its full size here and does not grow later, which keeps the
// pointer run() takes into it valid.
tconversion::tconversion(TDialog& p, const std::vector<std::string>& names, tjob w,
                         std::function<void(const std::vector<tconverted>&)> d)
    : parent(p), done(std::move(d)), many(names.size() > 1),
      task(w == tjob::restoreanyway ? tjob::restore : w), anyway(w == tjob::restoreanyway),
      ui(std::make_unique<tui>(*this)) {
    for (const std::string& n : names) {
        results.emplace_back();
        results.back().name = n;
        results.back().salvage = task == tjob::salvage;
        results.back().restore = task == tjob::restore;
    }
}

tconversion::~tconversion() {
    // The worker, destroyed first of the members, then waits for the job's
    // undo; what it still posts is dropped.
    stopflag = true;
    closeprogress();
}

bool tconversion::start() {
    return worker.Start([this] { run(); }, [this] { finished(); });
}

// The exchange lets only the first call through. With no window yet there is nothing to mark;
// makeprogress() looks at the flag once it has made one.
void tconversion::stop() {
    if (stopflag.exchange(true))
        return;
    if (note)
        static_cast<tprogresswindow*>(note)->stopping();
}

void tconversion::run() {
    // A restore says nothing of its progress: the window is up from the
    // start, its bar busy.
    if (task == tjob::restore)
        worker.Post([this] { showprogress(); });
    for (size_t i = 0; i < results.size(); ++i) {
        tconverted* r;
        {
            // The lock ends with this block: the job's callbacks take `m` themselves, and one
            // thread cannot lock a std::mutex twice.
            std::lock_guard<std::mutex> l(m);
            cur = i;
            r = &results[i];
            // The loop goes on after a stop, so that each remaining catalog is marked as not
            // started rather than left as failed.
            if (stopflag) {
                r->fate.what = convert::fate::notstarted;
                continue;
            }
        }
        // A 1.0 node takes at least 108 bytes of the file.
        files::fileid id;
        // An upper bound: a file of 1,080,000 bytes gives 10,000 nodes, and the bar may end short
        // of full. identify() must come before `id.regular` in the chain, as it fills `id`. A
        // restore, or a file that is not regular, gives 0.
        expected = task != tjob::restore && files::identify(r->name, id).ok() && id.regular
                       ? id.size / 108
                       : 0;
        nodesread = 0;
        // `i` is captured by value, since the post runs later, when the loop may have moved on.
        worker.Post([this, i] { inhand(i); });
        ui->begin();
        if (task == tjob::restore)
            restoreone(*r, i < asof.size() ? &asof[i] : nullptr);
        else
            convertone(*r);
    }
}

void tconversion::restoreone(tconverted& result, const convert::tfingerprint* was) {
    convert::tsettings settings;
    settings.stop = &stopflag;
    settings.asof = was;
    const convert::outcome o = convert::restore(result.name, anyway, *ui, settings);
    std::lock_guard<std::mutex> l(m);
    result.fate = ui->fateof(o);
}

void tconversion::convertone(tconverted& result) {
    convert::tsettings settings;
    settings.stop = &stopflag;
    settings.nodesread = &nodesread;
    settings.digests = true;
    convert::tsalvage cuts;
    std::string said;
    // The first few cuts; the count says how many more.
    constexpr uint64_t first = 3;
    std::string all;
    // Both limits take cuts.cuts as already counting this cut: cuts 1 to 3 go into `said`, and the
    // first 10,000 into `all`. In `said` each line begins with a newline; in `all` newlines stand
    // between the lines.
    cuts.cut = [&](uint64_t at, const std::string& what) {
        const std::string line = i18n::fmt(_("at offset %1: %2"), at, what);
        if (cuts.cuts <= first)
            said += "\n" + line;
        if (cuts.cuts <= 10000)
            all += (all.empty() ? "" : "\n") + line;
    };
    const convert::outcome o =
        convert::convertinplace(result.name, *ui, result.salvage ? &cuts : nullptr, settings);
    std::lock_guard<std::mutex> l(m);
    result.fate = ui->fateof(o);
    // The two counts are copied, not the whole of `cuts`: its callback refers to locals of this
    // function and must not outlive them.
    result.cuts.kept = cuts.kept;
    result.cuts.cuts = cuts.cuts;
    // Five cuts give three lines and "... and 2 more". With three or fewer, cutsaid has them all
    // and cutsall stays empty.
    if (cuts.cuts > first)
        said +=
            "\n" + i18n::fmt(i18n::plural("... and %1 more", "... and %1 more", cuts.cuts - first),
                             grouped(cuts.cuts - first));
    result.cutsaid = said;
    if (cuts.cuts > first)
        result.cutsall = std::move(all);
}

void tconversion::showprogress() {
    // Can be asked for again by a later catalog; the first request alone sets `asked`, so the
    // delay is not started afresh for each.
    if (note || ticker)
        return;
    asked = std::chrono::steady_clock::now();
    if (showafterms <= 0)
        makeprogress();
    // The same timer makes the window once the job has run long enough, and
    // then moves its bar.
    ticker = std::make_unique<TTimer>(std::clamp(showafterms, 1, 100), [this] {
        // The period is at most 100 ms: with showafterms at 500, the window comes at about the
        // fifth tick. `unmade` keeps a window that failed from being tried again at each tick.
        if (!note && !unmade &&
            std::chrono::steady_clock::now() - asked >= std::chrono::milliseconds(showafterms))
            makeprogress();
        if (note)
            static_cast<tprogresswindow*>(note)->tick();
    });
}

void tconversion::makeprogress() {
    note =
        static_cast<TDialog*>(parent.GetModule()->MakeWindow(new tprogresswindow(&parent, *this)));
    if (!note) {
        unmade = true; // said by the framework; the conversion goes on without it
        return;
    }
    note->Show(SW_SHOW);
    // A stop from before the window existed found nothing to mark, so it is shown now.
    if (stopflag)
        static_cast<tprogresswindow*>(note)->stopping();
}

void tconversion::inhand(size_t i) {
    // The dialogs' thread keeps its own position; `cur` is the worker's and may already be further
    // on.
    shown = i;
    if (note)
        static_cast<tprogresswindow*>(note)->inhand();
}

void tconversion::closeprogress() {
    // The ticker goes first, since its callback uses `note`. A second call, from the destructor
    // after finished(), finds both empty and does nothing.
    ticker.reset();
    if (note)
        note->CloseWindow();
    note = nullptr;
}

void tconversion::finished() {
    closeprogress();
    std::vector<tconverted> r;
    {
        std::lock_guard<std::mutex> l(m);
        // `done` gets a local copy, which stays alive if the callback destroys this object. The
        // lock ends before that call, as a mutex must not be destroyed while held.
        r = results;
    }
    done(r); // may destroy this object
}
