// Host layer: the room model, the shared-reverb mixes and the drain tail of parked instances.
#include "hux_fixture.h"
#include "support/allocation_guard.h"
#include "support/audio_context.h"
#include "support/threads.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using huxtest::kPoolSize;

namespace
{
// Base for the tests that need a running layer: they use the fixture's context and take instances
// from the pool without setting anything up themselves.
class HostLayerRoom : public huxtest::Initialised
{
};
// Base for the tests that begin with no context. One checks what calls return in that state, the
// other calls initLayer itself before it provokes a failure.
class HostLayerRoomAtLoad : public huxtest::FreshProcess
{
};

// Gives the tests one room to vary. The six wall coefficients all differ, so two walls swapped on
// the way to the interface would show up as a wrong value.
HUXRoomModel roomModel(bool enable, bool reverb)
{
    // Zero-initialised, so a field not assigned below has a defined value.
    HUXRoomModel rm{};
    rm.rm_Enable = enable;
    rm.rm_ReverbOn = reverb;
    rm.rm_ReflectionOrder = 2;
    const float dims[3] = {10, 4, 6};
    const float ks[6] = {0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.97f};
    for (int i = 0; i < 3; ++i)
        rm.rm_Dimensions[i] = dims[i];
    for (int i = 0; i < 6; ++i)
        rm.rm_ReflectionKs[i] = ks[i];
    rm.rm_SharedReverbRangeMin = 1;
    // The shared reverb's tail length grows with the far end: 250 m gives it several reflection orders.
    rm.rm_SharedReverbRangeMax = 250;
    return rm;
}

// Reads a switch back from the interface rather than from the layer's own copy. Starting at -1
// means a query that writes nothing cannot pass for either 0 or 1.
int isEnabled(kyrAudioContext ctx, kyrAudioEnable what)
{
    int on = -1;
    EXPECT_EQ(kyrAudio_IsEnabled(ctx, what, &on), 0);
    return on;
}

// Reads the box back from the interface. The struct's own size is filled in before the call, and
// the rest starts at zero.
kyrAudioBoxRoomParameters box(kyrAudioContext ctx)
{
    kyrAudioBoxRoomParameters b{};
    b.brp_Size = sizeof(b);
    EXPECT_EQ(kyrAudio_GetSimpleBoxRoomParameters(ctx, &b), 0);
    return b;
}

} // namespace

TEST_F(HostLayerRoom, EnabledModelSendsTheBoxTheSwitchesAndTheRange)
{
    const HUXRoomModel rm = roomModel(true, false);
    HUX_EnableEarlyReflections(rm);
    const kyrAudioBoxRoomParameters b = box(context);
    // Left and right, behind and front, as the record names them; the interface limits 0.97 to 0.95.
    EXPECT_FLOAT_EQ(b.brp_ReflectLeft, 0.3f);
    EXPECT_FLOAT_EQ(b.brp_ReflectRight, 0.4f);
    EXPECT_FLOAT_EQ(b.brp_ReflectUp, 0.5f);
    EXPECT_FLOAT_EQ(b.brp_ReflectDown, 0.6f);
    EXPECT_FLOAT_EQ(b.brp_ReflectBehind, 0.7f);
    EXPECT_FLOAT_EQ(b.brp_ReflectFront, 0.95f);
    EXPECT_EQ(b.brp_Width, 10.0f);
    EXPECT_EQ(b.brp_Height, 4.0f);
    EXPECT_EQ(b.brp_Depth, 6.0f);
    EXPECT_EQ(isEnabled(context, kyrAudioEnable_SimpleRoomModeling), 1);
    EXPECT_EQ(isEnabled(context, kyrAudioEnable_LateReverberation), 0);
    float lo = 0, hi = 0;
    ASSERT_EQ(kyrAudio_GetSharedReverbRange(context, &lo, &hi), 0);
    EXPECT_EQ(lo, 1.0f);
    EXPECT_EQ(hi, 250.0f);
    EXPECT_EQ(HUX_GetGlobalEarlyReflectionEnabled(), 1);
    EXPECT_FLOAT_EQ(HUX_CalculateMaxTailSize(), 0.667f);

    // Same room with only the reverb flag changed, so the late reverberation switch must follow
    // rm_ReverbOn while the model is enabled.
    HUX_EnableEarlyReflections(roomModel(true, true));
    EXPECT_EQ(isEnabled(context, kyrAudioEnable_LateReverberation), 1);

    // A disabled model turns both switches off and sends neither box nor range; the copy is whole.
    HUXRoomModel off = roomModel(false, true);
    // 3 and 9 differ from the 10 and 250 already sent. If the disabled model reached the
    // interface, the reads below would show it.
    off.rm_Dimensions[0] = 3;
    off.rm_SharedReverbRangeMax = 9;
    HUX_EnableEarlyReflections(off);
    EXPECT_EQ(isEnabled(context, kyrAudioEnable_SimpleRoomModeling), 0);
    EXPECT_EQ(isEnabled(context, kyrAudioEnable_LateReverberation), 0);
    EXPECT_EQ(box(context).brp_Width, 10.0f);
    ASSERT_EQ(kyrAudio_GetSharedReverbRange(context, &lo, &hi), 0);
    EXPECT_EQ(hi, 250.0f);
    EXPECT_EQ(HUX_GetGlobalEarlyReflectionEnabled(), 0);
    EXPECT_EQ(HUX_CalculateMaxTailSize(), 0.0f);
    EXPECT_EQ(huxGlobalState().hux_CurrentRoomModel.rm_Dimensions[0], 3.0f);
    // The copy keeps the reverb flag as requested, although the interface's switch was just read
    // as off.
    EXPECT_TRUE(huxGlobalState().hux_CurrentRoomModel.rm_ReverbOn);

    // A model the interface refuses still becomes the copy.
    HUXRoomModel bad = roomModel(true, false);
    // The 1.5 makes the box unacceptable, and a minimum of 300 above the maximum of 250 does the
    // same for the range. The width of 3 must not arrive on its own either: the box stays at 10
    // and the range at its earlier minimum of 1.
    bad.rm_ReflectionKs[0] = 1.5f;
    bad.rm_Dimensions[0] = 3;
    bad.rm_SharedReverbRangeMin = 300;
    HUX_EnableEarlyReflections(bad);
    EXPECT_EQ(box(context).brp_Width, 10.0f);
    EXPECT_EQ(huxGlobalState().hux_CurrentRoomModel.rm_ReflectionKs[0], 1.5f);
    ASSERT_EQ(kyrAudio_GetSharedReverbRange(context, &lo, &hi), 0);
    EXPECT_EQ(lo, 1.0f);
    // The enabled state follows the model that was passed in, not whether the interface accepted
    // its values.
    EXPECT_EQ(HUX_GetGlobalEarlyReflectionEnabled(), 1);
}

TEST_F(HostLayerRoom, ContextSettingsReachTheInterface)
{
    HUX_SetHeadSize(0.1f);
    float radius = 0;
    ASSERT_EQ(kyrAudio_GetHeadRadius(context, &radius), 0);
    EXPECT_EQ(radius, 0.1f);

    EXPECT_EQ(HUX_EnablePerSourceReverb(1), 0);
    EXPECT_EQ(isEnabled(context, kyrAudioEnable_PerSourceReverb), 1);
    EXPECT_EQ(HUX_EnablePerSourceReverb(0), 0);
    EXPECT_EQ(isEnabled(context, kyrAudioEnable_PerSourceReverb), 0);

    EXPECT_EQ(HUX_SetSharedReverbAttenuationRange(2, 20), 0);
    float lo = 0, hi = 0;
    ASSERT_EQ(kyrAudio_GetSharedReverbRange(context, &lo, &hi), 0);
    EXPECT_EQ(lo, 2.0f);
    EXPECT_EQ(hi, 20.0f);
    // The limits must come in ascending order. The interface's error code is handed back to the
    // caller unchanged.
    EXPECT_EQ(HUX_SetSharedReverbAttenuationRange(20, 2), kyrError_AudioInvalidParam);
}

TEST_F(HostLayerRoom, SharedReverbMixesReportWhetherTheReverbSounds)
{
    const int frames = 512;
    kyrtest::Samples left(frames), right(frames), both(2 * frames);
    // Late reverberation off: the interface's 2009 passes through and nothing is processing.
    for (bool interleaved : {false, true})
    {
        // Starts true so that the false expected below proves the call wrote the flag. The calls
        // after it pass null for the flag, which is allowed and leaves the result code the same.
        bool processing = true;
        const kyrResult r = interleaved ? HUX_MixInSharedReverbInterleaved(both.data(), &processing)
                                        : HUX_MixInSharedReverb(left.data(), right.data(), &processing);
        EXPECT_EQ(r, kyrError_SharedReverbDisabled);
        EXPECT_FALSE(processing);
        EXPECT_EQ(interleaved ? HUX_MixInSharedReverbInterleaved(both.data(), nullptr)
                              : HUX_MixInSharedReverb(left.data(), right.data(), nullptr),
                  kyrError_SharedReverbDisabled);
    }

    // With the reverb on and a source feeding it, the mix adds a tail and reports it working (the
    // response of this reflective room is built when the model is applied).
    HUX_EnableEarlyReflections(roomModel(true, true));
    HUXSpatializerInstance* c = HUX_GetAvailableSpatializerInstance();
    ASSERT_EQ(HUX_SetSoundPositionXYZ(c, 0.5f, 0, -2, 1), 0);
    kyrtest::Samples in(frames);
    huxtest::fillNoise(in.data(), in.size(), 7);
    bool sawWorking = false;
    double energy = 0;
    // 48 blocks of 512 frames give 24576 frames, room for the reverb to build up. No single block
    // is required to sound, so the flag is collected with "or" and the energy is summed over the
    // whole run.
    for (int block = 0; block < 48; ++block)
    {
        kyrtest::Samples out(2 * frames), l(frames), r(frames);
        uint32_t status = 0;
        // Rendering the source is what feeds the shared reverb, so it has to come before the mix.
        // Its direct output in out is not examined.
        ASSERT_EQ(HUX_SpatializeInterleaved(c, 0, &status, in.data(), out.data(), 1, 1), 0);
        bool processing = false;
        ASSERT_EQ(HUX_MixInSharedReverb(l.data(), r.data(), &processing), 0);
        sawWorking = sawWorking || processing;
        for (int k = 0; k < frames; ++k)
            energy += double(l[k]) * l[k] + double(r[k]) * r[k];
    }
    EXPECT_TRUE(sawWorking);
    EXPECT_GT(energy, 0.0);
    // A null destination is the interface's refusal; isProcessing goes false.
    bool processing = true;
    EXPECT_EQ(HUX_MixInSharedReverb(nullptr, right.data(), &processing), kyrError_AudioInvalidParam);
    EXPECT_FALSE(processing);
}

namespace
{
// Shared-reverb energy of one sound through the layer: five blocks of noise from 2 m ahead, then
// silence until the mix no longer reports the reverb processing.
double sharedReverbOfOneSound(HUXSpatializerInstance* c)
{
    const int frames = 512;
    kyrtest::Samples in(frames), out(2 * frames), l(frames), r(frames);
    EXPECT_EQ(HUX_SetSoundPositionXYZ(c, 0, 0, -2, 1), 0);
    double energy = 0;
    for (int block = 0; block < 1000; ++block)
    {
        const bool sounding = block < 5;
        if (sounding) huxtest::fillNoise(in.data(), frames, 11u + unsigned(block));
        uint32_t status = 0;
        EXPECT_EQ(HUX_SpatializeInterleaved(c, sounding ? 0 : kyrAudioSpatializationFlag_Silence, &status,
                                            sounding ? in.data() : nullptr, out.data(), 1, 1),
                  0);
        for (int k = 0; k < frames; ++k)
            l[k] = r[k] = 0.0f;
        bool processing = false;
        EXPECT_EQ(HUX_MixInSharedReverb(l.data(), r.data(), &processing), 0);
        for (int k = 0; k < frames; ++k)
            energy += double(l[k]) * l[k] + double(r[k]) * r[k];
        if (!sounding && !processing) break;
    }
    return energy;
}
} // namespace

// A room model with the reverb on, applied just before a sound: the sound is heard with the room's
// reverb as loud as the same sound once the response has long been in place.
TEST_F(HostLayerRoom, ASoundRightAfterTheRoomModelIsHeardWithItsReverb)
{
    HUX_EnableEarlyReflections(roomModel(true, false)); // as at start: room modelling, no reverb
    HUXRoomModel rm = roomModel(true, true);
    for (float& k : rm.rm_ReflectionKs)
        k = 0.8f;
    HUX_EnableEarlyReflections(rm);
    HUXSpatializerInstance* c = HUX_GetAvailableSpatializerInstance();
    ASSERT_NE(c, nullptr);
    const double first = sharedReverbOfOneSound(c);
    const double later = sharedReverbOfOneSound(c);
    ASSERT_GT(first, 0.0);
    ASSERT_GT(later, 0.0);
    EXPECT_NEAR(10.0 * std::log10(first / later), 0.0, 3.0);
}

// A listener that is not finite, given or made so by the scale, is refused through the layer as
// through the interface (2001) and the listener stays as it was.
TEST_F(HostLayerRoom, ListenerThatIsNotFiniteIsRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    ASSERT_EQ(HUX_SetListenerVectors(1, 2, -3, 0, 0, -1, 0, 1, 0, 2), 0);
    float before[9];
    ASSERT_EQ(kyrAudio_GetListenerVectors(context, &before[0], &before[1], &before[2], &before[3], &before[4],
                                          &before[5], &before[6], &before[7], &before[8]),
              0);
    struct Case
    {
        const char* name;
        float v[9];
        float scale;
    };
    const Case cases[] = {
        {"NaN position", {nan, 0, 0, 0, 0, -1, 0, 1, 0}, 1},
        {"infinite forward", {0, 0, 0, inf, 0, -1, 0, 1, 0}, 1},
        {"NaN up", {0, 0, 0, 0, 0, -1, 0, nan, 0}, 1},
        {"NaN scale", {1, 0, 0, 0, 0, -1, 0, 1, 0}, nan},
        {"infinite scale on the origin", {0, 0, 0, 0, 0, -1, 0, 1, 0}, inf},
        {"scaled beyond the float range", {0, 0, 1e30f, 0, 0, -1, 0, 1, 0}, 1e10f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kyrtest::LogCapture log;
        EXPECT_EQ(HUX_SetListenerVectors(c.v[0], c.v[1], c.v[2], c.v[3], c.v[4], c.v[5], c.v[6], c.v[7],
                                         c.v[8], c.scale),
                  kyrError_AudioInvalidParam);
        EXPECT_TRUE(huxtest::contains(huxtest::joined(log.take()), "Invalid parameter"));
        float after[9];
        ASSERT_EQ(kyrAudio_GetListenerVectors(context, &after[0], &after[1], &after[2], &after[3], &after[4],
                                              &after[5], &after[6], &after[7], &after[8]),
                  0);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(after[i], before[i]) << i;
    }
}

// Without a context the flag is left as it was, unlike the disabled reverb, where it is set to
// false. A caller must look at the result code before relying on the flag.
TEST_F(HostLayerRoomAtLoad, MixesWithoutAContext)
{
    kyrtest::Samples left(512), right(512);
    bool processing = true;
    EXPECT_EQ(HUX_MixInSharedReverb(left.data(), right.data(), &processing), kyrError_AudioUninitialized);
    EXPECT_TRUE(processing);
    EXPECT_EQ(HUX_MixInSharedReverbInterleaved(left.data(), &processing), kyrError_AudioUninitialized);
    EXPECT_TRUE(processing);
    // The room calls change only the copy.
    HUX_EnableEarlyReflections(roomModel(true, false));
    EXPECT_EQ(HUX_GetGlobalEarlyReflectionEnabled(), 1);
    HUX_SetHeadSize(0.2f);
}

// A parked instance's tail goes into the mix, times cas_gainPrev, until the engine reports it
// finished; a twin instance rendered by hand without input is the reference.
TEST_F(HostLayerRoom, DrainAddsTheParkedTailUntilItIsFinished)
{
    const int frames = 512;
    HUX_EnableEarlyReflections(roomModel(true, false));
    HUXSpatializerInstance* parked = HUX_GetAvailableSpatializerInstance();
    HUXSpatializerInstance* twin = HUX_GetAvailableSpatializerInstance();
    kyrtest::Samples in(frames);
    huxtest::fillNoise(in.data(), in.size(), 11);
    // Both instances get the same position and the same input block, so their tails match sample
    // for sample and the drain can be compared with exact equality.
    for (HUXSpatializerInstance* c : {parked, twin})
    {
        ASSERT_EQ(HUX_SetSoundPositionXYZ(c, 1, 0.5f, -1.5f, 1), 0);
        kyrtest::Samples l(frames), r(frames);
        uint32_t status = 0;
        ASSERT_EQ(HUX_Spatialize(c, 0, &status, in.data(), l.data(), r.data(), 1, 1), 0);
    }
    // Parking returns kyrError_AudioUnknown even though it succeeds, as the filled slot 0 shows.
    // The instance stays marked CONTEXT_MAIN while parked, so it is not free to be taken.
    ASSERT_EQ(HUX_AddSpatializerInstanceToDrainTail(parked), kyrError_AudioUnknown);
    EXPECT_EQ(huxGlobalState().hux_DrainTail[0], parked);
    EXPECT_EQ(parked->cas_useContext, HUXSpatializerInstance::CONTEXT_MAIN);
    // Halving a float of ordinary size is exact, so the expected sum is rounded once, in the
    // addition. A tail sample of 0.2 over the 1.0 already in the buffer gives 1.1.
    parked->cas_gainPrev = 0.5f;

    int blocks = 0;
    double energy = 0;
    for (;; ++blocks)
    {
        // A tail that never finished would otherwise loop for ever.
        ASSERT_LT(blocks, 1000);
        kyrtest::Samples l(frames), r(frames), refL(frames), refR(frames);
        // Filling the buffers with 1 shows that the drain adds to what is there; overwriting would
        // lose the 1.
        for (int k = 0; k < frames; ++k)
            l[k] = r[k] = 1.0f;
        uint32_t status = 0;
        // With the silence flag a null input is accepted and the instance renders only its tail.
        // The twin advances one block in each pass, in step with the single drain call below.
        ASSERT_EQ(HUX_Spatialize(twin, kyrAudioSpatializationFlag_Silence, &status, nullptr, refL.data(),
                                 refR.data(), 1, 1),
                  0);
        const bool working = (status & kyrAudioSpatializationStatus_Working) != 0;
        // Zero means something is still parked. The error code comes with the block in which the
        // last tail ends, and that block's samples still count, so they are compared before the
        // loop is left.
        EXPECT_EQ(HUX_DrainTail(l.data(), r.data()), working ? 0 : kyrError_AudioUnknown) << blocks;
        for (int k = 0; k < frames; ++k)
        {
            ASSERT_EQ(l[k], 1.0f + 0.5f * refL[k]) << blocks << " " << k;
            ASSERT_EQ(r[k], 1.0f + 0.5f * refR[k]) << blocks << " " << k;
            energy += double(refL[k]) * refL[k];
        }
        if (!working) break;
        EXPECT_EQ(parked->cas_useContext, HUXSpatializerInstance::CONTEXT_MAIN);
    }
    // At least one block was still working, and the tail had energy; without these two checks the
    // comparisons could pass on silence.
    EXPECT_GT(blocks, 0);
    EXPECT_GT(energy, 0.0);
    // Finished: freed and out of the list.
    EXPECT_EQ(parked->cas_useContext, HUXSpatializerInstance::CONTEXT_FREE_SOUND);
    EXPECT_EQ(huxGlobalState().hux_DrainTail[0], nullptr);
    // Only the twin is still in use. With the list empty, a further drain reports
    // kyrError_AudioUnknown again.
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), 1);
    EXPECT_EQ(HUX_DrainTail(nullptr, nullptr), kyrError_AudioUnknown);
}

TEST_F(HostLayerRoom, DrainWithoutOutputsStillAdvancesTheTails)
{
    const int frames = 512;
    HUX_EnableEarlyReflections(roomModel(true, false));
    HUXSpatializerInstance* parked = HUX_GetAvailableSpatializerInstance();
    HUXSpatializerInstance* twin = HUX_GetAvailableSpatializerInstance();
    kyrtest::Samples in(frames);
    huxtest::fillNoise(in.data(), in.size(), 13);
    for (HUXSpatializerInstance* c : {parked, twin})
    {
        ASSERT_EQ(HUX_SetSoundPositionXYZ(c, -1, 0, -1, 1), 0);
        kyrtest::Samples l(frames), r(frames);
        uint32_t status = 0;
        ASSERT_EQ(HUX_Spatialize(c, 0, &status, in.data(), l.data(), r.data(), 1, 1), 0);
    }
    ASSERT_EQ(HUX_AddSpatializerInstanceToDrainTail(parked), kyrError_AudioUnknown);
    // cas_gainPrev stays 0: the drain adds silence but runs the tail down all the same.
    for (int blocks = 0;; ++blocks)
    {
        ASSERT_LT(blocks, 1000);
        kyrtest::Samples refL(frames), refR(frames);
        uint32_t status = 0;
        ASSERT_EQ(HUX_Spatialize(twin, kyrAudioSpatializationFlag_Silence, &status, nullptr, refL.data(),
                                 refR.data(), 1, 1),
                  0);
        const bool working = (status & kyrAudioSpatializationStatus_Working) != 0;
        // The result has to change in the same block as the twin's status, so the tail runs down
        // at the normal rate even with nowhere to write it.
        EXPECT_EQ(HUX_DrainTail(nullptr, nullptr), working ? 0 : kyrError_AudioUnknown);
        if (!working) break;
    }
    EXPECT_EQ(parked->cas_useContext, HUXSpatializerInstance::CONTEXT_FREE_SOUND);
}

TEST_F(HostLayerRoom, FullPoolGivesUpTheLowestParkedInstance)
{
    const int frames = 512;
    HUX_EnableEarlyReflections(roomModel(true, false));
    std::vector<HUXSpatializerInstance*> all;
    for (int i = 0; i < kPoolSize; ++i)
        all.push_back(HUX_GetAvailableSpatializerInstance());
    ASSERT_NE(all.back(), nullptr);
    // The pool is used up and nothing is parked yet, so there is no instance to give up and the
    // call returns null.
    EXPECT_EQ(HUX_GetAvailableSpatializerInstance(), nullptr);

    // Park eight instances; only those in slots 3 and 7 have a tail, so one drain step empties the
    // other six slots and frees their instances, which are then taken again.
    kyrtest::Samples in(frames);
    huxtest::fillNoise(in.data(), in.size(), 17);
    for (int slot = 0; slot < 8; ++slot)
    {
        // Slots fill in the order of parking, so slot 3 holds all[13] and slot 7 holds all[17],
        // the two expected back later.
        HUXSpatializerInstance* c = all[10 + slot];
        if (slot == 3 || slot == 7)
        {
            ASSERT_EQ(HUX_SetSoundPositionXYZ(c, 1, 0, -1, 1), 0);
            kyrtest::Samples l(frames), r(frames);
            uint32_t status = 0;
            ASSERT_EQ(HUX_Spatialize(c, 0, &status, in.data(), l.data(), r.data(), 1, 1), 0);
        }
        ASSERT_EQ(HUX_AddSpatializerInstanceToDrainTail(c), kyrError_AudioUnknown);
        EXPECT_EQ(huxGlobalState().hux_DrainTail[slot], c);
    }
    EXPECT_EQ(HUX_DrainTail(nullptr, nullptr), 0);
    for (int slot = 0; slot < 8; ++slot)
        EXPECT_EQ(huxGlobalState().hux_DrainTail[slot] != nullptr, slot == 3 || slot == 7) << slot;
    for (int i = 0; i < 6; ++i)
        ASSERT_NE(HUX_GetAvailableSpatializerInstance(), nullptr);
    // Parked instances count as used: the six taken again bring the count back to the full pool
    // while slots 3 and 7 are still occupied.
    ASSERT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), kPoolSize);

    // With no free instance left, the lowest occupied slot is given up even though its tail has
    // not finished. The count stays the same, because the instance passes straight from the list
    // to the caller.
    EXPECT_EQ(HUX_GetAvailableSpatializerInstance(), all[13]);
    EXPECT_EQ(huxGlobalState().hux_DrainTail[3], nullptr);
    EXPECT_EQ(huxGlobalState().hux_DrainTail[7], all[17]);
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), kPoolSize);
    EXPECT_EQ(all[13]->cas_useContext, HUXSpatializerInstance::CONTEXT_MAIN);
    // Slot 7 is next. After it the list is empty, and the call returns null again.
    EXPECT_EQ(HUX_GetAvailableSpatializerInstance(), all[17]);
    EXPECT_EQ(HUX_GetAvailableSpatializerInstance(), nullptr);
}

TEST_F(HostLayerRoomAtLoad, FailedInitialisationLeavesNoParkedInstanceBehind)
{
    ASSERT_NE(huxtest::initLayer(), nullptr);
    HUX_EnableEarlyReflections(roomModel(true, false));
    HUXSpatializerInstance* c = HUX_GetAvailableSpatializerInstance();
    ASSERT_EQ(HUX_AddSpatializerInstanceToDrainTail(c), kyrError_AudioUnknown);
    // Initialising again with these arguments fails, and the failure must clear the list and free
    // the parked instance, so a later drain finds nothing to render.
    EXPECT_EQ(HUX_InitSpatializerContext(8000, 512, 0.25f, 250.0f), kyrError_AudioUnknown);
    for (int i = 0; i < kPoolSize; ++i)
        EXPECT_EQ(huxGlobalState().hux_DrainTail[i], nullptr);
    EXPECT_EQ(HUX_DrainTail(nullptr, nullptr), kyrError_AudioUnknown);
    // The pool's storage outlives the failed initialisation, so the old pointer can still be read
    // here.
    EXPECT_EQ(c->cas_useContext, HUXSpatializerInstance::CONTEXT_FREE_SOUND);
}

// After the first block, the layer's per-block calls allocate nothing: take, spatialize with a ramp,
// park and drain, the shared-reverb mix, an ambisonic decode, free.
TEST_F(HostLayerRoom, PerBlockCallsAllocateNothingAfterTheFirstBlock)
{
    if (!kyrtest::AllocationGuard::available()) GTEST_SKIP() << kyrtest::AllocationGuard::unavailableReason();
    const int frames = 512;
    HUX_EnableEarlyReflections(roomModel(true, true));
    kyrtest::Samples in(frames), out(2 * frames), left(frames), right(frames), ambisonic(4 * frames);
    huxtest::fillNoise(in.data(), frames, 23);
    huxtest::fillNoise(ambisonic.data(), 4 * frames, 24);
    HUXAmbisonicInstance* decoder = nullptr;
    // Taken once, outside the block, because only the calls repeated for every block are measured.
    ASSERT_EQ(HUX_GetAvailableAmbisonicInstance(&decoder, 1), 0);
    // A failed ASSERT inside the lambda returns from the lambda only. The loops below go on to the
    // next block, with the failure recorded.
    const auto block = [&](int n)
    {
        HUXSpatializerInstance* c = HUX_GetAvailableSpatializerInstance();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(HUX_SetSoundPositionXYZ(c, 0.2f * n, 0, -2, 1), 0);
        ASSERT_EQ(HUX_SetAudioSourceFlags(c), 0);
        uint32_t status = 0;
        ASSERT_EQ(HUX_SpatializeInterleaved(c, 0, &status, in.data(), out.data(), 0.5f, 1), 0);
        // Set by hand so that the drain adds the tail at full level.
        c->cas_gainPrev = 1;
        ASSERT_EQ(HUX_AddSpatializerInstanceToDrainTail(c), kyrError_AudioUnknown);
        // The result is not checked, since it depends on whether a tail from this or an earlier
        // block is still running.
        HUX_DrainTail(left.data(), right.data());
        bool processing = false;
        ASSERT_EQ(HUX_MixInSharedReverb(left.data(), right.data(), &processing), 0);
        ASSERT_EQ(HUX_SpatializeAmbisonicInterleaved(decoder, ambisonic.data(), out.data()), 0);
    };
    // Warm-up: every pool entry renders once and every parked tail is drained.
    for (int n = 0; n < kPoolSize; ++n)
        block(n);
    // Runs until the drain reports an empty list, so the measured blocks start with nothing
    // parked.
    while (HUX_DrainTail(nullptr, nullptr) == 0)
    {
    }
    // Created only after the warm-up, so that first-use allocations are not counted.
    kyrtest::AllocationGuard guard;
    for (int n = 0; n < 40; ++n)
        block(n);
    EXPECT_EQ(guard.count(), 0u);
}

// A host thread applies room models while the mixer thread parks and drains: park reads the model's
// switch under the same lock as the copy, and every parked instance is drained to its end.
class HostLayerRoomConcurrency : public huxtest::Initialised
{
};

TEST_F(HostLayerRoomConcurrency, ModelsAppliedWhileInstancesAreParkedAndDrained)
{
    if (!kyrtest::threadsStart()) GTEST_SKIP() << "threads cannot start here";
    std::atomic<bool> done{false};
    std::thread host(
        [&]
        {
            for (int i = 0; !done.load(); ++i)
            {
                HUX_EnableEarlyReflections(roomModel(i % 2 == 0, false));
                const int on = HUX_GetGlobalEarlyReflectionEnabled();
                EXPECT_TRUE(on == 0 || on == 1);
                const float tail = HUX_CalculateMaxTailSize();
                EXPECT_TRUE(tail == 0.0f || tail == 0.667f);
            }
        });

    const int frames = 512;
    kyrtest::Samples in(frames), l(frames), r(frames);
    huxtest::fillNoise(in.data(), in.size(), 17);
    int parked = 0, freed = 0;
    for (int i = 0; i < 200; ++i)
    {
        HUXSpatializerInstance* c = HUX_GetAvailableSpatializerInstance();
        ASSERT_NE(c, nullptr);
        uint32_t status = 0;
        EXPECT_EQ(HUX_SetSoundPositionXYZ(c, 1, 0, -1, 1), 0);
        EXPECT_EQ(HUX_Spatialize(c, 0, &status, in.data(), l.data(), r.data(), 1, 1), 0);
        const kyrResult result = HUX_AddSpatializerInstanceToDrainTail(c);
        EXPECT_TRUE(result == kyrError_AudioUnknown || result == 0) << result;
        (result == 0 ? freed : parked) += 1;
        HUX_DrainTail(l.data(), r.data());
    }
    done = true;
    host.join();
    EXPECT_EQ(parked + freed, 200);
    for (int blocks = 0; HUX_DrainTail(nullptr, nullptr) == 0; ++blocks)
        ASSERT_LT(blocks, 100000);
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), 0);
    for (int i = 0; i < kPoolSize; ++i)
        EXPECT_EQ(huxGlobalState().hux_DrainTail[i], nullptr) << i;
}
