// Spatialize path: refused calls, status words and tail countdown, the shared-reverb send and its
// mask, the alignment rule, the cross-fade choice, the attenuation modes and the counters.
#include "KYR_Audio.h"
#include "KYR_Audio_Internal.h"
#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"
#include "support/audio_context.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using kyrtest::ContextHandle;
using kyrtest::LogCapture;
using kyrtest::logLine;
using kyrtest::Samples;
using kyrtest::texts;

namespace
{
// The case table hands these signatures to logLine, and the result is compared with the captured
// log by string equality.
const char* const kLRSignature = "kyrResult kyrAudio_SpatializeMonoSourceLR(kyrAudioContext, int, uint32_t, "
                                 "uint32_t*, float*, float*, const float*)";
const char* const kInterleavedSignature =
    "kyrResult kyrAudio_SpatializeMonoSourceInterleaved(kyrAudioContext, "
    "int, uint32_t, uint32_t*, float*, const float*)";
const char* const kGetCounterSignature = "kyrResult kyrAudio_GetPerformanceCounter(kyrAudioContext, "
                                         "kyrAudioPerformanceCounter, int64_t*, double*)";
const char* const kResetCounterSignature =
    "kyrResult kyrAudio_ResetPerformanceCounter(kyrAudioContext, kyrAudioPerformanceCounter)";

// Held as plain uint32_t so they compare directly with a status word, and so that kWorking |
// kFinished stays an integer. The first two are read from the status; kSilence is passed in with
// the flags.
const uint32_t kFinished = kyrAudioSpatializationStatus_Finished;
const uint32_t kWorking = kyrAudioSpatializationStatus_Working;
const uint32_t kSilence = kyrAudioSpatializationFlag_Silence;

// A context with aligned blocks for one render call at a time.
class Render : public testing::Test
{
protected:
    // Must run before any other helper, because ctx() and the buffer accessors dereference
    // pointers that are null until then. A test may call it again for another block length;
    // pointers and references taken earlier are stale after that. A failed ASSERT here leaves only
    // this function, not the test.
    void make(int sources, int length)
    {
        mLength = length;
        mContext.reset(new ContextHandle(sources, 48000, length));
        ASSERT_NE(ctx(), nullptr);
        // Four spare floats let a test shift a pointer, as in l + 2 or in + 3, and still have a
        // whole block behind it.
        mSrc.reset(new Samples(length + 4));
        mLeft.reset(new Samples(length + 4));
        mRight.reset(new Samples(length + 4));
        // Two sines whose sum stays within 0.75 in magnitude. The phase of 1.0 makes even sample 0
        // non-zero, about 0.21.
        for (int i = 0; i < length; ++i)
            src()[i] = 0.5f * std::sin(0.07f * i) + 0.25f * std::sin(0.31f * i + 1.0f);
    }
    kyrAudioContext ctx() const { return mContext->get(); }
    float* src() { return mSrc->data(); }
    float* left() { return mLeft->data(); }
    float* right() { return mRight->data(); }
    const float* send() const { return ctx()->ACReverbInput; }
    // The reference reaches into the current context, so it must be fetched again after make().
    KyrHQ::HRTFEffect& effect(int s) const { return *ctx()->PAVState->veltra_hq_effects[s]; }

    // Renders one block of source s; the status word, or ~0 on a refused call.
    uint32_t render(int s, const float* in, uint32_t flags = 0)
    {
        // A start value that matches no expected status, so a call that leaves the word unwritten
        // shows up in the caller's comparison.
        uint32_t status = 0xDEAD;
        const kyrResult r = kyrAudio_SpatializeMonoSourceLR(ctx(), s, flags, &status, left(), right(), in);
        EXPECT_EQ(r, 0);
        // ~0u also contains the kWorking bit, so a caller that masks the status would accept it;
        // the EXPECT above still fails the test in that case.
        return r == 0 ? status : ~0u;
    }
    // Looks at the mLength samples of the block and leaves out the spare floats. Negative zero
    // passes as zero, while a NaN counts as output.
    bool outputIsZero() const
    {
        for (int i = 0; i < mLength; ++i)
            if ((*mLeft)[i] != 0.0f || (*mRight)[i] != 0.0f) return false;
        return true;
    }
    // Sum of squares, accumulated in double. Even the smallest float squared does not underflow
    // there, so a result of exactly 0 means that every sample was zero.
    double energy(const float* x) const
    {
        double e = 0;
        for (int i = 0; i < mLength; ++i)
            e += double(x[i]) * x[i];
        return e;
    }

    // Block length of the last make(); the helpers and the loops in the tests take their bounds
    // from it.
    int mLength = 0;
    std::unique_ptr<ContextHandle> mContext;
    std::unique_ptr<Samples> mSrc, mLeft, mRight;
};
} // namespace

// All cases run against one context, one status word and one pair of output blocks. The checks
// after each case therefore also catch a change left behind by an earlier one.
TEST_F(Render, RefusedCallsLogTheirMessageAndTouchNothing)
{
    // With four sources the valid indices are 0 to 3, so 4 and -1 lie just outside on either side.
    // A block of 512 is one of the lengths for which misaligned buffers are refused.
    make(4, 512);
    // Written straight into the source record. The check of mHasPosition below then tells whether
    // a refused call still carried a position on to the effect.
    ctx()->ACSources[0].AudioSourcePos[2] = -1.0f;
    const std::string invalid = "Invalid parameter", index = "Sound index out of range";
    std::vector<float> dst(1024, 7.0f);
    int64_t count = 0;
    double us = 0;
    uint32_t status = 0xABCD;
    // The call is stored as a function so that it runs inside the loop, after the log capture for
    // its own case has begun.
    struct Case
    {
        const char* signature;
        const char* name;
        std::string message; // empty: no log line
        kyrResult code;
        std::function<kyrResult()> call;
    };
    // The lambdas capture these pointers by reference, so they have to outlive the table.
    float* l = left();
    float* r = right();
    const float* in = src();
    // The codes are written as numbers, which pins their values as well as their names. Only the
    // public calls with a bad argument or index log a line; the alignment refusals (2004) and the
    // render step called directly return their code silently.
    const Case cases[] = {
        {kLRSignature, "kyrAudio_SpatializeMonoSourceLR", invalid, 2001,
         [&] { return kyrAudio_SpatializeMonoSourceLR(nullptr, 0, 0, &status, l, r, in); }},
        {kLRSignature, "kyrAudio_SpatializeMonoSourceLR", invalid, 2001,
         [&] { return kyrAudio_SpatializeMonoSourceLR(ctx(), 0, 0, &status, nullptr, r, in); }},
        {kLRSignature, "kyrAudio_SpatializeMonoSourceLR", invalid, 2001,
         [&] { return kyrAudio_SpatializeMonoSourceLR(ctx(), 0, 0, &status, l, nullptr, in); }},
        {kLRSignature, "kyrAudio_SpatializeMonoSourceLR", index, 2001,
         [&] { return kyrAudio_SpatializeMonoSourceLR(ctx(), 4, 0, &status, l, r, in); }},
        {kLRSignature, "kyrAudio_SpatializeMonoSourceLR", index, 2001,
         [&] { return kyrAudio_SpatializeMonoSourceLR(ctx(), -1, 0, &status, l, r, in); }},
        {kLRSignature, "kyrAudio_SpatializeMonoSourceLR", "", 2004,
         [&] { return kyrAudio_SpatializeMonoSourceLR(ctx(), 0, 0, &status, l + 2, r, in); }},
        {kLRSignature, "kyrAudio_SpatializeMonoSourceLR", "", 2004,
         [&] { return kyrAudio_SpatializeMonoSourceLR(ctx(), 0, 0, &status, l, r + 1, in); }},
        {kLRSignature, "kyrAudio_SpatializeMonoSourceLR", "", 2004,
         [&] { return kyrAudio_SpatializeMonoSourceLR(ctx(), 0, 0, &status, l, r, in + 3); }},
        {kInterleavedSignature, "kyrAudio_SpatializeMonoSourceInterleaved", invalid, 2001,
         [&] { return kyrAudio_SpatializeMonoSourceInterleaved(nullptr, 0, 0, &status, dst.data(), in); }},
        {kInterleavedSignature, "kyrAudio_SpatializeMonoSourceInterleaved", invalid, 2001,
         [&] { return kyrAudio_SpatializeMonoSourceInterleaved(ctx(), 0, 0, &status, nullptr, in); }},
        {kInterleavedSignature, "kyrAudio_SpatializeMonoSourceInterleaved", index, 2001,
         [&] { return kyrAudio_SpatializeMonoSourceInterleaved(ctx(), 4, 0, &status, dst.data(), in); }},
        {"", "kyrAudioSpatializeMonoSourceInternal", "", 2001,
         [&] { return kyrAudioSpatializeMonoSourceInternal(nullptr, 0, 0, &status, l, r, in); }},
        {"", "kyrAudioSpatializeMonoSourceInternal", "", 2001,
         [&] { return kyrAudioSpatializeMonoSourceInternal(ctx(), 4, 0, &status, l, r, in); }},
        {"", "kyrAudioSpatializeMonoSourceInternal", "", 2001,
         [&] { return kyrAudioSpatializeMonoSourceInternal(ctx(), -1, 0, &status, l, r, in); }},
        {"", "kyrAudioSpatializeMonoSourceInternal", "", 2001,
         [&] { return kyrAudioSpatializeMonoSourceInternal(ctx(), 0, 0, &status, nullptr, r, in); }},
        {"", "kyrAudioSpatializeMonoSourceInternal", "", 2001,
         [&] { return kyrAudioSpatializeMonoSourceInternal(ctx(), 0, 0, &status, l, nullptr, in); }},
        {kGetCounterSignature, "kyrAudio_GetPerformanceCounter", invalid, 2001,
         [&]
         { return kyrAudio_GetPerformanceCounter(ctx(), kyrAudioPerformanceCounter_COUNT, &count, &us); }},
        {kGetCounterSignature, "kyrAudio_GetPerformanceCounter", invalid, 2001,
         [&] {
             // The cast gives an index below the first counter; kyrAudioPerformanceCounter_COUNT
             // above is the first one past the end.
             return kyrAudio_GetPerformanceCounter(ctx(), static_cast<kyrAudioPerformanceCounter>(-1), &count,
                                                   &us);
         }},
        {kGetCounterSignature, "kyrAudio_GetPerformanceCounter", invalid, 2001,
         [&] {
             return kyrAudio_GetPerformanceCounter(ctx(), kyrAudioPerformanceCounter_Spatialization, nullptr,
                                                   &us);
         }},
        {kGetCounterSignature, "kyrAudio_GetPerformanceCounter", invalid, 2001,
         [&] {
             return kyrAudio_GetPerformanceCounter(nullptr, kyrAudioPerformanceCounter_Spatialization, &count,
                                                   &us);
         }},
        {kResetCounterSignature, "kyrAudio_ResetPerformanceCounter", invalid, 2001,
         [&] { return kyrAudio_ResetPerformanceCounter(ctx(), kyrAudioPerformanceCounter_COUNT); }},
        {kResetCounterSignature, "kyrAudio_ResetPerformanceCounter", invalid, 2001,
         [&] { return kyrAudio_ResetPerformanceCounter(nullptr, kyrAudioPerformanceCounter_SharedReverb); }},
    };
    // A value the calls would have to overwrite if they rendered or cleared the output.
    for (int i = 0; i < mLength; ++i)
        left()[i] = right()[i] = 3.0f;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + ": " + c.message + " " + std::to_string(c.code));
        // A new capture for each case keeps lines of one call out of the next comparison.
        LogCapture log;
        EXPECT_EQ(c.call(), c.code);
        // With a message exactly one line is expected, without one none at all, so an extra line
        // fails as well.
        const std::vector<std::string> expected =
            c.message.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{logLine(c.signature, c.name, c.message)};
        EXPECT_EQ(texts(log.take()), expected);
        // The status keeps its start value: a refused call does not even clear it.
        EXPECT_EQ(status, 0xABCDu);
        EXPECT_EQ(left()[0], 3.0f);
        EXPECT_EQ(right()[mLength - 1], 3.0f);
        // Counter 0 is the spatialization counter; a refused call is not counted as a render.
        EXPECT_EQ(ctx()->ACPerformanceCounters.APC_Counters[0].Count, 0);
        EXPECT_FALSE(effect(0).mHasPosition);
    }
}

TEST_F(Render, InterleavedReportsAContextWithABadRateOnTwoLines)
{
    make(1, 256);
    // The rate is overwritten in the context itself, and the first expected log line quotes this
    // same number.
    ctx()->ACSampleRate = 8000;
    std::vector<float> dst(512);
    LogCapture log;
    EXPECT_EQ(kyrAudio_SpatializeMonoSourceInterleaved(ctx(), 0, 0, nullptr, dst.data(), src()),
              kyrError_AudioUninitialized);
    const char* name = "kyrAudio_SpatializeMonoSourceInterleaved";
    // The order matters: the line naming the rate comes first, then the general one.
    EXPECT_EQ(texts(log.take()),
              (std::vector<std::string>{logLine(kInterleavedSignature, name, "Bad Context, SampleRate=8000"),
                                        logLine(kInterleavedSignature, name, "KYRAudio not initialized")}));
}

TEST_F(Render, ASourceWithoutInputReportsFinishedAndStillCounts)
{
    make(2, 256);
    // Non-zero output beforehand, so that zeros afterwards must have been written by the call.
    for (int i = 0; i < mLength; ++i)
        left()[i] = right()[i] = 1.0f;
    // A copy of the whole send block, since an unchanged mask and flag would not show samples
    // written without them.
    const std::vector<float> sendBefore(send(), send() + mLength);
    // The source has never had input, so it has no tail to play out: the first silent block is
    // already Finished, without Working.
    EXPECT_EQ(render(0, nullptr), kFinished);
    EXPECT_TRUE(outputIsZero());
    // The call counts although nothing was rendered.
    EXPECT_EQ(ctx()->ACPerformanceCounters.APC_Counters[kyrAudioPerformanceCounter_Spatialization].Count, 1);
    EXPECT_EQ(ctx()->ACReverbSoundMask, 0u);
    EXPECT_FALSE(ctx()->ACReverbHasInput);
    EXPECT_EQ(std::vector<float>(send(), send() + mLength), sendBefore);
    // The silence bit decides whatever else the flag word holds; the input is then not read.
    EXPECT_EQ(render(1, src(), kSilence | 0x13u), kFinished);
    EXPECT_TRUE(outputIsZero());
    EXPECT_FALSE(effect(1).mHasPosition);
}

// One block with input sets the remaining count to the length of the effect's response; each
// silent block then takes one block length off it until the source reports Finished.
TEST_F(Render, TailCountsDownOverSilentBlocksUntilFinished)
{
    // One power-of-two length and one that is not, so the count is also checked where a block has
    // an odd size.
    for (int length : {256, 300})
    {
        SCOPED_TRACE(length);
        make(1, length);
        ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 0, 0.5f, 0.0f, -1.5f), 0);
        EXPECT_EQ(render(0, src()), kWorking);
        EXPECT_GT(energy(left()) + energy(right()), 0.0);
        const int tail = effect(0).irLength();
        // A block with input does not use up any of the tail; it sets the count to the full
        // length.
        ASSERT_EQ(ctx()->ACSources[0].as_TailSamplesRemaining, tail);
        ASSERT_GT(tail, 0);
        // Silent blocks while tail - k * length stays above 0 report Working; the block that uses
        // it up reports Working and Finished together.
        const int workingBlocks = (tail + length - 1) / length - 1;
        // For example, a tail of 1000 with blocks of 256 gives (1000 + 255) / 256 - 1 = 3: the
        // silent blocks leave 744, 488 and 232, and the fourth uses up the rest. A tail of exactly
        // 512 gives 1, because the second block reaches 0 and already counts as the last.
        for (int k = 1; k <= workingBlocks; ++k)
            EXPECT_EQ(render(0, nullptr), kWorking) << "silent block " << k;
        // The last block still carries sound, hence Working, and tells the caller that no more
        // will follow, hence Finished.
        EXPECT_EQ(render(0, nullptr), kWorking | kFinished);
        // The count is set to -1 rather than left at 0 or at the negative remainder.
        EXPECT_EQ(ctx()->ACSources[0].as_TailSamplesRemaining, -1);
        // Fills the left block so that the following Finished call has to write the zeros itself.
        for (int i = 0; i < mLength; ++i)
            left()[i] = 9.0f;
        EXPECT_EQ(render(0, nullptr), kFinished);
        EXPECT_TRUE(outputIsZero());
        // New input starts the tail over.
        EXPECT_EQ(render(0, src()), kWorking);
        EXPECT_EQ(ctx()->ACSources[0].as_TailSamplesRemaining, effect(0).irLength());
    }
}

// The public call and the render step treat the status word differently: the first starts it
// afresh, the second adds its bits to what is there.
TEST_F(Render, TheStatusIsOverwrittenByEachCall)
{
    make(1, 256);
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 0, 0.0f, 0.0f, -1.0f), 0);
    // Both the stale Finished bit and the unrelated 0x100 have to be gone after the call.
    uint32_t status = kFinished | 0x100;
    ASSERT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx(), 0, 0, &status, left(), right(), src()), 0);
    EXPECT_EQ(status, kWorking);
    // The render step alone ORs into what it is given.
    status = 0x100;
    // The render step is entered directly here, so the test takes the context's lock itself. It
    // stays held to the end of the test, where only further render steps follow.
    std::lock_guard<kyrAudioLock> lock(ctx()->ACLock);
    ASSERT_EQ(kyrAudioSpatializeMonoSourceInternal(ctx(), 0, 0, &status, left(), right(), src()), 0);
    EXPECT_EQ(status, 0x100 | kWorking);
    // A null input is silence there too (here: the tail still runs).
    status = 0;
    ASSERT_EQ(kyrAudioSpatializeMonoSourceInternal(ctx(), 0, 0, &status, left(), right(), nullptr), 0);
    // Masked, because a tail no longer than one block would set Finished in the same step.
    EXPECT_EQ(status & kWorking, kWorking);
    // A count below the full length shows that the null input was taken as a silent block and used
    // up part of the tail.
    EXPECT_LT(ctx()->ACSources[0].as_TailSamplesRemaining, effect(0).irLength());
}

// A refused render logs; with standard output a full pipe nobody drains, the line is dropped
// instead of waiting, and the count of dropped lines goes out with the next line that fits.
TEST_F(Render, RefusedRendersNeverWaitOnAFullStandardOutput)
{
#if defined(KYR_PLATFORM_ANDROID)
    GTEST_SKIP() << "the Android log is a socket that drops on its own";
#else
    make(1, 256);
    // Text still buffered has to go to the real standard output before the descriptor is switched.
    std::fflush(stdout);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Keeps the real standard output so that it can be put back below.
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    // From here until the descriptor is restored, everything written to standard output ends up in
    // the pipe.
    ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
    // A second, non-blocking opening of the pipe fills it without touching standard output's flags.
    const int filler = open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK);
    // Duplicated descriptors share their status flags, so setting O_NONBLOCK on fds[1] would have
    // changed standard output too and hidden a write that waits. Opening the pipe anew gives the
    // filler flags of its own.
    ASSERT_GE(filler, 0);
    const std::vector<char> chunk(4096, 'x');
    // Once the pipe has no room, the non-blocking write returns -1 and ends the loop.
    while (write(filler, chunk.data(), chunk.size()) > 0)
    {
    }
    const int refused = 100;
    uint32_t status = 0;
    // Index 5 does not exist in a context with one source, so each of these calls wants to log a
    // line and finds the pipe full.
    for (int i = 0; i < refused; ++i)
        EXPECT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx(), 5, 0, &status, left(), right(), src()), 2001);
    // The write ends stay open, so a blocking read would wait for more once the pipe is empty
    // instead of ending the loop.
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    std::vector<char> sink(1 << 16);
    // Removes all the filler, so that what is read later can only come from the next call.
    while (read(fds[0], sink.data(), sink.size()) > 0)
    {
    }
    // Now there is room: this call should write the count of dropped lines first and then its own
    // line.
    EXPECT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx(), 5, 0, &status, left(), right(), src()), 2001);
    std::string text;
    ssize_t n;
    while ((n = read(fds[0], sink.data(), sink.size())) > 0)
        text.append(sink.data(), static_cast<size_t>(n));
    // Restored before the final comparison, so that a failure message reaches the real standard
    // output.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(filler);
    close(fds[0]);
    close(fds[1]);
    // The whole text is compared: exactly 100 lines dropped, this call's own not among them, and
    // nothing before or after.
    EXPECT_EQ(text, "kyrAudio log: " + std::to_string(refused) + " lines dropped\n" +
                        logLine(kLRSignature, "kyrAudio_SpatializeMonoSourceLR", "Sound index out of range") +
                        "\n");
#endif
}

// The render step alone takes a null status as not wanted: it renders what it renders with one.
TEST_F(Render, RenderStepWithoutAStatusRendersAsWithOne)
{
    // Two sources with the same position get the same input; source 0 is rendered with a status
    // word and source 1 without, so their outputs have to match.
    make(2, 256);
    for (int s = 0; s < 2; ++s)
        ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), s, 1.0f, 0.5f, -2.0f), 0);
    std::vector<float> withLeft, withRight;
    // Several blocks, so that state carried from one block to the next is compared too.
    for (int b = 0; b < 3; ++b)
    {
        uint32_t status = 0;
        std::lock_guard<kyrAudioLock> lock(ctx()->ACLock);
        ASSERT_EQ(kyrAudioSpatializeMonoSourceInternal(ctx(), 0, 0, &status, left(), right(), src()), 0);
        // Copied before the next call, which renders into the same two buffers.
        withLeft.assign(left(), left() + mLength);
        withRight.assign(right(), right() + mLength);
        ASSERT_EQ(kyrAudioSpatializeMonoSourceInternal(ctx(), 1, 0, nullptr, left(), right(), src()), 0);
        EXPECT_EQ(std::vector<float>(left(), left() + mLength), withLeft) << "block " << b;
        EXPECT_EQ(std::vector<float>(right(), right() + mLength), withRight) << "block " << b;
    }
}

TEST_F(Render, TheSendReceivesTheDryBlockScaledBySendGain)
{
    make(3, 256);
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 0, 0.0f, 0.0f, -1.5f), 0);
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 1, 3.0f, 0.0f, -40.0f), 0);
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 2, -2.0f, 1.0f, 5.0f), 0);
    std::vector<float> in1(src(), src() + mLength);
    for (float& v : in1)
        v = -0.5f * v + 0.1f;
    Samples second(mLength);
    std::memcpy(second.data(), in1.data(), sizeof(float) * mLength);

    EXPECT_EQ(render(0, src()), kWorking);
    const float g0 = effect(0).mNFWetGainOverride;
    EXPECT_GT(g0, 0.0f);
    EXPECT_EQ(render(1, second.data()), kWorking);
    const float g1 = effect(1).mNFWetGainOverride;
    EXPECT_GT(g1, 0.0f);
    EXPECT_NE(g1, g0); // each source is sent with its own gain
    EXPECT_EQ(ctx()->ACReverbSoundMask, 0x3u);
    EXPECT_TRUE(ctx()->ACReverbHasInput);
    for (int i = 0; i < mLength; ++i)
        ASSERT_FLOAT_EQ(send()[i], src()[i] * g0 + in1[i] * g1) << i;

    // Source 0 mixing again before a shared-reverb mix goes into the next queued block, and source
    // 1 follows it there; the oldest block keeps both first renders.
    const float* queued = send() + ctx()->ACReverbStride;
    EXPECT_EQ(render(0, second.data()), kWorking);
    const float g0b = effect(0).mNFWetGainOverride;
    EXPECT_EQ(ctx()->ACReverbQueued, 1);
    EXPECT_EQ(ctx()->ACReverbSoundMask, 0x3u);
    EXPECT_EQ(ctx()->ACReverbQueuedMask[0], 0x1u);
    EXPECT_TRUE(ctx()->ACReverbQueuedHasInput[0]);
    EXPECT_EQ(render(1, src()), kWorking);
    const float g1b = effect(1).mNFWetGainOverride;
    EXPECT_EQ(ctx()->ACReverbQueued, 1);
    EXPECT_EQ(ctx()->ACReverbQueuedMask[0], 0x3u);
    for (int i = 0; i < mLength; ++i)
    {
        ASSERT_FLOAT_EQ(send()[i], src()[i] * g0 + in1[i] * g1) << i;
        ASSERT_FLOAT_EQ(queued[i], in1[i] * g0b + src()[i] * g1b) << i;
    }

    // Source 0 fills the queue's four blocks; its fifth render without a mix drops the whole send,
    // source 1's parts too.
    EXPECT_EQ(render(0, second.data()), kWorking);
    EXPECT_EQ(render(0, second.data()), kWorking);
    EXPECT_EQ(ctx()->ACReverbQueued, 3);
    EXPECT_EQ(ctx()->ACReverbQueuedMask[2], 0x1u);
    EXPECT_EQ(render(0, second.data()), kWorking);
    const float g0c = effect(0).mNFWetGainOverride;
    EXPECT_EQ(ctx()->ACReverbQueued, 0);
    EXPECT_EQ(ctx()->ACReverbSoundMask, 0x1u);
    EXPECT_FALSE(ctx()->ACReverbQueuedHasInput[0]);
    for (int i = 0; i < mLength; ++i)
        ASSERT_FLOAT_EQ(send()[i], in1[i] * g0c) << i;
    for (int i = 0; i < 3 * ctx()->ACReverbStride; ++i)
        ASSERT_EQ(queued[i], 0.0f) << i;
    EXPECT_EQ(render(1, src()), kWorking);
    EXPECT_EQ(ctx()->ACReverbSoundMask, 0x3u);
    for (int i = 0; i < mLength; ++i)
        ASSERT_FLOAT_EQ(send()[i], in1[i] * g0c + src()[i] * effect(1).mNFWetGainOverride) << i;

    // Silent tail blocks send zeros but still count as input.
    std::memset(ctx()->ACReverbInput, 0, sizeof(float) * mLength);
    ctx()->ACReverbSoundMask = 0;
    ctx()->ACReverbHasInput = false;
    EXPECT_EQ(render(2, src()), kWorking);
    ctx()->ACReverbHasInput = false;
    std::memset(ctx()->ACReverbInput, 0, sizeof(float) * mLength);
    ctx()->ACReverbSoundMask = 0;
    EXPECT_EQ(render(2, nullptr) & kWorking, kWorking);
    EXPECT_TRUE(ctx()->ACReverbHasInput);
    EXPECT_EQ(ctx()->ACReverbSoundMask, 0x4u);
    EXPECT_EQ(energy(send()), 0.0);
}

TEST_F(Render, PerSourceReverbLeavesTheSendAlone)
{
    make(2, 256);
    ASSERT_EQ(kyrAudio_Enable(ctx(), kyrAudioEnable_PerSourceReverb, 1), 0);
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 0, 1.0f, 0.0f, -1.0f), 0);
    // Rendered twice, since a repeated render takes its own path when the send is in use; neither
    // may touch the send here.
    EXPECT_EQ(render(0, src()), kWorking);
    EXPECT_EQ(render(0, src()), kWorking);
    EXPECT_EQ(ctx()->ACReverbSoundMask, 0u);
    EXPECT_FALSE(ctx()->ACReverbHasInput);
    EXPECT_EQ(energy(send()), 0.0);
    EXPECT_FALSE(ctx()->PAVState->veltra_hq_context->settings.mSharedReverbEnabled);
    // Switching back on the same context shows that the effect settings follow the switches in
    // both directions; they are looked at after another render.
    ASSERT_EQ(kyrAudio_Enable(ctx(), kyrAudioEnable_PerSourceReverb, 0), 0);
    ASSERT_EQ(kyrAudio_Enable(ctx(), kyrAudioEnable_RandomizeReverb, 0), 0);
    EXPECT_EQ(render(0, src()), kWorking);
    EXPECT_TRUE(ctx()->PAVState->veltra_hq_context->settings.mSharedReverbEnabled);
    EXPECT_FALSE(ctx()->PAVState->veltra_hq_context->settings.mReverbRandomizationEnabled);
}

TEST_F(Render, SourcesFromIndex64OnOwnNoMaskBit)
{
    // Indices 0 to 65: source 63 is the last one with a bit of its own in the 64-bit mask, and
    // source 65 lies beyond it.
    make(66, 256);
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 65, 0.0f, 0.0f, -1.0f), 0);
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 63, 0.0f, 0.0f, -1.0f), 0);
    EXPECT_EQ(render(63, src()), kWorking);
    // The one is widened before the shift, because a plain int has no bit 63.
    EXPECT_EQ(ctx()->ACReverbSoundMask, uint64_t(1) << 63);
    EXPECT_EQ(render(65, src()), kWorking);
    // Without a bit, a second render of source 65 is not recognised as a repeat. It adds to the
    // send instead of dropping it, and the mask stays as it was; a shift that wrapped around would
    // have set bit 1.
    EXPECT_EQ(render(65, src()), kWorking);
    EXPECT_EQ(ctx()->ACReverbSoundMask, uint64_t(1) << 63);
    const float g63 = effect(63).mNFWetGainOverride, g65 = effect(65).mNFWetGainOverride;
    // Source 65 therefore appears twice in the sum, while source 63's part is still there.
    for (int i = 0; i < mLength; ++i)
        ASSERT_FLOAT_EQ(send()[i], src()[i] * g63 + 2.0f * src()[i] * g65) << i;
}

TEST_F(Render, MisalignedBuffersAreRefusedOnlyForPowerOfTwoBlocksOfAtLeast256)
{
    // 128 is a power of two but too short; 255, 300 and 500 are not powers of two. Only 256, 512
    // and 1024 meet both conditions.
    const struct
    {
        int length;
        bool refused;
    } cases[] = {{128, false}, {255, false}, {256, true}, {300, false},
                 {500, false}, {512, true},  {1024, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.length);
        make(1, c.length);
        ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 0, 1.0f, 0.0f, 0.0f), 0);
        const uintptr_t shifted = reinterpret_cast<uintptr_t>(left() + 2);
        // Two floats are 8 bytes, so a remainder of 8 confirms that the buffer itself starts on a
        // 16-byte boundary and that the shifted pointer does not.
        ASSERT_EQ(shifted % 16, 8u);
        uint32_t status = 0x77;
        // A marker at the first output sample, which a refused call has to leave in place.
        left()[2] = 5.0f;
        const kyrResult r = kyrAudio_SpatializeMonoSourceLR(ctx(), 0, 0, &status, left() + 2, right(), src());
        if (c.refused)
        {
            EXPECT_EQ(r, kyrError_AudioBadAlignment);
            EXPECT_EQ(status, 0x77u);
            EXPECT_EQ(left()[2], 5.0f);
        }
        else
        {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(status, kWorking);
        }
        // The interleaved call needs only its input aligned.
        std::vector<float> dst(2 * c.length + 1, 4.0f);
        // Only the destination is shifted, by one float, and the call is accepted for each block
        // length. It also leaves a rendered block in dst for the check below.
        EXPECT_EQ(kyrAudio_SpatializeMonoSourceInterleaved(ctx(), 0, 0, &status, dst.data() + 1, src()), 0);
        const kyrResult ri =
            kyrAudio_SpatializeMonoSourceInterleaved(ctx(), 0, 0, &status, dst.data() + 1, src() + 1);
        EXPECT_EQ(ri, c.refused ? kyrError_AudioBadAlignment : 0);
        // Unlike the left/right call, which leaves its output as it was, the interleaved call
        // refused for alignment clears its destination. The range starts at 1 because the
        // destination was passed one float in.
        if (c.refused)
        {
            for (int i = 1; i <= 2 * c.length; ++i)
                ASSERT_EQ(dst[i], 0.0f) << i;
        }
    }
}

TEST_F(Render, InterleavedOutputIsTheLeftRightRenderInterleaved)
{
    make(2, 300);
    // Equal positions and equal input let source 1 stand in for source 0, so each source has one
    // kind of call and its own state over the three blocks.
    for (int s = 0; s < 2; ++s)
        ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), s, 2.0f, 0.5f, -1.0f), 0);
    std::vector<float> dst(600);
    for (int block = 0; block < 3; ++block)
    {
        uint32_t status = 0;
        ASSERT_EQ(kyrAudio_SpatializeMonoSourceInterleaved(ctx(), 1, 0, &status, dst.data(), src()), 0);
        EXPECT_EQ(status, kWorking);
        EXPECT_EQ(render(0, src()), kWorking);
        for (int i = 0; i < mLength; ++i)
        {
            // Exact equality: left samples sit at even places and right ones at odd places, with
            // no difference in the rendering itself.
            ASSERT_EQ(dst[2 * i], left()[i]) << i;
            ASSERT_EQ(dst[2 * i + 1], right()[i]) << i;
        }
    }
}

TEST_F(Render, CrossFadeFollowsTheBandHints)
{
    // blend is the length chosen before the cap at the block. With 0x20 it is the block length, or
    // 512 for a block of 300, which the cap brings back to 300. Where 0x10 and 0x20 are both set,
    // 0x10 decides and gives 64; with no hint it is 256.
    const struct
    {
        int block;
        uint32_t flags;
        int blend;
    } cases[] = {{1024, 0x10, 64}, {1024, 0x20, 1024}, {1024, 0x30, 64}, {1024, 0, 256},
                 {256, 0x20, 256}, {300, 0x20, 512},   {300, 0, 256}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.block << " flags " << c.flags);
        make(1, c.block);
        ASSERT_EQ(kyrAudio_SetAudioSourceFlags(ctx(), 0, c.flags), 0);
        EXPECT_EQ(render(0, src()), kWorking);
        // The effect caps the cross-fade at the block length.
        EXPECT_EQ(effect(0).mConvolution->blendLength(), std::min(c.blend, c.block));
    }
}

TEST_F(Render, UnknownAttenuationModesRenderLikeNone)
{
    make(3, 256);
    // The same scene for all three sources, so that only the mode can make their outputs differ.
    // The 7 takes the place of a mode the renderer does not know.
    const int32_t modes[] = {kyrAudioSourceAttenuationMode_None, 7,
                             kyrAudioSourceAttenuationMode_InverseSquare};
    std::vector<std::vector<float>> out;
    for (int s = 0; s < 3; ++s)
    {
        ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), s, 3.0f, 0.0f, -6.0f), 0);
        ASSERT_EQ(kyrtest::setAttenuationModeRaw(ctx(), s, modes[s], 1.0f), 0);
        ASSERT_EQ(render(s, src()), kWorking);
        // Copied, as the next source renders into the same buffers.
        out.emplace_back(left(), left() + mLength);
    }
    EXPECT_EQ(effect(1).mMode, AttenuationMode_None);
    EXPECT_EQ(out[1], out[0]);
    // Shows that the mode does have an effect at this position; otherwise the equality above would
    // prove nothing.
    EXPECT_NE(out[2], out[0]);
}

TEST_F(Render, AttenuationRangeReciprocal)
{
    make(1, 256);
    EXPECT_EQ(render(0, src()), kWorking);
    // No range is set in this test, so the expected value comes from the defaults of a new
    // context.
    EXPECT_FLOAT_EQ(effect(0).mRcpAttnRange, 1.0f / 249.75f);
    // Values that do not compare give 0 (the setters refuse them; the record is written directly).
    ctx()->ACSources[0].AudioSourceRangeMin = std::numeric_limits<float>::quiet_NaN();
    // The reciprocal is worked out again at each of these renders. An ordered comparison with NaN
    // is false, and the result has to be a plain 0 rather than a NaN passed on to the gain.
    EXPECT_EQ(render(0, src()), kWorking);
    EXPECT_EQ(effect(0).mRcpAttnRange, 0.0f);
}

TEST_F(Render, PerformanceCountersCountCallsAndTime)
{
    make(2, 256);
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 0, 1.0f, 0.0f, -1.0f), 0);
    const int calls = 7;
    // Alternates between the two sources: calls 0 to 3 have input and 4 to 6 are silent. All of
    // them count.
    for (int i = 0; i < calls; ++i)
        render(i % 2, i < 4 ? src() : nullptr);
    std::vector<float> dst(512);
    // Counts as one call like the others, so 7 + 1 = 8 are expected. A null status is accepted
    // here.
    ASSERT_EQ(kyrAudio_SpatializeMonoSourceInterleaved(ctx(), 0, 0, nullptr, dst.data(), src()), 0);
    int64_t count = 0;
    double us = -1;
    ASSERT_EQ(kyrAudio_GetPerformanceCounter(ctx(), kyrAudioPerformanceCounter_Spatialization, &count, &us),
              0);
    EXPECT_EQ(count, calls + 1);
    const int64_t ticks = ctx()->ACPerformanceCounters.APC_Counters[0].TotalTime;
    EXPECT_GT(ticks, 0);
    // Ticks become microseconds through the clock rate: 3000 ticks at 1000000 per second are 3000
    // us.
    EXPECT_DOUBLE_EQ(us, double(ticks) * 1e6 / double(kyrAudioInternal_GetClocksPerSecond()));
#if defined(KYR_PLATFORM_ANDROID)
    EXPECT_DOUBLE_EQ(us, double(ticks)); // the Android clock counts microseconds
#endif
    // The other two counters stay at 0, because rendering sources adds only to the spatialization
    // counter.
    for (int k : {1, 2})
    {
        ASSERT_EQ(
            kyrAudio_GetPerformanceCounter(ctx(), static_cast<kyrAudioPerformanceCounter>(k), &count, &us),
            0);
        EXPECT_EQ(count, 0);
    }
    ASSERT_EQ(kyrAudio_ResetPerformanceCounter(ctx(), kyrAudioPerformanceCounter_Spatialization), 0);
    ASSERT_EQ(kyrAudio_GetPerformanceCounter(ctx(), kyrAudioPerformanceCounter_Spatialization, &count, &us),
              0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(us, 0.0);
}

// Per-source late tails are spread over blocks. A multi-source context is compared against one
// single-source context per source: a context with one source starts a block at every render, so
// its tails are built at once, as a rebuild inside the render always did. The sources share each
// other's seeds, positions and ranges; after every tail has arrived an impulse goes through all of
// them and the outputs must agree sample for sample.
namespace
{
const int kTailSources = 8;
const int kTailLength = 512;

// The three ways in which all sources come to need a new late tail at the same time.
enum class TailTrigger
{
    FirstRender, // late reverberation on from the start
    SwitchFlip,  // turned on after some blocks
    Reset        // on from the start, then every source reset
};

// The name becomes the last part of the test's name.
struct TailCase
{
    const char* name;
    TailTrigger trigger;
};

// Source s of mMany has its twin in mOne[s], a context whose only source is set up in the same
// way. Both get the same blocks, and their outputs are recorded in the same order for comparison.
class TailRebuilds : public testing::TestWithParam<TailCase>
{
protected:
    void SetUp() override
    {
        mMany.reset(new ContextHandle(kTailSources, 48000, kTailLength));
        for (int s = 0; s < kTailSources; ++s)
            mOne.emplace_back(new ContextHandle(1, 48000, kTailLength));
        // For SwitchFlip the late reverberation stays off at first, so that trigger() has
        // something to turn on.
        const bool lateAtStart = GetParam().trigger != TailTrigger::SwitchFlip;
        for (int s = 0; s < kTailSources; ++s)
        {
            setUp(*mMany, s, s, lateAtStart);
            setUp(*mOne[s], 0, s, lateAtStart);
            // The twin sits at index 0 of its own context, so it takes over the seed of source s.
            // This happens before the first block, so that every tail is built from the shared
            // seed.
            effect(*mOne[s], 0).mRandomSeed = effect(*mMany, s).mRandomSeed;
        }
    }
    static KyrHQ::HRTFEffect& effect(kyrAudioContext c, int s) { return *c->PAVState->veltra_hq_effects[s]; }
    // sound is the index inside the context, while k picks the scene, so source s and its twin at
    // index 0 get equal values. For k = 2 the angle is 1.4, the position about (1.97, 0.4, 0.34)
    // and the range 0.5 to 20.
    static void setUp(kyrAudioContext c, int sound, int k, bool late)
    {
        ASSERT_EQ(kyrAudio_Enable(c, kyrAudioEnable_PerSourceReverb, 1), 0);
        ASSERT_EQ(kyrAudio_Enable(c, kyrAudioEnable_SimpleRoomModeling, 1), 0);
        ASSERT_EQ(kyrAudio_Enable(c, kyrAudioEnable_LateReverberation, late ? 1 : 0), 0);
        const float angle = 0.7f * static_cast<float>(k);
        ASSERT_EQ(
            kyrAudio_SetAudioSourcePos(c, sound, 2.0f * std::sin(angle), 0.2f * k, 2.0f * std::cos(angle)),
            0);
        ASSERT_EQ(kyrAudio_SetAudioSourceRange(c, sound, 0.5f, 10.0f + 5.0f * k), 0);
    }
    // Makes every tail due again in both sets of contexts. Not used for FirstRender, where the
    // first block does this by itself.
    void trigger()
    {
        for (int s = 0; s < kTailSources; ++s)
        {
            kyrAudioContext one = *mOne[s];
            if (GetParam().trigger == TailTrigger::SwitchFlip)
            {
                ASSERT_EQ(kyrAudio_Enable(one, kyrAudioEnable_LateReverberation, 1), 0);
            }
            else
            {
                ASSERT_EQ(kyrAudio_ResetAudioSource(one, 0), 0);
                ASSERT_EQ(kyrAudio_ResetAudioSource(*mMany, s), 0);
            }
        }
        // Outside the loop, since one switch covers all sources of the many-source context,
        // whereas each single-source context has its own.
        if (GetParam().trigger == TailTrigger::SwitchFlip)
        {
            ASSERT_EQ(kyrAudio_Enable(*mMany, kyrAudioEnable_LateReverberation, 1), 0);
        }
    }
    // One block of every source from in; the outputs of the many-source context and of the
    // single-source ones appended to their records.
    void block(const float* in)
    {
        // Each source is rendered in the large context and then in its twin, through the same two
        // buffers, so the samples are saved after each call. One block adds 8 * 2 * 512 = 8192
        // floats to each record.
        for (int s = 0; s < kTailSources; ++s)
        {
            ASSERT_EQ(kyrAudio_SpatializeMonoSourceLR(*mMany, s, 0, nullptr, mLeft.data(), mRight.data(), in),
                      0);
            mManyOut.insert(mManyOut.end(), mLeft.data(), mLeft.data() + kTailLength);
            mManyOut.insert(mManyOut.end(), mRight.data(), mRight.data() + kTailLength);
            ASSERT_EQ(
                kyrAudio_SpatializeMonoSourceLR(*mOne[s], 0, 0, nullptr, mLeft.data(), mRight.data(), in), 0);
            mOneOut.insert(mOneOut.end(), mLeft.data(), mLeft.data() + kTailLength);
            mOneOut.insert(mOneOut.end(), mRight.data(), mRight.data() + kTailLength);
        }
    }
    // Counts only the sources of the large context; the test checks the single-source ones
    // separately.
    int pending() const
    {
        int count = 0;
        for (int s = 0; s < kTailSources; ++s)
            count += effect(*mMany, s).mLateReverberationPending ? 1 : 0;
        return count;
    }

    std::unique_ptr<ContextHandle> mMany;
    std::vector<std::unique_ptr<ContextHandle>> mOne;
    Samples mLeft{kTailLength}, mRight{kTailLength};
    std::vector<float> mManyOut, mOneOut;
};
} // namespace

TEST_P(TailRebuilds, ArriveOnePerBlockAndEqualTheTailsBuiltAtOnce)
{
    Samples zeros(kTailLength), impulse(kTailLength);
    // An isolated impulse, then from sample 8 on a quiet sine, so that the tails are driven by
    // more than one sample.
    impulse[3] = 1.0f;
    for (int i = 8; i < kTailLength; ++i)
        impulse[i] = 0.3f * std::sin(0.05f * i);

    // FirstRender skips this part: its tails must still be due when the counted blocks begin.
    if (GetParam().trigger != TailTrigger::FirstRender)
    {
        // Long enough for the first tails of the reset case to have arrived.
        for (int b = 0; b < kTailSources + 2; ++b)
            block(zeros.data());
        // No tail may be left over from before, or the countdown below would start from the wrong
        // number.
        EXPECT_EQ(pending(), 0);
        trigger();
    }
    // One tail per block in the many-source context; the single-source ones never wait.
    for (int b = 0; b < kTailSources; ++b)
    {
        block(zeros.data());
        // With eight sources 7 tails are still waiting after the first block and none after the
        // eighth.
        EXPECT_EQ(pending(), kTailSources - 1 - b) << "block " << b;
        for (int s = 0; s < kTailSources; ++s)
            EXPECT_FALSE(effect(*mOne[s], 0).mLateReverberationPending);
    }
    // Cross-fades settle on silence, then an impulse rings through every tail.
    for (int b = 0; b < 4; ++b)
        block(zeros.data());
    // Only output from after the last tail's arrival is compared; until then the two sides do not
    // have the same tails.
    mManyOut.clear();
    mOneOut.clear();
    block(impulse.data());
    // The longest response of all sources decides how many silent blocks are needed.
    int tail = 0;
    for (int s = 0; s < kTailSources; ++s)
        tail = std::max(tail, effect(*mMany, s).irLength());
    // Without this check, short responses lacking a late part could agree and let the test pass.
    ASSERT_GT(tail, 4 * kTailLength); // a late tail well beyond the early reflections
    // Runs tail / 512 + 2 blocks. A tail of 5000 gives 9 + 2 = 11 blocks, or 5632 samples, enough
    // for the longest response to ring out.
    for (int b = 0; b <= tail / kTailLength + 1; ++b)
        block(zeros.data());

    ASSERT_EQ(mManyOut.size(), mOneOut.size());
    // Differences are counted, so a mismatch gives one failure with its extent instead of
    // thousands of lines.
    size_t differing = 0;
    double energy = 0.0;
    for (size_t i = 0; i < mManyOut.size(); ++i)
    {
        differing += mManyOut[i] != mOneOut[i] ? 1 : 0;
        energy += double(mOneOut[i]) * mOneOut[i];
    }
    EXPECT_EQ(differing, 0u);
    // Two silent records would be equal too, so there has to be some sound in them.
    EXPECT_GT(energy, 0.0);
}

// The last argument names each case after its trigger instead of a number; googletest accepts only
// letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(Triggers, TailRebuilds,
                         testing::Values(TailCase{"FirstRender", TailTrigger::FirstRender},
                                         TailCase{"SwitchFlip", TailTrigger::SwitchFlip},
                                         TailCase{"Reset", TailTrigger::Reset}),
                         [](const testing::TestParamInfo<TailCase>& info)
                         { return std::string(info.param.name); });
