// Room estimation through the public interface, with a callback that traces rays against a box
// written here in the public frame: convergence read back through kyrAudio_GetRoomDimensions and
// heard in the rendered reflections, the wall order and frame of the read-backs, the hit cache,
// the near-field diagnostics against their closed forms, refusals, the room after the callback is
// removed, and updates beside a render on another thread.
#include "KYR_Audio.h"
#include "KYR_Audio_Internal.h"
#include "KYRAudio_HRTFContext.h"
#include "support/audio_context.h"
#include "support/box_tracer.h"
#include "support/log_capture.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using kyrtest::ContextHandle;
using kyrtest::LogCapture;
using kyrtest::logLine;
using kyrtest::Samples;
using kyrtest::texts;

namespace
{
const int kRate = 48000;
const int kBlock = 512;
const int kCache = KyrHQ::RoomAnalyzer::kPOINT_CACHE_SIZE;

// Axis-aligned box in the public frame, traced from the inside: the face the ray leaves through,
// with the face's normal pointing back into the box.
struct Box
{
    double centre[3];
    double size[3];
};
Box gBox = {{0, 0, 0}, {8, 3, 5}};
std::atomic<int> gCalls(0);

void traceBox(kyrVector3f origin, kyrVector3f direction, kyrVector3f* hit, kyrVector3f* normal)
{
    ++gCalls;
    const double o[3] = {origin.x, origin.y, origin.z};
    const double d[3] = {direction.x, direction.y, direction.z};
    double p[3], n[3];
    kyrtest::traceFromInside(o, d, gBox.centre, gBox.size, p, n);
    *hit = kyrVector3f{float(p[0]), float(p[1]), float(p[2])};
    *normal = kyrVector3f{float(n[0]), float(n[1]), float(n[2])};
}

void constantHit(kyrVector3f, kyrVector3f, kyrVector3f* hit, kyrVector3f* normal)
{
    ++gCalls;
    *hit = kyrVector3f{1, 2, 3};
    *normal = kyrVector3f{0.5f, 0, -0.25f};
}

const float kInf = std::numeric_limits<float>::infinity();
void infiniteHit(kyrVector3f, kyrVector3f d, kyrVector3f* hit, kyrVector3f* normal)
{
    *hit = kyrVector3f{d.x * kInf, d.y * kInf, d.z * kInf};
    *normal = kyrVector3f{-d.x, -d.y, -d.z};
}
void writeNothing(kyrVector3f, kyrVector3f, kyrVector3f*, kyrVector3f*) {}

struct RoomReading
{
    float dimensions[3];
    float coefficients[6];
    kyrVector3f position;
};

RoomReading readRoom(kyrAudioContext ctx)
{
    RoomReading r;
    EXPECT_EQ(kyrAudio_GetRoomDimensions(ctx, r.dimensions, r.coefficients, &r.position), 0);
    return r;
}

// Listener at (x, y, z) in the public frame, looking along -z with y up.
void placeListener(kyrAudioContext ctx, float x, float y, float z)
{
    ASSERT_EQ(kyrAudio_SetListenerVectors(ctx, x, y, z, 0, 0, -1, 0, 1, 0), 0);
}

kyrAudioBoxRoomParameters boxRoom(float left, float right, float up, float down, float behind, float front,
                                  float width, float height, float depth)
{
    return kyrAudioBoxRoomParameters{40, left, right, up, down, behind, front, width, height, depth};
}

// Renders an impulse from source 0 at pos (public frame) for `blocks` blocks and returns left and
// right concatenated (left first).
std::vector<float> renderImpulse(kyrAudioContext ctx, const float pos[3], int blocks = 4)
{
    EXPECT_EQ(kyrAudio_ResetAudioSource(ctx, 0), 0);
    EXPECT_EQ(kyrAudio_SetAudioSourcePos(ctx, 0, pos[0], pos[1], pos[2]), 0);
    Samples src(kBlock), left(kBlock), right(kBlock);
    std::vector<float> out(static_cast<size_t>(2 * blocks * kBlock));
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < kBlock; ++i)
            src[i] = (b == 0 && i == 0) ? 1.0f : 0.0f;
        uint32_t status = 0;
        EXPECT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx, 0, 0, &status, left.data(), right.data(), src.data()),
                  0);
        std::copy(left.data(), left.data() + kBlock, out.begin() + b * kBlock);
        std::copy(right.data(), right.data() + kBlock, out.begin() + (blocks + b) * kBlock);
    }
    return out;
}

// Samples between the onset of the direct sound and that of the first reflection, from the summed
// magnitude of both ears: the direct HRIR pair (128 taps and the interaural delay) is over 150
// samples after its onset, so the next sample above 2 % of the peak starts the first reflection.
int firstReflectionDelay(const std::vector<float>& lr)
{
    const size_t frames = lr.size() / 2;
    std::vector<float> sum(frames);
    float peak = 0.0f;
    for (size_t i = 0; i < frames; ++i)
    {
        sum[i] = std::fabs(lr[i]) + std::fabs(lr[frames + i]);
        peak = std::max(peak, sum[i]);
    }
    const float threshold = 0.02f * peak;
    size_t direct = 0;
    while (direct < frames && sum[direct] <= threshold)
        ++direct;
    for (size_t i = direct + 150; i < frames; ++i)
        if (sum[i] > threshold) return static_cast<int>(i - direct);
    return -1;
}

double samplesFor(double metres)
{
    return metres / 343.0 * kRate;
}
} // namespace

// A listener 1 m from the right wall of a 6 x 6 x 8 box, every other wall at least 3 m away.
TEST(RoomAnalyzerInterface, UpdatesConvergeToATracedBoxAndTheReflectionsFollow)
{
    ContextHandle ctx(1, kRate, kBlock);
    ASSERT_NE(ctx.get(), nullptr);
    const float listener[3] = {0.5f, 1.0f, -1.0f};
    placeListener(ctx, listener[0], listener[1], listener[2]);
    ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_SimpleRoomModeling, 1), 0);
    ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_RandomizeReverb, 0), 0);
    const float source[3] = {listener[0], listener[1], listener[2] - 0.5f}; // 0.5 m ahead

    // The starting room, centred on the listener: the nearest image is the floor's or ceiling's
    // (height 3), 2.54 m behind the direct sound.
    const RoomReading start = readRoom(ctx);
    ASSERT_EQ(start.dimensions[1], 3.0f);
    EXPECT_NEAR(firstReflectionDelay(renderImpulse(ctx, source)), samplesFor(std::sqrt(9.0 + 0.25) - 0.5),
                30.0);

    gBox = Box{{listener[0] - 2.0, listener[1], listener[2]}, {6, 6, 8}};
    gCalls = 0;
    ASSERT_EQ(kyrAudio_AssignRaycastCallback(ctx, traceBox), 0);
    // Dimensions, centre and the six coefficients the box converges to.
    const float target[12] = {6,
                              6,
                              8,
                              float(gBox.centre[0]),
                              float(gBox.centre[1]),
                              float(gBox.centre[2]),
                              0.97f,
                              0.97f,
                              0.97f,
                              0.97f,
                              0.97f,
                              0.97f};
    auto difference = [&](const RoomReading& r, float* d)
    {
        const float values[12] = {r.dimensions[0],   r.dimensions[1],   r.dimensions[2],   r.position.x,
                                  r.position.y,      r.position.z,      r.coefficients[0], r.coefficients[1],
                                  r.coefficients[2], r.coefficients[3], r.coefficients[4], r.coefficients[5]};
        for (int i = 0; i < 12; ++i)
            d[i] = values[i] - target[i];
    };
    float previous[12] = {};
    for (int update = 1; update <= 200; ++update)
    {
        ASSERT_EQ(kyrAudio_UpdateRoomModel(ctx), 0);
        float d[12];
        difference(readRoom(ctx), d);
        // Once every wall has been hit the estimate is the box, and each update keeps 0.8 of the
        // remaining difference.
        if (update > 30 && update <= 60)
        {
            for (int i = 0; i < 12; ++i)
                ASSERT_NEAR(d[i], 0.8f * previous[i], 2e-5f) << "update " << update << " value " << i;
        }
        std::copy(d, d + 12, previous);
    }
    EXPECT_EQ(gCalls.load(), 2000);
    const RoomReading converged = readRoom(ctx);
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(converged.dimensions[a], target[a], 1e-3f) << a;
    EXPECT_NEAR(converged.position.x, target[3], 1e-3f);
    EXPECT_NEAR(converged.position.y, target[4], 1e-3f);
    EXPECT_NEAR(converged.position.z, target[5], 1e-3f); // z back in the public frame
    for (int w = 0; w < 6; ++w)
        EXPECT_NEAR(converged.coefficients[w], 0.97f, 1e-4f) << w;

    // The render now reflects off the right wall 1 m away: the image lies 2.06 m off.
    EXPECT_NEAR(firstReflectionDelay(renderImpulse(ctx, source)), samplesFor(std::sqrt(4.0 + 0.25) - 0.5),
                30.0);
}

TEST(RoomAnalyzerInterface, CoefficientsReadBackInTheEnginesWallOrder)
{
    ContextHandle ctx(1, kRate, kBlock);
    ASSERT_NE(ctx.get(), nullptr);
    placeListener(ctx, 1.0f, 2.0f, 3.0f);
    const kyrAudioBoxRoomParameters room = boxRoom(0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 7, 2.5f, 9);
    ASSERT_EQ(kyrAudio_SetSimpleBoxRoomParameters(ctx, &room), 0);
    const RoomReading r = readRoom(ctx);
    const float dimensions[3] = {7, 2.5f, 9};
    const float coefficients[6] = {0.2f, 0.1f, 0.3f, 0.4f, 0.6f, 0.5f}; // right, left, up, down, front, back
    for (int a = 0; a < 3; ++a)
        EXPECT_EQ(r.dimensions[a], dimensions[a]) << a;
    for (int w = 0; w < 6; ++w)
        EXPECT_EQ(r.coefficients[w], coefficients[w]) << w;
    // The box room has no position of its own; the stored one stays at the origin.
    EXPECT_EQ(r.position.x, 0.0f);
    EXPECT_EQ(r.position.y, 0.0f);
    EXPECT_EQ(r.position.z, 0.0f);
}

TEST(RoomAnalyzerInterface, HitCacheReadsBackInThePublicFrameWithinItsSize)
{
    ContextHandle ctx(1, kRate, kBlock);
    ASSERT_NE(ctx.get(), nullptr);
    ASSERT_EQ(kyrAudio_AssignRaycastCallback(ctx, constantHit), 0);
    gCalls = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(kyrAudio_UpdateRoomModel(ctx), 0);
    EXPECT_EQ(gCalls.load(), 30);

    const kyrVector3f sentinel = {-7, -7, -7};
    std::vector<kyrVector3f> points(3000, sentinel), normals(3000, sentinel);
    auto same = [](const kyrVector3f& a, const kyrVector3f& b)
    { return a.x == b.x && a.y == b.y && a.z == b.z; };

    // Nothing is read for a length of 0 or less.
    for (int length : {0, -1})
    {
        ASSERT_EQ(kyrAudio_GetRaycastHits(ctx, points.data(), normals.data(), length), 0);
        EXPECT_TRUE(same(points[0], sentinel) && same(normals[0], sentinel)) << length;
    }

    ASSERT_EQ(kyrAudio_GetRaycastHits(ctx, points.data(), normals.data(), 3000), 0);
    for (int i = 0; i < 3000; ++i)
    {
        const kyrVector3f point = i < 30       ? kyrVector3f{1, 2, 3}
                                  : i < kCache ? kyrVector3f{0, 0, 0}
                                               : sentinel;
        const kyrVector3f normal = i < 30       ? kyrVector3f{0.5f, 0, -0.25f}
                                   : i < kCache ? kyrVector3f{0, 0, 0}
                                                : sentinel;
        ASSERT_TRUE(same(points[i], point)) << i;
        ASSERT_TRUE(same(normals[i], normal)) << i;
    }
}

TEST(RoomAnalyzerInterface, NearFieldValuesFollowTheirClosedFormsAsASourceApproaches)
{
    ContextHandle ctx(2, kRate, kBlock);
    ASSERT_NE(ctx.get(), nullptr);
    const float headRadius = ctx.get()->PAVState->veltra_hq_context->snowmanConfig.headRadius;
    ASSERT_GT(headRadius, 0.0f);
    const float nearField = 1.0f; // a source's default near-field distance
    auto state = [&](KYRA_PrivateState_ID id)
    {
        float v = -5.0f;
        EXPECT_EQ(kyrAudio_GetHRTFEffectPrivateState(ctx, 1, id, &v), 0);
        return v;
    };
    Samples src(kBlock), left(kBlock), right(kBlock);
    for (int i = 0; i < kBlock; ++i)
        src[i] = std::sin(0.05f * i);
    float lastShadow = -1.0f, lastLevel = 2.0f;
    for (float d : {0.95f, 0.7f, 0.45f, 0.25f, 0.12f})
    {
        SCOPED_TRACE(d);
        // On the listener's left: the left ear faces the source, the right ear is shadowed.
        ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, 1, -d, 0, 0), 0);
        uint32_t status = 0;
        ASSERT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx, 1, 0, &status, left.data(), right.data(), src.data()),
                  0);
        const float ildLeft = state(KYRA_PrivateState_ID::ILD_Left);
        const float ildRight = state(KYRA_PrivateState_ID::ILD_Right);
        const float level = ildRight / ildLeft;
        const float shadow = state(KYRA_PrivateState_ID::HDiff_Right);
        EXPECT_NEAR(level, (d - headRadius) / (nearField - headRadius), 1e-5f);
        const float e = (nearField - d) / (nearField - headRadius);
        EXPECT_NEAR(shadow, e * e * e * e, 1e-5f);
        EXPECT_EQ(state(KYRA_PrivateState_ID::HDiff_Left), 0.0f);
        // Closer: the far ear quieter, its shadow stronger.
        EXPECT_LT(level, lastLevel);
        EXPECT_GT(shadow, lastShadow);
        lastLevel = level;
        lastShadow = shadow;
    }
    // Selectors outside the four values write 0 and are not refused.
    for (int id : {4, 7, -1})
        EXPECT_EQ(state(static_cast<KYRA_PrivateState_ID>(id)), 0.0f) << id;
}

TEST(RoomAnalyzerInterface, RefusedCallsLogAndChangeNothing)
{
    ContextHandle ctx(2, kRate, kBlock);
    ASSERT_NE(ctx.get(), nullptr);
    const kyrAudioBoxRoomParameters room = boxRoom(0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 7, 2.5f, 9);
    ASSERT_EQ(kyrAudio_SetSimpleBoxRoomParameters(ctx, &room), 0);
    float dims[3] = {-1, -1, -1}, coefs[6] = {-1, -1, -1, -1, -1, -1}, value = -1;
    kyrVector3f position = {-1, -1, -1};
    std::vector<kyrVector3f> points(4, position), normals(4, position);
    const std::string invalid = "Invalid parameter", index = "Sound index out of range";
    const char* const assignSig =
        "kyrResult kyrAudio_AssignRaycastCallback(kyrAudioContext, KYRA_RAYCAST_CALLBACK)";
    const char* const updateSig = "kyrResult kyrAudio_UpdateRoomModel(kyrAudioContext)";
    const char* const dimsSig =
        "kyrResult kyrAudio_GetRoomDimensions(kyrAudioContext, float*, float*, kyrVector3f*)";
    const char* const hitsSig =
        "kyrResult kyrAudio_GetRaycastHits(kyrAudioContext, kyrVector3f*, kyrVector3f*, int)";
    const char* const stateSig =
        "kyrResult kyrAudio_GetHRTFEffectPrivateState(kyrAudioContext, int, KYRA_PrivateState_ID, float*)";
    const KYRA_PrivateState_ID ild = KYRA_PrivateState_ID::ILD_Left;
    struct Case
    {
        const char* signature;
        const char* name;
        std::string message;
        std::function<kyrResult()> call;
    };
    const Case cases[] = {
        {assignSig, "kyrAudio_AssignRaycastCallback", invalid,
         [&] { return kyrAudio_AssignRaycastCallback(nullptr, traceBox); }},
        {updateSig, "kyrAudio_UpdateRoomModel", invalid, [&] { return kyrAudio_UpdateRoomModel(nullptr); }},
        // No callback: no ray, no estimate, and the box room set above stays.
        {updateSig, "kyrAudio_UpdateRoomModel", invalid, [&] { return kyrAudio_UpdateRoomModel(ctx); }},
        {dimsSig, "kyrAudio_GetRoomDimensions", invalid,
         [&] { return kyrAudio_GetRoomDimensions(nullptr, dims, coefs, &position); }},
        {dimsSig, "kyrAudio_GetRoomDimensions", invalid,
         [&] { return kyrAudio_GetRoomDimensions(ctx, nullptr, coefs, &position); }},
        {dimsSig, "kyrAudio_GetRoomDimensions", invalid,
         [&] { return kyrAudio_GetRoomDimensions(ctx, dims, nullptr, &position); }},
        {dimsSig, "kyrAudio_GetRoomDimensions", invalid,
         [&] { return kyrAudio_GetRoomDimensions(ctx, dims, coefs, nullptr); }},
        {hitsSig, "kyrAudio_GetRaycastHits", invalid,
         [&] { return kyrAudio_GetRaycastHits(nullptr, points.data(), normals.data(), 4); }},
        {hitsSig, "kyrAudio_GetRaycastHits", invalid,
         [&] { return kyrAudio_GetRaycastHits(ctx, nullptr, normals.data(), 4); }},
        {hitsSig, "kyrAudio_GetRaycastHits", invalid,
         [&] { return kyrAudio_GetRaycastHits(ctx, points.data(), nullptr, 4); }},
        {stateSig, "kyrAudio_GetHRTFEffectPrivateState", invalid,
         [&] { return kyrAudio_GetHRTFEffectPrivateState(nullptr, 0, ild, &value); }},
        {stateSig, "kyrAudio_GetHRTFEffectPrivateState", invalid,
         [&] { return kyrAudio_GetHRTFEffectPrivateState(ctx, 0, ild, nullptr); }},
        {stateSig, "kyrAudio_GetHRTFEffectPrivateState", index,
         [&] { return kyrAudio_GetHRTFEffectPrivateState(ctx, 2, ild, &value); }},
        {stateSig, "kyrAudio_GetHRTFEffectPrivateState", index,
         [&] { return kyrAudio_GetHRTFEffectPrivateState(ctx, -1, ild, &value); }},
    };
    const KyrHQ::HRTFContext& engine = *ctx.get()->PAVState->veltra_hq_context;
    const KyrHQ::Room before = engine.settings.mRoom;
    gCalls = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + ": " + c.message);
        std::vector<std::string> lines;
        kyrResult result;
        {
            LogCapture log;
            result = c.call();
            lines = texts(log.take());
        }
        EXPECT_EQ(result, kyrError_AudioInvalidParam);
        EXPECT_EQ(lines, std::vector<std::string>{logLine(c.signature, c.name, c.message)});
    }
    EXPECT_EQ(std::memcmp(&before, &engine.settings.mRoom, sizeof(KyrHQ::Room)), 0);
    EXPECT_FALSE(engine.roomAnalyzer.isEnabled());
    EXPECT_EQ(gCalls.load(), 0);
    for (int i = 0; i < kCache; ++i)
        ASSERT_EQ(engine.roomAnalyzer.hitPoints()[i].x, 0.0f) << i;
    EXPECT_EQ(dims[0], -1.0f);
    EXPECT_EQ(coefs[0], -1.0f);
    EXPECT_EQ(position.x, -1.0f);
    EXPECT_EQ(points[0].x, -1.0f);
    EXPECT_EQ(value, -1.0f);
}

TEST(RoomAnalyzerInterface, AnswersWithoutAUsableHitKeepTheRoomFinite)
{
    struct Case
    {
        const char* name;
        KYRA_RAYCAST_CALLBACK callback;
        bool roomUnchanged; // the estimate is not finite, so the room stays
    };
    const Case cases[] = {{"infinite hit", infiniteHit, true}, {"writes nothing", writeNothing, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ContextHandle ctx(1, kRate, kBlock);
        ASSERT_NE(ctx.get(), nullptr);
        placeListener(ctx, 1, 0, 2);
        const RoomReading start = readRoom(ctx);
        ASSERT_EQ(kyrAudio_AssignRaycastCallback(ctx, c.callback), 0);
        ASSERT_EQ(kyrAudio_UpdateRoomModel(ctx), 0);
        RoomReading r = readRoom(ctx);
        for (int a = 0; a < 3; ++a)
        {
            // A miss counts against its wall: every wall absent, the estimate is 200 m wide.
            const float expected =
                c.roomUnchanged ? start.dimensions[a] : 0.2f * 200 + 0.8f * start.dimensions[a];
            EXPECT_NEAR(r.dimensions[a], expected, 1e-4f) << a;
        }
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(kyrAudio_UpdateRoomModel(ctx), 0);
        r = readRoom(ctx);
        for (float v : r.dimensions)
            EXPECT_TRUE(std::isfinite(v));
        for (float v : r.coefficients)
            EXPECT_TRUE(std::isfinite(v));
        EXPECT_TRUE(std::isfinite(r.position.x) && std::isfinite(r.position.y) &&
                    std::isfinite(r.position.z));
    }
}

// After the callback is removed the room is centred on the listener again, whatever position the
// analyzer left in it: the render equals that of a fresh context with the same box.
TEST(RoomAnalyzerInterface, RemovingTheCallbackCentresTheRoomOnTheListenerAgain)
{
    ContextHandle used(1, kRate, kBlock), fresh(1, kRate, kBlock);
    ASSERT_NE(used.get(), nullptr);
    ASSERT_NE(fresh.get(), nullptr);
    const float listener[3] = {3.0f, 1.5f, -4.0f};
    const kyrAudioBoxRoomParameters room = boxRoom(0.6f, 0.5f, 0.4f, 0.3f, 0.7f, 0.8f, 6, 3, 7);
    for (kyrAudioContext ctx : {used.get(), fresh.get()})
    {
        placeListener(ctx, listener[0], listener[1], listener[2]);
        ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_SimpleRoomModeling, 1), 0);
        ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_RandomizeReverb, 0), 0);
    }

    gBox = Box{{listener[0] + 2.0, listener[1] + 0.5, listener[2] - 3.0}, {9, 4, 10}};
    ASSERT_EQ(kyrAudio_AssignRaycastCallback(used, traceBox), 0);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(kyrAudio_UpdateRoomModel(used), 0);
    ASSERT_GT(std::fabs(readRoom(used).position.x), 1.0f);
    ASSERT_EQ(kyrAudio_AssignRaycastCallback(used, nullptr), 0);

    for (kyrAudioContext ctx : {used.get(), fresh.get()})
        ASSERT_EQ(kyrAudio_SetSimpleBoxRoomParameters(ctx, &room), 0);
    const float sources[][3] = {{listener[0] + 1.0f, listener[1], listener[2] - 2.0f},
                                {listener[0] - 2.5f, listener[1] + 1.0f, listener[2] + 0.5f}};
    for (const float* source : sources)
    {
        const std::vector<float> a = renderImpulse(used, source), b = renderImpulse(fresh, source);
        EXPECT_EQ(a, b);
        // And the reflections are there to compare: the render differs from one without them.
        ASSERT_EQ(kyrAudio_Enable(fresh, kyrAudioEnable_SimpleRoomModeling, 0), 0);
        EXPECT_NE(renderImpulse(fresh, source), b);
        ASSERT_EQ(kyrAudio_Enable(fresh, kyrAudioEnable_SimpleRoomModeling, 1), 0);
    }
}

// Room updates, room reads and callback changes on one thread while another renders with
// reflections: the render reads the room and the callback under the context lock or atomically.
TEST(RoomAnalyzerInterfaceConcurrency, UpdatesBesideARenderOnAnotherThread)
{
    if (!kyrtest::threadsStart()) GTEST_SKIP() << "threads cannot start here";
    ContextHandle ctx(1, kRate, kBlock);
    ASSERT_NE(ctx.get(), nullptr);
    ASSERT_EQ(kyrAudio_Enable(ctx, kyrAudioEnable_SimpleRoomModeling, 1), 0);
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, 0, 1.0f, 0.2f, -1.5f), 0);
    gBox = Box{{0.5, 0, -0.5}, {7, 3, 6}};
    std::atomic<bool> done(false);
    std::thread render(
        [&]
        {
            Samples src(kBlock), left(kBlock), right(kBlock);
            for (int i = 0; i < kBlock; ++i)
                src[i] = std::sin(0.1f * i);
            for (int b = 0; b < 60 || !done.load(); ++b)
            {
                uint32_t status = 0;
                kyrAudio_SpatializeMonoSourceLR(ctx, 0, 0, &status, left.data(), right.data(), src.data());
            }
        });
    for (int i = 0; i < 120; ++i)
    {
        if (i % 30 == 0) kyrAudio_AssignRaycastCallback(ctx, traceBox);
        if (i % 30 == 25) kyrAudio_AssignRaycastCallback(ctx, nullptr);
        kyrAudio_UpdateRoomModel(ctx);
        readRoom(ctx);
    }
    done = true;
    render.join();
    const RoomReading r = readRoom(ctx);
    for (float v : r.dimensions)
        EXPECT_TRUE(std::isfinite(v) && v > 0.0f);
}
