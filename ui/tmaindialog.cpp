/*
 * Runs the converter's main window: a list of catalogs and a list of folders, both read from the
 * process's current directory, and the conversions, salvages and restores started from them. A
 * change of folder is a chdir followed by fill(), which reads both lists again and updates the
 * label, the folder watches, the status and Undo. Work goes through startjob(), which holds one
 * job at a time in `job` and disables the controls. The job's callback ends in converted() or
 * restored(), which free the job, report, and read the lists again. While `job` is set, the folder
 * watches just mark the lists `stale`. Closing during a job sets `closing` and stops it, and the
 * callback then closes the window.
 */
#include "ui/tmaindialog.h"

#include "catalog/format.h"
#include "convert/job.h"
#include "convert/runlog.h"
#include "platform/files.h"
#include "platform/text/i18n.h"
#include "resources/resources.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_set>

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

// A path from the root: "/..." or, on Windows, "C:\..." or "\\server\...".
bool absolute(const std::string& p) {
    // rfind with position 0 looks at the start of the string and nowhere else. The drive form
    // needs its slash: "C:\x" passes, while "C:x" and "C:" do not, since they depend on the
    // drive's own current folder.
    return p.rfind('/', 0) == 0 || p.rfind("\\\\", 0) == 0 ||
           (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/'));
}

// What the label shows: the current folder's absolute path ("/" at the
// root; Windows gives it with its drive), or why it cannot be told (it was
// removed, say).
std::string curdirtext() {
    std::string cd;
    const files::result r = files::getcurdir(cd);
    if (!r.ok())
        return i18n::fmt(_("(current folder unknown: %1)"), files::errtext(r.err));
    // A path given without its leading slash gets one, so an empty one becomes "/" and "home/a"
    // becomes "/home/a". Callers pass the result to absolute() to tell a path from the text
    // returned on failure.
    return absolute(cd) ? cd : "/" + cd;
}

// The controls out of use while a conversion runs.
const int jobcontrols[] = {idfiles, iddirectories, idconvert,  idcancel,
                           idabout, idundo,        idconverted};

// A catalog of the converted list: a 1.2 catalog with a 1.0 catalog as its
// backup, as their names and headers say (a restore checks the rest).
bool restorable(const std::string& name) {
    // The backup is opened only when the catalog itself is a 1.2 one, so a folder full of 1.0
    // catalogs costs one probe a file.
    return catalog::probefile(name) == catalog::kind::catalog12 &&
           catalog::probefile(convert::bakname(name)) == catalog::kind::catalog10;
}

// Just marked for translation here, as a constant cannot call the translator; setlist() passes it
// through _() when it is shown.
constexpr char noconverted[] = N_("No converted catalogs with their 1.0 backup here");

// How long the folder's entries must stay as they are before the lists
// follow them.
constexpr int settlems = 300;

// "3 catalogs", "1 catalog".
std::string catalogs(size_t n) {
    return i18n::fmt(i18n::plural("%1 catalog", "%1 catalogs", n), grouped(n));
}

// The summary of a batch: its line, then a line for each catalog in the
// order of the names. A long batch lists only the catalogs that did not
// simply succeed (at most `listed` of them) and counts the rest, so that the
// box fits on a screen whatever the number of catalogs.
constexpr size_t listed = 15;

// The catalogs a stopped batch did not come to are said once, with their
// count.
std::string notstarted(size_t n, bool restore) {
    return i18n::fmt(restore
                         ? i18n::plural("%1 catalog was not restored: stopped before it",
                                        "%1 catalogs were not restored: stopped before them", n)
                         : i18n::plural("%1 catalog was not converted: stopped before it",
                                        "%1 catalogs were not converted: stopped before them", n),
                     grouped(n));
}

// An empty `rs` is allowed: it takes the short form below, and rs[0] is not read. Otherwise rs[0]
// tells whether the batch was a restore, which holds for the whole batch because a job has one
// kind.
std::string summary(const std::string& line, const std::vector<tconverted>& rs) {
    std::string text = line + ":";
    const auto plain = [](const tconverted& r) {
        return r.fate.what == convert::fate::converted && r.warnings.empty();
    };
    const size_t later = size_t(std::count_if(rs.begin(), rs.end(), [](const tconverted& r) {
        return r.fate.what == convert::fate::notstarted;
    }));
    // A count above zero means that `rs` has entries, so reading rs[0] is in range here.
    const std::string laterline = later ? "\n" + notstarted(later, rs[0].restore) : "";
    // Those not started do not count towards the limit, as they share one line: 17 results of
    // which 2 were not started leave 15, which still fit and are listed one by one.
    if (rs.size() - later <= listed) {
        for (const tconverted& r : rs)
            if (r.fate.what != convert::fate::notstarted)
                text += "\n" + r.status();
        return text + laterline;
    }
    // With 40 results, of which 18 are plain, 2 not started and 20 something else, 15 of the 20
    // get a line, `more` is 5 and `fine` is 18. The 2 come last, in laterline.
    size_t shown = 0, more = 0, fine = 0;
    for (const tconverted& r : rs) {
        if (r.fate.what == convert::fate::notstarted)
            continue;
        if (plain(r))
            ++fine;
        else if (shown < listed)
            text += "\n" + r.status(), ++shown;
        else
            ++more;
    }
    // More than `listed` results were started if this point is reached, so `rs` is not empty.
    const bool restore = rs[0].restore;
    if (more)
        text += "\n" + i18n::fmt(restore ? i18n::plural("... and %1 more not restored",
                                                        "... and %1 more not restored", more)
                                         : i18n::plural("... and %1 more not converted",
                                                        "... and %1 more not converted", more),
                                 grouped(more));
    if (fine)
        text +=
            "\n" +
            i18n::fmt(restore ? i18n::plural("%1 catalog restored from its backup",
                                             "%1 catalogs restored from their backups", fine)
                              : i18n::plural("%1 catalog converted, its 1.0 file kept as NAME.BAK",
                                             "%1 catalogs converted, each 1.0 file kept as "
                                             "NAME.BAK",
                                             fine),
                      grouped(fine));
    return text + laterline;
}

std::string cannotenter(const std::string& name, const files::result& r) {
    return i18n::fmt(_("Cannot open the folder %1: %2"), name, files::errtext(r.err));
}

std::vector<std::string> entries(TListBox* l) {
    std::vector<std::string> v;
    for (int i = 0; i < l->GetCount(); ++i)
        v.push_back(l->GetString(i));
    return v;
}

// Where a person is in a list: its entries in order, and those selected.
struct tspot {
    std::vector<std::string> names, selected;
};

// Must be taken before the list is cleared, as both halves are read from the list itself.
tspot spotof(TListBox* l) {
    return {entries(l), l->GetSelStrings()};
}

// After the list was read again: the names still there stay selected; where
// none is, the entry that took the place of the first that left (the next
// one still listed, else the one before it).
void keep(TListBox* l, const tspot& was) {
    // SetSelStrings() gives the number of names it found. One survivor is enough to keep the
    // selection as it is; where nothing was selected before, nothing is selected now.
    if (was.selected.empty() || l->SetSelStrings(was.selected) > 0)
        return;
    const std::vector<std::string> shown = entries(l);
    // A set, because the two walks below may test a name for every old entry, and searching the
    // new list each time would be slow in a large folder.
    const std::unordered_set<std::string> now(shown.begin(), shown.end());
    const auto there = [&now](const std::string& n) { return now.count(n) > 0; };
    // With A, B, C, D before, B selected, and A and D left now, the walk forward from B passes B
    // and C and selects D. Had only A been left, the walk forward would find nothing and the one
    // backward would select A.
    const auto first = std::find(was.names.begin(), was.names.end(), was.selected[0]);
    for (auto i = first; i != was.names.end(); ++i)
        if (there(*i))
            return (void)l->SetSelStrings({*i});
    // Steps back before it tests, so the entry at `first`, already found missing by the loop
    // above, is not looked at again.
    for (auto i = first; i != was.names.begin();)
        if (there(*--i))
            return (void)l->SetSelStrings({*i});
}

// The question before a restore that loses what was changed since the
// conversion, with the reason in the frame.
class tforcedialog : public TDialog {
  public:
    tforcedialog(TWindowsObject* parent, const std::string& reason)
        : TDialog(parent, "RESTOREANYWAYDIALOG") {
        new TStatic(this, -1, reason.c_str(), 15, 10, 170, 40, int(reason.size()));
    }
};

} // namespace

// Only builds the controls and their handlers. The folder is read later, in SetupWindow(), once
// the controls have windows; `from` is kept until then for openstart().
tmaindialog::tmaindialog(TWindowsObject* parent, const char* name, const std::string& from)
    : TDialog(parent, name), start(from) {
    files = new TListBox(this, idfiles);
    files->SetEmptyText(_("No 1.0 catalogs here"));
    directories = new TListBox(this, iddirectories);
    // Whole at the dialog's font: every 8.3 name in capitals and digits, and
    // every folder name of up to twelve characters.
    files->MustShow("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 8, ".QX");
    directories->MustShow("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 -_.", 12,
                          "");
    cd = curdirtext();
    curdir = new TStatic(this, -1, cd.c_str(), 10, 106, 90, 8, int(cd.size()));
    curdir->Stretch = {0, 2, 2, 0}; // widens with the window, stays at its foot
    status = new TStatic(this, -1, "", 8, 120, 82, 24, 0);
    status->Live = true;
    status->Stretch = {0, 2, 2, 0};
    respond(ID_FIRST + idfiles, &tmaindialog::fls);
    respond(ID_FIRST + iddirectories, &tmaindialog::direc);
    respond(ID_FIRST + idconvert, &tmaindialog::convert);
    respond(ID_FIRST + idcancel, &tmaindialog::cancel);
    respond(ID_FIRST + idabout, &tmaindialog::about);
    respond(ID_FIRST + idundo, &tmaindialog::undo);
    respond(ID_FIRST + idrefresh, &tmaindialog::refresh);
    respond(ID_FIRST + idconverted, &tmaindialog::switchlist);
    // F5 sends the same id as the command, so both end in refresh().
    AddKey(VK_F5, idrefresh);
    AcceptFiles = true;
    // A change seen during a job is noted and not acted on, since reading the lists would move
    // entries and selections under it. converted() and restored() catch up when the job ends.
    watch = std::make_unique<TFolderWatch>(settlems, [this] {
        if (job)
            stale = true;
        else
            relist();
    });
    // Watches the parent folder, where the removal of the current one shows. Other changes there
    // are of no interest, so it goes on only when the current folder can no longer be told; fill()
    // then climbs to a folder that still exists.
    above = std::make_unique<TFolderWatch>(
        settlems,
        [this] {
            std::string now;
            if (files::getcurdir(now).ok())
                return; // still there
            if (job)
                stale = true;
            else
                relist();
        },
        false);
}

tmaindialog::~tmaindialog() {
    job.reset(); // stopped and undone before the dialog goes
}

void tmaindialog::SetupWindow() {
    // Goes first, because ShowControl() and the filling of the lists need the controls' windows to
    // exist.
    TDialog::SetupWindow();
    ShowControl(idundo, false);
    if (startpaths.empty())
        openstart();
    else
        runstart();
}

// Has to be called before the window is set up, as SetupWindow() looks at the paths once. Without
// paths the dialog opens as usual, by openstart().
void tmaindialog::startwith(const std::vector<std::string>& paths, bool restore) {
    startpaths = paths;
    startrestore = restore;
}

// All or nothing: if one path is refused, no job starts. Given /a/X.QX and /b/Y.QX, the folder is
// /a, X.QX is selected if it is listed there, and the second path is reported as being in another
// folder.
void tmaindialog::runstart() {
    // The first path decides the folder. There is one, since SetupWindow() comes here only when
    // `startpaths` is not empty.
    const std::string folder = files::dirof(startpaths[0]);
    std::vector<std::string> names;
    std::string refused;
    auto refuse = [&refused](const std::string& what) {
        refused += (refused.empty() ? "" : ", ") + what;
    };
    for (const std::string& p : startpaths) {
        if (files::dirof(p) == folder)
            names.push_back(files::baseof(p));
        else
            refuse(i18n::fmt(_("%1 (another folder)"), p));
    }
    const files::result r = files::chdir(folder);
    if (!r.ok()) {
        GetModule()->Error(cannotenter(folder, r));
        // buildlists() enters whatever folder is selected, so the selection is taken away to have
        // it merely list the current one.
        directories->SetSelIndex(-1);
        buildlists();
        return;
    }
    directories->SetSelIndex(-1);
    // Fills the list with the kind of catalog the job takes, which makes the list itself the test
    // of the names: one that cannot be selected in it is not of that kind.
    showconverted(startrestore);
    files->SetSelStrings(names);
    // Read back to learn which of the names the list really had; the others are refused by name.
    const std::vector<std::string> selected = files->GetSelStrings();
    for (const std::string& n : names)
        if (std::find(selected.begin(), selected.end(), n) == selected.end())
            refuse(n);
    if (!refused.empty()) {
        GetModule()->Error(
            i18n::fmt(startrestore ? _("Nothing restored: not converted catalogs with their backup "
                                       "in %1: %2")
                                   : _("Nothing converted: not 1.0 catalogs in %1: %2"),
                      cd, refused));
        return;
    }
    // convert() does not look at its message, so an empty one does. From here on it is as if the
    // button had been pressed with these names selected.
    TMessage m;
    convert(m);
}

void tmaindialog::openstart() {
    std::string folder, select;
    if (!start.empty()) {
        files::fileid id;
        // The second form, with "/." added, resolves only where the path leads to a folder, so it
        // is a fair second try when the plain path cannot be identified.
        const bool there =
            files::identify(start, id).ok() || files::identify(start + "/.", id).ok();
        if (there && id.directory) {
            folder = start;
        } else if (id.regular && catalog::probefile(start) == catalog::kind::catalog10) {
            folder = files::dirof(start);
            select = files::baseof(start);
        } else {
            GetModule()->Error(i18n::fmt(_("%1 is neither a folder nor a 1.0 catalog"), start));
        }
    }
    if (!folder.empty()) {
        // Not entered: the dialog stays in the folder it was started in.
        const files::result r = files::chdir(folder);
        if (!r.ok()) {
            GetModule()->Error(cannotenter(folder, r));
            // The name belongs to the folder that could not be entered; kept, it could select a
            // catalog of the same name in the folder the dialog stays in.
            select.clear();
        }
    }
    directories->SetSelIndex(-1);
    buildlists();
    for (int i = 0; !select.empty() && i < files->GetCount(); ++i)
        if (files->GetString(i) == select)
            files->SetSelIndex(i);
}

// Selections that fill() makes are reported here too, and `selecting` keeps them from counting as
// something the person did. Otherwise the reread after a job could clear `justended`.
void tmaindialog::fls(TMessage& msg) {
    if (!selecting)
        justended = false;
    if (msg.LPHi() == LBN_DBLCLK) {
        TMessage m;
        m.Receiver = HWindow;
        m.Message = ID_FIRST + idconvert;
        m.WParam = idconvert;
        // Sent as the button's own message, so a double click restores instead when the converted
        // list is showing.
        dispatch(m);
    }
}

// A double click has already selected the folder, and buildlists() enters the selected one.
void tmaindialog::direc(TMessage& msg) {
    if (!selecting)
        justended = false;
    if (msg.LPHi() == LBN_DBLCLK)
        buildlists();
    if (msg.LPHi() == LBN_UP)
        for (int i = 0; i < directories->GetCount(); ++i)
            if (directories->GetString(i) == "..") {
                // Going up is done by selecting ".." and entering it like any other folder. Where
                // the list has no "..", the key does nothing.
                directories->SetSelIndex(i);
                buildlists();
                // The list being walked has just been cleared and filled again, so the loop must
                // not go on.
                return;
            }
}

// One button for both lists: `converted12` decides between restore and convert. Pressing it with
// nothing selected returns before Undo is cleared, so the last conversion can still be undone.
void tmaindialog::convert(TMessage&) {
    justended = false;
    const std::vector<std::string> names = files->GetSelStrings();
    if (converted12) {
        if (names.empty())
            say(_("No catalog selected to restore"));
        else
            startjob(names, tjob::restore);
        return;
    }
    if (names.empty()) {
        GetModule()->ExecDialog(new TDialog(this, "NOFILESELECTEDDIALOG"));
        return;
    }
    // Salvages go straight to startjob() and do not pass here, so what they convert is added to
    // the same Undo as the conversion they followed.
    lastconverted.clear(); // Undo is for the last Convert
    ShowControl(idundo, false);
    startjob(names, tjob::convert);
}

// Returns at once; the results come later through the callback. `asked` goes with restoreanyway
// and holds one fingerprint for each name, in the same order; for the other kinds it is left
// empty.
void tmaindialog::startjob(const std::vector<std::string>& names, tjob what,
                           const std::vector<convert::tfingerprint>& asked) {
    if (job)
        return;
    job =
        std::make_unique<tconversion>(*this, names, what, [this](const std::vector<tconverted>& r) {
            // The results themselves say which kind of job ended, and an empty set of them goes to
            // converted().
            if (!r.empty() && r[0].restore)
                restored(r);
            else
                converted(r);
        });
    job->asof = asked;
    // Two clocks on purpose: the UTC text heads the report and names its file, while the steady
    // clock measures the duration and does not jump when the system time is set.
    runstarted = convert::runlog::utcnow();
    runbegan = std::chrono::steady_clock::now();
    enablecontrols(false);
    if (!job->start()) {
        // Without this reset the job that did not start would block every later one at the test
        // above, and CanClose() would ask about stopping it.
        job.reset();
        enablecontrols(true);
        const std::string which = names.size() == 1 ? names[0] : catalogs(names.size());
        GetModule()->Error(what == tjob::restore
                               ? i18n::fmt(_("Cannot restore %1: no thread to restore on"), which)
                               : i18n::fmt(_("Cannot convert %1: no thread to convert on"), which));
    }
}

void tmaindialog::enablecontrols(bool enable) {
    // Noted before the controls are disabled, as a disabled control cannot hold the focus. It is
    // given back when they are enabled; a negative value falls back to the list of catalogs.
    if (!enable)
        focus = FocusedControl();
    for (int id : jobcontrols)
        EnableControl(id, enable);
    if (enable)
        FocusControl(focus >= 0 ? focus : idfiles);
}

// Reports a single result in as many boxes as it needs and returns whether the end was answered
// for. converted() uses that to decide if a following Escape could have been meant for the job.
bool tmaindialog::said(const tconverted& r) {
    using convert::fate;
    switch (r.fate.what) {
    case fate::converted:
    case fate::restored:
    case fate::unflushed: {
        bool boxed = false;
        if (r.salvage) { // the first cuts; all of them on request
            GetModule()->Info(i18n::fmt(_("Salvaged %1: %2 entries kept, %3"), r.name,
                                        grouped(r.cuts.kept), cutcount(r.cuts.cuts)) +
                                  r.cutsaid,
                              r.cutsall);
            boxed = true;
        }
        if (!r.warnings.empty()) {
            std::string said;
            for (const std::string& w : r.warnings)
                said += "\n" + w;
            GetModule()->Error(i18n::fmt(_("Converted %1, but:"), r.name) + said);
            boxed = true;
        }
        if (r.fate.what == fate::unflushed) {
            GetModule()->Error(r.name + ": " + r.fate.why);
            boxed = true;
        }
        return boxed;
    }
    case fate::damaged:
        // A salvage that met damage is just reported, as offering another would go round in
        // circles. While closing, no offer is made, because a new job would hold the window open.
        if (r.salvage)
            GetModule()->Error(i18n::fmt(_("Cannot salvage %1: %2"), r.name, r.fate.why));
        else if (!closing)
            offersalvage(r.name, r.fate.bare.empty() ? r.fate.why : r.fate.bare);
        return true;
    case fate::failed:
    case fate::refused:
        // No reason was given, so there is nothing to show beyond the status line.
        if (r.fate.why.empty())
            return false;
        GetModule()->Error(i18n::fmt(_("Cannot convert %1: %2"), r.name, r.fate.why));
        return true;
    case fate::skipped:
    case fate::declined:
    case fate::stopped:
    case fate::notstarted:
        break;
    }
    return false;
}

void tmaindialog::converted(const std::vector<tconverted>& rs) {
    // Freed first, so that a salvage can be started further down, which startjob() refuses while
    // `job` is set. `rs` is read long after this and so must not belong to the job.
    job.reset();
    // The question in CanClose() is still open if the job ended under it. Closing it with IDCANCEL
    // makes CanClose() return false, and the window stays to show the result.
    if (asking) // nothing is left to stop
        asking->CloseWindow(IDCANCEL);
    enablecontrols(true);
    using convert::fate;
    size_t done = 0, skipped = 0, failed = 0, stopped = 0;
    std::vector<std::string> damaged;
    // Empty at the root, so that adding "/" and a name gives "/A.QX" and not "//A.QX"; from
    // "/home" it gives "/home/A.QX".
    std::string where = cd == "/" ? "" : cd;
    for (const tconverted& r : rs) {
        switch (r.fate.what) {
        case fate::converted:
        case fate::restored:
        case fate::unflushed:
            ++done;
            lastconverted.push_back(where + "/" + r.name);
            // Undo compares the files with this pair: what the conversion wrote and what it read.
            // If either is missing, an older pair for the same path has to go, or Undo would
            // compare with a conversion that is out of date.
            if (r.read && r.written)
                made[where + "/" + r.name] = {*r.written, *r.read};
            else
                made.erase(where + "/" + r.name);
            break;
        case fate::skipped:
            ++skipped;
            break;
        case fate::stopped:
        case fate::notstarted:
            ++stopped;
            break;
        case fate::damaged:
            if (!r.salvage)
                damaged.push_back(r.name);
            ++failed;
            break;
        case fate::declined:
        case fate::refused:
        case fate::failed:
            ++failed;
            break;
        }
    }
    ShowControl(idundo, !lastconverted.empty());
    bool boxed = true; // a box was answered after the job: Escape is meant
    if (rs.size() == 1) {
        say(rs[0].status());
        // May have started a salvage already, when the catalog is damaged and the offer was
        // accepted, so `job` can be set again from here on.
        boxed = said(rs[0]);
    } else {
        // Grows one part at a time, the line so far being %1 of the next format: "Converted 3 of 6
        // catalogs", then ", 1 skipped", then ", 2 failed". Parts with a count of zero are left
        // out.
        std::string line =
            i18n::fmt(rs[0].salvage ? _("Salvaged %1 of %2") : _("Converted %1 of %2"),
                      grouped(done), catalogs(rs.size()));
        if (skipped)
            line = i18n::fmt(_("%1, %2 skipped"), line, grouped(skipped));
        if (failed)
            line = i18n::fmt(_("%1, %2 failed"), line, grouped(failed));
        if (stopped)
            line = i18n::fmt(_("%1, %2 stopped as they were"), line, grouped(stopped));
        say(line);
        // One summary, in the order of the names.
        std::string text = summary(line, rs);
        if (!damaged.empty())
            text += std::string("\n\n") + _("The damaged ones may still be salvaged.");
        // The user asked to stop and close: no more boxes.
        if (!closing && GetModule()->Offer(text, _("Save &report...")))
            savereport(rs);
    }
    // Anything converted changes the lists, so they are read again. Otherwise that is done only if
    // a watch saw a change while the job ran.
    if (done > 0)
        rebuild();
    else if (stale)
        relist();
    stale = false;
    if (closing) {
        CloseWindow(); // frees this dialog: nothing of it is used after
        return;
    }
    // Set when the job ended without a box: an Escape pressed at that moment may have been meant
    // to stop the job, so Cancel() asks before it closes the window.
    justended = !boxed;
    // Last of all, since it may start a new job, and the lists and flags above must be settled by
    // then.
    if (rs.size() > 1)
        offersalvages(rs);
}

// Asks about the damaged catalogs one by one and then salvages the accepted ones in a single job,
// as only one can run at a time. Results of a salvage are passed over, so a catalog is not offered
// twice.
void tmaindialog::offersalvages(const std::vector<tconverted>& rs) {
    std::vector<std::string> salvage;
    for (const tconverted& r : rs)
        if (r.fate.what == convert::fate::damaged && !r.salvage &&
            GetModule()->ExecDialog(new tsalvagedialog(
                this, r.name + ": " + (r.fate.bare.empty() ? r.fate.why : r.fate.bare))) == IDOK)
            salvage.push_back(r.name);
    if (!salvage.empty())
        startjob(salvage, tjob::salvage);
}

void tmaindialog::restored(const std::vector<tconverted>& rs) {
    job.reset();
    if (asking) // nothing is left to stop
        asking->CloseWindow(IDCANCEL);
    enablecontrols(true);
    using convert::fate;
    size_t done = 0, refused = 0, failed = 0, stopped = 0;
    const std::string where = cd == "/" ? "" : cd;
    for (const tconverted& r : rs) {
        if (r.done()) {
            ++done;
            // Undo has nothing more to do for it.
            std::erase(lastconverted, where + "/" + r.name);
            // The fingerprints describe the converted file, which the restore has just put away.
            made.erase(where + "/" + r.name);
        } else if (r.fate.what == fate::stopped || r.fate.what == fate::notstarted) {
            ++stopped;
        } else if (r.fate.what == fate::refused) {
            ++refused;
        } else {
            ++failed;
        }
    }
    ShowControl(idundo, !lastconverted.empty());
    if (rs.size() == 1) {
        say(rs[0].status());
    } else {
        std::string line = i18n::fmt(_("Restored %1 of %2"), grouped(done), catalogs(rs.size()));
        if (refused)
            line = i18n::fmt(_("%1, %2 refused"), line, grouped(refused));
        if (failed)
            line = i18n::fmt(_("%1, %2 failed"), line, grouped(failed));
        if (stopped)
            line = i18n::fmt(_("%1, %2 stopped as they were"), line, grouped(stopped));
        say(line);
        const std::string text = summary(line, rs);
        if (!closing)
            GetModule()->Info(text);
    }
    // Done whatever the outcome, so `stale` needs no test here, unlike in converted().
    relist();
    stale = false;
    if (closing) {
        CloseWindow(); // frees this dialog: nothing of it is used after
        return;
    }
    // A single result that can be forced brings up a question next, and a batch has shown its
    // summary, so in both cases an Escape after that is meant for the window.
    justended = rs.size() == 1 && !rs[0].fate.forceable;
    offerforce(rs);
}

// True only when the person agreed, and `asked` then holds the fingerprint to restore against.
// `path` may be a bare name, as from offerforce(), or a full path, as from undo().
bool tmaindialog::askforce(const std::string& path, const std::string& why,
                           convert::tfingerprint& asked) {
    // What the person is told would be lost is the file as it is now: a
    // save after this is not lost by the restore, which then refuses.
    const files::result o = files::openread(path);
    if (!o.ok())
        return false;
    const files::handle h(int(o.value));
    // A true result means that the fingerprint could not be taken. Without it a later save could
    // not be noticed, so the question is not put at all.
    if (convert::fingerprint(h.h, asked))
        return false;
    const std::string name = files::baseof(path);
    return GetModule()->ExecDialog(new tforcedialog(
               this, i18n::fmt(_("%1: %2.\n\nRestoring it from %3 anyway loses what is in %1 now."),
                               name, why, convert::bakname(name)))) == IDOK;
}

void tmaindialog::offerforce(const std::vector<tconverted>& rs) {
    // The two vectors grow together: asked[i] is the fingerprint of anyway[i], the pairing that
    // startjob() hands on to the job.
    std::vector<std::string> anyway;
    std::vector<convert::tfingerprint> asked;
    for (const tconverted& r : rs) {
        convert::tfingerprint f;
        if (r.fate.forceable && askforce(r.name, r.fate.why, f)) {
            anyway.push_back(r.name);
            asked.push_back(f);
        }
    }
    if (!anyway.empty())
        startjob(anyway, tjob::restoreanyway, asked);
}

void tmaindialog::switchlist(TMessage&) {
    justended = false;
    if (!job)
        showconverted(!converted12);
}

void tmaindialog::showconverted(bool converted) {
    // Must come before fill(), which chooses the catalogs to list by `converted12`.
    setlist(converted);
    files->SetSelIndex(-1);
    fill(false);
    // Comes after fill(), which may set a status of its own and would overwrite this one.
    say(converted ? _("Showing the converted catalogs that still have their 1.0 backup: "
                      "Restore puts it back")
                  : _("Showing the 1.0 catalogs: Convert makes them 1.2 catalogs"));
}

// Changes the mode and its labels but not the entries: until the caller runs fill(), the list
// still shows the other kind of catalog.
void tmaindialog::setlist(bool converted) {
    converted12 = converted;
    SetControlText(idconvert, converted ? _("&Restore") : _("&Convert"));
    SetControlText(idconverted, converted ? _("&1.0 catalogs") : _("Con&verted"));
    files->SetEmptyText(converted ? _(noconverted) : _("No 1.0 catalogs here"));
    // The list's title, which a screen reader says as its name, says which
    // list it is.
    SetControlText(idfilestitle, converted ? _("Con&verted catalogs") : _("Select &file"));
    files->SetAccessibleName(converted ? _("Converted catalogs") : _("Select file"));
}

// Restores right here and not in a job, taking the catalogs by full path. It is tried once:
// afterwards the list is emptied, those refused included, and the button goes away.
void tmaindialog::undo(TMessage&) {
    justended = false;
    if (job || lastconverted.empty())
        return;
    std::vector<std::string> restored, refused;
    for (const std::string& path : lastconverted) {
        convert::tfateui ui;
        const std::string name = files::baseof(path);
        // Only while the catalog is what its conversion wrote and the
        // backup what it read.
        convert::tsettings logged;
        const auto m = made.find(path);
        // Points into `made`, so the entry has to stay there until restore() returns. It is null
        // when no pair of fingerprints was kept for the path.
        logged.logged = m == made.end() ? nullptr : &m->second;
        convert::tfate f = ui.fateof(convert::restore(path, false, ui, logged), true);
        convert::tfingerprint asked;
        if (f.forceable && askforce(path, f.why, asked)) {
            convert::tfateui anyway;
            convert::tsettings settings;
            // The forced restore is tied to the file as it was when the question was put, through
            // the fingerprint taken by askforce().
            settings.asof = &asked;
            f = anyway.fateof(convert::restore(path, true, anyway, settings), true);
        }
        if (convert::done(f.what))
            restored.push_back(name);
        else
            refused.push_back(i18n::fmt(_("%1 was not restored: %2"), name, f.why));
    }
    for (const std::string& path : lastconverted)
        made.erase(path);
    lastconverted.clear();
    ShowControl(idundo, false);
    std::string line;
    // One name is said in full and several are counted. The refused follow after "; ", so a mixed
    // outcome reads "Restored 2 catalogs from their backups; C.QX was not restored: ...".
    if (restored.size() == 1)
        line = i18n::fmt(_("Restored %1 from %2"), restored[0], convert::bakname(restored[0]));
    else if (!restored.empty())
        line = i18n::fmt(_("Restored %1 from their backups"), catalogs(restored.size()));
    for (const std::string& r : refused)
        line += (line.empty() ? "" : "; ") + r;
    say(line);
    relist();
}

void tmaindialog::savereport(const std::vector<tconverted>& rs) {
    namespace runlog = convert::runlog;
    const std::string where = cd == "/" ? "" : cd;
    // "2027-01-03T01:02:03Z": qx10to12-20270103-010203.jsonl
    std::string stamp;
    for (char ch : runstarted)
        if (ch >= '0' && ch <= '9')
            stamp += ch;
    // insert() throws when the position lies beyond the end, hence the test of the length.
    if (stamp.size() >= 8)
        stamp.insert(8, "-");
    const std::string path = GetModule()->SaveAs(
        _("Save report"), where + "/qx10to12-" + stamp + ".jsonl", _("Run logs (*.jsonl)"));
    if (path.empty())
        return;
    std::vector<std::string> command = {"qx10to12", rs[0].salvage ? "--salvage" : "--convert"};
    for (const tconverted& r : rs)
        command.push_back(where + "/" + r.name);
    runlog::thead head = runlog::headnow("qx10to12", QX_VERSION, command);
    // The report is written after the run, so its head takes the time that startjob() noted.
    head.started = runstarted;
    // A file chosen that is there already is one the person said to
    // replace: the report is written beside it, under a name that no file
    // has (never one of the person's own), and takes the chosen name once
    // whole, so that a report that cannot be written loses nothing.
    files::fileid was;
    const bool replacing = files::identify(files::cwd, path, was).ok();
    std::string fresh = replacing ? path + ".new" : path;
    auto w = runlog::twriter::create(fresh, head);
    // Goes on only while the name is refused; another error ends it at once. For r.jsonl the names
    // tried are r.jsonl.new, then r.jsonl.new.2 and so on up to r.jsonl.new.100.
    for (int n = 2; replacing && !w && w.error().kind == catalog::errkind::refused && n <= 100;
         ++n) {
        fresh = path + ".new." + std::to_string(n);
        w = runlog::twriter::create(fresh, head);
    }
    std::string failure;
    bool interrupted = false, all = true;
    if (!w) {
        failure = w.error().text();
    } else {
        for (const tconverted& r : rs) {
            runlog::tfile f;
            f.path = where + "/" + r.name;
            f.what = r.fate.what;
            // A reason is kept for what did not succeed, and for a catalog that is done but
            // unflushed, which counts as done and still has something to say.
            f.why = r.done() && r.fate.what != convert::fate::unflushed ? "" : r.fate.why;
            f.size = r.size;
            f.nodes = r.done() ? r.nodes : 0;
            f.before = r.read;
            f.after = r.written;
            if (r.done())
                f.backup = where + "/" + convert::bakname(r.name);
            all = all && r.done();
            interrupted = interrupted || r.fate.what == convert::fate::stopped ||
                          r.fate.what == convert::fate::notstarted;
            // The first failure is the one reported; later ones do not replace it, and the file is
            // still ended and closed below.
            if (auto a = (*w)->add(f); !a && failure.empty())
                failure = a.error().text();
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - runbegan).count();
        if (auto e = (*w)->end(all ? 0 : 1, secs, interrupted); !e && failure.empty())
            failure = e.error().text();
        w->reset(); // closed before it takes the name
        if (failure.empty() && replacing) {
            if (const files::result m = files::replace(fresh, path); !m.ok())
                failure = files::errtext(m.err);
        }
        // Reached only if create() succeeded, so `fresh` is a file made by this call. When
        // creating failed, the name may be someone else's file and is left alone.
        if (!failure.empty()) // the file made here, and only that
            (void)files::remove(files::cwd, fresh);
    }
    if (!failure.empty()) {
        GetModule()->Error(i18n::fmt(_("Cannot save the report %1: %2"), path, failure));
        return;
    }
    say(i18n::fmt(_("Saved the report of the last run as %1"), path));
}

void tmaindialog::offersalvage(const std::string& name, const std::string& reason) {
    if (GetModule()->ExecDialog(new tsalvagedialog(this, name + ": " + reason)) != IDOK)
        return;
    startjob({name}, tjob::salvage);
}

// Closes at once without a job. With one, the answer is false even after the person agreed to
// stop: the window goes when the job's callback sees `closing` and calls CloseWindow(), by which
// time `job` is empty and this returns true.
bool tmaindialog::CanClose() {
    if (!job)
        return true;
    // The stop is already under way, so a second request to close must not ask again.
    if (closing)
        return false;
    asking = new TDialog(this, job->kind() == tjob::convert || job->kind() == tjob::salvage
                                   ? "STOPDIALOG"
                                   : "STOPRESTORINGDIALOG");
    const bool stop = GetModule()->ExecDialog(asking) == IDOK;
    // The dialog is over once ExecDialog() returns; a pointer left here would have the job's end
    // close it a second time.
    asking = nullptr;
    if (!stop)
        return false;
    if (!job)
        return true; // over meanwhile
    // Set before the stop, so that the callback finds it however soon the job ends.
    closing = true;
    job->stop();
    return false;
}

void tmaindialog::cancel(TMessage&) {
    CloseWindow();
}

void tmaindialog::Cancel(TMessage& msg) {
    // Closing by CN_CLOSE is unmistakable and passes without a question. The flag is cleared
    // before asking, so after a "no" the next Escape closes the window.
    if (msg.LPHi() != CN_CLOSE && justended && !job) {
        justended = false;
        if (GetModule()->ExecDialog(new TDialog(this, "CLOSEDIALOG")) != IDOK)
            return;
    }
    CloseWindow();
}

void tmaindialog::about(TMessage&) {
    justended = false;
    GetModule()->ExecDialog(new TDialog(this, "ABOUTDIALOG"));
}

// Enters the selected folder, if there is one, and lists where that led. Callers that want a plain
// reread clear the selection first or call relist().
void tmaindialog::buildlists() {
    std::string name;
    files::result entered;
    // A copy, since fill() below sets `here` to the new folder and the old one is still needed
    // after it.
    const std::string from = here;
    const bool chosen = directories->GetSelString(name) >= 0;
    if (chosen) {
        // The way the person went: through a link to a folder and back up
        // again to where the link is, as a file manager goes (the system's
        // own "..", from the folder the link leads to, would go elsewhere).
        const bool bypath = name == ".." && from.size() > 1 && from[0] == '/';
        // With /home/a/link leading to /data/x, ".." goes to /home/a and not to /data. If that
        // path can no longer be entered, the system's own ".." is tried next.
        entered = bypath ? files::chdir(files::dirof(from)) : files::result{};
        if (!bypath || !entered.ok())
            entered = files::chdir(name); // on failure still where it was
        // The path as walked, for fill() to show: from "/" into "usr" it is "/usr", from "/home"
        // into "a" it is "/home/a". Entering "." leaves it as it was.
        if (entered.ok() && name != "." && from.size() > 0 && from[0] == '/')
            way = name == ".." ? files::dirof(from) : (from == "/" ? "" : from) + "/" + name;
    }
    fill(true);
    upfrom.clear();
    // Going up from /home/a selects "a" in /home. `upfrom` remembers that this selection came from
    // the dialog, and rebuild() relies on it.
    if (chosen && entered.ok() && name == ".." && !from.empty() && here != from &&
        directories->SetSelStrings({files::baseof(from)}) == 1)
        upfrom = files::baseof(from); // as a file manager shows where one came from
    // Said once the dialog behind shows the folder it is still in.
    if (!entered.ok())
        GetModule()->Error(cannotenter(name, entered));
}

void tmaindialog::rebuild() {
    // A folder selected by the dialog on the way up is not one the user
    // chose to enter.
    std::string dir;
    // After going up from /home/a, "a" is selected; without this test the end of a conversion in
    // /home would take the person back down into it.
    if (directories->GetSelString(dir) >= 0 && !upfrom.empty() && dir == upfrom)
        relist();
    else
        buildlists();
}

void tmaindialog::say(const std::string& text) {
    // Kept beside the control so that fill() can store it with the folder and bring it back later.
    statustext = text;
    status->SetText(text);
}

// If the current folder was removed, moves the process to the nearest ancestor that can be entered
// and returns the path that is gone. Returns an empty string when the folder is still there, when
// it fails for another reason, or when no ancestor can be found.
std::string tmaindialog::climb() {
    std::string now;
    const files::result r = files::getcurdir(now);
    if (r.ok() || r.err != ENOENT)
        return {};
    std::string gone = here;
    if (gone.empty()) { // gone before it was ever shown: where the shell was
        const char* pwd = std::getenv("PWD");
        if (!pwd || !absolute(pwd))
            return {};
        gone = pwd;
    }
    // With /a/b/c and /a/b both removed, /a/b fails, /a is entered, and "/a/b/c" is returned. The
    // root is its own parent, which ends the walk.
    for (std::string p = files::dirof(gone);; p = files::dirof(p)) {
        if (files::chdir(p).ok())
            return gone;
        if (files::dirof(p) == p)
            return {};
    }
}

// Reads the current directory into both lists. `keepplace` keeps the selections, but only if the
// folder is the one shown before; in a new folder, or without it, the first catalog is selected.
void tmaindialog::fill(bool keepplace) {
    // The selections the dialog makes here say nothing of the person.
    selecting = true;
    // Clears the flag however the function is left, by an exception too; if it stayed set, the
    // person's own selections would no longer clear `justended`.
    struct tdone {
        bool& b;
        ~tdone() { b = false; }
    } done{selecting};
    const tspot filesat = spotof(files), dirsat = spotof(directories);
    files->ClearList();
    directories->ClearList();
    // Before the searches below, which look in the current directory and would find nothing in a
    // removed one.
    const std::string gone = climb();

    files::ffblk ff;
    for (files::result r = files::findfirst("*.QX", ff, 0); r.ok(); r = files::findnext(ff))
        if (converted12 ? restorable(ff.ff_name)
                        : catalog::probefile(ff.ff_name) == catalog::kind::catalog10)
            files->AddString(ff.ff_name);

    // As in DOS, asking for folders adds them to the ordinary files, so the attribute still has to
    // be tested.
    for (files::result r = files::findfirst("*.*", ff, files::fa_direc); r.ok();
         r = files::findnext(ff))
        if (ff.ff_attrib & files::fa_direc)
            directories->AddString(ff.ff_name);

    cd = curdirtext();
    // Shown by the way the person came, while that still leads here.
    files::fileid at, by;
    // Compares the identity of the two folders, not their names: a path through a link stays on
    // show while it leads to the current directory, and is forgotten as soon as it does not.
    if (!way.empty() && absolute(cd) && files::identify(".", at).ok() &&
        files::identify(way + "/.", by).ok() && at == by)
        cd = way;
    else
        way.clear();
    // The text shown for an unknown folder is kept out, so `here` stays at the last real path,
    // which climb() needs when the folder is gone.
    if (absolute(cd))
        here = cd;
    curdir->SetText(cd);
    curdir->SetAccessibleName(i18n::fmt(_("Current folder: %1"), cd));
    watch->Watch(absolute(cd) ? cd : std::string());
    // The root is its own parent and has nothing above it to watch.
    above->Watch(absolute(cd) && files::dirof(cd) != cd ? files::dirof(cd) : std::string());

    // After converting in /a and moving to /b, the status and Undo of /a are put by in `saidin`;
    // on the way back to /a they appear again. A folder without an entry starts with an empty
    // status and no Undo.
    const bool moved = cd != shownfor;
    if (moved) { // what was said, and Undo, stay with the folder they were for
        if (!shownfor.empty())
            saidin[shownfor] = {statustext, lastconverted};
        const auto back = saidin.find(cd);
        tsaid now = back != saidin.end() ? back->second : tsaid{};
        // Taken out on arrival, as the live copies are now in the members and are stored again
        // when the folder is left.
        if (back != saidin.end())
            saidin.erase(back);
        lastconverted = now.undo;
        say(now.status);
        ShowControl(idundo, !lastconverted.empty());
        shownfor = cd;
    }
    if (keepplace && !moved) {
        keep(files, filesat);
        keep(directories, dirsat);
    } else if (files->GetCount() > 0) {
        files->SetSelIndex(0); // what looks selected is what Convert takes
    }
    // Last, so that it is not overwritten by the status brought back for the folder.
    if (!gone.empty())
        say(i18n::fmt(_("%1 is gone; showing %2, the nearest folder above it"), gone, cd));
}

// Reads the current folder again without entering a selected one, which is what sets it apart from
// buildlists().
void tmaindialog::relist() {
    fill(true);
}

void tmaindialog::refresh(TMessage&) {
    justended = false;
    if (job)
        return;
    relist();
}

// Catalogs decide over folders: the folder of the first 1.0 catalog is opened and the catalogs
// from it are selected. A dropped folder is opened only if no such catalog came with it. Catalogs
// from elsewhere are refused by name.
void tmaindialog::Dropped(const std::vector<std::string>& paths) {
    justended = false;
    if (job) {
        say(_("Not opened: a conversion is running"));
        return;
    }
    std::string folder, catalogfolder;
    std::vector<std::string> select, refused;
    for (const std::string& p : paths) {
        files::fileid id;
        const bool there = files::identify(p, id).ok() || files::identify(p + "/.", id).ok();
        if (there && id.directory) {
            if (folder.empty())
                folder = p;
        } else if (there && id.regular && catalog::probefile(p) == catalog::kind::catalog10) {
            if (catalogfolder.empty())
                catalogfolder = files::dirof(p);
            if (files::dirof(p) == catalogfolder)
                select.push_back(files::baseof(p));
            else
                refused.push_back(i18n::fmt(_("%1 (another folder)"), files::baseof(p)));
        } else {
            refused.push_back(p.empty() ? std::string(_("(nothing)")) : files::baseof(p));
        }
    }
    const std::string to = !catalogfolder.empty() ? catalogfolder : folder;
    std::string line;
    if (!to.empty()) {
        const files::result r = files::chdir(to);
        // Returns before the lists are touched, so they still show the folder the process is in.
        if (!r.ok()) {
            say(cannotenter(to, r));
            return;
        }
        directories->SetSelIndex(-1);
        if (!select.empty() && converted12)
            setlist(false); // the catalogs dropped are in the 1.0 list
        fill(false);
        if (!select.empty())
            files->SetSelStrings(select);
        FocusControl(idfiles);
        line = select.empty() ? i18n::fmt(_("Opened %1"), cd)
                              : i18n::fmt(_("Opened %1 with %2 selected"), cd,
                                          select.size() == 1 ? select[0] : catalogs(select.size()));
    }
    if (!refused.empty()) {
        std::string what;
        for (const std::string& r : refused)
            what += (what.empty() ? "" : ", ") + r;
        line +=
            (line.empty() ? "" : "; ") + i18n::fmt(_("not a 1.0 catalog or a folder: %1"), what);
        // Nothing was opened, so the line is replaced by a plain refusal. Otherwise the refused
        // are added, as in "Opened /a with A.QX selected; not a 1.0 catalog or a folder: x.txt".
        if (to.empty())
            line = i18n::fmt(_("Refused %1: neither a 1.0 catalog nor a folder"), what);
    }
    say(line);
}
