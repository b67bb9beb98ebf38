// Whether an output's clock runs in real time.
//
// A device plays what it is handed over time: read right after a block went in, or at any moment
// while it plays, it holds something. A disk writer "plays" a block the moment it gets it, and
// its clock says so: it holds nothing at every reading while its clock moves on with what it is
// handed. One that holds nothing and whose clock stands still is a device that ran dry, or a
// clock that stopped: that is another matter, and it is not taken for this.
//
// Contract: readings are noted under the audio walk's lock (the walk, or the player's CanWrite
// pass), which makes one writer; the verdict is one word that any thread reads. It stands until a
// reading finds the output holding audio, across streams: a disk writer stays one.
#include "realtime.h"

namespace {

const double NOTHING_MS = 2;    // holding no more than this is holding nothing (clocks round)
const double SOMETHING_MS = 10; // holding this much is holding audio
const int READINGS = 8;         // in a row, and
const double MOVED_MS = 300;    // its clock moved on this far over them

}  // namespace

void NoteClockReading(ClockPace *c, double clockMs, double heldMs)
{
    if (clockMs < c->lastMs)
        c->run = 0;  // started over
    c->lastMs = clockMs;
    if (heldMs > SOMETHING_MS) {
        c->run = 0;
        if (c->notRealTime)
            __atomic_store_n(&c->notRealTime, 0, __ATOMIC_RELEASE);
        return;
    }
    if (heldMs > NOTHING_MS)
        return;
    if (c->run++ == 0)
        c->runFromMs = clockMs;
    if (c->run >= READINGS && clockMs - c->runFromMs >= MOVED_MS && !c->notRealTime)
        __atomic_store_n(&c->notRealTime, 1, __ATOMIC_RELEASE);
}
