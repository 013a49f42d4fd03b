// The start-up shared by the three FMOD effects, the adapter's globals, the room model applied on
// FMOD's API thread and the hand-over of the listener from that thread to the mixer thread.
#include "VeltraFMODStartup.h"

#include "VeltraFMODSpatializer.h"

#include "Platforms/KYRAudio_Platform.h"

#include <cstdint>
#include <cstring>
#include <mutex>

GlobalState gGlobalState = {
    {true, false, 3, {8.0f, 3.0f, 5.0f}, {0.5f, 0.5f, 0.2f, 0.4f, 0.5f, 0.5f}, 1.0f, 100.0f},
    {true},
    nullptr,
    nullptr,
};
float gGlobalScale = 1.0f;
bool gBypass = false;
float gGain_dB = 0.0f;

namespace VeltraFMOD
{
namespace
{
std::atomic<unsigned> sContextBlock{0};

// Serialises the writers of the room model and its application (API threads); the mixer never
// takes it.
std::mutex sRoomMutex;
std::atomic<bool> sReverbActive{false};

SpinLock sListenerLock;
struct PendingListener
{
    FMOD_VECTOR position, forward, up;
} sListener;
std::atomic<unsigned> sListenerPosted{0};
unsigned sListenerPushed = 0; // mixer thread only

std::atomic<unsigned> sTimelinePhase{0};
BlockAdapter sReverbBlocks;

float* zeroedBlock(int count)
{
    float* p = kyrAudio_AllocSamples(count);
    if (p) std::memset(p, 0, sizeof(float) * size_t(count));
    return p;
}

// Applies the room model to the context on the calling thread: the reverb's response is built
// here, outside the context lock, and handed to the renders briefly. The caller holds the room
// mutex.
void applyRoom()
{
    HUX_EnableEarlyReflections(gGlobalState.room);
    sReverbActive.store(gGlobalState.room.rm_Enable && gGlobalState.room.rm_ReverbOn,
                        std::memory_order_release);
}
} // namespace

// The exported globals stay plain variables; inside the library they are read and written
// atomically, since the API thread sets them while the mixer reads them.
template <class T> T loadGlobal(T& global)
{
    T v;
    __atomic_load(&global, &v, __ATOMIC_RELAXED);
    return v;
}

template <class T> void storeGlobal(T& global, T value)
{
    __atomic_store(&global, &value, __ATOMIC_RELAXED);
}

float globalScale()
{
    return loadGlobal(gGlobalScale);
}

void setGlobalScale(float scale)
{
    storeGlobal(gGlobalScale, scale);
}

bool bypass()
{
    return loadGlobal(gBypass);
}

void setBypass(bool on)
{
    storeGlobal(gBypass, on);
}

float gainDb()
{
    return loadGlobal(gGain_dB);
}

unsigned contextBlock()
{
    return sContextBlock.load(std::memory_order_acquire);
}

void lockRoom()
{
    sRoomMutex.lock();
}

void unlockRoom(bool reapply)
{
    if (reapply) applyRoom();
    sRoomMutex.unlock();
}

bool reverbActive()
{
    return sReverbActive.load(std::memory_order_acquire);
}

void postListener(const FMOD_3D_ATTRIBUTES& listener)
{
    sListenerLock.lock();
    sListener = {listener.position, listener.forward, listener.up};
    sListenerPosted.fetch_add(1, std::memory_order_relaxed);
    sListenerLock.unlock();
}

void pushPendingListener()
{
    if (contextBlock() == 0) return;
    if (sListenerPosted.load(std::memory_order_relaxed) == sListenerPushed) return;
    sListenerLock.lock();
    const PendingListener l = sListener;
    sListenerPushed = sListenerPosted.load(std::memory_order_relaxed);
    sListenerLock.unlock();
    pushListener(l.position, l.forward, l.up);
}

void pushListener(const FMOD_VECTOR& p, const FMOD_VECTOR& f, const FMOD_VECTOR& u)
{
    HUX_SetListenerVectors(p.x, p.y, -p.z, f.x, f.y, -f.z, u.x, u.y, -u.z, globalScale());
}

void takeApiChanges()
{
    pushPendingListener();
}

unsigned timelinePhase()
{
    return sTimelinePhase.load(std::memory_order_relaxed);
}

void setTimelinePhase(unsigned phase)
{
    sTimelinePhase.store(phase, std::memory_order_relaxed);
}

BlockAdapter& reverbBlocks()
{
    return sReverbBlocks;
}

bool blockNeedsAlignment(unsigned frames)
{
    return frames >= 256 && (frames & (frames - 1)) == 0;
}

bool isAligned(const void* p)
{
    return zv_IsAligned16(p);
}

bool firstListener(FMOD_DSP_STATE* state, FMOD_3D_ATTRIBUTES& listener)
{
    if (!state || !state->callbacks || !state->callbacks->getlistenerattributes) return false;
    // Room for every listener FMOD may have, though only the first is asked for and used.
    FMOD_3D_ATTRIBUTES listeners[FMOD_MAX_LISTENERS] = {};
    int count = 1;
    if (state->callbacks->getlistenerattributes(state, &count, listeners) != FMOD_OK || count < 1)
        return false;
    listener = listeners[0];
    return true;
}

const FMOD_DSP_PARAMETER_3DATTRIBUTES* attributesFrom(const void* data, unsigned int length)
{
    if (!data || length < sizeof(FMOD_DSP_PARAMETER_3DATTRIBUTES)) return nullptr;
    return static_cast<const FMOD_DSP_PARAMETER_3DATTRIBUTES*>(data);
}

void startFromState(FMOD_DSP_STATE* state)
{
    int rate = 0;
    unsigned int block = 0;
    if (state && state->callbacks)
    {
        if (state->callbacks->getsamplerate) state->callbacks->getsamplerate(state, &rate);
        if (state->callbacks->getblocksize) state->callbacks->getblocksize(state, &block);
    }
    VeltraSpatializer::globalInit(rate, int(block));
}

unsigned fmodBlockSize(FMOD_DSP_STATE* state, unsigned fallback)
{
    unsigned int block = 0;
    if (state && state->callbacks && state->callbacks->getblocksize &&
        state->callbacks->getblocksize(state, &block) == FMOD_OK && block > 0)
        return block;
    return fallback;
}
} // namespace VeltraFMOD

int VeltraSpatializer::globalInit(int SampleRate, int BufferLength)
{
    static std::atomic<bool> sIsInitialized{false};
    static std::mutex sStartMutex;
    if (sIsInitialized.load(std::memory_order_acquire)) return 0;
    // Creates from several threads start the library one at a time; the first success wins.
    std::lock_guard<std::mutex> lock(sStartMutex);
    if (sIsInitialized.load(std::memory_order_relaxed)) return 0;
    const kyrResult r = HUX_InitSpatializerContext(SampleRate, BufferLength, 0.25f, 250.0f);
    if (r != 0) return r;
    // The common layer answers 0 for a configuration it has recorded without a context.
    if (GetGlobalAudioContext() == 0) return kyrError_AudioUnknown;
    // The reverb effect's buffers: without them the library has not started, and the next create
    // tries again (the context stays).
    if (!gGlobalState.scratchL) gGlobalState.scratchL = VeltraFMOD::zeroedBlock(BufferLength);
    if (!gGlobalState.scratchR) gGlobalState.scratchR = VeltraFMOD::zeroedBlock(BufferLength);
    if (!gGlobalState.scratchL || !gGlobalState.scratchR ||
        !VeltraFMOD::sReverbBlocks.allocate(unsigned(BufferLength), 0))
        return kyrError_AudioUnknown;
    VeltraFMOD::lockRoom();
    VeltraFMOD::unlockRoom(true);
    VeltraFMOD::sContextBlock.store(unsigned(BufferLength), std::memory_order_release);
    sIsInitialized.store(true, std::memory_order_release);
    return 0;
}
