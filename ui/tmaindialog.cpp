#include "ui/tmaindialog.h"

#include "catalog/format.h"
#include "convert/job.h"
#include "platform/files.h"
#include "resources/resources.h"

using namespace owl;

namespace {

// The conversion job's questions answered with the program's dialogs.
class tdialogui : public convert::tjobui {
  public:
    explicit tdialogui(tmaindialog& d) : dlg(d) {}

    bool replacebackup(const std::string&) override {
        return dlg.GetModule()->ExecDialog(new TDialog(&dlg, "BAKEXISTSDIALOG")) == IDOK;
    }
    void showprogress() override {
        note = dlg.GetModule()->MakeWindow(new TDialog(&dlg, "CONVERTINGDIALOG"));
        if (note) {
            note->Show(SW_SHOW);
            note->UpdateWindow();
        }
    }
    void closeprogress() override {
        if (note)
            note->CloseWindow();
        note = nullptr;
    }
    void failed(const std::string& name, const catalog::terror& err) override {
        if (err.kind == catalog::errkind::damaged)
            damage = err.text(); // asked about once the job is over (offersalvage)
        else
            dlg.GetModule()->Error("Cannot convert " + name + ": " + err.text());
    }
    std::string damage;
    void unflushed(const std::string& name, const std::string& reason) override {
        dlg.GetModule()->Error(name + ": " + reason);
    }
    // Shown once the conversion is over, all in one message.
    void warning(const std::string&, const std::string& text) override { warnings += "\n" + text; }
    void showwarnings(const std::string& name) {
        if (!warnings.empty())
            dlg.GetModule()->Error("Converted " + name + ", but:" + warnings);
        warnings.clear();
    }

  private:
    tmaindialog& dlg;
    TWindowsObject* note = nullptr;
    std::string warnings;
};

// The salvage question, with the reason in the frame.
class tsalvagedialog : public TDialog {
  public:
    tsalvagedialog(TWindowsObject* parent, const std::string& reason)
        : TDialog(parent, "SALVAGEDIALOG") {
        new TStatic(this, -1, reason.c_str(), 15, 20, 150, 24, int(reason.size()));
    }
};

// What the label shows: the current folder, or why it cannot be told (it
// was removed, say), never an empty path that reads as the root.
std::string curdirtext() {
    std::string cd;
    const files::result r = files::getcurdir(cd);
    return r.ok() ? cd : "(current folder unknown: " + files::errtext(r.err) + ")";
}

std::string cannotenter(const std::string& name, const files::result& r) {
    return "Cannot open the folder " + name + ": " + files::errtext(r.err);
}

} // namespace

tmaindialog::tmaindialog(TWindowsObject* parent, const char* name, const std::string& from)
    : TDialog(parent, name), start(from) {
    files = new TListBox(this, idfiles);
    directories = new TListBox(this, iddirectories);
    // Whole at the dialog's font: every 8.3 name in capitals and digits, and
    // every folder name of up to twelve characters.
    files->MustShow("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 8, ".QX");
    directories->MustShow("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 -_.", 12,
                          "");
    cd = curdirtext();
    curdir = new TStatic(this, -1, cd.c_str(), 10, 90, 90, 8, int(cd.size()));
    curdir->Stretch = {0, 2, 2, 0}; // widens with the window, stays at its foot
    respond(ID_FIRST + idfiles, &tmaindialog::fls);
    respond(ID_FIRST + iddirectories, &tmaindialog::direc);
    respond(ID_FIRST + idconvert, &tmaindialog::convert);
    respond(ID_FIRST + idcancel, &tmaindialog::cancel);
    respond(ID_FIRST + idabout, &tmaindialog::about);
}

void tmaindialog::SetupWindow() {
    TDialog::SetupWindow();
    openstart();
}

void tmaindialog::openstart() {
    std::string folder, select;
    if (!start.empty()) {
        files::fileid id;
        const bool there =
            files::identify(start, id).ok() || files::identify(start + "/.", id).ok();
        if (there && id.directory) {
            folder = start;
        } else if (id.regular && catalog::probefile(start) == catalog::kind::catalog10) {
            folder = files::dirof(start);
            select = files::baseof(start);
        } else {
            GetModule()->Error(start + " is neither a folder nor a 1.0 catalog");
        }
    }
    if (!folder.empty()) {
        // Not entered: the dialog stays in the folder it was started in.
        const files::result r = files::chdir(folder);
        if (!r.ok()) {
            GetModule()->Error(cannotenter(folder, r));
            select.clear();
        }
    }
    directories->SetSelIndex(-1);
    buildlists();
    for (int i = 0; !select.empty() && i < files->GetCount(); ++i)
        if (files->GetString(i) == select)
            files->SetSelIndex(i);
}

void tmaindialog::fls(TMessage& msg) {
    if (msg.LPHi() == LBN_DBLCLK) {
        TMessage m;
        m.Receiver = HWindow;
        m.Message = ID_FIRST + idconvert;
        m.WParam = idconvert;
        dispatch(m);
    }
}

void tmaindialog::direc(TMessage& msg) {
    if (msg.LPHi() == LBN_DBLCLK)
        buildlists();
}

void tmaindialog::convert(TMessage&) {
    std::string newname;
    if (files->GetSelString(newname) < 0) {
        GetModule()->ExecDialog(new TDialog(this, "NOFILESELECTEDDIALOG"));
        return;
    }
    tdialogui ui(*this);
    const convert::outcome o = convert::convertinplace(newname, ui);
    if (o == convert::outcome::converted || o == convert::outcome::unflushed) {
        ui.showwarnings(newname);
        buildlists();
    } else if (!ui.damage.empty()) {
        offersalvage(newname, ui.damage);
    }
}

void tmaindialog::offersalvage(const std::string& name, const std::string& reason) {
    if (GetModule()->ExecDialog(new tsalvagedialog(this, name + ": " + reason)) != IDOK)
        return;
    tdialogui ui(*this);
    convert::tsalvage cuts;
    std::string said;
    cuts.cut = [&](uint64_t at, const std::string& what) {
        if (cuts.cuts <= 10)
            said += "\n" + (cuts.cuts <= 9 ? "at offset " + std::to_string(at) + ": " + what
                                           : std::string("..."));
    };
    const convert::outcome o = convert::convertinplace(name, ui, &cuts);
    if (o == convert::outcome::converted || o == convert::outcome::unflushed) {
        GetModule()->Error("Salvaged " + name + ": " + std::to_string(cuts.kept) + " nodes kept, " +
                           std::to_string(cuts.cuts) + " links or names cut" + said);
        ui.showwarnings(name);
        buildlists();
    } else if (!ui.damage.empty()) {
        GetModule()->Error("Cannot salvage " + name + ": " + ui.damage);
    }
}

void tmaindialog::cancel(TMessage&) {
    CloseWindow();
}

void tmaindialog::about(TMessage&) {
    GetModule()->ExecDialog(new TDialog(this, "ABOUTDIALOG"));
}

void tmaindialog::buildlists() {
    std::string name;
    files::result entered;
    if (directories->GetSelString(name) >= 0)
        entered = files::chdir(name); // on failure still where it was
    files->ClearList();
    directories->ClearList();

    files::ffblk ff;
    for (files::result r = files::findfirst("*.QX", ff, 0); r.ok(); r = files::findnext(ff))
        if (catalog::probefile(ff.ff_name) == catalog::kind::catalog10)
            files->AddString(ff.ff_name);

    for (files::result r = files::findfirst("*.*", ff, files::fa_direc); r.ok();
         r = files::findnext(ff))
        if (ff.ff_attrib & files::fa_direc)
            directories->AddString(ff.ff_name);

    cd = curdirtext();
    curdir->SetText(cd);
    // Said once the dialog behind shows the folder it is still in.
    if (!entered.ok())
        GetModule()->Error(cannotenter(name, entered));
}
