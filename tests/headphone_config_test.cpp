// Headphone correction: storing a response, refusing bad ones, and the per-size partition spectra,
// read back by inverse transforms and compared with the stored (or resampled) taps.
#include "KYRAudio_HRTFInterpolation.h"
#include "KYRAudio_HeadphoneConfig.h"
#include "support/signals.h"
#include "Platforms/KYRAudio_Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using KyrHQ::HeadphoneConfig;

namespace
{
std::vector<float> taps(int length, uint32_t seed)
{
    return kyrtest::noise(static_cast<size_t>(length), seed * 747796405u + 1u);
}

// The correction at the system rate as the partitions of one size hold it.
std::vector<float> readBack(const HeadphoneConfig& config, int fftSize)
{
    const KyrHQ::complex* parts = config.transferFunctionLong(fftSize);
    const int count = config.transferFunctionPartitions(fftSize);
    std::vector<float> out;
    if (!parts) return out;
    KyrHQ::PFFFT fft(fftSize);
    float* work = zv_AllocSamples(fftSize);
    float* time = zv_AllocSamples(fftSize);
    const int half = fftSize / 2;
    for (int j = 0; j < count; ++j)
    {
        fft.processBackward(reinterpret_cast<const float*>(parts + static_cast<size_t>(j) * half), time,
                            work);
        for (int i = 0; i < half; ++i)
            out.push_back(time[i] / static_cast<float>(fftSize));
        // The upper half of every partition's window is empty.
        for (int i = half; i < fftSize; ++i)
            EXPECT_NEAR(time[i] / static_cast<float>(fftSize), 0.0f, 1e-5) << j << " " << i;
    }
    zv_FreeSamples(time);
    zv_FreeSamples(work);
    return out;
}

void expectTaps(const std::vector<float>& got, const std::vector<float>& want, const char* what)
{
    // Taps beyond either list read as zero.
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i)
        ASSERT_NEAR(i < got.size() ? got[i] : 0.0f, i < want.size() ? want[i] : 0.0f, 1e-5)
            << what << " tap " << i;
}

TEST(HeadphoneConfig, NewConfigHoldsTheUnitResponseAndIsDirty)
{
    HeadphoneConfig config;
    EXPECT_EQ(config.irLength(), 1);
    EXPECT_EQ(config.ir()[0], 1.0f);
    EXPECT_EQ(config.irSampleRate(), 48000);
    EXPECT_EQ(config.systemSampleRate(), 48000);
    EXPECT_TRUE(config.dirty());
    EXPECT_EQ(config.transferFunctionLong(512), nullptr);
    config.prepare(512);
    EXPECT_FALSE(config.dirty());
    EXPECT_EQ(config.transferFunctionPartitions(512), 1);
    expectTaps(readBack(config, 512), {1.0f}, "unit");
}

TEST(HeadphoneConfig, RefusedResponsesChangeNothing)
{
    const std::vector<float> ir = taps(1025, 1);
    const struct
    {
        const float* ir;
        int length, src, dest;
    } cases[] = {{ir.data(), 10, 15999, 48000},   {ir.data(), 10, 48001, 48000},
                 {ir.data(), 10, 48000, 15999},   {ir.data(), 10, 48000, 48001},
                 {ir.data(), 1025, 48000, 48000}, {ir.data(), -1, 48000, 48000},
                 {nullptr, 10, 48000, 48000}};
    for (const auto& c : cases)
    {
        HeadphoneConfig config;
        config.prepare(256);
        EXPECT_EQ(config.setIR(c.ir, c.length, c.src, c.dest), KyrHQ_RESULT_INVALID_PARAMETER)
            << c.length << " " << c.src << " " << c.dest;
        EXPECT_EQ(config.irLength(), 1);
        EXPECT_EQ(config.ir()[0], 1.0f);
        EXPECT_EQ(config.irSampleRate(), 48000);
        EXPECT_FALSE(config.dirty());
    }
    for (int length : {0, 1024})
    {
        HeadphoneConfig config;
        EXPECT_EQ(config.setIR(ir.data(), length, 16000, 48000), KyrHQ_SUCCESS) << length;
        EXPECT_EQ(config.irLength(), length);
    }
}

TEST(HeadphoneConfig, OnlyAChangedResponseMakesItDirty)
{
    const std::vector<float> ir = taps(300, 2);
    HeadphoneConfig config;
    ASSERT_EQ(config.setIR(ir.data(), 300, 48000, 48000), KyrHQ_SUCCESS);
    config.prepare(1024);
    ASSERT_FALSE(config.dirty());
    // The same taps, length and source rate: nothing changes, the destination rate included.
    EXPECT_EQ(config.setIR(ir.data(), 300, 48000, 16000), KyrHQ_SUCCESS);
    EXPECT_FALSE(config.dirty());
    EXPECT_EQ(config.systemSampleRate(), 48000);

    std::vector<float> oneTap = ir;
    oneTap[150] += 0.25f;
    const struct
    {
        const float* ir;
        int length, src;
    } changes[] = {{oneTap.data(), 300, 48000}, {ir.data(), 299, 48000}, {ir.data(), 300, 44100}};
    for (const auto& c : changes)
    {
        HeadphoneConfig fresh;
        fresh.setIR(ir.data(), 300, 48000, 48000);
        fresh.prepare(1024);
        EXPECT_EQ(fresh.setIR(c.ir, c.length, c.src, 48000), KyrHQ_SUCCESS);
        EXPECT_TRUE(fresh.dirty()) << c.length << " " << c.src;
    }
}

TEST(HeadphoneConfig, PartitionsHoldTheWholeCorrectionAtEverySize)
{
    // A 512-tap correction is kept whole: four 128-tap partitions at 256 points, one at 2048.
    const std::vector<float> ir = taps(512, 3);
    HeadphoneConfig config;
    ASSERT_TRUE(config.reserveFFTSize(2048));
    config.setIR(ir.data(), 512, 48000, 48000);
    config.prepare(256);
    EXPECT_EQ(config.transferFunctionPartitions(256), 4);
    EXPECT_EQ(config.transferFunctionPartitions(2048), 1);
    expectTaps(readBack(config, 256), ir, "256 points");
    expectTaps(readBack(config, 2048), ir, "2048 points");

    // A new response rebuilds every reserved size in place.
    const KyrHQ::complex* before = config.transferFunctionLong(2048);
    const std::vector<float> other = taps(700, 4);
    config.setIR(other.data(), 700, 48000, 48000);
    config.prepare(256);
    EXPECT_EQ(config.transferFunctionLong(2048), before);
    expectTaps(readBack(config, 2048), other, "rebuilt 2048");
    expectTaps(readBack(config, 256), other, "rebuilt 256");

    // A size reserved while nothing is pending is transformed at once.
    ASSERT_TRUE(config.reserveFFTSize(512));
    expectTaps(readBack(config, 512), other, "reserved later");
}

TEST(HeadphoneConfig, CorrectionIsConvertedToTheSystemRate)
{
    const std::vector<float> ir = taps(300, 5);
    const struct
    {
        int src, dest, span;
    } cases[] = {{48000, 16000, 300}, {48000, 44100, 300}, {16000, 48000, 900}, {44100, 48000, 327}};
    for (const auto& c : cases)
    {
        std::vector<float> want(static_cast<size_t>(c.span), 0.0f);
        std::copy(ir.begin(), ir.end(), want.begin());
        KyrHQ::resampleInPlace(want.data(), c.span, c.src, c.dest, true);
        HeadphoneConfig config;
        config.setIR(ir.data(), 300, c.src, c.dest);
        config.prepare(512);
        expectTaps(readBack(config, 512), want, "resampled");
        // Upsampling keeps the whole response: its last converted taps are not cut away.
        if (c.dest > c.src)
        {
            EXPECT_NE(want[static_cast<size_t>(c.span) - 2], 0.0f);
        }
    }
}

TEST(HeadphoneConfig, ConvertedCorrectionKeepsItsWholeDurationAtEveryRatePair)
{
    // Pairs where neither rate is 48000 Hz: the converted response still lasts as long as the
    // stored one. Reference: plain linear interpolation of the stored taps at k * src / dest.
    const int length = 300;
    const std::vector<float> ir = taps(length, 6);
    const struct
    {
        int src, dest;
    } cases[] = {{16000, 24000}, {16000, 44100}, {22050, 32000}, {44100, 16000}, {32000, 22050}};
    for (const auto& c : cases)
    {
        const int converted = static_cast<int>(static_cast<int64_t>(length) * c.dest / c.src);
        std::vector<float> want(static_cast<size_t>(converted));
        for (int k = 0; k < converted; ++k)
        {
            const double u = static_cast<double>(k) * c.src / c.dest;
            const int i = static_cast<int>(u);
            const double f = u - i;
            const double next = i + 1 < length ? ir[static_cast<size_t>(i) + 1] : 0.0;
            want[static_cast<size_t>(k)] =
                static_cast<float>((1.0 - f) * ir[static_cast<size_t>(i)] + f * next);
        }
        HeadphoneConfig config;
        config.setIR(ir.data(), length, c.src, c.dest);
        config.prepare(512);
        const std::vector<float> got = readBack(config, 512);
        ASSERT_GE(got.size(), want.size()) << c.src << " -> " << c.dest;
        for (int k = 0; k < converted; ++k)
            ASSERT_NEAR(got[static_cast<size_t>(k)], want[static_cast<size_t>(k)], 1e-5)
                << c.src << " -> " << c.dest << " tap " << k;
        // At most the interpolation towards the zero after the last stored tap follows.
        for (size_t k = static_cast<size_t>(converted) + 1; k < got.size(); ++k)
            ASSERT_NEAR(got[k], 0.0f, 1e-5) << c.src << " -> " << c.dest << " tap " << k;
    }
}

TEST(HeadphoneConfig, UnusableSizesAreRefused)
{
    HeadphoneConfig config;
    for (int size : {0, -256, 32, 100, 768})
        EXPECT_FALSE(config.reserveFFTSize(size)) << size;
    EXPECT_EQ(config.transferFunctionLong(768), nullptr);
    EXPECT_EQ(config.transferFunctionPartitions(768), 0);
}
} // namespace
