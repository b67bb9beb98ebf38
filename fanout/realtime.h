// Whether an output's clock runs in real time (realtime.cpp). A disk writer's clock says that
// everything it was handed has played: keeping in step with it, or against it, means nothing,
// and holding nothing is not running dry for it.
#pragma once
#include <windows.h>

struct ClockPace {
    // Written under the audio walk's lock only (the walk, or the player's CanWrite pass).
    int run;           // readings in a row that found it holding nothing
    double runFromMs;  // its clock at the first of them
    double lastMs;     // its clock at the last reading
    // Published; read whole by any thread.
    volatile LONG notRealTime;
};

// One reading: its clock (ms) and what it held then (ms): what it had been handed, or had
// written, less what its clock says it played.
void NoteClockReading(ClockPace *c, double clockMs, double heldMs);
inline bool ClockNotRealTime(const ClockPace &c)
{
    return __atomic_load_n(&c.notRealTime, __ATOMIC_ACQUIRE) != 0;
}
