// Image sources of a box room against a plain enumeration of the image lattice, the delay jitter,
// the distance law, the first-reflection fade, non-finite rooms and positions, the late-tail
// order from the reverberation time, and the HRTF effect's per-source tail.
#include "KYRAudio_ImageSources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_HRTFInterpolation.h"
#include "KYR_AudioShared.h"
#include "support/signals.h"

using namespace KyrHQ;

namespace
{
const int kLength = kReflectionIRLengthMax;
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Points set at three elevation rings of the given arrays.
void describeThreeRings(HRTFDataSet& set, uint32_t rate, float elevationMinimum, float elevationMaximum,
                        std::vector<int32_t>& counts, std::vector<float>& data, std::vector<int32_t>& delays)
{
    set.Header.SampleRate = rate;
    set.Header.ElevationMinimum = elevationMinimum;
    set.Header.ElevationMaximum = elevationMaximum;
    set.Header.ElevationCount = 3;
    set.AzimuthCounts = counts.data();
    set.HRTFData = data.data();
    set.Delays = delays.data();
}

// Every direction holds a unit impulse at tap 0 in both ears with no onset delay, so a rendered
// image is a single sample of its gain at its delay.
struct DiracSet
{
    std::vector<int32_t> counts{1, 5, 3};
    std::vector<float> data;
    std::vector<int32_t> delays;
    HRTFDataSet set;

    DiracSet()
    {
        memset(&set, 0, sizeof(set));
        const int total = 9;
        data.assign(total * 2 * 128, 0.0f);
        delays.assign(total * 2, 0);
        for (int i = 0; i < total * 2; ++i)
            data[i * 128] = 1.0f;
        describeThreeRings(set, 48000, -45.0f, 45.0f, counts, data, delays);
    }
};

Room makeRoom(float w, float h, float d, std::initializer_list<float> coefs)
{
    Room room;
    room.dimensions[0] = w;
    room.dimensions[1] = h;
    room.dimensions[2] = d;
    int i = 0;
    for (float c : coefs)
        room.reflectionCoefficients[i++] = c;
    for (; i < 6; ++i)
        room.reflectionCoefficients[i] = room.reflectionCoefficients[0];
    room.position = KYR::Vector3f();
    room.orientation.setIdentity();
    return room;
}

// One walk over a context with no head (no interaural delay), no jitter and the room centred on
// the listener.
struct Walk
{
    std::unique_ptr<HRTFContext> context{new HRTFContext()};
    DiracSet dirac;
    std::vector<float> scratch = std::vector<float>(1024, 0.0f);
    std::vector<float> ir[2] = {std::vector<float>(kLength, 0.0f), std::vector<float>(kLength, 0.0f)};
    ReflectionConfig config;
    float makeup = 1.0f;
    int directDelay = 0;
    int lastTouched = 0;

    Walk(const Room& room, int levelMin, int levelMax)
    {
        context->settings.mRoom = room;
        context->settings.mReverbRandomizationEnabled = false;
        memset(&config, 0, sizeof(config));
        config.context = context.get();
        config.scratch = scratch.data();
        config.irLengthMax = kLength;
        config.levelMin = levelMin;
        config.levelMax = levelMax;
        config.mode = AttenuationMode_InverseSquared;
        // Every distance lies inside the minimum distance: attenuation 1.
        config.rangeMin = 1000.0f;
        config.rangeMax = 2000.0f;
        config.NFstates.Init(48000, 0.0f, 0.0f);
    }

    void run(const KYR::Vector3f& origin, float gain = 1.0f, uint32_t seed = 1)
    {
        RandomNumberGenerator rng(seed);
        addOneVirtualSource(origin, gain, 0, config, inputs(dirac.set), &rng, WallInvalid, &makeup,
                            &directDelay, &lastTouched, ir[0].data(), ir[1].data());
    }

    // The walk's snapshot of the context, rendering through set.
    ImageFieldInputs inputs(const HRTFDataSet& set) const
    {
        ImageFieldInputs in;
        in.capture(*context, set);
        return in;
    }

    double sum(int ear = 0) const
    {
        double s = 0;
        for (float v : ir[ear])
            s += v;
        return s;
    }
};

struct Image
{
    double position[3];
    double gain; // product of the wall coefficients
};

// Images of order n of a source at s in a box centred on the origin: lattice index i on an axis of
// length L puts the image at i L + (-1)^i s after |i| reflections, ceil(|i|/2) of them off the wall
// on the side i points to.
std::vector<Image> latticeImages(const Room& room, const double s[3], int n)
{
    std::vector<Image> images;
    for (int i = -n; i <= n; ++i)
        for (int j = -(n - std::abs(i)); j <= n - std::abs(i); ++j)
        {
            const int rest = n - std::abs(i) - std::abs(j);
            for (int k : {rest, -rest})
            {
                const int idx[3] = {i, j, k};
                Image image;
                image.gain = 1.0;
                for (int a = 0; a < 3; ++a)
                {
                    const double L = room.dimensions[a];
                    const int m = idx[a];
                    image.position[a] = m * L + (m % 2 == 0 ? s[a] : -s[a]);
                    const int toward = (std::abs(m) + 1) / 2, away = std::abs(m) / 2;
                    const double plus = room.reflectionCoefficients[2 * a];
                    const double minus = room.reflectionCoefficients[2 * a + 1];
                    image.gain *= m >= 0 ? std::pow(plus, toward) * std::pow(minus, away)
                                         : std::pow(minus, toward) * std::pow(plus, away);
                }
                images.push_back(image);
                if (rest == 0) break;
            }
        }
    return images;
}

double distanceOf(const Image& image)
{
    return std::sqrt(image.position[0] * image.position[0] + image.position[1] * image.position[1] +
                     image.position[2] * image.position[2]);
}

// Checks the rendered response against images placed at distance / 343 m/s at 48000 Hz. An image
// whose exact delay lies within a hair of a rounding boundary may land on either neighbour, so
// the running sums are compared within the gain of such images.
void expectImagesRendered(const std::vector<float>& ir, const std::vector<Image>& images, int startOffset = 0)
{
    std::vector<double> exact(ir.size(), 0.0), slackLow(ir.size(), 0.0), slackHigh(ir.size(), 0.0);
    for (const Image& image : images)
    {
        const double x = 48000.0 * distanceOf(image) / 343.0 - startOffset;
        const double f = std::floor(x);
        if (std::fabs(x - f - 0.5) < 1e-3)
        {
            slackLow[static_cast<size_t>(f)] += image.gain;
            slackHigh[static_cast<size_t>(f) + 1] += image.gain;
        }
        else
        {
            exact[static_cast<size_t>(std::lround(x))] += image.gain;
        }
    }
    double actual = 0, expected = 0, lo = 0, hi = 0;
    for (size_t t = 0; t < ir.size(); ++t)
    {
        actual += ir[t];
        expected += exact[t];
        hi += slackLow[t];
        lo += slackHigh[t];
        const double tolerance = 1e-5 * (1.0 + expected);
        ASSERT_GE(actual - expected, lo - tolerance) << "sample " << t;
        ASSERT_LE(actual - expected, hi + tolerance) << "sample " << t;
    }
}

const double kSource[3] = {0.8, -0.5, 1.1}; // at least a quarter of every dimension from each wall
KYR::Vector3f sourcePosition()
{
    return KYR::Vector3f(float(kSource[0]), float(kSource[1]), float(kSource[2]));
}
} // namespace

TEST(RandomNumberGenerator, MatchesTheMinimalStandardGenerator)
{
    const uint32_t seeds[] = {1u, 5u, 48271u, 2147483646u, 3000000000u, 4294967295u};
    for (uint32_t seed : seeds)
    {
        RandomNumberGenerator rng(seed);
        std::minstd_rand reference(seed % 2147483647u == 0 ? 1u : seed % 2147483647u);
        for (int i = 0; i < 20000; ++i)
            ASSERT_EQ(rng.nextValue(), reference()) << "seed " << seed << " value " << i;
    }
    // A seed that reduces to 0 starts at 1.
    for (uint32_t seed : {0u, 2147483647u})
    {
        RandomNumberGenerator rng(seed);
        EXPECT_EQ(rng.nextValue(), 48271u) << seed;
    }
}

TEST(ReflectPointOffWall, MirrorsAcrossEachWall)
{
    const float dims[3] = {8, 3, 5};
    const KYR::Vector3f centre(1, 2, 3);
    struct Case
    {
        KYR::Vector3f point;
        int wall;
        KYR::Vector3f image;
        float gainModifier;
        bool valid;
    };
    const Case cases[] = {
        // 2 m from the right wall (x = 5): a quarter of the width, full gain.
        {{3, 2, 3}, WallRight, {7, 2, 3}, 1.0f, true},
        {{3, 2, 3}, WallLeft, {-9, 2, 3}, 1.0f, true},
        // 1 m from the right wall: half way into the fade.
        {{4, 2.5f, 3}, WallRight, {6, 2.5f, 3}, 0.5f, true},
        {{1, 3.25f, 3}, WallUp, {1, 3.75f, 3}, 1.0f / 3.0f, true},
        {{1, 2, 3}, WallDown, {1, -1, 3}, 1.0f, true},
        {{1, 2, 5.25f}, WallForward, {1, 2, 5.75f}, 0.25f / 1.25f, true},
        {{1, 2, 3}, WallBack, {1, 2, -2}, 1.0f, true},
        // On the wall and beyond it: no valid image.
        {{5, 2, 3}, WallRight, {5, 2, 3}, 0.0f, false},
        {{1, 2, 0}, WallBack, {1, 2, 1}, -0.4f, false},
    };
    for (const Case& c : cases)
    {
        float gm = -99;
        bool valid = !c.valid;
        const KYR::Vector3f image = reflectPointOffWall(c.point, centre, dims, c.wall, &gm, &valid);
        EXPECT_EQ(valid, c.valid) << c.wall;
        EXPECT_NEAR(gm, c.gainModifier, 1e-6f) << c.wall;
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(image[a], c.image[a], 1e-5f) << c.wall << " axis " << a;
    }
}

TEST(ImageSources, EachOrderHasItsLatticeImages)
{
    struct Case
    {
        const char* name;
        Room room;
    };
    const Case cases[] = {
        {"all walls reflect fully", makeRoom(8, 3, 5, {1})},
        {"distinct walls", makeRoom(8, 3, 5, {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f})},
        {"floor absorbs everything", makeRoom(6, 4, 7, {0.9f, 0.8f, 0.7f, 0.0f, 0.5f, 0.95f})},
    };
    const KYR::Vector3f source = sourcePosition();
    for (const Case& c : cases)
        for (int n = 0; n <= 4; ++n)
        {
            SCOPED_TRACE(testing::Message() << c.name << ", order " << n);
            const std::vector<Image> images = latticeImages(c.room, kSource, n);
            ASSERT_EQ(images.size(), static_cast<size_t>(4 * n * n + 2 - (n == 0 ? 1 : 0)));
            Walk walk(c.room, n, n + 1);
            walk.config.timeOfArrivalEnabled = true; // keep the direct sound at its own delay
            walk.run(source);
            if (c.room.reflectionCoefficients[0] == 1.0f)
            {
                EXPECT_NEAR(walk.sum(), static_cast<double>(images.size()), 1e-5); // one unit per image
            }
            expectImagesRendered(walk.ir[0], images);
            EXPECT_EQ(walk.ir[0], walk.ir[1]);
        }
}

TEST(ImageSources, OrdersAccumulateAndLastTouchedSampleCoversThem)
{
    const Room room = makeRoom(8, 3, 5, {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f});
    Walk walk(room, 0, 3);
    walk.config.timeOfArrivalEnabled = true;
    walk.run(sourcePosition(), 0.4f);
    std::vector<Image> images;
    double farthest = 0;
    for (int n = 0; n < 3; ++n)
        for (Image image : latticeImages(room, kSource, n))
        {
            image.gain *= 0.4;
            images.push_back(image);
            farthest = std::max(farthest, distanceOf(image));
        }
    expectImagesRendered(walk.ir[0], images);
    // The last image plus its 128 taps.
    EXPECT_NEAR(walk.lastTouched, 48000.0 * farthest / 343.0 + 128, 1.0);
}

TEST(ImageSources, DirectSoundWithoutTimeOfArrivalStartsAtZero)
{
    const Room room = makeRoom(8, 3, 5, {0.5f});
    const KYR::Vector3f source = sourcePosition();
    for (int levelMax : {1, 2})
    {
        Walk walk(room, 0, levelMax);
        walk.directDelay = -1;
        walk.run(source);
        const double direct = 48000.0 * std::sqrt(0.8 * 0.8 + 0.5 * 0.5 + 1.1 * 1.1) / 343.0;
        EXPECT_EQ(walk.directDelay, std::lround(direct));
        EXPECT_NEAR(walk.ir[0][0], 1.0f, 1e-6f);
        std::vector<Image> images = latticeImages(room, kSource, 0);
        if (levelMax == 2)
            for (const Image& image : latticeImages(room, kSource, 1))
                images.push_back(image);
        // Reflections keep their distance from the direct sound.
        expectImagesRendered(walk.ir[0], images, static_cast<int>(std::lround(direct)));
        if (levelMax == 1)
        {
            EXPECT_EQ(walk.lastTouched, 128);
        }
    }
}

TEST(ImageSources, DistanceLawRelativeToTheDirectSound)
{
    // Attenuation over 1 to 100 m: 1 inside the minimum distance, else 0.25 / sqrt(x^2 + 1/16)
    // with x = 100 (d - min) / (max - min).
    auto law = [](double d)
    {
        if (d < 1.0) return 1.0;
        const double x = 100.0 / 99.0 * (d - 1.0);
        return 0.25 / std::sqrt(x * x + 0.0625);
    };
    const Room room = makeRoom(8, 3, 5, {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f});
    const KYR::Vector3f source = sourcePosition();
    const double direct = std::sqrt(0.8 * 0.8 + 0.5 * 0.5 + 1.1 * 1.1);
    for (AttenuationMode mode : {AttenuationMode_InverseSquared, AttenuationMode_None})
    {
        Walk walk(room, 0, 2);
        walk.config.mode = mode;
        walk.config.rangeMin = 1.0f;
        walk.config.rangeMax = 100.0f;
        walk.config.timeOfArrivalEnabled = true;
        walk.run(source, 0.4f);
        std::vector<Image> images = latticeImages(room, kSource, 0);
        for (const Image& image : latticeImages(room, kSource, 1))
            images.push_back(image);
        for (Image& image : images)
        {
            const double a = law(distanceOf(image));
            // Without attenuation the direct sound plays at the overall level and each reflection
            // at its attenuation relative to the direct sound's.
            image.gain *= 0.4 * (mode == AttenuationMode_InverseSquared ? a : a / law(direct));
        }
        SCOPED_TRACE(mode);
        expectImagesRendered(walk.ir[0], images);
    }
}

TEST(ImageSources, FirstReflectionFadesNearAWall)
{
    // Order 1 alone, all coefficients 1: five walls give one unit each; the right wall's image
    // fades with the source's distance q to that wall below a quarter of the width (2 m).
    const Room room = makeRoom(8, 3, 5, {1});
    struct Case
    {
        float q;
        double rightImage;
    };
    const Case cases[] = {{0.0f, 0.0}, {0.5f, 0.25}, {1.0f, 0.5}, {2.0f, 1.0}, {3.0f, 1.0}, {-0.5f, 0.0}};
    for (const Case& c : cases)
    {
        Walk walk(room, 1, 2);
        walk.run(KYR::Vector3f(4.0f - c.q, 0.2f, -0.3f));
        EXPECT_NEAR(walk.sum(), 5.0 + c.rightImage, 1e-5) << "q " << c.q;
    }
}

TEST(ImageSources, DelayJitterFollowsTheGeneratorInWalkOrder)
{
    const Room room = makeRoom(8, 3, 5, {0.5f});
    const KYR::Vector3f source = sourcePosition();
    const uint32_t seed = 1234567u;
    Walk walk(room, 1, 2);
    walk.context->settings.mReverbRandomizationEnabled = true;
    walk.run(source, 1.0f, seed);

    // Walls 0..5 in order, each image delayed by 0 to 1 % more than its travel time.
    std::minstd_rand reference(seed);
    std::vector<float> expected(kLength, 0.0f);
    for (int wall = 0; wall < 6; ++wall)
    {
        // The image across wall w lies at +-L - s on that wall's axis.
        double p[3] = {kSource[0], kSource[1], kSource[2]};
        const int a = wall / 2;
        p[a] = (wall % 2 == 0 ? 1.0 : -1.0) * room.dimensions[a] - p[a];
        const double d = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        const double factor = 1.0 + 0.02 * static_cast<double>(reference()) / 4294967296.0;
        ASSERT_LT(factor, 1.01);
        const long delay = std::lround(48000.0 * d / 343.0 * factor);
        ASSERT_GE(delay, std::lround(48000.0 * d / 343.0));
        bool found = false;
        for (long t = delay - 1; t <= delay + 1; ++t)
            found = found || std::fabs(walk.ir[0][t] - 0.5f) < 1e-6f;
        EXPECT_TRUE(found) << "wall " << wall << " expected near sample " << delay;
    }
    EXPECT_NEAR(walk.sum(), 3.0, 1e-5);

    // The same seed gives the same response; randomisation off gives the plain delays.
    Walk again(room, 1, 2);
    again.context->settings.mReverbRandomizationEnabled = true;
    again.run(source, 1.0f, seed);
    EXPECT_EQ(again.ir[0], walk.ir[0]);
    Walk plain(room, 1, 2);
    plain.run(source, 1.0f, seed);
    expectImagesRendered(plain.ir[0], latticeImages(room, kSource, 1));
}

// A walk run in slices of any size renders what one whole walk renders at its start, even when the
// room, listener, head and jitter switch change between the slices.
TEST(ImageSources, SlicedWalkRendersTheWholeWalkOfItsStart)
{
    HRTFContext context;
    context.settings.mSampleRate = 48000;
    context.settings.mAudioBufferSize = 256;
    context.settings.mRoom = makeRoom(7, 3, 9, {0.9f, 0.85f, 0.8f, 0.9f, 0.9f, 0.7f});
    context.settings.mReverbRandomizationEnabled = true;
    context.snowmanConfig = SnowmanConfig{0.078f, 0.19f, 0.053f, 0.1f, 2.6179938f, 0.3f};
    ASSERT_EQ(context.hrtfManager.init(48000), KyrHQ_SUCCESS);
    context.listener.setOrientation(KYR::Vector3f(1, 0, 2), KYR::Vector3f(0.6f, 0, 0.8f),
                                    KYR::Vector3f(0, 1, 0));
    std::vector<float> scratch(1024, 0.0f);
    ReflectionConfig config;
    memset(&config, 0, sizeof(config));
    config.context = &context;
    config.scratch = scratch.data();
    config.irLengthMax = kLength;
    config.levelMin = 3;
    config.levelMax = 12;
    config.mode = AttenuationMode_InverseSquared;
    config.rangeMin = 0.25f;
    config.rangeMax = 250.0f;
    const uint32_t seed = 99u;

    std::vector<float> whole[2] = {std::vector<float>(kLength, 0.0f), std::vector<float>(kLength, 0.0f)};
    ReflectionConfig wholeConfig = config;
    ImageFieldInputs inputs;
    inputs.capture(context, context.hrtfManager.currentDataSet());
    const int wholeLength =
        addListenerImageField(inputs, wholeConfig, 0.4f, seed, whole[0].data(), whole[1].data());
    ASSERT_GT(wholeLength, 10000);

    const Room later = makeRoom(4, 2, 4, {0.3f});
    for (int budget : {1, 7, 250, 5000})
    {
        SCOPED_TRACE(budget);
        HRTFContext& live = context;
        const auto saved =
            std::make_tuple(live.settings.mRoom, live.listener.mOrientation, live.snowmanConfig);
        std::vector<float> ir[2] = {std::vector<float>(kLength, 0.0f), std::vector<float>(kLength, 0.0f)};
        ImageFieldWalk walk;
        inputs.capture(live, live.hrtfManager.currentDataSet());
        startListenerImageField(walk, inputs, config, 0.4f, seed, ir[0].data(), ir[1].data());
        const HRTFDataSet builtin = live.hrtfManager.currentDataSet();
        int slices = 0;
        while (!walk.run(budget))
        {
            ++slices;
            // Everything the walk reads changes under it.
            live.settings.mRoom = later;
            live.settings.mReverbRandomizationEnabled = slices % 2 == 0;
            live.snowmanConfig.headRadius = 0.12f;
            live.listener.setOrientation(KYR::Vector3f(3, 1, 0), KYR::Vector3f(1, 0, 0),
                                         KYR::Vector3f(0, 1, 0));
        }
        EXPECT_FALSE(walk.running());
        EXPECT_EQ(slices > 0, budget < 5000);
        EXPECT_EQ(walk.lastTouchedSample(), wholeLength);
        EXPECT_EQ(ir[0], whole[0]);
        EXPECT_EQ(ir[1], whole[1]);
        EXPECT_EQ(memcmp(&walk.inputs().dataSet, &builtin, sizeof(builtin)), 0);
        live.settings.mRoom = std::get<0>(saved);
        live.listener.mOrientation = std::get<1>(saved);
        live.snowmanConfig = std::get<2>(saved);
        live.settings.mReverbRandomizationEnabled = true;
    }

    // A cancelled walk renders nothing more.
    std::vector<float> ir[2] = {std::vector<float>(kLength, 0.0f), std::vector<float>(kLength, 0.0f)};
    ImageFieldWalk walk;
    startListenerImageField(walk, inputs, config, 0.4f, seed, ir[0].data(), ir[1].data());
    EXPECT_TRUE(walk.running());
    walk.cancel();
    EXPECT_TRUE(walk.run(1000000));
    EXPECT_EQ(ir[0], std::vector<float>(kLength, 0.0f));
}

namespace
{
// A set of three rings whose responses are noise, distinct for every direction and ear, with
// hrtfTapsPerEar(rate) taps per ear.
struct NoiseSet
{
    std::vector<int32_t> counts{3, 7, 4};
    std::vector<float> data;
    std::vector<int32_t> delays;
    HRTFDataSet set;

    explicit NoiseSet(uint32_t rate)
    {
        memset(&set, 0, sizeof(set));
        const int taps = hrtfTapsPerEar(rate);
        const int total = 3 + 7 + 4;
        data = kyrtest::noise(static_cast<size_t>(total) * 2 * taps, 271828u + rate, 0.9f);
        delays.assign(total * 2, 0);
        describeThreeRings(set, rate, -40.0f, 60.0f, counts, data, delays);
    }
};
} // namespace

// First-order images with time of arrival: each is its nearest stored pair (copied out at the
// system rate, as interpolateHRTF writes it) delayed by its travel time and interaural delay and
// scaled by its wall, mixed in walk order and cut at the end of the response. Compared bit for bit,
// with responses of 128 and of 42 taps, heads whose delays reach past the last sample, and gains
// from tiny to infinite.
TEST(ImageSources, ReflectionsMixTheirNearestResponsesAtTheirDelays)
{
    struct Case
    {
        int systemRate;
        uint32_t setRate;
        float headRadius;
        int irLengthMax;
        float gain;
    };
    const float kInfinity = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {48000, 48000, 0.078f, kLength, 1.0f},
        {48000, 48000, 1.0f, kLength, 0.3f},
        {48000, 48000, 1.0f, 700, 0.7f},
        {48000, 48000, 1.0f, 1150, 1e-3f},
        {48000, 48000, 1.0f, 1278, 1.0f},
        {16000, 16000, 0.078f, kLength, 1.0f},
        {16000, 16000, 0.5f, 400, 0.5f},
        {16000, 16000, 1.0f, 597, 2.0f},
        {16000, 16000, 0.078f, kLength, kInfinity},
        {44100, 48000, 0.078f, kLength, 1.0f},
        {44100, 48000, 1.0f, 1195, 0.6f},
    };
    const Room room = makeRoom(8, 3, 5, {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f});
    const KYR::Vector3f source = sourcePosition();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.systemRate << " Hz, set " << c.setRate << " Hz, head " << c.headRadius
                     << ", length " << c.irLengthMax << ", gain " << c.gain);
        NoiseSet noiseSet(c.setRate);
        Walk walk(room, 1, 2);
        walk.context->settings.mSampleRate = c.systemRate;
        walk.context->snowmanConfig.headRadius = c.headRadius;
        walk.config.timeOfArrivalEnabled = true;
        walk.config.irLengthMax = c.irLengthMax;
        RandomNumberGenerator rng(1);
        addOneVirtualSource(source, c.gain, 0, walk.config, walk.inputs(noiseSet.set), &rng, WallInvalid,
                            &walk.makeup, &walk.directDelay, &walk.lastTouched, walk.ir[0].data(),
                            walk.ir[1].data());

        std::vector<float> expected[2] = {std::vector<float>(kLength, 0.0f),
                                          std::vector<float>(kLength, 0.0f)};
        int rendered = 0, cut = 0;
        for (int wall = 0; wall < 6; ++wall)
        {
            float gainModifier = 0.0f;
            bool valid = false;
            const KYR::Vector3f image =
                reflectPointOffWall(source, KYR::Vector3f(), room.dimensions, wall, &gainModifier, &valid);
            ASSERT_TRUE(valid);
            ASSERT_EQ(gainModifier, 1.0f);
            const float gain = c.gain * room.reflectionCoefficients[wall];
            float distance, azimuth, elevation;
            vectorToDistanceAndAngles(image, &distance, &azimuth, &elevation);
            const float rate = static_cast<float>(c.systemRate);
            if (std::round(rate * distance / 343.0f * 1.02f) >= static_cast<float>(c.irLengthMax)) continue;
            const int start = static_cast<int>(std::round(rate * distance / 343.0f));
            if (start + 255 >= c.irLengthMax) continue;

            float left[128], right[128];
            float* hrir[2] = {left, right};
            InterpolationSample sample;
            angleToIndex(noiseSet.set, azimuth, elevation, &sample);
            sample.method = InterpolationMethod_ChooseNearest;
            interpolateHRTF(noiseSet.set, sample, hrir, 0, 1);
            if (c.systemRate != static_cast<int>(c.setRate))
                for (float* ear : hrir)
                    resampleInPlace(ear, 128, static_cast<int>(c.setRate), c.systemRate, false);
            int delays[2];
            getITD(image, walk.context->snowmanConfig, c.systemRate, 1.0f, delays);
            const float g =
                kyrAudioShared_CalculateInverseSquaredAttenuationQV7N(distance, 0.0f, 1000.0f, 2000.0f) *
                gain;
            ++rendered;
            for (int ear = 0; ear < 2; ++ear)
                for (int i = 0; i < 128; ++i)
                {
                    const int at = start + delays[ear] + i;
                    if (at >= c.irLengthMax)
                    {
                        ++cut;
                        break;
                    }
                    expected[ear][at] += hrir[ear][i] * g;
                }
        }
        EXPECT_GT(rendered, 0);
        if (c.irLengthMax < kLength && c.headRadius == 1.0f)
        {
            EXPECT_GT(cut, 0) << "an image reaches past the last sample";
        }
        for (int ear = 0; ear < 2; ++ear)
        {
            EXPECT_EQ(memcmp(walk.ir[ear].data(), expected[ear].data(), sizeof(float) * kLength), 0)
                << "ear " << ear;
            for (int t = 0; t < kLength; ++t)
                if (memcmp(&walk.ir[ear][t], &expected[ear][t], sizeof(float)) != 0)
                {
                    ADD_FAILURE() << "ear " << ear << " sample " << t << ": " << walk.ir[ear][t]
                                  << " instead of " << expected[ear][t];
                    break;
                }
        }
    }
}

TEST(ImageSources, NonFiniteRoomsAndPositionsRenderNoImage)
{
    struct Case
    {
        const char* name;
        Room room;
        KYR::Vector3f source;
        double expectedSum; // direct sound 1, each first-order image 0.5, each second-order 0.25
    };
    // Without a usable x axis: the direct sound, 4 first-order and 8 second-order images through
    // the y and z walls. A NaN right wall loses everything reflected off it: 5 first-order and 12
    // second-order images remain.
    const Case cases[] = {
        {"NaN width", makeRoom(kNaN, 3, 5, {0.5f}), {0.8f, -0.5f, 1.1f}, 1.0 + 4 * 0.5 + 8 * 0.25},
        {"infinite width", makeRoom(kInf, 3, 5, {0.5f}), {0.8f, -0.5f, 1.1f}, 1.0 + 4 * 0.5 + 8 * 0.25},
        {"NaN coefficient",
         makeRoom(8, 3, 5, {kNaN, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}),
         {0.8f, -0.5f, 1.1f},
         1.0 + 5 * 0.5 + 12 * 0.25},
        {"NaN source", makeRoom(8, 3, 5, {0.5f}), {kNaN, 0, 1}, 0.0},
        {"infinite source", makeRoom(8, 3, 5, {0.5f}), {kInf, 0, 1}, 0.0},
        {"huge source", makeRoom(8, 3, 5, {0.5f}), {3e38f, 0, 1}, 0.0},
    };
    for (const Case& c : cases)
    {
        for (bool timeOfArrival : {true, false})
        {
            SCOPED_TRACE(testing::Message() << c.name << (timeOfArrival ? ", time of arrival" : ""));
            Walk walk(c.room, 0, 3);
            walk.config.timeOfArrivalEnabled = timeOfArrival;
            walk.directDelay = timeOfArrival ? 0 : -1;
            walk.run(c.source);
            EXPECT_NEAR(walk.sum(), c.expectedSum, 1e-5);
            EXPECT_LE(walk.lastTouched, kLength);
            for (float v : walk.ir[0])
                ASSERT_TRUE(std::isfinite(v));
        }
    }
}

TEST(LateReverberation, OrderFromTheReverberationTime)
{
    struct Case
    {
        const char* name;
        Room room;
        float maximumDistance;
        float rt60; // NaN: not checked
        int order;
    };
    const Case cases[] = {
        {"default room, 100 m", makeRoom(8, 3, 5, {0.25f}), 100.0f, 0.162025f, 4},
        {"default room, 250 m", makeRoom(8, 3, 5, {0.25f}), 250.0f, 0.162025f, 11},
        // Up and down walls take W x D = 40, forward and back W x H = 24.
        {"uneven floor and ceiling", makeRoom(8, 3, 5, {0.25f, 0.25f, 0.5f, 0.1f, 0.25f, 0.25f}), 250.0f,
         19.2f / 114.5f, 11},
        {"reverberant hall", makeRoom(20, 10, 30, {0.95f}), 100.0f, 960.0f / 110.0f, 32},
        {"dead room", makeRoom(8, 3, 5, {0.0f}), 100.0f, 19.2f / 158.0f, 3},
        {"room of zero size", makeRoom(0, 0, 0, {0.25f}), 100.0f, kNaN, 0},
        {"room that absorbs nothing", makeRoom(8, 3, 5, {1.0f}), 100.0f, kInf, 32},
        {"infinite range", makeRoom(8, 3, 5, {0.25f}), kInf, 0.162025f, 32},
        {"NaN range", makeRoom(8, 3, 5, {0.25f}), kNaN, 0.162025f, 0},
        {"NaN room", makeRoom(kNaN, 3, 5, {0.25f}), 100.0f, kNaN, 0},
        {"infinite room", makeRoom(kInf, 3, 5, {0.25f}), 100.0f, kNaN, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const float rt = lateReverberationTime(c.room);
        if (std::isinf(c.rt60))
        {
            EXPECT_EQ(rt, c.rt60);
        }
        else if (!std::isnan(c.rt60))
        {
            EXPECT_NEAR(rt, c.rt60, 1e-5f);
        }
        EXPECT_EQ(lateReverberationOrder(rt, c.maximumDistance, c.room), c.order);
    }
}

namespace
{
// An effect on a context that renders with the dirac set, no head, no jitter and per-source
// reverberation.
struct EffectRig
{
    std::unique_ptr<HRTFContext> context{new HRTFContext()};
    DiracSet dirac;
    std::unique_ptr<HRTFEffect> effect;

    explicit EffectRig(const Room& room)
    {
        context->settings.mRoom = room;
        context->settings.mReverbRandomizationEnabled = false;
        context->settings.mSharedReverbEnabled = false;
        EXPECT_EQ(context->hrtfManager.init(48000), KyrHQ_SUCCESS);
        int index = -1;
        EXPECT_EQ(context->hrtfManager.registerDataSet(&dirac.set, &index), KyrHQ_SUCCESS);
        EXPECT_EQ(context->hrtfManager.setDataSetIndex(index), KyrHQ_SUCCESS);
        effect.reset(new HRTFEffect(false));
        EXPECT_EQ(effect->init(context.get(), ConvolutionMode_Mono, 0, KyrHQ_AmbisonicFormat_None),
                  KyrHQ_SUCCESS);
        effect->mMaximumDistance = 250.0f;
    }

    // Left-ear energy of the effect's response to a unit impulse, over enough blocks for the tail.
    double impulseEnergy()
    {
        const int block = context->settings.mAudioBufferSize;
        std::vector<float> in(block, 0.0f), left(block), right(block);
        in[0] = 1.0f;
        double energy = 0;
        for (int b = 0; b < kLength / block + 4; ++b)
        {
            effect->process(in.data(), 1, left.data(), right.data(), block);
            in[0] = 0.0f;
            for (float v : left)
                energy += double(v) * v;
        }
        return energy;
    }
};

// Length of the tail of orders 3 .. order - 1 for a source at the listener: the farthest image
// that is audible (inside the range's end, above the gain floor) and whose start and HRIR fit
// the budget, plus its 128 taps. The effect's range starts at 1 m.
double expectedTailLength(const Room& room, int order, double rangeMax)
{
    const double origin[3] = {0, 0, 0};
    double longest = 0;
    for (int n = 3; n < order; ++n)
        for (const Image& image : latticeImages(room, origin, n))
        {
            const double d = distanceOf(image);
            const double x = 100.0 / (rangeMax - 1.0) * (d - 1.0);
            const double a = d > rangeMax ? 0.0 : 0.25 / std::sqrt(x * x + 0.0625);
            const double delay = 48000.0 * d / 343.0;
            if (0.4 * image.gain * a > 1e-15 && delay * 1.02 < kLength - 0.5 && delay + 255 < kLength - 0.5)
                longest = std::max(longest, delay + 128);
        }
    return std::min(longest, double(kLength));
}
} // namespace

TEST(LateReverberation, TailLengthFollowsTheRoom)
{
    struct Case
    {
        Room room;
        float maximumDistance;
        int order;
    };
    const Case cases[] = {
        {makeRoom(8, 3, 5, {0.25f}), 250.0f, 11},
        {makeRoom(4, 3, 4, {0.6f}), 250.0f, 25},
        {makeRoom(8, 3, 5, {0.25f}), 80.0f, 3},                              // no order from 3 on
        {makeRoom(20, 10, 30, {0.95f}), 250.0f, kLateReverberationOrderCap}, // runs into the sample budget
    };
    for (const Case& c : cases)
    {
        const int order = lateReverberationOrder(lateReverberationTime(c.room), c.maximumDistance, c.room);
        ASSERT_EQ(order, c.order);
        EffectRig rig(c.room);
        rig.effect->mMaximumDistance = c.maximumDistance;
        rig.effect->setLateReverberationEnabled(true); // no position yet: nothing is built
        EXPECT_LE(rig.effect->irLength(), 128);
        rig.effect->setPosition(KYR::Vector3f(0.5f, 0.0f, 1.0f));
        const double expected = expectedTailLength(c.room, order, c.maximumDistance);
        SCOPED_TRACE(testing::Message() << "order " << order);
        if (order <= 3)
        {
            EXPECT_LE(rig.effect->irLength(), 128);
        }
        else
        {
            EXPECT_NEAR(rig.effect->irLength(), expected, 1.0);
        }
    }
}

TEST(LateReverberation, TailDoesNotDependOnWhereTheListenerStands)
{
    const Room room = makeRoom(8, 3, 5, {0.25f});
    const KYR::Vector3f offset(0.5f, 0.0f, 1.0f);
    EffectRig home(room);
    home.effect->setLateReverberationEnabled(true);
    home.effect->setPosition(offset);
    const int length = home.effect->irLength();
    EXPECT_GT(length, 5000);
    const double energy = home.impulseEnergy();

    const KYR::Vector3f far(900.0f, -40.0f, 1500.0f);
    EffectRig away(room);
    away.context->listener.setOrientation(far, KYR::Vector3f(0, 0, 1), KYR::Vector3f(0, 1, 0));
    away.effect->setLateReverberationEnabled(true);
    away.effect->setPosition(far + offset);
    EXPECT_NEAR(away.effect->irLength(), length, 1);
    EXPECT_NEAR(away.impulseEnergy(), energy, 1e-3 * energy);
}

TEST(LateReverberation, SwitchRebuildsOnlyOnChangeAndSharedReverbSilencesIt)
{
    const Room room = makeRoom(8, 3, 5, {0.25f});
    EffectRig rig(room);
    rig.effect->setPosition(KYR::Vector3f(0.5f, 0.0f, 1.0f));
    EXPECT_LE(rig.effect->irLength(), 128);
    rig.effect->setLateReverberationEnabled(true);
    const int length = rig.effect->irLength();
    EXPECT_GT(length, 5000);

    // Moving the source or changing the room keeps the tail.
    rig.context->settings.mRoom = makeRoom(20, 10, 30, {0.95f});
    rig.effect->setPosition(KYR::Vector3f(2.0f, 0.0f, 1.0f));
    rig.effect->setLateReverberationEnabled(true);
    EXPECT_EQ(rig.effect->irLength(), length);

    // With the shared reverb in use the tail is removed.
    rig.context->settings.mSharedReverbEnabled = true;
    rig.effect->setLateReverberationEnabled(false);
    rig.effect->setLateReverberationEnabled(true);
    rig.impulseEnergy(); // lets the filter take the posted lengths over
    EXPECT_LE(rig.effect->irLength(), 128);
}

TEST(LateReverberation, SourceWithARadiusBuildsItsTail)
{
    const Room room = makeRoom(8, 3, 5, {0.25f});
    EffectRig rig(room);
    rig.effect->mRadius = 0.5f;
    rig.effect->setLateReverberationEnabled(true);
    rig.effect->setPosition(KYR::Vector3f(0.5f, 0.0f, 1.0f));
    EXPECT_GT(rig.effect->irLength(), 5000);
}
