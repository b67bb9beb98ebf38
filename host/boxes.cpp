// The usage and About boxes reachable from the player's plug-in preferences and our menus.
#include "host.h"

namespace {

const char USAGE_TEXT[] =
    "Please look for 'Output' menu in Winamp's popup menu, or under 'Options' menu for\n"
    "Winamp's Modern Skin, for configuration options.\n\n"
    "Bulleted items are the enabled output plugins, to which data is sent during playback.\n"
    "Bolded item is the primary output plugin, used for visualisation purposes.\n";

// The build's time stamp as asctime writes it ("Sat Dec 12 05:24:36 2026"), assembled at
// compile time from __DATE__ ("Dec 12 2026") and __TIME__ ("05:24:36").
constexpr char BUILD_DATE[] = __DATE__;
constexpr char BUILD_TIME[] = __TIME__;

// __DATE__ pads a one-digit day with a space, so a space counts as the digit 0.
constexpr int Digit(char c) { return c == ' ' ? 0 : c - '0'; }

// Matches the first three letters of __DATE__ against the three-letter month names and gives 1 to
// 12; a name that matches none falls back to 1.
constexpr int BuildMonth()
{
    const char *names = "JanFebMarAprMayJunJulAugSepOctNovDec";
    for (int m = 0; m < 12; ++m)
        if (names[3 * m] == BUILD_DATE[0] && names[3 * m + 1] == BUILD_DATE[1] &&
            names[3 * m + 2] == BUILD_DATE[2])
            return m + 1;
    return 1;
}

// Gets the weekday from the day, month and year digits of __DATE__; January and February count in
// the year before, so a leap day falls at the end of that counted year.
constexpr int BuildWeekday()  // 0 = Sunday
{
    int day = Digit(BUILD_DATE[4]) * 10 + Digit(BUILD_DATE[5]);
    int year = Digit(BUILD_DATE[7]) * 1000 + Digit(BUILD_DATE[8]) * 100 +
               Digit(BUILD_DATE[9]) * 10 + Digit(BUILD_DATE[10]);
    int month = BuildMonth();
    const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (month < 3)
        year -= 1;
    return (year + year / 4 - year / 100 + year / 400 + offsets[month - 1] + day) % 7;
}

constexpr char HEAD[] = "Orvelle v1.3 (x86)\nAuthor: The Orvelle team\n"
                        "E-mail: orvelle-dev@example.org\n\nCompiled on: ";
constexpr int HEAD_LENGTH = sizeof HEAD - 1;
// Weekday 3, space, month and day 6, space, time 8, space, year 4: 3+1+6+1+8+1+4 = 24.
constexpr int STAMP_LENGTH = 24;

struct AboutText {
    char text[HEAD_LENGTH + STAMP_LENGTH + 1];
};

constexpr AboutText MakeAboutText()
{
    // Zero-initialised so that every byte is set, as a constant expression requires.
    AboutText about{};
    int n = 0;
    for (int i = 0; i < HEAD_LENGTH; ++i)
        about.text[n++] = HEAD[i];
    const char *days = "SunMonTueWedThuFriSat";
    int weekday = BuildWeekday();
    for (int i = 0; i < 3; ++i)
        about.text[n++] = days[3 * weekday + i];
    about.text[n++] = ' ';
    for (int i = 0; i < 6; ++i)  // "Dec 12", the day already padded with a space
        about.text[n++] = BUILD_DATE[i];
    about.text[n++] = ' ';
    for (int i = 0; i < 8; ++i)
        about.text[n++] = BUILD_TIME[i];
    about.text[n++] = ' ';
    for (int i = 7; i < 11; ++i)
        about.text[n++] = BUILD_DATE[i];
    about.text[n] = '\0';
    return about;
}

// Built at compile time, so the About box shows it without any work at run time.
constexpr AboutText ABOUT = MakeAboutText();

}  // namespace

void ShowUsage(HWND parent)
{
    MessageBoxA(parent, USAGE_TEXT, "Orvelle", MB_OK | MB_ICONINFORMATION);
}

void ShowAbout(HWND parent)
{
    MessageBoxA(parent, ABOUT.text, "Orvelle", MB_OK | MB_ICONINFORMATION);
}
