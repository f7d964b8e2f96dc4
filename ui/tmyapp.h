// The application object: its main window is the main dialog.
#pragma once

#include "platform/dialogs/dialogs.h"
#include "platform/text/i18n.h"
#include "resources/resources.h"

class tmyapp : public owl::TApplication {
  public:
    tmyapp(const char* name, owl::HINSTANCE instance, owl::HINSTANCE prev, const char* cmdline,
           int cmdshow)
        : owl::TApplication(name, instance, prev, cmdline, cmdshow, programresources()) {}
    void InitMainWindow() override;
};

inline constexpr char appname[] = N_("Quorvantelix 1.0 to 1.2 converter");
