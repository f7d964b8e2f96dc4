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
    void failed(const std::string& name, const std::string& reason) override {
        dlg.GetModule()->Error("Cannot convert " + name + ": " + reason);
    }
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

} // namespace

tmaindialog::tmaindialog(TWindowsObject* parent, const char* name) : TDialog(parent, name) {
    files = new TListBox(this, idfiles);
    directories = new TListBox(this, iddirectories);
    files::getcurdir(cd);
    curdir = new TStatic(this, -1, cd.c_str(), 10, 90, 90, 8, int(cd.size()));
    respond(ID_FIRST + idfiles, &tmaindialog::fls);
    respond(ID_FIRST + iddirectories, &tmaindialog::direc);
    respond(ID_FIRST + idconvert, &tmaindialog::convert);
    respond(ID_FIRST + idcancel, &tmaindialog::cancel);
    respond(ID_FIRST + idabout, &tmaindialog::about);
}

void tmaindialog::SetupWindow() {
    TDialog::SetupWindow();
    buildlists();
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
    store.firstfree = catalog::header12size;
    std::string newname;
    if (files->GetSelString(newname) < 0) {
        GetModule()->ExecDialog(new TDialog(this, "NOFILESELECTEDDIALOG"));
        return;
    }
    tdialogui ui(*this);
    const convert::outcome o = convert::convertinplace(newname, ui, store);
    if (o == convert::outcome::converted || o == convert::outcome::unflushed) {
        ui.showwarnings(newname);
        buildlists();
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
    if (directories->GetSelString(name) >= 0)
        files::chdir(name);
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

    files::getcurdir(cd);
    curdir->SetText(cd);
}
