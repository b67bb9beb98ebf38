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
// - Only the thread that writes asks outputs their room and drains them outside a block (the
//   player's CanWrite and IsPlaying, holding each output as the walk does): another thread
//   holding the walk's lock for that long would cost the player's Write its block. Others only
//   read, and tell the player as much room as the backlogs' full capacity allows.
// - Times are the system's ticks, counted only while the player has not paused the primary: the
//   output took nothing at every try for that long, whatever the player's pace.
#include <string.h>
#include "fanout.h"

volatile LONG backlogsEngaged;

namespace {

const int MOST_AT_ONCE = 8192;    // the player never hands a plug-in more in one Write
const DWORD CUT_LOOSE_MS = 2000;  // taking nothing this long while the primary plays
const DWORD LIFT_MS = 200;        // taking nothing this long: it no longer holds the player back
const DWORD PROBE_MS = 100;       // a loose output is asked its room this often
const int PACE_SLACK_MS = 250;    // waiting beyond the player's buffer and the delay, at most
// The store: the player's buffer and the longest delay, and room for a stall until it is cut
// loose and some, over the pace above.
const int STALL_MS = 3000;
const int MAX_BUFFER_MS = 20000;
const long long MAX_STORE = 64ll << 20;

volatile LONG playerPaused;

DWORD Now()
{
    DWORD t = GetTickCount();
    return t ? t : 1;  // 0 means none
}

long Bytes(const OutputBacklog &b, long long ms)
{
    long long n = ms * b.perSecond / 1000;
    return long(n - (b.frameBytes ? n % b.frameBytes : 0));
}

void Publish(volatile LONG *field, LONG value)
{
    __atomic_store_n(field, value, __ATOMIC_RELEASE);
}

void NoteLost(OutputBacklog &b, long long bytes)
{
    b.lostBytes += bytes;
    if (b.perSecond)
        Publish(&b.lostMs, LONG(b.lostBytes * 1000 / b.perSecond));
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
    Publish(&b.size, 0);
    Publish(&b.room, -1);
    b.firstRefusal = 0;
}

void CutLoose(PluginEntry *e)
{
    OutputBacklog &b = e->backlog;
    NoteLost(b, b.size);
    Empty(b);
    b.lastProbe = Now();
    Publish(&b.loose, 1);
}

void TookSome(OutputBacklog &b)
{
    b.firstRefusal = 0;
}

// A try at which it took nothing. It is cut loose once it has taken nothing at every try for
// two seconds while the primary played; the primary itself never is: its room is the player's.
void TookNothing(PluginEntry *e)
{
    OutputBacklog &b = e->backlog;
    const DWORD now = Now();
    if (__atomic_load_n(&playerPaused, __ATOMIC_ACQUIRE) || !b.firstRefusal) {
        b.firstRefusal = now;  // counted from here: a pause stands still
        return;
    }
    if (now - b.firstRefusal >= CUT_LOOSE_MS && !ReadFlag(e->primary))
        CutLoose(e);
}

// Appends to what waits. More than the store holds means the player wrote past what it was
// told: the output is cut loose rather than handed a stream with a hole in it.
void Append(PluginEntry *e, const char *data, long length)
{
    OutputBacklog &b = e->backlog;
    if (length <= 0)
        return;
    if (!b.store || !b.frameBytes || b.size + length > b.capacity) {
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

// Hands what waits to the output as far as it has room. False when a call let Quit in.
bool Drain(PluginEntry *e, unsigned generation)
{
    OutputBacklog &b = e->backlog;
    while (b.size > 0) {
        long room;
        if (!KnownRoom(e, generation, &room))
            return false;
        long n = b.size < b.chunk ? b.size : b.chunk;
        if (n > b.capacity - b.head)
            n = b.capacity - b.head;
        if (n > room)
            n = room - room % b.frameBytes;  // whole frames, unless what is left is less
        if (n <= 0) {
            TookNothing(e);
            return true;
        }
        int value = e->module->Write(b.store + b.head, int(n));
        if (GenerationNow() != generation)
            return false;
        if (value) {
            Publish(&b.room, 0);
            TookNothing(e);
            return true;
        }
        b.head += n;
        if (b.head == b.capacity)
            b.head = 0;
        Publish(&b.size, b.size - n);
        Publish(&b.room, b.room - n);
        TookSome(b);
    }
    return true;
}

}  // namespace

bool PrepareBacklog(PluginEntry *e, const OpenParams &p, int capacity)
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
    long long want = (long long)b.perSecond * (b.bufferMs + MAX_DELAY_MS + STALL_MS) / 1000 +
                     2 * MOST_AT_ONCE;
    if (want > MAX_STORE)
        want = MAX_STORE;
    want -= want % b.frameBytes;
    if (capacity > 0 && capacity < Bytes(b, (long long)b.bufferMs + e->delayMs) &&
        !ReadFlag(e->primary))
        Engage(b);
    if (want > b.capacity || !b.store) {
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

void NoteWriteAnswer(PluginEntry *e, int value, const char *buffer, int length, unsigned generation)
{
    // The primary's refusal is the player's to handle: it is told, exactly as before.
    if (!value || length <= 0 || ReadFlag(e->primary) || GenerationNow() != generation)
        return;
    OutputBacklog &b = e->backlog;
    Engage(b);
    Publish(&b.room, 0);
    TookNothing(e);
    if (!b.loose)
        Append(e, buffer, length);
    else
        NoteLost(b, length);
}

int WriteToOutput(PluginEntry *e, char *buffer, int length, unsigned generation, bool *gone)
{
    OutputBacklog &b = e->backlog;
    *gone = false;
    if (!__atomic_load_n(&b.engaged, __ATOMIC_RELAXED)) {
        int value = e->module->Write(buffer, length);
        if (GenerationNow() != generation) {
            *gone = true;
            return 0;
        }
        if (__builtin_expect(value != 0, 0))
            NoteWriteAnswer(e, value, buffer, length, generation);
        return value;
    }
    if (b.loose) {
        NoteLost(b, length);
        return 0;
    }
    if (!Drain(e, generation)) {
        *gone = true;
        return 0;
    }
    if (b.size > 0) {
        Append(e, buffer, length);  // behind what waits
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
            TookSome(b);
        }
    }
    if (n < length) {
        if (!n)
            TookNothing(e);
        if (!b.loose)
            Append(e, buffer + n, length - n);
        else
            NoteLost(b, length - n);
    }
    return value;
}

bool BacklogBeforeBlock(PluginEntry *e, int length, unsigned generation, bool *gone)
{
    OutputBacklog &b = e->backlog;
    *gone = false;
    if (b.loose) {
        NoteLost(b, length);
        return false;
    }
    Publish(&b.room, -1);  // asked afresh once a block
    if (!Drain(e, generation)) {
        *gone = true;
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
        if (Drain(e, generation) && b.size == 0)
            KnownRoom(e, generation, &room);  // what it can take is part of what the player is told
        return;
    }
    // Cut loose: it joins again once it has room for a block.
    const DWORD now = Now();
    if (now - b.lastProbe < PROBE_MS)
        return;
    b.lastProbe = now;
    int room = e->module->CanWrite();
    if (GenerationNow() == generation && room >= (b.chunk < 4096 ? b.chunk : 4096))
        HandOver(e, DUE_REJOIN);  // by whoever next holds it, once this pass lets go
}

void RejoinClaimed(PluginEntry *e)
{
    OutputBacklog &b = e->backlog;
    if (!b.loose || !ReadFlag(e->live))
        return;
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
    int written = 0, held = 0;
    LONG primaryStart = 0;
    if (primary) {
        primaryStart = PrimaryClockStart(primary);
        held = PrimaryHolds(primary, generation, &written);
    }
    LockState();
    if (primary && e->listedIn == listGeneration)
        WaitForPrimary(*e, held, written, primaryStart);
    UnlockState();
    // Its wait runs from now, when the primary was measured, not from the next block.
    if (GenerationNow() == generation)
        WriteWaitingSilence(e, generation);
    InterlockedIncrement(&b.rejoins);
}

int LimitByBacklogs(int room, bool fresh)
{
    const ListSnapshot list = ReadListForWalk();
    const DWORD now = Now();
    const bool paused = __atomic_load_n(&playerPaused, __ATOMIC_ACQUIRE);
    for (size_t i = 0; i < list.count; ++i) {
        PluginEntry *e = list.slots[i];
        OutputBacklog &b = e->backlog;
        if (!__atomic_load_n(&b.engaged, __ATOMIC_ACQUIRE) || !ReadFlag(e->live) ||
            __atomic_load_n(&b.loose, __ATOMIC_ACQUIRE) || !b.perSecond)
            continue;
        const long size = __atomic_load_n(&b.size, __ATOMIC_ACQUIRE);
        const long shown = __atomic_load_n(&b.room, __ATOMIC_ACQUIRE);
        const DWORD first = __atomic_load_n(&b.firstRefusal, __ATOMIC_ACQUIRE);
        if (ReadFlag(e->primary)) {
            // Its own room is the player's, less what still waits for it from before it was
            // made the primary.
            if (size > 0)
                room = room > size ? int(room - size) : 0;
            continue;
        }
        long level;
        if (fresh && (paused || !first || now - first < LIFT_MS)) {
            // Taking audio: no more waits than the player keeps ahead, and the delay.
            level = Bytes(b, (long long)b.bufferMs + e->appliedDelayMs + PACE_SLACK_MS);
            if (level > b.capacity)
                level = b.capacity;
        } else {
            level = b.capacity;  // not taking audio: the player must not stall behind it
        }
        long long allowed = (long long)(shown > 0 ? shown : 0) + level - size;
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
        if (ReadFlag(list.slots[i]->live) && __atomic_load_n(&b.size, __ATOMIC_ACQUIRE) > 0 &&
            !__atomic_load_n(&b.loose, __ATOMIC_ACQUIRE))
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
