#include "HUX_Global.h"
#include "KYRAudio_AudioPath.h"

#include "KYRAudio_Profiler.h"

#include <mutex>

const int32_t HUXAmbisonicInstance::VirtualSpeakerMode = kyrAudioAmbisonicSpeakerLayout_Cube;
const int32_t HUXAmbisonicInstance::VeltraAmbiMode = kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics;

namespace
{
// State at load: no context, no recorded configuration, no buffers, the falloff cache at -1 and
// every pool mark 0 (CONTEXT_MAIN), so no instance can be had before the first initialisation.
HUXGlobalState s_hux_globals = {-1.0f,   -1.0f,  false, nullptr, {},      {}, {}, HUX_MAX_SPATIALIZED_SOUNDS,
                                0,       0,      {},    nullptr, nullptr, {}, 0,  0,
                                nullptr, nullptr};

// Takes run on the mixer thread and frees on host threads: the pool marks, the two used counters,
// the drain-tail list and the room model's copy (which park reads) change only under this lock,
// which is held for a scan of the pool at most (and for the drain, which renders the parked tails).
std::mutex s_hux_poolMutex;

// Smallest accepted block in frames: 32 passes, 31 is refused.
constexpr int kMinBufferSize = 32;
// Sixteen bytes is one vector of four floats, the alignment that aligned SSE loads and stores
// require.
constexpr size_t kScratchAlignment = 16;
// An ambisonic signal of order N has (N + 1)^2 channels, so order 1 needs 4 and order 2, the
// highest created here, needs 9.
constexpr int kMaxAmbisonicChannels = 9;

// Short name for the same object that huxGlobalState exposes read-only, so writes through g show
// there at once.
HUXGlobalState& g = s_hux_globals;

// Index of a pool entry given by its exact address, else -1.
int poolIndex(const HUXSpatializerInstance* c)
{
    if (c == nullptr) return -1;
    // Only addresses are compared, so a foreign pointer is turned away without being read, and one
    // into the middle of an entry does not match.
    for (int i = 0; i < g.hux_TotalSpatializedSounds; ++i)
        if (c == &g.hux_Sounds[i]) return i;
    return -1;
}

// Reads through c, so callers check poolIndex first.
bool isTaken(const HUXSpatializerInstance* c)
{
    return c->cas_useContext == HUXSpatializerInstance::CONTEXT_MAIN;
}

// A pool entry that is taken while a context exists: the instances the per-instance calls accept.
bool usable(const HUXSpatializerInstance* c)
{
    // The order matters: membership is proved before the mark is read. The context test is needed
    // as well, because the marks start out as CONTEXT_MAIN at load and stay set after the context
    // is deleted.
    return poolIndex(c) >= 0 && isTaken(c) && g.hux_AudioContext != nullptr;
}

// Replaces a scratch buffer: the old block is released and its samples are not carried over, so
// the caller must store the result over the pointer it passed in. For 512 floats the new block is
// 2048 bytes.
float* allocScratch(float* held, int floats)
{
    HuxUtil::AlignedFree(held);
    return static_cast<float*>(
        HuxUtil::AlignedMalloc(static_cast<size_t>(floats) * sizeof(float), kScratchAlignment));
}

// Wipes what a sound has set on its entry. The index and the taken mark are left alone: the index
// ties the entry to its engine source for good, and the mark belongs to the caller.
void clearInstance(HUXSpatializerInstance& s)
{
    s.cas_flags = 0;
    s.cas_pInput = nullptr;
    s.cas_x = s.cas_y = s.cas_z = 0.0f;
    s.cas_xPrev = s.cas_yPrev = s.cas_zPrev = 0.0f;
    s.cas_gainPrev = 0.0f;
    s.cas_warningFlags = 0;
}

// Frees a pool entry; the caller holds the pool lock.
kyrResult freeLocked(HUXSpatializerInstance* c)
{
    if (c == nullptr) return kyrError_AudioInvalidParam;
    if (poolIndex(c) < 0)
    {
        HuxUtil::Log("ERROR HUXSpatializerInstance has invalid sound index\n");
        return kyrError_AudioInvalidParam;
    }
    // Refuses a second free of the same entry, which would otherwise lower the used counter twice
    // for one take.
    if (!isTaken(c)) return kyrError_AudioInvalidParam;
    // From here the next scan in HUX_GetAvailableSpatializerInstance can hand the entry out again.
    // Only the layer's own fields are cleared; the engine's source is reset separately by
    // HUX_ResetSpatializerInstance.
    c->cas_useContext = HUXSpatializerInstance::CONTEXT_FREE_SOUND;
    clearInstance(*c);
    --g.hux_TotalCurrentlyUsedSpatializedSounds;
    kyrAudioProfilerSetNumSpatializedSounds(g.hux_AudioContext, g.hux_TotalCurrentlyUsedSpatializedSounds);
    return 0;
}

void createStream(HUXAmbisonicInstance& a, int sample_rate, int buffer_size, int order)
{
    kyrAudio_CreateAmbisonicStream(g.hux_AudioContext, sample_rate, buffer_size,
                                   kyrAudioAmbisonicFormat_AmbiX, order, &a.as_Stream);
    a.as_BufferSize = buffer_size;
}

// Frees every spatializer and ambisonic pool entry and empties the drain-tail list.
void resetPool()
{
    std::lock_guard<std::mutex> lock(s_hux_poolMutex);
    g.hux_TotalCurrentlyUsedSpatializedSounds = 0;
    g.hux_TotalCurrentlyUsedAmbisonicSounds = 0;
    for (int i = 0; i < g.hux_TotalSpatializedSounds; ++i)
    {
        HUXSpatializerInstance& s = g.hux_Sounds[i];
        s.cas_soundIndex = i;
        s.cas_useContext = HUXSpatializerInstance::CONTEXT_FREE_SOUND;
        clearInstance(s);
        g.hux_DrainTail[i] = nullptr;
    }
    for (HUXAmbisonicInstance& a : g.hux_Ambisonics)
        a.as_inUse = false;
    g.hux_Ambisonics2ndOrder.as_inUse = false;
}

// Steps of an initialisation once the configuration is known to be acceptable: record it, reset the
// pool, create the context and everything that hangs on it. A retry for a configuration recorded
// without a context leaves the pool to its holders: it was reset when the configuration was
// recorded, and what has been taken since stays taken whether or not the context now comes.
kyrResult createContext(int sample_rate, int buffer_size, float rangeMin, float rangeMax, bool retry)
{
    int major = 0, minor = 0, patch = 0;
    const char* version = kyrAudio_GetVersion(&major, &minor, &patch);

    g.hux_SampleRate = sample_rate;
    g.hux_BufferSize = buffer_size;
    g.hux_FalloffNear = -1.0f;
    g.hux_FalloffFar = -1.0f;
    if (!retry)
    {
        HuxUtil::Log("Using kyrAudio: \"%s\"\nVersion: %d.%d.%d\n", version, major, minor, patch);
        resetPool();
    }

    kyrAudioContextConfiguration config;
    config.acc_Size = sizeof(config);
    config.acc_MaxNumSources = static_cast<uint32_t>(g.hux_TotalSpatializedSounds);
    config.acc_SampleRate = static_cast<uint32_t>(sample_rate);
    config.acc_BufferLength = static_cast<uint32_t>(buffer_size);
    if (kyrAudio_CreateContext(&g.hux_AudioContext, &config) != 0 || g.hux_AudioContext == nullptr)
    {
        g.hux_AudioContext = nullptr;
        HuxUtil::Log("ERROR Could not initialize spatializer context\n");
        return kyrError_AudioUnknown;
    }
    for (int i = 0; i < g.hux_TotalSpatializedSounds; ++i)
        kyrAudio_SetAudioSourceRange(g.hux_AudioContext, i, rangeMin, rangeMax);
    for (HUXAmbisonicInstance& a : g.hux_Ambisonics)
        createStream(a, sample_rate, buffer_size, 1);
    createStream(g.hux_Ambisonics2ndOrder, sample_rate, buffer_size, 2);

    g.hux_SpatializationInitialized = true;

    g.hux_DrainTailLeft = allocScratch(g.hux_DrainTailLeft, buffer_size);
    g.hux_DrainTailRight = allocScratch(g.hux_DrainTailRight, buffer_size);
    // The order-2 instance reads nine channels a frame, so the input scratch holds nine.
    g.hux_AmbisonicInChannels = allocScratch(g.hux_AmbisonicInChannels, kMaxAmbisonicChannels * buffer_size);
    g.hux_AmbisonicOutChannels = allocScratch(g.hux_AmbisonicOutChannels, 2 * buffer_size);
    return 0;
}
} // namespace

// The reference is to the live state, not a snapshot, and reading through it takes no lock.
const HUXGlobalState& huxGlobalState()
{
    return s_hux_globals;
}

// Gives code outside this file the same test that the per-instance calls use, with no lock taken.
bool huxTakenWithContext(const HUXSpatializerInstance* c)
{
    return usable(c);
}

kyrResult HUX_InitSpatializerContext(int sample_rate, int buffer_size, float reflectionsRangeMin,
                                     float reflectionsRangeMax)
{
    if (g.hux_BufferSize > 0 || g.hux_SampleRate > 0)
    {
        if (buffer_size == g.hux_BufferSize && sample_rate == g.hux_SampleRate)
        {
            if (g.hux_AudioContext != nullptr) return 0;
            // The recorded configuration never got its context: try again rather than report a
            // success that leaves the layer without one.
            return createContext(sample_rate, buffer_size, reflectionsRangeMin, reflectionsRangeMax, true);
        }
        HuxUtil::Log(
            "HUX_InitKYRAudioContexts: configuration changed reinitializing to (%d @ %d Hz) from (%d @ "
            "%d Hz)\n",
            buffer_size, sample_rate, g.hux_BufferSize, g.hux_SampleRate);
        HUX_DeleteSpatializerContext();
    }
    if (buffer_size < kMinBufferSize)
    {
        HuxUtil::Log("HUX_InitSpatializerContext ERROR: buffer size less then 32:  %d\n", buffer_size);
        return kyrError_AudioInvalidParam;
    }
    return createContext(sample_rate, buffer_size, reflectionsRangeMin, reflectionsRangeMax, false);
}

// Tears everything down in reverse order of creation: streams, then the context, then the scratch
// buffers. The pool marks and used counters keep their values until the next createContext resets
// them; meanwhile the null context makes usable refuse the instances.
void HUX_DeleteSpatializerContext()
{
    for (HUXAmbisonicInstance& a : g.hux_Ambisonics)
    {
        kyrAudio_DestroyAmbisonicStream(a.as_Stream);
        a.as_Stream = nullptr;
    }
    kyrAudio_DestroyAmbisonicStream(g.hux_Ambisonics2ndOrder.as_Stream);
    g.hux_Ambisonics2ndOrder.as_Stream = nullptr;
    kyrAudio_DestroyContext(g.hux_AudioContext);
    g.hux_AudioContext = nullptr;
    g.hux_SpatializationInitialized = false;
    HuxUtil::AlignedFree(g.hux_DrainTailLeft);
    g.hux_DrainTailLeft = nullptr;
    HuxUtil::AlignedFree(g.hux_DrainTailRight);
    g.hux_DrainTailRight = nullptr;
    HuxUtil::AlignedFree(g.hux_AmbisonicInChannels);
    g.hux_AmbisonicInChannels = nullptr;
    HuxUtil::AlignedFree(g.hux_AmbisonicOutChannels);
    g.hux_AmbisonicOutChannels = nullptr;
    // Zero in both makes the next HUX_InitSpatializerContext take the first-time path instead of
    // comparing with the old configuration.
    g.hux_BufferSize = 0;
    g.hux_SampleRate = 0;
    g.hux_FalloffNear = -1.0f;
    g.hux_FalloffFar = -1.0f;
}

// Hands the context pointer to the host as a plain integer, 0 when there is no context.
intptr_t GetGlobalAudioContext()
{
    return reinterpret_cast<intptr_t>(g.hux_AudioContext);
}

// Spatializer pool.

HUXSpatializerInstance* HUX_GetAvailableSpatializerInstance()
{
    std::lock_guard<std::mutex> lock(s_hux_poolMutex);
    const int n = g.hux_TotalSpatializedSounds;
    if (n <= 0) return nullptr;
    // Each pass either returns an entry, or removes one parked tail and scans again, so the loop
    // ends once the list is empty. With every entry taken and entry 5 parked in slot 0, the first
    // pass frees entry 5 and the second returns it.
    for (;;)
    {
        for (int i = 0; i < n; ++i)
        {
            HUXSpatializerInstance& s = g.hux_Sounds[i];
            if (s.cas_useContext == HUXSpatializerInstance::CONTEXT_FREE_SOUND)
            {
                s.cas_useContext = HUXSpatializerInstance::CONTEXT_MAIN;
                ++g.hux_TotalCurrentlyUsedSpatializedSounds;
                // Reported while the lock is held, so the profiler receives the counts in the
                // order the pool changed.
                kyrAudioProfilerSetNumSpatializedSounds(g.hux_AudioContext,
                                                        g.hux_TotalCurrentlyUsedSpatializedSounds);
                return &s;
            }
        }
        // Nothing free: give up the tail parked in the lowest slot; its sound ends at once.
        int slot = 0;
        while (slot < n && g.hux_DrainTail[slot] == nullptr)
            ++slot;
        // Every entry is taken by a sound still in use and none is parked; callers must be ready
        // for null.
        if (slot == n) return nullptr;
        HUXSpatializerInstance* evicted = g.hux_DrainTail[slot];
        // The slot is emptied before the entry is reused, otherwise HUX_DrainTail would render the
        // new sound as if it were the old tail.
        g.hux_DrainTail[slot] = nullptr;
        freeLocked(evicted);
    }
}

kyrResult HUX_FreeSpatializerInstance(HUXSpatializerInstance* c)
{
    // The lock is taken here and not in freeLocked, because callers that already hold this
    // non-recursive mutex also free entries.
    std::lock_guard<std::mutex> lock(s_hux_poolMutex);
    return freeLocked(c);
}

int HUX_CurrentUsedSpatializerInstanceCount()
{
    std::lock_guard<std::mutex> lock(s_hux_poolMutex);
    // Parked tails are included: parking leaves an entry taken, and it leaves the count only when
    // it is freed.
    return g.hux_TotalCurrentlyUsedSpatializedSounds;
}

int HUX_SpatializerInstanceToIndex(HUXSpatializerInstance* c)
{
    // Answers for free entries too, since only the address is looked at; -1 means not a pool
    // entry.
    return poolIndex(c);
}

HUXSpatializerInstance* HUX_IndexToSpatializerInstance(int index)
{
    if (index < 0 || index >= g.hux_TotalSpatializedSounds) return nullptr;
    // The entry is returned whether taken or free, so a non-null result does not mean that it can
    // be rendered.
    return &g.hux_Sounds[index];
}

kyrResult HUX_ResetSpatializerInstance(HUXSpatializerInstance* c)
{
    if (!usable(c)) return kyrError_AudioInvalidParam;
    // Acts on the engine's source alone; the flags and position stored on the entry stay as they
    // are.
    return kyrAudio_ResetAudioSource(g.hux_AudioContext, c->cas_soundIndex);
}

// Per-instance properties.

kyrResult HUX_SetAudioSourceFlags(HUXSpatializerInstance* c)
{
    // Sends the flag word gathered on the entry. HUX_SetFrequencyHint and
    // HUX_SetDisableReflectionsOnSound only edit that word, so call this after them for their
    // changes to reach the engine.
    if (!usable(c)) return kyrError_AudioInvalidParam;
    return kyrAudio_SetAudioSourceFlags(g.hux_AudioContext, c->cas_soundIndex,
                                        static_cast<uint32_t>(c->cas_flags));
}

kyrResult HUX_SetFrequencyHint(HUXSpatializerInstance* c, int hint)
{
    // Membership is enough here because only the entry is edited, so this also works without a
    // context. A free clears the flags again.
    if (poolIndex(c) < 0) return kyrError_AudioInvalidParam;
    // Hint 1 adds the wide-band bit and hint 2 the narrow-band bit; any other value changes
    // nothing and still returns 0.
    if (hint == 1)
        c->cas_flags |= kyrAudioSourceFlag_WideBand_HINT;
    else if (hint == 2)
        c->cas_flags |= kyrAudioSourceFlag_NarrowBand_HINT;
    return 0;
}

kyrResult HUX_SetDisableReflectionsOnSound(HUXSpatializerInstance* c, bool disable)
{
    if (poolIndex(c) < 0) return kyrError_AudioInvalidParam;
    if (disable)
        c->cas_flags |= kyrAudioSourceFlag_ReflectionsDisabled;
    else
        c->cas_flags &= ~static_cast<int32_t>(kyrAudioSourceFlag_ReflectionsDisabled);
    return 0;
}

kyrResult HUX_SetSoundPositionXYZ(HUXSpatializerInstance* c, float x, float y, float z, float globalScale)
{
    if (!usable(c)) return kyrError_AudioInvalidParam;
    // The scaled position is what the entry keeps and the engine gets: x = 2 with a scale of 0.5
    // is stored as 1.
    c->cas_x = x * globalScale;
    c->cas_y = y * globalScale;
    c->cas_z = z * globalScale;
    return kyrAudio_SetAudioSourcePos(g.hux_AudioContext, c->cas_soundIndex, c->cas_x, c->cas_y, c->cas_z);
}

kyrResult HUX_SetSoundPositionDAE(HUXSpatializerInstance* c, float distance, float azimuth, float elevation,
                                  float globalScale)
{
    if (!usable(c)) return kyrError_AudioInvalidParam;
    // Only the distance is scaled, since angles do not depend on the unit of length. The converted
    // position lands in the same fields that HUX_SetSoundPositionXYZ writes.
    HuxUtil::SphericalToCartesian(distance * globalScale, azimuth, elevation, &c->cas_x, &c->cas_y,
                                  &c->cas_z);
    return kyrAudio_SetAudioSourcePos(g.hux_AudioContext, c->cas_soundIndex, c->cas_x, c->cas_y, c->cas_z);
}

kyrResult HUX_SetAttenuation(HUXSpatializerInstance* c, float attenuation)
{
    // Another name for the fixed mode, with the same checks and result.
    return HUX_SetAttenuationFixed(c, attenuation);
}

kyrResult HUX_SetAttenuationFixed(HUXSpatializerInstance* c, float attenuation)
{
    if (!usable(c)) return kyrError_AudioInvalidParam;
    return kyrAudio_SetAudioSourceAttenuationMode(g.hux_AudioContext, c->cas_soundIndex,
                                                  kyrAudioSourceAttenuationMode_Fixed, attenuation);
}

kyrResult HUX_SetAttenuationInverseSquare(HUXSpatializerInstance* c)
{
    if (!usable(c)) return kyrError_AudioInvalidParam;
    return kyrAudio_SetAudioSourceAttenuationMode(g.hux_AudioContext, c->cas_soundIndex,
                                                  kyrAudioSourceAttenuationMode_InverseSquare, 0.0f);
}

kyrResult HUX_SetAttenuationRange(HUXSpatializerInstance* c, float near, float far)
{
    if (!usable(c)) return kyrError_AudioInvalidParam;
    // Applies to this source only and is not noted in the falloff cache. A later
    // HUX_SetFalloffRange with the cached pair leaves it standing, while a different pair
    // overwrites it.
    return kyrAudio_SetAudioSourceRange(g.hux_AudioContext, c->cas_soundIndex, near, far);
}

kyrResult HUX_SetSourceRadius(HUXSpatializerInstance* c, float radius)
{
    if (!usable(c)) return kyrError_AudioInvalidParam;
    return kyrAudio_SetAudioSourceRadius(g.hux_AudioContext, c->cas_soundIndex, radius);
}

// Context-wide.

kyrResult HUX_SetListenerVectors(float xPos, float yPos, float zPos, float xForward, float yForward,
                                 float zForward, float xUp, float yUp, float zUp, float globalScale)
{
    if (g.hux_AudioContext == nullptr) return kyrError_AudioUninitialized;
    // Only the position is scaled; the forward and up vectors are directions and pass through
    // unchanged.
    return kyrAudio_SetListenerVectors(g.hux_AudioContext, xPos * globalScale, yPos * globalScale,
                                       zPos * globalScale, xForward, yForward, zForward, xUp, yUp, zUp);
}

kyrResult HUX_SetFalloffRange(float near, float far)
{
    // Lets a host call this every frame with the same pair without a loop over all the sources.
    if (near == g.hux_FalloffNear && far == g.hux_FalloffFar) return 0;
    if (!g.hux_SpatializationInitialized || g.hux_AudioContext == nullptr) return kyrError_AudioUnknown;
    for (int i = 0; i < g.hux_TotalSpatializedSounds; ++i)
    {
        const kyrResult r = kyrAudio_SetAudioSourceRange(g.hux_AudioContext, i, near, far);
        // A refusal at source i leaves sources 0 to i - 1 on the new range.
        if (r != 0) return r;
    }
    // Cached only once every source holds the range, so a refused range is sent again next time.
    g.hux_FalloffNear = near;
    g.hux_FalloffFar = far;
    return 0;
}

// Spatialize.

namespace
{
bool canSpatialize(const HUXSpatializerInstance* c)
{
    return g.hux_SpatializationInitialized && usable(c);
}

void zeroFill(float* p, int count)
{
    // A missing buffer is skipped, and a count of 0, which the block size gives when nothing is
    // configured, writes nothing.
    if (p == nullptr) return;
    for (int i = 0; i < count; ++i)
        p[i] = 0.0f;
}

// Frame k of the block is scaled by prevVol + k (curVol - prevVol) / frames, with the gain
// accumulated frame by frame; two unity gains leave the block untouched.
void applyRamp(float* left, float* right, int stride, float curVol, float prevVol)
{
    const int frames = g.hux_BufferSize;
    if ((curVol == 1.0f && prevVol == 1.0f) || frames <= 0 || left == nullptr || right == nullptr) return;
    // Dividing by frames and not frames - 1 means the target is reached on the first frame of the
    // next block. From 0 to 1 over 4 frames the gains are 0, 0.25, 0.5 and 0.75, and the next
    // block starts at 1 when it is given prevVol = 1.
    const float step = (curVol - prevVol) / static_cast<float>(frames);
    float gain = prevVol;
    for (int k = 0; k < frames; ++k)
    {
        // The stride lets one loop serve both layouts: 1 for separate channels, 2 for interleaved
        // ones with right starting one float after left.
        left[k * stride] *= gain;
        right[k * stride] *= gain;
        gain += step;
    }
}

// Runs after a block is rendered, so the previous fields hold the position used for the latest
// block.
void keepPreviousPosition(HUXSpatializerInstance* c)
{
    c->cas_xPrev = c->cas_x;
    c->cas_yPrev = c->cas_y;
    c->cas_zPrev = c->cas_z;
}
} // namespace

// Per block; takes the context lock and the engine's process mutex (through the interface).
KYR_AUDIO_PATH kyrResult HUX_Spatialize(HUXSpatializerInstance* c, uint32_t InFlags, uint32_t* OutStatus,
                                        const float* in, float* outLeft, float* outRight, float curVol,
                                        float prevVol)
{
    if (!canSpatialize(c))
    {
        // A refused call still leaves silence in the outputs, so a host that plays them regardless
        // does not repeat stale samples.
        zeroFill(outLeft, g.hux_BufferSize);
        zeroFill(outRight, g.hux_BufferSize);
        return kyrError_AudioInvalidParam;
    }
    const kyrResult result = kyrAudio_SpatializeMonoSourceLR(g.hux_AudioContext, c->cas_soundIndex, InFlags,
                                                             OutStatus, outLeft, outRight, in);
    // Scales the rendered samples in place, whatever result the engine gave.
    applyRamp(outLeft, outRight, 1, curVol, prevVol);
    keepPreviousPosition(c);
    return result;
}

// Per block; takes the context lock and the engine's process mutex (through the interface).
KYR_AUDIO_PATH kyrResult HUX_SpatializeInterleaved(HUXSpatializerInstance* c, uint32_t InFlags,
                                                   uint32_t* OutStatus, const float* in, float* out,
                                                   float curVol, float prevVol)
{
    if (!canSpatialize(c))
    {
        // Finished tells the host that this source has nothing further to render.
        if (OutStatus != nullptr) *OutStatus = kyrAudioSpatializationStatus_Finished;
        zeroFill(out, 2 * g.hux_BufferSize);
        return kyrError_AudioInvalidParam;
    }
    const kyrResult result = kyrAudio_SpatializeMonoSourceInterleaved(g.hux_AudioContext, c->cas_soundIndex,
                                                                      InFlags, OutStatus, out, in);
    // Null is tested here because out + 1 would not be null, and applyRamp's own test would miss
    // it for the right channel.
    if (out != nullptr) applyRamp(out, out + 1, 2, curVol, prevVol);
    keepPreviousPosition(c);
    return result;
}

// Drain tail.

namespace
{
// The model's room switch, read under the pool lock that park and the model's copy take.
bool roomModellingOn()
{
    std::lock_guard<std::mutex> lock(s_hux_poolMutex);
    return g.hux_CurrentRoomModel.rm_Enable;
}
} // namespace

float HUX_CalculateMaxTailSize()
{
    return roomModellingOn() ? 0.667f : 0.0f;
}

kyrResult HUX_AddSpatializerInstanceToDrainTail(HUXSpatializerInstance* c)
{
    if (c == nullptr) return kyrError_AudioInvalidParam;
    std::lock_guard<std::mutex> lock(s_hux_poolMutex);
    const int n = g.hux_TotalSpatializedSounds;
    // An entry that cannot be parked goes to freeLocked, which gives the matching error, so bad
    // pointers are reported as they are by HUX_FreeSpatializerInstance.
    if (poolIndex(c) < 0 || !isTaken(c) || n <= 0) return freeLocked(c);
    // The list slot is simply the first empty one and has no relation to the entry's own index.
    int slot = 0;
    while (slot < n && g.hux_DrainTail[slot] != nullptr)
        ++slot;
    // Without room modelling there is no tail worth keeping.
    if (slot == n || !g.hux_CurrentRoomModel.rm_Enable) return freeLocked(c);
    g.hux_DrainTail[slot] = c;
    // Here this code means parked, not failed: the entry stays taken and HUX_DrainTail frees it
    // later. A result of 0 means it was freed at once.
    return kyrError_AudioUnknown;
}

// Per block; takes the layer's pool lock, then the context lock and the process mutex.
KYR_AUDIO_PATH kyrResult HUX_DrainTail(float* left, float* right)
{
    // Held for the whole drain so that no entry is evicted or reused while its tail is rendering.
    // HUX_Spatialize does not take this lock, and entries are released through freeLocked for the
    // same reason.
    std::lock_guard<std::mutex> lock(s_hux_poolMutex);
    const int n = g.hux_TotalSpatializedSounds;
    if (n <= 0) return kyrError_AudioUnknown;
    // Turns to 0 only if some tail still has work after this block, so the error value tells the
    // host that draining is over. The samples of a tail that ended in this very block have still
    // been mixed in.
    kyrResult result = kyrError_AudioUnknown;
    const int frames = g.hux_BufferSize;
    for (int slot = 0; slot < n; ++slot)
    {
        HUXSpatializerInstance* c = g.hux_DrainTail[slot];
        if (c == nullptr) continue;
        uint32_t status = 0;
        // A null input asks for the tail alone. Unity for both volumes skips the ramp, because the
        // gain is applied in the mix below.
        if (HUX_Spatialize(c, 0, &status, nullptr, g.hux_DrainTailLeft, g.hux_DrainTailRight, 1.0f, 1.0f) !=
            0)
        {
            freeLocked(c);
            g.hux_DrainTail[slot] = nullptr;
            continue;
        }
        // The level the sound had when it was parked, constant over the tail. Within this file
        // only clearInstance writes it, so the caller sets it beforehand; at 0 the tail is silent.
        const float gain = c->cas_gainPrev;
        for (int k = 0; k < frames; ++k)
        {
            // Adds to what the buffers already hold, so the host must pass initialised samples.
            // Either channel may be null.
            if (left != nullptr) left[k] += gain * g.hux_DrainTailLeft[k];
            if (right != nullptr) right[k] += gain * g.hux_DrainTailRight[k];
        }
        if ((status & kyrAudioSpatializationStatus_Working) != 0)
        {
            result = 0;
        }
        else
        {
            freeLocked(c);
            g.hux_DrainTail[slot] = nullptr;
        }
    }
    return result;
}

// Room model and shared reverb.

void HUX_EnableEarlyReflections(const HUXRoomModel& rm)
{
    if (rm.rm_Enable)
    {
        kyrAudioBoxRoomParameters box;
        box.brp_Size = sizeof(box);
        box.brp_ReflectLeft = rm.rm_ReflectionKs[0];
        box.brp_ReflectRight = rm.rm_ReflectionKs[1];
        box.brp_ReflectUp = rm.rm_ReflectionKs[2];
        box.brp_ReflectDown = rm.rm_ReflectionKs[3];
        box.brp_ReflectBehind = rm.rm_ReflectionKs[4];
        box.brp_ReflectFront = rm.rm_ReflectionKs[5];
        box.brp_Width = rm.rm_Dimensions[0];
        box.brp_Height = rm.rm_Dimensions[1];
        box.brp_Depth = rm.rm_Dimensions[2];
        kyrAudio_SetSimpleBoxRoomParameters(g.hux_AudioContext, &box);
        kyrAudio_Enable(g.hux_AudioContext, kyrAudioEnable_SimpleRoomModeling, 1);
        kyrAudio_Enable(g.hux_AudioContext, kyrAudioEnable_LateReverberation, rm.rm_ReverbOn ? 1 : 0);
        kyrAudio_SetSharedReverbRange(g.hux_AudioContext, rm.rm_SharedReverbRangeMin,
                                      rm.rm_SharedReverbRangeMax);
    }
    else
    {
        kyrAudio_Enable(g.hux_AudioContext, kyrAudioEnable_SimpleRoomModeling, 0);
        kyrAudio_Enable(g.hux_AudioContext, kyrAudioEnable_LateReverberation, 0);
    }
    // Park reads the copy on the mixer thread while a host thread applies a model.
    std::lock_guard<std::mutex> lock(s_hux_poolMutex);
    g.hux_CurrentRoomModel = rm;
}

int HUX_GetGlobalEarlyReflectionEnabled()
{
    return roomModellingOn() ? 1 : 0;
}

void HUX_SetHeadSize(float headSize)
{
    kyrAudio_SetHeadRadius(g.hux_AudioContext, headSize);
}

kyrResult HUX_EnablePerSourceReverb(int enable)
{
    return kyrAudio_Enable(g.hux_AudioContext, kyrAudioEnable_PerSourceReverb, enable);
}

kyrResult HUX_SetSharedReverbAttenuationRange(float near, float far)
{
    // Sets the same engine range as an enabled room model does in HUX_EnableEarlyReflections, so
    // whichever call comes last wins.
    return kyrAudio_SetSharedReverbRange(g.hux_AudioContext, near, far);
}

namespace
{
kyrResult reportProcessing(kyrResult result, uint32_t status, bool* isProcessing)
{
    // True needs both a successful call and the Working bit, so a failed mix does not keep a host
    // waiting for more reverb. The pointer is optional.
    if (isProcessing != nullptr)
        *isProcessing = result == 0 && (status & kyrAudioSpatializationStatus_Working) != 0;
    return result;
}
} // namespace

// Per block; takes the context lock and the engine's process mutex (through the interface).
KYR_AUDIO_PATH kyrResult HUX_MixInSharedReverb(float* left, float* right, bool* isProcessing)
{
    if (g.hux_AudioContext == nullptr) return kyrError_AudioUninitialized;
    // Starts at 0 so that a call which fails without writing a status reads as not working.
    uint32_t status = 0;
    const kyrResult result = kyrAudio_MixInSharedReverbLR(g.hux_AudioContext, 0, &status, left, right);
    return reportProcessing(result, status, isProcessing);
}

// Per block; takes the context lock and the engine's process mutex (through the interface).
KYR_AUDIO_PATH kyrResult HUX_MixInSharedReverbInterleaved(float* swizzledOut, bool* isProcessing)
{
    if (g.hux_AudioContext == nullptr) return kyrError_AudioUninitialized;
    uint32_t status = 0;
    const kyrResult result =
        kyrAudio_MixInSharedReverbInterleaved(g.hux_AudioContext, 0, &status, swizzledOut);
    return reportProcessing(result, status, isProcessing);
}

// Ambisonic pool.

namespace
{
bool isAmbisonicEntry(const HUXAmbisonicInstance* asi)
{
    // The single order-2 entry lives outside the order-1 array, so it is compared on its own. Like
    // poolIndex, this looks at addresses only.
    if (asi == &g.hux_Ambisonics2ndOrder) return true;
    for (const HUXAmbisonicInstance& a : g.hux_Ambisonics)
        if (asi == &a) return true;
    return false;
}
} // namespace

kyrResult HUX_GetAvailableAmbisonicInstance(HUXAmbisonicInstance** asi, int order)
{
    if (asi == nullptr) return kyrError_AudioInvalidParam;
    HUXAmbisonicInstance* taken = nullptr;
    {
        // The search and the mark share one lock, so two callers cannot be given the same entry.
        std::lock_guard<std::mutex> lock(s_hux_poolMutex);
        if (order == 1)
        {
            for (HUXAmbisonicInstance& a : g.hux_Ambisonics)
                if (!a.as_inUse)
                {
                    taken = &a;
                    break;
                }
        }
        else if (order == 2)
        {
            if (!g.hux_Ambisonics2ndOrder.as_inUse) taken = &g.hux_Ambisonics2ndOrder;
        }
        else
        {
            // Orders other than 1 and 2 have no streams, so they are refused as a bad argument and
            // not as an exhausted pool.
            return kyrError_AudioInvalidParam;
        }
        if (taken == nullptr) return kyrError_AudioNoAvailableAmbisonicInstance;
        taken->as_inUse = true;
        ++g.hux_TotalCurrentlyUsedAmbisonicSounds;
        kyrAudioProfilerSetNumAmbisonicSounds(g.hux_AudioContext, g.hux_TotalCurrentlyUsedAmbisonicSounds);
    }
    // Clears what the previous user left in the stream. It can run outside the lock because the
    // entry is already marked as this caller's, and *asi is written only on success.
    kyrAudio_ResetAmbisonicStream(taken->as_Stream);
    *asi = taken;
    return 0;
}

kyrResult HUX_FreeAmbisonicInstance(HUXAmbisonicInstance* asi)
{
    std::lock_guard<std::mutex> lock(s_hux_poolMutex);
    // Membership is checked before as_inUse is read, and an entry that is already free is refused
    // so that the counter drops once per take.
    if (!isAmbisonicEntry(asi) || !asi->as_inUse) return kyrError_AudioInvalidParam;
    // The stream itself is kept for the next user; only HUX_DeleteSpatializerContext destroys it.
    asi->as_inUse = false;
    --g.hux_TotalCurrentlyUsedAmbisonicSounds;
    kyrAudioProfilerSetNumAmbisonicSounds(g.hux_AudioContext, g.hux_TotalCurrentlyUsedAmbisonicSounds);
    return 0;
}

kyrResult HUX_ResetAmbisonicInstance(HUXAmbisonicInstance* asi)
{
    // Null is the one value tested here, so asi must be an entry obtained from
    // HUX_GetAvailableAmbisonicInstance.
    if (asi == nullptr) return kyrError_AudioInvalidParam;
    kyrAudio_ResetAmbisonicStream(asi->as_Stream);
    return 0;
}

kyrResult HUX_SetAmbisonicSourceVectors(HUXAmbisonicInstance* asi, float xForward, float yForward,
                                        float zForward, float xUp, float yUp, float zUp)
{
    if (asi == nullptr) return kyrError_AudioInvalidParam;
    // The engine's own result is not passed on: 0 here means only that asi was not null.
    kyrAudio_SetAmbisonicOrientation(asi->as_Stream, xForward, yForward, zForward, xUp, yUp, zUp);
    return 0;
}

// Per block; takes the engine's process mutex (through the stream's effects).
KYR_AUDIO_PATH kyrResult HUX_SpatializeAmbisonicInterleaved(HUXAmbisonicInstance* asi, const float* in,
                                                            float* out)
{
    if (asi == nullptr) return kyrError_AudioInvalidParam;
    // The frame count is the block size the stream was created with, so in must hold that many
    // frames of 4 channels for order 1 or 9 for order 2, and out the same number of stereo frames.
    return kyrAudio_ProcessAmbisonicStreamInterleaved(g.hux_AudioContext, asi->as_Stream, in, out,
                                                      asi->as_BufferSize);
}

kyrResult HUX_SetAmbisonicSpeakerLayout(HUXAmbisonicInstance* asi, int LayoutIndex)
{
    if (asi == nullptr) return kyrError_AudioInvalidParam;
    // LayoutIndex is the numeric value of the engine's layout enum, the same numbering that
    // HUX_GetAmbisonicSpeakerLayout reports.
    return kyrAudio_SetAmbisonicSpeakerLayout(asi->as_Stream,
                                              static_cast<kyrAudioAmbisonicSpeakerLayout>(LayoutIndex));
}

kyrResult HUX_GetAmbisonicSpeakerLayout(HUXAmbisonicInstance* asi, int* LayoutIndex)
{
    if (asi == nullptr || LayoutIndex == nullptr) return kyrError_AudioInvalidParam;
    // A local of the enum type is needed because the engine writes through a pointer to the enum,
    // not to an int.
    kyrAudioAmbisonicSpeakerLayout layout = kyrAudioAmbisonicSpeakerLayout_Cube;
    const kyrResult result = kyrAudio_GetAmbisonicSpeakerLayout(asi->as_Stream, &layout);
    // A refusal leaves the host's value as it was.
    if (result == 0) *LayoutIndex = static_cast<int>(layout);
    return result;
}

kyrResult HUX_GetAmbisonicSpeakerCount(HUXAmbisonicInstance* asi, int* Count)
{
    if (asi == nullptr) return kyrError_AudioInvalidParam;
    return kyrAudio_GetAmbisonicSpeakerCount(asi->as_Stream, Count);
}

kyrResult HUX_GetAmbisonicSpeakerPosition(HUXAmbisonicInstance* asi, int SpeakerIndex, float* PositionX,
                                          float* PositionY, float* PositionZ)
{
    // All three coordinates are required, even if the host wants just one of them.
    if (asi == nullptr || PositionX == nullptr || PositionY == nullptr || PositionZ == nullptr)
        return kyrError_AudioInvalidParam;
    return kyrAudio_GetAmbisonicSpeakerPosition(asi->as_Stream, SpeakerIndex, PositionX, PositionY,
                                                PositionZ);
}
