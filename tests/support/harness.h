// The test side of the player: a stand-in main window that answers the player's queries,
// a plug-in folder with a fresh copy of the built library, and answering of message boxes.
#pragma once
#include <windows.h>
#include <functional>
#include <string>
#include <vector>
#include "guard.h"
#include "standin.h"

// Where the built DLLs are, as a Windows path ending in a backslash.
std::string BuildDir();

// Message boxes shown on the thread that made the answerer: read, recorded and answered.
struct Box {
    std::string caption;
    std::string text;
    bool yesNo;     // has Yes and No buttons
    bool question;  // question icon (else information icon when iconInfo)
    bool iconInfo;
    HWND owner;
};

struct BoxAnswerer {
    BoxAnswerer();
    ~BoxAnswerer();
    std::vector<int> answers;  // taken in order; IDNO (or IDOK) once they run out
    std::vector<Box> seen;
    // Runs while box n is up, before it is answered: the user acting inside the box.
    std::function<void(size_t n)> before;
};

// What the stand-in player's main window was told and asked.
struct HotkeyCopy {
    std::string name;
    DWORD flags;
    UINT uMsg;
    WPARAM wParam;
    LPARAM lParam;
    const char *id;
    HWND wnd;
    LPARAM message;  // the lParam the registration came with
};

struct StandinHost {
    HWND window = nullptr;
    HMENU popup = nullptr;     // the main popup menu, first submenu of the system menu
    HMENU options = nullptr;   // answered for IPC_GET_HMENU with wParam 3
    std::string iniPath;
    std::string outputPlugin;  // answered for IPC_GETOUTPUTPLUGIN
    LRESULT playState = 0;     // answered for IPC_ISPLAYING
    LRESULT hotkeyMessage = 0xC1A5;
    bool answerIniQuery = true;
    bool swallowSysCommands = false;  // keep WM_SYSCOMMAND from the default window procedure

    int iniQueries = 0;
    int playCommands = 0;
    int isPlayingQueries = 0;
    std::vector<std::string> registeredNames;
    std::vector<HotkeyCopy> hotkeys;
    std::vector<WPARAM> commands;  // WM_COMMAND wParams that reached the window procedure
};

// Builds the window with a system menu popup holding item 40258 and an options menu.
// popupItems: the popup's items; an id of 0 makes a submenu item, -1 a separator.
void CreateStandinHost(StandinHost &host, const std::vector<int> &popupItems = {});
void DestroyStandinHost(StandinHost &host);
StandinHost &CurrentHost();

// A hook the player installed before Init: it sees only what our hooks pass on.
struct PlayerHooks {
    HHOOK sent = nullptr, posted = nullptr;
    HWND window = nullptr;
    std::vector<std::pair<UINT, WPARAM>> seen;

    explicit PlayerHooks(HWND w);
    ~PlayerHooks();
    bool Saw(UINT message, WPARAM wParam) const;
};

// Dispatches messages until the predicate holds or the time runs out.
template <typename Pred> bool PumpUntil(Pred done, DWORD ms = 3000)
{
    DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (done())
            return true;
        if (GetTickCount() - start > ms)
            return false;
        Sleep(1);
    }
}
void PumpFor(DWORD ms);

// A fresh plug-in folder in the temporary directory.
struct PluginFolder {
    std::string path;  // ends in a backslash
    std::vector<std::string> parents;  // folders made by Nest, removed last
    PluginFolder();
    // Moves the folder one level down into a new subfolder.
    void Nest(const std::string &name);
    ~PluginFolder();
    // Copies a built DLL (file name in the build dir) into the folder under a name.
    void Copy(const std::string &builtName, const std::string &asName);
    void WriteIni(const std::string &text);  // the whole player INI file
    std::string Ini() const { return path + "winamp.ini"; }
};

// The plug-in folders a test program left behind: one that ended at once (a watchdog, a fault,
// a wait circle) ran no destructor.
void RemovePluginFolders(DWORD process);

// Reads a key as text from the INI file; "<absent>" when missing.
std::string IniValue(const std::string &ini, const char *section, const char *key);
std::string IniSection(const std::string &ini, const char *section);  // "k=v\n" lines

// One player session: a folder, loaded plug-ins, our library, the host window.
struct Session {
    PluginFolder folder;
    StandinHost host;
    HMODULE library = nullptr;
    Out_Module *record = nullptr;
    std::vector<HMODULE> loaded;
    bool quit = false;

    ~Session();
    // A stand-in output plug-in copied in under a name; loaded by the "player" when asked.
    StandinState *AddOutput(const std::string &name, bool load = true,
                            const std::string &built = "out_standin.dll");
    DspStandinState *AddDsp(const std::string &name);
    HMODULE Load(const std::string &name);
    // Copies our library in, loads it, fills the record's handles and calls Init.
    void LoadOrvelle(bool selectAsOutput = true);
    // Lets messages reach the hooks until start-up has run.
    bool RunStartUp(DWORD ms = 20000);  // far above its normal time, on a busy machine too
    void Quit();
    StandinState *Output(const std::string &name);

    LRESULT Command(WPARAM id, UINT message = WM_COMMAND, LPARAM lParam = 0);
    bool PostCommand(WPARAM id);
    HMENU OutputSubmenu();  // through the player's popup menu
};

int CountOps(StandinState *s, int op);

// A stand-in whose first Write sends the player's window one message (SendMessageTimeout, 2 s):
// a plug-in asking the player something, or sending it a command, from the playback thread.
struct WriteSender {
    UINT message = WM_WA_IPC;
    WPARAM wParam = 0;
    LPARAM lParam = IPC_ISPLAYING;
    DWORD delay = 0;  // before sending: lets the main thread get into its call first
    HWND window = nullptr;
    HANDLE reached = nullptr;  // signalled when the Write starts
    volatile LONG fired = 0;
    volatile LONG timedOut = 0;  // the message went unanswered
    StandinState *armed = nullptr;

    WriteSender() = default;
    WriteSender(const WriteSender &) = delete;
    ~WriteSender();
    void Arm(StandinState *st, HWND playerWindow);
    bool WaitReached(DWORD ms = 5000);  // pumps while it waits
};

LONG TotalCalls(StandinState *s);  // every call it received
const StandinCall *LastCall(StandinState *s, int op);  // the last such call logged, or null
const StandinCall *LastOpenOrClose(StandinState *s);    // the last of either, or null

// Tells the library's wait check that this thread, inside a stand-in's call, is about to send
// `window` a message (nothing when the window is this thread's own).
void NoteSendToPlayer(HWND window);

// The playback thread writes one small block while this thread pumps messages, as the player's
// main thread does; false when the Write had not returned after `ms`.
bool WriteWhilePumping(Session &s, DWORD ms = 8000);

// Something a stand-in does inside one of its own calls, on whichever thread made the call.
struct StandinAction {
    enum Kind { SEND, POST_AND_PUMP, QUIT, HOLD, SLEEP };
    Kind kind = SEND;
    int op = OP_OPEN;     // the call it acts in
    int onCall = 1;       // the nth such call; 0: every one
    WPARAM command = 0;   // SEND, POST_AND_PUMP: a WM_COMMAND to the player's window
    DWORD ms = 0;         // SLEEP: how long; HOLD: the longest it waits for Release

    HWND window = nullptr;         // set by Arm
    Out_Module *record = nullptr;  // set by Arm: QUIT calls its Quit
    HANDLE reached = nullptr;      // HOLD: signalled when the call is held
    HANDLE release = nullptr;      // HOLD: set by Release
    volatile LONG calls = 0;
    volatile LONG fired = 0;
    std::vector<StandinState *> watch;  // QUIT: noted at the moment of Quit
    LONG callsAtQuit = -1;
    StandinState *armed = nullptr;

    StandinAction() = default;
    StandinAction(const StandinAction &) = delete;
    ~StandinAction();
    void Arm(StandinState *st, Session &s);
    bool WaitReached(DWORD ms = 5000);  // pumps while it waits
    void Release();
    void ReleaseAfter(DWORD ms);        // from another thread
    LONG WatchedCalls() const;
};
// Runs an action inside the first call of one kind a stand-in receives, on that call's thread.
struct InsideCall {
    int op;
    std::function<void()> act;
    volatile LONG fired = 0;
};
void ArmInside(StandinState *st, InsideCall &inside);

std::string MenuText(HMENU menu, UINT item, bool byPosition = true);
UINT MenuState(HMENU menu, UINT item, bool byPosition = true);
UINT MenuType(HMENU menu, UINT item, bool byPosition = true);

// A player with stand-in outputs whose stored states are given, started up. Each stand-in's
// description is its file name, so its menu item tells which entry it is.
#include <gtest/gtest.h>
#include <map>
struct Player {
    Session s;
    std::map<std::string, StandinState *> out;

    // stored < 0: no value in the INI file.
    void Start(const std::vector<std::pair<std::string, int>> &outputs,
               const std::string &orvelleKeys = "messages=0\n", bool startUp = true);
    int IndexOf(const std::string &name);  // the entry's position, from the Output submenu
    // out_a.dll and out_b.dll, both enabled, the one listed at `position` made the primary by
    // its command; returns that one's name.
    std::string StartTwoWithPrimary(int position);
    std::string NameAt(int index);         // the plug-in listed at that position
    // The player's own Close, during which a stand-in may be closed while already closed.
    void PlayerClose();
    // Every stand-in kept its own rules: audio only while open, Open and Close alternating.
    void ExpectSound();
    LONG AllCalls();  // calls every stand-in received
    WPARAM Id(const std::string &name, UINT code) { return (IndexOf(name) << 8) | code; }
};
struct PlayerTest : ::testing::Test, Player {};
