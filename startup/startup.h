// Start-up: waiting until the player is ready, then reading the settings, building the menus
// and finding the output plug-ins to drive.
#pragma once
#include <windows.h>

const UINT_PTR STARTUP_TIMER_ID = 0x10000;

extern bool initialised;  // start-up has run; once per load

// The folder of our own library, backslash included; false when it cannot be told.
bool GetOwnFolder(char *folder, size_t size);

// -1: no hotkeys plug-in in our folder; 1: it is loaded; 0: present but not loaded yet.
int IsHotkeyPluginReady();

void DiscoverPlugins(const char *folder, const char *exclude, LPARAM hotkeyMessage);
void StartUp();
