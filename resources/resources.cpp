// The program's resources: the dialog templates, the icon MAINICON and the
// name of the desktop entry. The first seven dialogs' ids follow the
// alphabetical order of their names; later ones follow on.
#include "resources/resources.h"

namespace owl {

namespace {

constexpr uint32_t dialogstyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME; // 0x80C80080
constexpr uint32_t sizable = dialogstyle | WS_THICKFRAME;                            // 0x80CC0080
// The progress windows: a caption ("Converting NAME"), and the close button
// is their Cancel.
constexpr uint32_t notestyle = dialogstyle | WS_VISIBLE; // 0x90C80080
// Unlike the 1990 templates' lists, a tab stop: the keyboard reaches them.
constexpr uint32_t listbox = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP |
                             LBS_NOTIFY | LBS_SORT; // 0x50A10003
// The catalog list: several may be selected.
constexpr uint32_t manylist = listbox | LBS_EXTENDEDSEL;
constexpr uint32_t lefttext = WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT;             // 0x50020000
constexpr uint32_t centretext = WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER;         // 0x50020001
constexpr uint32_t button = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;       // 0x50010000
constexpr uint32_t defbutton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON; // 0x50010001
constexpr uint32_t shade = WS_CHILD | WS_VISIBLE | 1;                                 // 0x50000001
constexpr uint32_t gauge = WS_CHILD | WS_VISIBLE | PBS_SMOOTH;                        // 0x50000001

const dlgcontrol maindialog[] = {
    {idfiles, "LISTBOX", manylist, "", 9, 20, 49, 50},
    {iddirectories, "LISTBOX", listbox, "", 67, 52, 55, 48},
    {-1, "STATIC", lefttext, QT_TRANSLATE_NOOP("MAINDIALOG", "Select &directory"), 68, 39, 52, 8},
    {iddirectoriesframe, "BorShade", shade, "", 66, 38, 57, 11},
    {idfilestitle, "STATIC", lefttext, QT_TRANSLATE_NOOP("MAINDIALOG", "Select &file"), 17, 8, 34,
     8},
    {idfilesframe, "BorShade", shade, "", 9, 6, 49, 11},
    {idconvert, "BUTTON", defbutton, QT_TRANSLATE_NOOP("MAINDIALOG", "&Convert"), 66, 6, 58, 12},
    {idcancel, "BUTTON", button, QT_TRANSLATE_NOOP("MAINDIALOG", "Ca&ncel"), 66, 22, 58, 12},
    {idlabelframe, "BorShade", shade, "", 8, 104, 115, 13},
    {idabout, "BUTTON", button, QT_TRANSLATE_NOOP("MAINDIALOG", "&About"), 8, 72, 51, 12},
    // Beside the status line, shown while there is a conversion to undo.
    {idundo, "BUTTON", button & ~WS_VISIBLE, QT_TRANSLATE_NOOP("MAINDIALOG", "&Undo"), 92, 121, 31,
     12},
    // Under About: the converted catalogs; the program changes its text (to
    // the 1.0 catalogs) and Convert's (to Restore) with the list.
    {idconverted, "BUTTON", button, QT_TRANSLATE_NOOP("MAINDIALOG", "Con&verted"), 8, 88, 51, 12},
};

// Tab goes down the catalog list's column and then the buttons' one.
const int maintabs[] = {idfiles, idconvert,   idcancel, iddirectories,
                        idabout, idconverted, idundo,   0};
// The lists' titles: their access keys move to the lists, and they are the
// lists' names for a screen reader.
const dlglabel mainlabels[] = {{2, iddirectories}, {4, idfiles}, {-1, 0}};

// Growing, the two lists share the new width and take the new height; the
// buttons and titles stay beside the lists, the path at the foot widens.
const dlgstretch mainstretch[] = {
    {0, 1, 0, 2}, // the catalog list
    {1, 1, 0, 2}, // the directory list
    {1, 0, 0, 0}, // "Select directory"
    {1, 1, 0, 0}, // its frame
    {0, 0, 0, 0}, // "Select file"
    {0, 1, 0, 0}, // its frame
    {1, 0, 0, 0}, // Convert
    {1, 0, 0, 0}, // Cancel
    {0, 2, 2, 0}, // the path's frame
    {0, 0, 2, 0}, // About
    {2, 0, 2, 0}, // Undo, at the status line's end
    {0, 0, 2, 0}, // Converted, under About
};

const dlgcontrol nofileselected[] = {
    {101, "BorShade", shade, "", 9, 8, 103, 25},
    {-1, "STATIC", lefttext,
     QT_TRANSLATE_NOOP("NOFILESELECTEDDIALOG", "No file selected to convert"), 17, 16, 89, 8},
    {1, "BUTTON", defbutton, QT_TRANSLATE_NOOP("NOFILESELECTEDDIALOG", "&OK"), 8, 36, 105, 14},
};

// The program puts the backup's name under the text ("PHOTOS.BAK already
// exists").
const dlgcontrol bakexists[] = {
    {101, "BorShade", shade, "", 9, 5, 113, 33},
    {-1, "STATIC", lefttext, QT_TRANSLATE_NOOP("BAKEXISTSDIALOG", "The backup file already exists"),
     17, 10, 97, 8},
    {1, "BUTTON", button, QT_TRANSLATE_NOOP("BAKEXISTSDIALOG", "&Delete"), 8, 41, 47, 14},
    {2, "BUTTON", defbutton, QT_TRANSLATE_NOOP("BAKEXISTSDIALOG", "&Cancel"), 76, 41, 47, 14},
};

// The backup question of a batch: its answers may cover the rest.
const dlgcontrol bakexistsmany[] = {
    {101, "BorShade", shade, "", 9, 5, 193, 33},
    {-1, "STATIC", lefttext,
     QT_TRANSLATE_NOOP("BAKEXISTSMANYDIALOG", "The backup file already exists"), 17, 9, 101, 8},
    {1, "BUTTON", button, QT_TRANSLATE_NOOP("BAKEXISTSMANYDIALOG", "&Delete"), 8, 41, 47, 14},
    {iddeleteall, "BUTTON", button, QT_TRANSLATE_NOOP("BAKEXISTSMANYDIALOG", "Delete &all"), 57, 41,
     47, 14},
    {idskip, "BUTTON", button, QT_TRANSLATE_NOOP("BAKEXISTSMANYDIALOG", "&Skip"), 106, 41, 47, 14},
    {2, "BUTTON", defbutton, QT_TRANSLATE_NOOP("BAKEXISTSMANYDIALOG", "&Cancel"), 155, 41, 47, 14},
};

// The progress window of a batch: the program puts the catalog in hand
// under the text, and how many are done under it.
const dlgcontrol convertingmany[] = {
    {101, "BorShade", shade, "", 7, 7, 117, 37},
    {-1, "STATIC", centretext,
     QT_TRANSLATE_NOOP("CONVERTINGMANYDIALOG", "Please wait while converting files"), 10, 11, 111,
     8},
    {102, "msctls_progress32", gauge, "", 7, 49, 117, 9},
    {2, "BUTTON", defbutton, QT_TRANSLATE_NOOP("CONVERTINGMANYDIALOG", "&Cancel"), 40, 63, 50, 14},
};

// The progress window: the program puts the catalog's name under the text;
// the bar shows how far the conversion is, Cancel stops it.
const dlgcontrol converting[] = {
    {101, "BorShade", shade, "", 7, 7, 117, 29},
    {-1, "STATIC", centretext,
     QT_TRANSLATE_NOOP("CONVERTINGDIALOG", "Please wait while converting file"), 10, 11, 111, 8},
    {102, "msctls_progress32", gauge, "", 7, 41, 117, 9},
    {2, "BUTTON", defbutton, QT_TRANSLATE_NOOP("CONVERTINGDIALOG", "&Cancel"), 40, 55, 50, 14},
};

// The progress windows of a restore from the list of converted catalogs,
// as the conversion's.
const dlgcontrol restoringmany[] = {
    {101, "BorShade", shade, "", 7, 7, 117, 37},
    {-1, "STATIC", centretext,
     QT_TRANSLATE_NOOP("RESTORINGMANYDIALOG", "Please wait while restoring files"), 10, 11, 111, 8},
    {102, "msctls_progress32", gauge, "", 7, 49, 117, 9},
    {2, "BUTTON", defbutton, QT_TRANSLATE_NOOP("RESTORINGMANYDIALOG", "&Cancel"), 40, 63, 50, 14},
};

const dlgcontrol restoring[] = {
    {101, "BorShade", shade, "", 7, 7, 117, 29},
    {-1, "STATIC", centretext,
     QT_TRANSLATE_NOOP("RESTORINGDIALOG", "Please wait while restoring file"), 10, 11, 111, 8},
    {102, "msctls_progress32", gauge, "", 7, 41, 117, 9},
    {2, "BUTTON", defbutton, QT_TRANSLATE_NOOP("RESTORINGDIALOG", "&Cancel"), 40, 55, 50, 14},
};

// A conversion refused for damage: convert what can still be read? The
// reason is put into the frame by the program.
const dlgcontrol salvage[] = {
    {101, "BorShade", shade, "", 9, 6, 163, 52},
    {-1, "STATIC", lefttext, QT_TRANSLATE_NOOP("SALVAGEDIALOG", "The catalog is damaged:"), 15, 10,
     150, 8},
    {-1, "STATIC", lefttext, QT_TRANSLATE_NOOP("SALVAGEDIALOG", "Convert what can still be read?"),
     15, 46, 150, 8},
    {1, "BUTTON", button, QT_TRANSLATE_NOOP("SALVAGEDIALOG", "&Salvage"), 8, 62, 60, 14},
    {2, "BUTTON", defbutton, QT_TRANSLATE_NOOP("SALVAGEDIALOG", "&Cancel"), 113, 62, 60, 14},
};

const dlgcontrol about[] = {
    {101, "BorShade", shade, "", 9, 10, 159, 69},
    {-1, "STATIC", lefttext, QT_TRANSLATE_NOOP("ABOUTDIALOG", "Quorvantelix 1.0 to 1.2 converter"),
     15, 15, 147, 8},
    {-1, "STATIC", lefttext, QT_TRANSLATE_NOOP("ABOUTDIALOG", "By the qx10to12 team"), 15, 25, 100,
     8},
    {-1, "STATIC", lefttext, QT_TRANSLATE_NOOP("ABOUTDIALOG", "for Quorvantelix users"), 15, 35,
     100, 8},
    {-1, "STATIC", lefttext, QT_TRANSLATE_NOOP("ABOUTDIALOG", "MIT licence, no warranty"), 15, 55,
     100, 8},
    {-1, "STATIC", lefttext,
     QT_TRANSLATE_NOOP("ABOUTDIALOG", "Programming started at September 15th 1996"), 15, 65, 147,
     8},
    {1, "BUTTON", defbutton, QT_TRANSLATE_NOOP("ABOUTDIALOG", "&OK"), 6, 84, 165, 14},
};

// Asked when the program is to close while a conversion runs.
const dlgcontrol stop[] = {
    {101, "BorShade", shade, "", 9, 6, 133, 30},
    {-1, "STATIC", lefttext, QT_TRANSLATE_NOOP("STOPDIALOG", "A catalog is being converted."), 15,
     10, 120, 8},
    {-1, "STATIC", lefttext, QT_TRANSLATE_NOOP("STOPDIALOG", "Stop the conversion and close?"), 15,
     22, 120, 8},
    {1, "BUTTON", button, QT_TRANSLATE_NOOP("STOPDIALOG", "&Stop"), 8, 40, 60, 14},
    {2, "BUTTON", defbutton, QT_TRANSLATE_NOOP("STOPDIALOG", "&Go on"), 83, 40, 60, 14},
};

// Asked when the program is to close while catalogs are restored: the one
// in hand is finished first.
const dlgcontrol stoprestoring[] = {
    {101, "BorShade", shade, "", 9, 6, 133, 30},
    {-1, "STATIC", lefttext,
     QT_TRANSLATE_NOOP("STOPRESTORINGDIALOG", "Catalogs are being restored."), 15, 10, 120, 8},
    {-1, "STATIC", lefttext,
     QT_TRANSLATE_NOOP("STOPRESTORINGDIALOG", "Stop after this one and close?"), 15, 22, 120, 8},
    {1, "BUTTON", button, QT_TRANSLATE_NOOP("STOPRESTORINGDIALOG", "&Stop"), 8, 40, 60, 14},
    {2, "BUTTON", defbutton, QT_TRANSLATE_NOOP("STOPRESTORINGDIALOG", "&Go on"), 83, 40, 60, 14},
};

// Asked before a restore that loses what was changed in the catalog since
// its conversion; the program puts what would be lost into the frame.
const dlgcontrol restoreanyway[] = {
    {101, "BorShade", shade, "", 9, 6, 181, 48},
    {1, "BUTTON", button, QT_TRANSLATE_NOOP("RESTOREANYWAYDIALOG", "&Restore anyway"), 8, 60, 70,
     14},
    {2, "BUTTON", defbutton, QT_TRANSLATE_NOOP("RESTOREANYWAYDIALOG", "&Keep it"), 121, 60, 70, 14},
};

// Asked when Escape is pressed in the main dialog just after a conversion
// or a restore ended: it may have been meant for the progress window.
const dlgcontrol closequestion[] = {
    {101, "BorShade", shade, "", 9, 6, 133, 30},
    {-1, "STATIC", lefttext, QT_TRANSLATE_NOOP("CLOSEDIALOG", "The work has just ended."), 15, 10,
     120, 8},
    {-1, "STATIC", lefttext, QT_TRANSLATE_NOOP("CLOSEDIALOG", "Close the converter?"), 15, 22, 120,
     8},
    {1, "BUTTON", button, QT_TRANSLATE_NOOP("CLOSEDIALOG", "&Close"), 8, 40, 60, 14},
    {2, "BUTTON", defbutton, QT_TRANSLATE_NOOP("CLOSEDIALOG", "&Keep open"), 83, 40, 60, 14},
};

#define N(a) int(sizeof a / sizeof a[0])

static_assert(N(mainstretch) == N(maindialog));

const dlgtemplate templates[] = {
    {1, "ABOUTDIALOG", "BorDlg", dialogstyle, QT_TRANSLATE_NOOP("ABOUTDIALOG", "About"), 18, 18,
     177, 103, about, N(about), nullptr, nullptr, nullptr},
    {2, "BAKEXISTSDIALOG", "BorDlg", dialogstyle,
     QT_TRANSLATE_NOOP("BAKEXISTSDIALOG", "Old backup in the way"), 18, 18, 130, 58, bakexists,
     N(bakexists), nullptr, nullptr, nullptr},
    {3, "CONVERTINGDIALOG", "BorDlg", notestyle, "DIALOG_1", 18, 18, 130, 74, converting,
     N(converting), nullptr, nullptr, nullptr},
    {4, "MAINDIALOG", "BorDlg", sizable,
     QT_TRANSLATE_NOOP("MAINDIALOG", "Quorvantelix 1.0 to 1.2 converter"), 18, 18, 130, 145,
     maindialog, N(maindialog), mainstretch, maintabs, mainlabels},
    {5, "NOFILESELECTEDDIALOG", "BorDlg", dialogstyle,
     QT_TRANSLATE_NOOP("NOFILESELECTEDDIALOG", "No file selected"), 18, 18, 120, 53, nofileselected,
     N(nofileselected), nullptr, nullptr, nullptr},
    {6, "SALVAGEDIALOG", "BorDlg", dialogstyle,
     QT_TRANSLATE_NOOP("SALVAGEDIALOG", "Damaged catalog"), 18, 18, 181, 80, salvage, N(salvage),
     nullptr, nullptr, nullptr},
    {7, "STOPDIALOG", "BorDlg", dialogstyle, QT_TRANSLATE_NOOP("STOPDIALOG", "Conversion running"),
     18, 18, 150, 58, stop, N(stop), nullptr, nullptr, nullptr},
    {8, "BAKEXISTSMANYDIALOG", "BorDlg", dialogstyle,
     QT_TRANSLATE_NOOP("BAKEXISTSMANYDIALOG", "Old backup in the way"), 18, 18, 210, 58,
     bakexistsmany, N(bakexistsmany), nullptr, nullptr, nullptr},
    {9, "CONVERTINGMANYDIALOG", "BorDlg", notestyle, "DIALOG_1", 18, 18, 130, 82, convertingmany,
     N(convertingmany), nullptr, nullptr, nullptr},
    {10, "RESTORINGDIALOG", "BorDlg", notestyle, "DIALOG_1", 18, 18, 130, 74, restoring,
     N(restoring), nullptr, nullptr, nullptr},
    {11, "RESTORINGMANYDIALOG", "BorDlg", notestyle, "DIALOG_1", 18, 18, 130, 82, restoringmany,
     N(restoringmany), nullptr, nullptr, nullptr},
    {12, "STOPRESTORINGDIALOG", "BorDlg", dialogstyle,
     QT_TRANSLATE_NOOP("STOPRESTORINGDIALOG", "Restore running"), 18, 18, 150, 58, stoprestoring,
     N(stoprestoring), nullptr, nullptr, nullptr},
    {13, "RESTOREANYWAYDIALOG", "BorDlg", dialogstyle,
     QT_TRANSLATE_NOOP("RESTOREANYWAYDIALOG", "Changed since its conversion"), 18, 18, 200, 80,
     restoreanyway, N(restoreanyway), nullptr, nullptr, nullptr},
    {14, "CLOSEDIALOG", "BorDlg", dialogstyle, QT_TRANSLATE_NOOP("CLOSEDIALOG", "Close"), 18, 18,
     150, 58, closequestion, N(closequestion), nullptr, nullptr, nullptr},
};

// The sixteen standard VGA colours.
const uint32_t vga[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                          0x008080, 0xC0C0C0, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                          0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

// An old catalog card (grey, "1.0") with an arrow to a new one (white, "1.2").
const char* const mainicon[32] = {
    "................................", ".88888888888....................",
    ".87777777778....................", ".87000700078....................",
    ".87700707078....................", ".87000707078....................",
    ".87770707078....................", ".87000700078....................",
    ".87777777778....................", ".87888888878....................",
    ".87777777778....................", ".87888888878.........C..........",
    ".87777777778.........CC.........", ".88888888888.........CCC........",
    ".............CCCCCCCCCCCC.......", ".............CCCCCCCCCCCCC......",
    ".............CCCCCCCCCCCC.......", "....................CCC.........",
    "....................CC..........", "...............000000000000000..",
    "...............0FFFFFFFFFFFFF0..", "...............0F00F000F000FF0..",
    "...............0FF0FFF0FFF0FF0..", "...............0FF0FFF0F000FF0..",
    "...............0FF0FFF0F0FFFF0..", "...............0F000FF0F000FF0..",
    "...............0FFFFFFFFFFFFF0..", "...............0F99999999999F0..",
    "...............0FFFFFFFFFFFFF0..", "...............0F99999999F9FF0..",
    "...............0FFFFFFFFFFFFF0..", "...............000000000000000..",
};

const dlgicon icons[] = {{1, "MAINICON", 32, 32, mainicon, vga}};

} // namespace

} // namespace owl

const owl::dlgresources& programresources() {
    static const owl::dlgresources r{owl::templates, N(owl::templates), owl::icons, N(owl::icons),
                                     "org.quorvantelix.qx10to12"};
    return r;
}
