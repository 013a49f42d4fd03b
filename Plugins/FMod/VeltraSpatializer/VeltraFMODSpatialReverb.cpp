// The "Veltra Spatial Reverb" effect: mixes the shared reverb into the first two channels of a bus,
// and carries the library-wide room, scale and bypass settings as its parameters.
#include "VeltraFMODPluginList.h"
#include "KYRAudio_AudioPath.h"
#include "VeltraFMODSpatializer.h"

#include <cstring>

namespace
{
// One flag for every reverb instance: the last query saw idle inputs.
bool writeDontMix = false;

bool validState(FMOD_DSP_STATE* state)
{
    return state && state->plugindata;
}

struct Bus
{
    const float* in; // null: no input channels
    int inChannels;
    bool feed; // the input feeds channels 0 and 1 (false while the inputs are idle)
    float* out;
    int outChannels;
};

// Frame i of the output from stereo (l, r) and the input's further channels: channels present in
// both pass through, output channels beyond the input's are zeroed, a mono output gets the mean.
void writeFrame(const Bus& b, size_t i, float l, float r)
{
    float* o = b.out + i * unsigned(b.outChannels);
    if (b.outChannels == 1)
    {
        o[0] = 0.5f * (l + r);
        return;
    }
    o[0] = l;
    o[1] = r;
    for (int c = 2; c < b.outChannels; ++c)
        o[c] = b.in && c < b.inChannels ? b.in[i * unsigned(b.inChannels) + unsigned(c)] : 0.0f;
}

void inputFrame(const Bus& b, size_t i, float& l, float& r)
{
    if (!b.in || !b.feed)
    {
        l = r = 0.0f;
        return;
    }
    const float* f = b.in + i * unsigned(b.inChannels);
    l = f[0];
    r = b.inChannels > 1 ? f[1] : f[0];
}

// The bus as it came in (channels 0 and 1 zero while idle), for blocks the reverb cannot process.
void writeDry(const Bus& b, size_t from, size_t frames)
{
    for (size_t i = from; i < frames; ++i)
    {
        float l, r;
        inputFrame(b, i, l, r);
        writeFrame(b, i, l, r);
    }
}

FMOD_RESULT perform(unsigned int length, const FMOD_DSP_BUFFER_ARRAY* in, FMOD_DSP_BUFFER_ARRAY* out)
{
    if (!out || out->numbuffers < 1 || !out->buffers || !out->buffers[0] || !out->buffernumchannels ||
        out->buffernumchannels[0] < 1)
        return FMOD_ERR_DSP_FORMAT;
    Bus b{nullptr, 0, !writeDontMix, out->buffers[0], out->buffernumchannels[0]};
    if (in && in->numbuffers >= 1 && in->buffers && in->buffers[0] && in->buffernumchannels &&
        in->buffernumchannels[0] >= 1)
    {
        b.in = in->buffers[0];
        b.inChannels = in->buffernumchannels[0];
    }
    const unsigned C = unsigned(VeltraFMOD::scratch().contextBlock);
    float* sl = gGlobalState.scratchL;
    float* sr = gGlobalState.scratchR;
    if (C == 0 || !sl || !sr)
    {
        writeDry(b, 0, length); // never started: nothing to mix
        return FMOD_ERR_PLUGIN;
    }
    // A block longer than the context block is mixed in pieces: the first consumes the send, the
    // others carry on its tail.
    for (unsigned done = 0; done < length;)
    {
        const unsigned n = length - done < C ? length - done : C;
        for (unsigned i = 0; i < n; ++i)
            inputFrame(b, done + i, sl[i], sr[i]);
        bool isProcessing = false;
        if (HUX_MixInSharedReverb(sl, sr, &isProcessing) != 0)
        {
            writeDry(b, done, length);
            return FMOD_ERR_PLUGIN;
        }
        for (unsigned i = 0; i < n; ++i)
            writeFrame(b, done + i, sl[i], sr[i]);
        done += n;
    }
    return FMOD_OK;
}

void reapplyRoom()
{
    HUX_EnableEarlyReflections(gGlobalState.room);
}
} // namespace

FMOD_RESULT F_CALL FMOD_QELGlobals_dspcreate(FMOD_DSP_STATE* dsp_state)
{
    if (!dsp_state) return FMOD_ERR_PLUGIN;
    if (!dsp_state->plugindata) dsp_state->plugindata = &gGlobalState;
    VeltraFMOD::startFromState(dsp_state);
    return FMOD_OK;
}

// Per block; takes the context lock and the engine's process mutex.
KYR_AUDIO_PATH FMOD_RESULT F_CALL FMOD_QELGlobals_dspprocess(FMOD_DSP_STATE* dsp_state, unsigned int length,
                                                             const FMOD_DSP_BUFFER_ARRAY* inbufferarray,
                                                             FMOD_DSP_BUFFER_ARRAY* outbufferarray,
                                                             FMOD_BOOL inputsidle,
                                                             FMOD_DSP_PROCESS_OPERATION op)
{
    if (!validState(dsp_state)) return FMOD_ERR_PLUGIN;
    if (op == FMOD_DSP_PROCESS_QUERY)
    {
        if (gBypass) return FMOD_ERR_DSP_DONTPROCESS;
        if (!gGlobalState.room.rm_ReverbOn || !gGlobalState.room.rm_Enable) return FMOD_ERR_DSP_DONTPROCESS;
        writeDontMix = inputsidle != 0;
        return FMOD_OK;
    }
    return perform(length, inbufferarray, outbufferarray);
}

FMOD_RESULT F_CALL FMOD_QELGlobals_dspsetparamfloat(FMOD_DSP_STATE* dsp_state, int index, float value)
{
    if (!validState(dsp_state)) return FMOD_ERR_PLUGIN;
    HUXRoomModel& room = gGlobalState.room;
    switch (index)
    {
    case QEL_GLOBALS_PARAM_INDEX_GLOBAL_SCALE:
        gGlobalScale = value;
        return FMOD_OK;
    case QEL_GLOBALS_PARAM_INDEX_ROOM_WIDTH:
    case QEL_GLOBALS_PARAM_INDEX_ROOM_HEIGHT:
    case QEL_GLOBALS_PARAM_INDEX_ROOM_LENGTH:
        room.rm_Dimensions[index - QEL_GLOBALS_PARAM_INDEX_ROOM_WIDTH] = value;
        break;
    case QEL_GLOBALS_PARAM_INDEX_REF_LEFT:
    case QEL_GLOBALS_PARAM_INDEX_REF_RIGHT:
    case QEL_GLOBALS_PARAM_INDEX_REF_UP:
    case QEL_GLOBALS_PARAM_INDEX_REF_DOWN:
    case QEL_GLOBALS_PARAM_INDEX_REF_NEAR:
    case QEL_GLOBALS_PARAM_INDEX_REF_FAR:
        room.rm_ReflectionKs[index - QEL_GLOBALS_PARAM_INDEX_REF_LEFT] = value;
        break;
    case QEL_GLOBALS_PARAM_INDEX_REVERB_RANGE_MIN:
        room.rm_SharedReverbRangeMin = value;
        break;
    case QEL_GLOBALS_PARAM_INDEX_REVERB_RANGE_MAX:
        room.rm_SharedReverbRangeMax = value;
        break;
    default:
        return FMOD_ERR_INVALID_PARAM;
    }
    reapplyRoom();
    return FMOD_OK;
}

FMOD_RESULT F_CALL FMOD_QELGlobals_dspsetparambool(FMOD_DSP_STATE* dsp_state, int index, FMOD_BOOL value)
{
    if (!validState(dsp_state)) return FMOD_ERR_PLUGIN;
    switch (index)
    {
    case QEL_GLOBALS_PARAM_INDEX_REFLECTION_ENGINE_ENABLED:
        gGlobalState.room.rm_Enable = value != 0;
        reapplyRoom();
        return FMOD_OK;
    case QEL_GLOBALS_PARAM_INDEX_REVERB_ENABLED:
        gGlobalState.room.rm_ReverbOn = value != 0;
        reapplyRoom();
        return FMOD_OK;
    case QEL_GLOBALS_PARAM_INDEX_BYPASS_ALL:
        gBypass = value != 0;
        return FMOD_OK;
    default:
        return FMOD_ERR_INVALID_PARAM;
    }
}
