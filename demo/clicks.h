// Clicks in a stream of 16-bit samples, placed to a fraction of a frame, the figures the
// keep-in-step tests judge offsets by, and THD+N of a resampled sine. Shared by the demo, the
// benchmark and the simulated-device tests.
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

// THD+N of a sine, in dB: the sine fitted with its phase and its frequency, searched within
// 50 ppm of `w0` (radians per sample), and all that is left over against it.
inline double ThdN(const std::vector<double> &y, double w0)
{
    auto fit = [&](double w, double *signal) {
        double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
        for (size_t n = 0; n < y.size(); ++n) {
            double sn = sin(w * double(n)), cn = cos(w * double(n));
            ss += sn * sn, sc += sn * cn, cc += cn * cn, ys += y[n] * sn, yc += y[n] * cn;
        }
        double det = ss * cc - sc * sc;
        double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
        double residue = 0;
        *signal = 0;
        for (size_t n = 0; n < y.size(); ++n) {
            double v = a * sin(w * double(n)) + b * cos(w * double(n));
            *signal += v * v;
            residue += (y[n] - v) * (y[n] - v);
        }
        return residue;
    };
    double lo = w0 * (1 - 50e-6), hi = w0 * (1 + 50e-6), signal;
    const double golden = (sqrt(5.0) - 1) / 2;
    for (int i = 0; i < 60; ++i) {
        double m1 = hi - golden * (hi - lo), m2 = lo + golden * (hi - lo);
        if (fit(m1, &signal) < fit(m2, &signal))
            hi = m2;
        else
            lo = m1;
    }
    double residue = fit((lo + hi) / 2, &signal);
    return 10 * log10(residue / signal);
}
