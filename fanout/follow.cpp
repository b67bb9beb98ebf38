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
// music runs at (1 + device drift) / ratio, so de/dt = drift - (ratio - 1). Adding back what the
// ratio has steered by the frame heard gives the error as it would be had the ratio never moved:
// a line in the output's own time whose slope is the drift, whatever the ratio did meanwhile.
// A Kalman filter keeps the line (where it stands, its slope, and how sure of each it is): at
// a first lock every reading counts alike, so the drift is known within seconds; later the
// oldest fade, so a device that warms is followed. The ratio is then the drift plus what the
// line predicts for the frames written now, less all the ratio has added, taken out over half a
// second. A ratio is heard only once what the output holds has played; the line reaches past
// that, so there is no delay in the loop and no dead band, and what it holds never rings it.
// The ratio is steered afresh at each chunk it converts, as the frames it adds take the error
// out. The error is averaged over a quarter of a second first: the clocks step by 10 ms and
// jitter by a few. A reading far off the line is held, not followed, as is one from a clock
// that went back or stood still: a clock gone wrong is never steered by. Far-off readings that
// agree with each other for a second of what the output played, from a clock within what it
// was handed, after it or the primary ran out of audio since the lock, while it holds more than
// a block or two, are no clock gone wrong: the output really moved (it ran out for longer than
// the primary, the player's thread having written too late), and the lock starts again. One
// starved by a slow player holds next to nothing, and is left until the player keeps up. A new
// start (Open, seek, the end of a pause that reached the primary alone) learns where the line
// stands afresh and keeps its slope. A large error at the lock after a start is handed back to be
// taken out at once, by silence or a skip, as the delay does.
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

// The estimate: the error as it would be had the ratio never steered is a line in the output's
// time, its slope the drift. A window's average is one reading of it, good to about this much
// over a window of music (the clocks' 10 ms steps, read at all their phases, and their jitter).
// Not by the number of readings: while paused they all fall at one phase of a step.
const double WINDOW_NOISE_S = 0.0005;
// A drift not yet measured against this primary: anything the ratio can take out. A narrower
// guess only holds the first estimates back from a device that is far off.
const double UNKNOWN_DRIFT = 0.002;
// How far a device's drift may wander, as variance a second: slow enough that, once measured,
// the estimate averages the clocks' noise over some twenty seconds, fast enough for a device
// that warms.
const double DRIFT_WANDER = 4e-13;
// The error predicted where the output writes now is taken out over this long: two windows.
const double CORRECT_S = 0.5;
const double SETTLE_S = 1.0;       // readings averaged before the first correction
const double WINDOW_S = 0.25;      // and then for each step of the loop
// A larger error at lock is taken out at once: slewing at the highest ratio takes half a
// second per ms. The first average is good to a fraction of a ms, so a few ms is safe.
const double JUMP_MS = 1.5;
// A reading this far off the line is held: the ratio stays on its course, and no reading that
// makes no sense ever steers it.
const double OUTLIER_MS = 40;
// Unless such readings agree, within half that, for this much music: the output moved.
const double MOVED_S = 1.0;
// An output holding less than this plays each block as it comes: a player that cannot keep up.
const double STARVED_S = 0.1;
// The most music one reading stands for: after readings were refused for a while, the next one
// alone is not a window's average.
const double READING_SPAN_S = 0.1;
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
    // The estimate: the error had the ratio never steered, `offset` s at `at` s of the output's
    // time, rising by `drift` a second; and their covariance.
    double offset, at, drift;
    double p00, p01, p11;
    const void *reference;  // the primary it is measured against
    double filtered;     // the error predicted where the output writes now, s
    double window;       // s of readings in the sums below
    double sumError, sumAt;
    int count;
    bool settled;
    double farFor;       // the output's own played time over far-off readings that agree, s,
    double farOff;       // where they put it,
    long long farFromOut;  // and the frame it had played at the first of them
    bool ranOut;         // it, or the primary, ran out of audio since this lock started
    long long waitPast;  // after a relock: readings wait until the clock passes this; -1, the next
                         // reading says where it stands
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

// A ratio for a steer, within the limits.
double RatioFor(double steer) { return 1 + std::min(MAX_STEER, std::max(-MAX_STEER, steer)); }

void Mark(Follower *f)
{
    f->marks[f->markCount % CHECKPOINTS] = Checkpoint{f->outFrames, f->music, f->steered};
    f->markCount++;
}

// The readings averaged so far are dropped: the next window starts now.
void ClearWindow(Follower *f)
{
    f->sumError = 0;
    f->sumAt = 0;
    f->count = 0;
    f->window = 0;
}

// Where the output stands is learnt again; what is known of its drift is kept.
void StartLock(Follower *f)
{
    f->filtered = 0;
    // Until the first average, the drift alone: what was left to take out is measured again.
    f->ratio = RatioFor(f->drift);
    ClearWindow(f);
    f->settled = false;
    f->hasReading = false;
    f->farFor = 0;
    f->ranOut = false;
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
    f->p11 = UNKNOWN_DRIFT * UNKNOWN_DRIFT;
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
    f->waitPast = 0;
    f->jumpMs = 0;  // flushed with what the output held
    f->base = 0;
    f->placed = true;
    f->mayJump = true;
    f->clockSeen = false;
    Mark(f);
    // The device's drift does not change at a seek: the estimate is kept, and the ratio with
    // it, so the new lock starts where the old one was.
    StartLock(f);
    f->lastRatio = f->ratio;
}

void FollowerReference(Follower *f, const void *primary)
{
    if (primary == f->reference)
        return;
    // Another clock: a new lock, its drift learnt again, starting from the old one's.
    f->reference = primary;
    f->mayJump = true;
    f->p11 = std::max(f->p11, UNKNOWN_DRIFT * UNKNOWN_DRIFT);
    StartLock(f);
}

namespace {

// The unsteered error the estimate expects at `at` s of the output's time.
double Line(const Follower *f, double at) { return f->offset + f->drift * (at - f->at); }

// The error where the output writes now: the line there, less all the ratio has added so far.
double Predicted(const Follower *f)
{
    return Line(f, double(f->outFrames) / f->rate) - f->steered / f->rate;
}

// The ratio takes the drift out, and what is predicted of the error over a while.
void Steer(Follower *f)
{
    f->filtered = Predicted(f);
    f->ratio = RatioFor(f->drift + f->filtered / CORRECT_S);
}

}  // namespace

int FollowerConvert(Follower *f, const char *in, int inBytes, const char **out, int *outBytes)
{
    // The error predicted for these frames falls as the ratio takes it out: steered afresh for
    // each chunk, not only when a window of readings comes in, so readings held for a while
    // never leave a correction running on.
    if (f->settled)
        Steer(f);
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

void FollowerPrimaryRanOut(Follower *f)
{
    // Only once locked: at a start the primary holds nothing while its buffer first fills.
    if (f->settled)
        f->ranOut = true;
}

bool FollowerClockSane(Follower *f, long long playedFrames)
{
    if (f->waitPast < 0) {
        f->waitPast = playedFrames + (long long)(BACK_S * f->rate);
        return false;
    }
    if (f->waitPast) {
        if (playedFrames <= f->waitPast)
            return false;
        f->waitPast = 0;
    }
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
    if (f->settled && heardNow && f->heardOut + (long long)(HELD_MARGIN_S * f->rate) >= f->outFrames)
        f->ranOut = true;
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
    // The error as it would be had the ratio never steered: what the ratio had added up to the
    // frame heard is given back. Where the frame heard is not known, it is taken as heard now.
    const double at = double(heardNow ? f->heardOut : f->outFrames) / f->rate;
    const double unsteered = e + (heardNow ? f->heardSteered : f->steered) / f->rate;
    if (f->settled && fabs(unsteered - Line(f, at)) * 1000 > OUTLIER_MS) {
        // Held: the ratio stays as it is. A clock past all its output was handed is wrong,
        // whatever it agrees with; one within it, read again and again as far off by as much,
        // tells where the output now is.
        const double off = unsteered - Line(f, at);
        if (!heardNow || f->heardOut >= f->outFrames)
            return 0;
        // Only an output that ran out of audio since it locked, or beside a primary that did,
        // really moved; and not one starved by a slow player, playing each block as it comes
        // and holding next to nothing: it would be moved again and again.
        const double held = double(f->outFrames - f->heardOut) / f->rate;
        if (!f->ranOut || held < STARVED_S) {
            f->farFor = 0;
            return 0;
        }
        if (f->farFor == 0 || fabs(off - f->farOff) * 1000 > OUTLIER_MS / 2) {
            f->farOff = off;
            f->farFor = 0;
            f->farFromOut = f->heardOut;
        }
        // Counted in what the output played, not in what it was handed: a burst that fills
        // its buffer again hands seconds in a moment.
        f->farFor = std::max(1e-9, double(f->heardOut - f->farFromOut) / f->rate);
        if (f->farFor >= MOVED_S) {
            f->mayJump = true;
            StartLock(f);
        }
        return 0;
    }
    f->farFor = 0;
    // Readings are averaged over a window: one clock's 10 ms steps, read at all their phases,
    // average out, and the estimate takes one steady figure a window.
    f->sumError += unsteered;
    f->sumAt += at;
    f->count++;
    f->window += std::min(dt, READING_SPAN_S);
    if (f->window < (f->settled ? WINDOW_S : SETTLE_S))
        return 0;
    const double mean = f->sumError / f->count, meanAt = f->sumAt / f->count;
    const double noise = WINDOW_NOISE_S * WINDOW_NOISE_S * WINDOW_S / f->window;
    ClearWindow(f);
    if (!f->settled) {
        // Where it stands is this first average; what is known of the drift carries on.
        f->settled = true;
        f->offset = mean;
        f->at = meanAt;
        f->p00 = noise;
        f->p01 = 0;
        const bool mayJump = f->mayJump;
        f->mayJump = false;
        const double ahead = Predicted(f);
        if (mayJump && fabs(ahead) * 1000 > JUMP_MS) {
            f->offset -= ahead;  // from here on the readings are taken less it
            if (f->jumpMs != 0) {
                // Another still on its way (a lock started again meanwhile): readings are held
                // until both are heard, as a delay's change is.
                f->jumpMs = 0;
                f->holdUntil = f->music + (f->music - f->heard) + HELD_MARGIN_S * f->rate;
            } else {
                f->jumpAt = f->music;
                f->jumpMs = ahead * 1000;
            }
            Steer(f);
            // Ahead: silence holds it back. Behind: skipping input brings it forward.
            return lrint(ahead * f->rate);
        }
        Steer(f);
        return 0;
    }
    // A Kalman step of the line: carried to this window's time, then corrected by its average.
    const double span = meanAt - f->at;
    f->offset += f->drift * span;
    f->p00 += span * (2 * f->p01 + span * f->p11);
    f->p01 += span * f->p11;
    f->p11 += DRIFT_WANDER * fabs(span);
    f->at = meanAt;
    const double surprise = mean - f->offset;
    const double gain = 1 / (f->p00 + noise), k0 = f->p00 * gain, k1 = f->p01 * gain;
    f->offset += k0 * surprise;
    f->drift += k1 * surprise;
    f->p11 -= k1 * f->p01;
    f->p01 -= k0 * f->p01;
    f->p00 -= k0 * f->p00;
    Steer(f);
    return 0;
}

void FollowerRelock(Follower *f)
{
    f->mayJump = true;
    StartLock(f);
    // An output that ran dry may wait a while before it plays again, its clock jittering in
    // place, and readings from then would blur what the lock measures: they are taken once its
    // clock has moved on from where the next reading finds it.
    f->waitPast = -1;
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
