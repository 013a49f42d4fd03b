// Plain reference models of the convolution filter for its tests: a direct-sum model of its
// rendering rules (ReferenceFilter, driven by a list of posts), and the short and long paths
// rendered plainly with the filter's own transforms but none of its sharing or shortcuts
// (PlainShortPath, PlainLongPath).
#ifndef KYR_TEST_CONVOLUTION_REFERENCE_H
#define KYR_TEST_CONVOLUTION_REFERENCE_H

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_HeadphoneConfig.h"
#include "KYRAudio_PFFFT.h"
#include "Platforms/KYRAudio_Platform.h"

namespace kyrtest
{
// Taps of a response on the filter's short path.
const int kShort = 128;

// One post to the filter, made before the given block is rendered.
struct Event
{
    enum Kind
    {
        Direct,
        Tail,
        Blend,
        Attenuation,
        Reset // the filter is reset before the block
    } kind;
    int block;
    int length = 0; // taps (Direct, Tail) or samples (Blend)
    int delayLeft = 0;
    int delayRight = 0;
    uint32_t seed = 1;
    float value = 0.0f; // Attenuation
    int gapFrom = 0;    // taps [gapFrom, gapTo) of a Direct or Tail response are zero
    int gapTo = 0;
    int posted = 0; // taps posted of the length-tap response; 0 posts them all
};

// Direct-sum model of the filter's rendering rules: which response plays on which path in each
// block, how swaps fade, which partitions hear input (only blocks rendered on the long path feed
// the partitions), the tail, and the headphone correction as a convolution of the realtime output.
class ReferenceFilter
{
public:
    ReferenceFilter(int bufferSize, int irLengthMax, std::vector<float> correction)
        : U(bufferSize), maxLength(irLengthMax), M((irLengthMax - 1) / bufferSize + 1),
          correction(std::move(correction))
    {
        for (int e = 0; e < 2; ++e)
        {
            target[e].assign(static_cast<size_t>(maxLength), 0.0f);
            tailTarget[e].assign(static_cast<size_t>(maxLength), 0.0f);
            longSum[e].assign(static_cast<size_t>(maxLength), 0.0f);
            shortIR[e].assign(kShort, 0.0f);
        }
    }

    void setIR(const std::vector<float>* ir, const int* delays, int length)
    {
        for (int e = 0; e < 2; ++e)
        {
            std::fill(target[e].begin(), target[e].end(), 0.0f);
            std::copy(ir[e].begin(), ir[e].begin() + length, target[e].begin());
            targetDelay[e] = delays[e];
        }
        targetLength = length;
        hasTarget = true;
    }
    void setTailIR(const std::vector<float>* ir, int length)
    {
        for (int e = 0; e < 2; ++e)
        {
            std::fill(tailTarget[e].begin(), tailTarget[e].end(), 0.0f);
            std::copy(ir[e].begin(), ir[e].begin() + length, tailTarget[e].begin());
        }
        tailTargetLength = length;
        hasTarget = true;
    }
    int blendLength = 0;
    float late = 1.0f;

    // x is the whole input stream; the block starts at start.
    void process(const std::vector<float>& x, int start, int length, float* out[2])
    {
        if (!started && !hasTarget)
        {
            for (int e = 0; e < 2; ++e)
                std::fill(out[e], out[e] + length, 0.0f);
            return;
        }
        in = &x;
        blockStart = start;
        const bool longIR = (current != 0 && current != kShort) || targetLength != kShort;
        filled = longIR ? std::min(filled + 1, M) : 0;
        frames = std::min(length, U);
        const bool doFade = started && hasTarget;
        for (int e = 0; e < 2; ++e)
        {
            rt[e].assign(static_cast<size_t>(length), 0.0);
            tl[e].assign(static_cast<size_t>(length), 0.0);
        }
        tailRendered = false;
        tailLimit = frames;
        pass(length, !started, doFade, doFade);
        if (doFade) pass(length, true, true, false);
        for (int e = 0; e < 2; ++e)
        {
            const size_t base = realtime[e].size();
            realtime[e].insert(realtime[e].end(), rt[e].begin(), rt[e].end());
            for (int k = 0; k < length; ++k)
            {
                double v = 0.0;
                if (correction.size() >= 2)
                {
                    for (size_t j = 0; j < correction.size() && j <= base + k; ++j)
                        v += correction[j] * realtime[e][base + k - j];
                }
                else
                {
                    v = rt[e][static_cast<size_t>(k)];
                }
                if (tailRendered && k < tailLimit) v += tl[e][static_cast<size_t>(k)];
                out[e][k] = static_cast<float>(v);
            }
        }
        started = true;
    }

private:
    double input(int n) const { return n >= 0 && n < static_cast<int>(in->size()) ? (*in)[n] : 0.0; }

    // Sum over partitions [first, last) of the long response for output sample n.
    double longSumAt(int e, int n, int first, int last) const
    {
        double v = 0.0;
        for (int t = first * U; t < std::min(last * U, maxLength); ++t)
            v += longSum[e][static_cast<size_t>(t)] * input(n - t);
        return v;
    }

    void pass(int length, bool processIR, bool doFade, bool fadeOut)
    {
        if (processIR)
        {
            for (int e = 0; e < 2; ++e)
                delay[e] = targetDelay[e];
            if (targetLength == kShort)
            {
                for (int e = 0; e < 2; ++e)
                    std::copy(target[e].begin(), target[e].begin() + kShort, shortIR[e].begin());
            }
            else
            {
                for (int e = 0; e < 2; ++e)
                    for (int t = 0; t < maxLength; ++t)
                        longSum[e][static_cast<size_t>(t)] =
                            target[e][static_cast<size_t>(t)] + tailTarget[e][static_cast<size_t>(t)];
                currentTail = tailTargetLength;
            }
            current = targetLength;
            hasTarget = false;
        }
        const double L = blendLength;
        auto gainIn = [&](int k) { return doFade && k < blendLength ? (k + 1) / L : 1.0; };
        auto gainOut = [&](int k) { return k < blendLength ? 1.0 - (k + 1) / L : 0.0; };
        if (current == kShort)
        {
            for (int e = 0; e < 2; ++e)
                for (int k = 0; k < length; ++k)
                {
                    double v = 0.0;
                    for (int t = 0; t < kShort; ++t)
                        v += shortIR[e][static_cast<size_t>(t)] * input(blockStart + k - delay[e] - t);
                    if (fadeOut)
                        rt[e][static_cast<size_t>(k)] += v * gainOut(k);
                    else
                        rt[e][static_cast<size_t>(k)] =
                            (doFade && k < blendLength) ? rt[e][static_cast<size_t>(k)] + v * gainIn(k) : v;
                }
            if (!fadeOut && tailRendered) tailLimit = std::min(tailLimit, doFade ? blendLength : 0);
            return;
        }
        const int R = std::min((std::max(current, targetLength) - 1) / U + 1, M);
        const int T = std::min((std::max(current, currentTail) - 1) / U + 1, M);
        const bool fadeIn = doFade && !fadeOut;
        for (int e = 0; e < 2; ++e)
            for (int k = 0; k < frames; ++k)
            {
                const int n = blockStart + k;
                const double v = longSumAt(e, n, 0, std::min(R, filled));
                rt[e][static_cast<size_t>(k)] += fadeOut ? v * gainOut(k) : v * gainIn(k);
                if (R < T && !fadeIn)
                    tl[e][static_cast<size_t>(k)] = late * longSumAt(e, n, R, std::min(T, filled));
            }
        if (R < T && !fadeIn) tailRendered = true;
    }

    const int U, maxLength, M;
    std::vector<float> correction;
    std::vector<float> target[2], tailTarget[2], longSum[2], shortIR[2];
    int targetLength = 0, tailTargetLength = 0, current = 0, currentTail = 0;
    int targetDelay[2] = {0, 0}, delay[2] = {0, 0};
    bool hasTarget = false, started = false;
    int filled = 0, frames = 0, blockStart = 0, tailLimit = 0;
    bool tailRendered = false;
    const std::vector<float>* in = nullptr;
    std::vector<double> rt[2], tl[2];
    std::vector<double> realtime[2];
};

// Floats from the sample allocator (aligned for pffft), cleared.
struct Samples
{
    explicit Samples(int count) : p(zv_AllocSamples(count)) { std::fill(p, p + count, 0.0f); }
    ~Samples() { zv_FreeSamples(p); }
    Samples(const Samples&) = delete;
    Samples& operator=(const Samples&) = delete;
    float* p;
};

// The short path rendered plainly: every pass runs over the whole block on its own, each ear builds
// and transforms its own window in every step, and every fade gain comes from a running sum formed
// sample by sample. Same transforms and the same float operations per output sample as the filter,
// without any of its sharing, so the filter must reproduce it exactly.
class PlainShortPath
{
public:
    PlainShortPath() : fft(256), work(256), window(256), spectrum(256), product(256), step(256)
    {
        for (int e = 0; e < 2; ++e)
        {
            h[e].reset(new Samples(256));
            hNext[e].reset(new Samples(256));
        }
    }

    void setIR(const std::vector<float>* ir, const int* delays)
    {
        Samples taps(256);
        for (int e = 0; e < 2; ++e)
        {
            std::copy(ir[e].begin(), ir[e].begin() + kShort, taps.p);
            fft.processForward(taps.p, hNext[e]->p, work.p);
            nextDelay[e] = delays[e];
        }
        pending = true;
    }

    void process(const float* in, int history, float* out[2], int length, int blend)
    {
        for (int e = 0; e < 2; ++e)
            std::fill(out[e], out[e] + length, 0.0f);
        const bool fade = started && pending;
        if (fade) pass(in, history, out, length, blend, true, true);
        if (pending)
        {
            for (int e = 0; e < 2; ++e)
            {
                std::swap(h[e], hNext[e]);
                delay[e] = nextDelay[e];
            }
            pending = false;
        }
        pass(in, history, out, length, blend, fade, false);
        started = true;
    }

private:
    void pass(const float* in, int history, float* out[2], int length, int L, bool doFade, bool fadeOut)
    {
        for (int e = 0; e < 2; ++e)
            for (int pos = 0; pos < length; pos += kShort)
            {
                const int n = std::min(length - pos, kShort);
                for (int i = 0; i < 256; ++i)
                {
                    const int at = history + pos - delay[e] - kShort + i;
                    window.p[i] = i < kShort + n && at >= 0 ? in[at] : 0.0f;
                }
                fft.processForward(window.p, spectrum.p, work.p);
                fft.convolveFrequencyDomain(reinterpret_cast<KyrHQ::complex*>(spectrum.p),
                                            reinterpret_cast<KyrHQ::complex*>(h[e]->p),
                                            reinterpret_cast<KyrHQ::complex*>(product.p));
                fft.processBackward(product.p, step.p, work.p);
                const int faded = doFade ? std::max(0, std::min(n, L - pos)) : 0;
                if (faded > 0)
                {
                    const float t = static_cast<float>(pos) / static_cast<float>(L);
                    const float increment = (fadeOut ? -1.0f : 1.0f) / static_cast<float>(L) / 256;
                    float gain = (fadeOut ? 1.0f - t : t) / 256;
                    for (int k = 0; k < faded; ++k)
                    {
                        gain += increment;
                        out[e][pos + k] += step.p[kShort + k] * gain;
                    }
                }
                if (fadeOut) continue;
                for (int k = faded; k < n; ++k)
                    out[e][pos + k] = step.p[kShort + k] * (1.0f / 256);
            }
    }

    KyrHQ::PFFFT fft;
    Samples work, window, spectrum, product, step;
    std::unique_ptr<Samples> h[2], hNext[2];
    int delay[2] = {0, 0}, nextDelay[2] = {0, 0};
    bool pending = false, started = false;
};

// The long path rendered plainly: every post transforms every partition of direct + tail again,
// each pass accumulates all its partitions in order (all-zero ones included) and transforms back
// on its own, and every fade gain comes from a running sum formed sample by sample. The filter's
// shortcuts (unchanged partitions kept, all-zero partitions skipped, an unchanged swap rendered
// once, tabled gains) change at most the sign of a zero, which == does not see.
class PlainLongPath
{
public:
    PlainLongPath(int bufferSize, int irLengthMax)
        : U(bufferSize), maxLength(irLengthMax), M((irLengthMax - 1) / bufferSize + 1)
    {
        B = 128;
        while (B < U)
            B *= 2;
        N = 2 * B;
        fft.reset(new KyrHQ::PFFFT(N));
        work.reset(new Samples(N));
        window.reset(new Samples(N));
        product.reset(new Samples(N));
        result.reset(new Samples(N));
        for (int e = 0; e < 2; ++e)
        {
            direct[e].assign(static_cast<size_t>(maxLength), 0.0f);
            tail[e].assign(static_cast<size_t>(maxLength), 0.0f);
            for (int q = 0; q < M; ++q)
                H[e].emplace_back(new Samples(N));
        }
        for (int q = 0; q < M; ++q)
            ring.emplace_back(new Samples(N));
    }

    void setIR(const std::vector<float>* ir, int length)
    {
        for (int e = 0; e < 2; ++e)
        {
            std::fill(direct[e].begin(), direct[e].end(), 0.0f);
            std::copy(ir[e].begin(), ir[e].begin() + length, direct[e].begin());
        }
        targetLength = length;
        pending = true;
    }
    void setTailIR(const std::vector<float>* ir, int length)
    {
        for (int e = 0; e < 2; ++e)
        {
            std::fill(tail[e].begin(), tail[e].end(), 0.0f);
            std::copy(ir[e].begin(), ir[e].begin() + length, tail[e].begin());
        }
        tailTargetLength = length;
        pending = true;
    }
    float late = 1.0f;

    // block holds U samples.
    void process(const float* block, float* out[2], int blend)
    {
        newest = (newest + M - 1) % M;
        std::copy(block, block + U, window->p + B);
        std::fill(window->p + B + U, window->p + N, 0.0f);
        fft->processForward(window->p, ring[static_cast<size_t>(newest)]->p, work->p);
        std::copy(window->p + U, window->p + U + B, window->p);
        filled = std::min(filled + 1, M);
        for (int e = 0; e < 2; ++e)
        {
            std::fill(out[e], out[e] + U, 0.0f);
            tailOut[e].assign(static_cast<size_t>(U), 0.0f);
        }
        tailRendered = false;
        const bool fade = started && pending;
        if (fade) pass(out, blend, true, true);
        if (pending) prepare();
        pass(out, blend, fade, false);
        for (int e = 0; e < 2; ++e)
            for (int k = 0; tailRendered && k < U; ++k)
                out[e][k] += tailOut[e][static_cast<size_t>(k)];
        started = true;
    }

private:
    int partitions(int length) const { return std::min(length <= 0 ? 0 : (length - 1) / U + 1, M); }

    void prepare()
    {
        Samples taps(N);
        for (int e = 0; e < 2; ++e)
            for (int q = 0; q < M; ++q)
            {
                for (int i = 0; i < U; ++i)
                {
                    const size_t t = static_cast<size_t>(q * U + i);
                    taps.p[i] = t < direct[e].size() ? direct[e][t] + tail[e][t] : 0.0f;
                }
                fft->processForward(taps.p, H[e][static_cast<size_t>(q)]->p, work->p);
            }
        current = targetLength;
        currentTail = tailTargetLength;
        pending = false;
    }

    // Y = sum over the partitions [from, to) of X * H, transformed back into result.
    void render(int e, int from, int to)
    {
        std::fill(product->p, product->p + N, 0.0f);
        for (int q = from; q < to; ++q)
            fft->convolveFrequencyDomainAccumulate(
                reinterpret_cast<const KyrHQ::complex*>(ring[static_cast<size_t>((newest + q) % M)]->p),
                reinterpret_cast<const KyrHQ::complex*>(H[e][static_cast<size_t>(q)]->p),
                reinterpret_cast<KyrHQ::complex*>(product->p));
        fft->processBackward(product->p, result->p, work->p);
    }

    void pass(float* out[2], int blend, bool doFade, bool fadeOut)
    {
        const int R = partitions(std::max(current, targetLength));
        const int T = partitions(std::max(current, currentTail));
        const bool tailStage = R < T && !(doFade && !fadeOut);
        const int L = std::min(blend, U);
        const float scale = static_cast<float>(N);
        for (int e = 0; e < 2; ++e)
        {
            render(e, 0, std::min(R, filled));
            std::vector<float> ye(static_cast<size_t>(U));
            for (int i = 0; i < U; ++i)
                ye[static_cast<size_t>(i)] = result->p[B + i] / scale;
            int from = 0;
            if (doFade)
            {
                const float increment = (fadeOut ? -1.0f : 1.0f) / static_cast<float>(blend);
                float gain = fadeOut ? 1.0f : 0.0f;
                for (int k = 0; k < L; ++k)
                {
                    gain += increment;
                    out[e][k] += ye[static_cast<size_t>(k)] * gain;
                }
                from = L;
            }
            for (int k = from; !fadeOut && k < U; ++k)
                out[e][k] += ye[static_cast<size_t>(k)];
            if (!tailStage || std::min(T, filled) <= R) continue;
            render(e, R, std::min(T, filled));
            for (int i = 0; i < U; ++i)
                tailOut[e][static_cast<size_t>(i)] = result->p[B + i] * late / scale;
        }
        if (tailStage) tailRendered = true;
    }

    const int U, maxLength, M;
    int B = 0, N = 0;
    std::unique_ptr<KyrHQ::PFFFT> fft;
    std::unique_ptr<Samples> work, window, product, result;
    std::vector<std::unique_ptr<Samples>> H[2], ring;
    std::vector<float> direct[2], tail[2], tailOut[2];
    int targetLength = 0, tailTargetLength = 0, current = 0, currentTail = 0;
    int newest = 0, filled = 0;
    bool pending = false, started = false, tailRendered = false;
};
} // namespace kyrtest

#endif
