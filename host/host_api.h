// The player's side of the boundary: its plug-in records, window messages and command numbers,
// declared in our own words. Every record field is 4 bytes on 32-bit x86; entries are cdecl.
#pragma once
#include <stddef.h>
#include <windows.h>
#include <type_traits>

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

// A 32-bit player reads these records by byte offset and calls their entries as cdecl: a field
// moved, resized or given another calling convention would break every player without a test
// noticing where only a 64-bit build runs, so the 32-bit build refuses to compile instead.
#if defined(_WIN32) && !defined(_WIN64)
template <typename T> struct IsCdeclEntry : std::false_type {};
template <typename R, typename... A> struct IsCdeclEntry<R(__cdecl *)(A...)> : std::true_type {};

#define HOST_FIELD_AT(record, field, offset)                                                  \
    static_assert(offsetof(record, field) == (offset), #record "::" #field " sits at byte " #offset)
#define HOST_ENTRY_AT(record, field, offset)                                                  \
    HOST_FIELD_AT(record, field, offset);                                                     \
    static_assert(IsCdeclEntry<decltype(record::field)>::value, #record "::" #field " is cdecl")

static_assert(sizeof(Out_Module) == 80, "Out_Module: 5 fields and 15 entries of 4 bytes");
HOST_FIELD_AT(Out_Module, version, 0);
HOST_FIELD_AT(Out_Module, description, 4);
HOST_FIELD_AT(Out_Module, id, 8);
HOST_FIELD_AT(Out_Module, hMainWindow, 12);
HOST_FIELD_AT(Out_Module, hDllInstance, 16);
HOST_ENTRY_AT(Out_Module, Config, 20);
HOST_ENTRY_AT(Out_Module, About, 24);
HOST_ENTRY_AT(Out_Module, Init, 28);
HOST_ENTRY_AT(Out_Module, Quit, 32);
HOST_ENTRY_AT(Out_Module, Open, 36);
HOST_ENTRY_AT(Out_Module, Close, 40);
HOST_ENTRY_AT(Out_Module, Write, 44);
HOST_ENTRY_AT(Out_Module, CanWrite, 48);
HOST_ENTRY_AT(Out_Module, IsPlaying, 52);
HOST_ENTRY_AT(Out_Module, Pause, 56);
HOST_ENTRY_AT(Out_Module, SetVolume, 60);
HOST_ENTRY_AT(Out_Module, SetPan, 64);
HOST_ENTRY_AT(Out_Module, Flush, 68);
HOST_ENTRY_AT(Out_Module, GetOutputTime, 72);
HOST_ENTRY_AT(Out_Module, GetWrittenTime, 76);

static_assert(sizeof(winampDSPModule) == 32, "winampDSPModule: 8 fields of 4 bytes");
HOST_FIELD_AT(winampDSPModule, description, 0);
HOST_FIELD_AT(winampDSPModule, hwndParent, 4);
HOST_FIELD_AT(winampDSPModule, hDllInstance, 8);
HOST_ENTRY_AT(winampDSPModule, Config, 12);
HOST_ENTRY_AT(winampDSPModule, Init, 16);
HOST_ENTRY_AT(winampDSPModule, ModifySamples, 20);
HOST_ENTRY_AT(winampDSPModule, Quit, 24);
HOST_FIELD_AT(winampDSPModule, userData, 28);

// Only the start of the player's header is declared; its size is the player's business.
HOST_FIELD_AT(winampDSPHeader, version, 0);
HOST_FIELD_AT(winampDSPHeader, description, 4);
HOST_ENTRY_AT(winampDSPHeader, getModule, 8);

static_assert(sizeof(genHotkeysAddStruct) == 28, "genHotkeysAddStruct: 7 fields of 4 bytes");
HOST_FIELD_AT(genHotkeysAddStruct, name, 0);
HOST_FIELD_AT(genHotkeysAddStruct, flags, 4);
HOST_FIELD_AT(genHotkeysAddStruct, uMsg, 8);
HOST_FIELD_AT(genHotkeysAddStruct, wParam, 12);
HOST_FIELD_AT(genHotkeysAddStruct, lParam, 16);
HOST_FIELD_AT(genHotkeysAddStruct, id, 20);
HOST_FIELD_AT(genHotkeysAddStruct, wnd, 24);

#undef HOST_ENTRY_AT
#undef HOST_FIELD_AT
#endif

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

// The player's numbers, the same at any pointer width; an edit here would talk past it.
static_assert(WM_WA_IPC == 0x400 && IPC_ISPLAYING == 104 && IPC_GET_HMENU == 281 &&
                  IPC_GETINIFILE == 334 && IPC_CB_OUTPUTCHANGED == 623 &&
                  IPC_GETOUTPUTPLUGIN == 625 && IPC_REGISTER_WINAMP_IPCMESSAGE == 65536,
              "the player's WM_WA_IPC numbers");
static_assert(WINAMP_PLAY_COMMAND == 40045 && HOST_MENU_ANCHOR_ID == 40258,
              "the player's menu command numbers");

const char *const HOTKEY_PLUGIN_FILE = "gen_hotkeys.dll";
const char *const HOTKEY_REGISTER_NAME = "GenHotkeysAdd";
