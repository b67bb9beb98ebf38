// The test build's check that no wait can close a circle, in the manner of a lock-order
// validator. Every lock taken, every wait for another thread and every message sent to the
// player's window from another thread is noted as "this thread waits for X while holding Y".
// The order graph of those notes is kept for the whole process, across loads of the library,
// and must stay free of circles, whether or not the timing of a run closed one: a circle ends
// the process with a report. The product is built without it; each note is then nothing.
#pragma once

enum WaitResource {
    WAIT_STATE_LOCK,    // stateLock
    WAIT_CLAIM,         // a plug-in's claim, held by the thread inside its call
    WAIT_THREAD_MESSAGES,  // a thread's handling of what others send it: held by any thread
                           // while it waits without answering sent messages
    WAIT_PLAYER_CALL,   // one of the player's calls into us, on a thread other than the main one
    WAIT_RESOURCES
};

#ifdef ORVELLE_WAIT_CHECK
void NoteHold(WaitResource r);
void NoteLetGo(WaitResource r);
// Before a wait that blocks this thread until another lets r go. A wait that answers the
// messages other threads send does not hold up this thread's message handling. One that our
// Quit ends at once adds nothing from the player's call it is part of: the player waits for
// that call only after our Quit.
void NoteWait(WaitResource r, const char *what, bool answersMessages = false,
              bool endsAtQuit = false);
struct NotePlayerCall {
    NotePlayerCall();
    ~NotePlayerCall();
    bool held;
};
#else
inline void NoteHold(WaitResource) {}
inline void NoteLetGo(WaitResource) {}
inline void NoteWait(WaitResource, const char *, bool = false, bool = false) {}
struct NotePlayerCall {
    NotePlayerCall() {}  // user-provided: a scope marker, not an unused variable
};
#endif
