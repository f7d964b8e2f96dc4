// The program's resources: the dialog templates, the icon MAINICON and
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
    idundo = 109,    // shown once there is a conversion to undo
    idrefresh = 110, // no control: F5
    // Switches the catalog list between the 1.0 catalogs (Convert) and the
    // converted ones that still have their 1.0 backup (Restore).
    idconverted = 111,
    idfilestitle = 112, // the catalog list's title, which says which list it is
};

// The answers of BAKEXISTSMANYDIALOG besides Delete (1) and Cancel (2).
enum : int {
    iddeleteall = 3,
    idskip = 4,
};

const owl::dlgresources& programresources();
