// The program's resources: the seven dialog templates, the icon MAINICON and
// the name of the desktop entry, handed to the application object.
#pragma once

#include "platform/dialogs/template.h"

// The controls of MAINDIALOG, by id (the templates and the main dialog's
// responses both use these).
enum : int {
    idfiles = 101,
    iddirectories = 102,
    iddirectoriesframe = 103,
    idfilesframe = 104,
    idconvert = 105,
    idcancel = 106,
    idlabelframe = 107,
    idabout = 108,
};

const owl::dlgresources& programresources();
