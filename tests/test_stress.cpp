// Load: a playback thread hammering the audio operations while the main thread toggles plug-ins,
// sets primaries and opens the Output submenu; and the audio path's heap use, counted.
#include <atomic>
#include <random>
#include <thread>
#include "support/harness.h"

namespace {

TEST(Stress, PlaybackWhileTheUserClicksEverything)
{
    Player p;
    p.Start({{"out_p.dll", 2}, {"out_a.dll", 1}, {"out_b.dll", 0}, {"out_c.dll", 0},
             {"out_d.dll", 1}},
            "messages=0\n");
    for (auto &o : p.out)
        o.second->canWriteResult = 1 << 20;
    ASSERT_GE(p.s.record->Open(44100, 2, 16, 500, 100), 0);
    p.s.host.playState = 1;

    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::thread playback([&] {
        static char block[8192];
        DWORD start = GetTickCount();
        for (long k = 0; k < 2000000 && !stop && GetTickCount() - start < 60000; ++k) {
            p.s.record->Write(block, sizeof block);
            p.s.record->SetVolume(int(k & 255));
            p.s.record->SetPan(int(k % 255) - 127);
            if ((k & 63) == 0)
                p.s.record->Flush(int(k));
            p.s.record->CanWrite();
            p.s.record->GetOutputTime();
            rounds++;
        }
    });
    std::mt19937 random(12345);
    HMENU out = p.s.OutputSubmenu();
    const char *names[] = {"out_p.dll", "out_a.dll", "out_b.dll", "out_c.dll", "out_d.dll"};
    int index[5];
    for (int i = 0; i < 5; ++i)
        index[i] = p.IndexOf(names[i]);
    int actions = 0;
    for (; actions < 6000; ++actions) {
        int i = index[random() % 5];
        switch (random() % 4) {
        case 0:
        case 1:
            p.s.Command((WPARAM(i) << 8) | 203);
            break;
        case 2:
            p.s.Command((WPARAM(i) << 8) | 204);
            break;
        default:
            p.s.Command(WPARAM(out), WM_INITMENUPOPUP, 0);
            break;
        }
        if (actions % 64 == 0)
            PumpFor(0);
    }
    stop = true;
    playback.join();
    EXPECT_GT(rounds.load(), 1000);
    for (auto &o : p.out) {
        SCOPED_TRACE(o.first);
        EXPECT_EQ(o.second->violations, 0);
        EXPECT_EQ(o.second->doubleOpens, 0);
        // Open exactly when enabled.
        bool enabled = MenuState(out, p.IndexOf(o.first)) & MF_CHECKED;
        EXPECT_EQ(o.second->open, enabled ? 1 : 0);
    }
    p.s.record->Close();
    for (auto &o : p.out)
        EXPECT_EQ(o.second->open, 0) << o.first;
}

// The player opens and closes streams on its playback thread, sometimes skipping Close, and
// answers the waveOut question either way; meanwhile the user toggles, sets primaries, opens
// the submenu and answers every confirmation either way on the main thread. Every stand-in
// checks its own Open/Close alternation and that no audio reaches it while it is closed.
TEST(Stress, StreamsAndBoxesWhileTheUserClicksEverything)
{
    Player p;
    p.Start({{"out_p.dll", 2}, {"out_a.dll", 1}, {"out_b.dll", 0}, {"out_c.dll", 1},
             {"out_wave.dll", 0}},
            "messages=1\n");
    for (auto &o : p.out)
        o.second->canWriteResult = 1 << 20;
    std::mt19937 random(2026);
    auto answers = [&random](size_t n) {
        std::vector<int> a(n);
        for (int &x : a)
            x = random() % 2 ? IDYES : IDNO;
        return a;
    };

    std::atomic<bool> stop{false}, idle{false}, running{false};
    std::atomic<int> streams{0}, refused{0};
    std::vector<int> playbackAnswers = answers(100000);
    std::thread playback([&] {
        BoxAnswerer boxes;
        boxes.answers = playbackAnswers;
        static char block[4096];
        for (int cycle = 0; !stop; ++cycle) {
            running = false;  // an Open ends the stream before, whatever it answers
            if (p.s.record->Open(44100, 2, 16, 500, 100) < 0) {
                refused++;
                Sleep(2);
                continue;
            }
            streams++;
            running = true;
            for (int k = 0; k < 40 && !stop; ++k) {
                p.s.record->Write(block, sizeof block);
                p.s.record->SetVolume(k);
                if (k % 10 == 0)
                    p.s.record->Flush(k);
                p.s.record->CanWrite();
                p.s.record->GetOutputTime();
                p.s.record->IsPlaying();
                Sleep(k % 8 == 0 ? 1 : 0);
            }
            if (stop)
                break;  // left running for the check below
            if (cycle % 7 != 3) {  // now and then the player skips Close before the next Open
                p.PlayerClose();
                running = false;
            }
            Sleep(5 + cycle % 10);  // stopped for a moment
        }
        idle = true;
    });

    BoxAnswerer boxes;
    boxes.answers = answers(100000);
    HMENU out = p.s.OutputSubmenu();
    const char *names[] = {"out_p.dll", "out_a.dll", "out_b.dll", "out_c.dll", "out_wave.dll"};
    int index[5];
    for (int i = 0; i < 5; ++i)
        index[i] = p.IndexOf(names[i]);
    DWORD start = GetTickCount();
    int actions = 0;
    for (; actions < 3000 && GetTickCount() - start < 10000; ++actions) {
        int i = index[random() % 5];
        switch (random() % 5) {
        case 0:
        case 1:
            p.s.Command((WPARAM(i) << 8) | 203);
            break;
        case 2:
            p.s.Command((WPARAM(i) << 8) | 204);
            break;
        case 3:
            p.s.Command(WPARAM(out), WM_INITMENUPOPUP, 0);
            break;
        default:
            PumpFor(0);  // lets the playback thread's set-primary through
            break;
        }
    }
    stop = true;
    EXPECT_TRUE(PumpUntil([&] { return idle.load(); }, 20000));
    playback.join();
    EXPECT_GT(streams.load(), 3);
    printf("%d actions, %zu boxes on the main thread; %d streams, %d refused\n", actions,
           boxes.seen.size(), streams.load(), refused.load());
    for (auto &o : p.out) {
        SCOPED_TRACE(o.first);
        // Outside the player's Open, open exactly when enabled and a stream runs.
        bool enabled = MenuState(out, p.IndexOf(o.first)) & MF_CHECKED;
        EXPECT_EQ(o.second->open, running && enabled ? 1 : 0);
        EXPECT_EQ(o.second->violations, 0);
        EXPECT_EQ(o.second->doubleOpens, 0);
        EXPECT_EQ(o.second->overlaps, 0);
        EXPECT_EQ(o.second->closesWhileClosed, 0);
    }
    p.PlayerClose();
    for (auto &o : p.out)
        EXPECT_EQ(o.second->open, 0) << o.first;
}

// The player seeks, closes and opens from its main thread while its playback thread writes, and
// does so from inside plug-in calls too; in the end it quits, often inside a plug-in's call on
// the main thread while the playback thread is in a call of its own. Whatever the timing, no
// thread is left waiting for the other (the player then waits for its playback thread), nothing
// reaches a plug-in after that, and every stand-in's rules hold.
TEST(Stress, SeeksClosesOpensAndQuitInsidePluginCalls)
{
    std::mt19937 random(4242);
    const char *names[] = {"out_p.dll", "out_a.dll", "out_b.dll"};
    const int ops[] = {OP_WRITE, OP_FLUSH, OP_OPEN, OP_CLOSE};
    const DWORD mainThread = GetCurrentThreadId();
    int quitInside = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Player p;
        p.Start({{"out_p.dll", 2}, {"out_a.dll", 1}, {"out_b.dll", 1}},
                round % 2 ? "messages=0\nout_p.dll.delay=50\nout_a.dll.delay=20\n"
                          : "messages=0\n");
        for (auto &o : p.out)
            o.second->canWriteResult = 1 << 20;
        ASSERT_GE(p.s.record->Open(8000, 1, 8, 500, 100), 0);
        p.s.host.playState = 1;

        // With confirmations off, the only box is the waveOut question: none may come, since
        // the primary stays enabled throughout.
        BoxAnswerer boxes;
        std::atomic<size_t> playbackBoxes{0};
        std::atomic<bool> stop{false}, done{false};
        std::thread playback([&] {
            BoxAnswerer question;
            static char block[800];
            for (int k = 0; !stop; ++k) {
                p.s.record->Write(block, sizeof block);
                p.s.record->CanWrite();
                p.s.record->GetOutputTime();
                Sleep(k % 4 == 0 ? 1 : 0);
            }
            playbackBoxes = question.seen.size();
            done = true;
        });

        // One nested action, inside the nth call of one kind a stand-in receives. Every other
        // round it is Quit, inside a call the main thread makes.
        int act = round % 2 ? 3 : int(random() % 3);
        int op = act == 3 ? ops[1 + random() % 3] : ops[random() % 4];
        StandinState *where = p.out[names[random() % 3]];
        InsideCall nested{op, nullptr};
        StandinHook counting = [](StandinState *st, int o, void *context) {
            auto *c = static_cast<std::pair<InsideCall *, LONG *> *>(context);
            (void)st;
            if (o == c->first->op && InterlockedDecrement(c->second) == 0)
                c->first->act();
        };
        LONG left = LONG(1 + random() % (act == 3 ? 4 : 20));
        std::pair<InsideCall *, LONG *> context{&nested, &left};
        nested.act = [&] {
            bool onMain = GetCurrentThreadId() == mainThread;
            switch (act) {
            case 0: p.PlayerClose(); break;
            case 1: p.s.record->Open(8000, 1, 8, 500, 100); break;
            case 2: p.s.record->Flush(1234); break;
            default:
                if (onMain) {  // the player quits on its main thread only
                    p.s.Quit();
                    ++quitInside;
                }
            }
        };
        where->hookContext = &context;
        where->hook = counting;

        for (int k = 0; k < 150 && !p.s.quit; ++k) {
            switch (random() % 5) {
            case 0:
            case 1:
                p.s.record->Flush(k);  // a seek from the main thread
                break;
            case 2:
                p.s.Command(p.Id(names[1 + random() % 2], 203));
                break;
            case 3:
                p.PlayerClose();
                p.s.record->Open(8000, 1, 8, 500, 100);
                break;
            default:
                PumpFor(0);
                break;
            }
        }
        where->hook = nullptr;
        if (!p.s.quit)
            p.s.Quit();
        stop = true;
        // What the player does now: waits for its playback thread, without pumping.
        bool finished = false;
        for (DWORD start = GetTickCount(); !(finished = done.load()); Sleep(5))
            if (GetTickCount() - start > 5000)
                break;
        EXPECT_TRUE(finished) << "the playback thread was left waiting";
        playback.join();
        LONG calls = p.AllCalls();
        static char block[16];
        p.s.record->Write(block, sizeof block);
        p.s.record->Flush(0);
        p.PlayerClose();
        EXPECT_EQ(p.AllCalls(), calls) << "a plug-in was called after Quit";
        EXPECT_EQ(boxes.seen.size() + playbackBoxes, 0u) << "a false waveOut question";
        for (auto &o : p.out) {
            SCOPED_TRACE(o.first);
            EXPECT_EQ(o.second->violations, 0);
            EXPECT_EQ(o.second->doubleOpens, 0);
            EXPECT_EQ(o.second->overlaps, 0);
            EXPECT_EQ(o.second->closesWhileClosed, 0);
        }
    }
    printf("%d of 40 quits came inside a plug-in's call\n", quitInside);
    EXPECT_GE(quitInside, 10);
}

// ---- counting heap calls made by our library, through its import table ----

volatile LONG allocations, releases;
void *(__cdecl *realMalloc)(size_t);
void *(__cdecl *realCalloc)(size_t, size_t);
void *(__cdecl *realRealloc)(void *, size_t);
void(__cdecl *realFree)(void *);
LPVOID(WINAPI *realHeapAlloc)(HANDLE, DWORD, SIZE_T);
LPVOID(WINAPI *realHeapReAlloc)(HANDLE, DWORD, LPVOID, SIZE_T);

void *__cdecl CountMalloc(size_t n) { InterlockedIncrement(&allocations); return realMalloc(n); }
void *__cdecl CountCalloc(size_t n, size_t m) { InterlockedIncrement(&allocations); return realCalloc(n, m); }
void *__cdecl CountRealloc(void *q, size_t n) { InterlockedIncrement(&allocations); return realRealloc(q, n); }
void __cdecl CountFree(void *q) { if (q) InterlockedIncrement(&releases); realFree(q); }
LPVOID WINAPI CountHeapAlloc(HANDLE h, DWORD f, SIZE_T n) { InterlockedIncrement(&allocations); return realHeapAlloc(h, f, n); }
LPVOID WINAPI CountHeapReAlloc(HANDLE h, DWORD f, LPVOID q, SIZE_T n) { InterlockedIncrement(&allocations); return realHeapReAlloc(h, f, q, n); }

template <typename F> void Patch(void **slot, F replacement, F *original)
{
    DWORD old;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
    *original = reinterpret_cast<F>(*slot);
    *slot = reinterpret_cast<void *>(replacement);
    VirtualProtect(slot, sizeof *slot, old, &old);
}

int PatchHeapImports(HMODULE module)
{
    // Headers and thunks at the width of this build, which is the width of the library: a
    // 64-bit image has a longer optional header and 8-byte thunks.
    auto base = reinterpret_cast<BYTE *>(module);
    auto nt = reinterpret_cast<IMAGE_NT_HEADERS *>(
        base + reinterpret_cast<IMAGE_DOS_HEADER *>(base)->e_lfanew);
    if (nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC)
        return 0;
    auto &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int patched = 0;
    for (auto imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
         imp->Name; ++imp) {
        auto names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->OriginalFirstThunk);
        auto slots = reinterpret_cast<void **>(base + imp->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const char *name = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(
                                   base + names->u1.AddressOfData)->Name;
            std::string n = name;
            if (n == "malloc") Patch(slots, CountMalloc, &realMalloc), patched++;
            else if (n == "calloc") Patch(slots, CountCalloc, &realCalloc), patched++;
            else if (n == "realloc") Patch(slots, CountRealloc, &realRealloc), patched++;
            else if (n == "free") Patch(slots, CountFree, &realFree), patched++;
            else if (n == "HeapAlloc") Patch(slots, CountHeapAlloc, &realHeapAlloc), patched++;
            else if (n == "HeapReAlloc") Patch(slots, CountHeapReAlloc, &realHeapReAlloc), patched++;
        }
    }
    return patched;
}

// Without delays, and with delays whose silence goes out again after every Flush, through
// Write and through the primary's CanWrite; and with another output that refuses every other
// block, whose backlog fills and drains.
struct AudioPathCase {
    const char *keys;
    bool refuses;
};
class AudioPath : public ::testing::TestWithParam<AudioPathCase> {};
INSTANTIATE_TEST_SUITE_P(Delays, AudioPath,
                         ::testing::Values(AudioPathCase{"", false},
                                           AudioPathCase{"out_p.dll.delay=150\nout_a.dll.delay=40\n", false},
                                           AudioPathCase{"out_a.dll.delay=40\n", true}));

// Refuses every other Write, and answers its room.
void RefuseEveryOther(StandinState *st, int op, void *)
{
    if (op == OP_WRITE)
        st->writeResult = st->counts[OP_WRITE] % 2;
}

TEST_P(AudioPath, NoHeapAllocation)
{
    Player p;
    p.Start({{"out_p.dll", 2}, {"out_a.dll", 1}, {"out_b.dll", 0}},
            std::string("messages=0\n") + GetParam().keys);
    ASSERT_GE(PatchHeapImports(p.s.library), 4);  // malloc, calloc or realloc, free at least
    if (GetParam().refuses) {
        p.out["out_a.dll"]->hook = RefuseEveryOther;
        p.out["out_a.dll"]->canWriteResult = 6000;
    }
    p.out["out_p.dll"]->canWriteResult = 20000;
    ASSERT_GE(p.s.record->Open(44100, 2, 16, 500, 100), 0);
    p.s.host.playState = 1;
    allocations = releases = 0;
    static char block[8192];
    for (int k = 0; k < 20000; ++k) {
        p.s.record->Write(block, sizeof block);
        p.s.record->CanWrite();
        p.s.record->SetVolume(k & 255);
        p.s.record->SetPan(0);
        p.s.record->Flush(k);
        p.s.record->GetOutputTime();
        p.s.record->GetWrittenTime();
        p.s.record->IsPlaying();
        p.s.record->Pause(k & 1);
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(releases, 0);
    // With delays, each block had its silence ahead of it.
    if (GetParam().refuses) {
        EXPECT_GT(p.out["out_a.dll"]->refused, 1000);
        EXPECT_GT(CountOps(p.out["out_a.dll"], OP_CANWRITE), 1000);
    } else {
        EXPECT_EQ(CountOps(p.out["out_a.dll"], OP_WRITE), GetParam().keys[0] ? 20000 * 2 : 20000);
    }
    // The counting itself works: unloading frees what Quit retired.
    p.s.record->Close();
    p.s.Quit();
    FreeLibrary(p.s.library);
    p.s.library = nullptr;
    EXPECT_GT(releases, 0);
}

}  // namespace
