// Block kernels against plain scalar loops, on awkward lengths and misaligned pointers.
#include "KYRAudio_DspUtils.h"
#include "KYRAudio_SimdDispatch.h"
#include "support/signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace KyrHQ::Dsp;
using KyrHQ::Simd::Path;

namespace
{
// Runs sample-processing kernels on noise and compares their output with results that simple loops
// compute in the test. The parameterised tests take a length and an alignment, build padded arrays
// from fixed seeds, work out the expected values first, call the kernel, then compare bits and
// check the padding. Expected values have to come before the call, because several kernels read
// their destination or write over an input. Ramps get a small tolerance, since their gain may be
// rounded differently. The plain tests at the end use hand-picked values for NaN, infinity, zero
// gain, zero slope and empty blocks.
constexpr float kSentinel = -12345.5f;
// Eight floats are 32 bytes, the width of one AVX2 register, so a whole vector stored just outside
// the range still lands in guard elements.
constexpr size_t kGuard = 8;

// A float array whose first element sits `offset` floats past a 16-byte boundary, with guard
// elements on both sides that detect writes outside [0, n).
class Buffer
{
public:
    // The 8 spare floats cover the alignment search (at most 3) plus the offset (0 to 3 in these
    // tests). In the worst case data starts at element 14 of n + 24, which leaves 10 elements
    // behind the range.
    Buffer(size_t n, size_t offset) : mN(n), mStore(n + 2 * kGuard + 8, kSentinel)
    {
        float* base = mStore.data() + kGuard;
        // A float is 4 bytes, so at most three steps reach a 16-byte boundary.
        while ((reinterpret_cast<uintptr_t>(base) & 15u) != 0)
            ++base;
        mData = base + offset;
    }
    float* data() { return mData; }
    float& operator[](size_t i) { return mData[i]; }
    size_t size() const { return mN; }
    void fill(uint32_t seed)
    {
        const std::vector<float> v = kyrtest::noise(mN, seed);
        std::copy(v.begin(), v.end(), mData);
    }
    bool guardsIntact() const
    {
        // Walks the whole store, including the slack from alignment, and skips only [0, n). With n
        // = 0 each element is a guard, so a kernel that writes on an empty block is caught.
        for (const float* p = mStore.data(); p < mStore.data() + mStore.size(); ++p)
            if ((p < mData || p >= mData + mN) && std::memcmp(p, &kSentinel, sizeof(float)) != 0)
                return false;
        return true;
    }

private:
    size_t mN;
    std::vector<float> mStore;
    // Points into mStore. Moving a Buffer hands the vector's array over and keeps this pointer
    // valid, but a copy would still point into the source's array, so pass Buffers by reference or
    // return them as make() does.
    float* mData;
};

// Comparing bit patterns tells -0 from +0 and lets a NaN match an identical NaN, neither of which
// float equality does.
uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// A failed ASSERT leaves only this helper, so the calling test carries on with its next kernel,
// and the guard check is skipped for the mismatching array.
void expectSameBits(Buffer& actual, const std::vector<float>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(bits(actual[i]), bits(expected[i])) << "element " << i;
    EXPECT_TRUE(actual.guardsIntact());
}

struct Shape
{
    size_t n;
    size_t offset; // floats past a 16-byte boundary; 0 takes the aligned variants
};

// GoogleTest requires unique names made of letters, digits and underscores. A length of 17 at
// offset 3 becomes n17_off3.
std::string shapeName(const testing::TestParamInfo<Shape>& info)
{
    return "n" + std::to_string(info.param.n) + "_off" + std::to_string(info.param.offset);
}

std::vector<Shape> shapes()
{
    std::vector<Shape> out;
    // Lengths sit just below, on and just above multiples of 16, so a kernel that works in blocks
    // must handle an empty, a partial and a full last block.
    for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 64, 100})
        for (size_t offset : {0, 1, 3})
            out.push_back({n, offset});
    return out;
}

class KernelShapes : public testing::TestWithParam<Shape>
{
protected:
    size_t n() const { return GetParam().n; }
    Buffer make(uint32_t seed, size_t offsetShift = 0) const
    {
        // The shift gives the operands of one call different alignments. Offset 3 with shift 2
        // gives (3 + 2) % 4 = 1.
        Buffer b(n(), (GetParam().offset + offsetShift) % 4);
        b.fill(seed);
        return b;
    }
};

TEST_P(KernelShapes, AccumulateAddMixAmpMatchScalarLoops)
{
    Buffer a = make(1), b = make(2, 1);
    Buffer out = make(3, 2);
    std::vector<float> expected(n());

    // out carries over from step to step: this one adds to its noise, addSignals replaces it,
    // mixMono adds to that sum and ampMono replaces it again.
    for (size_t i = 0; i < n(); ++i)
        expected[i] = out[i] + a[i];
    accumulateSignals(a.data(), out.data(), n());
    expectSameBits(out, expected);

    for (size_t i = 0; i < n(); ++i)
        expected[i] = a[i] + b[i];
    addSignals(a.data(), b.data(), out.data(), n());
    expectSameBits(out, expected);

    const float gain = 0.7071f;
    for (size_t i = 0; i < n(); ++i)
    {
        const float product = a[i] * gain; // rounded before the add
        expected[i] = out[i] + product;
    }
    mixMono(a.data(), out.data(), n(), gain);
    expectSameBits(out, expected);

    for (size_t i = 0; i < n(); ++i)
        expected[i] = b[i] * -1.25f;
    ampMono(b.data(), out.data(), n(), -1.25f);
    expectSameBits(out, expected);
}

TEST_P(KernelShapes, ArithmeticKernelsWorkInPlace)
{
    // Both arrays share the shape's offset, so offset 0 gives calls whose pointers are all
    // aligned.
    Buffer a = make(4), b = make(5);
    std::vector<float> expected(n());
    for (size_t i = 0; i < n(); ++i)
        expected[i] = b[i] + a[i];
    accumulateSignals(a.data(), b.data(), n());
    expectSameBits(b, expected);

    for (size_t i = 0; i < n(); ++i)
        expected[i] = a[i] * 0.5f;
    ampMono(a.data(), a.data(), n(), 0.5f);
    expectSameBits(a, expected);

    for (size_t i = 0; i < n(); ++i)
        expected[i] = a[i] + b[i];
    addSignals(a.data(), b.data(), a.data(), n());
    expectSameBits(a, expected);

    for (size_t i = 0; i < n(); ++i)
    {
        // b is both source and destination, so a sample of 0.5 becomes 0.5 + 1.5 = 2.
        const float product = b[i] * 3.0f;
        expected[i] = b[i] + product;
    }
    mixMono(b.data(), b.data(), n(), 3.0f);
    expectSameBits(b, expected);
}

TEST_P(KernelShapes, RampFollowsTheLinearGainAndReturnsTheNextGain)
{
    Buffer in = make(6), out = make(7, 1);
    const float start = 0.25f, slope = 0.0137f;
    const float ret = rampMono(in.data(), out.data(), n(), start, slope);
    for (size_t i = 0; i < n(); ++i)
    {
        // The gain is computed afresh in double for each sample, so it gathers no running error.
        // For n = 100 the last sample gets 0.25 + 99 * 0.0137 = 1.6063 and the returned gain is
        // 1.62.
        const double g = start + static_cast<double>(i) * slope;
        EXPECT_NEAR(out[i], in[i] * g, 1e-5) << "sample " << i;
    }
    EXPECT_NEAR(ret, start + static_cast<double>(n()) * slope, 1e-5);
    EXPECT_TRUE(out.guardsIntact());
}

TEST_P(KernelShapes, PeakAndEnergyMatchScalarLoops)
{
    Buffer in = make(8);
    float peak = 0.0f, energy = 0.0f;
    for (size_t i = 0; i < n(); ++i)
    {
        peak = std::max(peak, std::fabs(in[i]));
        // The sum is compared exactly, so the kernel's result must round like this in-order float
        // sum. Adding in another order can change the last bits and fail the test.
        energy += in[i] * in[i];
    }
    EXPECT_EQ(getPeakLevelMono(in.data(), n()), peak);
    EXPECT_EQ(getMagnitudeSquaredMono(in.data(), n()), energy);
}

TEST_P(KernelShapes, InterleavingMatchesScalarLoopsBitForBit)
{
    // The four shifts put the inputs on the four possible alignments at once, whatever the shape's
    // offset.
    Buffer a = make(9), b = make(10, 1), c = make(11, 2), d = make(12, 3);
    Buffer two(2 * n(), GetParam().offset), four(4 * n(), (GetParam().offset + 1) % 4);

    interleave2x32(a.data(), b.data(), two.data(), n());
    std::vector<float> expected(2 * n());
    for (size_t i = 0; i < n(); ++i)
    {
        expected[2 * i] = a[i];
        expected[2 * i + 1] = b[i];
    }
    expectSameBits(two, expected);

    interleave4x32(a.data(), b.data(), c.data(), d.data(), four.data(), n());
    std::vector<float> expected4(4 * n());
    for (size_t i = 0; i < n(); ++i)
    {
        expected4[4 * i] = a[i];
        expected4[4 * i + 1] = b[i];
        expected4[4 * i + 2] = c[i];
        expected4[4 * i + 3] = d[i];
    }
    expectSameBits(four, expected4);

    // Back again into fresh arrays: the inverse of the interleaving just checked.
    Buffer a2(n(), 2), b2(n(), 3), c2(n(), 0), d2(n(), 1);
    const std::vector<float> av(a.data(), a.data() + n()), bv(b.data(), b.data() + n());
    const std::vector<float> cv(c.data(), c.data() + n()), dv(d.data(), d.data() + n());
    deinterleave2x32(two.data(), a2.data(), b2.data(), n());
    expectSameBits(a2, av);
    expectSameBits(b2, bv);
    deinterleave4x32(four.data(), a2.data(), b2.data(), c2.data(), d2.data(), n());
    expectSameBits(a2, av);
    expectSameBits(b2, bv);
    expectSameBits(c2, cv);
    expectSameBits(d2, dv);
}

// The four-way blends against the scalar sum in its order, for every pattern of missing inputs,
// through each code path the build and processor carry (which must agree bit for bit), in place.
TEST_P(KernelShapes, BlendsSumTheirGivenInputsInOrder)
{
    Buffer in[4] = {make(6), make(7, 1), make(8, 2), make(9, 3)};
    // A zero weight still counts: 0 x inf is NaN.
    if (n() > 2) in[1][2] = std::numeric_limits<float>::infinity();
    const float weights[4] = {0.3125f, 0.0f, -0.7f, 1.0f / 3.0f};
    Buffer start = make(10, 1);
    std::vector<Path> paths{Path::Baseline};
    if (KyrHQ::Simd::avx2Available()) paths.push_back(Path::AVX2);
    // Bit k of mask says whether input k is given, so mask 5 passes inputs 0 and 2. Mask 0 passes
    // none: blend4 must then write zeros and mixBlend4 must leave its target as it was.
    for (int mask = 0; mask < 16; ++mask)
    {
        SCOPED_TRACE(testing::Message() << "inputs given " << mask);
        const float* pin[4];
        for (int k = 0; k < 4; ++k)
            pin[k] = (mask >> k) & 1 ? in[k].data() : nullptr;
        std::vector<float> sum(n()), mixed(n());
        for (size_t i = 0; i < n(); ++i)
        {
            // Starting from +0 matters for the bits: a negative sample times the zero weight is
            // -0, and 0 + -0 gives +0, whereas copying the first product would keep -0.
            float overwrite = 0.0f, accumulate = start[i];
            for (int k = 0; k < 4; ++k)
                if (pin[k])
                {
                    const float product = weights[k] * pin[k][i];
                    overwrite = overwrite + product;
                    accumulate = accumulate + product;
                }
            sum[i] = overwrite;
            mixed[i] = accumulate;
        }
        for (Path path : paths)
        {
            SCOPED_TRACE(path == Path::AVX2 ? "AVX2" : "baseline");
            ASSERT_TRUE(KyrHQ::Simd::selectPath(path));
            // Filled with noise, so a blend4 that added to its output instead of replacing it
            // would fail.
            Buffer out = make(11, 2);
            blend4(pin, weights, out.data(), n());
            expectSameBits(out, sum);
            // A fresh copy for each path and mask, because mixBlend4 changes its target and start
            // must stay as the expected values saw it.
            Buffer acc(n(), (GetParam().offset + 1) % 4);
            std::copy(start.data(), start.data() + n(), acc.data());
            mixBlend4(pin, weights, acc.data(), n());
            expectSameBits(acc, mixed);
        }
    }
    // The output may be one of the inputs.
    std::vector<float> expected(n());
    for (size_t i = 0; i < n(); ++i)
        expected[i] = ((0.0f + weights[0] * in[0][i]) + weights[2] * in[2][i]) + weights[3] * in[3][i];
    // Input 1 is left out, so its infinity cannot turn sample 2 into NaN here. The expected values
    // are already stored, as the call overwrites in[2].
    const float* pin[4] = {in[0].data(), nullptr, in[2].data(), in[3].data()};
    blend4(pin, weights, in[2].data(), n());
    expectSameBits(in[2], expected);
    // The selected path outlives this test, so later tests get AVX2 where available rather than
    // whatever the loop chose last.
    KyrHQ::Simd::selectPath(KyrHQ::Simd::avx2Available() ? Path::AVX2 : Path::Baseline);
}

INSTANTIATE_TEST_SUITE_P(Dsp, KernelShapes, testing::ValuesIn(shapes()), shapeName);

TEST(DspKernels, InterleaveRoundTripKeepsNaNPayloadsAndIntegers)
{
    for (size_t n : {size_t(17), size_t(33), size_t(64)})
    {
        // Integer arrays are compared as integers, since as floats a NaN would not even equal
        // itself.
        std::vector<uint32_t> a(n), b(n), mixed(2 * n), a2(n), b2(n);
        for (size_t i = 0; i < n; ++i)
        {
            a[i] = 0x7fa00000u + static_cast<uint32_t>(i); // signalling NaNs with payloads
            b[i] = 0xffc00001u + static_cast<uint32_t>(i); // quiet negative NaNs with payloads
        }
        b[n - 1] = 0x12345678u;
        interleave2x32(a.data(), b.data(), mixed.data(), n);
        deinterleave2x32(mixed.data(), a2.data(), b2.data(), n);
        EXPECT_EQ(a, a2) << "n " << n;
        EXPECT_EQ(b, b2) << "n " << n;
        EXPECT_EQ(mixed[2 * n - 1], 0x12345678u);
    }
}

TEST(DspKernels, MixWithZeroGainTouchesNothingAmpWithZeroGainWritesTheProduct)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> in(20, nan), out(20, 2.0f);
    // Index 3 falls in the first sixteen samples and index 19 in the four after them, so both a
    // block loop and its remainder meet an infinity.
    in[3] = inf;
    in[19] = -inf;
    mixMono(in.data(), out.data(), in.size(), 0.0f);
    for (float v : out)
        EXPECT_EQ(v, 2.0f);

    in.assign(20, 5.0f);
    in[4] = inf;
    in[18] = nan;
    ampMono(in.data(), out.data(), in.size(), 0.0f);
    for (size_t i = 0; i < in.size(); ++i)
    {
        if (i == 4 || i == 18)
            EXPECT_TRUE(std::isnan(out[i])) << i;
        else
            EXPECT_EQ(out[i], 0.0f) << i;
    }
}

TEST(DspKernels, RampSpecialCases)
{
    std::vector<float> in(37), out(37), amp(37);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = 1.0f + 0.1f * static_cast<float>(i);

    // Zero slope is the plain gain.
    EXPECT_EQ(rampMono(in.data(), out.data(), in.size(), 0.3f, 0.0f), 0.3f);
    ampMono(in.data(), amp.data(), in.size(), 0.3f);
    EXPECT_EQ(out, amp);

    // A ramp from 0 to 1 over 16 samples: sample i gets i/16 and the next gain is 1.
    std::vector<float> ones(16, 1.0f), ramp(16);
    // 1/16 and its multiples up to 1 are exact in binary, which allows exact comparison: sample 5
    // gets 0.3125, sample 15 gets 0.9375 and the next gain is 1.
    EXPECT_EQ(rampMono(ones.data(), ramp.data(), 16, 0.0f, 1.0f / 16), 1.0f);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(ramp[i], static_cast<float>(i) / 16) << i;

    // An empty block returns the start gain.
    EXPECT_EQ(rampMono(in.data(), out.data(), 0, 0.75f, 0.5f), 0.75f);
}

TEST(DspKernels, PeakAndEnergyWorkedValues)
{
    const float pair[2] = {-3.0f, 1.0f};
    EXPECT_EQ(getPeakLevelMono(pair, 2), 3.0f);
    std::vector<float> seventeen(17, 0.5f);
    seventeen[16] = -7.0f; // in the scalar tail
    EXPECT_EQ(getPeakLevelMono(seventeen.data(), 17), 7.0f);
    // Clears the earlier peak of 7, so that 6 can only come from index 5.
    seventeen[16] = 0.0f;
    seventeen[5] = -6.0f; // in the vector part
    EXPECT_EQ(getPeakLevelMono(seventeen.data(), 17), 6.0f);

    const float threeFour[2] = {3.0f, 4.0f};
    EXPECT_EQ(getMagnitudeSquaredMono(threeFour, 2), 25.0f);
    EXPECT_EQ(getPeakLevelMono(threeFour, 0), 0.0f);
    EXPECT_EQ(getMagnitudeSquaredMono(threeFour, 0), 0.0f);
}

TEST(DspKernels, HooksDoNothingVisible)
{
    const float block[4] = {1, 2, 3, 4};
    initOnce();
    preProcess();
    // The block's values all exceed the 0.5 passed here, and the call must still return for the
    // test to finish.
    breakIfSignal(block, 0.5f, 4);
    postProcess();
    exitOnce();
    EXPECT_EQ(block[3], 4.0f);
}
} // namespace
