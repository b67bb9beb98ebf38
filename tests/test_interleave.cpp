// Interleavings forced at chosen points: a box that acts before it is answered, and stand-ins
// whose Open, Close, Write or Config send a command, pump messages, quit the player or block.
// Each stand-in checks that its Open and Close alternate and that no audio reaches it closed.
#include <atomic>
#include <functional>
#include <thread>
#include "support/harness.h"

namespace {

struct Rig : Player {
    bool Checked(const std::string &name)
    {
        return MenuState(s.OutputSubmenu(), IndexOf(name)) & MF_CHECKED;
    }
    std::string Stored(const char *name) { return IniValue(s.folder.Ini(), "Orvelle", name); }
};
struct Interleave : ::testing::Test, Rig {};

// Set-primary of a disabled plug-in asks to enable it first; the user enables it from its
// hotkey while that question is up, then answers Yes.
TEST_F(Interleave, EnabledWhileTheEnableFirstQuestionIsUp)
{
    BoxAnswerer boxes;
    boxes.answers = {IDYES};
    Start({{"out_p.dll", 2}, {"out_x.dll", 0}}, "messages=1\n");
    ASSERT_GE(s.record->Open(44100, 2, 16, 0, 0), 0);
    boxes.before = [&](size_t n) {
        if (n == 0)
            s.Command(Id("out_x.dll", 203));
    };
    out["out_x.dll"]->canWriteResult = 4321;
    s.Command(Id("out_x.dll", 204));
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(CountOps(out["out_x.dll"], OP_OPEN), 1);
    EXPECT_EQ(out["out_x.dll"]->open, 1);
    EXPECT_EQ(s.record->CanWrite(), 4321);
    EXPECT_EQ(Stored("out_x.dll"), "2");
    EXPECT_EQ(Stored("out_p.dll"), "1");
    PlayerClose();
    ExpectSound();
}

// Enabling a plug-in whose Open lets a second toggle of the same plug-in through: the second
// toggle is the user's "disable", not a second Open.
TEST_F(Interleave, ToggledAgainFromInsideItsOwnOpen)
{
    for (auto kind : {StandinAction::SEND, StandinAction::POST_AND_PUMP}) {
        SCOPED_TRACE(kind);
        Rig t;
        t.Start({{"out_p.dll", 2}, {"out_x.dll", 0}});
        ASSERT_GE(t.s.record->Open(44100, 2, 16, 0, 0), 0);
        StandinAction again;
        again.kind = kind;
        again.op = OP_OPEN;
        again.command = t.Id("out_x.dll", 203);
        again.Arm(t.out["out_x.dll"], t.s);
        t.s.Command(t.Id("out_x.dll", 203));
        EXPECT_EQ(again.fired, 1);
        StandinState *x = t.out["out_x.dll"];
        EXPECT_EQ(CountOps(x, OP_OPEN), 1);
        EXPECT_EQ(CountOps(x, OP_CLOSE), 1);
        EXPECT_EQ(x->open, 0);
        EXPECT_FALSE(t.Checked("out_x.dll"));
        EXPECT_EQ(t.Stored("out_x.dll"), "0");
        char block[16];
        t.s.record->Write(block, 16);
        EXPECT_EQ(CountOps(x, OP_WRITE), 0);
        t.PlayerClose();
        t.ExpectSound();
    }
}

// The player's Open runs on its playback thread and is held inside one plug-in's Open while
// the user toggles X from the main thread: inside X's own Open, or before the walk reaches X.
TEST_F(Interleave, ToggledWhileThePlayersOpenIsUnderWay)
{
    struct Case {
        bool holdX;   // held in X's own Open, else in the first plug-in's
        int toggles;  // 1: off; 2: off and on again
    } cases[] = {{true, 1}, {true, 2}, {false, 1}, {false, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.holdX);
        SCOPED_TRACE(c.toggles);
        Rig t;
        t.Start({{"out_a.dll", 1}, {"out_b.dll", 1}, {"out_c.dll", 1}});
        // The first listed is the primary; X is the last listed.
        std::string first = t.NameAt(0), last = t.NameAt(2);
        t.s.Command(t.Id(first, 204));
        t.out[first]->openResult = 600;
        StandinAction hold;
        hold.kind = StandinAction::HOLD;
        hold.op = OP_OPEN;
        hold.Arm(t.out[c.holdX ? last : first], t.s);

        std::atomic<int> result{-100};
        std::thread playback([&] { result = t.s.record->Open(44100, 2, 16, 0, 0); });
        ASSERT_TRUE(hold.WaitReached());
        DWORD start = GetTickCount();
        for (int k = 0; k < c.toggles; ++k)
            t.s.Command(t.Id(last, 203));
        EXPECT_LT(GetTickCount() - start, 1000u);  // the toggles did not wait for that Open
        hold.Release();
        EXPECT_TRUE(PumpUntil([&] { return result != -100; }));
        playback.join();
        EXPECT_EQ(result, 600);

        bool on = c.toggles == 2;
        StandinState *x = t.out[last];
        EXPECT_EQ(x->open, on ? 1 : 0);
        EXPECT_EQ(CountOps(x, OP_OPEN), c.holdX || on ? 1 : 0);
        EXPECT_EQ(CountOps(x, OP_CLOSE), c.holdX && !on ? 1 : 0);
        EXPECT_EQ(t.Checked(last), on);
        char block[16];
        t.s.record->Write(block, 16);
        EXPECT_EQ(CountOps(x, OP_WRITE), on ? 1 : 0);
        t.PlayerClose();
        t.ExpectSound();
    }
}

// A refused Open closes what it opened; enabling a plug-in then opens nothing until the next
// Open. An Open without the Close of the stream before closes the plug-ins first.
TEST_F(Interleave, RefusedOpenAndOpenWithoutClose)
{
    BoxAnswerer boxes;  // the waveOut question: No
    Start({{"out_a.dll", 1}, {"out_b.dll", 1}, {"out_c.dll", 0}});
    EXPECT_EQ(s.record->Open(44100, 2, 16, 0, 0), -1);
    for (const char *n : {"out_a.dll", "out_b.dll"}) {
        EXPECT_EQ(out[n]->open, 0) << n;
        EXPECT_EQ(CountOps(out[n], OP_CLOSE), 1) << n;
    }
    s.host.playState = 1;  // the player may still think it plays
    s.Command(Id("out_c.dll", 203));
    s.Command(Id("out_a.dll", 204));
    EXPECT_EQ(CountOps(out["out_c.dll"], OP_OPEN), 0);
    EXPECT_EQ(CountOps(out["out_a.dll"], OP_OPEN), 1);

    ASSERT_GE(s.record->Open(48000, 2, 16, 0, 0), 0);
    ASSERT_GE(s.record->Open(22050, 1, 16, 0, 0), 0);  // no Close between
    for (auto &o : out) {
        SCOPED_TRACE(o.first);
        EXPECT_EQ(o.second->open, 1);
        const StandinCall *last = LastOpenOrClose(o.second);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->op, OP_OPEN);
        EXPECT_EQ(last->args[0], 22050);
    }
    EXPECT_EQ(boxes.seen.size(), 1u);
    PlayerClose();
    ExpectSound();
}

// Playback starts while the "disable the primary?" question is up: the answer Yes must not
// close the primary under the running stream, whether or not the player already says it plays.
TEST_F(Interleave, PlaybackStartsWhileTheDisablePrimaryQuestionIsUp)
{
    for (LRESULT playState : {1, 0}) {
        SCOPED_TRACE(playState);
        Rig t;
        BoxAnswerer boxes;
        boxes.answers = {IDYES, IDOK};
        t.Start({{"out_p.dll", 2}, {"out_o.dll", 1}}, "messages=1\n");
        t.out["out_p.dll"]->canWriteResult = 777;
        boxes.before = [&](size_t n) {
            if (n == 0) {
                t.s.host.playState = playState;
                EXPECT_GE(t.s.record->Open(44100, 2, 16, 0, 0), 0);
            }
        };
        t.s.Command(t.Id("out_p.dll", 203));
        ASSERT_EQ(boxes.seen.size(), 2u);
        EXPECT_EQ(boxes.seen[1].text, "Primary output plugin cannot be disabled while playback.");
        EXPECT_EQ(t.out["out_p.dll"]->open, 1);
        EXPECT_EQ(CountOps(t.out["out_p.dll"], OP_CLOSE), 0);
        EXPECT_EQ(t.s.record->CanWrite(), 777);
        EXPECT_TRUE(t.Checked("out_p.dll"));
        EXPECT_EQ(t.Stored("out_p.dll"), "2");
        t.PlayerClose();
        t.ExpectSound();
    }
}

// The waveOut question is up; the user turns out_wave.dll off (it was opened in the first
// pass), then answers Yes: the fallback enables it again and it must be open to take audio.
TEST_F(Interleave, WaveOutToggledOffDuringTheFallbackQuestion)
{
    BoxAnswerer boxes;
    boxes.answers = {IDYES};
    Start({{"out_wave.dll", 1}, {"out_o.dll", 1}});
    out["out_wave.dll"]->openResult = 55;
    out["out_wave.dll"]->canWriteResult = 1055;
    boxes.before = [&](size_t n) {
        if (n == 0)
            s.Command(Id("out_wave.dll", 203));
    };
    EXPECT_EQ(s.record->Open(44100, 2, 16, 0, 0), 55);
    StandinState *w = out["out_wave.dll"];
    EXPECT_EQ(w->open, 1);
    EXPECT_EQ(CountOps(w, OP_OPEN), 2);
    EXPECT_EQ(CountOps(w, OP_CLOSE), 1);
    char block[16];
    s.record->Write(block, 16);
    EXPECT_EQ(CountOps(w, OP_WRITE), 1);
    EXPECT_EQ(s.record->CanWrite(), 1055);
    EXPECT_EQ(Stored("out_wave.dll"), "2");
    PlayerClose();
    ExpectSound();
}

// The player quits inside a box or inside another plug-in's call, in the middle of a command
// or of its own Open: whatever was on the stack returns without touching the freed list or
// calling a plug-in, and the player can unload us.
TEST(InterleaveQuit, QuitInsideABoxOrAPluginsCall)
{
    enum Where { BOX, PLUGIN };
    struct Case {
        const char *name;
        Where where;
        const char *plugin;  // PLUGIN: whose call quits
        int op;              // PLUGIN: which call
        std::vector<std::pair<std::string, int>> stored;
        const char *keys;
        bool playing;        // the player's Open has run before the command
        LRESULT playState;
        const char *command; // plug-in and code, or "open" for the player's Open
        UINT code;
    } cases[] = {
        {"notice after enabling", BOX, nullptr, 0, {{"out_p.dll", 2}, {"out_x.dll", 0}},
         "messages=1\n", false, 1, "out_x.dll", 203},
        {"enable-first question", BOX, nullptr, 0, {{"out_p.dll", 2}, {"out_x.dll", 0}},
         "messages=1\n", false, 0, "out_x.dll", 204},
        {"disable-primary question", BOX, nullptr, 0, {{"out_p.dll", 2}, {"out_x.dll", 0}},
         "messages=1\n", false, 0, "out_p.dll", 203},
        {"waveOut question", BOX, nullptr, 0, {{"out_o.dll", 1}, {"out_wave.dll", 0}},
         "messages=0\n", false, 0, "open", 0},
        {"Open inside enabling", PLUGIN, "out_x.dll", OP_OPEN,
         {{"out_p.dll", 2}, {"out_x.dll", 0}}, "messages=0\n", true, 1, "out_x.dll", 203},
        {"Open inside set-primary", PLUGIN, "out_x.dll", OP_OPEN,
         {{"out_p.dll", 2}, {"out_x.dll", 0}}, "messages=0\n", true, 1, "out_x.dll", 204},
        {"Close inside disabling", PLUGIN, "out_x.dll", OP_CLOSE,
         {{"out_p.dll", 2}, {"out_x.dll", 1}}, "messages=0\n", true, 1, "out_x.dll", 203},
        {"Open inside the fallback", PLUGIN, "out_wave.dll", OP_OPEN,
         {{"out_o.dll", 1}, {"out_wave.dll", 0}}, "messages=0\n", false, 0, "open", 0},
        {"Config", PLUGIN, "out_x.dll", OP_CONFIG, {{"out_p.dll", 2}, {"out_x.dll", 0}},
         "messages=0\n", false, 0, "out_x.dll", 205},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Player p;
        BoxAnswerer boxes;
        boxes.answers = {IDYES, IDYES, IDYES};
        p.Start(c.stored, c.keys);
        if (c.playing) {
            ASSERT_GE(p.s.record->Open(44100, 2, 16, 0, 0), 0);
        }
        p.s.host.playState = c.playState;
        StandinAction quit;
        quit.kind = StandinAction::QUIT;
        for (auto &o : p.out)
            quit.watch.push_back(o.second);
        if (c.where == BOX) {
            quit.record = p.s.record;
            boxes.before = [&](size_t n) {
                if (n == 0) {
                    p.s.record->Quit();
                    quit.callsAtQuit = quit.WatchedCalls();
                }
            };
        } else {
            quit.op = c.op;
            quit.Arm(p.out[c.plugin], p.s);
        }
        if (std::string(c.command) == "open")
            EXPECT_EQ(p.s.record->Open(44100, 2, 16, 0, 0), -1);
        else
            p.s.Command(p.Id(c.command, c.code));
        p.s.quit = true;
        ASSERT_GE(quit.callsAtQuit, 0) << "Quit never came";
        EXPECT_EQ(quit.WatchedCalls(), quit.callsAtQuit);  // no plug-in was called after Quit
        EXPECT_EQ(GetMenuItemCount(p.s.host.options), 3);
        // The player goes on: its own calls after Quit reach nobody, and it can unload us.
        char block[16];
        p.s.record->Write(block, 16);
        p.s.record->Close();
        EXPECT_EQ(quit.WatchedCalls(), quit.callsAtQuit);
        FreeLibrary(p.s.library);
        p.s.library = nullptr;
        p.s.record = nullptr;
        PumpFor(20);
    }
}

// After Quit our hooks are gone: a hook the player installed before ours sees every command,
// sent or posted, and none acts. Each switch already has a stored value, so a command that
// acted once for the sent copy and once for the posted one would still change the file.
TEST(InterleaveQuit, PlayersOwnHookSeesEveryCommandAfterQuit)
{
    Player p;
    CreateStandinHost(p.s.host);
    PlayerHooks hooks(p.s.host.window);
    p.Start({{"out_p.dll", 2}, {"out_x.dll", 0}}, "messages=0\nautoplay=0\nmenu=0\n");
    WPARAM toggle = p.Id("out_x.dll", 203), primary = p.Id("out_x.dll", 204);
    std::string before = IniSection(p.s.folder.Ini(), "Orvelle");
    p.s.Quit();
    for (WPARAM id : {WPARAM(719), WPARAM(975), WPARAM(1231), toggle, primary}) {
        SCOPED_TRACE(id);
        hooks.seen.clear();
        p.s.Command(id);
        EXPECT_TRUE(hooks.Saw(WM_COMMAND, id)) << "sent";
        hooks.seen.clear();
        EXPECT_TRUE(p.s.PostCommand(id));
        EXPECT_TRUE(hooks.Saw(WM_COMMAND, id)) << "posted";
        EXPECT_EQ(IniSection(p.s.folder.Ini(), "Orvelle"), before);
    }
    EXPECT_EQ(CountOps(p.out["out_x.dll"], OP_OPEN), 0);
}

// Volume, pan and flush reach every enabled plug-in, the last listed included; volume and pan
// reach them while closed too, flush only while open. The disabled one hears none of them.
TEST_F(Interleave, VolumePanAndFlushReachEveryEnabledPlugin)
{
    Start({{"out_a.dll", 2}, {"out_b.dll", 1}, {"out_c.dll", 1}, {"out_d.dll", 1},
           {"out_off.dll", 0}});
    struct Op {
        int op;
        void (*call)(Out_Module *, int);
        bool whileClosed;
    } ops[] = {
        {OP_SETVOLUME, [](Out_Module *m, int v) { m->SetVolume(v); }, true},
        {OP_SETPAN, [](Out_Module *m, int v) { m->SetPan(v); }, true},
        {OP_FLUSH, [](Out_Module *m, int v) { m->Flush(v); }, false},
    };
    for (bool playing : {false, true}) {
        if (playing) {
            ASSERT_GE(s.record->Open(44100, 2, 16, 0, 0), 0);
        }
        for (const Op &op : ops) {
            SCOPED_TRACE(op.op);
            SCOPED_TRACE(playing);
            std::map<std::string, int> before;
            for (auto &o : out)
                before[o.first] = CountOps(o.second, op.op);
            op.call(s.record, 123);
            for (auto &o : out) {
                bool reached = o.first != "out_off.dll" && (playing || op.whileClosed);
                EXPECT_EQ(CountOps(o.second, op.op) - before[o.first], reached ? 1 : 0)
                    << o.first;
            }
        }
    }
    PlayerClose();
    ExpectSound();
}

// A secondary whose Write blocks holds up nothing on the main thread: the primary's answers,
// the menu's refresh and enabling another plug-in all return at once.
TEST_F(Interleave, MainThreadNeverWaitsForABlockedWrite)
{
    Start({{"out_p.dll", 2}, {"out_slow.dll", 1}, {"out_c.dll", 0}});
    ASSERT_GE(s.record->Open(44100, 2, 16, 0, 0), 0);
    s.host.playState = 1;
    out["out_p.dll"]->outputTime = 1234;
    StandinAction hold;
    hold.kind = StandinAction::HOLD;
    hold.op = OP_WRITE;
    hold.Arm(out["out_slow.dll"], s);
    std::thread playback([&] {
        static char block[8192];
        s.record->Write(block, sizeof block);
    });
    ASSERT_TRUE(hold.WaitReached());
    DWORD start = GetTickCount();
    EXPECT_EQ(s.record->GetOutputTime(), 1234);
    s.record->GetWrittenTime();
    s.record->CanWrite();
    s.record->IsPlaying();
    s.record->Pause(0);
    s.record->SetVolume(200);  // the player's volume slider and pan, on its main thread
    s.record->SetPan(-30);
    s.Command(WPARAM(s.OutputSubmenu()), WM_INITMENUPOPUP, 0);
    s.Command(Id("out_c.dll", 203));
    DWORD took = GetTickCount() - start;
    EXPECT_LT(took, 500u);
    EXPECT_EQ(out["out_c.dll"]->open, 1);
    EXPECT_EQ(CountOps(out["out_p.dll"], OP_SETVOLUME), 1);
    EXPECT_EQ(CountOps(out["out_slow.dll"], OP_SETPAN), 1);
    hold.Release();
    playback.join();
    PlayerClose();
    ExpectSound();
}

// The user makes another enabled plug-in the primary while the player's Open is held inside
// the middle plug-in's Open: Open answers for the primary as it is when the walk ends, with no
// waveOut question.
TEST_F(Interleave, PrimaryChangedWhileThePlayersOpenWalks)
{
    for (int newPrimary : {0, 1}) {  // listed before the held one, or the held one itself
        SCOPED_TRACE(newPrimary);
        Rig t;
        t.Start({{"out_a.dll", 1}, {"out_b.dll", 1}, {"out_c.dll", 1}});
        std::string order[3] = {t.NameAt(0), t.NameAt(1), t.NameAt(2)};
        for (int i = 0; i < 3; ++i) {
            t.out[order[i]]->openResult = 700 + i;
            t.out[order[i]]->canWriteResult = 900 + i;
        }
        t.s.Command(t.Id(order[2], 204));
        StandinAction hold;
        hold.kind = StandinAction::HOLD;
        hold.op = OP_OPEN;
        hold.Arm(t.out[order[1]], t.s);
        std::atomic<int> result{-100};
        std::atomic<size_t> asked{0};
        std::thread playback([&] {
            BoxAnswerer boxes;  // the waveOut question, should it come: No
            result = t.s.record->Open(44100, 2, 16, 0, 0);
            asked = boxes.seen.size();
        });
        ASSERT_TRUE(hold.WaitReached());
        t.s.Command(t.Id(order[newPrimary], 204));
        hold.Release();
        EXPECT_TRUE(PumpUntil([&] { return result != -100; }));
        playback.join();
        EXPECT_EQ(asked, 0u);
        EXPECT_EQ(result, 700 + newPrimary);
        for (auto &o : t.out)
            EXPECT_EQ(o.second->open, 1) << o.first;
        EXPECT_EQ(t.s.record->CanWrite(), 900 + newPrimary);
        t.PlayerClose();
        t.ExpectSound();
    }
}

// A secondary's Write asks the player's window something (SendMessage) while the main thread is
// in a call that waits for that walk: the main thread keeps answering, so neither waits forever.
TEST_F(Interleave, AWriteThatAsksTheMainThreadWhileItWaits)
{
    enum Action { VOLUME, DISABLE, QUIT };
    for (Action action : {VOLUME, DISABLE, QUIT}) {
        SCOPED_TRACE(action);
        Rig t;
        t.Start({{"out_p.dll", 2}, {"out_ask.dll", 1}, {"out_x.dll", 1}});
        ASSERT_GE(t.s.record->Open(44100, 2, 16, 0, 0), 0);
        t.s.host.playState = 1;
        WriteSender asker;
        asker.delay = 300;
        asker.Arm(t.out["out_ask.dll"], t.s.host.window);
        std::atomic<bool> done{false};
        std::thread playback([&] {
            static char block[4096];
            t.s.record->Write(block, sizeof block);
            done = true;
        });
        ASSERT_TRUE(asker.WaitReached());
        switch (action) {
        case VOLUME: t.s.record->SetVolume(100); break;
        case DISABLE: t.s.Command(t.Id("out_x.dll", 203)); break;
        case QUIT: t.s.Quit(); break;
        }
        EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 5000));
        playback.join();
        EXPECT_EQ(asker.timedOut, 0);
        if (action != QUIT)
            t.PlayerClose();
        t.ExpectSound();
    }
}

// Sends the plug-in's own toggle from inside one of its calls and notes whether its Close came
// before that call returned.
struct SelfToggle {
    int op = OP_WRITE;
    HWND window = nullptr;
    WPARAM command = 0;
    volatile LONG fired = 0;
    volatile LONG closedInside = 0;
};

void ToggleSelf(StandinState *self, int op, void *context)
{
    SelfToggle &t = *static_cast<SelfToggle *>(context);
    if (op != t.op || InterlockedIncrement(&t.fired) != 1)
        return;
    LONG closes = self->counts[OP_CLOSE];
    SendMessageA(t.window, WM_COMMAND, t.command, 0);
    if (self->counts[OP_CLOSE] != closes)
        InterlockedIncrement(&t.closedInside);
}

// The player calls SetVolume, Flush or Write from its main thread, and a plug-in lets the
// player's Quit or its own toggle in from inside that call, on the thread that walks the list:
// Quit must not leave the walk on freed memory, and the plug-in is closed only after its call.
TEST(InterleaveQuit, QuitOrToggleInsideAWalkOnTheMainThread)
{
    struct Case {
        const char *name;
        int op;
        bool quit;  // else the plug-in's own toggle disables it
    } cases[] = {
        {"Quit inside SetVolume", OP_SETVOLUME, true},
        {"Quit inside Flush", OP_FLUSH, true},
        {"Quit inside Write", OP_WRITE, true},
        {"disabled inside its own Write", OP_WRITE, false},
        {"disabled inside its own Flush", OP_FLUSH, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.Start({{"out_p.dll", 2}, {"out_a.dll", 1}, {"out_b.dll", 1}, {"out_c.dll", 1}});
        ASSERT_GE(t.s.record->Open(44100, 2, 16, 0, 0), 0);
        t.s.host.playState = 1;
        // The first listed that is not the primary, so that others follow it in the walk.
        std::string actor = t.NameAt(0) == "out_p.dll" ? t.NameAt(1) : t.NameAt(0);
        StandinState *a = t.out[actor];
        StandinAction quit;
        SelfToggle toggle;
        if (c.quit) {
            quit.kind = StandinAction::QUIT;
            quit.op = c.op;
            for (auto &o : t.out)
                quit.watch.push_back(o.second);
            quit.Arm(a, t.s);
        } else {
            toggle.op = c.op;
            toggle.window = t.s.host.window;
            toggle.command = t.Id(actor, 203);
            a->hookContext = &toggle;
            a->hook = ToggleSelf;
        }
        static char block[256];
        switch (c.op) {
        case OP_SETVOLUME: t.s.record->SetVolume(120); break;
        case OP_FLUSH: t.s.record->Flush(0); break;
        case OP_WRITE: t.s.record->Write(block, sizeof block); break;
        }
        if (c.quit) {
            t.s.quit = true;
            EXPECT_EQ(quit.fired, 1);
            EXPECT_EQ(quit.WatchedCalls(), quit.callsAtQuit);  // nobody called after Quit
        } else {
            a->hook = nullptr;
            EXPECT_EQ(toggle.fired, 1);
            EXPECT_EQ(toggle.closedInside, 0);
            EXPECT_EQ(a->open, 0);  // once its call returned, it left the stream
            EXPECT_EQ(CountOps(a, OP_CLOSE), 1);
            t.PlayerClose();
            t.ExpectSound();
        }
    }
}

// Start-up registers one hotkey per plug-in, each a message to the player's window; the player
// may open a stream or quit inside one of them.
WNDPROC hostProc;
std::function<void()> onFirstHotkey;
LONG hotkeysSeen;

LRESULT CALLBACK SpyOnHotkeys(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    LRESULT r = CallWindowProcA(hostProc, w, m, wp, lp);
    if (m == WM_WA_IPC && wp && lp == CurrentHost().hotkeyMessage && ++hotkeysSeen == 1 &&
        onFirstHotkey)
        onFirstHotkey();
    return r;
}

// Every plug-in enabled, the first the folder lists stored as primary; act runs inside the
// first hotkey registration. Returns the names in the order start-up found them.
std::vector<std::string> StartActingInDiscovery(Rig &t, const std::vector<std::string> &names,
                                                const std::string &keys, std::function<void()> act)
{
    std::vector<std::pair<std::string, int>> outputs;
    for (auto &n : names)
        outputs.push_back({n, 1});
    t.Start(outputs, keys, false);
    std::vector<std::string> order;
    WIN32_FIND_DATAA f;
    HANDLE h = FindFirstFileA((t.s.folder.path + "out*.dll").c_str(), &f);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if (t.out.count(f.cFileName))
                order.push_back(f.cFileName);
        } while (FindNextFileA(h, &f));
        FindClose(h);
    }
    std::string ini = "[Orvelle]\n" + keys;
    for (size_t i = 0; i < order.size(); ++i)
        ini += order[i] + (i == 0 ? "=2\n" : "=1\n");
    t.s.folder.WriteIni(ini);
    hotkeysSeen = 0;
    onFirstHotkey = act;
    hostProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(
        t.s.host.window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SpyOnHotkeys)));
    EXPECT_TRUE(t.s.RunStartUp());
    PumpFor(50);
    onFirstHotkey = nullptr;
    return order;
}

// The player's Open while start-up is still listing: the plug-ins listed after it join.
TEST(InterleaveStartUp, PlayersOpenWhileStartUpListsThePlugins)
{
    Rig t;
    int result = -100;
    std::vector<std::string> order = StartActingInDiscovery(
        t, {"out_a.dll", "out_b.dll", "out_c.dll"}, "messages=0\n",
        [&] { result = t.s.record->Open(44100, 2, 16, 0, 0); });
    ASSERT_EQ(order.size(), 3u);
    EXPECT_GE(result, 0);
    char block[64];
    t.s.record->Write(block, sizeof block);
    for (auto &n : order) {
        EXPECT_EQ(t.out[n]->open, 1) << n;
        EXPECT_EQ(CountOps(t.out[n], OP_WRITE), 1) << n;
    }
    t.PlayerClose();
    t.ExpectSound();
}

// Quit inside the first hotkey registration ends start-up: no Play command after it.
TEST(InterleaveStartUp, QuitWhileStartUpListsThePlugins)
{
    Rig t;
    StartActingInDiscovery(t, {"out_a.dll", "out_b.dll"}, "messages=0\nautoplay=1\n",
                           [&] { t.s.Quit(); });
    EXPECT_EQ(hotkeysSeen, 1);
    EXPECT_EQ(t.s.host.playCommands, 0);
}

// A plug-in leaves the stream (its toggle, or the player's Open again without Close) while the
// playback thread's Write is held inside a plug-in. Nobody waits for that Write: one in no call
// is closed at once and the walk passes it by; X itself, held, is closed (and opened for the
// new stream) by the playback thread as soon as its Write returns.
TEST_F(Interleave, LeavingTheStreamNeverWaitsForTheWalkInProgress)
{
    struct Case {
        bool holdItself;  // held in X's own Write, else in the first listed plug-in's
        bool reopen;      // the player's Open again without Close, else X's toggle
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.holdItself);
        SCOPED_TRACE(c.reopen);
        Rig t;
        t.Start({{"out_p.dll", 2}, {"out_a.dll", 1}, {"out_b.dll", 1}});
        ASSERT_GE(t.s.record->Open(44100, 2, 16, 0, 0), 0);
        t.s.host.playState = 1;
        // X: the non-primary listed last.
        std::string x = t.IndexOf("out_a.dll") > t.IndexOf("out_b.dll") ? "out_a.dll" : "out_b.dll";
        StandinAction hold;
        hold.kind = StandinAction::HOLD;
        hold.op = OP_WRITE;
        hold.Arm(t.out[c.holdItself ? x : t.NameAt(0)], t.s);
        std::thread playback([&] {
            static char block[8192];
            t.s.record->Write(block, sizeof block);
        });
        ASSERT_TRUE(hold.WaitReached());
        hold.ReleaseAfter(400);
        StandinState *st = t.out[x];
        DWORD start = GetTickCount();
        if (c.reopen)
            EXPECT_GE(t.s.record->Open(22050, 1, 16, 0, 0), 0);
        else
            t.s.Command(t.Id(x, 203));
        EXPECT_LT(GetTickCount() - start, 250u) << "it waited for the held Write";
        // One in no call is done with at once.
        if (!c.holdItself) {
            EXPECT_EQ(st->log[st->logged - 1].op, c.reopen ? OP_OPEN : OP_CLOSE);
        }
        playback.join();
        // A walk that had not reached X yet passes it by; the block, from before the change,
        // never reaches a plug-in opened for the new stream.
        EXPECT_EQ(CountOps(st, OP_WRITE), c.holdItself ? 1 : 0);
        EXPECT_EQ(st->log[st->logged - 1].op, c.reopen ? OP_OPEN : OP_CLOSE);
        if (c.reopen) {
            EXPECT_EQ(st->log[st->logged - 1].args[0], 22050);
        }
        EXPECT_EQ(st->open, c.reopen ? 1 : 0);
        t.PlayerClose();
        t.ExpectSound();
    }
}

// A plug-in enabled while the player writes receives no audio before its Open has returned.
TEST_F(Interleave, EnabledPluginGetsNoAudioBeforeItsOpenReturns)
{
    Start({{"out_p.dll", 2}, {"out_x.dll", 0}});
    ASSERT_GE(s.record->Open(44100, 2, 16, 0, 0), 0);
    StandinAction slow;
    slow.kind = StandinAction::SLEEP;
    slow.op = OP_OPEN;
    slow.ms = 200;
    slow.Arm(out["out_x.dll"], s);
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::thread playback([&] {
        static char block[512];
        while (!stop) {
            s.record->Write(block, sizeof block);
            writes++;
            Sleep(1);
        }
    });
    long before = writes;
    s.Command(Id("out_x.dll", 203));
    EXPECT_GT(writes - before, 20);  // the player kept writing while X opened
    PumpUntil([&] { return CountOps(out["out_x.dll"], OP_WRITE) > 0; }, 1000);
    stop = true;
    playback.join();
    EXPECT_GT(CountOps(out["out_x.dll"], OP_WRITE), 0);
    PlayerClose();
    ExpectSound();
}

// Quit while the playback thread's Write is held inside the first plug-in: Quit returns at once,
// closing the plug-ins in no call; the walk, once its plug-in returns, calls nobody else.
TEST(InterleaveQuit, QuitDoesNotWaitForTheWalkInProgress)
{
    Player p;
    p.Start({{"out_p.dll", 2}, {"out_a.dll", 1}, {"out_b.dll", 1}});
    ASSERT_GE(p.s.record->Open(44100, 2, 16, 0, 0), 0);
    StandinAction hold;
    hold.kind = StandinAction::HOLD;
    hold.op = OP_WRITE;
    std::string held = p.NameAt(0);
    hold.Arm(p.out[held], p.s);
    std::thread playback([&] {
        static char block[8192];
        p.s.record->Write(block, sizeof block);
    });
    ASSERT_TRUE(hold.WaitReached());
    hold.ReleaseAfter(400);
    DWORD start = GetTickCount();
    p.s.Quit();
    EXPECT_LT(GetTickCount() - start, 250u) << "Quit waited for the held Write";
    LONG callsAtQuit = p.AllCalls();
    playback.join();
    EXPECT_EQ(p.AllCalls(), callsAtQuit) << "a plug-in was called after Quit";
    for (auto &o : p.out) {
        SCOPED_TRACE(o.first);
        EXPECT_EQ(CountOps(o.second, OP_WRITE), o.first == held ? 1 : 0);
        EXPECT_EQ(o.second->open, o.first == held ? 1 : 0) << "an idle plug-in left open";
        EXPECT_EQ(o.second->violations, 0);
    }
}

// A plug-in disabled while the walk is inside its Write is closed by the walk once the Write
// returns, before the walk goes on. Quit comes while that Close takes its time: the next
// plug-in, in no call, must not look busy meanwhile, or it would be left open; and nothing is
// written to it after Quit.
TEST(InterleaveQuit, QuitWhileTheWalkClosesAPluginDisabledInsideItsWrite)
{
    Player p;
    p.Start({{"out_p.dll", 2}, {"out_a.dll", 1}, {"out_b.dll", 1}});
    ASSERT_GE(p.s.record->Open(44100, 2, 16, 0, 0), 0);
    p.s.host.playState = 1;
    const int at = p.NameAt(0) == "out_p.dll" ? 1 : 0;  // a secondary with one listed after it
    std::string closing = p.NameAt(at), after = p.NameAt(at + 1);
    struct Holds {
        HANDLE inWrite, releaseWrite, inClose, releaseClose;
    } h = {CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr),
           CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    p.out[closing]->hookContext = &h;
    p.out[closing]->hook = [](StandinState *, int op, void *context) {
        Holds &h = *static_cast<Holds *>(context);
        if (op == OP_WRITE && WaitForSingleObject(h.inWrite, 0) == WAIT_TIMEOUT) {
            SetEvent(h.inWrite);
            WaitForSingleObject(h.releaseWrite, 5000);
        } else if (op == OP_CLOSE) {
            SetEvent(h.inClose);
            WaitForSingleObject(h.releaseClose, 5000);
        }
    };
    LONG writesAfter = CountOps(p.out[after], OP_WRITE);
    std::thread playback([&] {
        static char block[8192];
        p.s.record->Write(block, sizeof block);
    });
    ASSERT_EQ(WaitForSingleObject(h.inWrite, 5000), WAIT_OBJECT_0);
    p.s.Command(p.Id(closing, 203));  // disabled: its Close is handed to the walk
    EXPECT_EQ(p.out[closing]->open, 1);
    SetEvent(h.releaseWrite);
    ASSERT_EQ(WaitForSingleObject(h.inClose, 5000), WAIT_OBJECT_0);
    p.s.Quit();
    SetEvent(h.releaseClose);
    playback.join();
    EXPECT_EQ(p.out[after]->open, 0) << "an idle plug-in left open at Quit";
    EXPECT_EQ(CountOps(p.out[after], OP_WRITE), writesAfter) << "written after Quit";
    EXPECT_EQ(p.out[closing]->open, 0);
    for (auto &o : p.out)
        EXPECT_EQ(o.second->violations, 0) << o.first;
    for (HANDLE e : {h.inWrite, h.releaseWrite, h.inClose, h.releaseClose})
        CloseHandle(e);
}

}  // namespace
