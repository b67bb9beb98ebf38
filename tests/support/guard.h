// Guards every test program gets from the harness library, with nothing to do in the test:
// a watchdog that ends a test program whose test runs too long, naming the stand-in calls
// still in progress, and a catcher of faults in our own code that Wine's callback dispatcher
// would otherwise swallow. Both print one report to stderr and end the process at once.
#pragma once
#include <windows.h>
#include "standin.h"

// Exit statuses of a program the guards ended.
const int GUARD_EXIT_HUNG = 124;
const int GUARD_EXIT_FAULT = 125;

// Each test may run this long; ORVELLE_TEST_WATCHDOG_S overrides it (seconds, 0: no watchdog).
const DWORD WATCHDOG_DEFAULT_MS = 60000;

// Lets the running test take up to ms in all, counted from its start, when that is longer
// than the limit.
void WatchdogAllow(DWORD ms);

// The stand-ins whose calls in progress a report names. A watched stand-in must stay loaded
// until it is forgotten.
void WatchdogWatch(HMODULE module, StandinState *state, const char *name);
void WatchdogForget(HMODULE module);

// ---- shared by the guard's own files ---------------------------------------------------

// The running test's full name, or where the program is outside a test; copied into text.
void GuardWhere(char *text, size_t size);
DWORD GuardTestThread();  // the thread the tests run on

// One report line built without the heap or the C runtime's locks: a fault may come from
// inside either.
struct GuardLine {
    char text[1024];
    size_t length;
};
void LineAdd(GuardLine &line, const char *text);
void LineHex(GuardLine &line, unsigned long long value);
void LineTenths(GuardLine &line, unsigned long long ms);  // "61.2"

// Only the first report is printed: a second thread that wants to report waits for the end.
// The one that claims it first flushes what the tests printed, so the report comes last.
bool GuardClaimReport();
void GuardWriteLine(const GuardLine &line);  // to stderr's handle, past the C runtime
[[noreturn]] void GuardEnd(int status);     // at once, nothing else runs

void WatchdogStart();
void WatchdogPhase();  // a test, or a stretch between tests, starts now
void FaultCatcherInstall();
