// The order graph of the waits noted in the test build (wait_check.h). Each thread keeps what
// it holds; a wait adds an edge from each resource held to the one awaited. The graph lives in
// memory named after the process, so that every load of the library in one test program adds
// to the same graph, and is looked through for a circle at every new edge.
#ifdef ORVELLE_WAIT_CHECK
#include <stdio.h>
#include <string.h>
#include "wait_check.h"
#include "../host/host.h"

namespace {

const char *const NAMES[WAIT_RESOURCES] = {
    "the state lock", "a plug-in's claim", "a thread's handling of sent messages",
    "a call of the player's on another thread"};

struct Graph {
    volatile LONG edge[WAIT_RESOURCES][WAIT_RESOURCES];
    char what[WAIT_RESOURCES][WAIT_RESOURCES][120];  // the first wait that added each edge
};

Graph *graph;
thread_local int held[WAIT_RESOURCES];

Graph *TheGraph()
{
    if (!graph) {
        char name[64];
        wsprintfA(name, "Local\\orvelle-wait-graph-%lu", GetCurrentProcessId());
        // Never closed: the graph outlives this load of the library, for the next one.
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            sizeof(Graph), name);
        if (mapping)
            graph = static_cast<Graph *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    }
    return graph;
}

bool OnMainThread()
{
    HWND window = ownModule.hMainWindow;
    return window && GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
}

void Say(const char *text)
{
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, DWORD(strlen(text)), &written, nullptr);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, DWORD(strlen(text)), &written, nullptr);
}

// Whether `target` can be reached from `at`; the way there is added to path.
bool Reaches(const Graph *g, int at, int target, unsigned seen, int *path, int *n)
{
    path[(*n)++] = at;
    if (at == target)
        return true;
    for (int next = 0; next < WAIT_RESOURCES; ++next)
        if (g->edge[at][next] && !(seen & (1u << next)) &&
            Reaches(g, next, target, seen | (1u << next), path, n))
            return true;
    --*n;
    return false;
}

void ReportCircle(const Graph *g, const int *path, int n)
{
    char text[2048];
    int used = wsprintfA(text, "\nWAIT CIRCLE: these waits can wait for each other:\n");
    for (int i = 0; i + 1 < n && used < 1800; ++i)
        used += wsprintfA(text + used, "  waiting for %s while holding %s: %s\n",
                          NAMES[path[i + 1]], NAMES[path[i]], g->what[path[i]][path[i + 1]]);
    Say(text);
    TerminateProcess(GetCurrentProcess(), 3);
}

}  // namespace

void NoteHold(WaitResource r)
{
    ++held[r];
}

void NoteLetGo(WaitResource r)
{
    if (held[r] > 0)
        --held[r];
}

void NoteWait(WaitResource r, const char *what, bool answersMessages, bool endsAtQuit)
{
    if (r == WAIT_STATE_LOCK && held[r])
        return;  // a critical section taken again by its holder does not wait
    Graph *g = TheGraph();
    if (!g)
        return;
    for (int from = 0; from < WAIT_RESOURCES; ++from) {
        bool holds = held[from] > 0 || (from == WAIT_THREAD_MESSAGES && !answersMessages);
        if (from == WAIT_PLAYER_CALL && endsAtQuit)
            holds = false;
        if (!holds || g->edge[from][r])
            continue;
        lstrcpynA(g->what[from][r], what, sizeof g->what[from][r]);
        InterlockedExchange(&g->edge[from][r], 1);
        // A way back from what is awaited to what is held closes a circle.
        int circle[WAIT_RESOURCES + 2] = {from};
        int n = 1;
        if (Reaches(g, r, from, 1u << r, circle, &n))
            ReportCircle(g, circle, n);
    }
}

NotePlayerCall::NotePlayerCall() : held(!OnMainThread())
{
    if (held)
        NoteHold(WAIT_PLAYER_CALL);
}

NotePlayerCall::~NotePlayerCall()
{
    if (held)
        NoteLetGo(WAIT_PLAYER_CALL);
}

// For the test rig: a stand-in plug-in's message to a window of another thread waits for that
// thread's message handling.
extern "C" __declspec(dllexport) void orvelleNoteWait(int resource, const char *what)
{
    // A thread blocked in SendMessage still answers what others send it.
    if (resource >= 0 && resource < WAIT_RESOURCES)
        NoteWait(WaitResource(resource), what, resource == WAIT_THREAD_MESSAGES);
}
#endif
