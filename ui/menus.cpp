// Our menus: the Output submenu with one submenu per plug-in, the Preferences submenu, and the
// Output item hung into two of the player's menus.
#include "ui.h"
#include "../host/host.h"
#include <initializer_list>
#include "../settings/settings.h"

HMENU OutputSubmenu;
HMENU PreferencesSubmenu;
HMENU HostPopupMenu;
HMENU HostOptionsMenu;

static const char NO_DSP_TEXT[] = "No DSP/Effect Plugin";

static void AppendItem(HMENU menu, UINT id, const char *text, UINT flags = 0)
{
    AppendMenuA(menu, MF_STRING | flags, id, text);
}

void BuildPreferencesSubmenu()
{
    PreferencesSubmenu = CreatePopupMenu();
    HMENU m = PreferencesSubmenu;
    AppendItem(m, ID_DSP, NO_DSP_TEXT);
    AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
    AppendItem(m, ID_AUTOPLAY, "Autoplay On Startup", settings.autoplay ? MF_CHECKED : 0);
    AppendItem(m, ID_MESSAGES, "Display Confirmation Messages", settings.messages ? MF_CHECKED : 0);
    AppendItem(m, ID_MENU_ALWAYS, "Output Menu Always Enabled", settings.menu ? MF_CHECKED : 0);
    AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
    AppendItem(m, ID_USAGE, "Usage...");
    AppendItem(m, ID_DELAYS, "Output Timing...");
}

void BuildOutputSubmenu()
{
    OutputSubmenu = CreatePopupMenu();
    AppendMenuA(OutputSubmenu, MF_SEPARATOR, 0, nullptr);
    MENUITEMINFOA mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_ID | MIIM_SUBMENU | MIIM_TYPE;
    mii.fType = MFT_STRING;
    mii.wID = ID_ABOUT;
    mii.hSubMenu = PreferencesSubmenu;
    mii.dwTypeData = const_cast<char *>("Preferences...");
    InsertMenuItemA(OutputSubmenu, GetMenuItemCount(OutputSubmenu), TRUE, &mii);
    AppendItem(OutputSubmenu, ID_ABOUT, "About");
}

HMENU BuildPluginSubmenu(size_t index)
{
    HMENU m = CreatePopupMenu();
    AppendItem(m, EntryCommand(index, CMD_TOGGLE_ENABLED), "");  // "Enable"/"Disable" on opening
    AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
    AppendItem(m, EntryCommand(index, CMD_SET_PRIMARY), "Set Primary Output");
    AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
    AppendItem(m, EntryCommand(index, CMD_PLUGIN_CONFIG), "Preferences...");
    AppendItem(m, EntryCommand(index, CMD_PLUGIN_ABOUT), "About");
    SetMenuDefaultItem(m, EntryCommand(index, CMD_TOGGLE_ENABLED), FALSE);
    return m;
}

void AddEntryItem(size_t index, const PluginEntry &entry, int stored)
{
    if (!OutputSubmenu || index >= ADDRESSABLE_ENTRIES)
        return;
    const char *description = entry.module ? entry.module->description : nullptr;
    MENUITEMINFOA mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_TYPE;
    mii.fType = MFT_STRING | MFT_RADIOCHECK;
    mii.fState = stored == 0 ? 0 : stored == 2 ? (MFS_CHECKED | MFS_DEFAULT) : MFS_CHECKED;
    mii.wID = UINT(index);
    mii.hSubMenu = BuildPluginSubmenu(index);
    mii.dwTypeData = const_cast<char *>(description ? description : "");
    InsertMenuItemA(OutputSubmenu, UINT(index), TRUE, &mii);
}

void FindHostMenus()
{
    HostPopupMenu = GetSubMenu(GetSystemMenu(ownModule.hMainWindow, FALSE), 0);
    HostOptionsMenu = reinterpret_cast<HMENU>(AskHost(3, IPC_GET_HMENU));
    if (HostOptionsMenu && !IsMenu(HostOptionsMenu))
        HostOptionsMenu = nullptr;
}

// Grayed when another output is selected, unless the user keeps the menu always enabled.
static bool OutputItemGrayed(const Out_Module *current)
{
    return !IsOwnModule(current) && settings.menu == 0;
}

void InsertOutputItem(const Out_Module *current)
{
    MENUITEMINFOA mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_TYPE;
    mii.fType = MFT_STRING;
    mii.fState = MFS_DEFAULT | (OutputItemGrayed(current) ? MFS_GRAYED : 0);
    mii.wID = ID_OUTPUT_ITEM;
    mii.hSubMenu = OutputSubmenu;
    mii.dwTypeData = const_cast<char *>("Output");

    if (HostPopupMenu) {
        int items = GetMenuItemCount(HostPopupMenu);
        for (int pos = 0; pos < items; ++pos) {
            if (GetMenuItemID(HostPopupMenu, pos) != HOST_MENU_ANCHOR_ID)
                continue;
            // Past the anchor's group of plain items, three further down.
            while (GetMenuItemID(HostPopupMenu, pos) != (UINT)-1)
                ++pos;
            InsertMenuItemA(HostPopupMenu, UINT(pos + 3), TRUE, &mii);
            break;
        }
    }
    if (HostOptionsMenu) {
        int items = GetMenuItemCount(HostOptionsMenu);
        InsertMenuItemA(HostOptionsMenu, UINT(items - 1), TRUE, &mii);
    }
}

// The Output item's position in a host menu, or -1. Looked up by its submenu among the menu's
// own items, not by identifier: a search by identifier also looks inside submenus, where entry
// 202's item carries the same identifier 202 (and a player's submenu might too).
static int OutputItemPosition(HMENU menu)
{
    if (!menu || !OutputSubmenu)
        return -1;
    int count = GetMenuItemCount(menu);
    for (int pos = 0; pos < count; ++pos)
        if (GetSubMenu(menu, pos) == OutputSubmenu)
            return pos;
    return -1;
}

void RefreshOutputItem()
{
    UINT state = OutputItemGrayed(FindCurrentOutputModule()) ? MF_GRAYED : MF_ENABLED;
    for (HMENU menu : {HostPopupMenu, HostOptionsMenu}) {
        int pos = OutputItemPosition(menu);
        if (pos >= 0)
            EnableMenuItem(menu, UINT(pos), MF_BYPOSITION | state);
    }
}

static void SetItemText(HMENU menu, UINT id, const char *text)
{
    MENUITEMINFOA mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_TYPE;
    mii.fType = MFT_STRING;
    mii.dwTypeData = const_cast<char *>(text);
    SetMenuItemInfoA(menu, id, FALSE, &mii);
}

static void RefreshDspItem()
{
    winampDSPModule *dsp = FindActiveDspModule();
    const char *text = NO_DSP_TEXT;
    if (dsp)
        text = dsp->description ? dsp->description : "";
    MENUITEMINFOA mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_STATE | MIIM_TYPE;
    mii.fType = MFT_STRING;
    mii.fState = dsp ? MFS_ENABLED : MFS_GRAYED;
    mii.dwTypeData = const_cast<char *>(text);
    SetMenuItemInfoA(OutputSubmenu, ID_DSP, FALSE, &mii);
}

void RefreshOutputSubmenu()
{
    // 1 playing, 3 paused: both gray what must not change during playback.
    UINT playing = UINT(AskHost(0, IPC_ISPLAYING)) & (MF_GRAYED | MF_DISABLED);
    size_t n = pluginList.count();
    if (n > ADDRESSABLE_ENTRIES)
        n = ADDRESSABLE_ENTRIES;
    for (size_t i = 0; i < n; ++i) {
        const PluginEntry &e = pluginList.at(i);
        HMENU sub = GetSubMenu(OutputSubmenu, int(i));
        UINT toggle = EntryCommand(i, CMD_TOGGLE_ENABLED);
        // A non-primary entry's toggle is enabled again, in case it was grayed while primary.
        EnableMenuItem(sub, toggle, MF_BYCOMMAND | (e.primary ? playing : MF_ENABLED));
        EnableMenuItem(sub, EntryCommand(i, CMD_SET_PRIMARY), MF_BYCOMMAND | playing);
        SetItemText(sub, toggle, e.enabled ? "Disable" : "Enable");
        RefreshDspItem();
    }
}

void RemoveOutputItem()
{
    // The one Output submenu hangs in both menus: detach it from both, destroy it once.
    for (HMENU menu : {HostPopupMenu, HostOptionsMenu}) {
        int pos = OutputItemPosition(menu);
        if (pos >= 0)
            RemoveMenu(menu, UINT(pos), MF_BYPOSITION);
    }
    if (OutputSubmenu && IsMenu(OutputSubmenu))
        DestroyMenu(OutputSubmenu);
    else if (PreferencesSubmenu && IsMenu(PreferencesSubmenu))
        DestroyMenu(PreferencesSubmenu);
    OutputSubmenu = PreferencesSubmenu = HostPopupMenu = HostOptionsMenu = nullptr;
}
