// Spectra of a data set's responses and the spectral HRIR blend of the direct path: the tables
// against a plain DFT of the stored responses, an effect's rendering against the time-domain route
// (the response looked up, scaled and posted as taps to a filter of its own) over a table of
// directions and methods, the cases that must keep the time-domain route, and the spectra
// following the selection of a data set.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_HRIRResponse.h"
#include "KYRAudio_DspUtils.h"
#include "KYRAudio_HRTFBuiltinData.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_HRTFInterpolation.h"
#include "KYRAudio_HRTFManager.h"
#include "KYRAudio_HRTFSpectra.h"
#include "KYRAudio_SimdDispatch.h"
#include "KYRAudio_VolumetricMath.h"
#include "support/hrtf_effect_rig.h"
#include "support/signals.h"

using KyrHQ::HRTFContext;
using KyrHQ::HRTFEffect;
using KyrHQ::HRTFManager;
using KyrHQ::HRTFSpectra;

namespace
{
const int kBlock = 512;
const float kDistance = 2.0f; // beyond the default near-field distance of 1 m

// The effect rig's context (default head, block kBlock) at rate, with the built-in set of that rate
// in slot 0.
std::unique_ptr<kyrtest::Rig> makeRig(int rate)
{
    std::unique_ptr<kyrtest::Rig> rig(new kyrtest::Rig(kBlock, false));
    rig->context->settings.mSampleRate = rate;
    rig->context->hrtfManager.init(rate);
    return rig;
}

KYR::Vector3f direction(float azimuth, float elevation, float distance)
{
    const float a = azimuth * 0.017453292f, e = elevation * 0.017453292f;
    return KYR::Vector3f(distance * sinf(a) * cosf(e), distance * sinf(e), distance * cosf(a) * cosf(e));
}

// The time-domain route of the simple path, built from the lookup functions: the response of one
// direction as getHRTFInternal gives it, scaled per ear, posted as taps to a filter like the
// effect's, rendered over the same input history.
class TimeDomainRoute
{
public:
    TimeDomainRoute(HRTFContext& context, bool simple, int history)
        : mContext(context), mHistory(history),
          mFilter(simple ? new KyrHQ::ConvolutionFilterMono(128, 256, context.hrtfManager.currentDataSet(),
                                                            context.headphoneConfig, true)
                         : new KyrHQ::ConvolutionFilterMono(
                               context.settings.mAudioBufferSize, KyrHQ::REBUILD_IR_LENGTH_MAXIMUM,
                               context.hrtfManager.currentDataSet(), context.headphoneConfig, false))
    {
        mFilter->reset();
        mVolumetric.prepare(256);
    }

    // Posts the response of a source at position (listener at the origin, facing +z) with the
    // effect's near-field distance and radius and base gain.
    void post(const KYR::Vector3f& position, InterpolationMethod method, float gain, float nearField,
              float radius)
    {
        const HRTFDataSet& data = mContext.hrtfManager.currentDataSet();
        KyrHQ::ReflectionConfig config;
        memset(&config, 0, sizeof(config));
        config.context = &mContext;
        config.sampleRate = mContext.settings.mSampleRate;
        config.scratch = mScratch;
        config.radius = radius;
        config.levelMax = 1;
        config.NFstates.Init(mContext.settings.mSampleRate, mContext.snowmanConfig.headRadius, nearField);
        float distance = 0, azimuth = 0, elevation = 0;
        KyrHQ::vectorToDistanceAndAngles(position, &distance, &azimuth, &elevation);
        config.NFstates.SetActualDistance(distance);
        float left[128] = {}, right[128] = {};
        float* ir[2] = {left, right};
        float coefs[HRTFEffect::COEFFICIENT_COUNT] = {};
        float outsideness = 1.0f;
        KyrHQ::getHRTFInternal(data, azimuth, elevation, distance, method, config, &outsideness, &mVolumetric,
                               coefs, ir, 0);
        int delays[2];
        KyrHQ::getITD(position, mContext.snowmanConfig, mContext.settings.mSampleRate, outsideness, delays);
        for (int ear = 0; ear < 2; ++ear)
            for (float& tap : ear == 0 ? left : right)
                tap *= gain * config.NFstates.ILDs[ear];
        mFilter->setIR(left, delays[0], right, delays[1], 128);
    }

    // Renders block frames of input starting at frame pos; input carries mHistory zeros in front.
    void process(const std::vector<float>& paddedInput, size_t pos, float* left, float* right, int block)
    {
        mFilter->process(paddedInput.data() + pos, 1, mHistory, left, right, block);
    }

private:
    HRTFContext& mContext;
    int mHistory;
    std::unique_ptr<KyrHQ::ConvolutionFilterMono> mFilter;
    KyrHQ::VolumetricScratch mVolumetric;
    float mScratch[HRTFEffect::SCRATCH_LENGTH] = {};
};

struct Rendering
{
    kyrtest::Stereo effect, reference;
};

// One source rendered through an effect and through the time-domain route. The callback runs before
// every block with the effect and the position it is given next (the route keeps position) and
// says whether the route reposts its response.
template <typename BeforeBlock>
Rendering renderBoth(HRTFContext& context, bool simple, InterpolationMethod method,
                     const KYR::Vector3f& position, float gain, float radius, float nearField, int blocks,
                     BeforeBlock beforeBlock)
{
    std::unique_ptr<HRTFEffect> effect(new HRTFEffect(simple));
    effect->init(&context, KyrHQ::ConvolutionMode_Mono, 0, KyrHQ_AmbisonicFormat_None);
    effect->setAttenuationRange(0.25f, 250.0f);
    effect->mMode = AttenuationMode_Fixed;
    effect->mFixedGain = gain / KyrHQ::RESPONSE_LEVEL;
    effect->mRadius = radius;
    effect->mNFdist = nearField;
    effect->setInterpolationMethod(method);
    const int history = effect->historyLength();
    TimeDomainRoute route(context, simple, history);

    const size_t frames = static_cast<size_t>(blocks) * kBlock;
    const std::vector<float> input = kyrtest::noise(frames, kyrtest::kRigSeed, kyrtest::kRigLevel);
    std::vector<float> padded(history, 0.0f);
    padded.insert(padded.end(), input.begin(), input.end());
    Rendering out;
    for (kyrtest::Stereo* s : {&out.effect, &out.reference})
    {
        s->left.assign(frames, 0.0f);
        s->right.assign(frames, 0.0f);
    }
    for (int b = 0; b < blocks; ++b)
    {
        const size_t pos = static_cast<size_t>(b) * kBlock;
        // The effect's base gain, formed as the effect forms it.
        KYR::Vector3f effectPosition = position;
        if (beforeBlock(b, *effect, effectPosition) || b == 0)
            route.post(position, method, KyrHQ::RESPONSE_LEVEL * effect->mFixedGain, nearField, radius);
        effect->setPosition(effectPosition);
        effect->process(&input[pos], 1, &out.effect.left[pos], &out.effect.right[pos], kBlock);
        route.process(padded, pos, &out.reference.left[pos], &out.reference.right[pos], kBlock);
    }
    return out;
}

Rendering renderBoth(HRTFContext& context, bool simple, InterpolationMethod method,
                     const KYR::Vector3f& position, float gain, float radius = 0.0f, float nearField = 1.0f)
{
    return renderBoth(context, simple, method, position, gain, radius, nearField, 4,
                      [](int, HRTFEffect&, KYR::Vector3f&) { return false; });
}

double peak(const std::vector<float>& v)
{
    double p = 0;
    for (float x : v)
        p = std::max(p, static_cast<double>(std::fabs(x)));
    return p;
}

// Largest difference of a from b relative to b's peak, in dB (-infinity when equal).
double differenceDb(const std::vector<float>& a, const std::vector<float>& b)
{
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
    return 20.0 * std::log10(worst / peak(b));
}

// Both ears equal bit for bit, and not silent.
void expectBitIdentical(const Rendering& r)
{
    EXPECT_GT(peak(r.reference.left), 0.0);
    EXPECT_EQ(r.effect.left, r.reference.left);
    EXPECT_EQ(r.effect.right, r.reference.right);
}

// An ear within float rounding of the reference: 120 dB below its peak, which is not silent.
void expectWithinRounding(const std::vector<float>& ear, const std::vector<float>& reference)
{
    EXPECT_GT(peak(reference), 0.0);
    EXPECT_LT(differenceDb(ear, reference), -120.0);
}

// The master switch of volumetric rendering, restored after a test.
struct MagnitudeSwitch
{
    bool saved = KyrHQ::HRTF_ModeSHMangitudeEnabled.load();
    explicit MagnitudeSwitch(bool on) { KyrHQ::HRTF_ModeSHMangitudeEnabled.store(on); }
    ~MagnitudeSwitch() { KyrHQ::HRTF_ModeSHMangitudeEnabled.store(saved); }
};

// Ordered spectrum (bin 0 holds {DC, Nyquist}) of the 256 taps x by a plain DFT in double.
std::vector<double> plainDft(const std::vector<float>& x)
{
    const int n = 256;
    std::vector<double> out(n, 0.0);
    for (int k = 0; k <= n / 2; ++k)
    {
        double re = 0, im = 0;
        for (int t = 0; t < n; ++t)
        {
            const double phase = -2.0 * 3.141592653589793 * k * t / n;
            re += x[t] * std::cos(phase);
            im += x[t] * std::sin(phase);
        }
        if (k == 0)
            out[0] = re;
        else if (k == n / 2)
            out[1] = re;
        else
        {
            out[2 * k] = re;
            out[2 * k + 1] = im;
        }
    }
    return out;
}
} // namespace

// Each table entry is the 256-point transform, in the short path's unordered layout, of the stored
// taps (or the taps shifted by their onset delay and cut at 128) followed by zeros.
TEST(HRTFSpectra, TablesHoldTheTransformsOfTheStoredAndDelayedResponses)
{
    for (const int rate : {48000, 16000})
    {
        SCOPED_TRACE(rate);
        HRTFManager manager;
        ASSERT_EQ(manager.init(rate), KyrHQ_SUCCESS);
        const HRTFManager::Current current = manager.current();
        ASSERT_NE(current.spectra, nullptr);
        const HRTFDataSet& set = current.set;
        EXPECT_EQ(current.spectra->responseCount(), 439);
        EXPECT_EQ(current.spectra->bytes(), 2u * 439 * 2 * 256 * sizeof(float));
        const int L = KyrHQ::hrtfTapsPerEar(set.Header.SampleRate);
        PFFFT_Setup* setup = pffft_new_setup(256, PFFFT_REAL);
        for (const int index : {0, 57, 219, 438})
            for (int ear = 0; ear < 2; ++ear)
                for (const bool delayed : {false, true})
                {
                    SCOPED_TRACE(testing::Message() << index << " " << ear << " " << delayed);
                    const float* r = set.HRTFData + (index * 2 + ear) * L;
                    const int d = delayed ? set.Delays[index * 2 + ear] : 0;
                    std::vector<float> taps(256, 0.0f);
                    for (int t = 0; t < L && d + t < 128; ++t)
                        taps[d + t] = r[t];
                    const std::vector<double> expected = plainDft(taps);
                    alignas(16) float ordered[256];
                    pffft_zreorder(setup,
                                   delayed ? current.spectra->delayed(index, ear)
                                           : current.spectra->stored(index, ear),
                                   ordered, PFFFT_FORWARD);
                    double scale = 0, worst = 0;
                    for (int i = 0; i < 256; ++i)
                    {
                        scale = std::max(scale, std::fabs(expected[i]));
                        worst = std::max(worst, std::fabs(ordered[i] - expected[i]));
                    }
                    ASSERT_GT(scale, 0.0);
                    EXPECT_LT(worst, 1e-5 * scale);
                }
        pffft_destroy_setup(setup);
    }
}

// A set without responses gets no spectra (its sources take the time-domain route, which renders
// it silent); registering alone builds nothing, the selection does, and re-selecting slot 0 hands
// out slot 0's tables again. After an unload the next registration in slot 1 gets its own.
TEST(HRTFSpectra, SpectraFollowTheCurrentSet)
{
    HRTFManager manager;
    ASSERT_EQ(manager.init(48000), KyrHQ_SUCCESS);
    const HRTFSpectra* builtin = manager.current().spectra;
    ASSERT_NE(builtin, nullptr);

    HRTFDataSet empty{};
    empty.Header.SampleRate = 48000;
    kyrtest::FlatSet flat;
    int emptyIndex = -1, flatIndex = -1;
    ASSERT_EQ(manager.registerDataSet(&empty, &emptyIndex), KyrHQ_SUCCESS);
    ASSERT_EQ(manager.registerDataSet(&flat.set, &flatIndex), KyrHQ_SUCCESS);
    EXPECT_EQ(manager.current().spectra, builtin);

    ASSERT_EQ(manager.setDataSetIndex(emptyIndex), KyrHQ_SUCCESS);
    EXPECT_EQ(manager.current().spectra, nullptr);
    EXPECT_EQ(&manager.current().set, &manager.currentDataSet());

    ASSERT_EQ(manager.setDataSetIndex(flatIndex), KyrHQ_SUCCESS);
    const HRTFSpectra* flatSpectra = manager.current().spectra;
    ASSERT_NE(flatSpectra, nullptr);
    EXPECT_EQ(flatSpectra->responseCount(), int{kyrtest::FlatSet::kDirections});
    // A unit impulse at tap 0 has a flat spectrum: every value of the table is the ear's gain or 0.
    const float* s = flatSpectra->stored(9, 1);
    EXPECT_FLOAT_EQ(s[0], kyrtest::FlatSet::earGain(90, 1));

    ASSERT_EQ(manager.setDataSetIndex(0), KyrHQ_SUCCESS);
    EXPECT_EQ(manager.current().spectra, builtin);
    EXPECT_EQ(manager.current().set.HRTFData, DataSet48000::HRTFData::data);

    ASSERT_EQ(manager.unloadAll(), KyrHQ_SUCCESS);
    EXPECT_EQ(manager.current().spectra, builtin);
    int again = -1;
    ASSERT_EQ(manager.registerDataSet(&empty, &again), KyrHQ_SUCCESS);
    ASSERT_EQ(again, 1);
    ASSERT_EQ(manager.setDataSetIndex(again), KyrHQ_SUCCESS);
    EXPECT_EQ(manager.current().spectra, nullptr);
}

// The spectral route renders what the time-domain route renders, within float rounding: every
// qualifying method over a table of directions, at 48000 Hz and with the 16000 Hz set at 16000 Hz,
// for a source effect and for a simple one.
TEST(HRTFSpectra, SpectralRebuildMatchesTheTimeDomainRoute)
{
    struct Direction
    {
        const char* what;
        float azimuth, elevation;
    };
    const Direction directions[] = {
        {"measured direction", 30.0f, 0.0f},
        {"between rings", 47.0f, 13.0f},
        {"north pole", 20.0f, 90.0f},
        {"south pole", -75.0f, -90.0f},
        {"left half, mirrored", -62.0f, 25.0f},
        {"behind", 180.0f, -35.0f},
        {"left, between rings", -113.0f, -47.0f},
    };
    const InterpolationMethod methods[] = {InterpolationMethod_ChooseNearest, InterpolationMethod_Blend,
                                           InterpolationMethod_BlendMinDelay};
    for (const int rate : {48000, 16000})
    {
        const auto rig = makeRig(rate);
        HRTFContext* context = rig->context.get();
        for (const bool simple : {false, true})
            for (const InterpolationMethod method : methods)
                for (const Direction& d : directions)
                {
                    SCOPED_TRACE(testing::Message() << rate << " Hz, method " << method << ", " << d.what
                                                    << (simple ? ", simple effect" : ""));
                    const Rendering r = renderBoth(*context, simple, method,
                                                   direction(d.azimuth, d.elevation, kDistance), 0.4f);
                    expectWithinRounding(r.effect.left, r.reference.left);
                    expectWithinRounding(r.effect.right, r.reference.right);
                }
    }
}

// ChooseNearest posts one stored spectrum scaled by the ear gain: with a gain that scales exactly
// (a power of two) the post is the filter's own transform of the scaled taps, bit for bit.
TEST(HRTFSpectra, ChooseNearestIsBitIdenticalWhereTheGainScalesExactly)
{
    ASSERT_EQ(KyrHQ::RESPONSE_LEVEL * (0.5f / KyrHQ::RESPONSE_LEVEL), 0.5f);
    for (const int rate : {48000, 16000})
    {
        const auto rig = makeRig(rate);
        HRTFContext* context = rig->context.get();
        for (const float azimuth : {0.0f, 33.0f, -147.0f, 180.0f})
            for (const float elevation : {-90.0f, -12.0f, 41.0f, 90.0f})
            {
                SCOPED_TRACE(testing::Message() << rate << " Hz at " << azimuth << ", " << elevation);
                const Rendering r = renderBoth(*context, false, InterpolationMethod_ChooseNearest,
                                               direction(azimuth, elevation, kDistance), 0.5f);
                expectBitIdentical(r);
            }
    }
}

// A rebuild whose spectra equal the posted ones posts nothing: a source moving along one ray with a
// fixed gain keeps its response, and its output equals one posted response bit for bit (a re-post
// would cross-fade the response into itself). On a measured direction, with a gain that scales
// exactly, both methods post the filter's own transform of the scaled taps.
TEST(HRTFSpectra, UnchangedSpectraAreNotPostedAgain)
{
    const auto rig = makeRig(48000);
    HRTFContext* context = rig->context.get();
    for (const InterpolationMethod method :
         {InterpolationMethod_ChooseNearest, InterpolationMethod_BlendMinDelay})
    {
        SCOPED_TRACE(method);
        const Rendering r =
            renderBoth(*context, false, method, direction(-70.0f, 0.0f, kDistance), 0.5f, 0.0f, 1.0f, 6,
                       [](int block, HRTFEffect& effect, KYR::Vector3f& position)
                       {
                           effect.setBlendLength(64);
                           position = position * (1.0f + 0.25f * block);
                           return false;
                       });
        expectBitIdentical(r);
    }
}

// Where the blend is not linear in the stored responses the effect keeps the time-domain route:
// its output equals that route's bit for bit.
TEST(HRTFSpectra, OtherCasesKeepTheTimeDomainRoute)
{
    struct Case
    {
        const char* what;
        int rate;
        InterpolationMethod method;
        float distance, radius;
    };
    const Case cases[] = {
        {"near field", 48000, InterpolationMethod_BlendMinDelay, 0.5f, 0.0f},
        {"near field, Blend", 48000, InterpolationMethod_Blend, 0.3f, 0.0f},
        {"radius in magnitude mode", 48000, InterpolationMethod_BlendMinDelay, kDistance, 0.6f},
        {"44100 Hz, resampled", 44100, InterpolationMethod_BlendMinDelay, kDistance, 0.0f},
        {"44100 Hz, Blend", 44100, InterpolationMethod_Blend, kDistance, 0.0f},
        {"32000 Hz, ChooseNearest resampled", 32000, InterpolationMethod_ChooseNearest, kDistance, 0.0f},
        {"phase truncation", 48000, InterpolationMethod_PhaseTruncation, kDistance, 0.0f},
        {"phase interpolation", 48000, InterpolationMethod_PhaseLerp, kDistance, 0.0f},
        {"no phase", 16000, InterpolationMethod_NoPhase, kDistance, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        MagnitudeSwitch magnitude(true);
        const auto rig = makeRig(c.rate);
        HRTFContext* context = rig->context.get();
        const Rendering r =
            renderBoth(*context, false, c.method, direction(-38.0f, 17.0f, c.distance), 0.4f, c.radius);
        expectBitIdentical(r);
    }
}

// Selecting another set, and slot 0 again, changes what the effect renders to what that set's
// time-domain route renders, within rounding.
TEST(HRTFSpectra, SelectingASetRendersWithItsSpectra)
{
    const auto rig = makeRig(48000);
    HRTFContext* context = rig->context.get();
    HRTFManager& manager = context->hrtfManager;
    kyrtest::FlatSet flat;
    int flatIndex = -1;
    ASSERT_EQ(manager.registerDataSet(&flat.set, &flatIndex), KyrHQ_SUCCESS);
    // Phases of four blocks: slot 0, the flat set, slot 0 again.
    const int phaseSlots[] = {0, flatIndex, 0};
    const Rendering r =
        renderBoth(*context, false, InterpolationMethod_BlendMinDelay, direction(64.0f, 8.0f, kDistance),
                   0.4f, 0.0f, 1.0f, 12,
                   [&](int block, HRTFEffect&, KYR::Vector3f&)
                   {
                       if (block % 4 != 0) return false;
                       EXPECT_EQ(manager.setDataSetIndex(phaseSlots[block / 4]), KyrHQ_SUCCESS);
                       return true;
                   });
    for (int phase = 0; phase < 3; ++phase)
    {
        SCOPED_TRACE(phase);
        const size_t from = phase * 4 * kBlock, to = from + 4 * kBlock;
        for (auto ear : {&kyrtest::Stereo::left, &kyrtest::Stereo::right})
        {
            const std::vector<float> a((r.effect.*ear).begin() + from, (r.effect.*ear).begin() + to);
            const std::vector<float> b((r.reference.*ear).begin() + from, (r.reference.*ear).begin() + to);
            expectWithinRounding(a, b);
        }
    }
}

// The four-way blend as the spectral blend calls it, against the plain expression on every code path
// the build and processor carry, at lengths with and without vector tails, unaligned and in place.
TEST(HRTFSpectra, WeightedSumOfFourBlocks)
{
    const float gains[4] = {0.3f, -1.7f, 2.5e-3f, 0.9f};
    auto expected = [&](const std::vector<std::vector<float>>& in, size_t j)
    { return ((in[0][j] * gains[0] + in[1][j] * gains[1]) + in[2][j] * gains[2]) + in[3][j] * gains[3]; };
    std::vector<KyrHQ::Simd::Path> paths = {KyrHQ::Simd::Path::Baseline};
    if (KyrHQ::Simd::avx2Available()) paths.push_back(KyrHQ::Simd::Path::AVX2);
    const KyrHQ::Simd::Path initial = KyrHQ::Simd::currentPath();
    for (const KyrHQ::Simd::Path path : paths)
    {
        ASSERT_TRUE(KyrHQ::Simd::selectPath(path));
        for (const size_t n : {size_t(0), size_t(3), size_t(12), size_t(16), size_t(256), size_t(263)})
        {
            SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << ", " << n << " samples");
            std::vector<std::vector<float>> in;
            for (uint32_t k = 0; k < 4; ++k)
                in.push_back(kyrtest::noise(n + 1, 77 + k, 1.0f));
            std::vector<float> out(n + 2, 42.0f);
            // Offset by one float, so that no block is 16-byte aligned.
            const float* offset[4] = {&in[0][1], &in[1][1], &in[2][1], &in[3][1]};
            KyrHQ::Dsp::blend4(offset, gains, &out[1], n);
            EXPECT_EQ(out[0], 42.0f);
            EXPECT_EQ(out[n + 1], 42.0f);
            for (size_t j = 1; j <= n; ++j)
                ASSERT_EQ(out[j], expected(in, j)) << j;
            std::vector<float> inPlace = in[2];
            const float* aliased[4] = {in[0].data(), in[1].data(), inPlace.data(), in[3].data()};
            KyrHQ::Dsp::blend4(aliased, gains, inPlace.data(), n + 1);
            for (size_t j = 0; j <= n; ++j)
                ASSERT_EQ(inPlace[j], expected(in, j)) << j;
        }
    }
    KyrHQ::Simd::selectPath(initial);
}

// A renderer on another thread that reads the current set and its spectra once per "rebuild"
// always gets the spectra of that set, while sets of different sizes are registered and selected.
TEST(HRTFSpectraConcurrency, ReaderGetsTheSpectraOfTheSetItReads)
{
    HRTFManager manager;
    ASSERT_EQ(manager.init(48000), KyrHQ_SUCCESS);
    const int kSets = 12;
    std::vector<std::vector<float>> data(kSets);
    std::vector<std::vector<int32_t>> counts(kSets);
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::thread reader(
        [&]
        {
            while (!done.load(std::memory_order_acquire))
            {
                const HRTFManager::Current current = manager.current();
                const int expected =
                    current.set.HRTFData == DataSet48000::HRTFData::data ? 439 : current.set.AzimuthCounts[0];
                if (current.spectra == nullptr || current.spectra->responseCount() != expected)
                    mismatches.fetch_add(1);
                // The last response's right ear is one impulse: its DC value is the impulse.
                else if (expected != 439 &&
                         current.spectra->stored(expected - 1, 1)[0] != static_cast<float>(2 * expected))
                    mismatches.fetch_add(1);
            }
        });
    for (int n = 1; n <= kSets; ++n)
    {
        counts[n - 1] = {n};
        data[n - 1].assign(static_cast<size_t>(n) * 2 * 128, 0.0f);
        for (int i = 0; i < n * 2; ++i)
            data[n - 1][static_cast<size_t>(i) * 128] = static_cast<float>(i + 1);
        HRTFDataSet set{};
        set.Header.SampleRate = 48000;
        set.Header.ElevationCount = 1;
        set.AzimuthCounts = counts[n - 1].data();
        set.HRTFData = data[n - 1].data();
        int index = -1;
        EXPECT_EQ(manager.registerDataSet(&set, &index), KyrHQ_SUCCESS);
        EXPECT_EQ(manager.setDataSetIndex(index), KyrHQ_SUCCESS);
        EXPECT_EQ(manager.setDataSetIndex(0), KyrHQ_SUCCESS);
        EXPECT_EQ(manager.setDataSetIndex(index), KyrHQ_SUCCESS);
        std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(mismatches.load(), 0);
}
