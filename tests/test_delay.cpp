// Delays per output: the silence each delayed output receives ahead of the audio (at the
// player's Open, when it joins, after a Flush), that every real byte still arrives in order,
// the primary's clock, odd stored values, and the dialog driven through its controls while
// the music plays, with each output's keep-in-step switch.
#include <algorithm>
#include <atomic>
#include <stdint.h>
#include <string.h>
#include <thread>
#include "support/harness.h"
#include "support/timing_dialog.h"

namespace {

struct Format {
    int rate, channels, bits;
    int Frame() const { return channels * bits / 8; }
    long Silence(int ms) const { return long((long long)rate * ms / 1000) * Frame(); }
    unsigned char Quiet() const { return bits == 8 ? 0x80 : 0; }
};

std::string Captured(StandinState *s)
{
    return std::string(s->capture, size_t(s->captured));
}

std::vector<int> WriteLengths(StandinState *s)
{
    std::vector<int> lengths;
    for (LONG i = 0; i < s->logged; ++i)
        if (s->log[i].op == OP_WRITE)
            lengths.push_back(s->log[i].args[0]);
    return lengths;
}

std::string Block(size_t n, char seed)
{
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i)
        b[i] = char(seed + i * 7 + 1) | 1;  // never a silence byte of either kind
    return b;
}

int Write(Out_Module *record, const std::string &block)
{
    return record->Write(const_cast<char *>(block.data()), int(block.size()));
}

// ---- silence ahead of the audio ----------------------------------------------------------

// For each format, the delayed output gets its silence frame-aligned, in Writes of at most
// 8192 bytes, filled with that format's silence, then the player's block untouched; the
// primary, without a delay, gets the block alone.
TEST(Delay, SilenceAheadOfTheFirstBlockInTheStreamsFormat)
{
    const Format formats[] = {{44100, 2, 16}, {8000, 1, 8}, {48000, 6, 24}, {22050, 2, 32},
                              {96000, 8, 32}};
    for (const Format &f : formats) {
        SCOPED_TRACE(std::to_string(f.rate) + "/" + std::to_string(f.channels) + "/" +
                     std::to_string(f.bits));
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}},
                "messages=0\nout_disk.dll.delay=120\n");
        StandinState *primary = p.out["out_ds.dll"], *delayed = p.out["out_disk.dll"];
        primary->canWriteResult = 1 << 20;
        ASSERT_GE(p.s.record->Open(f.rate, f.channels, f.bits, 500, 100), 0);
        EXPECT_EQ(p.s.record->CanWrite(), 1 << 20);
        std::string block = Block(size_t(f.Frame()) * 300, 5);
        Write(p.s.record, block);

        long silence = f.Silence(120);
        std::string got = Captured(delayed);
        ASSERT_EQ(got.size(), size_t(silence) + block.size());
        EXPECT_EQ(got.substr(0, size_t(silence)), std::string(size_t(silence), char(f.Quiet())));
        EXPECT_EQ(got.substr(size_t(silence)), block);
        std::vector<int> lengths = WriteLengths(delayed);
        ASSERT_GE(lengths.size(), 2u);
        lengths.pop_back();  // the block
        for (int n : lengths) {
            EXPECT_LE(n, 8192);
            EXPECT_EQ(n % f.Frame(), 0) << n;
        }
        EXPECT_EQ(Captured(primary), block);
        p.PlayerClose();
        p.ExpectSound();
    }
}

// Silence comes again after every Flush and for an output that joins the running stream; the
// real blocks all arrive, in order, none altered.
TEST(Delay, SilenceAfterFlushAndAtJoiningAndEveryBlockInOrder)
{
    const Format f = {1000, 1, 8};  // one byte a millisecond
    Player p;
    p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}, {"out_wave.dll", 0}},
            "messages=0\nout_disk.dll.delay=50\nout_wave.dll.delay=30\n");
    StandinState *disk = p.out["out_disk.dll"], *wave = p.out["out_wave.dll"];
    p.out["out_ds.dll"]->canWriteResult = 100000;
    p.s.host.playState = 1;
    ASSERT_GE(p.s.record->Open(f.rate, f.channels, f.bits, 500, 100), 0);
    std::string a = Block(40, 1), b = Block(40, 2), c = Block(40, 3), d = Block(40, 4);
    Write(p.s.record, a);
    p.s.record->Flush(7000);
    Write(p.s.record, b);
    p.s.Command(p.Id("out_wave.dll", 203));  // enabled while playing: joins
    ASSERT_EQ(CountOps(wave, OP_OPEN), 1);
    Write(p.s.record, c);
    p.s.record->Flush(9000);
    Write(p.s.record, d);

    std::string s50(50, char(0x80)), s30(30, char(0x80));
    EXPECT_EQ(Captured(disk), s50 + a + s50 + b + c + s50 + d);
    EXPECT_EQ(Captured(wave), s30 + c + s30 + d);
    EXPECT_EQ(Captured(p.out["out_ds.dll"]), a + b + c + d);
    p.PlayerClose();
    p.ExpectSound();
}

// With no delay stored, or every delay 0, each output sees exactly the calls it saw before
// delays existed, and nothing is added to the INI file.
// An output enabled while playing waits for what the primary still holds, then for its own
// delay less the primary's: it is heard with the primary from its first block, not early by all
// the primary holds. Less than nothing skips its first audio as far.
TEST(Delay, AJoiningOutputWaitsForWhatThePrimaryHolds)
{
    struct { int heldMs, primaryDelay, delay; size_t silence, skipped; } cases[] = {
        {490, 0, 0, 490, 0}, {490, 100, 30, 420, 0}, {50, 200, 0, 0, 150}, {0, 0, 30, 30, 0},
        {20000, 0, 0, 10000, 0},  // a clock gone wrong: no more than 10 s
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.heldMs);
        const Format f = {1000, 1, 8};  // one byte a millisecond
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_wave.dll", 0}},
                "messages=0\nout_ds.dll.delay=" + std::to_string(c.primaryDelay) +
                    "\nout_wave.dll.delay=" + std::to_string(c.delay) + "\n");
        StandinState *primary = p.out["out_ds.dll"], *wave = p.out["out_wave.dll"];
        primary->canWriteResult = 100000;
        p.s.host.playState = 1;
        ASSERT_GE(p.s.record->Open(f.rate, f.channels, f.bits, 500, 100), 0);
        std::string a = Block(400, 1), b = Block(400, 2);
        Write(p.s.record, a);  // the primary's silence goes in with it
        primary->writtenTime = 1000 + c.heldMs;
        primary->outputTime = 1000;
        p.s.Command(p.Id("out_wave.dll", 203));
        Write(p.s.record, b);
        EXPECT_EQ(Captured(wave), std::string(c.silence, char(0x80)) + b.substr(c.skipped));
        p.PlayerClose();
    }
}

TEST(Delay, WithoutDelaysNothingChanges)
{
    for (const char *keys : {"messages=0\n", "messages=0\nout_ds.dll.delay=0\nout_disk.dll.delay=0\n"}) {
        SCOPED_TRACE(keys);
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}}, keys);
        std::string section = IniSection(p.s.folder.Ini(), "Orvelle");
        p.out["out_ds.dll"]->canWriteResult = 8192;
        p.out["out_ds.dll"]->outputTime = 40;
        p.out["out_ds.dll"]->writtenTime = 90;
        ASSERT_GE(p.s.record->Open(44100, 2, 16, 500, 100), 0);
        EXPECT_EQ(p.s.record->CanWrite(), 8192);
        std::string block = Block(4096, 9);
        Write(p.s.record, block);
        p.s.record->Flush(0);
        Write(p.s.record, block);
        EXPECT_EQ(p.s.record->GetOutputTime(), 40);
        EXPECT_EQ(p.s.record->GetWrittenTime(), 90);
        auto ops = [](StandinState *s) {
            std::vector<int> v;
            for (LONG i = 0; i < s->logged; ++i)
                v.push_back(s->log[i].op);
            return v;
        };
        EXPECT_EQ(ops(p.out["out_ds.dll"]),
                  (std::vector<int>{OP_OPEN, OP_CANWRITE, OP_WRITE, OP_FLUSH, OP_WRITE,
                                    OP_GETOUTPUTTIME, OP_GETWRITTENTIME}));
        EXPECT_EQ(ops(p.out["out_disk.dll"]), (std::vector<int>{OP_OPEN, OP_WRITE, OP_FLUSH, OP_WRITE}));
        EXPECT_EQ(Captured(p.out["out_disk.dll"]), block + block);
        EXPECT_EQ(IniSection(p.s.folder.Ini(), "Orvelle"), section);
    }
}

// ---- the primary: its silence paced by its buffer, its clock corrected -----------------

TEST(Delay, PrimarySilenceWaitsForRoomAndTheClockSaysWhatIsHeard)
{
    const Format f = {44100, 2, 16};
    Player p;
    p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}}, "messages=0\nout_ds.dll.delay=200\n");
    StandinState *primary = p.out["out_ds.dll"], *other = p.out["out_disk.dll"];
    primary->canWriteResult = 10000;  // a nearly full buffer: silence must go in pieces
    ASSERT_GE(p.s.record->Open(f.rate, f.channels, f.bits, 500, 100), 0);

    const long silence = f.Silence(200);  // 35280 bytes
    long fed = 0;
    int calls = 0;
    while (fed < silence && calls < 20) {
        int room = p.s.record->CanWrite();
        fed = primary->captured;
        ++calls;
        // No room for audio while silence still waits; then what is left of the buffer.
        EXPECT_EQ(room, fed < silence ? 0 : 10000 - int(silence % 10000)) << calls;
    }
    EXPECT_EQ(fed, silence);
    EXPECT_EQ(p.s.record->CanWrite(), 10000);
    for (int n : WriteLengths(primary)) {
        EXPECT_LE(n, 8192);
        EXPECT_EQ(n % 4, 0);
    }
    std::string block = Block(8000, 3);
    Write(p.s.record, block);
    EXPECT_EQ(Captured(primary), std::string(size_t(silence), '\0') + block);
    EXPECT_EQ(Captured(other), block);

    // The primary's answers count its 200 ms of silence; the player hears them without.
    struct { int output, written, heardOutput, heardWritten; } times[] = {
        {0, 200, 0, 0}, {150, 245, 0, 45}, {250, 1200, 50, 1000}, {100000, 100300, 99800, 100100},
    };
    for (auto &t : times) {
        primary->outputTime = t.output;
        primary->writtenTime = t.written;
        EXPECT_EQ(p.s.record->GetOutputTime(), t.heardOutput) << t.output;
        EXPECT_EQ(p.s.record->GetWrittenTime(), t.heardWritten) << t.written;
    }
    // A seek: the plug-in counts from the new position, and the silence starts again.
    p.s.record->Flush(60000);
    primary->outputTime = primary->writtenTime = 60000;
    EXPECT_EQ(p.s.record->GetOutputTime(), 60000);
    primary->canWriteResult = 1 << 20;
    EXPECT_EQ(p.s.record->CanWrite(), (1 << 20) - int(silence));
    primary->writtenTime = 60200;
    EXPECT_EQ(p.s.record->GetWrittenTime(), 60000);
    p.PlayerClose();
    p.ExpectSound();
}

// A player that writes without asking CanWrite first still gets the silence ahead, as far as
// the primary has room beside the block; the rest goes in as CanWrite finds room.
TEST(Delay, PrimarySilenceGoesAheadOfAWriteThatDidNotAsk)
{
    struct { int room; size_t ahead; } cases[] = {{1 << 20, 10}, {26, 6}, {20, 0}, {0, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.room);
        Player p;
        p.Start({{"out_ds.dll", 2}}, "messages=0\nout_ds.dll.delay=10\n");
        StandinState *primary = p.out["out_ds.dll"];
        primary->canWriteResult = c.room;
        ASSERT_GE(p.s.record->Open(1000, 1, 8, 500, 100), 0);
        std::string block = Block(20, 4);
        Write(p.s.record, block);
        const std::string quiet(10, char(0x80));
        EXPECT_EQ(Captured(primary), quiet.substr(0, c.ahead) + block);
        primary->canWriteResult = 1 << 20;
        EXPECT_EQ(p.s.record->CanWrite(), c.ahead == 10 ? 1 << 20 : (1 << 20) - int(10 - c.ahead));
        EXPECT_EQ(Captured(primary), quiet.substr(0, c.ahead) + block + quiet.substr(c.ahead));
        p.PlayerClose();
    }
}

// ---- stored values -------------------------------------------------------------------------

// Whatever is stored, the delay is the nearest value from 0 to 2000 ms, and the file keeps it.
TEST(Delay, StoredValuesReadAsTheNearestSoundValue)
{
    struct { const char *stored; long ms; } cases[] = {
        {"abc", 0}, {"-5", 0}, {"5000", 2000}, {"99999999999999999999", 2000}, {"120ms", 120},
        {" 75", 75}, {"", 0}, {"+40", 40}, {"0x10", 0}, {"-99999999999999999", 0}, {"2000", 2000},
    };
    Player p;
    std::vector<std::pair<std::string, int>> outputs = {{"out_ds.dll", 2}};
    std::string keys = "messages=0\n";
    for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
        outputs.push_back({"out_v" + std::to_string(i) + ".dll", 1});
        keys += outputs.back().first + ".delay=" + cases[i].stored + "\n";
    }
    p.Start(outputs, keys);
    p.out["out_ds.dll"]->canWriteResult = 1 << 20;
    ASSERT_GE(p.s.record->Open(1000, 1, 8, 500, 100), 0);  // a byte a millisecond
    std::string block = Block(3, 1);
    Write(p.s.record, block);
    for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
        SCOPED_TRACE(cases[i].stored);
        const std::string name = "out_v" + std::to_string(i) + ".dll";
        EXPECT_EQ(Captured(p.out[name]), std::string(size_t(cases[i].ms), char(0x80)) + block);
        EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", (name + ".delay").c_str()),
                  std::string(cases[i].stored).substr(cases[i].stored[0] == ' ' ? 1 : 0));
    }
    p.PlayerClose();
}

// Formats no silence can be made for play as if there were no delay.
TEST(Delay, OddFormatsPlayWithoutSilence)
{
    const int formats[][3] = {{0, 2, 16}, {44100, 0, 16}, {44100, 2, 12}, {44100, 2, 0},
                              {-8000, 2, 16}, {44100, 3000, 32}, {2000000000, 2, 16}};
    for (auto &f : formats) {
        SCOPED_TRACE(std::to_string(f[0]) + "/" + std::to_string(f[1]) + "/" + std::to_string(f[2]));
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}},
                "messages=0\nout_ds.dll.delay=300\nout_disk.dll.delay=300\n");
        p.out["out_ds.dll"]->canWriteResult = 4096;
        p.out["out_ds.dll"]->writtenTime = 77;
        p.s.record->Open(f[0], f[1], f[2], 500, 100);
        EXPECT_EQ(p.s.record->CanWrite(), 4096);
        std::string block = Block(64, 2);
        Write(p.s.record, block);
        EXPECT_EQ(Captured(p.out["out_disk.dll"]), block);
        EXPECT_EQ(p.s.record->GetWrittenTime(), 77);
        p.PlayerClose();
    }
}

// ---- the dialog ----------------------------------------------------------------------------

// Frames of a counting signal, so that a recording tells which frame came when: 8000 Hz,
// stereo, 16 bits; each 4-byte frame holds its number, never 0, so silence stands out.
struct Counting {
    static const int RATE = 8000, FRAME = 4;
    uint32_t next = 1;
    std::string Block(int frames)
    {
        std::string b(size_t(frames) * FRAME, '\0');
        for (int i = 0; i < frames; ++i, ++next)
            memcpy(&b[size_t(i) * FRAME], &next, FRAME);
        return b;
    }
};

// What an output received of a counting stream: its silent frames, the frames it skipped, and
// whether the real ones came in order.
struct Heard {
    long silent = 0, skipped = 0, frames = 0;
    bool ordered = true;
    long firstSilentAt = -1;  // frame position of the first silent frame after audio
};
Heard Listen(StandinState *s)
{
    Heard h;
    uint32_t last = 0;
    for (LONG at = 0; at + 4 <= s->captured; at += 4) {
        uint32_t v;
        memcpy(&v, s->capture + at, 4);
        if (v == 0) {
            if (last && h.firstSilentAt < 0)
                h.firstSilentAt = at / 4;
            ++h.silent;
            continue;
        }
        ++h.frames;
        if (v <= last)
            h.ordered = false;
        else
            h.skipped += long(v - last - 1);
        last = v;
    }
    return h;
}

// A player's playback thread: a block of 10 ms every few ms until told to stop.
struct Playback {
    Out_Module *record;
    Counting signal;
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit Playback(Out_Module *r) : record(r)
    {
        thread = std::thread([this] {
            while (!stop) {
                std::string b = signal.Block(80);
                record->Write(const_cast<char *>(b.data()), int(b.size()));
                Sleep(5);
            }
        });
    }
    ~Playback() { Stop(); }
    void Stop()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

LONGLONG Now()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}
double Ms(LONGLONG ticks)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return ticks * 1000.0 / f.QuadPart;
}

// The whole use, by keyboard, while the music plays: the dialog lists the enabled outputs,
// arrows pick one, Tab reaches the value, typing changes it and the output hears it within a
// second, Enter stores it. Then Up adds 10 ms and Escape takes it back, storing nothing.
TEST(DelayDialog, SetByKeyboardWhileThePlayerPlays)
{
    Player p;
    p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}, {"out_wave.dll", 0}}, "messages=0\n");
    StandinState *primary = p.out["out_ds.dll"], *disk = p.out["out_disk.dll"];
    primary->canWriteResult = 1 << 20;
    p.s.host.playState = 1;
    ASSERT_GE(p.s.record->Open(Counting::RATE, 2, 16, 500, 100), 0);
    Playback playback(p.s.record);

    // The enabled outputs, in list order (the order the folder listed them in).
    const int row = p.IndexOf("out_disk.dll") < p.IndexOf("out_ds.dll") ? 0 : 1;
    auto rowsWith = [&](int ms) {
        std::vector<std::string> rows(2, "out_ds.dll\t0 ms");
        rows[row] = "out_disk.dll\t" + std::to_string(ms) + " ms";
        return rows;
    };
    auto selectDisk = [&](DialogDriver &d) {
        HWND list = GetDlgItem(d.dialog, LIST);
        d.Key(VK_DOWN);  // the first row is selected when it opens
        ASSERT_TRUE(Until([&] { return ListSelected(list) == 1; }));
        if (row == 0)
            d.Key(VK_UP);
        ASSERT_TRUE(Until([&] { return ListSelected(list) == row; }));
    };

    LONGLONG typed = 0, heard = 0;
    WithDialog(p.s, [&](DialogDriver &d) {
        EXPECT_EQ(GetWindow(d.dialog, GW_OWNER), p.s.host.window);
        EXPECT_EQ(d.Rows(), rowsWith(0));
        ASSERT_TRUE(d.FocusOn(LIST));
        selectDisk(d);
        d.Key(VK_TAB);
        ASSERT_TRUE(d.FocusOn(EDIT));
        d.Type("200");  // Tab selected the old value: typing replaces it
        typed = Now();
        EXPECT_TRUE(Until([&] { return Listen(disk).firstSilentAt >= 0; }, 3000));
        heard = Now();
        EXPECT_TRUE(Until([&] { return d.Rows() == rowsWith(200); }));
        d.Key(VK_RETURN);
        EXPECT_TRUE(d.Gone());
    });
    EXPECT_GT(heard, typed);
    EXPECT_LT(Ms(heard - typed), 1000.0);
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_disk.dll.delay"), "200");
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_ds.dll.delay"), "<absent>");

    WithDialog(p.s, [&](DialogDriver &d) {
        ASSERT_TRUE(d.FocusOn(LIST));
        selectDisk(d);
        ASSERT_TRUE(Until([&] { return d.Text(EDIT) == "200"; }));
        d.Key(VK_TAB);
        ASSERT_TRUE(d.FocusOn(EDIT));
        d.Key(VK_UP);
        EXPECT_TRUE(Until([&] { return d.Rows() == rowsWith(210); }));
        // Heard before it is taken back, so taking it back must skip audio.
        EXPECT_TRUE(Until([&] { return Listen(disk).silent == 8000 * 210 / 1000; }));
        d.Key(VK_ESCAPE);
        EXPECT_TRUE(d.Gone());
    });
    Sleep(100);
    playback.Stop();
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_disk.dll.delay"), "200");

    // The delayed output heard 200 ms, then 10 more, of silence, and skipped 10 ms when the
    // change was taken back; every other frame, in order. The primary heard every frame.
    Heard h = Listen(disk);
    EXPECT_TRUE(h.ordered);
    EXPECT_EQ(h.silent, 8000 * 210 / 1000);
    EXPECT_EQ(h.skipped, 8000 * 10 / 1000);
    Heard hp = Listen(primary);
    EXPECT_TRUE(hp.ordered);
    EXPECT_EQ(hp.silent, 0);
    EXPECT_EQ(hp.skipped, 0);
    EXPECT_EQ(long(playback.signal.next - 1), hp.frames);
    EXPECT_EQ(h.frames + h.skipped, hp.frames);
    p.PlayerClose();
    p.ExpectSound();
}

// An output whose buffer cannot hold its delay and what the player keeps buffered is no longer
// warned of: what does not fit waits in its backlog. Buffers are measured at Open while delays
// are in use, and such an output is asked its room before it is handed anything; one that holds
// enough is asked nothing.
TEST(DelayDialog, ADelayPastTheOutputsBufferWaitsForItRatherThanBeingLost)
{
    struct { int diskBufferMs; bool asked; } cases[] = {{600, true}, {800, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.diskBufferMs);
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}}, "messages=0\nout_disk.dll.delay=200\n");
        p.out["out_ds.dll"]->canWriteResult = 500 * 32;  // 500 ms at 8000 Hz, 4-byte frames
        p.out["out_disk.dll"]->canWriteResult = c.diskBufferMs * 32;
        ASSERT_GE(p.s.record->Open(8000, 2, 16, 500, 100), 0);
        const int atOpen = CountOps(p.out["out_disk.dll"], OP_CANWRITE);
        std::string block = Block(4000, 9);
        Write(p.s.record, block);
        EXPECT_EQ(CountOps(p.out["out_disk.dll"], OP_CANWRITE) > atOpen, c.asked);
        EXPECT_EQ(Captured(p.out["out_disk.dll"]).substr(size_t(8 * 200 * 4)), block);
        WithDialog(p.s, [&](DialogDriver &d) {
            EXPECT_EQ(d.Text(WARNING), "");
            std::vector<std::string> rows = d.Rows();
            ASSERT_EQ(rows.size(), 2u);
            std::string disk = "out_disk.dll\t200 ms";
            EXPECT_TRUE(rows[0] == disk || rows[1] == disk) << rows[0] << " | " << rows[1];
            EXPECT_TRUE(rows[0] == "out_ds.dll\t0 ms" || rows[1] == "out_ds.dll\t0 ms");
            d.Key(VK_ESCAPE);
        });
        p.PlayerClose();
    }
}

// The keep-in-step switch of an output, by keyboard: Space on its row in the list, or Tab from
// the values to the check box below and Space; the other one follows, and Enter stores it;
// Escape puts it back and stores nothing.
TEST(DelayDialog, KeepInStepSwitchByKeyboard)
{
    struct { bool inList; UINT closeKey; const char *stored; } cases[] = {
        {true, VK_RETURN, "1"}, {true, VK_ESCAPE, "<absent>"}, {false, VK_RETURN, "1"}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.inList ? "list " : "check box ") + c.stored);
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}}, "messages=0\n");
        const int row = p.IndexOf("out_disk.dll") < p.IndexOf("out_ds.dll") ? 0 : 1;
        const int FOLLOW = 1007, LATE = 1009;
        WithDialog(p.s, [&](DialogDriver &d) {
            ASSERT_TRUE(d.FocusOn(LIST));
            if (row == 1)
                d.Key(VK_DOWN);
            ASSERT_TRUE(Until([&] { return d.Selected() == row; }));
            if (!c.inList) {
                for (int to : {EDIT, LATE, 1014, 1017, FOLLOW}) {  // delay, lateness, level, channels
                    d.Key(VK_TAB);
                    ASSERT_TRUE(d.FocusOn(to)) << d.Where();
                }
            }
            d.Key(VK_SPACE);
            EXPECT_TRUE(Until([&] { return d.Rows()[row] == "out_disk.dll\t0 ms, in step"; }))
                << d.Rows()[row];
            EXPECT_TRUE(Until([&] { return IsDlgButtonChecked(d.dialog, FOLLOW) == BST_CHECKED; }));
            EXPECT_EQ(d.Rows()[1 - row], "out_ds.dll\t0 ms");
            d.Key(c.closeKey);
            EXPECT_TRUE(d.Gone());
        });
        EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_disk.dll.follow"), c.stored);
        EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_ds.dll.follow"), "<absent>");
        // What the dialog shows next time is what is in force.
        WithDialog(p.s, [&](DialogDriver &d) {
            EXPECT_EQ(d.Rows()[row], std::string("out_disk.dll\t0 ms") +
                                         (c.closeKey == VK_RETURN ? ", in step" : ""));
            d.Key(VK_ESCAPE);
        });
    }
}

// The switch as stored: on only for 1, read as the delay is read; anything else is off.
TEST(DelayDialog, StoredKeepInStepSwitchReadsOnOnlyForOne)
{
    struct { const char *stored; bool on; } cases[] = {
        {"1", true}, {" 1", true}, {"+1", true}, {"0", false}, {"", false}, {"yes", false},
        {"2", false}, {"-1", false}, {"11", false}, {"99999999999999999999", false},
    };
    Player p;
    std::vector<std::pair<std::string, int>> outputs = {{"out_ds.dll", 2}};
    std::string keys = "messages=0\n";
    for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
        outputs.push_back({"out_v" + std::to_string(i) + ".dll", 1});
        keys += outputs.back().first + ".follow=" + cases[i].stored + "\n";
    }
    p.Start(outputs, keys);
    WithDialog(p.s, [&](DialogDriver &d) {
        std::vector<std::string> rows = d.Rows();
        for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
            SCOPED_TRACE(cases[i].stored);
            std::string row = "out_v" + std::to_string(i) + ".dll\t0 ms";
            EXPECT_EQ(std::count(rows.begin(), rows.end(), row + ", in step"), cases[i].on ? 1 : 0);
            EXPECT_EQ(std::count(rows.begin(), rows.end(), row), cases[i].on ? 0 : 1);
        }
        d.Key(VK_ESCAPE);
    });
}

// An output with the switch on that is not kept in step right now says why in its row: the
// primary is the reference, or a format it cannot follow. One enabled while playing follows.
TEST(DelayDialog, KeepInStepSaysWhyItIsNotAppliedNow)
{
    struct { int bits, channels; bool enabledLater; const char *disk; } cases[] = {
        {16, 2, false, "out_disk.dll\t0 ms, in step"},
        {24, 2, false, "out_disk.dll\t0 ms, in step (not corrected: 24-bit)"},
        {16, 6, false, "out_disk.dll\t0 ms, in step (not corrected: 6 channels)"},
        {16, 2, true, "out_disk.dll\t0 ms, in step"},  // joined: follows from where it did
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.disk);
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_disk.dll", c.enabledLater ? 0 : 1}},
                "messages=0\nout_ds.dll.follow=1\nout_disk.dll.follow=1\n");
        p.out["out_ds.dll"]->canWriteResult = 1 << 20;
        ASSERT_GE(p.s.record->Open(8000, c.channels, c.bits, 500, 100), 0);
        Write(p.s.record, Block(size_t(c.channels * c.bits / 8 * 80), 1));
        if (c.enabledLater)
            p.s.Command(p.Id("out_disk.dll", 203));
        WithDialog(p.s, [&](DialogDriver &d) {
            std::vector<std::string> rows = d.Rows();
            EXPECT_EQ(std::count(rows.begin(), rows.end(), c.disk), 1) << rows[0] << " | " << rows[1];
            EXPECT_EQ(std::count(rows.begin(), rows.end(), "out_ds.dll\t0 ms, in step (not corrected: it is the primary)"), 1);
            d.Key(VK_ESCAPE);
        });
        p.PlayerClose();
    }
}

// Each label, check box and button shows all of its text: measured in the control's own font,
// wrapped where the control wraps.
void ExpectEveryTextFits(DialogDriver &d)
{
    for (HWND c = GetWindow(d.dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        char cls[32] = "", text[512] = "";
        GetClassNameA(c, cls, sizeof cls);
        GetWindowTextA(c, text, sizeof text);
        if (!text[0] || (strcmp(cls, "Static") && strcmp(cls, "Button")))
            continue;
        SCOPED_TRACE(text);
        RECT box;
        GetClientRect(c, &box);
        LONG style = GetWindowLongA(c, GWL_STYLE);
        bool check = strcmp(cls, "Button") == 0 &&
                     ((style & BS_TYPEMASK) == BS_AUTOCHECKBOX || (style & BS_TYPEMASK) == BS_CHECKBOX);
        // A check box's own square and the gap after it come before its text.
        int room = box.right - (check ? GetSystemMetrics(SM_CXMENUCHECK) + 4 : 0);
        HDC dc = GetDC(c);
        HGDIOBJ old = SelectObject(dc, HFONT(SendMessageA(c, WM_GETFONT, 0, 0)));
        RECT need = {0, 0, room, 0};
        bool wraps = strcmp(cls, "Static") == 0;
        DrawTextA(dc, text, -1, &need, DT_CALCRECT | (wraps ? DT_WORDBREAK : DT_SINGLELINE));
        SelectObject(dc, old);
        ReleaseDC(c, dc);
        EXPECT_LE(need.right, room);
        EXPECT_LE(need.bottom, box.bottom);
    }
}

TEST(DelayDialog, EveryTextFitsItsControl)
{
    Player p;
    p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}}, "messages=0\n");
    WithDialog(p.s, [&](DialogDriver &d) {
        ExpectEveryTextFits(d);
        // The longest text the line below the boxes may say.
        SendMessageA(GetDlgItem(d.dialog, EDIT), WM_SETTEXT, 0, LPARAM("99999"));
        EXPECT_TRUE(Until([&] { return d.Text(1006).find("out of range") != std::string::npos; }));
        ExpectEveryTextFits(d);
        d.Key(VK_ESCAPE);
    });
}

// A listed output's delay (the first one's unless told) typed into the dialog, applied live,
// and confirmed.
void SetDelay(Session &s, int ms, int row = 0)
{
    WithDialog(s, [&](DialogDriver &d) {
        HWND list = GetDlgItem(d.dialog, LIST);
        for (int down = 0; down < row; ++down)
            d.Key(VK_DOWN);  // the first row is selected when it opens
        ASSERT_TRUE(Until([&] { return ListSelected(list) == row; }));
        std::string value = std::to_string(ms);
        SendMessageA(GetDlgItem(d.dialog, EDIT), WM_SETTEXT, 0, LPARAM(value.c_str()));
        EXPECT_TRUE(Until([&] {
            return d.Rows()[row].find("\t" + value + " ms") != std::string::npos;
        }));
        d.Key(VK_RETURN);
    });
}

Session *quitting;
std::atomic<bool> armed;
void CALLBACK QuitWhenArmed(HWND, UINT, UINT_PTR id, DWORD)
{
    if (armed.exchange(false)) {
        KillTimer(nullptr, id);
        quitting->Quit();
    }
}

BOOL CALLBACK CountDialogs(HWND w, LPARAM n)
{
    char text[64] = "";
    GetWindowTextA(w, text, sizeof text);
    *reinterpret_cast<int *>(n) += strcmp(text, DIALOG_CAPTION) == 0;
    return TRUE;
}

// While the dialog is up the player's window still takes commands: asking for it again brings
// up no second one, enabling an output adds it to the list, and Quit closes it without storing
// or touching anything.
TEST(DelayDialog, CommandsAndQuitWhileItIsUp)
{
    Player p;
    p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}, {"out_wave.dll", 0}}, "messages=0\n");
    const WPARAM enableWave = p.Id("out_wave.dll", 203);
    // Quit arrives on the main thread, from inside the dialog's own message loop.
    quitting = &p.s;
    armed = false;
    UINT_PTR timer = SetTimer(nullptr, 0, 10, QuitWhenArmed);
    WithDialog(p.s, [&](DialogDriver &d) {
        SendMessageA(p.s.host.window, WM_COMMAND, ID_DELAYS, 0);
        int dialogs = 0;
        EnumThreadWindows(d.uiThread, CountDialogs, LPARAM(&dialogs));
        EXPECT_EQ(dialogs, 1);
        EXPECT_EQ(d.Rows().size(), 2u);
        SendMessageA(p.s.host.window, WM_COMMAND, enableWave, 0);
        EXPECT_TRUE(Until([&] { return d.Rows().size() == 3; }, 3000));
        // A value typed but not confirmed when the player quits.
        SendMessageA(GetDlgItem(d.dialog, EDIT), WM_SETTEXT, 0, LPARAM("300"));
        ListSelect(GetDlgItem(d.dialog, LIST), 2);
        armed = true;
        EXPECT_TRUE(d.Gone());
    });
    KillTimer(nullptr, timer);
    EXPECT_TRUE(p.s.quit);
    std::string section = IniSection(p.s.folder.Ini(), "Orvelle");
    EXPECT_EQ(section.find(".delay"), std::string::npos) << section;
}

}  // namespace

namespace {

// ---- interleavings -------------------------------------------------------------------------

// OK and Cancel while the playback thread's Write is held inside the primary: the dialog closes
// at once, the main thread waiting for nobody. The outputs in no call take the change at once,
// and after a seek every output plays what was confirmed or put back; only confirmed values are
// stored.
TEST(DelayRaces, OkAndCancelWhileAWriteIsHeld)
{
    for (int button : {IDOK, IDCANCEL}) {
        SCOPED_TRACE(button == IDOK ? "OK" : "Cancel");
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}, {"out_wave.dll", 1}}, "messages=0\n");
        p.out["out_ds.dll"]->canWriteResult = 1 << 20;
        p.s.host.playState = 1;
        ASSERT_GE(p.s.record->Open(1000, 1, 8, 500, 100), 0);
        std::string block = Block(20, 1);
        Write(p.s.record, block);

        StandinAction hold;
        hold.kind = StandinAction::HOLD;
        hold.op = OP_WRITE;
        std::thread writer;
        std::atomic<DWORD> start{0};
        WithDialog(p.s, [&](DialogDriver &d) {
            HWND list = GetDlgItem(d.dialog, LIST), edit = GetDlgItem(d.dialog, EDIT);
            for (int row : {1, 2}) {  // the two outputs after the first listed, made 300 ms
                if (row == 2)
                    d.Key(VK_DOWN);
                else
                    ListSelect(list, 0), d.Key(VK_DOWN);
                ASSERT_TRUE(Until([&] { return ListSelected(list) == row; }));
                SendMessageA(edit, WM_SETTEXT, 0, LPARAM("300"));
                ASSERT_TRUE(
                    Until([&] { return d.Rows()[row].find("\t300 ms") != std::string::npos; }));
            }
            hold.Arm(p.out["out_ds.dll"], p.s);
            writer = std::thread([&] { Write(p.s.record, block); });
            ASSERT_EQ(WaitForSingleObject(hold.reached, 5000), WAIT_OBJECT_0);
            hold.ReleaseAfter(1500);
            start = GetTickCount();
            PostMessageA(d.dialog, WM_COMMAND, WPARAM(button), 0);
            ASSERT_TRUE(d.Gone());
        });
        // The command that showed the dialog has returned: the player's window is free again.
        EXPECT_LT(GetTickCount() - start, 1000u) << "OK or Cancel waited for the held Write";
        writer.join();
        const int ms = button == IDOK ? 300 : 0;
        LONG before[3];
        const char *names[] = {"out_ds.dll", "out_disk.dll", "out_wave.dll"};
        for (int i = 0; i < 3; ++i)
            before[i] = p.out[names[i]]->captured;
        p.s.record->Flush(0);
        Write(p.s.record, block);
        for (int i = 0; i < 3; ++i) {
            std::string ahead(size_t(names[i] == p.NameAt(0) ? 0 : ms), '\x80');
            EXPECT_EQ(Captured(p.out[names[i]]).substr(size_t(before[i])), ahead + block)
                << names[i];
        }
        std::string stored = IniSection(p.s.folder.Ini(), "Orvelle");
        EXPECT_EQ(stored.find(p.NameAt(1) + ".delay=300") != std::string::npos, button == IDOK)
            << stored;
        p.PlayerClose();
        p.ExpectSound();
    }
}

// The player's clock on its main thread never counts our silence as heard: not while a piece of
// it is inside the primary's Write, nor while the primary is being flushed to a new position.
TEST(DelayRaces, ClockWhileSilenceGoesInAndWhileFlushing)
{
    Player p;
    p.Start({{"out_ds.dll", 2}}, "messages=0\nout_ds.dll.delay=1000\n");
    StandinState *primary = p.out["out_ds.dll"];
    primary->canWriteResult = 1 << 20;
    ASSERT_GE(p.s.record->Open(8000, 1, 8, 500, 100), 0);  // 8 bytes a millisecond

    {
        StandinAction hold;
        hold.kind = StandinAction::HOLD;
        hold.op = OP_WRITE;
        hold.Arm(primary, p.s);
        std::thread player([&] { p.s.record->CanWrite(); });  // feeds the silence
        ASSERT_TRUE(hold.WaitReached());
        for (int counted : {0, 1000}) {  // whether the plug-in counted the piece (all 1000 ms) yet
            primary->writtenTime = counted;
            EXPECT_EQ(p.s.record->GetWrittenTime(), 0) << counted;
        }
        hold.Release();
        player.join();
    }
    std::string block = Block(800, 2);  // 100 ms
    Write(p.s.record, block);
    primary->writtenTime = 1100;
    EXPECT_EQ(p.s.record->GetWrittenTime(), 100);
    {
        StandinAction hold;
        hold.kind = StandinAction::HOLD;
        hold.op = OP_FLUSH;
        hold.Arm(primary, p.s);
        std::thread seek([&] { p.s.record->Flush(60000); });
        ASSERT_TRUE(hold.WaitReached());
        primary->outputTime = primary->writtenTime = 60000;
        EXPECT_EQ(p.s.record->GetOutputTime(), 60000);
        EXPECT_EQ(p.s.record->GetWrittenTime(), 60000);
        hold.Release();
        seek.join();
    }
    EXPECT_EQ(p.s.record->GetOutputTime(), 60000);
    p.PlayerClose();
}

// CanWrite gives silence only to the primary it asked: a primary chosen while that one answers
// gets nothing it did not make room for.
TEST(DelayRaces, CanWriteFeedsOnlyThePrimaryItAsked)
{
    Player p;
    p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}},
            "messages=0\nout_ds.dll.delay=100\nout_disk.dll.delay=100\n");
    StandinState *a = p.out["out_ds.dll"], *b = p.out["out_disk.dll"];
    a->canWriteResult = 1 << 20;
    b->canWriteResult = 0;
    ASSERT_GE(p.s.record->Open(1000, 1, 8, 500, 100), 0);
    StandinAction hold;
    hold.kind = StandinAction::HOLD;
    hold.op = OP_CANWRITE;  // counted from here: Open's own look at the buffer is behind us
    hold.Arm(a, p.s);
    int room = -1;
    std::thread player([&] { room = p.s.record->CanWrite(); });
    ASSERT_TRUE(hold.WaitReached());
    p.s.Command(p.Id("out_disk.dll", 204));
    hold.Release();
    player.join();
    EXPECT_EQ(b->captured, 0);
    EXPECT_EQ(room, 1 << 20);  // what the primary it asked answered; nothing was fed
    p.PlayerClose();
}

// A longer delay for the primary while it plays waits for room: a Write that did not ask gets
// only as much of the silence ahead as leaves room for its own block, and CanWrite feeds the
// rest as the buffer drains, saying there is no room until it is all in.
TEST(DelayRaces, PrimaryDelayMadeLongerWhilePlayingWaitsForRoom)
{
    Player p;
    p.Start({{"out_ds.dll", 2}}, "messages=0\n");
    StandinState *primary = p.out["out_ds.dll"];
    primary->canWriteResult = 30;  // nearly full
    p.s.host.playState = 1;
    ASSERT_GE(p.s.record->Open(1000, 1, 8, 500, 100), 0);
    std::string a = Block(20, 1), b = Block(20, 2);
    Write(p.s.record, a);
    SetDelay(p.s, 100);
    Write(p.s.record, b);  // the player did not ask first: room 30, 20 of it for the block
    const std::string quiet(1, char(0x80));
    EXPECT_EQ(Captured(primary), a + std::string(10, quiet[0]) + b);
    std::vector<int> rooms;
    for (int k = 0; k < 5; ++k)
        rooms.push_back(p.s.record->CanWrite());
    EXPECT_EQ(rooms, (std::vector<int>{0, 0, 0, 30, 30}));  // 30 + 30 + 30 bytes of silence
    EXPECT_EQ(Captured(primary), a + std::string(10, quiet[0]) + b + std::string(90, quiet[0]));
    // After a seek a player that does not ask gets the silence as room allows too, a little
    // ahead of each block, and the rest as soon as it asks.
    primary->canWriteResult = 25;
    p.s.record->Flush(0);  // silence ahead again, none after it; then lengthen while playing
    SetDelay(p.s, 110);
    LONG before = primary->captured;
    std::string c = Block(20, 3);
    for (int k = 0; k < 4; ++k)
        Write(p.s.record, c);
    const std::string five(5, quiet[0]);
    EXPECT_EQ(Captured(primary).substr(size_t(before)), five + c + five + c + five + c + five + c);
    rooms.clear();
    for (int k = 0; k < 5; ++k)
        rooms.push_back(p.s.record->CanWrite());
    EXPECT_EQ(rooms, (std::vector<int>{0, 0, 0, 10, 25}));  // 25 + 25 + 25 + 15: 110 in all
    EXPECT_EQ(Captured(primary).substr(size_t(before)),
              five + c + five + c + five + c + five + c + std::string(90, quiet[0]));
    p.PlayerClose();
}

// The clock asked while silence is handed over or a seek runs on another thread: its answer
// counts what the plug-in counted, never our silence as heard, never the old shift after a seek.
TEST(DelayRaces, ClockAskedWhileSilenceOrASeekGoesOnElsewhere)
{
    struct Case {
        const char *name;
        int delayMs, rate;
        void (*meanwhile)(Out_Module *record, StandinState *primary);
        int expected;
    } cases[] = {
        {"silence fed", 1000, 8000,
         [](Out_Module *r, StandinState *st) {
             r->CanWrite();  // 1000 ms of silence handed over and counted by the plug-in
             st->writtenTime = 1000;
         },
         0},
        {"seek", 200, 1000,
         [](Out_Module *r, StandinState *st) {
             r->Flush(60000);
             st->writtenTime = 60000;
         },
         60000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Player p;
        p.Start({{"out_ds.dll", 2}}, "messages=0\nout_ds.dll.delay=" + std::to_string(c.delayMs) + "\n");
        StandinState *primary = p.out["out_ds.dll"];
        primary->canWriteResult = 1 << 20;
        ASSERT_GE(p.s.record->Open(c.rate, 1, 8, 500, 100), 0);
        if (c.expected) {  // past the silence, 100 ms into the music
            p.s.record->CanWrite();
            Write(p.s.record, Block(size_t(c.rate / 10), 1));
            primary->writtenTime = c.delayMs + 100;
            ASSERT_EQ(p.s.record->GetWrittenTime(), 100);
        }
        StandinAction hold;
        hold.kind = StandinAction::HOLD;
        hold.op = OP_GETWRITTENTIME;
        hold.Arm(primary, p.s);
        int seen = -1;
        std::thread clock([&] { seen = p.s.record->GetWrittenTime(); });
        ASSERT_TRUE(hold.WaitReached());
        primary->hook = nullptr;  // the clock's second look is not held
        c.meanwhile(p.s.record, primary);
        hold.Release();
        clock.join();
        EXPECT_EQ(seen, c.expected);
        p.PlayerClose();
    }
}

// A seek that the primary's own Flush lets in on this thread: the outer Flush is still
// resetting the plug-in, so the clock still reads a seek's time (the latest asked for), not
// the plug-in's answer in between.
struct NestedSeek {
    Out_Module *record;
    int depth = 0;
    int clockInOuter = -1;
};
void SeekInsideFlush(StandinState *st, int op, void *context)
{
    NestedSeek &n = *static_cast<NestedSeek *>(context);
    if (op != OP_FLUSH || n.depth++)
        return;
    n.record->Flush(70000);
    st->outputTime = 12345;  // what the plug-in answers while its outer Flush is unsettled
    n.clockInOuter = n.record->GetOutputTime();
}
TEST(DelayRaces, ClockDuringASeekNestedInAFlush)
{
    Player p;
    p.Start({{"out_ds.dll", 2}}, "messages=0\nout_ds.dll.delay=200\n");
    StandinState *primary = p.out["out_ds.dll"];
    ASSERT_GE(p.s.record->Open(1000, 1, 8, 500, 100), 0);
    NestedSeek n{p.s.record};
    primary->hookContext = &n;
    primary->hook = SeekInsideFlush;
    p.s.record->Flush(60000);
    primary->hook = nullptr;
    EXPECT_EQ(n.clockInOuter, 70000);
    p.PlayerClose();
}

// A value typed and then cancelled at once, inside a loop that goes on running (a plug-in's
// own dialog opened by a hotkey while ours is up): it is never applied, so the output hears
// neither the silence nor, once the value is put back, a skip.
struct CancelInside {
    Out_Module *record;
    int row;
    std::string block;
    bool ran = false;
};
void TypeAndCancelInsideConfig(StandinState *, int op, void *context)
{
    CancelInside &x = *static_cast<CancelInside *>(context);
    if (op != OP_CONFIG || x.ran)
        return;
    x.ran = true;
    HWND dialog = OwnDialog(DIALOG_CAPTION);
    HWND list = GetDlgItem(dialog, LIST);
    ListSelect(list, x.row);
    SendMessageA(GetDlgItem(dialog, EDIT), WM_SETTEXT, 0, LPARAM("300"));  // starts the timer
    SendMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    PumpFor(600);  // the plug-in's dialog goes on; the timer would have fired by now
    Write(x.record, x.block);
}
TEST(DelayRaces, NothingTypedIsAppliedAfterCancel)
{
    Player p;
    p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}}, "messages=0\n");
    StandinState *disk = p.out["out_disk.dll"], *primary = p.out["out_ds.dll"];
    primary->canWriteResult = 1 << 20;
    p.s.host.playState = 1;
    ASSERT_GE(p.s.record->Open(1000, 1, 8, 500, 100), 0);
    std::string a = Block(400, 1), b = Block(400, 2), c = Block(400, 3);
    Write(p.s.record, a);
    CancelInside x{p.s.record, p.IndexOf("out_disk.dll") < p.IndexOf("out_ds.dll") ? 0 : 1, b};
    primary->hookContext = &x;
    primary->hook = TypeAndCancelInsideConfig;
    const WPARAM config = p.Id("out_ds.dll", 205);
    WithDialog(p.s, [&](DialogDriver &d) {
        PostMessageA(p.s.host.window, WM_COMMAND, config, 0);
        EXPECT_TRUE(d.Gone());
    });
    primary->hook = nullptr;
    Write(p.s.record, c);
    EXPECT_TRUE(x.ran);
    EXPECT_TRUE(Captured(disk) == a + b + c);
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_disk.dll.delay"), "<absent>");
    p.PlayerClose();
}

// A longer delay for the playing primary, then a Write that did not ask: whatever the primary's
// CanWrite says (full, paused, failing), the silence ahead of the block never takes more than
// the room left beside the block.
TEST(DelayRaces, LongerPrimaryDelayNeverOverfillsAWrite)
{
    struct { int room; size_t silenceAhead; } cases[] = {{10, 0}, {0, 0}, {-1, 0}, {20, 0}, {50, 30}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.room);
        Player p;
        p.Start({{"out_ds.dll", 2}}, "messages=0\n");
        StandinState *primary = p.out["out_ds.dll"];
        primary->canWriteResult = 1 << 20;
        p.s.host.playState = 1;
        ASSERT_GE(p.s.record->Open(1000, 1, 8, 500, 100), 0);
        std::string a = Block(20, 1), b = Block(20, 2);
        Write(p.s.record, a);
        SetDelay(p.s, 100);
        primary->canWriteResult = c.room;
        Write(p.s.record, b);
        EXPECT_EQ(Captured(primary), a + std::string(c.silenceAhead, char(0x80)) + b);
        p.PlayerClose();
    }
}

// Runs `during` on this thread while the player's thread, running `call`, is held inside
// `out`'s `op`.
template <typename Call, typename During>
void WhileHeld(Player &p, StandinState *out, int op, Call call, During during)
{
    StandinAction hold;
    hold.kind = StandinAction::HOLD;
    hold.op = op;
    hold.Arm(out, p.s);
    std::thread player(call);
    if (hold.WaitReached())
        during();
    else
        ADD_FAILURE() << "the call was not held";
    hold.Release();
    player.join();
}

// The clock asked while a piece of a longer delay's silence is inside the primary's Write,
// counted by the plug-in or not yet: it stands still at what the listener hears, 1 s in.
TEST(DelayRaces, ClockStandsStillWhileSilenceIsInsideThePrimarysWrite)
{
    Player p;
    p.Start({{"out_ds.dll", 2}}, "messages=0\nout_ds.dll.delay=1000\n");
    StandinState *primary = p.out["out_ds.dll"];
    primary->canWriteResult = 1 << 20;
    p.s.host.playState = 1;
    ASSERT_GE(p.s.record->Open(8000, 1, 8, 500, 100), 0);  // 8 bytes a millisecond
    p.s.record->CanWrite();
    Write(p.s.record, Block(8000, 1));
    primary->writtenTime = 2000;
    ASSERT_EQ(p.s.record->GetWrittenTime(), 1000);
    SetDelay(p.s, 1500);
    // CanWrite feeds the 500 ms more.
    WhileHeld(p, primary, OP_WRITE, [&] { p.s.record->CanWrite(); }, [&] {
        for (int counted : {2000, 2500}) {
            primary->writtenTime = counted;
            EXPECT_EQ(p.s.record->GetWrittenTime(), 1000) << counted;
        }
    });
    primary->writtenTime = 2500;
    EXPECT_EQ(p.s.record->GetWrittenTime(), 1000);
    p.PlayerClose();
}

// Another output's silence, however long its Write takes, leaves the primary's clock alone.
TEST(DelayRaces, ClockIgnoresAnotherOutputsSilence)
{
    Player p;
    p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}}, "messages=0\nout_disk.dll.delay=200\n");
    StandinState *primary = p.out["out_ds.dll"], *disk = p.out["out_disk.dll"];
    primary->canWriteResult = 1 << 20;
    ASSERT_GE(p.s.record->Open(1000, 1, 8, 500, 100), 0);
    std::string block = Block(100, 1);
    Write(p.s.record, block);
    p.s.record->Flush(0);
    primary->outputTime = 500;
    ASSERT_EQ(p.s.record->GetOutputTime(), 500);
    // The disk's silence goes ahead of this block.
    WhileHeld(p, disk, OP_WRITE, [&] { Write(p.s.record, block); }, [&] {
        primary->outputTime = 800;
        EXPECT_EQ(p.s.record->GetOutputTime(), 800);
    });
    EXPECT_EQ(p.s.record->GetOutputTime(), 800);
    p.PlayerClose();
}

// One primary with `ms` of delay, a byte a millisecond, its silence in and one block played.
StandinState *PlayingWithDelay(Player &p, int ms)
{
    p.Start({{"out_ds.dll", 2}}, "messages=0\nout_ds.dll.delay=" + std::to_string(ms) + "\n");
    StandinState *primary = p.out["out_ds.dll"];
    primary->canWriteResult = 1 << 20;
    if (p.s.record->Open(1000, 1, 8, 500, 100) < 0)
        return nullptr;
    p.s.record->CanWrite();
    Write(p.s.record, Block(100, 1));
    return primary;
}

// The player's clock, played and written, for each of the primary's own answers.
void ExpectHeard(Player &p, StandinState *primary, const std::vector<std::pair<int, int>> &cases)
{
    for (const auto &c : cases) {
        primary->outputTime = primary->writtenTime = c.first;
        EXPECT_EQ(p.s.record->GetOutputTime(), c.second) << c.first;
        EXPECT_EQ(p.s.record->GetWrittenTime(), c.second) << c.first;
    }
}

// After a seek the primary plays its 200 ms of silence first, its own clock counting them from
// the position sought to. The player's clock stands at that position meanwhile and never reads
// before it: "forward 5 s" lands 5 s on, not 5 s less the delay.
TEST(DelayRaces, ClockNeverReadsBeforeThePositionSoughtTo)
{
    Player p;
    StandinState *primary = PlayingWithDelay(p, 200);
    ASSERT_TRUE(primary);
    p.s.record->Flush(5000);
    p.s.record->CanWrite();  // the silence goes in
    Write(p.s.record, Block(100, 1));
    // The plug-in's own clock, silence included; the last two not yet moved there, or gone wrong.
    ExpectHeard(p, primary, {{5000, 5000}, {5120, 5000}, {5200, 5000}, {5250, 5050},
                             {0, 5000}, {4990, 5000}});
    p.PlayerClose();
}

// A delay changed while playing is heard only once what the primary held has played: until
// then the clock runs on as it did; through a longer delay's silence it stands, and a shorter
// delay's skip moves it on where the skip is heard, not when it is made.
TEST(DelayRaces, ClockFollowsADelayChangedWhilePlayingAsItIsHeard)
{
    struct Case {
        const char *name;
        int before, after;  // the delay, ms
        std::vector<std::pair<int, int>> heard;  // the primary's clock, the player's
    } cases[] = {
        {"longer", 200, 700, {{5000, 4800}, {10000, 9800}, {10300, 9800}, {10500, 9800},
                              {11000, 10300}}},
        {"shorter", 700, 200, {{5000, 4300}, {9999, 9299}, {10000, 9800}, {10300, 10100}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Player p;
        StandinState *primary = PlayingWithDelay(p, c.before);
        ASSERT_TRUE(primary);
        Write(p.s.record, Block(size_t(10000 - c.before - 100), 1));  // 10 s handed in all
        SetDelay(p.s, c.after);
        p.s.record->CanWrite();  // a longer delay's silence goes in
        Write(p.s.record, Block(1000, 1));
        ExpectHeard(p, primary, c.heard);
        p.PlayerClose();
    }
}

// A delay cut while playing skips the audio of the blocks that follow until the cut is made up:
// where the skip ends is where it is heard, however many blocks it took. And a seek after it,
// with no delay left, reads the seek's time while the primary is flushed, not the old stream's
// map of the answer.
TEST(DelayRaces, ClockHearsACutDelayWhereItsSkipEnds)
{
    struct Case {
        int blocks, blockMs;  // the 2 s cut, skipped in blocks of this size
    } cases[] = {{4, 500}, {100, 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocks);
        Player p;
        StandinState *primary = PlayingWithDelay(p, 2000);
        ASSERT_TRUE(primary);
        Write(p.s.record, Block(2900, 1));  // 2 s of silence and 3 s of music handed
        SetDelay(p.s, 0);
        for (int k = 0; k < c.blocks; ++k)
            Write(p.s.record, Block(size_t(c.blockMs), 2));
        Write(p.s.record, Block(1000, 3));  // the music from 5 s on
        ExpectHeard(p, primary,
                    {{500, 0}, {2000, 0}, {4000, 2000}, {4999, 2999}, {5000, 5000}, {5050, 5050}});
        for (int time : {100, 1000}) {
            WhileHeld(p, primary, OP_FLUSH, [&] { p.s.record->Flush(time); }, [&] {
                primary->outputTime = time;
                EXPECT_EQ(p.s.record->GetOutputTime(), time);
            });
        }
        p.PlayerClose();
    }
}

// Playing, a byte a millisecond, through out_ds.dll, the primary, with out_wave.dll listed but
// off; both take all they are given.
bool PlayingWithOneOff(Player &p)
{
    p.Start({{"out_ds.dll", 2}, {"out_wave.dll", 0}}, "messages=0\n");
    p.out["out_ds.dll"]->canWriteResult = p.out["out_wave.dll"]->canWriteResult = 1 << 20;
    p.s.host.playState = 1;
    return p.s.record->Open(1000, 1, 8, 500, 100) >= 0;
}

// Ten seconds played through out_ds.dll, which still holds the last of them; out_wave.dll off.
bool TenSecondsInWithOneOff(Player &p)
{
    if (!PlayingWithOneOff(p))
        return false;
    Write(p.s.record, Block(10000, 1));
    p.out["out_ds.dll"]->writtenTime = 10000;
    p.out["out_ds.dll"]->outputTime = 9000;
    return true;
}

// An output enabled in mid-track and then made primary carries the player's clock on from
// where it is in the music: the wait it was given while the old primary played what it held
// stands for that music, and its own clock, which counts from its Open, is not taken for the
// track's.
TEST(DelayRaces, ClockCarriesOnWhenAnOutputEnabledInMidTrackBecomesPrimary)
{
    for (int seek : {0, 60000}) {
        for (bool atOnce : {false, true}) {  // made primary before its first block, or after
            SCOPED_TRACE(std::to_string(seek) + (atOnce ? " at once" : " after a block"));
            Player p;
            ASSERT_TRUE(PlayingWithOneOff(p));
            StandinState *first = p.out["out_ds.dll"], *joiner = p.out["out_wave.dll"];
            if (seek)
                p.s.record->Flush(seek);
            Write(p.s.record, Block(10000, 1));  // 10 s, a byte a millisecond
            // The first output holds the last second.
            first->writtenTime = seek + 10000;
            first->outputTime = seek + 9000;
            ASSERT_EQ(p.s.record->GetOutputTime(), seek + 9000);
            p.s.Command(p.Id("out_wave.dll", 203));  // enabled: it waits for that second
            const std::vector<std::pair<int, int>> heard = {
                {0, seek + 9000}, {500, seek + 9500}, {1000, seek + 10000}, {1500, seek + 10500}};
            if (atOnce) {
                p.s.Command(p.Id("out_wave.dll", 204));
                ExpectHeard(p, joiner, {heard[0], heard[1]});
            }
            Write(p.s.record, Block(1000, 2));
            ASSERT_EQ(Captured(joiner), std::string(1000, char(0x80)) + Block(1000, 2));
            p.s.Command(p.Id("out_wave.dll", 204));  // made primary, or still
            ExpectHeard(p, joiner, heard);
            p.PlayerClose();
        }
    }
}

// What the player does once inside a plug-in's call `op` (the call lets messages in).
struct OnceInside {
    int op;
    const std::function<void()> &run;
    bool done = false;
};
void RunOnceInside(StandinState *, int op, void *context)
{
    OnceInside &x = *static_cast<OnceInside *>(context);
    if (op != x.op || x.done)
        return;
    x.done = true;
    x.run();
}
// Makes `call`, with `inside` run once inside st's call `op`; whether it ran.
bool WithOnceInside(StandinState *st, int op, const std::function<void()> &inside,
                    const std::function<void()> &call)
{
    OnceInside x{op, inside};
    st->hookContext = &x;
    st->hook = RunOnceInside;
    call();
    st->hook = nullptr;
    return x.done;
}

// A seek that the joiner's own Open lets in: what the primary holds is asked after the Open, of
// its clock since the seek, so the joiner made primary at once carries the clock on from there.
TEST(DelayRaces, ClockCarriesOnWhenASeekComesInsideTheJoinersOpen)
{
    Player p;
    ASSERT_TRUE(TenSecondsInWithOneOff(p));
    StandinState *first = p.out["out_ds.dll"], *joiner = p.out["out_wave.dll"];
    ASSERT_TRUE(WithOnceInside(
        joiner, OP_OPEN,
        [&] {
            p.s.record->Flush(60000);
            Write(p.s.record, Block(10000, 1));
            first->writtenTime = 70000;
            first->outputTime = 69000;
        },
        [&] { p.s.Command(p.Id("out_wave.dll", 203)); }));
    p.s.Command(p.Id("out_wave.dll", 204));
    ExpectHeard(p, joiner, {{0, 69000}, {500, 69500}});
    Write(p.s.record, Block(1000, 2));
    ExpectHeard(p, joiner, {{1000, 70000}, {1500, 70500}});
    p.PlayerClose();
}

// The user makes an output primary while its Open, as it joins the stream, lets messages in: its
// audio begins where the old primary's ends, and until its first block its clock stands there,
// not at nought.
TEST(DelayRaces, ClockOfAnOutputMadePrimaryInsideItsOwnOpen)
{
    Player p;
    ASSERT_TRUE(TenSecondsInWithOneOff(p));
    StandinState *joiner = p.out["out_wave.dll"];
    ASSERT_TRUE(WithOnceInside(
        joiner, OP_OPEN, [&] { p.s.Command(p.Id("out_wave.dll", 204)); },
        [&] { p.s.Command(p.Id("out_wave.dll", 203)); }));
    p.s.record->CanWrite();
    ExpectHeard(p, joiner, {{0, 10000}});
    Write(p.s.record, Block(1000, 2));
    ASSERT_EQ(Captured(joiner), Block(1000, 2));
    ExpectHeard(p, joiner, {{0, 10000}, {500, 10500}});
    p.PlayerClose();
}

// A joiner made primary before its first block reads the old primary's music through its wait.
// A delay raised meanwhile is silence that stands where the wait ends; the first block must not
// take it for more of the wait, which would step the clock back by the raise.
TEST(DelayRaces, ClockOfAJoinerMadePrimaryWhoseDelayIsRaisedBeforeItsFirstBlock)
{
    Player p;
    ASSERT_TRUE(TenSecondsInWithOneOff(p));
    StandinState *joiner = p.out["out_wave.dll"];
    p.s.Command(p.Id("out_wave.dll", 203));  // it waits for the second the first one holds
    p.s.Command(p.Id("out_wave.dll", 204));
    SetDelay(p.s, 500, 1);
    p.s.record->CanWrite();  // the raise goes in after the wait
    ExpectHeard(p, joiner, {{300, 9300}, {1000, 10000}, {1400, 10000}});
    Write(p.s.record, Block(1000, 2));
    ASSERT_EQ(Captured(joiner), std::string(1500, char(0x80)) + Block(1000, 2));
    ExpectHeard(p, joiner, {{300, 9300}, {1000, 10000}, {1400, 10000}, {2000, 10500}});
    p.PlayerClose();
}

// The player writes again from inside the primary's Write (its call lets messages in). A joiner
// listed after the primary gets the nested block first and the outer one after it; one listed
// before it, enabled inside that Write, gets the nested block and never the outer one. Either
// way what follows must lie where it should in the music, for the clock once it is made
// primary.
TEST(DelayRaces, ClockOfAJoinerWhoseFirstBlockCameFromANestedWrite)
{
    struct {
        const char *primary, *joiner;
        bool enabledInside;
        std::string captured;
        std::vector<std::pair<int, int>> heard;
    } cases[] = {
        {"out_ds.dll", "out_wave.dll", false,
         std::string(1000, char(0x80)) + Block(1000, 3) + Block(1000, 2),
         {{0, 9000}, {3000, 12000}, {3500, 12500}}},
        {"out_p.dll", "out_a.dll", true, std::string(1000, char(0x80)) + Block(1000, 3),
         {{0, 10000}, {1000, 11000}, {2000, 12000}, {2500, 12500}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.joiner);
        Player p;
        p.Start({{c.primary, 2}, {c.joiner, 0}}, "messages=0\n");
        ASSERT_EQ(p.IndexOf(c.joiner) < p.IndexOf(c.primary), c.enabledInside);
        StandinState *first = p.out[c.primary], *joiner = p.out[c.joiner];
        first->canWriteResult = joiner->canWriteResult = 1 << 20;
        p.s.host.playState = 1;
        ASSERT_GE(p.s.record->Open(1000, 1, 8, 500, 100), 0);
        Write(p.s.record, Block(10000, 1));
        first->writtenTime = 10000;
        first->outputTime = 9000;
        if (!c.enabledInside)
            p.s.Command(p.Id(c.joiner, 203));  // it waits for the second the first one holds
        ASSERT_TRUE(WithOnceInside(
            first, OP_WRITE,
            [&] {
                if (c.enabledInside) {
                    first->writtenTime = 11000;
                    first->outputTime = 10000;
                    p.s.Command(p.Id(c.joiner, 203));
                }
                Write(p.s.record, Block(1000, 3));
            },
            [&] { Write(p.s.record, Block(1000, 2)); }));
        ASSERT_EQ(Captured(joiner), c.captured);
        Write(p.s.record, Block(1000, 4));
        // The primary, inside its Write, missed the nested block: its clock counts it gone by.
        ExpectHeard(p, first, {{11000, 12000}, {12000, 13000}});
        // At the change the two play the same music, where the joiner's own clock says: the
        // player's clock goes on from the old primary's (position.cpp) without a step.
        first->outputTime = first->writtenTime = c.heard[0].second;
        ASSERT_EQ(p.s.record->GetOutputTime(), c.heard[0].second);
        p.s.Command(p.Id(c.joiner, 204));
        ExpectHeard(p, joiner, c.heard);
        p.PlayerClose();
    }
}

// A primary whose clock started after a seek but not with the seek's first block: one enabled
// and made primary before that block counts from the position sought to, not from its own Open;
// one whose Flush was still going on while the block went by plays its delay's silence standing
// at the position sought to, then the music from the block it got, never before that position.
TEST(DelayRaces, ClockOfAPrimaryThatStartedAfterASeek)
{
    {
        SCOPED_TRACE("enabled and made primary after the seek");
        Player p;
        ASSERT_TRUE(PlayingWithOneOff(p));
        StandinState *made = p.out["out_wave.dll"];
        Write(p.s.record, Block(1000, 1));
        p.s.record->Flush(60000);
        p.s.Command(p.Id("out_wave.dll", 203));
        p.s.Command(p.Id("out_wave.dll", 204));
        p.s.record->CanWrite();
        Write(p.s.record, Block(1000, 2));
        ExpectHeard(p, made, {{0, 60000}, {500, 60500}});
        p.PlayerClose();
    }
    {
        SCOPED_TRACE("flushed while the seek's first block went by");
        Player p;
        StandinState *primary = PlayingWithDelay(p, 200);
        ASSERT_TRUE(primary);
        WhileHeld(p, primary, OP_FLUSH, [&] { p.s.record->Flush(5000); },
                  [&] { Write(p.s.record, Block(100, 1)); });
        p.s.record->CanWrite();
        Write(p.s.record, Block(100, 2));
        ExpectHeard(p, primary, {{5000, 5000}, {5100, 5000}, {5200, 5100}, {5250, 5150}});
        p.PlayerClose();
    }
}

// A closed primary's clock is taken as it is: asked while it opens for the next track, its
// answer is about that track, and is not looked up in the last one's silence.
TEST(DelayRaces, ClockOfAClosedPrimaryIsItsOwn)
{
    Player p;
    StandinState *primary = PlayingWithDelay(p, 200);
    ASSERT_TRUE(primary);
    p.s.record->Flush(5000);
    p.s.record->CanWrite();
    Write(p.s.record, Block(100, 1));
    p.PlayerClose();
    ExpectHeard(p, primary, {{0, 0}, {30, 30}});  // closed, not the last track's position
    int opened = -1;
    WhileHeld(p, primary, OP_OPEN, [&] { opened = p.s.record->Open(1000, 1, 8, 500, 100); },
              [&] { ExpectHeard(p, primary, {{0, 0}, {30, 30}}); });
    EXPECT_GE(opened, 0);
    p.PlayerClose();
}

// Right after a seek, before any steady answer, the first piece of the primary's silence is
// inside its Write: the written time is where the seek put it, whether or not the plug-in
// counted the piece yet.
TEST(DelayRaces, WrittenTimeAfterASeekWhileTheFirstPieceGoesIn)
{
    for (int counted : {0, 200}) {
        SCOPED_TRACE(counted);
        Player p;
        StandinState *primary = PlayingWithDelay(p, 200);
        ASSERT_TRUE(primary);
        primary->writtenTime = 60000;
        p.s.record->Flush(60000);
        // CanWrite feeds the 200 ms of silence.
        WhileHeld(p, primary, OP_WRITE, [&] { p.s.record->CanWrite(); }, [&] {
            primary->writtenTime = 60000 + counted;
            EXPECT_EQ(p.s.record->GetWrittenTime(), 60000);
        });
        primary->writtenTime = 60200;
        EXPECT_EQ(p.s.record->GetWrittenTime(), 60000);
        p.PlayerClose();
    }
}

// A delay first set, or made longer, while playing: while its first piece is inside the
// primary's Write, the written time stands at the last answer, even with no delay before and
// after another output joined the stream.
TEST(DelayRaces, WrittenTimeWhileADelaySetWhilePlayingGoesIn)
{
    struct { const char *name, *keys; bool join; int steady; } cases[] = {
        {"first delay set while playing", "messages=0\n", false, 50000},
        {"longer delay after another output joined", "messages=0\nout_ds.dll.delay=200\n", true, 49800},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_wave.dll", 0}}, c.keys);
        ASSERT_LT(p.IndexOf("out_ds.dll"), p.IndexOf("out_wave.dll"));  // the dialog's first row
        StandinState *primary = p.out["out_ds.dll"];
        primary->canWriteResult = 1 << 20;
        p.s.host.playState = 1;
        ASSERT_GE(p.s.record->Open(1000, 1, 8, 500, 100), 0);
        p.s.record->CanWrite();
        // 50 s in, counting the delay's silence: as much was handed as the clock says.
        Write(p.s.record, Block(size_t(c.steady), 1));
        primary->writtenTime = 50000;
        ASSERT_EQ(p.s.record->GetWrittenTime(), c.steady);
        if (c.join)
            p.s.Command(p.Id("out_wave.dll", 203));
        SetDelay(p.s, 700);
        WhileHeld(p, primary, OP_WRITE, [&] { p.s.record->CanWrite(); }, [&] {
            for (int counted : {0, 500}) {
                primary->writtenTime = 50000 + counted;
                EXPECT_EQ(p.s.record->GetWrittenTime(), c.steady) << counted;
            }
        });
        p.PlayerClose();
    }
}

// An output made primary while playing, with its silence still to go in or inside its Write
// right now: its clock did not start over, so the written time stands at the last answer the
// player got, from the output that was primary. But an answer the old primary gave from inside
// its Open for the next stream is about the stream before: then the new primary's written time
// is where its clock started.
TEST(DelayRaces, WrittenTimeWhenAnOutputWithSilenceBecomesPrimary)
{
    struct { const char *name; bool newStream, duringItsWrite; int heard; } cases[] = {
        {"made primary before its silence goes in", false, false, 50000},
        {"made primary while its silence is inside its Write", false, true, 50000},
        {"next stream, clock asked while the old primary opens", true, false, 0},
        {"next stream, made primary during its silence's Write", true, true, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Player p;
        p.Start({{"out_ds.dll", 1}, {"out_wave.dll", 2}}, "messages=0\n");
        // Listed first: the dialog's first row, and opened first.
        ASSERT_LT(p.IndexOf("out_ds.dll"), p.IndexOf("out_wave.dll"));
        StandinState *next = p.out["out_ds.dll"], *first = p.out["out_wave.dll"];
        next->canWriteResult = first->canWriteResult = 1 << 20;
        p.s.host.playState = 1;
        ASSERT_GE(p.s.record->Open(1000, 1, 8, 500, 100), 0);
        Write(p.s.record, Block(50000, 1));  // 50 s
        next->writtenTime = first->writtenTime = 50000;
        ASSERT_EQ(p.s.record->GetWrittenTime(), 50000);
        SetDelay(p.s, 700);  // not the primary yet: its silence waits for the next audio
        if (c.newStream) {
            p.PlayerClose();
            int opened = -1;
            WhileHeld(p, first, OP_OPEN, [&] { opened = p.s.record->Open(1000, 1, 8, 500, 100); },
                      [&] { EXPECT_EQ(p.s.record->GetWrittenTime(), 50000); });
            ASSERT_GE(opened, 0);
            next->writtenTime = first->writtenTime = 0;
        }
        const int base = next->writtenTime;
        auto makePrimary = [&] { p.s.Command(p.Id("out_ds.dll", 204)); };
        auto asked = [&] {
            for (int counted : {0, 700}) {
                next->writtenTime = base + counted;
                EXPECT_EQ(p.s.record->GetWrittenTime(), c.heard) << counted;
            }
        };
        if (c.duringItsWrite) {
            WhileHeld(p, next, OP_WRITE, [&] { Write(p.s.record, Block(100, 2)); }, [&] {
                makePrimary();
                asked();
            });
        } else {
            makePrimary();
            WhileHeld(p, next, OP_WRITE, [&] { p.s.record->CanWrite(); }, asked);
        }
        p.PlayerClose();
    }
}

// A seek from the main thread between the player's CanWrite and its Write queues silence the
// room it was told did not count. A flushed buffer is empty, and the silence goes ahead of the
// block; a primary that still says it is full gets no more than its room: the block, then the
// silence as it finds room, with the player held back until it is in.
TEST(DelayRaces, SeekBetweenCanWriteAndWriteNeverOverfillsThePrimary)
{
    const std::string quiet(200, char(0x80));
    const std::string block = Block(300, 2);
    struct { int roomAfterSeek; std::string received; int roomLeft; } cases[] = {
        {1000, quiet + block, 300}, {300, block + quiet, 100}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.roomAfterSeek);
        Player p;
        StandinState *primary = PlayingWithDelay(p, 200);
        ASSERT_TRUE(primary);
        primary->canWriteResult = 300;
        int room = -1;
        LONG before = 0;
        WhileHeld(p, primary, OP_CANWRITE, [&] { room = p.s.record->CanWrite(); }, [&] {
            primary->hook = nullptr;
            p.s.record->Flush(0);  // the seek, from the main thread
            before = primary->captured;
        });
        ASSERT_EQ(room, 300);
        primary->canWriteResult = c.roomAfterSeek;
        Write(p.s.record, block);
        EXPECT_LE(primary->captured - before, c.roomAfterSeek);
        // The player asks for room before its next block: what silence is left goes in first.
        primary->canWriteResult = 300;
        EXPECT_EQ(p.s.record->CanWrite(), c.roomLeft);
        EXPECT_EQ(Captured(primary).substr(size_t(before)), c.received);
        p.PlayerClose();
    }
}

// The user changes one output's delay, again and again, while the playback thread writes as fast
// as it can. Taking a change is no reason for any output to miss a block: every Write the player
// makes reaches each enabled output once. In this stream's format (12 bits) no silence can be
// made, so a change adds and drops nothing, and the Writes can simply be counted.
TEST(DelayRaces, ADelayChangedWhilePlayingCostsNoOutputABlock)
{
    for (const char *changed : {"out_ds.dll", "out_disk.dll"}) {
        SCOPED_TRACE(changed);
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}}, "messages=0\n");
        p.out["out_ds.dll"]->canWriteResult = 1 << 20;
        p.s.host.playState = 1;
        ASSERT_GE(p.s.record->Open(44100, 2, 12, 500, 100), 0);
        std::atomic<bool> stop{false};
        std::atomic<LONG> written{0};
        std::thread playback([&] {
            char frame[4] = {1, 2, 3, 4};
            while (!stop) {
                p.s.record->Write(frame, sizeof frame);
                ++written;
            }
        });
        const int row = p.IndexOf(changed);  // both are enabled: rows follow the list
        WithDialog(p.s, [&](DialogDriver &d) {
            HWND list = GetDlgItem(d.dialog, LIST), edit = GetDlgItem(d.dialog, EDIT);
            ASSERT_TRUE(d.FocusOn(LIST));
            if (row == 1)
                d.Key(VK_DOWN);
            ASSERT_TRUE(Until([&] { return ListSelected(list) == row; }));
            for (int ms = 10; ms <= 200; ms += 10) {
                SendMessageA(edit, WM_SETTEXT, 0, LPARAM(std::to_string(ms).c_str()));
                const std::string shown = "\t" + std::to_string(ms) + " ms";
                ASSERT_TRUE(
                    Until([&] { return d.Rows()[row].find(shown) != std::string::npos; }));
            }
            PostMessageA(d.dialog, WM_COMMAND, IDOK, 0);
            ASSERT_TRUE(d.Gone());
        });
        stop = true;
        playback.join();
        ASSERT_GT(written.load(), 1000);
        for (const char *n : {"out_ds.dll", "out_disk.dll"})
            EXPECT_EQ(CountOps(p.out[n], OP_WRITE), written.load())
                << n << " missed blocks the player wrote";
        p.PlayerClose();
        p.ExpectSound();
    }
}

}  // namespace

namespace {

// ---- the timing dialog as a user sees it --------------------------------------------------------

// Writes what the screen shows of `window` as a 24-bit BMP file.
bool SaveWindowPicture(HWND window, const char *path)
{
    RECT r;
    GetWindowRect(window, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr), memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = w;
    info.biHeight = h;
    info.biPlanes = 1;
    info.biBitCount = 24;
    const int stride = (w * 3 + 3) & ~3;
    std::string pixels(size_t(stride) * size_t(h), '\0');
    GetDIBits(memory, bitmap, 0, UINT(h), &pixels[0], reinterpret_cast<BITMAPINFO *>(&info),
              DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = DWORD(file.bfOffBits + pixels.size());
    FILE *f = fopen(path, "wb");
    if (!f)
        return false;
    fwrite(&file, sizeof file, 1, f);
    fwrite(&info, sizeof info, 1, f);
    fwrite(pixels.data(), 1, pixels.size(), f);
    return fclose(f) == 0;
}

// Three outputs while playing: two copies of one sound card's plug-in, told apart by their
// files, and one with a long description; one delayed and one kept in step.
struct TimingScene {
    Player p;
    std::atomic<bool> stop{false};
    std::thread playback;
    TimingScene()
    {
        p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}, {"out_wave.dll", 1}},
                "messages=0\nout_wave.dll.delay=180\nout_disk.dll.follow=1\n");
        strcpy(p.out["out_ds.dll"]->description, "Sound card output v2.1");
        strcpy(p.out["out_wave.dll"]->description, "Sound card output v2.1");
        strcpy(p.out["out_disk.dll"]->description,
               "Disk writer: records everything it is given to a WAV file");
        for (auto &o : p.out) {
            o.second->canWriteResult = 1 << 16;
            o.second->writtenTime = 900;
            o.second->outputTime = 500;
        }
        p.s.host.playState = 1;
        EXPECT_GE(p.s.record->Open(44100, 2, 24, 500, 100), 0);
        playback = std::thread([this] {
            std::string block(1024 * 6, '\0');
            while (!stop) {
                if (p.s.record->CanWrite() >= int(block.size()))
                    p.s.record->Write(&block[0], int(block.size()));
                Sleep(5);
            }
        });
    }
    ~TimingScene()
    {
        stop = true;
        playback.join();
        p.PlayerClose();
    }
};

// The picture in the README: made by scripts/picture.sh, which names the file.
TEST(TimingDialog, Picture)
{
    const char *path = getenv("ORVELLE_PICTURE");
    if (!path)
        GTEST_SKIP() << "made only when ORVELLE_PICTURE names the file";
    TimingScene scene;
    WithDialog(scene.p.s, [&](DialogDriver &d) {
        ASSERT_TRUE(Until([&] { return d.Cell(0, COL_BUFFER) != ""; }, 3000));
        d.Select(2);
        Sleep(800);
        EXPECT_TRUE(SaveWindowPicture(d.dialog, path));
        d.Key(VK_ESCAPE);
    });
}


// A mouse click where a user would click: the middle of `r`, or `x` from its left edge.
void Click(HWND w, POINT at)
{
    LPARAM where = MAKELPARAM(at.x, at.y);
    PostMessageA(w, WM_LBUTTONDOWN, MK_LBUTTON, where);
    PostMessageA(w, WM_LBUTTONUP, 0, where);
}

RECT RowRect(HWND list, int row, int part)
{
    RECT r = {};
    r.left = part;
    SendMessageA(list, LVM_GETITEMRECT, WPARAM(row), LPARAM(&r));
    return r;
}

// The values edited every way a user may: keys in steps of 10, 100 and 1, the spin arrows by
// mouse, a value out of range said and not applied, and "heard late by" setting every delay.
TEST(TimingDialog, EditingByKeysArrowsAndLateness)
{
    Player p;
    p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}, {"out_wave.dll", 1}}, "messages=0\n");
    const int LATE = 1009, SPIN = 1008, HINT = 1006;
    WithDialog(p.s, [&](DialogDriver &d) {
        auto delays = [&] {
            std::vector<int> v;
            for (int r = 0; r < 3; ++r)
                v.push_back(atoi(d.Cell(r, COL_DELAY).c_str()));
            return v;
        };
        ASSERT_TRUE(d.FocusOn(LIST));
        d.Key(VK_TAB);
        ASSERT_TRUE(d.FocusOn(EDIT));
        struct { UINT key; bool ctrl; int shown; } steps[] = {
            {VK_UP, false, 10}, {VK_PRIOR, false, 110}, {VK_UP, true, 111}, {VK_DOWN, true, 110},
            {VK_NEXT, false, 10}, {VK_DOWN, false, 0}, {VK_DOWN, false, 0},
        };
        for (auto &st : steps) {
            SCOPED_TRACE(st.shown);
            BYTE keys[256];
            if (st.ctrl) {
                // The dialog's thread reads Ctrl from its own key state.
                AttachThreadInput(GetCurrentThreadId(), d.uiThread, TRUE);
                GetKeyboardState(keys);
                keys[VK_CONTROL] = 0x80;
                SetKeyboardState(keys);
            }
            d.Key(st.key);
            EXPECT_TRUE(Until([&] { return d.Text(EDIT) == std::to_string(st.shown); })) << d.Text(EDIT);
            if (st.ctrl) {
                Until([&] { return false; }, 100);
                keys[VK_CONTROL] = 0;
                SetKeyboardState(keys);
                AttachThreadInput(GetCurrentThreadId(), d.uiThread, FALSE);
            }
            EXPECT_TRUE(Until([&] { return delays()[0] == st.shown; })) << delays()[0];
        }
        // The spin arrow's upper half, clicked.
        HWND spin = GetDlgItem(d.dialog, SPIN);
        RECT sr;
        GetClientRect(spin, &sr);
        Click(spin, POINT{sr.right / 2, sr.bottom / 4});
        EXPECT_TRUE(Until([&] { return d.Text(EDIT) == "10" && delays()[0] == 10; })) << d.Text(EDIT);
        // Out of range: said, left as typed, and not applied.
        SendMessageA(GetDlgItem(d.dialog, EDIT), WM_SETTEXT, 0, LPARAM("2500"));
        EXPECT_TRUE(Until([&] { return d.Text(HINT).find("2500 ms is out of range") == 0; }))
            << d.Text(HINT);
        Sleep(400);
        EXPECT_EQ(d.Text(EDIT), "2500");
        EXPECT_EQ(delays()[0], 10);
        SendMessageA(GetDlgItem(d.dialog, EDIT), WM_SETTEXT, 0, LPARAM("0"));
        EXPECT_TRUE(Until([&] { return d.Text(HINT).find("Up and Down") == 0 && delays()[0] == 0; }));
        // Heard late: the first output 200 ms, then the second 50 ms; each delay follows.
        struct { int row, late; std::vector<int> delays; } lates[] = {
            {0, 200, {0, 200, 200}}, {1, 50, {0, 150, 200}}, {2, 0, {0, 150, 200}}};
        for (auto &l : lates) {
            SCOPED_TRACE(l.row);
            d.Select(l.row);
            ASSERT_TRUE(Until([&] { return d.Selected() == l.row; }));
            SendMessageA(GetDlgItem(d.dialog, LATE), WM_SETTEXT, 0, LPARAM(std::to_string(l.late).c_str()));
            EXPECT_TRUE(Until([&] { return delays() == l.delays; })) << delays()[0] << " " << delays()[1] << " " << delays()[2];
            EXPECT_TRUE(Until([&] { return d.Text(EDIT) == std::to_string(l.delays[size_t(l.row)]); }));
        }
        d.Key(VK_RETURN);
        EXPECT_TRUE(d.Gone());
    });
    std::vector<std::string> stored;
    for (int r = 0; r < 3; ++r)
        stored.push_back(IniValue(p.s.folder.Ini(), "Orvelle", (p.NameAt(r) + ".delay").c_str()));
    EXPECT_EQ(stored, (std::vector<std::string>{"<absent>", "150", "200"}));
}

// The mouse: a click on a row selects it and shows its values; a click on its check box
// switches keeping in step on, as Space does.
TEST(TimingDialog, MouseSelectsAndSwitches)
{
    Player p;
    p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}}, "messages=0\nout_disk.dll.delay=70\n");
    const int row = p.IndexOf("out_disk.dll") < p.IndexOf("out_ds.dll") ? 0 : 1;
    WithDialog(p.s, [&](DialogDriver &d) {
        HWND list = GetDlgItem(d.dialog, LIST);
        d.Select(1 - row);
        ASSERT_TRUE(Until([&] { return d.Text(EDIT) == "0"; }));
        RECT label = RowRect(list, row, LVIR_LABEL);
        Click(list, POINT{(label.left + label.right) / 2 + 40, (label.top + label.bottom) / 2});
        EXPECT_TRUE(Until([&] { return d.Selected() == row && d.Text(EDIT) == "70"; }))
            << d.Selected() << " " << d.Text(EDIT);
        RECT box = RowRect(list, row, LVIR_BOUNDS);
        RECT icon = RowRect(list, row, LVIR_ICON);
        // The check box lies left of the item's icon space.
        Click(list, POINT{(box.left + icon.left) / 2 > box.left + 2 ? (box.left + icon.left) / 2 : box.left + 8,
                          (box.top + box.bottom) / 2});
        EXPECT_TRUE(Until([&] { return d.Checked(row); }));
        EXPECT_TRUE(Until([&] { return IsDlgButtonChecked(d.dialog, 1007) == BST_CHECKED; }));
        d.Key(VK_RETURN);
        EXPECT_TRUE(d.Gone());
    });
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_disk.dll.follow"), "1");
}

// While playing, the list shows each output's buffer and offset, and a delay set now that does
// not fit is warned of within a second, naming the output by its description and file, with a remedy;
// an output with nothing left while the primary holds plenty says it runs dry.
TEST(TimingDialog, LiveFiguresAndWarnings)
{
    TimingScene scene;
    Player &p = scene.p;
    WithDialog(p.s, [&](DialogDriver &d) {
        int row = -1;
        for (int r = 0; r < 3; ++r)
            if (d.Cell(r, COL_OUTPUT) == "Sound card output v2.1 (out_wave.dll)")
                row = r;
        ASSERT_GE(row, 0) << d.Cell(0, COL_OUTPUT) << " | " << d.Cell(1, COL_OUTPUT) << " | " << d.Cell(2, COL_OUTPUT);
        EXPECT_TRUE(Until([&] { return d.Cell(row, COL_BUFFER) == "400"; }, EVENT_MS)) << d.Cell(row, COL_BUFFER);
        // Its buffer: 400 ms held and 65536 bytes of room at 44.1 kHz, 24-bit stereo: 647 ms,
        // which its 180 ms and the primary's 647 overrun. What does not fit waits for it, so
        // nothing is warned of: it is asked its room before each block instead.
        const int asked = CountOps(p.out["out_wave.dll"], OP_CANWRITE);
        EXPECT_TRUE(Until([&] { return CountOps(p.out["out_wave.dll"], OP_CANWRITE) > asked + 2; }, EVENT_MS));
        EXPECT_EQ(d.Text(WARNING), "");
        // Heard where its delay puts it (both clocks at 500 ms, its 180 ms of silence first):
        // no offset. Its clock 10 ms behind, it is heard 10 ms late, smoothed over readings.
        EXPECT_TRUE(Until([&] { return d.Cell(row, COL_OFFSET) == "0.00"; }, EVENT_MS))
            << d.Cell(row, COL_OFFSET);
        p.out["out_wave.dll"]->outputTime = 490;
        EXPECT_TRUE(Until([&] { return atof(d.Cell(row, COL_OFFSET).c_str()) > 5; }, EVENT_MS))
            << d.Cell(row, COL_OFFSET);
        p.out["out_wave.dll"]->outputTime = 500;
        d.Select(row);
        SendMessageA(GetDlgItem(d.dialog, EDIT), WM_SETTEXT, 0, LPARAM("0"));
        EXPECT_TRUE(Until([&] { return d.Text(WARNING).empty(); }, EVENT_MS)) << d.Text(WARNING);
        p.out["out_wave.dll"]->writtenTime = 500;  // nothing left to play
        EXPECT_TRUE(Until([&] { return d.Cell(row, COL_STATE) == "running dry"; }, EVENT_MS)) << d.Cell(row, COL_STATE);
        EXPECT_TRUE(Until([&] {
            return d.Text(WARNING).find("Sound card output v2.1 (out_wave.dll) is running dry") == 0;
        }, EVENT_MS)) << d.Text(WARNING);
        d.Key(VK_ESCAPE);
    });
}

// Every cell and heading fits its column, and every label its control, at 96 and at 144 DPI:
// measured as the list measures its own texts. The second DPI runs in a child of this program
// started with it.
TEST(TimingDialog, EveryCellFitsItsColumn)
{
    const char *child = getenv("ORVELLE_DPI_CHILD");
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    if (child) {
        ASSERT_EQ(dpi, atoi(child)) << "the child did not start at the DPI asked";
    } else {
        ASSERT_EQ(dpi, 96);
    }
    {
        TimingScene scene;
        WithDialog(scene.p.s, [&](DialogDriver &d) {
            ASSERT_TRUE(Until([&] { return d.Cell(0, COL_BUFFER) != ""; }, 3000));
            ExpectEveryTextFits(d);
            HWND list = GetDlgItem(d.dialog, LIST);
            HWND header = HWND(SendMessageA(list, LVM_GETHEADER, 0, 0));
            for (int c = 0; c < COLUMNS; ++c) {
                const int width = int(SendMessageA(list, LVM_GETCOLUMNWIDTH, WPARAM(c), 0));
                char heading[64] = "";
                HDITEMA h = {};
                h.mask = HDI_TEXT;
                h.pszText = heading;
                h.cchTextMax = sizeof heading;
                SendMessageA(header, HDM_GETITEMA, WPARAM(c), LPARAM(&h));
                SCOPED_TRACE(heading);
                EXPECT_LE(SendMessageA(list, LVM_GETSTRINGWIDTHA, 0, LPARAM(heading)) + 12, width);
                for (int r = 0; r < 3; ++r) {
                    std::string text = d.Cell(r, c);
                    SCOPED_TRACE(text);
                    EXPECT_LE(SendMessageA(list, LVM_GETSTRINGWIDTHA, 0, LPARAM(text.c_str())) + 12,
                              width);
                }
            }
            d.Key(VK_ESCAPE);
        });
    }
    if (child)
        return;
    // The same at 144 DPI, in a program started with it.
    HKEY fonts;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_CONFIG, "Software\\Fonts", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &fonts, nullptr), ERROR_SUCCESS);
    DWORD was = 96, size = sizeof was, dpi144 = 144;
    RegQueryValueExA(fonts, "LogPixels", nullptr, nullptr, reinterpret_cast<BYTE *>(&was), &size);
    RegSetValueExA(fonts, "LogPixels", 0, REG_DWORD, reinterpret_cast<BYTE *>(&dpi144), sizeof dpi144);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string command = std::string("\"") + self + "\" --gtest_filter=TimingDialog.EveryCellFitsItsColumn";
    SetEnvironmentVariableA("ORVELLE_DPI_CHILD", "144");
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &si, &pi);
    SetEnvironmentVariableA("ORVELLE_DPI_CHILD", nullptr);
    DWORD status = 1;
    if (started) {
        WaitForSingleObject(pi.hProcess, 60000);
        GetExitCodeProcess(pi.hProcess, &status);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    RegSetValueExA(fonts, "LogPixels", 0, REG_DWORD, reinterpret_cast<BYTE *>(&was), sizeof was);
    RegCloseKey(fonts);
    ASSERT_TRUE(started);
    EXPECT_EQ(status, 0u) << "at 144 DPI: see the child's output above";
}


// Samples of a little-endian format as signed values: 8-bit about its middle.
long SampleAt(const std::string &bytes, size_t i, int width)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(bytes.data()) + i * size_t(width);
    if (width == 1)
        return long(b[0]) - 0x80;
    long v = 0;
    for (int k = width - 1; k >= 0; --k)
        v = v * 256 + b[k];
    const long top = 1L << (8 * width - 1);
    return v >= top ? v - 2 * top : v;
}

// "Play alignment clicks", by mouse while the music plays: from the next block every output
// gets the same click at the same point of the music, once a second, and the music untouched
// between them; a delayed output gets them after its silence, as it gets the music. Before
// the switch, and once the dialog is closed, every output gets the music exactly.
TEST(TimingDialog, AlignmentClicksReachEveryOutputAtOnePoint)
{
    const int RATE = 8000, BLOCK = 800, CLICKS = 1011;
    for (int bits : {8, 16, 24}) {
        SCOPED_TRACE(bits);
        const int width = bits / 8, frame = 2 * width;
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}, {"out_wave.dll", 1}},
                "messages=0\nout_wave.dll.delay=30\n");
        for (auto &o : p.out)
            o.second->canWriteResult = 1 << 20;
        p.s.host.playState = 1;
        ASSERT_GE(p.s.record->Open(RATE, 2, bits, 500, 100), 0);
        // Quiet music, so the clicks show as they are: the low byte of each sample counts.
        std::string music;
        int blocks = 0;
        auto play = [&](int n) {
            for (int k = 0; k < n; ++k, ++blocks) {
                std::string b(size_t(BLOCK * frame), '\0');
                for (int i = 0; i < BLOCK * 2; ++i)
                    b[size_t(i * width)] = char((blocks * 7 + i) % 50 + (bits == 8 ? 0x60 : 0));
                music += b;
                Write(p.s.record, b);
            }
        };
        int from = 0, to = 0;  // the blocks written with the clicks on
        WithDialog(p.s, [&](DialogDriver &d) {
            play(3);
            Click(GetDlgItem(d.dialog, CLICKS), POINT{4, 4});
            ASSERT_TRUE(Until([&] { return IsDlgButtonChecked(d.dialog, CLICKS) == BST_CHECKED; }));
            from = blocks;
            play(25);
            to = blocks;
            d.Key(VK_ESCAPE);
            EXPECT_TRUE(d.Gone());
        });
        play(5);
        const size_t clickFrames = RATE / 500 > 8 ? RATE / 500 : 8;
        std::string first;
        for (const char *name : {"out_ds.dll", "out_disk.dll", "out_wave.dll"}) {
            SCOPED_TRACE(name);
            std::string got = Captured(p.out[name]);
            if (strcmp(name, "out_wave.dll") == 0) {
                const size_t silence = size_t(RATE * 30 / 1000 * frame);
                ASSERT_GE(got.size(), silence);
                got = got.substr(silence);
            }
            ASSERT_EQ(got.size(), music.size());
            for (size_t f = 0; f < music.size() / size_t(frame); ++f) {
                const long at = long(f) - long(from) * BLOCK;
                const bool on = f >= size_t(from) * BLOCK && f < size_t(to) * BLOCK;
                const bool inClick = on && at % RATE < long(clickFrames);
                for (int c = 0; c < 2; ++c) {
                    size_t i = f * 2 + size_t(c);
                    long delta = SampleAt(got, i, width) - SampleAt(music, i, width);
                    if (!inClick) {
                        ASSERT_EQ(delta, 0) << "frame " << f;
                    } else if (at % RATE == 0) {
                        ASSERT_NE(delta, 0) << "frame " << f;  // a click begins at full height
                    }
                }
            }
            if (first.empty())
                first = got;
            else
                EXPECT_TRUE(got == first) << "not the same clicks as the primary";
        }
        p.PlayerClose();
    }
}


// The output being edited is disabled from the player's window while the dialog is up: the
// list loses its row, and the boxes then belong to the row now selected, not to the output
// that is gone; a value typed next goes to the one shown, and nothing to the other.
TEST(TimingDialog, AnOutputDisabledWhileEditedLeavesTheBoxesToTheOneShown)
{
    Player p;
    p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}, {"out_wave.dll", 1}},
            "messages=0\nout_wave.dll.delay=40\n");
    const int wave = p.IndexOf("out_wave.dll");
    WithDialog(p.s, [&](DialogDriver &d) {
        d.Select(wave);
        ASSERT_TRUE(Until([&] { return d.Text(EDIT) == "40"; }));
        PostMessageA(p.s.host.window, WM_COMMAND, p.Id("out_wave.dll", 203), 0);
        ASSERT_TRUE(Until([&] { return d.Rows().size() == 2; }, 3000));
        const int shown = d.Selected();
        ASSERT_GE(shown, 0);
        EXPECT_TRUE(Until([&] { return d.Text(EDIT) == d.Cell(shown, COL_DELAY); })) << d.Text(EDIT);
        SendMessageA(GetDlgItem(d.dialog, EDIT), WM_SETTEXT, 0, LPARAM("250"));
        EXPECT_TRUE(Until([&] { return d.Cell(shown, COL_DELAY) == "250"; }));
        d.Key(VK_RETURN);
        EXPECT_TRUE(d.Gone());
    });
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_wave.dll.delay"), "40");
    int stored = 0;
    for (const char *n : {"out_ds.dll", "out_disk.dll"})
        stored += IniValue(p.s.folder.Ini(), "Orvelle", (std::string(n) + ".delay").c_str()) == "250";
    EXPECT_EQ(stored, 1);
}


// A level and a channel choice, by keyboard while the music plays: Tab to the level, type it,
// and the output's volume follows at once; Down in the channel list picks "left only", and the
// next block reaches it as the left channel twice. Enter stores both; Escape puts both back,
// the volume included.
TEST(TimingDialog, LevelAndChannelsByKeyboard)
{
    const int LEVEL = 1014, CHANNELS = 1017;
    for (UINT close : {VK_RETURN, VK_ESCAPE}) {
        SCOPED_TRACE(close == VK_RETURN ? "Enter" : "Escape");
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}}, "messages=0\n");
        StandinState *disk = p.out["out_disk.dll"];
        p.out["out_ds.dll"]->canWriteResult = 1 << 20;
        p.s.host.playState = 1;
        ASSERT_GE(p.s.record->Open(8000, 2, 16, 500, 100), 0);
        p.s.record->SetVolume(200);
        const int row = p.IndexOf("out_disk.dll") < p.IndexOf("out_ds.dll") ? 0 : 1;
        const short frame[2] = {1000, -2000};
        std::string block(reinterpret_cast<const char *>(frame), sizeof frame);
        WithDialog(p.s, [&](DialogDriver &d) {
            ASSERT_TRUE(d.FocusOn(LIST));
            if (row == 1)
                d.Key(VK_DOWN);
            ASSERT_TRUE(Until([&] { return d.Selected() == row; }));
            for (int to : {EDIT, 1009, LEVEL}) {
                d.Key(VK_TAB);
                ASSERT_TRUE(d.FocusOn(to)) << d.Where();
            }
            d.Type("40");
            EXPECT_TRUE(Until([&] { return LastCall(disk, OP_SETVOLUME)->args[0] == 80; }));
            EXPECT_TRUE(Until([&] { return d.Cell(row, COL_LEVEL) == "40"; }));
            d.Key(VK_TAB);
            ASSERT_TRUE(d.FocusOn(CHANNELS)) << d.Where();
            d.Key(VK_DOWN);
            EXPECT_TRUE(Until([&] { return d.Cell(row, COL_CHANNELS) == "left only"; }))
                << d.Cell(row, COL_CHANNELS);
            LONG before = disk->captured;
            Write(p.s.record, block);
            const short *got = reinterpret_cast<const short *>(disk->capture + before);
            EXPECT_EQ(disk->captured - before, 4);
            EXPECT_EQ(got[0], 1000);
            EXPECT_EQ(got[1], 1000);
            d.Key(close);
            EXPECT_TRUE(d.Gone());
        });
        const bool stored = close == VK_RETURN;
        EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_disk.dll.level"), stored ? "40" : "<absent>");
        EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_disk.dll.channels"),
                  stored ? "left" : "<absent>");
        EXPECT_EQ(LastCall(disk, OP_SETVOLUME)->args[0], stored ? 80 : 200);
        LONG before = disk->captured;
        Write(p.s.record, block);
        const short *got = reinterpret_cast<const short *>(disk->capture + before);
        EXPECT_EQ(got[1], stored ? 1000 : -2000);
        p.PlayerClose();
    }
}


// The player's SetVolume relaying while the user sets a level: the player's call is held inside
// the first listed output's SetVolume while the level of the other is changed in the dialog.
// When both are done, that output plays the player's new volume at its new level, not the
// volume at the level the relay started with.
TEST(TimingDialog, ALevelSetWhileThePlayersVolumeRelaysEndsCurrent)
{
    Player p;
    p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}}, "messages=0\n");
    p.s.record->SetVolume(100);
    const std::string first = p.NameAt(0), second = p.NameAt(1);
    StandinState *other = p.out[second];
    StandinAction hold;
    hold.kind = StandinAction::HOLD;
    hold.op = OP_SETVOLUME;
    hold.Arm(p.out[first], p.s);
    std::thread player([&] { p.s.record->SetVolume(200); });
    ASSERT_TRUE(hold.WaitReached());
    WithDialog(p.s, [&](DialogDriver &d) {
        d.Select(1);
        ASSERT_TRUE(Until([&] { return d.Selected() == 1; }));
        SendMessageA(GetDlgItem(d.dialog, 1014), WM_SETTEXT, 0, LPARAM("40"));
        EXPECT_TRUE(Until([&] { return LastCall(other, OP_SETVOLUME)->args[0] == 80; }))
            << LastCall(other, OP_SETVOLUME)->args[0];
        hold.Release();
        d.Key(VK_RETURN);
        EXPECT_TRUE(d.Gone());
    });
    player.join();
    EXPECT_EQ(LastCall(other, OP_SETVOLUME)->args[0], 80);
    EXPECT_EQ(LastCall(p.out[first], OP_SETVOLUME)->args[0], 200);
    p.PlayerClose();
}

}  // namespace
