// Shared reverb mix and range: refused calls with their codes and log lines, the switch and
// alignment refusals, the status word and tail count over silent blocks, the silence flag, the
// send's clearing, the performance counter, interleaved against split output, and the range's
// dirty flag and profiler report.
#include "KYR_Audio.h"
#include "KYR_Audio_Internal.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_Profiler.h"
#include "support/audio_context.h"
#include "support/log_capture.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using kyrtest::ContextHandle;
using kyrtest::LogCapture;
using kyrtest::logLine;
using kyrtest::Samples;
using kyrtest::texts;

namespace
{
const uint32_t kFinished = kyrAudioSpatializationStatus_Finished;
const uint32_t kWorking = kyrAudioSpatializationStatus_Working;
const uint32_t kSilence = kyrAudioSpatializationFlag_Silence;
const uint32_t kUntouched = 0xABCD;

const char* const kLRSignature =
    "kyrResult kyrAudio_MixInSharedReverbLR(kyrAudioContext, uint32_t, uint32_t*, float*, float*)";
const char* const kInterleavedSignature =
    "kyrResult kyrAudio_MixInSharedReverbInterleaved(kyrAudioContext, uint32_t, uint32_t*, float*)";
const char* const kSetRangeSignature =
    "kyrResult kyrAudio_SetSharedReverbRange(kyrAudioContext, float, float)";
const char* const kGetRangeSignature =
    "kyrResult kyrAudio_GetSharedReverbRange(kyrAudioContext, float*, float*)";

// A context with late reverberation on (shared, per-source off), aligned destinations and a send
// that the tests fill directly or through a spatialized source.
class Mix : public testing::Test
{
protected:
    void make(int length, int sources = 2)
    {
        mLength = length;
        mContext.reset(new ContextHandle(sources, 48000, length));
        ASSERT_NE(ctx(), nullptr);
        ASSERT_EQ(kyrAudio_Enable(ctx(), kyrAudioEnable_LateReverberation, 1), 0);
        mLeft.reset(new Samples(2 * length + 4));
        mRight.reset(new Samples(length + 4));
    }
    kyrAudioContext ctx() const { return mContext->get(); }
    float* left() { return mLeft->data(); }
    float* right() { return mRight->data(); }
    KyrHQ::Reverb& reverb() const { return ctx()->PAVState->veltra_hq_context->reverb; }
    int64_t mixCount() const
    {
        return ctx()->ACPerformanceCounters.APC_Counters[kyrAudioPerformanceCounter_SharedReverb].Count;
    }

    // A send as the spatialize calls leave it: an impulse and a decaying tone, source 0's bit set.
    void feed(float scale = 1.0f)
    {
        float* send = ctx()->ACReverbInput;
        for (int i = 0; i < mLength; ++i)
            send[i] += scale * (i == 3 ? 1.0f : 0.3f * std::sin(0.05f * i) * std::exp(-0.01f * i));
        ctx()->ACReverbHasInput = true;
        ctx()->ACReverbSoundMask |= 1;
    }
    void fillOutputs(float value)
    {
        for (int i = 0; i < mLength; ++i)
            left()[i] = right()[i] = value;
    }

    // One LR mix; the status word, or ~0 when the call is refused.
    uint32_t mix(uint32_t flags = 0)
    {
        uint32_t status = kUntouched;
        const kyrResult r = kyrAudio_MixInSharedReverbLR(ctx(), flags, &status, left(), right());
        EXPECT_EQ(r, 0);
        return r == 0 ? status : ~0u;
    }

    bool sendIsClear() const
    {
        for (int i = 0; i < mLength; ++i)
            if (ctx()->ACReverbInput[i] != 0.0f) return false;
        return !ctx()->ACReverbHasInput && ctx()->ACReverbSoundMask == 0;
    }

    int mLength = 0;
    std::unique_ptr<ContextHandle> mContext;
    std::unique_ptr<Samples> mLeft, mRight;
};

double energy(const float* x, int n)
{
    double e = 0;
    for (int i = 0; i < n; ++i)
        e += double(x[i]) * x[i];
    return e;
}
} // namespace

TEST_F(Mix, RefusedCallsLogTheirMessageAndTouchNothing)
{
    make(512);
    feed();
    reverb().mReverbDirty = false;
    const std::string invalid = "Invalid parameter";
    const std::string greater = "RangeMin %f is greater than RangeMax %f";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    char buffer[128];
    auto format = [&](const std::string& f, auto... values)
    {
        std::snprintf(buffer, sizeof(buffer), f.c_str(), values...);
        return std::string(buffer);
    };
    kyrAudioContext_ sourceless{}; // a context whose sources were never created
    sourceless.ACSources = nullptr;
    float lo = 7.0f, hi = 8.0f;
    uint32_t status = kUntouched;
    float* l = left();
    float* r = right();
    struct Case
    {
        const char* signature;
        const char* name;
        std::string message;
        kyrResult code;
        std::function<kyrResult()> call;
    };
    const Case cases[] = {
        {kLRSignature, "kyrAudio_MixInSharedReverbLR", invalid, 2001,
         [&] { return kyrAudio_MixInSharedReverbLR(nullptr, 0, &status, l, r); }},
        {kLRSignature, "kyrAudio_MixInSharedReverbLR", invalid, 2001,
         [&] { return kyrAudio_MixInSharedReverbLR(&sourceless, 0, &status, l, r); }},
        {kLRSignature, "kyrAudio_MixInSharedReverbLR", invalid, 2001,
         [&] { return kyrAudio_MixInSharedReverbLR(ctx(), 0, &status, nullptr, r); }},
        {kLRSignature, "kyrAudio_MixInSharedReverbLR", invalid, 2001,
         [&] { return kyrAudio_MixInSharedReverbLR(ctx(), 0, &status, l, nullptr); }},
        {kLRSignature, "kyrAudio_MixInSharedReverbLR", "", 2004,
         [&] { return kyrAudio_MixInSharedReverbLR(ctx(), 0, &status, l + 1, r); }},
        {kLRSignature, "kyrAudio_MixInSharedReverbLR", "", 2004,
         [&] { return kyrAudio_MixInSharedReverbLR(ctx(), 0, &status, l, r + 2); }},
        {kInterleavedSignature, "kyrAudio_MixInSharedReverbInterleaved", invalid, 2001,
         [&] { return kyrAudio_MixInSharedReverbInterleaved(nullptr, 0, &status, l); }},
        {kInterleavedSignature, "kyrAudio_MixInSharedReverbInterleaved", invalid, 2001,
         [&] { return kyrAudio_MixInSharedReverbInterleaved(&sourceless, 0, &status, l); }},
        {kInterleavedSignature, "kyrAudio_MixInSharedReverbInterleaved", invalid, 2001,
         [&] { return kyrAudio_MixInSharedReverbInterleaved(ctx(), 0, &status, nullptr); }},
        {kInterleavedSignature, "kyrAudio_MixInSharedReverbInterleaved", "", 2004,
         [&] { return kyrAudio_MixInSharedReverbInterleaved(ctx(), 0, &status, l + 3); }},
        {"", "MixInSharedReverbInternal", "", 2004,
         [&] { return MixInSharedReverbInternal(ctx(), 0, &status, l, r + 1); }},
        {kSetRangeSignature, "kyrAudio_SetSharedReverbRange", invalid, 2001,
         [&] { return kyrAudio_SetSharedReverbRange(nullptr, 1.0f, 2.0f); }},
        {kSetRangeSignature, "kyrAudio_SetSharedReverbRange", invalid, 2001,
         [&] { return kyrAudio_SetSharedReverbRange(&sourceless, 1.0f, 2.0f); }},
        {kSetRangeSignature, "kyrAudio_SetSharedReverbRange", format(greater, 5.0, 5.0), 2001,
         [&] { return kyrAudio_SetSharedReverbRange(ctx(), 5.0f, 5.0f); }},
        {kSetRangeSignature, "kyrAudio_SetSharedReverbRange", format(greater, 6.5, 2.0), 2001,
         [&] { return kyrAudio_SetSharedReverbRange(ctx(), 6.5f, 2.0f); }},
        {kSetRangeSignature, "kyrAudio_SetSharedReverbRange", "RangeMin -2 is less than 0.0", 2001,
         [&] { return kyrAudio_SetSharedReverbRange(ctx(), -2.75f, 10.0f); }},
        {kSetRangeSignature, "kyrAudio_SetSharedReverbRange", "RangeMin 0 is less than 0.0", 2001,
         [&] { return kyrAudio_SetSharedReverbRange(ctx(), -0.5f, 10.0f); }},
        {kSetRangeSignature, "kyrAudio_SetSharedReverbRange", format("RangeMin %d is less than 0.0", INT_MIN),
         2001, [&] { return kyrAudio_SetSharedReverbRange(ctx(), -1e20f, 10.0f); }},
        {kSetRangeSignature, "kyrAudio_SetSharedReverbRange", invalid, 2001,
         [&] { return kyrAudio_SetSharedReverbRange(ctx(), nan, 10.0f); }},
        {kSetRangeSignature, "kyrAudio_SetSharedReverbRange", invalid, 2001,
         [&] { return kyrAudio_SetSharedReverbRange(ctx(), 1.0f, nan); }},
        {kSetRangeSignature, "kyrAudio_SetSharedReverbRange", invalid, 2001,
         [&] { return kyrAudio_SetSharedReverbRange(ctx(), 1.0f, inf); }},
        {kSetRangeSignature, "kyrAudio_SetSharedReverbRange", invalid, 2001,
         [&] { return kyrAudio_SetSharedReverbRange(ctx(), -inf, 1.0f); }},
        {kGetRangeSignature, "kyrAudio_GetSharedReverbRange", invalid, 2001,
         [&] { return kyrAudio_GetSharedReverbRange(nullptr, &lo, &hi); }},
        {kGetRangeSignature, "kyrAudio_GetSharedReverbRange", invalid, 2001,
         [&] { return kyrAudio_GetSharedReverbRange(&sourceless, &lo, &hi); }},
        {kGetRangeSignature, "kyrAudio_GetSharedReverbRange", invalid, 2001,
         [&] { return kyrAudio_GetSharedReverbRange(ctx(), nullptr, &hi); }},
        {kGetRangeSignature, "kyrAudio_GetSharedReverbRange", invalid, 2001,
         [&] { return kyrAudio_GetSharedReverbRange(ctx(), &lo, nullptr); }},
    };
    std::vector<float> send(ctx()->ACReverbInput, ctx()->ACReverbInput + mLength);
    fillOutputs(3.0f);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + ": " + c.message);
        LogCapture log;
        EXPECT_EQ(c.call(), c.code);
        const std::vector<std::string> expected =
            c.message.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{logLine(c.signature, c.name, c.message)};
        EXPECT_EQ(texts(log.take()), expected);
        EXPECT_EQ(status, kUntouched);
        EXPECT_EQ(lo, 7.0f);
        EXPECT_EQ(hi, 8.0f);
        EXPECT_EQ(left()[0], 3.0f);
        EXPECT_EQ(right()[mLength - 1], 3.0f);
        EXPECT_EQ(std::vector<float>(ctx()->ACReverbInput, ctx()->ACReverbInput + mLength), send);
        EXPECT_TRUE(ctx()->ACReverbHasInput);
        EXPECT_EQ(ctx()->ACSharedReverbTailSamplesRemaining, -1);
        EXPECT_EQ(mixCount(), 0);
        EXPECT_EQ(reverb().mMinimumDistance, 0.25f);
        EXPECT_EQ(reverb().mMaximumDistance, 250.0f);
        EXPECT_FALSE(reverb().mReverbDirty);
    }
}

// Late reverberation off, or per-source reverberation on: 2009 without a log line, nothing touched
// (the interleaved variant and the common body alike).
TEST_F(Mix, TheSwitchesRefuseTheMixSilently)
{
    struct Case
    {
        bool late, perSource;
    };
    for (const Case c : {Case{false, false}, Case{true, true}, Case{false, true}})
    {
        SCOPED_TRACE(std::to_string(c.late) + std::to_string(c.perSource));
        make(256);
        ASSERT_EQ(kyrAudio_Enable(ctx(), kyrAudioEnable_LateReverberation, c.late), 0);
        ASSERT_EQ(kyrAudio_Enable(ctx(), kyrAudioEnable_PerSourceReverb, c.perSource), 0);
        feed();
        fillOutputs(2.0f);
        uint32_t status = kUntouched;
        LogCapture log;
        EXPECT_EQ(kyrAudio_MixInSharedReverbLR(ctx(), 0, &status, left(), right()),
                  kyrError_SharedReverbDisabled);
        EXPECT_EQ(kyrAudio_MixInSharedReverbInterleaved(ctx(), 0, &status, left()),
                  kyrError_SharedReverbDisabled);
        EXPECT_EQ(MixInSharedReverbInternal(ctx(), 0, &status, left(), right()),
                  kyrError_SharedReverbDisabled);
        EXPECT_TRUE(log.take().empty());
        EXPECT_EQ(status, kUntouched);
        EXPECT_EQ(left()[5], 2.0f);
        EXPECT_EQ(right()[5], 2.0f);
        EXPECT_TRUE(ctx()->ACReverbHasInput);
        EXPECT_EQ(ctx()->ACReverbInput[3], 1.0f);
        EXPECT_EQ(mixCount(), 0);
    }
}

// Only power-of-two blocks of at least 256 frames need aligned destinations.
TEST_F(Mix, MisalignedDestinationsAreRefusedOnlyForAlignedBlockLengths)
{
    for (int length : {128, 300, 256, 1024})
    {
        SCOPED_TRACE(length);
        make(length);
        const bool strict = length >= 256 && (length & (length - 1)) == 0;
        feed();
        uint32_t status = kUntouched;
        const kyrResult r = kyrAudio_MixInSharedReverbLR(ctx(), 0, &status, left() + 1, right() + 3);
        EXPECT_EQ(r, strict ? kyrError_AudioBadAlignment : 0);
        EXPECT_EQ(status, strict ? kUntouched : kWorking);
        EXPECT_EQ(sendIsClear(), !strict);
        feed();
        EXPECT_EQ(kyrAudio_MixInSharedReverbInterleaved(ctx(), 0, &status, left() + 2),
                  strict ? kyrError_AudioBadAlignment : 0);
    }
}

TEST_F(Mix, TheTailRunsDownOverSilentBlocks)
{
    for (int length : {256, 300})
    {
        SCOPED_TRACE(length);
        make(length);
        feed();
        fillOutputs(0.0f);
        EXPECT_EQ(mix(), kWorking);
        double sound = energy(left(), length) + energy(right(), length);
        EXPECT_TRUE(sendIsClear());
        const int tail = reverb().irLength();
        ASSERT_GT(tail, length);
        EXPECT_EQ(ctx()->ACSharedReverbTailSamplesRemaining, tail);
        EXPECT_EQ(mixCount(), 1);

        // Blocks without input count the tail down; the one that uses it up reports both bits.
        const int workingBlocks = (tail + length - 1) / length - 1;
        for (int k = 1; k <= workingBlocks; ++k)
        {
            fillOutputs(0.0f);
            ASSERT_EQ(mix(), kWorking) << "silent block " << k;
            sound += energy(left(), length) + energy(right(), length);
            EXPECT_EQ(ctx()->ACSharedReverbTailSamplesRemaining, tail - k * length);
        }
        EXPECT_GT(sound, 0.0);
        EXPECT_EQ(mix(), kWorking | kFinished);
        EXPECT_EQ(ctx()->ACSharedReverbTailSamplesRemaining, -1);
        const int64_t processed = mixCount();
        EXPECT_EQ(processed, 2 + workingBlocks);

        // Finished alone from then on: the destinations stay as they are and nothing is counted.
        fillOutputs(9.0f);
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(mix(), kFinished);
        EXPECT_EQ(left()[0], 9.0f);
        EXPECT_EQ(right()[length - 1], 9.0f);
        EXPECT_EQ(mixCount(), processed);

        // New input starts the tail over; a null status pointer is allowed.
        feed();
        EXPECT_EQ(kyrAudio_MixInSharedReverbLR(ctx(), 0, nullptr, left(), right()), 0);
        EXPECT_EQ(ctx()->ACSharedReverbTailSamplesRemaining, tail);
    }
}

// The silence flag makes a block count as one without input, whatever the send holds.
TEST_F(Mix, TheSilenceFlagMeansNoInput)
{
    make(256);
    // No tail yet: Finished at once, and the send keeps its content for the next mix.
    feed();
    fillOutputs(1.5f);
    EXPECT_EQ(mix(kSilence | 0x7), kFinished);
    EXPECT_EQ(left()[10], 1.5f);
    EXPECT_EQ(ctx()->ACReverbInput[3], 1.0f);
    EXPECT_TRUE(ctx()->ACReverbHasInput);
    EXPECT_EQ(ctx()->ACReverbSoundMask, 1u);
    EXPECT_EQ(mixCount(), 0);

    // With tail remaining the send is processed, counted down rather than restarted, and cleared.
    EXPECT_EQ(mix(), kWorking);
    const int tail = ctx()->ACSharedReverbTailSamplesRemaining;
    feed();
    EXPECT_EQ(mix(kSilence), kWorking);
    EXPECT_EQ(ctx()->ACSharedReverbTailSamplesRemaining, tail - 256);
    EXPECT_TRUE(sendIsClear());
}

// The mix adds to what the destinations hold; the interleaved variant writes the same samples
// pairwise. Three twin contexts receive the same send over a few blocks.
TEST_F(Mix, InterleavedEqualsSplitAndBothAdd)
{
    const int length = 256;
    ContextHandle a(1, 48000, length), b(1, 48000, length), c(1, 48000, length);
    Samples la(length), ra(length), lb(length), rb(length), ic(2 * length);
    for (kyrAudioContext context : {a.get(), b.get(), c.get()})
        ASSERT_EQ(kyrAudio_Enable(context, kyrAudioEnable_LateReverberation, 1), 0);
    double sound = 0;
    for (int block = 0; block < 12; ++block)
    {
        SCOPED_TRACE(block);
        for (kyrAudioContext context : {a.get(), b.get(), c.get()})
        {
            if (block >= 3) break; // tail only from here on
            for (int i = 0; i < length; ++i)
                context->ACReverbInput[i] = std::sin(0.013f * (i + block * length) * (block + 1));
            context->ACReverbHasInput = true;
        }
        for (int i = 0; i < length; ++i)
        {
            la[i] = ra[i] = 0.0f;
            lb[i] = 0.25f * i;
            rb[i] = -0.5f;
            ic[2 * i] = 0.25f * i;
            ic[2 * i + 1] = -0.5f;
        }
        uint32_t sa = 0, sb = 0, sc = 0;
        ASSERT_EQ(kyrAudio_MixInSharedReverbLR(a, 0, &sa, la.data(), ra.data()), 0);
        ASSERT_EQ(kyrAudio_MixInSharedReverbLR(b, 0, &sb, lb.data(), rb.data()), 0);
        ASSERT_EQ(kyrAudio_MixInSharedReverbInterleaved(c, 0, &sc, ic.data()), 0);
        EXPECT_EQ(sa, kWorking);
        EXPECT_EQ(sb, sa);
        EXPECT_EQ(sc, sa);
        sound += std::min(energy(la.data(), length), energy(ra.data(), length));
        for (int i = 0; i < length; ++i)
        {
            // Within the rounding of the sum with the offset already there.
            ASSERT_NEAR(lb[i] - 0.25f * i, la[i], 1e-6f * (1.0f + 0.25f * i)) << i;
            ASSERT_NEAR(rb[i] + 0.5f, ra[i], 1e-6f) << i;
            ASSERT_EQ(ic[2 * i], lb[i]) << i;
            ASSERT_EQ(ic[2 * i + 1], rb[i]) << i;
        }
    }
    EXPECT_GT(sound, 0.0);
}

// End to end: a spatialized source feeds the send and the mix consumes it.
TEST_F(Mix, ASpatializedSourceFeedsTheMix)
{
    make(256);
    Samples src(256);
    for (int i = 0; i < 256; ++i)
        src[i] = std::sin(0.1f * i);
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 1, 1.0f, 0.0f, -2.0f), 0);
    uint32_t status = 0;
    ASSERT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx(), 1, 0, &status, left(), right(), src.data()), 0);
    ASSERT_TRUE(ctx()->ACReverbHasInput);
    EXPECT_EQ(ctx()->ACReverbSoundMask, 2u);
    EXPECT_EQ(mix(), kWorking);
    EXPECT_TRUE(sendIsClear());
    // The response starts after the first image sources' delay: listen over a few blocks.
    double sound = 0;
    for (int block = 0; block < 12; ++block)
    {
        fillOutputs(0.0f);
        EXPECT_EQ(mix(), kWorking);
        sound += energy(left(), 256) + energy(right(), 256);
    }
    EXPECT_GT(sound, 0.0);
}

// A changed range has the response rebuilt for it before the call returns; the range in force
// leaves the response as it is. Either is reported to the profiler.
TEST_F(Mix, AChangedRangeIsBuiltAtOnce)
{
    make(256);
    float lo = 0, hi = 0;
    ASSERT_EQ(kyrAudio_GetSharedReverbRange(ctx(), &lo, &hi), 0);
    EXPECT_EQ(lo, 0.25f);
    EXPECT_EQ(hi, 250.0f);
    reverb().refreshLateReverberation();
    const auto response = [&]
    {
        const int n = reverb().mResponseLength;
        std::vector<float> both(reverb().mResponse[0], reverb().mResponse[0] + n);
        both.insert(both.end(), reverb().mResponse[1], reverb().mResponse[1] + n);
        return both;
    };

    AudioProfiler& profiler = *ctx()->Profiler;
    profiler.enabled = true; // metrics are kept (and queued) without a viewer
    struct Case
    {
        float lo, hi;
        bool rebuilt;
    };
    // Fewer orders (100 m), the same range, a nearer start, more orders (400 m), none (0.5 m).
    const Case cases[] = {{0.25f, 250.0f, false}, {1.0f, 100.0f, true}, {1.0f, 100.0f, false},
                          {0.0f, 100.0f, true},   {0.0f, 400.0f, true}, {0.0f, 0.5f, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.lo) + " " + std::to_string(c.hi));
        const std::vector<float> before = response();
        profiler.lastSharedReverbRangeMin = -1.0f;
        std::unique_ptr<LogCapture> log(new LogCapture);
        const kyrResult r = kyrAudio_SetSharedReverbRange(ctx(), c.lo, c.hi);
        const std::vector<std::string> lines = texts(log->take());
        log.reset();
        ASSERT_EQ(r, 0);
        EXPECT_EQ(lines, std::vector<std::string>{});
        EXPECT_FALSE(reverb().responseOutdated());
        EXPECT_FALSE(reverb().rebuildInProgress());
        const std::vector<float> built = response();
        EXPECT_EQ(built != before, c.rebuilt);
        // The response in force is the one a whole rebuild gives for the new range.
        reverb().mReverbDirty = true;
        reverb().refreshLateReverberation();
        EXPECT_EQ(response(), built);
        // Without a viewer the first message of the pair fails to go out and the second is not tried.
        EXPECT_EQ(profiler.lastSharedReverbRangeMin, c.lo);
        ASSERT_EQ(kyrAudio_GetSharedReverbRange(ctx(), &lo, &hi), 0);
        EXPECT_EQ(lo, c.lo);
        EXPECT_EQ(hi, c.hi);
    }
    profiler.enabled = false;
}

namespace
{
kyrAudioBoxRoomParameters uniformRoom(float reflection, float width, float height, float depth)
{
    const float r = reflection;
    return kyrAudioBoxRoomParameters{40, r, r, r, r, r, r, width, height, depth};
}

// What the shared reverb added while one sound played: its energy and the blocks it sounded in.
struct Heard
{
    double energy = 0.0;
    int blocks = 0;
};

// One block of source 0, a tone or silence, then the shared reverb mixed into left and right,
// cleared first: the mix's status.
uint32_t toneBlock(kyrAudioContext ctx, int block, bool tone, Samples& left, Samples& right)
{
    const int length = ctx->ACInputBufferLength;
    Samples src(length);
    for (int i = 0; i < length; ++i)
        src[i] = tone ? 0.5f * std::sin(0.07f * float(block * length + i)) : 0.0f;
    uint32_t status = 0;
    EXPECT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx, 0, tone ? 0 : kSilence, &status, left.data(), right.data(),
                                              src.data()),
              0);
    for (int i = 0; i < length; ++i)
        left[i] = right[i] = 0.0f;
    EXPECT_EQ(kyrAudio_MixInSharedReverbLR(ctx, 0, &status, left.data(), right.data()), 0);
    return status;
}

// Source 0, 2 m ahead of the listener, plays blocks of a tone and falls silent; the shared reverb
// is heard until it reports Finished alone.
Heard playTone(kyrAudioContext ctx, int toneBlocks)
{
    const int length = ctx->ACInputBufferLength;
    Samples left(length), right(length);
    EXPECT_EQ(kyrAudio_SetAudioSourcePos(ctx, 0, 0.0f, 0.0f, -2.0f), 0);
    Heard heard;
    for (int block = 0; block < 1000; ++block)
    {
        const uint32_t status = toneBlock(ctx, block, block < toneBlocks, left, right);
        const double e = energy(left.data(), length) + energy(right.data(), length);
        heard.energy += e;
        heard.blocks += e > 0.0 ? 1 : 0;
        if (block >= toneBlocks && status == kFinished) break;
    }
    return heard;
}

// Every sample of a block is finite.
bool finite(const Samples& left, const Samples& right, int length)
{
    for (int i = 0; i < length; ++i)
        if (!std::isfinite(left[i]) || !std::isfinite(right[i])) return false;
    return true;
}
} // namespace

// A reflective room set just before a sound: the sound is heard with the room's reverb as loud as
// the same sound once the room's response has long been in place, whichever order the room and the
// late-reverberation switch come in, and whatever the block length.
TEST(SharedReverbRoom, TheFirstSoundInANewRoomIsHeardWithItsReverb)
{
    struct Case
    {
        const char* name;
        int length;
        bool switchFirst;
        float reflection;
    };
    const Case cases[] = {{"switch, then room", 512, true, 0.8f},
                          {"room, then switch", 512, false, 0.8f},
                          {"room, then switch, 256 frames", 256, false, 0.9f},
                          {"switch, then room, 1024 frames", 1024, true, 0.5f}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ContextHandle ctx(2, 48000, c.length);
        ASSERT_NE(ctx.get(), nullptr);
        const kyrAudioBoxRoomParameters room = uniformRoom(c.reflection, 8, 4, 10);
        for (int step = 0; step < 2; ++step)
        {
            if ((step == 0) == c.switchFirst)
            {
                ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_LateReverberation, 1), 0);
            }
            else
            {
                ASSERT_EQ(kyrAudio_SetSimpleBoxRoomParameters(ctx, &room), 0);
            }
        }
        const int toneBlocks = 5 * 512 / c.length;
        const Heard first = playTone(ctx, toneBlocks);
        const Heard later = playTone(ctx, toneBlocks);
        ASSERT_GT(later.energy, 0.0);
        ASSERT_GT(first.energy, 0.0);
        EXPECT_NEAR(10.0 * std::log10(first.energy / later.energy), 0.0, 3.0);
        EXPECT_GE(first.blocks, later.blocks - 1);
    }
}

// A rebuild that only the mix sees (the room analyzer moves the room, which no host-thread build
// follows) completes while the mix answers Finished, with no sound to render.
TEST_F(Mix, ARebuildInProgressCompletesWhileTheMixIsFinished)
{
    make(256);
    KyrHQ::Room& room = ctx()->PAVState->veltra_hq_context->settings.mRoom;
    for (float& r : room.reflectionCoefficients)
        r = 0.9f;
    room.dimensions[2] = 9.0f;
    feed();
    EXPECT_EQ(mix(), kWorking);
    ASSERT_TRUE(reverb().rebuildInProgress());
    int finished = 0;
    for (int block = 0; block < 200 && reverb().rebuildInProgress(); ++block)
        finished += (mix() & kFinished) != 0 ? 1 : 0;
    EXPECT_FALSE(reverb().rebuildInProgress());
    EXPECT_GT(finished, 1);
    EXPECT_FALSE(reverb().responseOutdated());
    EXPECT_GT(reverb().irLength(), 16384);

    // The next sound is heard with the new room's response from its first block on.
    feed();
    fillOutputs(0.0f);
    EXPECT_EQ(mix(), kWorking);
    EXPECT_FALSE(reverb().rebuildInProgress());
    EXPECT_EQ(ctx()->ACSharedReverbTailSamplesRemaining, reverb().irLength());
}

// No listener value, given through either setter, leaves the shared mix anything but finite: values
// that are not finite are refused, and extreme finite ones render a finite mix. Each row gives its
// listener for a few blocks of a sounding source, then puts the listener right.
TEST(SharedReverbRoom, NoListenerMakesTheSharedMixNonFinite)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float big = std::numeric_limits<float>::max();
    struct Case
    {
        const char* name;
        float v[9]; // position, forward, up
        bool accepted;
    };
    const Case cases[] = {
        {"NaN position", {nan, 0, 0, 0, 0, -1, 0, 1, 0}, false},
        {"infinite position", {0, 0, inf, 0, 0, -1, 0, 1, 0}, false},
        {"NaN forward", {0, 0, 0, 0, nan, -1, 0, 1, 0}, false},
        {"infinite up", {0, 0, 0, 0, 0, -1, 0, -inf, 0}, false},
        {"largest position", {big, -big, big, 0, 0, -1, 0, 1, 0}, true},
        {"far away", {1e30f, 0, -1e30f, 0, 0, -1, 0, 1, 0}, true},
        {"largest forward", {0, 0, 0, big, big, big, 0, 1, 0}, true},
        {"tiny axes", {0, 0, 0, 1e-38f, 0, 0, 0, 1e-45f, 0}, true},
        {"zero axes", {1, 2, 3, 0, 0, 0, 0, 0, 0}, true},
    };
    const int length = 512;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ContextHandle ctx(1, 48000, length);
        ASSERT_NE(ctx.get(), nullptr);
        ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_LateReverberation, 1), 0);
        const kyrAudioBoxRoomParameters room = uniformRoom(0.8f, 8, 4, 10);
        ASSERT_EQ(kyrAudio_SetSimpleBoxRoomParameters(ctx, &room), 0);
        ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, 0, 0.0f, 0.0f, -2.0f), 0);
        Samples left(length), right(length);
        int nonFinite = 0;
        double heard = 0.0;
        for (int block = 0; block < 120; ++block)
        {
            const float* v = c.v;
            if (block >= 20 && block < 25)
            {
                LogCapture log;
                EXPECT_EQ(
                    kyrAudio_SetListenerVectors(ctx, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]),
                    c.accepted ? 0 : kyrError_AudioInvalidParam);
                EXPECT_EQ(log.take().size(), c.accepted ? 0u : 1u);
            }
            if (block == 25)
            {
                ASSERT_EQ(kyrAudio_SetListenerVectors(ctx, 0, 0, 0, 0, 0, -1, 0, 1, 0), 0);
            }
            toneBlock(ctx, block, true, left, right);
            const bool blockFinite = finite(left, right, length);
            nonFinite += blockFinite ? 0 : 1;
            if (blockFinite) heard += energy(left.data(), length) + energy(right.data(), length);
        }
        EXPECT_EQ(nonFinite, 0);
        EXPECT_GT(heard, 0.0);
    }
}

// The box room's dimensions are taken as given: a room of any size, not finite ones included,
// leaves the shared mix finite.
TEST(SharedReverbRoom, RoomsOfAnySizeLeaveTheSharedMixFinite)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float dims[][3] = {{nan, 4, 10},      {inf, 4, 10}, {1e30f, 1e30f, 1e30f},
                             {0, 0, 0},         {-3, 4, 10},  {1e-30f, 1e-30f, 1e-30f},
                             {0.5f, 0.5f, 0.5f}};
    const int length = 256;
    for (const auto& d : dims)
    {
        SCOPED_TRACE(std::to_string(d[0]) + " " + std::to_string(d[1]));
        ContextHandle ctx(1, 48000, length);
        ASSERT_NE(ctx.get(), nullptr);
        ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_LateReverberation, 1), 0);
        const kyrAudioBoxRoomParameters room = uniformRoom(0.95f, d[0], d[1], d[2]);
        ASSERT_EQ(kyrAudio_SetSimpleBoxRoomParameters(ctx, &room), 0);
        ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, 0, 0.1f, 0.0f, -0.2f), 0);
        Samples left(length), right(length);
        for (int block = 0; block < 40; ++block)
        {
            toneBlock(ctx, block, true, left, right);
            ASSERT_TRUE(finite(left, right, length)) << block;
        }
    }
}

// Host threads change the range, the box room and the headphone model and switch per-source
// reverberation while the audio thread renders a source and mixes the shared reverb: every change
// lands between blocks, under the context lock, and the responses the host threads build are
// handed over one after another.
TEST(SharedReverbConcurrency, SettingsChangeWhileTheMixRuns)
{
    if (!kyrtest::threadsStart()) GTEST_SKIP() << "threads cannot be started here";
    const int length = 256;
    ContextHandle handle(1, 48000, length);
    kyrAudioContext ctx = handle;
    ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_LateReverberation, 1), 0);
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, 0, 1.0f, 0.0f, -1.0f), 0);
    std::atomic<bool> stop(false);
    std::thread host(
        [&]
        {
            for (int i = 0; !stop.load(); ++i)
            {
                kyrAudio_SetSharedReverbRange(ctx, 0.5f + (i % 3), 50.0f + (i % 5));
                kyrAudio_Enable(ctx, kyrAudioEnable_PerSourceReverb, i % 7 == 0);
                kyrAudio_SetHeadphoneModel(
                    ctx, i % 2 ? kyrAudioHeadphones_Vorn_INTERNAL1 : kyrAudioHeadphones_None, nullptr, 0);
                std::this_thread::yield();
            }
        });
    std::atomic<int> roomsSet(0);
    std::thread rooms(
        [&]
        {
            for (int i = 0; !stop.load(); ++i)
            {
                const kyrAudioBoxRoomParameters room =
                    uniformRoom(0.5f + 0.1f * (i % 4), 6.0f + (i % 3), 3, 7);
                kyrAudio_SetSimpleBoxRoomParameters(ctx, &room);
                roomsSet.fetch_add(1);
                std::this_thread::yield();
            }
        });
    Samples src(length), left(length), right(length);
    for (int i = 0; i < length; ++i)
        src[i] = std::sin(0.2f * i);
    // At least a few rooms are built while the audio thread runs.
    for (int block = 0; block < 200 || (roomsSet.load() < 4 && block < 20000); ++block)
    {
        uint32_t status = 0;
        ASSERT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx, 0, 0, &status, left.data(), right.data(), src.data()),
                  0);
        const kyrResult r = kyrAudio_MixInSharedReverbLR(ctx, 0, &status, left.data(), right.data());
        ASSERT_TRUE(r == 0 || r == kyrError_SharedReverbDisabled) << r;
        for (int i = 0; i < length; ++i)
            ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]));
    }
    stop.store(true);
    host.join();
    rooms.join();
    // The host thread may have been held off the lock for the whole run with per-source
    // reverberation on, so whether the mixes above ran is up to the scheduler; with it off the
    // shared reverb mixes again.
    ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_PerSourceReverb, 0), 0);
    uint32_t status = 0;
    ASSERT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx, 0, 0, &status, left.data(), right.data(), src.data()), 0);
    EXPECT_EQ(kyrAudio_MixInSharedReverbLR(ctx, 0, &status, left.data(), right.data()), 0);
    for (int i = 0; i < length; ++i)
        ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]));
}

// A source that renders two blocks before two mixes, as under a host whose blocks are twice the
// context's, is heard in both: the reverb equals the sum of the two blocks rendered on their own,
// the second one a block later.
TEST_F(Mix, TwoBlocksRenderedBeforeTwoMixesAreBothHeard)
{
    const int length = 256, mixes = 16;
    Samples first(length), second(length);
    for (int i = 0; i < length; ++i)
    {
        first[i] = std::sin(0.1f * i);
        second[i] = 0.5f * std::sin(0.37f * i + 1.0f);
    }
    // The summed reverb of `blocks` (null: no render) fed one per mix, or all before the first
    // mix when `ahead` is set.
    auto run = [&](std::vector<const float*> blocks, bool ahead)
    {
        make(length);
        EXPECT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 0, 1.0f, 0.0f, -2.0f), 0);
        std::vector<float> out;
        Samples dryLeft(length), dryRight(length);
        auto render = [&](const float* block)
        {
            uint32_t status = 0;
            if (!block) return;
            EXPECT_EQ(
                kyrAudio_SpatializeMonoSourceLR(ctx(), 0, 0, &status, dryLeft.data(), dryRight.data(), block),
                0);
        };
        if (ahead)
            for (const float* block : blocks)
                render(block);
        for (int m = 0; m < mixes; ++m)
        {
            if (!ahead && m < int(blocks.size())) render(blocks[m]);
            fillOutputs(0.0f);
            uint32_t status = 0;
            EXPECT_EQ(kyrAudio_MixInSharedReverbLR(ctx(), 0, &status, left(), right()), 0);
            out.insert(out.end(), left(), left() + length);
            out.insert(out.end(), right(), right() + length);
        }
        return out;
    };
    const std::vector<float> both = run({first.data(), second.data()}, true);
    const std::vector<float> alone = run({first.data()}, false);
    const std::vector<float> later = run({nullptr, second.data()}, false);
    std::vector<float> sum(both.size());
    for (size_t i = 0; i < sum.size(); ++i)
        sum[i] = alone[i] + later[i];
    const double want = energy(sum.data(), int(sum.size()));
    ASSERT_GT(energy(alone.data(), int(alone.size())), 0.0);
    ASSERT_GT(energy(later.data(), int(later.size())), 0.0);
    EXPECT_NEAR(energy(both.data(), int(both.size())) / want, 1.0, 1e-3);
    std::vector<float> error(both.size());
    for (size_t i = 0; i < error.size(); ++i)
        error[i] = both[i] - sum[i];
    EXPECT_LT(energy(error.data(), int(error.size())), 1e-6 * want);
}
