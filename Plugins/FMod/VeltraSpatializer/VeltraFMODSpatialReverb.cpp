// The "Veltra Spatial Reverb" effect: mixes the shared reverb into the first two channels of a bus,
// and carries the library-wide room, scale and bypass settings as its parameters.
#include "VeltraFMODPluginList.h"
#include "KYRAudio_AudioPath.h"
#include "VeltraFMODSpatializer.h"

#include <cmath>
#include <cstring>

namespace
{
// One flag for every reverb instance: the last query saw idle inputs (mixer thread).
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

FMOD_RESULT perform(FMOD_DSP_STATE* state, unsigned int length, const FMOD_DSP_BUFFER_ARRAY* in,
                    FMOD_DSP_BUFFER_ARRAY* out)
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
    const unsigned C = VeltraFMOD::contextBlock();
    float* sl = gGlobalState.scratchL;
    float* sr = gGlobalState.scratchR;
    VeltraFMOD::BlockAdapter& blocks = VeltraFMOD::reverbBlocks();
    if (C == 0 || !sl || !sr || !blocks.ready())
    {
        writeDry(b, 0, length); // never started: nothing to mix
        return FMOD_ERR_PLUGIN;
    }
    const unsigned B = VeltraFMOD::fmodBlockSize(state, length);
    if (blocks.restartDue() || B != blocks.fmodBlock()) blocks.restart(B, blocks.phase());
    // The reverb is rendered a context block at a time into a queue and added to the bus as it
    // comes out; the bus itself passes without delay.
    bool failed = false;
    blocks.run(
        length, [](unsigned) { return false; }, [](unsigned, unsigned, float*) { return false; },
        [&](const float*, float* wet)
        {
            std::memset(sl, 0, sizeof(float) * C);
            std::memset(sr, 0, sizeof(float) * C);
            bool isProcessing = false;
            if (!failed && HUX_MixInSharedReverb(sl, sr, &isProcessing) != 0) failed = true;
            for (unsigned i = 0; i < C; ++i)
            {
                wet[2 * i] = failed ? 0.0f : sl[i];
                wet[2 * i + 1] = failed ? 0.0f : sr[i];
            }
        },
        [&](unsigned offset, unsigned frames, const float* wet)
        {
            for (unsigned i = 0; i < frames; ++i)
            {
                float l, r;
                inputFrame(b, offset + i, l, r);
                writeFrame(b, offset + i, l + wet[2 * i], r + wet[2 * i + 1]);
            }
        });
    VeltraFMOD::setTimelinePhase(blocks.phase());
    if (failed)
    {
        writeDry(b, 0, length);
        blocks.skip(0); // start over once the mix works again
        return FMOD_ERR_PLUGIN;
    }
    return FMOD_OK;
}

// A mix in which the reverb declines: its timeline moves on without mixing.
FMOD_RESULT decline(unsigned int length)
{
    VeltraFMOD::BlockAdapter& blocks = VeltraFMOD::reverbBlocks();
    if (blocks.ready())
    {
        blocks.skip(length);
        VeltraFMOD::setTimelinePhase(blocks.phase());
    }
    return FMOD_ERR_DSP_DONTPROCESS;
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
    VeltraFMOD::takeApiChanges();
    if (op == FMOD_DSP_PROCESS_QUERY)
    {
        if (VeltraFMOD::bypass() || !VeltraFMOD::reverbActive()) return decline(length);
        writeDontMix = inputsidle != 0;
        return FMOD_OK;
    }
    return perform(dsp_state, length, inbufferarray, outbufferarray);
}

FMOD_RESULT F_CALL FMOD_QELGlobals_dspsetparamfloat(FMOD_DSP_STATE* dsp_state, int index, float value)
{
    if (!validState(dsp_state)) return FMOD_ERR_PLUGIN;
    if (index == QEL_GLOBALS_PARAM_INDEX_GLOBAL_SCALE)
    {
        // Every position is multiplied by it: only a finite scale above 0 keeps them meaningful.
        if (!std::isfinite(value) || !(value > 0.0f)) return FMOD_ERR_INVALID_PARAM;
        VeltraFMOD::setGlobalScale(value);
        return FMOD_OK;
    }
    float* field = nullptr;
    HUXRoomModel& room = gGlobalState.room;
    switch (index)
    {
    case QEL_GLOBALS_PARAM_INDEX_ROOM_WIDTH:
    case QEL_GLOBALS_PARAM_INDEX_ROOM_HEIGHT:
    case QEL_GLOBALS_PARAM_INDEX_ROOM_LENGTH:
        field = &room.rm_Dimensions[index - QEL_GLOBALS_PARAM_INDEX_ROOM_WIDTH];
        break;
    case QEL_GLOBALS_PARAM_INDEX_REF_LEFT:
    case QEL_GLOBALS_PARAM_INDEX_REF_RIGHT:
    case QEL_GLOBALS_PARAM_INDEX_REF_UP:
    case QEL_GLOBALS_PARAM_INDEX_REF_DOWN:
    case QEL_GLOBALS_PARAM_INDEX_REF_NEAR:
    case QEL_GLOBALS_PARAM_INDEX_REF_FAR:
        field = &room.rm_ReflectionKs[index - QEL_GLOBALS_PARAM_INDEX_REF_LEFT];
        break;
    case QEL_GLOBALS_PARAM_INDEX_REVERB_RANGE_MIN:
        field = &room.rm_SharedReverbRangeMin;
        break;
    case QEL_GLOBALS_PARAM_INDEX_REVERB_RANGE_MAX:
        field = &room.rm_SharedReverbRangeMax;
        break;
    default:
        return FMOD_ERR_INVALID_PARAM;
    }
    VeltraFMOD::changeRoom([&](HUXRoomModel&) { *field = value; });
    return FMOD_OK;
}

FMOD_RESULT F_CALL FMOD_QELGlobals_dspsetparambool(FMOD_DSP_STATE* dsp_state, int index, FMOD_BOOL value)
{
    if (!validState(dsp_state)) return FMOD_ERR_PLUGIN;
    switch (index)
    {
    case QEL_GLOBALS_PARAM_INDEX_REFLECTION_ENGINE_ENABLED:
        VeltraFMOD::changeRoom([&](HUXRoomModel& room) { room.rm_Enable = value != 0; });
        return FMOD_OK;
    case QEL_GLOBALS_PARAM_INDEX_REVERB_ENABLED:
        VeltraFMOD::changeRoom([&](HUXRoomModel& room) { room.rm_ReverbOn = value != 0; });
        return FMOD_OK;
    case QEL_GLOBALS_PARAM_INDEX_BYPASS_ALL:
        VeltraFMOD::setBypass(value != 0);
        return FMOD_OK;
    default:
        return FMOD_ERR_INVALID_PARAM;
    }
}
