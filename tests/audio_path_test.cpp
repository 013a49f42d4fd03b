// The audio path allocates nothing: every per-block entry renders two warm-up blocks, then 50
// blocks under the allocation guard must allocate nothing. One row per entry and configuration;
// an entry added to the audio path adds its row here.
#include "HUX_Global.h"
#include "KYR_Audio.h"
#include "KYRAudio_AudioPath.h"
#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_HeadphoneConfig.h"
#include "support/allocation_guard.h"
#include "support/audio_context.h"
#include "support/signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using kyrtest::AllocationGuard;
using kyrtest::ContextHandle;
using kyrtest::Samples;

namespace
{
const int kWarmUpBlocks = 2;
const int kGuardedBlocks = 50;
const int kSources = 4;

// What one row renders: a context of kSources sources at 48000 Hz, prepared once, then one block
// per call of render(block index).
struct AudioPath
{
    explicit AudioPath(int length)
        : length(length), context(kSources, 48000, static_cast<uint32_t>(length)), in(length), left(length),
          right(length), interleaved(2 * length)
    {
        const std::vector<float> noise = kyrtest::noise(static_cast<size_t>(length), 7u, 0.5f);
        for (int i = 0; i < length; ++i)
            in.data()[i] = noise[static_cast<size_t>(i)];
    }

    // Every source at its place on a circle of 2 m, turned by step blocks when moving.
    void placeSources(int block, bool moving)
    {
        for (int s = 0; s < kSources; ++s)
        {
            const float a =
                1.5f * static_cast<float>(s) + (moving ? 0.05f * static_cast<float>(block) : 0.0f);
            EXPECT_EQ(kyrAudio_SetAudioSourcePos(context, s, 2.0f * std::sin(a), 0.3f, -2.0f * std::cos(a)),
                      0);
        }
    }

    void spatializeAll()
    {
        for (int s = 0; s < kSources; ++s)
        {
            uint32_t status = 0;
            EXPECT_EQ(
                kyrAudio_SpatializeMonoSourceLR(context, s, 0, &status, left.data(), right.data(), in.data()),
                0);
        }
    }

    int length;
    ContextHandle context;
    Samples in, left, right, interleaved;
    // Entries of their own, made by the rows that use them.
    kyrAudioAmbisonicStream stream = nullptr;
    std::vector<float> field; // first-order AmbiX input of one block
    kyrAudioSpectrumAnalyzer analyzer = nullptr;
    HUXSpatializerInstance* hux = nullptr;
};

struct Row
{
    std::string name;
    int length;
    std::function<void(AudioPath&)> prepare;     // once, before the warm-up
    std::function<void(AudioPath&, int)> render; // one block
    std::function<void(AudioPath&)> finish = {}; // after the guarded blocks
    // Whether the very first block allocates nothing either (everything is prepared when the
    // context and its settings are made).
    bool firstBlockToo = true;
};

std::ostream& operator<<(std::ostream& os, const Row& r)
{
    return os << r.name;
}

void nothing(AudioPath&) {}

// The plain spatialize road: sources placed (and moved) before every block.
std::function<void(AudioPath&, int)> spatialize(bool moving)
{
    return [moving](AudioPath& p, int block)
    {
        p.placeSources(block, moving);
        p.spatializeAll();
    };
}

std::function<void(AudioPath&)> enable(std::vector<kyrAudioEnable> switches)
{
    return [switches](AudioPath& p)
    {
        for (kyrAudioEnable what : switches)
            EXPECT_EQ(kyrAudio_Enable(p.context, what, 1), 0);
    };
}

std::vector<Row> rows()
{
    std::vector<Row> list;
    list.push_back({"direct_still_512", 512, nothing, spatialize(false)});
    list.push_back({"direct_moving_512", 512, nothing, spatialize(true)});
    list.push_back({"direct_moving_480", 480, nothing, spatialize(true)});
    list.push_back({"early_reflections", 512, enable({kyrAudioEnable_SimpleRoomModeling}), spatialize(true)});
    list.push_back({"reflections_with_per_source_tail", 512,
                    enable({kyrAudioEnable_SimpleRoomModeling, kyrAudioEnable_LateReverberation,
                            kyrAudioEnable_PerSourceReverb}),
                    spatialize(true)});
    list.push_back({"spectral_interpolation", 512,
                    [](AudioPath& p) {
                        EXPECT_EQ(kyrAudio_SetHRTFInterpolationMethod(
                                      p.context, kyrAudioHRTFInterpolationMethod_PhaseLerp),
                                  0);
                    },
                    spatialize(true)});
    list.push_back({"volumetric_source", 512,
                    [](AudioPath& p)
                    {
                        EXPECT_EQ(kyrAudio_SetHRTFModeSphericalHarmonicsEnabled(1), 0);
                        for (int s = 0; s < kSources; ++s)
                            EXPECT_EQ(kyrAudio_SetAudioSourceRadius(p.context, s, 1.5f), 0);
                    },
                    spatialize(true), [](AudioPath&) { kyrAudio_SetHRTFModeSphericalHarmonicsEnabled(0); }});
    // The sources feed the shared-reverb send and the mix consumes it, once per block.
    list.push_back(
        {"shared_reverb_send_and_mix", 512,
         enable({kyrAudioEnable_SimpleRoomModeling, kyrAudioEnable_LateReverberation}),
         [](AudioPath& p, int block)
         {
             p.placeSources(block, true);
             p.spatializeAll();
             uint32_t status = 0;
             EXPECT_EQ(kyrAudio_MixInSharedReverbLR(p.context, 0, &status, p.left.data(), p.right.data()), 0);
         }});
    list.push_back({"profiler_without_viewer", 512,
                    [](AudioPath& p) { EXPECT_EQ(kyrAudio_SetProfilerEnabled(p.context, 1), 0); },
                    spatialize(true), [](AudioPath& p) { kyrAudio_SetProfilerEnabled(p.context, 0); }});
    list.push_back({"ambisonic_stream_process", 512,
                    [](AudioPath& p)
                    {
                        ASSERT_EQ(kyrAudio_CreateAmbisonicStream(p.context, 48000, p.length,
                                                                 kyrAudioAmbisonicFormat_AmbiX, 1, &p.stream),
                                  0);
                        p.field = kyrtest::noise(4 * static_cast<size_t>(p.length), 11u, 0.25f);
                    },
                    [](AudioPath& p, int block)
                    {
                        const float a = 0.05f * static_cast<float>(block);
                        EXPECT_EQ(kyrAudio_SetAmbisonicOrientation(p.stream, std::sin(a), 0.0f, -std::cos(a),
                                                                   0.0f, 1.0f, 0.0f),
                                  0);
                        EXPECT_EQ(kyrAudio_ProcessAmbisonicStreamInterleaved(
                                      p.context, p.stream, p.field.data(), p.interleaved.data(), p.length),
                                  0);
                    },
                    [](AudioPath& p) { kyrAudio_DestroyAmbisonicStream(p.stream); }});
    list.push_back({"spectrum_analyzer_process", 512,
                    [](AudioPath& p)
                    {
                        ASSERT_EQ(kyrAudio_CreateSpectrumAnalyzer(2, 1024, 512, &p.analyzer), 0);
                        for (int i = 0; i < p.length; ++i)
                            p.interleaved.data()[2 * i] = p.interleaved.data()[2 * i + 1] = p.in.data()[i];
                    },
                    [](AudioPath& p, int)
                    {
                        EXPECT_EQ(kyrAudio_SpectrumAnalyzerProcessBufferInterleaved(
                                      p.analyzer, p.interleaved.data(), p.length),
                                  0);
                    },
                    [](AudioPath& p) { kyrAudio_DestroySpectrumAnalyzer(p.analyzer); }});
    list.push_back(
        {"hux_spatialize", 512,
         [](AudioPath& p)
         {
             ASSERT_EQ(HUX_InitSpatializerContext(48000, p.length, 0.25f, 250.0f), 0);
             p.hux = HUX_GetAvailableSpatializerInstance();
             ASSERT_NE(p.hux, nullptr);
         },
         [](AudioPath& p, int block)
         {
             const float a = 0.05f * static_cast<float>(block);
             EXPECT_EQ(HUX_SetSoundPositionXYZ(p.hux, 2.0f * std::sin(a), 0.0f, -2.0f * std::cos(a), 1.0f),
                       0);
             uint32_t status = 0;
             EXPECT_EQ(
                 HUX_Spatialize(p.hux, 0, &status, p.in.data(), p.left.data(), p.right.data(), 0.8f, 1.0f),
                 0);
         },
         [](AudioPath& p)
         {
             HUX_FreeSpatializerInstance(p.hux);
             HUX_DeleteSpatializerContext();
         }});
    return list;
}

class AudioPathAllocates : public ::testing::TestWithParam<Row>
{
};

// Allocations of blocks [from, to) of the row, after rendering blocks [0, from) unguarded.
size_t allocationsOf(const Row& row, int from, int to)
{
    AudioPath path(row.length);
    EXPECT_NE(path.context.get(), nullptr);
    if (path.context.get() == nullptr) return 0;
    row.prepare(path);
    for (int b = 0; b < from; ++b)
        row.render(path, b);
    size_t count = 0;
    {
        AllocationGuard guard;
        for (int b = from; b < to; ++b)
            row.render(path, b);
        count = guard.count();
    }
    if (row.finish) row.finish(path);
    return count;
}

TEST_P(AudioPathAllocates, NothingAfterTheWarmUp)
{
    if (!AllocationGuard::available()) GTEST_SKIP() << AllocationGuard::unavailableReason();
    EXPECT_EQ(allocationsOf(GetParam(), kWarmUpBlocks, kWarmUpBlocks + kGuardedBlocks), 0u)
        << "allocations in " << kGuardedBlocks << " blocks";
}

// Each case runs in a process of its own, so process-wide tables made on first use would show
// here too.
TEST_P(AudioPathAllocates, NothingInTheFirstBlock)
{
    if (!AllocationGuard::available()) GTEST_SKIP() << AllocationGuard::unavailableReason();
    if (!GetParam().firstBlockToo) GTEST_SKIP() << "this entry may allocate in its first block";
    EXPECT_EQ(allocationsOf(GetParam(), 0, 1), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, AudioPathAllocates, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// The guard itself: it sees the allocator calls it claims to count, on its own thread only. The
// pointers pass through volatile slots so that the compiler cannot drop an allocation it can see.
TEST(AllocationGuard, CountsEveryAllocatorEntryOnItsThread)
{
    if (!AllocationGuard::available()) GTEST_SKIP() << AllocationGuard::unavailableReason();
    void* volatile slot[6] = {};
    int* volatile number = nullptr;
    size_t count = 0, counted = 0, inOtherThread = 0;
    {
        AllocationGuard guard;
        slot[0] = malloc(16);
        slot[1] = calloc(4, 4);
        slot[1] = realloc(slot[1], 4096);
        void* aligned = nullptr;
        EXPECT_EQ(posix_memalign(&aligned, 16, 64), 0);
        slot[2] = aligned;
        slot[3] = aligned_alloc(16, 64);
        number = new int(3);
        count = guard.count();
        std::thread other(
            [&inOtherThread]
            {
                AllocationGuard own;
                int* volatile mine = new int(4);
                inOtherThread = own.count();
                delete mine;
            });
        other.join();
        counted = guard.count() - count;
    }
    for (void* p : slot)
        free(p);
    delete number;
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(inOtherThread, 1u);
    // Starting a thread allocates on this one; the other thread's allocation stays its own.
    EXPECT_GE(counted, 1u);
    AllocationGuard idle;
    EXPECT_EQ(idle.count(), 0u);
}
} // namespace

// A caller beyond a documented limit stops at the check, with the condition, file and line.
TEST(AudioPathDeathTest, ChannelCountIsChecked)
{
#if !defined(KYR_ENABLE_DCHECKS)
    GTEST_SKIP() << "the checks are compiled into the sanitizer builds only";
#else
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    HRTFDataSet data{};
    KyrHQ::HeadphoneConfig headphone;
    KyrHQ::ConvolutionFilterMono filter(256, 4096, data, headphone, false);
    const std::vector<float> ir(1000, 0.01f);
    filter.setIR(ir.data(), 0, ir.data(), 0, 1000);
    std::vector<float> in(512, 0.5f), left(512), right(512);
    headphone.prepare(filter.fftBlockSizeLong());
    // A mono filter handed two interleaved channels.
    EXPECT_DEATH(filter.process(in.data(), 2, 0, left.data(), right.data(), 256),
                 "KYR_DCHECK failed: .*channelCount.*KYRAudio_ConvolutionFilter.cpp:[0-9]+");
#endif
}
