// The list of driven plug-ins, its lock, and the memory a late call may still hold.
//
// A call of the player's on another thread may be walking the list when Quit empties it, or when
// start-up appends to it (a stream can start inside start-up's hotkey registration). Neither
// waits for that call: each entry is allocated once and never moves, and what an append replaces
// or Quit empties is retired, not freed, until the library unloads. A walk takes a snapshot of
// the list under stateLock and may go on with it for as long as it likes.
#include <stdlib.h>
#include <string.h>
#include "fanout.h"
#include "../host/host.h"

PluginList pluginList;

CRITICAL_SECTION stateLock;
CRITICAL_SECTION walkLock;

// Odd while an append or Quit publishes the list's store and size: the audio walk reads the
// three words without a lock and reads them again when they changed meanwhile.
static volatile LONG listSeq;

static void BeginPublish()
{
    __atomic_add_fetch(&listSeq, 1, __ATOMIC_SEQ_CST);
}

static void EndPublish()
{
    __atomic_add_fetch(&listSeq, 1, __ATOMIC_SEQ_CST);
}

unsigned listGeneration;

namespace {

// Blocks that a late call may still read; freed when the library unloads. Touched under
// stateLock only. Should growing this fail, the block is simply never freed.
void **retired;
size_t retiredCount, retiredCapacity;

void Retire(void *block)
{
    if (!block)
        return;
    if (retiredCount == retiredCapacity) {
        size_t grown = retiredCapacity ? retiredCapacity * 2 : 16;
        void *store = realloc(retired, grown * sizeof(void *));
        if (!store)
            return;
        retired = static_cast<void **>(store);
        retiredCapacity = grown;
    }
    retired[retiredCount++] = block;
}

}  // namespace

void InitListLock()
{
    InitializeCriticalSection(&stateLock);
    InitializeCriticalSection(&walkLock);
}

void DeleteListLock()
{
    // The player unloads us only once its own calls have ended: nothing can hold these now.
    for (size_t i = 0; i < retiredCount; ++i)
        free(retired[i]);
    free(retired);
    retired = nullptr;
    retiredCount = retiredCapacity = 0;
    DeleteCriticalSection(&walkLock);
    DeleteCriticalSection(&stateLock);
}

PluginEntry *PluginList::firstPrimary()
{
    for (size_t i = 0; i < count(); ++i) {
        PluginEntry &e = at(i);
        if (e.module && e.enabled && e.primary)
            return &e;
    }
    return nullptr;
}

PluginEntry *PluginList::append()
{
    PluginEntry *e = static_cast<PluginEntry *>(calloc(1, sizeof(PluginEntry)));
    if (!e)
        return nullptr;
    if (size == capacity) {
        size_t grown = capacity ? capacity * 2 : 8;
        PluginEntry **store = static_cast<PluginEntry **>(malloc(grown * sizeof(PluginEntry *)));
        if (!store) {
            free(e);
            return nullptr;
        }
        if (size)
            memcpy(store, slots, size * sizeof(PluginEntry *));
        Retire(slots);  // a snapshot taken before may still read it
        BeginPublish();
        slots = store;
        EndPublish();
        capacity = grown;
    }
    e->index = size;
    e->listedIn = listGeneration;
    slots[size] = e;
    BeginPublish();
    ++size;
    EndPublish();
    return e;
}

void PluginList::clear()
{
    for (size_t i = 0; i < size; ++i) {
        Retire(slots[i]->fileName);
        Retire(slots[i]);
    }
    Retire(slots);
    slots = nullptr;
    size = capacity = 0;
}

ListSnapshot SnapshotList()
{
    LockState();
    ListSnapshot s = {pluginList.slots, pluginList.count(), listGeneration};
    UnlockState();
    return s;
}

ListSnapshot ReadListForWalk()
{
    for (;;) {
        LONG seq = __atomic_load_n(&listSeq, __ATOMIC_ACQUIRE);
        if (seq & 1) {
            YieldProcessor();  // a few stores away
            continue;
        }
        PluginEntry **slots = __atomic_load_n(&pluginList.slots, __ATOMIC_ACQUIRE);
        size_t count = slots ? __atomic_load_n(&pluginList.size, __ATOMIC_ACQUIRE) : 0;
        unsigned generation = __atomic_load_n(&listGeneration, __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&listSeq, __ATOMIC_ACQUIRE) == seq)
            return ListSnapshot{slots, count, generation};
    }
}

void EmptyList()
{
    LockState();
    BeginPublish();
    pluginList.clear();
    __atomic_add_fetch(&listGeneration, 1, __ATOMIC_RELEASE);
    EndPublish();
    UnlockState();
}

bool AppendPlugin(Out_Module *module, char *fileName, int stored, int delayMs,
                  unsigned generation)
{
    LockState();
    // Start-up registered hotkeys, which may pump messages: the player may have quit meanwhile.
    PluginEntry *e = generation == listGeneration ? pluginList.append() : nullptr;
    if (e) {
        e->module = module;
        e->fileName = fileName;
        e->enabled = stored != 0;
        e->primary = stored == 2;
        e->delayMs = ClampDelay(delayMs);
    }
    UnlockState();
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
