// The timing dialog as a test drives it: opened from the player's menu command, and driven from a
// thread of its own while the main thread runs it, as a user's keyboard would.
#pragma once
#include <functional>
#include <string>
#include <vector>
#include "../../demo/dialog_keys.h"
#include "harness.h"

const char DIALOG_CAPTION[] = "Orvelle: Output Timing";
const WPARAM ID_DELAYS = 1743;
const int LIST = 1001, EDIT = 1002, WARNING = 1003;
// The longest a wait for something the dialog does may take: far above any normal time, since a
// busy machine (or an emulated one) is slow; each wait ends as soon as the thing happens.
const DWORD EVENT_MS = 20000;

// Keys go to whichever control has the focus.
struct DialogDriver : DialogKeys {
    bool Wait(DWORD ms = EVENT_MS)
    {
        // Shown: its controls are filled in and its message loop runs.
        return Until([&] {
            dialog = OwnDialog(DIALOG_CAPTION);
            return dialog && IsWindowVisible(dialog);
        }, ms);
    }
    bool Gone(DWORD ms = EVENT_MS) const
    {
        return Until([&] { return !IsWindow(dialog); }, ms);
    }
    std::string Text(int id) const
    {
        char text[2048] = "";
        SendMessageA(GetDlgItem(dialog, id), WM_GETTEXT, sizeof text, LPARAM(text));
        return text;
    }
    std::vector<std::string> Rows() const { return ListRows(LIST); }
};

// Opens the dialog and runs `drive` on another thread while this thread runs the dialog;
// returns when both are done.
void WithDialog(Session &s, const std::function<void(DialogDriver &)> &drive);
