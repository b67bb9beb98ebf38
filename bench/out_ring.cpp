// A benchmark output: it does what a sound card's plug-in does with a block, copies it into its
// ring buffer, and nothing else.
#include <string.h>
#include "../host/host_api.h"

namespace {

char ring[65536];
unsigned position;
volatile DWORD writeDelay;  // ms each Write blocks for: a slow disk or network output
char description[] = "Ring buffer output";

void Config(HWND) {}
void About(HWND) {}
void Init() {}
void Quit() {}
int Open(int, int, int, int, int) { return 0; }
void Close() {}

int Write(char *buffer, int length)
{
    if (writeDelay)
        Sleep(writeDelay);
    if (length <= 0 || length > int(sizeof ring))
        return 1;
    unsigned first = sizeof ring - position;
    if (unsigned(length) <= first) {
        memcpy(ring + position, buffer, length);
    } else {
        memcpy(ring + position, buffer, first);
        memcpy(ring, buffer + first, length - first);
    }
    position = (position + unsigned(length)) % sizeof ring;
    return 0;
}

int CanWrite() { return int(sizeof ring); }
int IsPlaying() { return 0; }
int Pause(int) { return 0; }
void SetVolume(int) {}
void SetPan(int) {}
void Flush(int) {}
int GetOutputTime() { return 0; }
int GetWrittenTime() { return 0; }

Out_Module record = {0x10, description, 0x52494E47, nullptr, nullptr, Config, About, Init, Quit,
                     Open, Close, Write, CanWrite, IsPlaying, Pause, SetVolume, SetPan, Flush,
                     GetOutputTime, GetWrittenTime};

}  // namespace

extern "C" __declspec(dllexport) Out_Module *winampGetOutModule() { return &record; }

extern "C" __declspec(dllexport) void RingSetWriteDelay(DWORD ms) { writeDelay = ms; }
