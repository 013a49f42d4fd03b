// Listener, box room and feature switches: refused calls, pose conversion, the wall mapping of the
// box room, the frame change of the listener vectors and where a source's image lands.
#include "KYR_Audio.h"
#include "KYR_Audio_Internal.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_Profiler.h"
#include "support/audio_context.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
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
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The six coefficients come in the record's own order, left, right, up, down, behind, front, so
// behind stands before front. The leading 40 fills the size field that the setter checks; the
// refused-calls test puts 36 there and gets the size message. Callers that care only about the
// walls get a room of 6 by 3 by 4.
kyrAudioBoxRoomParameters boxRoom(float left, float right, float up, float down, float behind, float front,
                                  float width = 6, float height = 3, float depth = 4)
{
    return kyrAudioBoxRoomParameters{40, left, right, up, down, behind, front, width, height, depth};
}

// v rotated by the unit quaternion q: q v q*, by quaternion products.
void rotate(const kyrQuatf& q, const float v[3], float out[3])
{
    // t = q * (v, 0)
    const float tw = -q.x * v[0] - q.y * v[1] - q.z * v[2];
    // The vector part of q * (v, 0) is q.w * v plus the cross product of q's x, y, z with v, while
    // tw above is minus their dot product.
    const float tx = q.w * v[0] + q.y * v[2] - q.z * v[1];
    const float ty = q.w * v[1] + q.z * v[0] - q.x * v[2];
    const float tz = q.w * v[2] + q.x * v[1] - q.y * v[0];
    // out = t * conj(q)
    out[0] = -tw * q.x + tx * q.w - ty * q.z + tz * q.y;
    // The conjugate flips the sign of q.x, q.y and q.z, which is where the minus signs come from.
    // It equals the inverse only for a unit q; any other length would scale the result by its
    // square. The scalar part of the product is zero for a rotated vector and is not computed.
    out[1] = -tw * q.y + ty * q.w - tz * q.x + tx * q.z;
    out[2] = -tw * q.z + tz * q.w - tx * q.y + ty * q.x;
}

kyrQuatf yaw(float degrees)
{
    // A rotation quaternion holds the sine and cosine of half the angle: 90 degrees gives a half
    // of 0.785 radians and the quaternion (0, 0.707, 0, 0.707).
    const float half = 0.5f * degrees * 3.14159265f / 180.0f;
    return kyrQuatf{0.0f, std::sin(half), 0.0f, std::cos(half)};
}
} // namespace

TEST(ListenerRoom, RefusedCallsLogTheirMessageAndChangeNothing)
{
    ContextHandle ctx(1);
    ASSERT_NE(ctx.get(), nullptr);
    float v[9];
    int on = 0;
    const kyrPosef pose = {{0, 0, 0, 1}, {0, 0, 0}};
    const kyrPoseStatef state = {};
    kyrPoseStatef nanPosition = {};
    nanPosition.ThePose = {{0, 0, 0, 1}, {1, kNaN, 0}};
    kyrPoseStatef hugeOrientation = {};
    hugeOrientation.ThePose = {{0, 1e20f, 0, 1}, {0, 0, 0}};
    kyrAudioBoxRoomParameters room = boxRoom(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f);
    const kyrAudioBoxRoomParameters shortRoom = {36, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1, 1, 1};
    const std::string invalid = "Invalid parameter";
    const std::string reflection = "Reflection parameter out of range, must be between 0 and 0.95";
    struct Case
    {
        const char* signature;
        const char* name;
        std::string message;
        std::function<kyrResult()> call;
    };
    const char* const enableSig = "kyrResult kyrAudio_Enable(kyrAudioContext, kyrAudioEnable, int)";
    const char* const isEnabledSig = "kyrResult kyrAudio_IsEnabled(kyrAudioContext, kyrAudioEnable, int*)";
    const char* const setRoomSig =
        "kyrResult kyrAudio_SetSimpleBoxRoomParameters(kyrAudioContext, const kyrAudioBoxRoomParameters*)";
    const char* const getRoomSig =
        "kyrResult kyrAudio_GetSimpleBoxRoomParameters(kyrAudioContext, kyrAudioBoxRoomParameters*)";
    const char* const setVecSig =
        "kyrResult kyrAudio_SetListenerVectors(kyrAudioContext, float, float, float, "
        "float, float, float, float, float, float)";
    const char* const getVecSig =
        "kyrResult kyrAudio_GetListenerVectors(kyrAudioContext, float*, float*, float*, "
        "float*, float*, float*, float*, float*, float*)";
    const char* const poseSig =
        "kyrResult kyrAudio_SetListenerPoseStatef(kyrAudioContext, const kyrPoseStatef*)";
    const char* const transformSig =
        "kyrResult kyrAudio_GetTransformFromPose(const kyrPosef*, float*, float*, float*, float*)";
    const Case cases[] = {
        {enableSig, "kyrAudio_Enable", invalid, [&] { return kyrAudio_Enable(ctx, kyrAudioEnable_None, 1); }},
        {enableSig, "kyrAudio_Enable", invalid,
         [&] { return kyrAudio_Enable(ctx, kyrAudioEnable_COUNT, 1); }},
        {enableSig, "kyrAudio_Enable", invalid,
         [&] { return kyrAudio_Enable(nullptr, kyrAudioEnable_LateReverberation, 1); }},
        {isEnabledSig, "kyrAudio_IsEnabled", invalid,
         [&] { return kyrAudio_IsEnabled(ctx, kyrAudioEnable_None, &on); }},
        {isEnabledSig, "kyrAudio_IsEnabled", invalid,
         [&] { return kyrAudio_IsEnabled(ctx, kyrAudioEnable_COUNT, &on); }},
        {isEnabledSig, "kyrAudio_IsEnabled", invalid,
         [&] { return kyrAudio_IsEnabled(ctx, kyrAudioEnable_RandomizeReverb, nullptr); }},
        {isEnabledSig, "kyrAudio_IsEnabled", invalid,
         [&] { return kyrAudio_IsEnabled(nullptr, kyrAudioEnable_RandomizeReverb, &on); }},
        {setRoomSig, "kyrAudio_SetSimpleBoxRoomParameters", invalid,
         [&] { return kyrAudio_SetSimpleBoxRoomParameters(ctx, nullptr); }},
        {setRoomSig, "kyrAudio_SetSimpleBoxRoomParameters", invalid,
         [&] { return kyrAudio_SetSimpleBoxRoomParameters(nullptr, &room); }},
        {setRoomSig, "kyrAudio_SetSimpleBoxRoomParameters", "Param size invalid -- mismatched versions?",
         [&] { return kyrAudio_SetSimpleBoxRoomParameters(ctx, &shortRoom); }},
        {setRoomSig, "kyrAudio_SetSimpleBoxRoomParameters", reflection,
         [&]
         {
             room.brp_ReflectDown = -0.01f;
             return kyrAudio_SetSimpleBoxRoomParameters(ctx, &room);
         }},
        {setRoomSig, "kyrAudio_SetSimpleBoxRoomParameters", reflection,
         [&]
         {
             room = boxRoom(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0001f);
             return kyrAudio_SetSimpleBoxRoomParameters(ctx, &room);
         }},
        {getRoomSig, "kyrAudio_GetSimpleBoxRoomParameters", invalid,
         [&] { return kyrAudio_GetSimpleBoxRoomParameters(ctx, nullptr); }},
        {getRoomSig, "kyrAudio_GetSimpleBoxRoomParameters", invalid,
         [&] { return kyrAudio_GetSimpleBoxRoomParameters(nullptr, &room); }},
        {setVecSig, "kyrAudio_SetListenerVectors", invalid,
         [&] { return kyrAudio_SetListenerVectors(nullptr, 0, 0, 0, 0, 0, -1, 0, 1, 0); }},
        // A listener that is not finite, in any of its nine values.
        {setVecSig, "kyrAudio_SetListenerVectors", invalid,
         [&] { return kyrAudio_SetListenerVectors(ctx, kNaN, 0, 0, 0, 0, -1, 0, 1, 0); }},
        {setVecSig, "kyrAudio_SetListenerVectors", invalid,
         [&] { return kyrAudio_SetListenerVectors(ctx, 0, 0, -kInf, 0, 0, -1, 0, 1, 0); }},
        {setVecSig, "kyrAudio_SetListenerVectors", invalid,
         [&] { return kyrAudio_SetListenerVectors(ctx, 0, 0, 0, 0, kNaN, -1, 0, 1, 0); }},
        {setVecSig, "kyrAudio_SetListenerVectors", invalid,
         [&] { return kyrAudio_SetListenerVectors(ctx, 0, 0, 0, 0, 0, -1, 0, 1, kInf); }},
        {getVecSig, "kyrAudio_GetListenerVectors", invalid,
         [&]
         {
             return kyrAudio_GetListenerVectors(ctx, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                                                nullptr);
         }},
        {getVecSig, "kyrAudio_GetListenerVectors", invalid,
         [&]
         {
             return kyrAudio_GetListenerVectors(nullptr, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                                                &v[7], &v[8]);
         }},
        {poseSig, "kyrAudio_SetListenerPoseStatef", invalid,
         [&] { return kyrAudio_SetListenerPoseStatef(ctx, nullptr); }},
        {poseSig, "kyrAudio_SetListenerPoseStatef", invalid,
         [&] { return kyrAudio_SetListenerPoseStatef(nullptr, &state); }},
        // A pose that is not finite, or whose squared quaternion overflows.
        {poseSig, "kyrAudio_SetListenerPoseStatef", invalid,
         [&] { return kyrAudio_SetListenerPoseStatef(ctx, &nanPosition); }},
        {poseSig, "kyrAudio_SetListenerPoseStatef", invalid,
         [&] { return kyrAudio_SetListenerPoseStatef(ctx, &hugeOrientation); }},
        {transformSig, "kyrAudio_GetTransformFromPose", invalid,
         [&] { return kyrAudio_GetTransformFromPose(nullptr, v, v + 3, v + 6, v); }},
        {transformSig, "kyrAudio_GetTransformFromPose", invalid,
         [&] { return kyrAudio_GetTransformFromPose(&pose, v, v + 3, nullptr, v); }},
        {transformSig, "kyrAudio_GetTransformFromPose", invalid,
         [&] { return kyrAudio_GetTransformFromPose(&pose, v, v + 3, v + 6, nullptr); }},
    };
    const KyrHQ::HRTFContext& engine = *ctx.get()->PAVState->veltra_hq_context;
    const KyrHQ::Room roomBefore = engine.settings.mRoom;
    ASSERT_EQ(kyrAudio_SetListenerVectors(ctx, 1, 2, 3, 0, 0, -1, 0, 1, 0), 0);
    const KyrHQ::Listener listenerBefore = engine.listener;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + ": " + c.message);
        LogCapture log;
        EXPECT_EQ(c.call(), kyrError_AudioInvalidParam);
        EXPECT_EQ(texts(log.take()), std::vector<std::string>{logLine(c.signature, c.name, c.message)});
    }
    EXPECT_EQ(std::memcmp(&roomBefore, &engine.settings.mRoom, sizeof(KyrHQ::Room)), 0);
    EXPECT_EQ(engine.listener.mPosition, listenerBefore.mPosition);
    EXPECT_EQ(engine.listener.mOrientation, listenerBefore.mOrientation);
    for (int e = 1; e < kyrAudioEnable_COUNT; ++e)
        EXPECT_EQ(ctx.get()->ACEnabled[e].load(), e == kyrAudioEnable_RandomizeReverb);
}

// Checks the conversion twice: exactly for the identity, where the answer can be written down, and
// within 1e-5 for a general rotation, against a separate calculation by quaternion products.
TEST(ListenerRoom, TransformFromPoseGivesTheRotatedAxesWithZNegated)
{
    float vx[3], vy[3], vz[3], pos[3];
    const kyrPosef identity = {{0, 0, 0, 1}, {1.5f, -2.0f, 3.0f}};
    ASSERT_EQ(kyrAudio_GetTransformFromPose(&identity, vx, vy, vz, pos), 0);
    // The rows are the x, y and z axes and the position. Negating z shows only in the third row,
    // where 1 becomes -1, as the other two axes have z = 0. The position keeps its z of 3.
    const float expected[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}, {1.5f, -2.0f, 3.0f}};
    const float* got[4] = {vx, vy, vz, pos};
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(got[k][i], expected[k][i]) << k << " " << i;

    // An arbitrary unit quaternion against rotating the unit axes by quaternion products.
    const float n = std::sqrt(0.1f * 0.1f + 0.7f * 0.7f + 0.3f * 0.3f + 0.6f * 0.6f);
    // The squares add up to 0.95, so n is about 0.975 and dividing by it gives the unit length
    // that rotate() needs. The sign of y plays no part in the length.
    const kyrPosef pose = {{0.1f / n, -0.7f / n, 0.3f / n, 0.6f / n}, {0, 0, 0}};
    ASSERT_EQ(kyrAudio_GetTransformFromPose(&pose, vx, vy, vz, pos), 0);
    const float axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    float* columns[3] = {vx, vy, vz};
    for (int a = 0; a < 3; ++a)
    {
        float r[3];
        // rotate() gives the plain rotated axis, without the frame change, so the z comparison
        // below has to negate its third component while x and y are compared directly.
        rotate(pose.Orientation, axes[a], r);
        EXPECT_NEAR(columns[a][0], r[0], 1e-5f) << a;
        EXPECT_NEAR(columns[a][1], r[1], 1e-5f) << a;
        EXPECT_NEAR(columns[a][2], -r[2], 1e-5f) << a;
    }
}

TEST(ListenerRoom, SwitchesStoreAndReadBack)
{
    ContextHandle ctx(1);
    ASSERT_NE(ctx.get(), nullptr);
    for (int e = 1; e < kyrAudioEnable_COUNT; ++e)
    {
        // Starts at a value the getter should never give, so a getter that returned success
        // without writing would fail the comparison with 1.
        int on = -1;
        ASSERT_EQ(kyrAudio_Enable(ctx, static_cast<kyrAudioEnable>(e), 5), 0); // any non-zero value is on
        ASSERT_EQ(kyrAudio_IsEnabled(ctx, static_cast<kyrAudioEnable>(e), &on), 0);
        EXPECT_EQ(on, 1) << e;
        // Turning each switch off again also covers RandomizeReverb, whose initial state is on.
        ASSERT_EQ(kyrAudio_Enable(ctx, static_cast<kyrAudioEnable>(e), 0), 0);
        ASSERT_EQ(kyrAudio_IsEnabled(ctx, static_cast<kyrAudioEnable>(e), &on), 0);
        EXPECT_EQ(on, 0) << e;
    }
}

// Walks the switch through its four transitions. What decides is the state before the call: a call
// that finds late reverberation off empties the send and restarts the shared reverb, and one that
// finds it on leaves both alone.
TEST(ListenerRoom, LateReverberationFromOffStartsWithAnEmptySend)
{
    ContextHandle ctx(2, 48000, 256);
    ASSERT_NE(ctx.get(), nullptr);
    kyrAudioContext_& c = *ctx.get();
    KyrHQ::Reverb& reverb = c.PAVState->veltra_hq_context->reverb;
    // A send with input in it, and a shared reverb that has rendered and built its response.
    const auto dirtySend = [&]
    {
        // Together these assignments set the opposite of everything the two checks below look for,
        // so a check can pass only if the call under test did the clearing.
        for (int i = 0; i < 256; ++i)
            c.ACReverbInput[i] = 0.5f;
        c.ACReverbSoundMask = 0x3;
        reverb.mHasStarted = true;
        reverb.mReverbDirty = false;
        reverb.mRefreshCounter = 7;
    };
    // Needs every one of the 256 samples at zero and the mask at zero too.
    const auto sendIsClear = [&]
    {
        for (int i = 0; i < 256; ++i)
            if (c.ACReverbInput[i] != 0.0f) return false;
        return c.ACReverbSoundMask == 0;
    };
    // All three fields must be back at their starting values: not started, response to be rebuilt,
    // counter at 0.
    const auto reverbStartsOver = [&]
    { return !reverb.mHasStarted && reverb.mReverbDirty && reverb.mRefreshCounter == 0; };
    // Late reverberation is still off here, as in any new context, so the first call is the change
    // from off to on.
    dirtySend();
    ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_LateReverberation, 1), 0);
    EXPECT_TRUE(sendIsClear());
    EXPECT_TRUE(reverbStartsOver());
    dirtySend();
    // If a repeated enable cleared the send, a caller that sets its switches again during playback
    // would cut the reverb each time.
    ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_LateReverberation, 1), 0); // already on
    EXPECT_FALSE(sendIsClear());
    EXPECT_FALSE(reverbStartsOver());
    // The dirty state set before the previous call is still in place, because that call kept it,
    // so it needs no second dirtySend().
    ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_LateReverberation, 0), 0); // on to off
    EXPECT_FALSE(sendIsClear());
    EXPECT_FALSE(reverbStartsOver());
    // Clears although nothing changes, since the switch was already off when the call came in.
    ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_LateReverberation, 0), 0); // off to off
    EXPECT_TRUE(sendIsClear());
    EXPECT_TRUE(reverbStartsOver());
    dirtySend();
    // Late reverberation is off at this point, the very state in which its own switch would clear,
    // so this shows that the clearing depends on which switch is set.
    ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_SimpleRoomModeling, 1), 0); // other switches leave it
    EXPECT_FALSE(sendIsClear());
    EXPECT_FALSE(reverbStartsOver());
}

TEST(ListenerRoom, ProfilerIsToldOfSwitchesAndRoomAsTheCallerGaveThem)
{
    ContextHandle ctx(1);
    ASSERT_NE(ctx.get(), nullptr);
    ASSERT_EQ(kyrAudio_SetProfilerPort(ctx, 0), 0); // any free port
    ASSERT_EQ(kyrAudio_SetProfilerEnabled(ctx, 1), 0);
    // With no viewer every message waits in the queue, newest first.
    const std::vector<AudioProfiler::ProfilerPacket>& queue = ctx.get()->Profiler->packetQueue;
    // Looks at the front of the queue only, because new messages are put there. The test for an
    // empty queue comes first, as front() on an empty vector is undefined.
    const auto newest = [&](AudioProfiler::ProfilerMessage id, float value)
    { return !queue.empty() && queue.front().messageID == id && queue.front().data == value; };

    // The profiler receives the caller's 7 and not the 1 that kyrAudio_IsEnabled would report.
    ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_SimpleRoomModeling, 7), 0);
    EXPECT_TRUE(newest(AudioProfiler::Message_ReflectionEngineEnabled, 7.0f));
    ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_LateReverberation, 5), 0);
    EXPECT_TRUE(newest(AudioProfiler::Message_LateReverberationEnabled, 5.0f));
    // An unchanged front would not rule out a message queued elsewhere, so the length is compared.
    const size_t queued = queue.size();
    ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_PerSourceReverb, 1), 0); // not a metric
    EXPECT_EQ(queue.size(), queued);

    // Without a viewer each call queues the next value not yet sent: depth, width, height, then
    // the left wall's 1.0 as given, although the room keeps 0.95.
    const kyrAudioBoxRoomParameters params = boxRoom(1.0f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 7.0f, 2.5f, 9.0f);
    // The order is part of the expectation, because each call sends one value and the next call
    // goes on from there.
    const struct
    {
        AudioProfiler::ProfilerMessage id;
        float value;
    } expected[] = {{AudioProfiler::Message_RMDepth, 9.0f},
                    {AudioProfiler::Message_RMWidth, 7.0f},
                    {AudioProfiler::Message_RMHeight, 2.5f},
                    {AudioProfiler::Message_RMLeft, 1.0f}};
    // The same record is set four times on purpose: a single call would bring only the depth, 9.0,
    // to the front of the queue.
    for (const auto& e : expected)
    {
        ASSERT_EQ(kyrAudio_SetSimpleBoxRoomParameters(ctx, &params), 0);
        EXPECT_TRUE(newest(e.id, e.value)) << "message " << e.id;
    }
    // The limit applies to the room only: 1.0 went to the profiler and 0.95 to the wall.
    EXPECT_EQ(ctx.get()->PAVState->veltra_hq_context->settings.mRoom.reflectionCoefficients[WallLeft], 0.95f);
    EXPECT_EQ(kyrAudio_SetProfilerEnabled(ctx, 0), 0);
}

TEST(ListenerRoom, BoxRoomMapsTheRecordToTheEngineWalls)
{
    ContextHandle ctx(1);
    ASSERT_NE(ctx.get(), nullptr);
    // A reference into the engine, so the checks below read what the setter has just stored
    // without going through the getter.
    const KyrHQ::Room& room = ctx.get()->PAVState->veltra_hq_context->settings.mRoom;
    // Distinct values per wall: left 0.1, right 0.2, up 0.3, down 0.4, behind 0.5, front 0.6.
    const kyrAudioBoxRoomParameters params = boxRoom(0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 7.0f, 2.5f, 9.0f);
    ASSERT_EQ(kyrAudio_SetSimpleBoxRoomParameters(ctx, &params), 0);
    EXPECT_EQ(room.dimensions[0], 7.0f);
    EXPECT_EQ(room.dimensions[1], 2.5f);
    EXPECT_EQ(room.dimensions[2], 9.0f);
    EXPECT_EQ(room.reflectionCoefficients[WallRight], 0.2f);
    EXPECT_EQ(room.reflectionCoefficients[WallLeft], 0.1f);
    EXPECT_EQ(room.reflectionCoefficients[WallUp], 0.3f);
    EXPECT_EQ(room.reflectionCoefficients[WallDown], 0.4f);
    // The record has behind before front, so a copy in the wrong order would give 0.5 here and 0.6
    // for the back wall.
    EXPECT_EQ(room.reflectionCoefficients[WallForward], 0.6f);
    EXPECT_EQ(room.reflectionCoefficients[WallBack], 0.5f);

    kyrAudioBoxRoomParameters back = {};
    back.brp_Size = 0; // the getter writes the size itself
    ASSERT_EQ(kyrAudio_GetSimpleBoxRoomParameters(ctx, &back), 0);
    // Covers the size field too, which was 0 before the call and must now be 40. The bytes can
    // match because all six coefficients lie below 0.95 and are stored unchanged.
    EXPECT_EQ(std::memcmp(&back, &params, sizeof(params)), 0);
}

TEST(ListenerRoom, BoxRoomCoefficientsAreLimitedAndDimensionsTakenAsGiven)
{
    ContextHandle ctx(1);
    ASSERT_NE(ctx.get(), nullptr);
    const struct
    {
        // Values above 0.95 up to 1.0 are lowered to 0.95, 0.95 and 0 are kept as they are, and
        // NaN becomes 0.
        float given, stored;
    } cases[] = {{1.0f, 0.95f}, {0.96f, 0.95f}, {0.95f, 0.95f}, {0.0f, 0.0f}, {kNaN, 0.0f}, {0.3f, 0.3f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.given);
        // The tested value goes to the left and down walls while the others stay at 0.2, which
        // shows that each wall is limited on its own. The width of -3 and height of 0 must come
        // back untouched.
        const kyrAudioBoxRoomParameters params =
            boxRoom(c.given, 0.2f, 0.2f, c.given, 0.2f, 0.2f, -3.0f, 0.0f, 4.0f);
        LogCapture log;
        ASSERT_EQ(kyrAudio_SetSimpleBoxRoomParameters(ctx, &params), 0);
        // Limiting is silent, in contrast to a coefficient below 0 or above 1, which is refused
        // with a message.
        EXPECT_TRUE(log.take().empty());
        kyrAudioBoxRoomParameters back = {};
        ASSERT_EQ(kyrAudio_GetSimpleBoxRoomParameters(ctx, &back), 0);
        EXPECT_EQ(back.brp_ReflectLeft, c.stored);
        EXPECT_EQ(back.brp_ReflectDown, c.stored);
        EXPECT_EQ(back.brp_ReflectRight, 0.2f);
        EXPECT_EQ(back.brp_Width, -3.0f);
        EXPECT_EQ(back.brp_Height, 0.0f);
    }
}

TEST(ListenerRoom, ListenerVectorsCrossTheFramesWithZNegated)
{
    ContextHandle ctx(1);
    ASSERT_NE(ctx.get(), nullptr);
    const KyrHQ::Listener& listener = ctx.get()->PAVState->veltra_hq_context->listener;
    // Forward has length 2 and up has length 3, so the checks below also show that the engine
    // stores them at unit length.
    ASSERT_EQ(kyrAudio_SetListenerVectors(ctx, 1.0f, 2.0f, 3.0f, 0.0f, 0.0f, -2.0f, 0.0f, 3.0f, 0.0f), 0);
    EXPECT_EQ(listener.mPosition.x, 1.0f);
    EXPECT_EQ(listener.mPosition.y, 2.0f);
    EXPECT_EQ(listener.mPosition.z, -3.0f);
    // Forward (0, 0, -2) becomes (0, 0, 2) with z negated and (0, 0, 1) once normalised; it is
    // kept in row 2 of the matrix, and up in row 1.
    EXPECT_EQ(listener.mOrientation.M[2][2], 1.0f); // forward, engine frame
    EXPECT_EQ(listener.mOrientation.M[1][1], 1.0f); // up
    float v[9];
    ASSERT_EQ(kyrAudio_GetListenerVectors(ctx, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]),
              0);
    // Reading back negates z a second time, so the position returns as given, whereas forward and
    // up return at unit length: -2 as -1 and 3 as 1.
    const float expected[9] = {1, 2, 3, 0, 0, -1, 0, 1, 0};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(v[i], expected[i]) << i;

    // Zero-length vectors are taken as they are.
    EXPECT_EQ(kyrAudio_SetListenerVectors(ctx, 0, 0, 0, 0, 0, 0, 0, 1, 0), 0);
    // A zero forward stays zero in the engine instead of turning into NaN through a division by
    // its length.
    EXPECT_EQ(listener.mOrientation.M[2][0], 0.0f);
    EXPECT_EQ(listener.mOrientation.M[2][1], 0.0f);
    EXPECT_EQ(listener.mOrientation.M[2][2], 0.0f);
}

namespace
{
// Level of the last of a few rendered blocks per ear, in dB (right over left).
class EarLevels : public testing::Test
{
protected:
    void SetUp() override
    {
        // One source and a block length of kLength, to match the buffers handed to the
        // spatialiser.
        mContext.reset(new ContextHandle(1, 48000, kLength));
        ASSERT_NE(ctx(), nullptr);
        // Three sines near 840 Hz, 4 kHz and 13 kHz at the 48 kHz rate. The upper two matter
        // because the head shades high frequencies far more than low ones, which gives the clear
        // level differences that the tests look for.
        for (int i = 0; i < kLength; ++i)
            mSrc[i] = std::sin(0.11f * i) + 0.6f * std::sin(0.53f * i + 0.4f) + 0.4f * std::sin(1.7f * i);
    }
    kyrAudioContext ctx() const { return mContext->get(); }
    // Renders the same input block four times and compares the energy of the two ears in the last
    // one. Zero means equal levels, positive means louder on the right; 6 dB is about four times
    // the energy.
    double rightOverLeftDb()
    {
        double el = 0, er = 0;
        for (int block = 0; block < 4; ++block)
        {
            uint32_t status = 0;
            EXPECT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx(), 0, 0, &status, mLeft.data(), mRight.data(),
                                                      mSrc.data()),
                      0);
            // The first three blocks only give a new position or pose time to take effect, so they
            // are rendered but not measured.
            if (block < 3) continue;
            for (int i = 0; i < kLength; ++i)
            {
                el += double(mLeft[i]) * mLeft[i];
                er += double(mRight[i]) * mRight[i];
            }
        }
        // With silence in both ears the ratio would be 0 / 0, so this names the cause before the
        // caller compares a NaN.
        EXPECT_GT(el + er, 0.0);
        return 10.0 * std::log10(er / el);
    }

    static const int kLength = 512;
    std::unique_ptr<ContextHandle> mContext;
    Samples mSrc{kLength}, mLeft{kLength}, mRight{kLength};
};
} // namespace

TEST_F(EarLevels, ListenerRotationMovesTheImageToTheExpectedEar)
{
    // In the public frame the default listener looks along -z, so this is two units straight
    // ahead.
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 0, 0.0f, 0.0f, -2.0f), 0); // ahead of the default listener
    EXPECT_NEAR(rightOverLeftDb(), 0.0, 1.5);
    // Facing +x the source is on the left; facing -x on the right.
    ASSERT_EQ(kyrAudio_SetListenerVectors(ctx(), 0, 0, 0, 1, 0, 0, 0, 1, 0), 0);
    // With forward +x and up +y the listener's right is +z, so a source on the -z side reaches the
    // left ear louder and the figure is negative.
    EXPECT_LT(rightOverLeftDb(), -6.0);
    ASSERT_EQ(kyrAudio_SetListenerVectors(ctx(), 0, 0, 0, -1, 0, 0, 0, 1, 0), 0);
    EXPECT_GT(rightOverLeftDb(), 6.0);
    // Moving the listener past the source puts it behind: front and back are level again.
    ASSERT_EQ(kyrAudio_SetListenerVectors(ctx(), 0, 0, -4.0f, 0, 0, -1, 0, 1, 0), 0);
    // From z = -4 and still facing -z, the source at -2 is two units behind. The level difference
    // cannot tell front from back, hence the same limits as for the first position.
    EXPECT_NEAR(rightOverLeftDb(), 0.0, 1.5);
}

TEST_F(EarLevels, PoseYawOfPlus90DegreesTurnsTheListenerToFacePlusX)
{
    // The pose's rotated +z axis becomes the forward vector with z negated twice, so a yaw of +90
    // degrees (which turns the pose's own forward, -z, towards -x) makes the listener face +x.
    kyrPoseStatef state = {};
    state.ThePose.Orientation = yaw(90.0f);
    // Off the origin, so the sources placed below also show that the pose's position is taken into
    // account.
    state.ThePose.Position = kyrVector3f{0.0f, 0.0f, 1.0f};
    ASSERT_EQ(kyrAudio_SetListenerPoseStatef(ctx(), &state), 0);
    float v[9];
    ASSERT_EQ(
        kyrAudio_GetListenerVectors(ctx(), &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]), 0);
    EXPECT_NEAR(v[2], 1.0f, 1e-6f); // position z kept in the public frame
    // v[3] to v[5] are the forward vector, here (1, 0, 0); v[7] below is the y of up, which a yaw
    // leaves alone.
    EXPECT_NEAR(v[3], 1.0f, 1e-6f);
    EXPECT_NEAR(v[4], 0.0f, 1e-6f);
    EXPECT_NEAR(v[5], 0.0f, 1e-6f);
    EXPECT_NEAR(v[7], 1.0f, 1e-6f);
    // A source ahead of the unturned listener is now on its left; one at +x of the listener is
    // straight ahead.
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 0, 0.0f, 0.0f, -1.0f), 0);
    // The listener is at z = 1 and the source at z = -1, so it lies two units along -z, which is
    // to the left when facing +x.
    EXPECT_LT(rightOverLeftDb(), -6.0);
    // Subtracting the listener's (0, 0, 1) leaves (2, 0, 0), two units along the new forward
    // direction.
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx(), 0, 2.0f, 0.0f, 1.0f), 0);
    EXPECT_NEAR(rightOverLeftDb(), 0.0, 1.5);
}
