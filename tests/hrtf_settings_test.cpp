// HRTF settings of a context: refused calls with their codes and log lines, the headphone models
// and their built-in responses, the correction as the render applies it (against a direct
// convolution) with the tail it leaves, the head model, the private-interface and correction
// pass, the interpolation method and near-field distance of every source, the spherical-harmonic
// switches, and data sets registered, loaded from a file written by the writer, and selected.
#include "KYR_Audio.h"
#include "KYR_Audio_Internal.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFDataset.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_HeadphoneTables.h"
#include "KYRAudio_VolumetricMath.h"
#include "Research/SH.h"
#include "support/audio_context.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using kyrtest::ContextHandle;
using kyrtest::LogCapture;
using kyrtest::logLine;
using kyrtest::Samples;
using kyrtest::texts;

namespace
{
// The status word returned by a render call is a set of bits, so this one is tested with a mask
// and not by comparing the whole word.
const uint32_t kFinished = kyrAudioSpatializationStatus_Finished;
const int kBlock = 512;

// Reaches past the public interface into the context's engine, so a test can read what a setter
// really stored. The reference is valid only while the context lives.
KyrHQ::HRTFContext& engineOf(kyrAudioContext context)
{
    return *context->PAVState->veltra_hq_context;
}

// The effect belongs to one source and holds what that source renders with. The index is used as
// given, so it must lie below the source count the context was created with.
KyrHQ::HRTFEffect& effectOf(kyrAudioContext context, int sound)
{
    return *context->PAVState->veltra_hq_effects[sound];
}

// Two sines, one slow and one fast, plus a single unit step at sample 5, so the input is neither
// one tone nor periodic. The sines alone give about -0.116 at sample 5, which the added 1.0 lifts
// to about 0.884. The values depend on the index alone, so two renders compared with each other
// get the same input.
std::vector<float> testSignal(int length)
{
    std::vector<float> x(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        x[i] = 0.5f * std::sin(0.07f * i) + 0.3f * std::sin(0.9f * i + 0.5f) + (i == 5 ? 1.0f : 0.0f);
    return x;
}

// Renders one source: one block of input, then silent blocks until the tail reports Finished
// (at most maxBlocks blocks). Left and right of every rendered block, one after the other.
struct Rendering
{
    std::vector<float> left, right;
    // Stays false when the block limit ran out first, in which case the vectors hold a cut tail. A
    // test that needs the complete tail must check it.
    bool finished = false;
};

// Both vectors grow by kBlock samples per block, so their lengths stay equal and are a multiple of
// 512; with the default limit they reach at most 64 * 512 = 32768 samples. The context must have
// been created with kBlock as its block length, as the contexts in these tests are.
Rendering renderUntilFinished(kyrAudioContext context, int sound, int maxBlocks = 64)
{
    Rendering out;
    Samples src(kBlock), left(kBlock), right(kBlock);
    const std::vector<float> x = testSignal(kBlock);
    for (int i = 0; i < kBlock; ++i)
        src[i] = x[i];
    for (int block = 0; block < maxBlocks && !out.finished; ++block)
    {
        // Cleared for each block, so a Finished bit can come only from the call just made.
        uint32_t status = 0;
        // The first call carries the signal. The later ones pass a null input, which asks the
        // source for what is left of its tail.
        const float* in = block == 0 ? src.data() : nullptr;
        EXPECT_EQ(kyrAudio_SpatializeMonoSourceLR(context, sound, 0, &status, left.data(), right.data(), in),
                  0);
        // The block is appended before its status is looked at, so the block that reports Finished
        // is part of the output too.
        out.left.insert(out.left.end(), left.data(), left.data() + kBlock);
        out.right.insert(out.right.end(), right.data(), right.data() + kBlock);
        out.finished = (status & kFinished) != 0;
    }
    return out;
}

// Plain full-length convolution in double precision, slow but with no blocks or transforms of its
// own that could hide an error in the render it is compared with. The result has x.size() + taps -
// 1 samples: 1024 samples and 3 taps give 1026. taps must be at least 1.
std::vector<double> directConvolution(const std::vector<float>& x, const float* h, int taps)
{
    std::vector<double> y(x.size() + static_cast<size_t>(taps) - 1, 0.0);
    for (size_t n = 0; n < x.size(); ++n)
        for (int k = 0; k < taps; ++k)
            y[n + static_cast<size_t>(k)] += double(x[n]) * h[k];
    return y;
}

// Walks back from the end and returns the index of the last sample whose magnitude is strictly
// above the threshold, or -1 when there is none. For {0, 0.5, 0.001} and a threshold of 0.01 it
// returns 1.
int lastNonZero(const std::vector<double>& y, double threshold)
{
    for (int n = static_cast<int>(y.size()) - 1; n >= 0; --n)
        if (std::fabs(y[static_cast<size_t>(n)]) > threshold) return n;
    return -1;
}

// Largest magnitude in the vector, and 0 for an empty or silent one, so a result of exactly 0
// means that no sample differs from zero.
double peak(const std::vector<float>& x)
{
    double p = 0;
    for (float v : x)
        p = std::max(p, double(std::fabs(v)));
    return p;
}

// A fresh temporary folder for the life of the object.
class TempFolder
{
public:
    TempFolder()
    {
        // mkdtemp writes the name it chose over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char name[] = "/tmp/kyr_settings_XXXXXX";
        if (mkdtemp(name)) mPath = name;
    }
    // The files go first, because rmdir removes only an empty folder. The result of std::remove is
    // ignored, so a name that was handed out but never written does no harm here.
    ~TempFolder()
    {
        for (const std::string& f : mFiles)
            std::remove(f.c_str());
        if (!mPath.empty()) rmdir(mPath.c_str());
    }
    // Only builds the path and notes it for removal; creating the file is left to the caller. A
    // file put into the folder by another route is not noted, and would keep the folder from being
    // removed.
    std::string file(const std::string& name)
    {
        mFiles.push_back(mPath + "/" + name);
        return mFiles.back();
    }

private:
    std::string mPath;
    std::vector<std::string> mFiles;
};

// A set made from the built-in one in arrays of our own: the right ear's responses scaled by
// rightGain (the built-in set is symmetric), then, when exchange is set, the two ears exchanged.
struct EarSet
{
    // Starts from a copy of the base structure and then points four of its tables at arrays owned
    // here. Whatever is not replaced keeps the value copied from base, so a pointer among it still
    // refers to the base set's storage.
    EarSet(const HRTFDataSet& base, float rightGain, bool exchange) : set(base)
    {
        const HRTFDataHeader& h = base.Header;
        // Each elevation ring has its own number of azimuths, so the number of directions is the
        // sum over the rings and not a product.
        int directions = 0;
        for (int r = 0; r < h.ElevationCount; ++r)
            directions += base.AzimuthCounts[r];
        // The default lengths count taps at 48000 Hz and scale with the set's own rate: the factor
        // is 1 at 48000 and 0.5 at 24000. The copies below step through the base arrays by these
        // lengths, so they must agree with the layout the set was built with.
        const size_t L = static_cast<size_t>(h.SampleRate / 48000.0f * DEFAULT_HRTF_LENGTH);
        const size_t Ls = static_cast<size_t>(h.SampleRate / 48000.0f * DEFAULT_SH_HRTF_LENGTH);
        // An ambisonic field of order N has (N + 1) * (N + 1) channels, so order 8 gives 81.
        const size_t C = static_cast<size_t>(ambisonicChannelCount(static_cast<int>(h.AmbisonicOrder)));
        const size_t bins = h.SpectrumLength;
        // The direction responses are laid out by direction, then ear, then tap: tap k of one ear
        // of direction d is at (2 * d + ear) * L + k. The delays follow the same order with one
        // integer for each ear.
        ir.resize(static_cast<size_t>(directions) * 2 * L);
        delays.resize(static_cast<size_t>(directions) * 2);
        for (int d = 0; d < directions; ++d)
            for (int ear = 0; ear < 2; ++ear)
            {
                // The gain goes with the ear the data comes from, not the one it is written to.
                // With exchange set, direction 3 and ear 0 give source 1, to = 6 and from = 7, so
                // the left ear receives the right ear's response already scaled by rightGain.
                const int source = exchange ? 1 - ear : ear;
                const float gain = source == 1 ? rightGain : 1.0f;
                const size_t to = static_cast<size_t>(2 * d + ear),
                             from = static_cast<size_t>(2 * d + source);
                for (size_t k = 0; k < L; ++k)
                    ir[to * L + k] = gain * base.HRTFData[from * L + k];
                // The delay moves together with its response but is not scaled, since it is a time
                // and not a level.
                delays[to] = base.Delays[from];
            }
        // The spherical-harmonic tables put the ear outermost, so one ear is a single run of C *
        // Ls or C * bins values and an exchange is two block copies. rightGain is not applied to
        // them; it acts on the direction responses.
        sh.resize(2 * C * Ls);
        mag.resize(2 * C * bins);
        for (size_t ear = 0; ear < 2; ++ear)
        {
            const size_t other = exchange ? 1 - ear : ear;
            std::copy(base.HRTFSphericalHarmonicData + other * C * Ls,
                      base.HRTFSphericalHarmonicData + (other + 1) * C * Ls, sh.begin() + ear * C * Ls);
            std::copy(base.HRTFSphericalHarmonicMagnitudeData + other * C * bins,
                      base.HRTFSphericalHarmonicMagnitudeData + (other + 1) * C * bins,
                      mag.begin() + ear * C * bins);
        }
        // The pointers are taken once the vectors have their final size. A resize after this point
        // could move the storage and leave the set pointing at freed memory.
        set.HRTFData = ir.data();
        set.Delays = delays.data();
        set.HRTFSphericalHarmonicData = sh.data();
        set.HRTFSphericalHarmonicMagnitudeData = mag.data();
    }
    // Its tables point into the vectors below, so the set can be used only while this object
    // lives. A copy of an EarSet would hold a set that still points into the object it was copied
    // from.
    HRTFDataSet set;
    std::vector<float> ir, sh, mag;
    std::vector<int32_t> delays;
};

// The method setter as a C caller sees it: the method travels as a 32-bit integer, so a value
// outside the enumeration can be passed without forming an invalid enumeration value here.
kyrResult setInterpolationMethodRaw(kyrAudioContext context, int32_t method)
{
    using Raw = kyrResult (*)(kyrAudioContext, int32_t);
    // The cast changes the parameter type alone. It relies on the platform passing the enumeration
    // and an int32_t in the same way.
    return reinterpret_cast<Raw>(&kyrAudio_SetHRTFInterpolationMethod)(context, method);
}

// The model setter as a C caller sees it, with any 32-bit model number.
kyrResult setHeadphoneModelRaw(kyrAudioContext context, int32_t model, const float* ir, int taps)
{
    using Raw = kyrResult (*)(kyrAudioContext, int32_t, const float*, int);
    return reinterpret_cast<Raw>(&kyrAudio_SetHeadphoneModel)(context, model, ir, taps);
}

// Restores the process-wide spherical-harmonic switches a test changes.
struct SphericalHarmonicSwitches
{
    // Runs when a failed ASSERT leaves the test early as well, so a changed switch does not reach
    // the tests that follow in the process. The values are fixed, not saved on entry, and so have
    // to match the state the other tests expect.
    ~SphericalHarmonicSwitches()
    {
        kyrAudio_SetHRTFModeSphericalHarmonicsEnabled(1);
        kyrAudio_SetHRTFSphericalHarmonicsOrder(8);
    }
};
} // namespace

// The context is first given settings that differ from the defaults, since a refused call that
// reset something to its default would otherwise look like one that changed nothing. A table of
// calls then runs one by one, and after each the result, the log and the whole set of watched
// values are checked.
TEST(HRTFSettings, RefusedCallsLogTheirMessageAndChangeNothing)
{
    // Four sources make 4 the first index out of range and -1 the nearest one below it.
    ContextHandle handle(4, 48000, kBlock);
    kyrAudioContext ctx = handle;
    ASSERT_EQ(kyrAudio_SetHeadphoneModel(ctx, kyrAudioHeadphones_Vorn_INTERNAL1, nullptr, 0), 0);
    ASSERT_EQ(kyrAudio_SetHeadRadius(ctx, 0.09f), 0);
    ASSERT_EQ(kyrAudio_SetNearFieldDistance(ctx, 1, 2.0f), 0);

    kyrAudioContext_ sourceless{}; // a context whose sources were never created
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // One float more than the longest response accepted, 1024. The array really has 1025 elements,
    // so the refused count describes memory that exists.
    const std::vector<float> custom(1025, 0.5f);
    // This buffer and the variables after it start at values a successful call would not be
    // expected to leave, so a stray write through an output pointer shows. The buffer serves as
    // both input and output of the correction calls.
    float buffer[4] = {1, 2, 3, 4};
    float radius = -1.0f;
    kyrAudioHeadphones model = kyrAudioHeadphones_COUNT;
    const float* ir = nullptr;
    int taps = -1, index = -7;
    kyrAudioHRTFInterpolationMethod method = kyrAudioHRTFInterpolationMethod_COUNT;
    // The caller states the structure's size in its first field. Three bytes is one less than the
    // smallest size accepted, so this call fails with the version code 2007 and not with 2001.
    kyrAudioPrivateAPI api = {3};
    // Held by reference because its address is compared after each case: a refused selection must
    // leave this same object current.
    const HRTFDataSet& builtin = engineOf(ctx).hrtfManager.currentDataSet();
    const std::string invalid = "Invalid parameter";

    // The expected log line contains the function's full signature and is compared as exact text,
    // so a changed parameter type in the public interface needs the same change here.
    const char* const setModel = "kyrResult kyrAudio_SetHeadphoneModel(kyrAudioContext, kyrAudioHeadphones, "
                                 "const float*, int)";
    const char* const getModel = "kyrResult kyrAudio_GetHeadphoneModel(kyrAudioContext, kyrAudioHeadphones*, "
                                 "const float**, int*)";
    const char* const setRadius = "kyrResult kyrAudio_SetHeadRadius(kyrAudioContext, float)";
    const char* const getRadius = "kyrResult kyrAudio_GetHeadRadius(kyrAudioContext, float*)";
    const char* const privateApi = "kyrResult kyrAudio_GetPrivateAPI(kyrAudioContext, kyrAudioPrivateAPI*)";
    const char* const correction = "kyrResult kyrAudio_HeadphoneCorrection(kyrAudioContext, float*, float*, "
                                   "const float*, const float*, int)";
    const char* const setMethod =
        "kyrResult kyrAudio_SetHRTFInterpolationMethod(kyrAudioContext, kyrAudioHRTFInterpolationMethod)";
    const char* const getMethod =
        "kyrResult kyrAudio_GetHRTFInterpolationMethod(kyrAudioContext, kyrAudioHRTFInterpolationMethod*)";
    const char* const nearField = "kyrResult kyrAudio_SetNearFieldDistance(kyrAudioContext, int, float)";
    const char* const projection =
        "kyrResult kyrAudio_CalculateSphericalHarmonicProjection(kyrAudioContext, int, const float*, float*)";
    // Room for the 81 channels of order 8, with the first set and the rest zero. The contents do
    // not matter to the refused calls, but the pointer has to be valid.
    float coefficients[81] = {1.0f};

    struct Case
    {
        const char* signature;
        const char* name;
        std::string message; // empty: no log line
        kyrResult code;
        // Kept as a function object, so building the table calls nothing. The call is made inside
        // the loop, once the log is being captured.
        std::function<kyrResult()> call;
    };
    // Turns a bare number such as 6 or -2 into the argument type, for models that have to be
    // refused by value.
    auto headphones = [](int m) { return static_cast<kyrAudioHeadphones>(m); };
    // Mostly one bad argument per row with the others valid, so a refusal can be traced to that
    // argument. For loading, bad arguments give 2001, while a path that cannot be opened, or a
    // readable file that is not a data set, gives 2000. The lambdas capture the locals above by
    // reference and are run before those go out of scope.
    const Case cases[] = {
        {setModel, "kyrAudio_SetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_SetHeadphoneModel(nullptr, kyrAudioHeadphones_None, nullptr, 0); }},
        {setModel, "kyrAudio_SetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_SetHeadphoneModel(&sourceless, kyrAudioHeadphones_None, nullptr, 0); }},
        {setModel, "kyrAudio_SetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_SetHeadphoneModel(ctx, kyrAudioHeadphones_Vorn, nullptr, 0); }},
        {setModel, "kyrAudio_SetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_SetHeadphoneModel(ctx, kyrAudioHeadphones_Vorn_INTERNAL3, nullptr, 0); }},
        {setModel, "kyrAudio_SetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_SetHeadphoneModel(ctx, kyrAudioHeadphones_Vorn_INTERNAL4, nullptr, 0); }},
        {setModel, "kyrAudio_SetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_SetHeadphoneModel(ctx, headphones(6), nullptr, 0); }},
        {setModel, "kyrAudio_SetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_SetHeadphoneModel(ctx, headphones(-2), nullptr, 0); }},
        {setModel, "kyrAudio_SetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_SetHeadphoneModel(ctx, kyrAudioHeadphones_COUNT, custom.data(), 3); }},
        {setModel, "kyrAudio_SetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_SetHeadphoneModel(ctx, kyrAudioHeadphones_Custom, nullptr, 3); }},
        {setModel, "kyrAudio_SetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_SetHeadphoneModel(ctx, kyrAudioHeadphones_Custom, custom.data(), 0); }},
        {setModel, "kyrAudio_SetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_SetHeadphoneModel(ctx, kyrAudioHeadphones_Custom, custom.data(), -4); }},
        {setModel, "kyrAudio_SetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_SetHeadphoneModel(ctx, kyrAudioHeadphones_Custom, custom.data(), 1025); }},
        {getModel, "kyrAudio_GetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_GetHeadphoneModel(nullptr, &model, &ir, &taps); }},
        {getModel, "kyrAudio_GetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_GetHeadphoneModel(ctx, nullptr, &ir, &taps); }},
        {getModel, "kyrAudio_GetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_GetHeadphoneModel(ctx, &model, nullptr, &taps); }},
        {getModel, "kyrAudio_GetHeadphoneModel", invalid, 2001,
         [&] { return kyrAudio_GetHeadphoneModel(ctx, &model, &ir, nullptr); }},
        {setRadius, "kyrAudio_SetHeadRadius", invalid, 2001,
         [&] { return kyrAudio_SetHeadRadius(nullptr, 0.1f); }},
        {setRadius, "kyrAudio_SetHeadRadius", invalid, 2001,
         [&] { return kyrAudio_SetHeadRadius(&sourceless, 0.1f); }},
        {setRadius, "kyrAudio_SetHeadRadius", invalid, 2001,
         [&] { return kyrAudio_SetHeadRadius(ctx, nan); }},
        {setRadius, "kyrAudio_SetHeadRadius", invalid, 2001,
         [&] { return kyrAudio_SetHeadRadius(ctx, -inf); }},
        {getRadius, "kyrAudio_GetHeadRadius", invalid, 2001,
         [&] { return kyrAudio_GetHeadRadius(nullptr, &radius); }},
        {getRadius, "kyrAudio_GetHeadRadius", invalid, 2001,
         [&] { return kyrAudio_GetHeadRadius(ctx, nullptr); }},
        {privateApi, "kyrAudio_GetPrivateAPI", invalid, 2001,
         [&] { return kyrAudio_GetPrivateAPI(nullptr, &api); }},
        {privateApi, "kyrAudio_GetPrivateAPI", invalid, 2001,
         [&] { return kyrAudio_GetPrivateAPI(ctx, nullptr); }},
        {privateApi, "kyrAudio_GetPrivateAPI", "Bad or mismatched version", 2007,
         [&] { return kyrAudio_GetPrivateAPI(ctx, &api); }},
        {correction, "kyrAudio_HeadphoneCorrection", invalid, 2001,
         [&] { return kyrAudio_HeadphoneCorrection(nullptr, buffer, buffer, buffer, buffer, 4); }},
        {correction, "kyrAudio_HeadphoneCorrection", invalid, 2001,
         [&] { return kyrAudio_HeadphoneCorrection(ctx, nullptr, buffer, buffer, buffer, 4); }},
        {correction, "kyrAudio_HeadphoneCorrection", invalid, 2001,
         [&] { return kyrAudio_HeadphoneCorrection(ctx, buffer, nullptr, buffer, buffer, 4); }},
        {correction, "kyrAudio_HeadphoneCorrection", invalid, 2001,
         [&] { return kyrAudio_HeadphoneCorrection(ctx, buffer, buffer, nullptr, buffer, 4); }},
        {correction, "kyrAudio_HeadphoneCorrection", invalid, 2001,
         [&] { return kyrAudio_HeadphoneCorrection(ctx, buffer, buffer, buffer, nullptr, 4); }},
        {correction, "kyrAudio_HeadphoneCorrection", invalid, 2001,
         [&] { return kyrAudio_HeadphoneCorrection(ctx, buffer, buffer, buffer, buffer, -1); }},
        {setMethod, "kyrAudio_SetHRTFInterpolationMethod", invalid, 2001,
         [&]
         { return kyrAudio_SetHRTFInterpolationMethod(nullptr, kyrAudioHRTFInterpolationMethod_Nearest); }},
        {getMethod, "kyrAudio_GetHRTFInterpolationMethod", invalid, 2001,
         [&] { return kyrAudio_GetHRTFInterpolationMethod(nullptr, &method); }},
        {getMethod, "kyrAudio_GetHRTFInterpolationMethod", invalid, 2001,
         [&] { return kyrAudio_GetHRTFInterpolationMethod(ctx, nullptr); }},
        {nearField, "kyrAudio_SetNearFieldDistance", invalid, 2001,
         [&] { return kyrAudio_SetNearFieldDistance(nullptr, 1, 0.5f); }},
        {nearField, "kyrAudio_SetNearFieldDistance", "Sound index out of range", 2001,
         [&] { return kyrAudio_SetNearFieldDistance(ctx, 4, 0.5f); }},
        {nearField, "kyrAudio_SetNearFieldDistance", "Sound index out of range", 2001,
         [&] { return kyrAudio_SetNearFieldDistance(ctx, -1, 0.5f); }},
        {nearField, "kyrAudio_SetNearFieldDistance", "dist -0.500000 is less than 0.0", 2001,
         [&] { return kyrAudio_SetNearFieldDistance(ctx, 1, -0.5f); }},
        {nearField, "kyrAudio_SetNearFieldDistance", invalid, 2001,
         [&] { return kyrAudio_SetNearFieldDistance(ctx, 1, nan); }},
        {nearField, "kyrAudio_SetNearFieldDistance", invalid, 2001,
         [&] { return kyrAudio_SetNearFieldDistance(ctx, 1, inf); }},
        {projection, "kyrAudio_CalculateSphericalHarmonicProjection", invalid, 2001,
         [&] { return kyrAudio_CalculateSphericalHarmonicProjection(nullptr, 0, coefficients, &radius); }},
        {projection, "kyrAudio_CalculateSphericalHarmonicProjection", invalid, 2001,
         [&] { return kyrAudio_CalculateSphericalHarmonicProjection(ctx, 0, nullptr, &radius); }},
        {projection, "kyrAudio_CalculateSphericalHarmonicProjection", invalid, 2001,
         [&] { return kyrAudio_CalculateSphericalHarmonicProjection(ctx, 0, coefficients, nullptr); }},
        {projection, "kyrAudio_CalculateSphericalHarmonicProjection", "Sound index out of range", 2001,
         [&] { return kyrAudio_CalculateSphericalHarmonicProjection(ctx, 4, coefficients, &radius); }},
        // The data-set functions refuse without a log line.
        {"", "kyrAudio_RegisterHRTFDataSet", "", 2001,
         [&] { return kyrAudio_RegisterHRTFDataSet(nullptr, &builtin, &index); }},
        {"", "kyrAudio_RegisterHRTFDataSet", "", 2001,
         [&] { return kyrAudio_RegisterHRTFDataSet(&sourceless, &builtin, &index); }},
        {"", "kyrAudio_RegisterHRTFDataSet", "", 2001,
         [&] { return kyrAudio_RegisterHRTFDataSet(ctx, nullptr, &index); }},
        {"", "kyrAudio_RegisterHRTFDataSet", "", 2001,
         [&] { return kyrAudio_RegisterHRTFDataSet(ctx, &builtin, nullptr); }},
        {"", "kyrAudio_LoadHRTFDataSet", "", 2001,
         [&] { return kyrAudio_LoadHRTFDataSet(nullptr, "/dev/null", &index); }},
        {"", "kyrAudio_LoadHRTFDataSet", "", 2001,
         [&] { return kyrAudio_LoadHRTFDataSet(ctx, nullptr, &index); }},
        {"", "kyrAudio_LoadHRTFDataSet", "", 2001,
         [&] { return kyrAudio_LoadHRTFDataSet(ctx, "/dev/null", nullptr); }},
        {"", "kyrAudio_LoadHRTFDataSet", "", 2000,
         [&] { return kyrAudio_LoadHRTFDataSet(ctx, "/nonexistent/set.hrtf", &index); }},
        {"", "kyrAudio_LoadHRTFDataSet", "", 2000,
         [&] { return kyrAudio_LoadHRTFDataSet(ctx, "/proc/self/cmdline", &index); }},
        {"", "kyrAudio_SetHRTFDataSetIndex", "", 2001,
         [&] { return kyrAudio_SetHRTFDataSetIndex(nullptr, 0); }},
        {"", "kyrAudio_SetHRTFDataSetIndex", "", 2001, [&] { return kyrAudio_SetHRTFDataSetIndex(ctx, 1); }},
        {"", "kyrAudio_SetHRTFDataSetIndex", "", 2001, [&] { return kyrAudio_SetHRTFDataSetIndex(ctx, -1); }},
        {"", "kyrAudio_SetHRTFDataSetIndex", "", 2001, [&] { return kyrAudio_SetHRTFDataSetIndex(ctx, 64); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + ": " + c.message + " " + std::to_string(c.code));
        // One capture per case, emptied and ended before the first expectation, so the lines
        // compared are those written during this call and none from a neighbouring case.
        std::unique_ptr<LogCapture> log(new LogCapture);
        const kyrResult result = c.call();
        const std::vector<std::string> lines = texts(log->take());
        log.reset();
        EXPECT_EQ(result, c.code);
        // Compared as a whole list: a second line fails the case as much as a missing one does.
        const std::vector<std::string> expected =
            c.message.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{logLine(c.signature, c.name, c.message)};
        EXPECT_EQ(lines, expected);

        // Checked after every case and not once at the end, so the trace names the very call that
        // changed something.
        EXPECT_EQ(ctx->ACHeadphoneModel, kyrAudioHeadphones_Vorn_INTERNAL1);
        // The pointer is compared, not the taps, which shows that the table installed at the start
        // is still the one in use.
        EXPECT_EQ(ctx->ACHeadphoneIR, s_Vorn_IR_INTERNAL1);
        EXPECT_EQ(ctx->ACHeadphoneIRLength, 512);
        EXPECT_EQ(engineOf(ctx).snowmanConfig.headRadius, 0.09f);
        EXPECT_EQ(ctx->ACSources[1].nearfieldDistance, 2.0f);
        EXPECT_EQ(buffer[0], 1.0f);
        EXPECT_EQ(radius, -1.0f);
        EXPECT_EQ(model, kyrAudioHeadphones_COUNT);
        EXPECT_EQ(taps, -1);
        EXPECT_EQ(index, -7);
        EXPECT_EQ(method, kyrAudioHRTFInterpolationMethod_COUNT);
        // The counter is still zero after the refused correction calls, so a call has to pass its
        // argument checks before it counts.
        EXPECT_EQ(
            ctx->ACPerformanceCounters.APC_Counters[kyrAudioPerformanceCounter_HeadphoneCorrection].Count, 0);
        EXPECT_EQ(&engineOf(ctx).hrtfManager.currentDataSet(), &builtin);
    }
}

// Every model installs its row, read back as installed; a refused model keeps the previous one.
TEST(HRTFSettings, HeadphoneModelsInstallTheirResponse)
{
    ContextHandle handle(1, 48000, kBlock);
    kyrAudioContext ctx = handle;
    // The longest response accepted. The custom rows expect the getter to return this very
    // address, so the context keeps the pointer instead of a copy and the array has to outlive its
    // use by the context.
    std::vector<float> custom(1024, 0.0f);
    custom[0] = 1.0f;
    custom[7] = 0.25f;
    // The given pair is what the caller passes and the other pair is what must be installed. They
    // differ for the built-in models, which ignore the caller's response: INTERNAL1 is given 9
    // taps and still installs its own 512, and None is given 3 and installs its single unit tap.
    struct Row
    {
        kyrAudioHeadphones model;
        const float* given;
        int givenTaps;
        const float* ir;
        int taps;
    };
    const Row rows[] = {
        {kyrAudioHeadphones_Vorn_INTERNAL0, nullptr, 0, s_Vorn_IR_INTERNAL0, 512},
        {kyrAudioHeadphones_Vorn_INTERNAL1, custom.data(), 9, s_Vorn_IR_INTERNAL1, 512},
        {kyrAudioHeadphones_Vorn_INTERNAL2, nullptr, 0, s_Vorn_IR_INTERNAL2, 512},
        {kyrAudioHeadphones_Custom, custom.data(), 1, custom.data(), 1},
        {kyrAudioHeadphones_Custom, custom.data(), 1024, custom.data(), 1024},
        {kyrAudioHeadphones_None, custom.data(), 3, s_None_ImpulseResponse, 1},
    };

    // Before the first call a context already has a model, None with one tap of 1.0, so the getter
    // has a valid pointer to return from the start.
    kyrAudioHeadphones model = kyrAudioHeadphones_COUNT;
    const float* ir = nullptr;
    int taps = 0;
    ASSERT_EQ(kyrAudio_GetHeadphoneModel(ctx, &model, &ir, &taps), 0);
    EXPECT_EQ(model, kyrAudioHeadphones_None);
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(ir[0], 1.0f);
    EXPECT_EQ(ir, s_None_ImpulseResponse);

    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.model) + " " + std::to_string(row.givenTaps));
        ASSERT_EQ(kyrAudio_SetHeadphoneModel(ctx, row.model, row.given, row.givenTaps), 0);
        // The refusals come between installing the row and reading it back, so the checks below
        // cover both: the row was installed, and none of these calls replaced it.
        for (int32_t refused : {0, 4, 5, 6, -2, 11, 100, INT32_MIN})
        {
            // Each refusal writes an error line. The capture keeps those expected lines out of the
            // test's output.
            std::unique_ptr<LogCapture> quiet(new LogCapture);
            EXPECT_EQ(setHeadphoneModelRaw(ctx, refused, custom.data(), 2), kyrError_AudioInvalidParam);
        }
        ASSERT_EQ(kyrAudio_GetHeadphoneModel(ctx, &model, &ir, &taps), 0);
        EXPECT_EQ(model, row.model);
        EXPECT_EQ(ir, row.ir);
        EXPECT_EQ(taps, row.taps);
    }
}

// The built-in corrections: tap 0 is 1.0, the last taps are zero, they differ from one another
// and are minimum phase: most of their energy comes first (three quarters in the first 32 taps).
TEST(HRTFSettings, BuiltInCorrectionsStartAtOneAndEndInZeros)
{
    const float* tables[] = {s_Vorn_IR_INTERNAL0, s_Vorn_IR_INTERNAL1, s_Vorn_IR_INTERNAL2};
    for (int t = 0; t < 3; ++t)
    {
        SCOPED_TRACE(t);
        const float* h = tables[t];
        EXPECT_EQ(h[0], 1.0f);
        // With a table length of 512 this covers the last 32 taps. ASSERT stops at the first tap
        // that is not zero, and the message carries its index.
        for (int n = 480; n < kHeadphoneTableLength; ++n)
            ASSERT_EQ(h[n], 0.0f) << n;
        // Sums of squared taps, in double so that the many tiny terms late in the response are not
        // lost. head covers taps 0 to 31, and tap 0 alone adds 1.0 to both sums.
        double head = 0, all = 0;
        for (int n = 0; n < kHeadphoneTableLength; ++n)
        {
            ASSERT_TRUE(std::isfinite(h[n]));
            all += double(h[n]) * h[n];
            if (n < 32) head += double(h[n]) * h[n];
        }
        EXPECT_GT(head, 0.75 * all);
        EXPECT_GT(all, 1.001); // more than the unit tap: a correction, not a pass-through
        // Comparing each table with the next, wrapping at the end, covers the pairs 0-1, 1-2 and
        // 2-0, which are all the pairs there are.
        const float* next = tables[(t + 1) % 3];
        double difference = 0;
        for (int n = 0; n < kHeadphoneTableLength; ++n)
            difference += std::fabs(double(h[n]) - next[n]);
        EXPECT_GT(difference, 0.1);
    }
}

// The render with a correction is the render without it convolved with the response, to the last
// sample of the tail: the tail count covers the correction's ringing. A 512-tap response takes
// the image-source path, so both renders carry the time of arrival to take the same path.
TEST(HRTFSettings, TheRenderAppliesTheCorrectionAsAConvolution)
{
    const float threeTaps[3] = {1.0f, -0.5f, 0.25f};
    const float halfTap[1] = {0.5f}, unitTap[1] = {1.0f};
    struct Case
    {
        const char* name;
        kyrAudioHeadphones model;
        const float* ir;
        int taps;
        uint32_t flags;
        const float* applied; // the response the render is expected to apply
    };
    // In most rows the expected response is the one installed. The one-tap row installs 0.5 but
    // expects 1.0: if the render did apply the gain, its output would be half the reference and
    // the comparison would fail.
    const Case cases[] = {
        {"3 taps", kyrAudioHeadphones_Custom, threeTaps, 3, 0, threeTaps},
        {"3 taps, time of arrival", kyrAudioHeadphones_Custom, threeTaps, 3,
         kyrAudioSourceFlag_DirectTimeOfArrival, threeTaps},
        {"model 1", kyrAudioHeadphones_Vorn_INTERNAL0, s_Vorn_IR_INTERNAL0, 512,
         kyrAudioSourceFlag_DirectTimeOfArrival, s_Vorn_IR_INTERNAL0},
        {"model 3", kyrAudioHeadphones_Vorn_INTERNAL2, s_Vorn_IR_INTERNAL2, 512,
         kyrAudioSourceFlag_DirectTimeOfArrival, s_Vorn_IR_INTERNAL2},
        // One tap is no correction, whatever its gain.
        {"one tap of 0.5", kyrAudioHeadphones_Custom, halfTap, 1, 0, unitTap},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Two contexts with the same position and flags that differ only in the headphone model.
        // The first render becomes the reference, and its convolution is what the second must
        // produce.
        ContextHandle plain(1, 48000, kBlock), corrected(1, 48000, kBlock);
        for (kyrAudioContext ctx : {plain.get(), corrected.get()})
        {
            ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, 0, 1.2f, 0.3f, -2.0f), 0);
            ASSERT_EQ(kyrAudio_SetAudioSourceFlags(ctx, 0, c.flags), 0);
        }
        ASSERT_EQ(kyrAudio_SetHeadphoneModel(corrected, c.model, c.ir, c.taps), 0);
        // Both must report Finished before they are compared. A reference cut short would lack
        // input for the late samples of the convolution.
        const Rendering reference = renderUntilFinished(plain, 0);
        const Rendering rendered = renderUntilFinished(corrected, 0);
        ASSERT_TRUE(reference.finished);
        ASSERT_TRUE(rendered.finished);

        // First index the ear, second index the render: 0 is the reference without correction, 1
        // is the corrected one.
        const std::vector<float>* sides[2][2] = {{&reference.left, &rendered.left},
                                                 {&reference.right, &rendered.right}};
        for (int ear = 0; ear < 2; ++ear)
        {
            SCOPED_TRACE(ear);
            const std::vector<double> expected = directConvolution(*sides[ear][0], c.applied, c.taps);
            const std::vector<float>& got = *sides[ear][1];
            // The tolerances below are relative to this peak. The check that it is above zero also
            // keeps two silent renders from passing as equal.
            const double scale = peak(got);
            ASSERT_GT(scale, 0.0);
            // Everything up to a millionth of the peak counts as audible, so rounding noise at the
            // end of the convolution does not ask for another block.
            const int last = lastNonZero(expected, 1e-6 * scale);
            // The tail reported before Finished reaches the last audible sample.
            EXPECT_LT(last, static_cast<int>(got.size()));
            double worst = 0;
            // The two lengths rarely agree, because the render comes in whole blocks: a reference
            // of 1024 samples and 512 taps gives 1535 expected samples, while the render holds a
            // multiple of 512. Beyond the end of the convolution the render has to be silent.
            for (size_t n = 0; n < got.size(); ++n)
            {
                const double want = n < expected.size() ? expected[n] : 0.0;
                worst = std::max(worst, std::fabs(got[n] - want));
            }
            // About 74 dB below the peak, which leaves room for the rounding of single-precision
            // block processing but not for a missing or shifted tap.
            EXPECT_LT(worst, 2e-4 * scale);
        }
    }
}

TEST(HRTFSettings, HeadRadiusResetsTheRestOfTheHeadModel)
{
    ContextHandle handle(1, 48000, kBlock);
    kyrAudioContext ctx = handle;
    SnowmanConfig& head = engineOf(ctx).snowmanConfig;
    // Each of these values differs from what the checks below expect, so a field that the setter
    // left alone would show in the first pass.
    head = SnowmanConfig{0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f};
    // The radius is stored as given, zero and negative values included. The calls with NaN and
    // with minus infinity in the first test are the ones refused.
    for (float r : {0.1f, 0.0f, -0.05f, 3.0f})
    {
        ASSERT_EQ(kyrAudio_SetHeadRadius(ctx, r), 0);
        float got = -1.0f;
        ASSERT_EQ(kyrAudio_GetHeadRadius(ctx, &got), 0);
        EXPECT_EQ(got, r);
        EXPECT_EQ(head.headRadius, r);
        EXPECT_EQ(head.torsoRadius, 0.19f);
        EXPECT_EQ(head.neckHeight, 0.053f);
        EXPECT_EQ(head.alphaMin, 0.1f);
        EXPECT_EQ(head.thetaMin, 2.6179938f);
        EXPECT_EQ(head.torsoReflection, 0.3f);
    }
}

TEST(HRTFSettings, PrivateInterfaceChecksTheSizeAndWritesNothing)
{
    ContextHandle handle(1, 48000, kBlock);
    // Four bytes is just the size field itself, and larger sizes are accepted as well, 5 and 400
    // among them. The field is an input and must come back as the caller set it.
    for (uint32_t size : {4u, 5u, 400u})
    {
        kyrAudioPrivateAPI api = {size};
        EXPECT_EQ(kyrAudio_GetPrivateAPI(handle, &api), 0);
        EXPECT_EQ(api.apapi_Size, size);
    }
}

// The correction pass copies (in place too) and counts every call, an empty one included.
TEST(HRTFSettings, CorrectionPassCopiesAndCounts)
{
    ContextHandle handle(1, 48000, kBlock);
    kyrAudioContext ctx = handle;
    // The outputs start at 9, so equality with the inputs can only come from the copy.
    std::vector<float> inL = {1, 2, 3, 4}, inR = {-1, -2, -3, -4}, outL(4, 9.0f), outR(4, 9.0f);
    ASSERT_EQ(kyrAudio_HeadphoneCorrection(ctx, outL.data(), outR.data(), inL.data(), inR.data(), 4), 0);
    EXPECT_EQ(outL, inL);
    EXPECT_EQ(outR, inR);
    std::vector<float> same = inL;
    // The left channel is its own input here, so the pass has to leave those samples as they were.
    ASSERT_EQ(kyrAudio_HeadphoneCorrection(ctx, same.data(), outR.data(), same.data(), inR.data(), 3), 0);
    EXPECT_EQ(same, inL);
    // A count of zero succeeds and writes nothing. It is also the third call, which is why the
    // counter must read 3 below.
    std::vector<float> untouched(4, 5.0f);
    ASSERT_EQ(
        kyrAudio_HeadphoneCorrection(ctx, untouched.data(), untouched.data(), inL.data(), inR.data(), 0), 0);
    EXPECT_EQ(untouched, std::vector<float>(4, 5.0f));
    int64_t count = 0;
    double us = 0;
    ASSERT_EQ(
        kyrAudio_GetPerformanceCounter(ctx, kyrAudioPerformanceCounter_HeadphoneCorrection, &count, &us), 0);
    // Two calls with samples and one without.
    EXPECT_EQ(count, 3);
}

// The method reaches every source unchecked; the getter reads source 0. A method the engine does
// not know renders silence.
TEST(HRTFSettings, InterpolationMethodReachesEverySource)
{
    ContextHandle handle(3, 48000, kBlock);
    kyrAudioContext ctx = handle;
    for (int s = 0; s < 3; ++s)
        EXPECT_EQ(effectOf(ctx, s).mMethod, InterpolationMethod_BlendMinDelay);
    // The same number is compared with the engine's field and with the value the getter returns,
    // so the public and the engine enumeration have to keep the same numbering.
    for (int m : {0, 1, 3, 4, 5, 2})
    {
        ASSERT_EQ(kyrAudio_SetHRTFInterpolationMethod(ctx, static_cast<kyrAudioHRTFInterpolationMethod>(m)),
                  0);
        for (int s = 0; s < 3; ++s)
            EXPECT_EQ(effectOf(ctx, s).mMethod, m);
        kyrAudioHRTFInterpolationMethod got = kyrAudioHRTFInterpolationMethod_COUNT;
        ASSERT_EQ(kyrAudio_GetHRTFInterpolationMethod(ctx, &got), 0);
        EXPECT_EQ(got, m);
    }
    // Written straight into source 0, past the setter. The getter returning it shows that it reads
    // the effect and not a copy kept by the setter, while sources 1 and 2 still hold the earlier
    // method.
    effectOf(ctx, 0).mMethod = InterpolationMethod_PhaseLerp;
    kyrAudioHRTFInterpolationMethod got = kyrAudioHRTFInterpolationMethod_COUNT;
    ASSERT_EQ(kyrAudio_GetHRTFInterpolationMethod(ctx, &got), 0);
    EXPECT_EQ(got, kyrAudioHRTFInterpolationMethod_PhaseLerp);

    // The setter accepts 9 with a result of 0, so an unknown number has no effect until the source
    // renders.
    ASSERT_EQ(setInterpolationMethodRaw(ctx, 9), 0);
    EXPECT_EQ(effectOf(ctx, 2).mMethod, 9);
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, 2, 1.0f, 0.0f, -1.0f), 0);
    const Rendering r = renderUntilFinished(ctx, 2, 2);
    // A peak is never negative, so the sum is zero only when both ears are silent. The render
    // calls themselves still return 0, as renderUntilFinished checks for each block.
    EXPECT_EQ(peak(r.left) + peak(r.right), 0.0);
}

TEST(HRTFSettings, NearFieldDistanceReachesTheSourcesEffect)
{
    ContextHandle handle(2, 48000, kBlock);
    kyrAudioContext ctx = handle;
    EXPECT_EQ(ctx->ACSources[1].nearfieldDistance, 1.0f);
    for (float d : {0.0f, 3.5f})
    {
        ASSERT_EQ(kyrAudio_SetNearFieldDistance(ctx, 1, d), 0);
        EXPECT_EQ(ctx->ACSources[1].nearfieldDistance, d);
        // One block is rendered before the effect is read, so the distance has had to come through
        // the render's own path by then.
        renderUntilFinished(ctx, 1, 1);
        EXPECT_EQ(effectOf(ctx, 1).mNFdist, d);
        // Source 0 keeps the default of 1.0, so the setter touches just the source it was given.
        EXPECT_EQ(ctx->ACSources[0].nearfieldDistance, 1.0f);
    }
}

// The two process-wide switches are plain stores; with the magnitude switch off a source with a
// radius renders exactly as a point.
TEST(HRTFSettings, SphericalHarmonicSwitchesAndThePointFallback)
{
    // Declared first, so the switches are restored however the test ends.
    SphericalHarmonicSwitches restore;
    // The order is stored without a range check, as -1 and 20 show. The list ends with 8, which
    // leaves that order in place for the renders below.
    for (int order : {3, -1, 20, 8})
    {
        ASSERT_EQ(kyrAudio_SetHRTFSphericalHarmonicsOrder(order), 0);
        EXPECT_EQ(KyrHQ::HRTF_SphericalHarmonicOrder.load(), order);
    }

    // A new context for each render, so no filter state or tail carries over from one to the next,
    // and the radius and the switches are the only things that differ.
    auto render = [](float radius)
    {
        ContextHandle handle(1, 48000, kBlock);
        EXPECT_EQ(kyrAudio_SetAudioSourcePos(handle, 0, 0.8f, 0.2f, -1.5f), 0);
        EXPECT_EQ(kyrAudio_SetAudioSourceRadius(handle, 0, radius), 0);
        return renderUntilFinished(handle, 0, 2);
    };
    const Rendering point = render(0.0f);
    // Any non-zero number turns the switch on; 5 shows that the argument is read as a truth value.
    ASSERT_EQ(kyrAudio_SetHRTFModeSphericalHarmonicsEnabled(5), 0);
    EXPECT_TRUE(KyrHQ::HRTF_ModeSHMangitudeEnabled.load());
    // With the switch on, the radius must change the output. Without this check, the equality
    // below would also hold for a render that ignored the radius altogether.
    EXPECT_NE(render(0.6f).left, point.left);
    ASSERT_EQ(kyrAudio_SetHRTFModeSphericalHarmonicsEnabled(0), 0);
    EXPECT_FALSE(KyrHQ::HRTF_ModeSHMangitudeEnabled.load());
    const Rendering off = render(0.6f);
    // Compared bit for bit and not within a tolerance, because the source has to take the same
    // path as a point and not merely sound like one.
    EXPECT_EQ(off.left, point.left);
    EXPECT_EQ(off.right, point.right);
}

// A file written from a set with its ears exchanged, loaded and selected, exchanges the render's
// ears for a source straight ahead (where the head model gives both ears the same delay).
TEST(HRTFSettings, ALoadedSetWithExchangedEarsMirrorsTheRender)
{
    TempFolder folder;
    ContextHandle original(1, 48000, kBlock), exchanged(1, 48000, kBlock);
    const HRTFDataSet& builtin = engineOf(original).hrtfManager.currentDataSet();
    // Both sets halve the right ear. The built-in set is symmetric, so exchanging its ears
    // unscaled would change nothing and the test could not fail.
    EarSet unequal(builtin, 0.5f, false), swapped(builtin, 0.5f, true);
    const std::string path = folder.file("exchanged.hrtf");
    ASSERT_EQ(writeHRTFDataSet(path.c_str(), &swapped.set, 48000), 0);
    int index = -1;
    ASSERT_EQ(kyrAudio_RegisterHRTFDataSet(original, &unequal.set, &index), 0);
    ASSERT_EQ(kyrAudio_SetHRTFDataSetIndex(original, index), 0);
    // Cleared again, so the value checked below must come from the load and not from the
    // registration in the other context.
    index = -1;
    ASSERT_EQ(kyrAudio_LoadHRTFDataSet(exchanged, path.c_str(), &index), 0);
    // The built-in set holds index 0, so the first set added to a context gets 1.
    EXPECT_EQ(index, 1);
    ASSERT_EQ(kyrAudio_SetHRTFDataSetIndex(exchanged, index), 0);
    EXPECT_EQ(engineOf(exchanged).hrtfManager.hrtfSampleRate(), 48000);

    for (kyrAudioContext ctx : {original.get(), exchanged.get()})
        ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, 0, 0.0f, 0.4f, -2.0f), 0);
    const Rendering a = renderUntilFinished(original, 0, 3);
    const Rendering b = renderUntilFinished(exchanged, 0, 3);
    // Halving one ear gives a ratio near 2, and 1.5 leaves some margin.
    ASSERT_GT(peak(a.left), 1.5 * peak(a.right)); // the ears differ, so the exchange shows
    ASSERT_EQ(a.left.size(), b.right.size());
    // Ears are compared crosswise. One length check is enough, since a rendering appends the same
    // number of samples to both sides.
    for (size_t n = 0; n < a.left.size(); ++n)
    {
        ASSERT_NEAR(b.right[n], a.left[n], 1e-6) << n;
        ASSERT_NEAR(b.left[n], a.right[n], 1e-6) << n;
    }
}

// A full registry refuses with 2000 and a refused load keeps no buffer (AddressSanitizer's leak
// check sees one otherwise).
TEST(HRTFSettings, AFullRegistryRefusesRegistrationAndLoading)
{
    TempFolder folder;
    ContextHandle handle(1, 48000, kBlock);
    kyrAudioContext ctx = handle;
    // A copy of the structure. It is registered again and again below, and each time gets a new
    // index: the registry does not look for duplicates.
    HRTFDataSet set = engineOf(ctx).hrtfManager.currentDataSet();
    const std::string path = folder.file("builtin.hrtf");
    ASSERT_EQ(writeHRTFDataSet(path.c_str(), &set, 48000), 0);
    // Index 0 is taken by the built-in set, so this loop fills the remaining places. The two
    // selections at the end put the limit at 64, which makes 63 registrations.
    for (int expected = 1; expected < KyrHQ::HRTFManager::DATA_SET_MAXIMUM; ++expected)
    {
        int index = -1;
        ASSERT_EQ(kyrAudio_RegisterHRTFDataSet(ctx, &set, &index), 0);
        ASSERT_EQ(index, expected);
    }
    // A value no registration returns, so the check after the refusals shows that a full registry
    // leaves the caller's index alone.
    int index = -7;
    std::unique_ptr<LogCapture> log(new LogCapture);
    EXPECT_EQ(kyrAudio_RegisterHRTFDataSet(ctx, &set, &index), kyrError_AudioUnknown);
    // The file itself is valid, so the load can fail only for want of a place, and it has to
    // release what it had already read. Repeating it makes a leak larger and easier to notice.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kyrAudio_LoadHRTFDataSet(ctx, path.c_str(), &index), kyrError_AudioUnknown);
    EXPECT_TRUE(log->take().empty());
    log.reset();
    EXPECT_EQ(index, -7);
    // A full registry still allows a selection: 63 is the last set registered and 64 is the first
    // index past it.
    EXPECT_EQ(kyrAudio_SetHRTFDataSetIndex(ctx, 63), 0);
    EXPECT_EQ(kyrAudio_SetHRTFDataSetIndex(ctx, 64), kyrError_AudioInvalidParam);
}

// The registry's rate is always that of the set it makes current.
TEST(HRTFSettings, TheDataSetRateFollowsTheSelectedSet)
{
    ContextHandle handle(1, 48000, kBlock);
    kyrAudioContext ctx = handle;
    KyrHQ::HRTFManager& registry = engineOf(ctx).hrtfManager;
    // A copy of the built-in structure, so lowering the rate in its header leaves the original at
    // 48000.
    HRTFDataSet low = registry.currentDataSet();
    low.Header.SampleRate = 16000; // the 48000 Hz arrays hold more than a 16000 Hz set reads
    int index = -1;
    ASSERT_EQ(kyrAudio_RegisterHRTFDataSet(ctx, &low, &index), 0);
    // Goes to the slow set, back to the built-in one and to the slow one again, so a rate that was
    // updated in one direction only would show.
    for (int selected : {1, 0, 1})
    {
        ASSERT_EQ(kyrAudio_SetHRTFDataSetIndex(ctx, selected), 0);
        EXPECT_EQ(registry.hrtfSampleRate(), selected == 1 ? 16000 : 48000);
        EXPECT_EQ(static_cast<uint32_t>(registry.hrtfSampleRate()),
                  registry.currentDataSet().Header.SampleRate);
        // The block is rendered before the headphone configuration is compared, so the rate it
        // holds is the one in force for a render with the selected set.
        const Rendering r = renderUntilFinished(ctx, 0, 1);
        EXPECT_EQ(engineOf(ctx).headphoneConfig.irSampleRate(), registry.hrtfSampleRate());
    }
}

// A set registered without magnitude spectra renders a source with a radius as a point.
TEST(HRTFSettings, ASetWithoutMagnitudeSpectraRendersVolumetricSourcesAsPoints)
{
    ContextHandle handle(2, 48000, kBlock);
    kyrAudioContext ctx = handle;
    HRTFDataSet set = engineOf(ctx).hrtfManager.currentDataSet();
    // The null pointer marks the spectra as absent. The direction responses stay, and they are
    // what a point source needs.
    set.HRTFSphericalHarmonicMagnitudeData = nullptr;
    int index = -1;
    ASSERT_EQ(kyrAudio_RegisterHRTFDataSet(ctx, &set, &index), 0);
    ASSERT_EQ(kyrAudio_SetHRTFDataSetIndex(ctx, index), 0);
    // Both sources stand at the same place in the same context, and the radius given to source 1
    // below is their only difference.
    for (int s = 0; s < 2; ++s)
        ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, s, 0.8f, 0.2f, -1.5f), 0);
    ASSERT_EQ(kyrAudio_SetAudioSourceRadius(ctx, 1, 0.6f), 0);
    const Rendering point = renderUntilFinished(ctx, 0, 2);
    const Rendering wide = renderUntilFinished(ctx, 1, 2);
    // Two silent renders would be equal as well, so the point source must be heard first.
    ASSERT_GT(peak(point.left), 0.0);
    EXPECT_EQ(wide.left, point.left);
    EXPECT_EQ(wide.right, point.right);
}

// The projection is 0 before a volumetric render and then follows the source: larger onto the
// side the source is on than onto the other.
TEST(HRTFSettings, TheProjectionFollowsAVolumetricSource)
{
    SphericalHarmonicSwitches restore;
    ContextHandle handle(2, 48000, kBlock);
    kyrAudioContext ctx = handle;
    // The harmonics of order 8 for the directions +x and -x, 81 values each. They act as the two
    // listening directions onto which the source's field is projected.
    float right[81], left[81];
    SH::ambixHarmonics(8, 1.0f, 0.0f, 0.0f, right);
    SH::ambixHarmonics(8, -1.0f, 0.0f, 0.0f, left);
    // Starts at -1, so reading 0 afterwards means that the call wrote its result and did not just
    // succeed.
    float intensity = -1.0f;
    ASSERT_EQ(kyrAudio_CalculateSphericalHarmonicProjection(ctx, 0, right, &intensity), 0);
    EXPECT_EQ(intensity, 0.0f);
    ASSERT_EQ(kyrAudio_SetAudioSourceRadius(ctx, 0, 0.5f), 0);
    // The same source moves from one side to the other in the same context, so the second pass
    // also shows that the projection follows the latest render and is not left at the earlier
    // field.
    for (float side : {1.0f, -1.0f})
    {
        SCOPED_TRACE(side);
        ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, 0, 2.0f * side, 0.0f, 0.0f), 0);
        renderUntilFinished(ctx, 0, 1);
        float towards = 0, away = 0;
        // The harmonics are chosen by the source's side: with side = -1 the source is at x = -2,
        // so the left set is the one towards it and the right set the one away.
        ASSERT_EQ(kyrAudio_CalculateSphericalHarmonicProjection(ctx, 0, side > 0 ? right : left, &towards),
                  0);
        ASSERT_EQ(kyrAudio_CalculateSphericalHarmonicProjection(ctx, 0, side > 0 ? left : right, &away), 0);
        EXPECT_GT(towards, away);
        // Being larger than the other side is not enough, since both could be negative or zero;
        // the side of the source must receive a positive value.
        EXPECT_GT(towards, 0.0f);
    }
    // A point source renders no spherical-harmonic field: source 1 stays at 0.
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, 1, 2.0f, 0.0f, 0.0f), 0);
    // Source 1 was never given a radius. Its field has to stay empty although source 0 in the same
    // context has already rendered one, so the fields are kept per source.
    renderUntilFinished(ctx, 1, 1);
    ASSERT_EQ(kyrAudio_CalculateSphericalHarmonicProjection(ctx, 1, right, &intensity), 0);
    EXPECT_EQ(intensity, 0.0f);
}
