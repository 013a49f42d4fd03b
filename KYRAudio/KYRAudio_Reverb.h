// The shared late reverberation of one engine context. The sources' reverb sends are summed into one
// mono send; once per block process convolves it with a binaural impulse response and adds the
// stereo result to the caller's output. The response is synthesised: the image sources of orders 3
// and up of a source at the listener in the current box room, rendered through the current HRTF data
// set. A room or range set from a host thread has its response built on that thread and handed over
// at once (ReverbBuild); a change that only the audio thread sees is rebuilt there, spread over
// blocks, at most once every 16 blocks once audio runs, the old response playing meanwhile.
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
class Reverb;

// A response synthesised away from the audio thread. Reverb::beginBuild copies what the response
// depends on from the context, run synthesises it into the build's own buffers without any lock,
// and Reverb::install hands it to the filter in a moment. Allocates: not for the audio path.
class ReverbBuild
{
public:
    ReverbBuild();
    ~ReverbBuild();
    ReverbBuild(const ReverbBuild&) = delete;
    ReverbBuild& operator=(const ReverbBuild&) = delete;

    // Renders the whole response; touches nothing but the build and the data set's tables.
    void run();

private:
    friend class Reverb;
    ImageFieldWalk mWalk;
    float* mIR[2];
    float* mScratch;
    bool mStarted;
    uint32_t mResponseSerial; // the reverb's response serial when the build began
};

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

    // The room or the range differs from those the response was built for.
    bool responseOutdated() const;
    // Starts build on the context's current room, listener and range when the response is outdated;
    // from then on the reverb counts as built for them, and a rebuild spread over blocks (begun for
    // an older state) is abandoned. False when nothing needs building or the build has no buffers.
    // The caller holds what serialises the context's writers (the context lock).
    bool beginBuild(ReverbBuild& build);
    // Hands a build that has run over to the filter, unless a response newer than it has been
    // posted meanwhile. Takes the process mutex; the caller holds the context lock.
    void install(ReverbBuild& build);

    // Silences the reverb and forces a rebuild on the next block; the response in force keeps
    // playing until the rebuild replaces it.
    void reset();

    // Convolves length samples of the mono send in and adds the result to the outputs. With a null
    // outRight the result is added to outLeft as 2 x length interleaved samples (left, right).
    // length is at most the context's block length; a call beyond it, with no frames or without
    // outLeft, changes nothing.
    // Audio path; takes the engine's process mutex.
    KYR_AUDIO_PATH void process(const float* in, float* outLeft, float* outRight, int length);
    // A block in which the mix renders nothing: a rebuild starts or goes on as in process, so one
    // in progress completes whether sound follows or not.
    // Audio path; takes the engine's process mutex when it posts a response.
    KYR_AUDIO_PATH void advanceRebuild();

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
    float* mResponse[2];  // the response in force, kept to be posted again after a reset
    int mResponseLength;  // its samples; zero from there on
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
    // Hands the stereo response ir to the convolver as an IR block.
    void postOverlapAddResponse(float* const ir[2], int length);
    // Fills the parameter block of a rebuild and starts walk on the context's current state,
    // rendering into ir with scratch as the HRIR scratch.
    void startWalk(ImageFieldWalk& walk, float* const ir[2], float* scratch) const;
    // Posts the response ir of length samples to the filter under the process mutex and keeps it
    // as the response in force: ir is given the previous one's buffers, whose length it returns.
    int post(float* ir[2], int length);
    // Decides on a rebuild at the start of a block and walks its share of one.
    void updateResponse();
    void processOverlapAdd(const float* in, int length);
    // Starts a rebuild for the context's current room, listener and range; false when the reverb
    // has nothing to build with.
    bool startRebuild();
    // Continues the rebuild by budget images and posts the response once it is complete.
    void continueRebuild(int budget);
    // Abandons a rebuild in progress and clears what it has written.
    void abandonRebuild();

    ImageFieldWalk mWalk;     // the rebuild in progress, if any
    uint32_t mResponseSerial; // counts the responses posted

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
