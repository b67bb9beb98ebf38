// Whether an output's clock runs in real time.
//
// A device plays what it is handed over time: what it holds (handed less played) rises by a block
// as each goes in and falls as it plays, and its clock steps as it plays. A disk writer "plays" a
// block the moment it gets it, and its clock says so: what it holds by its clock stays the same,
// reading after reading, while its clock moves on with what it is handed. The same, not nothing:
// one that ignores the time a Flush gives counts on from its Open, and holds a steady amount
// after a seek. One whose clock stands still (a device that ran dry, a clock that stopped) is
// judged by neither: its clock does not move on.
//
// Contract: readings are noted under the audio walk's lock (the walk, or the player's CanWrite
// pass), which makes one writer; the verdict is one word that any thread reads. It stands until a
// window of readings shows the output holding audio that comes and goes, across streams: a disk
// writer stays one.
#include "realtime.h"

namespace {

const double STEADY_MS = 2;   // holding no more nor less than this across a window (clocks round)
const double MOVING_MS = 10;  // what it holds going up and down by this much is playing in time
const int READINGS = 8;       // in a window, and
const double MOVED_MS = 300;  // its clock moved on this far over it

}  // namespace

void NoteClockReading(ClockPace *c, double clockMs, double heldMs)
{
    if (clockMs < c->lastMs || c->run == 0) {
        c->run = 0;  // started over
        c->runFromMs = clockMs;
        c->least = c->most = heldMs;
    }
    c->lastMs = clockMs;
    c->least = heldMs < c->least ? heldMs : c->least;
    c->most = heldMs > c->most ? heldMs : c->most;
    if (++c->run < READINGS || clockMs - c->runFromMs < MOVED_MS)
        return;
    const double spread = c->most - c->least;
    if (spread <= STEADY_MS && !c->notRealTime)
        __atomic_store_n(&c->notRealTime, 1, __ATOMIC_RELEASE);
    else if (spread > MOVING_MS && c->notRealTime)
        __atomic_store_n(&c->notRealTime, 0, __ATOMIC_RELEASE);
    c->run = 0;
}
