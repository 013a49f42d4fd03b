// First-order filters: coefficient rules, magnitudes measured by running the filters, a direct-form
// double-precision reference, state carried across buffers, and the four-lane record's lanes.
#include "KYRAudio_IIRFilters.h"
#include "support/signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace KyrHQ::Dsp;

namespace
{
// Value initialisation clears the filter state as well. The mode is stored next to the
// coefficients because processBuffer is given neither, so both have to be set and have to agree.
IIR1Filter makeFilter(FilterMode mode, float strength)
{
    IIR1Filter f{};
    IIR1Filter::sCalcCoeffsFromMode(mode, strength, f.a1_, f.b0_, f.b1_);
    f.mode_ = mode;
    return f;
}

using kyrtest::noise;

// y[n] = b0 x[n] + b1 x[n-1] - a1 y[n-1] in double precision, from zero state.
std::vector<double> directForm(const std::vector<float>& x, double b0, double b1, double a1)
{
    std::vector<double> y(x.size());
    double xp = 0, yp = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        // a1 is subtracted, so a negative a1 feeds the output back positively. With the low-pass
        // values for strength 0.5 (b0 = 0.1429, b1 = 0.1071, a1 = -0.75), an impulse gives 0.1429,
        // then 0.1071 + 0.75 * 0.1429 = 0.2143, then 0.1607. The previous samples are updated only
        // after use.
        y[i] = b0 * x[i] + b1 * xp - a1 * yp;
        xp = x[i];
        yp = y[i];
    }
    return y;
}

struct CoeffCase
{
    // The mode is a plain int so that the table can also hold values that name no filter, such as
    // COUNT and 9; the cast happens at the call.
    int mode;
    float strength;
    float a1, b0, b1;
};

TEST(IIR1FilterCoefficients, WorkedValuesClampAndUnknownModes)
{
    const CoeffCase cases[] = {
        {LPF, 0.5f, -0.75f, 0.25f / 1.75f, 0.75f * 0.25f / 1.75f},
        {HPF, 0.5f, -0.75f, 0.875f, -0.875f},
        {APF, 0.5f, 1.0f / 3, 1.0f / 3, 1.0f},
        {LPF, 0.0f, 0.0f, 1.0f, 0.0f},  // pass-through
        {LPF, 1.0f, -1.0f, 0.0f, 0.0f}, // repeats its previous output
        {HPF, 1.0f, 0.0f, 0.5f, -0.5f}, // halved first difference
        {APF, 1.0f, 0.0f, 0.0f, 1.0f},  // one-sample delay
        {LPF, -1.0f, 0.0f, 1.0f, 0.0f}, // strength below 0 acts as 0
        {HPF, 2.0f, 0.0f, 0.5f, -0.5f}, // strength above 1 acts as 1
        {APF, -3.0f, 1.0f, 1.0f, 1.0f}, // strength 0: b0 = a1 = 1
        {OFF, 0.7f, 0.0f, 1.0f, 0.0f},
        {COUNT, 0.7f, 0.0f, 1.0f, 0.0f},
        {9, 0.7f, 0.0f, 1.0f, 0.0f},
    };
    for (const CoeffCase& c : cases)
    {
        // Starting at 99 exposes a mode that leaves an output unwritten. This matters most for OFF
        // and unknown modes, which must still produce the pass-through set a1 = 0, b0 = 1, b1 = 0.
        float a1 = 99, b0 = 99, b1 = 99;
        IIR1Filter::sCalcCoeffsFromMode(static_cast<FilterMode>(c.mode), c.strength, a1, b0, b1);
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " strength " << c.strength);
        EXPECT_NEAR(a1, c.a1, 1e-6f);
        EXPECT_NEAR(b0, c.b0, 1e-6f);
        EXPECT_NEAR(b1, c.b1, 1e-6f);
    }
    float a1, b0, b1;
    IIR1Filter::sCalcCoeffsFromMode(LPF, 0.5f, a1, b0, b1);
    // For a constant input the recurrence settles at (b0 + b1) / (1 + a1) times the input. Here
    // that is (0.1429 + 0.1071) / 0.25 = 1, so the low-pass keeps the level.
    EXPECT_NEAR((b0 + b1) / (1 + a1), 1.0f, 1e-6f);
}

// Output amplitude after the transient, for a constant input (DC) or +1/-1 alternation (Nyquist).
float settledGain(FilterMode mode, float strength, bool nyquist)
{
    IIR1Filter f = makeFilter(mode, strength);
    f.x1_ = f.y1_ = 0;
    std::vector<float> x(6000);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = nyquist && (i % 2) ? -1.0f : 1.0f;
    f.processBuffer(x.data(), x.data(), static_cast<unsigned>(x.size()));
    // The last sample stands for the settled output. For the alternating input, index 5999 is odd
    // and its input is -1, so the sign is dropped to leave the amplitude.
    return std::fabs(x.back());
}

TEST(IIR1FilterMagnitude, LowPassPassesDcHighPassPassesNyquistAllPassKeepsEnergy)
{
    for (float s : {0.05f, 0.3f, 0.5f, 0.8f, 1.0f})
    {
        SCOPED_TRACE(testing::Message() << "strength " << s);
        if (s < 1.0f) // at strength 1 the low-pass only holds its previous output
        {
            EXPECT_NEAR(settledGain(LPF, s, false), 1.0f, 1e-4f);
        }
        // Strength 1 is easy to trace: y = 0.5 * (x[n] - x[n-1]) turns +1/-1 alternation into
        // +1/-1 after the first sample, and a constant into 0.
        EXPECT_NEAR(settledGain(HPF, s, true), 1.0f, 1e-4f);
        EXPECT_NEAR(settledGain(HPF, s, false), 0.0f, 1e-4f);
        if (s < 1.0f)
        {
            EXPECT_LT(settledGain(LPF, s, true), 1.0f);
        }

        // An all-pass filter keeps the energy of an impulse: sum h[n]^2 = 1.
        IIR1Filter ap = makeFilter(APF, s);
        ap.x1_ = ap.y1_ = 0;
        std::vector<float> h(4000, 0.0f);
        // At strength 0.5 the response is 1/3, 8/9, -8/27 and so on. The squares after the first
        // form a geometric series with ratio 1/9 that adds up to 8/9, and with the first, 1/9, the
        // total is 1.
        h[0] = 1.0f;
        ap.processBuffer(h.data(), h.data(), static_cast<unsigned>(h.size()));
        double energy = 0;
        for (float v : h)
            energy += static_cast<double>(v) * v;
        EXPECT_NEAR(energy, 1.0, 1e-5);
    }
}

TEST(IIR1FilterProcess, MatchesDirectFormAndCarriesStateAcrossBuffers)
{
    const std::vector<float> x = noise(301, 7);
    for (FilterMode mode : {LPF, HPF, APF})
        for (float s : {0.2f, 0.6f})
        {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " strength " << s);
            IIR1Filter f = makeFilter(mode, s);
            f.x1_ = f.y1_ = 0;
            // The reference runs over all 301 samples without a break. If the filter lost its
            // state between the two buffers, the error would show from sample 100 onwards. Note
            // that this function takes a1 last, while the coefficient function returns it first.
            const std::vector<double> ref = directForm(x, f.b0_, f.b1_, f.a1_);

            // Two buffers of 100 and 201 samples, the second in place.
            std::vector<float> y(x.size());
            std::vector<float> second(x.begin() + 100, x.end());
            f.processBuffer(x.data(), y.data(), 100);
            f.processBuffer(second.data(), second.data(), static_cast<unsigned>(second.size()));
            std::copy(second.begin(), second.end(), y.begin() + 100);
            for (size_t i = 0; i < x.size(); ++i)
                ASSERT_NEAR(y[i], ref[i], 2e-5) << "sample " << i;
            // The state is the last input and the last output. The second buffer was filtered in
            // place, so the input had to be saved before the output replaced it.
            EXPECT_EQ(f.x1_, x.back());
            EXPECT_EQ(f.y1_, y.back());

            const IIR1Filter before = f;
            // An empty buffer has no last sample, so the state must stay as it was, byte for byte.
            f.processBuffer(x.data(), y.data(), 0);
            EXPECT_EQ(std::memcmp(&before, &f, sizeof f), 0);
        }
}

TEST(IIR1FilterProcess, OffModeCopiesAndSwitchingOnContinuesWithoutAStep)
{
    IIR1Filter f = makeFilter(OFF, 0.0f);
    // This leftover state must neither reach the copied output nor survive: OFF replaces both
    // values with the last sample, 0.25.
    f.x1_ = 5;
    f.y1_ = -5;
    std::vector<float> x(64, 0.25f), y(64, 0.0f);
    x[10] = -0.5f;
    f.processBuffer(x.data(), y.data(), 64);
    EXPECT_EQ(y, x);
    EXPECT_EQ(f.x1_, 0.25f);
    EXPECT_EQ(f.y1_, 0.25f);

    // Switch to a low-pass with the same constant input: the output stays at the input level.
    IIR1Filter::sCalcCoeffsFromMode(LPF, 0.6f, f.a1_, f.b0_, f.b1_);
    f.mode_ = LPF;
    std::vector<float> more(32, 0.25f);
    f.processBuffer(more.data(), more.data(), 32);
    for (float v : more)
        EXPECT_NEAR(v, 0.25f, 1e-6f);
}

IIR1FilterV4 makeBank(const FilterMode modes[4], const float strengths[4])
{
    IIR1FilterV4 bank;
    // Clearing the record gives the four lanes a zero start state; callers that want another one
    // set x1_ and y1_ afterwards.
    std::memset(&bank, 0, sizeof bank);
    for (int k = 0; k < 4; ++k)
    {
        IIR1Filter::sCalcCoeffsFromMode(modes[k], strengths[k], bank.a1_[k], bank.b0_[k], bank.b1_[k]);
        bank.mode_[k] = modes[k];
    }
    return bank;
}

// Each lane of the bank equals the single-channel filter run on that lane alone.
void expectLanesMatchSingleFilters(const FilterMode modes[4], const float strengths[4], unsigned frames,
                                   bool inPlace)
{
    IIR1FilterV4 bank = makeBank(modes, strengths);
    // The lanes start at 0, 0.1, 0.2 and 0.3, so state that ends up in the wrong lane changes the
    // result.
    for (int k = 0; k < 4; ++k)
        bank.x1_[k] = bank.y1_[k] = 0.1f * static_cast<float>(k); // nonzero start state
    const std::vector<float> in = noise(4 * frames, 11 + frames);
    // The output starts as a copy of the input. The in-place run overwrites this copy, and `in`
    // stays intact for the single filters below.
    std::vector<float> out = in;
    bank.processBuffer(inPlace ? out.data() : in.data(), out.data(), frames);

    for (int k = 0; k < 4; ++k)
    {
        SCOPED_TRACE(testing::Message() << "lane " << k << " frames " << frames);
        IIR1Filter f = makeFilter(modes[k], strengths[k]);
        f.x1_ = f.y1_ = 0.1f * static_cast<float>(k);
        std::vector<float> lane(frames), laneOut(frames);
        // Lanes are interleaved by frame: lane 3 of frame 2 is sample 4 * 2 + 3 = 11.
        for (unsigned i = 0; i < frames; ++i)
            lane[i] = in[4 * i + k];
        f.processBuffer(lane.data(), laneOut.data(), frames);
        // The comparison is exact, so both filters must round alike. Reordering the arithmetic in
        // one of them without the other can fail here even if the result is just as accurate.
        for (unsigned i = 0; i < frames; ++i)
            ASSERT_EQ(out[4 * i + k], laneOut[i]) << "frame " << i;
        EXPECT_EQ(bank.x1_[k], f.x1_);
        EXPECT_EQ(bank.y1_[k], f.y1_);
    }
}

TEST(IIR1FilterV4Process, LanesAreIndependentFilters)
{
    // One bank has the same mode in its four lanes and the other mixes modes, so the filter is
    // exercised with uniform and with differing lanes.
    const FilterMode lowPass[4] = {LPF, LPF, LPF, LPF};
    const float strengths[4] = {0.1f, 0.4f, 0.7f, 0.95f};
    const FilterMode mixed[4] = {LPF, HPF, APF, LPF};
    for (unsigned frames : {4u, 8u, 128u})
    {
        expectLanesMatchSingleFilters(lowPass, strengths, frames, true);
        expectLanesMatchSingleFilters(mixed, strengths, frames, false);
    }
}

TEST(IIR1FilterV4Process, OffLanesPassThroughAndTakeTheLastFrame)
{
    const FilterMode allOff[4] = {OFF, OFF, OFF, OFF};
    const FilterMode someOff[4] = {OFF, LPF, OFF, HPF};
    const float strengths[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    // The second set places OFF lanes beside filtering ones; those must still copy their samples
    // exactly.
    for (const FilterMode* modes : {allOff, someOff})
    {
        IIR1FilterV4 bank = makeBank(modes, strengths);
        const std::vector<float> in = noise(4 * 128, 3);
        std::vector<float> out(in.size(), 0.0f);
        bank.processBuffer(in.data(), out.data(), 128);
        for (int k = 0; k < 4; ++k)
        {
            if (modes[k] != OFF) continue;
            for (unsigned i = 0; i < 128; ++i)
                ASSERT_EQ(out[4 * i + k], in[4 * i + k]) << "lane " << k << " frame " << i;
            // The last of the 128 frames is number 127, so lane 2, for instance, must hold sample
            // 4 * 127 + 2 = 510 as both previous input and previous output.
            EXPECT_EQ(bank.x1_[k], in[4 * 127 + k]);
            EXPECT_EQ(bank.y1_[k], in[4 * 127 + k]);
        }
        // In place, and an empty buffer changes nothing.
        std::vector<float> again = in;
        bank.processBuffer(again.data(), again.data(), 128);
        const IIR1FilterV4 before = bank;
        bank.processBuffer(again.data(), again.data(), 0);
        EXPECT_EQ(std::memcmp(&before, &bank, sizeof bank), 0);
    }
}

TEST(IIR1FilterV4Process, FrameCountsBeyondGroupsOfFourAreFilteredToo)
{
    const FilterMode modes[4] = {LPF, HPF, APF, LPF};
    const float strengths[4] = {0.3f, 0.3f, 0.3f, 0.8f};
    // None of these counts is a multiple of four: 1 has no full group, 6 is one group and 2
    // frames, and 131 is 32 groups and 3 frames. The final state is compared too, so it must come
    // from the very last frame.
    for (unsigned frames : {1u, 6u, 131u})
        expectLanesMatchSingleFilters(modes, strengths, frames, false);
}
} // namespace
