// The host boundary: our one output-module record, and the lookups every other folder uses to
// ask the player which output and DSP plug-ins it has active.
#pragma once
#include "host_api.h"

const int OWN_MODULE_ID = 41650432;  // 0x27B8900: how our record is recognised, never by address

// The record the player receives; it also holds the main window and instance handles.
extern Out_Module ownModule;

extern "C" __declspec(dllexport) Out_Module *winampGetOutModule();

bool IsOwnModule(const Out_Module *record);
Out_Module *FindCurrentOutputModule();
winampDSPModule *FindActiveDspModule();

void ShowUsage(HWND parent);
void ShowAbout(HWND parent);

// Asks the player's main window one WM_WA_IPC question.
LRESULT AskHost(WPARAM wParam, LPARAM what);
