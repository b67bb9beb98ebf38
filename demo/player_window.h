// A small stand-in for the player, shared by the demo and the benchmark: a main window that
// answers the player's queries, a plug-in folder, and loading our plug-in the way the player
// does (record handles filled in, Init on the main thread, start-up awaited).
#pragma once
#include <windows.h>
#include <string>
#include "../host/host_api.h"

struct StandinPlayer {
    HWND window = nullptr;
    HMENU popup = nullptr;    // first submenu of the system menu, holds item 40258
    HMENU options = nullptr;  // answered for IPC_GET_HMENU 3
    std::string folder;       // the plug-in folder, ends in a backslash
    std::string ini;          // the player's INI file
    std::string output = "out_orvelle.dll";  // the selected output plug-in
    volatile LONG playState = 0;
    HMODULE orvelle = nullptr;
    Out_Module *record = nullptr;
};

// Makes the window and menus; `folder` is created when missing.
bool OpenPlayer(StandinPlayer &player, const std::string &folder);
// Copies `from` into the folder as `name` and loads it, as the player loads its plug-ins.
HMODULE LoadPlugin(StandinPlayer &player, const std::string &from, const std::string &name);
// Loads out_orvelle.dll from the folder, calls Init and pumps messages until start-up ran.
// An output plug-in's record, its window and instance filled in and its Init called, as the
// player does once it has loaded one; null when it has none.
Out_Module *InitOutput(StandinPlayer &player, HMODULE module);
bool StartOrvelle(StandinPlayer &player);
void ClosePlayer(StandinPlayer &player);

void PumpMessages(DWORD ms);
HMENU OutputSubmenu(const StandinPlayer &player);
// The command identifier of `code` for the entry whose item text is `text`; 0 when none.
WPARAM EntryCommand(const StandinPlayer &player, const std::string &text, UINT code);
// The folder the running program sits in, ending in a backslash.
std::string ProgramFolder();
