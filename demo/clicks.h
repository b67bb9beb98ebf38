// Clicks in a stream of 16-bit samples, placed to a fraction of a frame, and the figures the
// keep-in-step tests judge offsets by. Shared by the demo and the simulated-device tests.
#pragma once
#include <math.h>
#include <algorithm>
#include <vector>

// Finds peaks above a threshold, one sample of a channel per frame, across calls.
struct ClickFinder {
    short tail[2] = {0, 0};  // the last two samples seen
    std::vector<double> at;  // each click's frame, counted from the first frame scanned

    void Reset()
    {
        tail[0] = tail[1] = 0;
        at.clear();
    }
    // `frames` frames of `stride` samples starting at frame `first`; looks at the first sample.
    void Scan(const short *samples, long frames, int stride, long long first)
    {
        for (long i = 0; i < frames; ++i) {
            short v = samples[i * stride], a = tail[0], b = tail[1];
            if (b > 8000 && b >= a && b > v) {  // the middle of three: a parabola through them
                double denom = double(a) - 2.0 * b + v;
                at.push_back(double(first + i - 1) + (denom != 0 ? 0.5 * (double(a) - v) / denom : 0));
            }
            tail[0] = b;
            tail[1] = v;
        }
    }
};

inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 1e9 : v[v.size() / 2];
}

inline double Worst(const std::vector<double> &v)
{
    double m = 0;
    for (double x : v)
        m = std::max(m, fabs(x));
    return m;
}
