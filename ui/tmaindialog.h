// The main dialog: the catalog list (several may be selected), the directory
// list, the directory label and the status line with its Undo, and the
// handlers of its controls. The catalog list shows the 1.0 catalogs, to
// convert, or the converted ones that still have their 1.0 backup, to
// restore. Files and folders dropped on it are opened; its lists follow the
// folder's entries, and F5 lists them again.
#pragma once

#include "platform/dialogs/dialogs.h"
#include "ui/tconversion.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

class tmaindialog : public owl::TDialog {
  public:
    // `start`: a folder to open in, or a catalog to open its folder with it
    // selected; empty: the current folder.
    tmaindialog(owl::TWindowsObject* parent, const char* name, const std::string& start = "");
    ~tmaindialog() override;

    std::string cd;             // the current directory as last shown (or why it is not known)
    owl::TStatic* curdir;       // the label that shows cd
    owl::TListBox* directories; // control iddirectories
    owl::TListBox* files;       // control idfiles
    owl::TStatic* status;       // what the last conversion did
    std::string start;

    // To do once the window is set up: open the folder of `paths` (each a
    // catalog of one folder) with them selected and convert them, or
    // restore them, as Convert (Restore) does for a selection. Catalogs of
    // several folders, or any that is not in the list, are refused in a
    // box: the folder of the first opens with those of it selected, and
    // nothing is converted.
    void startwith(const std::vector<std::string>& paths, bool restore);

    void SetupWindow() override;
    // While a conversion (or a restore) runs: asks whether to stop it, and
    // closes once it has stopped.
    bool CanClose() override;

    // What the catalog list (idfiles) notifies: a double click converts (or
    // restores) as Convert (Restore) does.
    void fls(owl::TMessage& msg);
    // What the directory list (iddirectories) notifies: a double click
    // enters the folder, LBN_UP (Backspace, Alt+Up) goes up a level.
    void direc(owl::TMessage& msg);
    void convert(owl::TMessage& msg); // 0x8069: Convert, or Restore
    void cancel(owl::TMessage& msg);  // 0x806A
    // Escape, or the window's close button: closes as Cancel does, but
    // Escape right after a conversion (or a restore), before anything else
    // was done, asks first: it may have been meant for the progress window.
    void Cancel(owl::TMessage& msg) override;
    void about(owl::TMessage& msg);      // 0x806C
    void undo(owl::TMessage& msg);       // 0x806D
    void refresh(owl::TMessage& msg);    // F5
    void switchlist(owl::TMessage& msg); // 0x806F: the other catalog list

    // A 1.0 catalog opens its folder with it selected (several: all of them
    // that are in the first one's folder), a folder opens; anything else is
    // refused in the status line.
    void Dropped(const std::vector<std::string>& paths) override;

    // Changes into the selected directory, if any, and fills both lists and
    // the label for the current directory; a directory that cannot be
    // entered is said after the rebuild for the one the program is still in.
    // In a folder newly shown the first catalog is selected; going up, the
    // folder come from is.
    virtual void buildlists();
    // Lists the current folder again, keeping the selection where the names
    // remain (where none does: the entry that took the place of the first
    // that left); a directory selected is not entered.
    void relist();

    // Shows the converted catalogs (Restore) or the 1.0 ones (Convert), and
    // says which in the status line.
    void showconverted(bool converted);
    bool showingconverted() const { return converted12; }

    // The catalogs (absolute paths) that Undo restores: the last Convert's
    // in the folder shown. The status line and Undo belong to the folder
    // they were said in, and come back with it.
    const std::vector<std::string>& undoable() const { return lastconverted; }

    // The conversion running, if any (its controls are out of use meanwhile).
    tconversion* running() const { return job.get(); }

  private:
    void openstart();
    void runstart();
    std::vector<std::string> startpaths;
    bool startrestore = false;
    // Converts, salvages or restores catalogs on a worker; `converted` (for
    // a restore `restored`) is called on this thread when it is over.
    // For restoreanyway, `asked`: each catalog as the person was asked about it.
    void startjob(const std::vector<std::string>& names, tjob what,
                  const std::vector<convert::tfingerprint>& asked = {});
    void converted(const std::vector<tconverted>& rs);
    void restored(const std::vector<tconverted>& rs);
    void setlist(bool converted); // the controls' texts for the list
    // What came of one conversion, in boxes; whether there was any.
    bool said(const tconverted& r);
    // Both lists and the label, for here; `keepplace`: where the folder is
    // the one shown before, the selections stay (see relist).
    void fill(bool keepplace);
    // When the folder shown was removed under the dialog: into the nearest
    // folder above it that is still there. The path left, or "".
    std::string climb();
    void say(const std::string& text); // the status line's text
    // After a conversion or restore: the lists read again, a directory the
    // user selected entered.
    void rebuild();
    // Refused restores that restoring anyway would do, losing what was
    // changed since: asked one by one, and those agreed restored so.
    void offerforce(const std::vector<tconverted>& rs);
    // The question before restoring `path` anyway (refused for `why`), with
    // the catalog's fingerprint as it is when asked; whether agreed.
    bool askforce(const std::string& path, const std::string& why, convert::tfingerprint& asked);
    // After a conversion refused for damage: offers to convert what can
    // still be read.
    void offersalvage(const std::string& name, const std::string& reason);
    // After a batch: a salvage offered for each damaged catalog, in the
    // order of the names, and those agreed to salvaged in one job.
    void offersalvages(const std::vector<tconverted>& rs);
    // The record of the batch that ended with `rs`, written where the
    // person chooses (the same record qxtool convert --log writes).
    void savereport(const std::vector<tconverted>& rs);
    void enablecontrols(bool enable);

    std::unique_ptr<tconversion> job;
    int focus = -1;           // the control focused before a conversion
    bool closing = false;     // to close once the conversion has stopped
    bool stale = false;       // the folder changed while a conversion ran
    bool converted12 = false; // the list shows the converted catalogs
    std::vector<std::string> lastconverted;
    // What the conversion of each catalog Undo may restore wrote and read
    // (SHA-256s), by its path: Undo restores it only while both files are
    // still those.
    std::map<std::string, convert::tlogged> made;
    std::string runstarted;                         // when the job began, as a record says it
    std::chrono::steady_clock::time_point runbegan; // and by the clock
    std::unique_ptr<owl::TFolderWatch> watch;
    // The folder above: a folder that is the current one is not seen
    // removed by its own watch, whose folder lives on until it is left.
    std::unique_ptr<owl::TFolderWatch> above;
    std::string here;       // the last folder shown whose path was known
    std::string way;        // the path by which the folder shown was reached, if not its own
    std::string shownfor;   // the folder the status line and Undo are for
    std::string statustext; // what the status line says
    struct tsaid {
        std::string status;
        std::vector<std::string> undo;
    };
    std::map<std::string, tsaid> saidin; // of the other folders shown
    std::string upfrom;                  // the folder come up from, selected by the dialog
    bool justended = false;              // a job ended without a box, and nothing was done since
    bool selecting = false;              // the dialog itself is changing the lists' selections
    owl::TDialog* asking = nullptr;      // the stop question, while it is up
};
