// What the player sees of the library itself: the record, the export table, the version
// resource, the usage and About boxes, the lookups of the player's output and DSP, and the
// settings kept in the player's INI file.
#include <regex>
#include <stdio.h>
#include "support/harness.h"

namespace {

// The exact text expected in both Usage boxes: the one from Config(owner) and the one from the
// Usage menu command. The whole string is compared, so any change in wording, line breaks or the
// blank line breaks the test.
const char USAGE[] =
    "Please look for 'Output' menu in Winamp's popup menu, or under 'Options' menu for\n"
    "Winamp's Modern Skin, for configuration options.\n\n"
    "Bulleted items are the enabled output plugins, to which data is sent during playback.\n"
    "Bolded item is the primary output plugin, used for visualisation purposes.\n";

// Loads a copy of the library from the session's own folder. It checks the record's fields, that
// all fifteen operation entries are set and distinct, and that the export table carries exactly
// one name. It also checks that unloading and loading again gives a record with its fields reset.
TEST(Record, ValuesAndOneExportedFunction)
{
    Session s;
    s.folder.Copy("out_orvelle.dll", "out_orvelle.dll");
    HMODULE lib = LoadLibraryA((s.folder.path + "out_orvelle.dll").c_str());
    ASSERT_NE(lib, nullptr);
    auto get = reinterpret_cast<GetOutModuleFn>(
        reinterpret_cast<void *>(GetProcAddress(lib, "winampGetOutModule")));
    ASSERT_NE(get, nullptr);
    Out_Module *r = get();
    // A second call must return the same pointer, so the record is one object kept by the library
    // rather than built on each call.
    EXPECT_EQ(get(), r);
    EXPECT_EQ(r->version, 16);
    EXPECT_STREQ(r->description, "Orvelle v1.3 (x86)");
    EXPECT_EQ(r->id, 41650432);
    // Both handles start null; the test expects the library to leave them for the player to fill
    // in.
    EXPECT_EQ(r->hMainWindow, nullptr);
    EXPECT_EQ(r->hDllInstance, nullptr);
    void *entries[] = {(void *)r->Config, (void *)r->About, (void *)r->Init, (void *)r->Quit,
                       (void *)r->Open, (void *)r->Close, (void *)r->Write, (void *)r->CanWrite,
                       (void *)r->IsPlaying, (void *)r->Pause, (void *)r->SetVolume,
                       (void *)r->SetPan, (void *)r->Flush, (void *)r->GetOutputTime,
                       (void *)r->GetWrittenTime};
    for (void *e : entries) {
        EXPECT_NE(e, nullptr);
        // The inner loop also meets `e` itself, so `same` is at least 1. Two operations sharing
        // one function would make it 2 for each of them.
        int same = 0;  // each operation in its own entry
        for (void *other : entries)
            same += other == e;
        EXPECT_EQ(same, 1);
    }

    // The export table names one function, undecorated. The headers are read at the width of
    // this build, which is the width of the library it loaded.
    auto base = reinterpret_cast<const BYTE *>(lib);
    // The loaded module is the mapped image, so every relative address in its headers is added to
    // `base` directly. `e_lfanew` is the offset of the NT headers from the start.
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
#ifdef _WIN64
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
#else
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
#endif
    // `IMAGE_NT_HEADERS` has this build's layout. This check stops the test before `DataDirectory`
    // is read through a layout of the wrong width.
    ASSERT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR_MAGIC);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
    ASSERT_EQ(exports->NumberOfNames, 1u);
    ASSERT_EQ(exports->NumberOfFunctions, 1u);
    // `AddressOfNames` points to an array of relative addresses of name strings. With one name,
    // `names[0]` is the only entry.
    auto names = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
    EXPECT_STREQ(reinterpret_cast<const char *>(base + names[0]), "winampGetOutModule");

    // A fresh load starts from a fresh record.
    r->hMainWindow = reinterpret_cast<HWND>(1);
    // A marker value of 1 is left in the record before unloading. If the old record's memory came
    // back on reload, `hMainWindow` would still read 1 instead of null.
    FreeLibrary(lib);
    lib = LoadLibraryA((s.folder.path + "out_orvelle.dll").c_str());
    get = reinterpret_cast<GetOutModuleFn>(
        reinterpret_cast<void *>(GetProcAddress(lib, "winampGetOutModule")));
    EXPECT_EQ(get()->hMainWindow, nullptr);
    FreeLibrary(lib);
}

// Reads the version resource from the built file without loading it.
TEST(Record, VersionResource)
{
    std::string path = BuildDir() + "out_orvelle.dll";
    DWORD handle = 0;
    // A size of 0 means the file has no version resource; the assertion stops there, before an
    // empty buffer is used.
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<char> data(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, data.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    // The root path "\\" returns the fixed-size block. In it, each MS field packs the major
    // version in its high word and the minor in its low word, so 0x00010003 is 1.3.
    ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010003u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010003u);
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));
    struct { const char *key, *value; } strings[] = {
        {"FileDescription", "Orvelle v1.3 (x86)"},
        {"FileVersion", "1.3"},
        {"ProductVersion", "1.3"},
        {"OriginalFilename", "out_orvelle.dll"},
    };
    for (auto &c : strings) {
        char *value = nullptr;
        // The string table is looked up under a single language and code-page block key. A
        // resource built under another key fails the first `VerQueryValueA`.
        std::string key = std::string("\\StringFileInfo\\040904b0\\") + c.key;
        ASSERT_TRUE(VerQueryValueA(data.data(), key.c_str(), reinterpret_cast<void **>(&value),
                                   &length)) << c.key;
        EXPECT_STREQ(value, c.value) << c.key;
    }
}

// Config and About of our record, as the player's preferences call them, and the same boxes
// from the Output submenu's own items.
TEST(Boxes, UsageAndAboutTexts)
{
    Player p;
    // An entry value of 2 makes `out_wave.dll` the enabled primary (see the Settings tests).
    // `messages=0` keeps other message boxes from joining those counted below.
    p.Start({{"out_wave.dll", 2}}, "messages=0\n");
    HWND owner = CreateWindowA("STATIC", "prefs", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                               nullptr, nullptr);
    BoxAnswerer boxes;
    p.s.record->Config(owner);
    p.s.record->About(owner);
    p.s.Command(463);  // Usage...
    p.s.Command(207);  // About
    // Boxes 0 and 1 come from the direct Config and About calls, and boxes 2 and 3 from the menu
    // commands, in the order they were made.
    ASSERT_EQ(boxes.seen.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const Box &b = boxes.seen[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(b.caption, "Orvelle");
        EXPECT_FALSE(b.yesNo);
        EXPECT_TRUE(b.iconInfo);
        // The direct calls show their boxes over the window passed in. The menu commands show
        // theirs over the player's main window.
        EXPECT_EQ(b.owner, i < 2 ? owner : p.s.host.window);
    }
    EXPECT_EQ(boxes.seen[0].text, USAGE);
    EXPECT_EQ(boxes.seen[2].text, USAGE);
    EXPECT_EQ(boxes.seen[3].text, boxes.seen[1].text);

    std::smatch m;
    const std::string &about = boxes.seen[1].text;
    // The author and e-mail lines are checked only for shape. The build stamp is checked as
    // weekday, month, space-padded day, time and year, in that order; group 3 takes a day such as
    // " 5".
    ASSERT_TRUE(std::regex_match(
        about, m,
        std::regex("Orvelle v1\\.3 \\(x86\\)\nAuthor: [^\n]+\nE-mail: [^\n]+@[^\n]+\n\n"
                   "Compiled on: (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
                   "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([ 0-9]\\d) "
                   "(\\d\\d):(\\d\\d):(\\d\\d) (\\d{4})")))
        << about;
    // The weekday fits the date.
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    SYSTEMTIME st = {};
    for (int i = 0; i < 12; ++i)
        if (m[2] == months[i])
            st.wMonth = WORD(i + 1);
    // `std::stoi` skips the leading space of a padded day, so " 5" gives 5.
    st.wDay = WORD(std::stoi(m[3]));
    st.wYear = WORD(std::stoi(m[7]));
    FILETIME ft;
    // Only year, month and day are set. The round trip through `FILETIME` makes Windows fill in
    // `wDayOfWeek`, which the first call does not read. A date that does not exist makes the first
    // call fail.
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(m[1], days[st.wDayOfWeek]);
    DestroyWindow(owner);
}

// Which output the player has selected decides whether the Output item is grayed (with
// "Output Menu Always Enabled" off). Records are ours only by id, and a lookup that finds no
// loaded module, no export or a null record means "another output".
TEST(Lookups, SelectedOutputDecidesTheOutputItem)
{
    struct Case {
        const char *selected;
        bool grayed;
    } cases[] = {
        {"out_orvelle.dll", false},
        {"out_disk.dll", true},          // another loaded plug-in
        {"out_missing.dll", true},       // not loaded
        {"out_noexport.dll", true},      // no winampGetOutModule
        {"out_nullrecord.dll", true},    // returns null
        {"out_twin.dll", false},         // another file whose record carries our id
        {"out_lookalike.dll", true},     // our description, another id
        {"", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.selected);
        Player p;
        p.s.AddOutput("out_noexport.dll", true, "out_noexport.dll");
        p.s.AddOutput("out_nullrecord.dll", true, "out_nullrecord.dll");
        StandinState *twin = p.s.AddOutput("out_twin.dll");
        twin->module->id = 41650432;
        StandinState *look = p.s.AddOutput("out_lookalike.dll");
        strcpy(look->description, "Orvelle v1.3 (x86)");
        // Start-up is run by hand below, after the selected output has been set.
        p.Start({{"out_disk.dll", 1}}, "messages=0\n", false);
        p.s.host.outputPlugin = c.selected;
        ASSERT_TRUE(p.s.RunStartUp());
        UINT grayed = c.grayed ? MF_GRAYED : 0;
        EXPECT_EQ(MenuState(p.s.host.options, 202, false) & MF_GRAYED, grayed);
        EXPECT_EQ(MenuState(p.s.host.popup, 202, false) & MF_GRAYED, grayed);
        // The Options item keeps its bold default state whether or not it is grayed.
        EXPECT_TRUE(MenuState(p.s.host.options, 202, false) & MFS_DEFAULT);

        // Asked afresh when the player says its output changed.
        p.s.host.outputPlugin = c.grayed ? "out_orvelle.dll" : "out_disk.dll";
        p.s.Command(0, WM_WA_IPC, IPC_CB_OUTPUTCHANGED);
        UINT now = c.grayed ? 0 : MF_GRAYED;
        EXPECT_EQ(MenuState(p.s.host.options, 202, false) & MF_GRAYED, now);
        EXPECT_EQ(MenuState(p.s.host.popup, 202, false) & MF_GRAYED, now);
    }
}

// The DSP item and its command follow the player's active DSP module from the INI file.
TEST(Lookups, ActiveDspModule)
{
    struct Case {
        const char *name;   // "dspplugin_name"; null: key absent
        int number;
        bool nullHeader, nullModule;
        bool found;
    } cases[] = {
        {"dsp_echo.dll", 3, false, false, true},
        {"dsp_echo.dll", 0, false, false, true},
        {nullptr, 0, false, false, false},
        {"", 0, false, false, false},
        {"dsp_unloaded.dll", 0, false, false, false},
        {"out_disk.dll", 0, false, false, false},  // loaded, no DSP export
        {"dsp_echo.dll", 1, true, false, false},
        {"dsp_echo.dll", 1, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "<absent>") + " " + std::to_string(c.number));
        Player p;
        DspStandinState *dsp = p.s.AddDsp("dsp_echo.dll");
        ASSERT_NE(dsp, nullptr);
        dsp->nullHeader = c.nullHeader;
        dsp->nullModule = c.nullModule;
        p.Start({{"out_disk.dll", 2}}, "messages=0\n", false);
        // A `[Winamp]` section is appended to the INI file that `Start` wrote. Without a name, the
        // section is empty and both keys are absent.
        FILE *f = fopen(p.s.folder.Ini().c_str(), "ab");
        fprintf(f, "[Winamp]\n");
        if (c.name)
            fprintf(f, "dspplugin_name=%s\ndspplugin_num=%d\n", c.name, c.number);
        fclose(f);
        ASSERT_TRUE(p.s.RunStartUp());

        HMENU output = p.s.OutputSubmenu();
        EXPECT_EQ(MenuText(output, 1487, false), "No DSP/Effect Plugin");
        // Until the first `WM_INITMENUPOPUP` the item keeps its built-in text and stays enabled,
        // even when no DSP will be found.
        EXPECT_EQ(MenuState(output, 1487, false) & MF_GRAYED, 0u);  // before the first refresh
        p.s.Command(WPARAM(output), WM_INITMENUPOPUP, 0);
        EXPECT_EQ(MenuText(output, 1487, false), c.found ? "Stand-in echo DSP" : "No DSP/Effect Plugin");
        EXPECT_EQ(MenuState(output, 1487, false) & MF_GRAYED, c.found ? 0u : UINT(MF_GRAYED));

        dsp->configCalls = 0;
        // The command is handled, returning 0, whether or not a module was found. The DSP's Config
        // runs only when one was. The stored number reaches it unchanged, 0 and 3 alike.
        EXPECT_EQ(p.s.Command(1487), 0);
        EXPECT_EQ(dsp->configCalls, c.found ? 1 : 0);
        if (c.found) {
            EXPECT_EQ(dsp->lastConfigModule, &dsp->module);
            EXPECT_EQ(dsp->lastIndex, c.number);
        }
    }
}

// Flags, defaults and the stored state of each plug-in, read from the INI file at start-up.
TEST(Settings, FirstStartUpWritesOnlyTheExclusionList)
{
    Player p;
    p.s.AddOutput("out_disk.dll");
    p.s.LoadOrvelle();
    ASSERT_TRUE(p.s.RunStartUp());
    // A first start-up writes the exclusion list alone; the switches' defaults are not stored.
    EXPECT_EQ(IniSection(p.s.folder.Ini(), "Orvelle"), "exclude=out_volumelogic.dll;\n");
    // Defaults: messages on, autoplay and menu off; the plug-in disabled.
    HMENU prefs = GetSubMenu(p.s.OutputSubmenu(), GetMenuItemCount(p.s.OutputSubmenu()) - 2);
    EXPECT_TRUE(MenuState(prefs, 719, false) & MF_CHECKED);
    EXPECT_FALSE(MenuState(prefs, 975, false) & MF_CHECKED);
    EXPECT_FALSE(MenuState(prefs, 1231, false) & MF_CHECKED);
    EXPECT_EQ(MenuState(p.s.OutputSubmenu(), 0) & (MF_CHECKED | MFS_DEFAULT), 0u);
}

TEST(Settings, StoredValuesAndTheirMeaning)
{
    // The stored values read as numbers with nonzero meaning on: "-3" and "2" are on, "abc" and an
    // empty value are off, and "12abc" reads as 12 and is on. Absent keys give the defaults.
    struct Case {
        const char *keys;
        bool messages, autoplay, menu;
    } cases[] = {
        {"messages=0\nautoplay=1\nmenu=1\n", false, true, true},
        {"messages=-3\nautoplay=2\nmenu=0\n", true, true, false},
        {"messages=abc\nautoplay=\nmenu=12abc\n", false, false, true},
        {"", true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        Player p;
        // From the expected states below: 2 marks the primary (checked and bold); 1, 3 and 7 are
        // enabled only; 0 and -1 are off.
        p.Start({{"out_a.dll", 0}, {"out_b.dll", 1}, {"out_c.dll", 2}, {"out_d.dll", 3},
                 {"out_e.dll", 7}, {"out_f.dll", -1}},
                c.keys);
        HMENU out = p.s.OutputSubmenu();
        HMENU prefs = GetSubMenu(out, GetMenuItemCount(out) - 2);
        EXPECT_EQ(bool(MenuState(prefs, 719, false) & MF_CHECKED), c.messages);
        EXPECT_EQ(bool(MenuState(prefs, 975, false) & MF_CHECKED), c.autoplay);
        EXPECT_EQ(bool(MenuState(prefs, 1231, false) & MF_CHECKED), c.menu);
        struct { const char *name; UINT state; } entries[] = {
            {"out_a.dll", 0}, {"out_b.dll", MF_CHECKED}, {"out_c.dll", MF_CHECKED | MFS_DEFAULT},
            {"out_d.dll", MF_CHECKED}, {"out_e.dll", MF_CHECKED}, {"out_f.dll", 0},
        };
        for (auto &e : entries)
            EXPECT_EQ(MenuState(out, p.IndexOf(e.name)) & (MF_CHECKED | MFS_DEFAULT), e.state)
                << e.name;
    }
}

TEST(Settings, SwitchesAreWrittenAtOnce)
{
    Player p;
    p.Start({{"out_disk.dll", 2}}, "messages=1\nautoplay=0\nmenu=0\n");
    // The selected output is not ours, so item 202 is grayed unless the menu switch is on.
    p.s.host.outputPlugin = "out_disk.dll";
    HMENU out = p.s.OutputSubmenu();
    HMENU prefs = GetSubMenu(out, GetMenuItemCount(out) - 2);
    struct { WPARAM id; const char *key; } switches[] = {
        {719, "messages"}, {975, "autoplay"}, {1231, "menu"}};
    for (auto &sw : switches) {
        SCOPED_TRACE(sw.key);
        std::string before = IniValue(p.s.folder.Ini(), "Orvelle", sw.key);
        // The INI value, not the menu, gives the starting state. Each pair of commands toggles and
        // then restores, so every switch ends where it began.
        bool on = before != "0";
        EXPECT_EQ(p.s.Command(sw.id), 0);
        EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", sw.key), on ? "0" : "1");
        EXPECT_EQ(bool(MenuState(prefs, UINT(sw.id), false) & MF_CHECKED), !on);
        p.s.Command(sw.id);
        EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", sw.key), on ? "1" : "0");
        EXPECT_EQ(bool(MenuState(prefs, UINT(sw.id), false) & MF_CHECKED), on);
    }
    // "Output Menu Always Enabled" re-applies the grayed rule at once.
    p.s.Command(1231);
    EXPECT_EQ(MenuState(p.s.host.options, 202, false) & MF_GRAYED, 0u);
    p.s.Command(1231);
    EXPECT_EQ(MenuState(p.s.host.options, 202, false) & MF_GRAYED, UINT(MF_GRAYED));
}

TEST(Settings, ExclusionListIsWrittenBackAsRead)
{
    // The stored list is 300 'x' characters followed by ";out_disk.dll;", 314 in all. It is
    // expected back as its first 259 characters, all 'x'.
    std::string longList(300, 'x');
    longList += ";out_disk.dll;";
    struct Case {
        std::string stored;  // empty: no key
        std::string after;
    } cases[] = {
        {"", "out_volumelogic.dll;"},
        {"out_disk.dll;", "out_disk.dll;"},
        {longList, longList.substr(0, 259)},
    };
    for (const Case &c : cases) {
        Player p;
        // An empty stored value writes no exclude key at all, so the default list is what is
        // written back.
        p.Start({{"out_disk.dll", 1}},
                c.stored.empty() ? "" : "exclude=" + c.stored + "\n");
        EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "exclude"), c.after);
    }
}

}  // namespace
