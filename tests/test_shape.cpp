// A level and a channel choice per output, through the plug-in: the exact bytes each output
// receives for a known input in every sample width and choice, the volume each output is given
// for a sweep of player volumes and levels, and how the stored values are read.
#include <stdint.h>
#include <string.h>
#include <algorithm>
#include <string>
#include <vector>
#include "support/harness.h"

namespace {

std::string Captured(StandinState *s)
{
    return std::string(s->capture, size_t(s->captured));
}

// Signed sample values in a width's range, and their little-endian bytes (8-bit unsigned).
std::string Bytes(const std::vector<long long> &samples, int width)
{
    std::string b;
    for (long long v : samples) {
        unsigned long long u = (unsigned long long)(width == 1 ? v + 0x80 : v);
        for (int k = 0; k < width; ++k, u >>= 8)
            b += char(u & 0xFF);
    }
    return b;
}

// Stereo frames with each width's extremes, as (left, right) pairs.
std::vector<long long> Frames(int bits)
{
    const long long top = (1LL << (bits - 1)) - 1, bottom = -(1LL << (bits - 1));
    return {bottom, top, top, bottom, top, top, bottom, bottom, 0, -1, 1, 0, -1, -1, 5, -2,
            top - 1, bottom + 3};
}

std::vector<long long> Expected(const std::vector<long long> &in, const std::string &choice)
{
    std::vector<long long> out;
    for (size_t i = 0; i + 1 < in.size(); i += 2) {
        long long l = in[i], r = in[i + 1];
        if (choice == "left")
            out.insert(out.end(), {l, l});
        else if (choice == "right")
            out.insert(out.end(), {r, r});
        else if (choice == "swap")
            out.insert(out.end(), {r, l});
        else if (choice == "mono") {
            long long sum = l + r, m = sum >= -1 ? (sum + 1) / 2 : -((-sum) / 2);  // half rounds up
            out.insert(out.end(), {m, m});
        } else
            out.insert(out.end(), {l, r});
    }
    return out;
}

// Every width and every choice: the output set to the choice receives exactly the mapped
// frames, the primary beside it the player's; "stereo", a bad value and no key at all pass the
// player's own block, the very same buffer.
TEST(Channels, EveryWidthAndChoiceGivesTheExactBytes)
{
    const char *choices[] = {"stereo", "left", "right", "mono", "swap", "LEFT", "sideways", nullptr};
    for (int bits : {8, 16, 24, 32}) {
        for (const char *choice : choices) {
            std::string name = choice ? choice : "<absent>";
            SCOPED_TRACE(std::to_string(bits) + "-bit " + name);
            Player p;
            p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}},
                    std::string("messages=0\n") + (choice ? std::string("out_disk.dll.channels=") + choice + "\n" : ""));
            p.out["out_ds.dll"]->canWriteResult = 1 << 20;
            ASSERT_GE(p.s.record->Open(8000, 2, bits, 500, 100), 0);
            const std::vector<long long> frames = Frames(bits);
            std::string block = Bytes(frames, bits / 8);
            ASSERT_EQ(p.s.record->Write(&block[0], int(block.size())), 0);
            std::string lower = name;
            for (char &c : lower)
                c = char(tolower(c));
            std::string effective = lower == "sideways" || lower == "<absent>" ? "stereo" : lower;
            EXPECT_EQ(Captured(p.out["out_disk.dll"]), Bytes(Expected(frames, effective), bits / 8));
            EXPECT_EQ(Captured(p.out["out_ds.dll"]), block);
            const StandinCall *w = LastCall(p.out["out_disk.dll"], OP_WRITE);
            ASSERT_TRUE(w);
            if (effective == "stereo") {
                EXPECT_EQ(w->buffer, block.data()) << "a copy where none was needed";
            }
            p.PlayerClose();
        }
    }
}

// A stream of one or six channels plays as it is whatever the choice; so does 12-bit audio.
TEST(Channels, OtherChannelCountsPlayAsTheyAre)
{
    struct { int channels, bits; } cases[] = {{1, 16}, {6, 16}, {6, 24}, {2, 12}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.bits) + "-bit");
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}}, "messages=0\nout_disk.dll.channels=mono\n");
        p.out["out_ds.dll"]->canWriteResult = 1 << 20;
        ASSERT_GE(p.s.record->Open(8000, c.channels, c.bits, 500, 100), 0);
        std::string block(size_t(c.channels * ((c.bits + 7) / 8) * 50), '\0');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char(i * 13 + 1);
        p.s.record->Write(&block[0], int(block.size()));
        EXPECT_EQ(Captured(p.out["out_disk.dll"]), block);
        p.PlayerClose();
    }
}

// The volume each output is given: the player's volume times its level, rounded; at 100 (or
// with no key) the player's value itself, and one the player gives a meaning of its own (below
// 0) passes as it came.
TEST(Level, EachOutputGetsThePlayersVolumeAtItsLevel)
{
    struct { const char *stored; int level; } levels[] = {
        {nullptr, 100}, {"100", 100}, {"0", 0}, {"1", 1}, {"50", 50}, {"99", 99},
        {"150", 100}, {"-20", 0}, {"loud", 100}, {" 75", 75}};
    for (auto &l : levels) {
        SCOPED_TRACE(l.stored ? l.stored : "<absent>");
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}},
                std::string("messages=0\n") + (l.stored ? std::string("out_disk.dll.level=") + l.stored + "\n" : ""));
        for (int volume : {0, 1, 2, 127, 128, 200, 255, -666}) {
            SCOPED_TRACE(volume);
            p.s.record->SetVolume(volume);
            const StandinCall *disk = LastCall(p.out["out_disk.dll"], OP_SETVOLUME);
            const StandinCall *primary = LastCall(p.out["out_ds.dll"], OP_SETVOLUME);
            ASSERT_TRUE(disk && primary);
            const int expected = volume < 0 ? volume : (volume * l.level + 50) / 100;
            EXPECT_EQ(disk->args[0], expected);
            EXPECT_EQ(primary->args[0], volume);
        }
        p.PlayerClose();
    }
}


// Blocks that end inside a frame, as a player may write them: the output still gets every
// frame mapped as a whole, in order, and the primary the bytes as they came.
TEST(Channels, BlocksThatEndInsideAFrameStayInLine)
{
    const std::vector<size_t> pieces = {1, 3, 5, 7, 2, 11, 4};
    for (int bits : {8, 16, 24, 32}) {
        for (const char *choice : {"left", "mono", "swap"}) {
            SCOPED_TRACE(std::to_string(bits) + "-bit " + choice);
            Player p;
            p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 1}},
                    std::string("messages=0\nout_disk.dll.channels=") + choice + "\n");
            p.out["out_ds.dll"]->canWriteResult = 1 << 20;
            ASSERT_GE(p.s.record->Open(8000, 2, bits, 500, 100), 0);
            const std::vector<long long> frames = Frames(bits);
            std::string all = Bytes(frames, bits / 8);
            size_t at = 0;
            for (size_t k = 0; at < all.size(); ++k) {
                size_t n = std::min(pieces[k % pieces.size()], all.size() - at);
                std::string piece = all.substr(at, n);
                p.s.record->Write(&piece[0], int(n));
                at += n;
            }
            EXPECT_EQ(Captured(p.out["out_disk.dll"]), Bytes(Expected(frames, choice), bits / 8));
            EXPECT_EQ(Captured(p.out["out_ds.dll"]), all);
            p.PlayerClose();
        }
    }
}

// A level stored for an output that is off: the player's volume reaches it at its level when
// it is enabled, also when the player's latest call was one of its own values (below 0).
TEST(Level, AnOutputEnabledLaterGetsTheVolumeAtItsLevel)
{
    struct { std::vector<int> volumes; int expected; } cases[] = {
        {{200}, 80}, {{200, -666}, 80}, {{255, 10}, 4}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.volumes.back());
        Player p;
        p.Start({{"out_ds.dll", 2}, {"out_disk.dll", 0}}, "messages=0\nout_disk.dll.level=40\n");
        for (int v : c.volumes)
            p.s.record->SetVolume(v);
        EXPECT_EQ(LastCall(p.out["out_disk.dll"], OP_SETVOLUME), nullptr);
        p.s.Command(p.Id("out_disk.dll", 203));
        const StandinCall *got = LastCall(p.out["out_disk.dll"], OP_SETVOLUME);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->args[0], c.expected);
        p.PlayerClose();
    }
}

}  // namespace
