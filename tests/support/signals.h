// Test signals and measures shared by the suites and benchmarks: seeded white noise, energy sums,
// third-octave band levels and the lag of the cross-correlation peak.
#ifndef KYR_TEST_SIGNALS_H
#define KYR_TEST_SIGNALS_H

#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <vector>

namespace kyrtest
{
// n samples of white noise, uniform in [-scale, scale), from the 32-bit linear congruential
// generator (multiplier 1664525, increment 1013904223) started at seed; the top 24 bits of each
// state give one sample.
inline std::vector<float> noise(size_t n, uint32_t seed, float scale = 1.0f)
{
    std::vector<float> v(n);
    for (float& x : v)
    {
        seed = seed * 1664525u + 1013904223u;
        x = scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

// Sum of squares of v[from, to), in double precision.
template <typename T>
inline double energy(const std::vector<T>& v, size_t from = 0, size_t to = static_cast<size_t>(-1))
{
    double e = 0.0;
    for (size_t i = from; i < to && i < v.size(); ++i)
        e += static_cast<double>(v[i]) * v[i];
    return e;
}

// Levels in dB of the third-octave bands from 1 kHz to 12.5 kHz of taps samples at rate: the mean
// power of plain DFT sums every 50 Hz across each band.
inline std::vector<double> thirdOctaveBandLevels(const float* x, int taps, double rate)
{
    const double pi = 3.14159265358979323846;
    std::vector<double> levels;
    for (double centre = 1000.0; centre <= 12500.0; centre *= std::pow(2.0, 1.0 / 3.0))
    {
        double power = 0.0;
        int bins = 0;
        for (double f = centre * std::pow(2.0, -1.0 / 6.0); f < centre * std::pow(2.0, 1.0 / 6.0); f += 50.0)
        {
            double re = 0.0, im = 0.0;
            for (int t = 0; t < taps; ++t)
            {
                re += x[t] * std::cos(2.0 * pi * f * t / rate);
                im -= x[t] * std::sin(2.0 * pi * f * t / rate);
            }
            power += re * re + im * im;
            ++bins;
        }
        levels.push_back(10.0 * std::log10(power / bins + 1e-20));
    }
    return levels;
}

// The lag (in samples) by which b trails a, searched over +-maxLag over a[from..].
inline int crossCorrelationLag(const std::vector<float>& a, const std::vector<float>& b, int maxLag,
                               size_t from = 0)
{
    int best = 0;
    double bestValue = -1e300;
    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        double s = 0.0;
        for (size_t n = from; n < a.size(); ++n)
        {
            const long m = static_cast<long>(n) + lag;
            if (m < 0 || m >= static_cast<long>(b.size())) continue;
            s += static_cast<double>(a[n]) * b[m];
        }
        if (s > bestValue)
        {
            bestValue = s;
            best = lag;
        }
    }
    return best;
}
} // namespace kyrtest

#endif
