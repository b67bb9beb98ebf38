// The fault catcher: a first vectored exception handler that ends the program on a fatal
// fault in our own code (the test program, out_orvelle.dll, the stand-ins), before any
// frame handler sees it. 64-bit Wine ignores a fault in a window procedure or a hook it
// calls back (a message sent from another thread, say) and in a WM_TIMER handler, so without
// this such a test would pass. Modules loaded later put winpthreads' thread-name handler
// ahead of this one; it takes only its own code.
//
// Only fatal codes count: C++ exceptions, debugger notices and breakpoints are raised and
// handled on purpose. And only faults in our code, the modules outside the Windows folder:
// Wine's own code takes access violations it handles itself (IsBadReadPtr, for one). A fault
// in the C runtime, or a call to an address with no code, counts when our code made the call.
#include "guard.h"
#include <stdint.h>
#include <string.h>

static char windowsFolder[MAX_PATH];

static const char *FatalName(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    default: return nullptr;
    }
}

// The module holding the address, and its path.
static HMODULE ModuleOf(const void *address, char *path, DWORD size)
{
    HMODULE module = nullptr;
    if (!address)  // asked for no address, Wine answers with the program's own module
        return nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module))
        return nullptr;
    DWORD n = GetModuleFileNameA(module, path, size);
    if (n == 0 || n >= size)
        return nullptr;
    return module;
}

static const char *BaseName(const char *path)
{
    const char *base = strrchr(path, '\\');
    return base ? base + 1 : path;
}

static bool Ours(const char *path)
{
    size_t folder = strlen(windowsFolder);
    return !(folder && _strnicmp(path, windowsFolder, folder) == 0 && path[folder] == '\\');
}

// Our code calls the C runtime's memcpy, strlen and the like directly: a bad pointer of ours
// faults in there.
static bool Runtime(const char *path)
{
    return _stricmp(BaseName(path), "msvcrt.dll") == 0 ||
           _stricmp(BaseName(path), "ucrtbase.dll") == 0;
}

// The code that called the faulting function, where it can be told: on x64 by unwinding the
// runtime's own frames (its memcpy calls a helper), on x86 only for a call to a bad address,
// whose return address is still on top of the stack.
static __attribute__((noinline)) const void *CallerOf(const EXCEPTION_POINTERS *e, bool called,
                                                      char *path, DWORD size, HMODULE *module)
{
    *module = nullptr;
#ifdef _WIN64
    (void)called;
    CONTEXT c = *e->ContextRecord;
    for (int frame = 0; frame < 8; ++frame) {
        DWORD64 base = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(c.Rip, &base, nullptr);
        if (function) {
            void *data;
            DWORD64 establisher;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, c.Rip, function, &c, &data, &establisher,
                             nullptr);
        } else {  // a leaf function, or no code at all
            c.Rip = *reinterpret_cast<DWORD64 *>(c.Rsp);
            c.Rsp += 8;
        }
        const void *caller = reinterpret_cast<const void *>(c.Rip);
        *module = ModuleOf(caller, path, size);
        if (!*module || !Runtime(path))
            return caller;
    }
    return nullptr;
#else
    const void *caller =
        called ? *reinterpret_cast<void *const *>(e->ContextRecord->Esp) : nullptr;
    *module = caller ? ModuleOf(caller, path, size) : nullptr;
    return caller;
#endif
}

static void LineModule(GuardLine &line, HMODULE module, const void *address, const char *path)
{
    LineAdd(line, BaseName(path));
    LineAdd(line, "+");
    LineHex(line, uintptr_t(address) - uintptr_t(module));
    LineAdd(line, " (");
    LineAdd(line, path);
    LineAdd(line, ")");
}

static LONG CALLBACK Catch(EXCEPTION_POINTERS *e)
{
    const EXCEPTION_RECORD *r = e->ExceptionRecord;
    const char *what = FatalName(r->ExceptionCode);
    if (!what)
        return EXCEPTION_CONTINUE_SEARCH;
    bool accessViolation =
        r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2;
    // Where the processor does not tell an instruction fetch apart, the faulting address is
    // the instruction's own.
    bool executing =
        accessViolation && (r->ExceptionInformation[0] == EXCEPTION_EXECUTE_FAULT ||
                            r->ExceptionInformation[1] == ULONG_PTR(r->ExceptionAddress));
    char path[MAX_PATH], callerPath[MAX_PATH];
    const void *at = r->ExceptionAddress;
    HMODULE module = ModuleOf(at, path, sizeof path);
    HMODULE callerModule = nullptr;
    const void *caller = nullptr;
    bool ours = module && Ours(path);
    if (!ours && ((!module && executing) || (module && Runtime(path)))) {
        caller = CallerOf(e, executing, callerPath, sizeof callerPath, &callerModule);
        ours = callerModule && Ours(callerPath);
    }
    if (!ours)
        return EXCEPTION_CONTINUE_SEARCH;
    if (!GuardClaimReport())
        Sleep(INFINITE);  // another report ends the program

    // Static: the stack may be what ran out.
    static GuardLine line;
    static char where[640];
    GuardWhere(where, sizeof where);
    LineAdd(line, "FAULT in ");
    LineAdd(line, where);
    LineAdd(line, ": ");
    LineAdd(line, what);
    LineAdd(line, " (");
    LineHex(line, r->ExceptionCode);
    LineAdd(line, ")");
    if (accessViolation) {
        ULONG_PTR kind = r->ExceptionInformation[0];
        LineAdd(line, executing ? " executing" : kind == 1 ? " writing" : " reading");
        LineAdd(line, " address ");
        LineHex(line, r->ExceptionInformation[1]);
    }
    LineAdd(line, " at ");
    if (module)
        LineModule(line, module, at, path);
    else
        LineHex(line, uintptr_t(at));
    if (callerModule) {
        LineAdd(line, ", called from ");
        LineModule(line, callerModule, caller, callerPath);
    }
    LineAdd(line, " on thread ");
    LineHex(line, GetCurrentThreadId());
    if (GetCurrentThreadId() == GuardTestThread())
        LineAdd(line, " (the tests' thread)");
    LineAdd(line, "; ending the program.");
    GuardWriteLine(line);
    GuardEnd(GUARD_EXIT_FAULT);
}

void FaultCatcherInstall()
{
    UINT n = GetWindowsDirectoryA(windowsFolder, sizeof windowsFolder);
    if (n == 0 || n >= sizeof windowsFolder)
        windowsFolder[0] = '\0';
    AddVectoredExceptionHandler(1, Catch);
}
