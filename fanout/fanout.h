// The output fan-out: the list of driven plug-ins, its locks, each plug-in's open state, and
// the eleven output operations of our record, each relaying the player's call to the listed
// plug-ins.
#pragma once
#include <stddef.h>
#include "../host/host_api.h"
#include "wait_check.h"
#include "backlog.h"
#include "realtime.h"

struct Follower;

// Where a driven plug-in actually is. OPENING and CLOSING mean one thread is inside its Open
// or Close right now; nobody else calls either until that thread has finished.
enum EntryOpenState { ENTRY_CLOSED, ENTRY_OPENING, ENTRY_OPEN, ENTRY_CLOSING };

// What the audio walk reads for each output comes first, in one cache line: the walk's calls
// stream a block through the cache, and each output's fields come back from further away.
// Live figures an output shows in the timing dialog; each stamped with GetTickCount when
// last gathered, 0 never.
struct OutputFigures {
    LONG heldMs;          // written less heard: what it holds
    LONG bufferMs;        // what it holds and its room: its buffer; 0 unknown
    LONG heldAt;
    LONG driftTenthsPpm;  // kept in step: its measured drift against the primary
    LONG offsetUs;        // how late it is against where its delay puts it
    LONG followAt;        // for the drift, from keeping in step
    LONG offsetAt;        // for the offset: kept in step, or read from the clocks when not
    LONG offsetEpoch;     // the writing thread's: the epoch its smoothed offset belongs to
    double offsetMean;    // and that smoothed offset, ms
};

// A level and a channel choice for one output (channels.cpp).
enum ChannelChoice { CHANNELS_STEREO, CHANNELS_LEFT, CHANNELS_RIGHT, CHANNELS_MONO, CHANNELS_SWAP,
                     CHANNEL_CHOICES };
struct OutputShape {
    volatile LONG level;     // percent of the player's volume it plays at, 0 to 100
    volatile LONG channels;  // a ChannelChoice; only a stereo stream of 8 to 32 bits is mapped
    char *buffer;            // its mapped audio, made on the main thread, kept until unload
    char carry[64];          // the start of a frame a block ended inside, for the next block
    int carried;             // its bytes; 0 at each Open and Flush
};

// Where an output is in the music (clock_map.cpp): marks where what it is handed changes pace
// (silence begins, audio resumes, a skip, a follower's stretch), each saying how many bytes it
// had been handed there and which bytes of the player's music they stand for.
const int CLOCK_MARKS = 64;
struct ClockMark {
    long long out;    // bytes handed to the output since its start, up to here
    long long music;  // the bytes of the player's stream they stand for
    int startTime;    // ms of music where that start was: 0 at its Open, the seek's after
    int perSecond;    // bytes per second of the stream; 0: a format not mapped, the clock as is
    LONG start;       // the start's serial, on the clockStarts count
    LONG kind;        // a MarkKind: how the music runs from here
};
enum MarkKind {
    MARK_AUDIO,      // with what is played
    MARK_STILL,      // not at all: it plays silence
    MARK_STRETCHED,  // with what is played; up to here it ran at its own pace (resampled)
};
struct ClockMap {
    // The holder's alone: where the stream is now.
    bool audioDue;         // the next audio needs a mark: after silence, or a skip
    bool silenceDue;       // the next silence does: after audio, or a skip
    bool unplaced;         // started under way: where its audio begins is not known yet
    bool joined;           // and its silence is a wait for the primary, not its delay
    bool forNow;           // placed by the primary's map until its first block says exactly
    long long handed;      // bytes handed since the start
    long long ahead;       // handed less the music they stand for
    long long markedAhead;  // that at the newest mark
    long long running;     // silence still to come that the music runs through (a join's wait)
    int startTime, perSecond;
    LONG start;
    // Published to any thread; a mark is written once its slot is announced in `begun`.
    volatile LONG begun;
    volatile LONG count;
    ClockMark marks[CLOCK_MARKS];
};
// The holder's. A start is made with stateLock held, with the start's serial.
void ClockMapStart(ClockMap *m, int time, int perSecond, LONG start);
void ClockMapResume(ClockMap *m);
inline void ClockMapAudio(ClockMap *m, long long bytes)  // the player's audio as it is
{
    if (__builtin_expect(m->audioDue, 0))
        ClockMapResume(m);
    m->handed += bytes;
}
void ClockMapSilence(ClockMap *m, long long bytes);  // before the plug-in gets it
void ClockMapSkip(ClockMap *m, long long bytes);     // audio it will not get
// Started under way (opened or flushed after the epoch's audio began): where its first audio
// lies in the music is known at its first block (`musicAt`, bytes from its start). An output
// that joined waits with silence that is heard with the music before that, handed before or
// `waiting` to be (ClockMapPlace; also at a start, where nothing was handed); any other's
// silence is its delay, and stands (ClockMapSkipTo).
void ClockMapAwaitPlace(ClockMap *m);
void ClockMapJoined(ClockMap *m);
void ClockMapPlace(ClockMap *m, long long musicAt, long long waiting);
// Placed by the primary's map before its first block: the marks made since stand, and the
// place the block gives only takes up the difference.
void ClockMapPlaceForNow(ClockMap *m, long long musicAt, long long waiting);
// Nothing handed yet but silence of its own: it stands at `musicAt` until its first block places
// it (ClockMapSkipTo).
void ClockMapStandForNow(ClockMap *m, long long musicAt);
void ClockMapSkipTo(ClockMap *m, long long musicAt);
// A join's wait cut to `left` bytes by a shorter delay: the audio after it comes sooner, at the
// music it was always to be heard with.
void ClockMapCutWait(ClockMap *m, long long left);
void ClockMapStretched(ClockMap *m, long long used, long long made);  // resampled: in, out
void ClockMapStretchEnds(ClockMap *m);  // no more resampling from here
// Any thread. The music, in ms, where an output whose clock answered `answer` is, by its map
// of the start `start`: false when its clock started over since.
bool ClockMapMusic(const ClockMap *m, LONG start, int answer, double *musicMs);
// The music at `ms`, in bytes from where the map's start is.
long long ClockMapBytesAt(const ClockMap *m, double ms);
// The same, rounded; the time its newest start began at when its clock started over since.
int ClockMapHeard(const ClockMap *m, LONG start, int answer);

struct PluginEntry {
    Out_Module *module;  // borrowed from the other plug-in, never freed
    bool enabled;        // the user wants audio sent to it
    bool primary;        // its answers go back to the player
    bool live;           // open for the running stream and enabled: Write and Flush reach it

    // The thread inside one of its calls, 0 when idle, and the work handed to that thread
    // (claims.cpp); the audio walk marks its own calls in walkIn instead. calling: the claim's
    // holder is inside one of the plug-in's calls right now, not just doing our bookkeeping.
    volatile LONG owner;
    volatile LONG due;
    volatile LONG walkIn;
    volatile LONG calling;

    // Its delay, so that outputs with different latencies are heard together. The silence it
    // stands for goes to the plug-in ahead of the audio at its Open and after every Flush.
    long pendingSilence;   // bytes of silence still to write ahead of the next audio
    long pacedSilence;     // bytes from a delay made longer while playing: the primary takes
                           // them only as its buffer makes room, any other with its next audio
    long skipAudio;        // bytes of audio to drop: a delay made shorter while playing
    // The follower its stream goes through while it is kept in step with the primary; null
    // when it plays the player's bytes as they are (in_step.cpp).
    Follower *following;
    int delayMs;           // wanted, 0 to MAX_DELAY_MS; changed on the main thread only
    int appliedDelayMs;    // what the open plug-in's stream carries now
    // Joined under way: when its wait was set, made right at its first block (the holder's).
    int joinPlayedMs;       // the primary's clock then
    long long joinMusicAt;  // and the epoch's audio handed so far then, in bytes; -1 unknown
    bool joinWaitDue;

    char *fileName;      // owned; also the entry's key in the settings
    size_t index;        // its place in the list
    unsigned listedIn;   // the list's generation when it was appended

    EntryOpenState openState;
    unsigned openStream; // the stream it was opened for
    int openResult;      // what that Open answered
    volatile LONG flushing;  // Flushes it is inside or owes: its clock is the flush's time
    volatile LONG handedFlushes;  // seeks handed to the thread inside its call
    unsigned flushStream;  // the stream the latest of them was made in
    int flushTime;
    int startTime;         // where its clock last started over: 0 at its Open, else the seek's
    volatile LONG clockStart;   // when it did, on the clockStarts count
    int rate;              // the stream's format as it opened: samples per second,
    int frameBytes;        // bytes per frame, 0 when no silence can be made for it,
    int silenceChunk;      // and the frame-aligned size of one silence Write
    int channels, bits;
    unsigned char silenceByte;  // 0x80 for 8-bit samples, 0 otherwise
    int bufferMs;          // its buffer, measured when it last opened with delays in use; 0 unknown

    // Keeping in step (in_step.cpp): the user's switch, and the follower made for it on the
    // main thread, kept until the library unloads.
    bool follow;
    Follower *follower;
    volatile LONG missedFrames;  // blocks it missed while following: it skips as far ahead
    LONG clockEpochAt;     // the epoch its clock started in, 0 when that was after the audio
    LONG joinedEpoch;      // or the one it joined under way, its first audio placed by the walk
    Out_Module *followedPrimary;  // the primary it is measured against
    LONG musicOriginMs;    // the music at the start of the epoch its clock counts in
    LONG delaySettingsSeen;       // delaySettings when it was last measured
    LONG resumesSeen;             // and resumes

    OutputFigures figures;  // live, for the timing dialog (figures.cpp)
    OutputBacklog backlog;  // what it did not take yet (backlog.cpp)
    ClockPace pace;         // whether its clock runs in real time (realtime.cpp)
    // The walk reads the channel choice and the clock map's working state for every block:
    // one cache line between them.
    alignas(64) OutputShape shape;  // its level and channels (channels.cpp)
    ClockMap clock;                 // where it is in the music (clock_map.cpp)
};

// Each entry is allocated once and never moves; the array of them may be replaced by an append.
// Keep indexes across anything that can pump messages, and look again.
struct PluginList {
    PluginEntry **slots;
    size_t size;
    size_t capacity;

    size_t count() const { return slots ? size : 0; }
    PluginEntry &at(size_t index) { return *slots[index]; }
    PluginEntry *firstPrimary();
    PluginEntry *append();  // zeroed; null when memory runs out. Caller holds stateLock.
    void clear();           // retires what it held: a late call may still read it
};

// What a walk goes through, taken under stateLock: it stays readable until the library unloads,
// whatever the main thread appends or empties meanwhile.
struct ListSnapshot {
    PluginEntry **slots;
    size_t count;
    unsigned generation;
};
ListSnapshot SnapshotList();
void EmptyList();  // Quit: bumps the generation
extern PluginList pluginList;

// Entries from this index on cannot be named by a command identifier's index byte.
const size_t ADDRESSABLE_ENTRIES = 256;

// The one lock; what it guards is written once, in open_state.cpp.
void InitListLock();
void DeleteListLock();
extern CRITICAL_SECTION stateLock;  // flags, open states, the stream, the list's shape
inline void LockState()
{
    NoteWait(WAIT_STATE_LOCK, "stateLock taken");
    EnterCriticalSection(&stateLock);
    NoteHold(WAIT_STATE_LOCK);
}
inline void UnlockState()
{
    NoteLetGo(WAIT_STATE_LOCK);
    LeaveCriticalSection(&stateLock);
}

// Claims (claims.cpp): one thread at a time inside a plug-in's stateful calls; nobody waits for
// one. Work for a claimed plug-in is handed to its holder, who carries it out before letting go.
enum DueWork : LONG { DUE_SYNC = 1, DUE_FLUSH = 2, DUE_DELAY = 4, DUE_FOLLOW = 8, DUE_REJOIN = 16 };
bool TryClaim(PluginEntry *e);
void Release(PluginEntry *e);             // carries out what was handed over first
void HandOver(PluginEntry *e, LONG work); // now, if it can claim the plug-in; else its holder
bool ClaimedElsewhere(const PluginEntry *e);
bool ClaimedHere(const PluginEntry *e);
bool HoldsAClaim();  // this thread is inside a call of some listed plug-in
bool InACall(const PluginEntry *e);     // any thread, claimed or walked into
void SettleAfterWalk(PluginEntry *e);   // the walk left it: carries out what was handed over
// With walkIn set by this walk: whether it may call the plug-in now. A claim held only for our
// bookkeeping is waited out; one whose holder is inside the plug-in's call is passed by.
bool WalkWaitsOutClaim(PluginEntry *e, LONG me);
inline bool WalkMayEnter(PluginEntry *e, LONG me)
{
    return !__atomic_load_n(&e->owner, __ATOMIC_SEQ_CST) || WalkWaitsOutClaim(e, me);
}
// A moment's wait in which this thread answers what other threads send it: a plug-in may keep a
// window on this thread and send it something from inside the call being waited for.
void PauseAnsweringSends();
// Around a plug-in's call made while holding its claim.
inline void BeginCall(PluginEntry *e) { __atomic_store_n(&e->calling, 1, __ATOMIC_SEQ_CST); }
inline void EndCall(PluginEntry *e) { __atomic_store_n(&e->calling, 0, __ATOMIC_RELEASE); }
// The list as the audio walk reads it, without a lock: appends and Quit publish a new one.
ListSnapshot ReadListForWalk();
extern CRITICAL_SECTION walkLock;  // one audio walk at a time; only ever tried, never awaited
// Work run by the claim's holder, with no lock held.
void SyncClaimed(PluginEntry *e);   // open or close it as the stream and the user want
void FlushClaimed(PluginEntry *e);  // the seek handed over, if it is still live
void ApplyEntryDelay(PluginEntry *e);
// Seeks, Opens and Closes begun: a Write walk that began before one stops, since its block
// is from before it.
extern volatile LONG streamBreaks;

// Flags the audio walks read without the state lock.
inline bool ReadFlag(const bool &flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }
inline void StoreFlag(bool &flag, bool value) { __atomic_store_n(&flag, value, __ATOMIC_RELEASE); }

struct OpenParams {
    int rate;
    int channels;
    int bits;
    int bufferMs;
    int prebufferMs;
};

extern OpenParams openParams;  // the last Open's arguments
extern bool outputOpen;        // a stream is starting or running: from Open to Close or refusal
extern bool playPending;       // an Open came before start-up
extern unsigned streamStarting;  // the stream whose Open is under way, 0 when none

int FanOutOpen(int rate, int channels, int bits, int bufferMs, int prebufferMs);
void FanOutClose();
int FanOutWrite(char *buffer, int length);
int FanOutCanWrite();
int FanOutIsPlaying();
int FanOutPause(int pause);
void FanOutSetVolume(int volume);
void FanOutSetPan(int pan);
void FanOutFlush(int time);
int FanOutGetOutputTime();
int FanOutGetWrittenTime();

// Appends a discovered plug-in with its fields set before any other thread can see it; false,
// and nothing appended, when memory runs out or the list is no longer of that generation.
bool AppendPlugin(Out_Module *module, char *fileName, int stored, int delayMs, int level,
                  int channels, char *channelBuffer,
                  Follower *follower, unsigned generation);

// Delays. Silence goes out frame-aligned, in Writes of at most MAX_SILENCE_WRITE bytes, from
// the audio walk (or, for the primary, from CanWrite as its buffer makes room) and never
// from the thread that changes a delay.
const int MAX_DELAY_MS = 2000;
const int MAX_SILENCE_WRITE = 8192;
int ClampDelay(long long ms);
// Sets entry index's delay. While it plays, the change is heard at once: a longer delay puts
// silence ahead of its next audio, a shorter one drops audio. False when the entry is gone.
// Never waits: a plug-in inside a call gets the change from that call's thread.
bool SetEntryDelay(unsigned generation, size_t index, int ms);
extern volatile LONG clockStarts;  // plug-ins' clocks started over (Open, Flush) so far
// The primary, and where its clock started; what it hears is its clock in its clock map.
struct PrimaryClock {
    Out_Module *module;  // null when there is no primary
    PluginEntry *entry;
    bool flushing;       // being flushed: its clock is being reset to flushTime
    int flushTime;
    int startTime;       // where its clock started over: 0 at its Open, the seek's time after
    LONG clockStart;     // when it did, on the clockStarts count
    bool live;           // open for the running stream: its answers are about this stream
    int delayMs;         // the delay its stream carries
    int rate, frameBytes;
    LONG epoch;          // the epoch its clock counts in, aligned or joined (in_step.cpp)
    int originMs;        // the music where that epoch began
};
PrimaryClock ReadPrimaryClock();
// The player's position across a change of primary (position.cpp): `ownMs`, the primary's own
// position by its map, carried on from where the old primary was; `output` for GetOutputTime.
int CarriedPosition(const PrimaryClock &now, int ownMs, bool output);
void InitPositionLock();  // library load and unload
void DeletePositionLock();
// Called with stateLock held, right after a plug-in's Open answered: what its stream needs.
void PrepareDelay(PluginEntry &e, const OpenParams &p, int capacityBytes);
bool DelaysInUse();  // with stateLock held
// Joining a stream under way (stateLock held): the primary it must wait for, or null. Then,
// without the lock, what that primary still holds, in ms, and its written time; then, with the
// lock, after PrepareDelay, the silence (or skip) that makes it heard with the primary from its
// first block, and where its clock map stands meanwhile.
Out_Module *JoinedPrimary(const PluginEntry &e);
int PrimaryHolds(Out_Module *primary, unsigned generation, int *writtenMs, int *playedMs = nullptr);
// The serial of the clock of the output whose module `primary` is, primary still or not; 0 when
// it is not listed.
LONG PrimaryClockStart(Out_Module *primary);
// All of that at once, with no lock held: what the primary holds, its clocks, and the epoch's
// audio it had been handed then (`musicAt`), measured again where blocks went to it meanwhile.
struct PrimaryMeasure {
    int heldMs = 0, writtenMs = 0, playedMs = 0;
    LONG start = 0;
    long long musicAt = 0;
};
PrimaryMeasure MeasurePrimaryForJoin(Out_Module *primary, unsigned generation);
// `musicAt`: the epoch's audio handed so far, when the primary was asked.
void WaitForPrimary(PluginEntry &e, int heldMs, int writtenMs, int playedMs, long long musicAt,
                    LONG primaryStart);
long SilenceFor(const PluginEntry &e, int ms);  // bytes of silence for ms in e's format
// With the entry claimed and live: writes what is pending and the audio, skipping what
// must be skipped. Returns the plug-in's answer to the audio's Write (0 when it was dropped);
// sets *gone when a call let Quit free the list.
int WriteDelayed(PluginEntry *e, char *buffer, int length, unsigned generation, bool *gone);
// The walk, holding an output that joined the stream under way, at its first block (which begins
// at `at` in the epoch's music): its wait was set when it opened, and goes out only now; it is
// made as long as what the primary holds now, ahead of this block.
void MeasureJoinWait(PluginEntry *e, long long at, unsigned generation);
// Feeds the primary's waiting silence as far as `room`, its CanWrite's answer, allows, and
// returns the room left for audio: none while another thread is inside its call. Only if
// `module` is still the primary.
int FeedPrimarySilence(Out_Module *module, int room);
// A live entry's Flush, with the entry claimed: its silence goes ahead of the new audio, and
// its clock reads the seek's time meanwhile.
void BeginRestart(PluginEntry *e, int time);
void RestartDelay(PluginEntry *e);
void FlushNow(PluginEntry *e, int time, unsigned generation);
// The same for an entry another thread is inside a call of: that thread flushes it after, if it
// is still open for `stream`, the one the seek was made in.
void HandOverFlush(PluginEntry *e, int time, unsigned stream);
// Its clock starts over at `time`: at its Open (0), and after each Flush (the seek's time).
void ClockStartsOver(PluginEntry *e, int time);
inline bool SilenceWaits(const PluginEntry *e)
{
    return e->pendingSilence | e->pacedSilence | e->skipAudio;
}
// Its stream is shaped on the way: silence or a skip waiting, a follower converting it, its
// channels mapped, or it may not take all it is handed (its backlog).
inline bool StreamShaped(const PluginEntry *e)
{
    return SilenceWaits(e) || e->following || e->shape.channels || e->backlog.engaged;
}

// Changes from the commands, on the main thread. Each brings the plug-in's open state in
// line with the new wish before it returns, or leaves that to the thread inside one of its
// calls right now. They may call the plug-in, which may pump messages.
void EnableEntry(size_t index);
void DisableEntry(size_t index);
void SetPrimaryByName(const char *fileName);
bool ClearPrimaryWhileStopped(size_t index);  // false, and nothing changed, while a stream runs
bool IsOutputOpen();
void SyncEntry(size_t index);  // brings one entry in line with the stream now, or hands it over
// The waveOut fallback's set-primary command while it is on its way, plus one; 0 when none is.
// The main window answers other threads' commands before it runs them, but this one only once
// it has run: the fallback does not block in its send, and waits for that answer instead.
extern volatile LONG fallbackCommand;

extern unsigned listGeneration;  // bumped by every clear, under stateLock
// The generation as a walk reads it after each plug-in's call, without the state lock.
inline unsigned GenerationNow() { return __atomic_load_n(&listGeneration, __ATOMIC_ACQUIRE); }

// Changes each time the list is emptied (Quit). A caller that pumped messages compares it
// with the value it saw before, so as not to act on an entry that is gone.
unsigned ListGeneration();
bool EntryStillListed(unsigned generation, size_t index);

// Internal to the fan-out: the player's stream as the open states see it.
extern unsigned streamSerial;  // counts the player's Opens and Closes
unsigned BeginStream(const OpenParams &params, unsigned *generation);  // the stream's serial
void EndStream(unsigned stream);                 // refusal: every plug-in goes back to closed
unsigned StopStream();                           // the player's Close; the list's generation
void JoinStream(size_t index, unsigned stream);
bool PrimaryAnswer(unsigned stream, int *result);
void CloseForPlayer(size_t index, unsigned generation);
// Quit: the stream ends and every plug-in in no call that is open is closed; one inside a call
// stays as it is, since nothing calls a plug-in once the list is emptied.
void CloseIdleForQuit();

// Keeping an output in step with the primary (follow.cpp): its stream resampled at a ratio that
// a control loop steers from the outputs' clocks. Used by one thread at a time, allocation-free
// once made.
Follower *NewFollower();  // null when memory runs out
void FreeFollower(Follower *f);
// A stream begins: false, and nothing changed, for a format it cannot follow (16-bit mono and
// stereo only).
bool FollowerStart(Follower *f, int rate, int channels, int bits);
void FollowerRestart(Follower *f);  // its output's clock started over (a Flush): lock again
// Measured against `primary` from now on (its module): another one than before locks again.
void FollowerReference(Follower *f, const void *primary);

// An output that joins a stream under way: where its first audio lies in the music is known
// only when it is handed; until then it is not measured.
void FollowerAwaitPlace(Follower *f);
bool FollowerPlaced(const Follower *f);
void FollowerPlace(Follower *f, double musicFrames);  // before any audio or skip is handed
// Converts up to one chunk of the player's audio; returns the input bytes it took. The output
// is in the follower's own buffer until the next call.
int FollowerConvert(Follower *f, const char *in, int inBytes, const char **out, int *outBytes);
void FollowerSilence(Follower *f, long frames);  // silence handed to the output
void FollowerSkip(Follower *f, long frames);     // input frames dropped
// Whether the output's clock, read now, moves as a clock should: false when it went back, or
// stood still while music went on being handed to it. A reading that is not is not taken.
bool FollowerClockSane(Follower *f, long long playedFrames);
// Where in the music (input frames since the restart) the output is once it has played
// `playedFrames` of what it was handed; false when that is older than the map holds, or while
// it still plays the silence ahead of the music.
bool FollowerHeardMusic(Follower *f, long long playedFrames, double *musicFrames);
// One reading: how far, in ms, the output is ahead of where the delays put it. Taken right
// after FollowerHeardMusic, the loop also knows what the output holds, and steers by where the
// frames it writes now will be heard. Returns a correction to make at once: frames of silence
// to hand the output (> 0) or of input to skip (< 0).
long FollowerObserve(Follower *f, double errorMs);
// A delay changed: until `frames` more of music have been handed, readings mix what is heard
// before the change with the setting after it, and are not taken. The ratio stays.
void FollowerHold(Follower *f, long frames);
// Where the output stands is measured afresh, and a large error taken out at once, as after a
// start; the drift is kept. For a pause that reached the primary alone.
void FollowerRelock(Follower *f);
// The primary was found holding nothing: it ran out of audio, and may have moved against this
// output, so readings far off that agree are where the output now stands.
void FollowerPrimaryRanOut(Follower *f);
double FollowerRatio(const Follower *f);
double FollowerDrift(const Follower *f);  // the measured drift against the primary
bool FollowerLocked(const Follower *f);
// The last averaged error, s (ahead is positive), as it will be heard once what the output
// holds has played.
double FollowerError(const Follower *f);

// Level and channels per output (channels.cpp). Set on the main thread; the walk maps a block
// into the output's own buffer and hands it on to WriteConverted.
int ChannelChoiceFromText(const char *text);  // a bad or missing text is CHANNELS_STEREO
const char *ChannelChoiceText(int choice);
bool ChannelsMappable(int channels, int bits);  // two channels of 8, 16, 24 or 32 bits
// Maps the whole frames of `bytes` from `in` to `out`; returns the bytes mapped.
int MapChannels(int choice, int bits, const char *in, char *out, int bytes);
int ScaledVolume(int volume, int level);  // the player's volume at a level, rounded
void NotePlayerVolume(int volume);  // the player's; one below 0 is not kept
// The player's volume at e's level, sent until what was sent is still the current one.
void SendVolume(PluginEntry *e, Out_Module *module, unsigned generation);
bool SetEntryLevel(unsigned generation, size_t index, int level);
bool SetEntryChannels(unsigned generation, size_t index, int choice);  // false: no memory
char *NewChannelBuffer();  // main thread: where an output's mapped audio goes; null, no memory
int WriteMapped(PluginEntry *e, int choice, char *buffer, int length, unsigned generation,
                bool *gone);
// The rest of an output's stream after its channels: resampled when it follows (in_step.cpp).
int WriteConverted(PluginEntry *e, char *buffer, int length, unsigned generation, bool *gone);

// Live figures for the timing dialog (figures.cpp): gathered on the writing thread while wanted.
extern volatile LONG figuresWanted;
void WantFigures(bool on);  // main thread
bool FiguresDue();          // the writing thread: time for another round
struct FollowedClock;
// Holding e, as the walk does; the primary's clock is read into `primary` once a pass.
void GatherFigures(PluginEntry *e, FollowedClock *primary, unsigned generation);
void PublishFollowing(PluginEntry *e, const Follower *f);  // holding e, after a measurement
OutputFigures ReadFigures(const PluginEntry &e);            // any thread

// Keeping in step, per output (in_step.cpp). An epoch begins at each player's Open and each
// seek: outputs whose clocks started in the same epoch, before its audio, count from one point.
void BeginClockEpoch(int ms);  // at ms of music: 0 at an Open, the seek's time
int EpochStartMs();            // where the latest epoch began
long long EpochAudioSoFar();   // the epoch's audio the walks handed so far, bytes; -1 unknown
// The walk, holding an output that joined the stream under way, before its first block (which
// begins at `at`): its clock map is placed in the music there.
void PlaceClock(PluginEntry *e, long long at);
// Some output has its switch on: the CanWrite pass reads the clocks of those that follow.
extern volatile LONG followWanted;
void WantFollowing();
// A walk is about to write a block of the epoch's audio: where it lies in the epoch's music
// (bytes of the player's stream), or -1 when a break came since the walk read `breaks`. Notes
// the epoch's audio as begun, and the thread.
long long NoteWalkBegins(LONG me, int length, LONG breaks);
// The walk, holding a following output, before handing it the block that begins at `at`.
void PlaceInMusic(PluginEntry *e, long long at);
extern volatile LONG clockEpoch;
extern volatile LONG walkThread;  // the thread that last walked a block
extern volatile LONG delaySettings;  // applied delays changed while playing, so far
void NoteResumed();  // the player took the primary out of a pause: any thread
void StartFollowing(PluginEntry *e);  // its clock started over; the claim ours
void StopFollowing(PluginEntry *e);
void NoteMissedBlock(PluginEntry *e, int length);  // the walk passed it by
// A nested walk passed it by: it is inside its Write further out on this thread.
void NoteBlockMissedInside(PluginEntry *e, int length);
// The audio of a block, after its silence and skip: through the follower when it has one and
// is not the primary.
int WriteAudio(PluginEntry *e, char *buffer, int length, unsigned generation, bool *gone);
// The primary's clock as the walk reads it once per block, when a following output needs it.
struct FollowedClock {
    bool read, valid;
    bool paceRead;  // its written time read too, once a pass: whether its clock is real time
    Out_Module *module;
    PluginEntry *entry;
    LONG epoch, clockStart;
    int delayMs, originMs;
};
void ReadFollowedClock(FollowedClock *c);  // the primary's, as a follower is measured against
// After a following output's Write: both clocks read, and the follower steered.
void MeasureFollowing(PluginEntry *e, FollowedClock *primary, unsigned generation);
// The same, from the player's CanWrite and IsPlaying, when no walk is under way; and what waits
// for an output goes out. True when it visited the outputs.
bool PassFromCanWrite();
// The user's switch, on the main thread: false when the entry is gone or, switching on, memory
// ran out. Off is heard at once; on from the next time its clock starts over with the
// primary's (a track, a seek).
bool SetEntryFollow(unsigned generation, size_t index, bool on);
void ApplyEntryFollow(PluginEntry *e);  // run by the claim's holder

// Alignment clicks (align_clicks.cpp): while on, a click is mixed into the player's audio once
// every second of music, from frame 0 of the first block after switching on, so that the user
// can line outputs up by ear. On and off on the main thread; the mixing on the audio walk, under
// walkLock, once per block before it goes to any output.
bool AlignClicksOn();  // false, and off, when memory runs out; the first click is the next block's
void AlignClicksOff();  // no block the walk begins after it returns gets a click
bool AlignClicksPlaying();
extern volatile LONG alignClicks;  // 0 off, else the number of the switch-on
char *MixAlignClicksInto(char *buffer, int length);
// The block as the outputs get it: `buffer` itself while off, or when it is over 1 MB or of a
// format with no click (the last Open's: 8-, 16-, 24-, 32-bit, 1 to 8 channels); else a copy with
// the click added, saturated, in the whole frames. Valid until the next block.
inline char *MixAlignClicks(char *buffer, int length)
{
    if (__builtin_expect(!__atomic_load_n(&alignClicks, __ATOMIC_RELAXED), 1))
        return buffer;
    return MixAlignClicksInto(buffer, length);
}
// The click, in 16-bit units, frameInClick frames after it begins, the same on every channel:
// max(rate / 500, 8) frames of a square wave near 2 kHz, decaying linearly from 16384 (half full
// scale). Zero outside it. A format of b bits adds value * 2^(b - 16); 8-bit, value / 256.
int AlignClickSample(long frameInClick, int rate);
void FreeAlignClicks();  // the library unloads
