// Keeping outputs in step, in simulated time: devices whose clocks run fast or slow by a few
// hundred ppm, each with its own buffer and a clock that steps by 10 ms and jitters by 2 ms. The
// music carries a click every second; each device notes when it plays each click, and the
// offsets from the primary are compared with what the delays set.
#include <gtest/gtest.h>
#include <math.h>
#include <algorithm>
#include <functional>
#include <random>
#include <vector>
#include "../fanout/fanout.h"
#include "../demo/clicks.h"

namespace {

// A low rate keeps two simulated hours quick; the follower works the same at any rate.
const int RATE = 16000;
const int BLOCK = 1024;            // frames per Write of the player
// The simulation's time step: not a divisor of the clocks' 10 ms steps, so that readings fall
// at every phase of them, as a player's blocks do.
const double STEP_S = 0.00731;
const double PLAYER_BUFFER_S = 0.5;

struct Device {
    double ppm;
    double delayMs;
    bool follow;
    Follower *follower = nullptr;
    // Its stream since the clock started over: frames handed, and frames played by its clock.
    long long handed = 0;
    double played = 0;
    bool running = true;  // not paused
    double startAt = -1;  // when it began to play since its clock started over
    long skip = 0;        // input frames still to drop: the follower found it behind
    // A clock gone wrong from `faultFrom` to `faultTo` s: it answers `Faulty` of the true answer.
    double faultFrom = 0, faultTo = 0, faultStart = -1;
    std::function<double(double truth, double startTruth, double since)> faulty;
    double capacityS = 2.0;
    double shortMs = 0;   // silence its delay is handed short by at a start: that far ahead
    bool overflowed = false, ranDry = false;
    double clockStartMs = 0;
    ClickFinder clicks;  // in what it was handed
    bool enabled = true;     // off until it joins, for one enabled in mid-track
    double joinedAt = -1;    // when it last joined a stream under way
    std::vector<double> fixesAt;  // when its follower handed a correction to make at once
    // When each click it was handed was played, as it plays it: right where it ran out of audio
    // and stood, which its start and its rate alone do not tell.
    std::vector<double> heardAt;
    long joinSilence = 0;    // what it waits for when it joins: handed with its first block

    double Rate() const { return RATE * (1 + ppm * 1e-6); }
};

Device Dev(double ppm, double delayMs, bool follow)
{
    Device d;
    d.ppm = ppm;
    d.delayMs = delayMs;
    d.follow = follow;
    return d;
}

struct Sim {
    std::vector<Device> devices;  // [0] is the primary
    std::mt19937 random{12345};
    double now = 0;
    long long music = 0;  // frames of music the player has handed out since the last restart
    long long musicBase = 0;  // music frames before the last restart (a seek)
    std::vector<short> block = std::vector<short>(BLOCK);
    std::vector<short> silence = std::vector<short>(4096);
    // Offsets measured from clicks heard, per output, after the lock time: ms.
    std::vector<std::vector<double>> offsets;
    // Those after a later lock (a seek, once the output had locked before): its drift known.
    std::vector<std::vector<double>> relocked;
    std::vector<double> restartTimes;
    double bufferS = PLAYER_BUFFER_S;  // what the player keeps in the primary
    double supply = 0;  // > 0: the most music the player can hand a second, s; else all it wants
    double credit = 0;  // frames it may hand now, at that pace
    // The clocks are also read before the player writes, as a player that asks CanWrite first
    // does: at a start or after a seek, while the primary still holds nothing.
    bool readFirst = false;

    int Clock(Device &d)  // its GetOutputTime: 10 ms steps, +-2 ms jitter
    {
        double ms = d.played / RATE * 1000;
        double stepped = floor(ms / 10) * 10;
        std::uniform_real_distribution<double> jitter(-2, 2);
        double v = d.clockStartMs + stepped + jitter(random);
        if (d.faulty && now >= d.faultFrom && now < d.faultTo) {
            if (d.faultStart < 0)
                d.faultStart = v;
            v = d.faulty(v, d.faultStart, now - d.faultFrom);
        }
        return int(v < d.clockStartMs ? d.clockStartMs : v);
    }

    void Hand(Device &d, const short *samples, long frames)
    {
        d.clicks.Scan(samples, frames, 1, d.handed);
        d.handed += frames;
        if (d.handed - d.played > d.capacityS * RATE)
            d.overflowed = true;
    }

    void HandSilence(Device &d, long frames)
    {
        while (frames > 0) {
            long n = std::min<long>(frames, long(silence.size()));
            Hand(d, silence.data(), n);
            if (d.follower)
                FollowerSilence(d.follower, n);
            frames -= n;
        }
    }

    void Start()
    {
        offsets.assign(devices.size(), {});
        relocked.assign(devices.size(), {});
        for (Device &d : devices) {
            if (!d.enabled)
                continue;
            if (d.follow) {
                d.follower = NewFollower();
                FollowerStart(d.follower, RATE, 1, 16);
            }
            Restart(d, 0);
        }
    }

    void Restart(Device &d, double clockMs)
    {
        d.handed = 0;
        d.played = 0;
        d.startAt = -1;
        d.clockStartMs = clockMs;
        d.clicks.Reset();
        d.heardAt.clear();
        d.skip = 0;
        if (d.follower)
            FollowerRestart(d.follower);
        HandSilence(d, long((d.delayMs - d.shortMs) * RATE / 1000));
    }

    void Seek(double toMs)
    {
        Score();
        musicBase += music;
        music = 0;
        restartTimes.push_back(now);
        for (Device &d : devices)
            if (d.enabled)
                Restart(d, toMs);
    }

    // Enabled while the stream plays, as the plug-in does it: a clock of its own from 0, silence
    // for what the primary still holds plus its delay less the primary's, and a follower placed
    // in the music at the first block it is handed.
    void Enable(Device &d)
    {
        Device &p = devices[0];
        d.enabled = true;
        d.joinedAt = now;
        d.handed = 0;
        d.played = 0;
        d.startAt = -1;
        d.clockStartMs = 0;
        d.clicks.Reset();
        d.heardAt.clear();
        d.skip = 0;
        if (!d.follower) {
            d.follower = NewFollower();
            FollowerStart(d.follower, RATE, 1, 16);
        }
        FollowerRestart(d.follower);
        FollowerAwaitPlace(d.follower);
        long held = long(p.handed - p.played) + long((d.delayMs - p.delayMs) * RATE / 1000);
        d.joinSilence = held > 0 ? held : 0;
        d.skip = held < 0 ? -held : 0;
    }

    // The music: a click every second of it.
    void MakeBlock()
    {
        for (int i = 0; i < BLOCK; ++i) {
            long long m = musicBase + music + i;
            block[i] = m % RATE == 0 ? 30000 : 0;
        }
    }

    void WriteBlock()
    {
        MakeBlock();
        for (size_t k = 0; k < devices.size(); ++k) {
            Device &d = devices[k];
            if (!d.enabled)
                continue;
            if (!d.follower) {
                Hand(d, block.data(), BLOCK);
                continue;
            }
            if (!FollowerPlaced(d.follower)) {
                FollowerPlace(d.follower, double(music));
                HandSilence(d, d.joinSilence);
                FollowerSkip(d.follower, d.skip);
            }
            long dropped = std::min<long>(d.skip, BLOCK);
            d.skip -= dropped;
            const char *in = reinterpret_cast<const char *>(block.data() + dropped);
            int left = int(BLOCK - dropped) * 2;
            while (left > 0) {
                const char *out;
                int outBytes;
                int used = FollowerConvert(d.follower, in, left, &out, &outBytes);
                Hand(d, reinterpret_cast<const short *>(out), outBytes / 2);
                in += used;
                left -= used;
            }
        }
        music += BLOCK;
    }

    // The readings, back to back, as the playback thread takes them each time the player asks
    // whether it may write: far more often than the clocks step.
    void Observe()
    {
        Device &p = devices[0];
        int primaryMs = Clock(p);
        double primaryPlayed = (primaryMs - p.clockStartMs) * RATE / 1000.0;
        double primaryMusic = primaryPlayed - p.delayMs * RATE / 1000;
        // As the plug-in does: a primary holding nothing ran out of audio.
        const bool primaryRanOut = p.handed - p.played < 0.05 * RATE;
        for (size_t k = 1; k < devices.size(); ++k) {
            Device &d = devices[k];
            if (!d.follower || !d.enabled)
                continue;
            if (primaryRanOut)
                FollowerPrimaryRanOut(d.follower);
            int ms = Clock(d);
            double mk;
            long long played = (long long)((ms - d.clockStartMs) * RATE / 1000.0);
            if (primaryMusic <= 0 || !FollowerClockSane(d.follower, played) ||
                !FollowerHeardMusic(d.follower, played, &mk))
                continue;
            double error = (mk - primaryMusic) / RATE * 1000 + d.delayMs - p.delayMs;
            long fix = FollowerObserve(d.follower, error);
            if (fix)
                d.fixesAt.push_back(now);
            if (fix > 0)
                HandSilence(d, fix);
            else if (fix < 0) {
                FollowerSkip(d.follower, -fix);  // the next audio comes from further on
                d.skip += -fix;
            }
        }
    }

    void Advance()
    {
        now += STEP_S;
        for (Device &d : devices) {
            if (!d.running || !d.enabled)
                continue;
            if (d.startAt < 0) {
                if (!d.handed)
                    continue;  // a device starts to play once it has something
                d.startAt = now - STEP_S;
            }
            const double was = d.played;
            d.played += d.Rate() * STEP_S;
            if (d.played > d.handed) {
                d.played = double(d.handed);
                if (music > 0)
                    d.ranDry = true;
            }
            for (size_t c = d.heardAt.size(); c < d.clicks.at.size() && d.clicks.at[c] < d.played; ++c)
                d.heardAt.push_back(now - STEP_S + (d.clicks.at[c] - was) / d.Rate());
        }
        // The player keeps the primary's buffer full.
        Device &p = devices[0];
        if (readFirst)
            Observe();
        credit = supply > 0 ? std::min(credit + supply * RATE * STEP_S, double(BLOCK)) : 0;
        while (p.handed - p.played < bufferS * RATE && (supply <= 0 || credit >= BLOCK)) {
            WriteBlock();
            credit -= BLOCK;
        }
        Observe();
    }

    // Offsets of every click heard by both the primary and an output since the last restart,
    // taken from when each is heard, against what the delays set.
    void Score(double lockS = 5)
    {
        Device &p = devices[0];
        double since = restartTimes.empty() ? 0 : restartTimes.back();
        for (size_t k = 1; k < devices.size(); ++k) {
            Device &d = devices[k];
            if (!d.enabled)
                continue;
            // Each click the primary heard, against the nearest one the output heard: one that
            // joined under way heard fewer, from further on.
            const double from = std::max(since, d.joinedAt) + lockS;
            const bool firstLock = d.joinedAt < 0 ? since == 0 : since <= d.joinedAt;
            size_t j = 0;
            for (size_t c = 0; c < p.clicks.at.size(); ++c) {
                double hp = p.startAt + p.clicks.at[c] / p.Rate();
                // Heard only after the lock time, and before now.
                if (hp < from || hp > now)
                    continue;
                while (j + 1 < d.clicks.at.size() &&
                       fabs(d.startAt + d.clicks.at[j + 1] / d.Rate() - hp) <=
                           fabs(d.startAt + d.clicks.at[j] / d.Rate() - hp))
                    ++j;
                if (j >= d.clicks.at.size())
                    break;
                double hk = d.startAt + d.clicks.at[j] / d.Rate();
                if (hk > now || fabs(hk - hp) > 0.5)
                    continue;
                offsets[k].push_back((hk - hp) * 1000 - (d.delayMs - p.delayMs));
                if (!firstLock)
                    relocked[k].push_back(offsets[k].back());
            }
        }
    }
};

// Three outputs at -300, +150 and +500 ppm against the primary, for two simulated hours with a
// seek every ten minutes and one pause, and a fourth at -150 ppm enabled in mid-track: once
// locked (5 s after each start) each stays within 0.5 ms of where its delay puts it at every
// click, the median within 0.1 ms, and no buffer overflows or runs dry. The worst click comes
// just after a device's first lock, while its drift is still being learnt; after a seek, the
// drift known, they are smaller.
TEST(Follow, TwoHoursAtThreeDriftsStayWithinHalfAMillisecond)
{
    Sim sim;
    sim.devices = {Dev(0, 100, false), Dev(-300, 0, true), Dev(150, 250, true), Dev(500, 40, true),
                   Dev(-150, 80, true)};
    const double joinAt = 2717;  // the last one is enabled in mid-track, 45 min 17 s in
    sim.devices[4].enabled = false;
    sim.Start();
    const double hours = 2;
    double nextSeek = 600;
    bool paused = false;
    while (sim.now < hours * 3600) {
        sim.Advance();
        if (!sim.devices[4].enabled && sim.now >= joinAt)
            sim.Enable(sim.devices[4]);
        if (sim.now >= nextSeek) {
            sim.Seek(sim.now * 500);  // anywhere: the clocks start over at the seek's time
            nextSeek += 600;
        }
        // A pause of 20 s at 35 minutes: every device stops, clocks stand still.
        if (!paused && sim.now >= 2100) {
            paused = true;
            for (auto &d : sim.devices)
                d.running = false;
        }
        if (paused && sim.devices[0].running == false && sim.now >= 2120)
            for (auto &d : sim.devices)
                d.running = true;
    }
    sim.Score();
    for (size_t k = 1; k < sim.devices.size(); ++k) {
        SCOPED_TRACE("output at " + std::to_string(sim.devices[k].ppm) + " ppm");
        const auto &o = sim.offsets[k];
        const auto &later = sim.relocked[k];
        printf("  %+.0f ppm: %zu clicks, median %+.3f ms, worst %.3f ms (%.3f after a seek), "
               "drift measured %+.1f ppm\n",
               sim.devices[k].ppm, o.size(), Median(o), Worst(o), Worst(later),
               FollowerDrift(sim.devices[k].follower) * 1e6);
        const double heard = hours * 3600 - (k == 4 ? joinAt : 0);
        EXPECT_GT(o.size(), size_t(heard * 0.9));
        EXPECT_LT(Worst(o), 0.5);
        EXPECT_GT(later.size(), size_t(heard * 0.8));
        EXPECT_LT(fabs(Median(o)), 0.1);
        EXPECT_FALSE(sim.devices[k].overflowed);
        EXPECT_FALSE(sim.devices[k].ranDry);
        EXPECT_NEAR(FollowerDrift(sim.devices[k].follower) * 1e6, sim.devices[k].ppm, 20);
    }
    for (auto &d : sim.devices)
        FreeFollower(d.follower);
}

// What an output holds is heard only later, and the loop steers by where the frames it writes
// now will be heard. Behind a deep buffer that prediction carries what is still unknown of the
// drift; unless the loop allows for it, it swings past and rings for tens of seconds. The first
// lock may start further off behind a deep buffer (what it holds was made before the drift was
// known), but from 30 s on every depth is in step.
TEST(Follow, AFirstLockSettlesWhateverTheOutputHolds)
{
    for (double bufferS : {0.5, 1.0, 2.0, 5.0}) {
        for (double ppm : {-300.0, 500.0}) {
            SCOPED_TRACE(std::to_string(bufferS) + " s held, " + std::to_string(ppm) + " ppm");
            Sim sim;
            sim.bufferS = bufferS;
            sim.devices = {Dev(0, 100, false), Dev(ppm, 40, true)};
            for (auto &d : sim.devices)
                d.capacityS = bufferS + 1.5;
            sim.Start();
            while (sim.now < 120)
                sim.Advance();
            sim.Score(30);
            const std::vector<double> o = sim.offsets[1];
            sim.offsets[1].clear();
            sim.Score();
            const double atFirst = Worst(sim.offsets[1]);
            printf("  %.1f s held, %+.0f ppm: worst %.3f ms after the first lock, %.3f from 30 s\n",
                   bufferS, ppm, atFirst, Worst(o));
            ASSERT_GT(o.size(), size_t(80));
            EXPECT_LT(Worst(o), 0.5);
            EXPECT_FALSE(sim.devices[1].overflowed);
            EXPECT_FALSE(sim.devices[1].ranDry);
            FreeFollower(sim.devices[1].follower);
        }
    }
}

// A first lock, against a primary whose drift against this output is not known yet, over twenty
// draws of the clocks' jitter: the clocks step by 10 ms, so the first seconds' readings are
// noisy, and the drift must be learnt from them before what is written now is heard. Behind half
// a second or a second of buffer, few first locks may be over 0.5 ms from 5 s on, and the worst
// clicks must be small on the whole. A loop that learns the drift from the error it steers
// follows the first readings' noise: behind a second it misses twice as often, and its mean
// worst click is a fifth larger.
TEST(Follow, FirstLocksOverManyDrawsOfTheClocksJitter)
{
    const int DRAWS = 20;
    struct {
        double bufferS;
        int allowed;    // first locks of the 60 that may have a click over 0.5 ms
        double meanMs;  // and the most their worst clicks may average
    } cases[] = {{0.5, 2, 0.26}, {1.0, 6, 0.30}};
    for (auto &c : cases) {
        int over = 0, locks = 0;
        double worst = 0, sum = 0;
        for (int draw = 1; draw <= DRAWS; ++draw) {
            Sim sim;
            sim.random.seed(draw);
            sim.bufferS = c.bufferS;
            sim.devices = {Dev(0, 100, false), Dev(-300, 0, true), Dev(150, 250, true),
                           Dev(500, 40, true)};
            for (auto &d : sim.devices)
                d.capacityS = c.bufferS + 1.5;
            sim.Start();
            while (sim.now < 40)
                sim.Advance();
            sim.Score();
            for (size_t k = 1; k < sim.devices.size(); ++k) {
                const double w = Worst(sim.offsets[k]);
                over += w > 0.5;
                worst = std::max(worst, w);
                sum += w;
                locks++;
                EXPECT_LT(w, 1.0) << "draw " << draw << ", " << sim.devices[k].ppm << " ppm";
                FreeFollower(sim.devices[k].follower);
            }
        }
        printf("  %.1f s held: %d of %d first locks over 0.5 ms, worst %.3f ms, mean %.3f ms\n",
               c.bufferS, over, locks, worst, sum / locks);
        EXPECT_LE(over, c.allowed) << c.bufferS << " s held";
        EXPECT_LT(sum / locks, c.meanMs) << c.bufferS << " s held";
    }
}

// An output 200 ms ahead at its first lock takes that out at once with silence, which is heard
// only once what it holds has played. A lock started again meanwhile (another primary chosen)
// must read the error as the jump leaves it, not take the 200 ms out a second time.
TEST(Follow, ALockStartedAgainWhileItsJumpIsOnItsWayTakesItOutOnce)
{
    Sim sim;
    sim.devices = {Dev(0, 0, false), Dev(0, 200, true)};
    Device &d = sim.devices[1];
    d.shortMs = 200;
    sim.Start();
    while (!FollowerLocked(d.follower))
        sim.Advance();
    FollowerReference(d.follower, &sim.devices[0]);  // another primary than none before
    while (sim.now < 30)
        sim.Advance();
    sim.Score();
    ASSERT_GT(sim.offsets[1].size(), size_t(20));
    EXPECT_LT(Worst(sim.offsets[1]), 1.0);
    FreeFollower(d.follower);
}

// The same devices with nobody following: the offset grows as the clocks part, 3.6 ms per hour
// per ppm, so the test above can fail.
TEST(Follow, WithoutFollowingTheOffsetGrowsAsTheClocksPart)
{
    Sim sim;
    sim.devices = {Dev(0, 0, false), Dev(-300, 0, false), Dev(500, 0, false)};
    for (auto &d : sim.devices)
        d.capacityS = 60;
    sim.Start();
    while (sim.now < 600)
        sim.Advance();
    sim.Score(0);
    for (size_t k = 1; k < sim.devices.size(); ++k) {
        const auto &o = sim.offsets[k];
        ASSERT_FALSE(o.empty());
        // Heard earlier when the device runs fast: 10 minutes at p ppm is -p / 100 ms.
        double expected = -sim.devices[k].ppm * 600 * 1e-3 / (1 + sim.devices[k].ppm * 1e-6);
        EXPECT_NEAR(o.back(), expected, 1.0) << sim.devices[k].ppm << " ppm";
    }
}

}  // namespace

namespace {

// THD+N of a 1 kHz sine at -1 dBFS, 16-bit stereo at 44.1 kHz, through a follower whose loop
// has locked onto an output running 300 ppm fast: the sine fitted at the frequency the output
// carries, and all that is left over (distortion, resampling images, rounding) against it.
TEST(Follow, SineThroughAnOutputCorrectedAt300PpmStaysClean)
{
    const int RATE = 44100, BLOCK = 1024;
    const double AMPLITUDE = 32767 * pow(10, -1 / 20.0), DRIFT = 300e-6;
    Follower *f = NewFollower();
    ASSERT_TRUE(f && FollowerStart(f, RATE, 2, 16));
    std::vector<short> in(BLOCK * 2);
    std::vector<double> left;
    long long fed = 0;
    double error = 0;  // ms the output is ahead: a device 300 ppm fast, the ratio taking it out
    const double seconds = 81, measureFrom = 80;
    while (fed < (long long)(seconds * RATE)) {
        for (int i = 0; i < BLOCK; ++i) {
            short v = short(lrint(AMPLITUDE * sin(2 * M_PI * 1000 * double(fed + i) / RATE)));
            in[2 * i] = in[2 * i + 1] = v;
        }
        const char *p = reinterpret_cast<const char *>(in.data());
        int pending = BLOCK * 4;
        while (pending > 0) {
            const char *out;
            int outBytes;
            int used = FollowerConvert(f, p, pending, &out, &outBytes);
            p += used;
            pending -= used;
            const short *s = reinterpret_cast<const short *>(out);
            if (fed >= (long long)(measureFrom * RATE))
                for (int i = 0; i < outBytes / 4; ++i)
                    left.push_back(s[2 * i]);
        }
        fed += BLOCK;
        error += (DRIFT - (FollowerRatio(f) - 1)) * BLOCK / RATE * 1000;
        FollowerObserve(f, error);
    }
    EXPECT_NEAR((FollowerRatio(f) - 1) * 1e6, 300, 5);
    // The sine as the output carries it, near 1 kHz over the ratio (the loop still moves it by
    // a fraction of a ppm), over 0.2 s.
    left.resize(8192);
    double thdn = ThdN(left, 2 * M_PI * 1000 / FollowerRatio(f) / RATE);
    printf("  THD+N at +300 ppm: %.1f dB over %zu samples\n", thdn, left.size());
    EXPECT_LE(thdn, -90.0);
    FreeFollower(f);
}

}  // namespace

namespace {

// A following output's clock goes wrong in the middle of a track: it sticks, drops to nought,
// runs backwards or leaps ahead. Its readings are held, the ratio stays on its course, and the
// output stays in step throughout. A clock stuck for a second or three is the subtle one: the
// first reading after it comes with all the music handed meanwhile, and must not count as a
// window's worth of readings.
TEST(Follow, AClockGoneWrongIsHeldNotFollowed)
{
    struct {
        const char *name;
        double seconds;
        std::function<double(double, double, double)> faulty;
    } cases[] = {
        {"stuck", 10, [](double, double at, double) { return at; }},
        {"at nought", 10, [](double, double, double) { return 0.0; }},
        {"backwards", 10, [](double, double at, double since) { return at - since * 1000; }},
        {"2 s ahead", 10, [](double truth, double, double) { return truth + 2000; }},
        {"stuck for 1 s", 1, [](double, double at, double) { return at; }},
        {"stuck for 3 s", 3, [](double, double at, double) { return at; }},
        // Wrong by a little, within what the output holds: nothing ran out, so nothing moved.
        {"60 ms ahead for 2 s", 2, [](double truth, double, double) { return truth + 60; }},
        {"80 ms behind for 3 s", 3, [](double truth, double, double) { return truth - 80; }},
    };
    // Read only after the player wrote; or also before, with a seek at 30 s: both times the
    // primary holds nothing for a moment, and that is no output running out of audio.
    for (bool readFirst : {false, true})
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << (readFirst ? ", read first, a seek" : ""));
        Sim sim;
        sim.readFirst = readFirst;
        sim.devices = {Dev(0, 0, false), Dev(300, 0, true)};
        sim.devices[1].faultFrom = 60;
        sim.devices[1].faultTo = 60 + c.seconds;
        sim.devices[1].faulty = c.faulty;
        sim.Start();
        while (sim.now < 120) {
            if (readFirst && sim.now >= 30 && sim.now < 30 + STEP_S)
                sim.Seek(200000);
            sim.Advance();
        }
        sim.Score();
        const auto &o = sim.offsets[1];
        EXPECT_GT(o.size(), 100u);
        printf("  clock %s%s: worst %.3f ms\n", c.name, readFirst ? ", read first, a seek" : "",
               Worst(o));
        EXPECT_LT(Worst(o), 0.5);
        EXPECT_NEAR(FollowerDrift(sim.devices[1].follower) * 1e6, 300, 30);
        FreeFollower(sim.devices[1].follower);
    }
}

// A player that cannot hand music as fast as it plays (a slow stream, a slow decoder) for 30 s:
// each output plays each block as it comes, so they stand where they stand, off by their
// delays, and a correction taken then would only drop music or add silence that the next
// shortfall takes back, again and again. Once the player keeps up again, they are brought into
// step once.
TEST(Follow, AStarvedPlayerDoesNotMoveTheOutputAgainAndAgain)
{
    const struct {
        double supply, primaryDelayMs, delayMs;
    } cases[] = {{0.9, 200, 0}, {0.9, 0, 200}, {0.97, 200, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.supply << " of real time, delays " << c.primaryDelayMs
                                        << " and " << c.delayMs << " ms");
        Sim sim;
        sim.devices = {Dev(0, c.primaryDelayMs, false), Dev(150, c.delayMs, true)};
        Device &d = sim.devices[1];
        sim.Start();
        while (sim.now < 80) {
            sim.supply = sim.now >= 20 && sim.now < 50 ? c.supply : 0;
            sim.Advance();
        }
        // Click by click from 60 s, each as it was played against the nearest the output played.
        Device &p = sim.devices[0];
        std::vector<double> o;
        for (double hp : p.heardAt) {
            double best = 1e9;
            for (double hd : d.heardAt)
                if (fabs(hd - hp) < fabs(best))
                    best = hd - hp;
            if (hp >= 60)
                o.push_back(best * 1000 - (c.delayMs - c.primaryDelayMs));
        }
        int during = 0, after = 0;
        for (double t : d.fixesAt)
            (t >= 20 && t < 50 ? during : t >= 50 ? after : during) += t >= 20;
        printf("  %.2f of real time, delays %.0f and %.0f ms: %d corrections while starved, %d "
               "after, worst %.3f ms from 60 s\n",
               c.supply, c.primaryDelayMs, c.delayMs, during, after, Worst(o));
        EXPECT_LE(during, 1);
        EXPECT_LE(after, 1);
        EXPECT_GT(o.size(), 15u);
        EXPECT_LT(Worst(o), 0.5);
        FreeFollower(d.follower);
    }
}

// Readings held for a while (here just after the first lock, as a change of delay holds them
// until it is heard) must not leave the correction of the moment running on: the ratio follows
// what it has taken out as it writes, and the output settles from where it was, without
// swinging past the primary to the other side.
TEST(Follow, ReadingsHeldWhileACorrectionRunsDoNotOvershoot)
{
    Sim sim;
    sim.devices = {Dev(0, 100, false), Dev(0, 100, true)};
    Device &d = sim.devices[1];
    d.shortMs = -1.2;  // starts 1.2 ms behind: slewed, not jumped
    sim.Start();
    while (!FollowerLocked(d.follower))
        sim.Advance();
    FollowerHold(d.follower, long(2.5 * RATE));
    while (sim.now < 30)
        sim.Advance();
    sim.Score(0);
    const auto &o = sim.offsets[1];
    ASSERT_GT(o.size(), 20u);
    const double before = fabs(o.front());
    double furthest = 0;
    for (double v : o)
        furthest = std::max(furthest, fabs(v));
    printf("  %.3f ms off before the lock; the furthest after it %.3f ms, the last %.3f ms\n",
           o.front(), furthest, o.back());
    EXPECT_GT(before, 0.8);
    for (double v : o)
        EXPECT_LT(v * o.front() < 0 ? fabs(v) : 0, 0.5) << "swung past the primary";
    EXPECT_LT(furthest, before + 0.1);
    EXPECT_LT(fabs(o.back()), 0.3);
    FreeFollower(d.follower);
}

}  // namespace
