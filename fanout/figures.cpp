// Live figures for the timing dialog: how much each output holds, and for one kept in step its
// drift and its offset, gathered only while the dialog is up.
//
// Contract: the figures are gathered on the thread that writes, in its CanWrite pass, holding
// each output as the audio walk does (in_step.cpp), and by the follower's owner as it measures;
// the dialog reads them on the main thread. Each figure is one LONG, stored and loaded whole;
// the dialog may see one a moment old, never a torn one. Nothing here waits or allocates, and
// no plug-in is called from the main thread for them.
#include <math.h>
#include "fanout.h"

volatile LONG figuresWanted;
static DWORD lastGathered;  // the writing thread's

void WantFigures(bool on)
{
    InterlockedExchange(&figuresWanted, on ? 1 : 0);
}

bool FiguresDue()
{
    if (!__atomic_load_n(&figuresWanted, __ATOMIC_RELAXED))
        return false;
    // Five times a second is plenty for a dialog refreshed twice a second; the player asks
    // CanWrite far more often.
    const DWORD now = GetTickCount();
    if (now - lastGathered < 200)
        return false;
    lastGathered = now;
    return true;
}

// An output not kept in step, counting from the primary's start: how late it is heard against
// where its delay puts it, from the two clocks read back to back. They step by 10 ms and
// jitter, so the figure shown is smoothed over a couple of seconds of readings.
static void NoteOffset(PluginEntry *e, const FollowedClock &p, int heardPrimary, int heard)
{
    if (e->following || !e->clockEpochAt || e->clockEpochAt != p.epoch || !e->frameBytes ||
        !e->rate || ReadFlag(e->primary))
        return;
    // Both in the music's own time, by their maps.
    double own, primary;
    if (!ClockMapMusic(&e->clock, e->clockStart, heard, &own) ||
        !ClockMapMusic(&p.entry->clock, p.clockStart, heardPrimary, &primary))
        return;  // a clock started over meanwhile
    if (own <= e->musicOriginMs || primary <= p.originMs)
        return;  // one of them still in its silence
    const double late = primary - own - (e->appliedDelayMs - p.delayMs);
    OutputFigures &f = e->figures;
    if (f.offsetEpoch != p.epoch) {
        f.offsetEpoch = p.epoch;
        f.offsetMean = late;
    }
    f.offsetMean += (late - f.offsetMean) / 10;
    __atomic_store_n(&f.offsetUs, LONG(lrint(f.offsetMean * 1000)), __ATOMIC_RELAXED);
    __atomic_store_n(&f.offsetAt, LONG(GetTickCount()), __ATOMIC_RELEASE);
}

void GatherFigures(PluginEntry *e, FollowedClock *primary, unsigned generation)
{
    if (!primary->read) {
        primary->read = true;
        ReadFollowedClock(primary);
    }
    // Queries: a Quit inside any ends it, and nothing more is called.
    const int written = e->module->GetWrittenTime();
    if (GenerationNow() != generation)
        return;
    const bool against = primary->valid && primary->module != e->module;
    const int heardPrimary = against ? primary->module->GetOutputTime() : 0;
    if (GenerationNow() != generation)
        return;
    const int heard = e->module->GetOutputTime();
    if (GenerationNow() != generation)
        return;
    if (against)
        NoteOffset(e, *primary, heardPrimary, heard);
    // Its room now, with what it holds, is its buffer: known while playing, not only when a
    // track starts with delays set, so a delay set now is checked now.
    const int room = e->module->CanWrite();
    if (GenerationNow() != generation)
        return;
    const long long perSecond = (long long)e->rate * e->frameBytes;
    const int held = written - heard;
    if (e->clock.perSecond)
        NoteClockReading(&e->pace, heard, HeldByWhatWasHanded(e->clock.handed, e->clock.perSecond,
                                                              heard, e->startTime));
    if (perSecond > 0 && room >= 0 && held >= 0) {
        const long long bufferMs = held + room * 1000LL / perSecond;
        __atomic_store_n(&e->figures.bufferMs, LONG(bufferMs), __ATOMIC_RELAXED);
        // Less than it must hold, the player's buffer and its delay: what does not fit waits.
        if (bufferMs < (long long)e->backlog.bufferMs + e->appliedDelayMs && !ReadFlag(e->primary))
            BacklogExpectRefusals(e);
    }
    __atomic_store_n(&e->figures.heldMs, LONG(held), __ATOMIC_RELAXED);
    __atomic_store_n(&e->figures.heldAt, LONG(GetTickCount()), __ATOMIC_RELEASE);
}

void PublishFollowing(PluginEntry *e, const Follower *f)
{
    if (!__atomic_load_n(&figuresWanted, __ATOMIC_RELAXED) || !FollowerLocked(f))
        return;
    __atomic_store_n(&e->figures.driftTenthsPpm, LONG(lrint(FollowerDrift(f) * 1e7)),
                     __ATOMIC_RELAXED);
    // Late is positive: the follower's error says how far it is ahead.
    __atomic_store_n(&e->figures.offsetUs, LONG(lrint(-FollowerError(f) * 1e6)), __ATOMIC_RELAXED);
    __atomic_store_n(&e->figures.followAt, LONG(GetTickCount()), __ATOMIC_RELEASE);
    __atomic_store_n(&e->figures.offsetAt, LONG(GetTickCount()), __ATOMIC_RELEASE);
}

OutputFigures ReadFigures(const PluginEntry &e)
{
    OutputFigures f;
    f.heldAt = __atomic_load_n(&e.figures.heldAt, __ATOMIC_ACQUIRE);
    f.heldMs = __atomic_load_n(&e.figures.heldMs, __ATOMIC_RELAXED);
    f.bufferMs = __atomic_load_n(&e.figures.bufferMs, __ATOMIC_RELAXED);
    f.followAt = __atomic_load_n(&e.figures.followAt, __ATOMIC_ACQUIRE);
    f.driftTenthsPpm = __atomic_load_n(&e.figures.driftTenthsPpm, __ATOMIC_RELAXED);
    f.offsetAt = __atomic_load_n(&e.figures.offsetAt, __ATOMIC_ACQUIRE);
    f.offsetUs = __atomic_load_n(&e.figures.offsetUs, __ATOMIC_RELAXED);
    return f;
}
