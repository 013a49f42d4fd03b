// The "Veltra Ambisonics" effect: decodes a first-order AmbiX sound field (four channels, or
// channels 0, 1, 4 and 5 of a six-channel buffer) to binaural stereo through a pooled stream.
//
// A DSP's state is its pool stream; what FMOD's API thread sets for it (layout, orientation, a
// reset) waits in the stream's side record until the mixer's next block applies it, so only the
// mixer thread touches the stream while the DSP is in the mix.
#include "VeltraFMODPluginList.h"
#include "KYRAudio_AudioPath.h"
#include "VeltraFMODSpatializer.h"

#include <cstring>

namespace
{
struct AmbisonicDsp
{
    // Set by the API thread, under lock.
    VeltraFMOD::SpinLock lock;
    int layout = HUXAmbisonicInstance::VeltraAmbiMode;
    unsigned layoutSets = 0;
    float forward[3] = {0, 0, 0}, up[3] = {0, 0, 0};
    unsigned orientationSets = 0;
    std::atomic<unsigned> sets{0};
    std::atomic<unsigned> resets{0};
    // Mixer thread.
    unsigned setsSeen = 0, resetsSeen = 0, layoutPushed = 0, orientationPushed = 0;
    bool startOver = true;
    VeltraFMOD::BlockAdapter blocks;
};

// One side record per first-order stream of the pool; a stream belongs to one DSP at a time.
AmbisonicDsp sDsps[HUX_FIRST_ORDER_AMBISONIC_INSTANCES];

HUXAmbisonicInstance* instanceOf(FMOD_DSP_STATE* state)
{
    return state ? static_cast<HUXAmbisonicInstance*>(state->plugindata) : nullptr;
}

AmbisonicDsp* recordOf(const HUXAmbisonicInstance* inst)
{
    if (!inst) return nullptr;
    const HUXGlobalState& g = huxGlobalState();
    for (int i = 0; i < HUX_FIRST_ORDER_AMBISONIC_INSTANCES; ++i)
        if (inst == &g.hux_Ambisonics[i]) return &sDsps[i];
    return nullptr;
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

// Applies what the API thread set since the last block.
void beginBlock(HUXAmbisonicInstance* inst, AmbisonicDsp& d)
{
    const unsigned resets = d.resets.load(std::memory_order_acquire);
    if (resets != d.resetsSeen)
    {
        d.resetsSeen = resets;
        HUX_ResetAmbisonicInstance(inst);
        d.startOver = true;
    }
    const unsigned sets = d.sets.load(std::memory_order_acquire);
    if (sets == d.setsSeen) return;
    d.lock.lock();
    const int layout = d.layout;
    const unsigned layoutSets = d.layoutSets;
    float f[3], u[3];
    std::memcpy(f, d.forward, sizeof(f));
    std::memcpy(u, d.up, sizeof(u));
    const unsigned orientationSets = d.orientationSets;
    d.lock.unlock();
    d.setsSeen = sets;
    if (layoutSets != d.layoutPushed) HUX_SetAmbisonicSpeakerLayout(inst, layout);
    if (orientationSets != d.orientationPushed)
        HUX_SetAmbisonicSourceVectors(inst, f[0], f[1], f[2], u[0], u[1], u[2]);
    d.layoutPushed = layoutSets;
    d.orientationPushed = orientationSets;
}

void decode(HUXAmbisonicInstance* inst, const float* in, float* out)
{
    const unsigned C = VeltraFMOD::contextBlock();
    if (!in || HUX_SpatializeAmbisonicInterleaved(inst, in, out) != 0)
        std::memset(out, 0, sizeof(float) * 2 * C);
}

FMOD_RESULT perform(FMOD_DSP_STATE* state, unsigned length, const FMOD_DSP_BUFFER_ARRAY* inArray,
                    int channels, float* out)
{
    HUXAmbisonicInstance* inst = instanceOf(state);
    AmbisonicDsp* d = recordOf(inst);
    const unsigned C = VeltraFMOD::contextBlock();
    if (C != 0 && d && !d->blocks.ready()) d->blocks.allocate(C, 4); // the library started after this create
    if (C == 0 || !d || !d->blocks.ready())
    {
        // No stream (none was free, or the library never started): silence.
        std::memset(out, 0, sizeof(float) * 2 * size_t(length));
        return FMOD_OK;
    }
    beginBlock(inst, *d);
    const unsigned B = VeltraFMOD::fmodBlockSize(state, length);
    if (d->startOver || B != d->blocks.fmodBlock()) d->blocks.restart(B, VeltraFMOD::timelinePhase());
    d->startOver = false;
    const float* in = inArray->buffers[0];
    const bool needsAlignment = VeltraFMOD::blockNeedsAlignment(C);
    static const int kPick[2][4] = {{0, 1, 2, 3}, {0, 1, 4, 5}};
    const int* pick = kPick[channels == 6 ? 1 : 0];
    d->blocks.run(
        length,
        [&](unsigned offset)
        {
            const float* i = in + size_t(offset) * unsigned(channels);
            float* o = out + 2 * size_t(offset);
            if (channels != 4 || (needsAlignment && (!VeltraFMOD::isAligned(i) || !VeltraFMOD::isAligned(o))))
                return false;
            decode(inst, i, o);
            return true;
        },
        [&](unsigned offset, unsigned frames, float* dst)
        {
            const float* i = in + size_t(offset) * unsigned(channels);
            for (unsigned f = 0; f < frames; ++f)
                for (int c = 0; c < 4; ++c)
                    dst[4 * size_t(f) + unsigned(c)] = i[size_t(f) * unsigned(channels) + unsigned(pick[c])];
            return true;
        },
        [&](const float* field, float* stereo) { decode(inst, field, stereo); },
        [&](unsigned offset, unsigned frames, const float* stereo)
        { std::memcpy(out + 2 * size_t(offset), stereo, sizeof(float) * 2 * frames); });
    return FMOD_OK;
}
} // namespace

FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspcreate(FMOD_DSP_STATE* dsp_state)
{
    if (!dsp_state) return FMOD_ERR_PLUGIN;
    VeltraFMOD::startFromState(dsp_state);
    HUXAmbisonicInstance* instance = nullptr;
    HUX_GetAvailableAmbisonicInstance(&instance, 1);
    // The stream is this DSP's from now on and no block runs for it yet. What its last user set
    // and no block applied stays with it, like the layout the stream keeps.
    if (AmbisonicDsp* d = recordOf(instance))
    {
        d->startOver = true;
        const unsigned C = VeltraFMOD::contextBlock();
        if (C != 0 && !d->blocks.ready() && !d->blocks.allocate(C, 4))
        {
            HUX_FreeAmbisonicInstance(instance);
            dsp_state->plugindata = nullptr;
            return FMOD_ERR_MEMORY;
        }
    }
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
    if (AmbisonicDsp* d = recordOf(instanceOf(dsp_state))) d->resets.fetch_add(1, std::memory_order_release);
    return FMOD_OK;
}

// Per block; takes the stream's hand-over lock and the engine's process mutex.
KYR_AUDIO_PATH FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspprocess(FMOD_DSP_STATE* dsp_state, unsigned int length,
                                                               const FMOD_DSP_BUFFER_ARRAY* inbufferarray,
                                                               FMOD_DSP_BUFFER_ARRAY* outbufferarray,
                                                               FMOD_BOOL inputsidle,
                                                               FMOD_DSP_PROCESS_OPERATION op)
{
    if (!dsp_state) return FMOD_ERR_PLUGIN;
    VeltraFMOD::takeApiChanges();
    const int channels = acceptableChannels(inbufferarray, op == FMOD_DSP_PROCESS_PERFORM);
    if (op == FMOD_DSP_PROCESS_QUERY)
    {
        const bool bypassed = VeltraFMOD::bypass();
        if (bypassed || inputsidle || channels == 0)
        {
            // No block runs: the next one starts over.
            if (AmbisonicDsp* d = recordOf(instanceOf(dsp_state))) d->startOver = true;
            return bypassed ? FMOD_ERR_DSP_DONTPROCESS : FMOD_ERR_DSP_SILENCE;
        }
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
    return perform(dsp_state, length, inbufferarray, channels, outbufferarray->buffers[0]);
}

FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspsetparambool(FMOD_DSP_STATE* dsp_state, int index, FMOD_BOOL value)
{
    if (index != QEL_PARAM_INDEX_AMBISONIC_VIRTUAL_SPEAKER_MODE) return FMOD_ERR_INVALID_PARAM;
    if (AmbisonicDsp* d = recordOf(instanceOf(dsp_state)))
    {
        d->lock.lock();
        d->layout =
            value != 0 ? HUXAmbisonicInstance::VirtualSpeakerMode : HUXAmbisonicInstance::VeltraAmbiMode;
        ++d->layoutSets;
        d->lock.unlock();
        d->sets.fetch_add(1, std::memory_order_release);
    }
    return FMOD_OK;
}

FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspgetparambool(FMOD_DSP_STATE* dsp_state, int index, FMOD_BOOL* value,
                                                     char*)
{
    if (index != QEL_PARAM_INDEX_AMBISONIC_VIRTUAL_SPEAKER_MODE || !value) return FMOD_ERR_INVALID_PARAM;
    // Without a stream nothing is read back, and the layout reads as spherical harmonics.
    int layout = HUXAmbisonicInstance::VeltraAmbiMode;
    if (AmbisonicDsp* d = recordOf(instanceOf(dsp_state)))
    {
        d->lock.lock();
        layout = d->layout;
        d->lock.unlock();
    }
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
    if (AmbisonicDsp* d = recordOf(instanceOf(dsp_state)))
    {
        d->lock.lock();
        d->forward[0] = f.x;
        d->forward[1] = f.y;
        d->forward[2] = -f.z;
        d->up[0] = u.x;
        d->up[1] = u.y;
        d->up[2] = -u.z;
        ++d->orientationSets;
        d->lock.unlock();
        d->sets.fetch_add(1, std::memory_order_release);
    }
    FMOD_3D_ATTRIBUTES l;
    if (VeltraFMOD::firstListener(dsp_state, l)) VeltraFMOD::postListener(l);
    return FMOD_OK;
}
