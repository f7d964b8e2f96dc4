// The dialog tests' probe over Win32: the messages the system sends a
// window when a user does the same.
#include "support/probe.h"

// The name is changed only while windows.h is read, so the system's declaration of WinMain cannot
// clash with another one in the program; the #undef gives the name back.
#define WinMain qxsystemwinmain
#include <windows.h>
#undef WinMain

#include <commctrl.h>
#include <commdlg.h>
#include <dlgs.h>
#include <initguid.h>
#include <oleacc.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace owl {
// The filter of the program's message loop (dialogs_win32.cpp).
bool premessage(MSG& m);
} // namespace owl

namespace probe {

namespace {

::HWND win(owl::TWindowsObject* w) {
    return static_cast<::HWND>(w->HWindow);
}

std::string utf8(const std::wstring& w) {
    // An empty string returns early because the conversion fails for a length of 0. Otherwise the
    // first call measures and the second fills; as the length is given, no terminator is counted
    // or written.
    if (w.empty())
        return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string textof(::HWND h) {
    const int n = GetWindowTextLengthW(h);
    // One character more than the text, for the terminator GetWindowTextW writes; the resize drops
    // it again.
    std::wstring w(size_t(n) + 1, L'\0');
    GetWindowTextW(h, w.data(), n + 1);
    w.resize(size_t(n));
    return utf8(w);
}

// The modifiers held, in the thread's keyboard state (what GetKeyState
// says), or let go.
void hold(int mods) {
    BYTE k[256];
    GetKeyboardState(k);
    // 0x80 is the bit for a key that is down. Both the general and the left key are set, since
    // code may ask for either. All other keys keep the state just read, and hold(0) lets the three
    // modifiers go.
    k[VK_SHIFT] = k[VK_LSHIFT] = (mods & shift) ? 0x80 : 0;
    k[VK_CONTROL] = k[VK_LCONTROL] = (mods & ctrl) ? 0x80 : 0;
    k[VK_MENU] = k[VK_LMENU] = (mods & alt) ? 0x80 : 0;
    SetKeyboardState(k);
}

// The messages waiting handled, as the program's loop handles them.
void pump() {
    MSG m;
    // Runs for the full 20 ms even when the queue is empty, so that timers and messages posted in
    // answer to others get their turn as well. Each call therefore costs at least that long.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < end) {
        // A message that premessage() takes is finished and must not be dispatched a second time.
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            if (!owl::premessage(m)) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
        // Sleeps until input arrives, but 5 ms at most, so the end time is checked in a quiet
        // queue too.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

// Sends the list box the mouse's messages of a click on an entry.
void clickat(::HWND lb, int index, bool twice, int mods = 0) {
    RECT r{};
    SendMessageW(lb, LB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&r));
    // The middle of the entry in the list box's client coordinates: an entry from (0, 16) to (100,
    // 32) is clicked at (50, 24).
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    // The modifiers go both into the key state and into the message's flags, so the list box sees
    // the same whichever it reads.
    hold(mods);
    const WPARAM keys =
        MK_LBUTTON | ((mods & shift) ? MK_SHIFT : 0) | ((mods & ctrl) ? MK_CONTROL : 0);
    SendMessageW(lb, WM_LBUTTONDOWN, keys, at);
    // The button is no longer down when its release is reported, so its flag is taken out while
    // the modifiers stay.
    SendMessageW(lb, WM_LBUTTONUP, keys & ~WPARAM(MK_LBUTTON), at);
    hold(0);
    if (twice) {
        // The system reports a double click as down, up, double click, up; the first pair was sent
        // above. This second pair carries no modifiers.
        SendMessageW(lb, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
        SendMessageW(lb, WM_LBUTTONUP, 0, at);
    }
}

} // namespace

bool visible(owl::TWindowsObject* w) {
    // True only if all parents are visible too; a window covered by others still counts as
    // visible.
    return IsWindowVisible(win(w));
}

void closebox(owl::TWindowsObject* w) {
    // The command the caption's close button gives. The default handling turns it into WM_CLOSE,
    // so the window's own closing code runs before this returns.
    SendMessageW(win(w), WM_SYSCOMMAND, SC_CLOSE, 0);
}

void click(owl::TDialog* d, int id) {
    // Sent, not posted: the dialog's handler has run when this returns. If the handler opens a
    // modal box, that is only after the box has ended.
    SendMessageW(GetDlgItem(win(d), id), BM_CLICK, 0, 0);
}

void dblclick(owl::TDialog* d, int id, int index) {
    clickat(GetDlgItem(win(d), id), index, true);
}

void clickentry(owl::TDialog* d, int id, int index) {
    clickat(GetDlgItem(win(d), id), index, false);
}

bool waitfor(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Asked before the time is checked, so even with ms = 0 the condition is tried once, and
        // once more after the last wait.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (!owl::premessage(m)) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
            // Asked after every message, so the wait stops at the first one that fulfils the
            // condition; later messages stay in the queue.
            if (done())
                return true;
        }
        // At most 10 ms, since the condition may come true without any message arriving.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

std::vector<std::string> texts(owl::TDialog& d) {
    std::vector<std::string> v;
    // Goes through the direct children in Z order, which is the order the controls were made in as
    // long as nothing restacks them.
    for (::HWND c = GetWindow(win(&d), GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t cls[32] = {};
        GetClassNameW(c, cls, 32);
        if (_wcsicmp(cls, L"Static") == 0)
            v.push_back(textof(c));
    }
    return v;
}

std::string text(owl::TWindowsObject* w) {
    return textof(win(w));
}

namespace {

// The control the keys went to last: where they go on when another
// program (another test, in the same X server) took the keyboard meanwhile.
::HWND lastfocus = nullptr;

// The window of `h` active again if another program took the keyboard, and
// its focus where the dialog manager kept it.
void regain(::HWND h) {
    ::HWND root = h ? GetAncestor(h, GA_ROOT) : nullptr;
    // Does nothing if this thread still has a focus, or if the window is null or already
    // destroyed.
    if (!root || !IsWindow(root) || GetFocus())
        return;
    SetForegroundWindow(root);
    SetActiveWindow(root);
    // Handling the activation lets the dialog put the focus back itself; only if it did not is the
    // focus set to the window asked for.
    pump();
    if (!GetFocus() && IsWindow(h))
        SetFocus(h);
}

} // namespace

void key(int vk, int mods) {
    regain(lastfocus);
    ::HWND f = GetFocus();
    if (!f)
        f = GetActiveWindow();
    const UINT scan = MapVirtualKeyW(UINT(vk), MAPVK_VK_TO_VSC);
    // The system reports keys pressed with Alt, and F10 even alone, as WM_SYSKEYDOWN and not
    // WM_KEYDOWN.
    const bool sys = (mods & alt) || vk == VK_F10;
    // Bit 0 is a repeat count of 1, the scan code starts at bit 16, and bit 29 says that Alt is
    // held. Releasing adds bits 30 and 31: the key was down and is now going up. Enter, with scan
    // code 0x1C, gives 0x001C0001 down and 0xC01C0001 up.
    const LPARAM down = LPARAM(1 | (scan << 16) | ((mods & alt) ? (1u << 29) : 0));
    const LPARAM up = down | LPARAM(3u << 30);
    const UINT altscan = MapVirtualKeyW(VK_MENU, MAPVK_VK_TO_VSC);
    // Posted messages do not change the key state, so it is set by hand and must stay set through
    // the pump() below, where the key's handlers ask for it.
    hold(mods);
    if (mods & alt) // Alt goes down first, and up last
        PostMessageW(f, WM_SYSKEYDOWN, VK_MENU, LPARAM(1 | (altscan << 16) | (1u << 29)));
    PostMessageW(f, sys ? WM_SYSKEYDOWN : WM_KEYDOWN, WPARAM(vk), down);
    pump();
    // Pressing the key may have moved the focus, as Tab does, or closed the window; the release
    // goes where the focus is now, as it would from a keyboard.
    if (::HWND g = GetFocus())
        f = g;
    PostMessageW(f, sys ? WM_SYSKEYUP : WM_KEYUP, WPARAM(vk), up);
    hold(0);
    // Sent as a plain WM_KEYUP without the Alt bit, so that the default handling does not take it
    // for Alt pressed alone, which would open the menu.
    if (mods & alt)
        PostMessageW(f, WM_KEYUP, VK_MENU, LPARAM(1 | (altscan << 16) | (3u << 30)));
    pump();
    // Kept only while there is a focus, so that after a loss regain() still knows the last
    // control.
    if (::HWND g = GetFocus())
        lastfocus = g;
}

void settle() {
    // Rounds until one handles nothing but its marker: what a round's
    // messages posted is handled by the next. A posted message comes out
    // before any paint or timer, so a round ends.
    const UINT marker = WM_APP + 0x3a1;
    // If handling A posts B, B lands behind the first marker: round one handles A, round two B,
    // and round three meets only its marker and ends the loop.
    for (bool more = true; more;) {
        more = false;
        PostThreadMessageW(GetCurrentThreadId(), marker, 0, 0);
        for (MSG m; GetMessageW(&m, nullptr, 0, 0) > 0;) {
            // A thread message has no window, which tells the marker from a message of the same
            // number meant for a window.
            if (m.hwnd == nullptr && m.message == marker)
                break;
            more = true;
            if (!owl::premessage(m)) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
        }
    }
}

void clickentry(owl::TDialog* d, int id, int index, int mods) {
    clickat(GetDlgItem(win(d), id), index, false, mods);
}

void activate(owl::TWindowsObject* w) {
    SetForegroundWindow(win(w));
    SetActiveWindow(win(w));
    pump();
    // Remembered so that the next key() or focused() can come back here if the keyboard is lost
    // meanwhile.
    lastfocus = GetFocus();
}

int focused(owl::TDialog* d) {
    // Before any key was pressed or window activated there is no last control, so the dialog
    // itself is the one to regain.
    regain(lastfocus ? lastfocus : win(d));
    if (::HWND f = GetFocus())
        lastfocus = f;
    return d->FocusedControl();
}

void drop(owl::TWindowsObject* w, const std::vector<std::string>& paths) {
    std::wstring all;
    for (const std::string& p : paths) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, p.data(), int(p.size()), nullptr, 0);
        std::wstring x(size_t(n), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, p.data(), int(p.size()), x.data(), n);
        // Explorer gives paths with backslashes, while the tests may pass either kind.
        for (wchar_t& c : x)
            if (c == L'/')
                c = L'\\';
        all += x;
        all += L'\0';
    }
    // Each path ends with a zero and the list with one more: "C:/a" and "C:/b" become 4 + 1 + 4 +
    // 1 + 1 = 11 characters, 22 bytes behind the header.
    all += L'\0';
    const size_t size = sizeof(DROPFILES) + all.size() * sizeof(wchar_t);
    // GHND gives movable memory filled with zeros, so fNC, which is not set below, stays 0 and the
    // drop point counts in client coordinates.
    HGLOBAL g = GlobalAlloc(GHND, size);
    auto* df = static_cast<DROPFILES*>(GlobalLock(g));
    // The offset from the start of the block to the paths; fWide then says that they are UTF-16.
    df->pFiles = sizeof(DROPFILES);
    df->pt = POINT{20, 20};
    df->fWide = TRUE;
    std::memcpy(reinterpret_cast<char*>(df) + sizeof(DROPFILES), all.data(),
                all.size() * sizeof(wchar_t));
    GlobalUnlock(g);
    SendMessageW(win(w), WM_DROPFILES, WPARAM(g), 0); // the window frees it (DragFinish)
}

std::string caption(owl::TWindowsObject* w) {
    return textof(win(w));
}

std::string controltext(owl::TDialog* d, int id) {
    return textof(GetDlgItem(win(d), id));
}

std::string userlocale() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    const int n = GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
    // The count includes the terminator: "de-DE" returns 6, of which 5 characters are kept. A
    // failure returns 0 and gives an empty string. Locale names are plain ASCII, so each character
    // fits into a char.
    return n > 1 ? std::string(name, name + n - 1) : std::string();
}

namespace {

std::string accnameof(::HWND h) {
    using tfromwindow = HRESULT(WINAPI*)(::HWND, DWORD, REFIID, void**);
    // Looked up once per process. If the library or the function is not there, from stays null and
    // every name is empty.
    static const auto from = reinterpret_cast<tfromwindow>(reinterpret_cast<void*>(
        GetProcAddress(LoadLibraryW(L"oleacc.dll"), "AccessibleObjectFromWindow")));
    if (!from)
        return {};
    IAccessible* a = nullptr;
    if (FAILED(from(h, DWORD(OBJID_CLIENT), IID_IAccessible, reinterpret_cast<void**>(&a))) || !a)
        return {};
    VARIANT self;
    VariantInit(&self);
    self.vt = VT_I4;
    // Asks for the name of the control itself, not of one of its entries.
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    std::string s;
    if (SUCCEEDED(a->get_accName(self, &name)) && name) {
        // A BSTR carries its own length, and the caller owns it: it is freed here, as the
        // interface is released below.
        s = utf8(std::wstring(name, SysStringLen(name)));
        SysFreeString(name);
    }
    a->Release();
    return s;
}

} // namespace

std::string accname(owl::TDialog* d, int id) {
    return accnameof(GetDlgItem(win(d), id));
}

bool annotations() {
    // Tried once and remembered, a failure included. CoCreateInstance needs COM initialised on
    // this thread, so that must have happened before the first call.
    static const bool kept = [] {
        IAccPropServices* ps = nullptr;
        if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IAccPropServices, reinterpret_cast<void**>(&ps))) ||
            !ps)
            return false;
        ::HWND h = CreateWindowExW(0, L"ListBox", L"", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
        // A list box never shown is given a name, which is then read back by the same way
        // accname() takes.
        ps->SetHwndPropStr(h, DWORD(OBJID_CLIENT), CHILDID_SELF, PROPID_ACC_NAME, L"probe");
        const bool read = accnameof(h) == "probe";
        MSAAPROPID name = PROPID_ACC_NAME;
        // The name is tied to the window's handle, so it is cleared before the window is
        // destroyed.
        ps->ClearHwndProps(h, DWORD(OBJID_CLIENT), CHILDID_SELF, &name, 1);
        DestroyWindow(h);
        ps->Release();
        return read;
    }();
    return kept;
}

trect frame(owl::HWND h) {
    // Screen coordinates for child controls as well. Right and bottom lie just outside the window,
    // so the differences are the exact width and height.
    RECT r{};
    GetWindowRect(static_cast<::HWND>(h), &r);
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

trect frame(owl::TWindowsObject* w) {
    return frame(w->HWindow);
}

trect workarea() {
    RECT r{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0);
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

void moveto(owl::TWindowsObject* w, int x, int y) {
    SetWindowPos(win(w), nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // What the window does in answer to the move is handled before this returns.
    pump();
}

owl::HWND activebox() {
    ::HWND a = GetActiveWindow();
    // GetActiveWindow() knows only this thread's windows. Having an owner is what marks a box
    // here; a main window has none and gives nullptr.
    if (!a || !IsWindowVisible(a) || GetWindow(a, GW_OWNER) == nullptr)
        return nullptr;
    return a;
}

bool textfits(owl::HWND box) {
    for (::HWND c = GetWindow(static_cast<::HWND>(box), GW_CHILD); c;
         c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t cls[32] = {};
        GetClassNameW(c, cls, 32);
        const LONG style = GetWindowLongW(c, GWL_STYLE);
        // Only visible static texts count; an icon is of the same class but holds no text to
        // measure.
        if (_wcsicmp(cls, L"Static") != 0 || !(style & WS_VISIBLE) ||
            (style & SS_TYPEMASK) == SS_ICON)
            continue;
        const int n = GetWindowTextLengthW(c);
        if (n == 0)
            continue;
        std::wstring t(size_t(n) + 1, L'\0');
        GetWindowTextW(c, t.data(), n + 1);
        t.resize(size_t(n));
        RECT room{};
        GetClientRect(c, &room);
        HDC dc = GetDC(c);
        // A fresh DC has the system's default font, so the control's own must be selected or the
        // measure would be wrong. It is changed back before the DC is released.
        HGDIOBJ old = SelectObject(dc, HFONT(SendMessageW(c, WM_GETFONT, 0, 0)));
        RECT need{0, 0, room.right, 0};
        // With DT_CALCRECT nothing is drawn: the rectangle grows downwards with the wrapped lines,
        // and to the right only for a word that is too wide. In a room of 200 by 32 with lines of
        // 16, three lines give a bottom of 48 and the text does not fit.
        DrawTextW(dc, t.c_str(), n, &need,
                  DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
        SelectObject(dc, old);
        ReleaseDC(c, dc);
        if (need.right > room.right || need.bottom > room.bottom)
            return false;
    }
    return true;
}

void endbox(owl::HWND box) {
    // Posted, so this returns before the box has closed; the box's own loop takes the command.
    PostMessageW(static_cast<::HWND>(box), WM_COMMAND, IDOK, 0);
}

namespace {

std::vector<::HWND> buttonsof(::HWND box) {
    std::vector<::HWND> r;
    for (::HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t cls[32] = {};
        GetClassNameW(c, cls, 32);
        // Check boxes, radio buttons and group boxes have the class Button too and are listed when
        // visible.
        if (_wcsicmp(cls, L"Button") == 0 && IsWindowVisible(c))
            r.push_back(c);
    }
    // Only the left edge is compared, so the order is meant for buttons standing in one row.
    std::sort(r.begin(), r.end(), [](::HWND a, ::HWND b) {
        RECT ra, rb;
        GetWindowRect(a, &ra);
        GetWindowRect(b, &rb);
        return ra.left < rb.left;
    });
    return r;
}

} // namespace

std::vector<std::string> boxbuttons(owl::HWND box) {
    std::vector<std::string> r;
    for (::HWND b : buttonsof(static_cast<::HWND>(box)))
        r.push_back(textof(b));
    return r;
}

void pressbox(owl::HWND box, const std::string& text) {
    for (::HWND b : buttonsof(static_cast<::HWND>(box)))
        if (textof(b) == text) {
            // The notification the button itself would send its parent: the id in the low word,
            // BN_CLICKED in the high one, and its handle. The text must match exactly, any '&'
            // included.
            PostMessageW(static_cast<::HWND>(box), WM_COMMAND,
                         MAKEWPARAM(GetDlgCtrlID(b), BN_CLICKED), LPARAM(b));
            return;
        }
}

void keybox(owl::HWND box, bool enter) {
    // Posted to the control with the focus, as the keyboard does: the
    // box's own loop takes it as the dialog manager does (Enter presses
    // the button with the focus, else the default one; Escape is Cancel).
    ::HWND f = GetFocus();
    // A focus outside the box would take the key elsewhere, so the box itself gets it then.
    if (!f || (f != box && !IsChild(static_cast<::HWND>(box), f)))
        f = static_cast<::HWND>(box);
    const WPARAM vk = enter ? VK_RETURN : VK_ESCAPE;
    PostMessageW(f, WM_KEYDOWN, vk, 1);
    PostMessageW(f, WM_KEYUP, vk, LPARAM(1u | 3u << 30));
}

std::string savesuggests(owl::HWND box) {
    std::wstring buf(32768, L'\0');
    const LRESULT n = SendMessageW(static_cast<::HWND>(box), CDM_GETSPEC, WPARAM(buf.size()),
                                   reinterpret_cast<LPARAM>(buf.data()));
    // The count includes the terminator; zero or less means that the dialog gave no path. The
    // buffer is then cut at its first zero.
    if (n <= 0)
        return {};
    buf.resize(wcslen(buf.c_str()));
    return utf8(buf);
}

void saveas(owl::HWND box, const std::string& path) {
    const ::HWND h = static_cast<::HWND>(box);
    if (path.empty()) {
        PostMessageW(h, WM_COMMAND, IDCANCEL, 0);
        return;
    }
    const int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), int(path.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), int(path.size()), w.data(), n);
    // The name field is edt1 in some forms of the dialog and cmb13 in others, so both are set. The
    // text is sent because w must live until it has been read; OK needs nothing from here and is
    // posted.
    SendMessageW(h, CDM_SETCONTROLTEXT, edt1, reinterpret_cast<LPARAM>(w.c_str()));
    SendMessageW(h, CDM_SETCONTROLTEXT, cmb13, reinterpret_cast<LPARAM>(w.c_str()));
    PostMessageW(h, WM_COMMAND, IDOK, 0);
}

std::string tooltip(owl::TWindowsObject* w) {
    ::HWND tip = static_cast<::HWND>(GetPropW(win(w), L"qxtip"));
    if (!tip)
        return {};
    std::wstring buf(4096, L'\0');
    TOOLINFOW ti{};
    // The size of the structure's first form, without the fields added later, which older and
    // newer common controls both accept.
    ti.cbSize = TTTOOLINFOW_V1_SIZE;
    // The tooltip knows its tool by the pair of parent window and control handle, so both must be
    // just what it was registered with.
    ti.hwnd = GetParent(win(w));
    ti.uId = reinterpret_cast<UINT_PTR>(win(w));
    ti.lpszText = buf.data();
    SendMessageW(tip, TTM_GETTEXTW, WPARAM(buf.size()), reinterpret_cast<LPARAM>(&ti));
    buf.resize(wcslen(buf.c_str()));
    return utf8(buf);
}

int inkrows(owl::TWindowsObject* w, int& lineheight) {
    ::HWND h = win(w);
    RECT r{};
    GetClientRect(h, &r);
    HDC wdc = GetDC(h);
    HDC dc = CreateCompatibleDC(wdc);
    // Made to match the window's DC: a new memory DC holds a monochrome bitmap, and one matching
    // that would lose the colours.
    HBITMAP bmp = CreateCompatibleBitmap(wdc, r.right, r.bottom);
    HGDIOBJ oldbmp = SelectObject(dc, bmp);
    // Filled with the very colour that the search below takes for background, so whatever the
    // control leaves undrawn does not count as ink.
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    // Drawn as the window draws itself (an owner-drawn one by its dialog).
    SendMessageW(h, WM_PRINTCLIENT, WPARAM(dc), PRF_CLIENT | PRF_ERASEBKGND);
    const COLORREF bg = GetSysColor(COLOR_BTNFACE);
    int first = -1, last = -1;
    for (int y = 0; y < r.bottom; ++y)
        for (int x = 0; x < r.right; ++x)
            if (GetPixel(dc, x, y) != bg) {
                first = first < 0 ? y : first;
                last = y;
                break;
            }
    HGDIOBJ oldfont = SelectObject(dc, HFONT(SendMessageW(h, WM_GETFONT, 0, 0)));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    lineheight = tm.tmHeight;
    SelectObject(dc, oldfont);
    // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(dc, oldbmp);
    DeleteObject(bmp);
    DeleteDC(dc);
    ReleaseDC(h, wdc);
    return first < 0 ? 0 : last - first + 1;
}

bool hasfocus(owl::TWindowsObject* w) {
    // The focus may be gone only because another program took the keyboard, so it is fetched back
    // before it is compared.
    regain(lastfocus ? lastfocus : win(w));
    return GetFocus() == win(w);
}

std::vector<tplaced> placed(owl::TDialog& d, int& w, int& h) {
    std::vector<tplaced> v;
    RECT cr{};
    GetClientRect(win(&d), &cr);
    w = cr.right;
    h = cr.bottom;
    for (::HWND c = GetWindow(win(&d), GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        tplaced p;
        wchar_t cls[64] = {};
        GetClassNameW(c, cls, 64);
        p.cls = utf8(cls);
        p.id = GetDlgCtrlID(c);
        p.window = c;
        p.text = textof(c);
        RECT r{};
        GetWindowRect(c, &r);
        // Takes the rectangle as two points and moves both from screen to client coordinates. With
        // the client area at (100, 130), a control from (110, 150) to (190, 173) gets x 10, y 20,
        // w 80 and h 23.
        MapWindowPoints(nullptr, win(&d), reinterpret_cast<POINT*>(&r), 2);
        p.x = r.left;
        p.y = r.top;
        p.w = r.right - r.left;
        p.h = r.bottom - r.top;
        const int n = GetWindowTextLengthW(c);
        std::wstring t(size_t(n) + 1, L'\0');
        GetWindowTextW(c, t.data(), n + 1);
        t.resize(size_t(n));
        HDC dc = GetDC(c);
        HGDIOBJ old = SelectObject(dc, HFONT(SendMessageW(c, WM_GETFONT, 0, 0)));
        RECT calc{0, 0, 0, 0};
        // Without DT_NOPREFIX an '&' marks the access key and takes no room; DT_SINGLELINE keeps
        // the text from wrapping, so need is its full width.
        DrawTextW(dc, t.c_str(), int(t.size()), &calc, DT_SINGLELINE | DT_CALCRECT);
        p.need = calc.right - calc.left;
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        p.tall = tm.tmHeight;
        SelectObject(dc, old);
        ReleaseDC(c, dc);
        v.push_back(p);
    }
    return v;
}

void resize(owl::TWindowsObject* w, int dx, int dy) {
    RECT r{};
    GetWindowRect(win(w), &r);
    // The sizes are those of the whole window with its frame; SWP_NOMOVE makes the position 0, 0
    // be ignored.
    SetWindowPos(win(w), nullptr, 0, 0, r.right - r.left + dx, r.bottom - r.top + dy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    pump();
}

void smallest(owl::TWindowsObject* w, int& cx, int& cy) {
    MINMAXINFO mm{};
    // Filled with the system's own limits first, as the system does before it asks: a window that
    // sets no minimum leaves these standing, and they are the answer.
    mm.ptMinTrackSize = POINT{GetSystemMetrics(SM_CXMINTRACK), GetSystemMetrics(SM_CYMINTRACK)};
    mm.ptMaxTrackSize = POINT{GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)};
    SendMessageW(win(w), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
    cx = mm.ptMinTrackSize.x;
    cy = mm.ptMinTrackSize.y;
}

void windowsize(owl::TWindowsObject* w, int& cx, int& cy) {
    RECT r{};
    // The outer size, frame included, the same measure that smallest() gives, so the two can be
    // compared.
    GetWindowRect(win(w), &r);
    cx = r.right - r.left;
    cy = r.bottom - r.top;
}

bool sizable(owl::TWindowsObject* w) {
    return GetWindowLongW(win(w), GWL_STYLE) & WS_THICKFRAME;
}

int buttonmargin() {
    // The edge and the focus rectangle inside it, each side.
    return 2 * (GetSystemMetrics(SM_CXEDGE) + 1);
}

} // namespace probe
