// Short-time spectrum of a multichannel signal fed block by block: a Hamming-windowed, overlapped
// real FFT per channel, smoothed over successive windows. Reads either the magnitude spectrum of
// every channel or, for ambisonic input, the magnitude of the channels' complex spectra weighted by
// one direction's spherical-harmonic coefficients. Stands apart from the engine context; no lock,
// one thread at a time, nothing allocated after construction.
#ifndef KYRAUDIO_SPECTRUMANALYZER_H
#define KYRAUDIO_SPECTRUMANALYZER_H

#include <stddef.h>

#include "Extras/KYR_Math.h"
#include "KYRAudio_AudioPath.h"
#include "KYRAudio_PFFFT.h"
#include "KYRAudio_VeltraHQ_Types.h"

namespace KyrHQ
{
// The periodic Hamming window: buffer[n] = 0.54 - 0.46 cos(2 pi n / length); its mean (the
// coherent gain, 0.54) goes to *windowGain.
void constructHammingWindow(float* buffer, int length, float* windowGain);

// Consulted before each allocation an analyzer makes; when it returns false that allocation fails.
// Null (the default) lets every allocation through. Tests use it to walk the failure paths.
extern bool (*gSpectrumAnalyzerAllocationFilter)();

class SpectrumAnalyzer
{
public:
    // Longest window accepted: pffft keeps at most 13 radix factors per setup, which every
    // accepted length up to here stays well within.
    static constexpr int kMaxWindowLength = 1 << 20;

    // Whether the real transform takes this length in every build of pffft alike: a multiple of 32,
    // at most kMaxWindowLength, whose quotient by 32 has no prime factor above 5.
    static bool isSupportedWindowLength(int windowLength);
    // Whether every buffer of an analyzer of this shape can be sized and indexed: the history
    // ((window + overlap) x channels floats) and the complex spectra (window / 2 x channels) must
    // each stay within 2^31 - 1 bytes. Arguments must be positive, the overlap below the window.
    static bool sizesFit(int channelCount, int windowLength, int overlap);

    // Callers keep channelCount > 0, 0 <= overlap < windowLength and a supported window length.
    // An allocation or transform setup that fails leaves the analyzer unusable: see isReady().
    SpectrumAnalyzer(int channelCount, int windowLength, int overlap);
    ~SpectrumAnalyzer();
    SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
    SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

    // Whether every buffer was allocated.
    bool hasBuffers() const;
    // Whether pffft accepted the window length (never tried when a buffer is missing).
    bool hasTransform() const { return fft_.valid(); }
    // Whether the transform and every buffer exist; nothing else may be called otherwise.
    bool isReady() const { return hasBuffers() && hasTransform(); }

    // Silent history, zero spectra, overlap frames pending.
    void reset();
    // Appends lengthFrames interleaved frames; only the newest history-length frames are kept.
    // Audio path; takes no lock.
    KYR_AUDIO_PATH void processBuffer(const float* buffer, int lengthFrames);
    // spectrumLength() x channelCount() smoothed magnitudes, bin-major (bin k of channel c at
    // k x channels + c), after analysing every due window.
    void getSpectrumMultiChannel(float* spectrum);
    // spectrumLength() magnitudes of the coefficient-weighted sum of the channels' smoothed complex
    // spectra (coefs holds one weight per channel), after analysing every due window.
    void getSpectrumAmbisonic(const float* coefs, float* spectrum);
    // The ambiX coefficients (ACN, SN3D, Condon-Shortley sign) of direction, taken as it is, for
    // the order nearest the square root of the channel count, minus one: (order + 1)^2 values.
    void calculateAmbisonicCoefficients(const KYR::Vector3f& direction, float* coefs) const;

    int channelCount() const { return channelCount_; }
    int windowLength() const { return windowLength_; }
    int spectrumLength() const { return spectrumLength_; }
    int overlap() const { return overlap_; }
    int pendingFrames() const { return pendingFrames_; }
    // The order calculateAmbisonicCoefficients uses.
    int ambisonicOrder() const;

private:
    // Each runs the due windows, consuming the one pending count both share.
    void updateSpectrumMultiChannel();
    void updateSpectrumAmbisonic();
    // Analyses every due window, channel by channel, handing each bin with its index in the
    // bin-major spectra to accumulate, and advances the pending count by a hop per window.
    template <typename Accumulate> void analyseDueWindows(Accumulate accumulate);
    // Gathers channel c of the window starting at history frame start, windows it and transforms
    // it into analysisOutput_.
    void analyseChannel(int start, int channel);

    const int channelCount_;
    const int windowLength_;
    const int spectrumLength_;
    const int overlap_;
    const int historyLengthFrames_;
    PFFFT fft_;
    float* historyBuffer_;  // interleaved, oldest first
    float* windowFunction_; // windowLength_ Hamming weights
    float windowGain_;
    float* analysisInput_;             // one channel's windowed frames (aligned)
    complex* analysisOutput_;          // ordered transform output, spectrumLength_ bins (aligned)
    float* fftWork_;                   // the transform's work buffer, windowLength_ floats (aligned)
    float* spectrumBuffer_;            // smoothed magnitudes, bin-major
    complex* ambisonicSpectrumBuffer_; // smoothed complex bins, bin-major, unnormalised
    int pendingFrames_;                // the next window starts this many frames before the history's end
};
} // namespace KyrHQ

#endif
