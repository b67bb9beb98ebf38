/*
 * Stands in for the player's main window in the demo. OpenPlayer records the player in `current`,
 * which PlayerProc reads to answer WM_WA_IPC queries, and builds the player's popup and options
 * menus. StartOrvelle loads the output plug-in from the folder, fills in its record and calls Init
 * through InitOutput, then pumps messages until the plug-in asks for the INI file. ClosePlayer
 * quits the plug-in before unloading it and destroying the window. OutputSubmenu and EntryCommand
 * find entries the plug-in adds under the options menu.
 */
#include "player_window.h"
#include <string.h>

namespace {

// Set by OpenPlayer and cleared by ClosePlayer; a second OpenPlayer replaces it, so one player at
// a time is answered.
StandinPlayer *current;
// StartOrvelle compares this count before and after pumping to learn that the plug-in's start-up
// ran.
int startUpQueries;

LRESULT CALLBACK PlayerProc(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_WA_IPC && current) {
        switch (lp) {
        case IPC_ISPLAYING:
            return current->playState;
        case IPC_GETINIFILE:
            startUpQueries++;
            return reinterpret_cast<LRESULT>(current->ini.c_str());
        case IPC_GETOUTPUTPLUGIN:
            return reinterpret_cast<LRESULT>(current->output.c_str());
        case IPC_GET_HMENU:
            // Only menu index 3 is answered; any other index gets 0.
            return wp == 3 ? reinterpret_cast<LRESULT>(current->options) : 0;
        case IPC_REGISTER_WINAMP_IPCMESSAGE:
            return 0xC123;  // no hotkey plug-in: registrations go nowhere
        default:
            return 0;
        }
    }
    return DefWindowProcA(w, m, wp, lp);
}

}  // namespace

std::string ProgramFolder()
{
    char path[MAX_PATH] = "";
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A full buffer may hold a truncated path, so it gives an empty string. find_last_of then
    // returns npos, whose +1 wraps to 0, and the result stays empty.
    std::string folder(path, n < sizeof path ? n : 0);
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

bool OpenPlayer(StandinPlayer &player, const std::string &folder)
{
    current = &player;
    player.folder = folder;
    player.ini = folder + "winamp.ini";
    CreateDirectoryA(folder.c_str(), nullptr);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = PlayerProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "OrvelleStandinPlayer";
    RegisterClassA(&wc);
    player.window = CreateWindowA(wc.lpszClassName, "Stand-in player", WS_OVERLAPPEDWINDOW, 0,
                                  0, 300, 100, nullptr, nullptr, wc.hInstance, nullptr);
    if (!player.window)
        return false;
    player.popup = CreatePopupMenu();
    AppendMenuA(player.popup, MF_STRING, 40001, "Play file...");
    AppendMenuA(player.popup, MF_STRING, 40258, "Visualization");
    AppendMenuA(player.popup, MF_POPUP, reinterpret_cast<UINT_PTR>(CreatePopupMenu()), "Options");
    AppendMenuA(player.popup, MF_STRING, 40001 + 1, "Exit");
    InsertMenuA(GetSystemMenu(player.window, FALSE), 0, MF_BYPOSITION | MF_POPUP,
                reinterpret_cast<UINT_PTR>(player.popup), "Player");
    player.options = CreatePopupMenu();
    AppendMenuA(player.options, MF_STRING, 40012, "Preferences...");
    AppendMenuA(player.options, MF_STRING, 40014, "Always on top");
    return true;
}

HMODULE LoadPlugin(StandinPlayer &player, const std::string &from, const std::string &name)
{
    std::string to = player.folder + name;
    // Fail-if-exists is FALSE, so an older copy in the folder is overwritten; null when the copy
    // fails.
    if (!CopyFileA(from.c_str(), to.c_str(), FALSE))
        return nullptr;
    return LoadLibraryA(to.c_str());
}

void PumpMessages(DWORD ms)
{
    DWORD start = GetTickCount();
    // Runs at least one round. Unsigned tick subtraction keeps the wait right when the tick count
    // wraps.
    do {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        Sleep(1);
    } while (GetTickCount() - start < ms);
}

Out_Module *InitOutput(StandinPlayer &player, HMODULE module)
{
    auto get = module ? reinterpret_cast<GetOutModuleFn>(reinterpret_cast<void *>(
                            GetProcAddress(module, "winampGetOutModule")))
                      : nullptr;
    // A null module or a missing winampGetOutModule export gives a null record.
    Out_Module *record = get ? get() : nullptr;
    if (!record)
        return nullptr;
    record->hMainWindow = player.window;
    record->hDllInstance = module;
    record->Init();
    return record;
}

bool StartOrvelle(StandinPlayer &player)
{
    player.orvelle = LoadLibraryA((player.folder + "out_orvelle.dll").c_str());
    player.record = InitOutput(player, player.orvelle);
    if (!player.record)
        return false;
    int before = startUpQueries;
    // The loop gives up after 300 rounds of about 10 ms, roughly three seconds.
    PostMessageA(player.window, WM_NULL, 0, 0);
    for (int i = 0; i < 300 && startUpQueries == before; ++i)
        PumpMessages(10);
    return startUpQueries != before;
}

void ClosePlayer(StandinPlayer &player)
{
    // Quit runs while the library is still loaded, since the record's code lives in it.
    if (player.record)
        player.record->Quit();
    if (player.orvelle)
        FreeLibrary(player.orvelle);
    player.record = nullptr;
    player.orvelle = nullptr;
    if (player.window)
        DestroyWindow(player.window);
    if (player.options)
        DestroyMenu(player.options);
    player.window = nullptr;
    current = nullptr;
}

HMENU OutputSubmenu(const StandinPlayer &player)
{
    // Among the options menu's own items: a search by identifier 202 also looks inside
    // submenus, where an entry's item may carry that identifier.
    for (int pos = 0; pos < GetMenuItemCount(player.options); ++pos) {
        char text[32] = "";
        GetMenuStringA(player.options, UINT(pos), text, sizeof text, MF_BYPOSITION);
        if (GetSubMenu(player.options, pos) && strcmp(text, "Output") == 0)
            return GetSubMenu(player.options, pos);
    }
    return nullptr;
}

WPARAM EntryCommand(const StandinPlayer &player, const std::string &text, UINT code)
{
    HMENU menu = OutputSubmenu(player);
    int n = GetMenuItemCount(menu);
    // Only positions before the last three items are checked: with n = 5, positions 0 and 1. With
    // no Output submenu, the count is -1 and nothing matches.
    for (int i = 0; i + 3 < n; ++i) {
        char item[512] = "";
        GetMenuStringA(menu, UINT(i), item, sizeof item, MF_BYPOSITION);
        if (text == item)
            return (WPARAM(i) << 8) | code;
    }
    return 0;
}
