// The output operations as the player sees them: which stand-in receives each call, with
// which arguments, and which answer comes back.
#include <atomic>
#include <thread>
#include "support/harness.h"

namespace {

struct FanOut : PlayerTest {};

TEST_F(FanOut, OpenBeforeStartUpIsRefusedWithoutAsking)
{
    BoxAnswerer boxes;
    Start({{"out_wave.dll", 2}}, "messages=1\n", false);
    EXPECT_EQ(s.record->Open(44100, 2, 16, -1, -1), -1);
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(CountOps(out["out_wave.dll"], OP_OPEN), 0);
}

// One primary, one other enabled and one disabled plug-in: every operation's routing.
TEST_F(FanOut, EachOperationReachesTheRightPlugins)
{
    Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}, {"out_wave.dll", 0}});
    StandinState *primary = out["out_ds.dll"], *other = out["out_disk.dll"],
                 *off = out["out_wave.dll"];
    primary->openResult = 250;
    other->openResult = -1;
    primary->writeResult = 7;  // the primary's answer, whatever it is, is the player's
    other->writeResult = 0;    // another output's non-zero answer is a refusal (test_backlog)
    primary->canWriteResult = 4096;
    other->canWriteResult = 1;
    primary->pauseResult = 1;
    primary->outputTime = 1500;
    primary->writtenTime = 2500;
    other->outputTime = other->writtenTime = 11;

    EXPECT_EQ(s.record->Open(48000, 2, 24, 2000, 500), 250);
    for (StandinState *st : {primary, other}) {
        const StandinCall *c = LastCall(st, OP_OPEN);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->args[0], 48000);
        EXPECT_EQ(c->args[1], 2);
        EXPECT_EQ(c->args[2], 24);
        EXPECT_EQ(c->args[3], 2000);
        EXPECT_EQ(c->args[4], 500);
        EXPECT_EQ(CountOps(st, OP_OPEN), 1);
    }

    char block[8192] = {1, 2, 3};
    EXPECT_EQ(s.record->Write(block, 8192), 7);
    for (StandinState *st : {primary, other}) {
        const StandinCall *c = LastCall(st, OP_WRITE);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->buffer, block);  // the same block, not a copy
        EXPECT_EQ(c->args[0], 8192);
    }

    EXPECT_EQ(s.record->CanWrite(), 4096);
    EXPECT_EQ(s.record->Pause(1), 1);
    EXPECT_EQ(LastCall(primary, OP_PAUSE)->args[0], 1);
    EXPECT_EQ(s.record->GetOutputTime(), 1500);
    EXPECT_EQ(s.record->GetWrittenTime(), 2500);
    for (int op : {OP_CANWRITE, OP_PAUSE, OP_GETOUTPUTTIME, OP_GETWRITTENTIME}) {
        EXPECT_EQ(CountOps(primary, op), 1) << op;
        EXPECT_EQ(CountOps(other, op), 0) << op;
    }

    s.record->SetVolume(200);
    s.record->SetPan(-40);
    s.record->Flush(31000);
    for (StandinState *st : {primary, other}) {
        for (int op : {OP_SETVOLUME, OP_SETPAN, OP_FLUSH})
            ASSERT_NE(LastCall(st, op), nullptr) << op;
        EXPECT_EQ(LastCall(st, OP_SETVOLUME)->args[0], 200);
        EXPECT_EQ(LastCall(st, OP_SETPAN)->args[0], -40);
        EXPECT_EQ(LastCall(st, OP_FLUSH)->args[0], 31000);
    }

    s.record->Close();
    for (StandinState *st : {primary, other, off})
        EXPECT_EQ(CountOps(st, OP_CLOSE), 1);

    // The disabled plug-in heard nothing but Close.
    EXPECT_EQ(off->logged, 1);
}

TEST_F(FanOut, IsPlayingAsksEnabledPluginsUntilOneStillPlays)
{
    Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}, {"out_wave.dll", 0}});
    StandinState *primary = out["out_ds.dll"], *other = out["out_disk.dll"];
    out["out_wave.dll"]->isPlayingResult = 1;  // disabled: never asked
    EXPECT_EQ(s.record->IsPlaying(), 0);

    other->isPlayingResult = 5;  // the primary finished, another still plays
    EXPECT_EQ(s.record->IsPlaying(), 1);

    // Once one plays, the ones listed after it are not asked, whichever the folder listed first.
    StandinState *first = IndexOf("out_ds.dll") < IndexOf("out_disk.dll") ? primary : other;
    StandinState *second = first == primary ? other : primary;
    first->isPlayingResult = 1;
    second->isPlayingResult = 0;
    int asked = CountOps(second, OP_ISPLAYING);
    EXPECT_EQ(s.record->IsPlaying(), 1);
    EXPECT_EQ(CountOps(second, OP_ISPLAYING), asked);
    EXPECT_EQ(CountOps(out["out_wave.dll"], OP_ISPLAYING), 0);
}

// Without a primary every answer is 0. The waveOut question is answered No, so the player's
// Open is refused: every plug-in it opened is closed again and none takes the audio.
TEST_F(FanOut, WithoutPrimaryAnswersAreZeroAndARefusedOpenLeavesNothingOpen)
{
    BoxAnswerer boxes;
    Start({{"out_ds.dll", 1}, {"out_disk.dll", 1}});
    for (auto &o : out) {
        o.second->writeResult = 5;
        o.second->canWriteResult = o.second->pauseResult = 9;
        o.second->outputTime = o.second->writtenTime = 9;
    }
    EXPECT_EQ(s.record->Open(44100, 2, 16, 0, 0), -1);
    char block[16];
    EXPECT_EQ(s.record->Write(block, 16), 0);
    s.record->Flush(0);
    EXPECT_EQ(s.record->CanWrite(), 0);
    EXPECT_EQ(s.record->Pause(1), 0);
    EXPECT_EQ(s.record->GetOutputTime(), 0);
    EXPECT_EQ(s.record->GetWrittenTime(), 0);
    for (auto &o : out) {
        SCOPED_TRACE(o.first);
        EXPECT_EQ(CountOps(o.second, OP_OPEN), 1);
        EXPECT_EQ(CountOps(o.second, OP_CLOSE), 1);
        EXPECT_EQ(o.second->open, 0);
        EXPECT_EQ(CountOps(o.second, OP_WRITE) + CountOps(o.second, OP_FLUSH), 0);
        EXPECT_EQ(CountOps(o.second, OP_PAUSE) + CountOps(o.second, OP_CANWRITE), 0);
    }
}

// Two entries stored as primary: the first listed answers the queries, the last listed gives
// Open's and Write's results. 7 is enabled, not primary.
TEST_F(FanOut, SeveralPrimariesFromTheFile)
{
    Start({{"out_ds.dll", 2}, {"out_disk.dll", 2}, {"out_wave.dll", 7}});
    std::string first = IndexOf("out_ds.dll") < IndexOf("out_disk.dll") ? "out_ds.dll" : "out_disk.dll";
    std::string last = first == "out_ds.dll" ? "out_disk.dll" : "out_ds.dll";
    out[first]->canWriteResult = 1;
    out[first]->openResult = 10;
    out[first]->writeResult = 100;
    out[last]->canWriteResult = 2;
    out[last]->openResult = 20;
    out[last]->writeResult = 200;
    out["out_wave.dll"]->canWriteResult = out["out_wave.dll"]->openResult = 3;
    out["out_wave.dll"]->writeResult = 300;

    EXPECT_EQ(s.record->CanWrite(), 1);
    EXPECT_EQ(s.record->Open(44100, 2, 16, 0, 0), 20);
    char block[4];
    EXPECT_EQ(s.record->Write(block, 4), 200);
    EXPECT_EQ(CountOps(out["out_wave.dll"], OP_WRITE), 1);
    EXPECT_EQ(CountOps(out[last], OP_CANWRITE), 0);
}

TEST_F(FanOut, NoPrimaryAsksForWaveOutAndNoRefuses)
{
    BoxAnswerer boxes;
    Start({{"out_ds.dll", 1}, {"out_disk.dll", 1}, {"out_wave.dll", 0}});
    EXPECT_EQ(s.record->Open(44100, 2, 16, 0, 0), -1);
    ASSERT_EQ(boxes.seen.size(), 1u);
    const Box &b = boxes.seen[0];
    EXPECT_EQ(b.caption, "Orvelle");
    EXPECT_EQ(b.text,
              "No enabled output plugins and/or primary output plugin have been found.\n"
              "Please select an output plugin from the menu and set a primary output plugin.\n\n"
              "Do you want to use the default settings and use waveOut as output plugin ?");
    EXPECT_TRUE(b.yesNo);
    EXPECT_TRUE(b.question);
    EXPECT_EQ(b.owner, s.host.window);
    EXPECT_EQ(CountOps(out["out_ds.dll"], OP_OPEN), 1);
    EXPECT_EQ(CountOps(out["out_disk.dll"], OP_OPEN), 1);
    EXPECT_EQ(CountOps(out["out_wave.dll"], OP_OPEN), 0);
    EXPECT_EQ(s.host.playCommands, 0);
}

// The fallback makes waveOut primary through the set-primary command and opens it in the
// same pass, whatever the case of its file name; nothing is opened twice.
TEST_F(FanOut, FallbackMakesWaveOutPrimaryAndOpensItOnce)
{
    for (const char *wave : {"out_wave.dll", "OUT_Wave.DLL"}) {
        SCOPED_TRACE(wave);
        Player t;
        BoxAnswerer boxes;
        boxes.answers = {IDYES};
        t.Start({{"out_ds.dll", 1}, {wave, 0}});
        t.out[wave]->openResult = 321;
        int waveIndex = t.IndexOf(wave);
        EXPECT_EQ(t.s.record->Open(22050, 1, 8, 100, 50), 321);
        EXPECT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(CountOps(t.out[wave], OP_OPEN), 1);
        EXPECT_EQ(CountOps(t.out["out_ds.dll"], OP_OPEN), 1);
        EXPECT_EQ(t.out["out_ds.dll"]->doubleOpens, 0);
        ASSERT_FALSE(t.s.host.commands.empty());
        EXPECT_EQ(t.s.host.commands.back(), WPARAM((waveIndex << 8) | 204));
        EXPECT_EQ(IniValue(t.s.folder.Ini(), "Orvelle", wave), "2");
        EXPECT_EQ(IniValue(t.s.folder.Ini(), "Orvelle", "out_ds.dll"), "1");
        // Now the primary answers.
        t.out[wave]->canWriteResult = 640;
        EXPECT_EQ(t.s.record->CanWrite(), 640);
    }
}

TEST_F(FanOut, FallbackToAnAlreadyOpenWaveOutKeepsItsFirstAnswer)
{
    BoxAnswerer boxes;
    boxes.answers = {IDYES};
    Start({{"out_wave.dll", 1}, {"out_ds.dll", 1}});
    out["out_wave.dll"]->openResult = 77;
    EXPECT_EQ(s.record->Open(44100, 2, 16, 0, 0), 77);
    EXPECT_EQ(CountOps(out["out_wave.dll"], OP_OPEN), 1);
    EXPECT_EQ(CountOps(out["out_ds.dll"], OP_OPEN), 1);
}

TEST_F(FanOut, DecliningToEnableWaveOutAsksAgainUntilNo)
{
    BoxAnswerer boxes;
    // waveOut? Yes. Enable it first? No. waveOut? Yes. Enable? No. waveOut? No.
    boxes.answers = {IDYES, IDNO, IDYES, IDNO, IDNO};
    Start({{"out_ds.dll", 1}, {"out_wave.dll", 0}}, "messages=1\n");
    EXPECT_EQ(s.record->Open(44100, 2, 16, 0, 0), -1);
    ASSERT_EQ(boxes.seen.size(), 5u);
    EXPECT_EQ(boxes.seen[1].text,
              "Primary output plugin could not be set because it is not enabled.\n\n"
              "Do you want to enable the output plugin before setting it as primary ?");
    EXPECT_EQ(boxes.seen[4].text, boxes.seen[0].text);
    EXPECT_EQ(CountOps(out["out_wave.dll"], OP_OPEN), 0);
    EXPECT_EQ(IniValue(s.folder.Ini(), "Orvelle", "out_wave.dll"), "0");
}

TEST_F(FanOut, FallbackWithoutWaveOutIsAFailure)
{
    BoxAnswerer boxes;
    boxes.answers = {IDYES};
    Start({{"out_ds.dll", 1}, {"out_waveout.dll", 0}});
    EXPECT_EQ(s.record->Open(44100, 2, 16, 0, 0), -1);
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(CountOps(out["out_ds.dll"], OP_OPEN), 1);
    EXPECT_EQ(CountOps(out["out_waveout.dll"], OP_OPEN), 0);
}

// The question is shown on the thread that called Open; the set-primary command still
// reaches the main thread's hooks.
TEST_F(FanOut, FallbackFromAPlaybackThread)
{
    Start({{"out_wave.dll", 0}});
    out["out_wave.dll"]->openResult = 12;
    int result = 0;
    size_t shown = 0;
    std::atomic<bool> done{false};
    std::thread playback([&] {
        BoxAnswerer boxes;
        boxes.answers = {IDYES};
        result = s.record->Open(44100, 2, 16, 0, 0);
        shown = boxes.seen.size();
        done = true;
    });
    // The main thread keeps pumping, as the player's does.
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 10000));
    playback.join();
    EXPECT_EQ(result, 12);
    EXPECT_EQ(shown, 1u);
    EXPECT_EQ(CountOps(out["out_wave.dll"], OP_OPEN), 1);
}

}  // namespace
