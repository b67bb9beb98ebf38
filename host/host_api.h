// The player's side of the boundary: its plug-in records, window messages and command numbers,
// declared in our own words. Every record field is 4 bytes on 32-bit x86; entries are cdecl.
#pragma once
#include <windows.h>

struct Out_Module {
    int version;
    char *description;
    int id;
    HWND hMainWindow;       // filled in by the player before Init
    HINSTANCE hDllInstance; // filled in by the player before Init

    void (*Config)(HWND parent);
    void (*About)(HWND parent);
    void (*Init)();
    void (*Quit)();
    int (*Open)(int rate, int channels, int bits, int bufferMs, int prebufferMs);
    void (*Close)();
    int (*Write)(char *buffer, int length);
    int (*CanWrite)();
    int (*IsPlaying)();
    int (*Pause)(int pause);
    void (*SetVolume)(int volume);
    void (*SetPan)(int pan);
    void (*Flush)(int time);
    int (*GetOutputTime)();
    int (*GetWrittenTime)();
};

struct winampDSPModule {
    char *description;
    HWND hwndParent;
    HINSTANCE hDllInstance;
    void (*Config)(winampDSPModule *module);
    int (*Init)(winampDSPModule *module);
    int (*ModifySamples)(winampDSPModule *module, short *samples, int numSamples, int bps,
                         int nch, int srate);
    void (*Quit)(winampDSPModule *module);
    void *userData;
};

// Newer players append entries after getModule; only these three are read.
struct winampDSPHeader {
    int version;
    char *description;
    winampDSPModule *(*getModule)(int index);
};

// The hotkeys plug-in sends uMsg/wParam/lParam to wnd (the main window when wnd is 0).
struct genHotkeysAddStruct {
    char *name;
    DWORD flags;
    UINT uMsg;
    WPARAM wParam;
    LPARAM lParam;
    char *id;
    HWND wnd;
};

typedef Out_Module *(*GetOutModuleFn)();
typedef winampDSPHeader *(*GetDspHeaderFn)();

// Queries and notifications travel as WM_WA_IPC with the number in lParam.
const UINT WM_WA_IPC = WM_USER;
const LPARAM IPC_ISPLAYING = 104;                     // 1 playing, 3 paused, 0 stopped
const LPARAM IPC_GET_HMENU = 281;                     // wParam 3: the options menu
const LPARAM IPC_GETINIFILE = 334;                    // path of the player's INI file
const LPARAM IPC_CB_OUTPUTCHANGED = 623;              // the user picked another output
const LPARAM IPC_GETOUTPUTPLUGIN = 625;               // file name of the selected output
const LPARAM IPC_REGISTER_WINAMP_IPCMESSAGE = 65536;  // wParam: a name; returns a number

const WPARAM WINAMP_PLAY_COMMAND = 40045;  // WM_COMMAND that starts playback
const UINT HOST_MENU_ANCHOR_ID = 40258;    // item of the main popup menu the Output item follows

const char *const HOTKEY_PLUGIN_FILE = "gen_hotkeys.dll";
const char *const HOTKEY_REGISTER_NAME = "GenHotkeysAdd";
