// The eleven output operations. Answers that steer the player come from the primary; audio,
// volume, pan and flush reach every enabled plug-in, audio and flush once it is open.
#include <string.h>
#include "fanout.h"
#include "../host/host.h"

namespace {

enum FallbackState { NoPrimary, PrimaryOpened, Fallback };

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

// The walks', under walkLock: how many Writes are walking on this thread, and for the
// outermost, where its block lies in the epoch's music and which output it is at.
int writeDepth;
long long outerBlockAt;
size_t outerAt;
unsigned outerGeneration;

enum Step { STEP_ENTRY, STEP_END, STEP_STALE };

// Whether this Open still has entry i to look at. Read under the lock: a Quit may free the
// name, and a Close or another Open that came while a box was up makes this one stale.
Step LookAt(unsigned stream, unsigned generation, size_t i, bool *waveOut)
{
    LockState();
    Step step = STEP_STALE;
    if (stream == streamSerial && generation == listGeneration) {
        step = i < pluginList.count() ? STEP_ENTRY : STEP_END;
        *waveOut = step == STEP_ENTRY && IsWaveOutFile(pluginList.at(i).fileName);
    }
    UnlockState();
    return step;
}

// The primary's record, read under the lock so a Quit on the main thread cannot free the
// store under us; the record itself belongs to its plug-in and stays valid.
Out_Module *PrimaryModule(long *pendingSilence = nullptr)
{
    LockState();
    PluginEntry *e = pluginList.firstPrimary();
    Out_Module *module = e ? e->module : nullptr;
    if (pendingSilence)
        *pendingSilence = e ? __atomic_load_n(&e->pendingSilence, __ATOMIC_ACQUIRE) |
                                  __atomic_load_n(&e->pacedSilence, __ATOMIC_ACQUIRE)
                            : 0;
    UnlockState();
    return module;
}

// What the listener hears: the primary's clock looked up in its clock map. While its silence
// plays, that is where its clock started (0 at Open, the position sought to after a seek): never
// before it, or a seek forward would land short by the delay. One map answers for the whole
// stream, whatever is being handed meanwhile: a piece of silence is in the map before the
// primary gets it, so nothing it has played or counted as written lies beyond the map.
int HeardTime(int (*Out_Module::*query)())
{
    const PrimaryClock clock = ReadPrimaryClock();
    if (!clock.module)
        return 0;
    if (clock.flushing)
        return clock.flushTime;  // it is being reset to the time the player seeks to
    const int answer = (clock.module->*query)();
    // A seek came while it answered: the answer may be from either side of it, and the clock
    // stands at the position sought to until the primary has been flushed there.
    PluginEntry *e = clock.entry;
    if (__atomic_load_n(&e->flushing, __ATOMIC_ACQUIRE))
        return __atomic_load_n(&e->flushTime, __ATOMIC_ACQUIRE);
    // Another output made the primary goes on from where the old one was.
    return CarriedPosition(clock, ClockMapHeard(&e->clock, clock.clockStart, answer),
                           query == &Out_Module::GetOutputTime);
}

// The set-primary command of the waveOut fallback reaches the main window as a sent message,
// but this thread does not block in the send: should the player quit meanwhile and then wait
// for this very thread, a blocked send would never be answered. It waits instead for the answer,
// which the main window gives once the command has run, and gives up as soon as the stream or
// the list changes. On the main thread itself the send runs the command, and answers, before it
// returns: nothing is awaited there.
// Each send carries a ticket, and only the answer with its own ticket ends its wait: the answer
// to a send that gave up earlier may still come in meanwhile.
volatile LONG fallbackTickets, fallbackAnswered;

void CALLBACK FallbackAnswered(HWND, UINT, ULONG_PTR ticket, LRESULT)
{
    InterlockedExchange(&fallbackAnswered, LONG(ticket));
}

void SendFallbackCommand(size_t i, unsigned stream, unsigned generation)
{
    const WPARAM command = ((i & 0xFF) << 8) | 204;
    LONG ticket = InterlockedIncrement(&fallbackTickets);
    if (!ticket)
        ticket = InterlockedIncrement(&fallbackTickets);
    InterlockedExchange(&fallbackCommand, LONG(command + 1));
    if (!SendMessageCallbackA(ownModule.hMainWindow, WM_COMMAND, command, 0, FallbackAnswered,
                              ULONG_PTR(ticket))) {
        InterlockedExchange(&fallbackCommand, 0);
        return;
    }
    for (;;) {
        if (__atomic_load_n(&fallbackAnswered, __ATOMIC_ACQUIRE) == ticket)
            break;
        LockState();
        bool stale = stream != streamSerial || generation != listGeneration;
        UnlockState();
        if (stale)
            break;
        NoteWait(WAIT_THREAD_MESSAGES, "the waveOut fallback waits for its set-primary command",
                 true, true);
        // The answer is told to this thread by a callback, which only comes while it looks at
        // its messages.
        PauseAnsweringSends();
    }
    InterlockedCompareExchange(&fallbackCommand, 0, LONG(command + 1));
}

}  // namespace

int FanOutOpen(int rate, int channels, int bits, int bufferMs, int prebufferMs)
{
    NotePlayerCall call;
    unsigned generation;
    const unsigned stream =
        BeginStream(OpenParams{rate, channels, bits, bufferMs, prebufferMs}, &generation);
    // Until this Open answers, whatever opens starts with the stream: nobody joins it.
    struct Started {
        unsigned stream;
        ~Started()
        {
            LockState();
            if (streamStarting == stream)
                streamStarting = 0;
            UnlockState();
        }
    } started{stream};

    bool waveOut;
    if (LookAt(stream, generation, 0, &waveOut) == STEP_END) {
        LockState();
        playPending = true;
        UnlockState();
        EndStream(stream);
        return -1;
    }

    int result = 0;
    FallbackState state = NoPrimary;
    for (;;) {
        for (size_t i = 0;; ++i) {
            Step step = LookAt(stream, generation, i, &waveOut);
            if (step == STEP_STALE)
                return -1;  // closed or quit meanwhile: whoever did that put things right
            if (step == STEP_END)
                break;
            // An index past 255 would reach entry i & 0xFF: never send it.
            if (state == Fallback && waveOut && i < ADDRESSABLE_ENTRIES) {
                SendFallbackCommand(i, stream, generation);
                state = NoPrimary;
            }
            JoinStream(i, stream);
        }
        if (PrimaryAnswer(stream, &result))
            state = PrimaryOpened;
        if (state == PrimaryOpened && result >= 0)
            return result;
        // A failing primary, or no waveOut plug-in to fall back on: the player writes nothing
        // after a refusal, so no plug-in stays open for it.
        if (state != NoPrimary)
            break;
        int answer = MessageBoxA(ownModule.hMainWindow, WAVEOUT_QUESTION, "Orvelle",
                                 MB_YESNO | MB_ICONQUESTION);
        if (answer != IDYES)
            break;
        if (LookAt(stream, generation, 0, &waveOut) != STEP_ENTRY)
            return -1;
        state = Fallback;
    }
    EndStream(stream);
    return state == PrimaryOpened ? result : -1;
}

void FanOutClose()
{
    NotePlayerCall call;
    // The stream ends before the walk, so that a plug-in the user enables meanwhile is not
    // joined to it; the walk closes every plug-in.
    const unsigned generation = StopStream();
    for (size_t i = 0; EntryStillListed(generation, i); ++i)
        CloseForPlayer(i, generation);
}

// The block goes to every live plug-in in no other call. One inside a call on another thread
// (a seek from the main thread, its Close) misses it, as a secondary that cannot take a Write
// does; so does one this very thread is inside (the player wrote from within a plug-in's call),
// and so does every one while another thread's Write walks. A seek that begins meanwhile ends
// the walk: the block is from before it.
//
// One locked instruction per output: the mark (claims.cpp). The mark is cleared with a plain
// store, so the work handed over while the walk was inside is looked for only after the next
// locked instruction, which makes the clear seen by every claimer first: one that still saw the
// mark had set its due flag before, and the walk finds it. The last one gets a fence of its
// own, and is settled after the walk's lock is left: settling claims it, as any thread may.
int FanOutWrite(char *buffer, int length)
{
    NotePlayerCall call;
    if (!TryEnterCriticalSection(&walkLock))
        return 0;
    int result = 0;
    const ListSnapshot list = ReadListForWalk();
    const LONG breaks = __atomic_load_n(&streamBreaks, __ATOMIC_ACQUIRE);
    const LONG me = LONG(GetCurrentThreadId());
    // The alignment clicks go into the block itself, so every output has them at one point of
    // the music; under the walk's lock, as their one buffer and their count need. A walk nested
    // in a plug-in's call leaves its block as it is: the outer walk's block is in that buffer.
    if (walkLock.RecursionCount == 1)
        buffer = MixAlignClicks(buffer, length);
    // Where the block lies in the epoch's music, or -1 when that is not known.
    const long long blockAt = NoteWalkBegins(me, length, breaks);
    // A Write nested in a plug-in's call of another Write: counted here, since the lock is
    // also held by the clock readings, which a plug-in may let a Write into.
    const bool nested = writeDepth++ > 0;
    if (!nested) {
        outerBlockAt = blockAt;
        outerGeneration = list.generation;
    }
    FollowedClock primaryClock;
    primaryClock.read = false;
    PluginEntry *left = nullptr;  // cleared, its due flags not yet looked at
    for (size_t i = 0; i < list.count; ++i) {
        PluginEntry *e = list.slots[i];
        if (!nested)
            outerAt = i;
        if (!ReadFlag(e->live))
            continue;
        if (e->walkIn) {
            if (e->walkIn == me)
                NoteBlockMissedInside(e, length);
            continue;
        }
        InterlockedExchange(&e->walkIn, me);
        if (__builtin_expect(left && __atomic_load_n(&left->due, __ATOMIC_RELAXED) != 0, 0)) {
            // Settling may take a while (a Close) and let Quit in: this one must not look
            // busy meanwhile, or Quit would leave it open.
            __atomic_store_n(&e->walkIn, 0, __ATOMIC_RELEASE);
            SettleAfterWalk(left);
            InterlockedExchange(&e->walkIn, me);
        }
        left = nullptr;
        // A seek, Close, Open or Quit that began since the walk did: the block is from before
        // it. Marked now, none can reach this plug-in before the walk leaves it.
        if (__atomic_load_n(&streamBreaks, __ATOMIC_RELAXED) != breaks) {
            __atomic_store_n(&e->walkIn, 0, __ATOMIC_RELEASE);
            left = e;
            break;
        }
        bool gone = false;
        if (WalkMayEnter(e, me) && ReadFlag(e->live)) {
            NoteHold(WAIT_CLAIM);
            int value;
            // A nested walk's block goes out ahead of the rest of the outer one's: an output
            // the outer walk has yet to reach gets the two blocks swapped, and is placed where
            // the outer block begins, so that what follows them lies where it should.
            const long long placeAt =
                nested && list.generation == outerGeneration && i > outerAt ? outerBlockAt
                                                                            : blockAt;
            if (__builtin_expect(e->joinWaitDue, 0))
                MeasureJoinWait(e, placeAt, list.generation);
            if (__builtin_expect(e->clock.unplaced, 0))
                PlaceClock(e, placeAt);
            if (__builtin_expect(StreamShaped(e), 0)) {
                if (e->following)
                    PlaceInMusic(e, placeAt);
                value = WriteDelayed(e, buffer, length, list.generation, &gone);
                if (e->following && !gone)
                    MeasureFollowing(e, &primaryClock, list.generation);
            } else {
                ClockMapAudio(&e->clock, length);
                value = e->module->Write(buffer, length);
                if (__builtin_expect(value != 0, 0))  // not taken: it waits for the output
                    NoteWriteAnswer(e, value, buffer, length, list.generation);
            }
            NoteLetGo(WAIT_CLAIM);
            if (ReadFlag(e->primary))
                result = value;
        } else {
            if (__builtin_expect(__atomic_load_n(&e->following, __ATOMIC_RELAXED) != nullptr, 0))
                NoteMissedBlock(e, length);
            // Passed by while another thread drains what waits for it: lost, and counted.
            if (__builtin_expect(__atomic_load_n(&e->backlog.engaged, __ATOMIC_RELAXED) != 0, 0))
                NoteBacklogPassedBy(e, length);
        }
        __atomic_store_n(&e->walkIn, 0, __ATOMIC_RELEASE);
        if (gone)
            break;  // Quit inside it: nothing is carried out any more
        left = e;
    }
    --writeDepth;
    LeaveCriticalSection(&walkLock);
    if (left) {
        // Leaving a lock taken again by a nested walk need not be a locked instruction.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        SettleAfterWalk(left);
    }
    return result;
}

int FanOutIsPlaying()
{
    NotePlayerCall call;
    // Audio still waiting for an output is still to be played: it goes out meanwhile, from
    // this thread too when it is not the one that writes (which calls nothing at the end of a
    // track).
    if (__atomic_load_n(&backlogsEngaged, __ATOMIC_RELAXED)) {
        if (!PassFromCanWrite())
            VisitBacklogsByClaim();
        if (BacklogsWaiting())
            return 1;
    }
    for (size_t i = 0;; ++i) {
        LockState();
        bool more = i < pluginList.count();
        Out_Module *module = nullptr;
        if (more && pluginList.at(i).enabled)
            module = pluginList.at(i).module;
        UnlockState();
        if (!more)
            return 0;
        if (module && module->IsPlaying())
            return 1;
    }
}

// A primary with silence waiting gets it here, as fast as its buffer makes room, and the player
// is told there is no room until it is all out: its audio must come after the silence, and a
// full primary cannot take both at once.
//
// No more room is promised than every enabled output can take: one that may refuse limits it by
// what may still wait for it (backlog.cpp). While every output takes all it is handed, the
// answer is the primary's own.
int FanOutCanWrite()
{
    NotePlayerCall call;
    const bool visited = PassFromCanWrite();
    long pending;
    Out_Module *module = PrimaryModule(&pending);
    if (!module)
        return 0;
    const unsigned generation = GenerationNow();
    int room = module->CanWrite();
    if (pending && GenerationNow() == generation)
        room = FeedPrimarySilence(module, room);
    if (__builtin_expect(__atomic_load_n(&backlogsEngaged, __ATOMIC_RELAXED) != 0, 0))
        room = LimitByBacklogs(room, visited);
    return room;
}

int FanOutPause(int pause)
{
    NotePlayerCall call;
    Out_Module *module = PrimaryModule();
    const int was = module ? module->Pause(pause) : 0;
    NotePlayerPaused(pause != 0);
    if (!pause)
        NoteResumed();
    return was;
}

int FanOutGetOutputTime()
{
    NotePlayerCall call;
    return HeardTime(&Out_Module::GetOutputTime);
}

int FanOutGetWrittenTime()
{
    NotePlayerCall call;
    return HeardTime(&Out_Module::GetWrittenTime);
}

// Volume and pan reach every enabled plug-in, open or not, so a closed one keeps the value for
// its next Open. They need not wait for the audio walk, and must not: the player sets them from
// its main thread, which no blocked Write may hold up. The records are taken a few at a time
// under the state lock and called without it.
template <typename Call> static void ForEachEnabled(Call call)
{
    const size_t BATCH = 16;
    Out_Module *batch[BATCH];
    PluginEntry *entries[BATCH];
    LockState();
    const unsigned generation = listGeneration;
    size_t next = 0;
    for (;;) {
        size_t n = 0;
        for (; next < pluginList.count() && n < BATCH; ++next) {
            const PluginEntry &e = pluginList.at(next);
            if (e.module && e.enabled) {
                entries[n] = &pluginList.at(next);
                batch[n++] = e.module;
            }
        }
        bool more = next < pluginList.count();
        UnlockState();
        for (size_t k = 0; k < n; ++k) {
            if (GenerationNow() != generation)
                return;  // Quit inside a call: nobody is called any more
            call(batch[k], entries[k], generation);
        }
        if (!more)
            return;
        LockState();
        if (generation != listGeneration) {
            UnlockState();
            return;
        }
    }
}

void FanOutSetVolume(int volume)
{
    NotePlayerCall call;
    NotePlayerVolume(volume);
    // Each at its own level: at 100 the player's value itself. One below 0 means something to
    // the player: passed on as it came.
    ForEachEnabled([volume](Out_Module *m, PluginEntry *e, unsigned generation) {
        if (volume < 0)
            m->SetVolume(volume);
        else
            SendVolume(e, m, generation);
    });
}

void FanOutSetPan(int pan)
{
    NotePlayerCall call;
    ForEachEnabled([pan](Out_Module *m, PluginEntry *, unsigned) { m->SetPan(pan); });
}

volatile LONG streamBreaks;

// A flush reaches the open plug-ins only, like the audio. The player may seek from its main
// thread while a Write on its playback thread is stuck or asks that thread something: a plug-in
// inside another thread's call is flushed by that thread as soon as the call returns, and its
// clock reads the seek's time until then. Nobody waits.
void FanOutFlush(int time)
{
    NotePlayerCall call;
    // The break first: a walk that sees the new epoch then sees the break, and notes nothing.
    InterlockedIncrement(&streamBreaks);
    BeginClockEpoch(time);
    LockState();
    const unsigned stream = streamSerial;
    UnlockState();
    const ListSnapshot list = SnapshotList();
    for (size_t i = 0; i < list.count && GenerationNow() == list.generation; ++i) {
        PluginEntry *e = list.slots[i];
        if (!ReadFlag(e->live))
            continue;
        if (!TryClaim(e)) {
            HandOverFlush(e, time, stream);
            continue;
        }
        // Not one opened meanwhile for the next stream: the seek was made in this one.
        if (ReadFlag(e->live) && e->openStream == stream)
            FlushNow(e, time, list.generation);
        Release(e);
    }
}
