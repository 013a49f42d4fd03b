// The shared late reverberation of one engine context. The sources' reverb sends are summed into one
// mono send; once per block process convolves it with a binaural impulse response and adds the
// stereo result to the caller's output. The response is synthesised: the image sources of orders 3
// and up of a source at the listener in the current box room, rendered through the current HRTF data
// set. It is rebuilt when the room or the distance range changes, at most once every 16 blocks once
// audio runs.
#ifndef KYRAUDIO_REVERB_H
#define KYRAUDIO_REVERB_H

#include <stdint.h>

#include "KYRAudio_AudioPath.h"
#include "KYRAudio_EarlyReflections.h"
#include "KYRAudio_Room.h"

namespace KyrHQ
{
struct HRTFContext;
class ConvolutionFilter;
class OladConvolver;
class AmbisonicStream;

class Reverb
{
public:
    // Taps of the synthesised response and cap of its order count, as for every late tail.
    static constexpr int IR_LENGTH_MAXIMUM = kReflectionIRLengthMax;
    static constexpr int LEVEL_MAXIMUM = kLateReverberationOrderCap;
    static constexpr int IR_SCRATCH_LENGTH = 256; // one HRIR pair handed to the synthesis
    static constexpr int LEVEL_MINIMUM = 3;       // lowest reflection order of the response
    static constexpr int REFRESH_SPACING = 16;    // blocks between rebuilds once audio runs
    // Images the rebuild's walk visits per block: a rebuild that needs more is spread over the
    // following blocks, the old response playing until the new one is complete.
    static constexpr int WALK_BUDGET_PER_BLOCK = 2048;

    Reverb();
    ~Reverb();
    Reverb(const Reverb&) = delete;
    Reverb& operator=(const Reverb&) = delete;

    // Binds the context and creates the convolution filter for its block length and current data
    // set. Runs once, after the context's block length and data sets are in place.
    void init(HRTFContext* context);

    // Stores a new attenuation range and marks the response for a rebuild when it differs.
    void setAttenuationSettings(float minimumDistance, float maximumDistance);
    void getAttenuationSettings(float* minimumDistance, float* maximumDistance) const;

    // Rebuilds the response for the context's current room and listener, whole and at once (a
    // rebuild spread over blocks is abandoned first).
    void refreshLateReverberation();
    // A rebuild is spread over blocks and not yet complete.
    bool rebuildInProgress() const { return mWalk.running(); }

    // Silences the reverb and forces a rebuild on the next block.
    void reset();

    // Convolves length samples of the mono send in and adds the result to the outputs. With a null
    // outRight the result is added to outLeft as 2 x length interleaved samples (left, right).
    // length is at most the context's block length; a call beyond it, with no frames or without
    // outLeft, changes nothing.
    // Audio path; takes the engine's process mutex.
    KYR_AUDIO_PATH void process(const float* in, float* outLeft, float* outRight, int length);

    // Samples of response still to be played once the send falls silent.
    int irLength() const;

    // Sabine reverberation time of a room in seconds: the up and down walls take the area W x H,
    // the forward and back walls W x D. Not finite for a room of zero size or one that absorbs
    // nothing.
    static float reverberationTime(const Room& room);
    // Orders below which the response is rendered: the distance sound travels in 80 % of the
    // reverberation time, scaled by maximumDistance / 100, over the room diagonal, truncated, 0 to
    // 32. A reverberation time that is not a number gives 0, an infinite one 32.
    static int reflectionOrderCount(float reverberationTime, float maximumDistance, const Room& room);

    HRTFContext* mContext;
    ConvolutionFilter* mConvolution;
    float* mIR[2];        // left and right synthesis buffers, zero between rebuilds
    float* mIRScratch;    // HRIR pair of one image
    float* mMixBuffer[4]; // 0 and 1 receive the filter's output; 2 and 3 serve the overlap-add mode
    float* mSwizScratch;  // interleaving of the output
    float mMinimumDistance;
    float mMaximumDistance;
    float mFixedGain; // not read by the reverb
    bool mHasStarted;
    bool mReverbDirty;
    Room mCurrentRoom; // the room the current response was built for
    uint32_t mRandomSeed;
    int mRefreshCounter; // blocks since the last rebuild started, saturating
    // Overlap-add mode, chosen before init; nothing in the library turns it on. The convolver (one
    // input, four outputs, partitions of 512) renders the response as an IR block; a response of
    // more than two channels is decoded as first-order FuMa through the stream.
    bool useOladConvolver_;
    OladConvolver* pOladConvolver_;
    AmbisonicStream* pSpatializer_;

private:
    void freeMixBuffers();
    void initOverlapAdd(HRTFContext* context, int blockLength);
    void freeOverlapAdd();
    // Hands the synthesised stereo response to the convolver as an IR block.
    void postOverlapAddResponse(int length);
    void processOverlapAdd(const float* in, int length);
    // Starts a rebuild for the context's current room, listener and range; false when the reverb
    // has nothing to build with.
    bool startRebuild();
    // Continues the rebuild by budget images and posts the response once it is complete.
    void continueRebuild(int budget);
    // Abandons a rebuild in progress and clears what it has written.
    void abandonRebuild();

    ImageFieldWalk mWalk; // the rebuild in progress, if any

    int mBlockLength; // frames the mix buffers hold

    // IR blocks of the overlap-add mode, allocated at init: the current and the next response and
    // a queued one never need more.
    static constexpr int OLAD_BLOCKS = 3;
    void* mOladBlocks[OLAD_BLOCKS];
    size_t mOladBlockBytes;
    float* mOladWork; // 2 x partition floats for the block's transforms
    float* mOladPcm;  // the response interleaved as two float channels
};
} // namespace KyrHQ

#endif
