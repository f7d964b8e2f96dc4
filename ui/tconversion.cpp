#include "ui/tconversion.h"

#include "platform/files.h"

using namespace owl;

std::string grouped(uint64_t n) {
    std::string d = std::to_string(n), r;
    for (size_t i = 0; i < d.size(); ++i) {
        if (i > 0 && (d.size() - i) % 3 == 0)
            r += ',';
        r += d[i];
    }
    return r;
}

std::string cutcount(uint64_t n) {
    return grouped(n) + (n == 1 ? " link or name cut" : " links or names cut");
}

std::string tconverted::status() const {
    if (outcome == convert::outcome::converted || outcome == convert::outcome::unflushed) {
        std::string s = salvage ? "Salvaged " + name + ": " + grouped(nodes) + " entries kept, " +
                                      cutcount(cuts.cuts)
                                : "Converted " + name + ": " + grouped(nodes) + " entries";
        s += "; the 1.0 file is kept as " + convert::bakname(name);
        for (const std::string& w : warnings)
            s += "; but " + w;
        if (outcome == convert::outcome::unflushed)
            s += "; not yet safe on disk: " + unflushed;
        return s;
    }
    if (stopped)
        return "Stopped converting " + name + ": it is as it was";
    if (!declined.empty())
        return name + " was not converted: " + declined;
    const std::string why = damage.empty() ? failure : damage;
    return name + " was not converted" + (why.empty() ? std::string() : ": " + why);
}

namespace {

// The backup question, naming the backup.
class tbakexists : public TDialog {
  public:
    tbakexists(TWindowsObject* parent, const std::string& bak)
        : TDialog(parent, "BAKEXISTSDIALOG") {
        const std::string t = bak + " already exists";
        new TStatic(this, -1, t.c_str(), 17, 19, 101, 16, int(t.size()));
    }
};

} // namespace

// The progress window: the catalog's name, a bar, and Cancel (also Escape).
class tprogress : public TDialog {
  public:
    tprogress(TWindowsObject* parent, tconversion& c)
        : TDialog(parent, "CONVERTINGDIALOG"), conv(c) {
        const std::string& n = c.result.name;
        label = new TStatic(this, -1, n.c_str(), 10, 22, 111, 8, int(n.size()));
        label->Centre = true;
        gauge = new TGauge(this, 102);
    }
    void SetupWindow() override {
        TDialog::SetupWindow();
        const std::string what = "Converting " + conv.result.name;
        SetCaption(what);
        gauge->SetAccessibleName(what);
        gauge->SetRange(conv.expected);
    }
    void Cancel(TMessage&) override { conv.stop(); }
    void stopping() {
        label->SetText("Stopping...");
        gauge->SetRange(0);
        EnableControl(IDCANCEL, false);
    }
    void tick() { gauge->SetValue(conv.nodesread.load()); }

  private:
    tconversion& conv;
    TStatic* label;
    TGauge* gauge;
};

// The job's side: what it asks is asked on the dialogs' thread while it
// waits; what it shows is posted there; what it says is kept for `done`.
class tconversion::tui : public convert::tjobui {
  public:
    explicit tui(tconversion& owner) : c(owner) {}
    bool replacebackup(const std::string& bak) override {
        bool yes = false;
        c.worker.Call([&] {
            yes = c.parent.GetModule()->ExecDialog(new tbakexists(&c.parent, bak)) == IDOK;
        });
        return yes && !c.stopflag.load();
    }
    void showprogress() override {
        c.worker.Post([this] { c.showprogress(); });
    }
    void walked(uint64_t nodes) override {
        std::lock_guard<std::mutex> l(c.m);
        c.result.nodes = nodes;
    }
    void closeprogress() override {
        c.worker.Post([this] { c.closeprogress(); });
    }
    void failed(const std::string&, const catalog::terror& err) override {
        std::lock_guard<std::mutex> l(c.m);
        (err.kind == catalog::errkind::damaged ? c.result.damage : c.result.failure) = err.text();
    }
    void unflushed(const std::string&, const std::string& reason) override {
        std::lock_guard<std::mutex> l(c.m);
        c.result.unflushed = reason;
    }
    void declined(const std::string&, const std::string& why) override {
        std::lock_guard<std::mutex> l(c.m);
        c.result.declined = why;
    }
    void warning(const std::string&, const std::string& text) override {
        std::lock_guard<std::mutex> l(c.m);
        c.result.warnings.push_back(text);
    }

  private:
    tconversion& c;
};

tconversion::tconversion(TDialog& p, const std::string& name, bool salvage,
                         std::function<void(const tconverted&)> d)
    : parent(p), done(std::move(d)), ui(std::make_unique<tui>(*this)) {
    result.name = name;
    result.salvage = salvage;
    // A 1.0 node takes at least 108 bytes of the file.
    files::fileid id;
    if (files::identify(name, id).ok() && id.regular)
        expected = id.size / 108;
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

void tconversion::stop() {
    if (stopflag.exchange(true))
        return;
    if (note)
        static_cast<tprogress*>(note)->stopping();
}

void tconversion::run() {
    convert::tsettings settings;
    settings.stop = &stopflag;
    settings.nodesread = &nodesread;
    convert::tsalvage cuts;
    std::string said;
    cuts.cut = [&](uint64_t at, const std::string& what) {
        if (cuts.cuts <= 10)
            said += "\n" + (cuts.cuts <= 9 ? "at offset " + std::to_string(at) + ": " + what
                                           : std::string("..."));
    };
    const convert::outcome o =
        convert::convertinplace(result.name, *ui, result.salvage ? &cuts : nullptr, settings);
    std::lock_guard<std::mutex> l(m);
    result.outcome = o;
    result.stopped = o == convert::outcome::cancelled && result.declined.empty();
    result.cuts.kept = cuts.kept;
    result.cuts.cuts = cuts.cuts;
    result.cutsaid = said;
}

void tconversion::showprogress() {
    if (note)
        return;
    note = static_cast<TDialog*>(parent.GetModule()->MakeWindow(new tprogress(&parent, *this)));
    if (!note)
        return; // said by the framework; the conversion goes on without it
    note->Show(SW_SHOW);
    if (stopflag)
        static_cast<tprogress*>(note)->stopping();
    ticker = std::make_unique<TTimer>(100, [this] {
        if (note)
            static_cast<tprogress*>(note)->tick();
    });
}

void tconversion::closeprogress() {
    ticker.reset();
    if (note)
        note->CloseWindow();
    note = nullptr;
}

void tconversion::finished() {
    closeprogress();
    tconverted r;
    {
        std::lock_guard<std::mutex> l(m);
        r = result;
    }
    done(r); // may destroy this object
}
