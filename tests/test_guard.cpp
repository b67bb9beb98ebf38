// The guards every test program gets: the watchdog and the fault catcher. Both end the
// process, so each case runs this program again as a child with one fault or hang planted
// (the GuardSelf tests, which run only there), and reads its exit status and what it printed.
#include <algorithm>
#include <stdexcept>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>
#include "support/harness.h"
#include "../fanout/wait_check.h"

namespace {

const char CHILD_VARIABLE[] = "ORVELLE_GUARD_CHILD";

bool InChild()
{
    char value[8];
    return GetEnvironmentVariableA(CHILD_VARIABLE, value, sizeof value) > 0;
}

#define PLANTED_ONLY()                                                   \
    if (!InChild())                                                      \
    GTEST_SKIP() << "planted: runs only as a child of the Guard tests"

// ---- planted in the child -------------------------------------------------------------

LRESULT CALLBACK WritesThroughNull(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_APP || m == WM_TIMER) {
        volatile int *volatile target = nullptr;
        *target = 1;
    }
    return DefWindowProcA(w, m, wp, lp);
}

HWND PlainWindow(WNDPROC proc, const char *name)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = name;
    RegisterClassA(&wc);
    return CreateWindowA(name, name, WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                         GetModuleHandleA(nullptr), nullptr);
}

void Survived(const char *what)
{
    printf("survived: %s\n", what);
    fflush(stdout);
}

// A message another thread sends reaches the window procedure through Wine's callback
// dispatcher while this thread pumps; 64-bit Wine ignores a fault there, and without the
// catcher the test passes.
TEST(GuardSelf, AccessViolationInAWindowProcedure)
{
    PLANTED_ONLY();
    HWND w = PlainWindow(WritesThroughNull, "GuardNullWriter");
    ASSERT_NE(w, nullptr);
    std::thread sender([w] { SendMessageA(w, WM_APP, 0, 0); });
    PumpFor(500);
    sender.join();
    Survived("the window procedure's fault");
}

// Wine's DispatchMessage ignores a fault in a WM_TIMER handler without a word.
TEST(GuardSelf, AccessViolationInATimerMessage)
{
    PLANTED_ONLY();
    HWND w = PlainWindow(WritesThroughNull, "GuardNullTimer");
    ASSERT_NE(w, nullptr);
    SetTimer(w, 1, 10, nullptr);
    PumpFor(500);
    Survived("the timer's fault");
}

volatile int zero = 0;

LRESULT CALLBACK DividesByZero(int code, WPARAM wp, LPARAM lp)
{
    const CWPSTRUCT *m = reinterpret_cast<const CWPSTRUCT *>(lp);
    if (code == HC_ACTION && m->message == WM_APP)
        printf("%d\n", 100 / zero);
    return CallNextHookEx(nullptr, code, wp, lp);
}

// Hooks are called through the same dispatcher.
TEST(GuardSelf, DivisionByZeroInAHook)
{
    PLANTED_ONLY();
    HWND w = PlainWindow(DefWindowProcA, "GuardHooked");
    HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, DividesByZero, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    SendMessageA(w, WM_APP, 0, 0);
    UnhookWindowsHookEx(hook);
    Survived("the hook's fault");
}

TEST(GuardSelf, AccessViolation)
{
    PLANTED_ONLY();
    volatile int *volatile source = nullptr;
    printf("%d\n", *source);
    Survived("the read");
}

TEST(GuardSelf, CallThroughANullPointer)
{
    PLANTED_ONLY();
    void (*volatile function)() = nullptr;
    function();
    Survived("the call");
}

#ifdef _WIN64
// The stand-in copies the block with the C runtime's memcpy: the fault is in msvcrt.dll, on
// the stand-in's behalf, inside our library's Write.
TEST(GuardSelf, AccessViolationInTheRuntimeForAStandin)
{
    PLANTED_ONLY();
    Player p;
    p.Start({{"out_bad.dll", 2}});
    ASSERT_GT(p.s.record->Open(44100, 2, 16, 0, 0), -1);
    p.s.record->Write(nullptr, 64);
    Survived("the copy");
}
#endif

TEST(GuardSelf, HangInsideAStandinWrite)
{
    PLANTED_ONLY();
    Player p;
    p.Start({{"out_held.dll", 2}});
    ASSERT_GT(p.s.record->Open(44100, 2, 16, 0, 0), -1);
    StandinAction hold;
    hold.kind = StandinAction::HOLD;
    hold.op = OP_WRITE;
    hold.ms = 60000;
    hold.Arm(p.out["out_held.dll"], p.s);
    std::thread playback([&] {
        static char block[64];
        p.s.record->Write(block, sizeof block);
    });
    playback.join();
    Survived("the held Write");
}

// The library's wait check: a plug-in's Write on the playback thread sends the player's window a
// message, so the thread inside a plug-in's call waits for the main thread; then the main thread
// notes a wait for a plug-in's call, as disabling once waited for the walk. The two can wait for
// each other, and the check says so at once, though this run never closed the circle.
TEST(GuardSelf, WaitCircleNoted)
{
    PLANTED_ONLY();
    Player p;
    p.Start({{"out_p.dll", 2}, {"out_ask.dll", 1}});
    ASSERT_GE(p.s.record->Open(44100, 2, 16, 0, 0), 0);
    WriteSender asker;
    asker.Arm(p.out["out_ask.dll"], p.s.host.window);
    EXPECT_TRUE(WriteWhilePumping(p.s));
    typedef void (*NoteFn)(int, const char *);
    NoteFn note = reinterpret_cast<NoteFn>(
        reinterpret_cast<void *>(GetProcAddress(p.s.library, "orvelleNoteWait")));
    ASSERT_TRUE(note);
    note(WAIT_CLAIM, "disabling waits for the walk (planted)");
    Survived("the planted wait");
}

TEST(GuardSelf, MessageBoxNobodyAnswers)
{
    PLANTED_ONLY();
    MessageBoxA(nullptr, "Nobody answers this box.", "Guard", MB_OK);
    Survived("the box");
}

// Wine's and the C++ runtime's own exceptions, raised and handled on purpose.
TEST(GuardSelf, ExceptionsHandledOnPurpose)
{
    PLANTED_ONLY();
    bool caught = false;
    try {
        throw std::runtime_error("thrown and caught");
    } catch (const std::runtime_error &) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    OutputDebugStringA("a debugger notice");
    EXPECT_TRUE(IsBadReadPtr(reinterpret_cast<void *>(16), 4));
    void *page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
    EXPECT_TRUE(IsBadWritePtr(page, 4));
    VirtualFree(page, 0, MEM_RELEASE);
    EXPECT_TRUE(IsBadStringPtrA(reinterpret_cast<const char *>(16), 8));
}

TEST(GuardSelf, AllowedLongerThanTheLimit)
{
    PLANTED_ONLY();
    WatchdogAllow(5000);
    Sleep(2000);
}

// Two tests, each well under the limit, that together run over it: each is timed alone.
TEST(GuardSelf, UnderTheLimitFirst)
{
    PLANTED_ONLY();
    Sleep(2000);
}

TEST(GuardSelf, UnderTheLimitSecond)
{
    PLANTED_ONLY();
    Sleep(2000);
}

// The program's end is watched too, until the watchdog itself is ended there.
TEST(GuardSelf, HangAtExit)
{
    PLANTED_ONLY();
    atexit([] { Sleep(60000); });  // runs before the watchdog's own end, registered earlier
}

// ---- run as a child -------------------------------------------------------------------

std::string TempFile(const char *tag)
{
    static int serial;
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    char name[MAX_PATH + 64];
    sprintf(name, "%sorvelle-guard-%lu-%d-%s.txt", temp, GetCurrentProcessId(), ++serial, tag);
    return name;
}

// This program's environment with the child's variables in place of any it had.
std::string ChildEnvironment(const char *limitSeconds)
{
    std::vector<std::string> set = {std::string(CHILD_VARIABLE) + "=1",
                                    std::string("ORVELLE_TEST_WATCHDOG_S=") + limitSeconds};
    std::string block;
    char *all = GetEnvironmentStringsA();
    for (const char *v = all; *v; v += strlen(v) + 1) {
        bool replaced = false;
        for (const std::string &s : set)
            replaced |= _strnicmp(v, s.c_str(), s.find('=') + 1) == 0;
        if (!replaced)
            block.append(v, strlen(v) + 1);
    }
    FreeEnvironmentStringsA(all);
    for (const std::string &s : set)
        block.append(s.c_str(), s.size() + 1);
    block.push_back('\0');
    return block;
}

struct Child {
    PROCESS_INFORMATION process = {};
    std::string output;  // the file its stdout and stderr go to
};

bool Launch(Child &child, const std::string &test, const char *limitSeconds)
{
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string tag = test;
    std::replace(tag.begin(), tag.end(), '*', '_');
    child.output = TempFile(tag.c_str());
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileA(child.output.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = si.hStdError = file;
    std::string command = "\"" + std::string(exe) + "\" --gtest_filter=GuardSelf." + test;
    std::string environment = ChildEnvironment(limitSeconds);
    BOOL started = CreateProcessA(exe, &command[0], nullptr, nullptr, TRUE, 0, &environment[0],
                                  nullptr, &si, &child.process);
    CloseHandle(file);
    return started != FALSE;
}

// Waits for the child's end; its exit status, or -1 when it had to be ended here.
DWORD Finish(Child &child, std::string &printed)
{
    DWORD status = DWORD(-1);
    if (WaitForSingleObject(child.process.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(child.process.hProcess, &status);
    else
        TerminateProcess(child.process.hProcess, 1);
    WaitForSingleObject(child.process.hProcess, 5000);
    RemovePluginFolders(child.process.dwProcessId);
    CloseHandle(child.process.hProcess);
    CloseHandle(child.process.hThread);
    printed.clear();
    if (FILE *f = fopen(child.output.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            printed.append(buffer, n);
        fclose(f);
    }
    DeleteFileA(child.output.c_str());
    return status;
}

struct Planted {
    const char *test;
    const char *limitSeconds;           // the child's watchdog limit
    DWORD status;
    std::vector<std::string> says;      // each printed somewhere
    std::vector<std::string> neverSays;
};

const std::vector<std::string> ENDED_AT_ONCE = {"survived", "[       OK ]", "[  FAILED  ]"};
const std::vector<std::string> UNGUARDED = {"WATCHDOG", "FAULT", "survived"};

TEST(Guard, EndsTheProgramNamingTheTestAndTheFault)
{
    if (InChild())
        GTEST_SKIP() << "the child runs only what it was planted with";
    const std::vector<Planted> cases = {
        {"AccessViolationInAWindowProcedure", "30", GUARD_EXIT_FAULT,
         {"FAULT in GuardSelf.AccessViolationInAWindowProcedure: access violation (0xc0000005) "
          "writing address 0x0 at test_guard.exe+0x",
          "(the tests' thread); ending the program."},
         ENDED_AT_ONCE},
        {"AccessViolationInATimerMessage", "30", GUARD_EXIT_FAULT,
         {"FAULT in GuardSelf.AccessViolationInATimerMessage: access violation (0xc0000005) "
          "writing address 0x0 at test_guard.exe+0x"},
         ENDED_AT_ONCE},
        {"DivisionByZeroInAHook", "30", GUARD_EXIT_FAULT,
         {"FAULT in GuardSelf.DivisionByZeroInAHook: integer division by zero (0xc0000094) at "
          "test_guard.exe+0x"},
         ENDED_AT_ONCE},
        {"AccessViolation", "30", GUARD_EXIT_FAULT,
         {"FAULT in GuardSelf.AccessViolation: access violation (0xc0000005) reading address 0x0 "
          "at test_guard.exe+0x"},
         ENDED_AT_ONCE},
        {"CallThroughANullPointer", "30", GUARD_EXIT_FAULT,
         {"FAULT in GuardSelf.CallThroughANullPointer: access violation (0xc0000005) executing "
          "address 0x0 at 0x0, called from test_guard.exe+0x"},
         ENDED_AT_ONCE},
#ifdef _WIN64
        {"AccessViolationInTheRuntimeForAStandin", "30", GUARD_EXIT_FAULT,
         {"FAULT in GuardSelf.AccessViolationInTheRuntimeForAStandin: access violation "
          "(0xc0000005) reading address 0x0 at msvcrt.dll+0x",
          ", called from out_bad.dll+0x"},
         ENDED_AT_ONCE},
#endif
        {"HangInsideAStandinWrite", "2", GUARD_EXIT_HUNG,
         {"WATCHDOG: GuardSelf.HangInsideAStandinWrite has run ", " s, over its limit of 2.0 s",
          "stuck: out_held.dll Write on thread 0x", " s ago)"},
         {"survived", "[       OK ]", "[  FAILED  ]", "the tests' thread)",
          "no stand-in output call"}},
        {"MessageBoxNobodyAnswers", "2", GUARD_EXIT_HUNG,
         {"WATCHDOG: GuardSelf.MessageBoxNobodyAnswers has run ",
          "stuck: no stand-in output call is in progress"},
         ENDED_AT_ONCE},
        {"WaitCircleNoted", "30", 3,
         {"WAIT CIRCLE: these waits can wait for each other:",
          "waiting for a plug-in's claim while holding a thread's handling of sent messages: "
          "disabling waits for the walk (planted)",
          "waiting for a thread's handling of sent messages while holding a plug-in's claim: "
          "a plug-in's call sends the player's window a message"},
         ENDED_AT_ONCE},
        {"ExceptionsHandledOnPurpose", "30", 0,
         {"[       OK ] GuardSelf.ExceptionsHandledOnPurpose"}, UNGUARDED},
        {"AllowedLongerThanTheLimit", "1", 0,
         {"[       OK ] GuardSelf.AllowedLongerThanTheLimit"}, UNGUARDED},
        {"UnderTheLimit*", "3", 0,
         {"[       OK ] GuardSelf.UnderTheLimitFirst", "[       OK ] GuardSelf.UnderTheLimitSecond"},
         UNGUARDED},
        {"HangAtExit", "2", GUARD_EXIT_HUNG,
         {"WATCHDOG: (outside a test, after GuardSelf.HangAtExit) has run ",
          "stuck: no stand-in output call is in progress"},
         {"FAULT", "survived"}},
    };
    // All at once: each child spends most of its time waiting for its own watchdog.
    std::vector<Child> children(cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        ASSERT_TRUE(Launch(children[i], cases[i].test, cases[i].limitSeconds)) << cases[i].test;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Planted &c = cases[i];
        SCOPED_TRACE(c.test);
        std::string printed;
        EXPECT_EQ(Finish(children[i], printed), c.status) << printed;
        for (const std::string &text : c.says)
            EXPECT_NE(printed.find(text), std::string::npos)
                << "no \"" << text << "\" in:\n" << printed;
        for (const std::string &text : c.neverSays)
            EXPECT_EQ(printed.find(text), std::string::npos)
                << "\"" << text << "\" in:\n" << printed;
    }
}

}  // namespace
