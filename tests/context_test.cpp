// Audio context lifecycle: validation of the configuration with its messages, the derived block
// lengths, the defaults of a new context, creation failures and the profiler forwarders.
#include "KYR_Audio.h"
#include "KYR_Audio_Internal.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_Profiler.h"
#include "support/allocation_budget.h"
#include "support/audio_context.h"
#include "support/log_capture.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using kyrtest::contextConfig;
using kyrtest::ContextHandle;
using kyrtest::LogCapture;
using kyrtest::logLine;
using kyrtest::texts;
using kyrtest::threadsStart;

namespace
{
// The tests compare whole log lines as text, so this string has to match the signature the library
// logs, down to spaces and pointer signs.
const char* const kCreateSignature =
    "kyrResult kyrAudio_CreateContext(kyrAudioContext*, const kyrAudioContextConfiguration*)";

// A handle value that creation is never expected to produce. It is not null, so a failing call
// that writes null to the handle is told apart from one that leaves it alone. It is only compared,
// never dereferenced.
kyrAudioContext const kUntouched = reinterpret_cast<kyrAudioContext>(uintptr_t(0x5a5a5a50));

std::string createLine(const std::string& message)
{
    return logLine(kCreateSignature, "kyrAudio_CreateContext", message);
}
} // namespace

TEST(ContextCreate, RefusedConfigurationsLogOneLineAndWriteNoHandle)
{
    // One configuration that must be refused. The size is written over the one contextConfig fills
    // in, so a row can break it independently of the other fields. The message serves both as the
    // trace label and as the text expected in the log.
    struct Case
    {
        uint32_t size, sources, rate, length;
        kyrResult code;
        std::string message;
    };
    // Rows with two faults fix the order of the checks: size 20 with 0 sources reports the
    // version, and rate 48001 with length 0 reports the rate. The count is judged as a signed
    // 32-bit number, so 0x80000000 becomes -2147483648 and 0xFFFFFFFF becomes -1, and both fail
    // the "> 0" test although they are large as unsigned values.
    const Case cases[] = {
        {20, 0, 48000, 512, 2001, "Bad configuration version"}, // size before count
        {12, 4, 48000, 512, 2001, "Bad configuration version"},
        {16, 0, 48000, 512, 2001, "MaxNumSources must be > 0"},
        {16, 0x80000000u, 48000, 512, 2001, "MaxNumSources must be > 0"}, // read as negative
        {16, 0xFFFFFFFFu, 48000, 512, 2001, "MaxNumSources must be > 0"},
        {16, 4, 15999, 512, 2002, "Invalid sample rate: 15999! (Expected range 16000 - 48000)"},
        {16, 4, 48001, 0, 2002, "Invalid sample rate: 48001! (Expected range 16000 - 48000)"}, // rate first
        {16, 4, 0, 512, 2002, "Invalid sample rate: 0! (Expected range 16000 - 48000)"},
        {16, 4, 48000, 0, 2002, "Invalid buffer length: 0! (Expected range 1 - 65536)"},
        {16, 4, 16000, 65537, 2002, "Invalid buffer length: 65537! (Expected range 1 - 65536)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        kyrAudioContextConfiguration config = contextConfig(c.sources, c.rate, c.length);
        config.acc_Size = c.size;
        kyrAudioContext handle = kUntouched;
        // A new capture for each row, so the comparison with a one-element vector proves that this
        // call logged exactly one line, with nothing before or after it.
        LogCapture log;
        EXPECT_EQ(kyrAudio_CreateContext(&handle, &config), c.code);
        EXPECT_EQ(handle, kUntouched);
        EXPECT_EQ(texts(log.take()), std::vector<std::string>{createLine(c.message)});
    }

    // The configuration is valid here, so a null pointer is the only reason left to refuse. Both
    // calls log into one capture, which therefore has to hold two equal lines.
    const kyrAudioContextConfiguration config = contextConfig(1, 48000, 512);
    kyrAudioContext handle = kUntouched;
    LogCapture log;
    EXPECT_EQ(kyrAudio_CreateContext(nullptr, &config), 2001);
    EXPECT_EQ(kyrAudio_CreateContext(&handle, nullptr), 2001);
    EXPECT_EQ(handle, kUntouched);
    EXPECT_EQ(texts(log.take()),
              (std::vector<std::string>{createLine("Invalid parameter"), createLine("Invalid parameter")}));
}

TEST(ContextCreate, AcceptsTheEndsOfTheRanges)
{
    // Each pairing of the lowest and highest rate with the shortest and longest block. The values
    // one step outside, 15999, 48001, 0 and 65537, are among the refused rows of the test above.
    const uint32_t configs[][2] = {{16000, 1}, {48000, 65536}, {16000, 65536}, {48000, 1}};
    for (const auto& c : configs)
    {
        SCOPED_TRACE(testing::Message() << c[0] << " Hz, " << c[1] << " frames");
        const kyrAudioContextConfiguration config = contextConfig(1, c[0], c[1]);
        kyrAudioContext handle = nullptr;
        LogCapture log;
        ASSERT_EQ(kyrAudio_CreateContext(&handle, &config), 0);
        ASSERT_NE(handle, nullptr);
        EXPECT_TRUE(log.take().empty());
        kyrAudio_DestroyContext(handle);
    }
}

TEST(ContextCreate, ProcessAndDelayLengthsFollowTheBlockLength)
{
    // Power-of-two blocks of at least 256 frames render in place and demand aligned buffers.
    const struct
    {
        // 128 is a power of two but below 256, so it goes through delay buffers just as 255 and
        // 300 do, all three with a process length of 512. 256, 1024 and 65536 keep their own
        // length and have no delay. Where there is a delay, it equals the process length.
        int block, process, delay;
    } cases[] = {{128, 512, 512}, {255, 512, 512}, {256, 256, 0},
                 {300, 512, 512}, {1024, 1024, 0}, {65536, 65536, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.block);
        ContextHandle ctx(1, 48000, c.block);
        ASSERT_NE(ctx.get(), nullptr);
        EXPECT_EQ(ctx.get()->ACInputBufferLength, c.block);
        EXPECT_EQ(ctx.get()->ACProcessBufferLength, c.process);
        EXPECT_EQ(ctx.get()->ACDelayLength, c.delay);
        const kyrAudioSource_& source = ctx.get()->ACSources[0];
        // Without a delay the source owns no delay buffers at all, so code that touches them must
        // first check the delay length or the pointers.
        if (c.delay == 0)
        {
            EXPECT_EQ(source.AudioSourceDelayInputBuffer, nullptr);
            EXPECT_EQ(source.AudioSourceDelayOutputBufferLeft, nullptr);
            EXPECT_EQ(source.AudioSourceDelayOutputBufferRight, nullptr);
            EXPECT_EQ(source.AudioSourceDelayOutputWritePosition, 0);
        }
        else
        {
            ASSERT_NE(source.AudioSourceDelayInputBuffer, nullptr);
            ASSERT_NE(source.AudioSourceDelayOutputBufferLeft, nullptr);
            ASSERT_NE(source.AudioSourceDelayOutputBufferRight, nullptr);
            // The output side starts full of silence. With 300-frame blocks the write position
            // begins at 512 and the source already counts as having output, so there are zeros to
            // hand out before a whole 512-frame block of input has been gathered. The input side
            // begins empty at position 0.
            for (int i = 0; i < c.process; ++i)
                ASSERT_EQ(source.AudioSourceDelayOutputBufferRight[i], 0.0f);
            EXPECT_EQ(source.AudioSourceDelayInputWritePosition, 0);
            EXPECT_EQ(source.AudioSourceDelayOutputWritePosition, c.delay);
            EXPECT_FALSE(source.AudioSourceDelayHasInputData);
            EXPECT_TRUE(source.AudioSourceDelayHasOutputData);
        }
        // The engine is told the caller's block length, not the process length: 300 here, even
        // though processing runs on 512.
        EXPECT_EQ(ctx.get()->PAVState->veltra_hq_context->settings.mAudioBufferSize, c.block);
    }
}

TEST(ContextCreate, NewContextHasTheDefaults)
{
    const int sources = 3;
    ContextHandle ctx(sources, 44100, 512);
    ASSERT_NE(ctx.get(), nullptr);
    // The internal record, for the state that is compared directly instead of through a public
    // getter.
    kyrAudioContext_& c = *ctx.get();

    // RandomizeReverb is the one switch expected to be on. Starting from -1 catches a getter that
    // returns success without writing its result, since -1 matches neither state.
    for (int e = kyrAudioEnable_Doppler_RESERVED; e < kyrAudioEnable_COUNT; ++e)
    {
        int enabled = -1;
        ASSERT_EQ(kyrAudio_IsEnabled(ctx, static_cast<kyrAudioEnable>(e), &enabled), 0);
        EXPECT_EQ(enabled, e == kyrAudioEnable_RandomizeReverb ? 1 : 0) << "switch " << e;
    }

    for (int s = 0; s < sources; ++s)
    {
        SCOPED_TRACE(s);
        // Each output starts at a value that differs from its expected default (-1, 99 or the
        // COUNT enumerator), so a getter that reports success but writes nothing makes the
        // comparison fail.
        float x = -1, y = -1, z = -1, lo = -1, hi = -1, radius = -1, scale = -1, diameter = -1, speed = -1;
        uint32_t flags = 99;
        kyrAudioSourceAttenuationMode mode = kyrAudioSourceAttenuationMode_COUNT;
        ASSERT_EQ(kyrAudio_GetAudioSourcePos(ctx, s, &x, &y, &z), 0);
        ASSERT_EQ(kyrAudio_GetAudioSourceRange(ctx, s, &lo, &hi), 0);
        ASSERT_EQ(kyrAudio_GetAudioSourceRadius(ctx, s, &radius), 0);
        ASSERT_EQ(kyrAudio_GetAudioSourceFlags(ctx, s, &flags), 0);
        ASSERT_EQ(kyrAudio_GetAudioSourceAttenuationMode(ctx, s, &mode, &scale), 0);
        ASSERT_EQ(kyrAudio_GetAudioSourcePropertyf(ctx, s, kyrAudioSourceProperty_Diameter, &diameter), 0);
        ASSERT_EQ(kyrAudio_GetAudioSourcePropertyf(ctx, s, kyrAudioSourceProperty_MaxSpeed, &speed), 0);
        EXPECT_EQ(x, 0.0f);
        EXPECT_EQ(y, 0.0f);
        EXPECT_EQ(z, 0.0f);
        EXPECT_EQ(lo, 0.25f);
        EXPECT_EQ(hi, 250.0f);
        EXPECT_EQ(radius, 0.0f);
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(mode, kyrAudioSourceAttenuationMode_None);
        EXPECT_EQ(scale, 1.0f);
        EXPECT_EQ(diameter, 0.0f);
        EXPECT_EQ(speed, 0.0f);
        const kyrAudioSource_& source = c.ACSources[s];
        EXPECT_EQ(source.nearfieldDistance, 1.0f);
        EXPECT_EQ(source.as_TailSamplesRemaining, 0);
        EXPECT_EQ(source.as_ConeAngle, 0.0f);

        // Effect s belongs to source s and holds its own copy of range, mode and radius. The
        // checks below tie these copies to the values the public getters returned, because a
        // default changed on one side only would make the source render differently from what it
        // reports.
        const KyrHQ::HRTFEffect& effect = *c.PAVState->veltra_hq_effects[s];
        EXPECT_EQ(effect.mContext, c.PAVState->veltra_hq_context);
        EXPECT_EQ(effect.mMinimumDistance, 0.25f);
        EXPECT_EQ(effect.mMaximumDistance, 250.0f);
        EXPECT_EQ(effect.mMode, AttenuationMode_None);
        EXPECT_TRUE(effect.mDirtyReflections);
        // The reciprocal of the range width, 250 - 0.25 = 249.75, or about 0.004004. It is stored
        // ready for use, so whatever changes the range has to renew it as well. The comparison
        // allows for rounding in the division.
        EXPECT_FLOAT_EQ(effect.mRcpAttnRange, 1.0f / 249.75f);
        EXPECT_EQ(effect.mRadius, 0.0f);
        EXPECT_EQ(effect.mFixedGain, 1.0f);
        EXPECT_EQ(effect.mConvolutionMode, KyrHQ::ConvolutionMode_Mono);
        EXPECT_FALSE(effect.mHrtfSimple);
    }

    kyrAudioBoxRoomParameters room = {};
    ASSERT_EQ(kyrAudio_GetSimpleBoxRoomParameters(ctx, &room), 0);
    // The record starts zeroed, so the getter itself must have filled in the size: ten fields of
    // four bytes each, namely the size, six reflection coefficients and three dimensions.
    EXPECT_EQ(room.brp_Size, 40u);
    EXPECT_EQ(room.brp_Width, 8.0f);
    EXPECT_EQ(room.brp_Height, 3.0f);
    EXPECT_EQ(room.brp_Depth, 5.0f);
    EXPECT_EQ(room.brp_ReflectLeft, 0.25f);
    EXPECT_EQ(room.brp_ReflectRight, 0.25f);
    EXPECT_EQ(room.brp_ReflectUp, 0.5f);
    EXPECT_EQ(room.brp_ReflectDown, 0.1f);
    EXPECT_EQ(room.brp_ReflectBehind, 0.25f);
    EXPECT_EQ(room.brp_ReflectFront, 0.25f);

    float v[9];
    ASSERT_EQ(kyrAudio_GetListenerVectors(ctx, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]),
              0);
    // Three triples in the order of the getter's arguments: position, facing direction and up
    // direction.
    const float listener[9] = {0, 0, 0, 0, 0, -1, 0, 1, 0}; // at the origin facing -z of the public frame
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(v[i], listener[i]) << i;

    for (int k = 0; k < kyrAudioPerformanceCounter_COUNT; ++k)
    {
        int64_t count = -1;
        double us = -1;
        ASSERT_EQ(
            kyrAudio_GetPerformanceCounter(ctx, static_cast<kyrAudioPerformanceCounter>(k), &count, &us), 0);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(us, 0.0);
    }

    EXPECT_EQ(c.ACSampleRate, 44100);
    EXPECT_EQ(c.ACMaxNumSources, sources);
    EXPECT_EQ(c.ACHeadphoneModel, kyrAudioHeadphones_None);
    ASSERT_NE(c.ACHeadphoneIR, nullptr);
    // Even with no headphone model there is a response, a single tap of 1.0. Convolving with it
    // leaves a signal unchanged, so the pointer is not null and the length not zero in this state.
    EXPECT_EQ(c.ACHeadphoneIRLength, 1);
    EXPECT_EQ(c.ACHeadphoneIR[0], 1.0f);
    EXPECT_EQ(c.ACReverbSoundMask, 0u);
    EXPECT_FALSE(c.ACReverbHasInput);
    // The shared reverb's tail count starts at -1, unlike the per-source count checked above,
    // which starts at 0. The two initial values are not interchangeable.
    EXPECT_EQ(c.ACSharedReverbTailSamplesRemaining, -1);
    ASSERT_NE(c.ACTempLeft, nullptr);
    ASSERT_NE(c.ACTempRight, nullptr);
    for (int i = 0; i < 512; ++i)
    {
        ASSERT_EQ(c.ACSilence[i], 0.0f);
        ASSERT_EQ(c.ACReverbInput[i], 0.0f);
    }

    const KyrHQ::HRTFContext& engine = *c.PAVState->veltra_hq_context;
    EXPECT_EQ(engine.settings.mSampleRate, 44100);
    EXPECT_EQ(engine.snowmanConfig.headRadius, 0.078f);
    EXPECT_EQ(engine.snowmanConfig.torsoRadius, 0.19f);
    EXPECT_EQ(engine.snowmanConfig.neckHeight, 0.053f);
    EXPECT_EQ(engine.snowmanConfig.alphaMin, 0.1f);
    // 150 degrees in radians, about 2.618. It is compared with a tolerance because the conversion
    // may round differently on each side, while the plain constants around it must match exactly.
    EXPECT_FLOAT_EQ(engine.snowmanConfig.thetaMin, 150.0f * 3.14159265f / 180.0f);
    EXPECT_EQ(engine.snowmanConfig.torsoReflection, 0.3f);

    ASSERT_NE(c.Profiler, nullptr);
    EXPECT_FALSE(c.Profiler->enabled);
    EXPECT_EQ(c.Profiler->port, 2121);
}

TEST(ContextCreate, SharedReverbAndRoomAnalyzerStartFromTheEnginesRoom)
{
    ContextHandle ctx(2, 48000, 300);
    ASSERT_NE(ctx.get(), nullptr);
    KyrHQ::HRTFContext& engine = *ctx.get()->PAVState->veltra_hq_context;

    // Bound to its engine context, with a filter for the context's block length: a context is
    // created only with a shared reverb that can render.
    const KyrHQ::Reverb& reverb = engine.reverb;
    EXPECT_EQ(reverb.mContext, &engine);
    ASSERT_NE(reverb.mConvolution, nullptr);
    EXPECT_NE(reverb.mIR[0], nullptr);
    EXPECT_NE(reverb.mIR[1], nullptr);
    EXPECT_NE(reverb.mIRScratch, nullptr);

    // The default distance range, and a response still to be built before the first mix.
    float rangeMin = -1.0f, rangeMax = -1.0f;
    reverb.getAttenuationSettings(&rangeMin, &rangeMax);
    EXPECT_EQ(rangeMin, 0.25f);
    EXPECT_EQ(rangeMax, 250.0f);
    // Both flags matter together: the response is marked for building and no mix has happened yet,
    // so the first mix cannot run on a response that was never made.
    EXPECT_TRUE(reverb.mReverbDirty);
    EXPECT_FALSE(reverb.mHasStarted);

    // The analyzer starts at the box room of the new context, field for field.
    const KyrHQ::Room& analyzed = engine.roomAnalyzer.currentRoom();
    // Width, height and depth in that order, the same 8, 3 and 5 that the public box room getter
    // reports for a new context.
    const float dimensions[3] = {8.0f, 3.0f, 5.0f};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(analyzed.dimensions[i], dimensions[i]) << "dimension " << i;
    const float reflections[WallMax] = {0.25f, 0.25f, 0.5f, 0.1f, 0.25f, 0.25f}; // by WallIndex
    for (int w = 0; w < WallMax; ++w)
        EXPECT_EQ(analyzed.reflectionCoefficients[w], reflections[w]) << "wall " << w;
    // A comparison of the raw bytes also covers fields the loops above do not name, and any
    // padding, so it holds when the room was copied as a whole record.
    EXPECT_EQ(std::memcmp(&analyzed, &engine.settings.mRoom, sizeof(KyrHQ::Room)), 0);
}

TEST(ContextCreate, EveryAllocationFailureFreesWhatWasBuiltAndReportsUnknown)
{
    // A block length that is not a power of two also gives every source its delay buffers.
    const kyrAudioContextConfiguration config = contextConfig(3, 48000, 300);
    // The filter is a global hook that creation consults, so it has to be cleared once the loop is
    // over. Left installed, it would make later tests run against a used-up budget.
    gKyrAudioCreateAllocationFilter = kyrtest::AllocationBudget::countedAllocation;
    int failures = 0;
    kyrResult result = -1;
    // Each round lets "allowed" allocations through and refuses the next one, so the point of
    // failure moves one step further through creation each time: round 0 fails at the first
    // allocation, round 1 at the second. The loop ends at the first success, and the bound of 1000
    // keeps it finite if creation never succeeds.
    for (int allowed = 0; allowed < 1000 && result != 0; ++allowed)
    {
        kyrtest::AllocationBudget::start(allowed);
        kyrAudioContext handle = kUntouched;
        LogCapture log;
        result = kyrAudio_CreateContext(&handle, &config);
        if (result == 0)
        {
            ASSERT_NE(handle, kUntouched);
            // The last of the three sources has its delay set up too: 300 frames are processed in
            // blocks of 512, so its write position starts at 512.
            EXPECT_EQ(handle->ACSources[2].AudioSourceDelayOutputWritePosition, 512);
            kyrAudio_DestroyContext(handle);
            break;
        }
        ++failures;
        EXPECT_EQ(result, kyrError_AudioUnknown) << "allocation " << allowed;
        EXPECT_EQ(handle, kUntouched) << "allocation " << allowed;
        // Running out of memory is reported through the result alone. Only a refused configuration
        // or parameter also writes a log line.
        EXPECT_TRUE(log.take().empty());
    }
    gKyrAudioCreateAllocationFilter = nullptr;
    EXPECT_EQ(result, 0);
    // Record, engine state, engine context, effect array, 3 effects, profiler, source array,
    // 3 x 3 delay buffers and 4 scratch blocks: every one of them was refused once.
    EXPECT_EQ(failures, 22);
}

TEST(ContextCreate, SourceCountsWhoseArraysCannotBeAddressedAreRefused)
{
    // With a 32-bit size type, 2147483647 elements of even four bytes need about 8.6 billion
    // bytes, twice what can be addressed. The count is positive and so passes the "> 0" check. The
    // refusal has to come from the size calculation, before a wrapped product is used to allocate
    // too small an array.
    if (sizeof(size_t) > 4) GTEST_SKIP() << "every positive 32-bit count can be addressed here";
    const kyrAudioContextConfiguration config = contextConfig(0x7FFFFFFF, 48000, 512);
    kyrAudioContext handle = kUntouched;
    LogCapture log;
    EXPECT_EQ(kyrAudio_CreateContext(&handle, &config), kyrError_AudioInvalidParam);
    EXPECT_EQ(handle, kUntouched);
    EXPECT_EQ(texts(log.take()), std::vector<std::string>{createLine("Invalid parameter")});
}

namespace
{
// Reads one flag per source, in source order, so a test can compare the state of all effects with
// a single expected vector.
std::vector<bool> longResponses(kyrAudioContext context)
{
    std::vector<bool> v;
    for (int s = 0; s < context->ACMaxNumSources; ++s)
        v.push_back(context->PAVState->veltra_hq_effects[s]->hasLongResponses());
    return v;
}
} // namespace

// A new context's effects hold what the simple path needs; a setting that lets a source render
// longer responses grows the effects it concerns first, and they never shrink.
TEST(ContextResponses, EffectsGrowWhenASettingAllowsLongResponses)
{
    using Action = void (*)(kyrAudioContext);
    // The action is a plain function pointer, which only lambdas without captures convert to.
    // Everything a case needs therefore has to come from the context passed in.
    struct Case
    {
        const char* name;
        Action action;
        std::vector<bool> grown;
    };
    // The room switch, late reverberation and the headphone model concern all sources and grow all
    // three. A flag set on source 1 grows index 1 alone. Per-source reverberation by itself grows
    // nothing. The rows that switch a setting off again expect the same result as if it had stayed
    // on.
    const Case cases[] = {
        {"nothing", [](kyrAudioContext) {}, {false, false, false}},
        {"early reflections",
         [](kyrAudioContext c) { EXPECT_EQ(kyrAudio_Enable(c, kyrAudioEnable_SimpleRoomModeling, 1), 0); },
         {true, true, true}},
        {"late reverberation",
         [](kyrAudioContext c) { EXPECT_EQ(kyrAudio_Enable(c, kyrAudioEnable_LateReverberation, 1), 0); },
         {true, true, true}},
        {"per-source reverberation switch alone",
         [](kyrAudioContext c) { EXPECT_EQ(kyrAudio_Enable(c, kyrAudioEnable_PerSourceReverb, 1), 0); },
         {false, false, false}},
        {"time of arrival of one source, then off again",
         [](kyrAudioContext c)
         {
             EXPECT_EQ(kyrAudio_SetAudioSourceFlags(c, 1, kyrAudioSourceFlag_DirectTimeOfArrival), 0);
             EXPECT_EQ(kyrAudio_SetAudioSourceFlags(c, 1, 0), 0);
         },
         {false, true, false}},
        {"headphone correction",
         [](kyrAudioContext c)
         { EXPECT_EQ(kyrAudio_SetHeadphoneModel(c, kyrAudioHeadphones_Vorn_INTERNAL0, nullptr, 0), 0); },
         {true, true, true}},
        {"reflections on and off",
         [](kyrAudioContext c)
         {
             EXPECT_EQ(kyrAudio_Enable(c, kyrAudioEnable_SimpleRoomModeling, 1), 0);
             EXPECT_EQ(kyrAudio_Enable(c, kyrAudioEnable_SimpleRoomModeling, 0), 0);
         },
         {true, true, true}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case needs its own context: growth is permanent, so a shared one would carry the
        // result of an earlier row into the next.
        ContextHandle context(3);
        EXPECT_EQ(longResponses(context), std::vector<bool>(3, false));
        c.action(context);
        EXPECT_EQ(longResponses(context), c.grown);
    }
}

// A growth that fails refuses the setting with 2000 and changes nothing.
TEST(ContextResponses, AGrowthThatFailsRefusesTheSetting)
{
    ContextHandle context(3);
    gKyrAudioCreateAllocationFilter = kyrtest::AllocationBudget::countedAllocation;
    kyrtest::AllocationBudget::start(1); // the first source grows, the second is refused
    EXPECT_EQ(kyrAudio_Enable(context, kyrAudioEnable_SimpleRoomModeling, 1), kyrError_AudioUnknown);
    int on = -1;
    EXPECT_EQ(kyrAudio_IsEnabled(context, kyrAudioEnable_SimpleRoomModeling, &on), 0);
    EXPECT_EQ(on, 0);
    // Source 0 grew before the refusal and keeps its larger buffers; there is no rollback of the
    // growth. What stays unchanged is the switch, which is why the growth has to come before the
    // setting is stored.
    EXPECT_EQ(longResponses(context), (std::vector<bool>{true, false, false}));

    // With a budget of 0 the very next allocation fails. Source 2 is still short after the refused
    // switch above, so its flag cannot be set without growing first.
    kyrtest::AllocationBudget::start(0);
    EXPECT_EQ(kyrAudio_SetAudioSourceFlags(context, 2, kyrAudioSourceFlag_DirectTimeOfArrival),
              kyrError_AudioUnknown);
    uint32_t flags = 1;
    EXPECT_EQ(kyrAudio_GetAudioSourceFlags(context, 2, &flags), 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(kyrAudio_SetHeadphoneModel(context, kyrAudioHeadphones_Vorn_INTERNAL1, nullptr, 0),
              kyrError_AudioUnknown);
    // Starts as the very model that was refused, so the getter must overwrite it with the model
    // still in force for the check below to pass.
    kyrAudioHeadphones model = kyrAudioHeadphones_Vorn_INTERNAL1;
    const float* ir = nullptr;
    int taps = -1;
    EXPECT_EQ(kyrAudio_GetHeadphoneModel(context, &model, &ir, &taps), 0);
    EXPECT_NE(model, kyrAudioHeadphones_Vorn_INTERNAL1);
    // With the filter gone the same switch succeeds, which shows that the refused attempts left
    // the context usable. Only sources 1 and 2 still have to grow.
    gKyrAudioCreateAllocationFilter = nullptr;
    EXPECT_EQ(kyrAudio_Enable(context, kyrAudioEnable_SimpleRoomModeling, 1), 0);
    EXPECT_EQ(longResponses(context), std::vector<bool>(3, true));
}

// Growing while sources play changes nothing they render: "grown" is grown before its first block
// (time of arrival switched on and off), "growing" when reflections come on after 5 blocks.
TEST(ContextResponses, GrowingWhilePlayingKeepsEverySample)
{
    const int B = 512;
    std::vector<float> out[2];
    for (int which = 0; which < 2; ++which)
    {
        ContextHandle context(2);
        // Randomization is on by default and could make two runs differ on its own, which would
        // defeat the exact comparison at the end.
        kyrAudio_Enable(context, kyrAudioEnable_RandomizeReverb, 0);
        if (which == 0)
        {
            kyrAudio_SetAudioSourceFlags(context, 0, kyrAudioSourceFlag_DirectTimeOfArrival);
            kyrAudio_SetAudioSourceFlags(context, 0, 0);
        }
        float* src = kyrAudio_AllocSamples(B);
        float* left = kyrAudio_AllocSamples(B);
        float* right = kyrAudio_AllocSamples(B);
        for (int b = 0; b < 12; ++b)
        {
            // Both runs switch reflections on at the same block, so their settings are equal from
            // the first block to the last. They differ only in when source 0 grows: before any
            // audio in run 0, and after 5 blocks of history in run 1, which growing has to carry
            // over.
            if (b == 5) kyrAudio_Enable(context, kyrAudioEnable_SimpleRoomModeling, 1);
            // The phase counts on across blocks, b * B + i, so the sine has no jump at a block
            // edge and lost history would show up as a difference.
            for (int i = 0; i < B; ++i)
                src[i] = std::sin(0.02f * static_cast<float>(b * B + i));
            kyrAudio_SetAudioSourcePos(context, 0, 1.0f + 0.01f * b, 0.0f, -2.0f);
            uint32_t status = 0;
            ASSERT_EQ(kyrAudio_SpatializeMonoSourceLR(context, 0, 0, &status, left, right, src), 0);
            out[which].insert(out[which].end(), left, left + B);
            out[which].insert(out[which].end(), right, right + B);
        }
        kyrAudio_FreeSamples(src);
        kyrAudio_FreeSamples(left);
        kyrAudio_FreeSamples(right);
    }
    // Exact equality with no tolerance, over 12 blocks x 2 ears x 512 frames = 12288 samples per
    // run.
    EXPECT_EQ(out[0], out[1]);
}

TEST(ContextDestroy, NullHandleLogsInvalidParameter)
{
    LogCapture log;
    kyrAudio_DestroyContext(nullptr);
    EXPECT_EQ(texts(log.take()),
              std::vector<std::string>{logLine("void kyrAudio_DestroyContext(kyrAudioContext)",
                                               "kyrAudio_DestroyContext", "Invalid parameter")});
}

TEST(ContextDestroy, CreateAndDestroyRepeatedly)
{
    // Under AddressSanitizer this also shows that destruction frees everything creation built.
    for (uint32_t length : {256u, 300u})
        for (int round = 0; round < 3; ++round)
        {
            // 256 frames need no delay buffers and 300 do, so both layouts are built and torn
            // down. The handle destroys its context at the end of each round.
            ContextHandle ctx(5, 16000, length);
            ASSERT_NE(ctx.get(), nullptr);
        }
}

TEST(ContextProfiler, SwitchAndPortReachTheContextsProfiler)
{
    // A null context gives the unknown error here, not the invalid parameter one: it is treated
    // like a context without a profiler.
    EXPECT_EQ(kyrAudio_SetProfilerPort(nullptr, 2121), kyrError_AudioUnknown);
    EXPECT_EQ(kyrAudio_SetProfilerEnabled(nullptr, 0), kyrError_AudioUnknown);
    EXPECT_EQ(kyrAudioContextProfiler(nullptr), nullptr);

    ContextHandle ctx;
    ASSERT_NE(ctx.get(), nullptr);
    EXPECT_EQ(kyrAudioContextProfiler(ctx), ctx.get()->Profiler);
    // Ports end at 65535. In a 16-bit field 70000 would wrap to 4464, so it has to be refused
    // before it is stored.
    EXPECT_EQ(kyrAudio_SetProfilerPort(ctx, 70000), kyrError_AudioInvalidParam);
    EXPECT_EQ(kyrAudio_SetProfilerPort(ctx, 3131), 0);
    EXPECT_EQ(ctx.get()->Profiler->port, 3131);
    EXPECT_EQ(kyrAudio_SetProfilerEnabled(ctx, 0), 0);
    EXPECT_FALSE(ctx.get()->Profiler->enabled);
    // The pool counts find the profiler through the context (without one they report 2000).
    EXPECT_EQ(kyrAudioProfilerSetNumSpatializedSounds(ctx, 7), 0);
    EXPECT_EQ(kyrAudioProfilerSetNumAmbisonicSounds(ctx, 2), 0);
}

TEST(ContextConcurrency, SettersAndRendersOnTwoThreads)
{
    if (!threadsStart()) GTEST_SKIP() << "threads cannot be started here";
    const int length = 256;
    ContextHandle ctx(2, 48000, length);
    ASSERT_NE(ctx.get(), nullptr);
    kyrtest::Samples src(length), left(length), right(length);
    for (int i = 0; i < length; ++i)
        src[i] = std::sin(0.05f * i);
    std::vector<float> interleaved(2 * length);

    std::atomic<bool> done(false);
    std::thread host(
        [&]
        {
            for (int i = 0; !done.load(); ++i)
            {
                // Runs from 0 to 0.99 and starts over, so the settings change on every pass yet
                // stay valid: the far distance, for example, moves between 20 and 20.99 and never
                // drops below the near one of 0.5.
                const float a = 0.01f * (i % 100);
                kyrAudio_SetAudioSourcePos(ctx, i % 2, 1.0f + a, 0.5f, -2.0f);
                kyrAudio_SetAudioSourceRange(ctx, i % 2, 0.5f, 20.0f + a);
                kyrAudio_SetAudioSourceRadius(ctx, 0, a);
                kyrAudio_SetAudioSourceFlags(ctx, 1, (i & 1) ? kyrAudioSourceFlag_WideBand_HINT : 0);
                kyrAudio_SetAudioSourceAttenuationMode(ctx, 0, kyrAudioSourceAttenuationMode_InverseSquare,
                                                       1.0f);
                kyrAudio_SetListenerVectors(ctx, 0, 0, a, std::sin(a), 0, -std::cos(a), 0, 1, 0);
                kyrAudio_Enable(ctx, kyrAudioEnable_SimpleRoomModeling, i & 1);
                // Taken from the second bit of i, while the reflections switch uses the first, so
                // four passes go through all four combinations of the two.
                kyrAudio_Enable(ctx, kyrAudioEnable_PerSourceReverb, (i >> 1) & 1);
                kyrAudioBoxRoomParameters room = {40,   0.3f, 0.3f,     0.3f, 0.3f,
                                                  0.3f, 0.3f, 6.0f + a, 3.0f, 4.0f};
                kyrAudio_SetSimpleBoxRoomParameters(ctx, &room);
                float x, y, z;
                uint32_t flags;
                int enabled;
                kyrAudio_GetAudioSourcePos(ctx, 0, &x, &y, &z);
                kyrAudio_GetAudioSourceFlags(ctx, 1, &flags);
                kyrAudio_IsEnabled(ctx, kyrAudioEnable_PerSourceReverb, &enabled);
                kyrAudio_ResetAudioSource(ctx, 1);
            }
        });
    // Gathered in a flag and checked after the join. A failing ASSERT inside the loop would return
    // from the test while the thread is still joinable, and destroying such a thread ends the
    // whole program. For the same reason the render results use EXPECT.
    bool finite = true;
    for (int block = 0; block < 60; ++block)
    {
        uint32_t status = 0;
        EXPECT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx, 0, 0, &status, left.data(), right.data(), src.data()),
                  0);
        EXPECT_EQ(
            kyrAudio_SpatializeMonoSourceInterleaved(ctx, 1, 0, &status, interleaved.data(), src.data()), 0);
        int64_t count;
        double us;
        kyrAudio_GetPerformanceCounter(ctx, kyrAudioPerformanceCounter_Spatialization, &count, &us);
        for (int i = 0; i < length; ++i)
            finite = finite && std::isfinite(left[i]) && std::isfinite(interleaved[2 * i + 1]);
    }
    // The host loop ends only on this flag, so it must be set before the join or the join would
    // never return. The join in turn must come before the context and the buffers go out of scope.
    done = true;
    host.join();
    EXPECT_TRUE(finite);
}

TEST(ContextConcurrency, ProfilerSwitchedAndCountedWhileRendering)
{
    if (!threadsStart()) GTEST_SKIP() << "threads cannot be started here";
    const int length = 256;
    ContextHandle ctx(1, 48000, length);
    ASSERT_NE(ctx.get(), nullptr);
    ASSERT_EQ(kyrAudio_SetProfilerPort(ctx, 0), 0); // any free port
    kyrtest::Samples src(length), left(length), right(length);
    for (int i = 0; i < length; ++i)
        src[i] = std::sin(0.05f * i);

    // Renders take the context lock and then the profiler's; the host thread takes the profiler's
    // alone, and the room setter both in the render's order.
    std::atomic<bool> done(false);
    std::thread host(
        [&]
        {
            for (int i = 0; !done.load(); ++i)
            {
                // Switches every 8 passes: off at i = 0, on at 8, off at 16. The counts sent on
                // each pass therefore reach the profiler both while it is on and while it is off.
                if (i % 8 == 0) kyrAudio_SetProfilerEnabled(ctx, (i / 8) % 2);
                kyrAudioProfilerSetNumSpatializedSounds(ctx, i % 5);
                kyrAudioProfilerSetNumAmbisonicSounds(ctx, i % 3);
                kyrAudio_Enable(ctx, kyrAudioEnable_LateReverberation, i & 1);
                kyrAudioBoxRoomParameters room = {40,   0.3f, 0.3f,           0.3f, 0.3f,
                                                  0.3f, 0.3f, 6.0f + (i % 3), 3.0f, 4.0f};
                kyrAudio_SetSimpleBoxRoomParameters(ctx, &room);
            }
        });
    for (int block = 0; block < 60; ++block)
    {
        uint32_t status = 0;
        EXPECT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx, 0, 0, &status, left.data(), right.data(), src.data()),
                  0);
    }
    done = true;
    host.join();
    // The host thread may have stopped with the profiler on, so it is switched off explicitly. The
    // server pointer is read directly, without a lock, which is only sound because the other
    // thread has already been joined.
    EXPECT_EQ(kyrAudio_SetProfilerEnabled(ctx, 0), 0);
    EXPECT_EQ(ctx.get()->Profiler->server, nullptr);
}

namespace
{
// Renders one block of in through sources 0 to count - 1, placed at x and 2 m ahead of the listener
// (1 m behind it for each further source), and appends each source's left and right output to out.
void renderSources(kyrAudioContext ctx, int count, float x, const float* in, std::vector<float>& out)
{
    const int length = ctx->ACInputBufferLength;
    kyrtest::Samples left(length), right(length);
    for (int s = 0; s < count; ++s)
    {
        EXPECT_EQ(kyrAudio_SetAudioSourcePos(ctx, s, x, 0.0f, -2.0f + s), 0);
        uint32_t status = 0;
        EXPECT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx, s, 0, &status, left.data(), right.data(), in), 0);
        out.insert(out.end(), left.data(), left.data() + length);
        out.insert(out.end(), right.data(), right.data() + length);
    }
}
} // namespace

namespace
{
// Renders one block of source 0 on another thread while the caller waits, when no thread holds
// the context's lock (the thread does not wait for it).
struct RenderFromAnotherThread
{
    static kyrAudioContext& context()
    {
        static kyrAudioContext value = nullptr;
        return value;
    }
    static std::atomic<int>& rendered()
    {
        static std::atomic<int> value(0);
        return value;
    }
    static bool allocation()
    {
        std::thread render(
            []
            {
                if (!context()->ACLock.try_lock()) return;
                context()->ACLock.unlock();
                kyrtest::Samples in(256), left(256), right(256);
                uint32_t status = 0;
                if (kyrAudio_SpatializeMonoSourceLR(context(), 0, 0, &status, left.data(), right.data(),
                                                    in.data()) == 0)
                    rendered().fetch_add(1);
            });
        render.join();
        return true;
    }
};
} // namespace

// Each setter that grows the effects builds their storage with the context lock released: a render
// on another thread completes while each effect's storage is being allocated.
TEST(ContextConcurrency, GrowingSettersReleaseTheLockWhileTheyAllocate)
{
    if (!threadsStart()) GTEST_SKIP() << "threads cannot be started here";
    using Setter = kyrResult (*)(kyrAudioContext);
    struct Case
    {
        const char* name;
        Setter setter;
        int grown;
    };
    const Case cases[] = {
        {"room modelling",
         [](kyrAudioContext c) { return kyrAudio_Enable(c, kyrAudioEnable_SimpleRoomModeling, 1); }, 3},
        {"late reverberation",
         [](kyrAudioContext c) { return kyrAudio_Enable(c, kyrAudioEnable_LateReverberation, 1); }, 3},
        {"time of arrival",
         [](kyrAudioContext c)
         { return kyrAudio_SetAudioSourceFlags(c, 2, kyrAudioSourceFlag_DirectTimeOfArrival); },
         1},
        {"headphone correction",
         [](kyrAudioContext c)
         { return kyrAudio_SetHeadphoneModel(c, kyrAudioHeadphones_Vorn_INTERNAL0, nullptr, 0); },
         3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ContextHandle ctx(3, 48000, 256);
        ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, 0, 1.0f, 0.0f, -2.0f), 0);
        RenderFromAnotherThread::context() = ctx;
        RenderFromAnotherThread::rendered() = 0;
        gKyrAudioCreateAllocationFilter = RenderFromAnotherThread::allocation;
        EXPECT_EQ(c.setter(ctx), 0);
        gKyrAudioCreateAllocationFilter = nullptr;
        EXPECT_EQ(RenderFromAnotherThread::rendered().load(), c.grown);
        const std::vector<bool> grown = longResponses(ctx);
        EXPECT_EQ(std::count(grown.begin(), grown.end(), true), c.grown);
    }
}

// Two threads grow the sources' effects while two of the sources render: one switches room
// modelling and late reverberation on (every effect grows), the other asks two sources that do not
// render for time of arrival. The rendered sources are flagged to render without reflections, so
// the growth is all that happens to them: they render sample for sample what they render alone.
TEST(ContextConcurrency, EffectsGrowAsideWhileTheirSourcesRender)
{
    if (!threadsStart()) GTEST_SKIP() << "threads cannot be started here";
    const int length = 256, sources = 4, rendered = 2;
    auto renderBlocks =
        [&](kyrAudioContext ctx, int blocks, std::atomic<int>* started, const std::atomic<int>* finished)
    {
        kyrtest::Samples in(length);
        std::vector<float> out;
        for (int b = 0; b < blocks || (finished && finished->load() < 2); ++b)
        {
            if (started) started->store(b);
            for (int i = 0; i < length; ++i)
                in.data()[i] = 0.3f * std::sin(0.05f * static_cast<float>(b * length + i));
            renderSources(ctx, rendered, 1.0f + 0.02f * b, in.data(), out);
        }
        return out;
    };
    auto flagged = [&](kyrAudioContext ctx)
    {
        for (int s = 0; s < rendered; ++s)
            EXPECT_EQ(kyrAudio_SetAudioSourceFlags(ctx, s, kyrAudioSourceFlag_ReflectionsDisabled), 0);
    };

    ContextHandle ctx(sources, 48000, length);
    flagged(ctx);
    std::atomic<int> started{-1}, finished{0};
    auto waitForBlocks = [&]
    {
        while (started.load() < 4)
            std::this_thread::yield();
    };
    std::thread room(
        [&]
        {
            waitForBlocks();
            EXPECT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_SimpleRoomModeling, 1), 0);
            EXPECT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_LateReverberation, 1), 0);
            finished.fetch_add(1);
        });
    std::thread arrival(
        [&]
        {
            waitForBlocks();
            for (int s = rendered; s < sources; ++s)
                EXPECT_EQ(kyrAudio_SetAudioSourceFlags(ctx, s, kyrAudioSourceFlag_DirectTimeOfArrival), 0);
            finished.fetch_add(1);
        });
    const std::vector<float> together = renderBlocks(ctx, 16, &started, &finished);
    room.join();
    arrival.join();
    EXPECT_EQ(longResponses(ctx), std::vector<bool>(sources, true));

    ContextHandle alone(sources, 48000, length);
    flagged(alone);
    const int blocks = static_cast<int>(together.size() / (2 * rendered * length));
    EXPECT_EQ(renderBlocks(alone, blocks, nullptr, nullptr), together);
    EXPECT_EQ(longResponses(alone), std::vector<bool>(sources, false));
}

// One context renders while another thread builds and destroys contexts of 64 sources: the render
// neither races with the construction nor changes by a sample.
TEST(ContextConcurrency, RenderingGoesOnWhileOtherContextsAreBuiltAndDestroyed)
{
    const int length = 256, blocks = 40;
    auto renderAll = [&](std::atomic<bool>* building)
    {
        ContextHandle ctx(2, 48000, length);
        kyrtest::Samples in(length);
        for (int i = 0; i < length; ++i)
            in.data()[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        std::vector<float> out;
        for (int b = 0; b < blocks; ++b)
        {
            if (building && b == blocks / 4) building->store(true);
            renderSources(ctx, 2, 1.0f + 0.01f * b, in.data(), out);
        }
        return out;
    };
    const std::vector<float> alone = renderAll(nullptr);

    std::atomic<bool> start{false}, done{false};
    std::thread builder(
        [&]
        {
            while (!start.load())
                std::this_thread::yield();
            for (int round = 0; round < 3 && !done.load(); ++round)
            {
                kyrAudioContext other = nullptr;
                const kyrAudioContextConfiguration config = contextConfig(64, 48000, 512);
                EXPECT_EQ(kyrAudio_CreateContext(&other, &config), 0);
                kyrAudio_DestroyContext(other);
            }
        });
    const std::vector<float> together = renderAll(&start);
    done.store(true);
    start.store(true);
    builder.join();
    EXPECT_EQ(together, alone);
}
