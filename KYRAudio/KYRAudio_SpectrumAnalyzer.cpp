/*
 * Computes smoothed spectra of interleaved audio, either one magnitude spectrum per channel or one
 * for a weighted sum of ambisonic channels. processBuffer only stores frames and counts them as
 * pending; the windowing and transforms run when a spectrum is requested. Both kinds of request
 * draw on the same pending count, so windows consumed by one are not seen by the other. Sizes
 * should pass sizesFit before construction, and hasBuffers must be true before audio is processed
 * or a spectrum is read. No lock is taken here.
 */
#include "KYRAudio_SpectrumAnalyzer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "KYR_AudioShared.h"
#include "Platforms/KYRAudio_Platform.h"
#include "Research/SH.h"

namespace KyrHQ
{
// Asked before each buffer allocation; answering false makes that allocation yield null, as if
// memory had run out. Null allows them all.
bool (*gSpectrumAnalyzerAllocationFilter)() = nullptr;

namespace
{
// The mean of the Hamming window, by which it scales down a steady sine's peak.
const float kWindowGain = 0.54f;
const float kTwoPi = 6.2831855f;
// Weight of a new window in the running average of both spectra.
const float kSmoothing = 0.5f;

bool allocationAllowed()
{
    return gSpectrumAnalyzerAllocationFilter == nullptr || gSpectrumAnalyzerAllocationFilter();
}

template <typename T> T* newArray(int count)
{
    return allocationAllowed() ? new (std::nothrow) T[static_cast<size_t>(count)] : nullptr;
}

// 16-byte aligned, as the transform requires.
template <typename T> T* newAligned(int floats)
{
    return allocationAllowed() ? reinterpret_cast<T*>(zv_AllocSamples(floats)) : nullptr;
}

// Accepts null because the constructor may have obtained only some of the buffers.
void freeAligned(void* p)
{
    if (p) zv_FreeSamples(static_cast<float*>(p));
}

// a x b x bytes, or false when it exceeds INT_MAX (checked without overflowing size_t).
bool bytesFit(size_t a, size_t b, size_t bytes)
{
    // Dividing the limit instead of multiplying the sizes avoids overflow; the zero test keeps a
    // out of the divisor.
    const size_t limit = static_cast<size_t>(INT_MAX);
    if (a == 0 || b == 0) return true;
    return a <= limit / bytes && b <= limit / bytes / a;
}
} // namespace

void constructHammingWindow(float* buffer, int length, float* windowGain)
{
    *windowGain = kWindowGain;
    // Divides by length, not length - 1, so the window is periodic: it starts at 0.08, reaches 1
    // at length / 2 and does not repeat 0.08 at the end.
    for (int n = 0; n < length; ++n)
        buffer[n] = 0.54f - 0.46f * std::cos(kTwoPi * static_cast<float>(n) / static_cast<float>(length));
}

bool SpectrumAnalyzer::isSupportedWindowLength(int windowLength)
{
    if (windowLength <= 0 || windowLength > kMaxWindowLength || windowLength % 32 != 0) return false;
    // What remains must factor into 2, 3 and 5 alone: 96 leaves 3 and passes, 224 leaves 7 and
    // fails.
    int q = windowLength / 32;
    for (const int p : {2, 3, 5})
        while (q % p == 0)
            q /= p;
    return q == 1;
}

bool SpectrumAnalyzer::sizesFit(int channelCount, int windowLength, int overlap)
{
    // An overlap below the window length is what lets analyseDueWindows advance and finish.
    if (channelCount <= 0 || windowLength <= 0 || overlap < 0 || overlap >= windowLength) return false;
    const size_t channels = static_cast<size_t>(channelCount);
    const size_t history = static_cast<size_t>(windowLength) + static_cast<size_t>(overlap);
    const size_t bins = static_cast<size_t>(windowLength / 2);
    return history <= static_cast<size_t>(INT_MAX) && bytesFit(history, channels, sizeof(float)) &&
           bytesFit(bins, channels, sizeof(complex)) && bytesFit(windowLength, 1, sizeof(float));
}

SpectrumAnalyzer::SpectrumAnalyzer(int channelCount, int windowLength, int overlap)
    : channelCount_(channelCount), windowLength_(windowLength), spectrumLength_(windowLength / 2),
      overlap_(overlap), historyLengthFrames_(windowLength + overlap), historyBuffer_(nullptr),
      windowFunction_(nullptr), windowGain_(kWindowGain), analysisInput_(nullptr), analysisOutput_(nullptr),
      fftWork_(nullptr), spectrumBuffer_(nullptr), ambisonicSpectrumBuffer_(nullptr), pendingFrames_(overlap)
{
    // These products are computed in int, which is why sizesFit bounds them beforehand.
    historyBuffer_ = newArray<float>(historyLengthFrames_ * channelCount_);
    windowFunction_ = newArray<float>(windowLength_);
    analysisInput_ = newAligned<float>(windowLength_);
    // The transform writes windowLength_ floats: spectrumLength_ pairs, plus one more for an odd length.
    analysisOutput_ = newAligned<complex>(windowLength_);
    fftWork_ = newAligned<float>(windowLength_);
    spectrumBuffer_ = newArray<float>(spectrumLength_ * channelCount_);
    ambisonicSpectrumBuffer_ = newArray<complex>(spectrumLength_ * channelCount_);
    // Leaves the object without a transform or cleared buffers; the caller detects this through
    // hasBuffers.
    if (!hasBuffers()) return;
    constructHammingWindow(windowFunction_, windowLength_, &windowGain_);
    fft_.create(windowLength_, PFFFT_REAL);
    reset();
}

SpectrumAnalyzer::~SpectrumAnalyzer()
{
    fft_.destroy();
    delete[] historyBuffer_;
    delete[] windowFunction_;
    freeAligned(analysisInput_);
    freeAligned(analysisOutput_);
    freeAligned(fftWork_);
    delete[] spectrumBuffer_;
    delete[] ambisonicSpectrumBuffer_;
}

bool SpectrumAnalyzer::hasBuffers() const
{
    return historyBuffer_ && windowFunction_ && analysisInput_ && analysisOutput_ && fftWork_ &&
           spectrumBuffer_ && ambisonicSpectrumBuffer_;
}

void SpectrumAnalyzer::reset()
{
    std::fill(historyBuffer_, historyBuffer_ + historyLengthFrames_ * channelCount_, 0.0f);
    std::fill(spectrumBuffer_, spectrumBuffer_ + spectrumLength_ * channelCount_, 0.0f);
    std::fill(ambisonicSpectrumBuffer_, ambisonicSpectrumBuffer_ + spectrumLength_ * channelCount_,
              complex{0.0f, 0.0f});
    // The zeroed history stands in for the first window's overlap. With a window of 1024 and an
    // overlap of 512, the first window is due after 512 new frames.
    pendingFrames_ = overlap_;
}

void SpectrumAnalyzer::processBuffer(const float* buffer, int lengthFrames)
{
    // Of a block longer than the history, only the newest frames are kept.
    const int m = std::min(lengthFrames, historyLengthFrames_);
    if (m <= 0) return;
    const size_t kept = static_cast<size_t>(historyLengthFrames_ - m) * channelCount_;
    const size_t added = static_cast<size_t>(m) * channelCount_;
    // Source and destination can overlap, so this has to be memmove. The newest frame always ends
    // up last.
    std::memmove(historyBuffer_, historyBuffer_ + added, kept * sizeof(float));
    std::memcpy(historyBuffer_ + kept, buffer + static_cast<size_t>(lengthFrames - m) * channelCount_,
                added * sizeof(float));
    // Once the history is full, the oldest unread frames are lost, so infrequent requests skip
    // audio instead of building up work.
    pendingFrames_ = std::min(pendingFrames_ + m, historyLengthFrames_);
}

void SpectrumAnalyzer::analyseChannel(int start, int channel)
{
    // Picks one channel out of the interleaved frames, since the transform needs contiguous
    // samples.
    kyrAudioShared_strideCopy(analysisInput_,
                              historyBuffer_ + static_cast<size_t>(start) * channelCount_ + channel,
                              static_cast<size_t>(windowLength_), channelCount_);
    for (int n = 0; n < windowLength_; ++n)
        analysisInput_[n] *= windowFunction_[n];
    // Ordered output puts the bins in ascending frequency as re, im pairs, so index k below is the
    // bin number.
    fft_.processForwardOrdered(analysisInput_, reinterpret_cast<float*>(analysisOutput_), fftWork_);
}

template <typename Accumulate> void SpectrumAnalyzer::analyseDueWindows(Accumulate accumulate)
{
    while (pendingFrames_ >= windowLength_)
    {
        // The oldest pending frame. With a history of 1536 and 1024 pending, the window starts at
        // frame 512.
        const int start = historyLengthFrames_ - pendingFrames_;
        for (int c = 0; c < channelCount_; ++c)
        {
            analyseChannel(start, c);
            // Results are stored bin by bin with the channels side by side, the layout
            // getSpectrumAmbisonic walks through.
            for (int k = 0; k < spectrumLength_; ++k)
                accumulate(analysisOutput_[k], static_cast<size_t>(k) * channelCount_ + c);
        }
        // Advances by the window length less the overlap, leaving the shared frames pending for
        // the next window.
        pendingFrames_ += overlap_ - windowLength_;
    }
}

void SpectrumAnalyzer::updateSpectrumMultiChannel()
{
    // A full-scale sine centred on a bin has a transform magnitude of half the window length times
    // the window gain, so it reads 1.
    const float norm = static_cast<float>(spectrumLength_) * windowGain_;
    // Pair 0 holds DC and Nyquist: bin 0 reads their combined magnitude.
    analyseDueWindows(
        [this, norm](const complex& v, size_t i)
        {
            const float magnitude = std::sqrt(v.re * v.re + v.im * v.im);
            // Starting from zero, a steady magnitude of 1 reads 0.5 after one window and 0.75
            // after two.
            spectrumBuffer_[i] = kSmoothing * magnitude / norm + kSmoothing * spectrumBuffer_[i];
        });
}

// Keeps complex values, not magnitudes, because the channels can only be combined correctly while
// their phases are intact. Normalisation waits until the spectrum is read.
void SpectrumAnalyzer::updateSpectrumAmbisonic()
{
    analyseDueWindows(
        [this](const complex& v, size_t i)
        {
            complex& out = ambisonicSpectrumBuffer_[i];
            out.re = kSmoothing * v.re + kSmoothing * out.re;
            out.im = kSmoothing * v.im + kSmoothing * out.im;
        });
}

// Writes spectrumLength_ x channelCount_ floats. With no new window due, it returns the previous
// spectrum unchanged.
void SpectrumAnalyzer::getSpectrumMultiChannel(float* spectrum)
{
    updateSpectrumMultiChannel();
    std::memcpy(spectrum, spectrumBuffer_,
                static_cast<size_t>(spectrumLength_) * channelCount_ * sizeof(float));
}

// coefs holds one weight per channel and spectrum receives spectrumLength_ values. New weights
// apply to the whole running average at once, since it is stored unweighted.
void SpectrumAnalyzer::getSpectrumAmbisonic(const float* coefs, float* spectrum)
{
    updateSpectrumAmbisonic();
    const float norm = static_cast<float>(spectrumLength_) * windowGain_;
    const complex* bin = ambisonicSpectrumBuffer_;
    for (int k = 0; k < spectrumLength_; ++k, bin += channelCount_)
    {
        float re = 0.0f, im = 0.0f;
        for (int c = 0; c < channelCount_; ++c)
        {
            re += coefs[c] * bin[c].re;
            im += coefs[c] * bin[c].im;
        }
        // The magnitude is taken after the sum, so channels can cancel: equal weights on 1 and -1
        // give 0.
        spectrum[k] = std::sqrt(re * re + im * im) / norm;
    }
}

int SpectrumAnalyzer::ambisonicOrder() const
{
    // Order N has (N + 1)^2 channels, so 16 channels give order 3. Rounding absorbs any error in
    // the square root.
    return static_cast<int>(std::lround(std::sqrt(static_cast<double>(channelCount_)))) - 1;
}

// Produces the weights getSpectrumAmbisonic takes for listening in one direction.
void SpectrumAnalyzer::calculateAmbisonicCoefficients(const KYR::Vector3f& direction, float* coefs) const
{
    SH::ambixHarmonics(ambisonicOrder(), direction.x, direction.y, direction.z, coefs);
}
} // namespace KyrHQ
