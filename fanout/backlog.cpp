// What an output does not take yet waits for it. An output may refuse a block it has no room
// for (its Write answers non-zero, as the player's convention allows), and one whose buffer is
// smaller than what the player keeps ahead must not be handed more than it has room for. Such
// audio was lost before; now it waits in the output's backlog and goes out first, in order, as
// soon as the output has room: at the player's next Write, CanWrite or IsPlaying. Nothing ever
// waits for it.
//
// What waits is the output's own stream, as it was to get it: its delay's silence, its channels,
// its resampled audio. Every byte for an output is handed through WriteToOutput, behind what
// waits, so the output receives exactly what it would have, and its clock map and follower,
// which count what was handed, stay right: what waits is what it holds, not yet played.
//
// The player is told no room that an output cannot take (LimitByBacklogs): while an output takes
// audio, no more than the player's buffer and its delay may wait for it, so a primary faster than
// real time (a disk writer) no longer runs the player ahead of a sound card beside it. An output
// that takes nothing for a moment no longer holds the player back (the primary must not run dry
// behind it); one that takes nothing for two seconds while the primary plays is cut loose: what
// waits is dropped and counted as lost, as is all it misses, until it has room again and joins
// the stream anew, heard with the primary (RejoinClaimed).
//
// Contract:
// - The backlog is written by the thread holding the output only: the audio walk inside its
//   mark, or the holder of its claim (claims.cpp). Its memory is made at the output's Open, by
//   that holder, with no lock held, and kept for later streams; the audio path allocates nothing.
// - Any thread reads the published words (`engaged`, `size`, `room`, `loose`, `lostMs`, and the
//   first refusal's tick) whole, without a lock: the player's CanWrite and IsPlaying, the timing
//   dialog. A reader may see one a moment old, never a torn one.
// - Outside a block, the thread that writes drains them in the player's CanWrite and IsPlaying,
//   holding each output as the walk does. A player may ask those on another thread (held back,
//   or at the end of a track, its thread that writes calls nothing): that thread claims each
//   output in turn and drains it, marked as inside the plug-in's call: a walk that comes
//   meanwhile passes the output by rather than wait for that thread, and the block it passed
//   by is counted as lost (NoteBacklogPassedBy).
// - Silence that waits while nothing else does is a count, not bytes: an output that joins
//   beside a primary holding seconds waits with as much silence, whatever the store holds.
// - Times are the system's ticks, counted only while the player has not paused the primary: the
//   output took nothing at every try for that long, whatever the player's pace.
// - A real-time primary about to run dry is never held back for another output: what cannot
//   wait any more is the other output's loss, not the primary's gap. An output whose device
//   stood still for a moment while it refused (a wireless speaker that dropped out) is late by
//   as long once it takes audio again: it joins again at once, as after being cut loose.
#include <string.h>
#include "fanout.h"

volatile LONG backlogsEngaged;

namespace {

const int MOST_AT_ONCE = 8192;    // the player never hands a plug-in more in one Write
const DWORD CUT_LOOSE_MS = 2000;  // taking nothing this long while the primary plays
const DWORD LIFT_MS = 200;        // taking nothing this long: it no longer holds the player back
const DWORD PROBE_MS = 100;       // a loose output is asked its room this often
const int PACE_SLACK_MS = 250;    // waiting beyond the player's buffer and the delay, at most
const int LATE_MS = 40;           // a device late by more after it stood still joins again
const int HELD_MS = 20;           // what a device that stops still holds, at the least
// The store: the player's buffer and the longest delay, and room for a stall until it is cut
// loose and some, over the pace above.
const int STALL_MS = 3000;
const int MAX_BUFFER_MS = 20000;
const long long MAX_STORE = 64ll << 20;

volatile LONG playerPaused;
volatile LONG primaryHeldMs = -1;  // what the primary held at the last pass; -1 unknown
char quiet[2][MOST_AT_ONCE];     // silence of either kind, filled before each Write

DWORD Now()
{
    DWORD t = GetTickCount();
    return t ? t : 1;  // 0 means none
}

long long Bytes(const OutputBacklog &b, long long ms)
{
    long long n = ms * b.perSecond / 1000;
    return n - (b.frameBytes ? n % b.frameBytes : 0);
}

void Publish(volatile LONG *field, LONG value)
{
    __atomic_store_n(field, value, __ATOMIC_RELEASE);
}

void NoteLost(OutputBacklog &b, long long bytes)
{
    if (!b.perSecond || bytes <= 0)
        return;
    b.lostUs += bytes * 1000000 / b.perSecond;
    Publish(&b.lostMs, LONG(b.lostUs / 1000));
}

void Engage(OutputBacklog &b)
{
    if (!b.engaged) {
        Publish(&b.engaged, 1);
        InterlockedIncrement(&backlogsEngaged);
    }
}

void Empty(OutputBacklog &b)
{
    b.head = 0;
    Publish(&b.lead, 0);
    Publish(&b.size, 0);
    Publish(&b.room, -1);
    __atomic_store_n(&b.firstRefusal, 0, __ATOMIC_RELEASE);
}

// What waits is dropped and counted as lost; from now on it gets nothing. Never the primary:
// its room is the player's.
void CutLoose(PluginEntry *e)
{
    OutputBacklog &b = e->backlog;
    if (ReadFlag(e->primary))
        return;
    NoteLost(b, (long long)b.lead + b.size);
    Empty(b);
    b.lastProbe = Now();
    Publish(&b.loose, 1);
}

// A block it misses while cut loose: lost, and the music moves on past it, as for a block a walk
// passes it by.
void MissWhileLoose(PluginEntry *e, int length)
{
    NoteLost(e->backlog, length);
    if (e->following)
        NoteMissedBlock(e, length);
    else
        ClockMapSkip(&e->clock, length);
}

// It took something. If it had taken nothing for a while before, and its clock stood still all
// the while, its device stopped (a wireless speaker that dropped out, say): it is late by as
// long, and joins again at once. False when a call let Quit in.
bool TookSome(PluginEntry *e, unsigned generation)
{
    OutputBacklog &b = e->backlog;
    const DWORD first = b.firstRefusal;
    if (!first)
        return true;
    __atomic_store_n(&b.firstRefusal, 0, __ATOMIC_RELEASE);
    const long stood = long(Now() - first);
    if (stood < long(LIFT_MS) || b.clockAtRefusal < 0 || !b.heldAtRefusal ||
        ReadFlag(e->primary) || ClockNotRealTime(e->pace))
        return true;
    const int clock = e->module->GetOutputTime();
    if (GenerationNow() != generation)
        return false;
    const long late = stood - (clock - b.clockAtRefusal);
    if (late > LATE_MS && late > stood / 2) {
        CutLoose(e);
        HandOver(e, DUE_REJOIN);  // by its holder, once it lets go
    }
    return true;
}

// A try at which it took nothing. It is cut loose once it has taken nothing at every try for
// two seconds while the primary played. False when a call let Quit in.
bool TookNothing(PluginEntry *e, unsigned generation, long unqueued = 0)
{
    OutputBacklog &b = e->backlog;
    const DWORD now = Now();
    if (__atomic_load_n(&playerPaused, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&b.firstRefusal, now, __ATOMIC_RELEASE);  // a pause stands still
        b.clockAtRefusal = -1;
        return true;
    }
    if (!b.firstRefusal) {
        __atomic_store_n(&b.firstRefusal, now, __ATOMIC_RELEASE);
        b.clockAtRefusal = -1;
        if (!ReadFlag(e->primary)) {
            b.clockAtRefusal = e->module->GetOutputTime();
            if (GenerationNow() != generation)
                return false;
            // A device that stops holds a buffer of audio; a clock that counts what it took
            // (a disk writer, a network output on a slow server) holds nothing when it refuses.
            const ClockMap &m = e->clock;
            b.heldAtRefusal = m.perSecond &&
                              HeldByWhatWasHanded(m.handed - b.lead - b.size - unqueued,
                                                  m.perSecond, b.clockAtRefusal,
                                                  e->startTime) > HELD_MS;
        }
        return true;
    }
    if (now - b.firstRefusal >= CUT_LOOSE_MS)
        CutLoose(e);
    return true;
}

// Appends to what waits. More than the store holds means the player wrote past what it was
// told: the output is cut loose rather than handed a stream with a hole in it. With no store
// (no memory, or a format it cannot hold) what it refuses is lost, and counted.
void Append(PluginEntry *e, const char *data, long length)
{
    OutputBacklog &b = e->backlog;
    if (length <= 0)
        return;
    if (!b.store || !b.frameBytes) {
        NoteLost(b, length);
        return;
    }
    if (b.size + length > b.capacity) {
        CutLoose(e);
        NoteLost(b, length);
        return;
    }
    long at = b.head + b.size;
    if (at >= b.capacity)
        at -= b.capacity;
    long first = b.capacity - at < length ? b.capacity - at : length;
    memcpy(b.store + at, data, size_t(first));
    memcpy(b.store, data + first, size_t(length - first));
    Publish(&b.size, b.size + length);
}

// Behind what waits: silence as a count while nothing else waits, else as bytes.
void Queue(PluginEntry *e, const char *data, long length, bool silence)
{
    OutputBacklog &b = e->backlog;
    if (b.loose) {
        NoteLost(b, length);
    } else if (silence && b.size == 0) {
        if (b.frameBytes)
            Publish(&b.lead, b.lead + length);
        else
            NoteLost(b, length);
    } else {
        Append(e, data, length);
    }
}

// Its room: the last answer less what it got since, or asked now. False when the call let Quit in.
bool KnownRoom(PluginEntry *e, unsigned generation, long *room)
{
    OutputBacklog &b = e->backlog;
    if (b.room < 0) {
        int asked = e->module->CanWrite();
        if (GenerationNow() != generation)
            return false;
        Publish(&b.room, asked > 0 ? asked : 0);
    }
    *room = b.room;
    return true;
}

// Hands what waits to the output as far as it has room: the silence ahead first, then the store.
// False when a call let Quit in.
bool Drain(PluginEntry *e, unsigned generation)
{
    OutputBacklog &b = e->backlog;
    while ((b.lead > 0 || b.size > 0) && !b.loose) {
        long room;
        if (!KnownRoom(e, generation, &room))
            return false;
        const bool silence = b.lead > 0;
        long n = silence ? b.lead : b.size;
        if (n > b.chunk)
            n = b.chunk;
        if (!silence && n > b.capacity - b.head)
            n = b.capacity - b.head;
        if (n > room)
            n = room - room % b.frameBytes;  // whole frames, unless what is left is less
        if (n <= 0)
            return TookNothing(e, generation);
        char *from = b.store + b.head;
        if (silence) {
            from = quiet[e->silenceByte ? 1 : 0];
            memset(from, e->silenceByte, size_t(n));
        }
        int value = e->module->Write(from, int(n));
        if (GenerationNow() != generation)
            return false;
        if (value) {
            Publish(&b.room, 0);
            return TookNothing(e, generation);
        }
        if (silence) {
            Publish(&b.lead, b.lead - n);
        } else {
            b.head += n;
            if (b.head == b.capacity)
                b.head = 0;
            Publish(&b.size, b.size - n);
        }
        Publish(&b.room, b.room - n);
        if (!TookSome(e, generation))
            return false;
    }
    return true;
}

}  // namespace

bool PrepareBacklog(PluginEntry *e, const OpenParams &p, int capacity, int heldMs)
{
    OutputBacklog &b = e->backlog;
    Empty(b);
    Publish(&b.loose, 0);
    const bool usable = p.rate > 0 && p.rate <= 1000000 && p.channels > 0 && p.channels <= 64 &&
                        p.bits > 0 && p.bits % 8 == 0 && p.bits <= 32;
    b.frameBytes = usable ? p.channels * (p.bits / 8) : 0;
    b.perSecond = usable ? p.rate * b.frameBytes : 0;
    if (!usable)
        return false;
    b.chunk = b.frameBytes <= MOST_AT_ONCE ? MOST_AT_ONCE - MOST_AT_ONCE % b.frameBytes : b.frameBytes;
    b.bufferMs = p.bufferMs < 0 ? 0 : p.bufferMs > MAX_BUFFER_MS ? MAX_BUFFER_MS : p.bufferMs;
    const long long lead = heldMs > b.bufferMs ? heldMs : b.bufferMs;
    long long want = (long long)b.perSecond * (lead + MAX_DELAY_MS + STALL_MS) / 1000 +
                     2 * MOST_AT_ONCE;
    if (want > MAX_STORE)
        want = MAX_STORE;
    want -= want % b.frameBytes;
    if (capacity > 0 && capacity < Bytes(b, (long long)b.bufferMs + e->delayMs) &&
        !ReadFlag(e->primary))
        Engage(b);
    // Made afresh when the stream needs more, or much less, than the last one.
    if (!b.store || want > b.capacity || want < b.capacity / 2) {
        // Committed, but a page takes memory only once audio waits in it.
        if (b.store)
            VirtualFree(b.store, 0, MEM_RELEASE);
        b.store = static_cast<char *>(
            VirtualAlloc(nullptr, size_t(want), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        b.capacity = b.store ? long(want) : 0;
    }
    return b.store != nullptr;
}

void BacklogFlushed(PluginEntry *e)
{
    Empty(e->backlog);
}

void BacklogClosed(PluginEntry *e)
{
    Empty(e->backlog);
    Publish(&e->backlog.loose, 0);
}

// A block it refused waits for it, and it is asked its room from now on. False when a call let
// Quit in.
static bool QueueRefused(PluginEntry *e, const char *buffer, int length, unsigned generation,
                         bool silence)
{
    OutputBacklog &b = e->backlog;
    Engage(b);
    Publish(&b.room, 0);
    if (!TookNothing(e, generation, length))
        return false;
    Queue(e, buffer, length, silence);
    return true;
}

void NoteWriteAnswer(PluginEntry *e, int value, const char *buffer, int length, unsigned generation)
{
    // The primary's refusal is the player's to handle: it is told, exactly as before.
    if (!value || length <= 0 || ReadFlag(e->primary) || GenerationNow() != generation)
        return;
    QueueRefused(e, buffer, length, generation, false);
}

int WriteToOutput(PluginEntry *e, char *buffer, int length, unsigned generation, bool *gone,
                  bool silence)
{
    OutputBacklog &b = e->backlog;
    *gone = false;
    if (!__atomic_load_n(&b.engaged, __ATOMIC_RELAXED)) {
        int value = e->module->Write(buffer, length);
        if (GenerationNow() != generation) {
            *gone = true;
            return 0;
        }
        if (__builtin_expect(value != 0, 0) && length > 0 && !ReadFlag(e->primary) &&
            !QueueRefused(e, buffer, length, generation, silence)) {
            *gone = true;
            return 0;
        }
        return value;
    }
    if (!Drain(e, generation)) {
        *gone = true;
        return 0;
    }
    if (b.loose || b.lead > 0 || b.size > 0) {
        Queue(e, buffer, length, silence);  // behind what waits
        return 0;
    }
    long room;
    if (!KnownRoom(e, generation, &room)) {
        *gone = true;
        return 0;
    }
    const bool primary = ReadFlag(e->primary);
    // What fits goes now; the rest waits. The primary gets its block as the player gave it: a
    // refusal is its answer to the player.
    long n = primary || room >= length ? length : room - room % (b.frameBytes ? b.frameBytes : 1);
    int value = 0;
    if (n > 0) {
        value = e->module->Write(buffer, int(n));
        if (GenerationNow() != generation) {
            *gone = true;
            return 0;
        }
        if (value && primary)
            return value;
        if (value) {
            Publish(&b.room, 0);
            n = 0;
        } else {
            Publish(&b.room, room > n ? room - n : 0);
            if (!TookSome(e, generation)) {
                *gone = true;
                return 0;
            }
        }
    }
    if (n < length) {
        if (!n && !TookNothing(e, generation, length)) {
            *gone = true;
            return 0;
        }
        Queue(e, buffer + n, length - n, silence);
    }
    return value;
}

void NoteBacklogPassedBy(PluginEntry *e, int length)
{
    InterlockedExchangeAdd(&e->backlog.passedBy, length);
}

bool BacklogBeforeBlock(PluginEntry *e, int length, unsigned generation, bool *gone)
{
    OutputBacklog &b = e->backlog;
    *gone = false;
    // Blocks a walk passed by while another thread drained it: lost, and the music moves on.
    if (const LONG passed = InterlockedExchange(&b.passedBy, 0)) {
        NoteLost(b, passed);
        if (!e->following)
            ClockMapSkip(&e->clock, passed);
    }
    if (b.loose && ReadFlag(e->primary)) {
        // Made the primary while cut loose: the player's audio is its again.
        Publish(&b.loose, 0);
        __atomic_store_n(&b.firstRefusal, 0, __ATOMIC_RELEASE);
    }
    if (!b.loose) {
        Publish(&b.room, -1);  // asked afresh once a block
        if (!Drain(e, generation)) {
            *gone = true;
            return false;
        }
    }
    if (b.loose) {
        MissWhileLoose(e, length);
        return false;
    }
    return true;
}

void VisitBacklog(PluginEntry *e, unsigned generation)
{
    OutputBacklog &b = e->backlog;
    if (!b.loose) {
        Publish(&b.room, -1);
        long room;
        if (Drain(e, generation) && !b.loose && b.lead == 0 && b.size == 0)
            KnownRoom(e, generation, &room);  // what it can take is part of what the player is told
        return;
    }
    // Cut loose: it joins again once it has room for a block.
    const DWORD now = Now();
    if (now - b.lastProbe < PROBE_MS)
        return;
    b.lastProbe = now;
    int room = e->module->CanWrite();
    if (GenerationNow() == generation && room >= (b.chunk && b.chunk < 4096 ? b.chunk : 4096))
        HandOver(e, DUE_REJOIN);  // by whoever next holds it, once this visit lets go
}

bool VisitBacklogsByClaim()
{
    if (!__atomic_load_n(&backlogsEngaged, __ATOMIC_RELAXED))
        return false;
    const ListSnapshot list = ReadListForWalk();
    for (size_t i = 0; i < list.count && GenerationNow() == list.generation; ++i) {
        PluginEntry *e = list.slots[i];
        if (!__atomic_load_n(&e->backlog.engaged, __ATOMIC_ACQUIRE) || !ReadFlag(e->live) ||
            !TryClaim(e))
            continue;
        // Marked as inside the plug-in's call: a walk that comes meanwhile passes it by, its
        // block counted as lost (NoteBacklogPassedBy), rather than wait for this thread.
        BeginCall(e);
        if (ReadFlag(e->live) && GenerationNow() == list.generation)
            VisitBacklog(e, list.generation);
        EndCall(e);
        Release(e);
    }
    return true;
}

void MeasurePrimaryHolding(unsigned generation, bool noteClock)
{
    const PrimaryClock p = ReadPrimaryClock();
    if (!p.module || !p.live || p.flushing) {
        Publish(&primaryHeldMs, -1);
        return;
    }
    const int written = p.module->GetWrittenTime();
    if (GenerationNow() != generation)
        return;
    const int heard = p.module->GetOutputTime();
    if (GenerationNow() != generation)
        return;
    // A clock gone wrong says nothing: at most a minute.
    Publish(&primaryHeldMs, written <= heard ? 0 : written - heard > 60000 ? 60000 : written - heard);
    // Whether its clock runs in real time, by what it was handed rather than what it says.
    const ClockMap &m = p.entry->clock;
    if (noteClock && m.perSecond)
        NoteClockReading(&p.entry->pace, heard,
                         HeldByWhatWasHanded(__atomic_load_n(&m.handed, __ATOMIC_RELAXED),
                                             m.perSecond, heard, p.startTime));
}

void RejoinClaimed(PluginEntry *e)
{
    OutputBacklog &b = e->backlog;
    if (!b.loose || !ReadFlag(e->live))
        return;
    if (ReadFlag(e->primary)) {
        // Made the primary meanwhile: its clock is the player's, and is not started over.
        Publish(&b.loose, 0);
        return;
    }
    const unsigned generation = e->listedIn;
    LockState();
    const bool forStream = e->openState == ENTRY_OPEN && e->openStream == streamSerial && outputOpen;
    Out_Module *primary = forStream ? JoinedPrimary(*e) : nullptr;
    UnlockState();
    if (!forStream)
        return;
    // What it still holds from before is stale: flushed, it starts over where the music's epoch
    // began, and is placed in the music at its first block, as an output enabled while playing.
    FlushNow(e, EpochStartMs(), generation);
    if (GenerationNow() != generation)
        return;
    Publish(&b.loose, 0);
    // Marked as in a call while the primary is asked, which may wait for the thread that
    // writes: a block that comes meanwhile passes this output by, and is no loss, since it is
    // placed in the music at its first block from where the primary was measured.
    BeginCall(e);
    const PrimaryMeasure m = MeasurePrimaryForJoin(primary, generation);
    LockState();
    if (primary && e->listedIn == listGeneration)
        WaitForPrimary(*e, m.heldMs, m.writtenMs, m.playedMs, m.musicAt, m.start);
    UnlockState();
    InterlockedExchange(&b.passedBy, 0);
    EndCall(e);
}

int LimitByBacklogs(int room, bool fresh)
{
    const ListSnapshot list = ReadListForWalk();
    // Not visited just now (the player asks on another thread than the one that writes): each
    // output that may refuse is asked its room, a question any thread may ask, and the primary
    // what it holds. Nothing is drained here: the thread that writes does that once it writes.
    if (!fresh)
        MeasurePrimaryHolding(list.generation, false);
    const DWORD now = Now();
    const bool paused = __atomic_load_n(&playerPaused, __ATOMIC_ACQUIRE);
    // A real-time primary about to run dry: nobody else holds it back.
    const PluginEntry *primary = nullptr;
    for (size_t i = 0; i < list.count && !primary; ++i)
        if (ReadFlag(list.slots[i]->primary) && ReadFlag(list.slots[i]->live))
            primary = list.slots[i];
    const LONG held = __atomic_load_n(&primaryHeldMs, __ATOMIC_ACQUIRE);
    for (size_t i = 0; i < list.count; ++i) {
        PluginEntry *e = list.slots[i];
        OutputBacklog &b = e->backlog;
        if (!__atomic_load_n(&b.engaged, __ATOMIC_ACQUIRE) || !ReadFlag(e->live) ||
            __atomic_load_n(&b.loose, __ATOMIC_ACQUIRE) || !b.perSecond)
            continue;
        const long waiting = __atomic_load_n(&b.size, __ATOMIC_ACQUIRE) +
                             __atomic_load_n(&b.lead, __ATOMIC_ACQUIRE);
        long shown = __atomic_load_n(&b.room, __ATOMIC_ACQUIRE);
        if (!fresh && e != primary) {
            shown = e->module->CanWrite();
            if (GenerationNow() != list.generation)
                return room;
        }
        const DWORD first = __atomic_load_n(&b.firstRefusal, __ATOMIC_ACQUIRE);
        if (e == primary) {
            // Its own room is the player's, less what still waits for it from before it was
            // made the primary.
            if (waiting > 0)
                room = room > waiting ? int(room - waiting) : 0;
            continue;
        }
        const int low = b.bufferMs / 3 < 100 ? 100 : b.bufferMs / 3 > 1000 ? 1000 : b.bufferMs / 3;
        const bool primaryLow = primary && !ClockNotRealTime(primary->pace) && held >= 0 && held < low;
        // Taken nothing for two seconds: cut loose at the next block, it holds nothing back.
        if (first && !paused && now - first >= CUT_LOOSE_MS)
            continue;
        long long level;
        bool paced = false;
        if (!primaryLow && (paused || !first || now - first < LIFT_MS)) {
            // Taking audio: no more waits than the primary holds (the player's buffer at least)
            // and the delay; and room for a stall still left in the store.
            const long long ahead = held > b.bufferMs ? held : b.bufferMs;
            level = Bytes(b, ahead + e->appliedDelayMs + PACE_SLACK_MS);
            const long long most = b.capacity - Bytes(b, STALL_MS);
            if (level > most)
                level = most > 0 ? most : 0;
            paced = true;
        } else {
            // Not taking audio, or the primary about to run dry: it must not hold the player
            // back; what does not fit its store any more is its loss.
            level = (long long)b.capacity - 2 * MOST_AT_ONCE;
        }
        // What waits as a count of silence takes no room in the store.
        const long stored = __atomic_load_n(&b.size, __ATOMIC_ACQUIRE);
        const long long allowed = (long long)(shown > 0 ? shown : 0) + level - (paced ? waiting : stored);
        if (allowed < room)
            room = allowed > 0 ? int(allowed) : 0;
    }
    return room;
}

bool BacklogsWaiting()
{
    const ListSnapshot list = ReadListForWalk();
    for (size_t i = 0; i < list.count; ++i) {
        const OutputBacklog &b = list.slots[i]->backlog;
        if (ReadFlag(list.slots[i]->live) && !__atomic_load_n(&b.loose, __ATOMIC_ACQUIRE) &&
            (__atomic_load_n(&b.size, __ATOMIC_ACQUIRE) > 0 ||
             __atomic_load_n(&b.lead, __ATOMIC_ACQUIRE) > 0))
            return true;
    }
    return false;
}

int BacklogHoldsMs(const PluginEntry &e)
{
    const OutputBacklog &b = e.backlog;
    return b.store && b.perSecond ? int((long long)b.capacity * 1000 / b.perSecond) : 0;
}

void BacklogExpectRefusals(PluginEntry *e)
{
    Engage(e->backlog);
}

void NotePlayerPaused(bool paused)
{
    InterlockedExchange(&playerPaused, paused ? 1 : 0);
}
