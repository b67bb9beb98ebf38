// The cost of the audio path. One Write of an 8192-byte block through out_orvelle.dll with N
// enabled outputs, against the floor: the same N outputs called directly plus one uncontended
// critical-section enter and leave. Then the latency of Write while the main thread toggles a
// non-primary output every millisecond, and the main thread's GetOutputTime while a secondary's
// Write blocks for 100 ms at a time.
#include <algorithm>
#include <stdio.h>
#include <thread>
#include <vector>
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
    return 0;
}
