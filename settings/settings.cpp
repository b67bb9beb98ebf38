// Settings in the player's INI file through the Windows profile functions. Without a path
// nothing is read or written: a bare file name would send the profile functions to the
// Windows folder.
#include <stdlib.h>
#include <string.h>
#include "settings.h"
#include "../fanout/fanout.h"

SettingsStore settings = {nullptr, 1, 0, 0};

static const char SECTION[] = "Orvelle";
static const char DEFAULT_EXCLUDE[] = "out_volumelogic.dll;";

static bool HaveFile()
{
    return settings.iniPath && settings.iniPath[0];
}

void SetIniPath(const char *path)
{
    ForgetIniPath();
    if (!path)
        return;
    size_t length = strlen(path);
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy)
        memcpy(copy, path, length + 1);
    settings.iniPath = copy;
}

void ForgetIniPath()
{
    free(settings.iniPath);
    settings.iniPath = nullptr;
}

static int ReadInt(const char *key, int fallback)
{
    return HaveFile() ? (int)GetPrivateProfileIntA(SECTION, key, fallback, settings.iniPath)
                      : fallback;
}

void ReadSettings()
{
    settings.messages = ReadInt("messages", 1);
    settings.autoplay = ReadInt("autoplay", 0);
    settings.menu = ReadInt("menu", 0);
}

void WriteSetting(const char *key, long value)
{
    char text[64];
    wsprintfA(text, "%ld", value);
    if (HaveFile())
        WritePrivateProfileStringA(SECTION, key, text, settings.iniPath);
}

void ReadExclude(char *exclude)
{
    if (!HaveFile()) {
        memcpy(exclude, DEFAULT_EXCLUDE, sizeof DEFAULT_EXCLUDE);
        return;
    }
    GetPrivateProfileStringA(SECTION, "exclude", DEFAULT_EXCLUDE, exclude, EXCLUDE_BUFFER,
                             settings.iniPath);
    // Written back so the default shows up in the file for the user to edit.
    WritePrivateProfileStringA(SECTION, "exclude", exclude, settings.iniPath);
}

int ReadPluginState(const char *fileName)
{
    return ReadInt(fileName, 0);
}

bool ReadHostDspSetting(char *name, int nameSize, int *index)
{
    name[0] = '\0';
    *index = 0;
    if (!HaveFile())
        return false;
    GetPrivateProfileStringA("Winamp", "dspplugin_name", "", name, nameSize, settings.iniPath);
    *index = (int)GetPrivateProfileIntA("Winamp", "dspplugin_num", 0, settings.iniPath);
    return true;
}

// The key of one of a plug-in's own settings: its file name and a suffix; false when the name
// is too long to make one.
static bool PluginKey(const char *fileName, const char *suffix, char *key, size_t size)
{
    size_t length = fileName ? strlen(fileName) : 0, extra = strlen(suffix) + 1;
    if (!length || length + extra > size)
        return false;
    memcpy(key, fileName, length);
    memcpy(key + length, suffix, extra);
    return true;
}

// Read as text: the profile function's own number reading wraps on long digit runs, so
// "99999999999" could come back negative or small. Digits past `limit` are not needed.
static long long ReadPluginNumber(const char *fileName, const char *suffix, long long limit)
{
    char key[MAX_PATH + 16], text[64];
    if (!HaveFile() || !PluginKey(fileName, suffix, key, sizeof key))
        return 0;
    GetPrivateProfileStringA(SECTION, key, "", text, sizeof text, settings.iniPath);
    const char *c = text;
    while (*c == ' ' || *c == '\t')
        ++c;
    bool negative = *c == '-';
    if (*c == '-' || *c == '+')
        ++c;
    long long value = 0;
    for (; *c >= '0' && *c <= '9'; ++c)
        if (value <= limit)
            value = value * 10 + (*c - '0');
    return negative ? -value : value;
}

int ReadPluginDelay(const char *fileName)
{
    return ClampDelay(ReadPluginNumber(fileName, ".delay", MAX_DELAY_MS));
}

bool ReadPluginFollow(const char *fileName)
{
    return ReadPluginNumber(fileName, ".follow", 1) == 1;
}

void WritePluginFollow(const char *fileName, bool on)
{
    char key[MAX_PATH + 16];
    if (PluginKey(fileName, ".follow", key, sizeof key))
        WriteSetting(key, on ? 1 : 0);
}

int ReadPluginLevel(const char *fileName)
{
    char key[MAX_PATH + 16], text[64];
    if (!HaveFile() || !PluginKey(fileName, ".level", key, sizeof key))
        return 100;
    GetPrivateProfileStringA(SECTION, key, "", text, sizeof text, settings.iniPath);
    const char *c = text;
    while (*c == ' ' || *c == '\t')
        ++c;
    if (*c == '+' || *c == '-')
        ++c;
    if (*c < '0' || *c > '9')
        return 100;  // missing, or no number at all: as the player sets it
    long long value = ReadPluginNumber(fileName, ".level", 100);
    return value < 0 ? 0 : value > 100 ? 100 : int(value);
}

void WritePluginLevel(const char *fileName, int level)
{
    char key[MAX_PATH + 16];
    if (PluginKey(fileName, ".level", key, sizeof key))
        WriteSetting(key, level < 0 ? 0 : level > 100 ? 100 : level);
}

int ReadPluginChannels(const char *fileName)
{
    char key[MAX_PATH + 16], text[16];
    if (!HaveFile() || !PluginKey(fileName, ".channels", key, sizeof key))
        return CHANNELS_STEREO;
    GetPrivateProfileStringA(SECTION, key, "", text, sizeof text, settings.iniPath);
    return ChannelChoiceFromText(text);
}

void WritePluginChannels(const char *fileName, int choice)
{
    char key[MAX_PATH + 16];
    if (PluginKey(fileName, ".channels", key, sizeof key) && HaveFile())
        WritePrivateProfileStringA(SECTION, key, ChannelChoiceText(choice), settings.iniPath);
}

void WritePluginDelay(const char *fileName, int ms)
{
    char key[MAX_PATH + 16];
    if (PluginKey(fileName, ".delay", key, sizeof key))
        WriteSetting(key, ClampDelay(ms));
}
