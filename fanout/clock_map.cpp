// Where an output is in the music: a map from the bytes handed to it since its clock last
// started over (its Open, a Flush) to the player's music those bytes stand for. Silence holds
// the music still, a skip jumps it ahead, a follower's resampling stretches it. The player's
// clock is the primary's own clock looked up in the primary's map: the music at what it has
// played, or written.
//
// Contract: one writer at a time, the thread holding the entry (the audio walk inside its mark,
// or the holder of its claim); the working state (handed, ahead, the due flags) is that
// thread's alone. A start is made under stateLock, so that a reader that took the start's
// serial under the lock finds the start's mark. Readers are any thread and take no lock: the
// writer only appends, and a mark a reader used is good as long as no later mark has begun to
// take its slot, which the reader checks after reading (`begun` is stored before the slot is
// written, `count` after). Marks are made only where the pace changes, and a run of skips with
// nothing handed between them is one mark, so a reader is overtaken only if it stalls for dozens
// of them. Nothing here waits, calls a plug-in or allocates: the audio path pays one test and
// one add per block.
#include <math.h>
#include "fanout.h"

namespace {

// A follower's resampled stream stretches the music against what is handed: a mark whenever the
// stretch since the last one would put a reading past the last mark off by this much.
const int STRETCH_MARK_MS = 1;

void PutAt(ClockMap *m, long long out, long long music, LONG kind)
{
    const LONG at = m->count;
    // Announced before the slot is written: a reader still reading the mark it replaces sees
    // this and does not use what it read.
    __atomic_store_n(&m->begun, at + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    ClockMark &k = m->marks[ULONG(at) % CLOCK_MARKS];
    __atomic_store_n(&k.out, out, __ATOMIC_RELAXED);
    __atomic_store_n(&k.music, music, __ATOMIC_RELAXED);
    __atomic_store_n(&k.startTime, m->startTime, __ATOMIC_RELAXED);
    __atomic_store_n(&k.perSecond, m->perSecond, __ATOMIC_RELAXED);
    __atomic_store_n(&k.start, m->start, __ATOMIC_RELAXED);
    __atomic_store_n(&k.kind, kind, __ATOMIC_RELAXED);
    __atomic_store_n(&m->count, at + 1, __ATOMIC_RELEASE);
    m->markedAhead = out - music;
    m->audioDue = kind == MARK_STILL;
    m->silenceDue = kind != MARK_STILL;
}

void Put(ClockMap *m, LONG kind)
{
    PutAt(m, m->handed, m->handed - m->ahead, kind);
}

ClockMark Read(const ClockMap *m, LONG index)
{
    const ClockMark &slot = m->marks[ULONG(index) % CLOCK_MARKS];
    ClockMark c;
    c.out = __atomic_load_n(&slot.out, __ATOMIC_RELAXED);
    c.music = __atomic_load_n(&slot.music, __ATOMIC_RELAXED);
    c.startTime = __atomic_load_n(&slot.startTime, __ATOMIC_RELAXED);
    c.perSecond = __atomic_load_n(&slot.perSecond, __ATOMIC_RELAXED);
    c.start = __atomic_load_n(&slot.start, __ATOMIC_RELAXED);
    c.kind = __atomic_load_n(&slot.kind, __ATOMIC_RELAXED);
    return c;
}

// Whether the marks from `lowest` on were not replaced while they were read.
bool Unchanged(const ClockMap *m, LONG lowest)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return LONG(__atomic_load_n(&m->begun, __ATOMIC_RELAXED) - lowest) <= CLOCK_MARKS;
}

struct Found {
    ClockMark mark, next;  // the segment the answer lies in, and the mark that ends it
    bool hasNext, valid;
};

// The newest mark of the newest start at or before what the output's clock answered (an answer
// before its start is taken as its start); the oldest one kept when all lie after it.
Found Lookup(const ClockMap *m, LONG count, int answer)
{
    Found f = {};
    bool any = false;
    // The slot of the oldest index kept is the next append's: one slot of slack.
    const LONG lowest = count > CLOCK_MARKS - 1 ? count - (CLOCK_MARKS - 1) : 0;
    LONG i = count - 1;
    for (; i >= lowest; --i) {
        const ClockMark c = Read(m, i);
        if (any && c.start != f.mark.start)
            break;  // the start before: the newest start's marks all lie after it
        if (any) {
            f.next = f.mark;
            f.hasNext = true;
        }
        f.mark = c;
        any = true;
        double played = (double(answer) - c.startTime) * c.perSecond / 1000;
        if (double(c.out) <= (played > 0 ? played : 0))
            break;
    }
    f.valid = any && Unchanged(m, i < lowest ? lowest : i);
    return f;
}

}  // namespace

void ClockMapStart(ClockMap *m, int time, int perSecond, LONG start)
{
    m->handed = 0;
    m->ahead = 0;
    m->running = 0;
    m->unplaced = false;
    m->joined = false;
    m->forNow = false;
    m->startTime = time;
    m->perSecond = perSecond;
    m->start = start;
    Put(m, MARK_AUDIO);
}

void ClockMapAwaitPlace(ClockMap *m)
{
    m->unplaced = true;
}

void ClockMapPlace(ClockMap *m, long long musicAt, long long waiting)
{
    if (m->forNow) {
        // Silence handed since it was placed for now stands as it was mapped: a delay raised
        // meanwhile is silence at the music it reached, not music run through. The music its
        // audio starts at by the map, against where the block says: a map behind skips ahead,
        // one ahead lets that much of the wait still to come stand.
        m->forNow = false;
        m->unplaced = false;
        const long long due = m->handed - m->ahead + (waiting < m->running ? waiting : m->running);
        if (musicAt > due)
            ClockMapSkip(m, musicAt - due);
        else if (due - musicAt <= m->running)
            m->running -= due - musicAt;
        return;
    }
    // Its wait, handed or still to come, is heard while the primary plays the music before its
    // first audio: the music runs through it. One mark from its first byte on says so.
    m->unplaced = false;
    m->running = waiting;
    m->ahead = m->handed + waiting - musicAt;
    PutAt(m, 0, musicAt - m->handed - waiting, MARK_AUDIO);
}

void ClockMapPlaceForNow(ClockMap *m, long long musicAt, long long waiting)
{
    ClockMapPlace(m, musicAt, waiting);
    m->unplaced = true;
    m->forNow = true;
}

void ClockMapStandForNow(ClockMap *m, long long musicAt)
{
    m->ahead = m->handed - musicAt;
    PutAt(m, m->handed, musicAt, MARK_STILL);
}

void ClockMapSkipTo(ClockMap *m, long long musicAt)
{
    m->unplaced = false;
    const long long music = m->handed - m->ahead;
    if (musicAt > music)
        ClockMapSkip(m, musicAt - music);
}

void ClockMapCutWait(ClockMap *m, long long left)
{
    if (m->running > left) {
        ClockMapSkip(m, m->running - left);
        m->running = left;
    }
}

void ClockMapJoined(ClockMap *m)
{
    m->joined = true;
}

void ClockMapResume(ClockMap *m)
{
    Put(m, MARK_AUDIO);
}

void ClockMapSilence(ClockMap *m, long long bytes)
{
    const long long run = bytes < m->running ? bytes : m->running;
    m->running -= run;
    m->handed += run;
    bytes -= run;
    if (!bytes)
        return;
    if (m->silenceDue)
        Put(m, MARK_STILL);
    m->handed += bytes;
    m->ahead += bytes;
}

void ClockMapSkip(ClockMap *m, long long bytes)
{
    // Marked with the next bytes handed: a delay cut short skips over many blocks, and only
    // where its skip ends is heard.
    m->ahead -= bytes;
    m->audioDue = m->silenceDue = true;
}

void ClockMapStretched(ClockMap *m, long long used, long long made)
{
    ClockMapAudio(m, made);
    m->ahead += made - used;
    const long long off = m->ahead - m->markedAhead;
    if ((off < 0 ? -off : off) * 1000 >= (long long)STRETCH_MARK_MS * m->perSecond)
        Put(m, MARK_STRETCHED);
}

void ClockMapStretchEnds(ClockMap *m)
{
    // What was stretched since the last mark is marked: the audio from here runs as it is.
    if (!m->audioDue && m->ahead != m->markedAhead)
        Put(m, MARK_STRETCHED);
}

bool ClockMapMusic(const ClockMap *m, LONG start, int answer, double *musicMs)
{
    const LONG count = __atomic_load_n(&m->count, __ATOMIC_ACQUIRE);
    if (!count)
        return false;
    Found f = Lookup(m, count, answer);
    // Overtaken while reading: only a reader stalled for dozens of marks; the newest are good.
    for (int again = 0; !f.valid && again < 2; ++again)
        f = Lookup(m, __atomic_load_n(&m->count, __ATOMIC_ACQUIRE), answer);
    if (!f.valid || f.mark.start != start)
        return false;
    const ClockMark &c = f.mark;
    if (c.perSecond <= 0) {
        *musicMs = answer;  // a format nothing is mapped in: the clock as it is
        return true;
    }
    const double perMs = c.perSecond / 1000.0;
    double ms = c.startTime + double(c.music) / perMs;
    if (c.kind == MARK_STILL) {
        // silence: the music stands
    } else if (f.hasNext && f.next.kind == MARK_STRETCHED && f.next.out > c.out) {
        // Resampled: the music ran at this segment's own pace.
        const double pace = double(f.next.music - c.music) / double(f.next.out - c.out);
        ms += ((double(answer) - c.startTime) - double(c.out) / perMs) * pace;
    } else {
        ms += (double(answer) - c.startTime) - double(c.out) / perMs;
    }
    *musicMs = ms;
    return true;
}

long long ClockMapBytesAt(const ClockMap *m, double ms)
{
    return (long long)((ms - m->startTime) * m->perSecond / 1000);
}

int ClockMapStartTime(const ClockMap *m, LONG *start)
{
    const LONG count = __atomic_load_n(&m->count, __ATOMIC_ACQUIRE);
    if (!count) {
        *start = 0;
        return 0;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        const LONG newest = __atomic_load_n(&m->count, __ATOMIC_ACQUIRE) - 1;
        const ClockMark c = Read(m, newest);
        if (Unchanged(m, newest)) {
            *start = c.start;
            return c.startTime;
        }
    }
    *start = 0;
    return 0;  // overtaken three times over: only a reader stalled for hundreds of marks
}

int ClockMapHeard(const ClockMap *m, LONG start, int answer)
{
    double ms;
    if (!ClockMapMusic(m, start, answer, &ms)) {
        // Its clock started over while it answered (a seek): it stands where it started, in the
        // music where that start was placed.
        LONG newest;
        const int time = ClockMapStartTime(m, &newest);
        if (!ClockMapMusic(m, newest, time, &ms))
            return time;
    }
    // Before the music began: an output that joined right at the start, still in its wait.
    if (ms <= 0)
        return 0;
    return ms >= 0x7FFFFFFF ? 0x7FFFFFFF : int(floor(ms + 0.5));
}
