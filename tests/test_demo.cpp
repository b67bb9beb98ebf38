// The demo program as a newcomer runs it: a good WAV file plays into the recorders exactly,
// every kind of bad file ends with one clear line and a non-zero exit, never a crash, and the
// delay set in the dialog lines up a recorder heard late with one heard at once. The recorder's
// model of a device heard late, which that measurement rests on, is checked on its own.
#include <math.h>
#include <stdio.h>
#include "support/harness.h"
#include "../demo/clicks.h"
#include "../demo/wav.h"

namespace {

struct DemoRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string out, err;
};

std::string ReadAll(HANDLE pipe)
{
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got)
        text.append(buffer, got);
    return text;
}

DemoRun RunDemo(const std::string &argument)
{
    DemoRun run;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    CreatePipe(&outRead, &outWrite, &sa, 0);
    CreatePipe(&errRead, &errWrite, &sa, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::string command = "\"" + BuildDir() + "orvelle_demo.exe\"";
    if (!argument.empty())
        command += " \"" + argument + "\"";
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    bool started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &si, &pi);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (started) {
        // stderr is short; stdout is read to its end first so the child never blocks on it.
        run.out = ReadAll(outRead);
        run.err = ReadAll(errRead);
        WaitForSingleObject(pi.hProcess, 60000);
        GetExitCodeProcess(pi.hProcess, &run.exitCode);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    } else {
        run.err = "could not start the demo: error " + std::to_string(GetLastError());
    }
    CloseHandle(outRead);
    CloseHandle(errRead);
    return run;
}

void WriteFileBytes(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::string Wav(int tag, int channels, int rate, int bits, const std::string &pcm,
                int dataLength = -1)
{
    char header[44];
    MakeWavHeader(header, rate, channels, bits, DWORD(pcm.size()));
    header[20] = char(tag);
    if (dataLength >= 0)
        memcpy(header + 40, &dataLength, 4);
    return std::string(header, 44) + pcm;
}

TEST(Demo, PlaysAFileIntoEveryEnabledRecorderExactly)
{
    PluginFolder folder;
    std::string pcm;
    for (int i = 0; i < 30001; ++i)  // an odd number of mono samples, not a block multiple
        pcm += std::string{char(i * 7), char(i >> 3)};
    std::string path = folder.path + "mono.wav";
    // A chunk the demo does not know comes first, as in many real files.
    std::string wav = Wav(1, 1, 22050, 16, pcm);
    wav.insert(36, std::string("LIST\x04\0\0\0abcd", 12));
    WriteFileBytes(path, wav);
    DemoRun run = RunDemo(path);
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_NE(run.out.find("**WAV recorder (out_rec_a.dll)**"), std::string::npos) << run.out;
    // One channel: the "left only" of the demo's last part leaves it as it is.
    EXPECT_NE(run.out.find("exactly the input (it has one channel"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("* WAV recorder (out_rec_b.dll)"), std::string::npos) << run.out;
    char crc[64];
    sprintf(crc, "60002 bytes, CRC-32 %08lx, exactly the input",
            static_cast<unsigned long>(Crc32(pcm.data(), pcm.size())));
    size_t first = run.out.find(crc);
    EXPECT_NE(first, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(crc, first + 1), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("out_rec_c.dll: no file written (disabled, as expected)"),
              std::string::npos);
    EXPECT_NE(run.out.find("Every enabled output received exactly the input."), std::string::npos);
    EXPECT_EQ(run.err, "");
}

TEST(Demo, BadFilesGetOneClearLine)
{
    PluginFolder folder;
    std::string pcm(4000, '\x11');
    struct Case {
        const char *name;
        std::string bytes;  // empty with `missing`
        const char *reason;
        bool missing;
    } cases[] = {
        {"missing.wav", "", "cannot open the file", true},
        {"empty.wav", "", "not a WAV file (no RIFF/WAVE header)", false},
        {"text.wav", "hello, this is not sound at all", "not a WAV file (no RIFF/WAVE header)", false},
        {"float.wav", Wav(3, 2, 44100, 32, pcm),
         "unsupported format (tag 3, 32 bits): only 16-bit PCM is played", false},
        {"8bit.wav", Wav(1, 1, 8000, 8, pcm),
         "unsupported format (tag 1, 8 bits): only 16-bit PCM is played", false},
        {"truncated.wav", Wav(1, 2, 44100, 16, pcm, 1 << 30),
         "the file is truncated (its data chunk runs past the end)", false},
        {"nodata.wav", Wav(1, 2, 44100, 16, "").substr(0, 36), "it has no data chunk", false},
        {"noformat.wav", std::string("RIFF\x04\0\0\0WAVE", 12), "it has no format chunk", false},
        {"silence.wav", Wav(1, 2, 44100, 16, "\x01\x02\x03"), "it holds no samples", false},
        {"zero-channels.wav", Wav(1, 0, 44100, 16, pcm), "unsupported layout (0 channels, 44100 Hz)",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = folder.path + c.name;
        if (!c.missing)
            WriteFileBytes(path, c.bytes);
        DemoRun run = RunDemo(path);
        EXPECT_EQ(run.exitCode, 1u);
        EXPECT_EQ(run.err, "orvelle_demo: " + path + ": " + c.reason + "\r\n");  // a Windows console line
        EXPECT_EQ(run.out, "");
    }
}

// ---- the recorder as a device heard late -------------------------------------------------

// The samples of a WAV file the recorder wrote (its header is always the 44-byte one), so
// that 8-bit files can be read too; empty when it is not one.
std::string RecordedData(const std::string &path)
{
    std::string bytes;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buffer[65536];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;)
            bytes.append(buffer, n);
        fclose(f);
    }
    DWORD length = 0;
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0)
        return "";
    memcpy(&length, &bytes[40], 4);
    return length == bytes.size() - 44 ? bytes.substr(44) : "";
}

// The first frame that is not silence, or -1.
long FirstSound(const std::string &pcm, int frame, char quiet)
{
    size_t at = pcm.find_first_not_of(quiet);
    return at == std::string::npos ? -1 : long(at / size_t(frame));
}

typedef void (*RecorderListenFn)(int latencyMs, LONGLONG epoch);

LONGLONG Count()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Where in a heard file (in frames from the epoch) a block written between the counts
// `from` and `to` starts when nothing is queued ahead of it: the device plays it at once. The
// device's start and its play head are each counted in whole frames, so it may come one frame
// early.
void ExpectHeardBetween(long frame, LONGLONG epoch, LONGLONG from, LONGLONG to, int rate,
                        int latencyMs)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    long latency = long((long long)latencyMs * rate / 1000);
    EXPECT_GE(frame, long((from - epoch) * rate / f.QuadPart) + latency - 1);
    EXPECT_LE(frame, long((to - epoch) * rate / f.QuadPart) + latency);
}

// The recorder as a device heard late: a block queued behind another plays right after it; a
// device that ran dry plays the next block at once; either is heard its latency later, on the
// caller's time axis, with the format's silence in between. What it received is untouched.
TEST(DemoRecorder, HearsEachBlockWhenItsDevicePlaysIt)
{
    struct Case {
        int rate, channels, bits, latencyMs;
    } cases[] = {{8000, 1, 16, 0}, {44100, 2, 16, 200}, {22050, 1, 8, 35}};
    PluginFolder folder;
    folder.Copy("out_wavrec.dll", "out_rec_t.dll");
    HMODULE dll = LoadLibraryA((folder.path + "out_rec_t.dll").c_str());
    ASSERT_NE(dll, nullptr);
    auto get = reinterpret_cast<GetOutModuleFn>(
        reinterpret_cast<void *>(GetProcAddress(dll, "winampGetOutModule")));
    auto listen = reinterpret_cast<RecorderListenFn>(
        reinterpret_cast<void *>(GetProcAddress(dll, "RecorderListen")));
    ASSERT_TRUE(get && listen);
    Out_Module *rec = get();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels) + "/" +
                     std::to_string(c.bits) + ", " + std::to_string(c.latencyMs) + " ms late");
        const int frame = c.channels * c.bits / 8;
        auto block = [&](int ms, int seed) {
            std::string b(size_t(c.rate) * ms / 1000 * frame, '\0');
            for (size_t i = 0; i < b.size(); ++i)
                b[i] = char((seed + i * 7) | 1);  // never either kind of silence
            return b;
        };
        const std::string one = block(100, 1), two = block(100, 2), three = block(50, 3);
        LONGLONG epoch = Count();
        listen(c.latencyMs, epoch);
        ASSERT_EQ(rec->Open(c.rate, c.channels, c.bits, 500, 100), 0);
        LONGLONG from = Count();
        rec->Write(const_cast<char *>(one.data()), int(one.size()));
        LONGLONG to = Count();
        rec->Write(const_cast<char *>(two.data()), int(two.size()));
        EXPECT_TRUE(rec->IsPlaying());
        Sleep(400);  // longer than the 200 ms it holds: it runs dry
        EXPECT_FALSE(rec->IsPlaying());
        EXPECT_EQ(rec->GetOutputTime(), 200);
        LONGLONG from3 = Count();
        rec->Write(const_cast<char *>(three.data()), int(three.size()));
        LONGLONG to3 = Count();
        Sleep(60);
        rec->Close();

        EXPECT_EQ(RecordedData(folder.path + "out_rec_t.wav"), one + two + three);
        const std::string h = RecordedData(folder.path + "out_rec_t.heard.wav");
        const char quiet = c.bits == 8 ? char(0x80) : 0;
        long first = FirstSound(h, frame, quiet);
        ASSERT_GE(first, 0);
        ExpectHeardBetween(first, epoch, from, to, c.rate, c.latencyMs);
        EXPECT_EQ(h.substr(0, size_t(first) * frame), std::string(size_t(first) * frame, quiet));
        size_t at = size_t(first) * frame;
        EXPECT_EQ(h.substr(at, one.size() + two.size()), one + two);
        at += one.size() + two.size();
        size_t third = h.find_first_not_of(quiet, at);
        ASSERT_NE(third, std::string::npos);
        ASSERT_EQ(third % frame, 0u);
        ExpectHeardBetween(long(third / frame), epoch, from3, to3, c.rate, c.latencyMs);
        EXPECT_EQ(h.substr(third), three);
    }
    listen(-1, 0);
    FreeLibrary(dll);
}

// ---- lining the outputs up ----------------------------------------------------------------

// The offsets the demo printed for its two plays, from lines "B is heard <ms> ms after A
// (... alike at <match>)".
struct Measured {
    double ms, match;
};
std::vector<Measured> Offsets(const std::string &out)
{
    std::vector<Measured> found;
    const std::string mark = "  B is heard ";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        Measured m;
        if (sscanf(out.c_str() + at + mark.size(),
                   "%lf ms after A (their heard files compared: alike at %lf)", &m.ms,
                   &m.match) == 2)
            found.push_back(m);
    }
    return found;
}

// The demo's recorder B is heard 200 ms late: the demo measures that, sets recorder A's delay in
// the dialog by keyboard, and measures the two heard together. Then B's device drifts, and the
// demo switches keeping in step on in the same dialog. What it prints agrees with the heard
// files, read here on their own.
TEST(Demo, LinesUpARecorderHeardLateWithTheDelaySetInTheDialog)
{
    PluginFolder folder;
    std::string pcm;
    for (int i = 0; i < 4410; ++i)  // 0.1 s: the first part is not what is looked at here
        pcm += std::string{char(i * 5), char(i >> 2), char(i * 3), char(i >> 4)};
    std::string path = folder.path + "short.wav";
    WriteFileBytes(path, Wav(1, 2, 44100, 16, pcm));
    DemoRun run = RunDemo(path);
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("    WAV recorder (out_rec_a.dll)    200 ms\r\n"
                           "    WAV recorder (out_rec_b.dll)    0 ms\r\n"
                           "  stored in the player's INI file: out_rec_a.dll.delay=200\r\n"),
              std::string::npos) << run.out;
    std::vector<Measured> offsets = Offsets(run.out);
    ASSERT_EQ(offsets.size(), 2u) << run.out;
    const Measured &before = offsets[0], &after = offsets[1];
    EXPECT_GT(before.ms, 190.0);
    EXPECT_LT(before.ms, 210.0);  // a device 200 ms late, and A and B fed together
    EXPECT_LT(fabs(after.ms), 1.0);
    for (const Measured &m : offsets)
        EXPECT_GE(m.match, 0.99) << m.ms;
    EXPECT_NE(run.out.find("Delaying recorder A by 200 ms lined the outputs up"), std::string::npos);

    // Then B's device runs 1000 ppm fast: played as it is B drifts about 30 ms ahead in 30 s;
    // switched on in the dialog, keeping in step holds it within a millisecond.
    EXPECT_NE(run.out.find("    WAV recorder (out_rec_b.dll)    0 ms, in step\r\n"
                           "  stored in the player's INI file: out_rec_b.dll.follow=1\r\n"),
              std::string::npos) << run.out;
    double drifted = 0, within = 99;
    size_t at = run.out.find("Played as it is, B drifted ");
    ASSERT_NE(at, std::string::npos) << run.out;
    ASSERT_EQ(sscanf(run.out.c_str() + at, "Played as it is, B drifted %lf ms ahead in %*f s; kept "
                                           "in step, it stayed within %lf ms",
                     &drifted, &within), 2) << run.out.substr(at);
    EXPECT_GT(drifted, 20.0);
    EXPECT_LT(drifted, 40.0);
    EXPECT_LT(within, 1.0);

    // Last, recorder B set to "left only" in the dialog: its file is the input's left channel
    // twice, as the demo says and as read here on its own.
    EXPECT_NE(run.out.find("    WAV recorder (out_rec_b.dll)    0 ms\r\n"
                           "  stored in the player's INI file: out_rec_b.dll.channels=left\r\n"),
              std::string::npos) << run.out;
    EXPECT_NE(run.out.find("the input's left channel in both channels, every frame"),
              std::string::npos) << run.out;
    std::string b = RecordedData(BuildDir() + "demo-plugins\\out_rec_b.wav");
    ASSERT_EQ(b.size(), pcm.size());
    for (size_t i = 0; i < pcm.size(); i += 4)
        ASSERT_TRUE(b.compare(i, 2, pcm, i, 2) == 0 && b.compare(i + 2, 2, pcm, i, 2) == 0)
            << "frame " << i / 4;

    // The last play's heard files are left (44100 Hz, stereo): read here on their own, every
    // click after the first 5 s is heard from B within a millisecond of A, and A heard its
    // 200 ms of silence first.
    ClickFinder clicks[2];
    const char *files[2] = {"out_rec_a.heard.wav", "out_rec_b.heard.wav"};
    for (int i = 0; i < 2; ++i) {
        std::string pcm = RecordedData(BuildDir() + "demo-plugins\\" + files[i]);
        clicks[i].Scan(reinterpret_cast<const short *>(pcm.data()), long(pcm.size() / 4), 2, 0);
    }
    ASSERT_EQ(clicks[0].at.size(), 30u);
    ASSERT_EQ(clicks[1].at.size(), 30u);
    EXPECT_GE(clicks[0].at[0] / 44.1, 200.0);
    for (size_t c = 5; c < 30; ++c)
        EXPECT_LT(fabs(clicks[1].at[c] - clicks[0].at[c]) / 44.1, 1.0) << "click " << c;
}

}  // namespace
