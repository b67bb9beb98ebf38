// What an output does not take waits for it: devices with less room than the player keeps
// ahead, which refuse what does not fit as a sound card's plug-in does; a primary faster than
// real time; one that takes nothing for seconds and is cut loose, then heard again; clocks that
// are not real time. Devices are stand-ins with a buffer that plays at its rate, in simulated
// time where only bytes are judged, in real time where the player's pace and the system's clock
// take part.
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include "support/harness.h"
#include "support/timing_dialog.h"

namespace {

const int RATE = 44100, FRAME = 4;
const double PER_SECOND = RATE * FRAME;

// Simulated seconds, or real ones since the test began.
bool realClock;
double simNow;
LONGLONG startCount, countsPerSecond;
double Clock()
{
    if (!realClock)
        return simNow;
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return double(c.QuadPart - startCount) / double(countsPerSecond);
}
void StartClock(bool real)
{
    realClock = real;
    simNow = 0;
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    startCount = c.QuadPart;
    countsPerSecond = f.QuadPart;
}

// A device's state is taken by its own calls (on the player's thread) and by the test.
std::mutex deviceLock;

// A sound device: a buffer of `ring` bytes played at its rate. With no room for a block, it
// refuses it whole. One with no ring takes everything at once and says all of it has played,
// as a disk writer does. One stuck neither plays nor takes anything.
struct Device {
    StandinState *st = nullptr;
    long long ring = 0;
    long long handed = 0;
    double played = 0;
    double last = 0;          // when it last played on
    double stuckFrom = -1, stuckTo = -1;
    double speed = 1;         // its clock against real time: below 1 it plays slow
    bool started = false;
    long long took = 0;       // bytes it ever took, across Opens and Flushes
    long long writtenOut = 0; // bytes a test writes to the player, for the lead below
    double mostAhead = 0;     // how far, in s, the player ever was ahead of what it played
    int ranDry = 0;           // times it had played all while the player still had music
    bool watchDry = false;
    // Clicks heard: (the music's second, when), placed as each block goes in.
    std::vector<std::pair<int, double>> clicks;

    bool Stuck(double t) const { return t >= stuckFrom && t < stuckTo; }
    void Advance(double t)
    {
        if (!ring) {
            played = double(handed);
        } else if (started && !Stuck(t)) {
            played = std::min(double(handed), played + (t - last) * PER_SECOND * speed);
            if (watchDry && played >= double(handed))
                ++ranDry;
        }
        last = t;
    }
    long long Held() const { return handed - (long long)played; }
};

void DeviceHook(StandinState *st, int op, void *context)
{
    Device &d = *static_cast<Device *>(context);
    std::lock_guard<std::mutex> held(deviceLock);
    const double t = Clock();
    d.Advance(t);
    switch (op) {
    case OP_OPEN:
        d.handed = 0;
        d.played = 0;
        d.started = false;
        break;
    case OP_WRITE: {
        const int n = st->writeLength;
        if (d.Stuck(t) || (d.ring && d.Held() + n > d.ring)) {
            st->writeResult = 1;
            break;
        }
        st->writeResult = 0;
        // Clicks: a full-scale left sample; the right one says which second of the music.
        const short *s = reinterpret_cast<const short *>(st->writeBuffer);
        for (int f = 0; f + 1 < n / 2; f += 2)
            if (s[f] == 32000)
                d.clicks.push_back({s[f + 1], t + (double(d.handed) + f * 2 - d.played) / PER_SECOND});
        d.handed += n;
        d.took += n;
        d.started = true;
        break;
    }
    case OP_CANWRITE:
        st->canWriteResult = d.Stuck(t) ? 0 : d.ring ? int(std::max(0ll, d.ring - d.Held())) : 1 << 16;
        break;
    case OP_GETOUTPUTTIME:
        st->outputTime = int(d.played * 1000 / PER_SECOND);
        break;
    case OP_GETWRITTENTIME:
        st->writtenTime = int(double(d.handed) * 1000 / PER_SECOND);
        break;
    case OP_FLUSH:  // what it holds is dropped; its clock goes on from what it played
        d.handed = (long long)d.played;
        break;
    }
    st->isPlayingResult = d.Held() > 0;
}

// The player: music of a counting pattern, or clicks once a second, written as the room it is
// told allows, from whichever thread calls.
struct Music {
    long long at = 0;  // frames of the music so far
    bool clicks = false;
    std::string Block(int bytes)
    {
        std::string b(size_t(bytes), '\0');
        short *s = reinterpret_cast<short *>(&b[0]);
        for (int i = 0; i < bytes / 2; ++i) {
            const long long frame = at + i / 2;
            if (clicks)
                s[i] = i % 2 ? short(frame / RATE) : frame % RATE == 0 ? 32000 : 0;
            else  // never silence, and each frame tells where it lies
                s[i] = short(i % 2 ? (frame * 7 >> 16) | 0x100 : (frame * 7) | 1);
        }
        return b;
    }
};

struct Scene : Player {
    std::map<std::string, Device> devices;
    std::string played;  // every byte written to the player
    Music music;

    void Begin(const std::vector<std::pair<std::string, long long>> &rings, const std::string &keys,
               int bufferMs, bool real)
    {
        StartClock(real);
        std::vector<std::pair<std::string, int>> outputs;
        for (auto &o : rings)
            outputs.push_back({o.first, o.first == rings[0].first ? 2 : 1});
        Start(outputs, "messages=0\n" + keys);
        for (auto &o : rings) {
            Device &d = devices[o.first];
            d.st = out[o.first];
            d.ring = o.second;
            d.st->refusesUntaken = 1;
            d.st->hookContext = &d;
            d.st->hook = DeviceHook;
        }
        ASSERT_GE(s.record->Open(RATE, 2, 16, bufferMs, 200), 0);
        s.host.playState = 1;
    }

    void Step(double dt)
    {
        if (realClock)
            Sleep(DWORD(dt * 1000));
        std::lock_guard<std::mutex> held(deviceLock);
        simNow += dt;
        for (auto &o : devices) {
            o.second.Advance(Clock());
            o.second.st->isPlayingResult = o.second.Held() > 0;
        }
    }

    // Writes `seconds` of music in blocks as the player's room allows, then waits until nothing
    // plays any more, as a player does at the end of a track.
    void Play(Music &m, double seconds, int block)
    {
        const long long end = m.at + (long long)(seconds * RATE);
        while (m.at < end) {
            while (m.at < end && s.record->CanWrite() >= block) {
                std::string b = m.Block(block);
                s.record->Write(&b[0], block);
                played += b;
                m.at += block / FRAME;
                std::lock_guard<std::mutex> held(deviceLock);
                for (auto &o : devices) {
                    Device &d = o.second;
                    d.writtenOut += block;
                    d.mostAhead = std::max(d.mostAhead, (double(d.writtenOut) - d.played) / PER_SECOND);
                }
            }
            Step(0.005);
        }
        {
            std::lock_guard<std::mutex> held(deviceLock);
            for (auto &o : devices)
                o.second.watchDry = false;  // the music is all written: now each plays out
        }
        for (double waited = 0; s.record->IsPlaying() && waited < 30; waited += 0.005)
            Step(0.005);
    }
};

// The player's playback thread, writing one block each time it is asked, as a player whose main
// thread asks CanWrite and IsPlaying; it answers what other threads send it between blocks (a
// plug-in may keep a window on it), and times each Write.
struct PlaybackThread {
    Session &s;
    std::atomic<int> request{0};  // 1: write `block`; 2: done
    std::atomic<bool> stop{false};
    std::atomic<double> lastWriteS{0};
    std::atomic<HWND> window{nullptr};
    std::string block;
    std::thread thread;

    explicit PlaybackThread(Session &session) : s(session)
    {
        thread = std::thread([this] {
            window = CreateWindowA("STATIC", "playback", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   nullptr, nullptr);
            while (!stop) {
                MSG msg;
                while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
                    DispatchMessageA(&msg);
                if (request == 1) {
                    LARGE_INTEGER a, b, f;
                    QueryPerformanceCounter(&a);
                    s.record->Write(&block[0], int(block.size()));
                    QueryPerformanceCounter(&b);
                    QueryPerformanceFrequency(&f);
                    lastWriteS = double(b.QuadPart - a.QuadPart) / double(f.QuadPart);
                    request = 2;
                }
                Sleep(0);
            }
            DestroyWindow(window);
        });
        while (!window)
            Sleep(1);
    }
    void Start(const std::string &b)  // asks for one Write, and returns at once
    {
        block = b;
        request = 1;
    }
    bool Done() const { return request == 2; }
    void Write(const std::string &b)  // and waits for it
    {
        Start(b);
        while (!Done())
            Sleep(0);
        request = 0;
    }
    ~PlaybackThread()
    {
        stop = true;
        thread.join();
    }
};

std::string Silence(int ms)
{
    return std::string(size_t((long long)RATE * ms / 1000) * FRAME, '\0');
}

std::string LeftOnly(const std::string &in)
{
    std::string out = in;
    for (size_t f = 0; f + FRAME <= out.size(); f += FRAME)
        memcpy(&out[f + 2], &out[f], 2);
    return out;
}

// Every byte reaches an output whose buffer holds less than the player keeps ahead, and that
// refuses a block it has no room for: with its delay's silence and its channels, in blocks that
// end inside a frame, after a seek; and beside a primary that takes everything at once, which
// no longer runs the player further ahead of it than the player's buffer. One that has room
// for all is never asked its room, and gets the player's blocks as before.
TEST(Backlog, EveryByteReachesAnOutputWithLessRoomThanThePlayerKeepsAhead)
{
    struct Case {
        const char *name;
        double primaryRing;  // s; 0: takes everything at once, its clock says all has played
        int bufferMs;
        const char *keys;
        int block;
        bool seek;
        bool waits;  // something waits for the output at times
    } cases[] = {
        {"the player 0.5 s ahead", 0.5, 500, "", 8192, false, false},
        {"the player 2 s ahead", 2, 2000, "", 8192, false, true},
        {"the player 5 s ahead", 5, 5000, "", 8192, false, true},
        {"a primary that takes all at once", 0, 500, "", 8192, false, true},
        {"a delay, its left channel, blocks inside frames", 2, 2000,
         "out_s.dll.delay=300\nout_s.dll.channels=left\n", 8190, false, true},
        {"a seek", 2, 2000, "out_s.dll.delay=100\n", 8192, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene t;
        t.Begin({{"out_p.dll", (long long)(c.primaryRing * PER_SECOND)}, {"out_s.dll", (long long)(0.7 * PER_SECOND)}},
                c.keys, c.bufferMs, false);
        Device &p = t.devices["out_p.dll"], &sd = t.devices["out_s.dll"];
        Music m;
        size_t fromSeek = 0;
        if (c.seek) {
            t.Play(m, 1.5, c.block);
            t.s.record->Flush(9000);
            fromSeek = size_t(sd.st->captured);
            t.played.clear();
            m.at = 9 * RATE;
        }
        t.Play(m, 3, c.block);
        const std::string got(sd.st->capture + fromSeek, size_t(sd.st->captured) - fromSeek);
        std::string want = t.played;
        if (strstr(c.keys, "left"))
            want = LeftOnly(want.substr(0, want.size() - want.size() % FRAME));
        want = Silence(strstr(c.keys, "delay=300") ? 300 : strstr(c.keys, "delay=100") ? 100 : 0) + want;
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        if (!c.seek) {
            EXPECT_EQ(std::string(p.st->capture, size_t(p.st->captured)), t.played);
        }
        // Asked its room once it refused, or from its Open when its buffer was measured
        // smaller than what it must hold; never when all it was handed fit.
        EXPECT_EQ(CountOps(sd.st, OP_CANWRITE) > 0, c.waits);
        if (!c.waits) {
            EXPECT_EQ(sd.st->refused, 0);
        }
        if (!c.primaryRing) {
            // Ahead of the output that plays in real time by its ring, the player's buffer and
            // a little: no further.
            printf("  beside a primary that takes all at once: the player was at most %.2f s "
                   "ahead of the other output\n", sd.mostAhead);
            EXPECT_LT(sd.mostAhead, 0.7 + 0.5 + 0.25 + 0.2);
        }
        t.s.record->Close();
        t.ExpectSound();
    }
}

// What no player of ours sends otherwise: 8-, 24- and 32-bit, one to eight channels, 8 to
// 192 kHz, blocks of any length, most ending inside a frame; beside an output kept in step (at
// these formats it plays as it is) with a delay, which refuses a third of its blocks at random
// and at times answers CanWrite with next to no room. It still gets every byte, in order, after
// its delay's silence.
struct Chaos {
    std::mt19937 random{7};
    bool on = true;
};
void RefusesAtRandom(StandinState *st, int op, void *context)
{
    Chaos &c = *static_cast<Chaos *>(context);
    if (op == OP_WRITE)
        st->writeResult = c.on && c.random() % 3 == 0;
    else if (op == OP_CANWRITE)
        st->canWriteResult = c.on && c.random() % 4 == 0 ? 100 : 1 << 20;
}

TEST(Backlog, EveryFormatReachesAnOutputThatRefusesAtRandom)
{
    const struct {
        int rate, channels, bits;
    } formats[] = {{96000, 6, 24}, {8000, 1, 8}, {48000, 2, 32}, {44100, 8, 16}, {192000, 2, 24}, {22050, 3, 24}};
    for (auto &f : formats) {
        SCOPED_TRACE(testing::Message() << f.rate << " Hz, " << f.channels << " channels, " << f.bits << " bits");
        Player t;
        t.Start({{"out_p.dll", 2}, {"out_s.dll", 1}}, "messages=0\nout_s.dll.delay=70\nout_s.dll.follow=1\n");
        StandinState *o = t.out["out_s.dll"];
        Chaos chaos;
        o->refusesUntaken = 1;
        o->hookContext = &chaos;
        o->hook = RefusesAtRandom;
        ASSERT_GE(t.s.record->Open(f.rate, f.channels, f.bits, 500, 200), 0);
        const int frameBytes = f.channels * f.bits / 8;
        std::string written;
        std::mt19937 sizes(f.rate + f.channels);
        while (written.size() < 600000) {
            std::string b(1 + sizes() % 9000, '\0');
            for (size_t i = 0; i < b.size(); ++i)
                b[i] = char((written.size() + i) * 37 / 5 + 1);
            t.s.record->CanWrite();
            ASSERT_EQ(t.s.record->Write(&b[0], int(b.size())), 0);
            written += b;
        }
        std::string want(size_t(f.rate * 70 / 1000) * frameBytes, f.bits == 8 ? '\x80' : '\0');
        want += written;  // as it is, the part of a frame at the end too: nothing maps it
        chaos.on = false;  // it takes all again: what waits goes out
        for (int k = 0; k < 100 && o->captured < int(want.size()); ++k) {
            t.s.record->CanWrite();
            t.s.record->IsPlaying();
        }
        printf("  %d Hz, %d channels, %d bits: %d blocks refused, %d of %zu bytes got\n", f.rate,
               f.channels, f.bits, int(o->refused), int(o->captured), want.size());
        EXPECT_GT(o->refused, 20);
        ASSERT_EQ(size_t(o->captured), want.size());
        EXPECT_TRUE(std::string(o->capture, want.size()) == want);
        t.s.record->Close();
        t.ExpectSound();
    }
}

// The player's answers are the primary's while every output takes what it is handed: its room,
// and its own answer to a Write, refusal included, which is the player's business.
TEST(Backlog, ThePrimarysAnswersStandWhileEveryOutputKeepsUp)
{
    Player t;
    Session &s = t.s;
    auto &out = t.out;
    t.Start({{"out_p.dll", 2}, {"out_s.dll", 1}});
    StandinState *p = out["out_p.dll"], *o = out["out_s.dll"];
    p->canWriteResult = 12345;
    o->canWriteResult = 0;  // never asked: it never refused
    ASSERT_GE(s.record->Open(RATE, 2, 16, 1000, 200), 0);
    char block[4096] = {};
    for (int answer : {0, 1, 0}) {
        p->writeResult = answer;
        EXPECT_EQ(s.record->Write(block, sizeof block), answer);
        EXPECT_EQ(s.record->CanWrite(), 12345);
    }
    EXPECT_EQ(CountOps(o, OP_CANWRITE), 0);
    EXPECT_EQ(o->captured, 3 * int(sizeof block));
    // Once it refuses, the room the player is told is what can still wait for it, with its own.
    o->writeResult = 1;
    o->refusesUntaken = 1;
    EXPECT_EQ(s.record->Write(block, sizeof block), 0);
    o->writeResult = 0;
    o->canWriteResult = 100;
    EXPECT_EQ(s.record->CanWrite(), 12345);
    EXPECT_GT(CountOps(o, OP_CANWRITE), 0);
    EXPECT_EQ(o->captured, 3 * int(sizeof block) + 100);  // as far as its room went
    s.record->Close();
}

// Writes the scene's music up to frame `end`, a block of 8192 bytes whenever CanWrite has room
// for one, looking again every 5 ms, as a player's thread does.
void WriteMusicTo(Scene &t, long long end)
{
    while (t.music.at < end) {
        while (t.music.at < end && t.s.record->CanWrite() >= 8192) {
            std::string b = t.music.Block(8192);
            t.s.record->Write(&b[0], 8192);
            t.music.at += 8192 / FRAME;
        }
        Sleep(5);
    }
}

// The row of an output in the timing dialog's list.
int RowOf(DialogDriver &d, const char *file)
{
    for (int r = 0; r < 8; ++r)
        if (d.Cell(r, COL_OUTPUT) == file)
            return r;
    return -1;
}

// Writes the scene's music on a thread of its own, as a player does, while `drive` runs the
// timing dialog from this one; returns once both are done.
void PlayWithDialog(Scene &t, double seconds, const std::function<void(DialogDriver &)> &drive)
{
    std::atomic<bool> finished{false};
    std::thread player([&] {
        t.Play(t.music, seconds, 8192);
        finished = true;
    });
    WithDialog(t.s, drive);
    PumpUntil([&] { return finished.load(); }, 120000);
    player.join();
}

// A secondary whose device takes nothing for ten seconds, as one unplugged or gone from the
// network: the primary plays on without a gap; two seconds in, the output is cut loose, and
// what it misses is counted and shown in its State, the Lost column and a warning; once it
// takes audio again it is heard with the primary within seconds.
TEST(Backlog, AnOutputThatTakesNothingForTenSecondsIsCutLooseAndHeardAgain)
{
    Scene t;
    t.Begin({{"out_p.dll", (long long)(2 * PER_SECOND)}, {"out_s.dll", (long long)(0.5 * PER_SECOND)}},
            "", 2000, true);
    Device &p = t.devices["out_p.dll"], &o = t.devices["out_s.dll"];
    const double STUCK = 3, FREED = 13;
    {
        std::lock_guard<std::mutex> held(deviceLock);
        o.stuckFrom = STUCK;
        o.stuckTo = FREED;
    }
    t.music.clicks = true;
    double looseAt = -1, backAt = -1;
    std::string lost, warning;
    PlayWithDialog(t, 22, [&](DialogDriver &d) {
        {
            std::lock_guard<std::mutex> held(deviceLock);
            p.watchDry = true;
        }
        const int row = RowOf(d, "out_s.dll");
        ASSERT_GE(row, 0);
        ASSERT_TRUE(Until([&] { return d.Cell(row, COL_STATE).rfind("not taking audio: ", 0) == 0; }, 9000))
            << d.Cell(row, COL_STATE);
        looseAt = Clock();
        EXPECT_TRUE(Until([&] { return d.Text(WARNING).find("out_s.dll is not taking audio: ") == 0; }, EVENT_MS))
            << d.Text(WARNING);
        EXPECT_TRUE(Until([&] { return d.Cell(row, COL_STATE) == "playing"; }, 12000)) << d.Cell(row, COL_STATE);
        backAt = Clock();
        lost = d.Cell(row, COL_LOST);
        EXPECT_TRUE(Until([&] { return d.Text(WARNING).empty(); }, EVENT_MS)) << d.Text(WARNING);
        d.Key(VK_ESCAPE);
    });
    printf("  stuck from %.0f to %.0f s: cut loose at %.2f s, heard again from %.2f s, %s s lost\n",
           STUCK, FREED, looseAt, backAt, lost.c_str());
    EXPECT_GE(looseAt, STUCK + 2 - 0.05);
    EXPECT_LT(looseAt, STUCK + 4);
    EXPECT_GE(backAt, FREED);
    EXPECT_LT(backAt, FREED + 1);
    // What waited for it when it was cut loose, and all it missed until it was back.
    EXPECT_GT(atof(lost.c_str()), FREED - STUCK - 2);
    EXPECT_LT(atof(lost.c_str()), FREED - STUCK + 3);
    std::lock_guard<std::mutex> held(deviceLock);
    EXPECT_EQ(p.ranDry, 0);
    // Heard with the primary: every click the primary played from 5 s after the device was
    // freed, to the end.
    int matched = 0;
    double worst = 0;
    for (auto &c : p.clicks) {
        if (c.second < FREED + 5)
            continue;
        for (auto &k : o.clicks)
            if (k.first == c.first) {
                EXPECT_NEAR(k.second, c.second, 0.005) << "the click of second " << c.first;
                worst = std::max(worst, fabs(k.second - c.second));
                ++matched;
            }
    }
    printf("  heard with the primary from 5 s after it was freed: %d clicks, worst %.2f ms apart\n",
           matched, worst * 1000);
    EXPECT_GE(matched, 3);
}

// A clock that is not real time: a disk writer's says everything it was handed has played.
// Kept in step, such an output, or one beside such a primary, is left as it is, and the State
// says why; it is never said to run dry, nor given silence to wait for a primary it is not
// behind.
TEST(Backlog, AClockThatIsNotRealTimeIsLeftAsItIs)
{
    struct Case {
        double primaryRing, otherRing;  // s; 0: a disk writer
        const char *state;
    } cases[] = {
        {1, 0, "not corrected: clock not real time"},
        {0, 0.7, "not corrected: primary not real time"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        Scene t;
        t.Begin({{"out_p.dll", (long long)(c.primaryRing * PER_SECOND)},
                 {"out_s.dll", (long long)(c.otherRing * PER_SECOND)}},
                "out_s.dll.follow=1\n", 1000, true);
        bool dry = false;
        std::string state;
        PlayWithDialog(t, 4, [&](DialogDriver &d) {
            const int row = RowOf(d, "out_s.dll");
            ASSERT_GE(row, 0);
            Until([&] {
                state = d.Cell(row, COL_STATE);
                dry = dry || state == "running dry";
                return state == c.state && Clock() > 3;
            }, 8000);
            d.Key(VK_ESCAPE);
        });
        EXPECT_EQ(state, c.state);
        EXPECT_FALSE(dry);
        // No silence went in to line it up: it got the music, resampled for a moment at most.
        const double got = double(t.devices["out_s.dll"].st->captured), want = double(t.played.size());
        EXPECT_NEAR(got / want, 1, 0.002) << got << " of " << want;
        t.s.record->Close();
    }
}


// A player that writes on one thread and asks CanWrite and IsPlaying on another: what waits for
// an output must still go out, the player must not be held back for good, and at the end of the
// track IsPlaying must come to 0 once the outputs have played what they were handed.
TEST(Backlog, ThePlayerAsksOnOneThreadAndWritesOnAnother)
{
    struct Case {
        const char *name;
        double primaryRing, otherRing;  // s; 0: takes all at once (a disk writer)
        int bufferMs;
    } cases[] = {
        {"beside a disk writer", 0, 0.7, 500},
        {"beside a primary holding more", 2, 0.7, 2000},
        {"both alike", 0.7, 0.7, 500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene t;
        t.Begin({{"out_p.dll", (long long)(c.primaryRing * PER_SECOND)},
                 {"out_s.dll", (long long)(c.otherRing * PER_SECOND)}}, "", c.bufferMs, false);
        Device &o = t.devices["out_s.dll"];
        // The writing thread: one block each time it is asked.
        std::atomic<int> request{0};
        std::atomic<bool> stop{false};
        std::string block;
        std::thread writer([&] {
            while (!stop) {
                if (request == 1) {
                    t.s.record->Write(&block[0], int(block.size()));
                    request = 2;
                }
                Sleep(0);
            }
        });
        const int BLOCK = 8192;
        const long long end = (long long)(12 * RATE);
        double stalled = 0;
        while (t.music.at < end && stalled < 10) {
            if (t.s.record->CanWrite() >= BLOCK) {
                block = t.music.Block(BLOCK);
                request = 1;
                while (request != 2)
                    Sleep(0);
                request = 0;
                t.played += block;
                t.music.at += BLOCK / FRAME;
                stalled = 0;
            } else {
                t.Step(0.005);
                stalled += 0.005;
            }
        }
        double waited = 0;
        while (t.s.record->IsPlaying() && waited < 10) {
            t.Step(0.005);
            waited += 0.005;
        }
        stop = true;
        writer.join();
        printf("  %s: %.2f of 12 s written (held back %.2f s at the end), IsPlaying %s after %.2f s; "
               "the other output got %d of %d bytes\n",
               c.name, double(t.music.at) / RATE, stalled, waited >= 10 ? "still 1" : "0", waited,
               int(o.handed), int(t.played.size()));
        EXPECT_GE(t.music.at, end) << "the player was held back for good";
        EXPECT_LT(waited, 10) << "IsPlaying never came to 0";
        EXPECT_EQ(size_t(o.handed), t.played.size());
        t.s.record->Close();
    }
}

// An output whose device plays a little slower than the primary's, not kept in step. What it
// cannot take yet waits for it; the player must not be paced by it so that the primary runs dry:
// also a player that asks CanWrite on another thread than the one that writes.
TEST(Backlog, ASlowOutputDoesNotStarveThePrimary)
{
    struct Case {
        const char *name;
        double speed;
        double seconds;
        bool askedElsewhere;  // CanWrite on this thread, the Writes on a thread of their own
    } cases[] = {
        {"1% slow", 0.99, 240, false},
        {"5% slow", 0.95, 90, false},
        {"1% slow, CanWrite asked on another thread", 0.99, 240, true},
        {"5% slow, CanWrite asked on another thread", 0.95, 90, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene t;
        t.Begin({{"out_p.dll", (long long)(1 * PER_SECOND)}, {"out_s.dll", (long long)(0.5 * PER_SECOND)}},
                "", 1000, false);
        Device &p = t.devices["out_p.dll"], &o = t.devices["out_s.dll"];
        o.speed = c.speed;
        std::unique_ptr<PlaybackThread> playback;
        if (c.askedElsewhere)
            playback.reset(new PlaybackThread(t.s));
        const int BLOCK = 8192;
        const long long end = (long long)(c.seconds * RATE);
        double firstDry = -1;
        while (t.music.at < end) {
            while (t.music.at < end && t.s.record->CanWrite() >= BLOCK) {
                std::string b = t.music.Block(BLOCK);
                if (playback)
                    playback->Write(b);
                else
                    t.s.record->Write(&b[0], BLOCK);
                t.played += b;
                t.music.at += BLOCK / FRAME;
            }
            t.Step(0.005);
            std::lock_guard<std::mutex> held(deviceLock);
            if (p.started && p.Held() == 0 && firstDry < 0)
                firstDry = simNow;
            if (p.started && p.Held() == 0)
                ++p.ranDry;
        }
        printf("  %s: the primary ran dry %d times (5 ms steps), first at %.1f s; the player wrote "
               "%.1f s of music in %.1f s\n", c.name, p.ranDry, firstDry, double(end) / RATE, simNow);
        EXPECT_EQ(p.ranDry, 0);
        playback.reset();
        t.s.record->Close();
    }
}

// An output cut loose while its device took nothing is made the primary; its device then takes
// audio again. The player's music from then on must reach it: the primary's audio is the
// player's, and nothing may be dropped while its room says it can take it. The device comes
// back inside the player's CanWrite, right after the plug-in last asked a loose output's room.
std::atomic<int> askedInThisCanWrite{0};
std::atomic<bool> comeBackWhenAskedTwice{false};
std::atomic<double> cameBackAt{-1};
void ComesBackOnItsSecondQuestion(StandinState *st, int op, void *context)
{
    Device &d = *static_cast<Device *>(context);
    if (op == OP_CANWRITE && ++askedInThisCanWrite == 2 && comeBackWhenAskedTwice.exchange(false)) {
        std::lock_guard<std::mutex> held(deviceLock);
        d.stuckTo = Clock();
        cameBackAt = d.stuckTo;
    }
    DeviceHook(st, op, context);
}

TEST(Backlog, AnOutputCutLooseAndMadeThePrimaryGetsThePlayersMusic)
{
    Scene t;
    t.Begin({{"out_p.dll", (long long)(1 * PER_SECOND)}, {"out_s.dll", (long long)(0.5 * PER_SECOND)}},
            "", 1000, true);
    Device &o = t.devices["out_s.dll"];
    {
        std::lock_guard<std::mutex> held(deviceLock);
        o.stuckFrom = 0;  // stuck from the start
        o.stuckTo = 1e9;
    }
    o.st->hook = ComesBackOnItsSecondQuestion;
    std::atomic<bool> finished{false};
    long long wroteBefore = -1, tookBefore = -1;
    std::thread player([&] {
        const long long end = 9 * RATE;
        while (t.music.at < end) {
            askedInThisCanWrite = 0;
            const int room = t.s.record->CanWrite();
            if (cameBackAt >= 0 && wroteBefore < 0) {
                std::lock_guard<std::mutex> held(deviceLock);
                wroteBefore = o.writtenOut;
                tookBefore = o.took;
            }
            if (room < 8192) {
                Sleep(5);
                continue;
            }
            std::string b = t.music.Block(8192);
            t.s.record->Write(&b[0], 8192);
            t.music.at += 8192 / FRAME;
            std::lock_guard<std::mutex> held(deviceLock);
            for (auto &d : t.devices)
                d.second.writtenOut += 8192;
        }
        finished = true;
    });
    PumpUntil([] { return Clock() > 3.5; }, 10000);  // cut loose two seconds in
    t.s.Command(t.Id("out_s.dll", 204));             // made the primary, still stuck
    PumpFor(300);
    comeBackWhenAskedTwice = true;
    PumpUntil([&] { return finished.load(); }, 60000);
    player.join();
    double wrote, took;
    {
        std::lock_guard<std::mutex> held(deviceLock);
        wrote = double(o.writtenOut - wroteBefore) / PER_SECOND;
        took = double(o.took - tookBefore) / PER_SECOND;
    }
    printf("  its device came back at %.2f s; from then on the player wrote %.2f s, the new primary "
           "took %.2f s\n", double(cameBackAt), wrote, took);
    EXPECT_NEAR(took, wrote, 0.05);
    t.s.record->Close();
}

// An output switched on while a track plays waits for what the primary holds, with its delay, and
// is then heard with it, as an output enabled while playing always was: also beside a primary
// whose own buffer holds more than the player's buffer and a few seconds.
TEST(Backlog, AnOutputEnabledWhilePlayingIsHeardWithThePrimary)
{
    struct Case {
        const char *name;
        double primaryRing;  // s
        int bufferMs;
        int delayMs;         // the output's
    } cases[] = {
        {"a primary holding 3 s", 3, 500, 0},
        {"a primary holding 7 s", 7, 500, 0},
        {"a primary holding 4 s, the player's buffer 0, the output delayed 2 s", 4, 0, 2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene t;
        StartClock(true);
        t.Start({{"out_p.dll", 2}, {"out_s.dll", 0}},
                "messages=0\nout_s.dll.delay=" + std::to_string(c.delayMs) + "\n");
        const std::pair<const char *, double> rings[] = {{"out_p.dll", c.primaryRing}, {"out_s.dll", 0.5}};
        for (auto &r : rings) {
            Device &d = t.devices[r.first];
            d.st = t.out[r.first];
            d.ring = (long long)(r.second * PER_SECOND);
            d.st->refusesUntaken = 1;
            d.st->hookContext = &d;
            d.st->hook = DeviceHook;
        }
        ASSERT_GE(t.s.record->Open(RATE, 2, 16, c.bufferMs, 200), 0);
        t.s.host.playState = 1;
        Device &p = t.devices["out_p.dll"], &o = t.devices["out_s.dll"];
        t.music.clicks = true;
        std::atomic<bool> finished{false};
        std::thread player([&] {
            WriteMusicTo(t, 14 * RATE);
            // What the primary holds plays out. (The stand-in's IsPlaying answers what its hook
            // last saw, so CanWrite is asked too, as a player does.)
            for (const double until = Clock() + c.primaryRing + 3; Clock() < until; Sleep(5)) {
                t.s.record->IsPlaying();
                t.s.record->CanWrite();
            }
            finished = true;
        });
        PumpUntil([] { return Clock() > 2.5; }, 10000);
        const double enabledAt = Clock();
        t.s.Command(t.Id("out_s.dll", 203));  // enabled while playing
        PumpUntil([&] { return finished.load(); }, 60000);
        player.join();
        t.s.record->Close();
        std::lock_guard<std::mutex> held(deviceLock);
        int matched = 0, within = 0;
        double worst = 0;
        for (auto &k : p.clicks) {
            if (k.second < enabledAt + c.primaryRing + 1)
                continue;
            ++matched;
            for (auto &l : o.clicks)
                if (l.first == k.first) {
                    const double off = l.second - k.second - c.delayMs / 1000.0;
                    worst = std::max(worst, fabs(off));
                    within += fabs(off) < 0.015;
                }
        }
        printf("  %s: %d of the primary's %d later clicks heard with it, worst %.1f ms apart; the "
               "output was flushed %d times\n", c.name, within, matched, worst * 1000,
               int(CountOps(o.st, OP_FLUSH)));
        EXPECT_GE(matched, 3);
        EXPECT_EQ(within, matched);
        EXPECT_EQ(CountOps(o.st, OP_FLUSH), 0);  // no seek came
    }
}


// A secondary whose device takes nothing for a moment, less than it takes to be cut loose, and
// then plays on in real time (a wireless speaker that drops out briefly). The primary must not
// run dry for it, and once it plays again it must be heard with the primary again.
TEST(Backlog, AnOutputThatStallsBrieflyNeitherStarvesThePrimaryNorStaysLate)
{
    struct Case {
        double stall;      // s
        const char *keys;
    } cases[] = {
        {0.6, ""},
        {1.9, ""},
        {1.2, "out_s.dll.delay=300\n"},
    };
    for (const Case &c : cases) {
        const double stall = c.stall;
        SCOPED_TRACE(stall);
        SCOPED_TRACE(c.keys);
        Scene t;
        t.Begin({{"out_p.dll", (long long)(1 * PER_SECOND)}, {"out_s.dll", (long long)(0.5 * PER_SECOND)}},
                c.keys, 1000, true);
        Device &p = t.devices["out_p.dll"], &o = t.devices["out_s.dll"];
        const double FROM = 3;
        {
            std::lock_guard<std::mutex> held(deviceLock);
            o.stuckFrom = FROM;
            o.stuckTo = FROM + stall;
            p.watchDry = true;
        }
        t.music.clicks = true;
        std::atomic<bool> finished{false};
        std::thread player([&] {
            WriteMusicTo(t, 12 * RATE);
            std::lock_guard<std::mutex> held(deviceLock);
            p.watchDry = false;  // the music is all written: the primary plays out
            finished = true;
        });
        PumpUntil([&] { return finished.load(); }, 60000);
        player.join();
        for (const double until = Clock() + 2; Clock() < until; Sleep(5))
            t.s.record->CanWrite();
        t.s.record->Close();
        std::lock_guard<std::mutex> held(deviceLock);
        double worst = 0;
        int matched = 0;
        for (auto &k : p.clicks) {
            if (k.second < FROM + stall + 3)
                continue;
            for (auto &l : o.clicks)
                if (l.first == k.first) {
                    worst = std::max(worst, fabs(l.second - k.second - (c.keys[0] ? 0.3 : 0)));
                    ++matched;
                }
        }
        printf("  %sstalled %.1f s: the primary ran dry %d times; from 3 s after, %d clicks, heard up to "
               "%.0f ms apart\n", c.keys[0] ? "delayed 300 ms, " : "", stall, p.ranDry, matched, worst * 1000);
        EXPECT_EQ(p.ranDry, 0);
        EXPECT_GE(matched, 3);
        EXPECT_LT(worst, 0.015);
    }
}

// What an output never got, in the dialog's Lost column, over two tracks of different formats:
// the seconds of each track's stream it missed, added up.
TEST(Backlog, LostSecondsOverTracksOfDifferentFormats)
{
    Scene t;
    t.Begin({{"out_p.dll", 0}, {"out_s.dll", (long long)(0.5 * PER_SECOND)}}, "", 500, false);
    Device &o = t.devices["out_s.dll"];
    // A player that writes without asking: 8 s of 44.1 kHz stereo 16-bit at once. What does not
    // fit the output's backlog is lost.
    for (int i = 0; i < 8 * 176400 / 8192; ++i) {
        std::string b = t.music.Block(8192);
        t.s.record->Write(&b[0], 8192);
    }
    const long long took1 = o.took;
    t.s.record->Close();
    // The next track: 8 kHz mono 8-bit, its device holding 4000 bytes; 130 s written at once,
    // more than its backlog, made for the first track's format, holds.
    {
        std::lock_guard<std::mutex> held(deviceLock);
        o.ring = 4000;
    }
    ASSERT_GE(t.s.record->Open(8000, 1, 8, 500, 200), 0);
    std::string b(8000, '\x90');
    for (int i = 0; i < 130; ++i)
        t.s.record->Write(&b[0], 8000);
    // Its backlog overflowed in each track: what it did not take was dropped, all of it.
    const double lost = (8 * 176400 - double(took1)) / 176400 + (130 * 8000 - double(o.took - took1)) / 8000;
    std::string shown;
    WithDialog(t.s, [&](DialogDriver &d) {
        const int row = RowOf(d, "out_s.dll");
        ASSERT_GE(row, 0);
        Until([&] { return !(shown = d.Cell(row, COL_LOST)).empty(); }, EVENT_MS);
        d.Key(VK_ESCAPE);
    });
    printf("  lost: %.1f s over the two tracks; the Lost column says %s\n", lost, shown.c_str());
    EXPECT_NEAR(atof(shown.c_str()), lost, 0.2);
    t.s.record->Close();
}


// What a stand-in does inside its first Write on the main thread.
struct OnMainThread {
    DWORD main = GetCurrentThreadId();
    std::function<void()> act;
    std::atomic<int> fired{0};
};
void ActOnMainThread(StandinState *, int op, void *context)
{
    OnMainThread &m = *static_cast<OnMainThread *>(context);
    if (op == OP_WRITE && GetCurrentThreadId() == m.main && m.fired++ == 0)
        m.act();
}

// Nothing of ours waits for a plug-in's call on another thread: the player's Write on its
// playback thread must not wait while the main thread is inside an output's call, whether that
// thread drains what waits for the output (the player asks IsPlaying there) or opens an output
// enabled while playing. That call may block a while (a network output),
// answer its own window on the playback thread, or let the user quit, after which the player
// waits for its playback thread: a circle.
TEST(Backlog, ThePlayersWriteNeverWaitsForAnOutputsCallOnTheMainThread)
{
    enum From { DRAIN, JOIN };
    enum Act { BLOCKS, SENDS_TO_PLAYBACK, QUITS };
    struct Case {
        const char *name;
        From from;
        Act act;
    } cases[] = {
        {"draining from the main thread's IsPlaying, the output's Write blocks 1.5 s", DRAIN, BLOCKS},
        {"draining, the output's Write sends its window on the playback thread", DRAIN, SENDS_TO_PLAYBACK},
        {"draining, the user quits inside the output's Write", DRAIN, QUITS},
        {"enabled while playing, the Write of its wait blocks 1.5 s", JOIN, BLOCKS},
        {"enabled while playing, the Write of its wait sends its window on the playback thread", JOIN,
         SENDS_TO_PLAYBACK},
        {"enabled while playing, the user quits inside the Write of its wait", JOIN, QUITS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Player t;
        t.Start({{"out_p.dll", 2}, {"out_s.dll", c.from == JOIN ? 0 : 1}});
        StandinState *p = t.out["out_p.dll"], *o = t.out["out_s.dll"];
        p->canWriteResult = 1 << 20;
        p->writtenTime = 1000;  // it holds half a second
        p->outputTime = 500;
        o->refusesUntaken = 1;
        ASSERT_GE(t.s.record->Open(RATE, 2, 16, 500, 200), 0);
        PlaybackThread playback(t.s);
        Music m;
        const std::string first = m.Block(8192);
        if (c.from == DRAIN)
            o->writeResult = 1;  // its first block waits for it
        playback.Write(first);
        playback.Write(m.Block(8192));
        o->writeResult = 0;
        o->canWriteResult = 1 << 20;
        const std::string next = m.Block(8192);
        bool answered = true, waitedOut = true;
        OnMainThread inside;
        inside.act = [&] {
            playback.Start(next);  // the player's Write meets the output while it is in this call
            Sleep(200);
            if (c.act == BLOCKS) {
                Sleep(1300);
            } else if (c.act == SENDS_TO_PLAYBACK) {
                DWORD_PTR r;
                answered = SendMessageTimeoutA(playback.window, WM_NULL, 0, 0, SMTO_NORMAL, 3000, &r) != 0;
            } else {
                t.s.Quit();
                for (DWORD start = GetTickCount(); !playback.Done(); Sleep(5))
                    if (GetTickCount() - start > 3000) {
                        waitedOut = false;
                        break;
                    }
            }
        };
        o->hookContext = &inside;
        o->hook = ActOnMainThread;
        if (c.from == DRAIN)
            t.s.record->IsPlaying();  // the end of a track: it drains what waits
        else
            t.s.Command(t.Id("out_s.dll", 203));
        if (c.from == DRAIN) {
            ASSERT_GE(inside.fired.load(), 1) << "the output was not called on the main thread";
        } else {
            // Its wait goes out with its first block, on the thread that writes: nothing of it
            // on the main thread, which opened it.
            EXPECT_EQ(inside.fired.load(), 0);
            playback.Start(next);
        }
        PumpUntil([&] { return playback.Done(); }, 10000);
        o->hook = nullptr;
        printf("  %s: the player's Write took %.2f s%s%s\n", c.name, double(playback.lastWriteS),
               answered ? "" : "; the send to the playback thread went unanswered for 3 s",
               waitedOut ? "" : "; the player waited 3 s for its playback thread, in vain");
        EXPECT_LT(double(playback.lastWriteS), 0.5);
        EXPECT_TRUE(answered) << "the playback thread waited for the main thread's call";
        EXPECT_TRUE(waitedOut) << "the playback thread waited for the main thread, which waited for it";
        if (!t.s.quit)
            t.s.record->Close();
    }
}


// A device with something run first in each of its calls, outside the devices' lock.
struct Acting {
    Device *device;
    std::function<void(int op)> act;
};
void ActingHook(StandinState *st, int op, void *context)
{
    Acting &a = *static_cast<Acting *>(context);
    a.act(op);
    DeviceHook(st, op, a.device);
}

// An output cut loose joins again once it has room. Where the player's IsPlaying on the main
// thread finds that (its thread that writes held back), the main thread makes the join, and asks
// the primary where it stands: a call that may wait, in turn, for the player's thread. The
// player's CanWrite or Write that meets the output meanwhile passes it by; neither waits for the
// main thread.
TEST(Backlog, AnOutputThatJoinsAgainFromTheMainThreadNeverHoldsUpThePlayersThread)
{
    Scene t;
    t.Begin({{"out_p.dll", (long long)(1 * PER_SECOND)}, {"out_s.dll", (long long)(0.5 * PER_SECOND)}},
            "", 1000, true);
    Device &p = t.devices["out_p.dll"], &o = t.devices["out_s.dll"];
    {
        std::lock_guard<std::mutex> held(deviceLock);
        o.stuckFrom = 0;  // cut loose two seconds in, and free again at 3.5 s
        o.stuckTo = 3.5;
    }
    const DWORD mainThread = GetCurrentThreadId();
    std::atomic<bool> holdBack{false};
    std::atomic<int> stage{0};  // 1: the output flushed to join again, on the main thread; 2: acted
    Acting onPrimary{&p, [&](int op) {
        // Asked where it stands for the join: the player's thread writes meanwhile.
        if (op == OP_GETWRITTENTIME && stage == 1 && GetCurrentThreadId() == mainThread) {
            stage = 2;
            holdBack = false;
            Sleep(1500);
        }
    }};
    Acting onOutput{&o, [&](int op) {
        if (op == OP_FLUSH && stage == 0 && GetCurrentThreadId() == mainThread)
            stage = 1;
    }};
    p.st->hookContext = &onPrimary;
    p.st->hook = ActingHook;
    o.st->hookContext = &onOutput;
    o.st->hook = ActingHook;
    t.music.clicks = true;
    std::atomic<bool> finished{false};
    std::atomic<double> longest{0};
    std::thread player([&] {
        const long long end = 11 * RATE;
        while (t.music.at < end) {
            if (holdBack) {
                Sleep(5);
                continue;
            }
            const double begun = Clock();
            const int room = t.s.record->CanWrite();
            longest = std::max(longest.load(), Clock() - begun);
            if (room < 8192) {
                Sleep(5);
                continue;
            }
            std::string b = t.music.Block(8192);
            const double writing = Clock();
            t.s.record->Write(&b[0], 8192);
            longest = std::max(longest.load(), Clock() - writing);
            t.music.at += 8192 / FRAME;
        }
        finished = true;
    });
    PumpUntil([] { return Clock() > 3; }, 10000);
    holdBack = true;  // the player's thread holds back; it asks nothing
    PumpUntil([] { return Clock() > 3.6; }, 10000);
    for (const double until = Clock() + 5; stage < 2 && Clock() < until; PumpFor(20))
        t.s.record->IsPlaying();  // as a player's timer on its main thread does
    holdBack = false;
    PumpUntil([&] { return finished.load(); }, 60000);
    player.join();
    t.s.record->Close();
    printf("  the longest CanWrite or Write of the player's took %.3f s\n", longest.load());
    ASSERT_EQ(stage.load(), 2) << "the output did not join again from the main thread";
    EXPECT_LT(longest.load(), 0.5) << "the player's thread waited for the main thread's join";
    // Heard with the primary once it joined, the blocks that passed it by meanwhile included.
    std::lock_guard<std::mutex> held(deviceLock);
    int matched = 0;
    for (auto &c : p.clicks)
        for (auto &k : o.clicks)
            if (k.first == c.first && c.second > 6.5) {
                EXPECT_NEAR(k.second, c.second, 0.005) << "the click of second " << c.first;
                ++matched;
            }
    EXPECT_GE(matched, 3);
}

// A primary that takes everything at once and whose clock counts all it was ever handed, as a
// disk writer that ignores the time a Flush gives: the player is not run ahead of a sound card
// beside it by more than the card's buffer, the player's buffer and a little, also after a seek.
TEST(Backlog, APrimaryThatTakesAllAtOnceDoesNotRunThePlayerAheadAfterASeek)
{
    struct Case {
        const char *name;
        int seekTo;  // ms; -1: no seek
    } cases[] = {
        {"no seek", -1},
        {"a seek back", 1000},
        {"a seek forward", 60000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene t;
        t.Begin({{"out_p.dll", 0}, {"out_s.dll", (long long)(0.7 * PER_SECOND)}}, "", 500, false);
        Device &o = t.devices["out_s.dll"];
        const int BLOCK = 8192;
        auto write = [&](double seconds) {
            const double until = simNow + seconds;
            while (simNow < until) {
                while (t.s.record->CanWrite() >= BLOCK) {
                    std::string b = t.music.Block(BLOCK);
                    t.s.record->Write(&b[0], BLOCK);
                    t.music.at += BLOCK / FRAME;
                    std::lock_guard<std::mutex> held(deviceLock);
                    o.writtenOut += BLOCK;
                    o.mostAhead = std::max(o.mostAhead, (double(o.writtenOut) - o.played) / PER_SECOND);
                }
                t.Step(0.005);
            }
        };
        write(3);
        if (c.seekTo >= 0) {
            t.s.record->Flush(c.seekTo);  // what the output held is dropped: ahead from here
            std::lock_guard<std::mutex> held(deviceLock);
            o.writtenOut = (long long)o.played;
            o.mostAhead = 0;
        }
        write(8);
        printf("  %s: the player was at most %.2f s ahead of the sound card after it\n", c.name,
               o.mostAhead);
        EXPECT_LT(o.mostAhead, 0.7 + 0.5 + 0.25 + 0.2);
        t.s.record->Close();
    }
}


// An output whose clock says all it was handed has played (a disk writer, a network output that
// counts what it sent) refuses for a moment, less than it takes to be cut loose, as one whose
// disk or server is slow does: its clock stands while it takes nothing because it always does,
// not because its device stopped. It is not late when it takes audio again: it keeps every byte,
// in order, and is never flushed.
TEST(Backlog, AnOutputWhoseClockCountsWhatItTookKeepsEveryByteThroughARefusal)
{
    for (double refusing : {0.3, 0.6, 1.5}) {
        SCOPED_TRACE(refusing);
        Scene t;
        t.Begin({{"out_p.dll", (long long)(1 * PER_SECOND)}, {"out_s.dll", 0}}, "", 1000, true);
        Device &o = t.devices["out_s.dll"];
        {
            std::lock_guard<std::mutex> held(deviceLock);
            o.stuckFrom = 2;
            o.stuckTo = 2 + refusing;
        }
        t.Play(t.music, 5, 8192);
        const bool same = size_t(o.st->captured) == t.played.size() &&
                          memcmp(o.st->capture, t.played.data(), t.played.size()) == 0;
        printf("  refusing %.1f s: it got %d of %d bytes%s, flushed %d times\n", refusing,
               int(o.st->captured), int(t.played.size()), same ? ", every one in order" : "",
               CountOps(o.st, OP_FLUSH));
        EXPECT_TRUE(same);
        EXPECT_EQ(CountOps(o.st, OP_FLUSH), 0);
        t.s.record->Close();
    }
}


// An output enabled while playing waits for what the primary holds, measured by reading the
// primary's clocks on the main thread. A block the playback thread writes meanwhile (the clock
// takes a moment to answer) reaches the primary and not the output, which is not yet in the
// stream: the output's first audio must still be heard with the primary, after as much more
// silence as the music it missed.
std::function<void()> whileAsked;
void WhilePrimaryIsAsked(StandinState *, int op, void *)
{
    if (op == OP_GETOUTPUTTIME && whileAsked) {
        auto act = whileAsked;
        whileAsked = nullptr;
        act();
    }
}

TEST(Backlog, AnOutputEnabledWhilePlayingMissesNoMusicAfterThePrimaryWasMeasured)
{
    for (bool blockMeanwhile : {false, true}) {
        SCOPED_TRACE(blockMeanwhile ? "a block while the primary's clock answers" : "none");
        Player t;
        t.Start({{"out_p.dll", 2}, {"out_s.dll", 0}});
        StandinState *p = t.out["out_p.dll"], *o = t.out["out_s.dll"];
        p->canWriteResult = 1 << 20;
        p->writtenTime = 1000;  // it holds half a second
        p->outputTime = 500;
        o->canWriteResult = 1 << 20;
        ASSERT_GE(t.s.record->Open(RATE, 2, 16, 500, 200), 0);
        PlaybackThread playback(t.s);
        Music m;
        std::string played;
        auto write = [&] {
            std::string b = m.Block(8192);
            playback.Write(b);
            played += b;
            m.at += 8192 / FRAME;
        };
        for (int i = 0; i < 4; ++i)
            write();
        const long long measuredAt = m.at;  // frames the primary was handed when measured
        if (blockMeanwhile)
            whileAsked = write;
        p->hook = WhilePrimaryIsAsked;
        t.s.Command(t.Id("out_s.dll", 203));
        p->hook = nullptr;
        whileAsked = nullptr;
        for (int i = 0; i < 4; ++i)
            write();
        // Its silence, then its first audio: where that lies in the music.
        const std::string got(o->capture, size_t(o->captured));
        const size_t silent = got.find_first_not_of('\0');
        ASSERT_NE(silent, std::string::npos);
        const size_t at = played.find(got.substr(silent, 64));
        ASSERT_NE(at, std::string::npos);
        // Heard with the primary: the silence is what it held, and the music it skipped.
        const long long frames = (long long)(silent / FRAME), want = RATE / 2 + (long long)(at / FRAME) - measuredAt;
        printf("  %s: %lld frames of silence, its audio from frame %lld; heard %.1f ms early\n",
               blockMeanwhile ? "a block meanwhile" : "no block meanwhile", frames, (long long)(at / FRAME),
               double(want - frames) * 1000 / RATE);
        EXPECT_EQ(frames, want);
        t.s.record->Close();
    }
}


// The room the player is told follows what the primary holds, its written time less its clock.
// A primary whose clock answers 0 (one that does not keep one) holds, by that, all it was ever
// handed: half an hour into a 192 kHz 24-bit track that is more bytes than a 32-bit long holds.
// The player must still be told the room the other output has.
TEST(Backlog, WhatThePrimaryHoldsNeverOverflowsTheRoomThePlayerIsTold)
{
    for (int writtenMs : {20000, 2000000}) {
        SCOPED_TRACE(writtenMs);
        Player t;
        t.Start({{"out_p.dll", 2}, {"out_s.dll", 1}});
        StandinState *p = t.out["out_p.dll"], *o = t.out["out_s.dll"];
        p->canWriteResult = 1 << 20;
        p->writtenTime = writtenMs;
        p->outputTime = 0;
        o->refusesUntaken = 1;
        o->writeResult = 1;  // it refuses a block once: from then on it may
        ASSERT_GE(t.s.record->Open(192000, 2, 24, 500, 200), 0);
        static char block[6 * 1024];
        t.s.record->Write(block, sizeof block);
        o->writeResult = 0;
        o->canWriteResult = 1 << 16;
        int room = 0;
        for (int i = 0; i < 3; ++i)
            room = t.s.record->CanWrite();
        printf("  the primary holding %d s by its clocks: the player is told %d bytes of room\n",
               writtenMs / 1000, room);
        EXPECT_GT(room, 0);
        t.s.record->Close();
    }
}

}  // namespace
