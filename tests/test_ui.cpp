// The Output submenu as the user meets it: its layout in the player's menus, every command,
// what the hooks let through to the player, the refresh on opening, and shutdown.
#include <stdio.h>
#include "support/harness.h"

namespace {

// Expected box texts, compared whole against what BoxAnswerer records, so any change of wording in
// the library must be mirrored here. ToggleEntry shows this notice once per condition when
// enabling: once while another output plays, once while another is selected, twice when both hold.
const char NOT_IN_USE[] =
    "'Orvelle' does not seem to be enabled.\n"
    "The current audio is using another output plugin, the plugin will be enabled for the next "
    "audio to be played.\n"
    "(Note: some input plugins may bypass the default output plugin and use a predetermined "
    "output plugin)";
// Shown when the primary is toggled while playback is paused or running and confirmations are on;
// its stored value stays 2. With messages=0 the same toggle does nothing and shows nothing.
const char PRIMARY_BUSY[] = "Primary output plugin cannot be disabled while playback.";
// Yes/No question when the primary is toggled while stopped with confirmations on: IDYES stores 0,
// IDNO keeps 2. With messages=0 it is disabled without asking.
const char DISABLE_PRIMARY[] =
    "Playback will be disabled until a primary output plugin has been set.\n\n"
    "Do you want to continue and disable the primary output plugin ?";
// Yes/No question from Set Primary on a disabled entry. IDNO leaves every stored value as it was;
// IDYES, or confirmations off, lets out_t.dll take the primary.
const char ENABLE_FIRST[] =
    "Primary output plugin could not be set because it is not enabled.\n\n"
    "Do you want to enable the output plugin before setting it as primary ?";


// Returns a zeroed MENUITEMINFOA with cbSize set, which GetMenuItemInfoA requires, and with the
// mask choosing which fields the call fills.
MENUITEMINFOA Info(UINT mask)
{
    MENUITEMINFOA mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = mask;
    return mii;
}

// The Output submenu is laid out as the entries, a separator, Preferences... and About, so it has
// N + 3 items. The Preferences item therefore sits at count - 2: with two entries, count is 5 and
// the item is at index 3.
HMENU Preferences(Session &s)
{
    HMENU out = s.OutputSubmenu();
    return GetSubMenu(out, GetMenuItemCount(out) - 2);
}

// With three entries the Output submenu has six items: entries 0 to 2, the separator at 3,
// Preferences at 4 and About at 5.
TEST(Menus, OutputPreferencesAndEntrySubmenus)
{
    Player p;
    p.Start({{"out_a.dll", 0}, {"out_b.dll", 1}, {"out_c.dll", 2}}, "messages=1\nautoplay=1\n");
    HMENU out = p.s.OutputSubmenu();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(GetMenuItemCount(out), 6);
    // Stored values 0, 1 and 2 map to unchecked, checked, and checked plus default; the default
    // item marks the primary.
    UINT expectedState[] = {0, MF_CHECKED, MF_CHECKED | MFS_DEFAULT};
    const char *names[] = {"out_a.dll", "out_b.dll", "out_c.dll"};
    for (int n = 0; n < 3; ++n) {
        int i = p.IndexOf(names[n]);
        SCOPED_TRACE(names[n]);
        EXPECT_EQ(MenuState(out, i) & (MF_CHECKED | MFS_DEFAULT | MF_GRAYED), expectedState[n]);
        EXPECT_EQ(MenuType(out, i), UINT(MFT_STRING | MFT_RADIOCHECK));
        // GetMenuItemID answers -1 for an item that opens a submenu. The item's own id, read next
        // through MIIM_ID, equals its position.
        EXPECT_EQ(GetMenuItemID(out, i), UINT(-1));  // opens a submenu
        MENUITEMINFOA mii = Info(MIIM_ID);
        GetMenuItemInfoA(out, i, TRUE, &mii);
        EXPECT_EQ(mii.wID, UINT(i));

        HMENU sub = GetSubMenu(out, i);
        ASSERT_EQ(GetMenuItemCount(sub), 6);
        // An entry's commands carry the entry index from bit 8 up and a sub-command in the low
        // byte: 203 toggle, 204 set primary, 205 preferences, 206 about. For entry 2, toggle is (2
        // << 8) | 203 = 715.
        UINT b = UINT(i) << 8;
        UINT ids[] = {b | 203, 0, b | 204, 0, b | 205, b | 206};
        // Before any opening the toggle item's text is empty. WM_INITMENUPOPUP fills it with
        // Enable or Disable, as RefreshOnOpening checks.
        const char *texts[] = {"", "", "Set Primary Output", "", "Preferences...", "About"};
        for (int k = 0; k < 6; ++k) {
            if (ids[k] == 0) {
                EXPECT_TRUE(MenuType(sub, k) & MFT_SEPARATOR) << k;
                continue;
            }
            EXPECT_EQ(GetMenuItemID(sub, k), ids[k]) << k;
            EXPECT_EQ(MenuText(sub, k), texts[k]) << k;
        }
        EXPECT_EQ(GetMenuDefaultItem(sub, FALSE, 0), b | 203);
    }
    EXPECT_TRUE(MenuType(out, 3) & MFT_SEPARATOR);
    EXPECT_EQ(MenuText(out, 4), "Preferences...");
    EXPECT_EQ(MenuText(out, 5), "About");
    // About carries id 207. The Preferences item is read with MIIM_SUBMENU to reach its popup, and
    // its id is checked as 207 too.
    EXPECT_EQ(GetMenuItemID(out, 5), 207u);
    MENUITEMINFOA mii = Info(MIIM_ID | MIIM_SUBMENU);
    GetMenuItemInfoA(out, 4, TRUE, &mii);
    EXPECT_EQ(mii.wID, 207u);

    HMENU prefs = mii.hSubMenu;
    // The check marks follow the keys given to Start: autoplay=1 and messages=1 check those two
    // items, and Output Menu Always Enabled starts unchecked.
    ASSERT_EQ(GetMenuItemCount(prefs), 8);
    struct { UINT id; const char *text; bool checked; } items[] = {
        {1487, "No DSP/Effect Plugin", false}, {0, "", false},
        {975, "Autoplay On Startup", true}, {719, "Display Confirmation Messages", true},
        {1231, "Output Menu Always Enabled", false}, {0, "", false}, {463, "Usage...", false},
        {1743, "Output Timing...", false},
    };
    for (int k = 0; k < 8; ++k) {
        if (items[k].id == 0) {
            EXPECT_TRUE(MenuType(prefs, k) & MFT_SEPARATOR) << k;
            continue;
        }
        EXPECT_EQ(GetMenuItemID(prefs, k), items[k].id) << k;
        EXPECT_EQ(MenuText(prefs, k), items[k].text) << k;
        EXPECT_EQ(bool(MenuState(prefs, k) & MF_CHECKED), items[k].checked) << k;
    }
}

// Where the Output item lands in the player's main popup menu, and that the options menu
// gets it before its last item; both carry the same submenu.
TEST(Menus, OutputItemPlacement)
{
    // Each case lists the host popup's item ids around the anchor 40258 and where the Output item
    // is expected. In the listed cases with a submenu after the anchor, the expected position is
    // three past that submenu: at 4 gives 7, at 1 gives 4. Without the anchor nothing is inserted.
    struct Case {
        std::vector<int> popup;  // 0: submenu, -1: separator
        int position;            // -1: not inserted
    } cases[] = {
        {{40001, 40258, 40259, 40260, 0, 40300}, 7},   // submenu at 4 -> 7
        {{40258, 0, 40001, 40002, 40003}, 4},          // submenu right after the anchor
        {{40001, 40258, 40259, 0, 40300, 40301}, 6},   // lands at the end
        {{40001, 40002, 0, 40003}, -1},                // no anchor
        {{40001, 40258}, 5},                           // anchor last: past the end, appended
        {{-1, 40258, -1, 40002, 0}, 7},                // a separator has no submenu
    };
    for (const Case &c : cases) {
        Player p;
        CreateStandinHost(p.s.host, c.popup);
        p.Start({{"out_a.dll", 1}});
        SCOPED_TRACE(c.position);
        HMENU out = p.s.OutputSubmenu();
        ASSERT_NE(out, nullptr);
        int count = GetMenuItemCount(p.s.host.popup);
        if (c.position < 0) {
            EXPECT_EQ(count, int(c.popup.size()));
            EXPECT_EQ(MenuState(p.s.host.popup, 202, false), 0xFFFFFFFFu);
        } else {
            // A position past the end means the item was appended. For example {40001, 40258}
            // grows to 3 items, so position 5 is read at index 2.
            int at = c.position < count ? c.position : count - 1;
            MENUITEMINFOA mii = Info(MIIM_ID | MIIM_SUBMENU);
            ASSERT_TRUE(GetMenuItemInfoA(p.s.host.popup, at, TRUE, &mii));
            EXPECT_EQ(mii.wID, 202u);
            EXPECT_EQ(mii.hSubMenu, out);
            EXPECT_EQ(MenuText(p.s.host.popup, at), "Output");
        }
        // The options menu: before its last item.
        ASSERT_EQ(GetMenuItemCount(p.s.host.options), 4);
        // After insertion the options menu has 4 items: Output at 2, as its default and sharing
        // the popup's submenu, before the last item 40014. Quit brings it back to 3, as ShutDown
        // checks.
        EXPECT_EQ(GetMenuItemID(p.s.host.options, 3), 40014u);
        EXPECT_EQ(MenuText(p.s.host.options, 2), "Output");
        EXPECT_EQ(GetSubMenu(p.s.host.options, 2), out);
        EXPECT_EQ(MenuState(p.s.host.options, 2), UINT(MFS_DEFAULT));
    }
}

// Toggling one plug-in ("out_t.dll") beside a second one, in every situation that matters.
TEST(Commands, ToggleEntry)
{
    // The player's IPC_ISPLAYING answers: 0 stopped, 1 playing, 3 paused.
    enum { STOPPED = 0, PLAYING = 1, PAUSED = 3 };
    // Each row sets out_t.dll's stored value (0 disabled, 1 enabled, 2 primary), the player's
    // state, and the answers fed to the boxes. It then gives the boxes, stored value, Open/Close
    // calls and item state expected afterwards.
    struct Case {
        const char *what;
        int stored;          // out_t.dll's stored value
        int messages;
        int play;            // the player's answer to IPC_ISPLAYING
        bool open;           // Open has been called
        bool ours;           // the player's selected output is us
        std::vector<int> answers;
        std::vector<const char *> boxes;
        const char *after;   // stored value after
        int opens, closes;   // calls out_t.dll receives
        UINT state;          // its item's state after
    } cases[] = {
        {"enable stopped", 0, 1, STOPPED, false, true, {}, {}, "1", 0, 0, MF_CHECKED},
        {"enable joins the stream", 0, 1, PLAYING, true, true, {}, {}, "1", 1, 0, MF_CHECKED},
        {"enable while paused opens at once", 0, 1, PAUSED, true, true, {}, {}, "1", 1, 0,
         MF_CHECKED},
        {"enable, playing through another output", 0, 1, PLAYING, false, true, {},
         {NOT_IN_USE}, "1", 0, 0, MF_CHECKED},
        {"enable, another output selected", 0, 1, STOPPED, false, false, {}, {NOT_IN_USE}, "1",
         0, 0, MF_CHECKED},
        {"enable, both notices", 0, 1, PLAYING, false, false, {}, {NOT_IN_USE, NOT_IN_USE},
         "1", 0, 0, MF_CHECKED},
        {"enable, notices off", 0, 0, PLAYING, false, false, {}, {}, "1", 0, 0, MF_CHECKED},
        {"disable closes it", 1, 1, PLAYING, true, true, {}, {}, "0", 1, 1, 0},
        {"disable stopped", 1, 1, STOPPED, false, true, {}, {}, "0", 0, 0, 0},
        {"primary while paused", 2, 1, PAUSED, true, true, {}, {PRIMARY_BUSY}, "2", 1, 0,
         MF_CHECKED | MFS_DEFAULT},
        {"primary while playing, quiet", 2, 0, PLAYING, true, true, {}, {}, "2", 1, 0,
         MF_CHECKED | MFS_DEFAULT},
        {"primary, declined", 2, 1, STOPPED, false, true, {IDNO}, {DISABLE_PRIMARY}, "2", 0, 0,
         MF_CHECKED | MFS_DEFAULT},
        {"primary, accepted", 2, 1, STOPPED, false, true, {IDYES}, {DISABLE_PRIMARY}, "0", 0, 0,
         0},
        {"primary, quiet", 2, 0, STOPPED, false, true, {}, {}, "0", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Player p;
        // out_o.dll is primary unless out_t.dll is, and is only enabled in that case, so each row
        // has exactly one primary.
        p.Start({{"out_t.dll", c.stored}, {"out_o.dll", c.stored == 2 ? 1 : 2}},
                "messages=" + std::to_string(c.messages) + "\n");
        // Calling Open first gives a stream that the toggle can join or leave. Its arguments
        // 32000, 900 and 300 are checked below against every Open out_t.dll logs.
        if (c.open) {
            ASSERT_GE(p.s.record->Open(32000, 1, 16, 900, 300), 0);
        }
        p.s.host.playState = c.play;
        // Pointing the player's selected output at out_o.dll means our library is not the one in
        // use, which adds a NOT_IN_USE notice on enable.
        if (!c.ours)
            p.s.host.outputPlugin = "out_o.dll";
        int i = p.IndexOf("out_t.dll");
        BoxAnswerer boxes;
        boxes.answers = c.answers;
        EXPECT_EQ(p.s.Command(p.Id("out_t.dll", 203)), 0);

        ASSERT_EQ(boxes.seen.size(), c.boxes.size());
        for (size_t k = 0; k < c.boxes.size(); ++k) {
            EXPECT_EQ(boxes.seen[k].text, c.boxes[k]);
            EXPECT_EQ(boxes.seen[k].caption, "Orvelle");
            EXPECT_EQ(boxes.seen[k].owner, p.s.host.window);
            // Only DISABLE_PRIMARY is a question, with Yes/No buttons and a question icon. The
            // notices carry the information icon and no Yes/No buttons.
            bool question = c.boxes[k] == DISABLE_PRIMARY;
            EXPECT_EQ(boxes.seen[k].yesNo, question);
            EXPECT_EQ(boxes.seen[k].question, question);
            EXPECT_EQ(boxes.seen[k].iconInfo, !question);
        }
        StandinState *t = p.out["out_t.dll"];
        EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_t.dll"), c.after);
        EXPECT_EQ(CountOps(t, OP_OPEN), c.opens);
        EXPECT_EQ(CountOps(t, OP_CLOSE), c.closes);
        EXPECT_EQ(MenuState(p.s.OutputSubmenu(), i) & (MF_CHECKED | MFS_DEFAULT), c.state);
        // A forwarded Open must carry the player's sample rate and its last two arguments
        // unchanged.
        for (LONG k = 0; k < t->logged; ++k) {
            if (t->log[k].op != OP_OPEN)
                continue;
            EXPECT_EQ(t->log[k].args[0], 32000);
            EXPECT_EQ(t->log[k].args[3], 900);
            EXPECT_EQ(t->log[k].args[4], 300);
        }
        // Audio reaches it exactly when it is enabled.
        char block[64];
        // One more Write after the command reaches out_t.dll only if its item ended checked, and
        // violations stays 0 because nothing arrives while it is closed.
        LONG writes = CountOps(t, OP_WRITE);
        if (c.open)
            p.s.record->Write(block, 64);
        EXPECT_EQ(t->violations, 0);
        if (c.open) {
            EXPECT_EQ(CountOps(t, OP_WRITE) - writes, c.state ? 1 : 0);
        }
    }
}

TEST(Commands, SetPrimary)
{
    // takes is true when out_t.dll ends as the primary. The boxes count is 0 or 1, and at most one
    // ENABLE_FIRST question is asked.
    struct Case {
        const char *what;
        int stored;  // of out_t.dll; out_a.dll is 2, out_b.dll 0, out_c.dll 1
        int messages;
        std::vector<int> answers;
        size_t boxes;
        bool takes;
    } cases[] = {
        {"enabled", 1, 1, {}, 0, true},
        {"disabled, quiet", 0, 0, {}, 0, true},
        {"disabled, accepted", 0, 1, {IDYES}, 1, true},
        {"disabled, declined", 0, 1, {IDNO}, 1, false},
        {"already primary", 2, 1, {}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Player p;
        // out_a.dll is primary unless out_t.dll already is, in which case out_a.dll is only
        // enabled. out_b.dll (disabled) and out_c.dll (enabled) are bystanders whose values must
        // not move.
        p.Start({{"out_a.dll", c.stored == 2 ? 1 : 2}, {"out_b.dll", 0}, {"out_c.dll", 1},
                 {"out_t.dll", c.stored}},
                "messages=" + std::to_string(c.messages) + "\n");
        BoxAnswerer boxes;
        boxes.answers = c.answers;
        EXPECT_EQ(p.s.Command(p.Id("out_t.dll", 204)), 0);
        ASSERT_EQ(boxes.seen.size(), c.boxes);
        if (c.boxes) {
            EXPECT_EQ(boxes.seen[0].text, ENABLE_FIRST);
            EXPECT_TRUE(boxes.seen[0].yesNo && boxes.seen[0].question);
        }
        std::string ini = p.s.folder.Ini();
        HMENU out = p.s.OutputSubmenu();
        // The former primary drops to 1 and stays enabled. In "already primary" it was 1 and stays
        // 1.
        if (c.takes) {
            EXPECT_EQ(IniValue(ini, "Orvelle", "out_t.dll"), "2");
            // out_a.dll stays enabled and is primary no more, whatever it was before.
            EXPECT_EQ(IniValue(ini, "Orvelle", "out_a.dll"), "1");
            EXPECT_EQ(IniValue(ini, "Orvelle", "out_b.dll"), "0");
            EXPECT_EQ(IniValue(ini, "Orvelle", "out_c.dll"), "1");
            EXPECT_EQ(GetMenuDefaultItem(out, TRUE, 0), UINT(p.IndexOf("out_t.dll")));
            p.out["out_t.dll"]->canWriteResult = 4321;
            EXPECT_EQ(p.s.record->CanWrite(), 4321);
        } else {
            EXPECT_EQ(IniValue(ini, "Orvelle", "out_t.dll"), "0");
            EXPECT_EQ(IniValue(ini, "Orvelle", "out_a.dll"), "2");
            EXPECT_EQ(GetMenuDefaultItem(out, TRUE, 0), UINT(p.IndexOf("out_a.dll")));
        }
        EXPECT_EQ(bool(MenuState(out, p.IndexOf("out_t.dll")) & MF_CHECKED), c.takes);
        // Nothing is open here, so taking the primary opens nothing.
        EXPECT_EQ(CountOps(p.out["out_t.dll"], OP_OPEN), 0);  // stopped: not opened here
    }
}

// A plug-in that set-primary enables while the stream is open joins it at once.
TEST(Commands, SetPrimaryWhileOpenOpensThePlugin)
{
    Player p;
    p.Start({{"out_a.dll", 2}, {"out_t.dll", 0}}, "messages=0\n");
    // A stream is open, so set-primary on disabled out_t.dll enables it without asking
    // (messages=0) and opens it once. The next Write then reaches it with no violation.
    ASSERT_GE(p.s.record->Open(44100, 2, 16, 0, 0), 0);
    p.s.host.playState = 1;
    p.s.Command(p.Id("out_t.dll", 204));
    EXPECT_EQ(CountOps(p.out["out_t.dll"], OP_OPEN), 1);
    char block[16];
    p.s.record->Write(block, 16);
    EXPECT_EQ(p.out["out_t.dll"]->violations, 0);
    EXPECT_EQ(CountOps(p.out["out_t.dll"], OP_WRITE), 1);
}

TEST(Commands, PluginConfigAndAboutGetThePlayerWindow)
{
    Player p;
    p.Start({{"out_a.dll", 1}, {"out_b.dll", 0}});
    for (const char *name : {"out_a.dll", "out_b.dll"}) {
        EXPECT_EQ(p.s.Command(p.Id(name, 205)), 0);
        EXPECT_EQ(p.s.Command(p.Id(name, 206)), 0);
        StandinState *st = p.out[name];
        EXPECT_EQ(CountOps(st, OP_CONFIG), 1);
        EXPECT_EQ(CountOps(st, OP_ABOUT), 1);
        for (LONG k = 0; k < st->logged; ++k)
            if (st->log[k].op == OP_CONFIG || st->log[k].op == OP_ABOUT) {
                EXPECT_EQ(st->log[k].window, p.s.host.window);
            }
    }
}

// What reaches the player's own hook: handled commands stop there, all else passes on.
TEST(Hooks, HandledCommandsStopTheChain)
{
    // In the rows, wParam 0x1CB is (1 << 8) | 203, the toggle of entry 1. 0x03CB names index 3,
    // one past three entries, so it passes untouched. A WM_COMMAND passes as a control
    // notification only when both its high word and lParam are nonzero; 0x1001CB with lParam 0
    // still toggles.
    struct Case {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        bool handled;
        int toggles;  // of entry 1
    } cases[] = {
        {WM_COMMAND, 0x1CB, 0, true, 1},
        {WM_SYSCOMMAND, 0x1CB, 0, true, 1},
        {WM_COMMAND, 0x101CB, 0, true, 1},        // accelerator: high word 1, lParam 0
        {WM_COMMAND, 0x1001CB, 0, true, 1},       // high bits past the low 16 are ignored
        {WM_COMMAND, 0x501CB, 0x1234, false, 0},  // a control's notification
        {WM_COMMAND, 0x1CB, 0x1234, true, 1},     // high word 0: still a command
        {WM_COMMAND, 0xFFCF, 0, true, 0},         // sub-command 255 is consumed
        {WM_COMMAND, 0x07CF, 0, false, 0},
        {WM_COMMAND, 0x03CB, 0, false, 0},        // index 3 of 3 entries
        {WM_COMMAND, 0x03CC, 0, false, 0},
        {WM_COMMAND, 0x03CD, 0, false, 0},
        {WM_COMMAND, 0x03CE, 0, false, 0},
        {WM_COMMAND, 40045, 0, false, 0},
        {WM_COMMAND, 0xCA, 0, false, 0},          // the Output item sends nothing we act on
        {WM_USER + 7, 0x1CB, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.message) + " " + std::to_string(c.wParam));
        Player p;
        CreateStandinHost(p.s.host);
        // Records which messages get through to the player's own hook, so a handled command shows
        // up as not seen.
        PlayerHooks hooks(p.s.host.window);
        p.Start({{"out_a.dll", 1}, {"out_b.dll", 1}, {"out_c.dll", 1}}, "messages=0\n");
        std::string name = MenuText(p.s.OutputSubmenu(), 1);
        // Sent, then posted: a handled toggle flips entry 1's stored value each time.
        const char *values[] = {c.toggles ? "0" : "1", "1"};
        for (bool post : {false, true}) {
            hooks.seen.clear();
            size_t commands = p.s.host.commands.size();
            if (post) {
                PostMessageA(p.s.host.window, c.message, c.wParam, c.lParam);
                PumpFor(30);
            } else {
                SendMessageA(p.s.host.window, c.message, c.wParam, c.lParam);
            }
            // Saw is true exactly for messages not handled: handled ones stop before the player's
            // hook.
            EXPECT_EQ(hooks.Saw(c.message, c.wParam), !c.handled) << post;
            // The message itself always reaches the player's window procedure.
            if (c.message == WM_COMMAND) {
                EXPECT_EQ(p.s.host.commands.size(), commands + 1) << post;
            }
            EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", name.c_str()), values[post]) << post;
        }
    }
}

// A posted command acts once, when the player takes it off the queue, not when it peeks.
TEST(Hooks, PeekingDoesNotAct)
{
    Player p;
    p.Start({{"out_a.dll", 1}}, "messages=0\n");
    // The toggle acts when PM_REMOVE takes the message off the queue. The three PM_NOREMOVE peeks
    // leave it at 1, and dispatching after removal does not flip it back.
    PostMessageA(p.s.host.window, WM_COMMAND, p.Id("out_a.dll", 203), 0);
    MSG msg;
    for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(PeekMessageA(&msg, p.s.host.window, WM_COMMAND, WM_COMMAND, PM_NOREMOVE));
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_a.dll"), "1");
    ASSERT_TRUE(PeekMessageA(&msg, p.s.host.window, WM_COMMAND, WM_COMMAND, PM_REMOVE));
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_a.dll"), "0");
    DispatchMessageA(&msg);
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_a.dll"), "0");
}

// Opening the Output submenu refreshes texts and grays what must not be used during playback.
TEST(Hooks, RefreshOnOpening)
{
    Player p;
    p.Start({{"out_p.dll", 2}, {"out_e.dll", 1}, {"out_d.dll", 0}}, "messages=0\n");
    HMENU out = p.s.OutputSubmenu();
    // Looks the item up by its command id in the entry's submenu and keeps only the grayed bit.
    auto state = [&](const char *name, UINT code) {
        int i = p.IndexOf(name);
        return MenuState(GetSubMenu(out, i), (UINT(i) << 8) | code, false) & MF_GRAYED;
    };
    auto text = [&](const char *name) {
        int i = p.IndexOf(name);
        return MenuText(GetSubMenu(out, i), (UINT(i) << 8) | 203, false);
    };
    // While playing (1) or paused (3), the primary's toggle and every entry's Set Primary are
    // grayed; stopped (0) grays nothing. The toggle text names the action: Disable for enabled or
    // primary, Enable for disabled.
    for (int play : {1, 3, 0}) {
        SCOPED_TRACE(play);
        p.s.host.playState = play;
        // WM_INITMENUPOPUP carries the opening menu's handle in wParam; only the Output submenu's
        // handle triggers the refresh.
        p.s.Command(WPARAM(out), WM_INITMENUPOPUP, 0);
        UINT busy = play ? UINT(MF_GRAYED) : 0u;
        EXPECT_EQ(state("out_p.dll", 203), busy);
        EXPECT_EQ(state("out_e.dll", 203), 0u);
        EXPECT_EQ(state("out_d.dll", 203), 0u);
        for (const char *n : {"out_p.dll", "out_e.dll", "out_d.dll"})
            EXPECT_EQ(state(n, 204), busy) << n;
        EXPECT_EQ(text("out_p.dll"), "Disable");
        EXPECT_EQ(text("out_e.dll"), "Disable");
        EXPECT_EQ(text("out_d.dll"), "Enable");
    }
    // Grayed while primary and playing; disabled by its hotkey once stopped, it must not stay
    // grayed.
    p.s.host.playState = 1;
    // This opening grays the primary's toggle while playing. The toggle then runs while stopped
    // with messages=0, so no question, and the next opening must clear the gray and show Enable.
    p.s.Command(WPARAM(out), WM_INITMENUPOPUP, 0);
    p.s.host.playState = 0;
    p.s.Command(p.Id("out_p.dll", 203));
    p.s.Command(WPARAM(out), WM_INITMENUPOPUP, 0);
    EXPECT_EQ(state("out_p.dll", 203), 0u);
    EXPECT_EQ(text("out_p.dll"), "Enable");
    // Another menu opening is not ours to touch.
    HMENU other = GetSubMenu(out, p.IndexOf("out_e.dll"));
    p.s.host.playState = 1;
    // An entry's own submenu opening, not the Output submenu, leaves Set Primary ungrayed even
    // while playing.
    p.s.Command(WPARAM(other), WM_INITMENUPOPUP, 0);
    EXPECT_EQ(state("out_e.dll", 204), 0u);
}

// After start-up, a WM_TIMER with wParam 0x10000 reaches the player's hook and neither queries
// settings again nor adds entries. One entry plus separator, Preferences and About stays 4 items.
TEST(Hooks, TimerAfterStartUpPassesWithoutEffect)
{
    Player p;
    CreateStandinHost(p.s.host);
    PlayerHooks hooks(p.s.host.window);
    p.Start({{"out_a.dll", 1}});
    int queries = p.s.host.iniQueries;
    hooks.seen.clear();
    SendMessageA(p.s.host.window, WM_TIMER, 0x10000, 0);
    PumpFor(50);
    EXPECT_TRUE(hooks.Saw(WM_TIMER, 0x10000));
    EXPECT_EQ(p.s.host.iniQueries, queries);
    EXPECT_EQ(GetMenuItemCount(p.s.OutputSubmenu()), 4);
}

// Quit with a stream open must take the Output item out of both menus and destroy the Output,
// Preferences and entry submenus. It must also leave commands, Write and CanWrite without effect
// and write no settings.
TEST(ShutDown, RemovesHooksMenusAndList)
{
    Player p;
    CreateStandinHost(p.s.host);
    PlayerHooks hooks(p.s.host.window);
    p.Start({{"out_a.dll", 2}, {"out_b.dll", 1}}, "messages=0\n");
    HMENU out = p.s.OutputSubmenu();
    HMENU prefs = Preferences(p.s);
    HMENU entry = GetSubMenu(out, 0);
    int popupCount = GetMenuItemCount(p.s.host.popup);
    // The toggle id of out_b.dll, taken before Quit and used afterwards to show that nothing acts
    // on it.
    int id = int(p.Id("out_b.dll", 203));
    ASSERT_GE(p.s.record->Open(44100, 2, 16, 0, 0), 0);

    p.s.Quit();
    // An all-ones state is GetMenuState's answer when no item matches, so id 202 is gone from both
    // menus.
    EXPECT_EQ(MenuState(p.s.host.popup, 202, false), 0xFFFFFFFFu);
    EXPECT_EQ(MenuState(p.s.host.options, 202, false), 0xFFFFFFFFu);
    EXPECT_EQ(GetMenuItemCount(p.s.host.popup), popupCount - 1);
    EXPECT_EQ(GetMenuItemCount(p.s.host.options), 3);
    EXPECT_FALSE(IsMenu(out));
    EXPECT_FALSE(IsMenu(prefs));
    EXPECT_FALSE(IsMenu(entry));

    // No hook acts any more, and the list is empty.
    hooks.seen.clear();
    // After Quit the toggle reaches the player's hook, and out_b.dll's stored value stays 1.
    p.s.Command(id);
    EXPECT_TRUE(hooks.Saw(WM_COMMAND, id));
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_b.dll"), "1");
    char block[16];
    // Write and CanWrite answer 0 with no plug-in left in the list, and out_a.dll sees no Write.
    EXPECT_EQ(p.s.record->Write(block, 16), 0);
    EXPECT_EQ(CountOps(p.out["out_a.dll"], OP_WRITE), 0);
    EXPECT_EQ(p.s.record->CanWrite(), 0);
    // Nothing was written at shutdown.
    EXPECT_EQ(IniValue(p.s.folder.Ini(), "Orvelle", "out_a.dll"), "2");
    // The library can go while the player goes on.
    FreeLibrary(p.s.library);
    // library and record are cleared because the module they came from is freed.
    p.s.library = nullptr;
    p.s.record = nullptr;
    // A command posted after unloading is pumped through the player's window with no hook of the
    // library left to run.
    PostMessageA(p.s.host.window, WM_COMMAND, id, 0);
    PumpFor(30);
}

}  // namespace
