// The delay dialog: the enabled outputs with their delays, set by ear while the music plays.
// A value is applied a moment after the user stops changing it, so typing "200" is heard once;
// OK stores what changed, Cancel puts back what the dialog found. Modal and owned by the
// player's window; it runs on the main thread, where commands, hotkeys and Quit may arrive
// while it is up, so it keeps entry indexes and the list's generation, never entries.
#include <stdlib.h>
#include <string.h>
#include "ui.h"
#include "delay_ids.h"
#include "../host/host.h"
#include "../settings/settings.h"

namespace {

const UINT_PTR APPLY_TIMER = 1;
const UINT_PTR REFRESH_TIMER = 2;
const UINT APPLY_AFTER_MS = 250;
const UINT REFRESH_EVERY_MS = 500;
const size_t NO_ENTRY = (size_t)-1;

HWND dialog;
bool busy;  // from the request until what it changed is stored or put back
unsigned generation;
struct Original {
    int delayMs;
    bool follow;
};
Original *originals;  // each entry's settings when the dialog opened
size_t entries;    // how many entries the dialog knows
size_t edited = NO_ENTRY;  // the entry whose value the edit box shows
bool settingText;  // the edit box is being filled in, not typed into
bool confirmed;
bool ended;        // OK, Cancel or Quit: a loop still running (a box, a plug-in's dialog) may
                   // deliver its timers, which must change nothing any more
WNDPROC editProc;

HWND Item(int id)
{
    return GetDlgItem(dialog, id);
}

size_t Known()
{
    size_t n = pluginList.count();
    return n < entries ? n : entries;
}

void CopyText(char *to, const char *from, size_t room)
{
    size_t n = from ? strlen(from) : 0;
    if (n >= room)
        n = room - 1;
    memcpy(to, from ? from : "", n);
    to[n] = '\0';
}

// What the user should know about entry i's delay, or an empty text. The primary's silence
// reaches it as fast as its buffer drains, so the player simply keeps less audio in it. Every
// other output holds what the player keeps in the primary, plus its delay, less the primary's.
void Warning(size_t i, char *text, size_t room)
{
    text[0] = '\0';
    LockState();
    const PluginEntry &e = pluginList.at(i);
    const PluginEntry *primary = pluginList.firstPrimary();
    int kept = primary && primary->bufferMs > 0 ? primary->bufferMs : openParams.bufferMs;
    int primaryDelay = primary ? primary->delayMs : 0;
    int need = kept + e.delayMs - primaryDelay;
    bool other = primary && primary != &e && kept > 0;
    int buffer = e.bufferMs;
    UnlockState();
    char line[160];
    if (other && buffer > 0 && e.delayMs > 0 && need > buffer) {
        wsprintfA(line, "its buffer holds %d ms, this delay needs %d ms: audio would be lost.",
                  buffer, need);
    } else if (other && need < 0) {
        wsprintfA(line, "the primary is delayed %d ms more, beyond the player's %d ms of "
                        "buffer: this output would run dry.", primaryDelay - e.delayMs, kept);
    } else {
        return;
    }
    char name[200];
    CopyText(name, e.module && e.module->description ? e.module->description : e.fileName,
             sizeof name);
    size_t n = strlen(name);
    if (n + 2 + strlen(line) + 1 > room)
        return;
    memcpy(text, name, n);
    memcpy(text + n, ": ", 2);
    memcpy(text + n + 2, line, strlen(line) + 1);
}

// A delayed output whose buffer was never measured: it is, when a stream opens with delays.
bool UnmeasuredDelay()
{
    bool unknown = false;
    LockState();
    for (size_t i = 0; i < Known(); ++i) {
        const PluginEntry &e = pluginList.at(i);
        unknown = unknown || (e.module && e.enabled && e.delayMs > 0 && e.bufferMs <= 0);
    }
    UnlockState();
    return unknown;
}

// Whether an output with the switch on is kept in step now, and if not, why: its format, its
// being the primary, or a stream it joined after the start.
void FollowText(const PluginEntry &e, char *text)
{
    text[0] = '\0';
    if (!e.follow)
        return;
    LockState();
    const bool open = e.openState == ENTRY_OPEN && e.openStream == streamSerial && outputOpen;
    const int bits = e.bits, channels = e.channels;
    const bool primary = e.primary, following = __atomic_load_n(&e.following, __ATOMIC_RELAXED);
    UnlockState();
    if (!open || following)
        wsprintfA(text, ", in step");
    else if (primary)
        wsprintfA(text, ", in step: is the primary");
    else if (bits != 16)
        wsprintfA(text, ", in step: not for %d-bit", bits);
    else if (channels < 1 || channels > 2)
        wsprintfA(text, ", in step: not for %d channels", channels);
    else
        wsprintfA(text, ", in step from the next track");
}

void RowText(size_t i, char *text, size_t room)
{
    const PluginEntry &e = pluginList.at(i);
    char name[200], warning[512], follow[48], tail[96];
    CopyText(name, e.module && e.module->description ? e.module->description : e.fileName,
             sizeof name);
    Warning(i, warning, sizeof warning);
    FollowText(e, follow);
    wsprintfA(tail, "\t%d ms%s%s", e.delayMs, follow, warning[0] ? "  (!)" : "");
    CopyText(text, name, room - strlen(tail));
    strcat(text, tail);
}

// The list shows the enabled outputs; it is rebuilt only when something in it changed, so
// the selection and the user's place stay put.
void FillList()
{
    HWND list = Item(IDC_DELAY_LIST);
    LRESULT sel = SendMessageA(list, LB_GETCURSEL, 0, 0);
    size_t selected = sel == LB_ERR ? edited : size_t(SendMessageA(list, LB_GETITEMDATA, sel, 0));
    size_t rows = 0;
    bool same = true;
    char text[320], shown[320];
    for (size_t i = 0; i < Known(); ++i) {
        const PluginEntry &e = pluginList.at(i);
        if (!e.module || !e.enabled)
            continue;
        RowText(i, text, sizeof text);
        LRESULT length = SendMessageA(list, LB_GETTEXTLEN, rows, 0);
        if (length == LB_ERR || length >= LRESULT(sizeof shown) ||
            size_t(SendMessageA(list, LB_GETITEMDATA, rows, 0)) != i) {
            same = false;
        } else {
            SendMessageA(list, LB_GETTEXT, rows, reinterpret_cast<LPARAM>(shown));
            same = same && strcmp(text, shown) == 0;
        }
        ++rows;
    }
    same = same && SendMessageA(list, LB_GETCOUNT, 0, 0) == LRESULT(rows);

    char warnings[1024] = "";
    size_t used = 0;
    for (size_t i = 0; i < Known(); ++i) {
        const PluginEntry &e = pluginList.at(i);
        if (!e.module || !e.enabled)
            continue;
        char line[512];
        Warning(i, line, sizeof line);
        size_t n = strlen(line);
        if (n && used + n + 3 < sizeof warnings) {
            if (used)
                memcpy(warnings + used, "\r\n", 2), used += 2;
            memcpy(warnings + used, line, n + 1);
            used += n;
        }
    }
    if (!rows)
        CopyText(warnings, "No output is enabled.", sizeof warnings);
    else if (!warnings[0] && UnmeasuredDelay())
        CopyText(warnings, "Whether each buffer can hold its delay is known once a track starts "
                           "with delays set.", sizeof warnings);
    char current[1024] = "";
    GetWindowTextA(Item(IDC_DELAY_WARNING), current, sizeof current);
    if (strcmp(current, warnings) != 0)
        SetWindowTextA(Item(IDC_DELAY_WARNING), warnings);
    if (same)
        return;

    SendMessageA(list, WM_SETREDRAW, FALSE, 0);
    SendMessageA(list, LB_RESETCONTENT, 0, 0);
    LRESULT keep = -1;
    for (size_t i = 0; i < Known(); ++i) {
        const PluginEntry &e = pluginList.at(i);
        if (!e.module || !e.enabled)
            continue;
        RowText(i, text, sizeof text);
        LRESULT row = SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
        SendMessageA(list, LB_SETITEMDATA, row, LPARAM(i));
        if (i == selected || keep < 0)
            keep = row;
    }
    SendMessageA(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
    SendMessageA(list, LB_SETCURSEL, WPARAM(keep), 0);
}

// Shows the selected output's delay in the edit box.
void LoadSelected()
{
    HWND list = Item(IDC_DELAY_LIST);
    LRESULT sel = SendMessageA(list, LB_GETCURSEL, 0, 0);
    edited = sel == LB_ERR ? NO_ENTRY : size_t(SendMessageA(list, LB_GETITEMDATA, sel, 0));
    bool any = edited != NO_ENTRY && edited < Known();
    settingText = true;
    if (any)
        SetDlgItemInt(dialog, IDC_DELAY_EDIT, UINT(pluginList.at(edited).delayMs), FALSE);
    else
        SetDlgItemTextA(dialog, IDC_DELAY_EDIT, "");
    settingText = false;
    EnableWindow(Item(IDC_DELAY_EDIT), any);
    CheckDlgButton(dialog, IDC_DELAY_FOLLOW,
                   any && pluginList.at(edited).follow ? BST_CHECKED : BST_UNCHECKED);
    EnableWindow(Item(IDC_DELAY_FOLLOW), any);
}

// The switch of the output the edit box shows, as the check box now says.
void ApplyFollow()
{
    if (edited == NO_ENTRY || edited >= Known())
        return;
    bool on = IsDlgButtonChecked(dialog, IDC_DELAY_FOLLOW) == BST_CHECKED;
    if (pluginList.at(edited).follow != on && !SetEntryFollow(generation, edited, on))
        CheckDlgButton(dialog, IDC_DELAY_FOLLOW, BST_UNCHECKED);  // no memory for it
    FillList();
}

int TypedValue()
{
    char text[32] = "";
    GetDlgItemTextA(dialog, IDC_DELAY_EDIT, text, sizeof text);
    long long value = 0;
    for (const char *c = text; *c >= '0' && *c <= '9'; ++c)
        if (value <= MAX_DELAY_MS)
            value = value * 10 + (*c - '0');
    return ClampDelay(value);
}

// Applies what the edit box says to the output it belongs to, now.
void ApplyTyped()
{
    KillTimer(dialog, APPLY_TIMER);
    if (edited == NO_ENTRY || edited >= Known())
        return;
    int value = TypedValue();
    char text[32] = "";
    GetDlgItemTextA(dialog, IDC_DELAY_EDIT, text, sizeof text);
    if (text[0] && (UINT)value != GetDlgItemInt(dialog, IDC_DELAY_EDIT, nullptr, FALSE)) {
        settingText = true;  // out of range: show what it was read as
        SetDlgItemInt(dialog, IDC_DELAY_EDIT, UINT(value), FALSE);
        settingText = false;
    }
    if (pluginList.at(edited).delayMs != value)
        SetEntryDelay(generation, edited, value);
    FillList();
}

LRESULT CALLBACK EditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_KEYDOWN) {
        int step = wParam == VK_UP ? 10 : wParam == VK_DOWN ? -10 : wParam == VK_PRIOR ? 100
                 : wParam == VK_NEXT ? -100 : 0;
        if (step) {
            int value = ClampDelay((long long)TypedValue() + step);
            SetDlgItemInt(dialog, IDC_DELAY_EDIT, UINT(value), FALSE);  // applied by EN_CHANGE
            SendMessageA(edit, EM_SETSEL, 0, -1);
            return 0;
        }
    }
    return CallWindowProcA(editProc, edit, message, wParam, lParam);
}

INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG: {
        dialog = window;
        HWND edit = Item(IDC_DELAY_EDIT);
        SendMessageA(edit, EM_LIMITTEXT, 4, 0);
        editProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(EditProc)));
        int stop = 170;
        SendMessageA(Item(IDC_DELAY_LIST), LB_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(&stop));
        FillList();
        SendMessageA(Item(IDC_DELAY_LIST), LB_SETCURSEL, 0, 0);
        LoadSelected();
        SetTimer(window, REFRESH_TIMER, REFRESH_EVERY_MS, nullptr);
        return TRUE;
    }
    case WM_TIMER:
        if (ended) {
            KillTimer(window, wParam);
        } else if (wParam == APPLY_TIMER) {
            ApplyTyped();
        } else if (wParam == REFRESH_TIMER) {
            FillList();
            if (SendMessageA(Item(IDC_DELAY_LIST), LB_GETCURSEL, 0, 0) == LB_ERR ||
                edited == NO_ENTRY)
                LoadSelected();
        }
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_DELAY_LIST:
            if (HIWORD(wParam) == LBN_SELCHANGE && !ended) {
                ApplyTyped();  // the output being left keeps what was typed for it
                LoadSelected();
            }
            return TRUE;
        case IDC_DELAY_FOLLOW:
            if (HIWORD(wParam) == BN_CLICKED && !ended)
                ApplyFollow();
            return TRUE;
        case IDC_DELAY_EDIT:
            if (HIWORD(wParam) == EN_CHANGE && !settingText && !ended)
                SetTimer(window, APPLY_TIMER, APPLY_AFTER_MS, nullptr);
            return TRUE;
        case IDOK:
            if (!ended)
                ApplyTyped();
            confirmed = !ended;
            ended = true;
            EndDialog(window, IDOK);
            return TRUE;
        case IDCANCEL:
            ended = true;
            KillTimer(window, APPLY_TIMER);
            EndDialog(window, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        KillTimer(window, APPLY_TIMER);
        KillTimer(window, REFRESH_TIMER);
        if (editProc)
            SetWindowLongPtrA(Item(IDC_DELAY_EDIT), GWLP_WNDPROC,
                              reinterpret_cast<LONG_PTR>(editProc));
        editProc = nullptr;
        return FALSE;
    }
    return FALSE;
}

}  // namespace

void ShowDelayDialog()
{
    // Asked again while it is up (a hotkey, a second menu), or while what it changed is being
    // put back: putting a value back waits for the audio walk and answers messages meanwhile.
    if (busy) {
        if (dialog)
            SetForegroundWindow(dialog);
        return;
    }
    const unsigned list = ListGeneration();
    const size_t known = pluginList.count();
    Original *saved = static_cast<Original *>(malloc((known ? known : 1) * sizeof(Original)));
    if (!saved)
        return;
    busy = true;
    for (size_t i = 0; i < known; ++i)
        saved[i] = Original{pluginList.at(i).delayMs, pluginList.at(i).follow};
    generation = list;
    originals = saved;
    entries = known;
    confirmed = false;
    ended = false;
    edited = NO_ENTRY;
    DialogBoxParamA(ownModule.hDllInstance, MAKEINTRESOURCEA(IDD_DELAYS), ownModule.hMainWindow,
                    DialogProc, 0);
    dialog = nullptr;
    // Quit while it was up: the list and the settings are gone, nothing is stored or put back.
    // One inside a value being put back ends the walk: the list is empty then.
    for (size_t i = 0; ListGeneration() == list && i < known && i < pluginList.count(); ++i) {
        const PluginEntry &e = pluginList.at(i);
        if (e.follow != saved[i].follow) {
            if (confirmed)
                WritePluginFollow(e.fileName, e.follow);
            else
                SetEntryFollow(list, i, saved[i].follow);
        }
        if (ListGeneration() != list || e.delayMs == saved[i].delayMs)
            continue;
        if (confirmed)
            WritePluginDelay(e.fileName, e.delayMs);
        else
            SetEntryDelay(list, i, saved[i].delayMs);
    }
    free(saved);
    originals = nullptr;
    entries = 0;
    busy = false;
}

void CloseDelayDialog()
{
    if (dialog) {
        ended = true;
        EndDialog(dialog, IDCANCEL);
    }
}
