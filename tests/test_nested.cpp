// Messages other threads send to the player's window while its main thread waits for the audio
// walk: the player's Open or Quit arriving there, and a Write that asks the main thread
// something while it flushes; and a primary chosen inside its own Open while the player's Open
// walks on another thread.
#include <atomic>
#include <functional>
#include <thread>
#include "support/harness.h"

namespace {

using Rig = Player;
struct Nested : ::testing::Test, Rig {};

// The player's window, watched: a message another thread sends makes the player act (its Open,
// Close or Quit, as it would on a message it handles itself), and the first hotkey
// registration at start-up can run an action.
const UINT WM_PLAYER_ACTS = WM_APP + 17;
WNDPROC hostProc;
std::function<void()> onPlayerActs;
std::function<void()> onFirstHotkey;
LONG hotkeysSeen;

LRESULT CALLBACK WatchedHost(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_PLAYER_ACTS) {
        if (onPlayerActs)
            onPlayerActs();
        return 0;
    }
    LRESULT r = CallWindowProcA(hostProc, w, m, wp, lp);
    if (m == WM_WA_IPC && wp && lp == CurrentHost().hotkeyMessage && ++hotkeysSeen == 1 &&
        onFirstHotkey)
        onFirstHotkey();
    return r;
}

void Watch(Session &s)
{
    hotkeysSeen = 0;
    hostProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(
        s.host.window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WatchedHost)));
}

struct Unwatch {
    ~Unwatch()
    {
        onPlayerActs = nullptr;
        onFirstHotkey = nullptr;
    }
};

// Runs an action inside the first call of one kind a stand-in receives, on that call's thread.
struct Inside {
    int op;
    std::function<void()> act;
    volatile LONG fired = 0;
};

void RunInside(StandinState *, int op, void *context)
{
    Inside &i = *static_cast<Inside *>(context);
    if (op == i.op && InterlockedIncrement(&i.fired) == 1)
        i.act();
}

void Arm(StandinState *st, Inside &inside)
{
    st->hookContext = &inside;
    st->hook = RunInside;
}

// Quit comes (through a message another thread sends) while start-up waits for the audio walk
// to append the second plug-in: nothing may be appended to the emptied list, and no plug-in may
// be called after Quit.
TEST(NestedStartUp, QuitWhileAnAppendWaitsForTheWalk)
{
    Rig t;
    Unwatch unwatch;
    t.Start({{"out_a.dll", 1}, {"out_b.dll", 1}}, "messages=0\n", false);
    std::vector<std::string> order;
    WIN32_FIND_DATAA f;
    HANDLE h = FindFirstFileA((t.s.folder.path + "out*.dll").c_str(), &f);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do {
        if (t.out.count(f.cFileName))
            order.push_back(f.cFileName);
    } while (FindNextFileA(h, &f));
    FindClose(h);
    ASSERT_EQ(order.size(), 2u);
    t.s.folder.WriteIni("[Orvelle]\nmessages=0\n" + order[0] + "=2\n" + order[1] + "=1\n");

    StandinAction hold;
    hold.kind = StandinAction::HOLD;
    hold.op = OP_WRITE;
    hold.Arm(t.out[order[0]], t.s);
    LONG callsAtQuit = -1;
    onPlayerActs = [&] {
        t.s.Quit();
        callsAtQuit = t.AllCalls();
    };
    std::thread playback, sender;
    int opened = -100;
    // Inside the first registration: the player opens a stream and its playback thread writes,
    // held inside the first plug-in's Write, so the next append has to wait for that walk.
    onFirstHotkey = [&] {
        opened = t.s.record->Open(44100, 2, 16, 0, 0);
        playback = std::thread([&] {
            static char block[64];
            t.s.record->Write(block, sizeof block);
        });
        WaitForSingleObject(hold.reached, 5000);  // without answering anything yet
        sender = std::thread([&] { SendMessageA(t.s.host.window, WM_PLAYER_ACTS, 0, 0); });
        hold.ReleaseAfter(1000);
    };
    Watch(t.s);
    EXPECT_TRUE(t.s.RunStartUp());
    PumpFor(50);
    if (playback.joinable())
        playback.join();
    if (sender.joinable())
        sender.join();
    EXPECT_EQ(opened, 0);
    ASSERT_GE(callsAtQuit, 0) << "Quit never came";
    ASSERT_EQ(t.s.host.hotkeys.size(), 1u) << "Quit came after start-up, not inside the append";
    // The player goes on for a moment after Quit: its calls reach nobody.
    t.s.record->SetVolume(50);
    t.s.record->IsPlaying();
    t.s.record->Close();
    EXPECT_EQ(t.AllCalls(), callsAtQuit) << "a plug-in was called after Quit";
    for (auto &n : order) {
        EXPECT_EQ(CountOps(t.out[n], OP_SETVOLUME), 0) << n;
        EXPECT_EQ(CountOps(t.out[n], OP_ISPLAYING), 0) << n;
    }
}

// The player's Close on the main thread waits for the playback thread's walk to close the
// primary; meanwhile the main thread answers a message another thread sends, and the player
// handles it with its Open. That Open must open the enabled primary and answer for it.
TEST_F(Nested, PlayersOpenArrivesWhileItsCloseWaitsForTheWalk)
{
    Unwatch unwatch;
    BoxAnswerer boxes;  // the waveOut question, should it come: No
    Start({{"out_a.dll", 1}, {"out_b.dll", 1}});
    std::string first = NameAt(0), second = NameAt(1);
    s.Command(Id(first, 204));  // the primary is the first the Close walks
    out[first]->openResult = 321;
    ASSERT_EQ(s.record->Open(44100, 2, 16, 0, 0), 321);
    StandinAction hold;
    hold.kind = StandinAction::HOLD;
    hold.op = OP_WRITE;
    hold.Arm(out[second], s);
    Watch(s);
    std::atomic<int> nested{-100};
    bool insideClose = false, cameInsideClose = false;
    onPlayerActs = [&] {
        cameInsideClose = insideClose;
        nested = s.record->Open(48000, 2, 16, 0, 0);
    };
    std::thread playback([&] {
        static char block[64];
        s.record->Write(block, sizeof block);
    });
    ASSERT_TRUE(hold.WaitReached());
    std::thread sender([&] { SendMessageA(s.host.window, WM_PLAYER_ACTS, 0, 0); });
    hold.ReleaseAfter(1000);
    insideClose = true;
    PlayerClose();
    insideClose = false;
    playback.join();
    PumpUntil([&] { return nested != -100; });
    sender.join();
    ASSERT_TRUE(cameInsideClose);
    EXPECT_EQ(nested, 321);
    EXPECT_EQ(boxes.seen.size(), 0u) << (boxes.seen.empty() ? "" : boxes.seen[0].text);
    PlayerClose();
    ExpectSound();
}

// The user makes X the primary from inside X's own Open (X being enabled while the player's Open
// walks on its playback thread, past X already). When that walk ends, X is the primary and is
// being opened for this stream: the player's Open answers for X, as it would for a primary it
// found busy during the walk, rather than asking the waveOut question.
TEST_F(Nested, PrimaryChosenInsideItsOwnOpenWhileThePlayersOpenWalks)
{
    Start({{"out_a.dll", 1}, {"out_b.dll", 1}, {"out_c.dll", 1}});
    std::string x = NameAt(0), held = NameAt(1), p = NameAt(2);
    s.Command(Id(p, 204));
    s.Command(Id(x, 203));  // X off; nothing plays yet
    out[x]->openResult = 555;
    out[p]->openResult = 321;
    StandinAction hold;
    hold.kind = StandinAction::HOLD;
    hold.op = OP_OPEN;
    hold.Arm(out[held], s);
    std::atomic<int> result{-100};
    std::atomic<int> asked{-1};
    std::thread playback([&] {
        BoxAnswerer boxes;  // the waveOut question, should it come: No
        result = s.record->Open(44100, 2, 16, 0, 0);
        asked = int(boxes.seen.size());
    });
    ASSERT_TRUE(hold.WaitReached());  // the walk is past X
    Inside inside{OP_OPEN, [&] {
                      s.Command(Id(x, 204));
                      hold.Release();
                      PumpUntil([&] { return result != -100; }, 1500);
                  }};
    Arm(out[x], inside);
    s.Command(Id(x, 203));  // X on: its Open runs here, on the main thread
    out[x]->hook = nullptr;
    EXPECT_TRUE(PumpUntil([&] { return result != -100; }));
    playback.join();
    ASSERT_EQ(inside.fired, 1);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(result, 555);
    EXPECT_EQ(out[x]->open, 1);
    PlayerClose();
    ExpectSound();
}

// A plug-in's Write on the playback thread sends the player's window a message while its walk
// holds the list; the main thread either handles it with something that waits for that walk,
// or is already in such a call. Either way the message must be answered: a plug-in using a
// plain SendMessage would wait forever.
// A plug-in's Write on the playback thread sends the player's window a message that the main
// thread handles with something that waits for that walk: the toggle that disables another
// plug-in, or the player's Quit. The walk waits for the answer and the handler for the walk,
// unless the main thread answers the message before it waits.
TEST(NestedWait, AWriteSendsWhatWaitsForItsWalk)
{
    for (bool quit : {false, true}) {
        SCOPED_TRACE(quit);
        Rig t;
        Unwatch unwatch;
        t.Start({{"out_p.dll", 2}, {"out_ask.dll", 1}, {"out_x.dll", 1}});
        ASSERT_GE(t.s.record->Open(44100, 2, 16, 0, 0), 0);
        t.s.host.playState = 1;
        Watch(t.s);
        onPlayerActs = [&] { t.s.Quit(); };
        WriteSender sender;
        sender.message = quit ? WM_PLAYER_ACTS : WM_COMMAND;
        sender.wParam = quit ? 0 : t.Id("out_x.dll", 203);
        sender.Arm(t.out["out_ask.dll"], t.s.host.window);
        std::atomic<bool> done{false};
        std::thread playback([&] {
            static char block[64];
            t.s.record->Write(block, sizeof block);
            done = true;
        });
        EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 8000));
        playback.join();
        EXPECT_EQ(sender.timedOut, 0) << "the main thread left the message unanswered";
        if (quit) {
            EXPECT_EQ(GetMenuItemCount(t.s.host.options), 3);  // Quit went through
            continue;
        }
        EXPECT_EQ(t.out["out_x.dll"]->open, 0);
        EXPECT_EQ(CountOps(t.out["out_x.dll"], OP_CLOSE), 1);
        EXPECT_EQ(IniValue(t.s.folder.Ini(), "Orvelle", "out_x.dll"), "0");
        t.PlayerClose();
        t.ExpectSound();
    }
}

// The player seeks (Flush) on its main thread while a Write on its playback thread asks the
// player's window something: the main thread answers while it waits for that walk.
TEST(NestedWait, FlushWhileAWriteAsksTheMainThread)
{
    Rig t;
    t.Start({{"out_p.dll", 2}, {"out_ask.dll", 1}, {"out_x.dll", 1}});
    ASSERT_GE(t.s.record->Open(44100, 2, 16, 0, 0), 0);
    t.s.host.playState = 1;
    WriteSender sender;
    sender.delay = 300;
    sender.Arm(t.out["out_ask.dll"], t.s.host.window);
    std::atomic<bool> done{false};
    std::thread playback([&] {
        static char block[64];
        t.s.record->Write(block, sizeof block);
        done = true;
    });
    ASSERT_TRUE(sender.WaitReached());
    t.s.record->Flush(0);
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 8000));
    playback.join();
    EXPECT_EQ(sender.timedOut, 0) << "the main thread left the message unanswered";
    EXPECT_EQ(CountOps(t.out["out_x.dll"], OP_FLUSH), 1);
    t.PlayerClose();
    t.ExpectSound();
}

// The player quits while its playback thread is inside one of our calls, held inside a
// plug-in: Quit returns only once that call has left the plug-ins, so that the player can
// unload them and us right after.
TEST(NestedQuit, QuitWaitsForACallInProgressOnAnotherThread)
{
    struct Case {
        const char *name;
        int op;
        bool primary;  // held in the primary, else in the first listed
    } cases[] = {
        {"Write", OP_WRITE, false},
        {"SetVolume", OP_SETVOLUME, false},
        {"CanWrite", OP_CANWRITE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.Start({{"out_p.dll", 2}, {"out_a.dll", 1}, {"out_b.dll", 1}});
        ASSERT_GE(t.s.record->Open(44100, 2, 16, 0, 0), 0);
        StandinAction hold;
        hold.kind = StandinAction::HOLD;
        hold.op = c.op;
        hold.Arm(t.out[c.primary ? "out_p.dll" : t.NameAt(0)], t.s);
        std::atomic<bool> returned{false};
        std::thread playback([&] {
            static char block[64];
            switch (c.op) {
            case OP_WRITE: t.s.record->Write(block, sizeof block); break;
            case OP_SETVOLUME: t.s.record->SetVolume(90); break;
            case OP_CANWRITE: t.s.record->CanWrite(); break;
            }
            returned = true;
        });
        ASSERT_TRUE(hold.WaitReached());
        hold.ReleaseAfter(500);
        t.s.Quit();
        bool stillInside = !returned;
        playback.join();
        EXPECT_FALSE(stillInside) << "Quit returned while the call was still inside a plug-in";
    }
}

}  // namespace
