// The timing dialog: the enabled outputs in a list with their delays, keep-in-step switches and
// live figures, set by ear while the music plays. A value is applied a moment after the user
// stops changing it, so typing "200" is heard once; OK stores what changed, Cancel puts back
// what the dialog found. Modal and owned by the player's window; it runs on the main thread,
// where commands, hotkeys and Quit may arrive while it is up, so it keeps entry indexes and the
// list's generation, never entries. It calls no plug-in: the figures it shows are gathered on
// the thread that writes (figures.cpp).
#include <stdlib.h>
#include <string.h>
#include "ui.h"
#include <commctrl.h>
#include "delay_ids.h"
#include "../host/host.h"
#include "../settings/settings.h"

namespace {

const UINT_PTR APPLY_TIMER = 1;
const UINT_PTR REFRESH_TIMER = 2;
const UINT_PTR LATE_TIMER = 3;
const UINT_PTR LEVEL_TIMER = 4;
const UINT APPLY_AFTER_MS = 250;
const UINT REFRESH_EVERY_MS = 500;
const DWORD FRESH_MS = 1500;  // figures older than this are not shown
const size_t NO_ENTRY = (size_t)-1;
const char HINT[] = "Up and Down change a value by 10 ms, Page Up and Page Down by 100, "
                    "Ctrl+Up and Ctrl+Down by 1. From 0 to 2000 ms.";

HWND dialog;
bool busy;  // from the request until what it changed is stored or put back
unsigned generation;
struct Original {
    int delayMs;
    bool follow;
    int level, channels;
};
Original *originals;  // each entry's settings when the dialog opened
size_t entries;    // how many entries the dialog knows
size_t edited = NO_ENTRY;  // the entry whose values the edit boxes show
bool settingText;  // an edit box is being filled in, not typed into
bool filling;      // the list is being filled in: its changes are not the user's
bool confirmed;
bool ended;        // OK, Cancel or Quit: a loop still running (a box, a plug-in's dialog) may
                   // deliver its timers, which must change nothing any more
bool typedPending, latePending, levelPending;  // typed and not yet applied
WNDPROC editProc, lateProc, levelProc;
const char *const CHANNEL_TEXTS[CHANNEL_CHOICES] = {"as is", "left only", "right only", "mono",
                                                    "swapped"};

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

bool Listed(size_t i)
{
    const PluginEntry &e = pluginList.at(i);
    return e.module && e.enabled;
}

const char *Description(const PluginEntry &e)
{
    return e.module && e.module->description && e.module->description[0] ? e.module->description
                                                                         : nullptr;
}

// Whether another listed output has the same description.
bool Alike(const PluginEntry &e)
{
    const char *d = Description(e);
    for (size_t i = 0; d && i < pluginList.count(); ++i) {
        const PluginEntry &o = pluginList.at(i);
        if (&o != &e && o.module && o.enabled && Description(o) && strcmp(Description(o), d) == 0)
            return true;
    }
    return false;
}

// The description, and the file when another output's description is the same (or always,
// for a warning): two copies of one plug-in driving two cards look alike otherwise.
void NameOf(const PluginEntry &e, char *text, size_t room, bool withFile = false)
{
    const char *d = Description(e);
    if (d && !withFile && !Alike(e)) {
        CopyText(text, d, room);
        return;
    }
    if (!d || lstrcmpiA(d, e.fileName) == 0) {
        CopyText(text, e.fileName, room);
        return;
    }
    size_t file = strlen(e.fileName) + 4;
    CopyText(text, d, room > file ? room - file : 1);
    size_t n = strlen(text);
    if (n + file <= room)
        wsprintfA(text + n, " (%s)", e.fileName);
}

bool Fresh(LONG at)
{
    return at && GetTickCount() - DWORD(at) < FRESH_MS;
}

// What an entry does now, as the dialog tells it.
struct Now {
    bool open, failed, primary, following, locked, dry;
    bool notRealTime, primaryNotRealTime;  // its clock, or the primary's, says all it got has played
    bool loose;                            // cut loose: it takes no audio
    long lostMs;                           // what it never got
    int backlogMs;                         // what may wait for it beyond its own buffer
    int bits, channels;
    bool follow;
    int delayMs, bufferMs;  // its buffer, measured at its Open or live; 0 unknown
    int level, channelChoice;
    OutputFigures figures;
};

Now StateOf(size_t i)
{
    Now n = {};
    LockState();
    const PluginEntry &e = pluginList.at(i);
    const bool forStream = e.openState == ENTRY_OPEN && e.openStream == streamSerial && outputOpen;
    n.open = forStream && e.openResult >= 0;
    n.failed = forStream && e.openResult < 0;
    n.primary = e.primary;
    Follower *f = __atomic_load_n(&e.following, __ATOMIC_RELAXED);
    n.following = n.open && f;
    n.bits = e.bits;
    n.channels = e.channels;
    n.follow = e.follow;
    n.delayMs = e.delayMs;
    n.level = int(e.shape.level);
    n.channelChoice = int(e.shape.channels);
    n.figures = ReadFigures(e);
    n.bufferMs = Fresh(n.figures.heldAt) && n.figures.bufferMs > 0 ? n.figures.bufferMs : e.bufferMs;
    n.locked = n.following && Fresh(n.figures.followAt);
    n.notRealTime = ClockNotRealTime(e.pace);
    n.loose = n.open && __atomic_load_n(&e.backlog.loose, __ATOMIC_ACQUIRE);
    n.lostMs = __atomic_load_n(&e.backlog.lostMs, __ATOMIC_ACQUIRE);
    n.backlogMs = BacklogHoldsMs(e);
    // Nothing left to play while the primary still has plenty: it ran dry. Not one whose clock
    // says everything has played the moment it gets it.
    const PluginEntry *p = pluginList.firstPrimary();
    OutputFigures pf = p ? ReadFigures(*p) : OutputFigures{};
    n.primaryNotRealTime = p && p != &e && ClockNotRealTime(p->pace);
    n.dry = n.open && !n.primary && p && Fresh(n.figures.heldAt) && Fresh(pf.heldAt) &&
            n.figures.heldMs <= 0 && pf.heldMs > 100 && !n.notRealTime && !n.loose;
    UnlockState();
    return n;
}

// A fixed-point figure: value / 10^decimals, with its sign.
void Fixed(char *text, long value, int decimals, bool sign)
{
    long scale = 1;
    for (int d = 0; d < decimals; ++d)
        scale *= 10;
    const char *s = value < 0 ? "-" : sign && value > 0 ? "+" : "";
    unsigned long a = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    if (decimals == 2)
        wsprintfA(text, "%s%lu.%02lu", s, a / scale, a % scale);
    else if (decimals == 1)
        wsprintfA(text, "%s%lu.%lu", s, a / scale, a % scale);
    else
        wsprintfA(text, "%s%lu", s, a);
}

// What the user should know about entry i's delay, and what to do about it, or an empty text.
// The primary's silence reaches it as fast as its buffer drains, so the player simply keeps less
// audio in it. Every other output holds what the player keeps in the primary, plus its delay,
// less the primary's.
void Warning(size_t i, char *text, size_t room)
{
    text[0] = '\0';
    const Now n = StateOf(i);
    char name[200];
    LockState();
    const PluginEntry *primary = pluginList.firstPrimary();
    const size_t p = primary && primary != &pluginList.at(i) ? primary->index : NO_ENTRY;
    NameOf(pluginList.at(i), name, sizeof name, true);
    UnlockState();
    int kept = 0, primaryDelay = 0;
    if (p != NO_ENTRY) {
        const Now pn = StateOf(p);
        kept = pn.bufferMs > 0 ? pn.bufferMs : openParams.bufferMs;
        primaryDelay = pn.delayMs;
    }
    const bool other = p != NO_ENTRY && kept > 0;
    const int need = kept + n.delayMs - primaryDelay;
    char line[400];
    char lost[32];
    Fixed(lost, (n.lostMs + 99) / 100, 1, false);
    // What its own buffer cannot hold waits for it in its backlog: only past both is audio lost.
    if (n.loose) {
        wsprintfA(line, "%s is not taking audio: %s s lost so far. It is heard again as soon as it "
                        "takes audio; check its device or connection, or disable it.",
                  name, lost);
    } else if (other && n.bufferMs > 0 && n.delayMs > 0 && need > n.bufferMs + n.backlogMs) {
        wsprintfA(line, "%s: its buffer holds %d ms, but this delay needs %d ms, so audio would be "
                        "lost. Delay it less and the other outputs more, or make it the primary.",
                  name, n.bufferMs + n.backlogMs, need);
    } else if (other && need < 0) {
        wsprintfA(line, "%s would run dry: the primary is delayed %d ms more than it, beyond the "
                        "player's %d ms of buffer. Raise the player's buffer, delay the primary "
                        "less and this output more, or make another output the primary.",
                  name, primaryDelay - n.delayMs, kept);
    } else if (n.dry) {
        wsprintfA(line, "%s is running dry: it has nothing left to play while the primary still "
                        "holds some. Delay the primary less, or make another output the primary.",
                  name);
    } else {
        return;
    }
    CopyText(text, line, room);
}

// A delayed output whose buffer was never measured: it is while playing with the dialog up, and
// when a stream opens with delays.
bool UnmeasuredDelay()
{
    bool unknown = false;
    for (size_t i = 0; i < Known(); ++i)
        if (Listed(i)) {
            const Now n = StateOf(i);
            unknown = unknown || (n.delayMs > 0 && n.bufferMs <= 0);
        }
    return unknown;
}

void StateText(const Now &n, char *text)
{
    char lost[32];
    if (n.failed) {
        lstrcpyA(text, "could not open");
    } else if (!n.open) {
        lstrcpyA(text, "not open");
    } else if (n.loose) {
        Fixed(lost, (n.lostMs + 99) / 100, 1, false);
        wsprintfA(text, "not taking audio: %s s lost", lost);
    } else if (n.dry)
        lstrcpyA(text, "running dry");
    else if (n.following)
        lstrcpyA(text, n.locked ? "in step" : "locking");
    else if (!n.follow)
        lstrcpyA(text, "playing");
    else if (n.primary)
        lstrcpyA(text, "not corrected: it is the primary");
    else if (n.notRealTime)
        lstrcpyA(text, "not corrected: clock not real time");
    else if (n.primaryNotRealTime)
        lstrcpyA(text, "not corrected: primary not real time");
    else if (n.bits != 16)
        wsprintfA(text, "not corrected: %d-bit", n.bits);
    else if (n.channels < 1 || n.channels > 2)
        wsprintfA(text, "not corrected: %d channels", n.channels);
    else
        lstrcpyA(text, "not corrected until the next track");
}

void Cells(size_t i, char cells[COLUMNS][200])
{
    const Now n = StateOf(i);
    for (int c = 0; c < COLUMNS; ++c)
        cells[c][0] = '\0';
    LockState();
    NameOf(pluginList.at(i), cells[COL_OUTPUT], sizeof cells[COL_OUTPUT]);
    UnlockState();
    if (n.primary)
        lstrcpyA(cells[COL_PRIMARY], "yes");
    wsprintfA(cells[COL_DELAY], "%d", n.delayMs);
    wsprintfA(cells[COL_LEVEL], "%d", n.level);
    const int choice = n.channelChoice >= 0 && n.channelChoice < CHANNEL_CHOICES ? n.channelChoice : 0;
    lstrcpyA(cells[COL_CHANNELS], CHANNEL_TEXTS[choice]);
    // A choice made for a stream it cannot map: it plays as it is, and says why.
    if (choice != CHANNELS_STEREO && n.open && !ChannelsMappable(n.channels, n.bits)) {
        if (n.channels != 2)
            wsprintfA(cells[COL_CHANNELS] + lstrlenA(cells[COL_CHANNELS]), " (not for %d channel%s)",
                      n.channels, n.channels == 1 ? "" : "s");
        else
            wsprintfA(cells[COL_CHANNELS] + lstrlenA(cells[COL_CHANNELS]), " (not for %d-bit)", n.bits);
    }
    if (n.open && Fresh(n.figures.heldAt))
        wsprintfA(cells[COL_BUFFER], "%ld", long(n.figures.heldMs > 0 ? n.figures.heldMs : 0));
    if (n.lostMs > 0)
        Fixed(cells[COL_LOST], (n.lostMs + 99) / 100, 1, false);
    if (n.locked)
        Fixed(cells[COL_DRIFT], n.figures.driftTenthsPpm, 1, true);
    // Kept in step, the loop's own figure; otherwise the clocks' reading, smoothed.
    if (n.open && !n.primary && (n.locked || (!n.following && Fresh(n.figures.offsetAt))))
        Fixed(cells[COL_OFFSET], n.figures.offsetUs / 10, 2, true);
    StateText(n, cells[COL_STATE]);
}

HWND List()
{
    return Item(IDC_DELAY_LIST);
}

int Rows()
{
    return int(SendMessageA(List(), LVM_GETITEMCOUNT, 0, 0));
}

size_t EntryOfRow(int row)
{
    LVITEMA item = {};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    if (row < 0 || !SendMessageA(List(), LVM_GETITEMA, 0, LPARAM(&item)))
        return NO_ENTRY;
    return size_t(item.lParam);
}

int SelectedRow()
{
    return int(SendMessageA(List(), LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
}

void SelectRow(int row)
{
    LVITEMA item = {};
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageA(List(), LVM_SETITEMSTATE, WPARAM(row), LPARAM(&item));
    SendMessageA(List(), LVM_ENSUREVISIBLE, WPARAM(row), FALSE);
}

bool RowChecked(int row)
{
    LRESULT state = SendMessageA(List(), LVM_GETITEMSTATE, WPARAM(row), LVIS_STATEIMAGEMASK);
    return ((state & LVIS_STATEIMAGEMASK) >> 12) == 2;
}

void CheckRow(int row, bool on)
{
    LVITEMA item = {};
    item.stateMask = LVIS_STATEIMAGEMASK;
    item.state = INDEXTOSTATEIMAGEMASK(on ? 2 : 1);
    SendMessageA(List(), LVM_SETITEMSTATE, WPARAM(row), LPARAM(&item));
}

void LoadSelected();

// Sets a cell's text if it changed; says whether it did.
bool SetCell(int row, int column, const char *text)
{
    char shown[200] = "";
    LVITEMA item = {};
    item.iSubItem = column;
    item.pszText = shown;
    item.cchTextMax = sizeof shown;
    SendMessageA(List(), LVM_GETITEMTEXTA, WPARAM(row), LPARAM(&item));
    if (strcmp(shown, text) == 0)
        return false;
    item.pszText = const_cast<char *>(text);
    SendMessageA(List(), LVM_SETITEMTEXTA, WPARAM(row), LPARAM(&item));
    return true;
}

// Every column as wide as its widest text or its heading, so nothing is clipped.
void SizeColumns()
{
    for (int c = 0; c < COLUMNS; ++c)
        SendMessageA(List(), LVM_SETCOLUMNWIDTH, WPARAM(c), LVSCW_AUTOSIZE);
    for (int c = 0; c < COLUMNS; ++c) {
        // The heading may be the wider: measured as the list measures its texts, plus margins.
        char heading[64] = "";
        LVCOLUMNA column = {};
        column.mask = LVCF_TEXT;
        column.pszText = heading;
        column.cchTextMax = sizeof heading;
        SendMessageA(List(), LVM_GETCOLUMNA, WPARAM(c), LPARAM(&column));
        int need = int(SendMessageA(List(), LVM_GETSTRINGWIDTHA, 0, LPARAM(heading))) + 16;
        if (SendMessageA(List(), LVM_GETCOLUMNWIDTH, WPARAM(c), 0) < need)
            SendMessageA(List(), LVM_SETCOLUMNWIDTH, WPARAM(c), need);
    }
}

// The list shows the enabled outputs; rows are rebuilt only when which outputs are listed
// changed, and cells set only when their text did, so the selection and the user's place stay.
void FillList()
{
    filling = true;
    HWND list = List();
    size_t selected = EntryOfRow(SelectedRow());
    if (selected == NO_ENTRY)
        selected = edited;
    int rows = 0;
    bool same = true;
    for (size_t i = 0; i < Known(); ++i) {
        if (!Listed(i))
            continue;
        same = same && rows < Rows() && EntryOfRow(rows) == i;
        ++rows;
    }
    same = same && rows == Rows();
    bool changed = false;
    if (!same) {
        SendMessageA(list, WM_SETREDRAW, FALSE, 0);
        SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
        int row = 0, keep = -1;
        for (size_t i = 0; i < Known(); ++i) {
            if (!Listed(i))
                continue;
            LVITEMA item = {};
            item.mask = LVIF_TEXT | LVIF_PARAM;
            item.iItem = row;
            item.pszText = const_cast<char *>("");
            item.lParam = LPARAM(i);
            SendMessageA(list, LVM_INSERTITEMA, 0, LPARAM(&item));
            if (i == selected || keep < 0)
                keep = row;
            ++row;
        }
        SendMessageA(list, WM_SETREDRAW, TRUE, 0);
        if (keep >= 0)
            SelectRow(keep);
        changed = true;
    }
    for (int row = 0; row < Rows(); ++row) {
        const size_t i = EntryOfRow(row);
        if (i >= Known())
            continue;
        char cells[COLUMNS][200];
        Cells(i, cells);
        for (int c = 1; c < COLUMNS; ++c)
            changed = SetCell(row, c, cells[c]) || changed;
        const bool on = pluginList.at(i).follow;
        if (RowChecked(row) != on)
            CheckRow(row, on);
    }
    if (changed)
        SizeColumns();
    // Rebuilt with another output selected (the one edited was disabled meanwhile): the boxes
    // show the selected one's values, and what was typed for the other is dropped.
    if (!same && EntryOfRow(SelectedRow()) != edited) {
        KillTimer(dialog, APPLY_TIMER);
        KillTimer(dialog, LATE_TIMER);
        typedPending = latePending = false;
        filling = false;
        LoadSelected();
        filling = true;
    }

    char warnings[2048] = "";
    size_t used = 0;
    for (size_t i = 0; i < Known(); ++i) {
        if (!Listed(i))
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
        CopyText(warnings, "Whether each buffer can hold its delay is known once the music plays.",
                 sizeof warnings);
    char current[2048] = "";
    GetWindowTextA(Item(IDC_DELAY_WARNING), current, sizeof current);
    if (strcmp(current, warnings) != 0)
        SetWindowTextA(Item(IDC_DELAY_WARNING), warnings);
    filling = false;
}

// How late each listed output is heard with no delays, as far as the delays tell: the most
// delayed one is heard latest, by nothing.
int MostDelay()
{
    int most = 0;
    for (size_t i = 0; i < Known(); ++i)
        if (Listed(i) && pluginList.at(i).delayMs > most)
            most = pluginList.at(i).delayMs;
    return most;
}

void ShowValue(int id, int value)
{
    settingText = true;
    SetDlgItemInt(dialog, id, UINT(value), FALSE);
    settingText = false;
}

// Shows the selected output's values in the edit boxes.
void LoadSelected()
{
    edited = EntryOfRow(SelectedRow());
    bool any = edited != NO_ENTRY && edited < Known();
    if (any) {
        ShowValue(IDC_DELAY_EDIT, pluginList.at(edited).delayMs);
        ShowValue(IDC_LATE_EDIT, MostDelay() - pluginList.at(edited).delayMs);
        ShowValue(IDC_LEVEL_EDIT, int(pluginList.at(edited).shape.level));
    } else {
        settingText = true;
        SetDlgItemTextA(dialog, IDC_DELAY_EDIT, "");
        SetDlgItemTextA(dialog, IDC_LATE_EDIT, "");
        SetDlgItemTextA(dialog, IDC_LEVEL_EDIT, "");
        settingText = false;
    }
    SendMessageA(Item(IDC_CHANNELS), CB_SETCURSEL,
                 any ? WPARAM(pluginList.at(edited).shape.channels) : WPARAM(-1), 0);
    EnableWindow(Item(IDC_DELAY_EDIT), any);
    EnableWindow(Item(IDC_LATE_EDIT), any);
    EnableWindow(Item(IDC_LEVEL_EDIT), any);
    EnableWindow(Item(IDC_CHANNELS), any);
    CheckDlgButton(dialog, IDC_DELAY_FOLLOW,
                   any && pluginList.at(edited).follow ? BST_CHECKED : BST_UNCHECKED);
    EnableWindow(Item(IDC_DELAY_FOLLOW), any);
}

// Entry i's switch, as the user set it in the list or with the check box.
void ApplyFollow(size_t i, bool on)
{
    if (i >= Known())
        return;
    if (pluginList.at(i).follow != on)
        SetEntryFollow(generation, i, on);  // stays off when there is no memory for it
    // Switching off may carry out work handed over meanwhile, and a Quit may come in it.
    if (ListGeneration() != generation || i >= Known())
        return;
    if (i == edited)
        CheckDlgButton(dialog, IDC_DELAY_FOLLOW,
                       pluginList.at(i).follow ? BST_CHECKED : BST_UNCHECKED);
    FillList();
}

// The most a box takes: a level is a percentage, the others are milliseconds.
int MostFor(int id)
{
    return id == IDC_LEVEL_EDIT ? 100 : MAX_DELAY_MS;
}

// The value an edit box holds, or -1 when it is empty or out of range.
int TypedValue(int id)
{
    char text[32] = "";
    GetDlgItemTextA(dialog, id, text, sizeof text);
    if (!text[0])
        return -1;
    long long value = 0;
    for (const char *c = text; *c >= '0' && *c <= '9'; ++c)
        if (value <= MostFor(id))
            value = value * 10 + (*c - '0');
    return value <= MostFor(id) ? int(value) : -1;
}

// A value out of range is said, and left as typed; nothing is applied until it is in range.
bool SayRange(int id)
{
    char text[32] = "", said[160];
    GetDlgItemTextA(dialog, id, text, sizeof text);
    bool bad = text[0] && TypedValue(id) < 0;
    if (bad && id == IDC_LEVEL_EDIT)
        wsprintfA(said, "%s %% is out of range: a level is from 0 to 100 %%. Nothing was changed.",
                  text);
    else if (bad)
        wsprintfA(said, "%s ms is out of range: a value is from 0 to %d ms. Nothing was changed.",
                  text, MAX_DELAY_MS);
    else
        lstrcpyA(said, HINT);
    char shown[200] = "";
    GetDlgItemTextA(dialog, IDC_DELAY_HINT, shown, sizeof shown);
    if (strcmp(shown, said) != 0)
        SetDlgItemTextA(dialog, IDC_DELAY_HINT, said);
    return !bad;
}

// What box `id` holds, typed since its timer was set, for the output the boxes show; -1 when
// nothing was typed, no output is shown, or the value is out of range (which is said).
int TakeTyped(UINT_PTR timer, bool &pending, int id)
{
    KillTimer(dialog, timer);
    if (!pending)
        return -1;  // it only shows what is in force
    pending = false;
    if (edited == NO_ENTRY || edited >= Known() || !SayRange(id))
        return -1;
    return TypedValue(id);
}

// Applies what the delay box says to the output it belongs to, now.
void ApplyTyped()
{
    const int value = TakeTyped(APPLY_TIMER, typedPending, IDC_DELAY_EDIT);
    if (value < 0)
        return;
    if (pluginList.at(edited).delayMs != value)
        SetEntryDelay(generation, edited, value);
    if (edited < Known())
        ShowValue(IDC_LATE_EDIT, MostDelay() - pluginList.at(edited).delayMs);
    FillList();
}

// Applies what the level box says to the output it belongs to, now: heard through its volume.
void ApplyLevel()
{
    const int value = TakeTyped(LEVEL_TIMER, levelPending, IDC_LEVEL_EDIT);
    if (value < 0)
        return;
    if (pluginList.at(edited).shape.level != value)
        SetEntryLevel(generation, edited, value);
    FillList();
}

// The channel choice picked for the output the boxes show.
void ApplyChannels()
{
    if (edited == NO_ENTRY || edited >= Known())
        return;
    LRESULT choice = SendMessageA(Item(IDC_CHANNELS), CB_GETCURSEL, 0, 0);
    if (choice < 0 || choice >= CHANNEL_CHOICES || pluginList.at(edited).shape.channels == choice)
        return;
    if (!SetEntryChannels(generation, edited, int(choice)) && edited < Known())
        SendMessageA(Item(IDC_CHANNELS), CB_SETCURSEL, WPARAM(pluginList.at(edited).shape.channels), 0);
    FillList();
}

// "Heard N ms late": every listed output's lateness follows from the delays (the most delayed
// is the latest, by nothing). The selected one's becomes N, and every delay is set so that
// each output waits for the latest one.
void ApplyLate()
{
    const int late = TakeTyped(LATE_TIMER, latePending, IDC_LATE_EDIT);
    if (late < 0)
        return;
    const int most = MostDelay();
    int latest = late;
    // Each output's lateness from the delays as they were, before any is set.
    int *was = static_cast<int *>(malloc((entries ? entries : 1) * sizeof(int)));
    if (!was)
        return;
    for (size_t i = 0; i < Known(); ++i) {
        was[i] = pluginList.at(i).delayMs;
        if (Listed(i) && i != edited && most - was[i] > latest)
            latest = most - was[i];
    }
    // Each setting may answer messages: the selection, or OK and Cancel, may change meanwhile.
    const unsigned list = generation;
    const size_t chosen = edited;
    for (size_t i = 0; i < Known() && ListGeneration() == list && !ended; ++i) {
        if (!Listed(i))
            continue;
        int wanted = latest - (i == chosen ? late : most - was[i]);
        if (pluginList.at(i).delayMs != wanted)
            SetEntryDelay(list, i, wanted);
    }
    free(was);
    if (edited < Known())
        ShowValue(IDC_DELAY_EDIT, pluginList.at(edited).delayMs);
    FillList();
}

LRESULT CALLBACK EditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam)
{
    const int id = GetDlgCtrlID(edit);
    WNDPROC next = id == IDC_LATE_EDIT ? lateProc : id == IDC_LEVEL_EDIT ? levelProc : editProc;
    if (message == WM_KEYDOWN) {
        const bool fine = GetKeyState(VK_CONTROL) < 0;
        int step = wParam == VK_UP ? 10 : wParam == VK_DOWN ? -10 : wParam == VK_PRIOR ? 100
                 : wParam == VK_NEXT ? -100 : 0;
        if ((fine && (wParam == VK_UP || wParam == VK_DOWN)) || id == IDC_LEVEL_EDIT)
            step /= 10;  // a level by 1 and 10 %
        if (step) {
            int value = TypedValue(id);
            value = value < 0 ? 0 : value + step;
            value = value < 0 ? 0 : value > MostFor(id) ? MostFor(id) : value;
            SetDlgItemInt(dialog, id, UINT(value), FALSE);  // applied by EN_CHANGE
            SendMessageA(edit, EM_SETSEL, 0, -1);
            return 0;
        }
    }
    return CallWindowProcA(next, edit, message, wParam, lParam);
}

// A spin arrow clicked: the edit box beside it moves by 10 ms, as the arrow keys do.
void Spin(int edit, int delta)
{
    int value = TypedValue(edit);
    value = (value < 0 ? 0 : value) + delta * (edit == IDC_LEVEL_EDIT ? 1 : 10);
    value = value < 0 ? 0 : value > MostFor(edit) ? MostFor(edit) : value;
    SetDlgItemInt(dialog, edit, UINT(value), FALSE);
}

// The figures and the clicks are for the dialog only: off as soon as it is done with, even
// while a loop it ran in (a plug-in's own dialog over it) goes on.
void StopLive()
{
    WantFigures(false);
    AlignClicksOff();
}

void AddColumns()
{
    const char *headings[COLUMNS];
    headings[COL_STEP] = "In step";
    headings[COL_OUTPUT] = "Output";
    headings[COL_STATE] = "State";
    headings[COL_BUFFER] = "Buffer (ms)";
    headings[COL_LOST] = "Lost (s)";
    headings[COL_DELAY] = "Delay (ms)";
    headings[COL_LEVEL] = "Level (%)";
    headings[COL_CHANNELS] = "Channels";
    headings[COL_PRIMARY] = "Primary";
    headings[COL_DRIFT] = "Drift (ppm)";
    headings[COL_OFFSET] = "Offset (ms)";
    for (int c = 0; c < COLUMNS; ++c) {
        LVCOLUMNA column = {};
        column.mask = LVCF_TEXT | LVCF_SUBITEM | LVCF_FMT;
        const bool figure = c == COL_DELAY || c == COL_LEVEL || c == COL_BUFFER || c == COL_LOST ||
                            c == COL_DRIFT || c == COL_OFFSET;
        column.fmt = figure ? LVCFMT_RIGHT : LVCFMT_LEFT;
        column.pszText = const_cast<char *>(headings[c]);
        column.iSubItem = c;
        SendMessageA(List(), LVM_INSERTCOLUMNA, WPARAM(c), LPARAM(&column));
    }
}

INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        dialog = window;
        static const int edits[] = {IDC_DELAY_EDIT, IDC_LATE_EDIT, IDC_LEVEL_EDIT};
        for (int id : edits) {
            HWND edit = Item(id);
            SendMessageA(edit, EM_LIMITTEXT, 5, 0);
            WNDPROC was = reinterpret_cast<WNDPROC>(
                SetWindowLongPtrA(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(EditProc)));
            (id == IDC_LATE_EDIT ? lateProc : id == IDC_LEVEL_EDIT ? levelProc : editProc) = was;
        }
        SendMessageA(Item(IDC_LEVEL_SPIN), UDM_SETRANGE32, 0, 100);
        for (const char *text : CHANNEL_TEXTS)
            SendMessageA(Item(IDC_CHANNELS), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
        SendMessageA(Item(IDC_DELAY_SPIN), UDM_SETRANGE32, 0, MAX_DELAY_MS);
        SendMessageA(Item(IDC_LATE_SPIN), UDM_SETRANGE32, 0, MAX_DELAY_MS);
        SendMessageA(List(), LVM_SETEXTENDEDLISTVIEWSTYLE,
                     LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT,
                     LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
        AddColumns();
        FillList();
        if (Rows())
            SelectRow(0);
        LoadSelected();
        WantFigures(true);
        SetTimer(window, REFRESH_TIMER, REFRESH_EVERY_MS, nullptr);
        return TRUE;
    }
    case WM_TIMER:
        if (ended) {
            KillTimer(window, wParam);
        } else if (wParam == APPLY_TIMER) {
            ApplyTyped();
        } else if (wParam == LATE_TIMER) {
            ApplyLate();
        } else if (wParam == LEVEL_TIMER) {
            ApplyLevel();
        } else if (wParam == REFRESH_TIMER) {
            FillList();
            if (SelectedRow() < 0 || edited == NO_ENTRY)
                LoadSelected();
        }
        return TRUE;
    case WM_NOTIFY: {
        const NMHDR *h = reinterpret_cast<const NMHDR *>(lParam);
        if (ended)
            return FALSE;
        if (h->idFrom == IDC_DELAY_LIST && h->code == LVN_ITEMCHANGED && !filling) {
            const NMLISTVIEW *v = reinterpret_cast<const NMLISTVIEW *>(lParam);
            if (!(v->uChanged & LVIF_STATE))
                return FALSE;
            const UINT moved = v->uNewState ^ v->uOldState;
            if ((moved & LVIS_STATEIMAGEMASK) && (v->uOldState & LVIS_STATEIMAGEMASK))
                ApplyFollow(size_t(v->lParam), ((v->uNewState & LVIS_STATEIMAGEMASK) >> 12) == 2);
            if ((moved & LVIS_SELECTED) && (v->uNewState & LVIS_SELECTED) &&
                size_t(v->lParam) != edited) {
                ApplyTyped();  // the output being left keeps what was typed for it
                ApplyLate();
                ApplyLevel();
                LoadSelected();
            }
        } else if (h->code == UDN_DELTAPOS && (h->idFrom == IDC_DELAY_SPIN ||
                                                h->idFrom == IDC_LATE_SPIN ||
                                                h->idFrom == IDC_LEVEL_SPIN)) {
            const NMUPDOWN *u = reinterpret_cast<const NMUPDOWN *>(lParam);
            Spin(h->idFrom == IDC_DELAY_SPIN   ? IDC_DELAY_EDIT
                 : h->idFrom == IDC_LATE_SPIN ? IDC_LATE_EDIT
                                               : IDC_LEVEL_EDIT,
                 u->iDelta);
            SetWindowLongPtrA(window, DWLP_MSGRESULT, TRUE);  // the edit box holds the value
            return TRUE;
        }
        return FALSE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_CLICKS:
            if (HIWORD(wParam) == BN_CLICKED && !ended) {
                if (IsDlgButtonChecked(dialog, IDC_CLICKS) != BST_CHECKED)
                    AlignClicksOff();
                else if (!AlignClicksOn())
                    CheckDlgButton(dialog, IDC_CLICKS, BST_UNCHECKED);  // no memory for them
            }
            return TRUE;
        case IDC_DELAY_FOLLOW:
            if (HIWORD(wParam) == BN_CLICKED && !ended)
                ApplyFollow(edited, IsDlgButtonChecked(dialog, IDC_DELAY_FOLLOW) == BST_CHECKED);
            return TRUE;
        case IDC_DELAY_EDIT:
            if (HIWORD(wParam) == EN_CHANGE && !settingText && !ended) {
                KillTimer(window, LATE_TIMER);
                latePending = false;
                typedPending = true;
                SetTimer(window, APPLY_TIMER, APPLY_AFTER_MS, nullptr);
            }
            return TRUE;
        case IDC_LEVEL_EDIT:
            if (HIWORD(wParam) == EN_CHANGE && !settingText && !ended) {
                levelPending = true;
                SetTimer(window, LEVEL_TIMER, APPLY_AFTER_MS, nullptr);
            }
            return TRUE;
        case IDC_CHANNELS:
            if (HIWORD(wParam) == CBN_SELCHANGE && !ended)
                ApplyChannels();
            return TRUE;
        case IDC_LATE_EDIT:
            if (HIWORD(wParam) == EN_CHANGE && !settingText && !ended) {
                KillTimer(window, APPLY_TIMER);
                typedPending = false;
                latePending = true;
                SetTimer(window, LATE_TIMER, APPLY_AFTER_MS, nullptr);
            }
            return TRUE;
        case IDOK:
            if (!ended) {
                ApplyTyped();
                ApplyLate();
                ApplyLevel();
            }
            confirmed = !ended;
            ended = true;
            StopLive();
            EndDialog(window, IDOK);
            return TRUE;
        case IDCANCEL:
            ended = true;
            StopLive();
            KillTimer(window, APPLY_TIMER);
            KillTimer(window, LATE_TIMER);
            KillTimer(window, LEVEL_TIMER);
            EndDialog(window, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        KillTimer(window, APPLY_TIMER);
        KillTimer(window, LATE_TIMER);
        KillTimer(window, LEVEL_TIMER);
        KillTimer(window, REFRESH_TIMER);
        if (editProc)
            SetWindowLongPtrA(Item(IDC_DELAY_EDIT), GWLP_WNDPROC,
                              reinterpret_cast<LONG_PTR>(editProc));
        if (lateProc)
            SetWindowLongPtrA(Item(IDC_LATE_EDIT), GWLP_WNDPROC,
                              reinterpret_cast<LONG_PTR>(lateProc));
        if (levelProc)
            SetWindowLongPtrA(Item(IDC_LEVEL_EDIT), GWLP_WNDPROC,
                              reinterpret_cast<LONG_PTR>(levelProc));
        editProc = lateProc = levelProc = nullptr;
        return FALSE;
    }
    return FALSE;
}

// The list and the spin arrows are the system's common controls: loaded when first needed,
// by name, and kept, so the library still imports nothing more than it did.
bool CommonControlsReady()
{
    static bool ready;
    if (ready)
        return true;
    HMODULE controls = LoadLibraryA("comctl32.dll");
    typedef BOOL(WINAPI * Init)(const INITCOMMONCONTROLSEX *);
    Init init = controls ? reinterpret_cast<Init>(
                               reinterpret_cast<void *>(GetProcAddress(controls, "InitCommonControlsEx")))
                         : nullptr;
    INITCOMMONCONTROLSEX which = {sizeof which, ICC_LISTVIEW_CLASSES | ICC_UPDOWN_CLASS};
    ready = init && init(&which);
    return ready;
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
    if (!CommonControlsReady())
        return;
    const unsigned list = ListGeneration();
    const size_t known = pluginList.count();
    Original *saved = static_cast<Original *>(malloc((known ? known : 1) * sizeof(Original)));
    if (!saved)
        return;
    busy = true;
    for (size_t i = 0; i < known; ++i)
        saved[i] = Original{pluginList.at(i).delayMs, pluginList.at(i).follow,
                            int(pluginList.at(i).shape.level), int(pluginList.at(i).shape.channels)};
    generation = list;
    originals = saved;
    entries = known;
    confirmed = false;
    ended = false;
    typedPending = latePending = levelPending = false;
    edited = NO_ENTRY;
    DialogBoxParamA(ownModule.hDllInstance, MAKEINTRESOURCEA(IDD_DELAYS), ownModule.hMainWindow,
                    DialogProc, 0);
    dialog = nullptr;
    StopLive();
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
        if (ListGeneration() != list)
            break;
        if (e.shape.level != saved[i].level) {
            if (confirmed)
                WritePluginLevel(e.fileName, int(e.shape.level));
            else
                SetEntryLevel(list, i, saved[i].level);  // may call the plug-in: a Quit in it
        }
        if (ListGeneration() != list)
            break;
        if (e.shape.channels != saved[i].channels) {
            if (confirmed)
                WritePluginChannels(e.fileName, int(e.shape.channels));
            else
                SetEntryChannels(list, i, saved[i].channels);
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
        StopLive();
        EndDialog(dialog, IDCANCEL);
    }
}
