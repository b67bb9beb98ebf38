// Each driven plug-in's open state, owned here and nowhere else.
//
// What holds, whatever the player's threads, the user's commands, boxes and plug-ins that pump
// messages, and Quit do in between:
// - A plug-in's Open and Close alternate and never run at once on two threads. Write and Flush
//   reach it only while it is open for the running stream; SetVolume and SetPan reach every
//   enabled plug-in, open or not. Only the player's own Close calls Close on a closed plug-in.
// - Outside the player's Open, a plug-in is open exactly when it is enabled and a stream is
//   running, as soon as no call of it is in progress. A refused Open leaves every plug-in
//   closed, and nothing opens until the next Open.
// - After Quit nothing here calls a plug-in again; a late call on another thread reads only
//   what Quit retired, which stays valid until the library unloads.
//
// The lock and the claims:
// - stateLock guards the list's shape, every entry's fields, openParams, outputOpen, the stream
//   serial and listGeneration. It is held only for a few reads and writes: never while a
//   plug-in is called, a box is up or anything is awaited. Nothing else is ever taken under it.
// - A plug-in's Open, Close, Write and Flush are made by the thread that holds its claim
//   (claims.cpp). Nobody waits for a claim: work for a claimed plug-in (bringing its open state
//   in line, a seek, a new delay) is handed to the holder, who does it when its call returns,
//   on its own thread. A plug-in in no call is opened or closed at once by whoever wants it.
// - The walks read `module`, `primary` and `live` through ReadFlag. The seek's walk claims each
//   live entry; the audio walk marks it instead (claims.cpp). Both look at `live` again once
//   inside: closing clears `live` first, so no walk calls a plug-in after its Close.
// - Only the main thread changes the list's shape, `enabled` and `primary`, so it may read them
//   without the lock. Any other thread takes stateLock to read anything.
//
// The waits that remain, and why none can wait back (the tests load a build that notes each of
// them and fails on any circle among them, wait_check.h):
// - stateLock: its holders call nothing, send nothing and take nothing else.
// - The player's Open, on a thread other than the main window's and inside no plug-in's call,
//   waits for the primary while another thread is inside its Open or Close: the player needs
//   its answer. The main thread waits for nobody, a thread inside a plug-in's call never waits
//   here, the wait answers what other threads send this one (a plug-in may keep a window on it),
//   and it ends at once when the stream changes or Quit empties the list.
// - The audio walk waits out a claim held only for our bookkeeping (a few reads and writes under
//   stateLock, whose holders wait for nothing); a holder inside the plug-in's call is passed by.
// - The waveOut fallback, on such a thread, does not block in its send to the main window: it
//   waits until its set-primary command has been delivered and handled, and gives up at once
//   when the stream changes or Quit empties the list. The main thread's own Open runs the
//   command inside the send.
// - A command another thread sends the main window (a hotkey, a plug-in's call, the fallback) is
//   answered before it runs: the sender never waits behind a box, a dialog or a plug-in's call.
// - Quit waits for nothing. The player then waits for its own threads' calls; those call no
//   plug-in and take nothing but stateLock once they see the list emptied.
//
// After anything that can pump messages, look again: the list may be gone.
#include <string.h>
#include "fanout.h"
#include "../host/host.h"

OpenParams openParams;
bool outputOpen;
bool playPending;
unsigned streamStarting;

unsigned streamSerial;
volatile LONG fallbackCommand;

static bool Listed(unsigned generation, size_t index)
{
    return generation == listGeneration && index < pluginList.count();
}

static bool WantsOpen(const PluginEntry &e)
{
    return e.module && e.enabled && outputOpen;
}

// Calls its Close, open or not; with stateLock held (dropped around the call) and the claim ours.
static void CallClose(PluginEntry *e)
{
    e->openState = ENTRY_CLOSING;
    UnlockState();
    BeginCall(e);
    e->module->Close();
    EndCall(e);
    LockState();
    e->openState = ENTRY_CLOSED;
}

// Closed or opening, its clock is taken as it is: an answer about another stream must not be
// looked up in the last one's map. With stateLock held.
static void TakeClockAsItIs(PluginEntry *e)
{
    e->clockStart = InterlockedIncrement(&clockStarts);
    ClockMapStart(&e->clock, 0, 0, e->clockStart);
}

LONG PrimaryClockStart(Out_Module *primary)
{
    LockState();
    LONG start = 0;
    for (size_t i = 0; i < pluginList.count() && !start; ++i)
        if (pluginList.at(i).module == primary)
            start = pluginList.at(i).clockStart;
    UnlockState();
    return start;
}

// Takes an open entry out of the stream and closes it.
static void CloseClaimed(PluginEntry *e)
{
    StoreFlag(e->live, false);
    // Out of the walk already: nothing of its delay carries over to its next stream.
    e->appliedDelayMs = 0;
    e->skipAudio = 0;
    __atomic_store_n(&e->pendingSilence, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&e->pacedSilence, 0, __ATOMIC_RELEASE);
    StopFollowing(e);
    BacklogClosed(e);
    TakeClockAsItIs(e);
    CallClose(e);
}

// Brings the entry's open state to what is wanted, with stateLock held and the claim ours;
// drops the lock around the plug-in's calls and looks again after each, until the two agree
// or the list is gone.
static void SyncLocked(PluginEntry *e)
{
    while (e->listedIn == listGeneration) {
        bool wanted = WantsOpen(*e);
        if (e->openState == ENTRY_OPEN && !(wanted && e->openStream == streamSerial)) {
            CloseClaimed(e);
        } else if (e->openState == ENTRY_CLOSED && wanted) {
            Out_Module *module = e->module;
            const unsigned generation = e->listedIn;
            e->openState = ENTRY_OPENING;
            const OpenParams p = openParams;
            const unsigned stream = streamSerial;
            // With delays in use, each plug-in's buffer is measured while still empty, so the
            // user can be told when a delay will not fit in it.
            const bool measure = DelaysInUse();
            // Joining a stream under way, it must wait for what the primary still holds.
            Out_Module *primary = JoinedPrimary(*e);
            TakeClockAsItIs(e);
            UnlockState();
            BeginCall(e);
            int value = module->Open(p.rate, p.channels, p.bits, p.bufferMs, p.prebufferMs);
            int capacity = 0;
            if (measure && value >= 0 && GenerationNow() == generation)
                capacity = module->CanWrite();
            EndCall(e);
            // The primary's clock as it is asked what it holds, not as it was before the Open: a
            // seek that the Open let in has started it over since.
            const PrimaryMeasure m = MeasurePrimaryForJoin(
                value >= 0 && GenerationNow() == generation ? primary : nullptr, generation);
            // Joining, it may have to hold as much as the primary does.
            if (GenerationNow() == generation)
                PrepareBacklog(e, p, capacity, m.heldMs);
            LockState();
            // Quit came while it opened: the player is done with all of us, and it stays open.
            e->openState = ENTRY_OPEN;
            e->openStream = stream;
            e->openResult = value;
            e->joinWaitDue = false;
            if (e->listedIn == listGeneration) {
                PrepareDelay(*e, p, capacity);
                if (primary)
                    WaitForPrimary(*e, m.heldMs, m.writtenMs, m.playedMs, m.musicAt, m.start);
            }
        } else {
            StoreFlag(e->live, e->openState == ENTRY_OPEN && wanted);
            return;
        }
    }
}

void SyncClaimed(PluginEntry *e)
{
    LockState();
    SyncLocked(e);
    UnlockState();
}

// The entry at index, if listed in that generation.
static PluginEntry *EntryAt(unsigned generation, size_t index)
{
    return Listed(generation, index) ? &pluginList.at(index) : nullptr;
}

void EnableEntry(size_t index)
{
    LockState();
    PluginEntry *e = EntryAt(listGeneration, index);
    const unsigned generation = listGeneration;
    if (e)
        StoreFlag(e->enabled, true);
    const bool leveled = e && e->shape.level < 100;
    UnlockState();
    if (e)
        HandOver(e, DUE_SYNC);
    // A level set while it was off: the player's volume reached it at full, or not at all.
    if (leveled && GenerationNow() == generation)
        SendVolume(e, e->module, generation);
}

void DisableEntry(size_t index)
{
    LockState();
    PluginEntry *e = EntryAt(listGeneration, index);
    if (e) {
        StoreFlag(e->enabled, false);
        StoreFlag(e->live, false);  // no walk starts a call of it any more
    }
    UnlockState();
    if (e)
        HandOver(e, DUE_SYNC);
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
    NotePlayerPaused(false);
    LockState();
    openParams = params;
    outputOpen = true;
    // The break first: a walk that sees the new epoch then sees the break, and notes nothing.
    InterlockedIncrement(&streamBreaks);
    BeginClockEpoch(0);
    if (++streamSerial == 0)
        streamSerial = 1;
    unsigned stream = streamSerial;
    streamStarting = stream;
    *generation = listGeneration;
    UnlockState();
    return stream;
}

unsigned StopStream()
{
    LockState();
    outputOpen = false;
    // The break first: a walk that sees the new epoch then sees the break, and notes nothing.
    InterlockedIncrement(&streamBreaks);
    BeginClockEpoch(0);
    if (++streamSerial == 0)
        streamSerial = 1;
    unsigned generation = listGeneration;
    UnlockState();
    return generation;
}

// Every entry of the list as it is now is brought in line, or handed to the thread in its call.
static void SyncAll(const ListSnapshot &list)
{
    for (size_t i = 0; i < list.count && GenerationNow() == list.generation; ++i)
        HandOver(list.slots[i], DUE_SYNC);
}

void EndStream(unsigned stream)
{
    LockState();
    if (stream == streamSerial)
        outputOpen = false;
    UnlockState();
    SyncAll(SnapshotList());
}

// Waiting is for a thread other than the main window's, which waits for nobody, and for one
// inside no plug-in's call: its holder might be waiting for that plug-in in turn.
static bool MayWait()
{
    HWND window = ownModule.hMainWindow;
    if (window && GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
        return false;
    return !HoldsAClaim();
}

// Whether the primary at entry e is inside another thread's Open or Close, with stateLock held.
// Until it is open for this stream, whatever is due: the thread inside its call may still be
// on the way to closing it for the stream before.
static bool PrimaryBusyElsewhere(const PluginEntry &e, unsigned stream)
{
    return e.module && e.enabled && e.primary && ClaimedElsewhere(&e) &&
           !(e.openState == ENTRY_OPEN && e.openStream == stream);
}

// Opens entry index for the stream if it is enabled. A primary that another thread is opening
// or closing right now is waited for, off the main thread: the player needs its answer.
void JoinStream(size_t index, unsigned stream)
{
    LockState();
    const unsigned generation = listGeneration;
    PluginEntry *e = EntryAt(generation, index);
    UnlockState();
    if (!e)
        return;
    HandOver(e, DUE_SYNC);
    if (!MayWait())
        return;
    for (;;) {
        LockState();
        bool wait = Listed(generation, index) && stream == streamSerial &&
                    PrimaryBusyElsewhere(*e, stream);
        UnlockState();
        if (!wait)
            return;
        NoteWait(WAIT_CLAIM, "the player's Open waits for a primary another thread opens", true,
                 true);
        PauseAnsweringSends();
    }
}

// The answer of the primary as it is now, if it is open for this stream; with several, the
// last listed. The user may have chosen another primary while the walk went on, even from inside
// that plug-in's own Open on another thread: such a primary is waited for, as in JoinStream.
// On the main thread, which waits for nobody, a primary inside a call right now (the player
// opened from within one, or while another thread is inside it) is opened for this stream as
// soon as that call returns: its last answer to an Open stands for it, rather than a false
// waveOut question.
// Work handed over to bring it in line is carried out by the thread that just left it, a moment
// later: until then it counts as in a call. Read before the claim and the mark: a holder that
// took the work over claimed first, and cannot finish without stateLock, held here.
static bool SyncHandedOver(const PluginEntry *e)
{
    return __atomic_load_n(&e->due, __ATOMIC_SEQ_CST) & DUE_SYNC;
}

bool PrimaryAnswer(unsigned stream, int *result)
{
    const bool mayWait = MayWait();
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
            } else if (PrimaryBusyElsewhere(e, stream) && mayWait) {
                busyElsewhere = true;
            } else if ((SyncHandedOver(&e) || InACall(&e)) && e.openStream != 0 &&
                       e.openResult >= 0) {
                *result = e.openResult;
                found = true;
            }
        }
        if (!busyElsewhere || stream != streamSerial) {
            UnlockState();
            return found;
        }
        UnlockState();
        NoteWait(WAIT_CLAIM, "the player's Open waits for the answer of a primary another "
                             "thread opens", true, true);
        PauseAnsweringSends();
        LockState();
    }
}

// The player's Close reaches every listed plug-in, closed ones included. One in no call is
// closed at once; one inside a call is closed by the thread making it, when that call returns.
void CloseForPlayer(size_t index, unsigned generation)
{
    LockState();
    PluginEntry *e = EntryAt(generation, index);
    UnlockState();
    if (!e || !e->module)
        return;
    if (!TryClaim(e)) {
        HandOver(e, DUE_SYNC);
        return;
    }
    LockState();
    if (e->openState == ENTRY_CLOSED && e->listedIn == listGeneration)
        CallClose(e);
    // An open one; or a stream that a command inside that Close started meanwhile.
    SyncLocked(e);
    UnlockState();
    Release(e);
}

void CloseIdleForQuit()
{
    LockState();
    outputOpen = false;
    if (++streamSerial == 0)
        streamSerial = 1;
    UnlockState();
    const ListSnapshot list = SnapshotList();
    for (size_t i = 0; i < list.count && GenerationNow() == list.generation; ++i) {
        PluginEntry *e = list.slots[i];
        if (e->openState != ENTRY_CLOSED && TryClaim(e)) {
            SyncClaimed(e);
            Release(e);
        }
    }
}

void SyncEntry(size_t index)
{
    LockState();
    PluginEntry *e = EntryAt(listGeneration, index);
    UnlockState();
    if (e)
        HandOver(e, DUE_SYNC);
}
