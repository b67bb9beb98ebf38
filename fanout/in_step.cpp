// Keeping outputs in step with the primary: where a following output's stream goes through its
// follower (follow.cpp), and where its clock and the primary's are read.
//
// Contract: everything here runs on the thread that holds the entry: the audio walk, inside its
// mark, or the holder of its claim (an Open, a Flush). `following` is set and cleared only there,
// and the walk reads it only once it has entered. The switch (`follow`) and the follower it
// needs (`follower`) are set on the main thread under stateLock and read under it; a follower is
// never freed before the library unloads, so a stream may still use one the user switched off.
// Nothing here allocates or waits: the primary's clock is read under one short stateLock, whose
// holders wait for nothing, and the clocks themselves are queries, which any thread may make.
//
// An output follows while its clock counts from a known point of the primary's music: the start
// of the epoch (it opened or was flushed with the primary, before the epoch's audio), or the
// block the walk first hands it after it joined the stream under way. The walks count the
// epoch's audio for that, from its first block.
#include <string.h>
#include "fanout.h"

volatile LONG clockEpoch;  // bumped at each player's Open and each seek
volatile LONG walkThread;        // the thread that last walked a block
volatile LONG delaySettings;
// Bumped each time the player takes the primary out of a pause. The pause reached the primary
// alone: a following output played on through what it held and then stood, so from here on it
// is ahead by what the primary still held, until its lock measures that and takes it out.
static volatile LONG resumes;
// A primary holding less than this, by what it was handed, ran out of audio: a clock's steps
// and jitter above nothing.
static const double RAN_OUT_MS = 50;

void NoteResumed()
{
    InterlockedIncrement(&resumes);
}
static volatile LONG audioEpoch;  // the latest epoch a walk began to write in
static volatile LONG epochStartMs;  // where the music was when the epoch began
static LONG walkEpochStartMs;  // the walks': that, for the epoch of the block being walked
static volatile long long countedSoFar = -1;  // the epoch's audio handed so far, bytes; -1 unknown

void BeginClockEpoch(int ms)
{
    // Before the epoch: a walk that reads the new epoch reads its start. One that read the old
    // epoch and then this start stops at the break that came with it, before any output.
    __atomic_store_n(&epochStartMs, LONG(ms), __ATOMIC_RELEASE);
    __atomic_store_n(&countedSoFar, 0, __ATOMIC_RELEASE);
    InterlockedIncrement(&clockEpoch);
}

int EpochStartMs()
{
    return __atomic_load_n(&epochStartMs, __ATOMIC_ACQUIRE);
}

volatile LONG followWanted;

// Owned by the walks, which hold walkLock: the audio of the epoch in audioEpoch so far. Every
// walk counts, whether anyone follows or not, so a count is never resumed from a stale one:
// three plain loads and an add.
static long long countedAudio;

long long EpochAudioSoFar()
{
    return __atomic_load_n(&countedSoFar, __ATOMIC_ACQUIRE);
}

long long NoteWalkBegins(LONG me, int length, LONG breaks)
{
    const LONG epoch = __atomic_load_n(&clockEpoch, __ATOMIC_ACQUIRE);
    const LONG startMs = __atomic_load_n(&epochStartMs, __ATOMIC_ACQUIRE);
    // A seek bumps the breaks before the epoch: a walk that sees the new epoch and then the old
    // breaks is in it; one that sees the new breaks stops at its first output, and must not
    // mark the epoch's audio as begun with a block nobody gets. The start is the epoch's, or a
    // later seek's that came with a break.
    if (__atomic_load_n(&streamBreaks, __ATOMIC_ACQUIRE) != breaks)
        return -1;
    walkEpochStartMs = startMs;
    if (__atomic_load_n(&audioEpoch, __ATOMIC_RELAXED) != epoch) {
        countedAudio = 0;  // every walk counts: this is the epoch's first block
        InterlockedExchange(&audioEpoch, epoch);
    }
    if (__atomic_load_n(&walkThread, __ATOMIC_RELAXED) != me)
        __atomic_store_n(&walkThread, me, __ATOMIC_RELAXED);
    const long long at = countedAudio;
    countedAudio += length;
    __atomic_store_n(&countedSoFar, countedAudio, __ATOMIC_RELEASE);
    return at;
}

void PlaceInMusic(PluginEntry *e, long long at)
{
    Follower *f = e->following;
    if (FollowerPlaced(f))
        return;
    if (at < 0 || !e->frameBytes) {
        StopFollowing(e);
        return;
    }
    // The blocks it missed since it joined lie before this one: counted in `at` already.
    InterlockedExchange(&e->missedFrames, 0);
    FollowerPlace(f, double(at / e->frameBytes));
}

void PlaceClock(PluginEntry *e, long long at)
{
    ClockMap *m = &e->clock;
    if (at < 0 || !m->perSecond) {
        m->unplaced = at < 0;  // a break came: the next walk places it
        return;
    }
    const long long musicAt = ClockMapBytesAt(m, walkEpochStartMs) + at;
    if (m->joined)
        ClockMapPlace(m, musicAt, (long long)e->pendingSilence + e->pacedSilence);
    else
        ClockMapSkipTo(m, musicAt);
}

void WantFollowing()
{
    if (!__atomic_load_n(&followWanted, __ATOMIC_ACQUIRE))
        InterlockedExchange(&followWanted, 1);
}

void StartFollowing(PluginEntry *e)
{
    LockState();
    const LONG epoch = __atomic_load_n(&clockEpoch, __ATOMIC_ACQUIRE);
    const LONG startMs = __atomic_load_n(&epochStartMs, __ATOMIC_ACQUIRE);
    const bool aligned = __atomic_load_n(&audioEpoch, __ATOMIC_ACQUIRE) != epoch;
    e->clockEpochAt = aligned ? epoch : 0;
    e->joinedEpoch = aligned ? 0 : epoch;
    e->musicOriginMs = startMs;
    // The primary its clock is measured against; one chosen since it last was is a new
    // reference, and so is another one chosen later, from the next block it measures.
    PluginEntry *primary = pluginList.firstPrimary();
    e->followedPrimary = primary && primary != e ? primary->module : nullptr;
    // A clock that is not real time, its own or the primary's, says nothing to keep in step by.
    Follower *f = e->follow && e->followedPrimary && !ClockNotRealTime(e->pace) &&
                          !ClockNotRealTime(primary->pace)
                      ? e->follower : nullptr;
    UnlockState();
    if (f && !FollowerStart(f, e->rate, e->channels, e->bits))
        f = nullptr;
    if (f)
        FollowerReference(f, e->followedPrimary);
    if (f && !aligned)
        FollowerAwaitPlace(f);
    __atomic_store_n(&e->missedFrames, 0, __ATOMIC_RELEASE);
    e->delaySettingsSeen = __atomic_load_n(&delaySettings, __ATOMIC_ACQUIRE);
    e->resumesSeen = __atomic_load_n(&resumes, __ATOMIC_ACQUIRE);
    e->following = f;
    // Where its first audio lies in the music: where the epoch began (0 at the player's Open, a
    // seek's time), or, the epoch's audio under way, known at the block it first gets.
    if (!aligned)
        ClockMapAwaitPlace(&e->clock);
    else if (startMs != e->startTime && e->clock.perSecond)
        ClockMapPlace(&e->clock, ClockMapBytesAt(&e->clock, startMs), 0);
}

void StopFollowing(PluginEntry *e)
{
    if (e->following)
        ClockMapStretchEnds(&e->clock);
    e->following = nullptr;
}

void NoteMissedBlock(PluginEntry *e, int length)
{
    // The walk saw `following` set without holding the entry: were it stale, it only leaves a
    // count the next start clears.
    if (e->frameBytes)
        InterlockedExchangeAdd(&e->missedFrames, length / e->frameBytes);
}

void NoteBlockMissedInside(PluginEntry *e, int length)
{
    // Its clock and follower count the block as music gone by, or they would run a block
    // behind. Held by this thread further out, its map is ours to write; a follower's skip goes
    // in with its next audio, after what it is writing now.
    if (e->following)
        NoteMissedBlock(e, length);
    else
        ClockMapSkip(&e->clock, length);
}

// Whole frames, mapped and resampled as the output wants them. Channels first, so that a
// follower resamples what the output is to play.
static int WriteFrames(PluginEntry *e, bool mapped, int choice, char *buffer, int length,
                       unsigned generation, bool *gone)
{
    if (mapped)
        return WriteMapped(e, choice, buffer, length, generation, gone);
    return WriteConverted(e, buffer, length, generation, gone);
}

// A block need not hold whole frames. Mapping channels and resampling need them: the part of a
// frame a block ends inside is kept, and completed from the next block, so the channels stay
// where they are and nothing is dropped. An output that needs neither gets the bytes as they
// come, after any part of a frame kept from before.
int WriteAudio(PluginEntry *e, char *buffer, int length, unsigned generation, bool *gone)
{
    const LONG choice = __atomic_load_n(&e->shape.channels, __ATOMIC_ACQUIRE);
    const bool mapped = choice != CHANNELS_STEREO && ChannelsMappable(e->channels, e->bits);
    OutputShape &s = e->shape;
    const int frame = e->frameBytes;
    const bool framed = (mapped || (e->following && !ReadFlag(e->primary))) && frame > 0 &&
                        frame <= int(sizeof s.carry);
    *gone = false;
    if (!framed) {
        if (__builtin_expect(s.carried > 0, 0)) {
            const int carried = s.carried;
            s.carried = 0;
            WriteConverted(e, s.carry, carried, generation, gone);
            if (*gone)
                return 0;
        }
        return WriteConverted(e, buffer, length, generation, gone);
    }
    int value = 0;
    if (s.carried > 0) {
        while (s.carried < frame && length > 0) {
            s.carry[s.carried++] = *buffer++;
            --length;
        }
        if (s.carried < frame)
            return 0;  // still part of a frame: it waits for the next block
        s.carried = 0;
        value = WriteFrames(e, mapped, int(choice), s.carry, frame, generation, gone);
        if (*gone)
            return 0;
    }
    const int tail = length % frame;
    if (length > tail) {
        value = WriteFrames(e, mapped, int(choice), buffer, length - tail, generation, gone);
        if (*gone)
            return 0;
    }
    memcpy(s.carry, buffer + length - tail, size_t(tail));
    s.carried = tail;
    return value;
}

int WriteConverted(PluginEntry *e, char *buffer, int length, unsigned generation, bool *gone)
{
    Follower *f = e->following;
    if (!f || ReadFlag(e->primary)) {
        // The primary is the reference and is never resampled. One made the primary while it
        // followed leaves its follower: the map would no longer hold all it was handed.
        if (f) {
            ClockMapStretchEnds(&e->clock);
            __atomic_store_n(&e->following, nullptr, __ATOMIC_RELEASE);
        }
        ClockMapAudio(&e->clock, length);
        return WriteToOutput(e, buffer, length, generation, gone);
    }
    if (LONG missed = InterlockedExchange(&e->missedFrames, 0)) {
        FollowerSkip(f, missed);
        ClockMapSkip(&e->clock, (long long)missed * e->frameBytes);
    }
    int value = 0;
    while (length > 0) {
        const char *out;
        int outBytes;
        int used = FollowerConvert(f, buffer, length, &out, &outBytes);
        if (used <= 0)
            break;
        buffer += used;
        length -= used;
        ClockMapStretched(&e->clock, used, outBytes);
        if (outBytes > 0) {
            value = WriteToOutput(e, const_cast<char *>(out), outBytes, generation, gone);
            if (*gone)
                return 0;
        }
    }
    *gone = false;
    return value;
}

void ReadFollowedClock(FollowedClock *c)
{
    const PrimaryClock p = ReadPrimaryClock();
    c->valid = false;
    if (!p.module || !p.live || p.flushing || !p.frameBytes || !p.rate)
        return;
    c->module = p.module;
    c->entry = p.entry;
    c->paceRead = false;
    c->clockStart = p.clockStart;
    c->epoch = p.epoch;
    c->delayMs = p.delayMs;
    c->originMs = p.originMs;
    c->valid = true;
}

void MeasureFollowing(PluginEntry *e, FollowedClock *primary, unsigned generation)
{
    Follower *f = e->following;
    const LONG epoch = e->clockEpochAt ? e->clockEpochAt : e->joinedEpoch;
    // Cut loose, it is measured again once it has joined anew.
    if (!f || ReadFlag(e->primary) || !epoch || !FollowerPlaced(f) || e->backlog.loose)
        return;
    if (!primary->read) {
        primary->read = true;
        ReadFollowedClock(primary);
    }
    if (!primary->valid || primary->epoch != epoch)
        return;
    // Another primary was chosen: the reference from now on. A new lock takes out at once how
    // far apart the two were, and learns the new one's drift, starting from the old one's.
    if (primary->module != e->followedPrimary) {
        e->followedPrimary = primary->module;
        FollowerReference(f, primary->module);
    }
    // A delay changed while playing, this one's or the primary's: its silence or skip is heard
    // only once what the output holds has played, so what is measured until then says nothing.
    const LONG settings = __atomic_load_n(&delaySettings, __ATOMIC_ACQUIRE);
    if (settings != e->delaySettingsSeen) {
        e->delaySettingsSeen = settings;
        const int holdMs = (openParams.bufferMs > 1000 ? openParams.bufferMs : 1000) + 1000;
        FollowerHold(f, long((long long)holdMs * e->rate / 1000));
    }
    const LONG resumed = __atomic_load_n(&resumes, __ATOMIC_ACQUIRE);
    if (resumed != e->resumesSeen) {
        e->resumesSeen = resumed;
        FollowerRelock(f);
    }
    // Back to back: the two answers describe one moment. A Quit inside the first ends it:
    // nothing is called after it.
    const int heardP = primary->module->GetOutputTime();
    if (GenerationNow() != generation)
        return;
    const int answer = e->module->GetOutputTime();
    if (GenerationNow() != generation)
        return;
    // Whether either clock runs in real time, against what it was handed: the primary's once a
    // pass. One that does not leaves the output as it is.
    if (e->clock.perSecond)
        NoteClockReading(&e->pace, answer, HeldByWhatWasHanded(e->clock.handed, e->clock.perSecond,
                                                               answer, e->startTime));
    if (!primary->paceRead) {
        primary->paceRead = true;
        const PluginEntry &p = *primary->entry;
        if (p.clock.perSecond)
            NoteClockReading(&primary->entry->pace, heardP,
                             HeldByWhatWasHanded(__atomic_load_n(&p.clock.handed, __ATOMIC_RELAXED),
                                                 p.clock.perSecond, heardP, p.startTime));
    }
    if (ClockNotRealTime(e->pace) || ClockNotRealTime(primary->entry->pace)) {
        StopFollowing(e);
        return;
    }
    {
        const PluginEntry &p = *primary->entry;
        if (p.clock.perSecond &&
            HeldByWhatWasHanded(__atomic_load_n(&p.clock.handed, __ATOMIC_RELAXED), p.clock.perSecond,
                                heardP, p.startTime) < RAN_OUT_MS)
            FollowerPrimaryRanOut(f);
    }
    // Both in the music's own time: the primary's by its map, this one's from its epoch's start.
    double primaryMs;
    if (!ClockMapMusic(&primary->entry->clock, primary->clockStart, heardP, &primaryMs))
        return;  // its clock started over meanwhile
    if (primaryMs <= primary->originMs)
        return;  // still in its silence
    double music;
    long long played = (long long)(answer - e->startTime) * e->rate / 1000;
    if (answer < e->startTime || !FollowerClockSane(f, played) ||
        !FollowerHeardMusic(f, played, &music))
        return;
    const double ownMs = e->musicOriginMs + music * 1000 / e->rate;
    const double error = ownMs - primaryMs + (e->appliedDelayMs - primary->delayMs);
    const long fix = FollowerObserve(f, error);
    PublishFollowing(e, f);
    if (fix > 0)
        __atomic_add_fetch(&e->pendingSilence, fix * e->frameBytes, __ATOMIC_SEQ_CST);
    else if (fix < 0)
        e->skipAudio += -fix * e->frameBytes;
}

bool SetEntryFollow(unsigned generation, size_t index, bool on)
{
    // Made here, on the main thread, before it is needed: a stream's start must not allocate.
    Follower *made = nullptr;
    LockState();
    bool listed = generation == listGeneration && index < pluginList.count();
    bool needed = listed && on && !pluginList.at(index).follower;
    UnlockState();
    if (needed && !(made = NewFollower()))
        return false;
    LockState();
    PluginEntry *e = generation == listGeneration && index < pluginList.count()
                         ? &pluginList.at(index) : nullptr;
    if (e) {
        if (on && !e->follower) {
            e->follower = made;
            made = nullptr;
        }
        e->follow = on && e->follower;
    }
    UnlockState();
    if (e && on)
        WantFollowing();
    FreeFollower(made);
    // Off is heard at once; on, once the clocks start over together (a track, a seek).
    if (e && !on)
        HandOver(e, DUE_FOLLOW);
    return e != nullptr;
}

void ApplyEntryFollow(PluginEntry *e)
{
    LockState();
    const bool on = e->follow;
    UnlockState();
    if (!on)
        StopFollowing(e);
}

// The player asks CanWrite far more often than it writes: each time, the clocks of the outputs
// that follow are read too, so each window averages many readings; and now and then, while the
// timing dialog is up, every output's figures. What waits for an output that may refuse goes out
// here too, and one cut loose is asked whether it has room again: also from IsPlaying, which is
// all a player asks once the music has all been written. Done as the audio walk does it, marking
// each output while it is visited, and only when no walk is under way. True when it visited.
bool PassFromCanWrite()
{
    // Only the thread that writes: another one holding the walk's lock for as long as a clock
    // takes to answer would cost the player's Write a block.
    const bool follow = __atomic_load_n(&followWanted, __ATOMIC_RELAXED);
    const bool backlogs = __atomic_load_n(&backlogsEngaged, __ATOMIC_RELAXED);
    if (!follow && !backlogs && !__atomic_load_n(&figuresWanted, __ATOMIC_RELAXED))
        return false;
    if (__atomic_load_n(&walkThread, __ATOMIC_RELAXED) != LONG(GetCurrentThreadId()))
        return false;
    const bool figures = FiguresDue();
    if ((!follow && !backlogs && !figures) || !TryEnterCriticalSection(&walkLock))
        return false;
    const ListSnapshot list = ReadListForWalk();
    const LONG me = LONG(GetCurrentThreadId());
    FollowedClock primary;
    primary.read = false;
    for (size_t i = 0; i < list.count; ++i) {
        PluginEntry *e = list.slots[i];
        const bool engaged = __atomic_load_n(&e->backlog.engaged, __ATOMIC_RELAXED);
        if ((!figures && !engaged && !__atomic_load_n(&e->following, __ATOMIC_RELAXED)) ||
            !ReadFlag(e->live) || e->walkIn)
            continue;
        InterlockedExchange(&e->walkIn, me);
        if (WalkMayEnter(e, me) && ReadFlag(e->live) && GenerationNow() == list.generation) {
            if (engaged)
                VisitBacklog(e, list.generation);
            if (figures && GenerationNow() == list.generation)
                GatherFigures(e, &primary, list.generation);
            if (e->following && GenerationNow() == list.generation)
                MeasureFollowing(e, &primary, list.generation);
        }
        InterlockedExchange(&e->walkIn, 0);
    }
    if (backlogs && GenerationNow() == list.generation)
        MeasurePrimaryHolding(list.generation, true);
    LeaveCriticalSection(&walkLock);
    // Work handed over meanwhile is carried out as anyone may: claiming, not under the lock.
    for (size_t i = 0; i < list.count && GenerationNow() == list.generation; ++i)
        SettleAfterWalk(list.slots[i]);
    return true;
}
