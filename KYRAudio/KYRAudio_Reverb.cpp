#include "KYRAudio_Reverb.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "KYRAudio_Ambisonics.h"
#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_OladConvolver.h"
#include "KYRAudio_ProcessMutex.h"
#include "pffft.h"
#include "KYRAudio_DspUtils.h"
#include "KYRAudio_EarlyReflections.h"
#include "Platforms/KYRAudio_Platform.h"

namespace KyrHQ
{
namespace
{
// The overlap-add mode's convolver: partitions of 512, responses of up to 5 s.
const uint32_t kOladPartition = 512;
const float kOladDurationMax = 5.0f;

// A change is seen by comparing the stored room with the context's byte for byte.
static_assert(sizeof(Room) == 84, "Room must be 21 floats without padding");
} // namespace

ReverbBuild::ReverbBuild()
    : mWalk(), mIR{nullptr, nullptr}, mScratch(nullptr), mStarted(false), mResponseSerial(0)
{
    mIR[0] = zv_AllocZeroedSamples(Reverb::IR_LENGTH_MAXIMUM);
    mIR[1] = zv_AllocZeroedSamples(Reverb::IR_LENGTH_MAXIMUM);
    mScratch = zv_AllocZeroedSamples(Reverb::IR_SCRATCH_LENGTH);
}

ReverbBuild::~ReverbBuild()
{
    zv_ReleaseSamples(mIR[0]);
    zv_ReleaseSamples(mIR[1]);
    zv_ReleaseSamples(mScratch);
}

void ReverbBuild::run()
{
    if (mStarted) mWalk.run(INT_MAX);
}

Reverb::Reverb()
    : mContext(nullptr), mConvolution(nullptr), mIR{nullptr, nullptr}, mResponse{nullptr, nullptr},
      mResponseLength(0), mIRScratch(nullptr), mMixBuffer{nullptr, nullptr, nullptr, nullptr},
      mSwizScratch(nullptr), mMinimumDistance(1.0f), mMaximumDistance(100.0f), mFixedGain(0.0f),
      mHasStarted(false), mReverbDirty(true), mCurrentRoom(), mRandomSeed(0), mRefreshCounter(0),
      useOladConvolver_(false), pOladConvolver_(nullptr), pSpatializer_(nullptr), mWalk(), mResponseSerial(0),
      mBlockLength(0), mOladBlocks{nullptr, nullptr, nullptr}, mOladBlockBytes(0), mOladWork(nullptr),
      mOladPcm(nullptr)
{
    mIR[0] = zv_AllocZeroedSamples(IR_LENGTH_MAXIMUM);
    mIR[1] = zv_AllocZeroedSamples(IR_LENGTH_MAXIMUM);
    mResponse[0] = zv_AllocZeroedSamples(IR_LENGTH_MAXIMUM);
    mResponse[1] = zv_AllocZeroedSamples(IR_LENGTH_MAXIMUM);
    mIRScratch = zv_AllocZeroedSamples(IR_SCRATCH_LENGTH);
    for (int i = 0; i < 3; ++i)
        mCurrentRoom.dimensions[i] = 0.0f;
    for (int w = 0; w < WallMax; ++w)
        mCurrentRoom.reflectionCoefficients[w] = 0.0f;
    mCurrentRoom.position = KYR::Vector3f(0.0f, 0.0f, 0.0f);
    mCurrentRoom.orientation.setIdentity();
}

Reverb::~Reverb()
{
    freeOverlapAdd();
    delete mConvolution;
    zv_ReleaseSamples(mIRScratch);
    zv_ReleaseSamples(mIR[0]);
    zv_ReleaseSamples(mIR[1]);
    zv_ReleaseSamples(mResponse[0]);
    zv_ReleaseSamples(mResponse[1]);
    freeMixBuffers();
}

void Reverb::freeMixBuffers()
{
    for (float*& buffer : mMixBuffer)
        zv_ReleaseSamples(buffer);
    zv_ReleaseSamples(mSwizScratch);
    mBlockLength = 0;
}

void Reverb::init(HRTFContext* context)
{
    // Everything is freed and built without the process mutex; only the hand-over of the filter
    // is serialised, so no render of another context waits on this one's construction.
    ConvolutionFilter* old = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
        abandonRebuild();
        mContext = context;
        old = mConvolution;
        mConvolution = nullptr;
    }
    delete old;
    freeMixBuffers();
    if (!context) return;

    const int blockLength = context->settings.mAudioBufferSize;
    if (blockLength <= 0) return;
    bool ok = true;
    for (float*& buffer : mMixBuffer)
        ok = (buffer = zv_AllocZeroedSamples(blockLength)) != nullptr && ok;
    ok = (mSwizScratch = zv_AllocZeroedSamples(4 * blockLength)) != nullptr && ok;
    if (!ok)
    {
        freeMixBuffers();
        return;
    }
    mBlockLength = blockLength;
    freeOverlapAdd();
    if (useOladConvolver_)
    {
        initOverlapAdd(context, blockLength);
        return;
    }

    // Without a filter the reverb stays silent rather than letting the failure escape.
    try
    {
        ConvolutionFilter* filter =
            new ConvolutionFilterMono(blockLength, IR_LENGTH_MAXIMUM, context->hrtfManager.currentDataSet(),
                                      context->headphoneConfig, false);
        filter->reset();
        // A filter made anew takes over the response in force.
        if (mResponseLength > 0) filter->setTailIR(mResponse[0], mResponse[1], mResponseLength);
        std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
        mConvolution = filter;
    }
    catch (const std::bad_alloc&)
    {
        mConvolution = nullptr;
    }
}

void Reverb::initOverlapAdd(HRTFContext* context, int blockLength)
{
    // The convolver pointer is stored before the stream is created; if the second allocation
    // throws, freeOverlapAdd still finds the convolver and deletes it.
    try
    {
        pOladConvolver_ =
            new OladConvolver(kOladPartition, static_cast<uint32_t>(blockLength),
                              static_cast<uint32_t>(context->settings.mSampleRate), kOladDurationMax, 1, 4);
        pSpatializer_ = new AmbisonicStream(context, blockLength, 1, KyrHQ_AmbisonicFormat_FuMa);
    }
    catch (const std::bad_alloc&)
    {
        freeOverlapAdd();
        return;
    }
    pSpatializer_->setSpeakerLayout(kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics);
    pSpatializer_->setOrientation(KYR::Vector3f(0.0f, 0.0f, -1.0f), KYR::Vector3f(0.0f, 1.0f, 0.0f));

    // Sized for two channels at the maximum response length, so a block fits whatever a rebuild
    // yields and can be reused without allocating while audio runs.
    const uint64_t bytes = OladConvolver::irBlockBytes(2, IR_LENGTH_MAXIMUM, kOladPartition);
    mOladBlockBytes = static_cast<size_t>(bytes);
    bool ok = (mOladWork = static_cast<float*>(pffft_aligned_malloc(2 * kOladPartition * sizeof(float)))) !=
              nullptr;
    ok = (mOladPcm = static_cast<float*>(pffft_aligned_malloc(2 * IR_LENGTH_MAXIMUM * sizeof(float)))) !=
             nullptr &&
         ok;
    for (void*& block : mOladBlocks)
        ok = (block = pffft_aligned_malloc(mOladBlockBytes)) != nullptr && ok;
    if (!ok) freeOverlapAdd();
}

// The convolver goes before the IR blocks because its slots and its queue refer to them.
void Reverb::freeOverlapAdd()
{
    delete pSpatializer_;
    pSpatializer_ = nullptr;
    delete pOladConvolver_;
    pOladConvolver_ = nullptr;
    for (void*& block : mOladBlocks)
    {
        if (block) pffft_aligned_free(block);
        block = nullptr;
    }
    if (mOladWork) pffft_aligned_free(mOladWork);
    if (mOladPcm) pffft_aligned_free(mOladPcm);
    mOladWork = nullptr;
    mOladPcm = nullptr;
    mOladBlockBytes = 0;
}

void Reverb::postOverlapAddResponse(float* const ir[2], int length)
{
    if (!pOladConvolver_ || !pOladConvolver_->isInitialized() || !mOladPcm || length <= 0) return;
    // A block neither slot refers to, else the queued one, which the new request replaces.
    const OladConv::IRmgr& manager = pOladConvolver_->irManager();
    void* storage = nullptr;
    for (void* block : mOladBlocks)
        if (block != manager.getIrHeader(0) && block != manager.getIrHeader(1) &&
            block != manager.queued().phdr)
            storage = block;
    if (!storage)
        for (void* block : mOladBlocks)
            if (block == manager.queued().phdr) storage = block;
    if (!storage) return;

    for (int i = 0; i < length; ++i)
    {
        mOladPcm[2 * i] = ir[0][i];
        mOladPcm[2 * i + 1] = ir[1][i];
    }
    size_t size = 0;
    const OladConv::IRheader* block = pOladConvolver_->prepareIRInPlace(
        storage, mOladBlockBytes, mOladWork, "shared reverb", 2,
        static_cast<uint32_t>(mContext->settings.mSampleRate), static_cast<uint32_t>(length), sizeof(float),
        kOladPartition, 0.0f, mOladPcm, size);
    // The whole response at full weight, faded in over one partition.
    const float fade =
        static_cast<float>(kOladPartition) / static_cast<float>(mContext->settings.mSampleRate);
    if (block) pOladConvolver_->setIR(block, 0.0f, 0.0f, 0.0f, fade);
}

void Reverb::processOverlapAdd(const float* in, int length)
{
    float* outputs[4] = {mMixBuffer[0], mMixBuffer[1], mMixBuffer[2], mMixBuffer[3]};
    if (!pOladConvolver_ || !pSpatializer_)
    {
        // The caller mixes these buffers unconditionally, so they are cleared; otherwise the
        // previous contents would be added to the output.
        for (float* out : outputs)
            memset(out, 0, sizeof(float) * static_cast<size_t>(length));
        return;
    }
    const float* inputs[1] = {in};
    pOladConvolver_->process(inputs, outputs, static_cast<uint32_t>(length));
    if (pOladConvolver_->getCurrentIRnumChannels() > 2)
    {
        // Interleaving copies all four channels away first, which lets the stream write its stereo
        // result over mix buffers 0 and 1. The two-channel responses posted by
        // postOverlapAddResponse skip this step.
        Dsp::interleave4x32(mMixBuffer[0], mMixBuffer[1], mMixBuffer[2], mMixBuffer[3], mSwizScratch,
                            static_cast<size_t>(length));
        pSpatializer_->process(mSwizScratch, mMixBuffer[0], mMixBuffer[1], length);
    }
}

void Reverb::setAttenuationSettings(float minimumDistance, float maximumDistance)
{
    // Passing an unchanged range again does not mark the response, so callers may set it every
    // block without causing rebuilds.
    if (minimumDistance != mMinimumDistance || maximumDistance != mMaximumDistance)
    {
        mMinimumDistance = minimumDistance;
        mMaximumDistance = maximumDistance;
        mReverbDirty = true;
    }
}

void Reverb::getAttenuationSettings(float* minimumDistance, float* maximumDistance) const
{
    *minimumDistance = mMinimumDistance;
    *maximumDistance = mMaximumDistance;
}

// Divides 0.16 times the volume by the absorbing area. For W = 10, H = 3, D = 5 and all
// coefficients 0.9, that is 24 / (0.1 x 190), about 1.26 s.
float Reverb::reverberationTime(const Room& room)
{
    const float W = room.dimensions[0];
    const float H = room.dimensions[1];
    const float D = room.dimensions[2];
    const float* r = room.reflectionCoefficients;
    const float volume = 0.16f * W * H * D;
    const float absorption = (1.0f - r[WallLeft]) * H * D + (1.0f - r[WallRight]) * H * D +
                             (1.0f - r[WallUp]) * W * H + (1.0f - r[WallDown]) * W * H +
                             (1.0f - r[WallForward]) * W * D + (1.0f - r[WallBack]) * W * D;
    if (absorption == 0.0f)
    {
        // No absorbing surface: 0/0 for a room of zero size, an endless decay otherwise.
        if (volume == 0.0f || std::isnan(volume)) return std::numeric_limits<float>::quiet_NaN();
        return volume > 0.0f ? std::numeric_limits<float>::infinity()
                             : -std::numeric_limits<float>::infinity();
    }
    return volume / absorption;
}

// A travelled distance of 250 m over a 12 m diagonal gives 20.8, hence 20, and startRebuild then
// renders orders 3 to 19. A result of 3 or less leaves no order to render. The clamps come before
// the cast because converting a NaN or an out-of-range double to int is undefined.
int Reverb::reflectionOrderCount(float reverberationTime, float maximumDistance, const Room& room)
{
    const float W = room.dimensions[0];
    const float H = room.dimensions[1];
    const float D = room.dimensions[2];
    const float travelled = reverberationTime * maximumDistance / 100.0f * 0.8f * SPEED_OF_SOUND;
    const double diagonal = std::sqrt(static_cast<double>(W * W + H * H + D * D));
    double orders;
    if (std::isnan(travelled))
        orders = 0.0;
    else if (diagonal > 0.0)
        orders = static_cast<double>(travelled) / diagonal;
    else
        orders = travelled > 0.0f ? static_cast<double>(LEVEL_MAXIMUM) : 0.0;
    // Not a number and infinities are settled here, before any integer conversion.
    if (std::isnan(orders) || orders <= 0.0) return 0;
    if (orders >= LEVEL_MAXIMUM) return LEVEL_MAXIMUM;
    return static_cast<int>(orders);
}

void Reverb::startWalk(ImageFieldWalk& walk, float* const ir[2], float* scratch) const
{
    // One reading of the room serves the order count and the walk, and is what the response is
    // recorded as built for; a change that lands after it is seen by the next comparison.
    const Room& room = mContext->settings.mRoom;
    ReflectionConfig config;
    memset(&config, 0, sizeof(config));
    config.context = mContext;
    config.rangeMin = mMinimumDistance;
    config.rangeMax = mMaximumDistance;
    config.mode = AttenuationMode_InverseSquared;
    config.levelMin = LEVEL_MINIMUM;
    config.levelMax = reflectionOrderCount(reverberationTime(room), mMaximumDistance, room);
    config.irLengthMax = IR_LENGTH_MAXIMUM;
    config.scratch = scratch;

    // The source sits at the listener; while the room is centred on the listener that is the origin
    // of the walk's frame.
    startListenerImageField(walk, config, RESPONSE_LEVEL, mRandomSeed, ir[0], ir[1]);
}

bool Reverb::startRebuild()
{
    if (!mContext || !(mConvolution || pOladConvolver_) || !mIR[0] || !mIR[1] || !mIRScratch) return false;
    abandonRebuild();
    startWalk(mWalk, mIR, mIRScratch);
    // The walk holds the range it was started with: a range set from now on marks the reverb again.
    mReverbDirty = false;
    return true;
}

int Reverb::post(float* ir[2], int length)
{
    {
        std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
        if (mConvolution)
            mConvolution->setTailIR(ir[0], ir[1], length);
        else
            postOverlapAddResponse(ir, length);
    }
    ++mResponseSerial;
    const int previous = mResponseLength;
    if (mResponse[0] && mResponse[1])
    {
        std::swap(mResponse[0], ir[0]);
        std::swap(mResponse[1], ir[1]);
        mResponseLength = length;
        return previous;
    }
    return length;
}

void Reverb::continueRebuild(int budget)
{
    if (!mWalk.run(budget)) return;
    // The synthesis buffers are left with the previous response, which is cleared for the next
    // rebuild.
    const size_t written = static_cast<size_t>(post(mIR, mWalk.lastTouchedSample()));
    memset(mIR[0], 0, written * sizeof(float));
    memset(mIR[1], 0, written * sizeof(float));
    mCurrentRoom = mWalk.inputs().room;
}

void Reverb::abandonRebuild()
{
    if (!mWalk.running()) return;
    // The written length is read before cancel ends the walk, as it bounds the clearing below.
    const size_t written = static_cast<size_t>(mWalk.lastTouchedSample());
    mWalk.cancel();
    if (mIR[0]) memset(mIR[0], 0, written * sizeof(float));
    if (mIR[1]) memset(mIR[1], 0, written * sizeof(float));
}

void Reverb::refreshLateReverberation()
{
    // The maximum budget lets the walk finish within this call. mRefreshCounter is left alone, so
    // the block spacing in process is unaffected.
    if (startRebuild()) continueRebuild(INT_MAX);
}

bool Reverb::responseOutdated() const
{
    return mReverbDirty || (mContext && memcmp(&mCurrentRoom, &mContext->settings.mRoom, sizeof(Room)) != 0);
}

bool Reverb::beginBuild(ReverbBuild& build)
{
    if (!mContext || !(mConvolution || pOladConvolver_) || !build.mIR[0] || !build.mIR[1] || !build.mScratch)
        return false;
    if (!responseOutdated()) return false;
    // A rebuild in progress was begun for an older state than this one.
    abandonRebuild();
    startWalk(build.mWalk, build.mIR, build.mScratch);
    build.mStarted = true;
    build.mResponseSerial = mResponseSerial;
    // Built for the state read now; a change from here on is seen as one.
    mCurrentRoom = build.mWalk.inputs().room;
    mReverbDirty = false;
    return true;
}

void Reverb::install(ReverbBuild& build)
{
    if (!build.mStarted || build.mWalk.running()) return;
    build.mStarted = false;
    // A rebuild begun after the build for a later change may have posted its response already.
    if (build.mResponseSerial != mResponseSerial) return;
    post(build.mIR, build.mWalk.lastTouchedSample());
}

void Reverb::reset()
{
    std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
    abandonRebuild();
    mHasStarted = false;
    mRefreshCounter = 0;
    mReverbDirty = true;
    // The overlap-add convolver keeps its state. The filter forgets its input and its response;
    // the response in force is posted again, so a sound that follows is heard with it while the
    // rebuild runs.
    if (mConvolution)
    {
        mConvolution->reset();
        if (mResponseLength > 0) mConvolution->setTailIR(mResponse[0], mResponse[1], mResponseLength);
    }
}

void Reverb::updateResponse()
{
    // A rebuild starts at most once every REFRESH_SPACING blocks and walks a fixed budget of images
    // per block; until it is complete the current response keeps playing.
    if (mWalk.running())
    {
        if (mRefreshCounter < INT_MAX) ++mRefreshCounter;
        continueRebuild(WALK_BUDGET_PER_BLOCK);
    }
    else if (responseOutdated() && (!mHasStarted || mRefreshCounter >= REFRESH_SPACING) && startRebuild())
    {
        mRefreshCounter = 1;
        continueRebuild(WALK_BUDGET_PER_BLOCK);
    }
    else if (mRefreshCounter < INT_MAX)
    {
        ++mRefreshCounter;
    }
}

void Reverb::advanceRebuild()
{
    if (!mContext || !(mConvolution || useOladConvolver_)) return;
    updateResponse();
}

void Reverb::process(const float* in, float* outLeft, float* outRight, int length)
{
    if (!in || !outLeft || length <= 0 || length > mBlockLength || !(mConvolution || useOladConvolver_))
        return;
    updateResponse();

    {
        std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
        if (mConvolution)
        {
            mContext->headphoneConfig.prepare(mConvolution->fftBlockSizeLong());
            mConvolution->process(in, 1, 0, mMixBuffer[0], mMixBuffer[1], length);
        }
        else
        {
            processOverlapAdd(in, length);
        }
        const size_t frames = static_cast<size_t>(length);
        if (!outRight)
        {
            Dsp::interleave2x32(mMixBuffer[0], mMixBuffer[1], mSwizScratch, frames);
            Dsp::accumulateSignals(mSwizScratch, outLeft, 2 * frames);
        }
        else
        {
            Dsp::accumulateSignals(mMixBuffer[0], outLeft, frames);
            Dsp::accumulateSignals(mMixBuffer[1], outRight, frames);
        }
    }
    mHasStarted = true;
}

int Reverb::irLength() const
{
    // The overlap-add convolver takes precedence; with neither convolver the length is 0.
    if (pOladConvolver_) return static_cast<int>(pOladConvolver_->getCurrentIRlength());
    return mConvolution ? mConvolution->irLength() : 0;
}
} // namespace KyrHQ
