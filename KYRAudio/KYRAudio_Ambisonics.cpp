#include "KYRAudio_Ambisonics.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_ProcessMutex.h"
#include "Platforms/KYRAudio_Platform.h"

namespace KyrHQ
{
// Speaker layouts: unit vectors in the engine frame (x right, y up, z forward).
const float layoutFrontOnly[] = {0.0f, 0.0f, 1.0f};

// One point on each half axis, stored as x, y, z triples like the other tables.
const float layoutOctahedron[] = {1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1};

// Cube corners have three equal components, and 3 * 0.57735026 squared is 1, so each point has
// unit length.
#define KYR_C 0.57735026f
const float layoutCube[] = {KYR_C, KYR_C,  KYR_C,  KYR_C,  KYR_C,  -KYR_C, KYR_C,  -KYR_C,
                            KYR_C, KYR_C,  -KYR_C, -KYR_C, -KYR_C, KYR_C,  KYR_C,  -KYR_C,
                            KYR_C, -KYR_C, -KYR_C, -KYR_C, KYR_C,  -KYR_C, -KYR_C, -KYR_C};

// Each icosahedron point pairs one KYR_A with one KYR_B and a zero; their squares, about 0.276 and
// 0.724, add up to 1.
#define KYR_A 0.52573115f
#define KYR_B 0.85065085f
const float layoutIcosahedron[] = {0,      KYR_A, -KYR_B, KYR_A, KYR_B,  0,      -KYR_A, KYR_B,  0,
                                   0,      KYR_A, KYR_B,  0,     -KYR_A, KYR_B,  -KYR_B, 0,      KYR_A,
                                   KYR_B,  0,     KYR_A,  0,     -KYR_A, -KYR_B, KYR_B,  0,      -KYR_A,
                                   -KYR_B, 0,     -KYR_A, KYR_A, -KYR_B, 0,      -KYR_A, -KYR_B, 0};

// These two also have squares adding up to 1. The dodecahedron mixes such points with the eight
// cube corners, which is why KYR_C stays defined until after this table.
#define KYR_P 0.35682207f
#define KYR_Q 0.93417233f
const float layoutDodecahedron[] = {
    KYR_P, 0,      KYR_Q,  -KYR_P, 0,      KYR_Q,  -KYR_C, KYR_C,  KYR_C,  0,      KYR_Q,  KYR_P,
    KYR_C, KYR_C,  KYR_C,  KYR_C,  -KYR_C, KYR_C,  0,      -KYR_Q, KYR_P,  -KYR_C, -KYR_C, KYR_C,
    KYR_P, 0,      -KYR_Q, -KYR_P, 0,      -KYR_Q, -KYR_C, -KYR_C, -KYR_C, 0,      -KYR_Q, -KYR_P,
    KYR_C, -KYR_C, -KYR_C, KYR_C,  KYR_C,  -KYR_C, 0,      KYR_Q,  -KYR_P, -KYR_C, KYR_C,  -KYR_C,
    KYR_Q, KYR_P,  0,      -KYR_Q, KYR_P,  0,      -KYR_Q, -KYR_P, 0,      KYR_Q,  -KYR_P, 0};
#undef KYR_A
#undef KYR_B
#undef KYR_C
#undef KYR_P
#undef KYR_Q

// Twenty mutually repelling points, as stored.
const float layout20PointElectron[] = {
    0.996312f,  0.0858023f, 0.0f,       0.572465f, 0.819929f,  0.0f,       -0.572465f, 0.819929f,  0.0f,
    -0.423849f, -0.905733f, 0.0f,       0.423849f, -0.905733f, 0.0f,       -0.996312f, 0.0858023f, 0.0f,
    0.0f,       0.0f,       1.0f,       0.0f,      0.837228f,  0.546854f,  0.0f,       0.837228f,  -0.546854f,
    0.0f,       0.0f,       -1.0f,      0.0f,      -0.724367f, -0.689414f, 0.0f,       -0.724368f, 0.689414f,
    -0.62732f,  0.362184f,  0.689415f,  0.72506f,  -0.418614f, -0.546856f, -0.62732f,  0.362184f,  -0.689414f,
    -0.72506f,  -0.418613f, 0.546856f,  0.62732f,  0.362184f,  0.689414f,  0.62732f,   0.362184f,  -0.689415f,
    -0.72506f,  -0.418613f, -0.546856f, 0.72506f,  -0.418613f, 0.546856f};

// The order is the meaning of the layout index. Each count must match its table's length divided
// by three and stay within SPEAKER_COUNT_MAX, because every point uses its own speaker effect.
const AmbisonicStream::SpeakerLayout AmbisonicStream::layouts[AmbisonicStream::LAYOUT_COUNT] = {
    {layoutFrontOnly, 1},    {layoutOctahedron, 6},    {layoutCube, 8},
    {layoutIcosahedron, 12}, {layoutDodecahedron, 20}, {layout20PointElectron, 20}};

namespace
{
// Length of the mapping and gain tables, (3 + 1)^2, and therefore the limit for any channel index
// into them.
const int kMaxChannels = 16;
// Channels the speaker decoder reads: its generator has order 2.
const int kDecoderChannels = 9;
// ACN index carried by each FuMa channel (W X Y Z R S T U V K L M N O P Q).
const int FumaChannelMapping[kMaxChannels] = {0, 3, 1, 2, 6, 7, 5, 8, 4, 12, 13, 11, 14, 10, 15, 9};
// AmbiX already follows the generator's channel order, so this identity table only lets both
// formats share one loop.
const int AmbiXChannelMapping[kMaxChannels] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const float AmbiXChannelGains[kMaxChannels] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// FuMa carries W at 1/sqrt(2) of its SN3D level: the decoder restores it, the encoder applies it.
const float FumaDecoderChannelGains[kMaxChannels] = {1.4142135f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// The W factor is the reciprocal of the decoder's: 0.7071 * 1.4142 is 1, so encoding followed by
// decoding keeps the level of W.
const float FumaEncoderChannelGains[kMaxChannels] = {0.70710677f, 1, 1, 1, 1, 1, 1, 1,
                                                     1,           1, 1, 1, 1, 1, 1, 1};

// Output level of the spherical-harmonic decoding.
const float kSphericalHarmonicLevel = 0.4f;
// Feed level of the speaker decoding before the 1/sqrt(count) share of each speaker.
const float kSpeakerFeedLevel = 0.707f;

// Elevation of a unit direction's y component, as the generator takes it.
float elevationOf(float y)
{
    // This is the arcsine of y: 1 gives about pi/2 and 0 about 0. y must lie within -1 to 1, since
    // acos returns NaN outside that range.
    return static_cast<float>(1.5707963705062866 - acos(static_cast<double>(y)));
}

// Fills gains by input channel, looking up the harmonic through the format's table; FuMa channel
// 1, for example, reads harmonic 3. The FuMa table permutes only within one order, so a full set
// of 4 or 9 channels stays inside a generator of order 1 or 2. The angles must already be set on
// gen.
void setDirectionGains(KYR_ZUB::AmbiCoefGenerator* gen, KyrHQ_AmbisonicFormat format, const float* fumaGains,
                       int channels, float* gains)
{
    const bool fuma = format == KyrHQ_AmbisonicFormat_FuMa;
    const int* mapping = fuma ? FumaChannelMapping : AmbiXChannelMapping;
    const float* gain = fuma ? fumaGains : AmbiXChannelGains;
    for (int c = 0; c < std::min(channels, kMaxChannels); ++c)
        gains[c] = gen->getSphericalHarmonic(mapping[c]) * gain[c];
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Gain functions

void calculateAmbisonicGains(const KYR::Vector3<float>& direction, KyrHQ_AmbisonicFormat format, int channels,
                             KYR_ZUB::AmbiCoefGenerator* gen, float* gains)
{
    // The minus sign makes the azimuth grow towards the left while x points right. For (1, 0, 0)
    // theta is -pi/2, so harmonic 1, the left component, is -1.
    const float theta = -atan2f(direction.x, direction.z);
    gen->setThetaPhi(theta, elevationOf(direction.y));
    // Only as many gains are written as the generator has harmonics; later entries keep the
    // caller's values. process() zeroes its array beforehand for that reason.
    setDirectionGains(gen, format, FumaDecoderChannelGains, std::min(channels, gen->getNumberOfHarmonics()),
                      gains);
}

// Writes the four gains directly, without a generator. The direction (0, 0, -5) normalises to (0,
// 0, -1), giving 1, 0, 0, 1 for AmbiX and 0.7071, 1, 0, 0 for FuMa. Other formats leave gains
// untouched.
void CalculateAmbisonicGainsFirstOrder(KyrHQ_AmbisonicFormat format, KYR::Vector3<float> direction,
                                       float* gains)
{
    const KYR::Vector3<float> d = direction.normalized();
    if (format == KyrHQ_AmbisonicFormat_AmbiX)
    {
        gains[0] = 1.0f;
        gains[1] = -d.x;
        gains[2] = d.y;
        gains[3] = -d.z;
    }
    else if (format == KyrHQ_AmbisonicFormat_FuMa)
    {
        gains[0] = 0.70710677f;
        gains[1] = -d.z;
        gains[2] = -d.x;
        gains[3] = d.y;
    }
}

void CalculateAmbisonicGainsHigherOrder(KyrHQ_AmbisonicFormat format, int order,
                                        KYR::Vector3<float> direction, float* gains)
{
    // For orders outside 0 to 2 gains is left as the caller set it.
    if (order < 0 || order > 2) return;
    const int channels = (order + 1) * (order + 1);
    // Without this branch atan2f and the elevation would turn the zero vector into an ordinary
    // horizontal direction, and the sound would gain a position.
    if (direction.x == 0.0f && direction.y == 0.0f && direction.z == 0.0f)
    {
        // No direction: the omnidirectional part alone, as the first-order encoder gives it.
        gains[0] = format == KyrHQ_AmbisonicFormat_FuMa ? FumaEncoderChannelGains[0] : 1.0f;
        for (int c = 1; c < channels; ++c)
            gains[c] = 0.0f;
        return;
    }
    KYR_ZUB::AmbiCoefGenerator gen;
    gen.init(order);
    // Negating z converts the forward -z direction to the azimuth convention of the decoder. The
    // direction is used as given, so it has to be unit length for its y to serve as the sine of
    // the elevation.
    const float theta = -atan2f(direction.x, -direction.z);
    gen.setThetaPhi(theta, elevationOf(direction.y));
    setDirectionGains(&gen, format, FumaEncoderChannelGains, channels, gains);
    gen.destroy();
}

// ---------------------------------------------------------------------------------------------
// HRTF effect: the sound field's orientation

void HRTFEffect::setAmbisonicRotation(const KYR::Vector3<float>& forward, const KYR::Vector3<float>& up)
{
    mAmbisonicRotationMatrix.setRow(2, forward);
    mAmbisonicRotationMatrix.setRow(1, up);
    mAmbisonicRotationMatrix.setRow(0, up.cross(forward));
}

// Reads back the two stored rows exactly as they were set; the derived right axis is not returned.
void HRTFEffect::getAmbisonicRotation(KYR::Vector3<float>* forward, KYR::Vector3<float>* up) const
{
    *forward = mAmbisonicRotationMatrix.row(2);
    *up = mAmbisonicRotationMatrix.row(1);
}

void HRTFEffect::updateAmbisonicRotation()
{
    // The lock is held across the checks, the read of the listener and the update of the filter,
    // so they form one step for other users of this mutex. Being recursive, it also admits a
    // thread that already holds it.
    std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
    if (mContext == nullptr || mConvolution == nullptr) return;
    // The filter hears a wave encoded from d at M^T d. The field's own frame takes d to the world
    // at A^T d and the listener sees that at L A^T d, as the speaker decoding does: M = A L^T.
    const KYR::Matrix3<float> listener = mContext->listener.getRotationMatrix();
    // The transpose undoes the listener's rotation. With an unrotated field M is just L^T, so
    // turning the head moves the field the opposite way relative to the listener.
    const KYR::Matrix3<float> rotation = mAmbisonicRotationMatrix * listener.transposed();
    mConvolution->setRotation(mContext->hrtfManager.currentDataSet(), rotation);
}

// Dot product of the effect's stored coefficients with the caller's, each term scaled by 0.125.
// The argument must hold COEFFICIENT_COUNT values.
float HRTFEffect::calculateSphericalHarmonicProjection(const float* directionCoefficients) const
{
    float sum = 0.0f;
    for (int i = 0; i < COEFFICIENT_COUNT; ++i)
        sum += (mCoefsCopy[i] * directionCoefficients[i]) * 0.125f;
    return sum;
}

// ---------------------------------------------------------------------------------------------
// Stream

AmbisonicStream::AmbisonicStream(HRTFContext* context, int bufferLength, int ambisonicOrder,
                                 KyrHQ_AmbisonicFormat format)
    : context_(context), bufferLength_(bufferLength),
      ambisonicHRTF_(true), virtualSpeakers_{HRTFEffect(true), HRTFEffect(true), HRTFEffect(true),
                                             HRTFEffect(true), HRTFEffect(true), HRTFEffect(true),
                                             HRTFEffect(true), HRTFEffect(true), HRTFEffect(true),
                                             HRTFEffect(true), HRTFEffect(true), HRTFEffect(true),
                                             HRTFEffect(true), HRTFEffect(true), HRTFEffect(true),
                                             HRTFEffect(true), HRTFEffect(true), HRTFEffect(true),
                                             HRTFEffect(true), HRTFEffect(true)},
      layoutIndex_(kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics), data_(nullptr),
      channelCount_(ambisonicChannelCount(ambisonicOrder)), format_(format), dataLength_(0),
      dataReadPosition_(0), scratch_(nullptr), looping_(false), complete_(false)
{
    // Room for a block of every channel, and for the three blocks of the speaker decoding.
    const size_t blocks = static_cast<size_t>(std::max(channelCount_, 3));
    if (bufferLength_ > 0 && static_cast<size_t>(bufferLength_) <= static_cast<size_t>(INT_MAX) / blocks)
        scratch_ = zv_AllocSamples(static_cast<int>(static_cast<size_t>(bufferLength_) * blocks));

    complete_ = scratch_ != nullptr;
    for (HRTFEffect& speaker : virtualSpeakers_)
    {
        if (complete_)
            complete_ =
                speaker.init(context, ConvolutionMode_Mono, 0, KyrHQ_AmbisonicFormat_None) == KyrHQ_SUCCESS;
        speaker.setReflectionsEnabled(false);
        speaker.setAttenuationRange(1.0f, 100.0f);
        speaker.mMode = AttenuationMode_None;
        speaker.mRadius = 0.0f;
        speaker.mFixedGain = 1.0f;
        // Speakers are far-field: at 1 m a near field would switch on and off with rounding.
        speaker.mNFdist = 0.0f;
        speaker.mDirtyReflections = true;
    }
    if (complete_)
        complete_ =
            ambisonicHRTF_.init(context, ConvolutionMode_Ambi, ambisonicOrder, format) == KyrHQ_SUCCESS;
    try
    {
        coefGen_.init(2);
    }
    catch (const std::bad_alloc&)
    {
        complete_ = false;
    }
}

AmbisonicStream::~AmbisonicStream()
{
    if (scratch_ != nullptr) zv_FreeSamples(scratch_);
    delete[] data_;
    coefGen_.destroy();
    // The effects are members: they go from the last speaker to the first, then the decoder.
}

void AmbisonicStream::reset()
{
    for (HRTFEffect& speaker : virtualSpeakers_)
    {
        // The position is saved and set again around the reset, so the speaker keeps its place
        // whatever the reset does to it.
        const KYR::Vector3<float> position = speaker.mPosition;
        speaker.reset();
        speaker.setPosition(position);
    }
    ambisonicHRTF_.reset();
}

// Doubles as the range check for the layout table: -2, -1 and 6 all give 0, and process() stops on
// that before indexing.
int AmbisonicStream::speakerCountOf(int layout)
{
    return layout >= 0 && layout < LAYOUT_COUNT ? layouts[layout].count : 0;
}

int AmbisonicStream::speakerCount() const
{
    return speakerCountOf(layoutIndex_);
}

// Multiplies by the transpose of the orientation matrix, taking a point from the field's frame to
// the engine's. With forward (1, 0, 0) and up (0, 1, 0), the front point (0, 0, 1) lands on (1, 0,
// 0) and the right point (1, 0, 0) on (0, 0, -1).
KYR::Vector3<float> AmbisonicStream::rotatedPoint(const KYR::Vector3<float>& p) const
{
    const KYR::Matrix3<float>& a = ambisonicHRTF_.mAmbisonicRotationMatrix;
    return a.row(0) * p.x + a.row(1) * p.y + a.row(2) * p.z;
}

// Indexes the table without a check, so the current layout has to be one of the speaker layouts.
// The result leaves out the listener's position, which process() adds.
KYR::Vector3<float> AmbisonicStream::getSpeakerPosition(int index) const
{
    return rotatedPoint(layouts[layoutIndex_].getSpeakerPosition(index));
}

void AmbisonicStream::process(const float* in, float* outLeft, float* outRight, int length)
{
    // An empty block leaves both outputs untouched.
    if (length <= 0) return;
    const size_t bytes = sizeof(float) * static_cast<size_t>(length);
    // One read: the layout may be changed from another thread between blocks.
    const int layout = layoutIndex_;

    // Channel 0 is W in either format, so the fold-down needs no gain table, and it works without
    // a context or scratch buffer.
    if (layout == kyrAudioAmbisonicSpeakerLayout_Mono)
    {
        for (int s = 0; s < length; ++s)
        {
            const float w = in[static_cast<size_t>(s) * static_cast<size_t>(channelCount_)] * 0.5f;
            outLeft[s] = w;
            outRight[s] = w;
        }
        return;
    }

    if (layout == kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics)
    {
        // The ambisonic filter renders whole blocks of the context's size only.
        if (context_ == nullptr || length != context_->settings.mAudioBufferSize)
        {
            memset(outLeft, 0, bytes);
            memset(outRight, 0, bytes);
            return;
        }
        // The rotation has to be set before the block is convolved; afterwards, a head turn would
        // only be heard one block later.
        ambisonicHRTF_.updateAmbisonicRotation();
        ambisonicHRTF_.process(in, channelCount_, outLeft, outRight, length);
        for (int s = 0; s < length; ++s)
        {
            outLeft[s] *= kSphericalHarmonicLevel;
            outRight[s] *= kSphericalHarmonicLevel;
        }
        return;
    }

    // Clearing first serves two purposes: the speakers below add to the outputs, and the early
    // return leaves silence.
    memset(outLeft, 0, bytes);
    memset(outRight, 0, bytes);
    const int count = speakerCountOf(layout);
    if (count == 0 || scratch_ == nullptr || context_ == nullptr) return;

    // Three consecutive blocks, each bufferLength_ long whatever the current length is. A length
    // above bufferLength_ would make them overlap.
    float* feed = scratch_;
    float* left = scratch_ + bufferLength_;
    float* right = left + bufferLength_;
    const int channels = std::min(channelCount_, kDecoderChannels);
    // Dividing by the root of the count keeps the layouts at comparable power: 0.707 for one
    // speaker, about 0.25 for the cube's eight.
    const float k = kSpeakerFeedLevel / sqrtf(static_cast<float>(count));
    // Read once per block, so all speakers surround the same listener position even if it changes
    // meanwhile.
    const KYR::Vector3<float> listener = context_->listener.mPosition;
    for (int i = 0; i < count; ++i)
    {
        const KYR::Vector3<float> p = layouts[layout].getSpeakerPosition(i);
        float gains[kDecoderChannels] = {0.0f};
        // The gains use the unrotated point because the channels are expressed in the field's own
        // frame; the orientation enters only when the speaker is placed. Rotating here as well
        // would apply it twice.
        calculateAmbisonicGains(p, format_, channelCount_, &coefGen_, gains);

        memset(feed, 0, bytes);
        for (int s = 0; s < length; ++s)
        {
            const float* frame = in + static_cast<size_t>(s) * static_cast<size_t>(channelCount_);
            // Each feed sample is the dot product of gains and frame. An AmbiX first-order source
            // straight ahead has frame (1, 0, 0, 1): a front speaker gets (1 + 1) * k, a rear one
            // (1 - 1) * k, which is silence.
            for (int c = 0; c < channels; ++c)
                feed[s] = feed[s] + (gains[c] * frame[c]) * k;
        }

        // The speakers stand around the listener, wherever it is.
        virtualSpeakers_[i].setPosition(listener + rotatedPoint(p));
        // Point i uses effect i in each block, so the convolution history of one speaker does not
        // mix with another's.
        virtualSpeakers_[i].process(feed, 1, left, right, length);
        for (int s = 0; s < length; ++s)
        {
            outLeft[s] += left[s];
            outRight[s] += right[s];
        }
    }
}

void AmbisonicStream::monoToAmbisonic(const float* inMono, const KYR::Vector3<float>& position,
                                      KyrHQ_AmbisonicFormat format, int ambisonicOrder, float* outAmbisonic,
                                      int length)
{
    const int channels = (ambisonicOrder + 1) * (ambisonicOrder + 1);
    // Normalising here makes distance irrelevant to the gains and supplies the unit vector that
    // the higher-order function needs.
    const KYR::Vector3<float> d = position.normalized();
    // The zeros matter when the gain functions write nothing, as for orders above 2 or an
    // unsupported first-order format: the channels written then come out silent.
    float gains[kMaxChannels] = {0.0f};
    if (ambisonicOrder == 1)
        CalculateAmbisonicGainsFirstOrder(format, d, gains);
    else
        CalculateAmbisonicGainsHigherOrder(format, ambisonicOrder, d, gains);
    // The output stride stays at the full channel count while at most 16 channels are written. At
    // order 4 a frame spans 25 values, and the last nine keep what the caller had there.
    const int written = std::min(channels, kMaxChannels);
    for (int s = 0; s < length; ++s)
        for (int c = 0; c < written; ++c)
            outAmbisonic[static_cast<size_t>(s) * static_cast<size_t>(channels) + c] = inMono[s] * gains[c];
}
} // namespace KyrHQ
