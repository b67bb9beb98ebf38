// The watchdog: a thread that ends the program when one test (or a stretch between tests)
// runs over its limit, after naming the test and the stand-in calls that have not returned.
// A test that leaves a box up or deadlocks then fails within a minute, saying where.
//
// The thread sleeps until the running phase's limit, not in short naps: a phase that ends
// sooner only makes it look again and sleep on. It is ended before the program exits, so that
// no thread of ours is left in a wait for the system to tear down (under emulation that
// teardown has crashed programs whose tests all passed).
#include "guard.h"
#include <stdlib.h>
#include <string.h>

struct Watched {
    HMODULE module;
    StandinState *state;
    char name[96];
};

// The lock also keeps a watched stand-in loaded while a report reads its state: it is
// forgotten before it is freed.
static SRWLOCK lock = SRWLOCK_INIT;
static Watched watched[1024];
static int watchedCount;
static ULONGLONG phaseStart;  // GetTickCount64
static ULONGLONG phaseLimit;  // ms; 0: no watchdog
static ULONGLONG limitMs;     // every phase's limit before WatchdogAllow
static HANDLE thread;
static HANDLE ending;         // set once the program is ending: the thread returns

void WatchdogWatch(HMODULE module, StandinState *state, const char *name)
{
    AcquireSRWLockExclusive(&lock);
    if (module && state && watchedCount < int(sizeof watched / sizeof watched[0])) {
        Watched &w = watched[watchedCount++];
        w.module = module;
        w.state = state;
        const char *base = strrchr(name, '\\');
        strncpy(w.name, base ? base + 1 : name, sizeof w.name - 1);
        w.name[sizeof w.name - 1] = '\0';
    }
    ReleaseSRWLockExclusive(&lock);
}

void WatchdogForget(HMODULE module)
{
    AcquireSRWLockExclusive(&lock);
    for (int i = watchedCount - 1; i >= 0; --i)
        if (watched[i].module == module)
            watched[i] = watched[--watchedCount];
    ReleaseSRWLockExclusive(&lock);
}

void WatchdogPhase()
{
    AcquireSRWLockExclusive(&lock);
    phaseStart = GetTickCount64();
    phaseLimit = limitMs;
    ReleaseSRWLockExclusive(&lock);
}

void WatchdogAllow(DWORD ms)
{
    AcquireSRWLockExclusive(&lock);
    if (phaseLimit && ms > phaseLimit)
        phaseLimit = ms;
    ReleaseSRWLockExclusive(&lock);
}

// Under the lock, shared.
static void ReportStuckCalls()
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    int stuck = 0;
    for (int i = 0; i < watchedCount; ++i) {
        StandinState *st = watched[i].state;
        for (StandinActiveCall &a : st->active) {
            if (a.used != 2)
                continue;
            GuardLine line = {};
            LineAdd(line, "stuck: ");
            LineAdd(line, watched[i].name);
            LineAdd(line, " ");
            LineAdd(line, StandinOpName(a.op));
            LineAdd(line, " on thread ");
            LineHex(line, a.thread);
            LineAdd(line, " (entered ");
            LineTenths(line, (unsigned long long)(now.QuadPart - a.entered) * 1000 /
                                 (unsigned long long)frequency.QuadPart);
            LineAdd(line, a.thread == GuardTestThread() ? " s ago; the tests' thread)" : " s ago)");
            GuardWriteLine(line);
            ++stuck;
        }
        if (st->activeUntracked > 0) {
            GuardLine line = {};
            LineAdd(line, "stuck: ");
            LineAdd(line, watched[i].name);
            LineAdd(line, " has more calls in progress than it keeps track of");
            GuardWriteLine(line);
            ++stuck;
        }
    }
    if (!stuck) {
        GuardLine line = {};
        LineAdd(line, "stuck: no stand-in output call is in progress");
        GuardWriteLine(line);
    }
}

static DWORD WINAPI Watch(LPVOID)
{
    for (;;) {
        AcquireSRWLockShared(&lock);
        ULONGLONG ran = GetTickCount64() - phaseStart, limit = phaseLimit;
        ReleaseSRWLockShared(&lock);
        if (!limit || ran <= limit) {
            // Until the limit as it stands now; a later phase or a longer allowance is seen then.
            ULONGLONG left = limit ? limit - ran + 1 : INFINITE;
            if (WaitForSingleObject(ending, left > 0x7FFFFFFF ? 0x7FFFFFFF : DWORD(left)) ==
                WAIT_OBJECT_0)
                return 0;
            continue;
        }
        if (!GuardClaimReport())
            Sleep(INFINITE);  // a fault is being reported
        GuardLine line = {};
        char where[640];
        GuardWhere(where, sizeof where);
        LineAdd(line, "WATCHDOG: ");
        LineAdd(line, where);
        LineAdd(line, " has run ");
        LineTenths(line, ran);
        LineAdd(line, " s, over its limit of ");
        LineTenths(line, limit);
        LineAdd(line, " s (ORVELLE_TEST_WATCHDOG_S sets it); ending the program. The tests run "
                      "on thread ");
        LineHex(line, GuardTestThread());
        LineAdd(line, ".");
        GuardWriteLine(line);
        AcquireSRWLockShared(&lock);
        ReportStuckCalls();
        ReleaseSRWLockShared(&lock);
        GuardEnd(GUARD_EXIT_HUNG);
    }
}

// After main returns. A watchdog that is reporting ends the program itself; one that is
// waiting returns at once. Bounded all the same: nothing watches the exit once it is gone.
static void StopWatch()
{
    SetEvent(ending);
    WaitForSingleObject(thread, 30000);
}

void WatchdogStart()
{
    limitMs = WATCHDOG_DEFAULT_MS;
    char text[64];
    DWORD n = GetEnvironmentVariableA("ORVELLE_TEST_WATCHDOG_S", text, sizeof text);
    if (n > 0 && n < sizeof text) {
        char *end;
        double seconds = strtod(text, &end);
        if (end != text && *end == '\0' && seconds >= 0)
            limitMs = ULONGLONG(seconds * 1000);
    }
    WatchdogPhase();
    if (!limitMs || !(ending = CreateEventA(nullptr, TRUE, FALSE, nullptr)))
        return;
    thread = CreateThread(nullptr, 0, Watch, nullptr, 0, nullptr);
    if (thread)
        atexit(StopWatch);
}
