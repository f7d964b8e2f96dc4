#include "ui/tmaindialog.h"

#include "catalog/format.h"
#include "convert/job.h"
#include "platform/files.h"
#include "resources/resources.h"

using namespace owl;

namespace {

// The salvage question, with the reason in the frame.
class tsalvagedialog : public TDialog {
  public:
    tsalvagedialog(TWindowsObject* parent, const std::string& reason)
        : TDialog(parent, "SALVAGEDIALOG") {
        new TStatic(this, -1, reason.c_str(), 15, 20, 150, 24, int(reason.size()));
    }
};

// What the label shows: the current folder's absolute path ("/" at the
// root), or why it cannot be told (it was removed, say).
std::string curdirtext() {
    std::string cd;
    const files::result r = files::getcurdir(cd);
    return r.ok() ? "/" + cd : "(current folder unknown: " + files::errtext(r.err) + ")";
}

// The controls out of use while a conversion runs.
const int jobcontrols[] = {idfiles, iddirectories, idconvert, idcancel, idabout};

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
    status = new TStatic(this, -1, "", 8, 104, 115, 24, 0);
    status->Live = true;
    status->Stretch = {0, 2, 2, 0};
    respond(ID_FIRST + idfiles, &tmaindialog::fls);
    respond(ID_FIRST + iddirectories, &tmaindialog::direc);
    respond(ID_FIRST + idconvert, &tmaindialog::convert);
    respond(ID_FIRST + idcancel, &tmaindialog::cancel);
    respond(ID_FIRST + idabout, &tmaindialog::about);
}

tmaindialog::~tmaindialog() {
    job.reset(); // stopped and undone before the dialog goes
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
    if (msg.LPHi() == LBN_UP)
        for (int i = 0; i < directories->GetCount(); ++i)
            if (directories->GetString(i) == "..") {
                directories->SetSelIndex(i);
                buildlists();
                return;
            }
}

void tmaindialog::convert(TMessage&) {
    std::string newname;
    if (files->GetSelString(newname) < 0) {
        GetModule()->ExecDialog(new TDialog(this, "NOFILESELECTEDDIALOG"));
        return;
    }
    startjob(newname, false);
}

void tmaindialog::startjob(const std::string& name, bool salvage) {
    if (job)
        return;
    job = std::make_unique<tconversion>(*this, name, salvage,
                                        [this](const tconverted& r) { converted(r); });
    enablecontrols(false);
    if (!job->start()) {
        job.reset();
        enablecontrols(true);
        GetModule()->Error("Cannot convert " + name + ": no thread to convert it on");
    }
}

void tmaindialog::enablecontrols(bool enable) {
    if (!enable)
        focus = FocusedControl();
    for (int id : jobcontrols)
        EnableControl(id, enable);
    if (enable)
        FocusControl(focus >= 0 ? focus : idfiles);
}

void tmaindialog::converted(const tconverted& r) {
    job.reset();
    enablecontrols(true);
    status->SetText(r.status());
    using convert::outcome;
    if (r.outcome == outcome::converted || r.outcome == outcome::unflushed) {
        if (r.salvage)
            GetModule()->Info("Salvaged " + r.name + ": " + std::to_string(r.cuts.kept) +
                              " nodes kept, " + cutcount(r.cuts.cuts) + r.cutsaid);
        if (!r.warnings.empty()) {
            std::string said;
            for (const std::string& w : r.warnings)
                said += "\n" + w;
            GetModule()->Error("Converted " + r.name + ", but:" + said);
        }
        if (r.outcome == outcome::unflushed)
            GetModule()->Error(r.name + ": " + r.unflushed);
        buildlists();
    } else if (!r.damage.empty()) {
        if (r.salvage)
            GetModule()->Error("Cannot salvage " + r.name + ": " + r.damage);
        else if (!closing)
            offersalvage(r.name, r.damage);
    } else if (!r.failure.empty()) {
        GetModule()->Error("Cannot convert " + r.name + ": " + r.failure);
    }
    if (closing)
        CloseWindow(); // frees this dialog: nothing of it is used after
}

void tmaindialog::offersalvage(const std::string& name, const std::string& reason) {
    if (GetModule()->ExecDialog(new tsalvagedialog(this, name + ": " + reason)) != IDOK)
        return;
    startjob(name, true);
}

bool tmaindialog::CanClose() {
    if (!job)
        return true;
    if (closing)
        return false;
    const bool stop = GetModule()->ExecDialog(new TDialog(this, "STOPDIALOG")) == IDOK;
    if (!stop)
        return false;
    if (!job)
        return true; // over meanwhile
    closing = true;
    job->stop();
    return false;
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
    curdir->SetAccessibleName("Current folder: " + cd);
    // Said once the dialog behind shows the folder it is still in.
    if (!entered.ok())
        GetModule()->Error(cannotenter(name, entered));
}
