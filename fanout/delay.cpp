// Delays: each output may be held back so that outputs of different latencies are heard
// together. A delay is silence written to the plug-in ahead of the audio, in the stream's own
// format: at its Open, after every Flush, and when the delay grows while playing (a delay that
// shrinks drops as much audio instead). Nothing here allocates; no delay costs the audio walk
// one test per output.
//
// pendingSilence and skipAudio of a live entry change only under listLock; those of an entry
// that is not live yet, under stateLock while its Open is being settled. timeShift is also read
// without a lock by the clock queries, so it is written atomically.
#include <string.h>
#include "fanout.h"

namespace {

// Filled with the silence byte before each Write: the buffer is the plug-in's to read, and one
// that writes into it must not turn our silence into noise. Used under listLock only.
char silence[MAX_SILENCE_WRITE];

// Bytes a silence may take at most: far beyond 2 s of any real format, and safely in a long.
const long long MAX_SILENCE_BYTES = 1 << 30;

bool Listed(unsigned generation, size_t index)
{
    return generation == listGeneration && index < pluginList.count();
}

void AddShift(PluginEntry *e, long bytes)
{
    __atomic_add_fetch(&e->timeShift, bytes, __ATOMIC_RELEASE);
}

// Writes up to `bytes` of silence to a live entry; false when a call let Quit free the list.
bool WriteSilence(PluginEntry *e, long bytes, unsigned generation, long *written)
{
    *written = 0;
    Out_Module *module = e->module;
    while (bytes > 0) {
        int n = bytes < e->silenceChunk ? int(bytes) : e->silenceChunk;
        memset(silence, e->silenceByte, size_t(n));
        module->Write(silence, n);
        if (GenerationNow() != generation)
            return false;
        bytes -= n;
        *written += n;
        AddShift(e, n);
    }
    return true;
}

// After `written` bytes of the pending silence went out. A plug-in's Write may have let this
// thread change the delay meanwhile (a dialog's timer in a pumped loop): what it made shorter
// than what was written already is dropped from the audio instead.
void TakePending(PluginEntry *e, long written)
{
    long left = e->pendingSilence - written;
    if (left < 0) {
        e->skipAudio += -left;
        left = 0;
    }
    __atomic_store_n(&e->pendingSilence, left, __ATOMIC_RELEASE);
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
    e.appliedDelayMs = e.frameBytes ? e.delayMs : 0;
    e.skipAudio = 0;
    __atomic_store_n(&e.timeShift, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&e.pendingSilence, SilenceFor(e, e.appliedDelayMs), __ATOMIC_RELEASE);
    if (capacityBytes > 0 && e.frameBytes)
        e.bufferMs = int((long long)capacityBytes * 1000 / ((long long)e.rate * e.frameBytes));
}

void RestartDelay(PluginEntry *e)
{
    e->skipAudio = 0;
    __atomic_store_n(&e->timeShift, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&e->pendingSilence, SilenceFor(*e, e->appliedDelayMs), __ATOMIC_RELEASE);
}

int WriteDelayed(PluginEntry *e, char *buffer, int length, unsigned generation, bool *gone)
{
    *gone = false;
    if (e->pendingSilence > 0) {
        long written;
        if (!WriteSilence(e, e->pendingSilence, generation, &written)) {
            *gone = true;
            return 0;
        }
        TakePending(e, written);
    }
    if (e->skipAudio > 0 && length > 0) {
        long drop = e->skipAudio < length ? e->skipAudio : length;
        e->skipAudio -= drop;
        AddShift(e, -drop);
        buffer += drop;
        length -= int(drop);
        if (length == 0)
            return 0;  // the player's block is taken; this output only skips ahead
    }
    int value = e->module->Write(buffer, length);
    *gone = GenerationNow() != generation;
    return value;
}

int FeedPrimarySilence(int room)
{
    // Under listLock the store cannot move; the primary flag is read as the walks read it.
    const unsigned generation = GenerationNow();
    PluginEntry *e = pluginList.entries;
    PluginEntry *end = e + pluginList.count();
    for (; e != end; ++e)
        if (e->module && ReadFlag(e->enabled) && ReadFlag(e->primary))
            break;
    if (e == end || !ReadFlag(e->live) || e->pendingSilence <= 0 || !e->silenceChunk)
        return room;
    // Only whole frames, and never more than the plug-in says it can take.
    long fits = room > 0 ? room - room % e->frameBytes : 0;
    long n = e->pendingSilence < fits ? e->pendingSilence : fits;
    long written = 0;
    bool listed = WriteSilence(e, n, generation, &written);
    if (!listed)
        return 0;
    TakePending(e, written);
    // While silence is still waiting the player must hold its audio back, or it would come
    // first.
    return e->pendingSilence > 0 ? 0 : room - int(written);
}

bool SetEntryDelay(unsigned generation, size_t index, int ms)
{
    ms = ClampDelay(ms);
    // The audio walk must not be between a plug-in's pending silence and its audio.
    LockListAnswering();
    LockState();
    bool listed = Listed(generation, index);
    if (listed) {
        PluginEntry &e = pluginList.at(index);
        __atomic_store_n(&e.delayMs, ms, __ATOMIC_RELEASE);
        if (e.openState == ENTRY_OPEN && e.openStream == streamSerial && outputOpen &&
            e.frameBytes) {
            // What the stream carries changes by the difference; silence still waiting and
            // audio still to drop cancel out first.
            long change = SilenceFor(e, ms) - SilenceFor(e, e.appliedDelayMs);
            long balance = e.pendingSilence - e.skipAudio + change;
            __atomic_store_n(&e.pendingSilence, balance > 0 ? balance : 0, __ATOMIC_RELEASE);
            e.skipAudio = balance < 0 ? -balance : 0;
            e.appliedDelayMs = ms;
        }
    }
    UnlockState();
    UnlockList();
    return listed;
}

int PrimaryTimeShiftMs(Out_Module **module)
{
    LockState();
    PluginEntry *e = pluginList.firstPrimary();
    *module = e ? e->module : nullptr;
    int ms = 0;
    if (e && e->frameBytes) {
        long long shift = __atomic_load_n(&e->timeShift, __ATOMIC_ACQUIRE);
        long long perSecond = (long long)e->rate * e->frameBytes;
        ms = int((shift * 1000 + (shift < 0 ? -perSecond / 2 : perSecond / 2)) / perSecond);
    }
    UnlockState();
    return ms;
}
