// Bad input and faults: odd INI values, long and 8-bit names, many plug-ins, odd records,
// failing plug-ins, every command identifier, and quitting at awkward moments.
#include <atomic>
#include <map>
#include <set>
#include <stdio.h>
#include <thread>
#include "support/harness.h"

namespace {

// Whatever a plug-in's stored value says, it means what the profile function reads of it.
TEST(BadInput, PluginValuesThatAreNotPlainNumbers)
{
    const char *values[] = {"abc", "-1", "-2", "2abc", " 2", "99999999999", "0x2", "", "+2",
                            "1.5", "2 ; comment"};
    Player p;
    std::string ini = "[Orvelle]\nmessages=0\n";
    std::vector<std::string> names;
    for (size_t i = 0; i < sizeof values / sizeof *values; ++i) {
        names.push_back("out_v" + std::to_string(i) + ".dll");
        ini += names.back() + "=" + values[i] + "\n";
    }
    p.s.folder.WriteIni(ini);
    for (auto &n : names) {
        StandinState *st = p.s.AddOutput(n);
        strcpy(st->description, n.c_str());
    }
    p.s.LoadOrvelle();
    ASSERT_TRUE(p.s.RunStartUp());
    HMENU out = p.s.OutputSubmenu();
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(values[i]);
        UINT v = GetPrivateProfileIntA("Orvelle", names[i].c_str(), 0, p.s.folder.Ini().c_str());
        UINT expected = v == 0 ? 0 : v == 2 ? MF_CHECKED | MFS_DEFAULT : MF_CHECKED;
        EXPECT_EQ(MenuState(out, p.IndexOf(names[i])) & (MF_CHECKED | MFS_DEFAULT), expected);
    }
    // A toggle stores a plain value again.
    p.s.Command(p.Id("out_v0.dll", 203));
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_v0.dll"), "1");
}

TEST(BadInput, ExclusionListOf1000Characters)
{
    // out_a.dll sits inside the first 259 characters, out_b.dll past them.
    std::string exclude = "out_a.dll;" + std::string(600, 'x') + ";out_b.dll;";
    exclude += std::string(1000 - exclude.size(), 'y');
    Player p;
    p.Start({{"out_a.dll", 1}, {"out_b.dll", 1}}, "exclude=" + exclude + "\n");
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "exclude"), exclude.substr(0, 259));
    HMENU out = p.s.OutputSubmenu();
    ASSERT_EQ(GetMenuItemCount(out), 4);
    EXPECT_EQ(MenuText(out, 0), "out_b.dll");
}

// An INI file that is missing and cannot be made, one that is read-only, and no INI path at
// all: start-up and commands still work from the defaults, and nothing is written elsewhere.
TEST(BadInput, IniFileThatCannotBeWritten)
{
    enum Kind { NO_FOLDER, LOCKED, NO_PATH };
    for (Kind kind : {NO_FOLDER, LOCKED, NO_PATH}) {
        SCOPED_TRACE(kind);
        Player p;
        p.Start({{"out_a.dll", -1}}, "messages=0\n", false);
        HANDLE lock = INVALID_HANDLE_VALUE;
        if (kind == NO_FOLDER)
            p.s.host.iniPath = p.s.folder.path + "missing\\winamp.ini";
        if (kind == LOCKED) {
            // Another program holds the file open for reading and lets nobody write it.
            p.s.folder.WriteIni("[Orvelle]\nmessages=0\n");
            lock = CreateFileA(p.s.folder.Ini().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(lock, INVALID_HANDLE_VALUE);
        }
        if (kind == NO_PATH)
            p.s.host.answerIniQuery = false;
        char cwd[MAX_PATH];
        GetCurrentDirectoryA(sizeof cwd, cwd);
        ASSERT_TRUE(p.s.RunStartUp());
        HMENU out = p.s.OutputSubmenu();
        ASSERT_NE(out, nullptr);
        int i = p.IndexOf("out_a.dll");
        EXPECT_EQ(MenuState(out, i) & MF_CHECKED, 0u);
        p.s.Command(p.Id("out_a.dll", 203));
        EXPECT_EQ(MenuState(out, i) & MF_CHECKED, UINT(MF_CHECKED));
        p.s.Command(p.Id("out_a.dll", 204));
        ASSERT_GE(p.s.record->Open(44100, 2, 16, 0, 0), 0);
        char block[16];
        p.s.record->Write(block, 16);
        EXPECT_EQ(CountOps(p.out["out_a.dll"], OP_WRITE), 1);
        p.s.record->Close();

        if (kind == NO_FOLDER) {
            EXPECT_EQ(GetFileAttributesA((p.s.folder.path + "missing").c_str()),
                      INVALID_FILE_ATTRIBUTES);
        }
        if (kind == LOCKED) {
            CloseHandle(lock);
            EXPECT_EQ(IniSection(p.s.folder.Ini(), "Orvelle"), "messages=0\n");
        }
        // Nothing went to the Windows folder's win.ini or the current folder.
        EXPECT_EQ(IniSection("win.ini", "Orvelle"), "");
        EXPECT_EQ(GetFileAttributesA((std::string(cwd) + "\\winamp.ini").c_str()),
                  INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetFileAttributesA("Z:\\Orvelle"), INVALID_FILE_ATTRIBUTES);
    }
}

// A plug-in folder whose path comes close to MAX_PATH, and file names with 8-bit characters.
TEST(BadInput, LongFolderAnd8BitNames)
{
    Player p;
    while (p.s.folder.path.size() + 100 < MAX_PATH - 40)
        p.s.folder.Nest(std::string(99, 'd'));
    p.s.folder.Nest(std::string(MAX_PATH - 20 - p.s.folder.path.size(), 'e'));
    ASSERT_GE(p.s.folder.path.size() + strlen("out_orvelle.dll"), size_t(MAX_PATH - 6));
    ASSERT_LT(p.s.folder.path.size() + strlen("out_orvelle.dll"), size_t(MAX_PATH));
    const std::string accented = "out_\xE9t\xE9.dll";  // "été" in the ANSI code page
    p.Start({{accented, 2}, {"out_b.dll", 0}}, "messages=0\n");
    HMENU out = p.s.OutputSubmenu();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(GetMenuItemCount(out), 5);
    int i = p.IndexOf(accented);
    EXPECT_EQ(MenuState(out, i) & MFS_DEFAULT, UINT(MFS_DEFAULT));
    p.s.Command(p.Id("out_b.dll", 204));
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", accented.c_str()), "1");
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_b.dll"), "2");
}

// Copies and loads `names` in that order, each a stand-in describing itself by its name, then
// starts us up among them.
void StartAmong(Player &p, const std::vector<std::string> &names, const std::string &keys,
              std::map<std::string, StandinState *> &all)
{
    p.s.folder.WriteIni("[Orvelle]\n" + keys);
    for (auto &n : names) {
        all[n] = p.s.AddOutput(n);
        ASSERT_NE(all[n], nullptr) << n;
        strcpy(all[n]->description, n.c_str());
    }
    p.s.LoadOrvelle();
    ASSERT_TRUE(p.s.RunStartUp(10000));
}

std::vector<std::string> Numbered(int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char name[16];
        sprintf(name, "out_%03d.dll", i);
        names.push_back(name);
    }
    return names;
}

// 300 loaded output plug-ins: every enabled one hears the audio, the first 256 get a menu item
// and a hotkey, and no command ever reaches an entry past 255.
TEST(BadInput, ThreeHundredPlugins)
{
    Player p;
    std::vector<std::string> names = Numbered(300);
    std::string keys = "messages=0\nout_000.dll=2\n";
    for (size_t i = 1; i < names.size(); ++i)
        keys += names[i] + "=1\n";
    std::map<std::string, StandinState *> all;
    StartAmong(p, names, keys, all);
    ASSERT_FALSE(HasFatalFailure());
    HMENU out = p.s.OutputSubmenu();
    ASSERT_EQ(GetMenuItemCount(out), 256 + 3);
    EXPECT_EQ(p.s.host.hotkeys.size(), 256u);
    std::set<std::string> inMenu;
    for (int i = 0; i < 256; ++i)
        inMenu.insert(MenuText(out, i));
    EXPECT_EQ(inMenu.size(), 256u);

    ASSERT_GE(p.s.record->Open(44100, 2, 16, 0, 0), 0);
    char block[64];
    p.s.record->Write(block, 64);
    for (auto &n : names)
        EXPECT_EQ(CountOps(all[n], OP_WRITE), 1) << n;

    // Disable every entry that has an item, through its own command: the 44 others go on.
    p.s.host.playState = 1;
    for (int i = 0; i < 256; ++i)
        p.s.Command((WPARAM(i) << 8) | 203);
    p.s.record->Write(block, 64);
    int hearing = 0;
    for (auto &n : names) {
        bool listed = inMenu.count(n) > 0;
        EXPECT_EQ(CountOps(all[n], OP_WRITE), listed && n != "out_000.dll" ? 1 : 2) << n;
        EXPECT_EQ(CountOps(all[n], OP_CLOSE), listed && n != "out_000.dll" ? 1 : 0) << n;
        hearing += CountOps(all[n], OP_WRITE) == 2;
    }
    // The primary cannot be disabled while playing.
    EXPECT_EQ(hearing, 44 + int(inMenu.count("out_000.dll")));
    for (auto &n : names)
        EXPECT_EQ(all[n]->violations, 0) << n;

    // Entry 202's item carries identifier 202 too: the Output item in the player's menus must
    // still be the one that is grayed, and the one that goes at shutdown.
    int options = GetMenuItemCount(p.s.host.options), popup = GetMenuItemCount(p.s.host.popup);
    p.s.host.outputPlugin = "out_000.dll";
    p.s.Command(0, WM_WA_IPC, IPC_CB_OUTPUTCHANGED);
    EXPECT_EQ(MenuState(p.s.host.options, options - 2) & MF_GRAYED, UINT(MF_GRAYED));
    EXPECT_EQ(MenuText(p.s.host.options, options - 2), "Output");
    EXPECT_EQ(MenuState(out, 202) & MF_GRAYED, 0u);
    p.s.record->Close();
    p.s.Quit();
    EXPECT_EQ(GetMenuItemCount(p.s.host.options), options - 1);
    EXPECT_EQ(GetMenuItemCount(p.s.host.popup), popup - 1);
    EXPECT_FALSE(IsMenu(out));
}

// The waveOut fallback never sends set-primary for an out_wave.dll past index 255: the command
// would reach entry i & 0xFF instead.
TEST(BadInput, WaveOutPastIndex255)
{
    Player p;
    std::vector<std::string> names = Numbered(299);
    names.push_back("out_wave.dll");  // made last, so most file systems list it late
    std::string keys = "messages=1\n";
    for (size_t i = 0; i + 1 < names.size(); ++i)
        keys += names[i] + "=1\n";
    std::map<std::string, StandinState *> all;
    StartAmong(p, names, keys, all);
    ASSERT_FALSE(HasFatalFailure());
    HMENU out = p.s.OutputSubmenu();
    for (int i = 0; i < 256; ++i)
        if (MenuText(out, i) == "out_wave.dll")
            GTEST_SKIP() << "this file system listed out_wave.dll among the first 256";
    std::string before = IniSection(p.s.folder.Ini(), "Orvelle");
    BoxAnswerer boxes;
    boxes.answers = {IDYES};
    EXPECT_EQ(p.s.record->Open(44100, 2, 16, 0, 0), -1);
    EXPECT_EQ(boxes.seen.size(), 1u);
    for (WPARAM id : p.s.host.commands)
        EXPECT_NE(id & 0xFF, 204u) << id;
    EXPECT_EQ(IniSection(p.s.folder.Ini(), "Orvelle"), before);
    EXPECT_EQ(CountOps(all["out_wave.dll"], OP_OPEN), 0);
    EXPECT_EQ(CountOps(all["out_001.dll"], OP_OPEN), 1);
}

// Records with an empty, a 2,000-character and no description at all.
TEST(BadInput, OddDescriptions)
{
    Player p;
    StandinState *empty = p.s.AddOutput("out_empty.dll");
    StandinState *longer = p.s.AddOutput("out_long.dll");
    StandinState *none = p.s.AddOutput("out_none.dll");
    std::string text(2000, 'L');
    strcpy(empty->description, "");
    strcpy(longer->description, text.c_str());
    none->module->description = nullptr;
    p.Start({}, "messages=0\n");
    HMENU out = p.s.OutputSubmenu();
    ASSERT_EQ(GetMenuItemCount(out), 3 + 3);
    std::multiset<std::string> texts, hotkeys;
    for (int i = 0; i < 3; ++i)
        texts.insert(MenuText(out, i));
    for (auto &h : p.s.host.hotkeys)
        hotkeys.insert(h.name);
    EXPECT_EQ(texts, (std::multiset<std::string>{"", "", text}));
    EXPECT_EQ(hotkeys, (std::multiset<std::string>{"Orvelle: ", "Orvelle: ", "Orvelle: " + text}));
    // The refresh and the commands cope with them too.
    p.s.Command(WPARAM(out), WM_INITMENUPOPUP, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(p.s.Command((WPARAM(i) << 8) | 203), 0);
}

// A failing primary's answer is the player's; a failing secondary's is ignored. After a
// refusal the player writes nothing and may not call Close: no plug-in is left open.
TEST(BadInput, PluginWhoseOpenFails)
{
    struct Case {
        int primaryResult, otherResult, expected;
    } cases[] = {{-1, 0, -1}, {0, -1, 0}, {-1, -1, -1}, {120, -1, 120}, {-7, 5, -7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.primaryResult);
        SCOPED_TRACE(c.otherResult);
        Player p;
        p.Start({{"out_p.dll", 2}, {"out_o.dll", 1}}, "messages=0\n");
        p.out["out_p.dll"]->openResult = c.primaryResult;
        p.out["out_o.dll"]->openResult = c.otherResult;
        EXPECT_EQ(p.s.record->Open(44100, 2, 16, 0, 0), c.expected);
        bool refused = c.expected < 0;
        char block[16];
        p.s.record->Write(block, 16);
        for (const char *name : {"out_p.dll", "out_o.dll"}) {
            StandinState *st = p.out[name];
            EXPECT_EQ(CountOps(st, OP_OPEN), 1) << name;
            EXPECT_EQ(st->open, refused ? 0 : 1) << name;
            EXPECT_EQ(CountOps(st, OP_CLOSE), refused ? 1 : 0) << name;
            EXPECT_EQ(CountOps(st, OP_WRITE), refused ? 0 : 1) << name;
            EXPECT_EQ(st->violations, 0) << name;
        }
        if (!refused) {
            p.s.record->Close();
            EXPECT_EQ(CountOps(p.out["out_p.dll"], OP_CLOSE), 1);
            EXPECT_EQ(CountOps(p.out["out_o.dll"], OP_CLOSE), 1);
        }
    }
}

// Every WM_COMMAND and WM_SYSCOMMAND identifier, with 0 to 3 entries: exactly the command
// table's identifiers are handled, and the others change nothing at all.
TEST(BadInput, EveryCommandIdentifier)
{
    // Four players each take every identifier as WM_COMMAND and WM_SYSCOMMAND: about 75 s
    // under Wine, nearly all of it Wine calling the hooks (the plug-in's and PlayerHooks')
    // for each of the half million messages, about 0.13 ms a message.
    WatchdogAllow(300000);
    for (int n = 0; n <= 3; ++n) {
        SCOPED_TRACE(n);
        Player p;
        CreateStandinHost(p.s.host);
        p.s.host.swallowSysCommands = true;
        PlayerHooks hooks(p.s.host.window);
        std::vector<std::pair<std::string, int>> outputs;
        for (int i = 0; i < n; ++i)
            outputs.push_back({"out_" + std::to_string(i) + ".dll", i});
        p.Start(outputs, "messages=1\n");
        auto handled = [n](UINT id) {
            UINT code = id & 0xFF, arg = (id >> 8) & 0xFF;
            if (code >= 203 && code <= 206)
                return int(arg) < n;
            if (code == 207)
                return arg <= 6 || arg == 255;
            return false;
        };
        auto snapshot = [&] {
            std::string s = IniSection(p.s.folder.Ini(), "Orvelle");
            for (auto &o : p.out)
                s += std::to_string(o.second->logged) + ",";
            HMENU out = p.s.OutputSubmenu();
            for (int i = 0; i < GetMenuItemCount(out); ++i)
                s += std::to_string(MenuState(out, i)) + ",";
            return s;
        };
        std::string before = snapshot();
        for (UINT message : {UINT(WM_COMMAND), UINT(WM_SYSCOMMAND)}) {
            int wrong = 0;
            for (UINT id = 0; id <= 0xFFFF; ++id) {
                if (handled(id))
                    continue;
                hooks.seen.clear();
                SendMessageA(p.s.host.window, message, id, 0);
                if (hooks.seen.size() != 1 && wrong++ < 5)
                    ADD_FAILURE() << message << " " << id << " was not passed on";
            }
        }
        EXPECT_EQ(snapshot(), before);
        BoxAnswerer boxes;  // the About and usage boxes answered OK, the delay dialog closed
        for (UINT message : {UINT(WM_COMMAND), UINT(WM_SYSCOMMAND)})
            for (UINT id = 0; id <= 0xFFFF; ++id) {
                if (!handled(id))
                    continue;
                hooks.seen.clear();
                SendMessageA(p.s.host.window, message, id, 0);
                EXPECT_FALSE(hooks.Saw(message, id)) << message << " " << id;
            }
    }
}

TEST(BadInput, QuitBeforeStartUp)
{
    Player p;
    CreateStandinHost(p.s.host);
    PlayerHooks hooks(p.s.host.window);
    p.Start({{"out_a.dll", 1}}, "messages=0\n", false);
    SendMessageA(p.s.host.window, WM_NULL, 0, 0);  // arms the start-up timer
    p.s.Quit();
    hooks.seen.clear();
    PumpFor(100);
    EXPECT_EQ(p.s.host.iniQueries, 0);
    EXPECT_FALSE(hooks.Saw(WM_TIMER, 0x10000));  // the timer went with us
    EXPECT_EQ(GetMenuItemCount(p.s.host.options), 3);
    FreeLibrary(p.s.library);
    p.s.library = nullptr;
    p.s.record = nullptr;
    PumpFor(50);  // the timer may still tick into the player's window
    EXPECT_EQ(IniSection(p.s.folder.Ini(), "Orvelle"), "messages=0\nout_a.dll=1\n");
}

// A player that unloads us without calling Quit must not be left with hooks into freed code.
TEST(BadInput, UnloadWithoutQuit)
{
    Player p;
    p.Start({{"out_a.dll", 1}}, "messages=0\n");
    FreeLibrary(p.s.library);
    p.s.library = nullptr;
    p.s.record = nullptr;
    p.s.quit = true;
    p.s.Command(p.Id("out_a.dll", 203));
    PostMessageA(p.s.host.window, WM_COMMAND, 0x1CB, 0);
    PumpFor(50);
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_a.dll"), "1");
}

TEST(BadInput, QuitWhilePlayingThenUnload)
{
    Player p;
    p.Start({{"out_p.dll", 2}, {"out_o.dll", 1}}, "messages=0\n");
    ASSERT_GE(p.s.record->Open(44100, 2, 16, 0, 0), 0);
    Out_Module *record = p.s.record;
    std::atomic<bool> quit{false}, stop{false};
    std::atomic<long> afterQuit{0};
    std::thread playback([&] {
        static char block[8192];
        while (!stop) {
            bool gone = quit;
            record->Write(block, sizeof block);
            record->SetVolume(100);
            record->CanWrite();
            if (gone)
                afterQuit++;
        }
    });
    PumpFor(30);
    p.s.Quit();
    quit = true;
    while (afterQuit < 1000)
        Sleep(1);
    LONG writes = CountOps(p.out["out_p.dll"], OP_WRITE);
    Sleep(20);
    EXPECT_EQ(CountOps(p.out["out_p.dll"], OP_WRITE), writes);  // nobody is listed any more
    stop = true;
    playback.join();
    FreeLibrary(p.s.library);
    p.s.library = nullptr;
    p.s.record = nullptr;
    PumpFor(30);
    for (auto &o : p.out)
        EXPECT_EQ(o.second->violations, 0) << o.first;
}

}  // namespace
