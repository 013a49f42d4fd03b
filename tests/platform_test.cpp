// Platform layer: sample allocator, clock and log sink of the flavour's platform.
#include "Platforms/KYRAudio_Platform.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#if defined(KYR_PLATFORM_MACOS)
#include <mach_time.h>
#endif

using kyrtest::LogCapture;

TEST(SampleAllocator, FirstSampleAddressRuleForEveryRawAlignment)
{
    // The rule puts the first sample on a 16-byte boundary between raw + 4 and raw + 19.
    for (uintptr_t base : {uintptr_t(0x1000), uintptr_t(0x7fff0000)})
    {
        // The inner loop covers all 16 possible low nibbles of a raw address, so no alignment the
        // system allocator may return is left out.
        for (uintptr_t off = 0; off < 16; ++off)
        {
            const uintptr_t raw = base + off;
            const uintptr_t first = zv_FirstSampleAddress(raw);
            // Sixteen neighbouring addresses hold exactly one multiple of 16, so these three
            // checks together leave a single correct result for each raw address.
            EXPECT_EQ(first % 16, 0u) << off;
            EXPECT_GE(first, raw + 4) << off;
            EXPECT_LE(first, raw + 19) << off;
        }
    }
    // Hand-worked distances from raw to the first sample: raw 0x2004 gives 0x2010, 12 bytes on. A
    // raw address that is already aligned moves by a full 16, because at least 4 bytes must lie in
    // front of the samples.
    const struct
    {
        uintptr_t rawOffset, firstOffset;
    } cases[] = {{0, 16}, {4, 12}, {8, 8}, {12, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(zv_FirstSampleAddress(0x2000 + c.rawOffset), 0x2000 + c.rawOffset + c.firstOffset);
}

TEST(SampleAllocator, RealAllocationsAreAlignedAndWritable)
{
    std::vector<float*> blocks;
    // A count of 0 must still give a real, aligned block. Most other counts lie on or beside
    // multiples of 4 and 16.
    for (int n : {0, 1, 3, 4, 15, 16, 17, 255, 256, 1000, 65536})
    {
        float* p = zv_AllocSamples(n);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
        // Touching the whole range up to the last sample lets a memory checker notice a block
        // sized without room for the alignment shift.
        for (int i = 0; i < n; ++i)
            p[i] = static_cast<float>(i);
        blocks.push_back(p);
    }
    // The blocks stay live together until here, so none of them can reuse the memory of another.
    for (float* p : blocks)
        zv_FreeSamples(p);
    zv_FreeSamples(nullptr);
}

TEST(SampleAllocator, NegativeOrOverflowingCountsGiveNull)
{
    EXPECT_EQ(zv_AllocSamples(-1), nullptr);
    EXPECT_EQ(zv_AllocSamples(INT_MIN), nullptr);
#if defined(KYR_PLATFORM_ANDROID)
    // 4 * INT_MAX + 20 does not fit a 32-bit size: refused rather than wrapped to a small block.
    if (sizeof(size_t) == 4)
    {
        // Wrapped to 32 bits, 8589934588 + 20 would leave a request of just 16 bytes.
        EXPECT_EQ(zv_AllocSamples(INT_MAX), nullptr);
    }
#endif
}

TEST(PlatformClock, RateMatchesTheMonotonicClock)
{
    const int64_t perSecond = kyrAudioInternal_GetClocksPerSecond();
#if defined(KYR_PLATFORM_ANDROID)
    EXPECT_EQ(perSecond, 1000000);
#else
    // The stand-in timebase is 125/3 ns per tick: 1e9 * 3 / 125 ticks per second.
    EXPECT_EQ(perSecond, 24000000);
#endif
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    // Both readings of the tested clock lie inside the two monotonic readings, so the measured
    // time may exceed the elapsed time only by rounding.
    const int64_t c0 = kyrAudioInternal_GetClocks();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t c1 = kyrAudioInternal_GetClocks();
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // The nanosecond difference may be negative; the seconds make up for it: from 1.9 s to 2.1 s
    // gives 1 - 0.8 = 0.2.
    const double elapsed = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9;
    const double measured = static_cast<double>(c1 - c0) / static_cast<double>(perSecond);
    EXPECT_GT(c1, c0);
    EXPECT_LE(measured, elapsed + 1e-3);
    // The lower bound leaves room for a thread held up between two readings: 0.2 s elapsed asks
    // for more than 0.17 s.
    EXPECT_GT(measured, elapsed * 0.9 - 0.01);
}

#if defined(KYR_PLATFORM_MACOS)
TEST(PlatformClock, TimebaseIsReadOnceAcrossThreads)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<int64_t> rates(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&rates, i] { rates[i] = kyrAudioInternal_GetClocksPerSecond(); });
    for (auto& t : threads)
        t.join();
    for (int64_t r : rates)
        EXPECT_EQ(r, rates[0]);
    // The count covers the whole process, so calls made by earlier tests must share the same
    // single read too.
    EXPECT_EQ(kyrStandin_MachTimebaseCalls(), 1u);
}
#endif

TEST(PlatformLog, LineIsIdentifierColonBlankAndFormattedMessage)
{
    LogCapture capture;
    kyrAudioInternal_Log("kyrAudio_Test", "value %d and %s", 42, "text");
    const auto lines = capture.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "kyrAudio_Test: value 42 and text");
#if defined(KYR_PLATFORM_ANDROID)
    EXPECT_EQ(lines[0].priority, 4);
    EXPECT_EQ(lines[0].tag, "KyrAudio");
#endif
}

#if defined(KYR_PLATFORM_ANDROID)
TEST(PlatformLog, AndroidCutsTheJoinedFormatTo254Characters)
{
    // The cut applies to identifier + ": " + format before substitution.
    const std::string id(200, 'f');
    const std::string fmt = std::string(60, 'm') + "%d";
    LogCapture capture;
    kyrAudioInternal_Log(id.c_str(), "%s", fmt.c_str()); // format "%s" stays whole
    // Here the joined format has 200 + 2 + 62 = 264 characters. The cut removes the last ten, "%d"
    // among them, so the 7 is not printed.
    kyrAudioInternal_Log(id.c_str(), fmt.c_str(), 7);
    const auto lines = capture.take();
    ASSERT_EQ(lines.size(), 2u);
    // The first format is only 204 characters long and stays whole, so its 264-character output
    // shows that substituted text is not cut.
    EXPECT_EQ(lines[0].text, id + ": " + fmt);
    EXPECT_EQ(lines[1].text, (id + ": " + fmt).substr(0, 254));
    EXPECT_EQ(lines[1].text.size(), 254u);
}

TEST(PlatformLog, AndroidCutInsideAConversionDropsTheIncompleteSpecifier)
{
    // Identifier of 250 characters: ": " brings the joined text to 252, so "%ld" is cut after "%l".
    const std::string id(250, 'f');
    // Each format has three characters, which makes 255 joined, so the cut takes exactly the last
    // one.
    struct Case
    {
        const char* fmt;
        std::string expected;
    } cases[] = {
        {"%ld", id + ": "},        // "%l" would remain: dropped
        {"a%5", id + ": a"},       // "%5" would remain: dropped
        {"%%x", id + ": %"},       // a literal percent sign is complete
        {"ab%", id + ": ab"},      // a lone '%' is dropped
    };
    for (const Case& c : cases)
    {
        LogCapture capture;
        kyrAudioInternal_Log(id.c_str(), c.fmt, 123456789L);
        const auto lines = capture.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.expected) << c.fmt;
    }
}
#else
TEST(PlatformLog, MacOSCutsTheMessageAfterSubstitutionAndKeepsTheLineFeed)
{
    const std::string longText(3000, 'x');
    const std::string id(300, 'f'); // the identifier is never cut
    LogCapture capture;
    kyrAudioInternal_Log(id.c_str(), "%s", longText.c_str());
    const auto lines = capture.take();
    ASSERT_EQ(lines.size(), 1u);
    // The 302 characters of identifier and separator do not count towards the limit: the line has
    // 300 + 2 + 1023 = 1325 characters.
    EXPECT_EQ(lines[0].text, id + ": " + std::string(1023, 'x'));
}
#endif
