// Spectrum analyzer: the window, the length and size rules, magnitudes against a plain DFT of each
// windowed frame written here, the window and pending bookkeeping, the bin-major layout, steering
// an encoded plane wave, the coefficients against closed forms and the Legendre addition theorem,
// and the public functions' refusals, allocation failures and hand-outs.
#include "KYR_Audio.h"
#include "KYR_Audio_Internal.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_SpectrumAnalyzer.h"
#include "support/allocation_budget.h"
#include "support/audio_context.h"
#include "support/legendre.h"
#include "support/log_capture.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <pffft.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using KyrHQ::SpectrumAnalyzer;
using kyrtest::ContextHandle;
using kyrtest::LogCapture;
using kyrtest::logLine;
using kyrtest::texts;

namespace
{
const double kPi = 3.14159265358979323846;

// Interleaved frames of sines, channel c carrying amplitude amp[c] on bin bin[c] of an n-point
// window (frequencies exactly on bins), starting at frame `first`.
std::vector<float> sines(int frames, int n, const std::vector<int>& bin, const std::vector<float>& amp,
                         int first = 0, double phase = 0.3)
{
    const size_t channels = bin.size();
    std::vector<float> out(static_cast<size_t>(frames) * channels);
    for (int f = 0; f < frames; ++f)
        for (size_t c = 0; c < channels; ++c)
            out[f * channels + c] =
                static_cast<float>(amp[c] * std::cos(2.0 * kPi * bin[c] * (first + f) / n + phase + c));
    return out;
}

// Plain DFT bin k of channel c of the window of n frames starting at `start` in `signal`, weighted
// by the periodic Hamming window computed here in double precision.
std::complex<double> windowedBin(const std::vector<float>& signal, int channels, int c, int start, int n,
                                 int k)
{
    std::complex<double> sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double w = 0.54 - 0.46 * std::cos(2.0 * kPi * i / n);
        const double x = signal[static_cast<size_t>(start + i) * channels + c];
        sum += w * x * std::polar(1.0, -2.0 * kPi * k * i / n);
    }
    return sum;
}

// The normalisation of both spectra: the spectrum length times the window's coherent gain.
double norm(int n)
{
    return n / 2 * 0.54;
}

std::unique_ptr<SpectrumAnalyzer> makeAnalyzer(int channels, int window, int overlap)
{
    std::unique_ptr<SpectrumAnalyzer> a(new SpectrumAnalyzer(channels, window, overlap));
    EXPECT_TRUE(a->isReady());
    return a;
}

std::vector<float> multiChannel(SpectrumAnalyzer& a)
{
    std::vector<float> out(static_cast<size_t>(a.spectrumLength()) * a.channelCount(), -1.0f);
    a.getSpectrumMultiChannel(out.data());
    return out;
}

std::vector<float> ambisonic(SpectrumAnalyzer& a, const std::vector<float>& coefs)
{
    std::vector<float> out(static_cast<size_t>(a.spectrumLength()), -1.0f);
    a.getSpectrumAmbisonic(coefs.data(), out.data());
    return out;
}
} // namespace

TEST(SpectrumAnalyzerWindow, PeriodicHammingWithCoherentGainOfItsMean)
{
    for (int length : {32, 1000, 1024})
    {
        std::vector<float> w(static_cast<size_t>(length));
        float gain = 0.0f;
        KyrHQ::constructHammingWindow(w.data(), length, &gain);
        EXPECT_EQ(gain, 0.54f);
        double sum = 0.0;
        for (int n = 0; n < length; ++n)
        {
            ASSERT_NEAR(w[n], 0.54 - 0.46 * std::cos(2.0 * kPi * n / length), 1e-6) << length << " " << n;
            sum += w[n];
        }
        // Periodic, not symmetric: starts at 0.08, peaks at the middle sample, mean 0.54.
        EXPECT_NEAR(w[0], 0.08f, 1e-7f);
        EXPECT_NEAR(w[length / 2], 1.0f, 1e-7f);
        EXPECT_NEAR(sum / length, 0.54, 1e-6) << length;
    }
}

TEST(SpectrumAnalyzerRules, WindowLengthsAreJudgedAlikeInEveryBuild)
{
    struct Case
    {
        int length;
        bool accepted;
    };
    const Case cases[] = {
        {32, true},
        {64, true},
        {96, true},
        {160, true},
        {480, true},
        {1024, true},
        {1920, true},
        {1 << 20, true},
        {0, false},
        {-32, false},
        {16, false},
        {48, false},
        {1000, false},
        {224, false},
        {32 * 7, false},
        {32 * 11, false},
        {(1 << 20) + 32, false},
        {1 << 21, false},
        {INT_MAX, false},
        {INT_MIN, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SpectrumAnalyzer::isSupportedWindowLength(c.length), c.accepted) << c.length;

    // pffft of this build takes every accepted length below 2^16 (and the longest one).
    int checked = 0;
    for (int n = 32; n <= (1 << 20); n += 32)
    {
        if (!SpectrumAnalyzer::isSupportedWindowLength(n) || (n > 65536 && n != (1 << 20))) continue;
        PFFFT_Setup* setup = pffft_new_setup(n, PFFFT_REAL);
        EXPECT_NE(setup, nullptr) << n;
        if (setup) pffft_destroy_setup(setup);
        ++checked;
    }
    EXPECT_GT(checked, 50);
}

TEST(SpectrumAnalyzerRules, BufferSizesMustFitTwoGigabytes)
{
    struct Case
    {
        int channels, window, overlap;
        bool fits;
    };
    const Case cases[] = {
        {1, 1024, 512, true},
        {64, 65536, 65535, true},
        // History (window + overlap) x channels floats just within, then just past, 2^31 - 1 bytes.
        {INT_MAX / 4 / 1536, 1024, 512, true},
        {INT_MAX / 4 / 1536 + 1, 1024, 512, false},
        // The complex spectra are the larger buffer without an overlap: 512 bins of 8 bytes.
        {INT_MAX / 8 / 512, 1024, 0, true},
        {INT_MAX / 8 / 512 + 1, 1024, 0, false},
        // Products that overflow 32 and 64 bits alike.
        {INT_MAX, 1024, 512, false},
        {INT_MAX, 1 << 20, (1 << 20) - 1, false},
        {0, 1024, 0, false},
        {1, 1024, 1024, false},
        {1, 1024, -1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SpectrumAnalyzer::sizesFit(c.channels, c.window, c.overlap), c.fits)
            << c.channels << " x " << c.window << " + " << c.overlap;
}

TEST(SpectrumAnalyzer, LengthsTheTransformRefusesLeaveNoTransform)
{
    // A factor of 7 in both the length and its quarter: refused by every build of pffft.
    SpectrumAnalyzer a(2, 1008, 0);
    EXPECT_FALSE(a.hasTransform());
    EXPECT_FALSE(a.isReady());
    SpectrumAnalyzer b(2, 1024, 0);
    EXPECT_TRUE(b.hasTransform());
    EXPECT_TRUE(b.isReady());
}

TEST(SpectrumAnalyzer, FreshAnalyzerHasOverlapPendingAndWritesZeros)
{
    SpectrumAnalyzer a(3, 1024, 384);
    EXPECT_EQ(a.spectrumLength(), 512);
    EXPECT_EQ(a.pendingFrames(), 384);
    for (float v : multiChannel(a))
        ASSERT_EQ(v, 0.0f);
    for (float v : ambisonic(a, {1, 1, 1}))
        ASSERT_EQ(v, 0.0f);
    // Odd lengths round the bin count down.
    SpectrumAnalyzer odd(1, 1001, 0);
    EXPECT_EQ(odd.spectrumLength(), 500);
}

// Each new window halves the remaining difference: window n reads 0.5 |X_n| / norm + 0.5 previous,
// with X_n the plain DFT of that windowed frame; a steady sine on bin k settles at its amplitude.
TEST(SpectrumAnalyzer, SineOnABinSettlesAtItsAmplitudeHalvingTheDifferencePerWindow)
{
    struct Case
    {
        int window, overlap;
        std::vector<int> bins;
        std::vector<float> amps;
    };
    const Case cases[] = {
        {1024, 512, {37}, {0.8f}},
        {1024, 0, {1, 200}, {1.0f, 0.25f}},
        {480, 240, {11, 60, 239}, {0.5f, 2.0f, 0.1f}},
        {256, 192, {5}, {3.0f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "window " << c.window << " overlap " << c.overlap);
        const int channels = static_cast<int>(c.bins.size());
        auto a = makeAnalyzer(channels, c.window, c.overlap);
        const int hop = c.window - c.overlap;
        const int windows = 24;
        // The history starts silent with `overlap` frames pending, so window w covers frames
        // w x hop ... of the stream `overlap` silent frames followed by the signal.
        const std::vector<float> signal =
            sines(c.overlap + windows * hop, c.window, c.bins, c.amps, -c.overlap);
        std::vector<float> padded(signal.size(), 0.0f);
        std::copy(signal.begin() + static_cast<long>(c.overlap) * channels, signal.end(),
                  padded.begin() + static_cast<long>(c.overlap) * channels);
        std::vector<double> reference(static_cast<size_t>(channels), 0.0);
        for (int w = 0; w < windows; ++w)
        {
            a->processBuffer(padded.data() + static_cast<size_t>(c.overlap + w * hop) * channels, hop);
            const std::vector<float> got = multiChannel(*a);
            for (int ch = 0; ch < channels; ++ch)
            {
                const int k = c.bins[ch];
                const double x = std::abs(windowedBin(padded, channels, ch, w * hop, c.window, k));
                reference[ch] = 0.5 * x / norm(c.window) + 0.5 * reference[ch];
                ASSERT_NEAR(got[static_cast<size_t>(k) * channels + ch], reference[ch], 2e-5 * c.amps[ch])
                    << "window " << w << " channel " << ch;
            }
        }
        const std::vector<float> settled = multiChannel(*a);
        for (int ch = 0; ch < channels; ++ch)
            EXPECT_NEAR(settled[static_cast<size_t>(c.bins[ch]) * channels + ch], c.amps[ch],
                        1e-4 * c.amps[ch]);
    }
}

namespace
{
struct SmallStackRun
{
    SpectrumAnalyzer* analyzer;
    const std::vector<float>* signal;
    float bin;
};

void* analyseOnThread(void* arg)
{
    SmallStackRun& run = *static_cast<SmallStackRun*>(arg);
    run.analyzer->processBuffer(run.signal->data(), static_cast<int>(run.signal->size()));
    std::vector<float> spectrum(static_cast<size_t>(run.analyzer->spectrumLength()));
    run.analyzer->getSpectrumMultiChannel(spectrum.data());
    run.bin = spectrum[1000];
    return nullptr;
}
} // namespace

// The transform's work buffer belongs to the analyzer: a window of 2^18 frames (1 MiB of scratch)
// is analysed on a thread whose whole stack is 256 KiB.
TEST(SpectrumAnalyzer, LongWindowsNeedNoStackForTheTransform)
{
    if (!kyrtest::threadsStart()) GTEST_SKIP() << "threads cannot start here";
    const int n = 1 << 18;
    auto a = makeAnalyzer(1, n, 0);
    const std::vector<float> signal = sines(n, n, {1000}, {0.5f});
    SmallStackRun run = {a.get(), &signal, -1.0f};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, analyseOnThread, &run), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_NEAR(run.bin, 0.25f, 1e-4f); // the first window's half of the amplitude
}

TEST(SpectrumAnalyzer, BinZeroCombinesDcAndNyquist)
{
    const int n = 512;
    const float dc = 0.3f, nyquist = 0.4f;
    std::vector<float> signal(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        signal[i] = dc + ((i & 1) ? -nyquist : nyquist);
    auto a = makeAnalyzer(1, n, 0);
    a->processBuffer(signal.data(), n);
    // Both values are the window's sum times their amplitude: one window reads sqrt(dc^2 + nyq^2).
    EXPECT_NEAR(multiChannel(*a)[0], std::sqrt(dc * dc + nyquist * nyquist), 1e-5f);
}

TEST(SpectrumAnalyzer, PendingFramesFollowTheHopAndTheHistoryCap)
{
    const int n = 1024, overlap = 512, history = n + overlap;
    const std::vector<float> signal = sines(4000, n, {100}, {1.0f});

    // 511 frames: no window yet; one more frame makes the first window due.
    auto a = makeAnalyzer(1, n, overlap);
    a->processBuffer(signal.data(), 511);
    EXPECT_EQ(a->pendingFrames(), 1023);
    EXPECT_EQ(multiChannel(*a)[100], 0.0f);
    a->processBuffer(signal.data() + 511, 1);
    EXPECT_EQ(a->pendingFrames(), 1024);
    // The window is the 512 silent frames of the fresh history followed by the first 512 frames.
    std::vector<float> padded(static_cast<size_t>(overlap), 0.0f);
    padded.insert(padded.end(), signal.begin(), signal.begin() + 512);
    const double first = 0.5 * std::abs(windowedBin(padded, 1, 0, 0, n, 100)) / norm(n);
    EXPECT_NEAR(multiChannel(*a)[100], first, 1e-5);
    EXPECT_EQ(a->pendingFrames(), 512);

    // 1536 frames at once: the whole history pending, two windows, 512 left.
    auto b = makeAnalyzer(1, n, overlap);
    b->processBuffer(signal.data(), history);
    EXPECT_EQ(b->pendingFrames(), history);
    const double w0 = std::abs(windowedBin(signal, 1, 0, 0, n, 100)) / norm(n);
    const double w1 = std::abs(windowedBin(signal, 1, 0, 512, n, 100)) / norm(n);
    const std::vector<float> two = multiChannel(*b);
    EXPECT_NEAR(two[100], 0.5 * w1 + 0.25 * w0, 1e-5);
    EXPECT_EQ(b->pendingFrames(), 512);

    // A request without new input analyses nothing and returns the same values.
    EXPECT_EQ(multiChannel(*b), two);

    // Frames beyond the history are dropped unanalysed: 4000 frames at once read as their last 1536.
    auto c = makeAnalyzer(1, n, overlap);
    c->processBuffer(signal.data(), 4000);
    EXPECT_EQ(c->pendingFrames(), history);
    auto d = makeAnalyzer(1, n, overlap);
    d->processBuffer(signal.data() + 4000 - history, history);
    EXPECT_EQ(multiChannel(*c), multiChannel(*d));
}

TEST(SpectrumAnalyzer, BothSpectraConsumeOnePendingCount)
{
    const int n = 256;
    const std::vector<float> signal = sines(n, n, {8, 8}, {1.0f, 1.0f});
    const std::vector<float> w = {1.0f, 0.0f};
    for (bool multiChannelFirst : {true, false})
    {
        SCOPED_TRACE(multiChannelFirst ? "multichannel first" : "ambisonic first");
        auto a = makeAnalyzer(2, n, 0);
        a->processBuffer(signal.data(), n);
        if (multiChannelFirst)
        {
            EXPECT_NEAR(multiChannel(*a)[16], 0.5f, 1e-5f);
            // The window is gone: the ambisonic spectrum never sees it.
            EXPECT_EQ(ambisonic(*a, w)[8], 0.0f);
        }
        else
        {
            EXPECT_NEAR(ambisonic(*a, w)[8], 0.5f, 1e-5f);
            EXPECT_EQ(multiChannel(*a)[16], 0.0f);
        }
    }
}

TEST(SpectrumAnalyzer, MultiChannelSpectrumIsBinMajor)
{
    // Two channels, 16 bins: channel 0 on bin 1, channel 1 on bin 3, each settled after many windows.
    const int n = 32;
    auto a = makeAnalyzer(2, n, 0);
    const std::vector<float> signal = sines(40 * n, n, {1, 3}, {0.5f, 2.0f});
    a->processBuffer(signal.data(), n);
    for (int i = 1; i < 40; ++i)
    {
        a->processBuffer(signal.data() + 2 * n * i, n);
        multiChannel(*a);
    }
    const std::vector<float> s = multiChannel(*a);
    ASSERT_EQ(s.size(), 32u);
    // bin 0 ch 0, bin 0 ch 1, bin 1 ch 0, bin 1 ch 1, ...: only (1, 0) and (3, 1) carry a sine; the
    // Hamming window leaks a quarter of each into the neighbouring bins (0.23 / 0.54 / 2 ... of it).
    EXPECT_NEAR(s[1 * 2 + 0], 0.5f, 1e-4f);
    EXPECT_NEAR(s[3 * 2 + 1], 2.0f, 1e-4f);
    const double leak = 0.23 / 0.54; // neighbour bins of a Hamming-windowed sine
    EXPECT_NEAR(s[2 * 2 + 0], 0.5 * leak, 1e-4);
    EXPECT_NEAR(s[2 * 2 + 1], 2.0 * leak, 1e-4);
    EXPECT_NEAR(s[4 * 2 + 1], 2.0 * leak, 1e-4);
    EXPECT_NEAR(s[3 * 2 + 0], 0.0f, 1e-4f);
    EXPECT_NEAR(s[1 * 2 + 1], 0.0f, 1e-4f);
    for (int k = 6; k < 16; ++k)
        EXPECT_NEAR(s[k * 2 + 0] + s[k * 2 + 1], 0.0f, 1e-4f) << k;
}

namespace
{
// First-order ambiX of a direction in the analyzer's convention: (1, -x, y, -z).
std::vector<float> firstOrder(const KYR::Vector3f& d)
{
    return {1.0f, -d.x, d.y, -d.z};
}

KYR::Vector3f unit(float x, float y, float z)
{
    const float l = std::sqrt(x * x + y * y + z * z);
    return KYR::Vector3f(x / l, y / l, z / l);
}
} // namespace

// A mono sine encoded from d0 reads (1 + d . d0) times its own magnitude when steered towards d:
// largest, twice the omnidirectional reading, where the directions match.
TEST(SpectrumAnalyzer, SteeredSpectrumOfAnEncodedPlaneWavePeaksAtItsDirection)
{
    // Without an overlap every window holds the whole sine in the same phase.
    const int n = 512, overlap = 0, k = 21, blocks = 16;
    const KYR::Vector3f d0 = unit(0.4f, 0.3f, -0.8f);
    const std::vector<float> mono = sines(blocks * n, n, {k}, {0.7f});
    const std::vector<float> encoding = firstOrder(d0);
    std::vector<float> field(mono.size() * 4);
    for (size_t f = 0; f < mono.size(); ++f)
        for (int c = 0; c < 4; ++c)
            field[f * 4 + c] = encoding[c] * mono[f];

    const KYR::Vector3f directions[] = {d0,
                                        KYR::Vector3f(-d0.x, -d0.y, -d0.z),
                                        unit(1, 0, 0),
                                        unit(0, 1, 0),
                                        unit(0, 0, 1),
                                        unit(0.5f, 0.3f, -0.7f),
                                        unit(-0.2f, 0.9f, 0.1f)};
    auto omni = makeAnalyzer(1, n, overlap);
    std::vector<std::unique_ptr<SpectrumAnalyzer>> steered;
    for (size_t i = 0; i < sizeof(directions) / sizeof(directions[0]); ++i)
        steered.push_back(makeAnalyzer(4, n, overlap));
    float best = -1.0f;
    for (int block = 0; block < blocks; ++block)
    {
        omni->processBuffer(mono.data() + block * n, n);
        const float reference = multiChannel(*omni)[k];
        for (size_t i = 0; i < steered.size(); ++i)
        {
            steered[i]->processBuffer(field.data() + block * n * 4, n);
            std::vector<float> coefs(4);
            steered[i]->calculateAmbisonicCoefficients(directions[i], coefs.data());
            const float got = ambisonic(*steered[i], coefs)[k];
            const float gain = 1.0f + directions[i].dot(d0);
            ASSERT_NEAR(got, gain * reference, 2e-5f) << "block " << block << " direction " << i;
            if (block == blocks - 1) best = std::max(best, got);
        }
    }
    EXPECT_NEAR(best, 2.0f * 0.7f, 1e-3f);
    std::vector<float> coefs(4);
    steered[0]->calculateAmbisonicCoefficients(d0, coefs.data());
    EXPECT_EQ(ambisonic(*steered[0], coefs)[k], best);
}

// The complex average keeps the phase: a sine whose phase turns half a cycle per hop settles at a
// third of its amplitude (a_n = 0.5 (-1)^n X + 0.5 a_(n-1)), while the magnitudes settle at it.
TEST(SpectrumAnalyzer, AmbisonicSmoothingIsPhaseSensitive)
{
    struct Case
    {
        int bin;
        double expectedShare;
    };
    const Case cases[] = {{40, 1.0}, {41, 1.0 / 3.0}};
    for (const Case& c : cases)
    {
        const int n = 1024;
        const std::vector<float> signal = sines(40 * 512, n, {c.bin}, {1.0f});
        auto mags = makeAnalyzer(1, n, 512);
        auto field = makeAnalyzer(1, n, 512);
        mags->processBuffer(signal.data(), 512);
        field->processBuffer(signal.data(), 512);
        for (int block = 1; block < 40; ++block)
        {
            mags->processBuffer(signal.data() + 512 * block, 512);
            field->processBuffer(signal.data() + 512 * block, 512);
            multiChannel(*mags);
            ambisonic(*field, {1.0f});
        }
        EXPECT_NEAR(multiChannel(*mags)[c.bin], 1.0, 1e-4) << c.bin;
        EXPECT_NEAR(ambisonic(*field, {1.0f})[c.bin], c.expectedShare, 1e-4) << c.bin;
    }
}

TEST(SpectrumAnalyzer, CoefficientOrderFollowsTheChannelCount)
{
    struct Case
    {
        int channels;
        int order;
    };
    const Case cases[] = {{1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 2}, {9, 2}, {16, 3}, {25, 4}};
    const KYR::Vector3f a = unit(0.3f, -0.5f, 0.8f), b = unit(-0.6f, 0.2f, 0.4f);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.channels);
        SpectrumAnalyzer analyzer(c.channels, 64, 0);
        EXPECT_EQ(analyzer.ambisonicOrder(), c.order);
        const int count = (c.order + 1) * (c.order + 1);
        std::vector<float> ya(static_cast<size_t>(count) + 4, 99.0f), yb(ya);
        analyzer.calculateAmbisonicCoefficients(a, ya.data());
        analyzer.calculateAmbisonicCoefficients(b, yb.data());
        // Exactly (order + 1)^2 values are written.
        for (size_t i = static_cast<size_t>(count); i < ya.size(); ++i)
            EXPECT_EQ(ya[i], 99.0f) << i;
        // SN3D addition theorem: the degree-l terms of two directions sum to P_l(a . b).
        for (int l = 0; l <= c.order; ++l)
        {
            double sum = 0.0;
            for (int i = l * l; i < (l + 1) * (l + 1); ++i)
                sum += static_cast<double>(ya[i]) * yb[i];
            EXPECT_NEAR(sum, kyrtest::legendre(l, a.dot(b)), 2e-6) << "degree " << l;
        }
        if (c.order >= 1)
        {
            const std::vector<float> first = firstOrder(a);
            for (int i = 0; i < 4; ++i)
                EXPECT_NEAR(ya[i], first[i], 1e-6f) << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Public interface

namespace
{
// The compiler spells a pointer to the untyped handle as void** in the signature.
const char* const kCreateSig = "kyrResult kyrAudio_CreateSpectrumAnalyzer(int, int, int, void**)";
const char* const kDestroySig = "kyrResult kyrAudio_DestroySpectrumAnalyzer(kyrAudioSpectrumAnalyzer)";
const char* const kResetSig = "kyrResult kyrAudio_ResetSpectrumAnalyzer(kyrAudioSpectrumAnalyzer)";
const char* const kProcessSig =
    "kyrResult kyrAudio_SpectrumAnalyzerProcessBufferInterleaved(kyrAudioSpectrumAnalyzer, const float*, "
    "int)";
const char* const kSpectrumSig =
    "kyrResult kyrAudio_SpectrumAnalyzerGetSpectrumInterleaved(kyrAudioSpectrumAnalyzer, float*)";
const char* const kCoefsSig = "kyrResult kyrAudio_SpectrumAnalyzerCalculateAmbisonicCoefficients("
                              "kyrAudioSpectrumAnalyzer, float, float, float, float*)";
const char* const kAmbisonicSig =
    "kyrResult kyrAudio_SpectrumAnalyzerGetSpectrumAmbisonic(kyrAudioSpectrumAnalyzer, const float*, float*)";
const char* const kInternalSig = "kyrResult kyrAudio_GetInternalContext(kyrAudioContext, void**)";

kyrAudioSpectrumAnalyzer const kUntouched = reinterpret_cast<kyrAudioSpectrumAnalyzer>(0x5a5a);

// An analyzer handle for the life of the object.
struct AnalyzerHandle
{
    AnalyzerHandle(int channels, int window, int overlap)
    {
        EXPECT_EQ(kyrAudio_CreateSpectrumAnalyzer(channels, window, overlap, &handle), 0);
    }
    ~AnalyzerHandle()
    {
        if (handle) kyrAudio_DestroySpectrumAnalyzer(handle);
    }
    kyrAudioSpectrumAnalyzer handle = nullptr;
};
} // namespace

TEST(SpectrumAnalyzerInterface, RefusedCreationsLogAndCreateNothing)
{
    struct Case
    {
        int channels, window, overlap;
        bool out;
    };
    const Case cases[] = {
        {2, 1024, -1, true},         {2, 1024, 1024, true}, {2, 1024, 2000, true},
        {2, 1000, 0, true},          {2, 48, 0, true},      {2, 0, 0, true},
        {2, -1024, 0, true},         {2, 224, 0, true},     {2, 1 << 21, 0, true},
        {0, 1024, 512, true},        {-1, 1024, 512, true}, {INT_MAX, 1024, 512, true},
        {1 << 24, 1 << 20, 0, true}, {2, 1024, 512, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, window " << c.window << ", overlap "
                                        << c.overlap << (c.out ? "" : ", no out pointer"));
        kyrAudioSpectrumAnalyzer handle = kUntouched;
        LogCapture log;
        EXPECT_EQ(kyrAudio_CreateSpectrumAnalyzer(c.channels, c.window, c.overlap, c.out ? &handle : nullptr),
                  kyrError_AudioInvalidParam);
        EXPECT_EQ(texts(log.take()),
                  std::vector<std::string>{
                      logLine(kCreateSig, "kyrAudio_CreateSpectrumAnalyzer", "Invalid parameter")});
        EXPECT_EQ(handle, kUntouched);
    }

    // The widest overlap leaves a hop of one frame.
    AnalyzerHandle widest(2, 1024, 1023);
    EXPECT_NE(widest.handle, nullptr);
    EXPECT_EQ(static_cast<SpectrumAnalyzer*>(widest.handle)->pendingFrames(), 1023);
}

TEST(SpectrumAnalyzerInterface, RefusedCallsLogAndChangeNothing)
{
    AnalyzerHandle a(2, 64, 32);
    ASSERT_NE(a.handle, nullptr);
    SpectrumAnalyzer& engine = *static_cast<SpectrumAnalyzer*>(a.handle);
    // 32 frames make a window due, which a refused read must leave pending.
    const std::vector<float> block = sines(32, 64, {3, 5}, {1.0f, 0.5f});
    ASSERT_EQ(kyrAudio_SpectrumAnalyzerProcessBufferInterleaved(a.handle, block.data(), 32), 0);
    std::vector<float> spectrum(64, 7.0f), coefs(4, 7.0f);
    ContextHandle ctx(1);
    void* internal = nullptr;
    const std::string invalid = "Invalid parameter";
    struct Case
    {
        const char* signature;
        const char* name;
        std::function<kyrResult()> call;
    };
    const Case cases[] = {
        {kDestroySig, "kyrAudio_DestroySpectrumAnalyzer",
         [&] { return kyrAudio_DestroySpectrumAnalyzer(nullptr); }},
        {kResetSig, "kyrAudio_ResetSpectrumAnalyzer",
         [&] { return kyrAudio_ResetSpectrumAnalyzer(nullptr); }},
        {kProcessSig, "kyrAudio_SpectrumAnalyzerProcessBufferInterleaved",
         [&] { return kyrAudio_SpectrumAnalyzerProcessBufferInterleaved(nullptr, block.data(), 16); }},
        {kProcessSig, "kyrAudio_SpectrumAnalyzerProcessBufferInterleaved",
         [&] { return kyrAudio_SpectrumAnalyzerProcessBufferInterleaved(a.handle, nullptr, 16); }},
        {kProcessSig, "kyrAudio_SpectrumAnalyzerProcessBufferInterleaved",
         [&] { return kyrAudio_SpectrumAnalyzerProcessBufferInterleaved(a.handle, block.data(), 0); }},
        {kProcessSig, "kyrAudio_SpectrumAnalyzerProcessBufferInterleaved",
         [&] { return kyrAudio_SpectrumAnalyzerProcessBufferInterleaved(a.handle, block.data(), -16); }},
        {kSpectrumSig, "kyrAudio_SpectrumAnalyzerGetSpectrumInterleaved",
         [&] { return kyrAudio_SpectrumAnalyzerGetSpectrumInterleaved(nullptr, spectrum.data()); }},
        {kSpectrumSig, "kyrAudio_SpectrumAnalyzerGetSpectrumInterleaved",
         [&] { return kyrAudio_SpectrumAnalyzerGetSpectrumInterleaved(a.handle, nullptr); }},
        {kCoefsSig, "kyrAudio_SpectrumAnalyzerCalculateAmbisonicCoefficients",
         [&]
         { return kyrAudio_SpectrumAnalyzerCalculateAmbisonicCoefficients(nullptr, 0, 0, 1, coefs.data()); }},
        {kCoefsSig, "kyrAudio_SpectrumAnalyzerCalculateAmbisonicCoefficients",
         [&] { return kyrAudio_SpectrumAnalyzerCalculateAmbisonicCoefficients(a.handle, 0, 0, 1, nullptr); }},
        {kAmbisonicSig, "kyrAudio_SpectrumAnalyzerGetSpectrumAmbisonic",
         [&]
         { return kyrAudio_SpectrumAnalyzerGetSpectrumAmbisonic(nullptr, coefs.data(), spectrum.data()); }},
        {kAmbisonicSig, "kyrAudio_SpectrumAnalyzerGetSpectrumAmbisonic",
         [&] { return kyrAudio_SpectrumAnalyzerGetSpectrumAmbisonic(a.handle, nullptr, spectrum.data()); }},
        {kAmbisonicSig, "kyrAudio_SpectrumAnalyzerGetSpectrumAmbisonic",
         [&] { return kyrAudio_SpectrumAnalyzerGetSpectrumAmbisonic(a.handle, coefs.data(), nullptr); }},
        {kInternalSig, "kyrAudio_GetInternalContext",
         [&] { return kyrAudio_GetInternalContext(nullptr, &internal); }},
        {kInternalSig, "kyrAudio_GetInternalContext",
         [&] { return kyrAudio_GetInternalContext(ctx, nullptr); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(c.call(), kyrError_AudioInvalidParam);
        EXPECT_EQ(texts(log.take()), std::vector<std::string>{logLine(c.signature, c.name, invalid)});
        EXPECT_EQ(engine.pendingFrames(), 64);
    }
    EXPECT_EQ(spectrum, std::vector<float>(64, 7.0f));
    EXPECT_EQ(coefs, std::vector<float>(4, 7.0f));
    EXPECT_EQ(internal, nullptr);
}

TEST(SpectrumAnalyzerInterface, ProcessReadResetAndDestroy)
{
    const int n = 256, overlap = 128;
    const std::vector<float> signal = sines(2048, n, {10, 20, 30, 40}, {1.0f, 0.5f, 0.25f, 0.125f});
    AnalyzerHandle a(4, n, overlap);
    ASSERT_NE(a.handle, nullptr);
    SpectrumAnalyzer reference(4, n, overlap);
    std::vector<float> got(static_cast<size_t>(n / 2) * 4), ambi(static_cast<size_t>(n / 2));
    std::vector<std::vector<float>> firstPass;
    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE(pass == 0 ? "fresh" : "after reset");
        for (int block = 0; block < 8; ++block)
        {
            const float* frames = signal.data() + block * 256 * 4;
            ASSERT_EQ(kyrAudio_SpectrumAnalyzerProcessBufferInterleaved(a.handle, frames, 256), 0);
            reference.processBuffer(frames, 256);
            ASSERT_EQ(kyrAudio_SpectrumAnalyzerGetSpectrumInterleaved(a.handle, got.data()), 0);
            ASSERT_EQ(got, multiChannel(reference)) << block;
            if (pass == 0)
                firstPass.push_back(got);
            else
                ASSERT_EQ(got, firstPass[block]) << block;
        }
        EXPECT_NEAR(got[20 * 4 + 1], 0.5f, 1e-3f);
        // A reset gives back a fresh analyzer: the second pass must repeat the first bit for bit.
        ASSERT_EQ(kyrAudio_ResetSpectrumAnalyzer(a.handle), 0);
        reference.reset();
        EXPECT_EQ(static_cast<SpectrumAnalyzer*>(a.handle)->pendingFrames(), overlap);
        ASSERT_EQ(kyrAudio_SpectrumAnalyzerGetSpectrumInterleaved(a.handle, got.data()), 0);
        EXPECT_EQ(got, std::vector<float>(got.size(), 0.0f));
    }

    // Coefficients for the direction as given: (0, 0, 1) has no z negation applied.
    struct Direction
    {
        float x, y, z;
        std::vector<float> expected;
    };
    // The direction is taken as given: not normalised either.
    const Direction directions[] = {
        {0, 0, 1, {1, 0, 0, -1, 9}}, {0, 0, 2, {1, 0, 0, -2, 9}}, {1, 0, 0, {1, -1, 0, 0, 9}}};
    for (const Direction& d : directions)
    {
        std::vector<float> coefs(5, 9.0f);
        ASSERT_EQ(
            kyrAudio_SpectrumAnalyzerCalculateAmbisonicCoefficients(a.handle, d.x, d.y, d.z, coefs.data()),
            0);
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(coefs[i], d.expected[i], 1e-6f) << d.x << " " << d.y << " " << d.z << ": " << i;
    }
    ASSERT_EQ(kyrAudio_SpectrumAnalyzerProcessBufferInterleaved(a.handle, signal.data(), 512), 0);
    const std::vector<float> omni = {1, 0, 0, 0};
    ASSERT_EQ(kyrAudio_SpectrumAnalyzerGetSpectrumAmbisonic(a.handle, omni.data(), ambi.data()), 0);
    reference.processBuffer(signal.data(), 512);
    EXPECT_EQ(ambi, ambisonic(reference, omni));

    kyrAudioSpectrumAnalyzer handle = a.handle;
    a.handle = nullptr;
    EXPECT_EQ(kyrAudio_DestroySpectrumAnalyzer(handle), 0);
}

TEST(SpectrumAnalyzerInterface, EveryAllocationFailureReportsUnknownWithoutAHandle)
{
    KyrHQ::gSpectrumAnalyzerAllocationFilter = kyrtest::AllocationBudget::countedAllocation;
    int failures = 0;
    kyrResult result = -1;
    for (int allowed = 0; allowed < 100 && result != 0; ++allowed)
    {
        kyrtest::AllocationBudget::start(allowed);
        kyrAudioSpectrumAnalyzer handle = kUntouched;
        std::vector<kyrtest::LogLine> lines;
        {
            LogCapture log;
            result = kyrAudio_CreateSpectrumAnalyzer(3, 512, 256, &handle);
            lines = log.take();
        }
        if (result == 0)
        {
            ASSERT_NE(handle, kUntouched);
            EXPECT_TRUE(static_cast<SpectrumAnalyzer*>(handle)->isReady());
            EXPECT_EQ(kyrAudio_DestroySpectrumAnalyzer(handle), 0);
            break;
        }
        ++failures;
        EXPECT_EQ(result, kyrError_AudioUnknown) << "allocation " << allowed;
        EXPECT_EQ(handle, kUntouched) << "allocation " << allowed;
        EXPECT_TRUE(lines.empty());
    }
    KyrHQ::gSpectrumAnalyzerAllocationFilter = nullptr;
    EXPECT_EQ(result, 0);
    // The analyzer record, the history, the window, the two analysis buffers, the transform's work
    // buffer and the two spectra: each was refused once.
    EXPECT_EQ(failures, 8);
}

TEST(SpectrumAnalyzerInterface, InternalContextIsTheEngineContext)
{
    ContextHandle ctx(2);
    ASSERT_NE(ctx.get(), nullptr);
    void* internal = nullptr;
    ASSERT_EQ(kyrAudio_GetInternalContext(ctx, &internal), 0);
    EXPECT_EQ(internal, static_cast<void*>(ctx.get()->PAVState->veltra_hq_context));
    EXPECT_EQ(static_cast<KyrHQ::HRTFContext*>(internal)->settings.mSampleRate, 48000);
}
