// The dialog framework over Win32: the templates built as native dialogs
// from an in-memory DLGTEMPLATE, UTF-8 at the interface and wide inside.
//
// Every dialog is made modeless (CreateDialogIndirectParamW); a modal one
// runs in a loop of its own with its owner disabled, as the dialog manager's
// DialogBox does, so that the program's SetupWindow and the test hooks run
// before it is seen. The dialogs' thread is the one that made the
// application object: a message-only window there takes what workers and
// folder watches post to it.
//
// The framework's names come first: <windows.h> defines many of them again
// as macros of the same values.
#include "platform/dialogs/dialogs.h"

#include "platform/dialogs/backend.h"

#include "platform/dialogs/template.h"
#include "platform/text/i18n.h"
#include "translations/table.h"

// <windows.h> declares the system's WinMain, which the framework's takes
// the place of.
#define WinMain qxsystemwinmain
#include <windows.h>
#undef WinMain

#include <commctrl.h>
#include <initguid.h>
#include <oleacc.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace owl {

// The table's rows for the language of the program's texts, by context and
// source: those of the language itself ("de_AT"), else of its kind ("de").
const char* translated(const char* context, const char* source) {
    static const std::map<std::pair<std::string_view, std::string_view>, const char*> chosen = [] {
        std::map<std::pair<std::string_view, std::string_view>, const char*> m;
        const std::string l = i18n::language();
        for (const std::string& want : {l, l.substr(0, l.find('_'))}) {
            for (const ttranslation* t = translations; t->language && !want.empty(); ++t)
                if (t->language == want)
                    m.emplace(std::pair(t->context, t->source), t->translation);
            if (!m.empty())
                break;
        }
        return m;
    }();
    if (!context || !source || !*source)
        return source;
    const auto it = chosen.find({context, source});
    return it == chosen.end() ? source : it->second;
}

using impl::ctlkind;
using impl::exechook;
using impl::kindof;
using impl::leadrank;
using impl::theapp;

namespace {

// Private messages: a dialog's test hook, work posted to the dialogs'
// thread (lParam: a std::function<void()>* to run and free).
constexpr UINT wmhook = WM_APP + 1;
constexpr UINT wmrun = WM_APP + 2;

// The font of every dialog.
constexpr const wchar_t* fontface = L"Segoe UI";
constexpr int fontpoints = 9;

std::wstring wide(const std::string& s) {
    if (s.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string utf8(const wchar_t* w, int len = -1) {
    if (!w || len == 0)
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    std::string s(size_t(std::max(n, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
    if (len < 0 && !s.empty())
        s.pop_back(); // the terminating zero
    return s;
}

// The text without the '&' that marks an access key ("&&" is one '&').
std::wstring withoutamp(const std::wstring& t) {
    std::wstring r;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == L'&' && i + 1 < t.size())
            ++i;
        r += t[i];
    }
    return r;
}

::HWND hwndof(const TWindowsObject* w) {
    return w ? static_cast<::HWND>(w->HWindow) : nullptr;
}

// The window that takes what other threads post to the dialogs' thread.
::HWND runner = nullptr;

LRESULT CALLBACK runnerproc(::HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == wmrun) {
        std::unique_ptr<std::function<void()>> f(reinterpret_cast<std::function<void()>*>(lp));
        (*f)();
        return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
}

// Runs f on the dialogs' thread, in the order posted; false when there is
// no dialogs' thread to run it.
bool toui(std::function<void()> f) {
    auto* p = new std::function<void()>(std::move(f));
    if (runner && PostMessageW(runner, wmrun, 0, reinterpret_cast<LPARAM>(p)))
        return true;
    delete p;
    return false;
}

// A frame around a group of controls: a sunken edge, drawn without
// erasing what it frames, and transparent to the mouse.
LRESULT CALLBACK shadeproc(::HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_ERASEBKGND:
        return 1;
    case WM_NCHITTEST:
        return HTTRANSPARENT;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        RECT r;
        GetClientRect(h, &r);
        DrawEdge(dc, &r, BDR_SUNKENOUTER, BF_RECT);
        EndPaint(h, &ps);
        return 0;
    }
    default:
        return DefWindowProcW(h, msg, wp, lp);
    }
}

void registerclasses() {
    static bool done = false;
    if (done)
        return;
    done = true;
    INITCOMMONCONTROLSEX icc{sizeof icc,
                             ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&icc);
    WNDCLASSW shade{};
    shade.lpfnWndProc = shadeproc;
    shade.hInstance = GetModuleHandleW(nullptr);
    shade.lpszClassName = L"BorShade";
    shade.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    RegisterClassW(&shade);
    WNDCLASSW run{};
    run.lpfnWndProc = runnerproc;
    run.hInstance = GetModuleHandleW(nullptr);
    run.lpszClassName = L"qx10to12runner";
    RegisterClassW(&run);
}

// The dialog font at the screen's resolution, and the dialog base units it
// gives: x units a quarter of the average character width, y units an
// eighth of the character height, as the dialog manager reckons them.
struct tmeasure {
    HDC dc;
    HFONT font, old;
    double cx = 4, cy = 8;
    tmeasure() {
        dc = CreateCompatibleDC(nullptr);
        const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
        font = CreateFontW(-MulDiv(fontpoints, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                           DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                           CLEARTYPE_QUALITY, DEFAULT_PITCH, fontface);
        old = HFONT(SelectObject(dc, font));
        SIZE sz{};
        GetTextExtentPoint32W(dc, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &sz);
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        cx = double((sz.cx / 26 + 1) / 2);
        cy = double(tm.tmHeight);
    }
    ~tmeasure() {
        SelectObject(dc, old);
        DeleteObject(font);
        DeleteDC(dc);
    }
    int width(const std::wstring& s) const {
        SIZE sz{};
        GetTextExtentPoint32W(dc, s.c_str(), int(s.size()), &sz);
        return sz.cx;
    }
};

// A list entry's own bytes, kept as its item data.
struct tentry {
    std::string raw;
};

// The Win32 side of a dialog: what its window procedure needs.
struct tw32dialog {
    TDialog* owner = nullptr;
    double unit = 1; // the scale of its dialog units
    bool sizable = false;
    SIZE base{};     // its client area as the template has it
    SIZE mintrack{}; // and its window's size then
    struct placed {
        ::HWND w;
        RECT at;
        dlgstretch s;
    };
    std::vector<placed> places;
    std::vector<int> stops; // the tab stops' ids in their order
    bool focused = false;   // its first focus given
    bool modal = false, ended = false;
    std::map<int, std::wstring> empty; // what each list says while empty
    const dlgtemplate* tmpl = nullptr;
    std::vector<int> made; // template indexes in the order the controls were made

    void place(const placed& p) const {
        RECT c;
        GetClientRect(static_cast<::HWND>(owner ? owner->HWindow : nullptr), &c);
        const int dw = std::max<int>(0, c.right - base.cx),
                  dh = std::max<int>(0, c.bottom - base.cy);
        SetWindowPos(p.w, nullptr, p.at.left + p.s.x * dw / 2, p.at.top + p.s.y * dh / 2,
                     p.at.right - p.at.left + p.s.w * dw / 2,
                     p.at.bottom - p.at.top + p.s.h * dh / 2, SWP_NOZORDER | SWP_NOACTIVATE);
    }
};

std::map<::HWND, tw32dialog*>& dialogs() {
    static std::map<::HWND, tw32dialog*> m;
    return m;
}

tw32dialog* dialogof(::HWND h) {
    auto it = dialogs().find(h);
    return it == dialogs().end() ? nullptr : it->second;
}

void notify(tw32dialog* dw, int id, uint16_t code, ::HWND ctl) {
    if (!dw || !dw->owner)
        return;
    TMessage m;
    m.Receiver = dw->owner->HWindow;
    m.Message = uint16_t(ID_FIRST + id);
    m.WParam = uint16_t(id);
    m.LParam = (uint32_t(code) << 16) | uint32_t(reinterpret_cast<uintptr_t>(ctl) & 0xFFFF);
    dw->owner->dispatch(m);
}

std::wstring classof(::HWND h) {
    wchar_t c[64] = {};
    GetClassNameW(h, c, 64);
    return c;
}

// A list box: Enter takes the entry with the focus as double-clicked (it is
// selected first), Backspace and Alt+Up go up; while empty it says so.
LRESULT CALLBACK listproc(::HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
    const ::HWND dlg = GetParent(h);
    tw32dialog* dw = dialogof(dlg);
    const int id = GetDlgCtrlID(h);
    switch (msg) {
    case WM_GETDLGCODE:
        if (lp) {
            const MSG* m = reinterpret_cast<const MSG*>(lp);
            if (m->message == WM_KEYDOWN && (m->wParam == VK_RETURN || m->wParam == VK_BACK))
                return DLGC_WANTALLKEYS | DefSubclassProc(h, msg, wp, lp);
        }
        break;
    case WM_KEYDOWN:
        if (wp == VK_RETURN && GetKeyState(VK_CONTROL) >= 0 && GetKeyState(VK_SHIFT) >= 0) {
            const int caret = int(SendMessageW(h, LB_GETCARETINDEX, 0, 0));
            const bool many = GetWindowLongW(h, GWL_STYLE) & LBS_EXTENDEDSEL;
            if (caret >= 0 && SendMessageW(h, LB_GETSEL, WPARAM(caret), 0) <= 0) {
                if (many)
                    SendMessageW(h, LB_SETSEL, TRUE, caret);
                else
                    SendMessageW(h, LB_SETCURSEL, WPARAM(caret), 0);
                notify(dw, id, LBN_SELCHANGE, h);
                dw = dialogof(dlg); // the handler may have closed the dialog
            }
            notify(dw, id, LBN_DBLCLK, h);
            return 0;
        }
        if (wp == VK_BACK) {
            notify(dw, id, LBN_UP, h);
            return 0;
        }
        // A list of one choice with nothing chosen: the keys that move go
        // from the entry with the focus (a Win32 list box would only
        // select that one on the first of them).
        if ((wp == VK_END || wp == VK_HOME || wp == VK_UP || wp == VK_DOWN || wp == VK_PRIOR ||
             wp == VK_NEXT) &&
            !(GetWindowLongW(h, GWL_STYLE) & (LBS_EXTENDEDSEL | LBS_MULTIPLESEL)) &&
            SendMessageW(h, LB_GETCURSEL, 0, 0) == LB_ERR) {
            const int caret = int(SendMessageW(h, LB_GETCARETINDEX, 0, 0));
            if (caret >= 0)
                SendMessageW(h, LB_SETCURSEL, WPARAM(caret), 0);
        }
        // Ctrl+A selects every entry of a list of several, as in other
        // toolkits' lists (a Win32 list box has no key for it).
        if (wp == 'A' && GetKeyState(VK_CONTROL) < 0 && GetKeyState(VK_MENU) >= 0 &&
            (GetWindowLongW(h, GWL_STYLE) & (LBS_EXTENDEDSEL | LBS_MULTIPLESEL))) {
            if (SendMessageW(h, LB_GETCOUNT, 0, 0) > 0) {
                SendMessageW(h, LB_SETSEL, TRUE, -1);
                notify(dw, id, LBN_SELCHANGE, h);
            }
            return 0;
        }
        break;
    case WM_CHAR:
        if (wp == L'\r' || wp == L'\b' || wp == 1) // 1: Ctrl+A, taken above
            return 0;
        break;
    case WM_SYSKEYDOWN:
        if (wp == VK_UP) {
            notify(dw, id, LBN_UP, h);
            return 0;
        }
        break;
    case WM_PAINT:
        if (SendMessageW(h, LB_GETCOUNT, 0, 0) == 0 && dw) {
            auto it = dw->empty.find(id);
            if (it != dw->empty.end() && !it->second.empty()) {
                PAINTSTRUCT ps;
                HDC dc = BeginPaint(h, &ps);
                RECT r;
                GetClientRect(h, &r);
                FillRect(dc, &r, GetSysColorBrush(COLOR_WINDOW));
                HGDIOBJ old = SelectObject(dc, HFONT(SendMessageW(h, WM_GETFONT, 0, 0)));
                SetBkMode(dc, TRANSPARENT);
                SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
                InflateRect(&r, -2, -2);
                RECT calc = r;
                DrawTextW(dc, it->second.c_str(), -1, &calc,
                          DT_CENTER | DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
                const int off =
                    std::max<int>(0, ((r.bottom - r.top) - (calc.bottom - calc.top)) / 2);
                r.top += off;
                DrawTextW(dc, it->second.c_str(), -1, &r, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
                if (GetFocus() == h) {
                    RECT f;
                    GetClientRect(h, &f);
                    DrawFocusRect(dc, &f);
                }
                SelectObject(dc, old);
                EndPaint(h, &ps);
                return 0;
            }
        }
        break;
    case WM_SIZE:
        InvalidateRect(h, nullptr, TRUE);
        break;
    case WM_NCDESTROY:
        RemoveWindowSubclass(h, listproc, 1);
        break;
    default:
        break;
    }
    return DefSubclassProc(h, msg, wp, lp);
}

// The annotations of accessible objects, on the dialogs' thread (COM is
// started there by the application object).
IAccPropServices* accprops() {
    static IAccPropServices* ps = [] {
        IAccPropServices* p = nullptr;
        if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IAccPropServices, reinterpret_cast<void**>(&p))))
            p = nullptr;
        return p;
    }();
    return ps;
}

// The entries' own bytes go when the list is cleared or destroyed.
void freeentries(::HWND lb) {
    const int n = int(SendMessageW(lb, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
        const LRESULT d = SendMessageW(lb, LB_GETITEMDATA, WPARAM(i), 0);
        if (d != LB_ERR && d != 0)
            delete reinterpret_cast<tentry*>(d);
        SendMessageW(lb, LB_SETITEMDATA, WPARAM(i), 0);
    }
}

// The text of a window, whole.
std::wstring textof(::HWND h) {
    const int n = GetWindowTextLengthW(h);
    std::wstring t(size_t(n) + 1, L'\0');
    GetWindowTextW(h, t.data(), n + 1);
    t.resize(size_t(n));
    return t;
}

// What a one-line text shows in `avail` pixels at the font selected into
// `dc`: cut at its start where it is too long (a path keeps its end in
// view); a status line (`live`) shows its first line, cut at its end.
std::wstring fitted(HDC dc, const std::wstring& t, int avail, bool live) {
    auto width = [dc](const std::wstring& s) {
        SIZE sz{};
        GetTextExtentPoint32W(dc, s.c_str(), int(s.size()), &sz);
        return int(sz.cx);
    };
    if (live) {
        const size_t nl = t.find(L'\n');
        std::wstring line = t.substr(0, nl);
        if (!line.empty() && line.back() == L'\r')
            line.pop_back();
        const bool more = nl != std::wstring::npos;
        if (!more && width(line) <= avail)
            return line;
        size_t keep = line.size();
        while (keep > 0 && width(line.substr(0, keep) + L"\u2026") > avail)
            --keep;
        return line.substr(0, keep) + L"\u2026";
    }
    if (width(t) <= avail)
        return t;
    size_t cut = 1;
    while (cut < t.size() && width(L"\u2026" + t.substr(cut)) > avail)
        ++cut;
    return L"\u2026" + t.substr(cut);
}

// A one-line text drawn cut to fit (fitted); its window text stays whole
// for a screen reader. A status line with the focus shows it.
void drawcut(const DRAWITEMSTRUCT* di) {
    const std::wstring t = textof(di->hwndItem);
    HDC dc = di->hDC;
    RECT r = di->rcItem;
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(IsWindowEnabled(di->hwndItem) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    const bool live = GetPropW(di->hwndItem, L"qxlive") != nullptr;
    const std::wstring shown = fitted(dc, t, r.right - r.left, live);
    const bool centre = GetPropW(di->hwndItem, L"qxcentre") != nullptr;
    if (live) { // one line at the top
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        r.bottom = std::min<LONG>(r.bottom, r.top + tm.tmHeight);
    }
    DrawTextW(dc, shown.c_str(), int(shown.size()), &r,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | (centre ? DT_CENTER : DT_LEFT));
    if (live && GetFocus() == di->hwndItem)
        DrawFocusRect(dc, &r);
}

// The window `h` moved to be centred over the window `over` (without one:
// on the screen), kept inside the work area of that screen.
void centreover(::HWND h, ::HWND over) {
    RECT r{}, o{};
    GetWindowRect(h, &r);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(over ? over : h, MONITOR_DEFAULTTONEAREST), &mi);
    if (over)
        GetWindowRect(over, &o);
    else
        o = mi.rcWork;
    const int w = r.right - r.left, hh = r.bottom - r.top;
    int x = (o.left + o.right - w) / 2, y = (o.top + o.bottom - hh) / 2;
    x = std::max<int>(mi.rcWork.left, std::min<int>(x, mi.rcWork.right - w));
    y = std::max<int>(mi.rcWork.top, std::min<int>(y, mi.rcWork.bottom - hh));
    SetWindowPos(h, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// After a modal dialog or box: the focus where it was before it opened,
// given as the dialog manager gives it (a push button with the focus is
// the one Enter presses).
void restorefocus(::HWND before) {
    if (!before || !IsWindow(before) || !IsWindowVisible(before) || !IsWindowEnabled(before))
        return;
    ::HWND root = GetAncestor(before, GA_ROOT);
    if (root && GetActiveWindow() != root)
        SetActiveWindow(root);
    if (root && root != before && dialogof(root))
        SendMessageW(root, WM_NEXTDLGCTL, WPARAM(before), TRUE);
    else
        SetFocus(before);
}

// The control to focus first: the first tab stop in use that is not an
// empty list, but the default button rather than another button.
::HWND firststop(::HWND dlg, const tw32dialog* dw) {
    for (int id : dw->stops) {
        ::HWND c = GetDlgItem(dlg, id);
        if (!c || !IsWindowEnabled(c) || !(GetWindowLongW(c, GWL_STYLE) & WS_VISIBLE))
            continue;
        const std::wstring cls = classof(c);
        if (_wcsicmp(cls.c_str(), L"ListBox") == 0 && SendMessageW(c, LB_GETCOUNT, 0, 0) == 0)
            continue;
        if (_wcsicmp(cls.c_str(), L"Button") == 0) {
            const LRESULT def = SendMessageW(dlg, DM_GETDEFID, 0, 0);
            if (HIWORD(def) == DC_HASDEFID)
                if (::HWND b = GetDlgItem(dlg, LOWORD(def)); b && IsWindowEnabled(b))
                    return b;
        }
        return c;
    }
    return nullptr;
}

// WM_INITDIALOG's work (after dialogimpl).
void initdialog(::HWND h, tw32dialog* dw);

INT_PTR CALLBACK dialogproc(::HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    tw32dialog* dw = dialogof(h);
    switch (msg) {
    case WM_INITDIALOG: {
        dw = reinterpret_cast<tw32dialog*>(lp);
        dialogs()[h] = dw;
        initdialog(h, dw);
        return FALSE; // the focus is given once the dialog shows
    }
    case WM_COMMAND: {
        if (!dw)
            return FALSE;
        const int id = LOWORD(wp);
        const int code = HIWORD(wp);
        const ::HWND c = reinterpret_cast<::HWND>(lp);
        if (!c) { // Enter, Escape, an access key
            notify(dw, id, BN_CLICKED, nullptr);
            return TRUE;
        }
        const std::wstring cls = classof(c);
        if (_wcsicmp(cls.c_str(), L"ListBox") == 0) {
            if (code == LBN_SELCHANGE || code == LBN_DBLCLK)
                notify(dw, id, uint16_t(code), c);
        } else if (_wcsicmp(cls.c_str(), L"Button") == 0 && code == BN_CLICKED) {
            notify(dw, id, BN_CLICKED, c);
        }
        return TRUE;
    }
    case WM_CLOSE: // the window's close button means Cancel, as Escape does
        notify(dw, IDCANCEL, CN_CLOSE, nullptr);
        return TRUE;
    case WM_SHOWWINDOW:
        if (wp && dw && !dw->focused) {
            dw->focused = true;
            if (::HWND f = firststop(h, dw))
                PostMessageW(h, WM_NEXTDLGCTL, WPARAM(f), TRUE);
        }
        return FALSE;
    case WM_SIZE:
        if (dw && dw->sizable)
            for (const auto& p : dw->places)
                dw->place(p);
        InvalidateRect(h, nullptr, TRUE);
        return FALSE;
    case WM_GETMINMAXINFO:
        if (dw && dw->sizable && dw->mintrack.cx > 0) {
            auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
            mm->ptMinTrackSize.x = dw->mintrack.cx;
            mm->ptMinTrackSize.y = dw->mintrack.cy;
            return TRUE;
        }
        return FALSE;
    case WM_DRAWITEM: {
        const auto* di = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
        if (di->CtlType == ODT_STATIC) {
            drawcut(di);
            SetWindowLongPtrW(h, DWLP_MSGRESULT, TRUE);
            return TRUE;
        }
        return FALSE;
    }
    case WM_DROPFILES: {
        auto drop = reinterpret_cast<HDROP>(wp);
        std::vector<std::string> paths;
        const UINT n = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        for (UINT i = 0; i < n; ++i) {
            const UINT len = DragQueryFileW(drop, i, nullptr, 0);
            std::wstring p(size_t(len) + 1, L'\0');
            DragQueryFileW(drop, i, p.data(), len + 1);
            p.resize(len);
            paths.push_back(utf8(p.c_str(), int(p.size())));
        }
        DragFinish(drop);
        if (dw && dw->owner && dw->owner->AcceptFiles)
            dw->owner->Dropped(paths);
        return TRUE;
    }
    case wmhook: {
        if (!dw || !dw->owner || !exechook)
            return TRUE;
        TDialog* d = dw->owner;
        // On screen first, as the dialog manager would show it once idle.
        ShowWindow(h, SW_SHOW);
        const int id = exechook(*d);
        if (id < 0)
            return TRUE; // the hook ended the dialog itself
        // The dialog may have ended meanwhile.
        dw = dialogof(h);
        if (!dw || !dw->owner || dw->ended)
            return TRUE;
        if (::HWND b = GetDlgItem(h, id);
            b && _wcsicmp(classof(b).c_str(), L"Button") == 0 && IsWindowEnabled(b))
            SendMessageW(b, BM_CLICK, 0, 0);
        else if (id == IDCANCEL)
            notify(dw, IDCANCEL, BN_CLICKED, nullptr);
        else {
            d->Result = id;
            dw->ended = true;
            EndDialog(h, id);
        }
        return TRUE;
    }
    case WM_DESTROY: // the controls' own data go with them (a modal dialog's too)
        for (::HWND c = GetWindow(h, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            if (_wcsicmp(classof(c).c_str(), L"ListBox") == 0)
                freeentries(c);
            if (RemovePropW(c, L"qxnamed"))
                if (IAccPropServices* ps = accprops()) {
                    MSAAPROPID name = PROPID_ACC_NAME;
                    ps->ClearHwndProps(c, DWORD(OBJID_CLIENT), CHILDID_SELF, &name, 1);
                }
        }
        return FALSE;
    case WM_NCDESTROY:
        dialogs().erase(h);
        delete dw;
        return FALSE;
    default:
        return FALSE;
    }
}

// The in-memory template: a DLGTEMPLATE and its DLGITEMTEMPLATEs, words
// aligned as the dialog manager reads them.
struct tbuilder {
    std::vector<WORD> w;
    void align() {
        if (w.size() % 2)
            w.push_back(0);
    }
    void dword(DWORD d) {
        w.push_back(LOWORD(d));
        w.push_back(HIWORD(d));
    }
    void str(const std::wstring& s) {
        for (wchar_t c : s)
            w.push_back(WORD(c));
        w.push_back(0);
    }
};

struct tplaced {
    const dlgcontrol* c;
    int index; // in template order
};

} // namespace

struct dialogimpl {
    // The factor (at least 1) by which the dialog's units must grow for
    // every static text and button of the template, in the user's
    // language, and what its list boxes must show, to fit their width.
    static double unitscale(TDialog* d, const dlgtemplate* t, const tmeasure& m) {
        double scale = 1;
        // A button keeps its edge and its focus rectangle free each side.
        const int margin = 2 * (GetSystemMetrics(SM_CXEDGE) + 1);
        for (int i = 0; i < t->ncontrols; ++i) {
            const dlgcontrol& c = t->controls[i];
            const ctlkind k = kindof(c.cls);
            if ((k != ctlkind::text && k != ctlkind::button) || c.w <= 0)
                continue;
            const double need = m.width(withoutamp(wide(translated(t->name, c.text)))) +
                                (k == ctlkind::button ? 2 * margin : 0);
            scale = std::max(scale, (need + 1.0) * 4 / (m.cx * c.w));
        }
        // A list takes its frame, its scroll bar and the margins of an entry
        // besides the text.
        const int overhead = 2 * GetSystemMetrics(SM_CXEDGE) + GetSystemMetrics(SM_CXVSCROLL) + 6;
        for (TWindowsObject* c : d->children) {
            auto* lb = dynamic_cast<TListBox*>(c);
            if (!lb || lb->mustcount <= 0)
                continue;
            int widest = 0;
            for (wchar_t ch : wide(lb->mustalphabet))
                widest = std::max(widest, m.width(std::wstring(1, ch)));
            const int need = lb->mustcount * widest + m.width(wide(lb->mustsuffix)) + overhead;
            for (int i = 0; i < t->ncontrols; ++i)
                if (t->controls[i].id == lb->ctlid && kindof(t->controls[i].cls) == ctlkind::list)
                    scale = std::max(scale, (need + 1.0) * 4 / (m.cx * t->controls[i].w));
        }
        return scale;
    }

    static DWORD w32style(const dlgcontrol& c, ctlkind k) {
        DWORD s = c.style;
        switch (k) {
        case ctlkind::list:
            // Sorted by the framework itself (TListBox::AddString), so that
            // names alike to the user's locale keep the order of their bytes.
            s = (s & ~DWORD(LBS_SORT)) | LBS_NOINTEGRALHEIGHT | LBS_HASSTRINGS;
            break;
        case ctlkind::text:
            s = (s & ~DWORD(0x1F)) | ((c.style & 0xF) == SS_CENTER ? SS_CENTER : SS_LEFT);
            break;
        case ctlkind::button:
            break;
        case ctlkind::shade:
            s = (s & (WS_VISIBLE | WS_CHILD)) | WS_DISABLED;
            break;
        case ctlkind::gauge:
            s = (s & (WS_VISIBLE | WS_CHILD)) | PBS_SMOOTH;
            break;
        case ctlkind::unknown:
            break;
        }
        return s;
    }

    // The controls in the order their windows are made: the tab stops in
    // tab order, each after the title that names it (a title's access key
    // moves to the next control), then the rest in template order. Tab
    // goes round them in that order.
    static std::vector<tplaced> order(const dlgtemplate* t) {
        std::vector<tplaced> out;
        std::vector<bool> taken(size_t(t->ncontrols), false);
        auto take = [&](int i) {
            if (i >= 0 && i < t->ncontrols && !taken[size_t(i)]) {
                taken[size_t(i)] = true;
                out.push_back({&t->controls[i], i});
            }
        };
        auto indexof = [t](int id) {
            for (int i = 0; i < t->ncontrols; ++i)
                if (t->controls[i].id == id && id != -1)
                    return i;
            return -1;
        };
        auto titleof = [t](int id) {
            for (const dlglabel* l = t->labels; l && l->index >= 0; ++l)
                if (l->id == id)
                    return l->index;
            return -1;
        };
        if (t->taborder)
            for (const int* id = t->taborder; *id; ++id) {
                take(titleof(*id));
                take(indexof(*id));
            }
        for (int i = 0; i < t->ncontrols; ++i) {
            if (kindof(t->controls[i].cls) == ctlkind::list || (t->controls[i].style & WS_TABSTOP))
                take(titleof(t->controls[i].id));
            take(i);
        }
        return out;
    }

    static bool build(TDialog* d, const dlgtemplate* t) {
        registerclasses();
        for (int i = 0; i < t->ncontrols; ++i)
            if (kindof(t->controls[i].cls) == ctlkind::unknown)
                return false;
        const tmeasure m;
        const double unit = unitscale(d, t, m);
        auto du = [unit](int v) { return short(std::lround(v * unit)); };
        const bool sizable = (t->style & WS_THICKFRAME) && t->stretch;

        tbuilder b;
        DWORD style = (t->style & ~DWORD(WS_VISIBLE)) | DS_SETFONT;
        if (!sizable)
            style &= ~DWORD(WS_THICKFRAME);
        const std::vector<tplaced> items = order(t);
        b.dword(style);
        b.dword(0); // extended style
        b.w.push_back(WORD(items.size()));
        b.w.push_back(WORD(du(t->x)));
        b.w.push_back(WORD(du(t->y)));
        b.w.push_back(WORD(du(t->w)));
        b.w.push_back(WORD(du(t->h)));
        b.w.push_back(0); // no menu
        b.w.push_back(0); // the dialog class
        b.str(wide(t->caption ? translated(t->name, t->caption) : ""));
        b.w.push_back(WORD(fontpoints));
        b.str(fontface);
        for (const tplaced& p : items) {
            const dlgcontrol& c = *p.c;
            const ctlkind k = kindof(c.cls);
            b.align();
            b.dword(w32style(c, k));
            b.dword(0); // extended style
            b.w.push_back(WORD(du(c.x)));
            b.w.push_back(WORD(du(c.y)));
            b.w.push_back(WORD(du(c.w)));
            b.w.push_back(WORD(du(c.h)));
            b.w.push_back(WORD(c.id == -1 ? 0xFFFF : c.id));
            b.str(wide(c.cls));
            b.str(k == ctlkind::shade || k == ctlkind::gauge ? std::wstring()
                                                             : wide(translated(t->name, c.text)));
            b.w.push_back(0); // no creation data
        }

        auto* dw = new tw32dialog;
        dw->owner = d;
        dw->unit = unit;
        dw->sizable = sizable;
        dw->modal = d->modal;
        dw->tmpl = t;
        for (const tplaced& p : items)
            dw->made.push_back(p.index);
        // The buffer must be DWORD aligned.
        std::vector<DWORD> buf((b.w.size() + 1) / 2);
        std::memcpy(buf.data(), b.w.data(), b.w.size() * sizeof(WORD));
        const auto* dt = reinterpret_cast<LPCDLGTEMPLATEW>(buf.data());
        ::HWND owner = hwndof(d->Parent);
        if (d->modal) {
            // The dialog manager runs it (and frees dw with the window);
            // SetupWindow and the test hook run once it is made.
            const INT_PTR r = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), dt, owner,
                                                      dialogproc, reinterpret_cast<LPARAM>(dw));
            if (r == -1 && !d->HWindow) {
                delete dw;
                return false;
            }
            return true;
        }
        ::HWND h = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), dt, owner, dialogproc,
                                              reinterpret_cast<LPARAM>(dw));
        if (!h) {
            delete dw;
            return false;
        }
        d->visible = t->style & WS_VISIBLE;
        return true;
    }

    // The dialog's window made: what the template does not say in Win32's
    // terms (WM_INITDIALOG).
    static void made(::HWND h, tw32dialog* dw) {
        const dlgtemplate* t = dw->tmpl;
        TDialog* d = dw->owner;
        d->HWindow = h;
        for (int i = 0; i < t->ncontrols; ++i)
            if (kindof(t->controls[i].cls) == ctlkind::button &&
                (t->controls[i].style & 0xF) == BS_DEFPUSHBUTTON)
                SendMessageW(h, DM_SETDEFID, WPARAM(t->controls[i].id), 0);
        // The tab stops in their order.
        for (int i : dw->made)
            if (t->controls[i].style & WS_TABSTOP)
                dw->stops.push_back(t->controls[i].id);
        // Titles name their controls for a screen reader.
        for (const dlglabel* l = t->labels; l && l->index >= 0; ++l)
            if (l->index < t->ncontrols)
                if (::HWND target = GetDlgItem(h, l->id))
                    setname(target,
                            withoutamp(wide(translated(t->name, t->controls[l->index].text))));
        for (int i : dw->made)
            if (kindof(t->controls[i].cls) == ctlkind::list)
                if (::HWND lb = GetDlgItem(h, t->controls[i].id)) {
                    SetWindowSubclass(lb, listproc, 1, 0);
                    if (t->controls[i].style & LBS_SORT)
                        SetPropW(lb, L"qxsort", HANDLE(1));
                }
        if (dw->sizable) {
            RECT c, w;
            GetClientRect(h, &c);
            GetWindowRect(h, &w);
            dw->base = {c.right, c.bottom};
            dw->mintrack = {w.right - w.left, w.bottom - w.top};
            size_t k = 0;
            for (::HWND cw = GetWindow(h, GW_CHILD); cw && k < dw->made.size();
                 cw = GetWindow(cw, GW_HWNDNEXT), ++k) {
                RECT r;
                GetWindowRect(cw, &r);
                MapWindowPoints(nullptr, h, reinterpret_cast<POINT*>(&r), 2);
                dw->places.push_back({cw, r, t->stretch[dw->made[k]]});
            }
        }
        if (d->AcceptFiles)
            DragAcceptFiles(h, TRUE);
        // A dialog of a window opens centred over it; the main window where
        // its template puts it.
        if (::HWND owner = GetWindow(h, GW_OWNER))
            centreover(h, owner);
    }

    // A modal dialog made: its program's setup, the test hook, its first
    // focus.
    static void setupmodal(::HWND h, tw32dialog* dw) {
        dw->owner->SetupWindow();
        if (exechook)
            PostMessageW(h, wmhook, 0, 0);
        dw->focused = true;
        if (::HWND f = firststop(h, dw))
            SendMessageW(h, WM_NEXTDLGCTL, WPARAM(f), TRUE);
    }

    // The name a screen reader gives the control (an annotation of its
    // accessible object; cleared when its dialog goes).
    static void setname(::HWND h, const std::wstring& name) {
        if (IAccPropServices* ps = accprops()) {
            ps->SetHwndPropStr(h, DWORD(OBJID_CLIENT), CHILDID_SELF, PROPID_ACC_NAME, name.c_str());
            SetPropW(h, L"qxnamed", HANDLE(1));
        }
    }

    // A control made by code in a resizable dialog follows it too.
    static void follow(::HWND dlg, ::HWND cw, const dlgstretch& s) {
        tw32dialog* dw = dialogof(dlg);
        if (!dw || !dw->sizable)
            return;
        RECT r;
        GetWindowRect(cw, &r);
        MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&r), 2);
        dw->places.push_back({cw, r, s});
        dw->place(dw->places.back());
    }

    static const std::vector<std::pair<int, int>>& keysof(const TDialog* d) { return d->keys; }

    // A modal dialog ended: its window and its controls' are gone.
    static void forget(TDialog& d) {
        d.HWindow = nullptr;
        for (TWindowsObject* c : d.children)
            c->HWindow = nullptr;
    }

    static double scaleof(::HWND dlg) {
        tw32dialog* dw = dialogof(dlg);
        return dw ? dw->unit : 1;
    }
};

namespace {

void initdialog(::HWND h, tw32dialog* dw) {
    dialogimpl::made(h, dw);
    if (dw->modal)
        dialogimpl::setupmodal(h, dw);
}

} // namespace

// ---- TWindowsObject ----

void TWindowsObject::Show(int cmd) {
    ::HWND h = hwndof(this);
    if (!h)
        return;
    if (cmd == SW_HIDE) {
        ShowWindow(h, SW_HIDE);
        return;
    }
    ShowWindow(h, cmd);
    if (cmd == SW_SHOW || cmd == SW_SHOWNORMAL)
        SetForegroundWindow(h);
}

void TWindowsObject::SetCaption(const std::string& text) {
    if (::HWND h = hwndof(this)) {
        SetWindowTextW(h, wide(text).c_str());
        if (GetParent(h) && (GetWindowLongW(h, GWL_STYLE) & WS_CHILD))
            return;
        NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, h, OBJID_WINDOW, CHILDID_SELF);
    }
}

void TWindowsObject::UpdateWindow() {
    if (::HWND h = hwndof(this))
        RedrawWindow(h, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

// ---- controls ----

void TControl::SetAccessibleName(const std::string& name) {
    if (::HWND h = hwndof(this)) {
        dialogimpl::setname(h, wide(name));
        NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, h, OBJID_CLIENT, CHILDID_SELF);
    }
}

bool TListBox::create() {
    ::HWND d = hwndof(Parent);
    if (!d)
        return false;
    ::HWND h = GetDlgItem(d, ctlid);
    HWindow = h && _wcsicmp(classof(h).c_str(), L"ListBox") == 0 ? h : nullptr;
    if (HWindow && !emptytext.empty())
        SetEmptyText(emptytext);
    return HWindow != nullptr;
}

static std::string rawof(::HWND l, int i) {
    const LRESULT d = SendMessageW(l, LB_GETITEMDATA, WPARAM(i), 0);
    if (d != LB_ERR && d != 0)
        return reinterpret_cast<const tentry*>(d)->raw;
    const int n = int(SendMessageW(l, LB_GETTEXTLEN, WPARAM(i), 0));
    if (n <= 0)
        return {};
    std::wstring w(size_t(n) + 1, L'\0');
    SendMessageW(l, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(w.data()));
    return utf8(w.c_str(), n);
}

int TListBox::AddString(const std::string& s) {
    ::HWND l = hwndof(this);
    if (!l)
        return -1;
    const std::wstring w = wide(s);
    int at = -1; // the end
    if (GetPropW(l, L"qxsort")) {
        // After every entry that sorts before it or alike: "." and ".."
        // first, then by the shown text as the user's locale compares it
        // without regard to case (as the system's sorted list boxes do),
        // then by the bytes.
        int lo = 0, hi = int(SendMessageW(l, LB_GETCOUNT, 0, 0));
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            const std::string other = rawof(l, mid);
            const std::wstring ow = wide(other);
            int c = leadrank(other) - leadrank(s);
            if (c == 0) {
                // Where the system cannot compare them (0), the bytes decide.
                const int r =
                    CompareStringEx(LOCALE_NAME_USER_DEFAULT, NORM_IGNORECASE, ow.data(),
                                    int(ow.size()), w.data(), int(w.size()), nullptr, nullptr, 0);
                c = r == CSTR_LESS_THAN ? -1 : r == CSTR_GREATER_THAN ? 1 : 0;
            }
            if (c < 0 || (c == 0 && other <= s))
                lo = mid + 1;
            else
                hi = mid;
        }
        at = lo < int(SendMessageW(l, LB_GETCOUNT, 0, 0)) ? lo : -1;
    }
    const int i =
        int(SendMessageW(l, LB_INSERTSTRING, WPARAM(at), reinterpret_cast<LPARAM>(w.c_str())));
    if (i < 0)
        return -1;
    SendMessageW(l, LB_SETITEMDATA, WPARAM(i), reinterpret_cast<LPARAM>(new tentry{s}));
    if (SendMessageW(l, LB_GETCOUNT, 0, 0) == 1)
        InvalidateRect(l, nullptr, TRUE); // the empty text goes
    return i;
}

void TListBox::ClearList() {
    if (::HWND l = hwndof(this)) {
        freeentries(l);
        SendMessageW(l, LB_RESETCONTENT, 0, 0);
        InvalidateRect(l, nullptr, TRUE);
    }
}

void TListBox::SetEmptyText(const std::string& t) {
    emptytext = t;
    ::HWND l = hwndof(this);
    if (!l)
        return;
    if (tw32dialog* dw = dialogof(GetParent(l)))
        dw->empty[ctlid] = wide(t);
    InvalidateRect(l, nullptr, TRUE);
}

static bool extended(::HWND l) {
    return GetWindowLongW(l, GWL_STYLE) & (LBS_EXTENDEDSEL | LBS_MULTIPLESEL);
}

std::vector<std::string> TListBox::GetSelStrings() {
    std::vector<std::string> v;
    ::HWND l = hwndof(this);
    if (!l)
        return v;
    const int n = int(SendMessageW(l, LB_GETCOUNT, 0, 0));
    if (!extended(l)) {
        const int i = int(SendMessageW(l, LB_GETCURSEL, 0, 0));
        if (i >= 0)
            v.push_back(rawof(l, i));
        return v;
    }
    for (int i = 0; i < n; ++i)
        if (SendMessageW(l, LB_GETSEL, WPARAM(i), 0) > 0)
            v.push_back(rawof(l, i));
    return v;
}

int TListBox::SetSelStrings(const std::vector<std::string>& names) {
    ::HWND l = hwndof(this);
    if (!l)
        return 0;
    const int count = int(SendMessageW(l, LB_GETCOUNT, 0, 0));
    const bool many = extended(l);
    if (many)
        SendMessageW(l, LB_SETSEL, FALSE, -1);
    else
        SendMessageW(l, LB_SETCURSEL, WPARAM(-1), 0);
    const std::unordered_set<std::string> wanted(names.begin(), names.end());
    int n = 0;
    for (int i = 0; i < count; ++i) {
        if (!wanted.count(rawof(l, i)))
            continue;
        if (!many) {
            if (n == 0)
                SendMessageW(l, LB_SETCURSEL, WPARAM(i), 0);
            n = 1;
            continue;
        }
        SendMessageW(l, LB_SETSEL, TRUE, i);
        if (n++ == 0)
            SendMessageW(l, LB_SETCARETINDEX, WPARAM(i), FALSE);
    }
    return n;
}

int TListBox::GetCount() {
    ::HWND l = hwndof(this);
    return l ? int(SendMessageW(l, LB_GETCOUNT, 0, 0)) : 0;
}

int TListBox::GetSelIndex() {
    ::HWND l = hwndof(this);
    if (!l)
        return -1;
    if (!extended(l))
        return int(SendMessageW(l, LB_GETCURSEL, 0, 0));
    const int n = int(SendMessageW(l, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i)
        if (SendMessageW(l, LB_GETSEL, WPARAM(i), 0) > 0)
            return i;
    return -1;
}

int TListBox::SetSelIndex(int index) {
    ::HWND l = hwndof(this);
    if (!l)
        return -1;
    const int n = int(SendMessageW(l, LB_GETCOUNT, 0, 0));
    const bool many = extended(l);
    if (index < 0 || index >= n) {
        if (many)
            SendMessageW(l, LB_SETSEL, FALSE, -1);
        else
            SendMessageW(l, LB_SETCURSEL, WPARAM(-1), 0);
        return index < 0 ? 0 : -1;
    }
    if (many) {
        SendMessageW(l, LB_SETSEL, FALSE, -1);
        SendMessageW(l, LB_SETSEL, TRUE, index);
        SendMessageW(l, LB_SETCARETINDEX, WPARAM(index), FALSE);
    } else {
        SendMessageW(l, LB_SETCURSEL, WPARAM(index), 0);
    }
    return index;
}

std::string TListBox::GetString(int index) {
    ::HWND l = hwndof(this);
    if (!l || index < 0 || index >= int(SendMessageW(l, LB_GETCOUNT, 0, 0)))
        return {};
    return rawof(l, index);
}

// A status line: one line of its text (fitted), its whole text its window
// text (what a screen reader reads) and its tooltip. While the line does
// not show the whole text it is a tab stop, and Enter or Space opens the
// whole text in the framework's information box.
static void refitlive(::HWND l) {
    const std::wstring t = textof(l);
    RECT r{};
    GetClientRect(l, &r);
    HDC dc = GetDC(l);
    HGDIOBJ old = SelectObject(dc, HFONT(SendMessageW(l, WM_GETFONT, 0, 0)));
    const bool cut = fitted(dc, t, r.right - r.left, true) != t;
    SelectObject(dc, old);
    ReleaseDC(l, dc);
    const LONG style = GetWindowLongW(l, GWL_STYLE);
    SetWindowLongW(l, GWL_STYLE, cut ? style | WS_TABSTOP : style & ~LONG(WS_TABSTOP));
    if (::HWND tip = static_cast<::HWND>(GetPropW(l, L"qxtip"))) {
        TOOLINFOW ti{};
        ti.cbSize = TTTOOLINFOW_V1_SIZE;
        ti.hwnd = GetParent(l);
        ti.uId = reinterpret_cast<UINT_PTR>(l);
        ti.lpszText = const_cast<wchar_t*>(t.c_str());
        SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
    }
    InvalidateRect(l, nullptr, TRUE);
}

static LRESULT CALLBACK liveproc(::HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
    switch (msg) {
    case WM_GETDLGCODE:
        if (lp) {
            const MSG* m = reinterpret_cast<const MSG*>(lp);
            if ((m->message == WM_KEYDOWN || m->message == WM_CHAR) &&
                (m->wParam == VK_RETURN || m->wParam == VK_SPACE || m->wParam == L'\r' ||
                 m->wParam == L' '))
                return DLGC_WANTMESSAGE | DefSubclassProc(h, msg, wp, lp);
        }
        break;
    case WM_KEYDOWN:
        if ((wp == VK_RETURN || wp == VK_SPACE) && GetKeyState(VK_CONTROL) >= 0 &&
            GetKeyState(VK_MENU) >= 0) {
            if (theapp)
                theapp->Info(utf8(textof(h).c_str()));
            return 0;
        }
        break;
    case WM_CHAR:
        if (wp == L'\r' || wp == L' ')
            return 0;
        break;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        InvalidateRect(h, nullptr, TRUE);
        break;
    case WM_SIZE: {
        const LRESULT r = DefSubclassProc(h, msg, wp, lp);
        refitlive(h);
        return r;
    }
    case WM_NCDESTROY:
        RemoveWindowSubclass(h, liveproc, 2);
        RemovePropW(h, L"qxtip");
        RemovePropW(h, L"qxlive");
        break;
    default:
        break;
    }
    return DefSubclassProc(h, msg, wp, lp);
}

static void makelive(::HWND l) {
    SetPropW(l, L"qxlive", HANDLE(1));
    SetWindowSubclass(l, liveproc, 2, 0);
    const ::HWND dlg = GetParent(l);
    // Its tooltip, which goes with the dialog that owns it.
    ::HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                 WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, dlg, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    if (tip) {
        const std::wstring t = textof(l);
        TOOLINFOW ti{};
        ti.cbSize = TTTOOLINFOW_V1_SIZE;
        ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        ti.hwnd = dlg;
        ti.uId = reinterpret_cast<UINT_PTR>(l);
        ti.lpszText = const_cast<wchar_t*>(t.c_str());
        SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
        SendMessageW(tip, TTM_SETMAXTIPWIDTH, 0, 600); // the lines of a long text
        SetPropW(l, L"qxtip", tip);
    }
    refitlive(l);
}

bool TStatic::create() {
    ::HWND d = hwndof(Parent);
    if (!d)
        return false;
    const double unit = dialogimpl::scaleof(d);
    RECT r{LONG(std::lround(x * unit)), LONG(std::lround(y * unit)),
           LONG(std::lround((x + w) * unit)), LONG(std::lround((y + h) * unit))};
    MapDialogRect(d, &r);
    const bool wrapped = h >= 16 && !Live; // a status line shows one line
    DWORD style = WS_CHILD | WS_VISIBLE | SS_NOPREFIX;
    if (wrapped)
        style |= Centre ? SS_CENTER : SS_LEFT;
    else
        style |= SS_OWNERDRAW;
    if (Live)
        style |= SS_NOTIFY; // for its tooltip
    ::HWND l = CreateWindowExW(0, L"STATIC", wide(text).c_str(), style, r.left, r.top,
                               r.right - r.left, r.bottom - r.top, d,
                               reinterpret_cast<HMENU>(INT_PTR(ctlid == -1 ? 0xFFFF : ctlid)),
                               GetModuleHandleW(nullptr), nullptr);
    if (!l)
        return false;
    if (Centre)
        SetPropW(l, L"qxcentre", HANDLE(1));
    SendMessageW(l, WM_SETFONT, WPARAM(SendMessageW(d, WM_GETFONT, 0, 0)), FALSE);
    // Above the frames: they do not paint over it.
    SetWindowPos(l, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    if (Live)
        makelive(l);
    dialogimpl::follow(d, l, Stretch);
    HWindow = l;
    return true;
}

void TStatic::SetText(const std::string& s) {
    text = s;
    ::HWND l = hwndof(this);
    if (!l)
        return;
    SetWindowTextW(l, wide(s).c_str());
    InvalidateRect(l, nullptr, TRUE);
    if (Live) {
        refitlive(l);
        // A status line: a screen reader says its every new text.
        NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, l, OBJID_CLIENT, CHILDID_SELF);
        NotifyWinEvent(EVENT_OBJECT_LIVEREGIONCHANGED, l, OBJID_CLIENT, CHILDID_SELF);
    }
}

// ---- TGauge ----

bool TGauge::create() {
    ::HWND d = hwndof(Parent);
    if (!d)
        return false;
    ::HWND h = GetDlgItem(d, ctlid);
    HWindow = h && _wcsicmp(classof(h).c_str(), PROGRESS_CLASSW) == 0 ? h : nullptr;
    if (HWindow)
        SendMessageW(h, PBM_SETRANGE32, 0, 1000);
    return HWindow != nullptr;
}

void TGauge::SetRange(uint64_t r) {
    range = r;
    ::HWND b = hwndof(this);
    if (!b)
        return;
    const LONG style = GetWindowLongW(b, GWL_STYLE);
    if (r == 0) { // busy: the bar runs to and fro
        SetWindowLongW(b, GWL_STYLE, style | PBS_MARQUEE);
        SendMessageW(b, PBM_SETMARQUEE, TRUE, 30);
    } else {
        SendMessageW(b, PBM_SETMARQUEE, FALSE, 0);
        SetWindowLongW(b, GWL_STYLE, style & ~LONG(PBS_MARQUEE));
        SendMessageW(b, PBM_SETRANGE32, 0, 1000);
    }
}

void TGauge::SetValue(uint64_t v) {
    ::HWND b = hwndof(this);
    if (!b || range == 0)
        return;
    SendMessageW(b, PBM_SETPOS,
                 WPARAM(std::min<double>(1000, std::floor(double(v) * 1000 / double(range)))), 0);
}

int TGauge::GetPermille() {
    ::HWND b = hwndof(this);
    return !b || range == 0 ? -1 : int(SendMessageW(b, PBM_GETPOS, 0, 0));
}

// ---- TDialog ----

bool impl::build(TDialog& d, const dlgtemplate* t) {
    return dialogimpl::build(&d, t);
}

void TDialog::destroy() {
    ::HWND h = hwndof(this);
    if (!h)
        return;
    if (tw32dialog* dw = dialogof(h))
        dw->owner = nullptr;
    // As the dialog manager does: the owner becomes active again.
    ::HWND parent = hwndof(Parent);
    const bool active = modal || GetActiveWindow() == h;
    if (parent && active && IsWindowVisible(parent)) {
        EnableWindow(parent, TRUE);
        SetActiveWindow(parent);
    }
    DestroyWindow(h);
    HWindow = nullptr;
    for (TWindowsObject* c : children)
        c->HWindow = nullptr;
}

static ::HWND controlof(TDialog* d, int id) {
    ::HWND h = hwndof(d);
    return h && id != -1 ? GetDlgItem(h, id) : nullptr;
}

void TDialog::EnableControl(int id, bool enable) {
    if (::HWND c = controlof(this, id)) {
        if (!enable && GetFocus() == c)
            SendMessageW(hwndof(this), WM_NEXTDLGCTL, 0, FALSE);
        EnableWindow(c, enable);
    }
}

bool TDialog::IsControlEnabled(int id) {
    ::HWND c = controlof(this, id);
    return c && IsWindowEnabled(c);
}

void TDialog::FocusControl(int id) {
    if (::HWND c = controlof(this, id))
        SendMessageW(hwndof(this), WM_NEXTDLGCTL, WPARAM(c), TRUE);
}

void TDialog::ShowControl(int id, bool show) {
    if (::HWND c = controlof(this, id))
        ShowWindow(c, show ? SW_SHOWNA : SW_HIDE);
}

bool TDialog::IsControlShown(int id) {
    ::HWND c = controlof(this, id);
    return c && (GetWindowLongW(c, GWL_STYLE) & WS_VISIBLE);
}

void TDialog::SetControlText(int id, const std::string& text) {
    // A button or a static text only: a frame has no text to show. A
    // button's access key and its name for a screen reader are its text's.
    if (::HWND c = controlof(this, id)) {
        wchar_t cls[16] = {};
        GetClassNameW(c, cls, 16);
        if (_wcsicmp(cls, L"Button") == 0 || _wcsicmp(cls, L"Static") == 0)
            SetWindowTextW(c, wide(text).c_str());
    }
}

int TDialog::FocusedControl() {
    ::HWND h = hwndof(this);
    ::HWND f = GetFocus();
    if (!h || !f || !IsChild(h, f))
        return -1;
    for (; f && GetParent(f) != h; f = GetParent(f))
        ;
    const int id = f ? GetDlgCtrlID(f) : 0;
    return id == 0xFFFF || id == 0 ? -1 : id;
}

void impl::enddialog(TDialog& d, int retval) {
    if (::HWND h = hwndof(&d)) {
        if (tw32dialog* dw = dialogof(h))
            dw->ended = true;
        EndDialog(h, retval);
    }
}

// ---- the message loop ----

namespace {

// A key of AddKey's, or a message for a dialog's keyboard: taken here.
bool predispatch(MSG& m) {
    ::HWND root = m.hwnd ? GetAncestor(m.hwnd, GA_ROOT) : nullptr;
    tw32dialog* dw = root ? dialogof(root) : nullptr;
    if (!dw)
        return false;
    if (m.message == WM_KEYDOWN && dw->owner && GetKeyState(VK_CONTROL) >= 0 &&
        GetKeyState(VK_MENU) >= 0)
        for (const auto& [vk, id] : dialogimpl::keysof(dw->owner))
            if (int(m.wParam) == vk) {
                notify(dw, id, BN_CLICKED, nullptr);
                return true;
            }
    return IsDialogMessageW(root, &m);
}

} // namespace

// A test's own message loop takes messages as MessageLoop does
// (tests/support/probe_win32.cpp).
bool premessage(MSG& m) {
    return predispatch(m);
}

namespace {

::HWND mainhwnd() {
    ::HWND h = theapp && theapp->MainWindow ? hwndof(theapp->MainWindow) : nullptr;
    return h && IsWindowVisible(h) ? h : nullptr;
}

// The system's box, centred over its owner as it is activated.
HHOOK boxhook = nullptr;
::HWND boxowner = nullptr;
// The texts the buttons of the next box get as it is activated (IDOK's,
// IDCANCEL's), when not empty.
std::wstring boxok, boxcancel;

LRESULT CALLBACK boxcbt(int code, WPARAM wp, LPARAM lp) {
    if (code == HCBT_ACTIVATE) {
        const LRESULT r = CallNextHookEx(boxhook, code, wp, lp);
        UnhookWindowsHookEx(boxhook);
        boxhook = nullptr;
        const ::HWND box = reinterpret_cast<::HWND>(wp);
        centreover(box, boxowner);
        if (!boxok.empty())
            SetDlgItemTextW(box, IDOK, boxok.c_str());
        if (!boxcancel.empty())
            SetDlgItemTextW(box, IDCANCEL, boxcancel.c_str());
        return r;
    }
    return CallNextHookEx(boxhook, code, wp, lp);
}

// The text with a line break wherever a run without spaces (a long name)
// grows wider than a third of the screen: the box wraps only at spaces.
std::wstring wrappable(const std::wstring& t) {
    NONCLIENTMETRICSW ncm{};
    ncm.cbSize = sizeof ncm;
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0))
        return t;
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(mainhwnd(), MONITOR_DEFAULTTOPRIMARY), &mi);
    const int limit = std::max<int>(100, (mi.rcWork.right - mi.rcWork.left) / 3);
    HDC dc = CreateCompatibleDC(nullptr);
    HFONT font = CreateFontIndirectW(&ncm.lfMessageFont);
    HGDIOBJ old = SelectObject(dc, font);
    std::wstring r, run;
    for (wchar_t c : t) {
        if (c == L' ' || c == L'\n' || c == L'\t') {
            r += run;
            r += c;
            run.clear();
            continue;
        }
        SIZE sz{};
        const std::wstring longer = run + c;
        GetTextExtentPoint32W(dc, longer.c_str(), int(longer.size()), &sz);
        if (sz.cx > limit && !run.empty() && !IS_LOW_SURROGATE(c)) {
            r += run;
            r += L'\n';
            run.clear();
        }
        run += c;
    }
    r += run;
    SelectObject(dc, old);
    DeleteObject(font);
    DeleteDC(dc);
    return r;
}

// The box, MB_OK or MB_OKCANCEL; the button that ended it.
int messagebox(UINT icon, const std::string& caption, const std::string& text,
               UINT buttons = MB_OK) {
    const ::HWND before = GetFocus();
    boxowner = mainhwnd();
    boxhook = SetWindowsHookExW(WH_CBT, boxcbt, nullptr, GetCurrentThreadId());
    const int r =
        MessageBoxW(boxowner, wrappable(wide(text)).c_str(), wide(caption).c_str(), buttons | icon);
    if (boxhook) {
        UnhookWindowsHookEx(boxhook);
        boxhook = nullptr;
    }
    boxok.clear();
    boxcancel.clear();
    restorefocus(before);
    return r;
}

} // namespace

// ---- TModule, TApplication ----

void impl::errorbox(const std::string& caption, const std::string& text) {
    messagebox(MB_ICONERROR, caption, text);
}

void impl::infobox(const std::string& caption, const std::string& text,
                   const std::string& details) {
    // A message box has no place for more: the details' first lines.
    std::string first;
    size_t lines = 0, at = 0;
    while (at < details.size() && lines < 20) {
        const size_t end = std::min(details.find('\n', at), details.size());
        first += "\n" + details.substr(at, end - at);
        at = end + 1;
        ++lines;
    }
    if (at < details.size())
        first += "\n...";
    messagebox(MB_ICONINFORMATION, caption, details.empty() ? text : text + "\n" + first);
}

bool impl::offerbox(const std::string& caption, const std::string& text,
                    const std::string& action) {
    // A message box has no buttons of its own choosing: OK and Cancel,
    // renamed as the box is activated, the action first and OK the default.
    // Escape and the close button give Cancel, which is OK here.
    boxok = wide(action);
    boxcancel = wide(translated("owl", impl::oktext));
    return messagebox(MB_ICONINFORMATION, caption, text, MB_OKCANCEL | MB_DEFBUTTON2) == IDOK;
}

std::string impl::savebox(const std::string& title, const std::string& suggested,
                          const std::string& kind) {
    const ::HWND before = GetFocus();
    std::wstring file = wide(suggested);
    std::wstring dir;
    if (const size_t slash = file.find_last_of(L"\\/"); slash != std::wstring::npos) {
        dir = file.substr(0, slash);
        file.erase(0, slash + 1);
    }
    std::vector<wchar_t> buf(32768, L'\0');
    std::copy(file.begin(), file.begin() + std::min<size_t>(file.size(), buf.size() - 1),
              buf.begin());
    // "Run logs (*.jsonl)" gives the filter its pattern; then all files.
    std::wstring filter;
    const std::wstring k = wide(kind);
    if (const size_t open = k.rfind(L'('); open != std::wstring::npos && k.back() == L')')
        filter += k + L'\0' + k.substr(open + 1, k.size() - open - 2) + L'\0';
    const std::wstring all = wide(translated("owl", impl::allfilestext));
    filter += all + L'\0' + L"*.*" + L'\0' + L'\0';
    const std::wstring t = wide(title);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = mainhwnd();
    ofn.lpstrFilter = filter.c_str();
    ofn.lpstrFile = buf.data();
    ofn.nMaxFile = DWORD(buf.size());
    ofn.lpstrInitialDir = dir.empty() ? nullptr : dir.c_str();
    ofn.lpstrTitle = t.c_str();
    ofn.Flags =
        OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
    const BOOL ok = GetSaveFileNameW(&ofn);
    restorefocus(before);
    return ok ? utf8(buf.data()) : std::string();
}

std::string impl::owltext(const char* source) {
    return translated("owl", source);
}

std::string impl::owltext(const char* source, const std::string& arg) {
    return i18n::fmt(translated("owl", source), arg);
}

std::function<void()> impl::keepfocus() {
    const ::HWND before = GetFocus();
    return [before] { restorefocus(before); };
}

void impl::runmodal(TDialog& d) {
    // Ended within create(): the dialog manager has destroyed its window.
    dialogimpl::forget(d);
}

void impl::appstarted(TApplication&) {
    registerclasses();
    static const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    (void)com;
    if (!runner)
        runner = CreateWindowExW(0, L"qx10to12runner", L"", 0, 0, 0, 0, 0,
                                 static_cast<::HWND>(HWND_MESSAGE), nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
}

void impl::appended() {}

void impl::mainmade(TWindowsObject& w) {
    ::HWND h = hwndof(&w);
    // The icon of the program's resources (MAINICON in its .rc).
    HICON big = HICON(LoadImageW(GetModuleHandleW(nullptr), L"MAINICON", IMAGE_ICON,
                                 GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    HICON little =
        HICON(LoadImageW(GetModuleHandleW(nullptr), L"MAINICON", IMAGE_ICON,
                         GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    if (big)
        SendMessageW(h, WM_SETICON, ICON_BIG, LPARAM(big));
    if (little)
        SendMessageW(h, WM_SETICON, ICON_SMALL, LPARAM(little));
}

int impl::messageloop() {
    MSG m;
    BOOL r;
    while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0)
        if (!predispatch(m)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    return r == 0 ? int(m.wParam) : 0;
}

void impl::quit() {
    PostQuitMessage(0);
}

// ---- TTimer ----

namespace {

std::map<UINT_PTR, std::function<void()>>& timers() {
    static std::map<UINT_PTR, std::function<void()>> m;
    return m;
}

void CALLBACK timerproc(::HWND, UINT, UINT_PTR id, DWORD) {
    auto it = timers().find(id);
    if (it != timers().end()) {
        std::function<void()> f = it->second; // the tick may end its timer
        f();
    }
}

} // namespace

TTimer::TTimer(int ms, std::function<void()> tick) {
    const UINT_PTR id = SetTimer(nullptr, 0, UINT(std::max(ms, 1)), timerproc);
    if (id)
        timers()[id] = std::move(tick);
    timer = reinterpret_cast<void*>(id);
}

TTimer::~TTimer() {
    const auto id = reinterpret_cast<UINT_PTR>(timer);
    if (id) {
        KillTimer(nullptr, id);
        timers().erase(id);
    }
}

// ---- TFolderWatch ----

namespace {

// A thread waits for a change of the folder's entries, or of a file's size
// or time in it (a file still being written keeps the settling going), and
// tells the dialogs' thread, which calls `changed` once `settlems` have
// passed without another.
struct tfolderwatch {
    int settlems;
    std::function<void()> changed;
    std::wstring dir;
    HANDLE stop = nullptr;
    std::thread thread;
    std::shared_ptr<std::atomic<unsigned>> generation = std::make_shared<std::atomic<unsigned>>(0);
    std::unique_ptr<TTimer> settle;

    void end() {
        ++*generation;
        if (thread.joinable()) {
            SetEvent(stop);
            thread.join();
        }
        if (stop) {
            CloseHandle(stop);
            stop = nullptr;
        }
        settle.reset();
    }
    void start() {
        if (dir.empty())
            return;
        HANDLE change = FindFirstChangeNotificationW(
            dir.c_str(), FALSE,
            FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                FILE_NOTIFY_CHANGE_LAST_WRITE);
        if (change == INVALID_HANDLE_VALUE)
            return;
        stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const unsigned gen = *generation;
        auto g = generation;
        tfolderwatch* self = this;
        try {
            thread = std::thread([change, st = stop, gen, g, self] {
                HANDLE h[2] = {st, change};
                for (;;) {
                    const DWORD r = WaitForMultipleObjects(2, h, FALSE, INFINITE);
                    if (r != WAIT_OBJECT_0 + 1)
                        break;
                    toui([gen, g, self] {
                        if (*g == gen)
                            self->touched();
                    });
                    if (!FindNextChangeNotification(change))
                        break;
                }
                FindCloseChangeNotification(change);
            });
        } catch (const std::system_error&) {
            FindCloseChangeNotification(change);
        }
    }
    // On the dialogs' thread: the settling starts again.
    void touched() {
        settle = std::make_unique<TTimer>(settlems, [this] {
            settle.reset();
            changed();
        });
    }
};

} // namespace

TFolderWatch::TFolderWatch(int settlems, std::function<void()> changed, bool) {
    auto* w = new tfolderwatch;
    w->settlems = settlems;
    w->changed = std::move(changed);
    impl = w;
}

TFolderWatch::~TFolderWatch() {
    auto* w = static_cast<tfolderwatch*>(impl);
    w->end();
    delete w;
}

void TFolderWatch::Watch(const std::string& dir) {
    auto* w = static_cast<tfolderwatch*>(impl);
    const std::wstring d = wide(dir);
    if (d == w->dir)
        return;
    w->end();
    w->dir = d;
    w->start();
}

// ---- TWorker (worker.cpp) ----

bool impl::toui(std::function<void()> f) {
    return owl::toui(std::move(f)); // the one above, not this
}

} // namespace owl
