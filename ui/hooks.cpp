// Two hooks on the player's main thread deliver every message of its main window to us:
// posted ones through WH_GETMESSAGE, sent ones through WH_CALLWNDPROC.
#include "ui.h"
#include "../host/host.h"
#include "../startup/startup.h"

static HHOOK getMessageHook;
static HHOOK callWndProcHook;
// The message being handled came by another thread's SendMessage: only the sent-message hook
// knows, and only for the message it passes, not for one it is nested inside.
static bool fromAnotherThread;

int HandleHostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!window || window != ownModule.hMainWindow)
        return 1;
    if (!initialised)
        SetTimer(window, STARTUP_TIMER_ID, 0, nullptr);

    switch (message) {
    case WM_TIMER:
        if (wParam == STARTUP_TIMER_ID && !initialised && IsHotkeyPluginReady() != 0) {
            KillTimer(window, STARTUP_TIMER_ID);
            StartUp();
        }
        return 1;
    case WM_COMMAND:
    case WM_SYSCOMMAND:
        if (HIWORD(wParam) != 0 && lParam != 0)
            return 1;  // a control's notification, not a command
        return HandleCommand(window, wParam, fromAnotherThread) ? 0 : 1;
    case WM_INITMENUPOPUP:
        if (OutputSubmenu && reinterpret_cast<HMENU>(wParam) == OutputSubmenu)
            RefreshOutputSubmenu();
        return 1;
    case WM_WA_IPC:
        if (lParam == IPC_CB_OUTPUTCHANGED)
            RefreshOutputItem();
        return 1;
    default:
        return 1;
    }
}

static LRESULT CALLBACK HookGetMessage(int code, WPARAM wParam, LPARAM lParam)
{
    // Only a message taken off the queue counts: one the player merely peeks at would
    // otherwise act once per look, and a toggle would undo itself.
    if (code >= 0 && wParam == PM_REMOVE) {
        const MSG *msg = reinterpret_cast<const MSG *>(lParam);
        const bool outer = fromAnotherThread;
        fromAnotherThread = false;  // posted
        int pass = HandleHostMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam);
        fromAnotherThread = outer;
        if (pass == 0)
            return 0;
    }
    return CallNextHookEx(getMessageHook, code, wParam, lParam);
}

static LRESULT CALLBACK HookCallWndProc(int code, WPARAM wParam, LPARAM lParam)
{
    if (code >= 0) {
        const CWPSTRUCT *msg = reinterpret_cast<const CWPSTRUCT *>(lParam);
        const bool outer = fromAnotherThread;
        fromAnotherThread = wParam == 0;  // zero: not sent by this thread
        int pass = HandleHostMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam);
        fromAnotherThread = outer;
        if (pass == 0)
            return 0;
    }
    return CallNextHookEx(callWndProcHook, code, wParam, lParam);
}

void InstallHooks()
{
    RemoveHooks();
    DWORD thread = GetCurrentThreadId();
    getMessageHook = SetWindowsHookExA(WH_GETMESSAGE, HookGetMessage, nullptr, thread);
    callWndProcHook = SetWindowsHookExA(WH_CALLWNDPROC, HookCallWndProc, nullptr, thread);
}

void RemoveHooks()
{
    if (getMessageHook)
        UnhookWindowsHookEx(getMessageHook);
    if (callWndProcHook)
        UnhookWindowsHookEx(callWndProcHook);
    getMessageHook = callWndProcHook = nullptr;
}

void ShutDown()
{
    RemoveHooks();
    // Quit before start-up: the start-up timer would otherwise tick into the player's window
    // every few milliseconds for as long as the player runs.
    if (!initialised && ownModule.hMainWindow)
        KillTimer(ownModule.hMainWindow, STARTUP_TIMER_ID);
    CloseDelayDialog();
    RemoveOutputItem();
    // Devices are not left open, nor a recorder's file unfinished, by a player that quits
    // without its Close. A plug-in inside a call stays as it is: nothing calls it after Quit.
    CloseIdleForQuit();
    // A call of the player's still running on another thread goes on with what it holds,
    // which stays valid, finds the list gone and calls no plug-in any more. Nothing here waits
    // for it: that thread may be waiting for this one.
    EmptyList();
    // The player now waits for its other threads' calls to end, answering what they send it.
    NoteWait(WAIT_PLAYER_CALL, "the player's Quit waits for its other threads' calls", true);
}
