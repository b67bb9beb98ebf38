// Who is inside a plug-in's call, and the work handed to them.
//
// One thread at a time makes a driven plug-in's stateful calls (Open, Close, Write, Flush, the
// silence of its delay): it claims the entry first, and lets go when the call returns. Nobody
// ever waits for a claim. A thread that finds the plug-in claimed hands its work over instead:
// a due flag, which whoever holds the claim carries out before letting go, on its own thread.
// So the main thread never waits for a Write that is stuck on the playback thread, and no call
// waits for one that is, in turn, waiting for it. A thread that holds the claim itself (a
// plug-in's call let a command in on the same thread) hands the work to its own outer call, which
// carries it out when that plug-in's call has returned: never from inside it.
//
// Handing over races with letting go: the giver sets the flag before it tries to claim, and the
// holder looks at the flags again after letting go, so one of the two always sees the work.
//
// The audio walk, once per output per block, takes no claim: it marks the plug-in it is inside
// (walkIn), then looks at the claim. A claimer takes the claim, then looks at the mark. Both
// steps are locked instructions, so of two that meet at least one sees the other. A claimer that
// sees the walk inside lets go again, and the walk carries out what was handed over. It clears
// its mark with a plain store and reads the due flags only after its next locked instruction
// (the next output's mark, or a fence after the last): by then every claimer sees the mark
// gone, so one that still saw it had set its flag first. A walk that finds the plug-in claimed passes it by only
// while the holder is inside one of the plug-in's calls (`calling`): a claim held for a few
// reads and writes is waited out, so no output misses a block because a delay was changed.
// Once Quit has emptied the list, due work is dropped: nothing calls a plug-in after Quit.
#include "fanout.h"

namespace {

LONG Me()
{
    return LONG(GetCurrentThreadId());
}

// The open state first: a seek handed over belongs to the stream it was made in, and reaches
// the plug-in only if it is still open for that stream.
void RunDue(PluginEntry *e, LONG due)
{
    if (due & DUE_SYNC)
        SyncClaimed(e);
    if (due & DUE_FLUSH)
        FlushClaimed(e);
    if (due & DUE_REJOIN)
        RejoinClaimed(e);
    if (due & DUE_DELAY)
        ApplyEntryDelay(e);
    if (due & DUE_FOLLOW)
        ApplyEntryFollow(e);
}

}  // namespace

bool TryClaim(PluginEntry *e)
{
    for (;;) {
        if (InterlockedCompareExchange(&e->owner, Me(), 0) != 0)
            return false;
        if (!__atomic_load_n(&e->walkIn, __ATOMIC_SEQ_CST)) {
            NoteHold(WAIT_CLAIM);
            return true;
        }
        InterlockedExchange(&e->owner, 0);
        // The walk sees what is due when it leaves, but may have tried to claim the plug-in
        // while we held it, and given up: once it has left, look again.
        if (__atomic_load_n(&e->walkIn, __ATOMIC_SEQ_CST) ||
            !__atomic_load_n(&e->due, __ATOMIC_SEQ_CST))
            return false;
    }
}

bool ClaimedElsewhere(const PluginEntry *e)
{
    LONG owner = __atomic_load_n(&e->owner, __ATOMIC_ACQUIRE);
    LONG walk = __atomic_load_n(&e->walkIn, __ATOMIC_ACQUIRE);
    return (owner != 0 && owner != Me()) || (walk != 0 && walk != Me());
}

bool ClaimedHere(const PluginEntry *e)
{
    return __atomic_load_n(&e->owner, __ATOMIC_ACQUIRE) == Me() ||
           __atomic_load_n(&e->walkIn, __ATOMIC_ACQUIRE) == Me();
}

bool InACall(const PluginEntry *e)
{
    return __atomic_load_n(&e->owner, __ATOMIC_ACQUIRE) != 0 ||
           __atomic_load_n(&e->walkIn, __ATOMIC_ACQUIRE) != 0;
}

void SettleAfterWalk(PluginEntry *e)
{
    if (__atomic_load_n(&e->due, __ATOMIC_ACQUIRE) && TryClaim(e))
        Release(e);
}

void Release(PluginEntry *e)
{
    for (;;) {
        for (LONG due; (due = InterlockedExchange(&e->due, 0)) != 0;) {
            if (e->listedIn != GenerationNow())
                break;  // Quit: the player is done with every plug-in
            RunDue(e, due);
        }
        InterlockedExchange(&e->owner, 0);
        NoteLetGo(WAIT_CLAIM);
        // Work handed over while we were letting go: carry it out, unless someone else just
        // claimed the plug-in and so sees it too.
        if (!__atomic_load_n(&e->due, __ATOMIC_SEQ_CST) || e->listedIn != GenerationNow() ||
            !TryClaim(e))
            return;
    }
}

bool WalkWaitsOutClaim(PluginEntry *e, LONG me)
{
    for (int spin = 0;; ++spin) {
        LONG owner = __atomic_load_n(&e->owner, __ATOMIC_SEQ_CST);
        if (!owner)
            return true;
        // Inside one of the plug-in's calls, or this very thread's claim: the block passes it by.
        if (owner == me || __atomic_load_n(&e->calling, __ATOMIC_ACQUIRE))
            return false;
        // Reads and writes under stateLock, whose holders wait for nothing.
        if (spin < 1000)
            YieldProcessor();
        else
            SwitchToThread();
    }
}

void PauseAnsweringSends()
{
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_SENDMESSAGE);
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

bool HoldsAClaim()
{
    const ListSnapshot list = SnapshotList();
    for (size_t i = 0; i < list.count; ++i)
        if (ClaimedHere(list.slots[i]))
            return true;
    return false;
}

void HandOver(PluginEntry *e, LONG work)
{
    InterlockedOr(&e->due, work);
    if (TryClaim(e))
        Release(e);
}
