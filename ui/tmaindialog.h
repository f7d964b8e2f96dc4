// The main dialog: the catalog list, the directory list, the directory
// label and the status line, and the handlers of its controls.
#pragma once

#include "platform/dialogs/dialogs.h"
#include "ui/tconversion.h"

#include <memory>
#include <string>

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

    void SetupWindow() override;
    // While a conversion runs: asks whether to stop it, and closes once it
    // has stopped.
    bool CanClose() override;

    void fls(owl::TMessage& msg);     // 0x8065
    void direc(owl::TMessage& msg);   // 0x8066
    void convert(owl::TMessage& msg); // 0x8069
    void cancel(owl::TMessage& msg);  // 0x806A
    void about(owl::TMessage& msg);   // 0x806C

    // Changes into the selected directory, if any, and fills both lists and
    // the label for the current directory; a directory that cannot be
    // entered is said after the rebuild for the one the program is still in.
    virtual void buildlists();

    // The conversion running, if any (its controls are out of use meanwhile).
    tconversion* running() const { return job.get(); }

  private:
    void openstart();
    // Converts (or salvages) a catalog on a worker; `converted` is called
    // on this thread when it is over.
    void startjob(const std::string& name, bool salvage);
    void converted(const tconverted& r);
    // After a conversion refused for damage: offers to convert what can
    // still be read.
    void offersalvage(const std::string& name, const std::string& reason);
    void enablecontrols(bool enable);

    std::unique_ptr<tconversion> job;
    int focus = -1;       // the control focused before a conversion
    bool closing = false; // to close once the conversion has stopped
};
