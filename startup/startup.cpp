// The deferred start-up: run once, on the first timer tick at which the player is ready.
#include "startup.h"
#include "../fanout/fanout.h"
#include "../host/host.h"
#include "../settings/settings.h"
#include "../ui/ui.h"

bool initialised;

void StartUp()
{
    initialised = true;

    char folder[MAX_PATH];
    bool haveFolder = GetOwnFolder(folder, sizeof folder);

    SetIniPath(reinterpret_cast<const char *>(AskHost(0, IPC_GETINIFILE)));
    ReadSettings();
    LPARAM hotkeyMessage = AskHost(reinterpret_cast<WPARAM>(HOTKEY_REGISTER_NAME),
                                   IPC_REGISTER_WINAMP_IPCMESSAGE);

    BuildPreferencesSubmenu();
    BuildOutputSubmenu();
    FindHostMenus();
    Out_Module *current = FindCurrentOutputModule();
    InsertOutputItem(current);

    char exclude[EXCLUDE_BUFFER];
    ReadExclude(exclude);
    const unsigned generation = ListGeneration();
    if (haveFolder)
        DiscoverPlugins(folder, exclude, hotkeyMessage);
    if (ListGeneration() != generation)
        return;  // the player quit while a hotkey was being registered

    LockState();
    bool pending = playPending;
    UnlockState();
    if (IsOwnModule(current) && (settings.autoplay || pending))
        SendMessageA(ownModule.hMainWindow, WM_COMMAND, WINAMP_PLAY_COMMAND, 0);
}
