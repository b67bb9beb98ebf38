// The demo program as a newcomer runs it: a good WAV file plays into the recorders exactly,
// and every kind of bad file ends with one clear line and a non-zero exit, never a crash.
#include <stdio.h>
#include "support/harness.h"
#include "../demo/wav.h"

namespace {

struct DemoRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string out, err;
};

std::string ReadAll(HANDLE pipe)
{
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got)
        text.append(buffer, got);
    return text;
}

DemoRun RunDemo(const std::string &argument)
{
    DemoRun run;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    CreatePipe(&outRead, &outWrite, &sa, 0);
    CreatePipe(&errRead, &errWrite, &sa, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::string command = "\"" + BuildDir() + "orvelle_demo.exe\"";
    if (!argument.empty())
        command += " \"" + argument + "\"";
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    bool started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &si, &pi);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (started) {
        // stderr is short; stdout is read to its end first so the child never blocks on it.
        run.out = ReadAll(outRead);
        run.err = ReadAll(errRead);
        WaitForSingleObject(pi.hProcess, 60000);
        GetExitCodeProcess(pi.hProcess, &run.exitCode);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(outRead);
    CloseHandle(errRead);
    return run;
}

void WriteFileBytes(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::string Wav(int tag, int channels, int rate, int bits, const std::string &pcm,
                int dataLength = -1)
{
    char header[44];
    MakeWavHeader(header, rate, channels, bits, DWORD(pcm.size()));
    header[20] = char(tag);
    if (dataLength >= 0)
        memcpy(header + 40, &dataLength, 4);
    return std::string(header, 44) + pcm;
}

TEST(Demo, PlaysAFileIntoEveryEnabledRecorderExactly)
{
    PluginFolder folder;
    std::string pcm;
    for (int i = 0; i < 30001; ++i)  // an odd number of mono samples, not a block multiple
        pcm += std::string{char(i * 7), char(i >> 3)};
    std::string path = folder.path + "mono.wav";
    // A chunk the demo does not know comes first, as in many real files.
    std::string wav = Wav(1, 1, 22050, 16, pcm);
    wav.insert(36, std::string("LIST\x04\0\0\0abcd", 12));
    WriteFileBytes(path, wav);
    DemoRun run = RunDemo(path);
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_NE(run.out.find("**WAV recorder (out_rec_a.dll)**"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("* WAV recorder (out_rec_b.dll)"), std::string::npos) << run.out;
    char crc[64];
    sprintf(crc, "60002 bytes, CRC-32 %08lx, exactly the input",
            static_cast<unsigned long>(Crc32(pcm.data(), pcm.size())));
    size_t first = run.out.find(crc);
    EXPECT_NE(first, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(crc, first + 1), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("out_rec_c.dll: no file written (disabled, as expected)"),
              std::string::npos);
    EXPECT_NE(run.out.find("Every enabled output received exactly the input."), std::string::npos);
    EXPECT_EQ(run.err, "");
}

TEST(Demo, BadFilesGetOneClearLine)
{
    PluginFolder folder;
    std::string pcm(4000, '\x11');
    struct Case {
        const char *name;
        std::string bytes;  // empty with `missing`
        const char *reason;
        bool missing;
    } cases[] = {
        {"missing.wav", "", "cannot open the file", true},
        {"empty.wav", "", "not a WAV file (no RIFF/WAVE header)", false},
        {"text.wav", "hello, this is not sound at all", "not a WAV file (no RIFF/WAVE header)", false},
        {"float.wav", Wav(3, 2, 44100, 32, pcm),
         "unsupported format (tag 3, 32 bits): only 16-bit PCM is played", false},
        {"8bit.wav", Wav(1, 1, 8000, 8, pcm),
         "unsupported format (tag 1, 8 bits): only 16-bit PCM is played", false},
        {"truncated.wav", Wav(1, 2, 44100, 16, pcm, 1 << 30),
         "the file is truncated (its data chunk runs past the end)", false},
        {"nodata.wav", Wav(1, 2, 44100, 16, "").substr(0, 36), "it has no data chunk", false},
        {"noformat.wav", std::string("RIFF\x04\0\0\0WAVE", 12), "it has no format chunk", false},
        {"silence.wav", Wav(1, 2, 44100, 16, "\x01\x02\x03"), "it holds no samples", false},
        {"zero-channels.wav", Wav(1, 0, 44100, 16, pcm), "unsupported layout (0 channels, 44100 Hz)",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = folder.path + c.name;
        if (!c.missing)
            WriteFileBytes(path, c.bytes);
        DemoRun run = RunDemo(path);
        EXPECT_EQ(run.exitCode, 1u);
        EXPECT_EQ(run.err, "orvelle_demo: " + path + ": " + c.reason + "\r\n");  // a Windows console line
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
