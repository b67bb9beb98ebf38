// What the stand-in plug-ins record and how a test steers them. Shared by the stand-in DLLs
// and the test programs that load them.
#pragma once
#include <windows.h>
#include "../../host/host_api.h"

enum StandinOp {
    OP_CONFIG, OP_ABOUT, OP_INIT, OP_QUIT, OP_OPEN, OP_CLOSE, OP_WRITE, OP_CANWRITE,
    OP_ISPLAYING, OP_PAUSE, OP_SETVOLUME, OP_SETPAN, OP_FLUSH, OP_GETOUTPUTTIME,
    OP_GETWRITTENTIME, OP_COUNT
};

struct StandinCall {
    int op;
    int args[5];
    const char *buffer;  // Write's block address
    HWND window;         // Config's and About's owner
    DWORD thread;
    LONGLONG when;       // QueryPerformanceCounter at the call
};

const int STANDIN_LOG_SIZE = 2048;

// A call the stand-in is running, so a watchdog can name the calls that never return.
struct StandinActiveCall {
    volatile LONG used;  // 0 free, 1 being filled in, 2 filled in
    int op;
    DWORD thread;
    LONGLONG entered;    // QueryPerformanceCounter at the call
};

// One slot per call in progress: calls on several threads at once, and a call made from
// inside another one's hook, each take their own.
const int STANDIN_ACTIVE_SLOTS = 16;

inline const char *StandinOpName(int op)
{
    static const char *const names[OP_COUNT] = {
        "Config", "About", "Init", "Quit", "Open", "Close", "Write", "CanWrite",
        "IsPlaying", "Pause", "SetVolume", "SetPan", "Flush", "GetOutputTime",
        "GetWrittenTime"};
    return op >= 0 && op < OP_COUNT ? names[op] : "?";
}

struct StandinState;
// Run inside a call, after it is recorded and before it answers: a test makes the stand-in
// send a command, pump messages, quit the player or block there.
typedef void (*StandinHook)(StandinState *self, int op, void *context);

struct StandinState {
    Out_Module *module;  // the record, null for the null-record variant
    char description[4096];

    // What the stand-in answers.
    int openResult;
    int writeResult;
    int canWriteResult;
    int isPlayingResult;
    int pauseResult;
    int outputTime;
    int writtenTime;

    StandinHook hook;  // null: none
    void *hookContext;
    // The block of the Write in progress, for a hook that models a device.
    const char *writeBuffer;
    int writeLength;

    // Open/Close balance, and calls that came while not open.
    volatile LONG open;           // from the end of Open to Close
    volatile LONG opening;        // inside Open
    volatile LONG violations;     // Write or Flush while not open, or Close during a Write
    volatile LONG doubleOpens;    // Open while already open
    volatile LONG closesWhileClosed;  // not counted while playerClosing is set
    volatile LONG playerClosing;      // set by a test around the player's own Close
    volatile LONG overlaps;       // Open or Close while another Open or Close is running
    volatile LONG inOpenClose;
    volatile LONG inWrite;

    // A Write answered non-zero is a block it did not take, as a device with no room refuses
    // one: it is not captured. Off: every block is captured, whatever the answer.
    volatile LONG refusesUntaken;
    volatile LONG refused;        // Writes it answered non-zero to

    // Every byte its Writes received, in order, as far as it fits.
    volatile LONG captured;
    char capture[1 << 20];

    volatile LONG counts[OP_COUNT];
    volatile LONG logged;  // calls in the log (stops growing when full)
    StandinCall log[STANDIN_LOG_SIZE];

    StandinActiveCall active[STANDIN_ACTIVE_SLOTS];
    volatile LONG activeUntracked;  // calls in progress that found every slot taken
};

typedef StandinState *(*StandinStateFn)();

// The stand-in DSP plug-in.
struct DspStandinState {
    bool nullHeader;
    bool nullModule;
    int lastIndex;        // the index getModule was asked for
    int configCalls;
    winampDSPModule *lastConfigModule;
    winampDSPModule module;
    char description[256];
};

typedef DspStandinState *(*DspStandinStateFn)();
