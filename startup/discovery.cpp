// Finding the output plug-ins to drive: loaded by the player, in our folder, not excluded,
// not ourselves. Each gets a list entry, a menu item and a hotkey.
#include <stdlib.h>
#include <string.h>
#include "startup.h"
#include "../fanout/fanout.h"
#include "../host/host.h"
#include "../settings/settings.h"
#include "../ui/ui.h"

static genHotkeysAddStruct HotkeyRecord;

static Out_Module *LoadedOutputRecord(const char *name)
{
    HMODULE library = GetModuleHandleA(name);
    if (!library)
        return nullptr;
    GetOutModuleFn get = reinterpret_cast<GetOutModuleFn>(
        reinterpret_cast<void *>(GetProcAddress(library, "winampGetOutModule")));
    return get ? get() : nullptr;
}

static char *CopyText(const char *text)
{
    size_t length = strlen(text);
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy)
        memcpy(copy, text, length + 1);
    return copy;
}

static void RegisterHotkey(size_t index, const Out_Module *module, LPARAM hotkeyMessage)
{
    static const char PREFIX[] = "Orvelle: ";
    const char *description = module->description ? module->description : "";
    size_t length = strlen(description);
    char *name = static_cast<char *>(malloc(sizeof PREFIX + length));
    if (!name)
        return;
    memcpy(name, PREFIX, sizeof PREFIX - 1);
    memcpy(name + sizeof PREFIX - 1, description, length + 1);

    HotkeyRecord.name = name;
    HotkeyRecord.uMsg = WM_COMMAND;
    HotkeyRecord.wParam = EntryCommand(index, CMD_TOGGLE_ENABLED);
    HotkeyRecord.id = module->description;
    SendMessageA(ownModule.hMainWindow, WM_WA_IPC, reinterpret_cast<WPARAM>(&HotkeyRecord),
                 hotkeyMessage);
    HotkeyRecord.name = nullptr;  // the text lives only until the send returns
    free(name);
}

void DiscoverPlugins(const char *folder, const char *exclude, LPARAM hotkeyMessage)
{
    char pattern[MAX_PATH + 16];
    if (strlen(folder) + sizeof "out*.dll" > sizeof pattern)
        return;
    strcpy(pattern, folder);
    strcat(pattern, "out*.dll");

    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    const unsigned generation = ListGeneration();
    do {
        const char *name = found.cFileName;
        if (strstr(exclude, name))
            continue;
        Out_Module *module = LoadedOutputRecord(name);
        if (!module || IsOwnModule(module))
            continue;
        int stored = ReadPluginState(name);
        size_t index = pluginList.count();
        char *fileName = CopyText(name);
        int delay = ReadPluginDelay(name);
        // Made here, on the main thread: a stream's start must not allocate.
        Follower *follower = ReadPluginFollow(name) ? NewFollower() : nullptr;
        const int channels = ReadPluginChannels(name);
        char *channelBuffer = channels != CHANNELS_STEREO ? NewChannelBuffer() : nullptr;
        if (!fileName || !AppendPlugin(module, fileName, stored, delay, ReadPluginLevel(name),
                                       channels, channelBuffer, follower, generation)) {
            free(fileName);
            FreeFollower(follower);
            free(channelBuffer);
            break;
        }
        // The player may have opened a stream while an earlier registration was sent: the new
        // entry joins it, and a Quit inside that Open ends the discovery.
        SyncEntry(index);
        if (ListGeneration() != generation)
            break;
        // Beyond 255 an index byte would name another entry: audio only, no item, no hotkey.
        if (index < ADDRESSABLE_ENTRIES) {
            AddEntryItem(index, pluginList.at(index), stored);
            RegisterHotkey(index, module, hotkeyMessage);
            // The registration is a message: a Quit handled inside it ends the discovery.
            if (ListGeneration() != generation)
                break;
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
}
