// The dialog tests' probe over Win32: the messages the system sends a
// window when a user does the same.
#include "support/probe.h"

#define WinMain qxsystemwinmain
#include <windows.h>
#undef WinMain

#include <chrono>

namespace probe {

namespace {

::HWND win(owl::TWindowsObject* w) {
    return static_cast<::HWND>(w->HWindow);
}

std::string utf8(const std::wstring& w) {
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
    std::wstring w(size_t(n) + 1, L'\0');
    GetWindowTextW(h, w.data(), n + 1);
    w.resize(size_t(n));
    return utf8(w);
}

// Sends the list box the mouse's messages of a click on an entry.
void clickat(::HWND lb, int index, bool twice) {
    RECT r{};
    SendMessageW(lb, LB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&r));
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    SendMessageW(lb, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(lb, WM_LBUTTONUP, 0, at);
    if (twice) {
        SendMessageW(lb, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
        SendMessageW(lb, WM_LBUTTONUP, 0, at);
    }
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
    clickat(GetDlgItem(win(d), id), index, true);
}

void clickentry(owl::TDialog* d, int id, int index) {
    clickat(GetDlgItem(win(d), id), index, false);
}

bool waitfor(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
            if (done())
                return true;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

std::vector<std::string> texts(owl::TDialog& d) {
    std::vector<std::string> v;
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

} // namespace probe
