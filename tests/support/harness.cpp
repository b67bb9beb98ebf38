#include "harness.h"
#include "../../fanout/wait_check.h"
#include <atomic>
#include <thread>
#include <stdio.h>
#include <string.h>

std::string BuildDir()
{
    // ORVELLE_BUILD_DIR is a Unix path; under Wine's Z: drive it becomes a Windows one, e.g.
    // "/b/out" gives "Z:\b\out\". The trailing backslash lets callers append a file name directly.
    std::string path = "Z:" ORVELLE_BUILD_DIR "/";
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// ---- message boxes -------------------------------------------------------------------

static thread_local BoxAnswerer *answerer;
// Thread-local, like answerer: each thread's BoxAnswerer hooks only boxes made on that thread.
static thread_local HHOOK cbtHook;  // on the answering thread

static bool HasIcon(HWND box, LPCSTR which)
{
    // With no instance, LoadIconA returns the system's shared handle, so the same icon shown in
    // the box compares equal to it.
    HICON expected = LoadIconA(nullptr, which);
    for (int id : {0x440, 0x14}) {
        HWND control = GetDlgItem(box, id);
        if (control && (HICON)SendMessageA(control, STM_GETICON, 0, 0) == expected)
            return true;
    }
    return false;
}

// The box is read and answered as soon as its dialog procedure has filled it in, before it
// is shown: Wine waits for a shown window to be mapped, which costs a second or more per box.
static void Answer(HWND box)
{
    Box b;
    // One buffer serves both texts, so the caption is stored in b before the buffer is cleared for
    // the message text.
    char text[4096] = "";
    GetWindowTextA(box, text, sizeof text);
    b.caption = text;
    text[0] = '\0';
    GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
    b.text = text;
    b.yesNo = GetDlgItem(box, IDYES) && GetDlgItem(box, IDNO);
    b.question = HasIcon(box, IDI_QUESTION);
    b.iconInfo = HasIcon(box, IDI_INFORMATION);
    b.owner = GetWindow(box, GW_OWNER);
    // n is this box's position among all boxes seen; before(n) lets the test act while the box is
    // up, and answers[n] overrides the default.
    size_t n = answerer->seen.size();
    answerer->seen.push_back(b);
    if (answerer->before)
        answerer->before(n);
    // Default: No for a Yes/No box, OK for others. With answers {IDYES}, the first box gets Yes
    // and a second Yes/No box gets No.
    int answer = b.yesNo ? IDNO : IDOK;
    if (n < answerer->answers.size())
        answer = answerer->answers[n];
    // Ending the dialog during WM_INITDIALOG means it is never shown.
    EndDialog(box, answer);
}

static LRESULT CALLBACK RetProc(int code, WPARAM wParam, LPARAM lParam)
{
    const CWPRETSTRUCT *m = reinterpret_cast<const CWPRETSTRUCT *>(lParam);
    // A WH_CALLWNDPROCRET hook runs after the dialog procedure has handled WM_INITDIALOG, so the
    // box's text and buttons are in place; the class check limits this to dialog boxes.
    if (code == HC_ACTION && answerer && m->message == WM_INITDIALOG) {
        char cls[64] = "";
        GetClassNameA(m->hwnd, cls, sizeof cls);
        if (strcmp(cls, "#32770") == 0)
            Answer(m->hwnd);
    }
    return CallNextHookEx(cbtHook, code, wParam, lParam);
}

BoxAnswerer::BoxAnswerer()
{
    answerer = this;
    cbtHook = SetWindowsHookExA(WH_CALLWNDPROCRET, RetProc, nullptr, GetCurrentThreadId());
}

BoxAnswerer::~BoxAnswerer()
{
    UnhookWindowsHookEx(cbtHook);
    answerer = nullptr;
}

static PlayerHooks *playerHooks;

static LRESULT CALLBACK PlayerPosted(int code, WPARAM wp, LPARAM lp)
{
    const MSG *m = reinterpret_cast<const MSG *>(lp);
    // Only messages taken with PM_REMOVE are recorded, so a message peeked without removal is not
    // counted twice.
    if (code >= 0 && playerHooks && m->hwnd == playerHooks->window && wp == PM_REMOVE)
        playerHooks->seen.push_back({m->message, m->wParam});
    return CallNextHookEx(nullptr, code, wp, lp);
}

static LRESULT CALLBACK PlayerSent(int code, WPARAM wp, LPARAM lp)
{
    const CWPSTRUCT *m = reinterpret_cast<const CWPSTRUCT *>(lp);
    // WH_CALLWNDPROC sees messages sent to this thread's windows before the procedure runs; each
    // is kept as its message and wParam.
    if (code >= 0 && playerHooks && m->hwnd == playerHooks->window)
        playerHooks->seen.push_back({m->message, m->wParam});
    return CallNextHookEx(nullptr, code, wp, lp);
}

PlayerHooks::PlayerHooks(HWND w) : window(w)
{
    playerHooks = this;
    posted = SetWindowsHookExA(WH_GETMESSAGE, PlayerPosted, nullptr, GetCurrentThreadId());
    sent = SetWindowsHookExA(WH_CALLWNDPROC, PlayerSent, nullptr, GetCurrentThreadId());
}

PlayerHooks::~PlayerHooks()
{
    UnhookWindowsHookEx(posted);
    UnhookWindowsHookEx(sent);
    playerHooks = nullptr;
}

bool PlayerHooks::Saw(UINT message, WPARAM wParam) const
{
    for (auto &m : seen)
        if (m.first == message && m.second == wParam)
            return true;
    return false;
}

// ---- the stand-in player window ------------------------------------------------------

static StandinHost *currentHost;

StandinHost &CurrentHost() { return *currentHost; }

static LRESULT CALLBACK HostProc(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    StandinHost *h = currentHost;
    // Messages for any other window, or with no host current, go to DefWindowProcA.
    if (h && w == h->window) {
        if (m == WM_WA_IPC) {
            if (lp == IPC_ISPLAYING) {
                h->isPlayingQueries++;
                return h->playState;
            }
            if (lp == IPC_GETINIFILE) {
                h->iniQueries++;
                // iniQueries is what RunStartUp waits on; with answerIniQuery off the player
                // reports no INI file.
                return h->answerIniQuery ? reinterpret_cast<LRESULT>(h->iniPath.c_str()) : 0;
            }
            if (lp == IPC_GETOUTPUTPLUGIN)
                return reinterpret_cast<LRESULT>(h->outputPlugin.c_str());
            if (lp == IPC_GET_HMENU)
                return wp == 3 ? reinterpret_cast<LRESULT>(h->options) : 0;
            if (lp == IPC_REGISTER_WINAMP_IPCMESSAGE) {
                h->registeredNames.push_back(reinterpret_cast<const char *>(wp));
                // The returned number is what the next branch recognises as a hotkey registration.
                return h->hotkeyMessage;
            }
            if (lp == h->hotkeyMessage && wp) {
                // The record is read during the send: RegisterHotkey frees the name as soon as the
                // send returns.
                const genHotkeysAddStruct *r = reinterpret_cast<const genHotkeysAddStruct *>(wp);
                h->hotkeys.push_back({r->name ? r->name : "<null>", r->flags, r->uMsg,
                                      r->wParam, r->lParam, r->id, r->wnd, lp});
                return 0;
            }
            return 0;
        }
        if (m == WM_COMMAND) {
            // PostCommand and POST_AND_PUMP watch the size of this list to tell that a command
            // arrived.
            h->commands.push_back(wp);
            if (wp == WINAMP_PLAY_COMMAND)
                h->playCommands++;
            return 0;
        }
        if (m == WM_SYSCOMMAND && h->swallowSysCommands)
            return 0;
    }
    return DefWindowProcA(w, m, wp, lp);
}

void CreateStandinHost(StandinHost &host, const std::vector<int> &popupItems)
{
    static bool registered;
    // The window class is registered once per process; later hosts reuse it.
    if (!registered) {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = HostProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "StandinPlayer";
        RegisterClassA(&wc);
        registered = true;
    }
    currentHost = &host;
    host.window = CreateWindowA("StandinPlayer", "Stand-in player", WS_OVERLAPPEDWINDOW, 0, 0,
                                300, 100, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    host.popup = CreatePopupMenu();
    std::vector<int> items = popupItems;
    // Item codes: 0 makes a submenu, -1 a separator, any other value a command with that
    // identifier, labelled "Item n" by position.
    if (items.empty())
        items = {40001, 40258, 40259, 0, 40300, 40301};
    int n = 0;
    for (int id : items) {
        char text[32];
        sprintf(text, "Item %d", n++);
        if (id == 0)
            AppendMenuA(host.popup, MF_POPUP, (UINT_PTR)CreatePopupMenu(), text);
        else if (id == -1)
            AppendMenuA(host.popup, MF_SEPARATOR, 0, nullptr);
        else
            AppendMenuA(host.popup, MF_STRING, id, text);
    }
    HMENU system = GetSystemMenu(host.window, FALSE);
    // The popup hangs in the window's system menu and goes with it; the options menu, handed out
    // by IPC_GET_HMENU, is attached to nothing and is destroyed separately.
    InsertMenuA(system, 0, MF_BYPOSITION | MF_POPUP, (UINT_PTR)host.popup, "Winamp");
    host.options = CreatePopupMenu();
    AppendMenuA(host.options, MF_STRING, 40012, "Preferences...");
    AppendMenuA(host.options, MF_STRING, 40013, "Skins");
    AppendMenuA(host.options, MF_STRING, 40014, "Always on top");
}

void DestroyStandinHost(StandinHost &host)
{
    if (host.window)
        DestroyWindow(host.window);
    // IsMenu keeps a handle that is no longer a menu from being destroyed.
    if (host.options && IsMenu(host.options))
        DestroyMenu(host.options);
    host.window = nullptr;
    host.options = host.popup = nullptr;
    // Destroying an older host leaves a newer current host in place.
    if (currentHost == &host)
        currentHost = nullptr;
}

void PumpFor(DWORD ms)
{
    // The condition is never true, so messages are pumped for the whole ms.
    PumpUntil([] { return false; }, ms);
}

// ---- folders and INI files -----------------------------------------------------------

PluginFolder::PluginFolder()
{
    static int serial;
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    char name[MAX_PATH + 64];
    // temp\orvelle-<process>-<serial>\, e.g. process 1234's second folder is orvelle-1234-2\;
    // RemovePluginFolders matches the same pattern.
    sprintf(name, "%sorvelle-%lu-%d\\", temp, GetCurrentProcessId(), ++serial);
    path = name;
    CreateDirectoryA(path.c_str(), nullptr);
}

// A folder and everything in it; `path` ends in a backslash.
static void RemoveFolder(const std::string &path)
{
    WIN32_FIND_DATAA f;
    HANDLE h = FindFirstFileA((path + "*").c_str(), &f);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            // "." and ".." would recurse into the folder itself or its parent.
            if (!strcmp(f.cFileName, ".") || !strcmp(f.cFileName, ".."))
                continue;
            if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveFolder(path + f.cFileName + "\\");
            else
                DeleteFileA((path + f.cFileName).c_str());
        } while (FindNextFileA(h, &f));
        FindClose(h);
    }
    // RemoveDirectoryA removes only an empty folder, so a file that could not be deleted keeps it.
    RemoveDirectoryA(path.c_str());
}

PluginFolder::~PluginFolder()
{
    // After Nest, path is the deepest folder; the first parent is the top one, so the whole tree
    // is removed.
    RemoveFolder(parents.empty() ? path : parents.front());
}

void RemovePluginFolders(DWORD process)
{
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    char pattern[MAX_PATH + 64];
    sprintf(pattern, "%sorvelle-%lu-*", temp, process);
    WIN32_FIND_DATAA f;
    HANDLE h = FindFirstFileA(pattern, &f);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            RemoveFolder(std::string(temp) + f.cFileName + "\\");
    } while (FindNextFileA(h, &f));
    FindClose(h);
}

void PluginFolder::Nest(const std::string &name)
{
    // Each call goes one level deeper; Copy and Ini then use the nested path.
    parents.push_back(path);
    path += name + "\\";
    CreateDirectoryA(path.c_str(), nullptr);
}

void PluginFolder::Copy(const std::string &builtName, const std::string &asName)
{
    // FALSE lets a copy replace a file already there.
    CopyFileA((BuildDir() + builtName).c_str(), (path + asName).c_str(), FALSE);
}

void PluginFolder::WriteIni(const std::string &text)
{
    // Binary mode writes the text as given, with no line-ending translation.
    FILE *f = fopen(Ini().c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string IniValue(const std::string &ini, const char *section, const char *key)
{
    char value[2048];
    // "<absent>" tells a missing key from an empty value.
    GetPrivateProfileStringA(section, key, "<absent>", value, sizeof value, ini.c_str());
    return value;
}

std::string IniSection(const std::string &ini, const char *section)
{
    char buffer[32768];
    DWORD n = GetPrivateProfileSectionA(section, buffer, sizeof buffer, ini.c_str());
    std::string lines;
    // The section comes as null-terminated "key=value" strings; n excludes the final null.
    // "a=1\0b=2\0\0" gives n 8 and "a=1\nb=2\n".
    for (DWORD i = 0; i < n; i += DWORD(strlen(buffer + i)) + 1) {
        lines += buffer + i;
        lines += "\n";
    }
    return lines;
}

// ---- a player session ----------------------------------------------------------------

Session::~Session()
{
    if (record && !quit)
        record->Quit();
    if (library)
        FreeLibrary(library);
    for (HMODULE m : loaded) {
        WatchdogForget(m);
        FreeLibrary(m);
    }
    DestroyStandinHost(host);
}

HMODULE Session::Load(const std::string &name)
{
    HMODULE m = LoadLibraryA((folder.path + name).c_str());
    // Only libraries that loaded are kept, and each is freed by the destructor.
    if (m)
        loaded.push_back(m);
    return m;
}

StandinState *Session::AddOutput(const std::string &name, bool load, const std::string &built)
{
    folder.Copy(built, name);
    // Without load the file is only in the folder, a plug-in the player has not loaded:
    // discovery's GetModuleHandleA does not find it.
    if (!load)
        return nullptr;
    HMODULE m = Load(name);
    StandinStateFn control =
        m ? reinterpret_cast<StandinStateFn>(reinterpret_cast<void *>(GetProcAddress(m, "StandinControl")))
          : nullptr;
    StandinState *state = control ? control() : nullptr;
    WatchdogWatch(m, state, name.c_str());  // loaded until ~Session forgets it
    return state;
}

DspStandinState *Session::AddDsp(const std::string &name)
{
    folder.Copy("dsp_standin.dll", name);
    HMODULE m = Load(name);
    DspStandinStateFn control = m ? reinterpret_cast<DspStandinStateFn>(reinterpret_cast<void *>(
                                        GetProcAddress(m, "DspStandinControl")))
                                  : nullptr;
    return control ? control() : nullptr;
}

StandinState *Session::Output(const std::string &name)
{
    // Finds an already loaded module by name; null when it is not loaded or has no StandinControl.
    HMODULE m = GetModuleHandleA(name.c_str());
    StandinStateFn control =
        m ? reinterpret_cast<StandinStateFn>(reinterpret_cast<void *>(GetProcAddress(m, "StandinControl")))
          : nullptr;
    return control ? control() : nullptr;
}

void Session::LoadOrvelle(bool selectAsOutput)
{
    if (!host.window)
        CreateStandinHost(host);
    // Set before Init so that IPC_GETINIFILE names this folder's INI file.
    host.iniPath = folder.Ini();
    // The build that notes every wait and fails the program on a circle among them.
    folder.Copy("out_orvelle_checked.dll", "out_orvelle.dll");
    library = LoadLibraryA((folder.path + "out_orvelle.dll").c_str());
    if (!library)
        return;
    GetOutModuleFn get = reinterpret_cast<GetOutModuleFn>(
        reinterpret_cast<void *>(GetProcAddress(library, "winampGetOutModule")));
    record = get ? get() : nullptr;
    if (!record)
        return;
    // Both are filled in before Init, as the player would; GetOwnFolder reads hDllInstance, so
    // discovery scans this session's folder.
    record->hMainWindow = host.window;
    record->hDllInstance = library;
    if (selectAsOutput)
        host.outputPlugin = "out_orvelle.dll";
    record->Init();
}

bool Session::RunStartUp(DWORD ms)
{
    // Posting a message makes the pump run; true once start-up has asked for the INI file, its
    // first question to the player, false if not within ms.
    PostMessageA(host.window, WM_NULL, 0, 0);
    return PumpUntil([this] { return host.iniQueries > 0; }, ms);
}

void Session::Quit()
{
    if (record && !quit)
        record->Quit();
    // Marked even without a record, so the destructor never calls Quit a second time.
    quit = true;
}

LRESULT Session::Command(WPARAM id, UINT message, LPARAM lParam)
{
    return SendMessageA(host.window, message, id, lParam);
}

bool Session::PostCommand(WPARAM id)
{
    PostMessageA(host.window, WM_COMMAND, id, 0);
    size_t before = host.commands.size();
    // Any new command recorded by HostProc counts, not only this one.
    return PumpUntil([&] { return host.commands.size() > before; }, 1000);
}

HMENU Session::OutputSubmenu()
{
    // By position: a search by identifier 202 would also find entry 202's item inside it.
    for (int pos = 0; pos < GetMenuItemCount(host.options); ++pos)
        if (GetMenuItemID(host.options, pos) == UINT(-1) && MenuText(host.options, pos) == "Output")
            return GetSubMenu(host.options, pos);
    return nullptr;
}

int CountOps(StandinState *s, int op)
{
    // -1 for a missing state tells it apart from zero calls.
    return s ? int(s->counts[op]) : -1;
}

LONG TotalCalls(StandinState *s)
{
    LONG total = 0;
    for (int op = 0; op < OP_COUNT; ++op)
        total += s->counts[op];
    return total;
}

// ---- stand-ins acting inside their own calls ------------------------------------------

// A stand-in sending a window of another thread a message waits for that thread to handle it:
// told to the library's wait check, which looks for circles.
void NoteSendToPlayer(HWND window)
{
    // A send within one thread calls the procedure directly, with no wait to note.
    if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
        return;
    typedef void (*NoteFn)(int, const char *);
    HMODULE library = GetModuleHandleA("out_orvelle.dll");
    NoteFn note = library ? reinterpret_cast<NoteFn>(reinterpret_cast<void *>(
                                GetProcAddress(library, "orvelleNoteWait")))
                          : nullptr;
    if (note)
        note(WAIT_THREAD_MESSAGES, "a plug-in's call sends the player's window a message");
}

static void RunAction(StandinState *, int op, void *context)
{
    StandinAction &a = *static_cast<StandinAction *>(context);
    if (op != a.op)
        return;
    LONG n = InterlockedIncrement(&a.calls);
    // Each call of the watched op is counted; onCall 0 acts on every call, otherwise only the
    // n-th: with onCall 2, the first and third calls do nothing.
    if (a.onCall != 0 && n != a.onCall)
        return;
    InterlockedIncrement(&a.fired);
    switch (a.kind) {
    case StandinAction::SEND:
        NoteSendToPlayer(a.window);
        SendMessageA(a.window, WM_COMMAND, a.command, 0);
        break;
    case StandinAction::POST_AND_PUMP: {
        StandinHost &h = CurrentHost();
        size_t before = h.commands.size();
        PostMessageA(a.window, WM_COMMAND, a.command, 0);
        PumpUntil([&] { return h.commands.size() > before; }, 2000);
        break;
    }
    case StandinAction::QUIT:
        a.record->Quit();
        a.callsAtQuit = a.WatchedCalls();
        break;
    case StandinAction::HOLD:
        SetEvent(a.reached);
        // Tells the test the call is reached, then waits for Release, for ms, or 10 s when ms is
        // 0.
        WaitForSingleObject(a.release, a.ms ? a.ms : 10000);
        break;
    case StandinAction::SLEEP:
        Sleep(a.ms);
        break;
    }
}

StandinAction::~StandinAction()
{
    // Unhooked first; setting release frees a HOLD still waiting before the handles are closed.
    if (armed)
        armed->hook = nullptr;
    if (release)
        SetEvent(release);
    if (reached)
        CloseHandle(reached);
    if (release)
        CloseHandle(release);
}

void StandinAction::Arm(StandinState *st, Session &s)
{
    window = s.host.window;
    record = s.record;
    // Manual-reset events made once: re-arming keeps them, and a set event stays set.
    if (!reached)
        reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!release)
        release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    armed = st;
    // The context is set before the hook, and the session must have loaded Orvelle for QUIT to
    // have a record.
    st->hookContext = this;
    st->hook = RunAction;
}

bool StandinAction::WaitReached(DWORD ms)
{
    return PumpUntil([this] { return WaitForSingleObject(reached, 0) == WAIT_OBJECT_0; }, ms);
}

void StandinAction::Release()
{
    SetEvent(release);
}

struct Later {
    HANDLE event;
    DWORD ms;
};

static DWORD WINAPI SetLater(LPVOID context)
{
    Later *later = static_cast<Later *>(context);
    Sleep(later->ms);
    // The thread owns the Later and deletes it.
    SetEvent(later->event);
    delete later;
    return 0;
}

void StandinAction::ReleaseAfter(DWORD ms)
{
    HANDLE thread = CreateThread(nullptr, 0, SetLater, new Later{release, ms}, 0, nullptr);
    // The thread runs on after its handle is closed and sets release ms later, while the test
    // thread keeps pumping or calling.
    CloseHandle(thread);
}

LONG StandinAction::WatchedCalls() const
{
    LONG total = 0;
    for (StandinState *st : watch)
        total += TotalCalls(st);
    return total;
}

static MENUITEMINFOA ItemInfo(HMENU menu, UINT item, bool byPosition, char *text, UINT size)
{
    MENUITEMINFOA mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_STATE | MIIM_FTYPE | MIIM_STRING | MIIM_ID | MIIM_SUBMENU;
    mii.dwTypeData = text;
    mii.cch = size;
    if (!GetMenuItemInfoA(menu, item, byPosition, &mii))
        mii.fState = mii.fType = 0xFFFFFFFF;
    return mii;
}

std::string MenuText(HMENU menu, UINT item, bool byPosition)
{
    char text[4096] = "";
    ItemInfo(menu, item, byPosition, text, sizeof text);
    return text;
}

UINT MenuState(HMENU menu, UINT item, bool byPosition)
{
    char text[4096];
    return ItemInfo(menu, item, byPosition, text, sizeof text).fState;
}

UINT MenuType(HMENU menu, UINT item, bool byPosition)
{
    char text[4096];
    return ItemInfo(menu, item, byPosition, text, sizeof text).fType;
}

void Player::Start(const std::vector<std::pair<std::string, int>> &outputs,
                       const std::string &orvelleKeys, bool startUp)
{
    // One INI section: the given keys, then "name=state" for each output with a state of 0 or
    // more; a negative state writes no key. {{"out_a.dll",1},{"out_b.dll",-1}} with no keys gives
    // "[Orvelle]\nout_a.dll=1\n".
    std::string ini = "[Orvelle]\n" + orvelleKeys;
    for (auto &o : outputs)
        if (o.second >= 0)
            ini += o.first + "=" + std::to_string(o.second) + "\n";
    s.folder.WriteIni(ini);
    for (auto &o : outputs) {
        StandinState *st = s.AddOutput(o.first);
        ASSERT_NE(st, nullptr) << o.first;
        // The description becomes the file name, so Output items and hotkey names carry it.
        strcpy(st->description, o.first.c_str());
        out[o.first] = st;
    }
    s.LoadOrvelle();
    ASSERT_NE(s.record, nullptr);
    if (startUp) {
        ASSERT_TRUE(s.RunStartUp());
    }
}

int Player::IndexOf(const std::string &name)
{
    HMENU menu = s.OutputSubmenu();
    int n = GetMenuItemCount(menu);
    // Position of the item with that exact text in the Output submenu.
    for (int i = 0; i < n; ++i)
        if (MenuText(menu, i) == name)
            return i;
    ADD_FAILURE() << name << " has no item in the Output submenu";
    return -1;
}

std::string Player::NameAt(int index)
{
    return MenuText(s.OutputSubmenu(), UINT(index));
}

void Player::PlayerClose()
{
    // A count: the player may close on two threads at once.
    for (auto &o : out)
        InterlockedIncrement(&o.second->playerClosing);
    s.record->Close();
    for (auto &o : out)
        InterlockedDecrement(&o.second->playerClosing);
}

void Player::ExpectSound()
{
    for (auto &o : out) {
        SCOPED_TRACE(o.first);
        EXPECT_EQ(o.second->violations, 0);
        EXPECT_EQ(o.second->doubleOpens, 0);
        EXPECT_EQ(o.second->overlaps, 0);
        EXPECT_EQ(o.second->closesWhileClosed, 0);
    }
}

LONG Player::AllCalls()
{
    LONG total = 0;
    for (auto &o : out)
        total += TotalCalls(o.second);
    return total;
}

static void SendFromWrite(StandinState *, int op, void *context)
{
    WriteSender &s = *static_cast<WriteSender *>(context);
    // Only the first Write acts; later Writes and other ops pass through.
    if (op != OP_WRITE || InterlockedIncrement(&s.fired) != 1)
        return;
    SetEvent(s.reached);
    Sleep(s.delay);
    DWORD_PTR answer = 0;
    NoteSendToPlayer(s.window);
    // Waits at most 2 s; timedOut counts a send the player window did not answer in time.
    if (!SendMessageTimeoutA(s.window, s.message, s.wParam, s.lParam, SMTO_NORMAL, 2000, &answer))
        InterlockedIncrement(&s.timedOut);
}

void WriteSender::Arm(StandinState *st, HWND playerWindow)
{
    window = playerWindow;
    reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    armed = st;
    st->hookContext = this;
    st->hook = SendFromWrite;
}

bool WriteSender::WaitReached(DWORD ms)
{
    return PumpUntil([this] { return WaitForSingleObject(reached, 0) == WAIT_OBJECT_0; }, ms);
}

WriteSender::~WriteSender()
{
    if (armed)
        armed->hook = nullptr;
    if (reached)
        CloseHandle(reached);
}

void RunInside(StandinState *, int op, void *context)
{
    InsideCall &i = *static_cast<InsideCall *>(context);
    // Acts once, on the first call of the chosen op.
    if (op == i.op && InterlockedIncrement(&i.fired) == 1)
        i.act();
}

void ArmInside(StandinState *st, InsideCall &inside)
{
    st->hookContext = &inside;
    st->hook = RunInside;
}

bool WriteWhilePumping(Session &s, DWORD ms)
{
    std::atomic<bool> done{false};
    std::thread playback([&] {
        // Static, so the zero-filled block stays valid for the whole call.
        static char block[64];
        s.record->Write(block, sizeof block);
        done = true;
    });
    // This thread pumps while Write runs elsewhere, so a Write that messages the player window is
    // answered; join waits even when ms ran out.
    bool returned = PumpUntil([&] { return done.load(); }, ms);
    playback.join();
    return returned;
}

const StandinCall *LastOpenOrClose(StandinState *s)
{
    const StandinCall *open = LastCall(s, OP_OPEN), *close = LastCall(s, OP_CLOSE);
    // Log entries lie in one array in call order, so the higher address is the later call.
    return !open ? close : !close ? open : open > close ? open : close;
}

const StandinCall *LastCall(StandinState *s, int op)
{
    // Scans from the newest entry back.
    for (LONG i = s->logged - 1; i >= 0; --i)
        if (s->log[i].op == op)
            return &s->log[i];
    return nullptr;
}

std::string Player::StartTwoWithPrimary(int position)
{
    Start({{"out_a.dll", 1}, {"out_b.dll", 1}});
    std::string primary = NameAt(position);
    s.Command(Id(primary, 204));
    return primary;
}
