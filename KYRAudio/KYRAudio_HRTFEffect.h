// The HRTF effect renders one sound to binaural stereo. It owns a convolution filter (mono, or
// ambisonic for a sound-field decoder), two impulse-response build buffers, a scratch buffer and
// the input history. Setting the position or a rendering switch synthesises a new left/right
// impulse response (direct path with near field, early reflections, per-source tail, volumetric
// sources) and hands it to the filter; every audio block then runs through the filter.
// The rebuild lives beside what it renders: the direct path and near field in
// KYRAudio_DirectPath.cpp, the image sources and the per-source tail in KYRAudio_EarlyReflections.cpp.
#ifndef KYRAUDIO_HRTFEFFECT_H
#define KYRAUDIO_HRTFEFFECT_H

#include <stdint.h>

#include "Extras/KYR_Math.h"
#include "KYRAudio_AudioPath.h"
#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_HRTFInterpolation.h"
#include "KYRAudio_ReflectionConfig.h"
#include "KYRAudio_Room.h"
#include "KYRAudio_VeltraHQ_Types.h"
#include "KYRAudio_VolumetricMath.h"

namespace KyrHQ
{
struct HRTFContext;
class HRTFSpectra;

// Intrusive ring node. A node starts linked to itself and unlinks itself when destroyed.
template <typename T> struct ListHook
{
    ListHook() : next(static_cast<T*>(this)), prev(static_cast<T*>(this)) {}
    ~ListHook()
    {
        next->prev = prev;
        prev->next = next;
    }
    ListHook(const ListHook&) = delete;
    ListHook& operator=(const ListHook&) = delete;

    T* next;
    T* prev;
};

enum ConvolutionMode
{
    ConvolutionMode_Mono = 0, // one input channel, time-domain responses
    ConvolutionMode_Ambi = 1  // an ambisonic stream decoded through spherical-harmonic HRTFs
};

class HRTFEffect : public ListHook<HRTFEffect>
{
public:
    // Growing history of input samples; the newest sample is always the last of the buffer.
    // The mCapacity samples at mData are a window into a store of twice that size: consuming
    // slides the window over the free part of the store and moves the samples back to the
    // store's start only once the window reaches its end.
    class MonoBuffer
    {
    public:
        MonoBuffer() = default;
        ~MonoBuffer();
        MonoBuffer(const MonoBuffer&) = delete;
        MonoBuffer& operator=(const MonoBuffer&) = delete;

        // Grows to capacity samples, keeping the old samples at the end and zeros in front of them.
        void ensureCapacity(int capacity);
        // Samples count..mCapacity-1 become the first ones (mData may move); the last count
        // samples hold stale values.
        void consume(int count);
        void clear();

        float* mData = nullptr;
        int mCapacity = 0;

    private:
        float* mStore = nullptr; // 2 x mCapacity samples, mData within it
    };

    // Spherical-harmonic coefficients of order 8 held by the volumetric path.
    static const int COEFFICIENT_COUNT = (VOLUMETRIC_MAX_ORDER + 1) * (VOLUMETRIC_MAX_ORDER + 1);
    // Build buffer taps of a full effect.
    static const int IR_BUFFER_LENGTH = REBUILD_IR_LENGTH_MAXIMUM;
    // Samples of the synthesis scratch.
    static const int SCRATCH_LENGTH = 1024;

    // A simple effect (the effects of an ambisonic stream) has 128-tap build buffers and, in mono
    // mode, a filter that only ever renders 128-tap responses.
    explicit HRTFEffect(bool simple);
    ~HRTFEffect();
    HRTFEffect(const HRTFEffect&) = delete;
    HRTFEffect& operator=(const HRTFEffect&) = delete;

    // Binds the context and (re)creates the filter for mode on the context's current data set and
    // headphone correction, then resets. KyrHQ_RESULT_INVALID_PARAMETER for a null context or an
    // unknown mode (the effect is left as it was), KyrHQ_RESULT_BAD_ALLOC when the filter cannot
    // be built (the effect then has no filter and renders silence) and, with the effect left as
    // it was, when the buffers of its construction could not be had.
    // A mono effect built without longResponses holds what the 128-tap simple path needs and
    // renders nothing beyond it until growResponses.
    KyrHQ_RESULT init(HRTFContext* context, ConvolutionMode mode, int ambisonicOrder,
                      KyrHQ_AmbisonicFormat ambisonicFormat, bool longResponses = true);

    // Grows a mono effect's build buffers and filter to the longest response a rebuild writes
    // (early reflections, time of arrival, a long headphone correction, the per-source tail),
    // keeping what it renders. Allocates: the caller serialises it with process and keeps it off
    // the audio path. KyrHQ_RESULT_BAD_ALLOC leaves the effect as it was. It is
    // prepareLongResponses followed by adoptLongResponses.
    KyrHQ_RESULT growResponses();
    bool hasLongResponses() const { return mIRCapacity >= IR_BUFFER_LENGTH; }

    // What a growth allocates, built aside so that an effect that is rendering on another thread
    // takes it over in a short step; after the take-over it holds what the effect gave up.
    class LongResponses
    {
    public:
        LongResponses() = default;
        ~LongResponses();
        LongResponses(const LongResponses&) = delete;
        LongResponses& operator=(const LongResponses&) = delete;

    private:
        friend class HRTFEffect;
        ConvolutionFilter::GrownStorage mFilter;
        float* mIR[2] = {nullptr, nullptr};
        int mIRCapacity = 0;
    };
    // Allocates and clears everything growResponses needs, without any lock: it reads only what
    // init fixed, so it may run while another thread renders the effect. Prepares nothing for an
    // effect that does not grow (simple, ambisonic or without a filter). After
    // KyrHQ_RESULT_BAD_ALLOC grown holds nothing that adoptLongResponses takes over.
    KyrHQ_RESULT prepareLongResponses(LongResponses& grown) const;
    // Takes prepared storage over, keeping what the effect renders, and leaves the storage it gave
    // up in grown, to be freed with it away from the audio thread. Copies only the few kilobytes of
    // the simple path and allocates nothing; does nothing for storage already taken over or an
    // effect that holds long responses already. The caller serialises it with process.
    void adoptLongResponses(LongResponses& grown);

    // Renders length frames of inChannelCount interleaved channels into outLeft and outRight
    // (overwritten). A mono block before any position is copied to both outputs unchanged.
    // Audio path; takes the engine's process mutex.
    KYR_AUDIO_PATH void process(const float* in, int inChannelCount, float* outLeft, float* outRight,
                                int length);

    // Back to the just-initialised state; the time-of-arrival switch keeps its value.
    void reset();

    // Cross-fade length of the filter, at most the context's block size.
    void setBlendLength(int length);
    // Take effect at the next setPosition.
    void setTimeOfArrivalEnabled(bool enabled);
    void setReflectionsEnabled(bool enabled);
    // Rebuilds the per-source tail when the switch changes (see mDeferLateReverberation).
    void setLateReverberationEnabled(bool enabled);
    // Rebuilds the direct and early-reflection response when the method changes.
    void setInterpolationMethod(InterpolationMethod method);
    // Stores the position (world, engine frame) and rebuilds the direct and early-reflection
    // response; the first position since construction or reset also builds the tail (see
    // mDeferLateReverberation).
    void setPosition(const KYR::Vector3<float>& position);

    // Makes the volumetric scratch ready for the current data set's spectrum length, so that the
    // first volumetric block does not allocate. init does it; call it again, on a thread that is
    // not rendering this effect, when a data set of another length becomes current.
    void prepareVolumetricScratch();

    // Sets the attenuation range (metres) and its reciprocal length together; an empty or inverted
    // range has a reciprocal of 0.
    void setAttenuationRange(float minimumDistance, float maximumDistance);

    // Samples the filter still renders after the input stops: the longest current or posted
    // direct or tail response.
    int irLength() const;

    // Synthesises the direct sound with its near field (or, on the image-source path, the direct
    // sound and the early reflections) and hands it to the filter.
    void refreshDirectAndEarlyReflections();
    // Synthesises the per-source late tail and hands it to the filter; nothing without a position.
    // Clears mLateReverberationPending.
    void refreshLateReverberation();
    // Whether a tail refresh now would render an image field (the costly part of a rebuild)
    // rather than only post an empty tail.
    bool lateReverberationRenders() const;

    // ACN/SN3D coefficients of the given order for a unit direction.
    static void CalculateAmbisonicCoefs(int order, KYR::Vector3<float> direction, float* gains);

    // Input history length: twice the largest interaural delay of the head model plus 128.
    int historyLength() const;

    // Sound-field orientation of an ambisonic decoder (engine frame): forward, up and their
    // cross product up x forward stored as the rows of mAmbisonicRotationMatrix, unnormalised.
    void setAmbisonicRotation(const KYR::Vector3<float>& forward, const KYR::Vector3<float>& up);
    void getAmbisonicRotation(KYR::Vector3<float>* forward, KYR::Vector3<float>* up) const;
    // Hands the field's orientation relative to the listener, with the context's current data
    // set, to the filter; called before every decoded block.
    void updateAmbisonicRotation();
    // Weighted sum of the last rebuild's spherical-harmonic coefficients against
    // directionCoefficients (81 values): how much of the source lies in that direction.
    float calculateSphericalHarmonicProjection(const float* directionCoefficients) const;

    const bool mHrtfSimple;
    HRTFContext* mContext;
    ConvolutionFilter* mConvolution;
    float* mIR[2];     // build buffers: 128 samples, 32768 with long responses; zero between rebuilds
    int mIRCapacity;   // samples of each build buffer
    float* mIRScratch; // 1024 samples of synthesis scratch
    KYR::Vector3f mPosition;
    bool mHasPosition;
    bool mHasStarted;
    bool mDirtyReflections; // required; nothing reads it
    float mDistance;        // listener distance found by the last rebuild
    InterpolationMethod mMethod;
    float mRadius;            // source radius, metres
    float mNFdist;            // near-field distance, metres
    float mNFWetGainOverride; // shared-reverb send gain, set by each rebuild
    float mNFIlds[2];         // per-ear level of the last simple rebuild: required; nothing reads it
    float mNFDiffs[2]; // per-ear head-shadow strength of the last simple rebuild: required; nothing reads it
    float mMinimumDistance; // attenuation range, metres
    float mMaximumDistance;
    AttenuationMode mMode;
    float mFixedGain;       // gain of AttenuationMode_Fixed
    float mRcpAttnRange;    // 1 / (mMaximumDistance - mMinimumDistance), 0 for an empty range
    VolumetricScratch mFFT; // FFT setup and scratch of the volumetric path, prepared on demand
    float* mCoefs;          // 81 spherical-harmonic coefficients written by the volumetric path
    float* mCoefsCopy;      // mCoefs as of the last rebuild: required; nothing reads it
    bool mTimeOfArrivalEnabled;
    bool mReflectionsEnabled;
    bool mReverbEnabled;
    // With mDeferLateReverberation set, a switch flip or first position that would render a tail
    // only sets mLateReverberationPending; the owner calls refreshLateReverberation when its
    // budget allows, and the filter keeps its old tail (or none) until then. Unset, the tail is
    // rebuilt at once. An empty tail is always posted at once.
    bool mDeferLateReverberation;
    bool mLateReverberationPending;
    unsigned mRandomSeed; // seed of the reflection delay jitter
    ConvolutionMode mConvolutionMode;
    KYR::Matrix3f mAmbisonicRotationMatrix; // required; nothing reads it
    MonoBuffer mInput;

private:
    // Posts a 128-tap response unless it equals the one posted last, which the filter already
    // renders: re-posting it would only cross-fade a response into itself.
    void postSimpleResponse(int delayLeft, int delayRight, float lateAttenuation);
    // Posts the pair in mSpectra (the short path's spectra) unless it equals the one posted last.
    void postSimpleSpectra(int delayLeft, int delayRight, float lateAttenuation);
    // Whether the simple path blends the current set's spectra for this rebuild rather than
    // looking the response up in the time domain.
    bool blendsSpectra(const HRTFSpectra* spectra, const HRTFDataSet& data,
                       const ReflectionConfig& config) const;

    // Refreshes the tail now, or marks it pending when deferred and costly.
    void requestLateReverberation();

    // Input history length for a given head radius.
    int historyLengthFor(float headRadius) const;

    // The simple path: one HRIR pair with near field and interaural delays, 128 taps.
    void refreshSimplePath(float gain, float lateAttenuation, ReflectionConfig& config,
                           const KYR::Vector3<float>& relative, float azimuth, float elevation);
    // The image-source path: the direct sound and the early reflections rendered into a long
    // response that carries its delays in its taps.
    void refreshImageSourcePath(float gain, float lateAttenuation, ReflectionConfig& config);
    // Renders the images of the source at origin into the build buffers and returns the number
    // of samples written.
    int renderImageSources(const KYR::Vector3<float>& origin, float gain, ReflectionConfig& config);
    // Renders the late-tail image field into the build buffers and returns the number of samples
    // written.
    int renderLateReverberation();

    // Everything a rebuild of the direct and early-reflection response reads, packed for a byte
    // comparison: the source's position and fields, the distance of the previous rebuild, the
    // listener's pose, the room, the head model, the rate, the current data set (by the registry's
    // generation), the headphone response's length (which picks the path) and the volumetric
    // switches.
    struct RebuildInputs
    {
        float position[3];
        float previousDistance;
        float minimumDistance, maximumDistance, rcpAttnRange, fixedGain, radius, nearFieldDistance;
        int32_t mode, method;
        float listenerPosition[3];
        float listenerOrientation[9];
        Room room;
        int32_t sampleRate;
        float headRadius;
        int32_t headphoneLength;
        uint32_t dataSetGeneration;
        int32_t harmonicOrder;
        uint8_t timeOfArrival, reflections, forceCentred, roomAnalyzer, harmonicMagnitude, pad[3];
    };
    static_assert(sizeof(RebuildInputs) == 4 * 29 + sizeof(Room) + 8, "compared byte for byte: no padding");
    // Fills inputs for the rebuild about to run; true when it may be skipped because the last one
    // read the same and drew no jitter (the filter still holds its response).
    bool rebuildUnchanged(RebuildInputs& inputs) const;

    RebuildInputs mLastRebuild;
    bool mLastRebuildValid; // mLastRebuild describes the response the filter holds

    // The 128-tap response last posted to the filter, as taps (mPostedIR) or as the short path's
    // spectra (mPostedSpectra, with mPostedSpectral set), with its delays and late attenuation;
    // mPostedValid is clear when the filter holds anything else.
    float* mPostedIR[2];
    float* mPostedSpectra[2];
    int mPostedDelays[2];
    float mPostedLateAttenuation;
    bool mPostedSpectral;
    bool mPostedValid;
    // Build buffers of the spectral blend: 256 floats per ear, swapped with mPostedSpectra on a post.
    float* mSpectra[2];
};
} // namespace KyrHQ

#endif
