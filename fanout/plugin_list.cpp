// The list of driven plug-ins and its lock.
#include <stdlib.h>
#include <string.h>
#include "fanout.h"

PluginList pluginList;

CRITICAL_SECTION listLock;

void InitListLock() { InitializeCriticalSection(&listLock); }
void DeleteListLock() { DeleteCriticalSection(&listLock); }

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
    LockList();
    if (size == capacity) {
        size_t grown = capacity ? capacity * 2 : 8;
        void *store = realloc(entries, grown * sizeof(PluginEntry));
        if (!store) {
            UnlockList();
            return nullptr;
        }
        entries = static_cast<PluginEntry *>(store);
        capacity = grown;
    }
    PluginEntry *e = &entries[size++];
    memset(e, 0, sizeof *e);
    UnlockList();
    return e;
}

void PluginList::clear()
{
    // Under the lock: the player may still be writing from its playback thread when it quits.
    LockList();
    for (size_t i = 0; i < size; ++i)
        free(entries[i].fileName);
    free(entries);
    entries = nullptr;
    size = capacity = 0;
    UnlockList();
}
