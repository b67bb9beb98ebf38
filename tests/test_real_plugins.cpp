// Two output plug-ins that nobody on this project wrote, driven through ours as a player does:
// a WAV disk writer (its clock says everything it was handed has played) and a waveOut output
// with a ring of about 0.7 s that refuses a block it has no room for. Each as the primary and
// beside one: every byte the player writes reaches both. Built from ../shared/real-plugins when
// that folder is there (the tests say they skip otherwise); the waveOut output needs a sound
// device, which the test script gives it with a sound server of its own.
#include <stdint.h>
#include <string.h>
#include <atomic>
#include <thread>
#include "../demo/wav.h"
#include "support/harness.h"

namespace {

const int RATE = 44100, FRAME = 4;

bool RealPluginsBuilt()
{
    return GetFileAttributesA((BuildDir() + "real-plugins\\out_emuwave.dll").c_str()) !=
           INVALID_FILE_ATTRIBUTES;
}

// What the waveOut output took: its record's Write, tapped as our plug-in calls it.
std::string tapped;
int refusals;
int (*realWrite)(char *, int);
int TapWrite(char *buffer, int length)
{
    int answer = realWrite(buffer, length);
    if (answer == 0 && length > 0)
        tapped.append(buffer, size_t(length));
    refusals += answer != 0;
    return answer;
}

// Music that tells each frame from every other, and is never silent.
std::string Music(long long first, long long frames)
{
    std::string b(size_t(frames) * FRAME, '\0');
    short *s = reinterpret_cast<short *>(&b[0]);
    for (long long f = 0; f < frames; ++f) {
        s[2 * f] = short(((first + f) * 7) | 1);
        s[2 * f + 1] = short((((first + f) * 7) >> 16) | 0x100);
    }
    return b;
}

struct RealScene {
    Session s;
    Out_Module *disk = nullptr, *wave = nullptr, *recorder = nullptr;
    std::string played;  // every byte the player wrote, in order, since the last seek
    std::string before;  // and before it

    // `primary` is the file of the one made primary; the others listed are enabled.
    bool Start(const std::vector<std::string> &files, const std::string &primary, const std::string &keys)
    {
        std::string ini = "[Orvelle]\nmessages=0\n" + keys;
        for (auto &f : files)
            ini += f + "=" + (f == primary ? "2" : "1") + "\n";
        s.folder.WriteIni(ini);
        for (auto &f : files) {
            s.folder.Copy(f == "out_rec.dll" ? "out_wavrec.dll" : "real-plugins\\" + f, f);
            HMODULE m = s.Load(f);
            auto get = reinterpret_cast<Out_Module *(*)()>(
                reinterpret_cast<void *>(GetProcAddress(m, "winampGetOutModule")));
            Out_Module *r = get ? get() : nullptr;
            if (!r)
                return false;
            // As the player does: its window and instance, then Init.
            r->hMainWindow = nullptr;
            r->hDllInstance = m;
            r->Init();
            (f == "out_emudisk.dll" ? disk : f == "out_emuwave.dll" ? wave : recorder) = r;
        }
        s.LoadOrvelle();
        if (!s.record || !s.RunStartUp())
            return false;
        if (wave) {
            tapped.clear();
            refusals = 0;
            realWrite = wave->Write;
            wave->Write = TapWrite;
        }
        return true;
    }

    // The player's playback thread: `seconds` of music in 8192-byte blocks as our CanWrite
    // allows, then waits until nothing plays, while this thread keeps the window alive.
    void Play(long long from, double seconds)
    {
        std::atomic<bool> done{false};
        std::thread player([&] {
            const long long frames = (long long)(seconds * RATE);
            for (long long at = 0; at < frames;) {
                const long long n = std::min<long long>(2048, frames - at);
                if (s.record->CanWrite() < n * FRAME) {
                    Sleep(5);
                    continue;
                }
                std::string b = Music(from + at, n);
                s.record->Write(&b[0], int(b.size()));
                played += b;
                at += n;
            }
            for (int waited = 0; s.record->IsPlaying() && waited < 30000; waited += 10)
                Sleep(10);
            done = true;
        });
        PumpUntil([&] { return done.load(); }, 60000);
        player.join();
    }

    void Seek(int ms)
    {
        s.record->Flush(ms);
        before += played;
        played.clear();
    }

    void End()
    {
        s.record->Close();
        s.Quit();
        for (Out_Module *r : {disk, wave, recorder})
            if (r)
                r->Quit();
        if (wave)
            wave->Write = realWrite;
    }

    // The disk writer's file, read once it is closed.
    std::string DiskFile()
    {
        WavSound w;
        std::string error;
        if (!ReadWav((s.folder.path + "out_emudisk.wav").c_str(), w, error))
            return "(" + error + ")";
        return std::string(w.pcm.begin(), w.pcm.end());
    }
};

std::string Silence(int ms)
{
    return std::string(size_t((long long)RATE * ms / 1000) * FRAME, '\0');
}

std::string LeftOnly(std::string b)
{
    for (size_t f = 0; f + FRAME <= b.size(); f += FRAME)
        memcpy(&b[f + 2], &b[f], 2);
    return b;
}

#define NEED_REAL_PLUGINS()                                                                      \
    if (!RealPluginsBuilt())                                                                     \
        GTEST_SKIP() << "the plug-ins written by others are not here (../shared/real-plugins "    \
                        "was not found when this was built)"
#define NEED_SOUND_DEVICE()                                                                      \
    if (!waveOutGetNumDevs())                                                                    \
        GTEST_SKIP() << "no sound device: the test script starts a sound server for these"

// The waveOut output beside a recorder that keeps real time, the player 0.5, 2 and 5 s ahead:
// its ring holds 0.7 s, and what does not fit waits for it. Before, it lost 1.3 s of 3 with the
// player 2 s ahead.
TEST(RealPlugins, TheWaveOutOutputGetsEveryByteWithThePlayerAhead)
{
    NEED_REAL_PLUGINS();
    NEED_SOUND_DEVICE();
    for (int aheadMs : {500, 2000, 5000}) {
        SCOPED_TRACE(aheadMs);
        RealScene t;
        ASSERT_TRUE(t.Start({"out_rec.dll", "out_emuwave.dll"}, "out_rec.dll", ""));
        ASSERT_GE(t.s.record->Open(RATE, 2, 16, aheadMs, 200), 0);
        t.Play(0, 3);
        t.End();
        printf("  the player %d ms ahead: the waveOut output took %u of %u bytes, refused %d "
               "blocks\n", aheadMs, unsigned(tapped.size()), unsigned(t.played.size()), refusals);
        EXPECT_EQ(tapped.size(), t.played.size());
        EXPECT_TRUE(tapped == t.played);
    }
}

// Each as the primary, the other beside it: both get every byte. With the disk writer primary the
// player is held to the waveOut output's pace, not run ahead of it (it got 0.7 s of 3 before).
TEST(RealPlugins, EachAsThePrimaryBesideTheOther)
{
    NEED_REAL_PLUGINS();
    NEED_SOUND_DEVICE();
    for (const char *primary : {"out_emudisk.dll", "out_emuwave.dll"}) {
        SCOPED_TRACE(primary);
        RealScene t;
        ASSERT_TRUE(t.Start({"out_emudisk.dll", "out_emuwave.dll"}, primary, ""));
        ASSERT_GE(t.s.record->Open(RATE, 2, 16, 1000, 200), 0);
        const DWORD began = GetTickCount();
        t.Play(0, 3);
        const DWORD took = GetTickCount() - began;
        t.End();
        printf("  %s the primary: 3 s played in %.1f s; the waveOut output took %u of %u bytes, "
               "refused %d blocks\n", primary, took / 1000.0, unsigned(tapped.size()),
               unsigned(t.played.size()), refusals);
        EXPECT_TRUE(tapped == t.played) << tapped.size() << " of " << t.played.size();
        EXPECT_TRUE(t.DiskFile() == t.played);
        // Three seconds of music at the waveOut output's pace, whichever is the primary.
        EXPECT_GT(took, 2500u);
    }
}

// The disk writer beside a recorder: its file is what the player wrote, byte for byte: as it
// is, with a delay, after a seek (it ignores the Flush and writes on), with its left channel.
TEST(RealPlugins, TheDiskWritersFileIsWhatThePlayerWrote)
{
    NEED_REAL_PLUGINS();
    struct Case {
        const char *name, *keys;
        bool seek;
    } cases[] = {
        {"as it is", "", false},
        {"a delay", "out_emudisk.dll.delay=250\n", false},
        {"a seek", "out_emudisk.dll.delay=40\n", true},
        {"its left channel", "out_emudisk.dll.channels=left\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RealScene t;
        ASSERT_TRUE(t.Start({"out_rec.dll", "out_emudisk.dll"}, "out_rec.dll", c.keys));
        ASSERT_GE(t.s.record->Open(RATE, 2, 16, 1000, 200), 0);
        const int delay = strstr(c.keys, "250") ? 250 : strstr(c.keys, "40") ? 40 : 0;
        std::string want = Silence(delay);
        if (c.seek) {
            t.Play(0, 1);
            t.Seek(20000);
            want += t.before + Silence(delay);
        }
        t.Play(c.seek ? 20 * RATE : 0, 2);
        t.End();
        want += strstr(c.keys, "left") ? LeftOnly(t.played) : t.played;
        const std::string got = t.DiskFile();
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

}  // namespace
