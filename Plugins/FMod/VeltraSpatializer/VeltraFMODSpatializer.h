// The "Veltra Spatializer" effect's per-instance record. The library start-up shared by all three
// effects and the adapter's global settings are in VeltraFMODStartup.h.
#pragma once

#include "VeltraFMODBlockAdapter.h"
#include "VeltraFMODStartup.h"

#include "Extras/KYR_Math.h"

#include <atomic>

// Per-instance state of one spatializer DSP. FMOD's alloc callback supplies the memory and
// create() initialises it in place; the record owns its pool instance and its block buffers.
//
// FMOD calls the setters, reset and release on its API thread and process on its mixer thread, at
// the same time. The setters only store values (under ql_lock); the mixer copies them at the start
// of its next block and pushes them to the pool instance, which only the mixer thread touches
// while the DSP is in the mix. FMOD releases a DSP only once it has left the mix.
struct VeltraSpatializer
{
    // Set by the API thread, under ql_lock.
    float ql_attenuationRangeMin;
    float ql_attenuationRangeMax;
    float ql_radius;
    bool ql_reflectionsEnabled;
    bool ql_attenuationEnabled;
    KYR::Vector3f ql_position; // as FMOD gave it: absolute, FMOD axes, unscaled
    KYR::Vector3f ql_lisetnerPosition;
    KYR::Vector3f ql_listenerForward;
    KYR::Vector3f ql_listenerUp;
    // Mixer thread.
    bool ql_inputHasFinished;
    bool ql_outputHasFinished;
    std::atomic<HUXSpatializerInstance*> ql_Spatializer;

    // Starts the library once: the common layer's context, the room model and the scratch blocks.
    // Returns 0, or the common layer's error (2000 when no context, or not the reverb effect's
    // buffers, could be made).
    static int globalInit(int SampleRate, int BufferLength);

    // API thread. create() answers false when the library has started and the record's block
    // buffers could not be made.
    bool create();
    void release();
    void reset(); // takes effect at the mixer's next block
    void setReflectionsEnabled(bool enabled);
    void setAttenuationEnabled(bool enabled);
    void setVolumetricRadius(float radius);
    void setAttenuationRangeMin(float min);
    void setAttenuationRangeMax(float max);
    bool reflectionsEnabled();
    bool attenuationEnabled();
    float volumetricRadius();
    float attenuationRangeMin();
    float attenuationRangeMax();
    void setAbsolutePosition(const KYR::Vector3f& pos);
    // Keeps FMOD's listener for this DSP and posts it to the context.
    void setListenerVectors(const KYR::Vector3f& position, const KYR::Vector3f& forward,
                            const KYR::Vector3f& up);

    // Mixer thread.
    void setInputFinished(bool b);
    bool inputFinished() const { return ql_inputHasFinished; }
    bool outputFinished() const { return ql_outputHasFinished; }
    bool hasStarted() const { return ql_Spatializer.load(std::memory_order_relaxed) != nullptr; }
    // Takes what the API thread set since the last block: a reset, then the values.
    void beginBlock();
    // Takes a pool instance and replays the record's settings into it.
    void attemptCreateContext();
    // Renders one context block of mono input (null: the tail only) into interleaved stereo.
    kyrResult process(const float* inbuffer, int channelCount, float* outbuffer);
    void startOver() { ql_blocksStartOver = true; }
    bool takeStartOver()
    {
        const bool due = ql_blocksStartOver;
        ql_blocksStartOver = false;
        return due;
    }

    VeltraFMOD::BlockAdapter ql_blocks; // mixer thread

private:
    struct Settings
    {
        float rangeMin, rangeMax, radius;
        bool reflections, attenuation;
        KYR::Vector3f position, listenerPosition, listenerForward, listenerUp;
        unsigned positionSets;
    };
    // What the pool instance was last given; `valid` false after a take.
    struct Pushed
    {
        bool valid;      // attenuation mode and position
        bool sizesValid; // radius and range
        bool attenuation;
        float rangeMin, rangeMax, radius;
        unsigned positionSets;
    };
    void changed() { ql_sets.fetch_add(1, std::memory_order_release); }
    template <class T> void store(T& field, T value)
    {
        ql_lock.lock();
        field = value;
        ql_lock.unlock();
        changed();
    }
    void pushSettings();

    VeltraFMOD::SpinLock ql_lock;
    std::atomic<unsigned> ql_sets;
    std::atomic<unsigned> ql_resets;
    unsigned ql_positionSets; // under ql_lock
    // Mixer thread.
    unsigned ql_setsSeen;
    unsigned ql_resetsSeen;
    bool ql_blocksStartOver;
    Settings ql_now;
    Pushed ql_pushed;
};
