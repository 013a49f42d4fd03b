// The library start-up that all three FMOD effects and QEL_FMOD_Initialize share, the adapter's
// global settings, and the hand-over of values between the thread that calls FMOD's API (create,
// release, reset, parameters) and FMOD's mixer thread (process).
//
// Threads: the API thread only stores values; the mixer thread pushes them to the engine at the
// start of its next block, so the engine sources, the pool instances, the listener and the
// ambisonic streams are written by the mixer thread alone. The hand-over is a spinlock held for a
// copy of a few floats; nothing allocates, logs or calls the engine under it.
#pragma once

#include "HUX_Global.h"
#include "VeltraFMODBlockAdapter.h"
#include "fmod_plugin_abi.h"

#include <atomic>

struct SharedReverbSettings
{
    bool enabled;
};

// Library-wide state of the adapter: the room model applied at start-up and by the reverb effect,
// and the reverb effect's two scratch blocks (one context block each, null until start-up).
struct GlobalState
{
    HUXRoomModel room;
    SharedReverbSettings reverb;
    float* scratchL;
    float* scratchR;
};

// Written by the API thread, read by the mixer thread: use the accessors below, never the plain
// names, inside the library.
KYRA_EXPORT extern GlobalState gGlobalState;
KYRA_EXPORT extern float gGlobalScale; // world-units scale applied to every incoming position
KYRA_EXPORT extern bool gBypass;       // "Bypass All"
KYRA_EXPORT extern float gGain_dB;     // gain of every spatialized block

namespace VeltraFMOD
{
// A lock for the hand-over of a few values: held for a copy, never across a call.
class SpinLock
{
public:
    void lock()
    {
        while (mFlag.exchange(true, std::memory_order_acquire))
        {
        }
    }
    void unlock() { mFlag.store(false, std::memory_order_release); }
    void init() { mFlag.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> mFlag{false};
};

float globalScale();
void setGlobalScale(float scale);
bool bypass();
void setBypass(bool on);
float gainDb();

// The context block fixed by start-up, 0 before a successful start-up.
unsigned contextBlock();

// Changes the room model of gGlobalState and applies it to the context on the calling API thread,
// which builds the reverb's response and grows the effects outside the context lock; the renders
// read the engine's room under that lock. reverbActive() tells the stored model's switches.
template <class Change> void changeRoom(Change&& change);
void lockRoom();
void unlockRoom(bool reapply);
// Room modelling and late reverberation both on in the stored model.
bool reverbActive();

template <class Change> void changeRoom(Change&& change)
{
    lockRoom();
    change(gGlobalState.room);
    unlockRoom(true);
}

// FMOD's first listener, as a DSP's 3D attributes brought it (FMOD axes, unscaled). The API thread
// posts it; the mixer thread pushes the latest one to the context before its next render.
void postListener(const FMOD_3D_ATTRIBUTES& listener);
void pushPendingListener();
// Pushes a listener to the context now (mixer thread), scaled by the current global scale.
void pushListener(const FMOD_VECTOR& position, const FMOD_VECTOR& forward, const FMOD_VECTOR& up);

// What every effect's query and perform pass does first: the listener that the API thread left
// since the last block reaches the context.
void takeApiChanges();

// Where the shared timeline stands within a context block at the start of the next mix: the phase
// the spatial reverb left after its last block. Effects that start over adopt it, so every
// effect's renders fall into the mixes in which the reverb consumes the send.
unsigned timelinePhase();
void setTimelinePhase(unsigned phase);

// The spatial reverb's block adaptation, made at start-up: one reverb timeline for the context.
BlockAdapter& reverbBlocks();

// Whether the spatialize calls need 16-byte aligned buffers for this context block.
bool blockNeedsAlignment(unsigned frames);
bool isAligned(const void* p);

// FMOD's first listener; false (and `listener` untouched) unless FMOD answered FMOD_OK.
bool firstListener(FMOD_DSP_STATE* state, FMOD_3D_ATTRIBUTES& listener);
// The 3D attributes a data parameter carries, or null when the data is missing or too short.
const FMOD_DSP_PARAMETER_3DATTRIBUTES* attributesFrom(const void* data, unsigned int length);
// Sample rate and block size of FMOD's mixer, for the start-up at create.
void startFromState(FMOD_DSP_STATE* state);
// FMOD's block size as the state reports it, else `fallback`.
unsigned fmodBlockSize(FMOD_DSP_STATE* state, unsigned fallback);
} // namespace VeltraFMOD
