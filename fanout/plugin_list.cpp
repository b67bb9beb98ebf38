// The list of driven plug-ins and its locks.
#include <stdlib.h>
#include <string.h>
#include "fanout.h"
#include "../host/host.h"

PluginList pluginList;

CRITICAL_SECTION listLock;
CRITICAL_SECTION stateLock;

unsigned listGeneration;

void InitListLock()
{
    InitializeCriticalSection(&listLock);
    InitializeCriticalSection(&stateLock);
}

void DeleteListLock()
{
    DeleteCriticalSection(&stateLock);
    DeleteCriticalSection(&listLock);
}

PluginEntry *PluginList::firstPrimary()
{
    for (size_t i = 0; i < count(); ++i) {
        PluginEntry &e = entries[i];
        if (e.module && e.enabled && e.primary)
            return &e;
    }
    return nullptr;
}

PluginEntry *PluginList::append()
{
    if (size == capacity) {
        size_t grown = capacity ? capacity * 2 : 8;
        void *store = realloc(entries, grown * sizeof(PluginEntry));
        if (!store)
            return nullptr;
        entries = static_cast<PluginEntry *>(store);
        capacity = grown;
    }
    PluginEntry *e = &entries[size++];
    memset(e, 0, sizeof *e);
    return e;
}

void PluginList::clear()
{
    // The audio walk first: the player may still be writing from its playback thread when it
    // quits, and the store must not go from under it. A walk on this very thread (Quit inside
    // a plug-in's call) sees the new generation and stops.
    LockListAnswering();
    LockState();
    for (size_t i = 0; i < size; ++i)
        free(entries[i].fileName);
    free(entries);
    entries = nullptr;
    size = capacity = 0;
    __atomic_add_fetch(&listGeneration, 1, __ATOMIC_RELEASE);
    UnlockState();
    UnlockList();
}

bool LockListAnswering()
{
    HWND window = ownModule.hMainWindow;
    bool windowThread = window && GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
    // A walk lasts microseconds: spin a little before the slower wait.
    for (int spin = 0; !TryEnterCriticalSection(&listLock); ++spin) {
        // Inside a message another thread sent us, that thread may be the walker itself,
        // waiting for our answer: answer now, then wait.
        if (spin == 0 && InSendMessage())
            ReplyMessage(0);
        if (spin < 2000) {
            YieldProcessor();
        } else if (!windowThread) {
            Sleep(0);
        } else {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_SENDMESSAGE);
            MSG msg;
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        }
    }
    return listLock.RecursionCount > 1;
}

bool AppendPlugin(Out_Module *module, char *fileName, int stored, int delayMs,
                  unsigned generation)
{
    LockListAnswering();
    LockState();
    // Waiting for the walk answered messages: the player may have quit meanwhile.
    PluginEntry *e = generation == listGeneration ? pluginList.append() : nullptr;
    if (e) {
        e->module = module;
        e->fileName = fileName;
        e->enabled = stored != 0;
        e->primary = stored == 2;
        e->delayMs = ClampDelay(delayMs);
    }
    UnlockState();
    UnlockList();
    return e != nullptr;
}

unsigned ListGeneration()
{
    LockState();
    unsigned generation = listGeneration;
    UnlockState();
    return generation;
}

bool EntryStillListed(unsigned generation, size_t index)
{
    LockState();
    bool listed = generation == listGeneration && index < pluginList.count();
    UnlockState();
    return listed;
}

// One slot per thread inside a call; more threads than slots go untracked.
namespace {
struct CallSlot {
    volatile LONG thread;
    LONG depth;  // touched by the slot's own thread only
};
CallSlot callSlots[16];
}  // namespace

void EnterPlayerCall()
{
    LONG me = LONG(GetCurrentThreadId());
    for (CallSlot &slot : callSlots) {
        if (slot.thread == me) {
            ++slot.depth;
            return;
        }
    }
    for (CallSlot &slot : callSlots) {
        if (InterlockedCompareExchange(&slot.thread, me, 0) == 0) {
            slot.depth = 1;
            return;
        }
    }
}

void LeavePlayerCall()
{
    LONG me = LONG(GetCurrentThreadId());
    for (CallSlot &slot : callSlots) {
        if (slot.thread == me) {
            if (--slot.depth == 0)
                InterlockedExchange(&slot.thread, 0);
            return;
        }
    }
}

void WaitForPlayerCallsElsewhere()
{
    LONG me = LONG(GetCurrentThreadId());
    for (;;) {
        bool busy = false;
        for (const CallSlot &slot : callSlots)
            busy = busy || (slot.thread != 0 && slot.thread != me);
        if (!busy)
            return;
        // The other thread may be asking this one something (a box it shows, a plug-in's
        // message): answer while waiting.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_SENDMESSAGE);
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}
