// Ambisonic stream: decodes a first- or second-order sound field (interleaved FuMa or AmbiX
// blocks) to binaural stereo in one of three ways, chosen by its speaker layout: a mono fold-down
// of W, spherical-harmonic HRTF convolution (one ambisonic HRTF effect, rotated by the listener
// and the field's orientation), or virtual loudspeakers on a sphere, each rendered through its
// own mono HRTF effect. Also the static mono encoder and the gain functions behind both.
#ifndef KYRAUDIO_AMBISONICS_H
#define KYRAUDIO_AMBISONICS_H

#include "AmbiCoefGenerator.h"
#include "Extras/KYR_Math.h"
#include "KYRAudio_AudioPath.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_VeltraHQ_Types.h"
#include "KYR_Audio.h"

namespace KyrHQ
{
struct HRTFContext;

class AmbisonicStream
{
public:
    static const int SPEAKER_COUNT_MAX = 20;
    static const int LAYOUT_COUNT = 6;

    // Unit points (engine frame, three floats each) of one virtual-speaker layout.
    struct SpeakerLayout
    {
        const float* points;
        int count;

        KYR::Vector3<float> getSpeakerPosition(int index) const
        {
            return KYR::Vector3<float>(points[3 * index], points[3 * index + 1], points[3 * index + 2]);
        }
    };
    // Indexed by kyrAudioAmbisonicSpeakerLayout 0 to 5.
    static const SpeakerLayout layouts[LAYOUT_COUNT];

    // A stream for blocks of up to bufferLength frames of an order-1 or order-2 field. The
    // creator guarantees the order; the speakers and the decoder are bound to context, which
    // must outlive the stream.
    AmbisonicStream(HRTFContext* context, int bufferLength, int ambisonicOrder, KyrHQ_AmbisonicFormat format);
    ~AmbisonicStream();
    AmbisonicStream(const AmbisonicStream&) = delete;
    AmbisonicStream& operator=(const AmbisonicStream&) = delete;

    // Whether everything the stream renders with could be had; an incomplete stream is only
    // destroyed.
    bool complete() const { return complete_; }

    // Silences every filter history; layout, orientation, order, format and speaker positions stay.
    void reset();

    // Decodes length frames (at most bufferLength) of interleaved channels into outLeft and
    // outRight (overwritten). The spherical-harmonic decoding renders only blocks of the
    // context's block size and gives silence for any other length.
    // Audio path; takes the engine's process mutex.
    KYR_AUDIO_PATH void process(const float* in, float* outLeft, float* outRight, int length);

    // Orientation of the sound field in the engine frame, not normalised.
    void setOrientation(const KYR::Vector3<float>& forward, const KYR::Vector3<float>& up)
    {
        ambisonicHRTF_.setAmbisonicRotation(forward, up);
    }
    void getOrientation(KYR::Vector3<float>* forward, KYR::Vector3<float>* up)
    {
        ambisonicHRTF_.getAmbisonicRotation(forward, up);
    }

    // -2 mono, -1 spherical harmonics, 0 to 5 a speaker layout; any other value renders silence.
    void setSpeakerLayout(kyrAudioAmbisonicSpeakerLayout layout) { layoutIndex_ = layout; }
    kyrAudioAmbisonicSpeakerLayout speakerLayout() const { return layoutIndex_; }
    // Speakers of the current layout: 0 for the mono, spherical-harmonic and unknown layouts.
    int speakerCount() const;
    // Point index of the current layout turned by the field's orientation (engine frame,
    // relative to the listener). index must be below speakerCount().
    KYR::Vector3<float> getSpeakerPosition(int index) const;

    int channelCount() const { return channelCount_; }
    // Largest block process takes, and the engine context the stream renders with.
    int bufferLength() const { return bufferLength_; }
    HRTFContext* context() const { return context_; }

    // Pans length mono samples into (order + 1)^2 interleaved channels (order 1 or 2; other
    // orders leave the channels beyond W... at zero). position is in the public frame (forward
    // -z) and need not be normalised; a zero vector encodes W alone.
    static void monoToAmbisonic(const float* inMono, const KYR::Vector3<float>& position,
                                KyrHQ_AmbisonicFormat format, int ambisonicOrder, float* outAmbisonic,
                                int length);

private:
    static int speakerCountOf(int layout);
    KYR::Vector3<float> rotatedPoint(const KYR::Vector3<float>& p) const;

    HRTFContext* context_;
    int bufferLength_;
    HRTFEffect ambisonicHRTF_;
    HRTFEffect virtualSpeakers_[SPEAKER_COUNT_MAX];
    kyrAudioAmbisonicSpeakerLayout layoutIndex_;
    float* data_;
    int channelCount_;
    KyrHQ_AmbisonicFormat format_;
    [[maybe_unused]] int dataLength_;       // required; nothing reads it
    [[maybe_unused]] int dataReadPosition_; // required; nothing reads it
    float* scratch_; // feed, left and right blocks of bufferLength_; null when it cannot be sized
    [[maybe_unused]] bool looping_; // required; nothing reads it
    KYR_ZUB::AmbiCoefGenerator coefGen_;
    bool complete_;
};

// Decoder gains of one speaker direction (engine frame, unit length) for channels input channels
// (at most 16) of format; FuMa W is scaled by sqrt(2), any format but FuMa reads as AmbiX.
KYRA_EXPORT void calculateAmbisonicGains(const KYR::Vector3<float>& direction, KyrHQ_AmbisonicFormat format,
                                         int channels, KYR_ZUB::AmbiCoefGenerator* gen, float* gains);

// Encoder gains of a public-frame direction: first order (AmbiX (1, -x, y, -z), FuMa
// (1/sqrt(2), -z, -x, y); nothing for other formats), and orders up to 2 through the generator
// (nothing above 2). A zero direction gives W alone.
KYRA_EXPORT void CalculateAmbisonicGainsFirstOrder(KyrHQ_AmbisonicFormat format,
                                                   KYR::Vector3<float> direction, float* gains);
KYRA_EXPORT void CalculateAmbisonicGainsHigherOrder(KyrHQ_AmbisonicFormat format, int order,
                                                    KYR::Vector3<float> direction, float* gains);
} // namespace KyrHQ

#endif
