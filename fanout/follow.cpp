// Keeping one output in step with the primary: its own stream resampled at a ratio that a
// control loop steers from the two outputs' clocks.
//
// Contract: a follower belongs to one output and is used by one thread at a time, the one
// holding that output (the audio walk, or whoever has claimed it); nothing here takes a lock,
// waits, or calls the system. It is allocated on the main thread when following is switched on
// (or found on at start-up) and kept until the library unloads; starting a stream, converting
// and observing allocate nothing.
//
// What it knows: every frame handed to the output since its clock started over (the audio it
// converted, silence, input it skipped), as a map from the output's frames to the music's. The
// caller reads the two clocks back to back, asks the map where each output is in the music, and
// hands the difference to the loop.
//
// The loop: error e, in seconds, is how far the output is ahead of where the delays put it. Its
// music runs at (1 + device drift) / ratio, so de/dt = drift - (ratio - 1), and
//   ratio = 1 + driftEstimate + Kp e,   driftEstimate += Ki e dt
// is a second-order loop that takes a steady drift out with no error left and no dead band.
// It starts wide (locked within seconds) and narrows as it holds (quiet once locked). A ratio
// is heard only once what the output holds has played, a second or more later: the loop steers
// by the error predicted for where it writes now, the error heard plus the drift over what is
// in flight less what the ratio already takes out of that. Only the drift not yet learnt still
// shows late, and the gain allows for it, so the loop settles alike whatever the output holds.
// The error is averaged over a quarter of a second first: the clocks step by 10 ms and jitter
// by a few. A reading far off the last average is held, not followed, as is one from a clock
// that went back or stood still: a clock gone wrong is never steered by, and only a new start
// locks again. A large error at the lock after a start is handed back to be taken out at once,
// by silence or a skip, as the delay does.
#include <math.h>
#include <algorithm>
#include <stdlib.h>
#include <string.h>
#include "samplerate.h"
#include "fanout.h"

namespace {

const int CHUNK_FRAMES = 1024;  // input frames converted per call
const int OUT_FRAMES = CHUNK_FRAMES + CHUNK_FRAMES / 256 + 64;  // room at the highest ratio
const int MAX_CHANNELS = 2;
const int CHECKPOINTS = 4096;   // power of two: tens of seconds of blocks
const double MAX_STEER = 0.002;  // the ratio stays within 1 +- 0.2%

// The loop's schedule: wide while locking, narrowing to quiet over the first minute.
const double WIDE_OMEGA = 0.7, NARROW_OMEGA = 0.05;  // rad/s
const double NARROWING_S = 8;                        // e-folding time of the narrowing
// Once the drift is known (the loop has narrowed), a new lock after a seek or Open has only an
// offset to take out: it starts nearly quiet, since a wide loop mostly follows the clocks' noise.
const double KNOWN_OMEGA = 0.1;  // rad/s
const double KNOWN_AFTER_S = 3 * NARROWING_S;  // of readings before the drift counts as known
const double DAMPING = 0.8;
const double SETTLE_S = 1.0;       // readings averaged before the first correction
const double WINDOW_S = 0.25;      // and then for each step of the loop
const double MAX_ALLOWANCE = 0.5;  // of the error a window, for what is in flight
// A larger error at lock is taken out at once: slewing at the highest ratio takes half a
// second per ms. The first average is good to a fraction of a ms, so a few ms is safe.
const double JUMP_MS = 1.5;
// A reading this far off the last average is held: the ratio stays, and no reading that makes
// no sense ever steers it. Only a new start (Open, seek) locks again.
const double OUTLIER_MS = 40;
const double STUCK_S = 0.1;        // music handed while the output's clock stood still
const double BACK_S = 0.02;        // a clock that jitters may go back this much
const double HELD_MARGIN_S = 0.05;  // a clock's steps and jitter, past what an output holds

struct Checkpoint {
    long long out;   // frames handed to the output up to here
    double music;    // and where in the music (input frames since the clock started) that is
    double steered;  // and the frames the ratio added to the music's so far
};

}  // namespace

struct Follower {
    SRC_STATE *converters[MAX_CHANNELS];  // for one channel, for two
    SRC_STATE *src;                       // the one this stream uses
    int rate, channels;
    double ratio, lastRatio;
    double drift;        // the loop's estimate of the output's drift against the primary
    double filtered;     // low-passed error, s
    double elapsed;      // s of readings since lock began, or as if (a known drift)
    bool driftKnown;     // measured against this primary long enough to keep
    const void *reference;  // the primary it is measured against
    double window;       // s of readings in the sums below
    double settleSum;
    int settleCount;
    double flightSum;    // and the time in flight of those that were predicted
    bool settled;
    bool mayJump;        // the next lock may take a large error out at once: a new start
    long long lastPlayed;   // the output's clock at its last move, and the music handed then
    double musicAtMove;
    bool clockSeen;
    double lastMusic;    // the music it had been handed at the last reading
    double holdUntil;    // readings before this much music are not taken (FollowerHold)
    double jumpAt;       // the music where a jump at lock went in
    double jumpMs;       // and how far it moves the output, until that is heard; else 0
    double heard;        // the music it was last heard at
    long long heardOut;  // the frames it had played then,
    double heardSteered; // what the ratio had added up to there,
    bool heardFresh;     // and whether the reading being observed is that one
    double base;         // the music of its first audio: 0, or where it joined the stream
    bool placed;         // that is known
    bool hasReading;
    // The map.
    long long outFrames;
    double music;
    double steered;
    Checkpoint marks[CHECKPOINTS];
    unsigned markCount;
    float in[CHUNK_FRAMES * MAX_CHANNELS];
    float out[OUT_FRAMES * MAX_CHANNELS];
    short converted[OUT_FRAMES * MAX_CHANNELS];
};

namespace {

void Mark(Follower *f)
{
    f->marks[f->markCount % CHECKPOINTS] = Checkpoint{f->outFrames, f->music, f->steered};
    f->markCount++;
}

// The readings averaged so far are dropped: the next window starts now.
void ClearWindow(Follower *f)
{
    f->settleSum = 0;
    f->settleCount = 0;
    f->flightSum = 0;
    f->window = 0;
}

void StartLock(Follower *f)
{
    f->filtered = 0;
    f->elapsed = f->driftKnown ? NARROWING_S * log((WIDE_OMEGA - NARROW_OMEGA) /
                                                   (KNOWN_OMEGA - NARROW_OMEGA))
                               : 0;
    ClearWindow(f);
    f->settled = false;
    f->hasReading = false;
}

}  // namespace

Follower *NewFollower()
{
    Follower *f = static_cast<Follower *>(calloc(1, sizeof(Follower)));
    if (!f)
        return nullptr;
    // One converter per channel count, made now: a stream's start must not allocate.
    int error = 0;
    for (int c = 0; c < MAX_CHANNELS; ++c) {
        f->converters[c] = src_new(SRC_SINC_FASTEST, c + 1, &error);
        if (!f->converters[c]) {
            FreeFollower(f);
            return nullptr;
        }
    }
    f->ratio = f->lastRatio = 1.0;
    return f;
}

void FreeFollower(Follower *f)
{
    if (!f)
        return;
    for (SRC_STATE *c : f->converters)
        if (c)
            src_delete(c);
    free(f);
}

bool FollowerStart(Follower *f, int rate, int channels, int bits)
{
    if (bits != 16 || channels < 1 || channels > MAX_CHANNELS || rate < 1000 || rate > 384000)
        return false;
    f->src = f->converters[channels - 1];
    f->rate = rate;
    f->channels = channels;
    FollowerRestart(f);
    return true;
}

void FollowerRestart(Follower *f)
{
    src_reset(f->src);
    f->outFrames = 0;
    f->music = 0;
    f->steered = 0;
    f->heardFresh = false;
    f->markCount = 0;
    f->holdUntil = 0;
    f->jumpMs = 0;  // flushed with what the output held
    f->base = 0;
    f->placed = true;
    f->mayJump = true;
    f->clockSeen = false;
    Mark(f);
    // The device's drift does not change at a seek: the estimate is kept, and the ratio with
    // it, so the new lock starts where the old one was.
    f->ratio = f->lastRatio = 1.0 + f->drift;
    StartLock(f);
}

void FollowerReference(Follower *f, const void *primary)
{
    if (primary == f->reference)
        return;
    // Another clock: a new lock, its drift learnt again, starting from the old one's.
    f->reference = primary;
    f->mayJump = true;
    f->driftKnown = false;
    StartLock(f);
}

int FollowerConvert(Follower *f, const char *in, int inBytes, const char **out, int *outBytes)
{
    const int frameBytes = 2 * f->channels;
    int frames = inBytes / frameBytes;
    if (frames > CHUNK_FRAMES)
        frames = CHUNK_FRAMES;
    const short *samples = reinterpret_cast<const short *>(in);
    for (int i = 0; i < frames * f->channels; ++i)
        f->in[i] = float(samples[i]) * (1.0f / 32768.0f);
    SRC_DATA d;
    memset(&d, 0, sizeof d);
    d.data_in = f->in;
    d.input_frames = frames;
    d.data_out = f->out;
    d.output_frames = OUT_FRAMES;
    d.src_ratio = f->ratio;
    if (src_process(f->src, &d) != 0) {
        *out = nullptr;
        *outBytes = 0;
        return frames * frameBytes;  // dropped: nothing better to do with it
    }
    const int made = int(d.output_frames_gen);
    for (int i = 0; i < made * f->channels; ++i) {
        long v = lrintf(f->out[i] * 32768.0f);
        f->converted[i] = short(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    // The ratio moved from the last one to this one across the call.
    const double music = made * 2.0 / (f->lastRatio + f->ratio);
    f->outFrames += made;
    f->music += music;
    f->steered += made - music;
    f->lastRatio = f->ratio;
    Mark(f);
    *out = reinterpret_cast<const char *>(f->converted);
    *outBytes = made * frameBytes;
    return int(d.input_frames_used) * frameBytes;
}

void FollowerSilence(Follower *f, long frames)
{
    f->outFrames += frames;
    Mark(f);
}

void FollowerSkip(Follower *f, long frames)
{
    f->music += frames;
    Mark(f);
}

namespace {

// The map at a frame the output played: the music there, and the frames the ratio had added.
bool MapAt(const Follower *f, long long playedFrames, double *musicFrames, double *steered)
{
    unsigned count = f->markCount < CHECKPOINTS ? f->markCount : CHECKPOINTS;
    // From the newest back: the output plays what was handed to it lately.
    for (unsigned k = 0; k < count; ++k) {
        const Checkpoint &m = f->marks[(f->markCount - 1 - k) % CHECKPOINTS];
        if (m.out > playedFrames)
            continue;
        if (k == 0) {
            *musicFrames = m.music;  // played all it was given: it stands there
            *steered = m.steered;
            return true;
        }
        const Checkpoint &next = f->marks[(f->markCount - k) % CHECKPOINTS];
        const double span = double(next.out - m.out);
        const double part = span > 0 ? double(playedFrames - m.out) / span : 1;
        *musicFrames = m.music + (next.music - m.music) * part;
        *steered = m.steered + (next.steered - m.steered) * part;
        return true;
    }
    return false;  // before what the map still holds
}

}  // namespace

bool FollowerClockSane(Follower *f, long long playedFrames)
{
    if (f->clockSeen && playedFrames == f->lastPlayed)
        return f->music - f->musicAtMove < STUCK_S * f->rate;
    // Back by more than a clock's jitter: its readings count from elsewhere now, and are held.
    if (f->clockSeen && playedFrames < f->lastPlayed - (long long)(BACK_S * f->rate))
        return false;
    if (!f->clockSeen || playedFrames > f->lastPlayed) {
        f->lastPlayed = playedFrames;
        f->musicAtMove = f->music;
    }
    f->clockSeen = true;
    return true;
}

bool FollowerHeardMusic(Follower *f, long long playedFrames, double *musicFrames)
{
    // Still in the silence ahead of the music, its position says nothing about its pace.
    double steered;
    if (!f->placed || !MapAt(f, playedFrames, musicFrames, &steered) || *musicFrames <= f->base)
        return false;
    f->heard = *musicFrames;
    f->heardOut = playedFrames;
    f->heardSteered = steered;
    f->heardFresh = true;
    return true;
}

void FollowerAwaitPlace(Follower *f)
{
    f->placed = false;
}

bool FollowerPlaced(const Follower *f) { return f->placed; }

void FollowerPlace(Follower *f, double musicFrames)
{
    // Only silence was handed so far: it all lies before this music.
    unsigned count = f->markCount < CHECKPOINTS ? f->markCount : CHECKPOINTS;
    for (unsigned k = 0; k < count; ++k)
        f->marks[k].music += musicFrames;
    f->music += musicFrames;
    f->musicAtMove += musicFrames;
    f->base = f->music;
    f->placed = true;
}

long FollowerObserve(Follower *f, double errorMs)
{
    // Time is the music it has been handed: no system clock, so a paused output stands still.
    const double dt = f->hasReading ? (f->music - f->lastMusic) / f->rate : 0;
    const bool heardNow = f->heardFresh;
    f->heardFresh = false;
    f->lastMusic = f->music;
    f->hasReading = true;
    if (dt < 0 || dt > 5 || !isfinite(errorMs)) {
        StartLock(f);  // a jump in the music: a seek the caller did not tell of
        return 0;
    }
    double e = errorMs / 1000;
    if (f->music < f->holdUntil)
        return 0;
    // A jump at lock is heard once what the output held then has played. Readings from before
    // that still show the error it takes out, and are taken less it, so the loop learns the
    // drift on; those around it, where a clock's steps and jitter blur which side of it they
    // lie, are not taken.
    if (f->jumpMs != 0) {
        const double margin = HELD_MARGIN_S * f->rate;
        if (f->heard > f->jumpAt + margin)
            f->jumpMs = 0;
        else if (f->heard < f->jumpAt - margin)
            e -= f->jumpMs / 1000;
        else
            return 0;
    }
    double flight = 0;  // s the output holds beyond the frame heard now
    if (f->settled && heardNow) {
        // Where the output is heard now, plus what the frames it holds will add: the drift
        // runs on while they play, and the ratio they were made at takes its part out. A clock
        // past all it was handed has nothing in flight.
        flight = std::max(0.0, double(f->outFrames - f->heardOut) / f->rate);
        const double steering = flight > 0 ? (f->steered - f->heardSteered) / f->rate : 0;
        e += f->drift * flight - steering;
    }
    // Against the average of readings taken the same way: behind a deep buffer the heard error
    // and the predicted one part by up to the highest steer over what is in flight.
    if (f->settled && fabs(e - f->filtered) * 1000 > OUTLIER_MS)
        return 0;  // held: the ratio stays as it is
    f->flightSum += flight;
    // Readings are averaged over a window: one clock's 10 ms steps, read at all their phases,
    // average out, and the loop sees one steady figure a window.
    f->settleSum += e;
    f->settleCount++;
    f->window += dt;
    if (f->window < (f->settled ? WINDOW_S : SETTLE_S))
        return 0;
    const double mean = f->settleSum / f->settleCount, span = f->window;
    const double inFlight = f->flightSum / f->settleCount;
    ClearWindow(f);
    if (!f->settled) {
        f->settled = true;
        f->filtered = mean;
        const bool mayJump = f->mayJump;
        f->mayJump = false;
        if (mayJump && fabs(mean) * 1000 > JUMP_MS) {
            f->filtered = 0;
            if (f->jumpMs != 0) {
                // Another still on its way (a lock started again meanwhile): readings are held
                // until both are heard, as a delay's change is.
                f->jumpMs = 0;
                f->holdUntil = f->music + (f->music - f->heard) + HELD_MARGIN_S * f->rate;
            } else {
                f->jumpAt = f->music;
                f->jumpMs = mean * 1000;
            }
            // Ahead: silence holds it back. Behind: skipping input brings it forward.
            return lrint(mean * f->rate);
        }
        return 0;
    }
    f->filtered = mean;
    f->elapsed += span;
    if (f->elapsed >= KNOWN_AFTER_S)
        f->driftKnown = true;
    double omega = NARROW_OMEGA + (WIDE_OMEGA - NARROW_OMEGA) * exp(-f->elapsed / NARROWING_S);
    // The allowance below grows with what the output holds; past a step of about half the
    // error a window, a loop updated once a window swings. Behind a buffer of several seconds
    // the loop is narrower at the start instead.
    if (inFlight > 0)
        omega = std::min(omega, sqrt(MAX_ALLOWANCE / (inFlight * WINDOW_S)));
    // The prediction is made with the drift as estimated, so what is still unknown of it shows
    // only once the frames in flight are heard: that takes ki * inFlight of damping, given back
    // here, or a deep buffer would leave the loop ringing.
    const double ki = omega * omega, kp = 2 * DAMPING * omega + ki * inFlight;
    double drift = f->drift + ki * mean * span;
    double steer = drift + kp * mean;
    if (steer > MAX_STEER || steer < -MAX_STEER) {
        steer = steer > 0 ? MAX_STEER : -MAX_STEER;  // no wind-up while it is held at the edge
    } else {
        f->drift = drift;
    }
    if (f->drift > MAX_STEER)
        f->drift = MAX_STEER;
    if (f->drift < -MAX_STEER)
        f->drift = -MAX_STEER;
    f->ratio = 1 + steer;
    return 0;
}

void FollowerHold(Follower *f, long frames)
{
    f->holdUntil = f->music + frames;
    // What was averaged so far mixes the two settings: start the window again, ratio kept.
    ClearWindow(f);
}

double FollowerRatio(const Follower *f) { return f->ratio; }
double FollowerDrift(const Follower *f) { return f->drift; }
bool FollowerLocked(const Follower *f) { return f->settled; }
double FollowerError(const Follower *f) { return f->filtered; }
