// The main dialog: the catalog list, the directory list and the directory
// label, and the handlers of its controls.
#pragma once

#include "platform/dialogs/dialogs.h"

#include <string>

class tmaindialog : public owl::TDialog {
  public:
    // `start`: a folder to open in, or a catalog to open its folder with it
    // selected; empty: the current folder.
    tmaindialog(owl::TWindowsObject* parent, const char* name, const std::string& start = "");

    std::string cd;             // the current directory as last shown (or why it is not known)
    owl::TStatic* curdir;       // the label that shows cd
    owl::TListBox* directories; // control iddirectories
    owl::TListBox* files;       // control idfiles
    std::string start;

    void SetupWindow() override;

    void fls(owl::TMessage& msg);     // 0x8065
    void direc(owl::TMessage& msg);   // 0x8066
    void convert(owl::TMessage& msg); // 0x8069
    void cancel(owl::TMessage& msg);  // 0x806A
    void about(owl::TMessage& msg);   // 0x806C

    // Changes into the selected directory, if any, and fills both lists and
    // the label for the current directory; a directory that cannot be
    // entered is said after the rebuild for the one the program is still in.
    virtual void buildlists();

  private:
    void openstart();
    // After a conversion refused for damage: offers to convert what can
    // still be read, and shows what came of it.
    void offersalvage(const std::string& name, const std::string& reason);
};
