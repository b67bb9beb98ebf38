// Starts the guards in every test program before its tests run, and keeps the name of the
// test running for their reports.
#include "guard.h"
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

static SRWLOCK whereLock = SRWLOCK_INIT;
static char where[640] = "(outside a test, before the first test)";
static DWORD testThread;

static void SetWhere(const char *format, const ::testing::TestInfo &info)
{
    AcquireSRWLockExclusive(&whereLock);
    snprintf(where, sizeof where, format, info.test_suite_name(), info.name());
    ReleaseSRWLockExclusive(&whereLock);
}

void GuardWhere(char *text, size_t size)
{
    AcquireSRWLockShared(&whereLock);
    snprintf(text, size, "%s", where);
    ReleaseSRWLockShared(&whereLock);
}

DWORD GuardTestThread() { return testThread; }

struct GuardListener : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &info) override
    {
        SetWhere("%s.%s", info);
        WatchdogPhase();
    }
    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        // Suite tear-downs, the next suite's set-up and the program's end are timed too.
        SetWhere("(outside a test, after %s.%s)", info);
        WatchdogPhase();
    }
};

// Runs before main: the catcher is in place before any test code, and the listener is
// there when the tests start.
static struct GuardStart {
    GuardStart()
    {
        testThread = GetCurrentThreadId();
        FaultCatcherInstall();
        ::testing::UnitTest::GetInstance()->listeners().Append(new GuardListener);
        WatchdogStart();
    }
} guardStart;

// ---- the one report ------------------------------------------------------------------

void LineAdd(GuardLine &line, const char *text)
{
    while (*text && line.length + 1 < sizeof line.text)
        line.text[line.length++] = *text++;
    line.text[line.length] = '\0';
}

void LineHex(GuardLine &line, unsigned long long value)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value);
    char text[24] = "0x";
    int at = 2;
    while (n)
        text[at++] = digits[--n];
    text[at] = '\0';
    LineAdd(line, text);
}

void LineTenths(GuardLine &line, unsigned long long ms)
{
    unsigned long long tenths = (ms + 50) / 100;
    char digits[24];
    int n = 0;
    digits[n++] = char('0' + tenths % 10);
    digits[n++] = '.';
    tenths /= 10;
    do {
        digits[n++] = char('0' + tenths % 10);
        tenths /= 10;
    } while (tenths);
    char text[24];
    int at = 0;
    while (n)
        text[at++] = digits[--n];
    text[at] = '\0';
    LineAdd(line, text);
}

static DWORD WINAPI FlushStdout(LPVOID)
{
    fflush(stdout);
    return 0;
}

bool GuardClaimReport()
{
    static volatile LONG claimed;
    if (InterlockedExchange(&claimed, 1))
        return false;
    // What the tests printed goes first. On a thread of its own, bounded: the thread that
    // hangs or faults may hold stdout's lock.
    HANDLE flusher = CreateThread(nullptr, 0, FlushStdout, nullptr, 0, nullptr);
    if (flusher) {
        WaitForSingleObject(flusher, 500);
        CloseHandle(flusher);
    }
    return true;
}

void GuardWriteLine(const GuardLine &line)
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written;
    WriteFile(err, line.text, DWORD(line.length), &written, nullptr);
    WriteFile(err, "\n", 1, &written, nullptr);
}

void GuardEnd(int status)
{
    TerminateProcess(GetCurrentProcess(), UINT(status));
    ExitProcess(UINT(status));
}
