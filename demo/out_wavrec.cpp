// A recording output plug-in for the demo: it behaves like a sound card with a buffer that
// drains in real time, and writes everything it receives to a WAV file named after its own
// DLL ("out_rec_a.dll" writes "out_rec_a.wav" beside itself).
#include <stdio.h>
#include <string.h>
#include "../host/host_api.h"
#include "wav.h"

namespace {

HINSTANCE self;
char description[MAX_PATH + 32];
HANDLE file = INVALID_HANDLE_VALUE;
int rate, channels, bits;
DWORD bytesPerSecond;
DWORD written;        // bytes received since Open
DWORD bufferBytes;    // the simulated device's buffer
DWORD startTick;
DWORD pausedAt;       // tick when paused, 0 when running
DWORD pausedFor;      // ms spent paused
int volume = 255;

DWORD PlayedBytes()
{
    if (!bytesPerSecond)
        return 0;
    DWORD now = pausedAt ? pausedAt : GetTickCount();
    unsigned long long ms = now - startTick - pausedFor;
    unsigned long long played = ms * bytesPerSecond / 1000;
    return played < written ? DWORD(played) : written;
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
    char header[44];
    MakeWavHeader(header, rate, channels, bits, written);
    DWORD done = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    WriteFile(file, header, sizeof header, &done, nullptr);
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    bytesPerSecond = 0;
}

int Open(int r, int ch, int b, int bufferMs, int)
{
    Close();
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(self, path, sizeof path);
    if (n < 4 || n >= sizeof path)
        return -1;
    strcpy(path + n - 4, ".wav");
    file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    rate = r;
    channels = ch;
    bits = b;
    written = 0;
    char header[44];
    MakeWavHeader(header, rate, channels, bits, 0);
    DWORD done = 0;
    WriteFile(file, header, sizeof header, &done, nullptr);
    bytesPerSecond = DWORD(r * ch * (b / 8));
    bufferBytes = DWORD((unsigned long long)bytesPerSecond * (bufferMs > 0 ? bufferMs : 500) / 1000);
    startTick = GetTickCount();
    pausedAt = pausedFor = 0;
    return 0;  // no added latency
}

int Write(char *buffer, int length)
{
    if (file == INVALID_HANDLE_VALUE || length <= 0)
        return 1;
    DWORD done = 0;
    if (!WriteFile(file, buffer, DWORD(length), &done, nullptr))
        return 1;
    if (written == 0)
        startTick = GetTickCount();  // the device starts with its first block
    written += done;
    return 0;
}

int CanWrite()
{
    if (file == INVALID_HANDLE_VALUE || pausedAt)
        return 0;
    DWORD queued = written - PlayedBytes();
    return queued < bufferBytes ? int(bufferBytes - queued) : 0;
}

int IsPlaying() { return file != INVALID_HANDLE_VALUE && PlayedBytes() < written; }

int Pause(int pause)
{
    int was = pausedAt != 0;
    if (pause && !pausedAt)
        pausedAt = GetTickCount();
    else if (!pause && pausedAt) {
        pausedFor += GetTickCount() - pausedAt;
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
