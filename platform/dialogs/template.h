// Dialog templates and the icon as data, looked up by name.
//
// Geometry is in dialog units; styles use the classic window-style bits.
// The templates themselves live in the program's resources, which the
// program hands to its application object (dlgresources): the framework
// depends on nothing above it.
#pragma once

#include <cstdint>
#include <cstring>

// Marks a template's text for translation, with the template's name as its
// context: the dialog framework shows it in the user's language (Qt's
// translations, translations/*.ts, which lupdate makes from these marks).
// The same as the toolkit's own macro, so that the two may meet.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(scope, x) x
#endif

namespace owl {

// Window styles.
enum : uint32_t {
    WS_POPUP = 0x80000000u,
    WS_CHILD = 0x40000000u,
    WS_VISIBLE = 0x10000000u,
    WS_CAPTION = 0x00C00000u,
    WS_BORDER = 0x00800000u,
    WS_DLGFRAME = 0x00400000u,
    WS_VSCROLL = 0x00200000u,
    WS_THICKFRAME = 0x00040000u, // a frame the user can resize
    WS_SYSMENU = 0x00080000u,
    WS_GROUP = 0x00020000u,
    WS_TABSTOP = 0x00010000u,
    DS_MODALFRAME = 0x00000080u,
    LBS_NOTIFY = 0x0001u,
    LBS_SORT = 0x0002u,
    LBS_EXTENDEDSEL = 0x0800u, // several entries selected: Ctrl and Shift, Ctrl+A
    SS_LEFT = 0x0000u,
    SS_CENTER = 0x0001u,
    BS_PUSHBUTTON = 0x0000u,
    BS_DEFPUSHBUTTON = 0x0001u,
    PBS_SMOOTH = 0x0001u,
};

struct dlgcontrol {
    int id;
    const char* cls; // "LISTBOX", "STATIC", "BUTTON", "BorShade", "msctls_progress32" (a bar)
    uint32_t style;
    const char* text;
    int x, y, w, h;
};

// How a control of a dialog with a resizable frame follows the dialog's
// growth: each field in halves of it (0 stays, 1 half of it, 2 all of it),
// for the left edge, the width, the top edge and the height.
struct dlgstretch {
    uint8_t x, w, y, h;
};

// A static text that names a control (see dlgtemplate::labels).
struct dlglabel {
    int index; // of the static text, in template order
    int id;    // of the control it names
};

struct dlgtemplate {
    int resid;        // numeric id of the resource
    const char* name; // the name it is looked up by
    const char* cls;  // dialog class ("BorDlg")
    uint32_t style;
    const char* caption;
    int x, y, w, h;
    const dlgcontrol* controls; // in template order
    int ncontrols;
    // With WS_THICKFRAME: one entry for each control, in template order;
    // the dialog grows from its template size up.
    const dlgstretch* stretch;
    // The ids of the tab stops in the order Tab goes round them, ending in
    // 0; nullptr: template order.
    const int* taborder;
    // Static texts that name a control: pressing the access key of the
    // text (the letter after its '&') moves the focus to the control, and a
    // screen reader calls the control by the text. Ends with {-1, 0}.
    const dlglabel* labels;
};

// A 16-colour icon: rows of palette indexes ('0'..'9', 'A'..'F') and '.' for
// transparent pixels.
struct dlgicon {
    int resid;
    const char* name;
    int width, height;
    const char* const* rows;
    const uint32_t* palette; // 16 entries, 0xRRGGBB
};

// The palette index of a pixel, or -1 where the icon is transparent.
inline int iconpixel(const dlgicon& ic, int x, int y) {
    const char c = ic.rows[y][x];
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A program's resources, looked up by name.
struct dlgresources {
    const dlgtemplate* templates;
    int ntemplates;
    const dlgicon* icons;
    int nicons;
    const char* desktopentry; // base name of the desktop entry, without ".desktop"

    const dlgtemplate* findtemplate(const char* name) const {
        for (int i = 0; name && i < ntemplates; ++i)
            if (std::strcmp(templates[i].name, name) == 0)
                return &templates[i];
        return nullptr;
    }
    const dlgicon* findicon(const char* name) const {
        for (int i = 0; name && i < nicons; ++i)
            if (std::strcmp(icons[i].name, name) == 0)
                return &icons[i];
        return nullptr;
    }
};

} // namespace owl
