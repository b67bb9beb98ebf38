// The player's position when another output becomes the primary. Each output's clock, looked up
// in its own map, says where in the music it plays; outputs lined up by their delays play the
// same moment at different places in the music, by the difference of their delays, and outputs
// that are not lined up by what their buffers hold. Taken as it is, a new primary's clock would
// move the player's position back or ahead by that much. So the position carries on from where
// the old primary was at the change, by an offset kept until the new primary's clock starts
// over (a seek, a track), where the player says what the position is.
//
// Contract: any thread (the player asks its position from its main thread and its playback
// thread). A lock of its own guards the few words below, held only to read or write them; the
// plug-ins' clocks are read outside it. An entry is never freed before the library unloads, so
// the old primary's clock map may still be read.
#include "fanout.h"

namespace {

CRITICAL_SECTION lock;

struct Carry {
    const Out_Module *primary;  // the primary the offset is for; null: none yet
    PluginEntry *entry;
    LONG clockStart;            // and the start of its clock it is for
    int offsetMs;               // added to its own position
    int lastMs[2];              // the last position told, written and played
};
Carry carry;

}  // namespace

void InitPositionLock()
{
    InitializeCriticalSection(&lock);
}

void DeletePositionLock()
{
    DeleteCriticalSection(&lock);
}

int CarriedPosition(const PrimaryClock &now, int ownMs, bool output)
{
    EnterCriticalSection(&lock);
    Carry was = carry;
    LeaveCriticalSection(&lock);
    int offset = 0;
    if (was.primary == now.module && was.clockStart == now.clockStart) {
        offset = was.offsetMs;
    } else if (was.primary && was.primary != now.module && was.entry &&
               __atomic_load_n(&was.entry->clockStart, __ATOMIC_ACQUIRE) == was.clockStart &&
               !__atomic_load_n(&was.entry->flushing, __ATOMIC_ACQUIRE)) {
        // Another primary, the old one's clock as it was: where it is now, by its own map and
        // the same question, is where the position goes on from. Never behind what was told.
        double oldMs;
        const int answer = output ? was.entry->module->GetOutputTime()
                                  : was.entry->module->GetWrittenTime();
        const int last = was.lastMs[output];
        const int at = ClockMapMusic(&was.entry->clock, was.clockStart, answer, &oldMs)
                           ? int(oldMs + 0.5) + was.offsetMs : last;
        offset = (at > last ? at : last) - ownMs;
    }
    // Else the first primary, or its clock started over: the player said where it is.
    EnterCriticalSection(&lock);
    if (carry.primary != now.module || carry.clockStart != now.clockStart) {
        carry.primary = now.module;
        carry.entry = now.entry;
        carry.clockStart = now.clockStart;
        carry.offsetMs = offset;
    }
    offset = carry.offsetMs;
    const int ms = ownMs + offset;
    carry.lastMs[output] = ms;
    LeaveCriticalSection(&lock);
    return ms;
}
