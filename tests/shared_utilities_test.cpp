// Exported shared utilities: worked values of the curves, strided copies against plain loops, the
// generator against an independent step, resampler indices, clocks, sleep, log and memory.
#include "KYR_AudioShared.h"
#include "support/log_capture.h"

#if defined(KYR_PLATFORM_MACOS)
#include <mach_time.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <time.h>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// One row of the table below. `expected` is a double so that the reference value is worked out in
// double precision and only the function's own result carries float error.
struct AttenuationCase
{
    float distance, radius, min, max;
    double expected;
};

// The rows follow one formula: d = max(distance - radius, 0), x = 100 * (d - min) / (max - min),
// result 0.25 / sqrt(x * x + 0.0625). At x = 0 this is 0.25 / 0.25 = 1. At x = 100 it is still
// about 0.0025, so the curve steps down to 0 just past max instead of fading to it.
TEST(SharedAttenuation, InverseSquaredCurveWorkedValues)
{
    const AttenuationCase cases[] = {
        {5.0f, 2.0f, 1.0f, 11.0f, 0.25 / std::sqrt(400.0625)},    // d = 3, x = 20
        {1.5f, 2.0f, 1.0f, 11.0f, 1.0},                           // inside the volume: d = 0
        {12.0f, 2.0f, 10.0f, 10.0f, 0.0},                         // empty range
        {3.0f, 2.0f, 1.0f, 11.0f, 1.0},                           // d = min: x = 0
        {13.0f, 2.0f, 1.0f, 11.0f, 0.25 / std::sqrt(10000.0625)}, // d = max
        {13.5f, 2.0f, 1.0f, 11.0f, 0.0},                          // beyond max
        {0.5f, 0.0f, 5.0f, 1.0f, 1.0},                            // min above max, below min
        {5.0f, 0.0f, 5.0f, 1.0f, 0.0},                            // min above max, otherwise
        {6.0f, 0.0f, 1.0f, 101.0f, 0.25 / std::sqrt(25.0625)},    // x = 5
    };
    // The tolerance is absolute: 1e-6 is small even against the lowest non-zero value in the
    // table, about 0.0025.
    for (const AttenuationCase& c : cases)
        EXPECT_NEAR(kyrAudioShared_CalculateInverseSquaredAttenuationQV7N(c.distance, c.radius, c.min, c.max),
                    c.expected, 1e-6)
            << "distance " << c.distance << " radius " << c.radius << " range " << c.min << ".." << c.max;
}

// The values fit second / (third * d * d + fourth * d + fifth), with d the first argument: 10 / (0
// * 9 + 1 * 3 + 2) = 2. A denominator that is zero, negative or very small gives 0 instead of a
// division; in the last row 1 / 0.0000005 would otherwise be 2000000. The results are compared
// exactly, as these quotients have exact float values.
TEST(SharedAttenuation, GenericCurveWorkedValues)
{
    EXPECT_EQ(kyrAudioShared_AttenuationCurve(2, 1, 0, 0, 0), 0.0f);
    EXPECT_EQ(kyrAudioShared_AttenuationCurve(2, 1, 1, 0, 0), 0.25f);
    EXPECT_EQ(kyrAudioShared_AttenuationCurve(2, 1, -1, 0, 0), 0.0f); // negative denominator
    EXPECT_EQ(kyrAudioShared_AttenuationCurve(1, 3, 0, 0, 2), 1.5f);
    EXPECT_EQ(kyrAudioShared_AttenuationCurve(3, 10, 0, 1, 2), 2.0f);
    EXPECT_EQ(kyrAudioShared_AttenuationCurve(0, 1, 0, 0, 0.0000005f), 0.0f);
}

TEST(SharedStrideCopy, GatherAndScatterMatchPlainLoops)
{
    // The sizes lie on both sides of 8, so that a copy working in blocks of four or eight would
    // also have to handle its leftovers, and size 0 must copy nothing.
    for (int stride : {1, 2, 3, 4, 7, -2})
        for (size_t size : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(10), size_t(17)})
        {
            SCOPED_TRACE(testing::Message() << "stride " << stride << " size " << size);
            // The extra element keeps the span non-empty for size 0, so span - 1 below cannot
            // wrap. With stride -2 and size 17 the span is 35, the walk starts at index 34 and
            // ends at 34 - 16 * 2 = 2, still inside the buffer.
            const size_t span = size * static_cast<size_t>(std::abs(stride)) + 1;
            std::vector<float> interleaved(span + 8);
            for (size_t i = 0; i < interleaved.size(); ++i)
                interleaved[i] = static_cast<float>(i) + 0.5f;
            // A negative stride walks down from the last element of the span.
            const ptrdiff_t origin = stride < 0 ? static_cast<ptrdiff_t>(span - 1) : 0;

            // Four more elements than are copied, preset to a value the source never holds, so a
            // write past `size` shows.
            std::vector<float> planar(size + 4, -1.0f);
            kyrAudioShared_strideCopy(planar.data(), interleaved.data() + origin, size, stride);
            for (size_t i = 0; i < size; ++i)
                ASSERT_EQ(planar[i], interleaved[origin + static_cast<ptrdiff_t>(i) * stride]) << i;
            for (size_t i = size; i < planar.size(); ++i)
                ASSERT_EQ(planar[i], -1.0f);

            // Both buffers start from the same filler and are compared whole, which also catches
            // writes into the gaps between strides or outside the span.
            std::vector<float> back(interleaved.size(), -7.0f), expected(interleaved.size(), -7.0f);
            for (size_t i = 0; i < size; ++i)
                expected[origin + static_cast<ptrdiff_t>(i) * stride] = planar[i];
            kyrAudioShared_strideCopyTo(back.data() + origin, planar.data(), size, stride);
            ASSERT_EQ(back, expected);
        }
}

TEST(SharedStrideCopy, PicksOneChannelOfThree)
{
    std::vector<float> data(30);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<float>(i);
    std::vector<float> channel(10);
    // The count is that of the elements written, not of the floats spanned in the source: 10
    // outputs at stride 3 read indices 0, 3, ... 27 of the 30.
    kyrAudioShared_strideCopy(channel.data(), data.data(), 10, 3);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(channel[i], static_cast<float>(3 * i));
}

// The published small fast generator, written independently: state words kept in an array.
class ReferenceJsf
{
public:
    // The first word is a fixed non-zero constant, so even seed 0 does not start from an all-zero
    // state.
    explicit ReferenceJsf(uint32_t seed) : s{0xf1ea5eedu, seed, seed, seed}
    {
        // Twenty results are thrown away so that the seed, which starts out identical in three
        // words, spreads through the whole state. The count is part of the sequence: another
        // number of rounds would shift every later value.
        for (int i = 0; i < 20; ++i)
            next();
    }
    uint32_t next()
    {
        // The shift pairs are left rotations, by 27 here and by 17 in the next line. Sums and
        // differences wrap modulo 2^32, which unsigned arithmetic guarantees.
        const uint32_t e = s[0] - ((s[1] << 27) | (s[1] >> 5));
        // The order matters: each word is replaced from later words that still hold their old
        // values, while the last one takes the new s[0].
        s[0] = s[1] ^ ((s[2] << 17) | (s[2] >> 15));
        s[1] = s[2] + s[3];
        s[2] = s[3] + e;
        s[3] = e + s[0];
        return s[3];
    }
    uint32_t s[4];
};

TEST(SharedRandom, SequenceFollowsTheSmallFastGenerator)
{
    for (uint32_t seed : {0u, 1u, 12345u, 0xdeadbeefu})
    {
        GIX_RNGContext ctx, twin;
        kyrAudioShared_RandSeed(&ctx, seed);
        kyrAudioShared_RandSeed(&twin, seed);
        ReferenceJsf ref(seed);
        // Equal words before any draw show that the seeding, warm-up rounds included, ended in the
        // same state.
        EXPECT_EQ(ctx.a, ref.s[0]);
        EXPECT_EQ(ctx.d, ref.s[3]);
        // All zeros would be a fixed point of the step: every term is then 0 and the generator
        // would return 0 forever.
        EXPECT_FALSE(ctx.a == 0 && ctx.b == 0 && ctx.c == 0 && ctx.d == 0);
        for (int i = 0; i < 1000; ++i)
        {
            const float v = kyrAudioShared_Randf(&ctx);
            // The division is done in double and by 2^32 - 1, not 2^32, so the largest word gives
            // exactly 1.0. That is why the upper bound checked below is inclusive.
            ASSERT_EQ(v, static_cast<float>(ref.next() / 4294967295.0)) << "seed " << seed << " step " << i;
            ASSERT_GE(v, 0.0f);
            ASSERT_LE(v, 1.0f);
            ASSERT_EQ(kyrAudioShared_Randf(&twin), v);
        }
    }
}

TEST(SharedStatistics, AverageAndRms)
{
    const float block[2] = {3.0f, -4.0f};
    // sqrt((9 + 16) / 2) = sqrt(12.5), and (3 + 4) / 2 = 3.5; the sign of -4 must not cancel the
    // 3.
    EXPECT_FLOAT_EQ(kyrAudioShared_CalculateRMS(block, 2), std::sqrt(12.5f));
    EXPECT_FLOAT_EQ(kyrAudioShared_CalculateAbsoluteAverage(block, 2), 3.5f);
    // An empty block is defined as 0, where a plain mean would divide 0 by 0 and give NaN.
    EXPECT_EQ(kyrAudioShared_CalculateRMS(block, 0), 0.0f);
    EXPECT_EQ(kyrAudioShared_CalculateAbsoluteAverage(block, 0), 0.0f);
    // 480 samples are ten whole periods of 48, so no partial period biases either mean.
    std::vector<float> sine(480);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = std::sin(2 * 3.14159265358979 * static_cast<double>(i) / 48.0);
    EXPECT_NEAR(kyrAudioShared_CalculateRMS(sine.data(), 480), 1.0 / std::sqrt(2.0), 1e-4);
    // The looser tolerance is needed because 48 points per period only approximate the integral of
    // |sin|: the sampled mean is about 0.63571 against 2 / pi = 0.63662.
    EXPECT_NEAR(kyrAudioShared_CalculateAbsoluteAverage(sine.data(), 480), 2.0 / 3.14159265358979, 1e-3);
}

TEST(SharedResample, ShortToFloatExamples)
{
    // There is no interpolation: output i takes input i * 4 / 8 rounded down, so each input
    // appears twice. The scale is 1 / 32767, which maps 32767 and -32767 to exactly 1 and -1.
    const int16_t four[4] = {32767, 0, -32767, 16384};
    float up[8];
    kyrAudioShared_ResampleShortToFloat(four, 4, up, 8);
    const float q = static_cast<float>(16384 / 32767.0);
    const float expectedUp[8] = {1, 1, 0, 0, -1, -1, q, q};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(up[i], expectedUp[i]) << i;

    // Halving the count reads every second input, 0, 200, 400 and 600, without averaging the
    // neighbours.
    const int16_t eight[8] = {0, 100, 200, 300, 400, 500, 600, 700};
    float down[4];
    kyrAudioShared_ResampleShortToFloat(eight, 8, down, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(down[i], static_cast<float>(200 * i / 32767.0)) << i;
}

TEST(SharedResample, CountsOfZeroOrLessWriteNothing)
{
    const int16_t s[2] = {1000, 2000};
    const float f[2] = {0.5f, 0.25f};
    float fo[2] = {9, 9};
    int16_t so[2] = {9, 9};
    for (int in : {0, -1, 2})
        for (int out : {0, -3, 2})
        {
            // Only the pair 2 and 2 is valid and would overwrite the markers; the other eight
            // combinations have at least one count of zero or less.
            if (in > 0 && out > 0) continue;
            kyrAudioShared_ResampleShortToFloat(s, in, fo, out);
            kyrAudioShared_ResampleFloatToShort(f, in, so, out);
        }
    EXPECT_EQ(fo[0], 9.0f);
    EXPECT_EQ(fo[1], 9.0f);
    EXPECT_EQ(so[0], 9);
    EXPECT_EQ(so[1], 9);
}

// Every output reads input floor(i * in / out), computed here in long double; the last read lies
// inside the input (48000 to 44100 ends at index 47998).
TEST(SharedResample, PositionsAreExactAndStayInsideTheInput)
{
    // The small pairs can be followed by hand: 7 to 3 reads inputs 0, 2, 4, and 3 to 7 reads 0, 0,
    // 0, 1, 1, 2, 2.
    const int rates[][2] = {{48000, 44100}, {44100, 48000}, {16000, 48000}, {48000, 16000}, {7, 3}, {3, 7}};
    for (const auto& r : rates)
    {
        const int numIn = r[0], numOut = r[1];
        SCOPED_TRACE(testing::Message() << numIn << " to " << numOut);
        std::vector<int16_t> shorts(numIn);
        std::vector<float> floats(numIn);
        for (int j = 0; j < numIn; ++j)
        {
            // Neighbouring inputs always differ, so an index that is off by one gives a wrong
            // value. Dividing by 32768, a power of two, below keeps the floats exact.
            shorts[j] = static_cast<int16_t>(j % 30000 - 15000);
            floats[j] = static_cast<float>(j % 30000 - 15000) / 32768.0f;
        }
        std::vector<float> fOut(numOut);
        std::vector<int16_t> sOut(numOut);
        kyrAudioShared_ResampleShortToFloat(shorts.data(), numIn, fOut.data(), numOut);
        kyrAudioShared_ResampleFloatToShort(floats.data(), numIn, sOut.data(), numOut);
        for (int i = 0; i < numOut; ++i)
        {
            const long double exact = static_cast<long double>(i) * numIn / numOut;
            // The small offset guards against a whole quotient being rounded to just below its
            // integer. It cannot lift any other quotient to the next integer, since those are at
            // least 1 / numOut away, about 0.00002 for 48000 outputs.
            const int j = static_cast<int>(std::floor(exact + 1e-9L));
            ASSERT_LT(j, numIn);
            ASSERT_EQ(fOut[i], static_cast<float>(shorts[j] / 32767.0)) << "output " << i;
            ASSERT_EQ(sOut[i], static_cast<int16_t>(floats[j] * 32767.0)) << "output " << i;
        }
        if (numIn == 48000 && numOut == 44100)
        {
            EXPECT_EQ(fOut.back(), static_cast<float>(shorts[47998] / 32767.0));
        }
    }
}

TEST(SharedResample, FloatToShortTruncatesAndSaturates)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 0.5 * 32767 = 16383.5 is cut towards zero to 16383, and likewise to -16383 for the negative.
    // -1 gives -32767, so -32768 is reached only by inputs below -1. NaN becomes 0. Out-of-range
    // values have to be limited before the cast, as converting them directly to an integer is
    // undefined in C++.
    const float in[] = {0.5f, -0.5f, 1.0f, -1.0f, 0.0f, 1.5f, -2.0f, nan, inf, -inf, 1.00001f, 3e9f};
    const int16_t expected[] = {16383,  -16383, 32767, -32767, 0,     32767,
                                -32768, 0,      32767, -32768, 32767, 32767};
    const int n = static_cast<int>(sizeof(in) / sizeof(in[0]));
    std::vector<int16_t> out(n);
    kyrAudioShared_ResampleFloatToShort(in, n, out.data(), n);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(out[i], expected[i]) << "input " << in[i];
}

// The order shows only when the bounds are crossed: 5 with bounds 10 and 0 is first raised to 10,
// then lowered to 0. The other order would end at 10.
TEST(SharedClamp, LowerBoundFirstThenUpper)
{
    EXPECT_EQ(kyrAudioShared_ClampI(5, 10, 0), 0);
    EXPECT_EQ(kyrAudioShared_ClampI(-5, 0, 10), 0);
    EXPECT_EQ(kyrAudioShared_ClampI(15, 0, 10), 10);
    EXPECT_EQ(kyrAudioShared_ClampI(7, 0, 10), 7);
    EXPECT_EQ(kyrAudioShared_ClampF(-1, 0, 1), 0.0f);
    EXPECT_EQ(kyrAudioShared_ClampF(2, 0, 1), 1.0f);
    EXPECT_EQ(kyrAudioShared_ClampF(0.25f, 0, 1), 0.25f);
    EXPECT_EQ(kyrAudioShared_ClampF(0.5f, 1, 0), 0.0f);
}

// Angles are in degrees. The rows fit x = dist * cos(el) * sin(az), y = dist * sin(el), z = dist *
// cos(el) * cos(az); at an elevation of 90 or -90 the azimuth no longer matters.
TEST(SharedGeometry, EADtoXYZ)
{
    struct Case
    {
        float el, az, dist, x, y, z;
    };
    const Case cases[] = {
        {0, 0, 2, 0, 0, 2},
        {0, 90, 1, 1, 0, 0},
        {0, 180, 1, 0, 0, -1},
        {0, -90, 4, -4, 0, 0},
        {90, 0, 3, 0, 3, 0},
        {-90, 45, 1, 0, -1, 0},
        {45, 0, 2, 0, std::sqrt(2.0f), std::sqrt(2.0f)},
    };
    for (const Case& c : cases)
    {
        // Preset to 9, which no row expects, so an output left unwritten fails.
        float x = 9, y = 9, z = 9;
        kyrAudioShared_EADtoXYZ(c.el, c.az, c.dist, &x, &y, &z);
        SCOPED_TRACE(testing::Message() << "el " << c.el << " az " << c.az);
        EXPECT_NEAR(x, c.x, 1e-6f);
        EXPECT_NEAR(y, c.y, 1e-6f);
        EXPECT_NEAR(z, c.z, 1e-6f);
    }
    float x, y, z;
    // For angles without simple coordinates, the length of the vector must still equal the
    // distance.
    kyrAudioShared_EADtoXYZ(30, 57, 5, &x, &y, &z);
    EXPECT_NEAR(std::sqrt(x * x + y * y + z * z), 5.0f, 1e-5f);
}

TEST(SharedMemory, AlignedBlocksHonourTheAlignment)
{
    for (size_t alignment : {size_t(8), size_t(16), size_t(32), size_t(64), size_t(256), size_t(4096)})
    {
        void* p = kyrAudioShared_AlignedMalloc(1000, alignment);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << alignment;
        kyrAudioShared_Memset(p, 0x5a, 1000);
        // The last byte shows that the fill covered the full 1000 bytes.
        EXPECT_EQ(static_cast<unsigned char*>(p)[999], 0x5a);
        kyrAudioShared_AlignedFree(p);
    }
    char* a = static_cast<char*>(kyrAudioShared_Malloc(16));
    ASSERT_NE(a, nullptr);
    // Fifteen characters and the terminator fill the array exactly, so copying 16 bytes also
    // brings the terminator that the string comparison needs.
    char src[16] = "fifteen chars..";
    kyrAudioShared_Memcpy(a, src, 16);
    EXPECT_STREQ(a, "fifteen chars..");
    kyrAudioShared_Free(a);
}

TEST(SharedClocks, ReadingsAdvanceAndAgree)
{
    // The clocks are read again in reverse order after the loop, so the tick interval lies inside
    // the microsecond interval, and that inside the millisecond one.
    const uint64_t ms0 = kyrAudioShared_GetTimeMs();
    const uint64_t us0 = kyrAudioShared_GetTimeUs();
    const uint64_t c0 = kyrAudioShared_GetTimeClocks();
    // Burn 50 ms of process CPU time (what the Android clocks count); on a loaded machine that takes
    // longer in wall time, which only the macOS clocks see.
    auto cpuSeconds = [] {
        timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    const double cpu0 = cpuSeconds();
    // Volatile, so that the additions count as visible work and are not removed.
    volatile double sink = 0;
    while (cpuSeconds() - cpu0 < 0.05)
        sink = sink + 1.0;
    const uint64_t c1 = kyrAudioShared_GetTimeClocks();
    const uint64_t us1 = kyrAudioShared_GetTimeUs();
    const uint64_t ms1 = kyrAudioShared_GetTimeMs();

    const double seconds = kyrAudioShared_ClocksToSeconds(static_cast<long long>(c1 - c0));
    EXPECT_GT(seconds, 0.02);
    EXPECT_LT(seconds, 30.0);
    // Holds only if both clocks count from the same origin: the microsecond reading was taken
    // before the second millisecond one.
    EXPECT_LE(us0 / 1000, ms1);
    EXPECT_GE(ms1, ms0);
    // The 10 ms allow for the time that passes between neighbouring clock reads.
    EXPECT_NEAR(static_cast<double>(us1 - us0) * 1e-6, seconds, 0.01);
#if defined(KYR_PLATFORM_ANDROID)
    EXPECT_DOUBLE_EQ(kyrAudioShared_ClocksToSeconds(1500000000LL), 1.5);
#else
    // The stand-in Mach clock runs at 125/3 ns per tick; its timebase is read once for the process.
    EXPECT_DOUBLE_EQ(kyrAudioShared_ClocksToSeconds(3000000LL), 0.125);
    // 3000000 ticks * 125 / 3 ns = 0.125 s. The count stays at one although ticks have been
    // converted twice by now.
    EXPECT_EQ(kyrStandin_MachTimebaseCalls(), 1u);
#endif
}

TEST(SharedSleep, SleepsAboutTheRequestedTime)
{
    const auto t0 = std::chrono::steady_clock::now();
    kyrAudioShared_Sleep(0);
    kyrAudioShared_Sleep(30);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    // The lower bound leaves 1 ms for timer granularity; the upper one is wide because a loaded
    // machine may wake the thread late.
    EXPECT_GE(elapsed, std::chrono::milliseconds(29));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// 4294968 ms times 1000 exceeds 32 bits; wrapped, it would be a sleep of 704 microseconds. A child
// process makes the request; it must still be asleep well after that.
TEST(SharedSleep, LongRequestsDoNotWrap)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        kyrAudioShared_Sleep(4294968u);
        // Reached only if the sleep returns. `_exit` ends the child without running exit handlers
        // or the rest of the test program a second time.
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    // With WNOHANG, 0 means the child exists and has not changed state; its process id would mean
    // that it has already ended.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the sleep returned early";
    // The request is for over 71 minutes, so the child is killed, and the blocking wait then
    // collects it so that no zombie process remains.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

TEST(SharedLog, WritesOneFormattedLine)
{
    // Created before the call, so that the line is already being captured when it is written.
    kyrtest::LogCapture capture;
    kyrAudioShared_Log("value %d of %s", 42, "answer");
    const std::vector<kyrtest::LogLine> lines = capture.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "value 42 of answer");
#if defined(KYR_PLATFORM_ANDROID)
    EXPECT_EQ(lines[0].priority, 4);
    EXPECT_EQ(lines[0].tag, "kyrAudioShared");
#endif
}

#if defined(KYR_PLATFORM_MACOS)
// An overlong message still arrives as a single line holding its first 1023 characters; it is
// neither dropped nor split.
TEST(SharedLog, LongMessagesAreCutTo1023Characters)
{
    kyrtest::LogCapture capture;
    const std::string longText(1500, 'x');
    kyrAudioShared_Log("%s", longText.c_str());
    const std::vector<kyrtest::LogLine> lines = capture.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, std::string(1023, 'x'));
}
#endif
} // namespace
