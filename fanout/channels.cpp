// A level and a channel choice for each output: a speaker balanced against a quiet one, the left
// channel to one device and the right to another, both channels mixed for one in another room.
//
// Contract: the level and the choice are set on the main thread (start-up, the timing dialog)
// and each is one LONG, read whole by other threads. The level is applied through the output's
// own volume, by whoever relays a volume (the player's SetVolume on any thread, the dialog); the
// audio bytes do not change for it. The choice is read by the audio walk once a block, holding
// the output (its mark or its claim): it maps the block into the output's own buffer, made on
// the main thread when a choice other than "as is" is first made and kept until the library
// unloads, so nothing on the audio path allocates or waits. The buffer is used by the one thread
// that holds the output.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include "fanout.h"

namespace {

const int MAP_BYTES = 64 * 1024;  // mapped per Write: a whole number of frames of any format

const char *const CHOICE_NAMES[CHANNEL_CHOICES] = {"stereo", "left", "right", "mono", "swap"};

volatile LONG playerVolume = -1;  // the player's last volume, -1 before it set one

// One sample of W bytes as a signed value (8-bit is unsigned about 0x80), and back. W is a
// constant in each use, so these compile to a load and a store.
template <int W> long Sample(const unsigned char *p)
{
    if (W == 1)
        return long(p[0]) - 0x80;
    if (W == 2) {
        int16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    if (W == 4) {
        int32_t v;
        memcpy(&v, p, 4);
        return long(v);
    }
    const unsigned long v = unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16;
    return v & 0x800000ul ? long(v) - 0x1000000L : long(v);
}

template <int W> void Put(unsigned char *p, long v)
{
    if (W == 1) {
        p[0] = (unsigned char)(v + 0x80);
        return;
    }
    unsigned long u = (unsigned long)v;
    for (int k = 0; k < W; ++k, u >>= 8)
        p[k] = (unsigned char)(u & 0xFF);
}

template <int W> void MapFrames(int choice, const unsigned char *from, unsigned char *to, int frames)
{
    for (int f = 0; f < frames; ++f, from += 2 * W, to += 2 * W) {
        if (choice == CHANNELS_MONO) {
            // The average, rounded half up, in 64 bits: never beyond either sample, so no clip.
            const long long sum = (long long)Sample<W>(from) + Sample<W>(from + W);
            const long mean = long((sum + 1) >> 1);
            Put<W>(to, mean);
            Put<W>(to + W, mean);
            continue;
        }
        // Left only: the left twice; right only: the right twice; swapped: right, then left.
        const unsigned char *l = from, *r = from + W;
        memcpy(to, choice == CHANNELS_LEFT ? l : r, W);
        memcpy(to + W, choice == CHANNELS_RIGHT ? r : l, W);
    }
}

}  // namespace

// Case does not matter, in plain ASCII: the user's language must not change what a key means.
static bool SameWord(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? char(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? char(*b + 32) : *b;
        if (x != y)
            return false;
    }
    return *a == *b;
}

int ChannelChoiceFromText(const char *text)
{
    for (int c = 0; c < CHANNEL_CHOICES; ++c)
        if (text && SameWord(text, CHOICE_NAMES[c]))
            return c;
    return CHANNELS_STEREO;  // missing or not one of them: as is
}

const char *ChannelChoiceText(int choice)
{
    return choice >= 0 && choice < CHANNEL_CHOICES ? CHOICE_NAMES[choice] : CHOICE_NAMES[0];
}

bool ChannelsMappable(int channels, int bits)
{
    return channels == 2 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
}

int MapChannels(int choice, int bits, const char *in, char *out, int bytes)
{
    const int width = bits / 8, frames = bytes / (2 * width);
    const unsigned char *from = reinterpret_cast<const unsigned char *>(in);
    unsigned char *to = reinterpret_cast<unsigned char *>(out);
    switch (width) {
    case 1: MapFrames<1>(choice, from, to, frames); break;
    case 2: MapFrames<2>(choice, from, to, frames); break;
    case 3: MapFrames<3>(choice, from, to, frames); break;
    case 4: MapFrames<4>(choice, from, to, frames); break;
    default: return 0;
    }
    return frames * 2 * width;
}

int ScaledVolume(int volume, int level)
{
    if (volume < 0 || level >= 100)
        return volume;  // a value the player gives a meaning of its own, or full: as it came
    return int(((long long)volume * (level < 0 ? 0 : level) + 50) / 100);
}

void NotePlayerVolume(int volume)
{
    if (volume >= 0)  // one the player gives a meaning of its own is passed on, not kept
        InterlockedExchange(&playerVolume, volume);
}

void SendVolume(PluginEntry *e, Out_Module *module, unsigned generation)
{
    // The player's SetVolume and a level set in the dialog may relay at once: whoever sent a
    // value that is no longer the current one sends again, so the last to finish sends the
    // current volume at the current level.
    for (int round = 0; round < 4 && GenerationNow() == generation; ++round) {
        const LONG volume = __atomic_load_n(&playerVolume, __ATOMIC_ACQUIRE);
        const LONG level = __atomic_load_n(&e->shape.level, __ATOMIC_ACQUIRE);
        if (volume < 0)
            return;
        module->SetVolume(ScaledVolume(volume, level));
        if (__atomic_load_n(&playerVolume, __ATOMIC_ACQUIRE) == volume &&
            __atomic_load_n(&e->shape.level, __ATOMIC_ACQUIRE) == level)
            return;
    }
}

bool SetEntryLevel(unsigned generation, size_t index, int level)
{
    level = level < 0 ? 0 : level > 100 ? 100 : level;
    LockState();
    PluginEntry *e = generation == listGeneration && index < pluginList.count()
                         ? &pluginList.at(index) : nullptr;
    Out_Module *module = e && e->enabled ? e->module : nullptr;
    bool changed = e && e->shape.level != level;
    if (e)
        InterlockedExchange(&e->shape.level, level);
    UnlockState();
    // Heard at once: the player's volume again, at the new level, as the player's own
    // SetVolume reaches it, from any thread. One disabled gets it when it is enabled.
    if (changed && module)
        SendVolume(e, module, generation);
    return e != nullptr;
}

char *NewChannelBuffer()
{
    return static_cast<char *>(malloc(MAP_BYTES));
}

bool SetEntryChannels(unsigned generation, size_t index, int choice)
{
    if (choice < 0 || choice >= CHANNEL_CHOICES)
        choice = CHANNELS_STEREO;
    char *made = nullptr;
    LockState();
    PluginEntry *e = generation == listGeneration && index < pluginList.count()
                         ? &pluginList.at(index) : nullptr;
    bool needed = e && choice != CHANNELS_STEREO && !e->shape.buffer;
    UnlockState();
    if (needed && !(made = NewChannelBuffer()))
        return false;  // no memory: it plays as it is
    LockState();
    e = generation == listGeneration && index < pluginList.count() ? &pluginList.at(index) : nullptr;
    if (e && made && !e->shape.buffer) {
        e->shape.buffer = made;
        made = nullptr;
    }
    if (e && (choice == CHANNELS_STEREO || e->shape.buffer))
        __atomic_store_n(&e->shape.channels, LONG(choice), __ATOMIC_RELEASE);
    UnlockState();
    free(made);
    return e != nullptr;
}

int WriteMapped(PluginEntry *e, int choice, char *buffer, int length, unsigned generation,
                bool *gone)
{
    const int frame = 2 * (e->bits / 8);
    const int room = MAP_BYTES - MAP_BYTES % frame;
    OutputShape &s = e->shape;
    int value = 0, refused = 0;
    *gone = false;
    while (length > 0) {
        int mapped = MapChannels(choice, e->bits, buffer, s.buffer, length < room ? length : room);
        if (mapped <= 0)
            break;
        buffer += mapped;
        length -= mapped;
        value = WriteConverted(e, s.buffer, mapped, generation, gone);
        if (*gone)
            return value;
        if (value && !refused)
            refused = value;
    }
    // The player's block went in pieces only when over the buffer: a refusal of any of them
    // is the answer.
    return refused ? refused : value;
}
