// Source parameters: check order, messages and codes of refused calls, what is stored, and
// that values reach the source's HRTF effect only at its next rendered block.
#include "KYR_Audio.h"
#include "KYR_Audio_Internal.h"
#include "KYRAudio_HRTFEffect.h"
#include "support/audio_context.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using kyrtest::ContextHandle;
using kyrtest::LogCapture;
using kyrtest::logLine;
using kyrtest::texts;

namespace
{
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Signatures as the Android build logs them, by bare name.
const char* signatureOf(const std::string& name)
{
    // Searched from top to bottom by exact name. The entries are string literals, so the returned
    // pointer stays valid for the whole run.
    static const std::pair<const char*, const char*> table[] = {
        {"kyrAudio_SetAudioSourcePos",
         "kyrResult kyrAudio_SetAudioSourcePos(kyrAudioContext, int, float, float, float)"},
        {"kyrAudio_GetAudioSourcePos",
         "kyrResult kyrAudio_GetAudioSourcePos(kyrAudioContext, int, float*, float*, float*)"},
        {"kyrAudio_SetAudioSourceDirectionRESERVED",
         "kyrResult kyrAudio_SetAudioSourceDirectionRESERVED(kyrAudioContext, int, float, float, float, "
         "float)"},
        {"kyrAudio_SetAudioSourceAttenuationMode",
         "kyrResult kyrAudio_SetAudioSourceAttenuationMode(kyrAudioContext, int, "
         "kyrAudioSourceAttenuationMode, "
         "float)"},
        {"kyrAudio_GetAudioSourceAttenuationMode",
         "kyrResult kyrAudio_GetAudioSourceAttenuationMode(kyrAudioContext, int, "
         "kyrAudioSourceAttenuationMode*, "
         "float*)"},
        {"kyrAudio_SetAudioSourceFlags",
         "kyrResult kyrAudio_SetAudioSourceFlags(kyrAudioContext, int, uint32_t)"},
        {"kyrAudio_GetAudioSourceFlags",
         "kyrResult kyrAudio_GetAudioSourceFlags(kyrAudioContext, int, uint32_t*)"},
        {"kyrAudio_SetAudioSourceRange",
         "kyrResult kyrAudio_SetAudioSourceRange(kyrAudioContext, int, float, float)"},
        {"kyrAudio_GetAudioSourceRange",
         "kyrResult kyrAudio_GetAudioSourceRange(kyrAudioContext, int, float*, float*)"},
        {"kyrAudio_SetAudioSourceRadius",
         "kyrResult kyrAudio_SetAudioSourceRadius(kyrAudioContext, int, float)"},
        {"kyrAudio_GetAudioSourceRadius",
         "kyrResult kyrAudio_GetAudioSourceRadius(kyrAudioContext, int, float*)"},
        {"kyrAudio_SetAudioSourcePropertyf",
         "kyrResult kyrAudio_SetAudioSourcePropertyf(kyrAudioContext, int, kyrAudioSourceProperty, float)"},
        {"kyrAudio_GetAudioSourcePropertyf",
         "kyrResult kyrAudio_GetAudioSourcePropertyf(kyrAudioContext, int, kyrAudioSourceProperty, float*)"},
        {"kyrAudio_ResetAudioSource", "kyrResult kyrAudio_ResetAudioSource(kyrAudioContext, int)"},
    };
    for (const auto& entry : table)
        if (name == entry.first) return entry.second;
    // An unlisted name yields an empty string and not null, so the result can be handed on as
    // text. A function added to the tests below needs its row in the table too.
    return "";
}

struct Refusal
{
    const char* name;    // function, for the log identifier
    std::string message; // empty: no log line
    std::function<kyrResult(kyrAudioContext)> call;
    kyrResult code = kyrError_AudioInvalidParam;
};

// Refuses every allocation the context makes itself while it lives.
struct NoAllocations
{
    NoAllocations()
    {
        gKyrAudioCreateAllocationFilter = [] { return false; };
    }
    ~NoAllocations() { gKyrAudioCreateAllocationFilter = nullptr; }
};
} // namespace

TEST(SourceParameters, RefusedCallsLogTheirMessageAndStoreNothing)
{
    ContextHandle ctx(4);
    ASSERT_NE(ctx.get(), nullptr);
    float f = 0;
    uint32_t u = 0;
    kyrAudioSourceAttenuationMode m;
    const std::string invalid = "Invalid parameter", index = "Sound index out of range";
    const Refusal cases[] = {
        {"kyrAudio_SetAudioSourcePos", index,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourcePos(c, 4, 1, 2, 3); }},
        {"kyrAudio_SetAudioSourcePos", index,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourcePos(c, -1, 1, 2, 3); }},
        {"kyrAudio_SetAudioSourcePos", invalid,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourcePos(c, 0, kNaN, 2, 3); }},
        {"kyrAudio_SetAudioSourcePos", invalid,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourcePos(c, 0, 1, 2, -kInf); }},
        {"kyrAudio_GetAudioSourcePos", invalid,
         [&](kyrAudioContext c) { return kyrAudio_GetAudioSourcePos(c, 0, &f, nullptr, &f); }},
        {"kyrAudio_GetAudioSourcePos", index,
         [&](kyrAudioContext c) { return kyrAudio_GetAudioSourcePos(c, 4, &f, &f, &f); }},
        {"kyrAudio_SetAudioSourceDirectionRESERVED", invalid,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceDirectionRESERVED(c, 0, 0, 0, 0, 90); }},
        {"kyrAudio_SetAudioSourceDirectionRESERVED", invalid,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceDirectionRESERVED(c, 0, 0, 1, 0, 181); }},
        {"kyrAudio_SetAudioSourceDirectionRESERVED", invalid,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceDirectionRESERVED(c, 0, 0, 1, 0, -1); }},
        {"kyrAudio_SetAudioSourceDirectionRESERVED", index,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceDirectionRESERVED(c, 4, 0, 0, 0, 181); }},
        {"kyrAudio_SetAudioSourceAttenuationMode", index,
         [](kyrAudioContext c)
         { return kyrAudio_SetAudioSourceAttenuationMode(c, 4, kyrAudioSourceAttenuationMode_Fixed, 2); }},
        {"kyrAudio_GetAudioSourceAttenuationMode", invalid,
         [&](kyrAudioContext c) { return kyrAudio_GetAudioSourceAttenuationMode(c, 0, nullptr, &f); }},
        {"kyrAudio_GetAudioSourceAttenuationMode", index,
         [&](kyrAudioContext c) { return kyrAudio_GetAudioSourceAttenuationMode(c, 4, &m, &f); }},
        {"kyrAudio_SetAudioSourceFlags", index,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceFlags(c, 4, 0x10); }},
        {"kyrAudio_SetAudioSourceFlags", "", // time of arrival needs a growth that cannot be had
         [](kyrAudioContext c)
         {
             NoAllocations refused;
             return kyrAudio_SetAudioSourceFlags(c, 1, kyrAudioSourceFlag_DirectTimeOfArrival | 0x10);
         },
         kyrError_AudioUnknown},
        {"kyrAudio_GetAudioSourceFlags", invalid,
         [](kyrAudioContext c) { return kyrAudio_GetAudioSourceFlags(c, 0, nullptr); }},
        {"kyrAudio_GetAudioSourceFlags", index,
         [&](kyrAudioContext c) { return kyrAudio_GetAudioSourceFlags(c, 4, &u); }},
        {"kyrAudio_SetAudioSourceRange", "RangeMin 1.000000 is greater than RangeMax 1.000000",
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRange(c, 0, 1, 1); }},
        {"kyrAudio_SetAudioSourceRange",
         "RangeMin 7.500000 is greater than RangeMax -2.000000", // order first
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRange(c, 0, 7.5f, -2); }},
        {"kyrAudio_SetAudioSourceRange", "RangeMin -1 is less than 0.0",
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRange(c, 0, -1, 5); }},
        {"kyrAudio_SetAudioSourceRange", "RangeMin -1 is less than 0.0", // fraction dropped
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRange(c, 0, -1.9f, 5); }},
        {"kyrAudio_SetAudioSourceRange", "RangeMin -2147483648 is less than 0.0", // saturated
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRange(c, 0, -1e20f, 5); }},
        {"kyrAudio_SetAudioSourceRange", invalid,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRange(c, 0, kNaN, 5); }},
        {"kyrAudio_SetAudioSourceRange", invalid,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRange(c, 0, 1, kNaN); }},
        {"kyrAudio_SetAudioSourceRange", invalid,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRange(c, 0, 0, kInf); }},
        {"kyrAudio_SetAudioSourceRange", invalid,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRange(c, 0, -kInf, 5); }},
        {"kyrAudio_SetAudioSourceRange", index,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRange(c, 4, 1, 1); }},
        {"kyrAudio_GetAudioSourceRange", invalid,
         [&](kyrAudioContext c) { return kyrAudio_GetAudioSourceRange(c, 0, &f, nullptr); }},
        {"kyrAudio_GetAudioSourceRange", index,
         [&](kyrAudioContext c) { return kyrAudio_GetAudioSourceRange(c, 4, &f, &f); }},
        {"kyrAudio_SetAudioSourceRadius", "Radius -0.001000 is less than 0.0",
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRadius(c, 0, -0.001f); }},
        {"kyrAudio_SetAudioSourceRadius", invalid,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRadius(c, 0, kNaN); }},
        {"kyrAudio_SetAudioSourceRadius", invalid,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRadius(c, 0, kInf); }},
        {"kyrAudio_SetAudioSourceRadius", index,
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRadius(c, 4, -1); }},
        {"kyrAudio_GetAudioSourceRadius", invalid,
         [](kyrAudioContext c) { return kyrAudio_GetAudioSourceRadius(c, 0, nullptr); }},
        {"kyrAudio_GetAudioSourceRadius", index,
         [&](kyrAudioContext c) { return kyrAudio_GetAudioSourceRadius(c, 4, &f); }},
        {"kyrAudio_SetAudioSourcePropertyf", index,
         [](kyrAudioContext c)
         { return kyrAudio_SetAudioSourcePropertyf(c, 4, kyrAudioSourceProperty_Diameter, 1); }},
        {"kyrAudio_SetAudioSourcePropertyf", "",
         [](kyrAudioContext c)
         { return kyrAudio_SetAudioSourcePropertyf(c, 0, static_cast<kyrAudioSourceProperty>(7), 1); }},
        {"kyrAudio_GetAudioSourcePropertyf", invalid, // a bad index is an invalid parameter here
         [&](kyrAudioContext c)
         { return kyrAudio_GetAudioSourcePropertyf(c, 4, kyrAudioSourceProperty_Diameter, &f); }},
        {"kyrAudio_GetAudioSourcePropertyf", invalid,
         [](kyrAudioContext c)
         { return kyrAudio_GetAudioSourcePropertyf(c, 0, kyrAudioSourceProperty_Diameter, nullptr); }},
        {"kyrAudio_ResetAudioSource", "", [](kyrAudioContext c) { return kyrAudio_ResetAudioSource(c, 4); }},
        {"kyrAudio_ResetAudioSource", "", [](kyrAudioContext c) { return kyrAudio_ResetAudioSource(c, -1); }},
    };

    std::vector<kyrAudioSource_> before(ctx.get()->ACSources, ctx.get()->ACSources + 4);
    for (const Refusal& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + ": " + c.message);
        LogCapture log;
        EXPECT_EQ(c.call(ctx), c.code);
        const std::vector<std::string> expected =
            c.message.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{logLine(signatureOf(c.name), c.name, c.message)};
        EXPECT_EQ(texts(log.take()), expected);
        EXPECT_EQ(std::memcmp(before.data(), ctx.get()->ACSources, sizeof(kyrAudioSource_) * 4), 0);
    }
}

TEST(SourceParameters, EveryFunctionRefusesANullContextAndOneWithoutSources)
{
    // A record whose source array was never created counts as no context.
    std::unique_ptr<kyrAudioContext_> bare(new kyrAudioContext_());
    // Makes index 0 lie within the stated count, so the refusal has to come from the absent source
    // array and not from the index check.
    bare->ACMaxNumSources = 4;
    float f = 0;
    uint32_t u = 0;
    kyrAudioSourceAttenuationMode m;
    // The other arguments are acceptable ones, such as a range of 1 to 2 or a unit direction with
    // angle 9. The context is then the only reason left for refusing the call.
    const std::vector<std::pair<const char*, std::function<kyrResult(kyrAudioContext)>>> calls = {
        {"kyrAudio_SetAudioSourcePos",
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourcePos(c, 0, 0, 0, 0); }},
        {"kyrAudio_GetAudioSourcePos",
         [&](kyrAudioContext c) { return kyrAudio_GetAudioSourcePos(c, 0, &f, &f, &f); }},
        {"kyrAudio_SetAudioSourceDirectionRESERVED",
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceDirectionRESERVED(c, 0, 0, 1, 0, 9); }},
        {"kyrAudio_SetAudioSourceAttenuationMode", [](kyrAudioContext c)
         { return kyrAudio_SetAudioSourceAttenuationMode(c, 0, kyrAudioSourceAttenuationMode_None, 1); }},
        {"kyrAudio_GetAudioSourceAttenuationMode",
         [&](kyrAudioContext c) { return kyrAudio_GetAudioSourceAttenuationMode(c, 0, &m, &f); }},
        {"kyrAudio_SetAudioSourceFlags",
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceFlags(c, 0, 0); }},
        {"kyrAudio_GetAudioSourceFlags",
         [&](kyrAudioContext c) { return kyrAudio_GetAudioSourceFlags(c, 0, &u); }},
        {"kyrAudio_SetAudioSourceRange",
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRange(c, 0, 1, 2); }},
        {"kyrAudio_GetAudioSourceRange",
         [&](kyrAudioContext c) { return kyrAudio_GetAudioSourceRange(c, 0, &f, &f); }},
        {"kyrAudio_SetAudioSourceRadius",
         [](kyrAudioContext c) { return kyrAudio_SetAudioSourceRadius(c, 0, 1); }},
        {"kyrAudio_GetAudioSourceRadius",
         [&](kyrAudioContext c) { return kyrAudio_GetAudioSourceRadius(c, 0, &f); }},
        {"kyrAudio_SetAudioSourcePropertyf", [](kyrAudioContext c)
         { return kyrAudio_SetAudioSourcePropertyf(c, 0, kyrAudioSourceProperty_MaxSpeed, 1); }},
        {"kyrAudio_GetAudioSourcePropertyf", [&](kyrAudioContext c)
         { return kyrAudio_GetAudioSourcePropertyf(c, 0, kyrAudioSourceProperty_MaxSpeed, &f); }},
        {"kyrAudio_ResetAudioSource", [](kyrAudioContext c) { return kyrAudio_ResetAudioSource(c, 0); }},
    };
    // Runs 14 functions against two contexts, 28 calls in all. The cast on nullptr gives both list
    // elements the same type, which the braced list needs for its type to be deduced.
    for (const auto& call : calls)
        for (kyrAudioContext c : {static_cast<kyrAudioContext>(nullptr), bare.get()})
        {
            SCOPED_TRACE(call.first);
            LogCapture log;
            EXPECT_EQ(call.second(c), kyrError_AudioInvalidParam);
            // Exactly one line is expected from each function, kyrAudio_ResetAudioSource included,
            // although that one is silent when only the index is bad.
            EXPECT_EQ(texts(log.take()), std::vector<std::string>{logLine(signatureOf(call.first), call.first,
                                                                          "Invalid parameter")});
        }
}

TEST(SourceParameters, AcceptedValuesAreStoredAsSpecified)
{
    ContextHandle ctx(2);
    ASSERT_NE(ctx.get(), nullptr);
    // Reads fields directly where the test uses no getter, such as direction and cone angle.
    // Source 1 takes all the changes, so source 0 can serve as the untouched neighbour at the end.
    const kyrAudioSource_& source = ctx.get()->ACSources[1];
    // One capture covers the whole test; it is read near the end to show that none of the calls up
    // to there logged anything.
    LogCapture log;

    EXPECT_EQ(kyrAudio_SetAudioSourcePos(ctx, 1, 1.5f, -2.0f, 3.25f), 0);
    float x, y, z;
    EXPECT_EQ(kyrAudio_GetAudioSourcePos(ctx, 1, &x, &y, &z), 0);
    EXPECT_EQ(x, 1.5f);
    EXPECT_EQ(y, -2.0f);
    EXPECT_EQ(z, 3.25f); // stored in the public frame

    // The direction is stored normalised: (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8). The
    // cone angle is kept as given.
    EXPECT_EQ(kyrAudio_SetAudioSourceDirectionRESERVED(ctx, 1, 0, 3, 4, 90), 0);
    EXPECT_EQ(source.as_Dir[0], 0.0f);
    EXPECT_FLOAT_EQ(source.as_Dir[1], 0.6f);
    EXPECT_FLOAT_EQ(source.as_Dir[2], 0.8f);
    EXPECT_EQ(source.as_ConeAngle, 90.0f);
    // An angle of 180 is the upper end and still accepted, while the refusal test shows 181
    // rejected. The vector (0, 0, -2) shrinks to length 1 and keeps its sign.
    EXPECT_EQ(kyrAudio_SetAudioSourceDirectionRESERVED(ctx, 1, 0, 0, -2, 180), 0);
    EXPECT_EQ(source.as_Dir[2], -1.0f);

    // The range ends may touch 0; the radius may be 0.
    EXPECT_EQ(kyrAudio_SetAudioSourceRange(ctx, 1, 0, 5), 0);
    float lo, hi;
    EXPECT_EQ(kyrAudio_GetAudioSourceRange(ctx, 1, &lo, &hi), 0);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 5.0f);
    EXPECT_EQ(kyrAudio_SetAudioSourceRadius(ctx, 1, 0), 0);
    // Follows the accepted 0 with a nonzero radius, so the getter below must return the latest
    // value and cannot pass on a default of 0.
    EXPECT_EQ(kyrAudio_SetAudioSourceRadius(ctx, 1, 0.75f), 0);
    float radius;
    EXPECT_EQ(kyrAudio_GetAudioSourceRadius(ctx, 1, &radius), 0);
    EXPECT_EQ(radius, 0.75f);

    // Flag bits without a meaning and modes outside the enumeration are stored as given.
    EXPECT_EQ(kyrAudio_SetAudioSourceFlags(ctx, 1, 0xFFFF0123u), 0);
    uint32_t flags;
    EXPECT_EQ(kyrAudio_GetAudioSourceFlags(ctx, 1, &flags), 0);
    EXPECT_EQ(flags, 0xFFFF0123u);
    EXPECT_EQ(kyrtest::setAttenuationModeRaw(ctx, 1, 7, 2.5f), 0);
    // Read as a plain integer because 7 is no enumerator. The preset of -1 shows whether the
    // getter wrote at all; the cast below relies on the enumeration being as wide as int32_t.
    int32_t rawMode = -1;
    float scale;
    EXPECT_EQ(kyrAudio_GetAudioSourceAttenuationMode(
                  ctx, 1, reinterpret_cast<kyrAudioSourceAttenuationMode*>(&rawMode), &scale),
              0);
    EXPECT_EQ(rawMode, 7);
    EXPECT_EQ(scale, 2.5f);

    // Finite values out of range are clamped here and not refused. Diameter is held to 0 to 100,
    // so 250 becomes 100 and -3 becomes 0, while 42.5 passes unchanged. MaxSpeed has a floor of 0,
    // and 340 is stored as given.
    const struct
    {
        kyrAudioSourceProperty property;
        float given, stored;
    } properties[] = {
        {kyrAudioSourceProperty_Diameter, 250.0f, 100.0f}, {kyrAudioSourceProperty_Diameter, -3.0f, 0.0f},
        {kyrAudioSourceProperty_Diameter, 42.5f, 42.5f},   {kyrAudioSourceProperty_MaxSpeed, -2.0f, 0.0f},
        {kyrAudioSourceProperty_MaxSpeed, 340.0f, 340.0f},
    };
    for (const auto& p : properties)
    {
        // No expected value in the table is negative, so a getter that left its output alone would
        // be caught by this preset.
        float value = -1;
        EXPECT_EQ(kyrAudio_SetAudioSourcePropertyf(ctx, 1, p.property, p.given), 0);
        EXPECT_EQ(kyrAudio_GetAudioSourcePropertyf(ctx, 1, p.property, &value), 0);
        EXPECT_EQ(value, p.stored) << p.property << " " << p.given;
    }
    float value = -1;
    // Asking for an unknown property returns 2001 but still overwrites the output, here from -1 to
    // 0. A caller therefore cannot tell from the value alone that the query failed.
    EXPECT_EQ(kyrAudio_GetAudioSourcePropertyf(ctx, 1, static_cast<kyrAudioSourceProperty>(7), &value), 2001);
    EXPECT_EQ(value, 0.0f);
    // Includes the unknown-property query just above, which fails without a log line.
    EXPECT_TRUE(log.take().empty());

    // Source 0 kept its defaults throughout.
    EXPECT_EQ(kyrAudio_GetAudioSourceRange(ctx, 0, &lo, &hi), 0);
    // 0.25 and 250 are the range a source has before any call sets it; seeing them here proves the
    // writes to source 1 stayed with source 1.
    EXPECT_EQ(lo, 0.25f);
    EXPECT_EQ(hi, 250.0f);
}

TEST(SourceParameters, ResetRestoresTheFixedScaleAndKeepsTheRest)
{
    ContextHandle ctx(2, 48000, 300);
    ASSERT_NE(ctx.get(), nullptr);
    kyrAudioSource_& source = ctx.get()->ACSources[0];
    kyrtest::Samples src(300), left(300), right(300);
    // A single impulse in an otherwise silent block is enough input for the render to leave a tail
    // count above zero.
    src[0] = 1.0f;
    // Each value set here differs from its default or from what the reset writes, so the checks
    // afterwards can tell a kept value from a restored one.
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, 0, 0, 0, -2), 0);
    ASSERT_EQ(kyrAudio_SetAudioSourceFlags(ctx, 0, kyrAudioSourceFlag_WideBand_HINT), 0);
    ASSERT_EQ(kyrAudio_SetAudioSourceRange(ctx, 0, 1, 30), 0);
    ASSERT_EQ(kyrAudio_SetAudioSourceAttenuationMode(ctx, 0, kyrAudioSourceAttenuationMode_Fixed, 0.5f), 0);
    // Rendering once is what gives the effect its position and the source its tail; the setters
    // alone do neither. The status pointer may be null.
    ASSERT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx, 0, 0, nullptr, left.data(), right.data(), src.data()), 0);
    // Written straight into the record as nonzero marks, so the zeros expected later can only come
    // from the reset.
    source.AudioSourceElevation = 12;
    source.AudioSourceAzimuth = -40;
    // Remembered so it can be compared after the reset. The assertion that it is above zero
    // matters, since with 0 a cleared tail and a kept one would look the same.
    const int tail = source.as_TailSamplesRemaining;
    ASSERT_GT(tail, 0);
    const KyrHQ::HRTFEffect& effect = *ctx.get()->PAVState->veltra_hq_effects[0];
    // Precondition for the last check: the flag must be true here for its turning false to mean
    // anything.
    ASSERT_TRUE(effect.mHasPosition);

    EXPECT_EQ(kyrAudio_ResetAudioSource(ctx, 0), 0);
    kyrAudioSourceAttenuationMode mode;
    float scale, lo, hi, x, y, z;
    uint32_t flags;
    EXPECT_EQ(kyrAudio_GetAudioSourceAttenuationMode(ctx, 0, &mode, &scale), 0);
    EXPECT_EQ(mode, kyrAudioSourceAttenuationMode_Fixed);
    // Falls from the 0.5 set above, or rather returns from it, to unity gain, while the mode reads
    // Fixed.
    EXPECT_EQ(scale, 1.0f);
    // From here to the tail count the checks cover what a reset leaves alone: range, position,
    // flags and remaining tail samples.
    EXPECT_EQ(kyrAudio_GetAudioSourceRange(ctx, 0, &lo, &hi), 0);
    EXPECT_EQ(lo, 1.0f);
    EXPECT_EQ(hi, 30.0f);
    EXPECT_EQ(kyrAudio_GetAudioSourcePos(ctx, 0, &x, &y, &z), 0);
    // Only z is compared, because it is the one coordinate that was set to something other than 0.
    EXPECT_EQ(z, -2.0f);
    EXPECT_EQ(kyrAudio_GetAudioSourceFlags(ctx, 0, &flags), 0);
    EXPECT_EQ(flags, uint32_t(kyrAudioSourceFlag_WideBand_HINT));
    EXPECT_EQ(source.as_TailSamplesRemaining, tail);
    EXPECT_EQ(source.AudioSourceElevation, 0);
    EXPECT_EQ(source.AudioSourceAzimuth, 0);
    // The two write positions do not restart at the same place: input goes to 512 and output to 0.
    // Code that depends on their distance must keep both values in step.
    EXPECT_EQ(source.AudioSourceDelayInputWritePosition, 512);
    EXPECT_EQ(source.AudioSourceDelayOutputWritePosition, 0);
    // The effect starts over at once: no position until the next render.
    EXPECT_FALSE(effect.mHasPosition);
}

TEST(SourceParameters, ValuesReachTheEffectAtTheNextRender)
{
    ContextHandle ctx(1, 48000, 256);
    ASSERT_NE(ctx.get(), nullptr);
    // Bound once and read both before and after the render, so the same effect object must serve
    // the source throughout.
    const KyrHQ::HRTFEffect& effect = *ctx.get()->PAVState->veltra_hq_effects[0];
    kyrtest::Samples src(256), left(256), right(256);
    src[3] = 1.0f;
    // The values chosen differ from the effect's initial ones checked below: minimum distance 2
    // against 0.25, radius 0.5 against 0, gain 0.3 against 1. A setter that wrote through at once
    // would therefore be seen.
    ASSERT_EQ(kyrAudio_SetAudioSourcePos(ctx, 0, 1.0f, 2.0f, 3.0f), 0);
    ASSERT_EQ(kyrAudio_SetAudioSourceRange(ctx, 0, 2.0f, 12.0f), 0);
    ASSERT_EQ(kyrAudio_SetAudioSourceRadius(ctx, 0, 0.5f), 0);
    ASSERT_EQ(kyrAudio_SetAudioSourceAttenuationMode(ctx, 0, kyrAudioSourceAttenuationMode_Fixed, 0.3f), 0);
    // The setters have succeeded by now, yet the effect still shows its initial state; the new
    // values wait in the source record.
    EXPECT_FALSE(effect.mHasPosition);
    EXPECT_EQ(effect.mMinimumDistance, 0.25f);
    EXPECT_EQ(effect.mRadius, 0.0f);
    EXPECT_EQ(effect.mFixedGain, 1.0f);

    // This render is the hand-over point. The checks after it expect all the pending values to
    // have arrived together, in this one block.
    ASSERT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx, 0, 0, nullptr, left.data(), right.data(), src.data()), 0);
    EXPECT_TRUE(effect.mHasPosition);
    EXPECT_EQ(effect.mPosition.x, 1.0f);
    EXPECT_EQ(effect.mPosition.y, 2.0f);
    EXPECT_EQ(effect.mPosition.z, -3.0f); // public frame to engine frame
    EXPECT_EQ(effect.mMinimumDistance, 2.0f);
    EXPECT_EQ(effect.mMaximumDistance, 12.0f);
    // The reciprocal of the range's width, 1 / (12 - 2) = 0.1. It is derived by division, hence
    // the tolerant comparison where the copied values are compared exactly.
    EXPECT_FLOAT_EQ(effect.mRcpAttnRange, 0.1f);
    EXPECT_EQ(effect.mRadius, 0.5f);
    // The effect has its own mode enumeration, so the public mode is translated on the way and not
    // merely copied.
    EXPECT_EQ(effect.mMode, AttenuationMode_Fixed);
    EXPECT_EQ(effect.mFixedGain, 0.3f);
    EXPECT_EQ(effect.mNFdist, 1.0f);
}

// A fixed scale is a gain: beyond 120 dB or not a number it is refused and nothing is stored.
TEST(SourceParameters, FixedScaleBeyondItsRangeIsRefused)
{
    ContextHandle ctx(2);
    ASSERT_NE(ctx.get(), nullptr);
    // As a gain, 120 dB is 10^(120/20) = 1e6, and that value itself is still accepted; 1e7 would
    // be 140 dB. The limit applies to the magnitude, so -1.5e6 is refused, while -1 passes because
    // a negative sign alone is allowed.
    const struct
    {
        float scale;
        bool accepted;
    } cases[] = {{kInf, false}, {-kInf, false}, {kNaN, false}, {1e7f, false}, {-1.5e6f, false},
                 {1e6f, true},  {1.0f, true},   {0.0f, true},  {-1.0f, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.scale);
        // Puts the source back to a known mode and scale before each case. Both differ from what
        // the tested call passes, so a partly stored refusal would show in either one.
        ASSERT_EQ(
            kyrAudio_SetAudioSourceAttenuationMode(ctx, 1, kyrAudioSourceAttenuationMode_InverseSquare, 0.5f),
            0);
        // Opened after the preparing call, so the log holds only what the tested call and the
        // getter write.
        LogCapture log;
        const kyrResult result =
            kyrAudio_SetAudioSourceAttenuationMode(ctx, 1, kyrAudioSourceAttenuationMode_Fixed, c.scale);
        kyrAudioSourceAttenuationMode mode;
        float scale = 0.0f;
        // Read before branching, since both outcomes are judged by what the source now holds and
        // not by the result code alone.
        ASSERT_EQ(kyrAudio_GetAudioSourceAttenuationMode(ctx, 1, &mode, &scale), 0);
        if (c.accepted)
        {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(log.take().empty());
            EXPECT_EQ(mode, kyrAudioSourceAttenuationMode_Fixed);
            // Exact equality is meant: an accepted scale is stored unchanged, the limit 1e6 and
            // the negative value included.
            EXPECT_EQ(scale, c.scale);
        }
        else
        {
            EXPECT_EQ(result, kyrError_AudioInvalidParam);
            EXPECT_EQ(texts(log.take()), std::vector<std::string>{logLine(
                                             signatureOf("kyrAudio_SetAudioSourceAttenuationMode"),
                                             "kyrAudio_SetAudioSourceAttenuationMode", "Invalid parameter")});
            // The refused call changes neither half of the pair: the mode does not switch to Fixed
            // with the old scale left behind.
            EXPECT_EQ(mode, kyrAudioSourceAttenuationMode_InverseSquare);
            EXPECT_EQ(scale, 0.5f);
        }
    }
}
