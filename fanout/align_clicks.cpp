// Alignment clicks: while the user lines outputs up by ear, a short click is mixed into the
// player's audio once every second of music, before the block goes to any output. Every output
// gets it at the same point of the music: in step, the user hears one click; out of step, two.
//
// Contract: the switch is turned on and off on the main thread. MixAlignClicks runs on the audio
// walk, under walkLock, once per player block; the walk owns the position (frames of music since
// the switch was last turned on) and what the mixing buffer holds. The main thread allocates
// that buffer once, before the switch first goes on, and it is freed only when the library
// unloads: a walk may still be handing it out after the switch went off. The walk's side takes
// no lock, waits for nothing and allocates nothing.
#include <string.h>
#include "fanout.h"

namespace {

const int MIX_BYTES = 1 << 20;
const int MAX_CHANNELS = 8;
const int CLICK_PEAK = 16384;  // half full scale, in 16-bit units
// Below this rate a click would fill much of its second; no player plays that slowly.
const int MIN_RATE = 1000;

char *mixBuffer;
LONG switchOns;  // main thread: each switch-on gets its own number, never 0

// The walk's: the switch-on it counts from, and the frames of music since.
LONG countedSwitch;
long long position;

long ClickFrames(int rate)
{
    const long frames = rate / 500;  // 2 ms
    return frames < 8 ? 8 : frames;
}

// One sample centred on 0: 8-bit samples are unsigned, the wider ones signed little-endian.
long long ReadSample(const unsigned char *p, int bytes)
{
    if (bytes == 1)
        return p[0] - 128;
    unsigned long long u = 0;
    for (int i = bytes; i-- > 0;)
        u = u << 8 | p[i];
    const int unused = 64 - 8 * bytes;
    return (long long)(u << unused) >> unused;
}

void WriteSample(unsigned char *p, int bytes, long long value)
{
    if (bytes == 1) {
        p[0] = (unsigned char)(value + 128);
        return;
    }
    for (int i = 0; i < bytes; ++i, value >>= 8)
        p[i] = (unsigned char)value;
}

// A value in 16-bit units, in a format of `bits`.
long long Scaled(int value, int bits)
{
    return bits == 8 ? value / 256 : (long long)value * (1LL << (bits - 16));
}

}  // namespace

volatile LONG alignClicks;

int AlignClickSample(long frameInClick, int rate)
{
    const long frames = ClickFrames(rate);
    if (frameInClick < 0 || frameInClick >= frames)
        return 0;
    // Four cycles of a square wave, near 2 kHz, not a pulse at the highest frequency: the
    // resampler of an output kept in step would take most of that out.
    const long half = frames / 8;
    const int magnitude = int(CLICK_PEAK * (frames - frameInClick) / frames);
    return (frameInClick / half) % 2 ? -magnitude : magnitude;
}

bool AlignClicksOn()
{
    if (!mixBuffer) {
        // Pages of its own: the heap is for the main thread's small things.
        mixBuffer = static_cast<char *>(
            VirtualAlloc(nullptr, MIX_BYTES, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (!mixBuffer)
            return false;
    }
    switchOns = switchOns == 0x7FFFFFFF ? 1 : switchOns + 1;
    // Published with the buffer; a walk that sees a new number starts counting over.
    __atomic_store_n(&alignClicks, switchOns, __ATOMIC_SEQ_CST);
    return true;
}

void AlignClicksOff()
{
    // Seen by any walk that begins after this returns: the store leaves this processor first.
    __atomic_store_n(&alignClicks, 0, __ATOMIC_SEQ_CST);
}

bool AlignClicksPlaying()
{
    return __atomic_load_n(&alignClicks, __ATOMIC_ACQUIRE) != 0;
}

char *MixAlignClicksInto(char *buffer, int length)
{
    const LONG on = __atomic_load_n(&alignClicks, __ATOMIC_ACQUIRE);
    if (!on || length <= 0)
        return buffer;
    if (on != countedSwitch) {
        countedSwitch = on;
        position = 0;
    }
    // Read once: an Open on another thread may change them meanwhile.
    const int rate = openParams.rate, channels = openParams.channels, bits = openParams.bits;
    if (rate < MIN_RATE || channels < 1 || channels > MAX_CHANNELS ||
        (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return buffer;
    const int sampleBytes = bits / 8, frameBytes = sampleBytes * channels;
    const long long first = position, end = first + length / frameBytes;
    // Counted even when it cannot be mixed: the later clicks stay on the music's seconds.
    position = end;
    if (length > MIX_BYTES)
        return buffer;
    memcpy(mixBuffer, buffer, size_t(length));
    const long clickFrames = ClickFrames(rate);
    const long long high = (1LL << (bits - 1)) - 1, low = -high - 1;
    for (long long start = first / rate * rate; start < end; start += rate) {
        const long long from = start > first ? start : first;
        const long long to = start + clickFrames < end ? start + clickFrames : end;
        for (long long f = from; f < to; ++f) {
            const long long add = Scaled(AlignClickSample(long(f - start), rate), bits);
            unsigned char *p =
                reinterpret_cast<unsigned char *>(mixBuffer) + (f - first) * frameBytes;
            for (int c = 0; c < channels; ++c, p += sampleBytes) {
                const long long v = ReadSample(p, sampleBytes) + add;
                WriteSample(p, sampleBytes, v > high ? high : v < low ? low : v);
            }
        }
    }
    return mixBuffer;
}

void FreeAlignClicks()
{
    if (mixBuffer)
        VirtualFree(mixBuffer, 0, MEM_RELEASE);
    mixBuffer = nullptr;
}
