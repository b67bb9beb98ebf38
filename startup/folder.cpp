// Our own folder and the readiness of the hotkeys plug-in that lives in it.
#include <string.h>
#include "startup.h"
#include "../host/host.h"

bool GetOwnFolder(char *folder, size_t size)
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(ownModule.hDllInstance, path, sizeof path);
    if (length == 0 || length >= sizeof path)
        return false;  // unknown or cut short: scanning it would look in the wrong place
    char *slash = strrchr(path, '\\');
    if (!slash)
        return false;
    size_t keep = size_t(slash - path) + 1;
    if (keep >= size)
        return false;
    memcpy(folder, path, keep);
    folder[keep] = '\0';
    return true;
}

int IsHotkeyPluginReady()
{
    char folder[MAX_PATH];
    char path[MAX_PATH + 32];
    if (!GetOwnFolder(folder, sizeof folder))
        return -1;
    strcpy(path, folder);
    strcat(path, HOTKEY_PLUGIN_FILE);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return -1;
    FindClose(search);
    return GetModuleHandleA(HOTKEY_PLUGIN_FILE) ? 1 : 0;
}
