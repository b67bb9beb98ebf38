// Waits that could close a circle: the player's main thread, inside a seek, a box or a dialog,
// while its playback thread is in one of our calls, and Quit arriving there. The player's own
// Quit waits for its playback thread; so the playback thread must never be left waiting for
// the main thread, nor the main thread for it. Each case stands in for that wait with a bounded
// one and fails, instead of hanging, when the circle closes.
#include <atomic>
#include <string.h>
#include <thread>
#include "support/harness.h"

namespace {

// What the player does after our Quit: waits for its playback thread, without pumping.
bool PlayerWaitsFor(const std::atomic<bool> &done, DWORD ms = 3000)
{
    for (DWORD start = GetTickCount(); !done; Sleep(5))
        if (GetTickCount() - start > ms)
            return false;
    return true;
}

// The player seeks from its main thread and quits inside the last plug-in's Flush, while its
// playback thread is inside our CanWrite (the delayed primary's silence still waiting) or
// inside the player's Close.
TEST(Circles, QuitInsideASeekWhileThePlaybackThreadIsInACall)
{
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "Close" : "CanWrite");
        Player t;
        t.Start({{"out_p.dll", 2}, {"out_a.dll", 1}}, "messages=0\nout_p.dll.delay=200\n");
        t.out["out_p.dll"]->canWriteResult = 1 << 20;
        ASSERT_GE(t.s.record->Open(1000, 1, 8, 500, 100), 0);
        t.s.record->CanWrite();
        static char block[100];
        t.s.record->Write(block, sizeof block);
        std::atomic<bool> done{false};
        std::thread playback;
        bool finished = false;
        LONG callsAtQuit = -1;
        InsideCall flush{OP_FLUSH, [&] {
            playback = std::thread([&] {
                if (close)
                    t.s.record->Close();
                else
                    t.s.record->CanWrite();
                done = true;
            });
            Sleep(100);
            t.s.Quit();
            callsAtQuit = t.AllCalls();
            finished = PlayerWaitsFor(done);
        }};
        ArmInside(t.out[t.NameAt(1)], flush);
        t.s.record->Flush(0);
        playback.join();
        EXPECT_TRUE(finished) << "the playback thread waited for the main thread's seek";
        EXPECT_EQ(t.AllCalls(), callsAtQuit) << "a plug-in was called after Quit";
    }
}

// The playback thread waits for the main window's answer to a command, and the command shows a
// box on the main thread, inside which the player quits. The command is a plug-in's own (its
// Open toggles the primary, which may not be disabled while playing), or our waveOut fallback
// making out_wave.dll the primary, which asks to enable it first.
TEST(Circles, BoxOnTheMainThreadWhileThePlaybackThreadWaitsForItsAnswer)
{
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "waveOut fallback" : "plug-in's command");
        Player t;
        if (fallback)
            t.Start({{"out_a.dll", 1}, {"out_wave.dll", 0}}, "messages=1\n");
        else
            t.Start({{"out_p.dll", 2}, {"out_a.dll", 1}}, "messages=1\n");
        StandinAction send;
        if (!fallback) {
            send.kind = StandinAction::SEND;
            send.op = OP_OPEN;
            send.command = t.Id("out_p.dll", 203);
            send.Arm(t.out["out_p.dll"], t.s);
        }
        std::atomic<bool> done{false};
        std::atomic<int> opened{-100};
        bool finished = false;
        BoxAnswerer boxes;
        boxes.before = [&](size_t) {
            t.s.Quit();
            finished = PlayerWaitsFor(done);
        };
        std::thread playback([&] {
            BoxAnswerer question;  // the waveOut question, on this thread: Yes
            question.answers = {IDYES};
            opened = t.s.record->Open(44100, 2, 16, 0, 0);
            done = true;
        });
        EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 8000));
        playback.join();
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_NE(boxes.seen[0].text.find(fallback ? "not enabled" : "cannot be disabled"),
                  std::string::npos)
            << boxes.seen[0].text;
        EXPECT_TRUE(finished) << "the playback thread still waited for the main thread";
        if (fallback) {
            EXPECT_EQ(opened, -1) << "the player quit inside the fallback";
        }
    }
}

// The waveOut fallback on the playback thread, with out_wave.dll disabled: its set-primary
// command asks on the main thread to enable it first, and the fallback goes on only once that
// command has run, opening out_wave.dll as the primary in the same pass.
TEST(Circles, WaveOutFallbackOnThePlaybackThreadWaitsForItsCommand)
{
    Player t;
    t.Start({{"out_a.dll", 1}, {"out_wave.dll", 0}}, "messages=1\n");
    t.out["out_wave.dll"]->openResult = 77;
    BoxAnswerer boxes;
    boxes.answers = {IDYES};
    std::atomic<int> opened{-100};
    std::thread playback([&] {
        BoxAnswerer question;
        question.answers = {IDYES};
        opened = t.s.record->Open(44100, 2, 16, 0, 0);
    });
    EXPECT_TRUE(PumpUntil([&] { return opened != -100; }, 8000));
    playback.join();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_NE(boxes.seen[0].text.find("not enabled"), std::string::npos) << boxes.seen[0].text;
    EXPECT_EQ(opened, 77);
    EXPECT_EQ(t.out["out_wave.dll"]->open, 1);
    t.PlayerClose();
    t.ExpectSound();
}

// A secondary's Write sends the main window a command, which brings up a notice; while it is up a
// third thread sends a disable. Each sender gets its answer: the Write's is not left waiting
// behind the disable's.
TEST(Circles, EverySenderIsAnsweredWhileABoxIsUp)
{
    Player t;
    t.Start({{"out_p.dll", 2}, {"out_ask.dll", 1}, {"out_x.dll", 1}}, "messages=1\n");
    ASSERT_GE(t.s.record->Open(44100, 2, 16, 0, 0), 0);
    t.s.host.playState = 1;
    WriteSender asker;
    asker.message = WM_COMMAND;
    asker.wParam = t.Id("out_p.dll", 203);  // the primary may not be disabled while playing
    asker.lParam = 0;
    asker.Arm(t.out["out_ask.dll"], t.s.host.window);
    std::atomic<LONG_PTR> disabled{-1};
    BoxAnswerer boxes;
    boxes.before = [&](size_t n) {
        if (n != 0)
            return;
        std::thread third([&] {
            DWORD_PTR r = 0;
            disabled = SendMessageTimeoutA(t.s.host.window, WM_COMMAND,
                                           t.Id("out_x.dll", 203), 0, SMTO_NORMAL, 3000, &r);
        });
        PumpUntil([&] { return disabled != -1; }, 4000);
        third.join();
    };
    EXPECT_TRUE(WriteWhilePumping(t.s));
    ASSERT_GE(boxes.seen.size(), 1u);
    EXPECT_NE(disabled, 0) << "the disable went unanswered";
    EXPECT_EQ(asker.timedOut, 0) << "the Write's message went unanswered";
    EXPECT_EQ(t.out["out_x.dll"]->open, 0);
    t.PlayerClose();
    t.ExpectSound();
}

// The player's Close inside a seek it made on the main thread, inside the last plug-in's Flush:
// every plug-in in no call is closed at once. A Quit that follows leaves no idle plug-in open;
// an Open that follows finds the primary ready, with no waveOut question.
TEST(Circles, PlayersCloseInsideASeekClosesIdlePluginsAtOnce)
{
    for (bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "then Quit" : "then Open");
        Player t;
        BoxAnswerer boxes;  // the waveOut question, should it come: No
        t.Start({{"out_a.dll", 1}, {"out_b.dll", 1}}, "messages=1\n");
        std::string first = t.NameAt(0), last = t.NameAt(1);
        t.s.Command(t.Id(first, 204));
        t.out[first]->openResult = 321;
        ASSERT_EQ(t.s.record->Open(44100, 2, 16, 0, 0), 321);
        int reopened = -100;
        bool closedAtOnce = false;
        InsideCall flush{OP_FLUSH, [&] {
            t.PlayerClose();
            closedAtOnce = t.out[first]->open == 0;
            if (quit)
                t.s.Quit();
            else
                reopened = t.s.record->Open(48000, 2, 16, 0, 0);
        }};
        ArmInside(t.out[last], flush);
        t.s.record->Flush(0);
        EXPECT_TRUE(closedAtOnce) << "the idle primary waited for the seek's walk";
        EXPECT_EQ(boxes.seen.size(), 0u) << (boxes.seen.empty() ? "" : boxes.seen[0].text);
        if (quit) {
            EXPECT_EQ(t.out[first]->open, 0);
            EXPECT_EQ(t.out[last]->open, 1) << "inside its Flush at Quit: nobody calls it after";
        } else {
            EXPECT_EQ(reopened, 321);
            for (const std::string &n : {first, last}) {
                StandinState *st = t.out[n];
                EXPECT_EQ(st->open, 1) << n;
                const StandinCall *last = LastOpenOrClose(st);
                ASSERT_NE(last, nullptr) << n;
                EXPECT_EQ(last->op, OP_OPEN) << n;
                EXPECT_EQ(last->args[0], 48000) << n;
            }
            t.PlayerClose();
            t.ExpectSound();
        }
    }
}

}  // namespace

namespace {

// The player opens on its main thread inside a command another thread sent (answered at once,
// still running): an About box, or a plug-in's configuration dialog. No primary is enabled, so
// the Open asks the waveOut question, and Yes sends the set-primary command to its own window,
// which runs right there. The Open must not then wait for the sent command around it to end:
// that one is this very thread's outer frame. A third thread ends the stream should the Open
// hang, so a failure shows instead of stopping the program.
TEST(Circles, WaveOutFallbackOnTheMainThreadInsideACommandAnotherThreadSent)
{
    for (bool config : {false, true}) {
        SCOPED_TRACE(config ? "inside a plug-in's Config" : "inside an About box");
        Player t;
        t.Start({{"out_a.dll", 1}, {"out_wave.dll", 0}}, "messages=1\n");
        std::atomic<int> opened{-100};
        auto open = [&] { opened = t.s.record->Open(44100, 2, 16, 0, 0); };
        InsideCall inside{OP_CONFIG, open};
        ArmInside(t.out["out_a.dll"], inside);
        const WPARAM outer = config ? t.Id("out_a.dll", 205) : 207;  // its Config; About
        BoxAnswerer boxes;
        boxes.before = [&](size_t n) {
            if (n == 0 && !config)
                open();
        };
        // The waveOut question and enabling out_wave.dll first: Yes to both.
        boxes.answers = config ? std::vector<int>{IDYES, IDYES}
                               : std::vector<int>{IDOK, IDYES, IDYES};
        std::atomic<bool> sent{false}, rescued{false};
        std::thread sender([&] {
            DWORD_PTR r = 0;
            SendMessageTimeoutA(t.s.host.window, WM_COMMAND, outer, 0, SMTO_NORMAL, 3000, &r);
            sent = true;
        });
        std::thread rescue([&] {
            for (DWORD start = GetTickCount(); opened == -100; Sleep(10))
                if (GetTickCount() - start > 4000) {
                    rescued = true;
                    t.s.record->Close();  // a new stream ends the wait
                    return;
                }
        });
        EXPECT_TRUE(PumpUntil([&] { return sent && opened != -100; }, 8000));
        sender.join();
        rescue.join();
        EXPECT_FALSE(rescued) << "the main thread waited for the command it was running inside";
        EXPECT_GE(opened, 0);
        EXPECT_EQ(t.out["out_wave.dll"]->open, 1);
        t.PlayerClose();
        t.ExpectSound();
    }
}

// The primary keeps a window on the playback thread, made in a call it got there (a plug-in's
// notification window), and its Flush on the main thread sends that window a message. The
// playback thread is meanwhile in the player's Open for the next track, waiting for that very
// primary to be open for it: the wait must answer what is sent to its thread, or the Flush and
// the Open wait for each other.
TEST(Circles, ThePlaybackThreadsOpenAnswersWhileItWaitsForThePrimary)
{
    Player t;
    BoxAnswerer boxes;  // the waveOut question, should it come: No
    StandinState *p = t.out[t.StartTwoWithPrimary(0)];
    ASSERT_GE(t.s.record->Open(44100, 2, 16, 0, 0), 0);
    std::atomic<HWND> own{nullptr};
    std::atomic<int> opened{-100};
    std::thread playback;
    LRESULT answered = 0;
    bool timedOut = false;
    InsideCall seek{OP_FLUSH, [&] {
                        playback = std::thread([&] {
                            own = CreateWindowA("STATIC", "out notify", 0, 0, 0, 0, 0,
                                                HWND_MESSAGE, nullptr, nullptr, nullptr);
                            t.PlayerClose();
                            opened = t.s.record->Open(48000, 2, 16, 0, 0);
                            DestroyWindow(own);
                        });
                        for (DWORD start = GetTickCount(); !own; Sleep(1))
                            if (GetTickCount() - start > 3000)
                                return;
                        Sleep(200);  // the playback thread waits for the primary by now
                        DWORD_PTR answer = 0;
                        NoteSendToPlayer(own);
                        timedOut = !SendMessageTimeoutA(own, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL,
                                                        3000, &answer);
                        answered = LRESULT(answer);
                    }};
    ArmInside(p, seek);
    t.s.record->Flush(1000);
    playback.join();
    ASSERT_EQ(seek.fired, 1);
    EXPECT_FALSE(timedOut) << "the playback thread's Open waited without answering its window";
    EXPECT_EQ(answered, LRESULT(strlen("out notify")));
    EXPECT_GE(opened, 0);
    EXPECT_EQ(boxes.seen.size(), 0u);
    t.PlayerClose();
    t.ExpectSound();
}

}  // namespace
