// The persistent state: section "Orvelle" of the player's own INI file, and the three flags
// that mirror its switches.
#pragma once
#include <windows.h>

struct SettingsStore {
    char *iniPath;  // owned copy of the player's answer; null until start-up
    int messages;   // show notices and ask confirmations
    int autoplay;   // send Play at start-up
    int menu;       // keep the Output item enabled for any selected output
};

extern SettingsStore settings;

const int EXCLUDE_BUFFER = 260;

void SetIniPath(const char *path);
void ForgetIniPath();
void ReadSettings();
void WriteSetting(const char *key, long value);
void ReadExclude(char *exclude);  // exclude: EXCLUDE_BUFFER bytes
int ReadPluginState(const char *fileName);
// A plug-in's delay in ms, under its file name followed by ".delay"; anything that is not a
// number in range reads as the nearest value that is (no number at all: 0).
int ReadPluginDelay(const char *fileName);
void WritePluginDelay(const char *fileName, int ms);
// Whether the plug-in is kept in step with the primary, under its file name followed by
// ".follow": on only for 1, read as the delay is read; anything else, or no key, is off.
bool ReadPluginFollow(const char *fileName);
// `<file>.level`, 0 to 100: missing or not a number is 100, others the nearest in range.
int ReadPluginLevel(const char *fileName);
void WritePluginLevel(const char *fileName, int level);
// `<file>.channels`: stereo, left, right, mono or swap; missing or anything else is stereo.
int ReadPluginChannels(const char *fileName);
void WritePluginChannels(const char *fileName, int choice);
void WritePluginFollow(const char *fileName, bool on);
// "dspplugin_name" and "dspplugin_num" from the player's own section; false without a file.
bool ReadHostDspSetting(char *name, int nameSize, int *index);
