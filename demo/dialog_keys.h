// A user at a dialog's keyboard, on a thread of its own while another thread runs the dialog:
// keys go to whichever control has the focus, as a real keyboard's would. The demo and the
// tests both drive the delay dialog this way.
#pragma once
#include <windows.h>
#include <commctrl.h>
#include "../ui/delay_ids.h"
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

inline std::string ListCell(HWND list, int row, int column)
{
    char text[512] = "";
    LVITEMA item = {};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    SendMessageA(list, LVM_GETITEMTEXTA, WPARAM(row), LPARAM(&item));
    return text;
}

inline int ListSelected(HWND list)
{
    return int(SendMessageA(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
}

// Selects a row as a click would: the dialog hears of it at once.
inline void ListSelect(HWND list, int row)
{
    LVITEMA item = {};
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageA(list, LVM_SETITEMSTATE, WPARAM(row), LPARAM(&item));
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
    // A cell of list-view `id`, as it shows it.
    std::string Cell(int row, int column, int id = 1001) const
    {
        return ListCell(GetDlgItem(dialog, id), row, column);
    }
    int Selected(int id = 1001) const
    {
        return int(SendMessageA(GetDlgItem(dialog, id), LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
    }
    void Select(int row, int id = 1001) const { ListSelect(GetDlgItem(dialog, id), row); }
    bool Checked(int row, int id = 1001) const
    {
        return ((SendMessageA(GetDlgItem(dialog, id), LVM_GETITEMSTATE, WPARAM(row),
                              LVIS_STATEIMAGEMASK) & LVIS_STATEIMAGEMASK) >> 12) == 2;
    }
    // The timing dialog's rows in short, read from its columns: the output, its delay, whether
    // it is kept in step, and why not when its switch is on but it is not corrected:
    // "WAV recorder (out_b.dll)\t200 ms, in step (not corrected: 24-bit)".
    std::vector<std::string> ListRows(int id = 1001) const
    {
        HWND list = GetDlgItem(dialog, id);
        std::vector<std::string> rows;
        int n = int(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            std::string row = ListCell(list, i, COL_OUTPUT) + "\t" + ListCell(list, i, COL_DELAY) + " ms";
            if (Checked(i, id))
                row += ", in step";
            std::string state = ListCell(list, i, COL_STATE);
            if (state.rfind("not corrected", 0) == 0)
                row += " (" + state + ")";
            rows.push_back(row);
        }
        return rows;
    }
};
