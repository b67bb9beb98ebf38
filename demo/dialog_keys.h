// A user at a dialog's keyboard, on a thread of its own while another thread runs the dialog:
// keys go to whichever control has the focus, as a real keyboard's would. The demo and the
// tests both drive the delay dialog this way.
#pragma once
#include <windows.h>
#include <stdio.h>
#include <string>
#include <vector>

template <typename Pred> bool Until(Pred done, DWORD ms = 5000)
{
    DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > ms)
            return false;
        Sleep(2);
    }
    return true;
}

// This program's dialog with that caption: another program may have one up on the same desktop.
inline HWND OwnDialog(const char *caption)
{
    for (HWND w = nullptr; (w = FindWindowExA(nullptr, w, "#32770", caption)) != nullptr;) {
        DWORD process = 0;
        GetWindowThreadProcessId(w, &process);
        if (process == GetCurrentProcessId())
            return w;
    }
    return nullptr;
}

struct DialogKeys {
    DWORD uiThread = GetCurrentThreadId();  // the thread that runs the dialog
    HWND dialog = nullptr;

    HWND Focus() const
    {
        GUITHREADINFO info = {};
        info.cbSize = sizeof info;
        GetGUIThreadInfo(uiThread, &info);
        return info.hwndFocus;
    }
    bool FocusOn(int id) const
    {
        return Until([&] { return Focus() == GetDlgItem(dialog, id); });
    }
    // Where the keys would go, for a failure's message.
    std::string Where() const
    {
        GUITHREADINFO info = {};
        info.cbSize = sizeof info;
        GetGUIThreadInfo(uiThread, &info);
        char text[160];
        snprintf(text, sizeof text,
                 " (the focus is on control %d, the dialog is %sactive, %sthe foreground)",
                 info.hwndFocus ? GetDlgCtrlID(info.hwndFocus) : 0,
                 info.hwndActive == dialog ? "" : "not ",
                 GetForegroundWindow() == dialog ? "" : "not ");
        return text;
    }
    void Key(UINT vk) const
    {
        HWND to = Focus();
        PostMessageA(to, WM_KEYDOWN, vk, 1);
        PostMessageA(to, WM_KEYUP, vk, 0xC0000001);
    }
    void Type(const char *text) const
    {
        for (const char *c = text; *c; ++c)
            PostMessageA(Focus(), WM_CHAR, WPARAM((unsigned char)*c), 1);
    }
    // The rows of list box `id`, as it shows them.
    std::vector<std::string> ListRows(int id) const
    {
        HWND list = GetDlgItem(dialog, id);
        std::vector<std::string> rows;
        LRESULT n = SendMessageA(list, LB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < n; ++i) {
            char text[1024] = "";
            if (SendMessageA(list, LB_GETTEXTLEN, WPARAM(i), 0) < LRESULT(sizeof text))
                SendMessageA(list, LB_GETTEXT, WPARAM(i), LPARAM(text));
            rows.push_back(text);
        }
        return rows;
    }
};
