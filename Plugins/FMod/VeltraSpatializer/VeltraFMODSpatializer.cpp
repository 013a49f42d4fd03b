// The "Veltra Spatializer" effect: one binaural renderer per spatialized sound.
#include "VeltraFMODSpatializer.h"
#include "KYRAudio_AudioPath.h"
#include "Platforms/KYRAudio_Platform.h"

#include "VeltraFMODPluginList.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

using VeltraFMOD::SpinLock;

namespace
{
// Equal as stored, so a value that is not a number counts as unchanged.
bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

template <class T> T locked(SpinLock& lock, const T& value)
{
    lock.lock();
    const T v = value;
    lock.unlock();
    return v;
}
} // namespace

bool VeltraSpatializer::create()
{
    ql_lock.init();
    ql_attenuationRangeMin = 0.25f;
    ql_attenuationRangeMax = 250.0f;
    ql_radius = 0.0f;
    ql_reflectionsEnabled = true;
    ql_attenuationEnabled = true;
    ql_position = KYR::Vector3f();
    ql_lisetnerPosition = KYR::Vector3f();
    ql_listenerForward = KYR::Vector3f();
    ql_listenerUp = KYR::Vector3f();
    ql_inputHasFinished = false;
    ql_outputHasFinished = false;
    ql_Spatializer.store(nullptr, std::memory_order_relaxed);
    ql_positionSets = 0;
    ql_sets.store(1, std::memory_order_relaxed);
    ql_resets.store(0, std::memory_order_relaxed);
    ql_setsSeen = 0;
    ql_resetsSeen = 0;
    ql_blocksStartOver = true;
    ql_now = Settings();
    ql_pushed = Pushed();
    // Buffers for blocks that do not match the context block, made here so no block allocates.
    if (const unsigned C = VeltraFMOD::contextBlock()) return ql_blocks.allocate(C, 1);
    return true;
}

void VeltraSpatializer::release()
{
    // The DSP has left the mix: the instance is handed back here, once.
    if (HUXSpatializerInstance* held = ql_Spatializer.exchange(nullptr, std::memory_order_acq_rel))
        HUX_FreeSpatializerInstance(held);
}

void VeltraSpatializer::reset()
{
    ql_resets.fetch_add(1, std::memory_order_release);
}

void VeltraSpatializer::setReflectionsEnabled(bool enabled)
{
    store(ql_reflectionsEnabled, enabled);
}

void VeltraSpatializer::setAttenuationEnabled(bool enabled)
{
    store(ql_attenuationEnabled, enabled);
}

void VeltraSpatializer::setVolumetricRadius(float radius)
{
    store(ql_radius, radius);
}

void VeltraSpatializer::setAttenuationRangeMin(float min)
{
    store(ql_attenuationRangeMin, min);
}

void VeltraSpatializer::setAttenuationRangeMax(float max)
{
    store(ql_attenuationRangeMax, max);
}

bool VeltraSpatializer::reflectionsEnabled()
{
    return locked(ql_lock, ql_reflectionsEnabled);
}

bool VeltraSpatializer::attenuationEnabled()
{
    return locked(ql_lock, ql_attenuationEnabled);
}

float VeltraSpatializer::volumetricRadius()
{
    return locked(ql_lock, ql_radius);
}

float VeltraSpatializer::attenuationRangeMin()
{
    return locked(ql_lock, ql_attenuationRangeMin);
}

float VeltraSpatializer::attenuationRangeMax()
{
    return locked(ql_lock, ql_attenuationRangeMax);
}

void VeltraSpatializer::setAbsolutePosition(const KYR::Vector3f& pos)
{
    ql_lock.lock();
    ql_position = pos;
    ++ql_positionSets;
    ql_lock.unlock();
    changed();
}

void VeltraSpatializer::setListenerVectors(const KYR::Vector3f& position, const KYR::Vector3f& forward,
                                           const KYR::Vector3f& up)
{
    ql_lock.lock();
    ql_lisetnerPosition = position;
    ql_listenerForward = forward;
    ql_listenerUp = up;
    ql_lock.unlock();
    changed();
    FMOD_3D_ATTRIBUTES l{};
    l.position = {position.x, position.y, position.z};
    l.forward = {forward.x, forward.y, forward.z};
    l.up = {up.x, up.y, up.z};
    VeltraFMOD::postListener(l);
}

// Input that resumes also clears the output flag, otherwise performPass would go on writing zeros.
// Input that ends leaves the output flag alone, because the tail still has to be rendered.
void VeltraSpatializer::setInputFinished(bool b)
{
    ql_inputHasFinished = b;
    if (!b) ql_outputHasFinished = false;
}

void VeltraSpatializer::beginBlock()
{
    const unsigned resets = ql_resets.load(std::memory_order_acquire);
    if (resets != ql_resetsSeen)
    {
        ql_resetsSeen = resets;
        ql_inputHasFinished = false;
        ql_outputHasFinished = false;
        HUX_ResetSpatializerInstance(ql_Spatializer.load(std::memory_order_relaxed));
        ql_blocksStartOver = true;
    }
    const unsigned sets = ql_sets.load(std::memory_order_acquire);
    if (sets != ql_setsSeen)
    {
        ql_lock.lock();
        ql_now.rangeMin = ql_attenuationRangeMin;
        ql_now.rangeMax = ql_attenuationRangeMax;
        ql_now.radius = ql_radius;
        ql_now.reflections = ql_reflectionsEnabled;
        ql_now.attenuation = ql_attenuationEnabled;
        ql_now.position = ql_position;
        ql_now.listenerPosition = ql_lisetnerPosition;
        ql_now.listenerForward = ql_listenerForward;
        ql_now.listenerUp = ql_listenerUp;
        ql_now.positionSets = ql_positionSets;
        ql_lock.unlock();
        ql_setsSeen = sets;
    }
    pushSettings();
}

// The values a render does not push itself; the attenuation mode and the position only when they
// changed, or into a freshly taken instance.
void VeltraSpatializer::pushSettings()
{
    HUXSpatializerInstance* inst = ql_Spatializer.load(std::memory_order_relaxed);
    if (!inst) return;
    HUX_SetDisableReflectionsOnSound(inst, !ql_now.reflections);
    if (!ql_pushed.valid || ql_pushed.attenuation != ql_now.attenuation)
    {
        if (ql_now.attenuation)
            HUX_SetAttenuationInverseSquare(inst);
        else
            HUX_SetAttenuationFixed(inst, 1.0f);
        ql_pushed.attenuation = ql_now.attenuation;
    }
    if (!ql_pushed.valid || ql_pushed.positionSets != ql_now.positionSets)
    {
        const KYR::Vector3f& p = ql_now.position;
        HUX_SetSoundPositionXYZ(inst, p.x, p.y, -p.z, VeltraFMOD::globalScale());
        ql_pushed.positionSets = ql_now.positionSets;
    }
}

void VeltraSpatializer::attemptCreateContext()
{
    if (HUXSpatializerInstance* held = ql_Spatializer.exchange(nullptr, std::memory_order_relaxed))
        HUX_FreeSpatializerInstance(held);
    HUXSpatializerInstance* inst = HUX_GetAvailableSpatializerInstance();
    ql_Spatializer.store(inst, std::memory_order_relaxed);
    ql_pushed.valid = false;
    pushSettings();
    // The replay pushes this DSP's listener again, as its 3D attributes last brought it.
    const KYR::Vector3f& lp = ql_now.listenerPosition;
    const KYR::Vector3f& lf = ql_now.listenerForward;
    const KYR::Vector3f& lu = ql_now.listenerUp;
    VeltraFMOD::pushListener({lp.x, lp.y, lp.z}, {lf.x, lf.y, lf.z}, {lu.x, lu.y, lu.z});
    ql_inputHasFinished = false;
    ql_outputHasFinished = false;
    HUX_ResetSpatializerInstance(inst);
    // The replay above stands for the mode and the position; the render pushes radius and range.
    ql_pushed.valid = inst != nullptr;
    ql_pushed.sizesValid = false;
}

kyrResult VeltraSpatializer::process(const float* inbuffer, int channelCount, float* outbuffer)
{
    if (!hasStarted()) attemptCreateContext();
    if (channelCount != 1) return kyrError_AudioInvalidParam;
    HUXSpatializerInstance* inst = ql_Spatializer.load(std::memory_order_relaxed);
    // Radius and range go to the engine when they change, so a value the engine refuses is
    // refused (and logged) once, not every block.
    if (!ql_pushed.sizesValid || !sameBits(ql_pushed.radius, ql_now.radius))
    {
        HUX_SetSourceRadius(inst, ql_now.radius);
        ql_pushed.radius = ql_now.radius;
    }
    if (!ql_pushed.sizesValid || !sameBits(ql_pushed.rangeMin, ql_now.rangeMin) ||
        !sameBits(ql_pushed.rangeMax, ql_now.rangeMax))
    {
        HUX_SetAttenuationRange(inst, ql_now.rangeMin, ql_now.rangeMax);
        ql_pushed.rangeMin = ql_now.rangeMin;
        ql_pushed.rangeMax = ql_now.rangeMax;
    }
    ql_pushed.sizesValid = inst != nullptr;
    HUX_SetAudioSourceFlags(inst);
    uint32_t status = 0;
    const uint32_t flags = inbuffer ? 0u : uint32_t(kyrAudioSpatializationFlag_Silence);
    const float g = HuxUtil::dbToLinear(VeltraFMOD::gainDb());
    const kyrResult r = HUX_SpatializeInterleaved(inst, flags, &status, inbuffer, outbuffer, g, g);
    if (status & kyrAudioSpatializationStatus_Finished)
    {
        ql_outputHasFinished = true;
        if (HUXSpatializerInstance* held = ql_Spatializer.exchange(nullptr, std::memory_order_relaxed))
            HUX_FreeSpatializerInstance(held);
    }
    return r;
}

namespace
{
VeltraSpatializer* recordOf(FMOD_DSP_STATE* state)
{
    return state ? static_cast<VeltraSpatializer*>(state->plugindata) : nullptr;
}

FMOD_RESULT queryPass(VeltraSpatializer& s, FMOD_DSP_BUFFER_ARRAY* out, FMOD_BOOL inputsidle)
{
    VeltraFMOD::takeApiChanges();
    s.beginBlock();
    if (VeltraFMOD::bypass()) return FMOD_ERR_DSP_DONTPROCESS;
    if (inputsidle && !s.hasStarted()) return FMOD_ERR_DSP_DONTPROCESS;
    if (out)
    {
        out->speakermode = FMOD_SPEAKERMODE_STEREO;
        if (out->buffernumchannels) out->buffernumchannels[0] = 2;
        if (out->bufferchannelmask) out->bufferchannelmask[0] = 0;
    }
    s.setInputFinished(inputsidle != 0);
    return FMOD_OK;
}

// One rendered context block; a refused render may have left it unwritten. Once the sound has
// finished within an FMOD block, the rest of that block is silent.
void renderBlock(VeltraSpatializer& s, const float* in, float* out)
{
    const unsigned C = VeltraFMOD::contextBlock();
    if (s.outputFinished() || s.process(in, 1, out) != 0) std::memset(out, 0, sizeof(float) * 2 * C);
}

FMOD_RESULT performPass(VeltraSpatializer& s, FMOD_DSP_STATE* state, unsigned int length,
                        const FMOD_DSP_BUFFER_ARRAY* in, FMOD_DSP_BUFFER_ARRAY* out)
{
    if (!out || out->speakermode != FMOD_SPEAKERMODE_STEREO || out->numbuffers < 1 || !out->buffers ||
        !out->buffers[0])
        return FMOD_ERR_DSP_FORMAT;
    float* dst = out->buffers[0];
    VeltraFMOD::takeApiChanges();
    s.beginBlock();
    const unsigned C = VeltraFMOD::contextBlock();
    VeltraFMOD::BlockAdapter& blocks = s.ql_blocks;
    if (C != 0 && !blocks.ready()) blocks.allocate(C, 1); // the library started after this create
    if (C == 0 || !blocks.ready())
    {
        // Never started: there is no context to render with.
        std::memset(dst, 0, sizeof(float) * 2 * size_t(length));
        return FMOD_OK;
    }
    const float* src = nullptr;
    int channels = 1;
    if (!s.inputFinished() && in && in->numbuffers >= 1 && in->buffers && in->buffers[0] &&
        in->buffernumchannels && in->buffernumchannels[0] >= 1)
    {
        src = in->buffers[0];
        channels = in->buffernumchannels[0];
    }
    // A sound (re)starting takes its instance now and starts its blocks over on the shared
    // timeline.
    const unsigned B = VeltraFMOD::fmodBlockSize(state, length);
    const bool fresh = !s.hasStarted() && !s.outputFinished();
    if (s.takeStartOver() || fresh || B != blocks.fmodBlock()) blocks.restart(B, VeltraFMOD::timelinePhase());
    if (fresh) s.attemptCreateContext();

    const bool needsAlignment = VeltraFMOD::blockNeedsAlignment(C);
    const float gain = channels == 1 ? 1.0f : float(1.0 / std::sqrt(double(channels)));
    blocks.run(
        length,
        [&](unsigned offset)
        {
            const float* i = src ? src + size_t(offset) * unsigned(channels) : nullptr;
            float* o = dst + 2 * size_t(offset);
            if (i && channels != 1) return false;
            if (needsAlignment && ((i && !VeltraFMOD::isAligned(i)) || !VeltraFMOD::isAligned(o)))
                return false;
            renderBlock(s, i, o);
            return true;
        },
        [&](unsigned offset, unsigned frames, float* mono)
        {
            if (!src)
            {
                std::memset(mono, 0, sizeof(float) * frames);
                return false;
            }
            const float* i = src + size_t(offset) * unsigned(channels);
            if (channels == 1)
            {
                std::memcpy(mono, i, sizeof(float) * frames);
                return true;
            }
            for (unsigned f = 0; f < frames; ++f)
            {
                float m = 0.0f;
                for (int c = 0; c < channels; ++c)
                    m += i[size_t(f) * unsigned(channels) + unsigned(c)] * gain;
                mono[f] = m;
            }
            return true;
        },
        [&](const float* mono, float* stereo) { renderBlock(s, mono, stereo); },
        [&](unsigned offset, unsigned frames, const float* stereo)
        { std::memcpy(dst + 2 * size_t(offset), stereo, sizeof(float) * 2 * frames); });
    return FMOD_OK;
}
} // namespace

FMOD_RESULT F_CALL FMOD_QEL_dspcreate(FMOD_DSP_STATE* dsp_state)
{
    if (!dsp_state || !dsp_state->callbacks || !dsp_state->callbacks->alloc) return FMOD_ERR_INVALID_PARAM;
    void* mem =
        dsp_state->callbacks->alloc(sizeof(VeltraSpatializer), FMOD_MEMORY_NORMAL, "VeltraSpatializer");
    if (!mem) return FMOD_ERR_MEMORY;
    VeltraFMOD::startFromState(dsp_state);
    VeltraSpatializer* s = new (mem) VeltraSpatializer;
    if (!s->create())
    {
        s->~VeltraSpatializer();
        dsp_state->callbacks->free(s, FMOD_MEMORY_NORMAL, "VeltraSpatializer");
        return FMOD_ERR_MEMORY;
    }
    dsp_state->plugindata = s;
    return FMOD_OK;
}

FMOD_RESULT F_CALL FMOD_QEL_dsprelease(FMOD_DSP_STATE* dsp_state)
{
    VeltraSpatializer* s = recordOf(dsp_state);
    if (!s) return FMOD_OK;
    s->release();
    s->ql_blocks.free();
    s->~VeltraSpatializer();
    dsp_state->plugindata = nullptr;
    dsp_state->callbacks->free(s, FMOD_MEMORY_NORMAL, "QELState");
    return FMOD_OK;
}

FMOD_RESULT F_CALL FMOD_QEL_dspreset(FMOD_DSP_STATE* dsp_state)
{
    if (VeltraSpatializer* s = recordOf(dsp_state)) s->reset();
    return FMOD_OK;
}

// Per block; takes the record's hand-over lock, the layer's pool lock when it takes or returns
// an instance, the context lock and the engine's process mutex.
KYR_AUDIO_PATH FMOD_RESULT F_CALL FMOD_QEL_dspprocess(FMOD_DSP_STATE* dsp_state, unsigned int length,
                                                      const FMOD_DSP_BUFFER_ARRAY* inbufferarray,
                                                      FMOD_DSP_BUFFER_ARRAY* outbufferarray,
                                                      FMOD_BOOL inputsidle, FMOD_DSP_PROCESS_OPERATION op)
{
    VeltraSpatializer* s = recordOf(dsp_state);
    if (!s) return FMOD_ERR_PLUGIN;
    if (op == FMOD_DSP_PROCESS_QUERY) return queryPass(*s, outbufferarray, inputsidle);
    return performPass(*s, dsp_state, length, inbufferarray, outbufferarray);
}

// These values are only stored and take effect at the next rendered block, unlike the bool
// parameters, which are sent to the engine at once.
FMOD_RESULT F_CALL FMOD_QEL_dspsetparamfloat(FMOD_DSP_STATE* dsp_state, int index, float value)
{
    VeltraSpatializer* s = recordOf(dsp_state);
    if (!s) return FMOD_ERR_PLUGIN;
    switch (index)
    {
    case QEL_PARAM_INDEX_SOURCE_VOLUMETRIC_RADIUS:
        s->setVolumetricRadius(value);
        return FMOD_OK;
    case QEL_PARAM_INDEX_SOURCE_RANGE_MIN:
        s->setAttenuationRangeMin(value);
        return FMOD_OK;
    case QEL_PARAM_INDEX_SOURCE_RANGE_MAX:
        s->setAttenuationRangeMax(value);
        return FMOD_OK;
    default:
        return FMOD_ERR_INVALID_PARAM;
    }
}

FMOD_RESULT F_CALL FMOD_QEL_dspsetparamint(FMOD_DSP_STATE*, int, int)
{
    return FMOD_ERR_INVALID_PARAM;
}

FMOD_RESULT F_CALL FMOD_QEL_dspsetparambool(FMOD_DSP_STATE* dsp_state, int index, FMOD_BOOL value)
{
    VeltraSpatializer* s = recordOf(dsp_state);
    if (!s) return FMOD_ERR_PLUGIN;
    switch (index)
    {
    case QEL_PARAM_INDEX_REFLECTIONS_ENABLED:
        s->setReflectionsEnabled(value != 0);
        return FMOD_OK;
    case QEL_PARAM_INDEX_ATTENUATION_ENABLED:
        s->setAttenuationEnabled(value != 0);
        return FMOD_OK;
    default:
        return FMOD_ERR_INVALID_PARAM;
    }
}

FMOD_RESULT F_CALL FMOD_QEL_dspsetparamdata(FMOD_DSP_STATE* dsp_state, int index, void* data,
                                            unsigned int length)
{
    VeltraSpatializer* s = recordOf(dsp_state);
    if (!s) return FMOD_ERR_PLUGIN;
    // The position is the only data parameter accepted.
    if (index != QEL_PARAM_INDEX_SOUND_POSITION) return FMOD_ERR_INVALID_PARAM;
    const FMOD_DSP_PARAMETER_3DATTRIBUTES* a = VeltraFMOD::attributesFrom(data, length);
    if (!a) return FMOD_ERR_INVALID_PARAM;
    // The absolute position is used, not the one relative to the listener, because the engine
    // receives the listener separately.
    const FMOD_VECTOR& p = a->absolute.position;
    s->setAbsolutePosition(KYR::Vector3f(p.x, p.y, p.z));
    // Left unset on purpose: it is read only when firstListener() succeeds. Otherwise the previous
    // listener stays in force.
    FMOD_3D_ATTRIBUTES l;
    if (VeltraFMOD::firstListener(dsp_state, l))
        s->setListenerVectors(KYR::Vector3f(l.position.x, l.position.y, l.position.z),
                              KYR::Vector3f(l.forward.x, l.forward.y, l.forward.z),
                              KYR::Vector3f(l.up.x, l.up.y, l.up.z));
    return FMOD_OK;
}

FMOD_RESULT F_CALL FMOD_QEL_dspgetparamdata(FMOD_DSP_STATE*, int, void**, unsigned int*, char*)
{
    return FMOD_ERR_INVALID_PARAM;
}

extern "C"
{
    // Answers from the record without asking the engine, so it works before an instance exists. On
    // an error *value is left untouched, and the text buffer is ignored.
    FMOD_RESULT F_CALL FMOD_QEL_dspgetparamfloat(FMOD_DSP_STATE* dsp_state, int index, float* value, char*)
    {
        VeltraSpatializer* s = recordOf(dsp_state);
        if (!s || !value) return FMOD_ERR_INVALID_PARAM;
        switch (index)
        {
        case QEL_PARAM_INDEX_SOURCE_VOLUMETRIC_RADIUS:
            *value = s->volumetricRadius();
            return FMOD_OK;
        case QEL_PARAM_INDEX_SOURCE_RANGE_MIN:
            *value = s->attenuationRangeMin();
            return FMOD_OK;
        case QEL_PARAM_INDEX_SOURCE_RANGE_MAX:
            *value = s->attenuationRangeMax();
            return FMOD_OK;
        default:
            return FMOD_ERR_INVALID_PARAM;
        }
    }

    FMOD_RESULT F_CALL FMOD_QEL_dspgetparamint(FMOD_DSP_STATE*, int, int*, char*)
    {
        return FMOD_ERR_INVALID_PARAM;
    }

    // Reports the stored switches as exactly 1 or 0, even if the setter was given another non-zero
    // value.
    FMOD_RESULT F_CALL FMOD_QEL_dspgetparambool(FMOD_DSP_STATE* dsp_state, int index, FMOD_BOOL* value, char*)
    {
        VeltraSpatializer* s = recordOf(dsp_state);
        if (!s || !value) return FMOD_ERR_INVALID_PARAM;
        switch (index)
        {
        case QEL_PARAM_INDEX_REFLECTIONS_ENABLED:
            *value = s->reflectionsEnabled() ? 1 : 0;
            return FMOD_OK;
        case QEL_PARAM_INDEX_ATTENUATION_ENABLED:
            *value = s->attenuationEnabled() ? 1 : 0;
            return FMOD_OK;
        default:
            return FMOD_ERR_INVALID_PARAM;
        }
    }
}
