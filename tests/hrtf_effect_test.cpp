// HRTF effect: input history, initialisation in both modes, block processing across changing
// block lengths and head sizes, the setters, reset and the simple variant.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"
#include "support/hrtf_effect_rig.h"

using kyrtest::FlatSet;
using kyrtest::Rig;

namespace
{
// Interaural delays of a source at +x for a spherical head, from the closed form.
void rightSourceDelays(float radius, int* left, int* right)
{
    const double r = std::min(radius, 1.0f);
    const double base = std::max(r / 343.0 * 1.5707963267948966, 0.0009375);
    *right = static_cast<int>(std::lround((base - r / 343.0) * 48000));
    *left = static_cast<int>(std::lround((base + 1.5707963267948966 * r / 343.0) * 48000));
}

std::vector<float> history(const KyrHQ::HRTFEffect::MonoBuffer& b)
{
    return std::vector<float>(b.mData, b.mData + b.mCapacity);
}
} // namespace

TEST(HRTFEffectHistory, GrowsKeepingSamplesAtTheEndAndNeverShrinks)
{
    KyrHQ::HRTFEffect::MonoBuffer b;
    b.clear(); // nothing to clear yet
    b.ensureCapacity(4);
    EXPECT_EQ(history(b), std::vector<float>(4, 0.0f));
    for (int i = 0; i < 4; ++i)
        b.mData[i] = static_cast<float>(i + 1);
    b.ensureCapacity(7);
    EXPECT_EQ(history(b), (std::vector<float>{0, 0, 0, 1, 2, 3, 4}));
    b.ensureCapacity(5);
    EXPECT_EQ(b.mCapacity, 7);
    b.consume(2);
    EXPECT_EQ(std::vector<float>(b.mData, b.mData + 5), (std::vector<float>{0, 1, 2, 3, 4}));
    b.clear();
    EXPECT_EQ(history(b), std::vector<float>(7, 0.0f));
}

// A stream written block by block, as process writes it, with blocks of changing length and the
// buffer growing on the way: after every block the buffer holds what a plain array that shifts
// every sample forward holds (the latest samples, zeros where it grew or before the first ones),
// however often the samples have slid or moved inside it.
TEST(HRTFEffectHistory, HoldsTheLatestSamplesAcrossChangingBlocksAndGrowth)
{
    struct Step
    {
        int capacity; // ensured before the block
        int block;
    };
    const Step steps[] = {{40, 8},  {40, 8},   {40, 39},  {40, 1},   {40, 17},  {40, 8},   {40, 8},
                          {40, 8},  {64, 30},  {64, 30},  {64, 63},  {64, 63},  {64, 2},   {64, 31},
                          {65, 1},  {65, 64},  {65, 64},  {65, 5},   {65, 5},   {65, 5},   {65, 5},
                          {65, 5},  {65, 5},   {65, 5},   {65, 5},   {65, 5},   {65, 5},   {65, 5},
                          {65, 5},  {65, 5},   {65, 5},   {65, 5},   {100, 10}, {100, 10}, {100, 99},
                          {100, 3}, {100, 50}, {100, 50}, {100, 50}, {100, 7}};
    const std::vector<float> input = kyrtest::noise(2048, kyrtest::kRigSeed, 1.0f);
    KyrHQ::HRTFEffect::MonoBuffer b;
    std::vector<float> shifted;
    size_t written = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(testing::Message() << "after " << written << " samples, block " << step.block);
        b.ensureCapacity(step.capacity);
        ASSERT_EQ(b.mCapacity, step.capacity);
        shifted.insert(shifted.begin(), static_cast<size_t>(step.capacity) - shifted.size(), 0.0f);
        b.consume(step.block);
        memcpy(b.mData + b.mCapacity - step.block, &input[written], sizeof(float) * step.block);
        shifted.erase(shifted.begin(), shifted.begin() + step.block);
        shifted.insert(shifted.end(), input.begin() + written, input.begin() + written + step.block);
        written += step.block;
        ASSERT_EQ(history(b), shifted);
    }
}

TEST(HRTFEffect, FreshEffectPassesMonoThroughUntilItHasAPosition)
{
    Rig rig;
    auto effect = rig.makeEffect();
    EXPECT_EQ(effect->irLength(), 0);
    EXPECT_EQ(effect->mMethod, InterpolationMethod_BlendMinDelay);
    EXPECT_FALSE(effect->mHasPosition);
    EXPECT_EQ(effect.get(), effect->next);
    EXPECT_EQ(effect.get(), effect->prev);

    const auto in = kyrtest::noise(300, kyrtest::kRigSeed, kyrtest::kRigLevel);
    std::vector<float> left(300, 9.0f), right(300, 9.0f);
    effect->process(in.data(), 1, left.data(), right.data(), 300);
    EXPECT_EQ(left, in);
    EXPECT_EQ(right, in);
    EXPECT_FALSE(effect->mHasStarted);

    effect->setPosition(KYR::Vector3f(0, 0, 2));
    EXPECT_EQ(effect->irLength(), KyrHQ::SIMPLE_IR_LENGTH);
}

TEST(HRTFEffect, InitRefusesWhatItCannotBuild)
{
    Rig rig;
    KyrHQ::HRTFEffect effect(false);
    EXPECT_EQ(effect.init(nullptr, KyrHQ::ConvolutionMode_Mono, 0, KyrHQ_AmbisonicFormat_None),
              KyrHQ_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(effect.mConvolution, nullptr);
    EXPECT_EQ(
        effect.init(rig.context.get(), static_cast<KyrHQ::ConvolutionMode>(7), 0, KyrHQ_AmbisonicFormat_None),
        KyrHQ_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(effect.mContext, nullptr);

    // Without a filter a positioned effect renders silence.
    effect.mHasPosition = true;
    std::vector<float> in(64, 1.0f), left(64, 9.0f), right(64, 9.0f);
    effect.process(in.data(), 1, left.data(), right.data(), 64);
    EXPECT_EQ(left, std::vector<float>(64, 0.0f));
    EXPECT_EQ(right, std::vector<float>(64, 0.0f));
}

// An ambisonic decoder needs no position; initialising it again as a mono effect drops that.
TEST(HRTFEffect, AmbisonicInitAndBackToMono)
{
    Rig rig(256, false);
    KyrHQ::HRTFEffect effect(false);
    ASSERT_EQ(effect.init(rig.context.get(), KyrHQ::ConvolutionMode_Ambi, 1, KyrHQ_AmbisonicFormat_AmbiX),
              KyrHQ_SUCCESS);
    EXPECT_TRUE(effect.mHasPosition);
    EXPECT_EQ(effect.mConvolutionMode, KyrHQ::ConvolutionMode_Ambi);
    const int capacity = effect.mInput.mCapacity;
    std::vector<float> in = kyrtest::noise(4 * 256, kyrtest::kRigSeed, kyrtest::kRigLevel), left(256),
                       right(256);
    for (int block = 0; block < 3; ++block)
        effect.process(in.data(), 4, left.data(), right.data(), 256);
    EXPECT_EQ(effect.mInput.mCapacity, capacity);
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]));
    effect.reset();
    EXPECT_TRUE(effect.mHasPosition);

    ASSERT_EQ(effect.init(rig.context.get(), KyrHQ::ConvolutionMode_Mono, 0, KyrHQ_AmbisonicFormat_None),
              KyrHQ_SUCCESS);
    EXPECT_FALSE(effect.mHasPosition);
    EXPECT_EQ(effect.mConvolutionMode, KyrHQ::ConvolutionMode_Mono);
}

// A stream cut into blocks of changing length, with the head radius changing on the way: every
// output sample is the input delayed by the current interaural delay, read from the history, and
// the history never reallocates.
TEST(HRTFEffect, HistoryFollowsChangingBlocksAndHeadRadius)
{
    struct Step
    {
        int length;
        float headRadius;
    } steps[] = {{512, 0.078f}, {256, 0.078f}, {512, 0.078f}, {100, 0.078f}, {512, 0.2f},
                 {384, 0.05f},  {512, 0.05f},  {7, 0.05f},    {512, 1.0f},   {512, 0.078f}};
    Rig rig;
    auto effect = rig.makeEffect();
    effect->mNFdist = 0.0f;
    const int capacity = effect->mInput.mCapacity;
    const auto in = kyrtest::noise(8192, kyrtest::kRigSeed, kyrtest::kRigLevel);
    const KYR::Vector3f position(2.0f, 0.0f, 0.0f);
    const float gains[2] = {0.4f * FlatSet::earGain(90, 0), 0.4f * FlatSet::earGain(90, 1)};
    size_t pos = 0;
    for (const Step& s : steps)
    {
        rig.context->snowmanConfig.headRadius = s.headRadius;
        std::vector<float> left(s.length), right(s.length);
        effect->setPosition(position);
        effect->process(&in[pos], 1, left.data(), right.data(), s.length);
        int delay[2];
        rightSourceDelays(s.headRadius, &delay[0], &delay[1]);
        if (pos > 0)
            for (int i = 0; i < s.length; ++i)
            {
                const long n = static_cast<long>(pos) + i;
                const float expectedL = n >= delay[0] ? gains[0] * in[n - delay[0]] : 0.0f;
                const float expectedR = n >= delay[1] ? gains[1] * in[n - delay[1]] : 0.0f;
                ASSERT_NEAR(left[i], expectedL, 2e-6f) << "radius " << s.headRadius << " sample " << i;
                ASSERT_NEAR(right[i], expectedR, 2e-6f) << "radius " << s.headRadius << " sample " << i;
            }
        pos += s.length;
    }
    EXPECT_EQ(effect->mInput.mCapacity, capacity);
}

TEST(HRTFEffect, HistoryLengthIsBoundedForAnyHeadRadius)
{
    Rig rig;
    auto effect = rig.makeEffect();
    struct Case
    {
        float radius;
        int expected;
    } cases[] = {{0.078f, 2 * 45 + 128}, {0.3f, 2 * 66 + 128}, {1.0f, 2 * 220 + 128},
                 {5.0f, 2 * 220 + 128},  {NAN, 2 * 45 + 128},  {INFINITY, 2 * 45 + 128},
                 {-1.0f, 2 * 45 + 128},  {0.0f, 2 * 45 + 128}};
    const int capacity = effect->mInput.mCapacity;
    const auto in = kyrtest::noise(512, kyrtest::kRigSeed, kyrtest::kRigLevel);
    std::vector<float> left(512), right(512);
    for (const Case& c : cases)
    {
        rig.context->snowmanConfig.headRadius = c.radius;
        EXPECT_EQ(effect->historyLength(), c.expected) << c.radius;
        effect->setPosition(KYR::Vector3f(1, 0, 1));
        effect->process(in.data(), 1, left.data(), right.data(), 512);
        EXPECT_EQ(effect->mInput.mCapacity, capacity) << c.radius;
    }
}

// A simple effect stays on its 128-tap path even when a headphone correction longer than 128
// taps is set, which would otherwise ask for the long image-source response.
TEST(HRTFEffect, SimpleEffectAlwaysTakesTheSimplePath)
{
    Rig rig(128);
    std::vector<float> correction(300, 0.0f);
    correction[0] = 1.0f;
    ASSERT_EQ(rig.context->headphoneConfig.setIR(correction.data(), 300, 48000, 48000), KyrHQ_SUCCESS);
    auto effect = rig.makeEffect(true);
    effect->mNFdist = 0.0f;
    const auto in = kyrtest::noise(2048, kyrtest::kRigSeed, kyrtest::kRigLevel);
    const auto out = kyrtest::render(*effect, in, 128, KYR::Vector3f(0, 0, 2));
    EXPECT_EQ(effect->irLength(), KyrHQ::SIMPLE_IR_LENGTH);
    for (size_t n = 256; n < in.size(); ++n)
    {
        ASSERT_NEAR(out.left[n], 0.4f * in[n - 45], 2e-6f) << n;
        ASSERT_NEAR(out.right[n], 0.4f * in[n - 45], 2e-6f) << n;
    }
    // No tail either: its response would not fit the simple buffers.
    effect->setLateReverberationEnabled(true);
    rig.context->settings.mSharedReverbEnabled = false;
    effect->setLateReverberationEnabled(false);
    effect->setLateReverberationEnabled(true);
    EXPECT_EQ(effect->irLength(), KyrHQ::SIMPLE_IR_LENGTH);
}

TEST(HRTFEffect, SettersChangeOnlyOnADifferentValue)
{
    Rig rig(256);
    auto effect = rig.makeEffect();
    effect->setBlendLength(100);
    EXPECT_EQ(effect->mConvolution->blendLength(), 100);
    effect->setBlendLength(5000);
    EXPECT_EQ(effect->mConvolution->blendLength(), 256);

    effect->setTimeOfArrivalEnabled(false);
    effect->setReflectionsEnabled(false);
    EXPECT_FALSE(effect->mDirtyReflections);
    effect->setReflectionsEnabled(true);
    EXPECT_TRUE(effect->mDirtyReflections);
    effect->mDirtyReflections = false;
    effect->setTimeOfArrivalEnabled(true);
    EXPECT_TRUE(effect->mDirtyReflections);
    effect->setTimeOfArrivalEnabled(false);
    effect->setReflectionsEnabled(false);

    // The interpolation method rebuilds only when it changes: the rebuild measures the distance.
    effect->setPosition(KYR::Vector3f(0, 0, 2));
    effect->mPosition = KYR::Vector3f(0, 0, 7);
    effect->setInterpolationMethod(InterpolationMethod_BlendMinDelay);
    EXPECT_FLOAT_EQ(effect->mDistance, 2.0f);
    effect->setInterpolationMethod(InterpolationMethod_Blend);
    EXPECT_FLOAT_EQ(effect->mDistance, 7.0f);
    EXPECT_EQ(effect->mMethod, InterpolationMethod_Blend);
}

// Reset drops the position and the reflection and tail switches (time of arrival stays) and clears
// the history, so the next render starts like a first one.
TEST(HRTFEffect, ResetStartsOverLikeAFreshEffect)
{
    Rig rig;
    auto used = rig.makeEffect();
    auto fresh = rig.makeEffect();
    const auto before = kyrtest::noise(2048, 7, kyrtest::kRigLevel);
    kyrtest::render(*used, before, 512, KYR::Vector3f(1, 0, 1));
    used->setTimeOfArrivalEnabled(true);
    used->setReflectionsEnabled(true);
    used->setLateReverberationEnabled(true);

    used->reset();
    EXPECT_TRUE(used->mTimeOfArrivalEnabled);
    EXPECT_FALSE(used->mReflectionsEnabled);
    EXPECT_FALSE(used->mReverbEnabled);
    EXPECT_FALSE(used->mDirtyReflections);
    EXPECT_FALSE(used->mHasPosition);
    EXPECT_FALSE(used->mHasStarted);
    EXPECT_EQ(used->mPosition, KYR::Vector3f(0, 0, 1));
    EXPECT_EQ(used->irLength(), 0);
    for (int i = 0; i < KyrHQ::SIMPLE_IR_LENGTH; ++i)
        ASSERT_TRUE(used->mIR[0][i] == 0.0f && used->mIR[1][i] == 0.0f);

    const auto in = kyrtest::noise(512, 9, kyrtest::kRigLevel);
    std::vector<float> left(512), right(512);
    used->process(in.data(), 1, left.data(), right.data(), 512);
    EXPECT_EQ(left, in);

    used->setTimeOfArrivalEnabled(false);
    const auto a = kyrtest::render(*used, in, 512, KYR::Vector3f(-1, 0.5f, 2));
    const auto b = kyrtest::render(*fresh, in, 512, KYR::Vector3f(-1, 0.5f, 2));
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}

TEST(HRTFEffect, CoefficientsAreCopiedAtEveryRebuild)
{
    Rig rig(512, false);
    auto effect = rig.makeEffect();
    for (int i = 0; i < KyrHQ::HRTFEffect::COEFFICIENT_COUNT; ++i)
        effect->mCoefs[i] = static_cast<float>(i);
    // A volumetric source: the copy is the rebuild's own coefficients, nothing of what was there.
    effect->mRadius = 0.5f;
    effect->setPosition(KYR::Vector3f(0, 0, 1));
    EXPECT_NE(effect->mCoefsCopy[0], 0.0f);
    for (int i = 0; i < KyrHQ::HRTFEffect::COEFFICIENT_COUNT; ++i)
        ASSERT_EQ(effect->mCoefsCopy[i], effect->mCoefs[i]) << i;
    // A point source has none.
    effect->mRadius = 0.0f;
    effect->setPosition(KYR::Vector3f(0, 0, 2));
    for (int i = 0; i < KyrHQ::HRTFEffect::COEFFICIENT_COUNT; ++i)
        ASSERT_EQ(effect->mCoefsCopy[i], 0.0f) << i;

    float gains[4];
    KyrHQ::HRTFEffect::CalculateAmbisonicCoefs(1, KYR::Vector3f(0, 0, 1), gains);
    EXPECT_FLOAT_EQ(gains[0], 1.0f);
}

// A still source re-posts nothing, yet every change of its response still reaches the output,
// also after a reset that emptied the filter.
TEST(HRTFEffect, StillSourceFollowsEveryChangeOfItsResponse)
{
    Rig rig;
    auto effect = rig.makeEffect();
    effect->mNFdist = 0.0f;
    effect->mMode = AttenuationMode_Fixed;
    effect->setBlendLength(64);
    const KYR::Vector3f ahead(0, 0, 2);
    const auto in = kyrtest::noise(512 * 6, kyrtest::kRigSeed, kyrtest::kRigLevel);
    std::vector<float> left(512), right(512);
    struct Step
    {
        float fixedGain;
        bool resetFirst;
    } steps[] = {{1.0f, false}, {1.0f, false}, {0.5f, false}, {0.5f, false}, {0.5f, true}, {0.5f, false}};
    size_t pos = 0;
    for (const Step& s : steps)
    {
        if (s.resetFirst) effect->reset();
        effect->mFixedGain = s.fixedGain;
        effect->setPosition(ahead);
        effect->process(&in[pos], 1, left.data(), right.data(), 512);
        // From the end of the cross-fade on, the block is the input at the new gain (after a
        // reset the history before the block is silent).
        for (int i = 64; i < 512; ++i)
        {
            const long n = static_cast<long>(pos) + i - 45;
            const float expected = (s.resetFirst && i < 45) || n < 0 ? 0.0f : 0.4f * s.fixedGain * in[n];
            ASSERT_NEAR(left[i], expected, 2e-6f) << "block " << pos / 512 << " sample " << i;
        }
        pos += 512;
    }
}

// A source standing still skips rebuilds whose inputs have not changed, and must rebuild as soon as
// anything a rebuild reads changes. For each change: "changed" renders three blocks, takes the
// change and renders three more; "fresh" is in the changed state from the start. Once the
// cross-fade is over both render the same response, sample for sample; "unchanged" shows the
// change is audible.
TEST(HRTFEffect, StillSourceRebuildsWhenAnythingTheRebuildReadsChanges)
{
    using Change = void (*)(Rig&, KyrHQ::HRTFEffect&);
    struct Case
    {
        const char* name;
        Change setup;
        Change change;
    };
    const Change none = [](Rig&, KyrHQ::HRTFEffect&) {};
    // The image-source path without jitter: reflections in a box room.
    const Change reflective = [](Rig& rig, KyrHQ::HRTFEffect& e)
    {
        rig.context->settings.mReverbRandomizationEnabled = false;
        KyrHQ::Room& room = rig.context->settings.mRoom;
        room.dimensions[0] = 6.0f, room.dimensions[1] = 3.0f, room.dimensions[2] = 5.0f;
        for (float& c : room.reflectionCoefficients)
            c = 0.7f;
        e.setReflectionsEnabled(true);
    };
    const Case cases[] = {
        {"source position", none, [](Rig&, KyrHQ::HRTFEffect& e) { e.mPosition = KYR::Vector3f(1, 0, 2); }},
        {"listener position", none,
         [](Rig& r, KyrHQ::HRTFEffect&)
         {
             r.context->listener.setOrientation(KYR::Vector3f(-1, 0, 0), KYR::Vector3f(0, 0, 1),
                                                KYR::Vector3f(0, 1, 0));
         }},
        {"listener orientation", none,
         [](Rig& r, KyrHQ::HRTFEffect&)
         {
             r.context->listener.setOrientation(KYR::Vector3f(0, 0, 0), KYR::Vector3f(0.6f, 0, 0.8f),
                                                KYR::Vector3f(0, 1, 0));
         }},
        {"head radius", none, [](Rig& r, KyrHQ::HRTFEffect&) { r.context->snowmanConfig.headRadius = 0.1f; }},
        {"fixed gain", none, [](Rig&, KyrHQ::HRTFEffect& e) { e.mFixedGain = 0.5f; }},
        {"attenuation mode", none,
         [](Rig&, KyrHQ::HRTFEffect& e) { e.mMode = AttenuationMode_InverseSquared; }},
        {"range", [](Rig&, KyrHQ::HRTFEffect& e) { e.mMode = AttenuationMode_InverseSquared; },
         [](Rig&, KyrHQ::HRTFEffect& e) { e.setAttenuationRange(0.25f, 1.5f); }},
        {"near-field distance", none, [](Rig&, KyrHQ::HRTFEffect& e) { e.mNFdist = 3.0f; }},
        {"interpolation method", none,
         [](Rig&, KyrHQ::HRTFEffect& e) { e.mMethod = InterpolationMethod_ChooseNearest; }},
        {"current data set", none,
         [](Rig& r, KyrHQ::HRTFEffect&) { r.context->hrtfManager.setDataSetIndex(0); }},
        {"time of arrival", none,
         [](Rig& r, KyrHQ::HRTFEffect& e)
         {
             r.context->settings.mReverbRandomizationEnabled = false;
             e.setTimeOfArrivalEnabled(true);
         }},
        {"room, with reflections", reflective,
         [](Rig& r, KyrHQ::HRTFEffect&)
         { r.context->settings.mRoom.reflectionCoefficients[WallLeft] = 0.2f; }},
        {"reflections switched off", reflective,
         [](Rig&, KyrHQ::HRTFEffect& e) { e.setReflectionsEnabled(false); }},
    };
    const int B = 512;
    const auto in = kyrtest::noise(B * 6, kyrtest::kRigSeed, kyrtest::kRigLevel);
    // The effect is moved to (0.7, 0, 2) before every block; a change of position moves it once.
    auto render = [&](Change setup, Change change, int changeAt)
    {
        Rig rig(B, true);
        auto effect = rig.makeEffect();
        effect->mMode = AttenuationMode_Fixed;
        effect->mNFdist = 0.0f;
        effect->setBlendLength(64);
        setup(rig, *effect);
        KYR::Vector3f position(0.7f, 0, 2);
        std::vector<float> left(in.size()), right(in.size());
        for (int b = 0; b < 6; ++b)
        {
            if (b == changeAt)
            {
                effect->mPosition = position;
                change(rig, *effect);
                position = effect->mPosition;
            }
            effect->setPosition(position);
            effect->process(&in[static_cast<size_t>(b * B)], 1, &left[static_cast<size_t>(b * B)],
                            &right[static_cast<size_t>(b * B)], B);
        }
        left.insert(left.end(), right.begin(), right.end());
        return left;
    };
    auto lastBlocks = [&](const std::vector<float>& v)
    {
        std::vector<float> out(v.begin() + 4 * B, v.begin() + 6 * B);
        out.insert(out.end(), v.begin() + 10 * B, v.end());
        return out;
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto changed = lastBlocks(render(c.setup, c.change, 3));
        const auto fresh = lastBlocks(render(c.setup, c.change, 0));
        const auto unchanged = lastBlocks(render(c.setup, none, 0));
        EXPECT_NE(fresh, unchanged);
        EXPECT_EQ(changed, fresh);
    }
}

// An effect built for the simple path and grown while it plays, its storage prepared aside with
// blocks rendered in between and taken over between two blocks, renders sample for sample what an
// effect built with long responses renders, before and after the switches that use them.
TEST(HRTFEffect, GrownAsideRendersAsOneBuiltWithLongResponses)
{
    struct Case
    {
        const char* name;
        int block;
        int prepareAt;  // block before which the storage is prepared
        int adoptAt;    // block before which the effect takes it over
        int switchesAt; // block before which reflections, time of arrival and the tail come on
    };
    const Case cases[] = {
        {"before the first block", 256, 0, 0, 0},
        {"while playing the simple path", 256, 2, 5, 7},
        {"taken over in the block of the switches", 512, 1, 4, 4},
        {"blocks that are not a power of two", 300, 3, 6, 8},
    };
    const int blocks = 14;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig(c.block, false);
        rig.context->settings.mSharedReverbEnabled = false;
        KyrHQ::Room& room = rig.context->settings.mRoom;
        room.dimensions[0] = 6.0f, room.dimensions[1] = 3.0f, room.dimensions[2] = 5.0f;
        for (float& r : room.reflectionCoefficients)
            r = 0.6f;
        auto built = rig.makeEffect();
        std::unique_ptr<KyrHQ::HRTFEffect> grown(new KyrHQ::HRTFEffect(false));
        ASSERT_EQ(
            grown->init(rig.context.get(), KyrHQ::ConvolutionMode_Mono, 0, KyrHQ_AmbisonicFormat_None, false),
            KyrHQ_SUCCESS);
        grown->setAttenuationRange(0.25f, 250.0f);
        grown->mRandomSeed = built->mRandomSeed;
        EXPECT_TRUE(built->hasLongResponses());
        EXPECT_FALSE(grown->hasLongResponses());

        const auto in =
            kyrtest::noise(static_cast<size_t>(blocks * c.block), kyrtest::kRigSeed, kyrtest::kRigLevel);
        kyrtest::Stereo out[2];
        KyrHQ::HRTFEffect* effects[2] = {built.get(), grown.get()};
        KyrHQ::HRTFEffect::LongResponses storage;
        for (int e = 0; e < 2; ++e)
        {
            out[e].left.assign(in.size(), 0.0f);
            out[e].right.assign(in.size(), 0.0f);
        }
        for (int b = 0; b < blocks; ++b)
        {
            if (b == c.prepareAt)
            {
                ASSERT_EQ(grown->prepareLongResponses(storage), KyrHQ_SUCCESS);
            }
            if (b == c.adoptAt) grown->adoptLongResponses(storage);
            EXPECT_EQ(grown->hasLongResponses(), b >= c.adoptAt) << "block " << b;
            const size_t pos = static_cast<size_t>(b * c.block);
            for (int e = 0; e < 2; ++e)
            {
                KyrHQ::HRTFEffect& effect = *effects[e];
                if (b == c.switchesAt)
                {
                    effect.setReflectionsEnabled(true);
                    effect.setTimeOfArrivalEnabled(true);
                }
                effect.setPosition(KYR::Vector3f(1.5f - 0.2f * b, 0.3f, 2.0f));
                if (b == c.switchesAt) effect.setLateReverberationEnabled(true);
                effect.process(&in[pos], 1, &out[e].left[pos], &out[e].right[pos], c.block);
            }
        }
        EXPECT_GT(built->irLength(), KyrHQ::SIMPLE_IR_LENGTH);
        EXPECT_EQ(grown->irLength(), built->irLength());
        EXPECT_EQ(out[1].left, out[0].left);
        EXPECT_EQ(out[1].right, out[0].right);
        // A second take-over of the storage, which now holds what the effect gave up, changes nothing.
        grown->adoptLongResponses(storage);
        EXPECT_TRUE(grown->hasLongResponses());
    }
}
