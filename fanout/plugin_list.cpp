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

// Entries are laid out one after another, each on cache lines of its own, in address space
// reserved once: the audio walk goes through them in order right after each output's Write
// has streamed a block through the cache, and the processor fetches the next one ahead. None
// ever moves or is given back before the library unloads: a late call may still read one that
// Quit retired, and the entries listed after it come after it in the store.
const size_t ENTRY_STRIDE = (sizeof(PluginEntry) + 63) & ~size_t(63);
const size_t STORE_BYTES = 4 << 20;
const size_t MAX_ENTRIES = STORE_BYTES / ENTRY_STRIDE;
char *entryStore;
size_t entriesUsed, entriesCommitted;

PluginEntry *NewEntry()
{
    if (!entryStore) {
        entryStore = static_cast<char *>(VirtualAlloc(nullptr, STORE_BYTES, MEM_RESERVE,
                                                      PAGE_NOACCESS));
        if (!entryStore)
            return nullptr;
    }
    if (entriesUsed == MAX_ENTRIES)
        return nullptr;
    if (entriesUsed == entriesCommitted) {
        const size_t PAGE_ENTRIES = 64;  // committed a few pages at a time
        size_t more = MAX_ENTRIES - entriesUsed < PAGE_ENTRIES ? MAX_ENTRIES - entriesUsed
                                                               : PAGE_ENTRIES;
        if (!VirtualAlloc(entryStore + entriesUsed * ENTRY_STRIDE, more * ENTRY_STRIDE,
                          MEM_COMMIT, PAGE_READWRITE))
            return nullptr;
        entriesCommitted += more;
    }
    // Committed pages come zeroed, and a place is only ever handed out once.
    return reinterpret_cast<PluginEntry *>(entryStore + entriesUsed++ * ENTRY_STRIDE);
}

}  // namespace

void InitListLock()
{
    InitializeCriticalSection(&stateLock);
    InitializeCriticalSection(&walkLock);
    InitPositionLock();
}

void DeleteListLock()
{
    DeletePositionLock();
    // The player unloads us only once its own calls have ended: nothing can hold these now.
    for (size_t i = 0; i < retiredCount; ++i)
        free(retired[i]);
    for (size_t i = 0; i < entriesUsed; ++i)
    {
        PluginEntry *e = reinterpret_cast<PluginEntry *>(entryStore + i * ENTRY_STRIDE);
        FreeFollower(e->follower);
        free(e->shape.buffer);
    }
    if (entryStore)
        VirtualFree(entryStore, 0, MEM_RELEASE);
    entryStore = nullptr;
    entriesUsed = entriesCommitted = 0;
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
    PluginEntry *e = NewEntry();
    if (!e)
        return nullptr;
    if (size == capacity) {
        size_t grown = capacity ? capacity * 2 : 8;
        PluginEntry **store = static_cast<PluginEntry **>(malloc(grown * sizeof(PluginEntry *)));
        if (!store) {
            --entriesUsed;  // the next append takes the same place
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
    // First: a walk in progress stops at its next output, and has not called it once the
    // list's generation has changed.
    InterlockedIncrement(&streamBreaks);
    BeginPublish();
    pluginList.clear();
    __atomic_add_fetch(&listGeneration, 1, __ATOMIC_RELEASE);
    EndPublish();
    UnlockState();
}

bool AppendPlugin(Out_Module *module, char *fileName, int stored, int delayMs, int level,
                  int channels, char *channelBuffer, Follower *follower, unsigned generation)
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
        e->follower = follower;
        e->follow = follower != nullptr;
        // Set with the entry: a stream opened right after plays it as stored from its start.
        e->shape.level = level < 0 ? 0 : level > 100 ? 100 : level;
        e->shape.buffer = channelBuffer;
        e->shape.channels = channelBuffer ? channels : CHANNELS_STEREO;
    }
    UnlockState();
    if (e && follower)
        WantFollowing();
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
