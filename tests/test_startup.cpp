// Start-up as a player drives it: which plug-ins of the folder become entries, the hotkeys
// they register, when start-up runs, and when it asks the player to play.
#include <algorithm>
#include <atomic>
#include <thread>
#include "support/harness.h"

namespace {

std::vector<std::string> Entries(Session &s)
{
    std::vector<std::string> names;
    HMENU out = s.OutputSubmenu();
    for (int i = 0; i + 3 < GetMenuItemCount(out); ++i)
        names.push_back(MenuText(out, i));
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Discovery, WhichPluginsBecomeEntries)
{
    struct Case {
        const char *what;
        const char *exclude;  // null: no key, the default applies
        std::vector<std::string> listed;
    } cases[] = {
        {"default exclusion", nullptr, {"out_disk.dll", "out_volume.dll", "out_wave.dll"}},
        {"a longer excluded name holds out_wave.dll", "xout_wave.dllx;",
         {"out_disk.dll", "out_volume.dll", "out_volumelogic.dll"}},
        {"case matters", "OUT_WAVE.DLL;",
         {"out_disk.dll", "out_volume.dll", "out_volumelogic.dll", "out_wave.dll"}},
        {"empty list", "", {"out_disk.dll", "out_volume.dll", "out_volumelogic.dll", "out_wave.dll"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Player p;
        p.s.AddOutput("out_unloaded.dll", false);                        // not loaded
        p.s.AddOutput("out_noexport.dll", true, "out_noexport.dll");     // no export
        p.s.AddOutput("out_nullrecord.dll", true, "out_nullrecord.dll"); // null record
        StandinState *twin = p.s.AddOutput("out_twin.dll");              // our id
        twin->module->id = 41650432;
        StandinState *look = p.s.AddOutput("out_lookalike.dll");         // our description
        strcpy(look->description, "Orvelle v1.3 (x86)");
        p.s.AddOutput("in_other.dll");                                   // not out*.dll
        std::string keys = "messages=0\n";
        if (c.exclude)
            keys += std::string("exclude=") + c.exclude + "\n";
        p.Start({{"out_wave.dll", 1}, {"out_disk.dll", -1}, {"out_volume.dll", 2},
                 {"out_volumelogic.dll", 1}},
                keys);
        std::vector<std::string> expected = c.listed;
        expected.push_back("Orvelle v1.3 (x86)");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Entries(p.s), expected);
        // Nothing was loaded on our behalf.
        EXPECT_EQ(GetModuleHandleA("out_unloaded.dll"), nullptr);
        // Stored states survive discovery.
        EXPECT_EQ(MenuState(p.s.OutputSubmenu(), p.IndexOf("out_disk.dll")) & MF_CHECKED, 0u);
        EXPECT_EQ(MenuState(p.s.OutputSubmenu(), p.IndexOf("out_volume.dll")) & MFS_DEFAULT,
                  UINT(MFS_DEFAULT));
    }
}

TEST(Discovery, OneHotkeyPerEntry)
{
    Player p;
    StandinState *blank = p.s.AddOutput("out_blank.dll");
    strcpy(blank->description, "");
    p.Start({{"out_wave.dll", 1}, {"out_disk.dll", 0}, {"out_ds.dll", 2}});
    EXPECT_EQ(p.s.host.registeredNames, std::vector<std::string>{"GenHotkeysAdd"});
    ASSERT_EQ(p.s.host.hotkeys.size(), 4u);
    for (const HotkeyCopy &h : p.s.host.hotkeys) {
        std::string description = h.name.substr(9);
        SCOPED_TRACE(h.name);
        EXPECT_EQ(h.name.substr(0, 9), "Orvelle: ");
        int i = description.empty() ? p.IndexOf("") : p.IndexOf(description);
        ASSERT_GE(i, 0);
        EXPECT_EQ(h.flags, 0u);
        EXPECT_EQ(h.uMsg, UINT(WM_COMMAND));
        EXPECT_EQ(h.wParam, WPARAM((i << 8) | 203));
        EXPECT_EQ(h.lParam, 0);
        EXPECT_EQ(h.wnd, nullptr);
        EXPECT_EQ(h.message, p.s.host.hotkeyMessage);
        // The identity points into the plug-in's own record.
        StandinState *st = description.empty() ? blank : p.out[description];
        EXPECT_EQ(h.id, st->module->description);
    }
    // Pressing a hotkey sends its command to the main window: the entry toggles.
    const HotkeyCopy &h = p.s.host.hotkeys[0];
    std::string name = h.name.substr(9);
    if (name.empty())
        name = "out_blank.dll";
    std::string before = IniValue(p.s.folder.Ini(), "Orvelle", name.c_str());
    PostMessageA(h.wnd ? h.wnd : p.s.host.window, h.uMsg, h.wParam, h.lParam);
    PumpFor(50);
    EXPECT_NE(IniValue(p.s.folder.Ini(), "Orvelle", name.c_str()), before);
}

// Start-up waits for the hotkey plug-in when it sits in the folder but is not loaded yet.
TEST(StartUp, WaitsForTheHotkeyPlugin)
{
    enum Hotkeys { ABSENT, LOADED, LOADED_LATE };
    for (Hotkeys h : {ABSENT, LOADED, LOADED_LATE}) {
        SCOPED_TRACE(h);
        Player p;
        if (h != ABSENT)
            p.s.folder.Copy("dsp_standin.dll", "gen_hotkeys.dll");
        if (h == LOADED)
            p.s.Load("gen_hotkeys.dll");
        p.Start({{"out_wave.dll", 1}}, "messages=0\n", false);
        PostMessageA(p.s.host.window, WM_NULL, 0, 0);
        bool ran = PumpUntil([&] { return p.s.host.iniQueries > 0; }, 300);
        EXPECT_EQ(ran, h != LOADED_LATE);
        if (h == LOADED_LATE) {
            EXPECT_EQ(p.s.OutputSubmenu(), nullptr);
            p.s.Load("gen_hotkeys.dll");
            EXPECT_TRUE(p.s.RunStartUp());
        }
        EXPECT_EQ(p.s.host.iniQueries, 1);
        EXPECT_EQ(p.s.host.hotkeys.size(), 1u);
        // Once only: later messages and timer ticks do not run it again.
        PostMessageA(p.s.host.window, WM_TIMER, 0x10000, 0);
        PumpFor(50);
        EXPECT_EQ(p.s.host.iniQueries, 1);
        EXPECT_EQ(p.s.host.hotkeys.size(), 1u);
    }
}

TEST(StartUp, PlayCommandAtTheEnd)
{
    struct Case {
        int autoplay;
        bool refusedOpen;  // the player tried to play before start-up
        bool ours;         // the player's selected output is us
        int plays;
    } cases[] = {
        {0, false, true, 0}, {1, false, true, 1}, {1, false, false, 0},
        {0, true, true, 1},  {0, true, false, 0}, {1, true, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.autoplay) + std::to_string(c.refusedOpen) +
                     std::to_string(c.ours));
        Player p;
        p.Start({{"out_wave.dll", 2}}, "autoplay=" + std::to_string(c.autoplay) + "\n", false);
        if (!c.ours)
            p.s.host.outputPlugin = "out_wave.dll";
        if (c.refusedOpen) {
            EXPECT_EQ(p.s.record->Open(44100, 2, 16, -1, -1), -1);
        }
        ASSERT_TRUE(p.s.RunStartUp());
        PumpFor(30);
        EXPECT_EQ(p.s.host.playCommands, c.plays);
        for (WPARAM id : p.s.host.commands)
            EXPECT_TRUE(id == 40045) << id;
    }
}

// A player's whole session: start-up, playback from its own thread paced by CanWrite, hotkeys
// toggling a plug-in meanwhile, then Quit and unload.
TEST(StartUp, PlayToggleQuitUnload)
{
    Player p;
    p.s.folder.Copy("dsp_standin.dll", "gen_hotkeys.dll");
    p.s.Load("gen_hotkeys.dll");
    p.Start({{"out_wave.dll", 2}, {"out_disk.dll", 1}, {"out_ds.dll", 0}}, "messages=0\n");
    p.s.host.playState = 1;
    for (auto &o : p.out) {
        o.second->canWriteResult = 8192;
        o.second->writeResult = 0;
    }
    WPARAM toggle = 0;
    for (const HotkeyCopy &h : p.s.host.hotkeys)
        if (h.name == "Orvelle: out_ds.dll")
            toggle = h.wParam;
    ASSERT_NE(toggle, 0u);

    std::atomic<bool> stop{false}, opened{false};
    std::atomic<int> blocks{0};
    std::thread playback([&] {
        if (p.s.record->Open(44100, 2, 16, 1000, 250) < 0)
            return;
        opened = true;
        static char block[8192];
        while (!stop) {
            if (p.s.record->CanWrite() >= int(sizeof block)) {
                p.s.record->Write(block, sizeof block);
                blocks++;
            }
            p.s.record->GetOutputTime();
            Sleep(0);
        }
        p.s.record->Close();
    });
    // Every toggle lands in the running stream: 20 of them enable out_ds.dll and open it.
    ASSERT_TRUE(PumpUntil([&] { return opened.load(); }));
    for (int k = 0; k < 40; ++k) {
        PostMessageA(p.s.host.window, WM_COMMAND, toggle, 0);
        PumpFor(5);
    }
    stop = true;
    playback.join();
    EXPECT_GT(blocks.load(), 0);
    for (auto &o : p.out) {
        EXPECT_EQ(o.second->violations, 0) << o.first;
        EXPECT_EQ(o.second->doubleOpens, 0) << o.first;
    }
    EXPECT_EQ(CountOps(p.out["out_wave.dll"], OP_WRITE), blocks.load());
    EXPECT_EQ(CountOps(p.out["out_ds.dll"], OP_OPEN), 20);
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_ds.dll"), "0");

    p.s.Quit();
    FreeLibrary(p.s.library);
    p.s.library = nullptr;
    p.s.record = nullptr;
    PostMessageA(p.s.host.window, WM_COMMAND, toggle, 0);
    PumpFor(30);
    EXPECT_EQ(GetMenuItemCount(p.s.host.options), 3);
}

}  // namespace
