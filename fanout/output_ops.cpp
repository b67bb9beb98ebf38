// The eleven output operations. Answers that steer the player come from the primary; audio,
// volume, pan and flush reach every enabled plug-in.
#include <string.h>
#include "fanout.h"
#include "../host/host.h"

OpenParams openParams;
bool outputOpen;
bool playPending;

namespace {

// Counts the player's Opens, so that one Open never opens the same plug-in twice and a
// plug-in joining the stream knows whether the stream it joined is still the current one.
unsigned streamSerial;

// Index whose set-primary our own waveOut fallback is sending; that pass opens it itself.
size_t fallbackIndex = (size_t)-1;

void SetFallbackIndex(size_t index)
{
    LockList();
    fallbackIndex = index;
    UnlockList();
}

enum OpenState { NoPrimary, PrimaryOpened, Fallback };

const char WAVEOUT_FILE[] = "out_wave.dll";

const char WAVEOUT_QUESTION[] =
    "No enabled output plugins and/or primary output plugin have been found.\n"
    "Please select an output plugin from the menu and set a primary output plugin.\n\n"
    "Do you want to use the default settings and use waveOut as output plugin ?";

bool IsWaveOutFile(const char *name)
{
    if (!name || strlen(name) != sizeof WAVEOUT_FILE - 1)
        return false;
    for (size_t i = 0; name[i]; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != WAVEOUT_FILE[i])
            return false;
    }
    return true;
}

// The primary's record, read under the lock so a Quit on the main thread cannot free the
// store under us; the record itself belongs to its plug-in and stays valid.
Out_Module *PrimaryModule()
{
    LockList();
    PluginEntry *e = pluginList.firstPrimary();
    Out_Module *module = e ? e->module : nullptr;
    UnlockList();
    return module;
}

}  // namespace

int FanOutOpen(int rate, int channels, int bits, int bufferMs, int prebufferMs)
{
    LockList();
    openParams = OpenParams{rate, channels, bits, bufferMs, prebufferMs};
    outputOpen = true;
    if (++streamSerial == 0)
        streamSerial = 1;
    const unsigned stream = streamSerial;
    UnlockList();

    int result = 0;
    OpenState state = NoPrimary;
    for (;;) {
        LockList();
        bool empty = pluginList.count() == 0;
        UnlockList();
        if (empty) {
            playPending = true;
            return -1;
        }
        for (size_t i = 0;; ++i) {
            LockList();
            bool more = i < pluginList.count();
            const char *name = more ? pluginList.at(i).fileName : nullptr;
            UnlockList();
            if (!more)
                break;

            // An index past 255 would reach entry i & 0xFF: never send it.
            if (state == Fallback && IsWaveOutFile(name) && i < ADDRESSABLE_ENTRIES) {
                SetFallbackIndex(i);
                SendMessageA(ownModule.hMainWindow, WM_COMMAND, ((i & 0xFF) << 8) | 204, 0);
                SetFallbackIndex((size_t)-1);
                state = NoPrimary;
            }

            LockList();
            if (i >= pluginList.count()) {
                UnlockList();
                break;
            }
            PluginEntry &e = pluginList.at(i);
            Out_Module *module = e.module;
            bool wanted = module && e.enabled;
            bool alreadyOpened = e.openedIn == stream;
            bool primary = e.primary;
            int earlier = e.openResult;
            if (wanted && !alreadyOpened)
                e.openedIn = stream;
            UnlockList();
            if (!wanted)
                continue;

            // A plug-in this same call already opened keeps its first answer: a second Open
            // without Close leaks the device in many plug-ins.
            int value = alreadyOpened ? earlier
                                      : module->Open(rate, channels, bits, bufferMs, prebufferMs);
            if (!alreadyOpened) {
                LockList();
                if (i < pluginList.count())
                    pluginList.at(i).openResult = value;
                UnlockList();
            }
            if (primary) {
                result = value;
                state = PrimaryOpened;
            }
        }
        if (state == PrimaryOpened)
            return result;
        if (state == Fallback)
            return -1;  // no waveOut plug-in to fall back on: a failure, not a success
        int answer = MessageBoxA(ownModule.hMainWindow, WAVEOUT_QUESTION, "Orvelle",
                                 MB_YESNO | MB_ICONQUESTION);
        if (answer != IDYES)
            return -1;
        state = Fallback;
    }
}

void FanOutClose()
{
    // Marked closed before the walk, so that a plug-in the user toggles meanwhile is neither
    // closed twice nor joined to a stream that is ending; the walk closes every plug-in.
    LockList();
    outputOpen = false;
    if (++streamSerial == 0)
        streamSerial = 1;
    UnlockList();
    for (size_t i = 0;; ++i) {
        LockList();
        bool more = i < pluginList.count();
        Out_Module *module = more ? pluginList.at(i).module : nullptr;
        UnlockList();
        if (!more)
            break;
        if (module)
            module->Close();
    }
}

int FanOutWrite(char *buffer, int length)
{
    int result = 0;
    LockList();
    PluginEntry *e = pluginList.entries;
    PluginEntry *end = e + pluginList.count();
    for (; e != end; ++e) {
        if (e->module && e->enabled) {
            int value = e->module->Write(buffer, length);
            if (e->primary)
                result = value;
        }
    }
    UnlockList();
    return result;
}

int FanOutIsPlaying()
{
    for (size_t i = 0;; ++i) {
        LockList();
        bool more = i < pluginList.count();
        Out_Module *module = nullptr;
        if (more && pluginList.at(i).enabled)
            module = pluginList.at(i).module;
        UnlockList();
        if (!more)
            return 0;
        if (module && module->IsPlaying())
            return 1;
    }
}

int FanOutCanWrite()
{
    Out_Module *module = PrimaryModule();
    return module ? module->CanWrite() : 0;
}

int FanOutPause(int pause)
{
    Out_Module *module = PrimaryModule();
    return module ? module->Pause(pause) : 0;
}

int FanOutGetOutputTime()
{
    Out_Module *module = PrimaryModule();
    return module ? module->GetOutputTime() : 0;
}

int FanOutGetWrittenTime()
{
    Out_Module *module = PrimaryModule();
    return module ? module->GetWrittenTime() : 0;
}

// Volume, pan and flush go to the same plug-ins as the audio, under the same lock.
template <typename Call> static void ForEachEnabled(Call call)
{
    LockList();
    for (size_t i = 0; i < pluginList.count(); ++i) {
        PluginEntry &e = pluginList.at(i);
        if (e.module && e.enabled)
            call(e.module);
    }
    UnlockList();
}

void FanOutSetVolume(int volume)
{
    ForEachEnabled([volume](Out_Module *m) { m->SetVolume(volume); });
}

void FanOutSetPan(int pan)
{
    ForEachEnabled([pan](Out_Module *m) { m->SetPan(pan); });
}

void FanOutFlush(int time)
{
    ForEachEnabled([time](Out_Module *m) { m->Flush(time); });
}

bool IsOutputOpen()
{
    return outputOpen;
}

void EnableEntry(size_t index)
{
    for (;;) {
        LockList();
        PluginEntry &e = pluginList.at(index);
        // Our own fallback pass opens the plug-in it made primary, right after this returns.
        if (!outputOpen || index == fallbackIndex || !e.module) {
            e.enabled = true;
            UnlockList();
            return;
        }
        Out_Module *module = e.module;
        OpenParams p = openParams;
        unsigned stream = streamSerial;
        UnlockList();

        // Opened first, enabled after: the playback thread must not write to it before.
        int value = module->Open(p.rate, p.channels, p.bits, p.bufferMs, p.prebufferMs);

        LockList();
        if (index >= pluginList.count()) {  // the list went while the plug-in was opening
            UnlockList();
            module->Close();
            return;
        }
        if (outputOpen && streamSerial == stream) {
            PluginEntry &joined = pluginList.at(index);
            joined.enabled = true;
            joined.openedIn = stream;
            joined.openResult = value;
            UnlockList();
            return;
        }
        UnlockList();
        // The stream ended or restarted while it was opening: undo and look again.
        module->Close();
    }
}

void DisableEntry(size_t index)
{
    LockList();
    PluginEntry &e = pluginList.at(index);
    e.enabled = false;
    Out_Module *module = e.module;
    bool open = outputOpen;
    UnlockList();
    // Out of the walk first, then closed: no Write can reach it after its Close.
    if (open && module)
        module->Close();
}

void ClearPrimary(size_t index)
{
    LockList();
    pluginList.at(index).primary = false;
    UnlockList();
}

void SetPrimaryByName(const char *fileName)
{
    LockList();
    for (size_t i = 0; i < pluginList.count(); ++i) {
        PluginEntry &e = pluginList.at(i);
        e.primary = e.fileName && fileName && strcmp(e.fileName, fileName) == 0;
    }
    UnlockList();
}
