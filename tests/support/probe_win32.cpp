// The dialog tests' probe over Win32: the messages the system sends a
// window when a user does the same.
#include "support/probe.h"

#define WinMain qxsystemwinmain
#include <windows.h>
#undef WinMain

namespace probe {

namespace {

::HWND win(owl::TWindowsObject* w) {
    return static_cast<::HWND>(w->HWindow);
}

} // namespace

bool visible(owl::TWindowsObject* w) {
    return IsWindowVisible(win(w));
}

void closebox(owl::TWindowsObject* w) {
    SendMessageW(win(w), WM_SYSCOMMAND, SC_CLOSE, 0);
}

void click(owl::TDialog* d, int id) {
    SendMessageW(GetDlgItem(win(d), id), BM_CLICK, 0, 0);
}

void dblclick(owl::TDialog* d, int id, int index) {
    ::HWND lb = GetDlgItem(win(d), id);
    RECT r{};
    SendMessageW(lb, LB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&r));
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    SendMessageW(lb, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(lb, WM_LBUTTONUP, 0, at);
    SendMessageW(lb, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
    SendMessageW(lb, WM_LBUTTONUP, 0, at);
}

} // namespace probe
