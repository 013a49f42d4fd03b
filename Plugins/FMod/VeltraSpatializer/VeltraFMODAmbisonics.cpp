// The "Veltra Ambisonics" effect: decodes a first-order AmbiX sound field (four channels, or
// channels 0, 1, 4 and 5 of a six-channel buffer) to binaural stereo through a pooled stream.
#include "VeltraFMODPluginList.h"
#include "KYRAudio_AudioPath.h"
#include "VeltraFMODSpatializer.h"

#include <cstring>

namespace
{
HUXAmbisonicInstance* instanceOf(FMOD_DSP_STATE* state)
{
    return state ? static_cast<HUXAmbisonicInstance*>(state->plugindata) : nullptr;
}

// The input's channel count when it is one the effect decodes (4 or 6), else 0. The query pass
// describes formats only, so its buffers need not be there.
int acceptableChannels(const FMOD_DSP_BUFFER_ARRAY* in, bool needSamples)
{
    if (!in || in->numbuffers < 1 || !in->buffernumchannels) return 0;
    if (needSamples && (!in->buffers || !in->buffers[0])) return 0;
    const int n = in->buffernumchannels[0];
    return n == 4 || n == 6 ? n : 0;
}

// Decodes `frames` frames (at most the context block C) of FMOD's input into `out`. A whole
// aligned four-channel block goes straight to the decoder; anything else is placed at the end of a
// zero-padded block and the last `frames` decoded frames are copied out.
void decodePiece(HUXAmbisonicInstance* inst, const float* in, int channels, unsigned frames, float* out)
{
    const VeltraFMOD::Scratch& sc = VeltraFMOD::scratch();
    const unsigned C = unsigned(sc.contextBlock);
    const bool aligned =
        !VeltraFMOD::blockNeedsAlignment(int(C)) || (VeltraFMOD::isAligned(in) && VeltraFMOD::isAligned(out));
    kyrResult r;
    if (channels == 4 && frames == C && aligned)
    {
        r = HUX_SpatializeAmbisonicInterleaved(inst, in, out);
    }
    else
    {
        static const int kPick[2][4] = {{0, 1, 2, 3}, {0, 1, 4, 5}};
        const int* pick = kPick[channels == 6 ? 1 : 0];
        const unsigned pad = C - frames;
        std::memset(sc.ambiIn, 0, sizeof(float) * 4 * pad);
        for (unsigned i = 0; i < frames; ++i)
            for (int c = 0; c < 4; ++c)
                sc.ambiIn[4 * (pad + i) + unsigned(c)] =
                    in[size_t(i) * unsigned(channels) + unsigned(pick[c])];
        r = HUX_SpatializeAmbisonicInterleaved(inst, sc.ambiIn, sc.ambiOut);
        if (r == 0) std::memcpy(out, sc.ambiOut + 2 * size_t(pad), sizeof(float) * 2 * frames);
    }
    if (r != 0) std::memset(out, 0, sizeof(float) * 2 * frames);
}
} // namespace

FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspcreate(FMOD_DSP_STATE* dsp_state)
{
    if (!dsp_state) return FMOD_ERR_PLUGIN;
    VeltraFMOD::startFromState(dsp_state);
    HUXAmbisonicInstance* instance = nullptr;
    HUX_GetAvailableAmbisonicInstance(&instance, 1);
    dsp_state->plugindata = instance;
    return FMOD_OK;
}

FMOD_RESULT F_CALL FMOD_QELAmbisonic_dsprelease(FMOD_DSP_STATE* dsp_state)
{
    HUX_FreeAmbisonicInstance(instanceOf(dsp_state));
    if (dsp_state) dsp_state->plugindata = nullptr;
    return FMOD_OK;
}

FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspreset(FMOD_DSP_STATE* dsp_state)
{
    HUX_ResetAmbisonicInstance(instanceOf(dsp_state));
    return FMOD_OK;
}

// Per block; takes the engine's process mutex.
KYR_AUDIO_PATH FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspprocess(FMOD_DSP_STATE* dsp_state, unsigned int length,
                                                               const FMOD_DSP_BUFFER_ARRAY* inbufferarray,
                                                               FMOD_DSP_BUFFER_ARRAY* outbufferarray,
                                                               FMOD_BOOL inputsidle,
                                                               FMOD_DSP_PROCESS_OPERATION op)
{
    if (!dsp_state) return FMOD_ERR_PLUGIN;
    const int channels = acceptableChannels(inbufferarray, op == FMOD_DSP_PROCESS_PERFORM);
    if (op == FMOD_DSP_PROCESS_QUERY)
    {
        if (gBypass) return FMOD_ERR_DSP_DONTPROCESS;
        if (inputsidle || channels == 0) return FMOD_ERR_DSP_SILENCE;
        if (outbufferarray)
        {
            outbufferarray->speakermode = FMOD_SPEAKERMODE_STEREO;
            if (outbufferarray->buffernumchannels) outbufferarray->buffernumchannels[0] = 2;
            if (outbufferarray->bufferchannelmask) outbufferarray->bufferchannelmask[0] = 0;
        }
        return FMOD_OK;
    }
    if (channels == 0 || !outbufferarray || outbufferarray->speakermode != FMOD_SPEAKERMODE_STEREO ||
        outbufferarray->numbuffers < 1 || !outbufferarray->buffers || !outbufferarray->buffers[0])
        return FMOD_ERR_DSP_FORMAT;
    const float* in = inbufferarray->buffers[0];
    float* out = outbufferarray->buffers[0];
    HUXAmbisonicInstance* inst = instanceOf(dsp_state);
    const unsigned C = unsigned(VeltraFMOD::scratch().contextBlock);
    if (C == 0 || !inst)
    {
        // No stream (none was free, or the library never started): silence.
        std::memset(out, 0, sizeof(float) * 2 * size_t(length));
        return FMOD_OK;
    }
    // A block longer than the context block is decoded in pieces of it.
    for (unsigned done = 0; done < length;)
    {
        const unsigned n = length - done < C ? length - done : C;
        decodePiece(inst, in + size_t(done) * unsigned(channels), channels, n, out + 2 * size_t(done));
        done += n;
    }
    return FMOD_OK;
}

FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspsetparambool(FMOD_DSP_STATE* dsp_state, int index, FMOD_BOOL value)
{
    if (index != QEL_PARAM_INDEX_AMBISONIC_VIRTUAL_SPEAKER_MODE) return FMOD_ERR_INVALID_PARAM;
    HUX_SetAmbisonicSpeakerLayout(instanceOf(dsp_state), value != 0 ? HUXAmbisonicInstance::VirtualSpeakerMode
                                                                    : HUXAmbisonicInstance::VeltraAmbiMode);
    return FMOD_OK;
}

FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspgetparambool(FMOD_DSP_STATE* dsp_state, int index, FMOD_BOOL* value,
                                                     char*)
{
    if (index != QEL_PARAM_INDEX_AMBISONIC_VIRTUAL_SPEAKER_MODE || !value) return FMOD_ERR_INVALID_PARAM;
    // Without a stream nothing is read back, and the layout reads as spherical harmonics.
    int layout = HUXAmbisonicInstance::VeltraAmbiMode;
    HUX_GetAmbisonicSpeakerLayout(instanceOf(dsp_state), &layout);
    *value = layout != HUXAmbisonicInstance::VeltraAmbiMode ? 1 : 0;
    return FMOD_OK;
}

FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspsetparamdata(FMOD_DSP_STATE* dsp_state, int index, void* data,
                                                     unsigned int length)
{
    if (index != QEL_PARAM_INDEX_AMBISONIC_SOUND_POSITION) return FMOD_ERR_INVALID_PARAM;
    const FMOD_DSP_PARAMETER_3DATTRIBUTES* a = VeltraFMOD::attributesFrom(data, length);
    if (!a) return FMOD_ERR_INVALID_PARAM;
    const FMOD_VECTOR& f = a->absolute.forward;
    const FMOD_VECTOR& u = a->absolute.up;
    HUX_SetAmbisonicSourceVectors(instanceOf(dsp_state), f.x, f.y, -f.z, u.x, u.y, -u.z);
    FMOD_3D_ATTRIBUTES l;
    if (VeltraFMOD::firstListener(dsp_state, l))
        HUX_SetListenerVectors(l.position.x, l.position.y, -l.position.z, l.forward.x, l.forward.y,
                               -l.forward.z, l.up.x, l.up.y, -l.up.z, gGlobalScale);
    return FMOD_OK;
}
