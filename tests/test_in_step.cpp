// Keeping outputs in step through the plug-in itself: stand-in outputs that model sound devices
// in simulated time, each with its own clock rate and buffer, and a clock that steps by 10 ms
// and jitters by 2 ms. The player writes from this thread as the primary makes room. The music
// carries a click every second in its left channel; each device notes where in what it was
// handed each click lies, and so when it is heard.
#include <math.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include "../demo/clicks.h"
#include "../demo/dialog_keys.h"
#include "support/harness.h"

namespace {

const int RATE = 44100;
const int FRAME = 4;  // 16-bit stereo
const int BLOCK = 1024;
const double STEP_S = 0.00731;  // not a divisor of the clocks' 10 ms steps
const double BUFFER_S = 1.0;

double simNow;
std::mt19937 jitterSource(7);
// The devices' state: a device's own calls (an Open from the main thread among them) and the
// playback thread's advance of simulated time each take it, so neither sees the other halfway.
std::mutex deviceLock;

struct Device {
    StandinState *st = nullptr;
    double ppm = 0;
    bool running = true;
    double played = 0;
    long long handed = 0;
    double startAt = -1;
    int clockStartMs = 0;
    bool overflowed = false, ranDry = false;
    double idle = 0;  // s it stood, paused or with nothing to play, since it started
    // Once it ran dry, it waits this long after audio comes again before it plays (it fills
    // its buffer again first); its clock stands meanwhile.
    double restartS = 0;
    bool dry = false;
    double audioAgainAt = -1;
    ClickFinder clicks;
    std::vector<double> heard;  // when each click found was played, s
    std::vector<double> dryAt;  // when it ran out of audio
    bool outOfAudio = false;
    double roomShare = 1;       // of its buffer its CanWrite answers room in
    std::function<void(int op)> extra;  // run first in each of its calls
    // > 0: its buffer holds this much, and it refuses a block it has no room for, as a sound
    // card's plug-in does. Else it takes all, and holding much more than the player keeps ahead
    // is an overflow.
    double ringS = 0;
    // Counts frames out of line, when the music has a positive left channel and a negative right.
    bool checkSides = false;
    long outOfLine = 0;

    double Rate() const { return RATE * (1 + ppm * 1e-6); }
    void Restart(int ms)
    {
        played = 0;
        handed = 0;
        startAt = -1;
        clockStartMs = ms;
        clicks.Reset();
        heard.clear();
    }
};

void DeviceHook(StandinState *st, int op, void *context)
{
    Device &d = *static_cast<Device *>(context);
    if (d.extra)
        d.extra(op);
    std::lock_guard<std::mutex> held(deviceLock);
    if (op == OP_OPEN && d.handed) {
        d.Restart(0);  // opened again: a new stream, heard from its own start
    } else if (op == OP_WRITE) {
        const short *samples = reinterpret_cast<const short *>(st->writeBuffer);
        int frames = st->writeLength / FRAME;
        st->writeResult = d.ringS > 0 && d.handed - d.played + frames > d.ringS * RATE;
        if (st->writeResult)
            return;
        d.clicks.Scan(samples, frames, 2, d.handed);  // the left channel
        if (d.checkSides)
            for (int i = 0; i < frames; ++i)
                d.outOfLine += samples[2 * i] < 0 || samples[2 * i + 1] > 0;
        d.handed += frames;
        if (d.handed - d.played > (BUFFER_S + 0.5) * RATE)
            d.overflowed = true;
    } else if (op == OP_GETOUTPUTTIME) {
        std::uniform_real_distribution<double> jitter(-2, 2);
        double ms = d.clockStartMs + floor(d.played / RATE * 100) * 10 + jitter(jitterSource);
        st->outputTime = int(std::max(ms, double(d.clockStartMs)));
    } else if (op == OP_GETWRITTENTIME) {  // what it was handed, by the same clock
        st->writtenTime = d.clockStartMs + int(d.handed * 1000 / RATE);
    } else if (op == OP_CANWRITE) {
        double ringFrames = (d.ringS > 0 ? d.ringS : BUFFER_S) * RATE;
        double room = ringFrames - (d.handed - d.played);
        room -= (1 - d.roomShare) * ringFrames;
        st->canWriteResult = room > 0 ? int(room) * FRAME : 0;
    }
}

struct InStep : PlayerTest {
    std::map<std::string, Device> devices;
    std::vector<short> block = std::vector<short>(BLOCK * 2);
    long long music = 0;  // frames of music written since the last Open or seek
    long long musicBase = 0;
    double restartedAt = 0;
    std::map<std::string, std::vector<double>> offsets;
    std::map<std::string, int> delays;
    bool stop = false;  // the player writes no more

    // The first output is the primary; `disabled` ones are listed but off.
    void Begin(const std::vector<std::pair<std::string, double>> &ppm, const std::string &keys,
               const std::vector<std::string> &disabled = {})
    {
        std::vector<std::pair<std::string, int>> outputs;
        for (auto &o : ppm)
            outputs.push_back({o.first, o.first == ppm[0].first ? 2
                                        : std::count(disabled.begin(), disabled.end(), o.first) ? 0
                                                                                                : 1});
        Start(outputs, "messages=0\n" + keys);
        for (auto &o : ppm) {
            Device &d = devices[o.first];
            d.st = out[o.first];
            d.ppm = o.second;
            d.st->hookContext = &d;
            d.st->hook = DeviceHook;
            std::string delay = IniValue(s.folder.Ini(), "Orvelle", (o.first + ".delay").c_str());
            delays[o.first] = delay == "<absent>" ? 0 : atoi(delay.c_str());
        }
        simNow = 0;
        ASSERT_GE(s.record->Open(RATE, 2, 16, 1000, 200), 0);
        s.host.playState = 1;
    }

    void Step()
    {
        std::unique_lock<std::mutex> held(deviceLock);
        simNow += STEP_S;
        for (auto &o : devices) {
            Device &d = o.second;
            if (!d.running) {
                d.idle += d.startAt < 0 ? 0 : STEP_S;
                continue;
            }
            if (d.startAt < 0) {
                if (!d.handed)
                    continue;
                d.startAt = simNow - STEP_S;
            }
            if (d.dry) {
                if (d.handed > d.played && d.audioAgainAt < 0)
                    d.audioAgainAt = simNow;
                if (d.audioAgainAt < 0 || simNow - d.audioAgainAt < d.restartS) {
                    d.idle += STEP_S;
                    continue;
                }
                d.dry = false;
                d.audioAgainAt = -1;
            }
            d.played += d.Rate() * STEP_S;
            if (d.played > d.handed) {
                d.idle += (d.played - double(d.handed)) / d.Rate();
                d.played = double(d.handed);
                if (!d.outOfAudio)
                    d.dryAt.push_back(simNow);
                d.outOfAudio = true;
                d.dry = d.restartS > 0;
                if (music > RATE)
                    d.ranDry = true;
            } else {
                d.outOfAudio = false;
            }
            while (d.heard.size() < d.clicks.at.size() && d.clicks.at[d.heard.size()] <= d.played)
                d.heard.push_back(simNow - (d.played - d.clicks.at[d.heard.size()]) / d.Rate());
        }
        held.unlock();  // the calls below take it in each device's own calls
        while (!stop && s.record->CanWrite() >= BLOCK * FRAME) {
            for (int i = 0; i < BLOCK; ++i) {
                short v = (musicBase + music + i) % RATE == 0 ? 30000 : 0;
                block[2 * i] = v;
                block[2 * i + 1] = short(i * 7);  // something in the right channel
            }
            s.record->Write(reinterpret_cast<char *>(block.data()), BLOCK * FRAME);
            music += BLOCK;
        }
    }

    void RunTo(double t)
    {
        while (simNow < t && !stop)
            Step();
    }

    // How much later `other` heard each click `ref` heard between two times (s) than `ref`,
    // in ms, matching each click to the nearest one within 0.5 s.
    std::vector<double> Near(const std::string &ref, const std::string &other, double from, double to)
    {
        Device &p = devices[ref], &d = devices[other];
        std::vector<double> r;
        for (double cp : p.clicks.at) {
            double hp = p.startAt + cp / p.Rate();
            if (hp < from || hp > to || hp > simNow)
                continue;
            double best = 1e9;
            for (double ck : d.clicks.at)
                if (fabs(d.startAt + ck / d.Rate() - hp) < fabs(best))
                    best = d.startAt + ck / d.Rate() - hp;
            if (fabs(best) < 0.5)
                r.push_back(best * 1000);
        }
        return r;
    }

    void Seek(int ms)
    {
        Score();
        for (auto &o : devices)
            o.second.Restart(ms);
        s.record->Flush(ms);
        musicBase += music;
        music = 0;
        restartedAt = simNow;
    }

    // Offsets from clicks heard by both the primary and each other output since the last
    // restart, 5 s after it, against what the delays set.
    void Score()
    {
        Device &p = devices.begin()->second;
        for (auto &o : devices) {
            Device &d = o.second;
            if (&d == &p)
                continue;
            size_t n = std::min(p.clicks.at.size(), d.clicks.at.size());
            for (size_t c = 0; c < n; ++c) {
                double hp = p.startAt + p.clicks.at[c] / p.Rate();
                double hk = d.startAt + d.clicks.at[c] / d.Rate();
                if (hp - restartedAt < 5 || hp > simNow || hk > simNow)
                    continue;
                offsets[o.first].push_back((hk - hp) * 1000 -
                                           (delays[o.first] - delays[devices.begin()->first]));
            }
        }
    }
};

// Two following outputs, 16-bit stereo at 44.1 kHz, against a primary with a delay of its own,
// for ten simulated minutes with a seek and a pause; a third output without the switch beside
// them drifts as its device does, and gets the player's bytes as they are.
TEST_F(InStep, FollowingOutputsStayWhereTheirDelaysPutThem)
{
    // The map orders by name: out_a.dll is the primary.
    Begin({{"out_a.dll", 0}, {"out_f.dll", 500}, {"out_g.dll", -300}, {"out_n.dll", 400}},
          "out_a.dll.delay=100\nout_g.dll.delay=40\nout_f.dll.follow=1\nout_g.dll.follow=1\n");
    while (simNow < 600) {
        Step();
        if (simNow >= 300 && !restartedAt)
            Seek(123000);
        bool pause = simNow >= 200 && simNow < 210;
        for (auto &o : devices)
            o.second.running = !pause;
    }
    Score();
    for (const char *name : {"out_f.dll", "out_g.dll"}) {
        SCOPED_TRACE(name);
        const auto &o = offsets[name];
        printf("  %s (%+.0f ppm): %zu clicks, median %+.3f ms, worst %.3f ms\n", name,
               devices[name].ppm, o.size(), Median(o), Worst(o));
        EXPECT_GT(o.size(), 550u);
        EXPECT_LT(fabs(Median(o)), 0.1);
        EXPECT_LT(Worst(o), 1.0);
        EXPECT_FALSE(devices[name].overflowed);
        EXPECT_FALSE(devices[name].ranDry);
    }
    // Not following: 300 s at +400 ppm since the seek leave it 120 ms early.
    ASSERT_FALSE(offsets["out_n.dll"].empty());
    EXPECT_NEAR(offsets["out_n.dll"].back(), -120, 5);
    // Its bytes are the player's, from the first on.
    StandinState *n = out["out_n.dll"];
    ASSERT_GT(n->captured, 1 << 19);
    const short *got = reinterpret_cast<const short *>(n->capture);
    for (long i = 0; i < (1 << 19) / FRAME; ++i) {
        ASSERT_EQ(got[2 * i], i % RATE == 0 ? 30000 : 0) << "frame " << i;
        ASSERT_EQ(got[2 * i + 1], short((i % BLOCK) * 7)) << "frame " << i;
    }
    s.record->Close();
}

// A following output whose device holds less than the player keeps ahead, and refuses a block
// it has no room for: what does not fit waits for it, resampled as it was to be heard, so its
// clock and what it was handed still agree, and it stays in step; nothing is lost.
TEST_F(InStep, AnOutputWithLessRoomThanThePlayerKeepsAheadStaysInStep)
{
    Begin({{"out_a.dll", 0}, {"out_f.dll", 500}}, "out_f.dll.follow=1\n");
    Device &f = devices["out_f.dll"];
    f.ringS = 0.4;
    f.st->refusesUntaken = 1;
    RunTo(120);
    Score();
    const auto &o = offsets["out_f.dll"];
    printf("  out_f.dll (+500 ppm, a 0.4 s buffer): %zu clicks, median %+.3f ms, worst %.3f ms, "
           "%ld blocks refused\n", o.size(), Median(o), Worst(o), long(f.st->refused));
    EXPECT_GT(f.st->refused, 0);
    EXPECT_GT(o.size(), 110u);
    EXPECT_LT(fabs(Median(o)), 0.1);
    EXPECT_LT(Worst(o), 1.0);
    EXPECT_FALSE(f.ranDry);
    // Every click the primary played, it played too.
    EXPECT_GE(f.clicks.at.size() + 1, devices["out_a.dll"].clicks.at.size());
    s.record->Close();
}

// Blocks that end inside a frame, to an output kept in step: the part of a frame at a block's end
// waits for the next block, as it does for the channel mapping, so every frame the resampler
// sees is whole and in line, and nothing is dropped.
TEST_F(InStep, BlocksEndingInsideAFrameStayInLine)
{
    Begin({{"out_a.dll", 0}, {"out_f.dll", 300}}, "out_f.dll.follow=1\n");
    Device &f = devices["out_f.dll"];
    f.checkSides = true;
    // A left channel always above nought and a right one always below, cut into blocks of an
    // odd number of bytes.
    std::string bytes;
    for (int i = 0; i < 4 * RATE; ++i) {
        short frame[2] = {short(6000 + i % 1000), short(-6000 - i % 700)};
        bytes.append(reinterpret_cast<const char *>(frame), sizeof frame);
    }
    stop = true;  // this test writes its own blocks
    size_t at = 0;
    while (at < bytes.size()) {
        Step();
        for (int n = 4093; at < bytes.size() && s.record->CanWrite() >= n; at += size_t(n)) {
            n = int(std::min(bytes.size() - at, size_t(4093)));
            s.record->Write(&bytes[at], n);
        }
    }
    {
        std::lock_guard<std::mutex> held(deviceLock);
        EXPECT_EQ(f.outOfLine, 0);
        // Every frame went through: the music's 4 s, give or take the ratio's 0.2 % and a block.
        EXPECT_NEAR(double(f.handed), 4.0 * RATE, 4.0 * RATE * 0.002 + BLOCK);
    }
    s.record->Close();
}

}  // namespace

namespace {

// ---- interleavings --------------------------------------------------------------------------

// Another output made the primary while playing, one that was kept in step itself. The output
// that followed the old primary follows the new one from its next reading: a new lock, and
// within a few seconds it is where its delay puts it against the new primary's device, which
// runs 500 ppm fast. The old primary, switched on too, is not followed from a map it never
// filled, and drifts as its device does. Nobody stalls: each heard every click. The player's
// clock goes on telling the music heard: the new primary's own clock counts what it played,
// two minutes of it resampled, and its map gives the music those frames stood for.
TEST_F(InStep, PrimaryChangedWhilePlaying)
{
    Begin({{"out_a.dll", 0}, {"out_f.dll", 500}, {"out_g.dll", -300}},
          "out_a.dll.follow=1\nout_f.dll.follow=1\nout_g.dll.follow=1\n");
    // The player's clock against the music the primary has played, ms: out_a.dll's, then from
    // the change on out_f.dll's, which goes on from there at its own device's pace.
    double clockOff = 0, heardAtChange = -1, playedAtChange = 0;
    auto runTo = [&](double t) {
        while (simNow < t) {
            Step();
            const Device &a = devices["out_a.dll"], &f = devices["out_f.dll"];
            const double heard = heardAtChange < 0
                                     ? a.played * 1000 / RATE
                                     : heardAtChange + (f.played - playedAtChange) * 1000 / RATE;
            // Asked without taking the devices' jitter: the run is the one it would be unasked.
            const std::mt19937 kept = jitterSource;
            const int clock = s.record->GetOutputTime();
            jitterSource = kept;
            if (simNow > 5)
                clockOff = std::max(clockOff, fabs(clock - heard));
        }
    };
    runTo(120);
    EXPECT_LT(Worst(Near("out_a.dll", "out_g.dll", 100, 120)), 1.0);
    s.Command(Id("out_f.dll", 204));  // out_f.dll becomes the primary
    heardAtChange = devices["out_a.dll"].played * 1000 / RATE;
    playedAtChange = devices["out_f.dll"].played;
    runTo(240);
    // Its clock steps by 10 ms and jitters by 2; the two minutes it was resampled at 500 ppm
    // put its own count 60 ms ahead of the music.
    EXPECT_LT(clockOff, 15.0);
    const std::vector<double> g = Near("out_f.dll", "out_g.dll", 125, 235);
    printf("  out_g.dll against the new primary from 5 s after the change: %zu clicks, "
           "worst %.3f ms\n", g.size(), Worst(g));
    EXPECT_GE(g.size(), 105u);
    EXPECT_LT(Worst(g), 1.0);
    for (const char *name : {"out_a.dll", "out_f.dll", "out_g.dll"}) {
        Device &d = devices[name];
        size_t heard = 0;
        for (double c : d.clicks.at)
            heard += d.startAt + c / d.Rate() > 125 && d.startAt + c / d.Rate() < 235;
        EXPECT_GE(heard, 109u) << name;
        EXPECT_LE(heard, 111u) << name;  // one more for a device running fast
    }
    s.record->Close();
}

// Another output made the primary while playing, and while paused, whose delay is not the old
// one's: the player's position carries on from where it was, without stepping back by the
// difference nor jumping ahead by it (the two are heard together, each at its own delay).
struct CarryCase {
    int delayMs;  // the new primary's; the old one's is 0
    bool paused;
};
struct InStepCarry : InStep, testing::WithParamInterface<CarryCase> {};

TEST_P(InStepCarry, ThePositionCarriesOverToANewPrimaryWithAnotherDelay)
{
    const CarryCase c = GetParam();
    Begin({{"out_a.dll", 0}, {"out_f.dll", 0}}, "out_f.dll.delay=" + std::to_string(c.delayMs) + "\n");
    RunTo(9);
    auto position = [&] { return s.record->GetOutputTime(); };
    int last = position(), mostBack = 0, mostAhead = 0;
    auto watch = [&](double until) {
        while (simNow < until) {
            Step();
            const int now = position();
            mostBack = std::max(mostBack, last - now);
            mostAhead = std::max(mostAhead, now - last);
            last = now;
        }
    };
    if (c.paused) {
        s.record->Pause(1);
        for (auto &o : devices)
            o.second.running = false;
        watch(10);
    }
    s.Command(Id("out_f.dll", 204));  // out_f.dll becomes the primary
    if (c.paused) {
        watch(11);
        for (auto &o : devices)
            o.second.running = true;
        s.record->Pause(0);
    }
    watch(simNow + 5);
    printf("  a new primary delayed %d ms%s: the position stepped back at most %d ms, "
           "ahead at most %d ms at a time\n", c.delayMs, c.paused ? ", while paused" : "",
           mostBack, mostAhead);
    // The clocks step by 10 ms and jitter by 2; a step of the player's is 7.3 ms.
    EXPECT_LE(mostBack, 5);
    EXPECT_LE(mostAhead, 20);
    s.record->Close();
}
INSTANTIATE_TEST_SUITE_P(NewPrimary, InStepCarry,
                         testing::Values(CarryCase{200, false}, CarryCase{2000, false},
                                         CarryCase{200, true}));

// Another primary chosen and a seek made before a block was measured against it: the drift
// learnt against the old primary is no guide to the new one, whose clock runs 500 ppm apart,
// so the lock after the seek starts wide, as a first one does, not quiet.
TEST_F(InStep, PrimaryChangedThenASeekBeforeItIsMeasured)
{
    Begin({{"out_a.dll", 0}, {"out_f.dll", 500}, {"out_g.dll", -300}}, "out_g.dll.follow=1\n");
    RunTo(60);  // long enough for its drift against out_a.dll to count as known
    s.Command(Id("out_f.dll", 204));
    Seek(90000);
    const double seekAt = simNow;
    RunTo(seekAt + 60);
    const std::vector<double> g = Near("out_f.dll", "out_g.dll", seekAt + 5, simNow);
    printf("  out_g.dll against the new primary from 5 s after the seek: %zu clicks, worst %.3f "
           "ms\n", g.size(), Worst(g));
    EXPECT_GE(g.size(), 50u);
    // Its drift against the new primary, 500 ppm from what it knew, is learnt as at a first
    // lock, and some of it shows first; started quiet, it was 3.5 ms off.
    EXPECT_LT(Worst(g), 1.5);
    s.record->Close();
}

// The user changes a following output's delay in the dialog while the music plays, the player
// writing on its own thread. The change is heard once what the output holds has played; until
// then its clock says nothing about its pace, and the output must not be steered by it: from
// a few seconds after the change it is where the new delay puts it, the other one unmoved.
TEST_F(InStep, DelayChangedWhileFollowing)
{
    Begin({{"out_a.dll", 0}, {"out_f.dll", 500}, {"out_g.dll", -300}},
          "out_a.dll.delay=100\nout_g.dll.delay=40\nout_f.dll.follow=1\nout_g.dll.follow=1\n");
    std::atomic<double> until{1e9};
    std::atomic<double> changedAt{0};
    std::thread playback([&] {
        while (simNow < until.load())
            Step();
    });
    // The dialog, on this thread, as the player's main window runs it; the user's keys from
    // another one, once the music has played 20 s.
    std::atomic<bool> done{false};
    std::thread user([&] {
        Until([&] { return simNow > 20; }, 20000);
        DialogKeys k;
        k.uiThread = GetCurrentThreadId();
        bool shown = Until([&] {
            k.dialog = OwnDialog("Orvelle: Output Timing");
            return k.dialog && IsWindowVisible(k.dialog);
        });
        if (shown) {
            k.uiThread = GetWindowThreadProcessId(k.dialog, nullptr);
            HWND list = GetDlgItem(k.dialog, 1001);
            std::vector<std::string> rows = k.ListRows(1001);
            int row = 0;
            while (row < int(rows.size()) && rows[size_t(row)].rfind("out_g.dll\t", 0) != 0)
                ++row;
            k.FocusOn(1001);
            while (ListSelected(list) < row) {
                LRESULT was = ListSelected(list);
                k.Key(VK_DOWN);
                Until([&] { return ListSelected(list) != was; }, 2000);
            }
            k.Key(VK_TAB);
            k.FocusOn(1002);
            k.Type("90");
            Until([&] { return k.ListRows(1001)[size_t(row)] == "out_g.dll\t90 ms, in step"; });
            changedAt = simNow;
            k.Key(VK_RETURN);
            Until([&] { return !IsWindow(k.dialog); });
        }
        until = simNow + 60;
        done = true;
    });
    Until([&] { return simNow > 20; }, 20000);
    PostMessageA(s.host.window, WM_COMMAND, 1743, 0);
    PumpUntil([&] { return done.load(); }, 60000);
    user.join();
    playback.join();
    ASSERT_GT(changedAt.load(), 20.0) << "the delay was not changed in the dialog";
    EXPECT_EQ(IniValue(s.folder.Ini(), "Orvelle", "out_g.dll.delay"), "90");
    // Offsets against the delays now set, from 5 s after the change on.
    delays["out_g.dll"] = 90;
    restartedAt = changedAt.load();
    Score();
    for (const char *name : {"out_f.dll", "out_g.dll"}) {
        SCOPED_TRACE(name);
        const auto &o = offsets[name];
        EXPECT_GT(o.size(), 50u);
        EXPECT_LT(fabs(Median(o)), 0.1);
        EXPECT_LT(Worst(o), 1.0);
    }
    s.record->Close();
}

// Outputs enabled while playing, switched on to follow: each is heard with the primary from its
// first block (it waits for what the primary still holds) and follows from where it joined, so
// 5 s on it is where its delay puts it, and stays there. One is enabled from inside the
// primary's first Write, listed before it, so that it misses that block; the other 30 s in.
TEST_F(InStep, EnabledWhilePlayingJoinsInStepAndFollows)
{
    Begin({{"out_p.dll", 0}, {"out_b.dll", 500}, {"out_j.dll", -300}},
          "out_p.dll.delay=100\nout_j.dll.delay=40\nout_b.dll.follow=1\nout_j.dll.follow=1\n",
          {"out_b.dll", "out_j.dll"});
    ASSERT_LT(IndexOf("out_b.dll"), IndexOf("out_p.dll")) << "the case needs it listed first";
    bool sent = false;
    devices["out_p.dll"].extra = [&](int op) {
        if (op == OP_WRITE && !sent) {
            sent = true;
            s.Command(Id("out_b.dll", 203));
        }
    };
    RunTo(30);
    s.Command(Id("out_j.dll", 203));
    const double joinedAt = simNow;
    RunTo(150);
    const std::map<std::string, double> from = {{"out_b.dll", 5}, {"out_j.dll", joinedAt + 5}};
    for (auto &o : from) {
        SCOPED_TRACE(o.first);
        std::vector<double> r = Near("out_p.dll", o.first, o.second, simNow);
        for (double &v : r)
            v -= delays[o.first] - delays["out_p.dll"];
        printf("  %s (%+.0f ppm): %zu clicks, median %+.3f ms, worst %.3f ms\n", o.first.c_str(),
               devices[o.first].ppm, r.size(), Median(r), Worst(r));
        EXPECT_GT(r.size(), size_t(150 - o.second - 2));
        EXPECT_LT(fabs(Median(r)), 0.1);
        // A join is off by up to a clock step, taken out at the first lock while the drift
        // is still being learnt, and some of that shows first.
        EXPECT_LT(Worst(r), 1.2);
        EXPECT_FALSE(devices[o.first].overflowed);
        EXPECT_FALSE(devices[o.first].ranDry);
    }
    s.record->Close();
}

// Counting the music a joiner is placed by never resumes from a stale count: the dialog is up
// at the start of a track (the figures it shows are gathered) and closed, keeping in step is
// switched on for an output for the first time 20 s in, and that output joins again 30 s in.
// It follows from where it joined, so it is heard with the primary, not seconds off.
TEST_F(InStep, JoinedAfterTheDialogAndTheSwitchCameMidTrack)
{
    Begin({{"out_p.dll", 0}, {"out_j.dll", 300}}, "out_p.dll.delay=60\n", {"out_j.dll"});
    std::atomic<double> until{1e9};
    std::thread playback([&] {
        while (simNow < until.load())
            Step();
    });
    // The user at the dialog, on a thread of its own, while this thread runs it.
    auto useDialog = [&](const std::function<void(DialogKeys &)> &user) {
        std::atomic<bool> done{false};
        std::thread thread([&] {
            DialogKeys k;
            if (Until([&] {
                    k.dialog = OwnDialog("Orvelle: Output Timing");
                    return k.dialog && IsWindowVisible(k.dialog);
                })) {
                k.uiThread = GetWindowThreadProcessId(k.dialog, nullptr);
                user(k);
                if (!Until([&] { return !IsWindow(k.dialog); }))
                    PostMessageA(k.dialog, WM_COMMAND, IDCANCEL, 0);
            }
            done = true;
        });
        PostMessageA(s.host.window, WM_COMMAND, 1743, 0);
        PumpUntil([&] { return done.load(); }, 60000);
        thread.join();
    };
    useDialog([&](DialogKeys &k) {
        Until([&] { return simNow > 2; }, 20000);
        k.Key(VK_ESCAPE);
    });
    PumpUntil([&] { return simNow > 20; }, 20000);
    s.Command(Id("out_j.dll", 203));
    bool switched = false;
    useDialog([&](DialogKeys &k) {
        const int row = IndexOf("out_j.dll") < IndexOf("out_p.dll") ? 0 : 1;
        k.FocusOn(1001);
        k.Select(row);
        Until([&] { return k.Selected() == row; });
        k.Key(VK_SPACE);
        switched = Until([&] { return k.Checked(row); });
        k.Key(VK_RETURN);
    });
    ASSERT_TRUE(switched);
    PumpUntil([&] { return simNow > 30; }, 20000);
    s.Command(Id("out_j.dll", 203));
    s.Command(Id("out_j.dll", 203));
    const double joinedAt = simNow;
    until = joinedAt + 120;
    playback.join();
    std::vector<double> r = Near("out_p.dll", "out_j.dll", joinedAt + 5, simNow);
    for (double &v : r)
        v -= delays["out_j.dll"] - delays["out_p.dll"];
    printf("  out_j.dll (+300 ppm), joined at %.0f s: %zu clicks, median %+.3f ms, worst %.3f ms\n",
           joinedAt, r.size(), Median(r), Worst(r));
    EXPECT_GT(r.size(), 110u);
    EXPECT_LT(fabs(Median(r)), 0.1);
    EXPECT_LT(Worst(r), 1.2);
    EXPECT_EQ(IniValue(s.folder.Ini(), "Orvelle", "out_j.dll.follow"), "1");
    s.record->Close();
}

// Quit inside the primary's clock query, made to measure a following output: the following
// output is called no more.
TEST_F(InStep, QuitInsideThePrimarysClockQuery)
{
    Begin({{"out_a.dll", 0}, {"out_f.dll", 500}}, "out_f.dll.follow=1\n");
    LONG atQuit = -1;
    devices["out_a.dll"].extra = [&](int op) {
        if (op == OP_GETOUTPUTTIME && !stop) {
            stop = true;
            s.record->Quit();
            atQuit = TotalCalls(out["out_f.dll"]);
        }
    };
    RunTo(5);
    s.quit = true;
    ASSERT_TRUE(stop);
    EXPECT_EQ(TotalCalls(out["out_f.dll"]), atQuit) << "called after Quit";
}

// CanWrite from a thread other than the player's writer, held inside the primary's clock:
// the player's Write still reaches every output.
TEST_F(InStep, CanWriteOnAnotherThreadNeverCostsAWriteItsBlock)
{
    Begin({{"out_a.dll", 0}, {"out_f.dll", 500}}, "out_f.dll.follow=1\n");
    RunTo(5);
    HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> helper{0};
    devices["out_a.dll"].extra = [&](int op) {
        if (op == OP_GETOUTPUTTIME && GetCurrentThreadId() == helper.load()) {
            SetEvent(reached);
            WaitForSingleObject(release, 5000);
        }
    };
    std::thread other([&] {
        helper = GetCurrentThreadId();
        s.record->CanWrite();
        s.record->GetOutputTime();  // the player's clock, asked from that thread too
    });
    // Held there, or not measuring at all: either way the Write below must not be refused.
    WaitForSingleObject(reached, 1000);
    LONG a0 = CountOps(out["out_a.dll"], OP_WRITE), f0 = CountOps(out["out_f.dll"], OP_WRITE);
    s.record->Write(reinterpret_cast<char *>(block.data()), BLOCK * FRAME);
    EXPECT_EQ(CountOps(out["out_a.dll"], OP_WRITE), a0 + 1);
    EXPECT_EQ(CountOps(out["out_f.dll"], OP_WRITE), f0 + 1);
    SetEvent(release);
    other.join();
    devices["out_a.dll"].extra = nullptr;
    CloseHandle(reached);
    CloseHandle(release);
    s.record->Close();
}

// The player pauses. The pause reaches the primary alone: a following output plays on through
// what it holds and then waits, so when the pause ends it is ahead by what the primary still
// holds. Its lock starts again then and takes that out at once: from 5 s after the pause it is
// back in step. Some outputs, run dry, fill their buffer again before they play: their clock
// stands a while after the pause ends, and what the lock measures must not start before it moves.
struct InStepPause : InStep, testing::WithParamInterface<double> {};

TEST_P(InStepPause, APauseThatReachedThePrimaryAloneIsTakenOutWhenItEnds)
{
    Begin({{"out_a.dll", 0}, {"out_f.dll", 500}}, "out_f.dll.follow=1\n");
    Device &p = devices["out_a.dll"], &d = devices["out_f.dll"];
    d.restartS = GetParam();
    RunTo(60);
    s.record->Pause(1);
    p.running = false;  // its device stops; the other is not told
    stop = true;        // and the player writes nothing meanwhile
    p.idle = d.idle = 0;
    while (simNow < 70)
        Step();
    p.running = true;
    stop = false;
    s.record->Pause(0);
    RunTo(90);
    printf("  out_f.dll, playing again %.1f s after audio comes back, stood %.2f s of the "
           "primary's 10 s pause\n", d.restartS, d.idle);
    ASSERT_GT(d.idle, 8.0);  // it played on for a while: the pause did not reach it
    // Heard later from the pause on by as long as each stood. Scored click by click, as after a
    // restart at the pause's end: one a whole second off is not taken for the next.
    p.startAt += p.idle;
    d.startAt += d.idle;
    restartedAt = 70;
    Score();
    const std::vector<double> &o = offsets["out_f.dll"];
    printf("  from 5 s after the pause: %zu clicks, worst %.3f ms\n", o.size(), Worst(o));
    ASSERT_GT(o.size(), size_t(10));
    EXPECT_LT(Worst(o), 1.0);
}

INSTANTIATE_TEST_SUITE_P(RestartAfterRunningDry, InStepPause, testing::Values(0.0, 0.2, 0.5));

// A slow, irregular player, as on a busy machine: now and then its thread wakes 30 to 180 ms
// late and writes what it missed in a burst, for a while the primary's CanWrite answers room in
// 70% of its buffer, and twice it stalls for longer than the outputs hold. The primary has the
// delay, so the following output holds 200 ms less and runs out of audio first: it is heard
// later by as long as it stood alone (200 ms after the first stall, 100 ms after the second).
// Its lock must find that and take it out: from 5 s after it ran out on, it is where its delay
// puts it again. (The first lock, behind this player and a device 1000 ppm fast, comes within
// 1.1 ms from 5 s after the start and 0.6 ms from 10 s; first locks have tests of their own.)
TEST_F(InStep, AfterRunningOutOfAudioItIsBroughtBackInStep)
{
    Begin({{"out_a.dll", 0}, {"out_b.dll", 1000}}, "out_a.dll.delay=200\nout_b.dll.follow=1\n");
    Device &p = devices["out_a.dll"], &d = devices["out_b.dll"];
    std::mt19937 pace(2024);
    std::uniform_real_distribution<double> chance(0, 1), late(0.03, 0.18);
    const struct { double at, seconds; } stalls[] = {{20, 1.3}, {50, 0.9}};
    double wakeAt = 0;
    while (simNow < 65) {
        for (auto &stall : stalls)
            if (simNow >= stall.at && simNow < stall.at + STEP_S)
                wakeAt = simNow + stall.seconds;
        p.roomShare = simNow >= 32 && simNow < 44 ? 0.7 : 1;
        if (simNow >= wakeAt && chance(pace) < 0.02)
            wakeAt = simNow + late(pace);
        stop = simNow < wakeAt;
        Step();
    }
    ASSERT_FALSE(d.dryAt.empty());
    for (double t : d.dryAt)  // the stalls, and only they, ran it out of audio
        EXPECT_TRUE((t > 20 && t < 21.3) || (t > 50 && t < 51)) << "ran out at " << t << " s";
    // Click by click, those heard 10 s or more after the start and 5 s after it last ran out, each
    // matched to the nearest one it heard: a skip may have taken one out.
    std::vector<double> o;
    for (double hp : p.heard) {
        bool settled = hp >= 10;
        for (double t : d.dryAt)
            settled = settled && !(hp >= t && hp < t + 5);
        double best = 1e9;
        for (double hd : d.heard)
            if (fabs(hd - hp) < fabs(best))
                best = hd - hp;
        if (settled)
            o.push_back(best * 1000 + delays["out_a.dll"]);
    }
    printf("  %zu clicks, worst %.3f ms\n", o.size(), Worst(o));
    EXPECT_GE(o.size(), 40u);
    EXPECT_LT(Worst(o), 1.0);
    s.record->Close();
}

}  // namespace
