// Ambisonic streams and the quad-binaural blend through the public interface: frames of the
// orientation and speaker functions, the encoder against closed forms written here, the
// interleaving of a decoded block, and the refusals with their log lines.
#include "KYR_Audio_Internal.h"
#include "support/audio_context.h"
#include "support/sh_reference.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

using kyrtest::ContextHandle;
using kyrtest::LogCapture;
using kyrtest::logLine;
using kyrtest::texts;

namespace
{
// Index is the FuMa channel, value is the ACN channel holding the same harmonic: FuMa channel 1
// reads ACN 3. The first four entries stay within 0 to 3, so the one table serves first order (4
// channels) and second order (9) alike.
const int kFuMaToAcn[9] = {0, 3, 1, 2, 6, 7, 5, 8, 4};
// Together with kInf, feeds the refusal tests values that are neither null nor out of an integer
// range, so they reach the finite checks on directions and orientations.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A stream for the life of the object; creation failures fail the test.
class StreamHandle
{
public:
    // Uses EXPECT because a fatal ASSERT cannot be used in a constructor: a failed creation is
    // recorded and the test body carries on. The defaults give a first-order AmbiX stream of 512
    // frames, so tests spell out just what they vary.
    StreamHandle(kyrAudioContext context, int length = 512, int order = 1,
                 kyrAudioAmbisonicFormat format = kyrAudioAmbisonicFormat_AmbiX)
    {
        EXPECT_EQ(kyrAudio_CreateAmbisonicStream(context, 48000, length, format, order, &mStream), 0);
    }
    // Tests declare the stream after its ContextHandle, so reverse destruction order releases the
    // stream while the context still exists. Keep that order when adding tests.
    ~StreamHandle()
    {
        if (mStream) kyrAudio_DestroyAmbisonicStream(mStream);
    }
    // A copy would hold the same pointer, and both destructors would then destroy one stream.
    StreamHandle(const StreamHandle&) = delete;
    StreamHandle& operator=(const StreamHandle&) = delete;
    // Lets a StreamHandle be passed straight to the C functions. Ownership stays here, so the
    // result must not be destroyed by the caller.
    operator kyrAudioAmbisonicStream() const { return mStream; }

private:
    // Starts null so that the destructor has a defined value to test if creation writes nothing.
    kyrAudioAmbisonicStream mStream = nullptr;
};

// One call that must be refused, with the two strings that its log line is built from. The test
// compares the whole line, so both strings must match the function that the lambda calls.
struct RefusalCase
{
    const char* signature;
    const char* name;
    // The lambdas capture the test's locals by reference, so a case may run only while that test's
    // scope is alive.
    std::function<kyrResult()> call;
};

// Puts the stream in a known state, runs a table of bad calls against it, then reads the state
// back. Every case must return the same error and log one line; the checks after the loop catch a
// refusal that had already changed something.
TEST(AmbisonicInterface, RefusalsLogInvalidParameterAndChangeNothing)
{
    ContextHandle ctx;
    StreamHandle stream(ctx);
    // Looking along +x with the cube layout differs from a new stream's state (look -z, spherical
    // harmonics), so a refused setter that fell back to defaults would show at the end.
    ASSERT_EQ(kyrAudio_SetAmbisonicOrientation(stream, 1, 0, 0, 0, 1, 0), 0);
    ASSERT_EQ(kyrAudio_SetAmbisonicSpeakerLayout(stream, kyrAudioAmbisonicSpeakerLayout_Cube), 0);

    kyrAudioAmbisonicStream out = nullptr;
    float v[6] = {0};
    int count = 0;
    kyrAudioAmbisonicSpeakerLayout layout;
    // The destination holds 512 frames of two channels and is filled with 3.0 as a marker. The
    // source has room for nine channels per frame, more than this first-order stream's four.
    std::vector<float> src(512 * 9, 0.0f), dst(1024, 3.0f);
    const float mono[4] = {1, 1, 1, 1};
    // Four frames of nine channels, enough for the largest order that the encoder cases pass with
    // valid arguments.
    float encoded[4 * 9];

    // The compiler spells a pointer to the handle typedef as a pointer to its record pointer.
    const char* const createSig = "kyrResult kyrAudio_CreateAmbisonicStream(kyrAudioContext, int, int, "
                                  "kyrAudioAmbisonicFormat, int, kyrAudioAmbisonicStream_**)";
    // These strings are compared as text, spaces included, so a changed parameter type in one of
    // the functions needs the same change here.
    const char* const resetSig = "kyrResult kyrAudio_ResetAmbisonicStream(kyrAudioAmbisonicStream)";
    const char* const destroySig = "kyrResult kyrAudio_DestroyAmbisonicStream(kyrAudioAmbisonicStream)";
    const char* const processSig = "kyrResult kyrAudio_ProcessAmbisonicStreamInterleaved(kyrAudioContext, "
                                   "kyrAudioAmbisonicStream, const float*, float*, int)";
    const char* const setOrientSig = "kyrResult kyrAudio_SetAmbisonicOrientation(kyrAudioAmbisonicStream, "
                                     "float, float, float, float, float, float)";
    const char* const getOrientSig = "kyrResult kyrAudio_GetAmbisonicOrientation(kyrAudioAmbisonicStream, "
                                     "float*, float*, float*, float*, float*, float*)";
    const char* const setLayoutSig = "kyrResult kyrAudio_SetAmbisonicSpeakerLayout(kyrAudioAmbisonicStream, "
                                     "kyrAudioAmbisonicSpeakerLayout)";
    const char* const getLayoutSig = "kyrResult kyrAudio_GetAmbisonicSpeakerLayout(kyrAudioAmbisonicStream, "
                                     "kyrAudioAmbisonicSpeakerLayout*)";
    const char* const countSig = "kyrResult kyrAudio_GetAmbisonicSpeakerCount(kyrAudioAmbisonicStream, int*)";
    const char* const positionSig = "kyrResult kyrAudio_GetAmbisonicSpeakerPosition(kyrAudioAmbisonicStream, "
                                    "int, float*, float*, float*)";
    const char* const encodeSig = "kyrResult kyrAudio_MonoToAmbisonic(const float*, float, float, float, "
                                  "kyrAudioAmbisonicFormat, int, float*, int)";
    // The cast lets the table pass numbers outside the enum: 0 and 1 are the accepted formats,
    // while 2 and -1 lie just past either end.
    const auto fmt = [](int f) { return static_cast<kyrAudioAmbisonicFormat>(f); };
    // Accepted layouts run from -2 to 5, as the speaker count loop in the next test shows, so the
    // table uses -3 and 6 as the nearest values outside.
    const auto lay = [](int l) { return static_cast<kyrAudioAmbisonicSpeakerLayout>(l); };

    // Each case spoils a single argument and keeps the others valid, so the refusal can be put
    // down to that argument. Keep to this when adding cases: with two bad arguments, one missing
    // check would be hidden by the other. Speaker index 8 is one past the end because the cube set
    // above has 8 speakers, 0 to 7.
    const RefusalCase cases[] = {
        {createSig, "kyrAudio_CreateAmbisonicStream",
         [&] { return kyrAudio_CreateAmbisonicStream(nullptr, 48000, 512, fmt(1), 1, &out); }},
        {createSig, "kyrAudio_CreateAmbisonicStream",
         [&] { return kyrAudio_CreateAmbisonicStream(ctx, 48000, 512, fmt(1), 3, &out); }},
        {createSig, "kyrAudio_CreateAmbisonicStream",
         [&] { return kyrAudio_CreateAmbisonicStream(ctx, 48000, 512, fmt(1), 0, &out); }},
        {createSig, "kyrAudio_CreateAmbisonicStream",
         [&] { return kyrAudio_CreateAmbisonicStream(ctx, 48000, 512, fmt(2), 1, &out); }},
        {createSig, "kyrAudio_CreateAmbisonicStream",
         [&] { return kyrAudio_CreateAmbisonicStream(ctx, 48000, 512, fmt(-1), 2, &out); }},
        {createSig, "kyrAudio_CreateAmbisonicStream",
         [&] { return kyrAudio_CreateAmbisonicStream(ctx, 48000, 512, fmt(0), 1, nullptr); }},
        {createSig, "kyrAudio_CreateAmbisonicStream",
         [&] { return kyrAudio_CreateAmbisonicStream(ctx, 48000, 0, fmt(0), 1, &out); }},
        {createSig, "kyrAudio_CreateAmbisonicStream",
         [&] { return kyrAudio_CreateAmbisonicStream(ctx, 48000, -512, fmt(0), 2, &out); }},
        {resetSig, "kyrAudio_ResetAmbisonicStream", [&] { return kyrAudio_ResetAmbisonicStream(nullptr); }},
        {destroySig, "kyrAudio_DestroyAmbisonicStream",
         [&] { return kyrAudio_DestroyAmbisonicStream(nullptr); }},
        {processSig, "kyrAudio_ProcessAmbisonicStreamInterleaved",
         [&] {
             // This and the following five process cases share dst. The last asks for 513 frames
             // from a stream made for 512, and 513 stereo frames would need 1026 floats where dst
             // has 1024, so the length must be refused before any output is written.
             return kyrAudio_ProcessAmbisonicStreamInterleaved(nullptr, stream, src.data(), dst.data(), 512);
         }},
        {processSig, "kyrAudio_ProcessAmbisonicStreamInterleaved",
         [&]
         { return kyrAudio_ProcessAmbisonicStreamInterleaved(ctx, nullptr, src.data(), dst.data(), 512); }},
        {processSig, "kyrAudio_ProcessAmbisonicStreamInterleaved",
         [&] { return kyrAudio_ProcessAmbisonicStreamInterleaved(ctx, stream, nullptr, dst.data(), 512); }},
        {processSig, "kyrAudio_ProcessAmbisonicStreamInterleaved",
         [&] { return kyrAudio_ProcessAmbisonicStreamInterleaved(ctx, stream, src.data(), nullptr, 512); }},
        {processSig, "kyrAudio_ProcessAmbisonicStreamInterleaved",
         [&] { return kyrAudio_ProcessAmbisonicStreamInterleaved(ctx, stream, src.data(), dst.data(), -1); }},
        {processSig, "kyrAudio_ProcessAmbisonicStreamInterleaved",
         [&]
         { return kyrAudio_ProcessAmbisonicStreamInterleaved(ctx, stream, src.data(), dst.data(), 513); }},
        {setOrientSig, "kyrAudio_SetAmbisonicOrientation",
         [&] { return kyrAudio_SetAmbisonicOrientation(nullptr, 0, 0, -1, 0, 1, 0); }},
        {setOrientSig, "kyrAudio_SetAmbisonicOrientation",
         [&] { return kyrAudio_SetAmbisonicOrientation(stream, kNaN, 0, -1, 0, 1, 0); }},
        {setOrientSig, "kyrAudio_SetAmbisonicOrientation",
         [&] { return kyrAudio_SetAmbisonicOrientation(stream, 0, 0, -1, 0, kInf, 0); }},
        {getOrientSig, "kyrAudio_GetAmbisonicOrientation",
         [&] { return kyrAudio_GetAmbisonicOrientation(nullptr, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]); }},
        {getOrientSig, "kyrAudio_GetAmbisonicOrientation",
         [&]
         { return kyrAudio_GetAmbisonicOrientation(stream, &v[0], &v[1], &v[2], &v[3], &v[4], nullptr); }},
        {getOrientSig, "kyrAudio_GetAmbisonicOrientation",
         [&]
         { return kyrAudio_GetAmbisonicOrientation(stream, nullptr, &v[1], &v[2], &v[3], &v[4], &v[5]); }},
        {setLayoutSig, "kyrAudio_SetAmbisonicSpeakerLayout",
         [&] { return kyrAudio_SetAmbisonicSpeakerLayout(nullptr, lay(0)); }},
        {setLayoutSig, "kyrAudio_SetAmbisonicSpeakerLayout",
         [&] { return kyrAudio_SetAmbisonicSpeakerLayout(stream, lay(6)); }},
        {setLayoutSig, "kyrAudio_SetAmbisonicSpeakerLayout",
         [&] { return kyrAudio_SetAmbisonicSpeakerLayout(stream, lay(-3)); }},
        {getLayoutSig, "kyrAudio_GetAmbisonicSpeakerLayout",
         [&] { return kyrAudio_GetAmbisonicSpeakerLayout(nullptr, &layout); }},
        {getLayoutSig, "kyrAudio_GetAmbisonicSpeakerLayout",
         [&] { return kyrAudio_GetAmbisonicSpeakerLayout(stream, nullptr); }},
        {countSig, "kyrAudio_GetAmbisonicSpeakerCount",
         [&] { return kyrAudio_GetAmbisonicSpeakerCount(nullptr, &count); }},
        {countSig, "kyrAudio_GetAmbisonicSpeakerCount",
         [&] { return kyrAudio_GetAmbisonicSpeakerCount(stream, nullptr); }},
        {positionSig, "kyrAudio_GetAmbisonicSpeakerPosition",
         [&] { return kyrAudio_GetAmbisonicSpeakerPosition(nullptr, 0, &v[0], &v[1], &v[2]); }},
        {positionSig, "kyrAudio_GetAmbisonicSpeakerPosition",
         [&] { return kyrAudio_GetAmbisonicSpeakerPosition(stream, 8, &v[0], &v[1], &v[2]); }},
        {positionSig, "kyrAudio_GetAmbisonicSpeakerPosition",
         [&] { return kyrAudio_GetAmbisonicSpeakerPosition(stream, -1, &v[0], &v[1], &v[2]); }},
        {positionSig, "kyrAudio_GetAmbisonicSpeakerPosition",
         [&] { return kyrAudio_GetAmbisonicSpeakerPosition(stream, 0, &v[0], nullptr, &v[2]); }},
        {encodeSig, "kyrAudio_MonoToAmbisonic",
         [&] { return kyrAudio_MonoToAmbisonic(nullptr, 0, 0, -1, fmt(1), 1, encoded, 4); }},
        {encodeSig, "kyrAudio_MonoToAmbisonic",
         [&] { return kyrAudio_MonoToAmbisonic(mono, 0, 0, -1, fmt(1), 1, nullptr, 4); }},
        {encodeSig, "kyrAudio_MonoToAmbisonic",
         [&] { return kyrAudio_MonoToAmbisonic(mono, 0, 0, -1, fmt(1), 1, encoded, 0); }},
        {encodeSig, "kyrAudio_MonoToAmbisonic",
         [&] { return kyrAudio_MonoToAmbisonic(mono, 0, 0, -1, fmt(1), 3, encoded, 4); }},
        {encodeSig, "kyrAudio_MonoToAmbisonic",
         [&] { return kyrAudio_MonoToAmbisonic(mono, 0, 0, -1, fmt(2), 1, encoded, 4); }},
        {encodeSig, "kyrAudio_MonoToAmbisonic",
         [&] { return kyrAudio_MonoToAmbisonic(mono, 0, kNaN, -1, fmt(0), 2, encoded, 4); }},
        {encodeSig, "kyrAudio_MonoToAmbisonic",
         [&] { return kyrAudio_MonoToAmbisonic(mono, -kInf, 0, -1, fmt(0), 1, encoded, 4); }},
    };
    for (const RefusalCase& c : cases)
    {
        // The cases share the assertions below, so the trace is what tells which function failed.
        SCOPED_TRACE(c.name);
        // Cleared per case, so a handle written by one creation call is not blamed on the next.
        out = nullptr;
        // A new capture per iteration keeps the lines of one case apart from those of the others.
        LogCapture log;
        EXPECT_EQ(c.call(), kyrError_AudioInvalidParam);
        // Comparing with a one-element vector checks the count as well as the text: a missing line
        // fails, and so does a second one.
        EXPECT_EQ(texts(log.take()),
                  std::vector<std::string>{logLine(c.signature, c.name, "Invalid parameter")});
        EXPECT_EQ(out, nullptr);
    }
    // Still 3.0 throughout, so none of the refused process calls wrote even part of a block.
    EXPECT_EQ(dst, std::vector<float>(1024, 3.0f));
    // The refused setters included a null stream, non-finite vectors and unknown layouts; the
    // values set before the loop must have survived them.
    ASSERT_EQ(kyrAudio_GetAmbisonicOrientation(stream, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    EXPECT_EQ(std::vector<float>(v, v + 6), (std::vector<float>{1, 0, 0, 0, 1, 0}));
    ASSERT_EQ(kyrAudio_GetAmbisonicSpeakerLayout(stream, &layout), 0);
    EXPECT_EQ(layout, kyrAudioAmbisonicSpeakerLayout_Cube);
}

// Covers two frames of reference: orientations are given and read back in the public frame, where
// forward is -z, while speaker positions come back in the engine frame, where forward is +z.
TEST(AmbisonicInterface, OrientationRoundTripsAndSpeakerPositionsAreInTheEngineFrame)
{
    ContextHandle ctx;
    StreamHandle stream(ctx, 512, 2, kyrAudioAmbisonicFormat_FuMa);
    float v[6];
    // Read before any setter runs, so this and the layout check below pin down the state of a
    // newly created stream.
    ASSERT_EQ(kyrAudio_GetAmbisonicOrientation(stream, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    EXPECT_EQ(std::vector<float>(v, v + 6), (std::vector<float>{0, 0, -1, 0, 1, 0})); // identity
    kyrAudioAmbisonicSpeakerLayout layout;
    ASSERT_EQ(kyrAudio_GetAmbisonicSpeakerLayout(stream, &layout), 0);
    EXPECT_EQ(layout, kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics);

    // Unnormalised and zero vectors are stored as given and read back exactly.
    const float orientations[][6] = {
        {0.3f, -2.0f, 5.5f, 0.1f, 0.7f, -0.2f}, {0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 0}};
    for (const auto& o : orientations)
    {
        ASSERT_EQ(kyrAudio_SetAmbisonicOrientation(stream, o[0], o[1], o[2], o[3], o[4], o[5]), 0);
        ASSERT_EQ(kyrAudio_GetAmbisonicOrientation(stream, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
        EXPECT_EQ(std::vector<float>(v, v + 6), std::vector<float>(o, o + 6));
    }

    // Front-only speaker: public look -z is engine forward +z; look +x stays +x; look +z (back)
    // puts the speaker at engine z -1. Positions come back without a change of sign.
    ASSERT_EQ(kyrAudio_SetAmbisonicSpeakerLayout(stream, kyrAudioAmbisonicSpeakerLayout_FrontOnly), 0);
    // Rows pair by index with the engine table below. The z component changes sign and x does not:
    // look (0, 0, -1) gives (0, 0, 1), while (1, 0, 0) stays as it is.
    const float looks[][3] = {{0, 0, -1}, {1, 0, 0}, {0, 0, 1}};
    const float engine[][3] = {{0, 0, 1}, {1, 0, 0}, {0, 0, -1}};
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ(kyrAudio_SetAmbisonicOrientation(stream, looks[i][0], looks[i][1], looks[i][2], 0, 1, 0),
                  0);
        float p[3];
        ASSERT_EQ(kyrAudio_GetAmbisonicSpeakerPosition(stream, 0, &p[0], &p[1], &p[2]), 0);
        // Exact comparison works for these axis directions, and it also accepts -0.0 where 0.0 is
        // expected, so a sign flip on a zero component does no harm.
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(p[k], engine[i][k]) << i << " " << k;
    }

    // Counts per layout; with the identity orientation the points of the layout table.
    ASSERT_EQ(kyrAudio_SetAmbisonicOrientation(stream, 0, 0, -1, 0, 1, 0), 0);
    // Indexed by layout value from 0 to 5. The two negative layouts have no speakers and are
    // handled by the conditional in the loop, which never indexes the table with them.
    const int counts[] = {1, 6, 8, 12, 20, 20};
    for (int l = -2; l <= 5; ++l)
    {
        ASSERT_EQ(kyrAudio_SetAmbisonicSpeakerLayout(stream, static_cast<kyrAudioAmbisonicSpeakerLayout>(l)),
                  0);
        // Starts at -1 because 0 is a valid answer here: a getter that succeeded without writing
        // would otherwise pass for the layouts without speakers.
        int count = -1;
        ASSERT_EQ(kyrAudio_GetAmbisonicSpeakerCount(stream, &count), 0);
        EXPECT_EQ(count, l < 0 ? 0 : counts[l]) << l;
        for (int i = 0; i < count; ++i)
        {
            float p[3];
            ASSERT_EQ(kyrAudio_GetAmbisonicSpeakerPosition(stream, i, &p[0], &p[1], &p[2]), 0);
            // Speakers lie on the unit sphere. The tolerance allows for float rounding in the
            // coordinates and in the sum of squares.
            EXPECT_NEAR(p[0] * p[0] + p[1] * p[1] + p[2] * p[2], 1.0f, 1e-5f);
        }
        // With no speakers even index 0 is out of range, so the upper bound must follow the
        // current layout. The capture takes in the log line of this expected refusal.
        if (count == 0)
        {
            float p[3];
            LogCapture log;
            EXPECT_EQ(kyrAudio_GetAmbisonicSpeakerPosition(stream, 0, &p[0], &p[1], &p[2]),
                      kyrError_AudioInvalidParam);
        }
    }
    // The octahedron's first point is +x: a field turned to look right moves it to the back.
    ASSERT_EQ(kyrAudio_SetAmbisonicSpeakerLayout(stream, kyrAudioAmbisonicSpeakerLayout_Octahedron), 0);
    // The turn that carries engine forward (0, 0, 1) to (1, 0, 0) also carries (1, 0, 0) to (0, 0,
    // -1), which is the position expected below.
    ASSERT_EQ(kyrAudio_SetAmbisonicOrientation(stream, 1, 0, 0, 0, 1, 0), 0);
    float p[3];
    ASSERT_EQ(kyrAudio_GetAmbisonicSpeakerPosition(stream, 0, &p[0], &p[1], &p[2]), 0);
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_EQ(p[1], 0.0f);
    EXPECT_EQ(p[2], -1.0f);
}

// Encodes three samples for each order, format and direction, and compares every output with the
// reference harmonic times the input sample.
TEST(AmbisonicInterface, MonoToAmbisonicGivesTheClosedFormOfTheUnchangedDirection)
{
    // The fixed seed gives the same ten random directions on each run, so a failure can be
    // repeated.
    std::mt19937 rng(17);
    // Front, left and up in the public frame. Each lies on a single axis, so a swapped or negated
    // axis shows clearly before the random directions are tried.
    std::vector<kyrtest::Dir> directions = {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}};
    for (int i = 0; i < 10; ++i)
        directions.push_back(kyrtest::randomDirection(rng));
    // Different sizes and one negative value, so samples put in the wrong frame or stripped of
    // their sign cannot match.
    const float mono[3] = {0.5f, -1.0f, 2.0f};
    for (int order = 1; order <= 2; ++order)
        for (int f = 0; f <= 1; ++f)
            for (const kyrtest::Dir& d : directions)
            {
                // Order 1 gives 4 channels and order 2 gives 9.
                const int channels = (order + 1) * (order + 1);
                std::vector<float> out(3 * channels + 1, 42.0f);
                // The direction is passed at twice its length while the reference below uses it
                // undoubled, so the results agree only if the encoder ignores the length.
                ASSERT_EQ(kyrAudio_MonoToAmbisonic(mono, static_cast<float>(2 * d.x),
                                                   static_cast<float>(2 * d.y), static_cast<float>(2 * d.z),
                                                   static_cast<kyrAudioAmbisonicFormat>(f), order, out.data(),
                                                   3),
                          0);
                // The direction is in the public frame (forward -z): forward -z, left -x, up y.
                double Y[9];
                // Public (x, y, z) becomes (-z, -x, y) for the reference. Left, (-1, 0, 0), turns
                // into (0, 1, 0), and front, (0, 0, -1), into (1, 0, 0).
                kyrtest::sphericalHarmonicsOrder2({-d.z, -d.x, d.y}, Y);
                for (int s = 0; s < 3; ++s)
                    for (int c = 0; c < channels; ++c)
                    {
                        // Format 0 reads the reference through the channel table and scales
                        // channel 0 by the square root of one half, about 0.7071; format 1 takes
                        // the ACN order as it is.
                        const double g = f == 0 ? Y[kFuMaToAcn[c]] * (c == 0 ? std::sqrt(0.5) : 1.0) : Y[c];
                        // Output is interleaved by frame: with 4 channels, sample 2 of channel 1
                        // is at index 9. The tolerance covers float output against a reference
                        // worked out in double.
                        EXPECT_NEAR(out[s * channels + c], mono[s] * g, 3e-6)
                            << "order " << order << " format " << f;
                    }
                EXPECT_EQ(out[3 * channels], 42.0f); // nothing past the last frame
            }
}

TEST(AmbisonicInterface, ProcessInterleavesTheDecodedBlockAndChecksLengths)
{
    // The context block is 512 while the stream below takes 1024, so the two limits can be told
    // apart in the length checks.
    ContextHandle ctx(4, 48000, 512);
    StreamHandle stream(ctx, 1024, 2, kyrAudioAmbisonicFormat_AmbiX);
    std::vector<float> src(1024 * 9);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& x : src)
        x = u(rng);

    // Mono layout: both channels of every frame are half of W, for any length up to the stream's.
    ASSERT_EQ(kyrAudio_SetAmbisonicSpeakerLayout(stream, kyrAudioAmbisonicSpeakerLayout_Mono), 0);
    // One frame, an odd-sized part block and the full stream length. None equals the context's
    // 512, which shows that the mono layout does not depend on it.
    for (int frames : {1, 300, 1024})
    {
        // One float more than the stereo output needs; it must keep its 5.0, or the call wrote
        // past the requested frames.
        std::vector<float> dst(2 * frames + 1, 5.0f);
        ASSERT_EQ(kyrAudio_ProcessAmbisonicStreamInterleaved(ctx, stream, src.data(), dst.data(), frames), 0);
        for (int i = 0; i < frames; ++i)
        {
            // W is the first of nine interleaved channels, hence the index 9 * i. Halving such a
            // float is exact, so no tolerance is needed.
            EXPECT_EQ(dst[2 * i], 0.5f * src[9 * i]);
            EXPECT_EQ(dst[2 * i + 1], 0.5f * src[9 * i]);
        }
        EXPECT_EQ(dst[2 * frames], 5.0f);
    }

    // No frames: nothing is written and nothing refused.
    std::vector<float> dst(2048, 5.0f);
    ASSERT_EQ(kyrAudio_ProcessAmbisonicStreamInterleaved(ctx, stream, src.data(), dst.data(), 0), 0);
    EXPECT_EQ(dst, std::vector<float>(2048, 5.0f));

    // Spherical harmonics: only the context's block length; a speaker layout takes any.
    ASSERT_EQ(kyrAudio_SetAmbisonicSpeakerLayout(stream, kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics),
              0);
    // Both lengths fit the stream's 1024, so what refuses them is that they differ from the
    // context's 512.
    for (int frames : {256, 1024})
    {
        LogCapture log;
        EXPECT_EQ(kyrAudio_ProcessAmbisonicStreamInterleaved(ctx, stream, src.data(), dst.data(), frames),
                  kyrError_AudioInvalidParam);
        EXPECT_EQ(log.take().size(), 1u);
        EXPECT_EQ(dst, std::vector<float>(2048, 5.0f));
    }
    ASSERT_EQ(kyrAudio_ProcessAmbisonicStreamInterleaved(ctx, stream, src.data(), dst.data(), 512), 0);
    double energy = 0.0;
    for (int i = 0; i < 1024; ++i)
        energy += dst[i] * dst[i];
    EXPECT_GT(energy, 0.0);
    // 512 stereo frames fill indices 0 to 1023, which makes this the first float that must stay
    // untouched.
    EXPECT_EQ(dst[1024], 5.0f);
    ASSERT_EQ(kyrAudio_SetAmbisonicSpeakerLayout(stream, kyrAudioAmbisonicSpeakerLayout_Cube), 0);
    // The same 256 frames that were refused above now pass, since just the layout has changed.
    EXPECT_EQ(kyrAudio_ProcessAmbisonicStreamInterleaved(ctx, stream, src.data(), dst.data(), 256), 0);
    ASSERT_EQ(kyrAudio_ResetAmbisonicStream(stream), 0);
    ASSERT_EQ(kyrAudio_GetAmbisonicSpeakerLayout(stream, nullptr) == kyrError_AudioInvalidParam, true);
}

// Treats the four renders as lying a quarter turn apart, in the order forward, right, back, left.
// The look direction picks two neighbours and a weight between them.
TEST(AmbisonicInterface, QuadBinauralBlendsTheTwoNeighbouringRenders)
{
    const int n = 8;
    // Values carry their origin: the hundreds give the render and the rest gives the sample index.
    // Sample 3 of the right render is 203, so taking the wrong render, channel or frame gives a
    // number that is plainly off.
    std::vector<float> renders[4];
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 2 * n; ++i)
            renders[r].push_back(static_cast<float>((r + 1) * 100 + i));
    const float* forward = renders[0].data();
    const float* right = renders[1].data();
    const float* back = renders[2].data();
    const float* left = renders[3].data();

    // A look direction with the blend expected from it: from and to index renders, and t is the
    // share of to, from 0 to 1.
    struct Case
    {
        float x, y, z;
        int from, to;
        float t;
    };
    // Divide the clockwise angle from forward by a quarter turn: the whole part is from and the
    // fraction is t. Look (-1, 0, -1) is 315 degrees, or 3.5 quarters, so it lies half way from
    // left (3) to forward (0), where the index wraps.
    const Case cases[] = {
        {0, 0, -1, 0, 1, 0.0f},  // forward
        {1, 0, 0, 1, 2, 0.0f},   // right
        {0, 0, 1, 2, 3, 0.0f},   // back
        {-1, 0, 0, 3, 0, 0.0f},  // left
        {1, 0, -1, 0, 1, 0.5f},  // between forward and right
        {-1, 0, -1, 3, 0, 0.5f}, // 7 pi / 4: between left and forward
        {0, 5, -1, 0, 1, 0.0f},  // the vertical component does not count
        {1, 0, 1, 1, 2, 0.5f},   // between right and back
    };
    for (const Case& c : cases)
    {
        std::vector<float> dst(2 * n + 1, -7.0f);
        // The vectors go in as listed, some longer than one, so the blend has to depend on the
        // angle alone.
        ASSERT_EQ(kyrAudio_ProcessQuadBinaural(forward, right, back, left, c.x, c.y, c.z, n, dst.data()), 0);
        for (int i = 0; i < 2 * n; ++i)
        {
            // For the look between forward and right, sample 0 is 0.5 * 200 + 0.5 * 100 = 150;
            // between left and forward it is 0.5 * 100 + 0.5 * 400 = 250.
            const float expected = c.t * renders[c.to][i] + (1.0f - c.t) * renders[c.from][i];
            // On an axis the single render must come through unchanged, so equality is exact.
            // Between axes the weight comes from an angle, so rounding is allowed for.
            if (c.t == 0.0f)
                EXPECT_EQ(dst[i], renders[c.from][i]) << c.x << " " << c.z;
            else
                EXPECT_NEAR(dst[i], expected, 1e-3f) << c.x << " " << c.z;
        }
        EXPECT_EQ(dst[2 * n], -7.0f);
    }

    // Refusals: no log line; a non-finite look direction never reaches the blend.
    std::vector<float> dst(2 * n, -7.0f);
    LogCapture log;
    EXPECT_EQ(kyrAudio_ProcessQuadBinaural(nullptr, right, back, left, 0, 0, -1, n, dst.data()),
              kyrError_AudioInvalidParam);
    EXPECT_EQ(kyrAudio_ProcessQuadBinaural(forward, right, back, left, 0, 0, -1, n, nullptr),
              kyrError_AudioInvalidParam);
    // Non-finite look components return a different code from null pointers, so callers can tell
    // the two apart.
    EXPECT_EQ(kyrAudio_ProcessQuadBinaural(forward, right, back, left, kNaN, 0, -1, n, dst.data()),
              kyrError_AudioUnknown);
    EXPECT_EQ(kyrAudio_ProcessQuadBinaural(forward, right, back, left, 0, 0, kInf, n, dst.data()),
              kyrError_AudioUnknown);
    // Zero frames count as success and leave the output alone.
    EXPECT_EQ(kyrAudio_ProcessQuadBinaural(forward, right, back, left, 0, 0, -1, 0, dst.data()), 0);
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(dst, std::vector<float>(2 * n, -7.0f));
}

// Streams created, processed and destroyed on one thread while a source renders on another with
// a long headphone correction that changes at every block, so both threads build transforms.
TEST(AmbisonicInterfaceConcurrency, StreamsComeAndGoWhileASourceRenders)
{
    // Skips instead of failing where the platform cannot start a thread, since nothing below can
    // be checked without one.
    if (!kyrtest::threadsStart()) GTEST_SKIP() << "threads cannot start here";
    ContextHandle ctx(2, 48000, 512);
    // Each response is a unit first tap followed by a faint sine, and the two differ in the sine's
    // frequency. The context is handed raw pointers into these vectors, so they must not be
    // resized or freed while the render thread runs.
    std::vector<float> corrections[2];
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 512; ++i)
            corrections[k].push_back(i == 0 ? 1.0f
                                            : 0.01f * std::sin(0.1f * static_cast<float>((k + 1) * i)));
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, 0, 1, 0, -1), 0);

    // Written by the test thread and read by the render thread; a plain bool would be a data race.
    std::atomic<bool> done{false};
    // The lambda captures by reference, so the thread has to be joined before ctx, corrections and
    // done go out of scope.
    std::thread render(
        [&]
        {
            // Local to the render thread: 512 mono samples in, 1024 interleaved stereo samples
            // out. The stream loop has buffers of its own, so the context is what the two threads
            // share.
            kyrtest::Samples in(512), out(1024);
            for (int i = 0; i < 512; ++i)
                in[i] = static_cast<float>(i % 7) * 0.1f;
            // Has no fixed length: rendering goes on until the stream loop has finished, so the
            // two overlap however fast either one runs.
            for (int block = 0; !done.load(); ++block)
            {
                // The correction the render hands to the engine at its next block.
                {
                    // Pointer and length change together under the context's lock, so code holding
                    // that lock cannot see one without the other. The inner scope releases it
                    // before the render call below.
                    std::lock_guard<kyrAudioLock> lock(ctx.get()->ACLock);
                    // The low bit of the block number alternates between 0 and 1, so the
                    // correction differs from that of the block before.
                    ctx.get()->ACHeadphoneIR = corrections[block & 1].data();
                    ctx.get()->ACHeadphoneIRLength = 512;
                }
                kyrAudio_SpatializeMonoSourceInterleaved(ctx, 0, 0, nullptr, out.data(), in.data());
            }
        });
    // 512 frames of four channels for a first-order stream, and 512 stereo frames out.
    std::vector<float> src(512 * 4, 0.1f), dst(1024);
    for (int i = 0; i < 6; ++i)
    {
        kyrAudioAmbisonicStream stream = nullptr;
        ASSERT_EQ(kyrAudio_CreateAmbisonicStream(ctx, 48000, 512, kyrAudioAmbisonicFormat_AmbiX, 1, &stream),
                  0);
        // A new stream uses the spherical harmonics layout, which accepts only the context's block
        // length, hence 512 here.
        for (int block = 0; block < 3; ++block)
            EXPECT_EQ(kyrAudio_ProcessAmbisonicStreamInterleaved(ctx, stream, src.data(), dst.data(), 512),
                      0);
        // Destroyed by hand, not through a StreamHandle, so that the result is checked and
        // destruction happens while the other thread is rendering.
        EXPECT_EQ(kyrAudio_DestroyAmbisonicStream(stream), 0);
    }
    // Must come before the join: the render loop ends only on this flag, so joining first would
    // wait forever.
    done = true;
    render.join();
}
} // namespace
