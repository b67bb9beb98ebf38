// The output fan-out: the list of driven plug-ins, its one lock, and the eleven output
// operations of our record, each relaying the player's call to the listed plug-ins.
#pragma once
#include <stddef.h>
#include "../host/host_api.h"

struct PluginEntry {
    Out_Module *module;  // borrowed from the other plug-in, never freed
    char *fileName;      // owned; also the entry's key in the settings
    bool enabled;        // audio is sent to it
    bool primary;        // its answers go back to the player
    unsigned openedIn;   // the stream it was last opened for (0: none)
    int openResult;      // what its Open answered then
};

// Entries are held by value in one store that appends may move: keep indexes, not pointers.
struct PluginList {
    PluginEntry *entries;
    size_t size;
    size_t capacity;

    size_t count() const { return entries ? size : 0; }
    PluginEntry &at(size_t index) { return entries[index]; }
    PluginEntry *firstPrimary();
    PluginEntry *append();  // null when memory runs out
    void clear();
};

extern PluginList pluginList;

// Entries from this index on cannot be named by a command identifier's index byte.
const size_t ADDRESSABLE_ENTRIES = 256;

// The one lock. The store is only touched under it, and Write, SetVolume, SetPan and Flush
// hold it for their whole walk; nothing calls into another plug-in's Open or Close under it.
void InitListLock();
void DeleteListLock();
extern CRITICAL_SECTION listLock;
inline void LockList() { EnterCriticalSection(&listLock); }  // inline: Write takes it per block
inline void UnlockList() { LeaveCriticalSection(&listLock); }

struct OpenParams {
    int rate;
    int channels;
    int bits;
    int bufferMs;
    int prebufferMs;
};

extern OpenParams openParams;  // the last Open's arguments
extern bool outputOpen;        // between the player's Open and Close
extern bool playPending;       // an Open came before start-up

int FanOutOpen(int rate, int channels, int bits, int bufferMs, int prebufferMs);
void FanOutClose();
int FanOutWrite(char *buffer, int length);
int FanOutCanWrite();
int FanOutIsPlaying();
int FanOutPause(int pause);
void FanOutSetVolume(int volume);
void FanOutSetPan(int pan);
void FanOutFlush(int time);
int FanOutGetOutputTime();
int FanOutGetWrittenTime();

// Flag changes from the commands, keeping every plug-in opened before it can receive audio
// and out of the walk before it is closed.
void EnableEntry(size_t index);
void DisableEntry(size_t index);
void SetPrimaryByName(const char *fileName);
void ClearPrimary(size_t index);
bool IsOutputOpen();
