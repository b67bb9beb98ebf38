/*
 * Reads 16-bit PCM WAV files into a WavSound, writes the canonical 44-byte header, and computes a
 * table-driven CRC-32 over any bytes. ReadWav loads the whole file and checks the RIFF/WAVE
 * header. It then walks the chunks in order, taking the format from the fmt chunk and the samples
 * from the first data chunk after it, and leaves a one-line reason in `error` on any failure.
 */
#include "wav.h"
#include <stdio.h>
#include <string.h>

namespace {

// Little-endian. The top byte is widened to DWORD first, so shifting it into bit 31 is done
// unsigned.
DWORD Read32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | DWORD(p[3]) << 24; }
WORD Read16(const unsigned char *p) { return WORD(p[0] | p[1] << 8); }
void Put32(char *p, DWORD v) { for (int i = 0; i < 4; ++i) p[i] = char(v >> (8 * i)); }
void Put16(char *p, WORD v) { p[0] = char(v); p[1] = char(v >> 8); }

const DWORD LARGEST_FILE = 1u << 30;  // 1 GiB: more than any demo needs

}  // namespace

bool ReadWav(const char *path, WavSound &sound, std::string &error)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open the file";
        return false;
    }
    DWORD high = 0, size = GetFileSize(file, &high);
    // A non-zero high word means 4 GiB or more, refused along with anything over 1 GiB.
    if (high || size > LARGEST_FILE) {
        CloseHandle(file);
        error = "the file is larger than 1 GiB";
        return false;
    }
    std::vector<unsigned char> bytes(size);
    DWORD got = 0;
    // An empty file skips ReadFile and then fails the header check below.
    bool read = size == 0 || (ReadFile(file, bytes.data(), size, &got, nullptr) && got == size);
    CloseHandle(file);
    if (!read) {
        error = "cannot read the file";
        return false;
    }
    if (size < 12 || memcmp(bytes.data(), "RIFF", 4) != 0 || memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        error = "not a WAV file (no RIFF/WAVE header)";
        return false;
    }
    bool haveFormat = false;
    size_t at = 12;
    // Chunks with an odd length are followed by a pad byte, so a 7-byte chunk at 12 puts the next
    // one at 28.
    while (at + 8 <= size) {
        const unsigned char *chunk = bytes.data() + at;
        DWORD length = Read32(chunk + 4);
        size_t body = at + 8;
        if (memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16 || body + 16 > size) {
                error = "its format chunk is too short";
                return false;
            }
            WORD tag = Read16(chunk + 8);
            sound.channels = Read16(chunk + 10);
            sound.rate = int(Read32(chunk + 12));
            WORD align = Read16(chunk + 20);
            sound.bits = Read16(chunk + 22);
            if (tag != 1 || sound.bits != 16) {
                char text[128];
                sprintf(text, "unsupported format (tag %u, %d bits): only 16-bit PCM is played",
                        tag, sound.bits);
                error = text;
                return false;
            }
            // The block align must be two bytes per channel, e.g. 4 for stereo.
            if (sound.channels < 1 || sound.channels > 8 || sound.rate < 1000 ||
                sound.rate > 384000 || align != sound.channels * 2) {
                char text[128];
                sprintf(text, "unsupported layout (%d channels, %d Hz)", sound.channels, sound.rate);
                error = text;
                return false;
            }
            haveFormat = true;
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) {
                error = "its data comes before its format chunk";
                return false;
            }
            // Comparing the length against what is left means a huge length cannot overflow the
            // sum.
            if (length > size - body) {
                error = "the file is truncated (its data chunk runs past the end)";
                return false;
            }
            // Stereo 16-bit frames are 4 bytes, so a 1003-byte chunk keeps 1000.
            length -= length % DWORD(sound.channels * 2);  // whole sample frames only
            if (length == 0) {
                error = "it holds no samples";
                return false;
            }
            sound.pcm.assign(bytes.begin() + body, bytes.begin() + body + length);
            return true;
        }
        // An unknown chunk running past the end stops the walk. The error then names whichever
        // chunk was not found.
        if (length > size - body)
            break;
        at = body + length + (length & 1);
    }
    error = haveFormat ? "it has no data chunk" : "it has no format chunk";
    return false;
}

void MakeWavHeader(char header[44], int rate, int channels, int bits, DWORD dataBytes)
{
    memcpy(header, "RIFF", 4);
    Put32(header + 4, 36 + dataBytes);
    memcpy(header + 8, "WAVEfmt ", 8);
    Put32(header + 16, 16);
    Put16(header + 20, 1);
    Put16(header + 22, WORD(channels));
    Put32(header + 24, DWORD(rate));
    // Bytes per second: 44100 Hz, stereo, 16-bit gives 176400, with a block align of 4.
    Put32(header + 28, DWORD(rate * channels * bits / 8));
    Put16(header + 32, WORD(channels * bits / 8));
    Put16(header + 34, WORD(bits));
    memcpy(header + 36, "data", 4);
    Put32(header + 40, dataBytes);
}

DWORD Crc32(const char *data, size_t length)
{
    static DWORD table[256];
    // table[0] is always 0, so a zero table[1] marks a table not yet built.
    if (!table[1])
        for (DWORD n = 0; n < 256; ++n) {
            DWORD c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
    DWORD crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
        crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}
