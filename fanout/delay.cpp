// Delays: each output may be held back so that outputs of different latencies are heard
// together. A delay is silence written to the plug-in ahead of the audio, in the stream's own
// format: at its Open, after every Flush, and when the delay grows while playing (a delay that
// shrinks drops as much audio instead). Nothing here allocates; no delay costs the audio walk
// one test per output.
//
// The silence and skip counts of an entry change only in the thread that holds its claim
// (claims.cpp). They are also read under stateLock alone (CanWrite's quick look), so they are
// stored atomically. What is handed goes into the output's clock map first (clock_map.cpp).
#include <string.h>
#include "fanout.h"

volatile LONG clockStarts;

namespace {

// Filled with the silence byte before each Write: the buffer is the plug-in's to read, and one
// that writes into it must not turn our silence into noise. One per silence byte: two threads
// may write silence to two plug-ins at once, each filling its block with the same value.
char silence[2][MAX_SILENCE_WRITE];

// Bytes a silence may take at most: far beyond 2 s of any real format, and safely in a long.
const long long MAX_SILENCE_BYTES = 1 << 30;

bool Listed(unsigned generation, size_t index)
{
    return generation == listGeneration && index < pluginList.count();
}

void Store(long *field, long value)
{
    __atomic_store_n(field, value, __ATOMIC_RELEASE);
}

// Writes the silence waiting in *field to a live entry, at most *budget bytes of it when a
// budget is given. Each piece is taken off the field and put in the clock map before the
// plug-in gets it: the clock never counts our silence as music, and a Flush or a change of
// delay that a plug-in's call lets in on this thread finds the field as it really is. False
// when such a call let Quit free the list.
bool WriteFrom(PluginEntry *e, long *field, long *budget, unsigned generation)
{
    while (*field > 0 && e->silenceChunk) {
        long n = *field < e->silenceChunk ? *field : e->silenceChunk;
        if (budget) {
            long fits = *budget - *budget % e->frameBytes;
            if (fits <= 0)
                break;
            n = n < fits ? n : fits;
            *budget -= n;
        }
        Store(field, *field - n);
        ClockMapSilence(&e->clock, n);
        char *block = silence[e->silenceByte ? 1 : 0];
        memset(block, e->silenceByte, size_t(n));
        if (e->following)
            FollowerSilence(e->following, n / e->frameBytes);
        bool gone;
        WriteToOutput(e, block, int(n), generation, &gone, true);
        if (gone)
            return false;
    }
    return true;
}

}  // namespace

int ClampDelay(long long ms)
{
    return ms < 0 ? 0 : ms > MAX_DELAY_MS ? MAX_DELAY_MS : int(ms);
}

long SilenceFor(const PluginEntry &e, int ms)
{
    if (!e.frameBytes || ms <= 0)
        return 0;
    long long frames = (long long)e.rate * ms / 1000;
    return long(frames * e.frameBytes);
}

bool DelaysInUse()
{
    for (size_t i = 0; i < pluginList.count(); ++i)
        if (pluginList.at(i).delayMs > 0)
            return true;
    return false;
}

void PrepareDelay(PluginEntry &e, const OpenParams &p, int capacityBytes)
{
    // Silence needs whole frames of a plain integer format that fit in one Write, and a
    // length that stays within reason for any rate the player may claim.
    bool usable = p.rate > 0 && p.rate <= 1000000 && p.channels > 0 && p.bits > 0 &&
                  p.bits % 8 == 0 && p.bits <= 32 &&
                  (long long)p.channels * (p.bits / 8) <= MAX_SILENCE_WRITE;
    e.rate = usable ? p.rate : 0;
    e.frameBytes = usable ? p.channels * (p.bits / 8) : 0;
    if (usable && (long long)p.rate * e.frameBytes * MAX_DELAY_MS / 1000 > MAX_SILENCE_BYTES)
        e.frameBytes = 0;
    e.silenceChunk = e.frameBytes ? MAX_SILENCE_WRITE - MAX_SILENCE_WRITE % e.frameBytes : 0;
    e.silenceByte = p.bits == 8 ? 0x80 : 0;
    e.channels = p.channels;
    e.bits = p.bits;
    e.appliedDelayMs = e.frameBytes ? e.delayMs : 0;
    e.skipAudio = 0;
    e.shape.carried = 0;
    Store(&e.pacedSilence, 0);
    ClockStartsOver(&e, 0);
    Store(&e.pendingSilence, SilenceFor(e, e.appliedDelayMs));
    if (capacityBytes > 0 && e.frameBytes)
        e.bufferMs = int((long long)capacityBytes * 1000 / ((long long)e.rate * e.frameBytes));
}

Out_Module *JoinedPrimary(const PluginEntry &e)
{
    PluginEntry *p = pluginList.firstPrimary();
    return p && p != &e && p->openState == ENTRY_OPEN && p->openStream == streamSerial &&
                   outputOpen && streamStarting != streamSerial
               ? p->module : nullptr;
}

// What a primary that said it was written `written` ms and played `played` holds.
static int HeldBetween(int written, int played)
{
    const int held = written - played;
    return held < 0 ? 0 : held > 10000 ? 10000 : held;  // a clock gone wrong says nothing
}

int PrimaryHolds(Out_Module *primary, unsigned generation, int *writtenMs, int *playedMs)
{
    // Queries, which any thread may make; a Quit inside the first ends it.
    int written = *writtenMs = primary->GetWrittenTime();
    if (GenerationNow() != generation)
        return 0;
    const int played = primary->GetOutputTime();
    if (playedMs)
        *playedMs = played;
    return HeldBetween(written, played);
}

PrimaryMeasure MeasurePrimaryForJoin(Out_Module *primary, unsigned generation)
{
    PrimaryMeasure m;
    m.musicAt = EpochAudioSoFar();
    if (!primary)
        return m;
    // The player's thread may write on while another thread asks: where a block went to the
    // primary while it said what it was written, the two are not of one moment, and it is asked
    // again; after a few tries, the later count, the nearer.
    for (int tries = 0;; ++tries) {
        m.start = PrimaryClockStart(primary);
        m.writtenMs = primary->GetWrittenTime();
        if (GenerationNow() != generation)
            return m;
        const long long after = EpochAudioSoFar();
        const bool steady = after == m.musicAt;
        m.musicAt = after;
        if (steady || tries == 2)
            break;
    }
    m.playedMs = primary->GetOutputTime();
    m.heldMs = HeldBetween(m.writtenMs, m.playedMs);
    return m;
}

// Where the music the primary `p` was handed up to `writtenMs` lies in the map `m`, in bytes:
// false when p's clock is not the one asked (a seek started it over since, or it is being
// flushed), or that music lies before m's start.
static bool WrittenMusicIn(const PluginEntry &p, LONG start, int writtenMs, const ClockMap *m,
                           long long *at)
{
    double musicMs;
    if (p.clockStart != start || p.flushing ||
        !ClockMapMusic(&p.clock, start, writtenMs, &musicMs) || musicMs <= m->startTime)
        return false;
    *at = ClockMapBytesAt(m, musicMs);
    return true;
}

// Made the primary inside its own Open: its audio begins at the music the old primary was handed,
// and until its first block says exactly where, its clock stands there through its delay, not at
// nought. The old one is known by its clock's serial, which also says it has not started over.
static void StandWhereTheOldPrimaryWas(PluginEntry &e, int writtenMs, LONG oldStart)
{
    ClockMap *m = &e.clock;
    if (!oldStart || !m->unplaced || !m->perSecond)
        return;
    long long at;
    for (size_t i = 0; i < pluginList.count(); ++i) {
        const PluginEntry &o = pluginList.at(i);
        if (&o != &e && o.clockStart == oldStart) {
            if (WrittenMusicIn(o, oldStart, writtenMs, m, &at))
                ClockMapStandForNow(m, at);
            return;
        }
    }
}

// An output that joins a stream under way is heard with the primary from its first block: its
// audio waits for what the primary still holds (audio and silence not yet heard, and silence
// still to come), then for its own delay less the primary's. Less than nothing means its first
// audio is skipped as far. Otherwise it would play early by all the primary holds, and stay so.
void WaitForPrimary(PluginEntry &e, int heldMs, int writtenMs, int playedMs, long long musicAt,
                    LONG primaryStart)
{
    PluginEntry *p = pluginList.firstPrimary();
    if (p == &e)
        StandWhereTheOldPrimaryWas(e, writtenMs, primaryStart);
    if (!p || p == &e || !e.frameBytes || p->frameBytes != e.frameBytes ||
        p->openState != ENTRY_OPEN || p->openStream != e.openStream)
        return;
    long long bytes = (long long)SilenceFor(e, heldMs) + p->pendingSilence + p->pacedSilence -
                      p->skipAudio + SilenceFor(e, e.appliedDelayMs) -
                      SilenceFor(*p, p->appliedDelayMs);
    bytes -= bytes % e.frameBytes;
    if (bytes > MAX_SILENCE_BYTES)
        bytes = MAX_SILENCE_BYTES;
    ClockMapJoined(&e.clock);
    Store(&e.pendingSilence, bytes > 0 ? long(bytes) : 0);
    e.skipAudio = bytes < 0 ? long(-bytes) : 0;
    // Its wait goes out with its first block, and is made right then (MeasureJoinWait): the
    // primary plays on meanwhile, and a block may go to it and not here.
    e.joinPlayedMs = playedMs;
    e.joinMusicAt = musicAt;
    e.joinWaitDue = true;
    // Until its first block says exactly where its audio lies, the music at the end of what the
    // primary was handed, by the primary's map: made primary at once, as a disabled output made
    // primary is, its clock goes on from the old one's through its wait. Not when the written
    // time may be from before a seek that came since it was asked.
    ClockMap *m = &e.clock;
    long long at;
    if (m->unplaced && m->perSecond && WrittenMusicIn(*p, primaryStart, writtenMs, m, &at))
        ClockMapPlaceForNow(m, at, bytes > 0 ? bytes : 0);
}

void ClockStartsOver(PluginEntry *e, int time)
{
    e->joinWaitDue = false;  // a wait set before is for a start that is over
    LockState();  // the clock reads the serial and finds the start's mark
    e->startTime = time;
    e->clockStart = InterlockedIncrement(&clockStarts);
    ClockMapStart(&e->clock, time, e->rate * e->frameBytes, e->clockStart);
    UnlockState();
    StartFollowing(e);
}

// A count, not a flag: a plug-in's Flush may let in another Flush on this thread.
void BeginRestart(PluginEntry *e, int time)
{
    __atomic_store_n(&e->flushTime, time, __ATOMIC_RELEASE);
    InterlockedIncrement(&e->flushing);
}

// After its Flush: the delay's silence goes ahead of the new audio, and the clock starts over.
static void ResetAfterFlush(PluginEntry *e, int time)
{
    BacklogFlushed(e);  // what waits for it is from before the Flush
    e->skipAudio = 0;
    e->shape.carried = 0;
    Store(&e->pacedSilence, 0);
    ClockStartsOver(e, time);
    Store(&e->pendingSilence, SilenceFor(*e, e->appliedDelayMs));
}

void RestartDelay(PluginEntry *e)
{
    ResetAfterFlush(e, e->flushTime);
    InterlockedDecrement(&e->flushing);
}

void FlushNow(PluginEntry *e, int time, unsigned generation)
{
    // Also without a delay: while it is flushed, its answers may be from after the Flush and its
    // map from before it, which need not be one to one (a delay it had, a skip).
    BeginRestart(e, time);
    BeginCall(e);
    e->module->Flush(time);
    EndCall(e);
    if (GenerationNow() != generation)
        return;
    RestartDelay(e);
}

void HandOverFlush(PluginEntry *e, int time, unsigned stream)
{
    // Its clock reads the seek's time from now until the holder has flushed it.
    __atomic_store_n(&e->flushStream, stream, __ATOMIC_RELEASE);
    BeginRestart(e, time);
    InterlockedIncrement(&e->handedFlushes);
    HandOver(e, DUE_FLUSH);
}

void FlushClaimed(PluginEntry *e)
{
    LONG n = InterlockedExchange(&e->handedFlushes, 0);
    if (!n)
        return;
    const unsigned generation = e->listedIn;
    const int time = __atomic_load_n(&e->flushTime, __ATOMIC_ACQUIRE);
    // Seeks that came while it was in a call are one Flush, to the latest time; none reaches a
    // plug-in opened since for the next stream.
    if (ReadFlag(e->live) && GenerationNow() == generation &&
        e->openStream == __atomic_load_n(&e->flushStream, __ATOMIC_ACQUIRE)) {
        BeginCall(e);
        e->module->Flush(time);
        EndCall(e);
        if (GenerationNow() != generation)
            return;
        ResetAfterFlush(e, time);
    }
    InterlockedExchangeAdd(&e->flushing, -n);
}

int WriteDelayed(PluginEntry *e, char *buffer, int length, unsigned generation, bool *gone)
{
    // What an output did not take yet goes out first; one cut loose gets nothing.
    if (__builtin_expect(e->backlog.engaged, 0) && !BacklogBeforeBlock(e, length, generation, gone))
        return 0;
    *gone = true;
    // Any other output takes its silence now. The primary takes only what leaves room for
    // this block: the player measured its room before, and a seek or a change of primary since
    // may have put silence ahead that it did not count. CanWrite feeds the rest as the buffer
    // drains, saying there is no room until it is all in.
    const bool primary = ReadFlag(e->primary);
    long budget = 0;
    if (primary && (e->pendingSilence > 0 || e->pacedSilence > 0)) {
        budget = long(e->module->CanWrite()) - length;
        if (GenerationNow() != generation)
            return 0;
        budget = budget > 0 ? budget : 0;  // paused, failing or full: none now
    }
    if (!WriteFrom(e, &e->pendingSilence, primary ? &budget : nullptr, generation) ||
        !WriteFrom(e, &e->pacedSilence, primary ? &budget : nullptr, generation))
        return 0;
    *gone = false;
    if (e->skipAudio > 0 && length > 0) {
        long drop = e->skipAudio < length ? e->skipAudio : length;
        e->skipAudio -= drop;
        ClockMapSkip(&e->clock, drop);
        if (e->following && e->frameBytes)
            FollowerSkip(e->following, drop / e->frameBytes);
        buffer += drop;
        length -= int(drop);
        if (length == 0)
            return 0;  // the player's block is taken; this output only skips ahead
    }
    return WriteAudio(e, buffer, length, generation, gone);
}

void MeasureJoinWait(PluginEntry *e, long long at, unsigned generation)
{
    e->joinWaitDue = false;
    const PrimaryClock p = ReadPrimaryClock();
    if (at < 0 || e->joinMusicAt < 0 || !p.module || p.entry == e || !p.live || p.flushing ||
        !e->frameBytes || !e->rate)
        return;
    const int played = p.module->GetOutputTime();
    if (GenerationNow() != generation)
        return;
    // Since the wait was set: what the primary played meanwhile is heard already, and the music
    // from where it had been handed to where this block begins (blocks that went to it and not
    // here) is still to be heard first.
    const long long skipped = at - e->joinMusicAt, heard = played - e->joinPlayedMs;
    if (skipped < 0 || skipped > SilenceFor(*e, 10000) || heard < -10000 || heard > 10000)
        return;  // a clock gone wrong says nothing
    long long longer = skipped - skipped % e->frameBytes -
                       (heard < 0 ? -SilenceFor(*e, int(-heard)) : SilenceFor(*e, int(heard)));
    const long change = long(longer < 0 ? -longer : longer);
    if (!change)
        return;
    ClockMap *m = &e->clock;
    if (longer > 0) {
        Store(&e->pendingSilence, e->pendingSilence + change);
        if (m->forNow)
            m->running += change;  // the music runs through all of it
    } else {
        const long cut = change < e->pendingSilence ? change : e->pendingSilence;
        Store(&e->pendingSilence, e->pendingSilence - cut);
        e->skipAudio += change - cut;
        if (m->forNow)
            m->running = m->running > cut ? m->running - cut : 0;
    }
}

int FeedPrimarySilence(Out_Module *module, int room)
{
    const ListSnapshot list = SnapshotList();
    PluginEntry *e = nullptr;
    for (size_t i = 0; i < list.count && !e; ++i) {
        PluginEntry *c = list.slots[i];
        if (c->module && ReadFlag(c->enabled) && ReadFlag(c->primary))
            e = c;
    }
    // Another primary chosen meanwhile: its silence waits for its own CanWrite.
    if (!e || e->module != module || !ReadFlag(e->live) || !e->silenceChunk)
        return room;
    // Inside another call (a seek on the main thread, its Open or Close): no room for now,
    // and the player asks again.
    if (!TryClaim(e))
        return 0;
    long budget = room > 0 ? room : 0;
    BeginCall(e);
    bool gone = !ReadFlag(e->live) ||
                !WriteFrom(e, &e->pendingSilence, &budget, list.generation) ||
                !WriteFrom(e, &e->pacedSilence, &budget, list.generation);
    EndCall(e);
    // While silence still waits the player must hold its audio back: it would come first, or
    // overflow a primary that has no room for both.
    int left = gone || e->pendingSilence > 0 || e->pacedSilence > 0 ? 0 : int(budget);
    Release(e);
    return left;
}

bool SetEntryDelay(unsigned generation, size_t index, int ms)
{
    LockState();
    bool listed = Listed(generation, index);
    PluginEntry *e = listed ? &pluginList.at(index) : nullptr;
    if (e)
        __atomic_store_n(&e->delayMs, ClampDelay(ms), __ATOMIC_RELEASE);
    UnlockState();
    // The walk must not be between a plug-in's pending silence and its audio: whoever is in
    // its call now makes the change when that call returns.
    if (e)
        HandOver(e, DUE_DELAY);
    return listed;
}

void ApplyEntryDelay(PluginEntry *e)
{
    LockState();
    const int ms = e->delayMs;
    if (e->listedIn == listGeneration && e->openState == ENTRY_OPEN &&
        e->openStream == streamSerial && outputOpen && e->frameBytes &&
        ms != e->appliedDelayMs) {
        // What the stream carries changes by the difference; silence still waiting and
        // audio still to drop cancel out first.
        long change = SilenceFor(*e, ms) - SilenceFor(*e, e->appliedDelayMs);
        long balance = e->pendingSilence + e->pacedSilence - e->skipAudio + change;
        long ahead = balance <= 0 ? 0 : e->pendingSilence < balance ? e->pendingSilence : balance;
        long paced = balance <= 0 ? 0 : balance - ahead;
        if (!e->primary) {  // any other output takes it all with its next audio
            ahead += paced;
            paced = 0;
        }
        Store(&e->pendingSilence, ahead);
        Store(&e->pacedSilence, paced);
        e->skipAudio = balance < 0 ? -balance : 0;
        ClockMapCutWait(&e->clock, ahead + paced);
        e->appliedDelayMs = ms;
        InterlockedIncrement(&delaySettings);
    }
    UnlockState();
}

PrimaryClock ReadPrimaryClock()
{
    PrimaryClock c = {};
    LockState();
    PluginEntry *e = pluginList.firstPrimary();
    c.module = e ? e->module : nullptr;
    c.flushing = e && e->flushing;
    if (c.flushing)
        c.flushTime = __atomic_load_n(&e->flushTime, __ATOMIC_ACQUIRE);
    c.entry = e;
    if (e) {
        c.live = e->live;
        c.startTime = e->startTime;
        c.clockStart = e->clockStart;
    }
    if (e && !c.flushing && e->frameBytes) {
        c.delayMs = e->appliedDelayMs;
        c.rate = e->rate;
        c.frameBytes = e->frameBytes;
        c.epoch = e->clockEpochAt ? e->clockEpochAt : e->joinedEpoch;
        c.originMs = e->musicOriginMs;
    }
    UnlockState();
    return c;
}
