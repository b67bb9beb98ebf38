// Which output and DSP plug-ins the player has active. Only libraries the player already
// loaded are looked at; we never load one ourselves.
#include "host.h"
#include "../settings/settings.h"

// SendMessageA blocks until the main window's thread has answered, and that answer is returned as
// is.
LRESULT AskHost(WPARAM wParam, LPARAM what)
{
    return SendMessageA(ownModule.hMainWindow, WM_WA_IPC, wParam, what);
}

bool IsOwnModule(const Out_Module *record)
{
    return record && record->id == OWN_MODULE_ID;
}

// The player answers with a file name; null or empty means none. GetModuleHandleA only finds a
// library already loaded and never loads one.
Out_Module *FindCurrentOutputModule()
{
    const char *name = reinterpret_cast<const char *>(AskHost(0, IPC_GETOUTPUTPLUGIN));
    if (!name || !*name)
        return nullptr;
    HMODULE library = GetModuleHandleA(name);
    if (!library)
        return nullptr;
    GetOutModuleFn get = reinterpret_cast<GetOutModuleFn>(
        reinterpret_cast<void *>(GetProcAddress(library, "winampGetOutModule")));
    return get ? get() : nullptr;
}

// The DSP plug-in's name and index come from the player's INI file; with no path to it, or no
// name, there is none. The index goes to getModule unchecked.
winampDSPModule *FindActiveDspModule()
{
    char name[MAX_PATH] = "";
    int index = 0;
    if (!ReadHostDspSetting(name, sizeof name, &index) || !name[0])
        return nullptr;
    HMODULE library = GetModuleHandleA(name);
    if (!library)
        return nullptr;
    GetDspHeaderFn get = reinterpret_cast<GetDspHeaderFn>(
        reinterpret_cast<void *>(GetProcAddress(library, "winampDSPGetHeader2")));
    if (!get)
        return nullptr;
    winampDSPHeader *header = get();
    if (!header || !header->getModule)
        return nullptr;
    return header->getModule(index);
}
