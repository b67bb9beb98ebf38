// What each command identifier does. Runs on the player's main thread, which alone changes
// the list's shape and flags and so reads them without the lock. Every box and every call
// into a plug-in can pump messages: after each, the entry is looked at again.
#include <string.h>
#include "ui.h"
#include "../host/host.h"
#include "../settings/settings.h"

namespace {

const char PRIMARY_BUSY[] = "Primary output plugin cannot be disabled while playback.";
const char DISABLE_PRIMARY_QUESTION[] =
    "Playback will be disabled until a primary output plugin has been set.\n\n"
    "Do you want to continue and disable the primary output plugin ?";
const char ENABLE_FIRST_QUESTION[] =
    "Primary output plugin could not be set because it is not enabled.\n\n"
    "Do you want to enable the output plugin before setting it as primary ?";
const char NOT_IN_USE_NOTICE[] =
    "'Orvelle' does not seem to be enabled.\n"
    "The current audio is using another output plugin, the plugin will be enabled for the next "
    "audio to be played.\n"
    "(Note: some input plugins may bypass the default output plugin and use a predetermined "
    "output plugin)";

void Notify(const char *text)
{
    if (settings.messages)
        MessageBoxA(ownModule.hMainWindow, text, "Orvelle", MB_OK | MB_ICONINFORMATION);
}

// Without confirmation messages every question counts as Yes.
bool Confirm(const char *text)
{
    if (!settings.messages)
        return true;
    return MessageBoxA(ownModule.hMainWindow, text, "Orvelle", MB_YESNO | MB_ICONQUESTION) ==
           IDYES;
}

LRESULT HostPlayState()
{
    return AskHost(0, IPC_ISPLAYING);
}

void CheckEntryItem(size_t i, bool checked)
{
    CheckMenuItem(OutputSubmenu, UINT(i), MF_BYPOSITION | (checked ? MF_CHECKED : MF_UNCHECKED));
}

// Disabling the primary would starve the player while a stream runs, paused or not.
bool PrimaryBusy()
{
    return HostPlayState() != 0 || IsOutputOpen();
}

void ToggleEntry(size_t i)
{
    Out_Module *current = FindCurrentOutputModule();
    const unsigned list = ListGeneration();
    if (pluginList.at(i).enabled) {
        if (pluginList.at(i).primary) {
            if (PrimaryBusy()) {
                Notify(PRIMARY_BUSY);
                return;
            }
            if (!Confirm(DISABLE_PRIMARY_QUESTION) || !EntryStillListed(list, i))
                return;
            // While the box was up playback may have started, or a command changed the entry.
            if (!pluginList.at(i).enabled)
                return;
            if (pluginList.at(i).primary) {
                if (HostPlayState() != 0 || !ClearPrimaryWhileStopped(i)) {
                    Notify(PRIMARY_BUSY);
                    return;
                }
                SetMenuDefaultItem(OutputSubmenu, (UINT)-1, TRUE);
            }
        }
        DisableEntry(i);  // leaves the stream: may call its Close
    } else {
        bool wasOpen = IsOutputOpen();
        EnableEntry(i);  // joins a running or paused stream: may call its Open
        if (!EntryStillListed(list, i))
            return;
        CheckEntryItem(i, pluginList.at(i).enabled);
        if (!wasOpen && HostPlayState() == 1)
            Notify(NOT_IN_USE_NOTICE);
    }
    // A plug-in's call or a box may have let another command change the entry: store what
    // holds now.
    if (!EntryStillListed(list, i))
        return;
    CheckEntryItem(i, pluginList.at(i).enabled);
    WriteSetting(pluginList.at(i).fileName, pluginList.at(i).enabled ? 1 : 0);
    if (current && !IsOwnModule(current))
        Notify(NOT_IN_USE_NOTICE);
}

void MakePrimary(size_t i)
{
    const unsigned list = ListGeneration();
    if (!pluginList.at(i).enabled) {
        if (!Confirm(ENABLE_FIRST_QUESTION) || !EntryStillListed(list, i))
            return;
        EnableEntry(i);  // does nothing if a command inside the box enabled it already
        if (!EntryStillListed(list, i))
            return;
        CheckEntryItem(i, pluginList.at(i).enabled);
        if (!pluginList.at(i).enabled)
            return;  // disabled again from inside its Open: no primary that is not enabled
    }
    SetMenuDefaultItem(OutputSubmenu, UINT(i), TRUE);
    SetPrimaryByName(pluginList.at(i).fileName);
    for (size_t k = 0; k < pluginList.count(); ++k) {
        const PluginEntry &e = pluginList.at(k);
        WriteSetting(e.fileName, (e.enabled ? 1 : 0) + (e.primary ? 1 : 0));
    }
}

void ToggleFlag(int &flag, UINT id, const char *key)
{
    flag = flag == 0 ? 1 : 0;
    CheckMenuItem(PreferencesSubmenu, id, MF_BYCOMMAND | (flag ? MF_CHECKED : MF_UNCHECKED));
    WriteSetting(key, flag);
}

void ConfigureDsp()
{
    winampDSPModule *dsp = FindActiveDspModule();
    if (dsp && dsp->Config)
        dsp->Config(dsp);
}

bool HandleGlobal(HWND window, UINT sub)
{
    switch (sub) {
    case 0: ShowAbout(window); return true;
    case 1: ShowUsage(window); return true;
    case 2: ToggleFlag(settings.messages, ID_MESSAGES, "messages"); return true;
    case 3: ToggleFlag(settings.autoplay, ID_AUTOPLAY, "autoplay"); return true;
    case 4:
        ToggleFlag(settings.menu, ID_MENU_ALWAYS, "menu");
        RefreshOutputItem();
        return true;
    case 5: ConfigureDsp(); return true;
    case 6: ShowDelayDialog(); return true;
    case 255: return true;
    default: return false;
    }
}

}  // namespace

namespace {

bool Handles(UINT code, UINT arg)
{
    if (code == CMD_GLOBAL)
        return arg <= 6 || arg == 255;
    return code >= CMD_TOGGLE_ENABLED && code <= CMD_PLUGIN_ABOUT && arg < pluginList.count();
}

bool Dispatch(HWND window, UINT code, UINT arg)
{
    if (code == CMD_GLOBAL)
        return HandleGlobal(window, arg);
    switch (code) {
    case CMD_TOGGLE_ENABLED: ToggleEntry(arg); break;
    case CMD_SET_PRIMARY: MakePrimary(arg); break;
    case CMD_PLUGIN_CONFIG:
        // The record, not the entry: the plug-in's dialog may outlive the list (Quit).
        if (Out_Module *m = pluginList.at(arg).module; m && m->Config)
            m->Config(window);
        break;
    case CMD_PLUGIN_ABOUT:
        if (Out_Module *m = pluginList.at(arg).module; m && m->About)
            m->About(window);
        break;
    }
    return true;
}

}  // namespace

bool HandleCommand(HWND window, WPARAM wParam, bool sentByAnotherThread)
{
    UINT code = wParam & 0xFF;
    UINT arg = (wParam >> 8) & 0xFF;
    if (!Handles(code, arg))
        return false;
    // Sent from another thread (a plug-in's call on the playback thread, a hotkey): the sender
    // gets its answer now. Our boxes, dialogs and plug-in calls pump messages, and a Quit inside
    // them must not find that thread still waiting for us while the player waits for it. Our own
    // waveOut fallback does not block in its send: it is answered once its command has run.
    // Only this very message is answered, never one the player is handling around it.
    if (sentByAnotherThread &&
        !(wParam + 1 == WPARAM(__atomic_load_n(&fallbackCommand, __ATOMIC_ACQUIRE))))
        ReplyMessage(0);
    return Dispatch(window, code, arg);
}
