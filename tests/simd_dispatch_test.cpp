// The code-path choice: the path follows the processor's feature words (each x86-64-v3 feature the
// AVX2 code may use, and the system's saving of the AVX registers, is required), the start-up
// choice follows the processor, and a scene rendered through the
// AVX2 path equals the SSE path's rendering bit for bit (direct path, early reflections, the shared
// reverb's convolution), in builds and on processors that have both paths.
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_SimdDispatch.h"
#include "KYR_Audio.h"
#include "KYR_Audio_Internal.h"
#include "support/audio_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <ostream>
#include <vector>

namespace
{
using KyrHQ::Simd::Path;

// One scene spans 48 blocks of 256 samples, 12288 in all, or 0.256 s at the 48000 Hz the context
// is opened with.
const int kBlock = 256;
const int kSources = 6;
const int kBlocks = 48;

struct Scene
{
    // Becomes the last part of the test's name through the generator at the end, so it must be
    // unique and hold only characters gtest accepts there.
    const char* name;
    bool reflections;
    bool sharedReverb;
};

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as Scene;
// without it a failing parameter would be printed as raw bytes.
void PrintTo(const Scene& scene, std::ostream* os)
{
    *os << scene.name;
}

// Renders moving sources (and the shared reverb's wet output) through the path in use.
std::vector<float> render(const Scene& scene)
{
    // Each call builds its own context, so the second rendering inherits no filter, delay or
    // reverb state from the first.
    kyrtest::ContextHandle context(kSources, 48000, kBlock);
    std::vector<float> out;
    // An empty result means there was no context; the calling test rejects it with its check that
    // the output is not empty.
    if (!context.get()) return out;
    kyrAudio_Enable(context, kyrAudioEnable_SimpleRoomModeling, scene.reflections);
    kyrAudio_Enable(context, kyrAudioEnable_LateReverberation, scene.sharedReverb);
    kyrAudioBoxRoomParameters room;
    std::memset(&room, 0, sizeof(room));
    room.brp_Size = sizeof(room);
    room.brp_ReflectLeft = room.brp_ReflectRight = room.brp_ReflectUp = room.brp_ReflectDown =
        room.brp_ReflectBehind = room.brp_ReflectFront = 0.8f;
    room.brp_Width = 6.0f;
    room.brp_Height = 3.0f;
    room.brp_Depth = 7.0f;
    kyrAudio_SetSimpleBoxRoomParameters(context, &room);
    KyrHQ::HRTFContext& engine = *context.get()->PAVState->veltra_hq_context;
    // Fixed seeds, 500 to 505 for the effects and 9 for the reverb, give both renderings the same
    // random start. They are set before the first block is rendered.
    for (int s = 0; s < kSources; ++s)
        context.get()->PAVState->veltra_hq_effects[s]->mRandomSeed = 500u + static_cast<unsigned>(s);
    engine.reverb.mRandomSeed = 9u;

    kyrtest::Samples src(kBlock), left(kBlock), right(kBlock);
    std::vector<float> wetLeft(kBlock), wetRight(kBlock);
    for (int b = 0; b < kBlocks; ++b)
    {
        for (int i = 0; i < kBlock; ++i)
        {
            // Counts samples over the whole scene, so the sines run on across block borders: block
            // 1 starts at 256, not 0.
            const float t = static_cast<float>(b * kBlock + i);
            src[i] = 0.4f * std::sin(0.031f * t) + 0.2f * std::sin(0.57f * t);
        }
        for (int s = 0; s < kSources; ++s)
        {
            // Spaces the sources 60 degrees apart and turns the ring by 0.02 radians a block, so
            // positions change between blocks. Source 0 starts at (0, 0, -2.5).
            const float a = 6.2831853f * s / kSources + 0.02f * b;
            kyrAudio_SetAudioSourcePos(context, s, 2.5f * std::sin(a), 0.3f * (s % 3), -2.5f * std::cos(a));
            uint32_t status = 0;
            EXPECT_EQ(kyrAudio_SpatializeMonoSourceLR(context, s, 0, &status, left.data(), right.data(),
                                                      src.data()),
                      0);
            out.insert(out.end(), left.data(), left.data() + kBlock);
            out.insert(out.end(), right.data(), right.data() + kBlock);
        }
        if (scene.sharedReverb)
        {
            // The test takes the reverb's input out of the context itself, under the context's
            // lock, after all six sources of the block have been rendered.
            kyrAudioContext c = context.get();
            std::lock_guard<kyrAudioLock> lock(c->ACLock);
            std::fill(wetLeft.begin(), wetLeft.end(), 0.0f);
            std::fill(wetRight.begin(), wetRight.end(), 0.0f);
            engine.reverb.process(c->ACReverbInput, wetLeft.data(), wetRight.data(), kBlock);
            // Input, mask and flag are cleared together once the block is consumed, so the next
            // block's sources start from an empty input.
            std::memset(c->ACReverbInput, 0, sizeof(float) * kBlock);
            c->ACReverbSoundMask = 0;
            c->ACReverbHasInput = false;
            out.insert(out.end(), wetLeft.begin(), wetLeft.end());
            out.insert(out.end(), wetRight.begin(), wetRight.end());
        }
    }
    return out;
}

// Feature words of a processor with every feature the AVX2 path needs (and others around them).
KyrHQ::Simd::FeatureWords fullWords()
{
    KyrHQ::Simd::FeatureWords w;
    w.maxLeaf = 0x16;
    w.leaf1Ecx = 0x7ffafbff; // SSE3 .. RDRAND, with MOVBE 22, OSXSAVE 27, AVX 28, F16C 29
    w.leaf7Ebx = 0x029c6fbf; // BMI1 3, AVX2 5, BMI2 8 and more
    w.maxExtendedLeaf = 0x80000008;
    w.extLeaf1Ecx = 0x00000121; // LAHF, LZCNT 5, PREFETCHW
    w.xcr0 = 0x7;               // x87, SSE and AVX state
    return w;
}

TEST(SimdDispatch, PathNeedsEveryAvx2FeatureAndTheSavedRegisterState)
{
    using Words = KyrHQ::Simd::FeatureWords;
    struct Case
    {
        const char* name;
        void (*change)(Words&);
        Path path;
    };
    const Case cases[] = {
        {"all features", [](Words&) {}, Path::AVX2},
        {"and the AVX-512 state", [](Words& w) { w.xcr0 |= 0xe0; }, Path::AVX2},
        {"no AVX", [](Words& w) { w.leaf1Ecx &= ~(1u << 28); }, Path::Baseline},
        {"no AVX2", [](Words& w) { w.leaf7Ebx &= ~(1u << 5); }, Path::Baseline},
        {"no BMI1", [](Words& w) { w.leaf7Ebx &= ~(1u << 3); }, Path::Baseline},
        {"no BMI2", [](Words& w) { w.leaf7Ebx &= ~(1u << 8); }, Path::Baseline},
        {"no F16C", [](Words& w) { w.leaf1Ecx &= ~(1u << 29); }, Path::Baseline},
        {"no LZCNT", [](Words& w) { w.extLeaf1Ecx &= ~(1u << 5); }, Path::Baseline},
        {"no MOVBE", [](Words& w) { w.leaf1Ecx &= ~(1u << 22); }, Path::Baseline},
        {"no OSXSAVE", [](Words& w) { w.leaf1Ecx &= ~(1u << 27); }, Path::Baseline},
        {"AVX state not saved", [](Words& w) { w.xcr0 &= ~(1u << 2); }, Path::Baseline},
        {"SSE state not saved", [](Words& w) { w.xcr0 &= ~(1u << 1); }, Path::Baseline},
        {"no leaf 7", [](Words& w) { w.maxLeaf = 6; }, Path::Baseline},
        {"no extended leaf 1", [](Words& w) { w.maxExtendedLeaf = 0x80000000; }, Path::Baseline},
        {"nothing", [](Words& w) { w = Words(); }, Path::Baseline},
    };
    for (const Case& c : cases)
    {
        Words w = fullWords();
        c.change(w);
        EXPECT_EQ(KyrHQ::Simd::chooseCodePath(w), c.path) << c.name;
    }
}

TEST(SimdDispatch, StartUpChoiceFollowsTheProcessor)
{
    // Holds only while nothing in the process has called selectPath yet, so it must stay ahead of
    // the calls below and of the scene tests.
    EXPECT_EQ(KyrHQ::Simd::currentPath(), KyrHQ::Simd::avx2Available() ? Path::AVX2 : Path::Baseline);
    EXPECT_TRUE(KyrHQ::Simd::selectPath(Path::Baseline));
    EXPECT_EQ(KyrHQ::Simd::currentPath(), Path::Baseline);
    // A path the build or processor lacks is refused and changes nothing.
    EXPECT_EQ(KyrHQ::Simd::selectPath(Path::AVX2), KyrHQ::Simd::avx2Available());
    EXPECT_EQ(KyrHQ::Simd::currentPath(), KyrHQ::Simd::avx2Available() ? Path::AVX2 : Path::Baseline);
}

class SimdDispatchScene : public ::testing::TestWithParam<Scene>
{
};

TEST_P(SimdDispatchScene, Avx2PathRendersTheSseOutputBitForBit)
{
    if (!KyrHQ::Simd::avx2Available()) GTEST_SKIP() << "this build or processor has no AVX2 path";
    ASSERT_TRUE(KyrHQ::Simd::selectPath(Path::Baseline));
    // The path is chosen before render() creates its context, so set-up and processing both run
    // under it.
    const std::vector<float> sse = render(GetParam());
    ASSERT_TRUE(KyrHQ::Simd::selectPath(Path::AVX2));
    const std::vector<float> avx2 = render(GetParam());
    ASSERT_EQ(sse.size(), avx2.size());
    ASSERT_FALSE(sse.empty());
    float peak = 0.0f;
    for (float v : sse)
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 1e-3f); // the scene is audible, so equality says something
    // The size itself stands for "no difference"; the loop stops at the first index whose bits
    // differ. Comparing bytes also tells 0.0 from -0.0, which == would not.
    size_t firstDifference = sse.size();
    for (size_t i = 0; i < sse.size() && firstDifference == sse.size(); ++i)
        if (std::memcmp(&sse[i], &avx2[i], sizeof(float)) != 0) firstDifference = i;
    // gtest evaluates the streamed operands only when the check fails, so the one-past-the-end
    // index is not read when the outputs match.
    EXPECT_EQ(firstDifference, sse.size()) << "first differing sample " << firstDifference << ": "
                                           << sse[firstDifference] << " vs " << avx2[firstDifference];
}

INSTANTIATE_TEST_SUITE_P(Scenes, SimdDispatchScene,
                         ::testing::Values(Scene{"directPath", false, false},
                                           Scene{"reflections", true, false},
                                           Scene{"sharedReverb", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace
