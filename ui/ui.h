// The user interface: the Output submenu hung into the player's menus, the commands its items
// and the hotkeys send, the thread hooks that deliver them, and shutdown.
#pragma once
#include <windows.h>
#include "../fanout/fanout.h"

// Command identifiers: the low byte is the command, the high byte an entry index or a
// sub-command.
const UINT ID_OUTPUT_ITEM = 202;
const UINT CMD_TOGGLE_ENABLED = 203;
const UINT CMD_SET_PRIMARY = 204;
const UINT CMD_PLUGIN_CONFIG = 205;
const UINT CMD_PLUGIN_ABOUT = 206;
const UINT CMD_GLOBAL = 207;

const UINT ID_ABOUT = 207;             // CMD_GLOBAL, sub-command 0
const UINT ID_USAGE = 463;             // 1
const UINT ID_MESSAGES = 719;          // 2
const UINT ID_AUTOPLAY = 975;          // 3
const UINT ID_MENU_ALWAYS = 1231;      // 4
const UINT ID_DSP = 1487;              // 5
const UINT ID_DELAYS = 1743;           // 6: the delay dialog, after every older item

inline UINT EntryCommand(size_t index, UINT code)
{
    return UINT(((index & 0xFF) << 8) | code);
}

extern HMENU OutputSubmenu;
extern HMENU PreferencesSubmenu;
extern HMENU HostPopupMenu;   // borrowed
extern HMENU HostOptionsMenu; // borrowed

void BuildPreferencesSubmenu();
void BuildOutputSubmenu();
HMENU BuildPluginSubmenu(size_t index);
void AddEntryItem(size_t index, const PluginEntry &entry, int stored);
void FindHostMenus();
void InsertOutputItem(const Out_Module *current);
void RefreshOutputItem();
void RefreshOutputSubmenu();
void RemoveOutputItem();

// sentByAnotherThread: the message came by another thread's SendMessage, not posted and not
// sent by the main thread itself.
bool HandleCommand(HWND window, WPARAM wParam, bool sentByAnotherThread = false);

// The delay dialog, modal, owned by the player's window; ended by Quit.
void ShowDelayDialog();
void CloseDelayDialog();

int HandleHostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void InstallHooks();  // the record's Init
void RemoveHooks();
void ShutDown();      // the record's Quit

// Our items in the player's menus and the hotkeys registered with it carry these numbers, and
// HandleCommand decodes them as code | sub-command << 8: both hold at any pointer width.
static_assert(ID_OUTPUT_ITEM == 202 && CMD_TOGGLE_ENABLED == 203 && CMD_SET_PRIMARY == 204 &&
                  CMD_PLUGIN_CONFIG == 205 && CMD_PLUGIN_ABOUT == 206 && CMD_GLOBAL == 207,
              "command codes");
static_assert(ID_ABOUT == 207 && ID_USAGE == 463 && ID_MESSAGES == 719 && ID_AUTOPLAY == 975 &&
                  ID_MENU_ALWAYS == 1231 && ID_DSP == 1487 && ID_DELAYS == 1743,
              "global command identifiers");
static_assert(ID_ABOUT == (0u << 8 | CMD_GLOBAL) && ID_USAGE == (1u << 8 | CMD_GLOBAL) &&
                  ID_MESSAGES == (2u << 8 | CMD_GLOBAL) && ID_AUTOPLAY == (3u << 8 | CMD_GLOBAL) &&
                  ID_MENU_ALWAYS == (4u << 8 | CMD_GLOBAL) && ID_DSP == (5u << 8 | CMD_GLOBAL) &&
                  ID_DELAYS == (6u << 8 | CMD_GLOBAL),
              "global commands are CMD_GLOBAL with their sub-command in the high byte");
