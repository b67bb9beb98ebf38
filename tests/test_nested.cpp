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
LRESULT playerActsAnswer;  // what the player answers the thread that sent WM_PLAYER_ACTS
LONG hotkeysSeen;

LRESULT CALLBACK WatchedHost(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_PLAYER_ACTS) {
        if (onPlayerActs)
            onPlayerActs();
        return playerActsAnswer;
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
        playerActsAnswer = 0;
    }
};

using Inside = InsideCall;
void Arm(StandinState *st, Inside &inside) { ArmInside(st, inside); }

// A stream starts inside start-up's first hotkey registration and its Write is held inside the
// first plug-in: start-up appends the second without waiting for that walk. Quit then comes
// (through a message another thread sends) while the Write is still held: no plug-in may be
// called after Quit, and the walk, once its plug-in returns, reads only what Quit retired.
TEST(NestedStartUp, AnAppendDoesNotWaitForTheWalk)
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
    // held inside the first plug-in's Write while start-up appends the next.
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
    ASSERT_EQ(t.s.host.hotkeys.size(), 2u) << "start-up waited for the held Write";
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

// The player's Close on the main thread while the playback thread's Write is held inside the
// second plug-in, then its Open for the next track, still inside that Write: the primary, in no
// call, is closed at once and opened again for the new stream, and the Open answers for it
// without a waveOut question. The held one is closed and opened again once its Write returns.
TEST_F(Nested, PlayersCloseAndOpenWhileAWriteIsHeld)
{
    BoxAnswerer boxes;  // the waveOut question, should it come: No
    Start({{"out_a.dll", 1}, {"out_b.dll", 1}});
    std::string first = NameAt(0), second = NameAt(1);
    s.Command(Id(first, 204));
    out[first]->openResult = 321;
    ASSERT_EQ(s.record->Open(44100, 2, 16, 0, 0), 321);
    StandinAction hold;
    hold.kind = StandinAction::HOLD;
    hold.op = OP_WRITE;
    hold.Arm(out[second], s);
    std::thread playback([&] {
        static char block[64];
        s.record->Write(block, sizeof block);
    });
    ASSERT_TRUE(hold.WaitReached());
    hold.ReleaseAfter(1000);
    DWORD start = GetTickCount();
    PlayerClose();
    EXPECT_EQ(out[first]->open, 0) << "the primary, in no call, was not closed at once";
    EXPECT_EQ(out[second]->open, 1);
    EXPECT_EQ(s.record->Open(48000, 2, 16, 0, 0), 321);
    EXPECT_LT(GetTickCount() - start, 500u) << "the main thread waited for the held Write";
    EXPECT_EQ(boxes.seen.size(), 0u) << (boxes.seen.empty() ? "" : boxes.seen[0].text);
    playback.join();
    for (const std::string &n : {first, second}) {
        SCOPED_TRACE(n);
        StandinState *st = out[n];
        EXPECT_EQ(st->open, 1);
        const StandinCall *last = LastOpenOrClose(st);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->op, OP_OPEN);
        EXPECT_EQ(last->args[0], 48000);
    }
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
        EXPECT_TRUE(WriteWhilePumping(t.s));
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
// plug-in. Quit does not wait for it: that thread may be waiting for this one. The call, once
// its plug-in returns, touches nothing freed and calls no plug-in; the player finishes its own
// threads before it unloads us.
TEST(NestedQuit, QuitDoesNotWaitForACallInProgressOnAnotherThread)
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
        LONG callsAtQuit = t.AllCalls();
        playback.join();
        EXPECT_TRUE(stillInside) << "Quit waited for the call on the other thread";
        EXPECT_EQ(t.AllCalls(), callsAtQuit) << "a plug-in was called after Quit";
    }
}

// Another thread sends the player's window a message of the player's own, and the player, while
// handling it, lets one of our commands in: posted (its handler pumps) or sent from the main
// thread itself. That command was sent by nobody waiting for it, so it must not answer anything:
// the other thread gets the player's own answer, once the player has finished.
TEST(NestedWait, OurCommandDoesNotAnswerAMessageThePlayerIsHandling)
{
    for (bool posted : {true, false}) {
        SCOPED_TRACE(posted ? "posted" : "sent from the main thread");
        Rig t;
        Unwatch unwatch;
        t.Start({{"out_p.dll", 2}, {"out_a.dll", 1}});
        Watch(t.s);
        const WPARAM messagesFlag = (2 << 8) | 207;
        std::atomic<bool> handled{false};
        playerActsAnswer = 42;
        onPlayerActs = [&] {
            if (posted)
                t.s.PostCommand(messagesFlag);
            else
                t.s.Command(messagesFlag);
            PumpFor(100);
            handled = true;
        };
        std::atomic<bool> answeredEarly{false}, returned{false};
        DWORD_PTR answer = 0;
        std::thread sender([&] {
            SendMessageTimeoutA(t.s.host.window, WM_PLAYER_ACTS, 0, 0, SMTO_NORMAL, 3000, &answer);
            answeredEarly = !handled;
            returned = true;
        });
        EXPECT_TRUE(PumpUntil([&] { return returned.load(); }, 5000));
        sender.join();
        EXPECT_EQ(IniValue(t.s.folder.Ini(), "Orvelle", "messages"), "1");
        EXPECT_FALSE(answeredEarly) << "the sender was answered before the player was done";
        EXPECT_EQ(answer, 42u) << "the sender got our command's answer, not the player's";
    }
}

// The playback thread's Write is held inside the primary while the main thread runs the player's
// Close, its Open for the next track and a seek in one of the two tracks. The primary is closed,
// opened and flushed by the playback thread once its Write returns: a seek in the new track
// reaches it after its new Open (its clock starts at the position sought to), and one in the
// old track does not follow it into the new one.
TEST(NestedSeek, ASeekHandedOverWithACloseAndOpenKeepsItsTrack)
{
    struct Case {
        const char *name;
        bool inNewTrack;
    } cases[] = {{"seek in the old track", false}, {"seek in the new track", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        BoxAnswerer boxes;  // the waveOut question, should it come: No
        std::string primary = t.StartTwoWithPrimary(0);
        t.out[primary]->openResult = 321;
        ASSERT_EQ(t.s.record->Open(44100, 2, 16, 0, 0), 321);
        StandinAction hold;
        hold.kind = StandinAction::HOLD;
        hold.op = OP_WRITE;
        hold.Arm(t.out[primary], t.s);
        std::thread playback([&] {
            static char block[64];
            t.s.record->Write(block, sizeof block);
        });
        ASSERT_TRUE(hold.WaitReached());
        if (!c.inNewTrack)
            t.s.record->Flush(5000);
        t.PlayerClose();
        EXPECT_EQ(t.s.record->Open(48000, 2, 16, 0, 0), 321);
        if (c.inNewTrack)
            t.s.record->Flush(5000);
        hold.Release();
        playback.join();
        StandinState *st = t.out[primary];
        const StandinCall *lastOpen = LastCall(st, OP_OPEN);
        ASSERT_TRUE(lastOpen);
        EXPECT_EQ(lastOpen->args[0], 48000);
        int flushesAfter = 0, flushTime = -1;
        for (LONG k = LONG(lastOpen - st->log) + 1; k < st->logged; ++k)
            if (st->log[k].op == OP_FLUSH)
                ++flushesAfter, flushTime = st->log[k].args[0];
        if (c.inNewTrack) {
            EXPECT_EQ(flushesAfter, 1) << "the seek in the new track never reached the primary";
            EXPECT_EQ(flushTime, 5000);
        } else {
            EXPECT_EQ(flushesAfter, 0) << "the old track's seek followed it into the new one";
        }
        EXPECT_EQ(boxes.seen.size(), 0u);
        t.PlayerClose();
        t.ExpectSound();
    }
}

// The main thread seeks, and inside the primary's Flush the playback thread runs the player's
// Close and its Open for the next track, whose primary answers differently now. That Open waits
// for the primary, busy on the main thread: the main thread, still inside the Flush, seeks again,
// and the primary's second Flush takes its time. The Open answers with what the primary says for
// the new track, not with its answer for the old one.
TEST(NestedOpen, ThePlaybackThreadsOpenGetsThePrimarysAnswerForTheNewTrack)
{
    Rig t;
    BoxAnswerer boxes;  // the waveOut question, should it come: No
    StandinState *p = t.out[t.StartTwoWithPrimary(0)];
    p->openResult = 321;
    ASSERT_EQ(t.s.record->Open(44100, 2, 16, 0, 0), 321);
    std::atomic<int> opened{-100};
    std::thread playback;
    StandinAction slowFlush;
    slowFlush.kind = StandinAction::SLEEP;
    slowFlush.op = OP_FLUSH;
    slowFlush.ms = 400;
    Inside seek{OP_FLUSH, [&] {
                    playback = std::thread([&] {
                        t.PlayerClose();
                        opened = t.s.record->Open(48000, 2, 16, 0, 0);
                    });
                    Sleep(300);  // the playback thread waits for the primary
                    p->openResult = 777;
                    slowFlush.Arm(p, t.s);
                    t.s.record->Flush(2000);
                }};
    Arm(p, seek);
    t.s.record->Flush(1000);
    playback.join();
    EXPECT_EQ(opened, 777) << "the Open answered with the primary's answer for the old track";
    EXPECT_EQ(p->open, 1);
    const StandinCall *lastOpen = LastCall(p, OP_OPEN);
    ASSERT_TRUE(lastOpen);
    EXPECT_EQ(lastOpen->args[0], 48000);
    EXPECT_EQ(boxes.seen.size(), 0u);
    t.PlayerClose();
    t.ExpectSound();
}

// The main thread seeks, and while the first plug-in's Flush takes its time the playback thread
// ends the track, opens the next and writes its first block. The seek belongs to the old track:
// the primary, listed second and open for the new one by then, is not flushed by it, and keeps
// that block.
TEST(NestedSeek, ASeekDoesNotFollowIntoTheNextTrack)
{
    Rig t;
    BoxAnswerer boxes;  // the waveOut question, should it come: No
    std::string primary = t.StartTwoWithPrimary(1), first = t.NameAt(0);
    ASSERT_GE(t.s.record->Open(44100, 2, 16, 0, 0), 0);
    std::atomic<bool> written{false};
    std::thread playback;
    Inside slowFlush{OP_FLUSH, [&] {
                         playback = std::thread([&] {
                             t.PlayerClose();
                             t.s.record->Open(48000, 2, 16, 0, 0);
                             static char block[64];
                             t.s.record->Write(block, sizeof block);
                             written = true;
                         });
                         for (DWORD start = GetTickCount(); !written; Sleep(5))
                             if (GetTickCount() - start > 3000)
                                 break;
                     }};
    Arm(t.out[first], slowFlush);
    t.s.record->Flush(5000);
    playback.join();
    ASSERT_TRUE(written);
    StandinState *st = t.out[primary];
    const StandinCall *lastOpen = LastCall(st, OP_OPEN);
    ASSERT_TRUE(lastOpen);
    EXPECT_EQ(lastOpen->args[0], 48000);
    for (LONG k = LONG(lastOpen - st->log) + 1; k < st->logged; ++k)
        EXPECT_NE(st->log[k].op, OP_FLUSH) << "the new track's first block was flushed away";
    t.PlayerClose();
    t.ExpectSound();
}

}  // namespace
