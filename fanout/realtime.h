// Whether an output's clock runs in real time (realtime.cpp). A disk writer's clock says that
// everything it was handed has played: keeping in step with it, or against it, means nothing,
// and holding nothing is not running dry for it.
#pragma once
#include <windows.h>

struct ClockPace {
    // Written under the audio walk's lock only (the walk, or the player's CanWrite pass).
    int run;              // readings in this window
    double runFromMs;     // its clock at the first of them
    double least, most;   // what it held, at the least and the most, over them
    double lastMs;        // its clock at the last reading
    // Published; read whole by any thread.
    volatile LONG notRealTime;
};

// One reading: its clock (ms) and what it held then (ms): what it had been handed, or had
// written, less what its clock says it played.
void NoteClockReading(ClockPace *c, double clockMs, double heldMs);
// What an output whose clock answered `answerMs` holds, by what it was handed since its clock
// started over (its map's count, kept by its holder) rather than by what it says it was written:
// some plug-ins answer their written time with their clock.
inline double HeldByWhatWasHanded(long long handed, int perSecond, int answerMs, int startMs)
{
    return perSecond ? double(handed) * 1000 / perSecond - (answerMs - startMs) : 0;
}
inline bool ClockNotRealTime(const ClockPace &c)
{
    return __atomic_load_n(&c.notRealTime, __ATOMIC_ACQUIRE) != 0;
}
