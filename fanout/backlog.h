// What an output did not take yet waits in its backlog (backlog.cpp), and goes out first, in
// order, as soon as it has room. See backlog.cpp for the contract.
#pragma once
#include <windows.h>

struct PluginEntry;
struct OpenParams;

struct OutputBacklog {
    // The holder's alone (the thread holding the output: the audio walk in its mark, or the
    // holder of its claim). Made at the output's Open, kept and reused by later streams.
    char *store;
    long capacity;         // bytes the store holds: whole frames
    long head;             // where the oldest waiting byte is
    int frameBytes;        // of its stream; 0 for a format it cannot hold
    int perSecond;         // bytes a second of its stream
    int chunk;             // the most it is handed at once: whole frames, at most 8192 bytes
    int bufferMs;          // the player's buffer, as its stream opened
    int clockAtRefusal;    // its clock at the first refusal below; -1 not read
    bool heldAtRefusal;    // and whether it held audio then
    DWORD lastProbe;       // cut loose: when its room was last asked
    long long lostUs;      // what it never got, since the library loaded, in its streams' time

    // Published: stored by the holder, read whole by any thread without a lock.
    volatile LONG engaged;  // it may refuse: from its first refusal on it is asked its room first
    volatile LONG lead;     // bytes of silence that go out before what the store holds
    volatile LONG size;     // bytes waiting in the store
    volatile LONG room;     // room it showed last, less what it was handed since; -1 unknown
    volatile LONG loose;    // cut loose: it took nothing for a while, and gets nothing for now
    volatile LONG lostMs;   // lostUs, in ms
    volatile LONG passedBy; // bytes of blocks a walk passed by while another thread drained it
    volatile DWORD firstRefusal;  // tick of the first try it took nothing at since it last took
};

// The holder's, with no lock held: memory for the stream just opened (`p`); false when none could
// be made (what it refuses is then counted as lost). `capacity`, when known (> 0), is the room it
// showed right after opening: one with less than the player keeps ahead and its delay is asked
// its room before it is handed anything. `heldMs`: what the primary holds, for one that joins
// the stream under way, which must hold as much.
bool PrepareBacklog(PluginEntry *e, const OpenParams &p, int capacity, int heldMs);
void BacklogFlushed(PluginEntry *e);  // a seek: what waits is from before it
void BacklogClosed(PluginEntry *e);   // its stream ended: nothing waits, and it is not loose
// Every byte of an output's stream is handed through here, behind what waits, and waits itself
// if the output does not take it. Returns the plug-in's answer; for the primary with nothing
// waiting, exactly that (the player's own business). Sets *gone when a call let Quit in.
// `silence`: the bytes are silence, which waits as a count while nothing else does.
int WriteToOutput(PluginEntry *e, char *buffer, int length, unsigned generation, bool *gone,
                  bool silence = false);
// The audio walk's plain path: the output answered `value` to the whole block.
void NoteWriteAnswer(PluginEntry *e, int value, const char *buffer, int length, unsigned generation);
// Before a block goes to an engaged output: what waits goes first. False when the output is cut
// loose (the block counts as lost, as music gone by) or a call let Quit in (*gone).
bool BacklogBeforeBlock(PluginEntry *e, int length, unsigned generation, bool *gone);
// The player's CanWrite or IsPlaying, holding the output: drains it, or asks a loose one whether
// it has room again and hands its joining again over.
void VisitBacklog(PluginEntry *e, unsigned generation);
// The same from the player's IsPlaying on a thread that does not write (at the end of a track
// the one that does calls nothing): each output that may refuse is claimed in turn, marked as
// inside its call, so that a walk passes it by rather than wait. True when it visited them.
bool VisitBacklogsByClaim();
void NoteBacklogPassedBy(PluginEntry *e, int length);  // the walk passed an engaged output by
// How much the primary holds; a real-time primary about to run dry is never held back for
// another output. `noteClock`, under the walk's lock only: whether its clock runs in real time.
void MeasurePrimaryHolding(unsigned generation, bool noteClock);
void RejoinClaimed(PluginEntry *e);  // DUE_REJOIN: heard with the primary again
// Any thread: the room the player may be told, `room` being the primary's; `fresh` when the
// outputs were just visited.
int LimitByBacklogs(int room, bool fresh);
bool BacklogsWaiting();  // any thread: some enabled output still has audio waiting
int BacklogHoldsMs(const PluginEntry &e);  // any thread: what may wait for it, in ms of its stream
// The holder's: it showed less room than it must hold, the player's buffer and its delay; from
// now on it is asked its room before it is handed anything.
void BacklogExpectRefusals(PluginEntry *e);
void NotePlayerPaused(bool paused);  // the player paused or resumed the primary
extern volatile LONG backlogsEngaged;  // outputs that may refuse; 0: nothing here costs a thing
