// Alignment clicks, the module alone: music fed block by block must come back as the music plus
// the click, saturated, at exactly frames 0, rate, 2 rate... since the switch went on, in every
// format; and as it was, by the same pointer, whenever no click can be mixed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <algorithm>
#include <vector>
#include "../fanout/fanout.h"

OpenParams openParams;  // the last Open's, which the module reads; set by each test

namespace {

struct Format {
    int rate, channels, bits;
    int SampleBytes() const { return bits / 8; }
    int FrameBytes() const { return channels * bits / 8; }
    long long High() const { return (1LL << (bits - 1)) - 1; }
    long long Low() const { return -High() - 1; }
};

void OpenAs(const Format &f)
{
    openParams = OpenParams{f.rate, f.channels, f.bits, 500, 0};
}

// Music with both extremes often: near and at full scale, so the click saturates either way.
long long Music(const Format &f, long long frame, int channel)
{
    const long long i = frame * f.channels + channel;
    switch (i % 5) {
    case 0: return f.High();
    case 1: return f.Low();
    case 2: return f.High() - 3;
    case 3: return f.Low() + 2;
    default:
        return (long long)((unsigned long long)(i * 2654435761LL) % (1ULL << f.bits)) + f.Low();
    }
}

// In the stream's own bytes: 8-bit unsigned about 0x80, the wider ones signed little-endian.
void Put(const Format &f, unsigned char *p, long long v)
{
    if (f.bits == 8) {
        p[0] = (unsigned char)(v + 128);
        return;
    }
    for (int i = 0; i < f.SampleBytes(); ++i)
        p[i] = (unsigned char)((unsigned long long)v >> (8 * i));
}

long long Click(const Format &f, long long sinceOn)
{
    const int v = AlignClickSample(long(sinceOn % f.rate), f.rate);
    return f.bits == 8 ? v / 256 : (long long)v * (1LL << (f.bits - 16));
}

struct Coverage {
    int clicks = 0, atBlockStart = 0, straddling = 0;
};

// Feeds `frames` frames of music through the mixer in blocks of the sizes in `blocks`, in turn,
// each followed by `tail` bytes of a partial frame. The first frame lies `sinceOn` frames after
// the switch went on. Checks every byte of each block that comes back.
void Stream(const Format &f, long long sinceOn, long long frames, const std::vector<int> &blocks,
            int tail, Coverage *seen = nullptr)
{
    const long clickFrames = f.rate / 500 < 8 ? 8 : f.rate / 500;
    const int fb = f.FrameBytes();
    long long frame = 0;
    for (size_t b = 0; frame < frames; ++b) {
        const int n = blocks[b % blocks.size()];
        std::vector<unsigned char> in(size_t(n * fb + tail)), want(in.size());
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < f.channels; ++c) {
                const long long music = Music(f, frame + i, c);
                long long mixed = music + Click(f, sinceOn + i);
                mixed = mixed > f.High() ? f.High() : mixed < f.Low() ? f.Low() : mixed;
                Put(f, &in[size_t(i * fb + c * f.SampleBytes())], music);
                Put(f, &want[size_t(i * fb + c * f.SampleBytes())], mixed);
            }
        for (int i = 0; i < tail; ++i)
            in[size_t(n * fb + i)] = want[size_t(n * fb + i)] = (unsigned char)(0xA5 + i);
        const std::vector<unsigned char> sent = in;
        const char *out = MixAlignClicks(reinterpret_cast<char *>(in.data()), int(in.size()));
        ASSERT_NE(out, reinterpret_cast<char *>(in.data())) << "block " << b;
        ASSERT_TRUE(in == sent) << "the player's block was changed, block " << b;
        const size_t i = size_t(
            std::mismatch(want.begin(), want.end(), reinterpret_cast<const unsigned char *>(out))
                .first - want.begin());
        ASSERT_EQ(i, want.size())
            << "block " << b << ", frame " << sinceOn + long(i) / fb << " since on, byte "
            << i % fb << " of the frame" << (i >= size_t(n * fb) ? " (partial frame)" : "")
            << ": " << int((unsigned char)out[i]) << ", not " << int(want[i]);
        if (seen)
            for (long long at = (sinceOn + f.rate - 1) / f.rate * f.rate; at < sinceOn + n;
                 at += f.rate) {
                seen->clicks++;
                seen->atBlockStart += at == sinceOn;
                seen->straddling += at + clickFrames > sinceOn + n;
            }
        frame += n;
        sinceOn += n;
    }
}

TEST(AlignClicks, ShapeIsAShortBurstAtHalfScale)
{
    const struct {
        int rate;
        long frames;
    } cases[] = {{1000, 8}, {4000, 8}, {8000, 16}, {44100, 88}, {48000, 96}, {192000, 384}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(AlignClickSample(-1, c.rate), 0);
        EXPECT_EQ(AlignClickSample(c.frames, c.rate), 0);
        EXPECT_EQ(AlignClickSample(c.rate / 2, c.rate), 0);
        EXPECT_EQ(AlignClickSample(0, c.rate), 16384);
        int last = 16384, changes = 0;
        for (long i = 1; i < c.frames; ++i) {
            const int v = AlignClickSample(i, c.rate);
            ASSERT_NE(v, 0) << i;
            ASSERT_LE(abs(v), abs(last)) << i;
            changes += (v < 0) != (last < 0);
            last = v;
        }
        // Rings a few times, well below the highest frequency at usual rates: a resampler's
        // filter, on an output kept in step, leaves it in.
        EXPECT_GE(changes, 3);
        EXPECT_LE(changes, c.rate >= 8000 ? 8 : c.frames);
    }
}

TEST(AlignClicks, EachSecondOfMusicGetsTheClickInEveryFormat)
{
    const struct {
        Format format;
        std::vector<int> blocks;  // frames, in turn
        int tail;                 // bytes of a partial frame after each block
    } cases[] = {
        {{8000, 1, 8}, {1000}, 0},
        {{8000, 2, 8}, {777, 112}, 1},
        {{44100, 2, 16}, {777, 11}, 0},
        {{8000, 1, 16}, {1000, 777}, 0},
        {{8000, 8, 16}, {777, 112}, 15},
        {{8000, 1, 24}, {777, 112}, 0},
        {{48000, 2, 24}, {1000}, 5},
        {{8000, 1, 32}, {1000}, 3},
        {{8000, 2, 32}, {777, 112}, 0},
    };
    Coverage seen;
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.format.bits << "-bit, " << c.format.channels
                                          << " channels, " << c.format.rate << " Hz");
        OpenAs(c.format);
        ASSERT_TRUE(AlignClicksOn());
        Stream(c.format, 0, 4LL * c.format.rate, c.blocks, c.tail, &seen);
        AlignClicksOff();
    }
    // The cases between them place clicks at a block's start, inside one and across two.
    EXPECT_GT(seen.atBlockStart, 0);
    EXPECT_GT(seen.straddling, 0);
    EXPECT_GT(seen.clicks, seen.atBlockStart + seen.straddling);
}

TEST(AlignClicks, BlocksWithNoClickComeBackAsTheyWere)
{
    const Format stereo{8000, 2, 16};
    const struct {
        const char *what;
        bool on;
        Format format;
        int bytes;
    } cases[] = {
        {"off", false, stereo, 4000},
        {"12-bit", true, {8000, 2, 12}, 4000},
        {"no channels", true, {8000, 0, 16}, 4000},
        {"9 channels", true, {8000, 9, 16}, 18 * 400},
        {"rate 0", true, {0, 2, 16}, 4000},
        {"over 1 MB", true, stereo, (1 << 20) + 4},
        {"empty", true, stereo, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        OpenAs(c.format);
        ASSERT_TRUE(AlignClicksOn());
        if (!c.on)
            AlignClicksOff();
        EXPECT_EQ(AlignClicksPlaying(), c.on);
        std::vector<char> block(size_t(c.bytes) + 1, 0x11);  // one past it, to see into
        const std::vector<char> sent = block;
        EXPECT_EQ(MixAlignClicks(block.data(), c.bytes), block.data());
        EXPECT_TRUE(block == sent);
        AlignClicksOff();
    }
}

TEST(AlignClicksPosition, RestartsAtEachSwitchOnAndCountsMusicItCouldNotMix)
{
    const Format f{8000, 2, 16};
    OpenAs(f);
    ASSERT_TRUE(AlignClicksOn());
    Stream(f, 0, 12000, {1000}, 0);
    AlignClicksOff();
    EXPECT_FALSE(AlignClicksPlaying());
    // Off: the block where the next click would fall goes out as it is.
    std::vector<char> block(size_t(5000 * f.FrameBytes()), 0);
    EXPECT_EQ(MixAlignClicks(block.data(), int(block.size())), block.data());
    EXPECT_TRUE(block == std::vector<char>(block.size(), 0));

    // On again, halfway through a second of the music: counted from the next block.
    ASSERT_TRUE(AlignClicksOn());
    EXPECT_TRUE(AlignClicksPlaying());
    Stream(f, 0, 20000, {777}, 0);

    // A block too large to mix still moves the clicks along with the music.
    AlignClicksOff();
    ASSERT_TRUE(AlignClicksOn());
    const int large = (1 << 20) + 4 * f.FrameBytes();
    std::vector<char> huge(size_t(large), 0x22);
    EXPECT_EQ(MixAlignClicks(huge.data(), large), huge.data());
    Stream(f, large / f.FrameBytes(), 3 * f.rate, {1000}, 0);
    AlignClicksOff();
}

}  // namespace
