// The demo: a console player that plays a sound through out_orvelle.dll into three recording
// outputs, two of them enabled (one from the INI file, one from its menu item, as a user
// would), and checks that each enabled output recorded exactly what was played. Then one
// recorder stands for a device heard 200 ms late; the demo measures how far apart the two
// outputs are heard, delays the early one through the delay dialog as a user would, and
// measures again. Last, that recorder's device runs 1000 ppm fast: the demo shows B drifting
// ahead of A, switches keeping in step on for B in the same dialog, and shows it held.
// Where the output plug-ins written by others were built beside it and a sound device answers,
// their waveOut output plays the first part too, as a fourth output: its ring holds 0.7 s and it
// refuses a block it has no room for, and it gets every byte all the same.
//
//   orvelle_demo [file.wav]     plays a 16-bit PCM WAV file, or 3 s of a generated tone
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include "clicks.h"
#include "dialog_keys.h"
#include "player_window.h"
#include "wav.h"

namespace {

const char *const RECORDERS[] = {"out_rec_a.dll", "out_rec_b.dll", "out_rec_c.dll"};
const int REC_A = 0, REC_B = 1;

// The delay dialog, as the user finds it under Output, Preferences.
const WPARAM ID_DELAYS = 1743;
const char DELAYS_CAPTION[] = "Orvelle: Output Timing";

const int DELAY_LIST = 1001, DELAY_EDIT = 1002, LATE_EDIT = 1009, LEVEL_EDIT = 1014,
          CHANNELS_BOX = 1017;

const int LATE_MS = 200;          // how late recorder B's device is heard
const int SEARCH_MS = 400;        // the widest offset the comparison looks for
const double BEFORE_AT_LEAST = 190, AFTER_UNDER = 1, MATCH_AT_LEAST = 0.99;

// How many times looser the bars on how close the outputs are heard: 1 unless
// ORVELLE_DEMO_TIMING says more, for a machine that runs programs far slower (an emulated one),
// where the playback thread may be held up between its calls to the two outputs.
double TimingScale()
{
    char text[32];
    DWORD n = GetEnvironmentVariableA("ORVELLE_DEMO_TIMING", text, sizeof text);
    double scale = n > 0 && n < sizeof text ? atof(text) : 1;
    return scale > 1 ? scale : 1;
}

WavSound Tone()
{
    WavSound s;
    s.rate = 44100;
    s.channels = 2;
    s.bits = 16;
    const int frames = s.rate * 3;
    s.pcm.resize(size_t(frames) * 4);
    short *out = reinterpret_cast<short *>(s.pcm.data());
    for (int i = 0; i < frames; ++i) {
        double t = double(i) / s.rate;
        double fade = i < 2000 ? i / 2000.0 : (frames - i < 2000 ? (frames - i) / 2000.0 : 1.0);
        out[2 * i] = short(12000 * fade * sin(2 * M_PI * 440 * t));
        out[2 * i + 1] = short(12000 * fade * sin(2 * M_PI * 660 * t));
    }
    return s;
}

// Noise in bursts of uneven length and loudness with gaps between them, different on each
// channel. Unlike a tone it matches a shifted copy of itself at one shift only, so comparing
// two recordings of it finds the time between them without doubt.
WavSound Bursts(int seconds)
{
    WavSound s;
    s.rate = 44100;
    s.channels = 2;
    s.bits = 16;
    const int frames = s.rate * seconds;
    s.pcm.assign(size_t(frames) * 4, 0);
    short *out = reinterpret_cast<short *>(s.pcm.data());
    unsigned seed = 20240601u;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return int(seed >> 9);  // the low bits of this generator repeat too soon
    };
    bool on = true;
    for (int i = 0; i < frames; on = !on) {
        int length = s.rate * (15 + next() % 106) / 1000;  // 15 to 120 ms
        int level = 3000 + next() % 9000;
        for (int k = 0; k < length && i < frames; ++k, ++i)
            for (int c = 0; on && c < 2; ++c)
                out[2 * i + c] = short(next() % (2 * level + 1) - level);
    }
    return s;
}

void PrintOutputSubmenu(const StandinPlayer &player)
{
    HMENU menu = OutputSubmenu(player);
    printf("  Output\n");
    int n = GetMenuItemCount(menu);
    for (int i = 0; i < n; ++i) {
        char text[512] = "";
        GetMenuStringA(menu, UINT(i), text, sizeof text, MF_BYPOSITION);
        MENUITEMINFOA mii = {};
        mii.cbSize = sizeof mii;
        mii.fMask = MIIM_STATE | MIIM_FTYPE | MIIM_SUBMENU;
        GetMenuItemInfoA(menu, UINT(i), TRUE, &mii);
        if (mii.fType & MFT_SEPARATOR) {
            printf("    -------------------------------\n");
            continue;
        }
        bool entry = i + 3 < n;
        const char *mark = !entry ? "   " : (mii.fState & MFS_CHECKED) ? " * " : "   ";
        bool bold = (mii.fState & MFS_DEFAULT) != 0;
        printf("   %s%s%s%s%s\n", mark, bold ? "**" : "", text, bold ? "**" : "",
               mii.hSubMenu ? "  >" : "");
    }
    printf("  (* bullet: enabled, receives the audio; **bold**: primary, steers the timing)\n");
}

// Plays the sound through the record from a playback thread, paced by CanWrite.
int Play(StandinPlayer &player, const WavSound &sound)
{
    Out_Module *out = player.record;
    int latency = out->Open(sound.rate, sound.channels, sound.bits, 500, 100);
    if (latency < 0)
        return -1;
    out->SetVolume(255);
    out->SetPan(0);
    player.playState = 1;
    const size_t frame = size_t(sound.channels) * 2;
    const size_t block = 8192 - 8192 % frame;
    size_t at = 0;
    int blocks = 0;
    DWORD lastReport = GetTickCount();
    const DWORD reportEvery = sound.pcm.size() > size_t(sound.rate) * frame * 10 ? 5000 : 1000;
    while (at < sound.pcm.size()) {
        size_t n = sound.pcm.size() - at < block ? sound.pcm.size() - at : block;
        if (out->CanWrite() < int(n)) {
            Sleep(5);
            if (GetTickCount() - lastReport >= reportEvery) {
                printf("    %5.1f s played\n", out->GetOutputTime() / 1000.0);
                fflush(stdout);
                lastReport = GetTickCount();
            }
            continue;
        }
        out->Write(const_cast<char *>(sound.pcm.data() + at), int(n));
        at += n;
        blocks++;
    }
    while (out->IsPlaying())
        Sleep(10);
    out->Close();
    player.playState = 0;
    return blocks;
}

// Plays from a playback thread, as the player does, while this thread keeps the player's
// window alive. The number of blocks written, or -1 when Open was refused.
int PlayOnThread(StandinPlayer &player, const WavSound &sound)
{
    int blocks = -1;
    volatile LONG finished = 0;
    std::thread playback([&] {
        blocks = Play(player, sound);
        InterlockedExchange(&finished, 1);
    });
    while (!finished)
        PumpMessages(10);
    playback.join();
    return blocks;
}

// The fourth output: the waveOut output written by others, its record's Write tapped to count
// what it took.
struct WaveOutput {
    HMODULE module = nullptr;
    Out_Module *record = nullptr;
    static std::string taken;
    static int (*realWrite)(char *, int);
    static int Tap(char *buffer, int length)
    {
        int answer = realWrite(buffer, length);
        if (!answer && length > 0)
            taken.append(buffer, size_t(length));
        return answer;
    }
};
std::string WaveOutput::taken;
int (*WaveOutput::realWrite)(char *, int);

// Loaded as the player loads an output, and enabled in the INI file, when it was built beside the
// demo and waveOut has a device: a sound server's sink will do.
bool LoadWaveOutput(StandinPlayer &player, const std::string &here, WaveOutput &w)
{
    const std::string from = here + "real-plugins\\out_emuwave.dll";
    if (GetFileAttributesA(from.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    if (!waveOutGetNumDevs()) {
        printf("  (the waveOut output written by others is left out: waveOut has no sound device "
               "here; a sound server gives it one)\n");
        return false;
    }
    w.module = LoadPlugin(player, from, "out_emuwave.dll");
    w.record = InitOutput(player, w.module);
    if (!w.record)
        return false;
    WritePrivateProfileStringA("Orvelle", "out_emuwave.dll", "1", player.ini.c_str());
    return true;
}

// Once our plug-in has found it: its record is filled in afresh each time it is asked for.
void TapWaveOutput(WaveOutput &w)
{
    WaveOutput::realWrite = w.record->Write;
    w.record->Write = WaveOutput::Tap;
}

bool SameSound(const WavSound &a, const WavSound &b)
{
    return a.rate == b.rate && a.channels == b.channels && a.bits == b.bits && a.pcm == b.pcm;
}

// ---- lining the outputs up ------------------------------------------------------------------

typedef void (*RecorderListenFn)(int latencyMs, LONGLONG epoch);

LONGLONG Count()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

std::string HeardFile(const std::string &folder, const char *recorder)
{
    return folder + std::string(recorder, strlen(recorder) - 4) + ".heard.wav";
}

// Each frame's channels added up: enough to compare two recordings of the same sound.
std::vector<int> Mono(const WavSound &s)
{
    const short *in = reinterpret_cast<const short *>(s.pcm.data());
    size_t frames = s.pcm.size() / (size_t(s.channels) * 2);
    std::vector<int> mono(frames);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < s.channels; ++c)
            mono[i] += in[i * size_t(s.channels) + size_t(c)];
    return mono;
}

// The sum of a[i] * b[i + lag] over every i where both exist.
template <typename T, typename Sum> Sum Correlation(const std::vector<T> &a,
                                                    const std::vector<T> &b, long lag)
{
    long from = lag < 0 ? -lag : 0;
    long to = long(a.size()) < long(b.size()) - lag ? long(a.size()) : long(b.size()) - lag;
    Sum sum = 0;
    for (long i = from; i < to; ++i)
        sum += Sum(a[size_t(i)]) * Sum(b[size_t(i + lag)]);
    return sum;
}

struct Offset {
    bool measured = false;
    double ms = 0;     // how much later B hears the sound than A
    double match = 0;  // 1 when the two heard streams are the same sound throughout
};

// Compares two heard files by cross-correlation, first on loudness in steps of STEP frames,
// which finds the bursts, then sample by sample near the shift found: the whole search at
// full rate would take far longer than playing the sound.
Offset Measure(const WavSound &a, const WavSound &b)
{
    const long STEP = 32;
    Offset o;
    if (a.rate != b.rate || a.channels != b.channels || a.bits != 16 || b.bits != 16)
        return o;
    std::vector<int> ma = Mono(a), mb = Mono(b);
    auto loudness = [STEP](const std::vector<int> &m) {
        std::vector<long long> e(m.size() / size_t(STEP));
        for (size_t i = 0; i < e.size() * size_t(STEP); ++i)
            e[i / size_t(STEP)] += abs(m[i]);
        return e;
    };
    std::vector<long long> ea = loudness(ma), eb = loudness(mb);
    const long widest = long((long long)SEARCH_MS * a.rate / 1000);
    long coarse = 0;
    double best = -1;
    for (long lag = -widest / STEP; lag <= widest / STEP; ++lag) {
        double c = Correlation<long long, double>(ea, eb, lag);
        if (c > best)
            best = c, coarse = lag;
    }
    long fine = 0;
    long long top = 0;
    bool any = false;
    for (long lag = coarse * STEP - 2 * STEP; lag <= coarse * STEP + 2 * STEP; ++lag) {
        long long c = Correlation<int, long long>(ma, mb, lag);
        if (!any || c > top)
            top = c, fine = lag, any = true;
    }
    // How alike the two are where they overlap at that shift.
    double energyA = 0, energyB = 0;
    for (long i = 0; i < long(ma.size()); ++i) {
        if (i + fine < 0 || i + fine >= long(mb.size()))
            continue;
        energyA += double(ma[size_t(i)]) * ma[size_t(i)];
        energyB += double(mb[size_t(i + fine)]) * mb[size_t(i + fine)];
    }
    if (energyA <= 0 || energyB <= 0)
        return o;
    o.measured = true;
    o.ms = fine * 1000.0 / a.rate;
    o.match = double(top) / sqrt(energyA * energyB);
    return o;
}

typedef int (*RecorderRanDryFn)(int *ms, int *heardMs, int most);

// A device that ran out of audio is heard with a gap, and its delay against the others is
// gone with what it held: the player's thread wrote too late (a slow or busy machine). Says so,
// and gives where in the heard files each gap began (s).
std::vector<double> SayWhereItRanDry(HMODULE recorders[3])
{
    std::vector<double> gaps;
    for (int i : {REC_A, REC_B}) {
        auto ranDry = reinterpret_cast<RecorderRanDryFn>(
            reinterpret_cast<void *>(GetProcAddress(recorders[i], "RecorderRanDry")));
        int ms = 0, at[16];
        int times = ranDry ? ranDry(&ms, at, 16) : 0;
        if (times)
            printf("  Recorder %c's device ran out of audio %d time%s, %d ms in all: the playback "
                   "thread wrote too late\n", "AB"[i], times, times == 1 ? "" : "s", ms);
        for (int k = 0; k < times && k < 16; ++k)
            if (at[k] >= 0)
                gaps.push_back(at[k] / 1000.0);
    }
    return gaps;
}

// Plays the sound with recorder B heard LATE_MS late and A at once, and reads what A and B
// heard. False, having said why, when that could not be done.
bool PlayAndHear(StandinPlayer &player, const WavSound &sound, HMODULE recorders[3],
                 WavSound heard[2], std::vector<double> *gaps = nullptr)
{
    LONGLONG epoch = Count();
    for (int i = 0; i < 3; ++i) {
        auto listen = reinterpret_cast<RecorderListenFn>(
            reinterpret_cast<void *>(GetProcAddress(recorders[i], "RecorderListen")));
        if (listen)
            listen(i == REC_B ? LATE_MS : 0, epoch);
    }
    if (PlayOnThread(player, sound) < 0) {
        printf("  Open was refused\n");
        return false;
    }
    std::vector<double> ranDry = SayWhereItRanDry(recorders);
    if (gaps)
        *gaps = ranDry;
    for (int i : {REC_A, REC_B}) {
        std::string path = HeardFile(player.folder, RECORDERS[i]), error;
        if (!ReadWav(path.c_str(), heard[i], error)) {
            printf("  %s: %s\n", path.c_str(), error.c_str());
            return false;
        }
    }
    return true;
}

// Plays and measures how much later B is heard than A.
Offset PlayAndMeasure(StandinPlayer &player, const WavSound &sound, HMODULE recorders[3])
{
    WavSound heard[2];
    Offset o;
    if (!PlayAndHear(player, sound, recorders, heard))
        return o;
    o = Measure(heard[REC_A], heard[REC_B]);
    if (o.measured)
        printf("  B is heard %.2f ms after A (their heard files compared: alike at %.3f)\n", o.ms,
               o.match);
    else
        printf("  nothing was heard\n");
    return o;
}

// The user at the keyboard of the delay dialog.
struct Keyboard : DialogKeys {
    LRESULT Selected() const { return ListSelected(GetDlgItem(dialog, DELAY_LIST)); }
    std::vector<std::string> Rows() const { return ListRows(DELAY_LIST); }
};

// Waits for the dialog and picks the row that starts with `output`: an empty text when it went
// so; else what failed.
std::string PickRow(Keyboard &k, const std::string &output, LRESULT &row,
                    std::vector<std::string> &rows)
{
    if (!Until([&] {
            k.dialog = OwnDialog(DELAYS_CAPTION);
            return k.dialog && IsWindowVisible(k.dialog);
        }))
        return "the dialog did not open";
    if (!k.FocusOn(DELAY_LIST))
        return "the list of outputs did not get the focus" + k.Where();
    row = -1;
    rows = k.Rows();
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].compare(0, output.size() + 1, output + "\t") == 0)
            row = LRESULT(i);
    if (row < 0)
        return "the dialog does not list " + output;
    while (k.Selected() != row) {
        LRESULT was = k.Selected();
        k.Key(was < row ? VK_DOWN : VK_UP);
        if (!Until([&] { return k.Selected() != was; }, 2000))
            return "the arrow keys do not move through the list";
    }
    return "";
}

// Waits until the row reads `shown` (at its start), then presses Enter.
std::string Confirm(Keyboard &k, LRESULT row, const std::string &shown,
                    std::vector<std::string> &rows, const char *what)
{
    if (!Until([&] {
            rows = k.Rows();
            return size_t(row) < rows.size() && rows[size_t(row)].compare(0, shown.size(), shown) == 0;
        }))
        return std::string("the ") + what + " was not applied";
    k.Key(VK_RETURN);
    if (!Until([&] { return !IsWindow(k.dialog); }))
        return "Enter did not close the dialog";
    return "";
}

// Picks the output's row and tabs to its delay box.
std::string ToDelayBox(Keyboard &k, const std::string &output, LRESULT &row,
                       std::vector<std::string> &rows)
{
    std::string failure = PickRow(k, output, row, rows);
    if (!failure.empty())
        return failure;
    k.Key(VK_TAB);
    if (!k.FocusOn(DELAY_EDIT))
        return "Tab did not reach the delay box" + k.Where();
    return "";
}

// How the dialog names a recorder: both have one description, so each is told by its file.
std::string Shown(const char *file)
{
    return std::string("WAV recorder (") + file + ")";
}

// Picks the output heard late, tabs to "heard late by", types `ms`, waits until the other
// output's row shows that delay, and presses Enter: the dialog sets the delays itself.
std::string TypeLateness(Keyboard &k, const std::string &late, const std::string &other,
                         const char *ms, std::vector<std::string> &rows)
{
    LRESULT row;
    std::string failure = ToDelayBox(k, late, row, rows);
    if (!failure.empty())
        return failure;
    k.Key(VK_TAB);
    if (!k.FocusOn(LATE_EDIT))
        return "Tab did not reach the lateness box" + k.Where();
    k.Type(ms);
    LRESULT otherRow = -1;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].compare(0, other.size() + 1, other + "\t") == 0)
            otherRow = LRESULT(i);
    if (otherRow < 0)
        return "the dialog does not list " + other;
    return Confirm(k, otherRow, other + "\t" + ms + " ms", rows, "lateness");
}

// Picks the output's row, checks its keep-in-step box in the list with the space bar, and
// presses Enter.
std::string SwitchFollowOn(Keyboard &k, const std::string &output, std::vector<std::string> &rows)
{
    LRESULT row;
    std::string failure = PickRow(k, output, row, rows);
    if (!failure.empty())
        return failure;
    k.Key(VK_SPACE);
    size_t tab = rows[size_t(row)].find('\t');
    std::string value = rows[size_t(row)].substr(0, rows[size_t(row)].find(" ms", tab) + 3);
    return Confirm(k, row, value + ", in step", rows, "switch");
}

// Opens the delay dialog from the player's window, as its menu item does, and lets a second
// thread use it, as `user` says, while this thread runs it.
std::string UseDelayDialog(StandinPlayer &player, const std::function<std::string(Keyboard &)> &user)
{
    Keyboard k;
    std::string failure;
    std::atomic<bool> done{false};
    std::thread thread([&] {
        failure = user(k);
        // The main thread is inside the dialog's loop until it ends.
        if (!failure.empty() && k.dialog && IsWindow(k.dialog))
            PostMessageA(k.dialog, WM_COMMAND, IDCANCEL, 0);
        done = true;
    });
    PostMessageA(player.window, WM_COMMAND, ID_DELAYS, 0);
    while (!done)
        PumpMessages(10);
    thread.join();
    return failure;
}

// Uses the dialog as `user` says, then shows its rows as they were left and what the INI file
// holds under `key`. False, with what failed, when the user could not do it.
bool UseAndShow(StandinPlayer &player, const std::string &key,
                const std::function<std::string(Keyboard &, std::vector<std::string> &)> &user)
{
    std::vector<std::string> rows;
    std::string failure = UseDelayDialog(player, [&](Keyboard &k) { return user(k, rows); });
    if (!failure.empty()) {
        printf("  FAILED: %s\n", failure.c_str());
        return false;
    }
    for (std::string row : rows) {
        size_t tab = row.find('\t');
        if (tab != std::string::npos)
            row.replace(tab, 1, std::string(tab < 32 ? 32 - tab : 1, ' '));
        printf("    %s\n", row.c_str());
    }
    char stored[64] = "";
    GetPrivateProfileStringA("Orvelle", key.c_str(), "", stored, sizeof stored, player.ini.c_str());
    printf("  stored in the player's INI file: %s=%s\n", key.c_str(), stored);
    return true;
}

// Recorder B stands for a device heard late. The one heard early, A, takes the delay, and A
// stays the primary: its silence goes in as fast as its buffer drains, and the player keeps
// that much less audio in it, so A holds the 500 ms the player asks for, silence included, and
// B holds the 300 ms of audio the player keeps ahead. Were B the primary, A would hold its
// 200 ms of silence on top of the 500 ms the player keeps in B: more than its buffer.
bool LineUp(StandinPlayer &player, HMODULE recorders[3])
{
    WavSound bursts = Bursts(2);
    printf("\nLining the outputs up\n");
    printf("  Recorder B now stands for a device heard %d ms late, as a wireless speaker may be;\n"
           "  each recorder also writes what is heard, and when, to <name>.heard.wav, all on one\n"
           "  time axis.\n",
           LATE_MS);
    printf("  Playing 2 s of noise bursts with no delay set:\n");
    Offset before = PlayAndMeasure(player, bursts, recorders);

    char typed[16];
    sprintf(typed, "%d", LATE_MS);
    printf("\nThe user chooses \"Output Timing...\" under Output, Preferences (command %u), picks\n"
           "recorder B, tabs to \"this output is heard late by\", types %s and presses Enter;\n"
           "the dialog delays recorder A by as much:\n",
           unsigned(ID_DELAYS), typed);
    if (!UseAndShow(player, std::string(RECORDERS[REC_A]) + ".delay",
                    [&](Keyboard &k, std::vector<std::string> &rows) {
                        return TypeLateness(k, Shown(RECORDERS[REC_B]), Shown(RECORDERS[REC_A]), typed,
                                            rows);
                    }))
        return false;

    printf("  Playing the same 2 s again:\n");
    Offset after = PlayAndMeasure(player, bursts, recorders);

    bool alike = before.match >= MATCH_AT_LEAST && after.match >= MATCH_AT_LEAST;
    const double afterUnder = AFTER_UNDER * TimingScale();
    bool lined = before.measured && after.measured && alike && before.ms > BEFORE_AT_LEAST &&
                 fabs(after.ms) < afterUnder;
    printf("\n");
    if (lined)
        printf("Delaying recorder A by %d ms lined the outputs up: %.2f ms apart before, %.2f ms "
               "after.\n", LATE_MS, before.ms, after.ms);
    else
        printf("FAILED: the outputs were not lined up (more than %.0f ms apart before and under "
               "%.0f ms after were expected, each heard stream alike at %.2f or more).\n",
               BEFORE_AT_LEAST, afterUnder, MATCH_AT_LEAST);
    return lined;
}

// ---- keeping them in step --------------------------------------------------------------------

typedef void (*RecorderDriftFn)(int ppm);

const int DRIFT_PPM = 1000;       // recorder B's device runs this much fast
const int DRIFT_SECONDS = 30;
const double LOCKED_AFTER = 5;   // s: keeping in step has locked by then
const double GROWN_AT_LEAST = 20, GROWN_AT_MOST = 40, IN_STEP_UNDER = 1;

// A click a second, in both channels: each one's heard time can be placed to a fraction of a
// sample, however the output's stream was resampled.
WavSound Clicks(int seconds)
{
    WavSound s;
    s.rate = 44100;
    s.channels = 2;
    s.bits = 16;
    s.pcm.assign(size_t(s.rate) * size_t(seconds) * 4, 0);
    short *out = reinterpret_cast<short *>(s.pcm.data());
    for (int second = 0; second < seconds; ++second)
        out[size_t(second) * s.rate * 2] = out[size_t(second) * s.rate * 2 + 1] = 30000;
    return s;
}

// Plays the sound with B heard LATE_MS late and gives, for each click both heard, when it was
// heard (s, on A's file) and how much later B heard it than A (ms).
bool PlayAndTimeClicks(StandinPlayer &player, const WavSound &sound, HMODULE recorders[3],
                       std::vector<std::pair<double, double>> &offsets,
                       std::vector<double> &gaps)
{
    offsets.clear();
    WavSound heard[2];
    if (!PlayAndHear(player, sound, recorders, heard, &gaps))
        return false;
    ClickFinder clicks[2];
    for (int i : {REC_A, REC_B}) {
        if (heard[i].channels != 2 || heard[i].bits != 16) {
            printf("  %s: not 16-bit stereo\n", RECORDERS[i]);
            return false;
        }
        clicks[i].Scan(reinterpret_cast<const short *>(heard[i].pcm.data()),
                       long(heard[i].pcm.size() / 4), 2, 0);
    }
    // Each click A heard, with the one B heard nearest it: after running out of audio, B may
    // have skipped one to catch up.
    const std::vector<double> &a = clicks[REC_A].at, &b = clicks[REC_B].at;
    if (a.size() < size_t(DRIFT_SECONDS) - 1 || b.empty()) {
        printf("  %zu clicks heard from A, %zu from B, of %d\n", a.size(), b.size(), DRIFT_SECONDS);
        return false;
    }
    for (double at : a) {
        double nearest = b.front();
        for (double bt : b)
            if (fabs(bt - at) < fabs(nearest - at))
                nearest = bt;
        offsets.push_back({at / 44100, (nearest - at) * 1000 / 44100});
    }
    printf("   ");
    for (size_t c = 0; c < offsets.size(); c += 8)
        printf(" at %2.0f s: %+6.2f ms%s", offsets[c].first, offsets[c].second,
               c + 8 < offsets.size() ? ";" : "\n");
    return true;
}

// Recorder B's device runs fast, as real sound cards' clocks do, against A's: played as it is,
// B is heard ever earlier. The user switches keeping in step on for B in the delay dialog, and
// plays again.
bool KeepInStep(StandinPlayer &player, HMODULE recorders[3])
{
    auto drift = reinterpret_cast<RecorderDriftFn>(
        reinterpret_cast<void *>(GetProcAddress(recorders[REC_B], "RecorderDrift")));
    if (!drift) {
        printf("FAILED: the recorder cannot drift\n");
        return false;
    }
    drift(DRIFT_PPM);
    WavSound clicks = Clicks(DRIFT_SECONDS);
    printf("\nKeeping them in step\n");
    printf("  Recorder B's device now runs %d ppm fast: for every second A plays, B plays %.3f s.\n",
           DRIFT_PPM, 1 + DRIFT_PPM * 1e-6);
    printf("  Playing %d s of clicks, one a second; how much later B hears them than A:\n",
           DRIFT_SECONDS);
    std::vector<std::pair<double, double>> before, after;
    std::vector<double> gapsBefore, gaps;
    if (!PlayAndTimeClicks(player, clicks, recorders, before, gapsBefore))
        return false;

    const std::string output = Shown(RECORDERS[REC_B]);
    printf("\nThe user opens \"Output Timing...\" again, picks recorder B, checks its \"In step\" box\n"
           "in the list with the space bar and presses Enter:\n");
    if (!UseAndShow(player, std::string(RECORDERS[REC_B]) + ".follow",
                    [&](Keyboard &k, std::vector<std::string> &rows) {
                        return SwitchFollowOn(k, output, rows);
                    }))
        return false;
    printf("  Playing the same %d s again:\n", DRIFT_SECONDS);
    if (!PlayAndTimeClicks(player, clicks, recorders, after, gaps))
        return false;
    drift(0);

    // A device that ran out of audio moved by as long as it stood longer than the other's: the
    // drift is read over the longest stretch of clicks with no such gap, and the clicks kept in
    // step are judged from LOCKED_AFTER s after the start and after each gap, as after a start.
    size_t from = 0, best = 0, bestTo = before.size() - 1;
    for (size_t c = 1; c <= before.size(); ++c) {
        bool cut = c == before.size();
        for (double g : gapsBefore)
            cut = cut || (g >= before[c - 1].first && g < before[c].first);
        if (!cut)
            continue;
        if (before[c - 1].first - before[from].first > before[bestTo].first - before[best].first)
            best = from, bestTo = c - 1;
        from = c;
    }
    const double span = before.back().first - before.front().first;
    const double grown = bestTo > best ? (before[bestTo].second - before[best].second) /
                                             (before[bestTo].first - before[best].first) * span
                                       : 0;
    double worst = 0;
    for (auto &o : after) {
        bool settled = o.first - after.front().first >= LOCKED_AFTER;
        for (double g : gaps)
            settled = settled && !(o.first >= g && o.first < g + LOCKED_AFTER);
        if (settled)
            worst = std::max(worst, fabs(o.second));
    }
    const double inStepUnder = IN_STEP_UNDER * TimingScale();
    bool grew = -grown >= GROWN_AT_LEAST && -grown <= GROWN_AT_MOST;
    bool held = worst < inStepUnder;
    printf("\n");
    if (grew && held)
        printf("Played as it is, B drifted %.1f ms ahead in %.0f s; kept in step, it stayed within "
               "%.2f ms of A from %.0f s on%s.\n", -grown, span, worst, LOCKED_AFTER,
               gaps.empty() ? "" : ", but for the 5 s after a device ran out of audio");
    else
        printf("FAILED: B should drift %.0f to %.0f ms ahead as it is (it drifted %.1f) and stay "
               "within %.2g ms kept in step (it was %.2f ms off).\n", GROWN_AT_LEAST,
               GROWN_AT_MOST, -grown, inStepUnder, worst);
    return grew && held;
}

// ---- one output's channels ----------------------------------------------------------------------

// Picks the output's row, unchecks its "In step" box (a resampled file would not be the left
// channel byte for byte), tabs to its channel choice, picks "left only" with Down, and presses
// Enter.
std::string ChooseLeftOnly(Keyboard &k, const std::string &output, std::vector<std::string> &rows)
{
    LRESULT row;
    std::string failure = PickRow(k, output, row, rows);
    if (!failure.empty())
        return failure;
    k.Key(VK_SPACE);
    if (!Until([&] { return !k.Checked(int(row)); }))
        return "the space bar did not uncheck \"In step\"";
    for (int to : {DELAY_EDIT, LATE_EDIT, LEVEL_EDIT, CHANNELS_BOX}) {
        k.Key(VK_TAB);
        if (!k.FocusOn(to))
            return "Tab did not reach the channel choice" + k.Where();
    }
    k.Key(VK_DOWN);
    if (!Until([&] { return k.Cell(int(row), COL_CHANNELS) == "left only"; }))
        return "Down did not pick \"left only\"";
    rows = k.Rows();
    k.Key(VK_RETURN);
    if (!Until([&] { return !IsWindow(k.dialog); }))
        return "Enter did not close the dialog";
    return "";
}

// Recorder B set to "left only" in the dialog: the input played again, B's file must hold the
// input's left channel in both of its channels, frame for frame (a file of another channel
// count, exactly the input). Recorder A, beside it, gets the input as it is.
bool LeftOnly(StandinPlayer &player, const WavSound &sound, const std::string &folder,
              HMODULE recorders[3])
{
    printf("\nOne output's channels\n");
    printf("The user opens \"Output Timing...\" again, picks recorder B, unchecks its \"In step\"\n"
           "box, tabs to \"Channels\", picks \"left only\" with the Down key and presses Enter:\n");
    if (!UseAndShow(player, std::string(RECORDERS[REC_B]) + ".channels",
                    [&](Keyboard &k, std::vector<std::string> &rows) {
                        return ChooseLeftOnly(k, Shown(RECORDERS[REC_B]), rows);
                    }))
        return false;
    printf("  Playing the input again:\n");
    // Nothing to hear this time: the heard files keep the last part's play.
    for (int i : {REC_A, REC_B}) {
        auto listen = reinterpret_cast<RecorderListenFn>(
            reinterpret_cast<void *>(GetProcAddress(recorders[i], "RecorderListen")));
        if (listen)
            listen(-1, 0);
    }
    if (PlayOnThread(player, sound) < 0) {
        printf("  FAILED: Open was refused\n");
        return false;
    }
    std::string wav = folder + "out_rec_b.wav", error;
    WavSound got;
    if (!ReadWav(wav.c_str(), got, error)) {
        printf("  FAILED: %s: %s\n", wav.c_str(), error.c_str());
        return false;
    }
    bool left = got.rate == sound.rate && got.channels == sound.channels &&
                got.bits == sound.bits && got.pcm.size() == sound.pcm.size();
    if (left && sound.channels == 2) {
        for (size_t i = 0; i + 4 <= sound.pcm.size() && left; i += 4)
            left = memcmp(&got.pcm[i], &sound.pcm[i], 2) == 0 &&
                   memcmp(&got.pcm[i + 2], &sound.pcm[i], 2) == 0;
    } else if (left) {
        left = got.pcm == sound.pcm;  // one channel: nothing to choose, played as it is
    }
    if (sound.channels == 2)
        printf("  %s: %u bytes, %s\n", wav.c_str(), unsigned(got.pcm.size()),
               left ? "the input's left channel in both channels, every frame"
                    : "FAILED: not the input's left channel twice");
    else
        printf("  %s: %u bytes, %s\n", wav.c_str(), unsigned(got.pcm.size()),
               left ? "exactly the input (it has one channel: a choice of channels leaves it as it is)"
                    : "FAILED: not exactly the input");
    return left;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc > 2) {
        fprintf(stderr, "usage: orvelle_demo [file.wav]\n");
        return 2;
    }
    WavSound sound;
    std::string source = "a generated 3 s tone (440 Hz left, 660 Hz right)";
    if (argc == 2) {
        std::string error;
        if (!ReadWav(argv[1], sound, error)) {
            fprintf(stderr, "orvelle_demo: %s: %s\n", argv[1], error.c_str());
            return 1;
        }
        source = argv[1];
    } else {
        sound = Tone();
    }

    std::string here = ProgramFolder();
    std::string folder = here + "demo-plugins\\";
    StandinPlayer player;
    if (!OpenPlayer(player, folder)) {
        fprintf(stderr, "orvelle_demo: cannot create the player window\n");
        return 1;
    }
    printf("Orvelle demo\n");
    printf("  plays:          %s\n", source.c_str());
    printf("  plug-in folder: %s\n", folder.c_str());
    if (TimingScale() > 1)
        printf("  timing:         the bars on how close the outputs are heard are %g times looser "
               "(ORVELLE_DEMO_TIMING)\n", TimingScale());
    printf("\n");

    // The user's stored choice: recorder A enabled and primary; B and C disabled.
    DeleteFileA(player.ini.c_str());
    WritePrivateProfileStringA("Orvelle", "messages", "0", player.ini.c_str());
    WritePrivateProfileStringA("Orvelle", "out_rec_a.dll", "2", player.ini.c_str());
    HMODULE recorders[3] = {};
    for (int i = 0; i < 3; ++i) {
        const char *name = RECORDERS[i];
        DeleteFileA((folder + std::string(name, strlen(name) - 4) + ".wav").c_str());
        DeleteFileA(HeardFile(folder, name).c_str());
        recorders[i] = LoadPlugin(player, here + "out_wavrec.dll", name);
        if (!recorders[i]) {
            fprintf(stderr, "orvelle_demo: cannot load %s from %s\n", name, here.c_str());
            return 1;
        }
    }
    WaveOutput wave;
    const bool fourth = LoadWaveOutput(player, here, wave);
    if (!CopyFileA((here + "out_orvelle.dll").c_str(), (folder + "out_orvelle.dll").c_str(),
                   FALSE) ||
        !StartOrvelle(player)) {
        fprintf(stderr, "orvelle_demo: out_orvelle.dll did not load or start in %s\n",
                here.c_str());
        return 1;
    }
    if (fourth)
        TapWaveOutput(wave);
    printf("After start-up the player's Output submenu reads:\n");
    PrintOutputSubmenu(player);

    WPARAM enableB = EntryCommand(player, "WAV recorder (out_rec_b.dll)", 203);
    printf("\nThe user chooses \"Enable\" for recorder B (command %u):\n", unsigned(enableB));
    PostMessageA(player.window, WM_COMMAND, enableB, 0);
    PumpMessages(20);
    PrintOutputSubmenu(player);

    size_t bytes = sound.pcm.size();
    printf("\nPlaying %u bytes: %d Hz, %d channels, %d bits, in blocks of at most 8192 bytes\n",
           unsigned(bytes), sound.rate, sound.channels, sound.bits);
    int blocks = PlayOnThread(player, sound);
    if (blocks < 0) {
        fprintf(stderr, "orvelle_demo: Open was refused\n");
        ClosePlayer(player);
        return 1;
    }
    printf("  done: %d blocks written, each one relayed to every enabled output\n\n", blocks);

    printf("Input:  %u bytes, CRC-32 %08lx\n", unsigned(bytes),
           static_cast<unsigned long>(Crc32(sound.pcm.data(), bytes)));
    bool allExact = true;
    for (const char *name : RECORDERS) {
        std::string wav = folder + std::string(name, strlen(name) - 4) + ".wav";
        bool enabled = strcmp(name, "out_rec_c.dll") != 0;
        WavSound got;
        std::string error;
        if (GetFileAttributesA(wav.c_str()) == INVALID_FILE_ATTRIBUTES) {
            printf("%s: no file written (%s)\n", name, enabled ? "MISSING" : "disabled, as expected");
            allExact = allExact && !enabled;
            continue;
        }
        if (!ReadWav(wav.c_str(), got, error)) {
            printf("%s: %s: %s\n", name, wav.c_str(), error.c_str());
            allExact = false;
            continue;
        }
        bool exact = SameSound(got, sound);
        printf("%s: %s, %u bytes, CRC-32 %08lx, %s\n", name, wav.c_str(),
               unsigned(got.pcm.size()),
               static_cast<unsigned long>(Crc32(got.pcm.data(), got.pcm.size())),
               exact ? "exactly the input" : "DIFFERS from the input");
        allExact = allExact && exact && enabled;
    }
    if (fourth) {
        const std::string &w = WaveOutput::taken;
        const bool exact = w.size() == sound.pcm.size() &&
                           memcmp(w.data(), sound.pcm.data(), w.size()) == 0;
        printf("out_emuwave.dll (waveOut, written by others; its ring holds 0.7 s): took %u bytes, "
               "CRC-32 %08lx, %s\n",
               unsigned(w.size()), static_cast<unsigned long>(Crc32(w.data(), w.size())),
               exact ? "exactly the input" : "DIFFERS from the input");
        allExact = allExact && exact;
        // The rest of the demo is about the recorders: the user disables it from its menu item.
        PostMessageA(player.window, WM_COMMAND, EntryCommand(player, wave.record->description, 203), 0);
        PumpMessages(20);
    }
    printf("%s\n", allExact ? "Every enabled output received exactly the input."
                            : "FAILED: an output did not receive exactly the input.");

    bool lined = LineUp(player, recorders);
    bool inStep = lined && KeepInStep(player, recorders);
    bool leftOnly = inStep && LeftOnly(player, sound, folder, recorders);
    ClosePlayer(player);
    if (wave.record) {
        wave.record->Write = WaveOutput::realWrite;
        wave.record->Quit();
    }
    return !allExact ? 3 : !lined ? 4 : !inStep ? 5 : !leftOnly ? 6 : 0;
}
