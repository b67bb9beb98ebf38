// 16-bit PCM WAV files: reading with clear errors, the header the recorder writes, and the
// checksum the demo prints.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

struct WavSound {
    int rate = 0;
    int channels = 0;
    int bits = 0;
    std::vector<char> pcm;
};

// False with a one-line reason in `error` when the file cannot be used.
bool ReadWav(const char *path, WavSound &sound, std::string &error);

// A 44-byte canonical header for `dataBytes` of PCM.
void MakeWavHeader(char header[44], int rate, int channels, int bits, DWORD dataBytes);

DWORD Crc32(const char *data, size_t length);
