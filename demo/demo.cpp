// The demo: a console player that plays a sound through out_orvelle.dll into three recording
// outputs, two of them enabled (one from the INI file, one from its menu item, as a user
// would), and checks that each enabled output recorded exactly what was played.
//
//   orvelle_demo [file.wav]     plays a 16-bit PCM WAV file, or 3 s of a generated tone
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <thread>
#include <vector>
#include "player_window.h"
#include "wav.h"

namespace {

const char *const RECORDERS[] = {"out_rec_a.dll", "out_rec_b.dll", "out_rec_c.dll"};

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
    while (at < sound.pcm.size()) {
        size_t n = sound.pcm.size() - at < block ? sound.pcm.size() - at : block;
        if (out->CanWrite() < int(n)) {
            Sleep(5);
            if (GetTickCount() - lastReport >= 1000) {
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

bool SameSound(const WavSound &a, const WavSound &b)
{
    return a.rate == b.rate && a.channels == b.channels && a.bits == b.bits && a.pcm == b.pcm;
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
    printf("  plug-in folder: %s\n\n", folder.c_str());

    // The user's stored choice: recorder A enabled and primary; B and C disabled.
    DeleteFileA(player.ini.c_str());
    WritePrivateProfileStringA("Orvelle", "messages", "0", player.ini.c_str());
    WritePrivateProfileStringA("Orvelle", "out_rec_a.dll", "2", player.ini.c_str());
    for (const char *name : RECORDERS) {
        DeleteFileA((folder + std::string(name, strlen(name) - 4) + ".wav").c_str());
        if (!LoadPlugin(player, here + "out_wavrec.dll", name)) {
            fprintf(stderr, "orvelle_demo: cannot load %s from %s\n", name, here.c_str());
            return 1;
        }
    }
    if (!CopyFileA((here + "out_orvelle.dll").c_str(), (folder + "out_orvelle.dll").c_str(),
                   FALSE) ||
        !StartOrvelle(player)) {
        fprintf(stderr, "orvelle_demo: out_orvelle.dll did not load or start in %s\n",
                here.c_str());
        return 1;
    }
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
    int blocks = -1;
    volatile LONG finished = 0;
    std::thread playback([&] {
        blocks = Play(player, sound);
        InterlockedExchange(&finished, 1);
    });
    while (!finished)
        PumpMessages(10);  // the player's main thread keeps its window alive meanwhile
    playback.join();
    if (blocks < 0) {
        fprintf(stderr, "orvelle_demo: Open was refused\n");
        ClosePlayer(player);
        return 1;
    }
    printf("  done: %d blocks written, each one relayed to every enabled output\n\n", blocks);
    ClosePlayer(player);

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
    printf("%s\n", allExact ? "Every enabled output received exactly the input."
                            : "FAILED: an output did not receive exactly the input.");
    return allExact ? 0 : 3;
}
