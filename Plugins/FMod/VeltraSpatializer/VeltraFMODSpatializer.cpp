// The "Veltra Spatializer" effect: one binaural renderer per spatialized sound, and the library
// start-up that all three effects share.
#include "VeltraFMODSpatializer.h"
#include "KYRAudio_AudioPath.h"
#include "Platforms/KYRAudio_Platform.h"

#include "VeltraFMODPluginList.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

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
Scratch sScratch = {0, nullptr, nullptr, nullptr, nullptr};

float* zeroedBlock(int count)
{
    float* p = kyrAudio_AllocSamples(count);
    if (p) std::memset(p, 0, sizeof(float) * size_t(count));
    return p;
}
} // namespace

const Scratch& scratch()
{
    return sScratch;
}

bool blockNeedsAlignment(int frames)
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
} // namespace VeltraFMOD

using VeltraFMOD::sScratch;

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
    HUX_EnableEarlyReflections(gGlobalState.room);
    if (!gGlobalState.scratchL || !gGlobalState.scratchR)
    {
        gGlobalState.scratchL = VeltraFMOD::zeroedBlock(BufferLength);
        gGlobalState.scratchR = VeltraFMOD::zeroedBlock(BufferLength);
    }
    sScratch.monoIn = VeltraFMOD::zeroedBlock(BufferLength);
    sScratch.stereoOut = VeltraFMOD::zeroedBlock(2 * BufferLength);
    sScratch.ambiIn = VeltraFMOD::zeroedBlock(4 * BufferLength);
    sScratch.ambiOut = VeltraFMOD::zeroedBlock(2 * BufferLength);
    sScratch.contextBlock = BufferLength;
    sIsInitialized.store(true, std::memory_order_release);
    return 0;
}

void VeltraSpatializer::create()
{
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
    ql_Spatializer = nullptr;
}

void VeltraSpatializer::release()
{
    if (ql_Spatializer)
    {
        HUX_FreeSpatializerInstance(ql_Spatializer);
        ql_Spatializer = nullptr;
    }
}

void VeltraSpatializer::reset()
{
    ql_inputHasFinished = false;
    ql_outputHasFinished = false;
    HUX_ResetSpatializerInstance(ql_Spatializer);
}

void VeltraSpatializer::setReflectionsEnabled(bool enabled)
{
    ql_reflectionsEnabled = enabled;
    HUX_SetDisableReflectionsOnSound(ql_Spatializer, !enabled);
}

void VeltraSpatializer::setAttenuationEnabled(bool enabled)
{
    ql_attenuationEnabled = enabled;
    if (enabled)
        HUX_SetAttenuationInverseSquare(ql_Spatializer);
    else
        HUX_SetAttenuationFixed(ql_Spatializer, 1.0f);
}

void VeltraSpatializer::setInputFinished(bool b)
{
    ql_inputHasFinished = b;
    if (!b) ql_outputHasFinished = false;
}

void VeltraSpatializer::setAbsolutePosition(const KYR::Vector3f& pos)
{
    ql_position = pos;
    HUX_SetSoundPositionXYZ(ql_Spatializer, pos.x, pos.y, -pos.z, gGlobalScale);
}

void VeltraSpatializer::setListenerVectors(const KYR::Vector3f& position, const KYR::Vector3f& forward,
                                           const KYR::Vector3f& up)
{
    ql_lisetnerPosition = position;
    ql_listenerForward = forward;
    ql_listenerUp = up;
    HUX_SetListenerVectors(position.x, position.y, -position.z, forward.x, forward.y, -forward.z, up.x, up.y,
                           -up.z, gGlobalScale);
}

void VeltraSpatializer::attemptCreateContext()
{
    release();
    ql_Spatializer = HUX_GetAvailableSpatializerInstance();
    setReflectionsEnabled(ql_reflectionsEnabled);
    setAttenuationEnabled(ql_attenuationEnabled);
    setAbsolutePosition(ql_position);
    setListenerVectors(ql_lisetnerPosition, ql_listenerForward, ql_listenerUp);
    reset();
}

kyrResult VeltraSpatializer::process(const float* inbuffer, int channelCount, float* outbuffer)
{
    if (!ql_Spatializer) attemptCreateContext();
    if (channelCount != 1) return kyrError_AudioInvalidParam;
    HUX_SetSourceRadius(ql_Spatializer, ql_radius);
    HUX_SetAttenuationRange(ql_Spatializer, ql_attenuationRangeMin, ql_attenuationRangeMax);
    HUX_SetAudioSourceFlags(ql_Spatializer);
    uint32_t status = 0;
    const uint32_t flags = ql_inputHasFinished ? uint32_t(kyrAudioSpatializationFlag_Silence) : 0u;
    const float g = HuxUtil::dbToLinear(gGain_dB);
    const kyrResult r = HUX_SpatializeInterleaved(ql_Spatializer, flags, &status, inbuffer, outbuffer, g, g);
    if (status & kyrAudioSpatializationStatus_Finished)
    {
        ql_outputHasFinished = true;
        release();
    }
    return r;
}

namespace
{
VeltraSpatializer* recordOf(FMOD_DSP_STATE* state)
{
    return state ? static_cast<VeltraSpatializer*>(state->plugindata) : nullptr;
}

// Renders `frames` frames of FMOD's block (frames <= the context block C) into `out`. A whole
// block of aligned mono goes straight to the render; anything else is down-mixed into the end of a
// zeroed context block and the last `frames` rendered frames are copied out.
void renderPiece(VeltraSpatializer& s, const float* in, int channels, unsigned frames, float* out)
{
    const VeltraFMOD::Scratch& sc = VeltraFMOD::scratch();
    const unsigned C = unsigned(sc.contextBlock);
    const bool aligned = !VeltraFMOD::blockNeedsAlignment(int(C)) ||
                         ((!in || VeltraFMOD::isAligned(in)) && VeltraFMOD::isAligned(out));
    kyrResult r;
    if (frames == C && aligned && (!in || channels == 1))
    {
        r = s.process(in, 1, out);
    }
    else
    {
        if (in)
        {
            std::memset(sc.monoIn, 0, sizeof(float) * C);
            const float g = float(1.0 / std::sqrt(double(channels)));
            float* dst = sc.monoIn + (C - frames);
            for (unsigned i = 0; i < frames; ++i)
                for (int c = 0; c < channels; ++c)
                    dst[i] += in[size_t(i) * unsigned(channels) + unsigned(c)] * g;
        }
        r = s.process(in ? sc.monoIn : nullptr, 1, sc.stereoOut);
        if (r == 0) std::memcpy(out, sc.stereoOut + 2 * size_t(C - frames), sizeof(float) * 2 * frames);
    }
    // A refused render may have left FMOD's frames unwritten.
    if (r != 0) std::memset(out, 0, sizeof(float) * 2 * frames);
}

FMOD_RESULT queryPass(VeltraSpatializer& s, FMOD_DSP_BUFFER_ARRAY* out, FMOD_BOOL inputsidle)
{
    if (gBypass) return FMOD_ERR_DSP_DONTPROCESS;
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

FMOD_RESULT performPass(VeltraSpatializer& s, unsigned int length, const FMOD_DSP_BUFFER_ARRAY* in,
                        FMOD_DSP_BUFFER_ARRAY* out)
{
    if (!out || out->speakermode != FMOD_SPEAKERMODE_STEREO || out->numbuffers < 1 || !out->buffers ||
        !out->buffers[0])
        return FMOD_ERR_DSP_FORMAT;
    float* dst = out->buffers[0];
    const float* src = nullptr;
    int channels = 1;
    if (!s.inputFinished() && in && in->numbuffers >= 1 && in->buffers && in->buffers[0] &&
        in->buffernumchannels && in->buffernumchannels[0] >= 1)
    {
        src = in->buffers[0];
        channels = in->buffernumchannels[0];
    }
    const unsigned C = unsigned(VeltraFMOD::scratch().contextBlock);
    if (C == 0)
    {
        // Never started: there is no context to render with.
        std::memset(dst, 0, sizeof(float) * 2 * size_t(length));
        return FMOD_OK;
    }
    // A block longer than the context block is rendered in pieces of it.
    for (unsigned done = 0; done < length;)
    {
        const unsigned n = length - done < C ? length - done : C;
        float* o = dst + 2 * size_t(done);
        if (s.outputFinished())
            std::memset(o, 0, sizeof(float) * 2 * n); // the tail ran out in an earlier piece
        else
            renderPiece(s, src ? src + size_t(done) * unsigned(channels) : nullptr, channels, n, o);
        done += n;
    }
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
    s->create();
    dsp_state->plugindata = s;
    return FMOD_OK;
}

FMOD_RESULT F_CALL FMOD_QEL_dsprelease(FMOD_DSP_STATE* dsp_state)
{
    VeltraSpatializer* s = recordOf(dsp_state);
    if (!s) return FMOD_OK;
    s->release();
    dsp_state->plugindata = nullptr;
    dsp_state->callbacks->free(s, FMOD_MEMORY_NORMAL, "QELState");
    return FMOD_OK;
}

FMOD_RESULT F_CALL FMOD_QEL_dspreset(FMOD_DSP_STATE* dsp_state)
{
    if (VeltraSpatializer* s = recordOf(dsp_state)) s->reset();
    return FMOD_OK;
}

// Per block; takes the layer's pool lock when it takes an instance, the context lock and the
// engine's process mutex.
KYR_AUDIO_PATH FMOD_RESULT F_CALL FMOD_QEL_dspprocess(FMOD_DSP_STATE* dsp_state, unsigned int length,
                                                      const FMOD_DSP_BUFFER_ARRAY* inbufferarray,
                                                      FMOD_DSP_BUFFER_ARRAY* outbufferarray,
                                                      FMOD_BOOL inputsidle, FMOD_DSP_PROCESS_OPERATION op)
{
    VeltraSpatializer* s = recordOf(dsp_state);
    if (!s) return FMOD_ERR_PLUGIN;
    if (op == FMOD_DSP_PROCESS_QUERY) return queryPass(*s, outbufferarray, inputsidle);
    return performPass(*s, length, inbufferarray, outbufferarray);
}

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
    if (index != QEL_PARAM_INDEX_SOUND_POSITION) return FMOD_ERR_INVALID_PARAM;
    const FMOD_DSP_PARAMETER_3DATTRIBUTES* a = VeltraFMOD::attributesFrom(data, length);
    if (!a) return FMOD_ERR_INVALID_PARAM;
    const FMOD_VECTOR& p = a->absolute.position;
    s->setAbsolutePosition(KYR::Vector3f(p.x, p.y, p.z));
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
