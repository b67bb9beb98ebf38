// The exported record and the library's load and unload handling.
#include "host.h"
#include "../fanout/fanout.h"
#include "../settings/settings.h"
#include "../ui/ui.h"

Out_Module ownModule = {
    16,
    const_cast<char *>("Orvelle v1.3 (x86)"),
    OWN_MODULE_ID,
    nullptr,
    nullptr,
    ShowUsage,
    ShowAbout,
    InstallHooks,
    ShutDown,
    FanOutOpen,
    FanOutClose,
    FanOutWrite,
    FanOutCanWrite,
    FanOutIsPlaying,
    FanOutPause,
    FanOutSetVolume,
    FanOutSetPan,
    FanOutFlush,
    FanOutGetOutputTime,
    FanOutGetWrittenTime,
};

extern "C" __declspec(dllexport) Out_Module *winampGetOutModule()
{
    return &ownModule;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        InitListLock();
    } else if (reason == DLL_PROCESS_DETACH) {
        // A player that unloads us without calling Quit would otherwise leave hooks pointing
        // into unmapped code. At process exit (reserved set) nothing runs any more.
        if (!reserved) {
            RemoveHooks();
            ForgetIniPath();
        }
        DeleteListLock();
        FreeAlignClicks();
    }
    return TRUE;
}
