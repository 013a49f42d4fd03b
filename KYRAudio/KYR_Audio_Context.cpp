// Audio context lifecycle: validation of the configuration, construction of the context record,
// its sources, their HRTF effects, the engine context, scratch blocks and profiler, and their
// release. A creation that cannot get all of it frees what it built and reports an error.
#include "KYR_Audio_Internal.h"

#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_HeadphoneTables.h"
#include "KYRAudio_Profiler.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

bool (*gKyrAudioCreateAllocationFilter)() = nullptr;

namespace
{
const int kMinBufferLength = 1;
const int kMaxBufferLength = 65536;
// Block length used for the delay buffers and as the cross-fade cap of blocks that are not a
// power of two of at least 256 frames.
const int kUnalignedProcessLength = 512;

bool allocationAllowed()
{
    return gKyrAudioCreateAllocationFilter == nullptr || gKyrAudioCreateAllocationFilter();
}

template <typename T> T* newRecord()
{
    return allocationAllowed() ? new (std::nothrow) T() : nullptr;
}

// count value-initialised elements (zero for plain records and pointers).
template <typename T> T* newArray(size_t count)
{
    return allocationAllowed() ? new (std::nothrow) T[count]() : nullptr;
}

float* newSamples(int count, bool cleared)
{
    if (!allocationAllowed()) return nullptr;
    return cleared ? zv_AllocZeroedSamples(count) : zv_AllocSamples(count);
}

bool isPowerOfTwo(int n)
{
    return n > 0 && (n & (n - 1)) == 0;
}

// Whether every array sized by the source count can be addressed.
bool sourceArraysFit(size_t count)
{
    const size_t limit = static_cast<size_t>(PTRDIFF_MAX);
    return count <= limit / sizeof(kyrAudioSource_) && count <= limit / sizeof(KyrHQ::HRTFEffect*);
}

// The engine context lives in zero-filled storage, constructed in place. The storage keeps the
// context's own alignment (its members hold 16-byte aligned parameter blocks), which plain
// operator new does not promise where malloc aligns to 8 bytes, as on 32-bit ARM.
const std::align_val_t kEngineContextAlignment{alignof(KyrHQ::HRTFContext)};

KyrHQ::HRTFContext* newEngineContext()
{
    if (!allocationAllowed()) return nullptr;
    void* storage = ::operator new(sizeof(KyrHQ::HRTFContext), kEngineContextAlignment, std::nothrow);
    if (!storage) return nullptr;
    std::memset(storage, 0, sizeof(KyrHQ::HRTFContext));
    try
    {
        return new (storage) KyrHQ::HRTFContext();
    }
    catch (...)
    {
        ::operator delete(storage, kEngineContextAlignment);
        return nullptr;
    }
}

void deleteEngineContext(KyrHQ::HRTFContext* engine)
{
    engine->~HRTFContext(); // room analyzer, shared reverb, ..., headphone configuration
    ::operator delete(engine, kEngineContextAlignment);
}

// Creation steps of the shared reverb and the room analyzer: bind the reverb to the engine
// context, start the analyzer at the engine's room and give the reverb the default range.
// The reverb stays silent when it cannot get its buffers or its filter; a context that would
// render without its shared reverb is not created.
bool initSharedReverb(KyrHQ::HRTFContext& engine)
{
    KyrHQ::Reverb& reverb = engine.reverb;
    reverb.init(&engine);
    return reverb.mConvolution && reverb.mIR[0] && reverb.mIR[1] && reverb.mIRScratch;
}

void initRoomAnalyzerAndReverbRange(KyrHQ::HRTFContext& engine)
{
    engine.roomAnalyzer.initialize(engine.settings.mRoom);
    engine.reverb.setAttenuationSettings(KYRA_DEFAULT_RANGE_MIN, KYRA_DEFAULT_RANGE_MAX);
}

void setDefaultSource(kyrAudioSource_& source)
{
    std::memset(&source, 0, sizeof(source));
    source.nearfieldDistance = 1.0f;
    source.AudioSourceAttenuation = 1.0f;
    source.AudioSourceRangeMin = KYRA_DEFAULT_RANGE_MIN;
    source.AudioSourceRangeMax = KYRA_DEFAULT_RANGE_MAX;
}

// Frees everything the context owns and the record itself. Works on a context at any stage of
// construction: every member not yet built is null.
void releaseContext(kyrAudioContext_* ctx)
{
    if (ctx->ACSources)
    {
        for (int s = 0; s < ctx->ACMaxNumSources; ++s)
        {
            kyrAudioSource_& source = ctx->ACSources[s];
            zv_ReleaseSamples(source.AudioSourceDelayInputBuffer);
            zv_ReleaseSamples(source.AudioSourceDelayOutputBufferLeft);
            zv_ReleaseSamples(source.AudioSourceDelayOutputBufferRight);
        }
        delete[] ctx->ACSources;
        ctx->ACSources = nullptr;
    }
    zv_ReleaseSamples(ctx->ACTempRight);
    zv_ReleaseSamples(ctx->ACTempLeft);
    zv_ReleaseSamples(ctx->ACReverbInput);
    float* silence = const_cast<float*>(ctx->ACSilence);
    zv_ReleaseSamples(silence);
    ctx->ACSilence = nullptr;

    if (VELTRAHQState* state = ctx->PAVState)
    {
        if (state->veltra_hq_effects)
        {
            for (int s = 0; s < ctx->ACMaxNumSources; ++s)
                delete state->veltra_hq_effects[s];
            delete[] state->veltra_hq_effects;
            state->veltra_hq_effects = nullptr;
        }
        if (state->veltra_hq_context) deleteEngineContext(state->veltra_hq_context);
        delete state;
        ctx->PAVState = nullptr;
    }

    if (ctx->Profiler)
    {
        ctx->Profiler->Shutdown();
        delete ctx->Profiler;
        ctx->Profiler = nullptr;
    }
}

// One source's HRTF effect with the context's attenuation defaults.
KyrHQ::HRTFEffect* newSourceEffect(KyrHQ::HRTFContext* engine)
{
    KyrHQ::HRTFEffect* effect = allocationAllowed() ? new (std::nothrow) KyrHQ::HRTFEffect(false) : nullptr;
    if (!effect) return nullptr;
    // Built for the simple path: a switch or setter that allows longer responses grows it.
    if (effect->init(engine, KyrHQ::ConvolutionMode_Mono, 0, static_cast<KyrHQ_AmbisonicFormat>(0), false) !=
        KyrHQ_SUCCESS)
    {
        delete effect;
        return nullptr;
    }
    effect->setAttenuationRange(KYRA_DEFAULT_RANGE_MIN, KYRA_DEFAULT_RANGE_MAX);
    effect->mMode = AttenuationMode_None;
    effect->mDirtyReflections = true;
    effect->mRadius = 0.0f;
    effect->mFixedGain = 1.0f;
    // The spatialize path spreads tail rebuilds over blocks.
    effect->mDeferLateReverberation = true;
    return effect;
}

// Builds everything after the record itself; false when anything could not be had.
bool buildContext(kyrAudioContext_* ctx)
{
    VELTRAHQState* state = newRecord<VELTRAHQState>();
    if (!state) return false;
    // Held by the record from here on so that a failure releases it; the render path only ever
    // sees a complete context.
    ctx->PAVState = state;

    KyrHQ::HRTFContext* engine = newEngineContext();
    if (!engine) return false;
    state->veltra_hq_context = engine;
    engine->settings.mSampleRate = ctx->ACSampleRate;
    engine->settings.mAudioBufferSize = ctx->ACInputBufferLength;
    engine->snowmanConfig =
        SnowmanConfig{KYRA_DEFAULT_HEAD_RADIUS, KYRA_DEFAULT_TORSO_RADIUS, KYRA_DEFAULT_NECK_HEIGHT,
                      KYRA_DEFAULT_ALPHA_MIN,   KYRA_DEFAULT_THETA_MIN,    KYRA_DEFAULT_TORSO_REFLECTION};
    if (engine->hrtfManager.init(ctx->ACSampleRate) != KyrHQ_SUCCESS) return false;
    if (!initSharedReverb(*engine)) return false;

    const size_t count = static_cast<size_t>(ctx->ACMaxNumSources);
    state->veltra_hq_effects = newArray<KyrHQ::HRTFEffect*>(count);
    if (!state->veltra_hq_effects) return false;
    for (size_t s = 0; s < count; ++s)
    {
        state->veltra_hq_effects[s] = newSourceEffect(engine);
        if (!state->veltra_hq_effects[s]) return false;
    }

    ctx->Profiler = newRecord<AudioProfiler>();
    if (!ctx->Profiler) return false;

    KyrHQ::Room& room = engine->settings.mRoom;
    room.dimensions[0] = 8.0f;
    room.dimensions[1] = 3.0f;
    room.dimensions[2] = 5.0f;
    room.reflectionCoefficients[WallRight] = 0.25f;
    room.reflectionCoefficients[WallLeft] = 0.25f;
    room.reflectionCoefficients[WallUp] = 0.5f;
    room.reflectionCoefficients[WallDown] = 0.1f;
    room.reflectionCoefficients[WallForward] = 0.25f;
    room.reflectionCoefficients[WallBack] = 0.25f;
    initRoomAnalyzerAndReverbRange(*engine);

    kyrAudioSource_* sources = newArray<kyrAudioSource_>(count);
    if (!sources) return false;
    ctx->ACSources = sources;
    for (size_t s = 0; s < count; ++s)
    {
        kyrAudioSource_& source = sources[s];
        setDefaultSource(source);
        if (ctx->ACDelayLength != 0)
        {
            source.AudioSourceDelayInputBuffer = newSamples(ctx->ACProcessBufferLength, true);
            source.AudioSourceDelayOutputBufferLeft = newSamples(ctx->ACProcessBufferLength, true);
            source.AudioSourceDelayOutputBufferRight = newSamples(ctx->ACProcessBufferLength, true);
            if (!source.AudioSourceDelayInputBuffer || !source.AudioSourceDelayOutputBufferLeft ||
                !source.AudioSourceDelayOutputBufferRight)
                return false;
            source.AudioSourceDelayInputWritePosition = 0;
            source.AudioSourceDelayOutputWritePosition = ctx->ACDelayLength;
            source.AudioSourceDelayHasInputData = false;
            source.AudioSourceDelayHasOutputData = true;
        }
    }

    const int length = ctx->ACInputBufferLength;
    ctx->ACTempLeft = newSamples(length, false);
    ctx->ACTempRight = newSamples(length, false);
    // Send blocks start on 16-byte boundaries.
    ctx->ACReverbStride = (length + 3) & ~3;
    ctx->ACReverbInput = newSamples(ctx->ACReverbStride * kyrAudioSendDepth, true);
    ctx->ACReverbQueued = kyrAudioSendDepth - 1;
    kyrAudioClearSharedReverbSend(ctx);
    ctx->ACSilence = newSamples(length, true);
    if (!ctx->ACTempLeft || !ctx->ACTempRight || !ctx->ACReverbInput || !ctx->ACSilence) return false;

    std::lock_guard<kyrAudioLock> lock(ctx->ACLock);
    ctx->ACHeadphoneModel = kyrAudioHeadphones_None;
    ctx->ACHeadphoneIR = s_None_ImpulseResponse;
    ctx->ACHeadphoneIRLength = 1;
    return true;
}
// The compiler's signature would spell the handle pointer out as kyrAudioContext_**; the log
// names the public typedef.
#if defined(KYR_PLATFORM_ANDROID)
const char* const kCreateContextId =
    "kyrResult kyrAudio_CreateContext(kyrAudioContext*, const kyrAudioContextConfiguration*)";
#else
const char* const kCreateContextId = "kyrAudio_CreateContext";
#endif

} // namespace

#define KYRA_REFUSE_CREATE(code, ...) (kyrAudioInternal_Log(kCreateContextId, __VA_ARGS__), (kyrResult)(code))

KYRA_API kyrResult kyrAudio_CreateContext(kyrAudioContext* pContext,
                                          const kyrAudioContextConfiguration* pConfig)
{
    if (!pContext || !pConfig)
        return KYRA_REFUSE_CREATE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    if (pConfig->acc_Size != sizeof(kyrAudioContextConfiguration))
        return KYRA_REFUSE_CREATE(kyrError_AudioInvalidParam, KYRA_MSG_BAD_CONFIGURATION_VERSION);
    const int32_t maxSources = static_cast<int32_t>(pConfig->acc_MaxNumSources);
    if (maxSources <= 0) return KYRA_REFUSE_CREATE(kyrError_AudioInvalidParam, KYRA_MSG_MAX_NUM_SOURCES);
    const uint32_t rate = pConfig->acc_SampleRate;
    if (rate < static_cast<uint32_t>(KYRA_SAMPLE_RATE_MIN) ||
        rate > static_cast<uint32_t>(KYRA_SAMPLE_RATE_MAX))
        return KYRA_REFUSE_CREATE(kyrError_AudioBadSampleRate, KYRA_MSG_INVALID_SAMPLE_RATE,
                                  static_cast<int>(rate), KYRA_SAMPLE_RATE_MIN, KYRA_SAMPLE_RATE_MAX);
    const uint32_t length = pConfig->acc_BufferLength;
    if (length < static_cast<uint32_t>(kMinBufferLength) || length > static_cast<uint32_t>(kMaxBufferLength))
        return KYRA_REFUSE_CREATE(kyrError_AudioBadSampleRate, KYRA_MSG_INVALID_BUFFER_LENGTH,
                                  static_cast<int>(length), kMinBufferLength, kMaxBufferLength);
    if (!sourceArraysFit(static_cast<size_t>(maxSources)))
        return KYRA_REFUSE_CREATE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);

    kyrAudioContext_* ctx = newRecord<kyrAudioContext_>();
    if (!ctx) return kyrError_AudioUnknown;
    for (int e = 0; e < kyrAudioEnable_COUNT; ++e)
        ctx->ACEnabled[e].store(e == kyrAudioEnable_RandomizeReverb, std::memory_order_relaxed);
    ctx->ACSampleRate = static_cast<int32_t>(rate);
    ctx->ACInputBufferLength = static_cast<int32_t>(length);
    if (isPowerOfTwo(ctx->ACInputBufferLength) && ctx->ACInputBufferLength >= 256)
    {
        ctx->ACProcessBufferLength = ctx->ACInputBufferLength;
        ctx->ACDelayLength = 0;
    }
    else
    {
        ctx->ACProcessBufferLength = kUnalignedProcessLength;
        ctx->ACDelayLength = kUnalignedProcessLength;
    }
    ctx->ACMaxNumSources = maxSources;
    ctx->ACReverbHasInput = false;
    ctx->ACSharedReverbTailSamplesRemaining = -1;
    ctx->ACRenderBlock = 1; // past every source's 0: the first renders share one block
    ctx->ACTailRebuildsLeft = KyrHQ::TAIL_REBUILDS_PER_BLOCK;

    bool built = false;
    try
    {
        built = buildContext(ctx);
    }
    catch (...)
    {
        built = false;
    }
    if (!built)
    {
        releaseContext(ctx);
        delete ctx;
        return kyrError_AudioUnknown;
    }
    *pContext = ctx;
    return 0;
}

KYRA_API void kyrAudio_DestroyContext(kyrAudioContext Context)
{
    if (!Context)
    {
        (void)KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
        return;
    }
    {
        std::lock_guard<kyrAudioLock> lock(Context->ACLock);
        releaseContext(Context);
    }
    delete Context;
}

kyrAudioResponseNeeds kyrAudioCurrentResponseNeeds(const kyrAudioContext_& context)
{
    kyrAudioResponseNeeds needs;
    needs.reflections = context.ACEnabled[kyrAudioEnable_SimpleRoomModeling].load(std::memory_order_relaxed);
    needs.lateReverberation =
        context.ACEnabled[kyrAudioEnable_LateReverberation].load(std::memory_order_relaxed);
    needs.headphoneLength = context.ACHeadphoneIRLength;
    needs.flagSource = -1;
    needs.flagSourceFlags = 0;
    return needs;
}

namespace
{
// Whether source s's effect must grow before the context renders under needs.
bool needsGrowth(const kyrAudioContext_& context, const kyrAudioResponseNeeds& needs, int s)
{
    const KyrHQ::HRTFEffect* effect = context.PAVState->veltra_hq_effects[s];
    if (!effect || effect->hasLongResponses()) return false;
    const uint32_t flags =
        s == needs.flagSource ? needs.flagSourceFlags : context.ACSources[s].AudioSourceFlags;
    return KyrHQ::HRTFEffect::needsLongResponses(needs.reflections, needs.lateReverberation,
                                                 (flags & kyrAudioSourceFlag_DirectTimeOfArrival) != 0,
                                                 needs.headphoneLength);
}
} // namespace

// The sources one round of a growth concerns and the storage prepared for them; after the
// take-over it holds what their effects gave up.
struct kyrAudioGrownEffects
{
    explicit kyrAudioGrownEffects(int n)
        : count(n), sources(new (std::nothrow) int[static_cast<size_t>(n)]),
          storage(new (std::nothrow) KyrHQ::HRTFEffect::LongResponses[static_cast<size_t>(n)])
    {
    }
    ~kyrAudioGrownEffects()
    {
        delete[] sources;
        delete[] storage;
    }
    kyrAudioGrownEffects(const kyrAudioGrownEffects&) = delete;
    kyrAudioGrownEffects& operator=(const kyrAudioGrownEffects&) = delete;

    const int count;
    int* const sources;
    KyrHQ::HRTFEffect::LongResponses* const storage;
};

kyrAudioResponseGrowth::~kyrAudioResponseGrowth()
{
    delete mGrown;
}

bool kyrAudioResponseGrowth::grow(std::unique_lock<kyrAudioLock>& lock, const kyrAudioResponseNeeds& needs)
{
    kyrAudioContext_& context = mContext;
    if (!context.PAVState || !context.PAVState->veltra_hq_effects || !context.ACSources) return true;
    // A round ends with every effect it listed grown, by this setter or meanwhile by another, and
    // effects never shrink, so the rounds end. Every setter grows before it lets a source need
    // long responses, so the second round finds nothing to grow; it is there to make sure.
    for (;;)
    {
        int count = 0;
        for (int s = 0; s < context.ACMaxNumSources; ++s)
            count += needsGrowth(context, needs, s) ? 1 : 0;
        if (count == 0) return true;
        kyrAudioGrownEffects* round = new (std::nothrow) kyrAudioGrownEffects(count);
        if (!round || !round->sources || !round->storage)
        {
            delete round;
            return false;
        }
        for (int s = 0, i = 0; s < context.ACMaxNumSources; ++s)
            if (needsGrowth(context, needs, s)) round->sources[i++] = s;

        // Built aside: the effects are only read for the sizes their init fixed.
        KyrHQ::HRTFEffect* const* effects = context.PAVState->veltra_hq_effects;
        lock.unlock();
        delete mGrown;
        mGrown = round;
        int prepared = 0;
        // The context's allocation filter sees each effect's growth like any other allocation of
        // the context.
        while (prepared < count && allocationAllowed() &&
               effects[round->sources[prepared]]->prepareLongResponses(round->storage[prepared]) ==
                   KyrHQ_SUCCESS)
            ++prepared;
        lock.lock();
        for (int i = 0; i < prepared; ++i)
            effects[round->sources[i]]->adoptLongResponses(round->storage[i]);
        if (prepared < count) return false;
    }
}

void kyrAudioResetSharedReverb(KyrHQ::HRTFContext& engine)
{
    engine.reverb.reset();
}

AudioProfiler* kyrAudioContextProfiler(kyrAudioContext Context)
{
    return Context ? Context->Profiler : nullptr;
}

KYRA_API kyrResult kyrAudio_SetProfilerEnabled(kyrAudioContext Context, int Enabled)
{
    return kyrAudioProfiler_SetEnabled(kyrAudioContextProfiler(Context), Enabled);
}

KYRA_API kyrResult kyrAudio_SetProfilerPort(kyrAudioContext Context, int PortNumber)
{
    return kyrAudioProfiler_SetPort(kyrAudioContextProfiler(Context), PortNumber);
}
