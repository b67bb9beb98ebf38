// The cost of the audio path. One Write of an 8192-byte block through out_orvelle.dll with N
// enabled outputs, against the floor: the same N outputs called directly plus one uncontended
// critical-section enter and leave. Then the latency of Write while the main thread toggles a
// non-primary output every millisecond, and the main thread's GetOutputTime while a secondary's
// Write blocks for 100 ms at a time.
#include <algorithm>
#include <stdio.h>
#include <thread>
#include <vector>
#include <functional>
#include <math.h>
#include "samplerate.h"
#include "speex_resampler.h"
#include "../demo/clicks.h"
#include "../demo/player_window.h"

namespace {

const int OUTPUTS = 8;
// Short trials, each paired with a floor trial run right next to it, in alternating order: this
// machine's speed drifts by a third from one minute to the next, and a ratio of two medians
// taken over a whole row carries that drift into the figure.
const int TRIALS = 101;
const int WRITES_PER_TRIAL = 1000;

char block[8192];
Out_Module *outputs[OUTPUTS];
HMODULE libraries[OUTPUTS];
std::string names[OUTPUTS];
CRITICAL_SECTION floorLock;

double Now()  // in ns
{
    static LARGE_INTEGER frequency;
    if (!frequency.QuadPart)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) * 1e9 / double(frequency.QuadPart);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ThroughOrvelle(Out_Module *record)
{
    double start = Now();
    for (int k = 0; k < WRITES_PER_TRIAL; ++k)
        record->Write(block, sizeof block);
    return (Now() - start) / WRITES_PER_TRIAL;
}

double Floor(int n)
{
    double start = Now();
    for (int k = 0; k < WRITES_PER_TRIAL; ++k) {
        EnterCriticalSection(&floorLock);
        for (int i = 0; i < n; ++i)
            outputs[i]->Write(block, sizeof block);
        LeaveCriticalSection(&floorLock);
    }
    return (Now() - start) / WRITES_PER_TRIAL;
}

void Enable(StandinPlayer &player, int i, bool on)
{
    // The player's own toggle command, as the Output submenu sends it.
    HMENU menu = OutputSubmenu(player);
    WPARAM toggle = EntryCommand(player, names[i], 203);
    bool enabled = GetMenuState(menu, UINT(toggle >> 8), MF_BYPOSITION) & MF_CHECKED;
    if (enabled != on)
        SendMessageA(player.window, WM_COMMAND, toggle, 0);
}

// One row of the ratio table: n outputs enabled, the first of them primary.
void RatioRow(StandinPlayer &player, int n, const std::string &label)
{
    for (int i = 0; i < OUTPUTS; ++i)
        Enable(player, i, i < n);
    std::vector<double> ours, floor, ratio;
    ThroughOrvelle(player.record);  // warm caches; a delayed output's silence goes out here
    Floor(n);
    for (int t = 0; t < TRIALS; ++t) {
        double a, b;
        if (t & 1) {
            a = ThroughOrvelle(player.record);
            b = Floor(n);
        } else {
            b = Floor(n);
            a = ThroughOrvelle(player.record);
        }
        ours.push_back(a);
        floor.push_back(b);
        ratio.push_back(a / b);
    }
    double a = Median(ours), b = Median(floor), r = Median(ratio);
    printf("  %s   %15.0f   %21.0f   %5.3f\n", label.c_str(), a, b, r);
}

// The median Write through a new session with outputs 0 and 1 enabled, output 1 kept in step
// or not (its INI key, read at start-up); -1 when the session did not start.
double TwoOutputsNs(const StandinPlayer &first, const char *key, const char *value)
{
    WritePrivateProfileStringA("Orvelle", key, value, first.ini.c_str());
    StandinPlayer session;
    if (!OpenPlayer(session, first.folder) || !StartOrvelle(session) ||
        session.record->Open(44100, 2, 16, 500, 100) < 0)
        return -1;
    session.playState = 1;
    for (int i = 0; i < OUTPUTS; ++i)
        Enable(session, i, i < 2);
    ThroughOrvelle(session.record);
    std::vector<double> ns;
    for (int t = 0; t < TRIALS; ++t)
        ns.push_back(ThroughOrvelle(session.record));
    session.record->Close();
    ClosePlayer(session);
    WritePrivateProfileStringA("Orvelle", key, nullptr, first.ini.c_str());
    return Median(ns);
}

// The two resamplers on offer, on 16-bit stereo at 44.1 kHz corrected by +300 ppm: how many
// times real time each converts, as the follower does it (in blocks of 1024 frames, 16-bit in
// and out), and the THD+N of a 1 kHz sine at -1 dBFS through it.
struct Resampled {
    double realTime;
    double thdn;
};

Resampled Resample(const std::function<int(const short *, int, short *, int)> &convert)
{
    const int RATE = 44100, FRAMES = 1024, SECONDS = 20;
    std::vector<short> in(FRAMES * 2), out(FRAMES * 2 + 256);
    std::vector<double> left;
    double spent = 0;
    for (long long at = 0; at < (long long)RATE * SECONDS; at += FRAMES) {
        for (int i = 0; i < FRAMES; ++i)
            in[2 * i] = in[2 * i + 1] = short(lrint(29204 * sin(2 * M_PI * 1000 * double(at + i) / RATE)));
        double t0 = Now();
        int made = convert(in.data(), FRAMES, out.data(), int(out.size() / 2));
        spent += Now() - t0;
        if (at >= RATE * 10 && left.size() < 8192)
            for (int i = 0; i < made; ++i)
                left.push_back(out[2 * i]);
    }
    left.resize(8192);
    return Resampled{SECONDS * 1e9 / spent, ThdN(left, 2 * M_PI * 1000 / 1.0003 / RATE)};
}

void CompareResamplers()
{
    printf("Resamplers at +300 ppm, 16-bit stereo 44.1 kHz (x real time on one core; THD+N of a "
           "1 kHz sine at -1 dBFS)\n");
    for (int type : {SRC_SINC_FASTEST, SRC_SINC_MEDIUM_QUALITY}) {
        int error = 0;
        SRC_STATE *src = src_new(type, 2, &error);
        std::vector<float> fin(2048), fout(2048 + 512);
        Resampled r = Resample([&](const short *in, int frames, short *out, int room) {
            src_short_to_float_array(in, fin.data(), frames * 2);
            SRC_DATA d = {};
            d.data_in = fin.data();
            d.input_frames = frames;
            d.data_out = fout.data();
            d.output_frames = room;
            d.src_ratio = 1.0003;
            src_process(src, &d);
            src_float_to_short_array(fout.data(), out, int(d.output_frames_gen) * 2);
            return int(d.output_frames_gen);
        });
        src_delete(src);
        printf("  libsamplerate %-22s %6.0fx   %6.1f dB\n",
               type == SRC_SINC_FASTEST ? "SRC_SINC_FASTEST" : "SRC_SINC_MEDIUM_QUALITY",
               r.realTime, r.thdn);
    }
    for (int quality : {3, 5, 8, 10}) {
        int error = 0;
        SpeexResamplerState *sx =
            speex_resampler_init_frac(2, 10000, 10003, 44100, 44113, quality, &error);
        Resampled r = Resample([&](const short *in, int frames, short *out, int room) {
            spx_uint32_t inLength = static_cast<spx_uint32_t>(frames);
            spx_uint32_t outLength = static_cast<spx_uint32_t>(room);
            speex_resampler_process_interleaved_int(sx, in, &inLength, out, &outLength);
            return int(outLength);
        });
        speex_resampler_destroy(sx);
        printf("  speexdsp quality %-19d %6.0fx   %6.1f dB\n", quality, r.realTime, r.thdn);
    }
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    InitializeCriticalSection(&floorLock);
    for (size_t i = 0; i < sizeof block; ++i)
        block[i] = char(i * 31);

    std::string here = ProgramFolder();
    StandinPlayer player;
    if (!OpenPlayer(player, here + "bench-plugins\\"))
        return 1;
    DeleteFileA(player.ini.c_str());
    WritePrivateProfileStringA("Orvelle", "messages", "0", player.ini.c_str());
    for (int i = 0; i < OUTPUTS; ++i) {
        char name[32];
        sprintf(name, "out_ring%d.dll", i);
        HMODULE m = LoadPlugin(player, here + "out_ring.dll", name);
        auto get = m ? reinterpret_cast<GetOutModuleFn>(reinterpret_cast<void *>(
                           GetProcAddress(m, "winampGetOutModule")))
                     : nullptr;
        if (!get) {
            fprintf(stderr, "bench: cannot load %s\n", name);
            return 1;
        }
        outputs[i] = get();
        libraries[i] = m;
        static char descriptions[OUTPUTS][40];
        sprintf(descriptions[i], "Ring buffer output %d", i);
        outputs[i]->description = descriptions[i];
        names[i] = descriptions[i];
        WritePrivateProfileStringA("Orvelle", name, i == 0 ? "2" : "0", player.ini.c_str());
    }
    if (!CopyFileA((here + "out_orvelle.dll").c_str(), (player.folder + "out_orvelle.dll").c_str(),
                   FALSE) ||
        !StartOrvelle(player)) {
        fprintf(stderr, "bench: out_orvelle.dll did not start\n");
        return 1;
    }
    Out_Module *record = player.record;
    if (record->Open(44100, 2, 16, 500, 100) < 0)
        return 1;
    player.playState = 1;

    printf("Write of one 8192-byte block, ns (median of %d paired trials of %d writes; the ratio "
           "is the median of the pairs' ratios)\n", TRIALS, WRITES_PER_TRIAL);
    printf("  N   through Orvelle   floor (direct + lock)   ratio\n");
    for (int n : {1, 2, 4, 8})
        RatioRow(player, n, std::to_string(n));

    // Latency while a non-primary output is toggled every millisecond.
    const int SAMPLES = 3000000;  // more than 2 s of writes
    std::vector<double> latency(SAMPLES);
    for (int i = 0; i < OUTPUTS; ++i)
        Enable(player, i, i < 4);
    for (int toggling : {0, 1}) {
        volatile LONG done = 0;
        int taken = 0;
        std::thread playback([&] {
            DWORD start = GetTickCount();
            while (taken < SAMPLES && GetTickCount() - start < 2000) {
                double t0 = Now();
                record->Write(block, sizeof block);
                latency[taken++] = Now() - t0;
            }
            InterlockedExchange(&done, 1);
        });
        int toggles = 0;
        WPARAM toggle = EntryCommand(player, names[7], 203);
        timeBeginPeriod(1);
        while (!done) {
            if (toggling) {
                SendMessageA(player.window, WM_COMMAND, toggle, 0);
                toggles++;
            }
            PumpMessages(1);
        }
        timeEndPeriod(1);
        playback.join();
        std::sort(latency.begin(), latency.begin() + taken);
        printf("%s: %d writes, p50 %.0f ns, p99 %.0f ns, max %.0f ns%s\n",
               toggling ? "Write latency, output 7 toggled every ms"
                        : "Write latency, no toggling            ",
               taken, latency[taken / 2], latency[taken * 99 / 100], latency[taken - 1],
               toggling ? (" (" + std::to_string(toggles) + " toggles)").c_str() : "");
    }
    // The player's clock on its main thread while output 1 blocks in every Write for 100 ms.
    for (int i = 0; i < OUTPUTS; ++i)
        Enable(player, i, i < 2);
    typedef void (*SetDelayFn)(DWORD);
    auto setDelay = reinterpret_cast<SetDelayFn>(
        reinterpret_cast<void *>(GetProcAddress(libraries[1], "RingSetWriteDelay")));
    if (setDelay) {
        setDelay(100);
        volatile LONG done = 0;
        int writes = 0;
        std::thread playback([&] {
            DWORD start = GetTickCount();
            while (GetTickCount() - start < 2000) {
                record->Write(block, sizeof block);
                writes++;
            }
            InterlockedExchange(&done, 1);
        });
        std::vector<double> clock;
        clock.reserve(1 << 20);
        while (!done && clock.size() < clock.capacity()) {
            double t0 = Now();
            record->GetOutputTime();
            clock.push_back(Now() - t0);
            Sleep(0);
        }
        playback.join();
        setDelay(0);
        std::sort(clock.begin(), clock.end());
        size_t n = clock.size();
        printf("GetOutputTime on the main thread while output 1's Write blocks 100 ms: "
               "%zu calls, p50 %.0f ns, p99 %.0f ns, max %.0f ns (%d blocked writes)\n",
               n, clock[n / 2], clock[n * 99 / 100], clock[n - 1], writes);
    }
    record->Close();
    ClosePlayer(player);

    // The same walk with one output delayed, as stored by the delay dialog: a new session
    // reads the delay at start-up, like the player's next start.
    WritePrivateProfileStringA("Orvelle", "out_ring1.dll.delay", "200", player.ini.c_str());
    StandinPlayer delayed;
    if (!OpenPlayer(delayed, player.folder) || !StartOrvelle(delayed) ||
        delayed.record->Open(44100, 2, 16, 500, 100) < 0) {
        fprintf(stderr, "bench: the session with a delay did not start\n");
        return 1;
    }
    delayed.playState = 1;
    RatioRow(delayed, 4, "4, output 1 delayed 200 ms");
    delayed.record->Close();
    ClosePlayer(delayed);
    WritePrivateProfileStringA("Orvelle", "out_ring1.dll.delay", nullptr, player.ini.c_str());

    // One output kept in step (out_ring1.dll, stereo 44.1 kHz), against the same two outputs
    // played as they are: a session each, as it is before and after, for the machine's drift.
    const char *follow = "out_ring1.dll.follow";
    double plainBefore = TwoOutputsNs(player, follow, nullptr),
           kept = TwoOutputsNs(player, follow, "1"),
           plainAfter = TwoOutputsNs(player, follow, nullptr);
    if (plainBefore < 0 || kept < 0 || plainAfter < 0) {
        fprintf(stderr, "bench: a session with two outputs did not start\n");
        return 1;
    }
    double plain = (plainBefore + plainAfter) / 2;
    double blockNs = 2048 * 1e9 / 44100;  // an 8192-byte block of 16-bit stereo at 44.1 kHz
    printf("Write with 2 outputs, output 1 kept in step: %.0f ns against %.0f ns as it is, ratio "
           "%.2f; keeping it in step runs %.0fx real time\n", kept, plain, kept / plain,
           blockNs / (kept - plain));
    // One output's channels: left only and mono against stereo (the player's block itself),
    // a session each, stereo before and after.
    const char *channels = "out_ring1.dll.channels";
    double stereoBefore = TwoOutputsNs(player, channels, "stereo"),
           left = TwoOutputsNs(player, channels, "left"), mono = TwoOutputsNs(player, channels, "mono"),
           stereoAfter = TwoOutputsNs(player, channels, "stereo");
    if (stereoBefore < 0 || left < 0 || mono < 0 || stereoAfter < 0) {
        fprintf(stderr, "bench: a session with two outputs did not start\n");
        return 1;
    }
    double stereo = (stereoBefore + stereoAfter) / 2;
    printf("Write with 2 outputs, output 1's channels: left %.0f ns (ratio %.2f), mono %.0f ns "
           "(ratio %.2f), against %.0f ns as stereo\n", left, left / stereo, mono, mono / stereo,
           stereo);
    CompareResamplers();
    return 0;
}
