// A recording output plug-in for the demo: it behaves like a sound card with a buffer that
// drains in real time, and writes everything it receives to a WAV file named after its own
// DLL ("out_rec_a.dll" writes "out_rec_a.wav" beside itself).
//
// It can also stand for a device heard late (a wireless speaker, a television): after
// RecorderListen it writes a second file, "out_rec_a.heard.wav", with what a listener hears
// and when. Each block plays once what the device held before it has played, continuously from
// the first Write, and is heard its latency later; samples sit at their heard time counted from
// an epoch the caller gives, so the heard files of several recorders share one time axis and
// can be compared sample by sample. Silence fills the time nothing is heard. RecorderDrift
// makes the device's clock run fast or slow by some ppm, as a real sound card's crystal does:
// it plays, and its clock counts, that much more or less per second of the listener's time.
#include <stdio.h>
#include <string.h>
#include "../host/host_api.h"
#include "wav.h"

namespace {

HINSTANCE self;
char description[MAX_PATH + 32];
HANDLE file = INVALID_HANDLE_VALUE;
int rate, channels, bits;
DWORD frameBytes;
DWORD bytesPerSecond;
DWORD written;        // bytes received since Open
DWORD bufferBytes;    // the simulated device's buffer
// The device's clock is the performance counter: the same one in every recorder of the
// process, and fine enough to place a sample.
LONGLONG frequency;
bool started;         // the device plays from its first Write on
LONGLONG startCount;
LONGLONG pausedAt;    // count when paused, 0 when running
LONGLONG pausedFor;   // counts spent paused
unsigned long long queuedEnd;  // where what the device holds ends, in bytes of its own timeline
int volume = 255;
int driftPpm;         // the device's clock against the listener's
int dryRuns;          // times it ran out of audio in mid-stream since Open,
LONGLONG dryCounts;   // how long it stood with nothing to play, in clock counts,
int dryHeardMs[16];   // and where the first gaps began in the heard file, -1 not heard

// What is heard, while a caller asked for it.
bool listening;
int latencyMs;
LONGLONG epoch;
HANDLE heardFile = INVALID_HANDLE_VALUE;
long long heardAt;    // where the device's timeline starts in the heard file, in bytes
DWORD heardBytes;     // the heard file's data so far

LONGLONG Count()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Whole frames in `counts` of the clock, never a partial one, so every block stays aligned.
long long FrameBytesIn(LONGLONG counts)
{
    return counts * rate / frequency * (long long)frameBytes;
}

// Where the device is playing, in bytes of its timeline since its first Write: its own clock
// runs driftPpm fast.
unsigned long long PlayHead()
{
    if (!started)
        return 0;
    LONGLONG ran = (pausedAt ? pausedAt : Count()) - startCount - pausedFor;
    if (ran <= 0)
        return 0;
    long long frames = (long long)((double)ran * rate * (1 + driftPpm * 1e-6) / frequency);
    return (unsigned long long)frames * frameBytes;
}

DWORD QueuedBytes()
{
    unsigned long long head = PlayHead();
    return queuedEnd > head ? DWORD(queuedEnd - head) : 0;
}

DWORD PlayedBytes() { return written - QueuedBytes(); }

bool PutBytes(HANDLE to, long long at, const char *data, DWORD length)
{
    LARGE_INTEGER offset;
    offset.QuadPart = 44 + at;
    DWORD done = 0;
    return SetFilePointerEx(to, offset, nullptr, FILE_BEGIN) &&
           WriteFile(to, data, length, &done, nullptr) && done == length;
}

// Where what the device plays at `played` (bytes of its timeline) is heard, in bytes of the heard
// file's data.
long long HeardPosition(unsigned long long played)
{
    // The device's timeline in the listener's time: a fast device gets there sooner.
    long long real = (long long)((double)(played / frameBytes) / (1 + driftPpm * 1e-6)) * frameBytes;
    return heardAt + real + (long long)latencyMs * rate / 1000 * (long long)frameBytes;
}

// Puts a block the device plays at `played` into the heard file.
void Hear(const char *data, DWORD length, unsigned long long played)
{
    if (heardFile == INVALID_HANDLE_VALUE)
        return;
    long long at = HeardPosition(played);
    if (at < 0) {  // heard before the epoch: outside the shared time axis
        if (-at >= (long long)length)
            return;
        data += -at;
        length -= DWORD(-at);
        at = 0;
    }
    static const char quiet[8192] = {};
    static char quiet8[8192];
    if (!quiet8[0])
        memset(quiet8, 0x80, sizeof quiet8);
    while ((long long)heardBytes < at) {
        long long gap = at - heardBytes;
        DWORD n = gap < (long long)sizeof quiet ? DWORD(gap) : DWORD(sizeof quiet);
        if (!PutBytes(heardFile, heardBytes, bits == 8 ? quiet8 : quiet, n))
            return;
        heardBytes += n;
    }
    if (PutBytes(heardFile, at, data, length) && (long long)heardBytes < at + length)
        heardBytes = DWORD(at + length);
}

void FinishWav(HANDLE &f, DWORD dataBytes)
{
    if (f == INVALID_HANDLE_VALUE)
        return;
    char header[44];
    MakeWavHeader(header, rate, channels, bits, dataBytes);
    DWORD done = 0;
    SetFilePointer(f, 0, nullptr, FILE_BEGIN);
    WriteFile(f, header, sizeof header, &done, nullptr);
    CloseHandle(f);
    f = INVALID_HANDLE_VALUE;
}

HANDLE CreateWav(const char *suffix)
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(self, path, sizeof path);
    if (n < 4 || n - 4 + strlen(suffix) >= sizeof path)
        return INVALID_HANDLE_VALUE;
    strcpy(path + n - 4, suffix);
    HANDLE f = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return f;
    char header[44];
    MakeWavHeader(header, rate, channels, bits, 0);
    DWORD done = 0;
    WriteFile(f, header, sizeof header, &done, nullptr);
    return f;
}

void Config(HWND parent)
{
    MessageBoxA(parent, "Writes what it plays to a WAV file beside itself.", description, MB_OK);
}
void About(HWND parent) { MessageBoxA(parent, description, "About", MB_OK); }
void Init() {}
void Quit() {}

void Close()
{
    if (file == INVALID_HANDLE_VALUE)
        return;
    FinishWav(file, written);
    FinishWav(heardFile, heardBytes);
    bytesPerSecond = 0;
}

int Open(int r, int ch, int b, int bufferMs, int)
{
    Close();
    rate = r;
    channels = ch;
    bits = b;
    file = CreateWav(".wav");
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    written = 0;
    frameBytes = DWORD(ch * (b / 8));
    bytesPerSecond = DWORD(r) * frameBytes;
    bufferBytes = DWORD((unsigned long long)bytesPerSecond * (bufferMs > 0 ? bufferMs : 500) / 1000);
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    frequency = f.QuadPart;
    started = false;
    pausedAt = pausedFor = 0;
    queuedEnd = 0;
    heardBytes = 0;
    dryRuns = 0;
    dryCounts = 0;
    // A format without whole frames cannot be placed in time: nothing is heard then.
    if (listening && bytesPerSecond)
        heardFile = CreateWav(".heard.wav");
    return 0;  // no added latency: a device heard late does not know it, the listener does
}

int Write(char *buffer, int length)
{
    if (file == INVALID_HANDLE_VALUE || length <= 0)
        return 1;
    DWORD done = 0;
    if (!WriteFile(file, buffer, DWORD(length), &done, nullptr))
        return 1;
    if (!started && bytesPerSecond) {
        started = true;
        startCount = Count();
        pausedFor = 0;  // a pause before the first block held up nothing
        if (pausedAt)
            pausedAt = startCount;
        heardAt = heardFile != INVALID_HANDLE_VALUE ? FrameBytesIn(startCount - epoch) : 0;
    }
    // A device that ran dry starts again where it is now; one that still plays, after what
    // it holds.
    unsigned long long head = PlayHead();
    if (written && head > queuedEnd) {
        if (dryRuns < int(sizeof dryHeardMs / sizeof dryHeardMs[0]))
            dryHeardMs[dryRuns] = heardFile == INVALID_HANDLE_VALUE
                                      ? -1 : int(HeardPosition(queuedEnd) * 1000 / bytesPerSecond);
        dryRuns++;
        dryCounts += LONGLONG((double)(head - queuedEnd) / frameBytes / rate * frequency);
    }
    unsigned long long at = queuedEnd > head ? queuedEnd : head;
    queuedEnd = at + done;
    written += done;
    Hear(buffer, done, at);
    return 0;
}

int CanWrite()
{
    if (file == INVALID_HANDLE_VALUE || pausedAt)
        return 0;
    DWORD queued = QueuedBytes();
    return queued < bufferBytes ? int(bufferBytes - queued) : 0;
}

int IsPlaying() { return file != INVALID_HANDLE_VALUE && QueuedBytes() > 0; }

// While paused the device's timeline stands still. The heard file places each block when it
// is written, so a pause shows there only for the blocks written after it.
int Pause(int pause)
{
    int was = pausedAt != 0;
    if (pause && !pausedAt) {
        pausedAt = Count();
    } else if (!pause && pausedAt) {
        LONGLONG stood = Count() - pausedAt;
        pausedFor += stood;
        heardAt += FrameBytesIn(stood);
        pausedAt = 0;
    }
    return was;
}

void SetVolume(int v) { if (v >= 0) volume = v; }
void SetPan(int) {}
void Flush(int) {}
int GetOutputTime() { return bytesPerSecond ? int(PlayedBytes() * 1000ull / bytesPerSecond) : 0; }
int GetWrittenTime() { return bytesPerSecond ? int(written * 1000ull / bytesPerSecond) : 0; }

Out_Module record = {0x10, description, 0x5245434F, nullptr, nullptr, Config, About, Init,
                     Quit, Open, Close, Write, CanWrite, IsPlaying, Pause, SetVolume, SetPan,
                     Flush, GetOutputTime, GetWrittenTime};

}  // namespace

extern "C" __declspec(dllexport) Out_Module *winampGetOutModule() { return &record; }

// From the next Open on, also writes what is heard: `latencyMs` after the device plays it,
// placed at its time since `epoch` (a performance-counter value). A negative latency stops it.
extern "C" __declspec(dllexport) void RecorderListen(int latency, LONGLONG from)
{
    listening = latency >= 0;
    latencyMs = latency;
    epoch = from;
}

// From now on the device's clock runs `ppm` fast (negative: slow) against the listener's.
extern "C" __declspec(dllexport) void RecorderDrift(int ppm)
{
    driftPpm = ppm;
}

// How often the device ran out of audio in mid-stream since the last Open (the player wrote too
// late), for how many ms in all, and where in the heard file the first `most` gaps began (ms,
// -1 when nothing was heard).
extern "C" __declspec(dllexport) int RecorderRanDry(int *ms, int *heardMs, int most)
{
    *ms = frequency ? int(dryCounts * 1000 / frequency) : 0;
    for (int i = 0; i < most && i < dryRuns && i < int(sizeof dryHeardMs / sizeof dryHeardMs[0]); ++i)
        heardMs[i] = dryHeardMs[i];
    return dryRuns;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        self = instance;
        char path[MAX_PATH] = "";
        GetModuleFileNameA(instance, path, sizeof path);
        const char *name = strrchr(path, '\\');
        sprintf(description, "WAV recorder (%s)", name ? name + 1 : path);
    }
    return TRUE;
}
