// Each driven plug-in's open state, owned here and nowhere else.
//
// What holds, whatever the player's threads, the user's commands, boxes and plug-ins that pump
// messages, and Quit do in between:
// - A plug-in's Open and Close alternate and never run at once on two threads. Write and Flush
//   reach it only while it is open for the running stream; SetVolume and SetPan reach every
//   enabled plug-in, open or not. Only the player's own Close calls Close on a closed plug-in.
// - Outside the player's Open, a plug-in is open exactly when it is enabled and a stream is
//   running. A refused Open leaves every plug-in closed, and nothing opens until the next Open.
// - After Quit nothing here touches the list or calls a plug-in again.
//
// The locks:
// - stateLock guards the store's pointer and size, every entry's fields, openParams,
//   outputOpen, the stream serial and listGeneration. It is held only for a few reads and
//   writes: never while a plug-in is called, a box is up or another lock is awaited.
// - listLock is held by Write and Flush for their whole walk, so those walks read only
//   `module`, `primary` and `live`, through ReadFlag, and the list generation, which they check
//   after each plug-in's call (Quit inside it). Append and clear take it before stateLock. A
//   plug-in leaving the walk has `live` cleared first and is closed only after the walk in
//   progress has let go of listLock; whoever waits for that answers the messages other threads
//   send meanwhile. SetVolume and SetPan take no walk: they call records copied under
//   stateLock, and check the generation before each call.
// - Only the main thread changes the store's shape, `enabled` and `primary`, so it may read
//   them without a lock. Any other thread takes stateLock to read anything.
//
// A transition is claimed under stateLock (OPENING or CLOSING with the thread's id), run
// without it, and settled under it again. Whoever settles one looks at the wish once more and
// carries on until the two agree: a command that arrives meanwhile only changes the wish.
// After anything that can pump messages, look again: the list may be gone.
#include <string.h>
#include "fanout.h"

OpenParams openParams;
bool outputOpen;
bool playPending;

unsigned streamSerial;

static bool Listed(unsigned generation, size_t index)
{
    return generation == listGeneration && index < pluginList.count();
}

bool deferredSync;

// Waits until no audio walk is in progress; later walks already see the cleared `live`.
// False when the calling thread is itself inside a walk (a plug-in's call let a command in):
// that walk cannot be waited for, so the caller leaves its work to the walk's end.
static bool WaitForAudioWalk()
{
    bool nested = LockListAnswering();
    UnlockList();
    return !nested;
}

// Claims the entry and calls its Close; the entry must be idle. With stateLock held.
static void ClaimAndClose(size_t index, unsigned generation, Out_Module *module)
{
    PluginEntry &e = pluginList.at(index);
    e.openState = ENTRY_CLOSING;
    e.busyThread = GetCurrentThreadId();
    // Out of the walk already: nothing of its delay carries over to its next stream.
    e.appliedDelayMs = 0;
    e.skipAudio = 0;
    __atomic_store_n(&e.pendingSilence, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&e.pacedSilence, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&e.timeShift, 0, __ATOMIC_RELEASE);
    UnlockState();
    module->Close();
    LockState();
    if (Listed(generation, index))
        pluginList.at(index).openState = ENTRY_CLOSED;
}

static bool WantsOpen(const PluginEntry &e)
{
    return e.module && e.enabled && outputOpen;
}

// Brings entry index's open state to what is wanted. Called and returns with stateLock held;
// drops it around the plug-in's calls. Stops when the two agree, when another thread is in
// the middle of a transition of this plug-in (it looks again when done), or when the list
// is gone.
static void SyncLocked(size_t index, unsigned generation)
{
    // A plug-in leaving the stream is taken out of the walk, the walk in progress is waited for
    // while the plug-in is still open and unclaimed (a command or the player's Open may come in
    // meanwhile and settle it themselves), and only then claimed and closed.
    bool outOfWalk = false;
    while (Listed(generation, index)) {
        PluginEntry &e = pluginList.at(index);
        if (e.openState == ENTRY_OPENING || e.openState == ENTRY_CLOSING)
            return;
        bool wanted = WantsOpen(e);
        Out_Module *module = e.module;
        if (e.openState == ENTRY_OPEN && !(wanted && e.openStream == streamSerial)) {
            if (!outOfWalk || ReadFlag(e.live)) {
                StoreFlag(e.live, false);
                UnlockState();
                bool waited = WaitForAudioWalk();
                LockState();
                if (!waited && Listed(generation, index)) {
                    StoreFlag(deferredSync, true);  // this thread's walk ends it
                    return;
                }
                outOfWalk = true;
                continue;  // look again: the list may be gone, or the plug-in wanted again
            }
            ClaimAndClose(index, generation, module);
        } else if (e.openState == ENTRY_CLOSED && wanted) {
            e.openState = ENTRY_OPENING;
            e.busyThread = GetCurrentThreadId();
            const OpenParams p = openParams;
            const unsigned stream = streamSerial;
            // With delays in use, each plug-in's buffer is measured while still empty, so the
            // user can be told when a delay will not fit in it.
            const bool measure = DelaysInUse();
            UnlockState();
            int value = module->Open(p.rate, p.channels, p.bits, p.bufferMs, p.prebufferMs);
            int capacity = 0;
            if (measure && value >= 0 && GenerationNow() == generation)
                capacity = module->CanWrite();
            LockState();
            if (!Listed(generation, index))
                return;  // Quit came while it opened: the player is done with all of us
            PluginEntry &opened = pluginList.at(index);
            opened.openState = ENTRY_OPEN;
            opened.openStream = stream;
            opened.openResult = value;
            PrepareDelay(opened, p, capacity);
        } else {
            StoreFlag(e.live, e.openState == ENTRY_OPEN && wanted);
            return;
        }
        outOfWalk = false;
    }
}

void EnableEntry(size_t index)
{
    LockState();
    const unsigned generation = listGeneration;
    if (Listed(generation, index)) {
        StoreFlag(pluginList.at(index).enabled, true);
        SyncLocked(index, generation);
    }
    UnlockState();
}

void DisableEntry(size_t index)
{
    LockState();
    const unsigned generation = listGeneration;
    if (Listed(generation, index)) {
        PluginEntry &e = pluginList.at(index);
        StoreFlag(e.enabled, false);
        StoreFlag(e.live, false);
        SyncLocked(index, generation);
    }
    UnlockState();
}

bool ClearPrimaryWhileStopped(size_t index)
{
    LockState();
    // Decided in one step with the stream's state: an Open that starts right after this
    // finds no primary and asks, rather than losing its primary mid-stream.
    bool stopped = !outputOpen;
    if (stopped && index < pluginList.count())
        StoreFlag(pluginList.at(index).primary, false);
    UnlockState();
    return stopped;
}

void SetPrimaryByName(const char *fileName)
{
    LockState();
    for (size_t i = 0; i < pluginList.count(); ++i) {
        PluginEntry &e = pluginList.at(i);
        StoreFlag(e.primary, e.fileName && fileName && strcmp(e.fileName, fileName) == 0);
    }
    UnlockState();
}

bool IsOutputOpen()
{
    LockState();
    bool open = outputOpen;
    UnlockState();
    return open;
}

unsigned BeginStream(const OpenParams &params, unsigned *generation)
{
    LockState();
    openParams = params;
    outputOpen = true;
    if (++streamSerial == 0)
        streamSerial = 1;
    unsigned stream = streamSerial;
    *generation = listGeneration;
    UnlockState();
    return stream;
}

unsigned StopStream()
{
    LockState();
    outputOpen = false;
    if (++streamSerial == 0)
        streamSerial = 1;
    unsigned generation = listGeneration;
    UnlockState();
    return generation;
}

void EndStream(unsigned stream)
{
    LockState();
    const unsigned generation = listGeneration;
    if (stream == streamSerial)
        outputOpen = false;
    for (size_t i = 0; Listed(generation, i); ++i)
        SyncLocked(i, generation);
    UnlockState();
}

// Opens entry index for the stream if it is enabled. A primary that another thread is opening
// or closing right now is waited for: the player needs its answer.
void JoinStream(size_t index, unsigned stream)
{
    LockState();
    const unsigned generation = listGeneration;
    for (;;) {
        SyncLocked(index, generation);
        if (!Listed(generation, index) || stream != streamSerial)
            break;
        const PluginEntry &e = pluginList.at(index);
        bool busyElsewhere = (e.openState == ENTRY_OPENING || e.openState == ENTRY_CLOSING) &&
                             e.busyThread != GetCurrentThreadId();
        if (!busyElsewhere || !e.module || !e.enabled || !e.primary)
            break;
        UnlockState();
        Sleep(1);
        LockState();
    }
    UnlockState();
}

// The answer of the primary as it is now, if it is open for this stream; with several, the
// last listed. The user may have chosen another primary while the walk went on, even from inside
// that plug-in's own Open on another thread: such a primary is waited for, as in JoinStream.
bool PrimaryAnswer(unsigned stream, int *result)
{
    LockState();
    for (;;) {
        bool found = false, busyElsewhere = false;
        for (size_t i = 0; i < pluginList.count(); ++i) {
            const PluginEntry &e = pluginList.at(i);
            if (!e.module || !e.enabled || !e.primary)
                continue;
            if (e.openState == ENTRY_OPEN && e.openStream == stream) {
                *result = e.openResult;
                found = true;
            } else if ((e.openState == ENTRY_OPENING || e.openState == ENTRY_CLOSING) &&
                       e.busyThread != GetCurrentThreadId()) {
                busyElsewhere = true;
            }
        }
        if (!busyElsewhere || stream != streamSerial) {
            UnlockState();
            return found;
        }
        UnlockState();
        Sleep(1);
        LockState();
    }
}

void SyncEntry(size_t index)
{
    LockState();
    SyncLocked(index, listGeneration);
    UnlockState();
}

void RunDeferredSync()
{
    StoreFlag(deferredSync, false);
    LockState();
    const unsigned generation = listGeneration;
    for (size_t i = 0; Listed(generation, i); ++i)
        SyncLocked(i, generation);
    UnlockState();
}

// The player's Close reaches every listed plug-in, closed ones included; an open one is closed
// as any plug-in leaving the stream, and one that another thread is opening or closing right
// now is left to that thread, which finds it unwanted.
void CloseForPlayer(size_t index, unsigned generation)
{
    LockState();
    if (Listed(generation, index)) {
        const PluginEntry &e = pluginList.at(index);
        if (e.module && e.openState == ENTRY_CLOSED)
            ClaimAndClose(index, generation, e.module);
        // An open one; or a stream that a command inside that Close started meanwhile.
        SyncLocked(index, generation);
    }
    UnlockState();
}
