// Shared reverb: construction and range, reverberation time and order count, the rebuild spacing,
// the convolved output (silence before the first send, the tail length, interleaved against split
// output, accumulation into the caller's buffers), reset, a response built for the listener rather
// than its world position, and the energy decay of the response against Sabine's formula.
#include "KYRAudio_Reverb.h"
#include "support/signals.h"
#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_HRTFContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using KyrHQ::HRTFContext;
using KyrHQ::Reverb;
using KyrHQ::Room;

namespace
{
const int kRate = 48000;

std::unique_ptr<HRTFContext> makeContext(int blockLength)
{
    std::unique_ptr<HRTFContext> ctx(new HRTFContext());
    ctx->settings.mSampleRate = kRate;
    ctx->settings.mAudioBufferSize = blockLength;
    ctx->snowmanConfig = SnowmanConfig{0.078f, 0.19f, 0.053f, 0.1f, 2.6179938f, 0.3f};
    EXPECT_EQ(ctx->hrtfManager.init(kRate), KyrHQ_SUCCESS);
    return ctx;
}

// A reverb set up the way the context creator does it.
std::unique_ptr<Reverb> makeReverb(HRTFContext* ctx)
{
    std::unique_ptr<Reverb> reverb(new Reverb());
    reverb->init(ctx);
    reverb->setAttenuationSettings(0.25f, 250.0f);
    return reverb;
}

Room box(float w, float h, float d, const float (&r)[6])
{
    Room room;
    room.dimensions[0] = w;
    room.dimensions[1] = h;
    room.dimensions[2] = d;
    for (int i = 0; i < 6; ++i)
        room.reflectionCoefficients[i] = r[i];
    room.position = KYR::Vector3f(0, 0, 0);
    room.orientation.setIdentity();
    return room;
}

Room uniformBox(float w, float h, float d, float r)
{
    return box(w, h, d, {r, r, r, r, r, r});
}

// Left and right output for a unit impulse at the start of the first send, over blocks blocks.
struct Response
{
    std::vector<float> left, right;
};

Response impulseResponse(Reverb& reverb, int blockLength, int blocks)
{
    Response r;
    r.left.assign(static_cast<size_t>(blockLength * blocks), 0.0f);
    r.right.assign(r.left.size(), 0.0f);
    std::vector<float> send(static_cast<size_t>(blockLength), 0.0f);
    for (int b = 0; b < blocks; ++b)
    {
        send[0] = b == 0 ? 1.0f : 0.0f;
        reverb.process(send.data(), &r.left[static_cast<size_t>(b * blockLength)],
                       &r.right[static_cast<size_t>(b * blockLength)], blockLength);
    }
    return r;
}

double energy(const Response& r, size_t from, size_t to)
{
    return kyrtest::energy(r.left, from, to) + kyrtest::energy(r.right, from, to);
}

// Runs silent blocks until the rebuild in progress, which a reflective room spreads over several
// blocks, is complete.
void settle(Reverb& reverb, int blockLength)
{
    std::vector<float> silence(static_cast<size_t>(blockLength), 0.0f), l(silence.size()), r(silence.size());
    do
        reverb.process(silence.data(), l.data(), r.data(), blockLength);
    while (reverb.rebuildInProgress());
}

int blocksFor(int samples, int blockLength)
{
    return (samples + blockLength - 1) / blockLength + 1;
}
} // namespace

TEST(Reverb, ConstructionInitAndRange)
{
    Reverb reverb;
    EXPECT_EQ(reverb.mContext, nullptr);
    EXPECT_EQ(reverb.mConvolution, nullptr);
    ASSERT_NE(reverb.mIR[0], nullptr);
    ASSERT_NE(reverb.mIR[1], nullptr);
    ASSERT_NE(reverb.mIRScratch, nullptr);
    for (int i = 0; i < Reverb::IR_LENGTH_MAXIMUM; ++i)
        ASSERT_TRUE(reverb.mIR[0][i] == 0.0f && reverb.mIR[1][i] == 0.0f) << i;
    EXPECT_EQ(reverb.mMinimumDistance, 1.0f);
    EXPECT_EQ(reverb.mMaximumDistance, 100.0f);
    EXPECT_EQ(reverb.mFixedGain, 0.0f);
    EXPECT_FALSE(reverb.mHasStarted);
    EXPECT_TRUE(reverb.mReverbDirty);
    for (float v : reverb.mCurrentRoom.dimensions)
        EXPECT_EQ(v, 0.0f);
    for (float v : reverb.mCurrentRoom.reflectionCoefficients)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(reverb.mCurrentRoom.position, KYR::Vector3f(0, 0, 0));
    EXPECT_EQ(reverb.mCurrentRoom.orientation, KYR::Matrix3f::identity());
    EXPECT_EQ(reverb.mRandomSeed, 0u);
    EXPECT_EQ(reverb.mRefreshCounter, 0);
    EXPECT_FALSE(reverb.useOladConvolver_);
    EXPECT_EQ(reverb.pOladConvolver_, nullptr);
    EXPECT_EQ(reverb.pSpatializer_, nullptr);
    EXPECT_EQ(reverb.irLength(), 0);

    auto ctx = makeContext(480);
    reverb.init(ctx.get());
    EXPECT_EQ(reverb.mContext, ctx.get());
    ASSERT_NE(reverb.mConvolution, nullptr);
    for (float* buffer : reverb.mMixBuffer)
        EXPECT_NE(buffer, nullptr);
    EXPECT_NE(reverb.mSwizScratch, nullptr);
    EXPECT_EQ(reverb.irLength(), 0);
    EXPECT_FALSE(reverb.mConvolution->started());

    // Range: a change marks the response dirty, the values in force do not.
    reverb.mReverbDirty = false;
    reverb.setAttenuationSettings(1.0f, 100.0f);
    EXPECT_FALSE(reverb.mReverbDirty);
    reverb.setAttenuationSettings(0.25f, 100.0f);
    EXPECT_TRUE(reverb.mReverbDirty);
    reverb.mReverbDirty = false;
    reverb.setAttenuationSettings(0.25f, 250.0f);
    EXPECT_TRUE(reverb.mReverbDirty);
    float mn = 0, mx = 0;
    reverb.getAttenuationSettings(&mn, &mx);
    EXPECT_EQ(mn, 0.25f);
    EXPECT_EQ(mx, 250.0f);

    // A second init replaces the filter and buffers without leaking (checked under ASan).
    reverb.init(ctx.get());
    EXPECT_NE(reverb.mConvolution, nullptr);
}

TEST(Reverb, ReverberationTimeAndOrderCount)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* name;
        Room room;
        float maximumDistance;
        float rt60; // NaN: not finite as checked below
        int orders;
    };
    const Case cases[] = {
        {"default room, range 250", uniformBox(8, 3, 5, 0.25f), 250.0f, 0.1620f, 11},
        {"default room, range 100", uniformBox(8, 3, 5, 0.25f), 100.0f, 0.1620f, 4},
        // Up and down weighted by W x H = 24, forward and back by W x D = 40.
        {"up 0.5, down 0.1", box(8, 3, 5, {0.25f, 0.25f, 0.5f, 0.1f, 0.25f, 0.25f}), 250.0f, 0.1654f, 11},
        {"forward 0.5, back 0.1", box(8, 3, 5, {0.25f, 0.25f, 0.25f, 0.25f, 0.5f, 0.1f}), 250.0f, 0.1677f,
         11},
        {"dead room", uniformBox(8, 3, 5, 0.0f), 250.0f, 0.1215f, 8},
        {"long range saturates", uniformBox(8, 3, 5, 0.9f), 250.0f, 1.2152f, 32},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const float rt = Reverb::reverberationTime(c.room);
        EXPECT_NEAR(rt, c.rt60, 5e-4f);
        EXPECT_EQ(Reverb::reflectionOrderCount(rt, c.maximumDistance, c.room), c.orders);
    }

    // Non-finite reverberation times are settled before any integer conversion.
    const Room zero = uniformBox(0, 0, 0, 0.25f);
    EXPECT_TRUE(std::isnan(Reverb::reverberationTime(zero)));
    EXPECT_EQ(Reverb::reflectionOrderCount(Reverb::reverberationTime(zero), 250.0f, zero), 0);
    const Room mirror = uniformBox(8, 3, 5, 1.0f);
    EXPECT_EQ(Reverb::reverberationTime(mirror), inf);
    EXPECT_EQ(Reverb::reflectionOrderCount(Reverb::reverberationTime(mirror), 250.0f, mirror), 32);
    const Room room = uniformBox(8, 3, 5, 0.25f);
    EXPECT_EQ(Reverb::reflectionOrderCount(nan, 250.0f, room), 0);
    EXPECT_EQ(Reverb::reflectionOrderCount(inf, 250.0f, room), 32);
    EXPECT_EQ(Reverb::reflectionOrderCount(-inf, 250.0f, room), 0);
    EXPECT_EQ(Reverb::reflectionOrderCount(0.162f, nan, room), 0);
    EXPECT_EQ(Reverb::reflectionOrderCount(0.162f, inf, room), 32);
    EXPECT_EQ(Reverb::reflectionOrderCount(0.162f, -250.0f, room), 0);
    EXPECT_EQ(Reverb::reflectionOrderCount(1e30f, 1e30f, room), 32);
}

TEST(Reverb, RebuildsFollowTheDirtyFlagAndTheRefreshSpacing)
{
    const int B = 256;
    auto ctx = makeContext(B);
    auto reverb = makeReverb(ctx.get());
    std::vector<float> send(B, 0.0f), left(B), right(B);

    // The first block rebuilds although the room has not changed: the reverb starts dirty.
    reverb->process(send.data(), left.data(), right.data(), B);
    EXPECT_FALSE(reverb->mReverbDirty);
    EXPECT_EQ(std::memcmp(&reverb->mCurrentRoom, &ctx->settings.mRoom, sizeof(Room)), 0);
    EXPECT_EQ(reverb->mRefreshCounter, 1);
    EXPECT_TRUE(reverb->mHasStarted);
    reverb->process(send.data(), left.data(), right.data(), B);
    EXPECT_EQ(reverb->mRefreshCounter, 2);

    // With the room changing every block, rebuilds come 16 blocks apart and a waiting change keeps
    // the old room recorded.
    std::vector<int> rebuilds;
    for (int block = 0; block < 40; ++block)
    {
        ctx->settings.mRoom.dimensions[0] = 8.0f + 0.01f * float(block + 1);
        const float before = reverb->mCurrentRoom.dimensions[0];
        reverb->process(send.data(), left.data(), right.data(), B);
        if (reverb->mCurrentRoom.dimensions[0] != before)
        {
            EXPECT_EQ(reverb->mCurrentRoom.dimensions[0], ctx->settings.mRoom.dimensions[0]);
            EXPECT_EQ(reverb->mRefreshCounter, 1);
            rebuilds.push_back(block);
        }
    }
    // Two blocks since the first rebuild: the change waits until the counter passes 15.
    EXPECT_EQ(rebuilds, (std::vector<int>{14, 30}));

    // A range change waits the same way, then rebuilds.
    for (int i = 0; i < 40; ++i)
        reverb->process(send.data(), left.data(), right.data(), B);
    EXPECT_GE(reverb->mRefreshCounter, Reverb::REFRESH_SPACING);
    reverb->setAttenuationSettings(0.5f, 200.0f);
    reverb->process(send.data(), left.data(), right.data(), B);
    EXPECT_FALSE(reverb->mReverbDirty);
    EXPECT_EQ(reverb->mRefreshCounter, 1);

    // The counter saturates instead of overflowing, and a change is still rebuilt from there.
    reverb->mRefreshCounter = INT_MAX - 1;
    reverb->process(send.data(), left.data(), right.data(), B);
    reverb->process(send.data(), left.data(), right.data(), B);
    EXPECT_EQ(reverb->mRefreshCounter, INT_MAX);
    ctx->settings.mRoom.reflectionCoefficients[WallUp] = 0.3f;
    reverb->process(send.data(), left.data(), right.data(), B);
    EXPECT_EQ(reverb->mRefreshCounter, 1);
    EXPECT_EQ(reverb->mCurrentRoom.reflectionCoefficients[WallUp], 0.3f);

    // After reset the next block rebuilds at once, even with the counter low.
    reverb->reset();
    EXPECT_FALSE(reverb->mHasStarted);
    EXPECT_TRUE(reverb->mReverbDirty);
    EXPECT_EQ(reverb->mRefreshCounter, 0);
    reverb->process(send.data(), left.data(), right.data(), B);
    EXPECT_FALSE(reverb->mReverbDirty);
    EXPECT_EQ(reverb->mRefreshCounter, 1);
}

TEST(Reverb, SilentBeforeTheFirstSendAndTailMatchesIrLength)
{
    const int B = 512;
    auto ctx = makeContext(B);
    auto reverb = makeReverb(ctx.get());
    std::vector<float> send(B, 0.0f), left(B, 0.0f), right(B, 0.0f);

    // A silent send leaves the outputs exactly as they were.
    for (int b = 0; b < 4; ++b)
    {
        reverb->process(send.data(), left.data(), right.data(), B);
        for (int i = 0; i < B; ++i)
            ASSERT_TRUE(left[i] == 0.0f && right[i] == 0.0f) << b << " " << i;
    }

    // The default room rendered with orders 3 to 10 gives a tail of a few thousand samples.
    const int L = reverb->irLength();
    ASSERT_GT(L, 1000);
    ASSERT_LE(L, Reverb::IR_LENGTH_MAXIMUM);

    // An impulse mid-block: nothing before it, the tail ends with irLength.
    const int at = 100;
    const int blocks = blocksFor(at + L, B) + 1;
    std::vector<float> outL(size_t(B * blocks), 0.0f), outR(outL.size(), 0.0f);
    for (int b = 0; b < blocks; ++b)
    {
        std::fill(send.begin(), send.end(), 0.0f);
        if (b == 0) send[at] = 1.0f;
        reverb->process(send.data(), &outL[size_t(b * B)], &outR[size_t(b * B)], B);
    }
    Response r{outL, outR};
    // The response starts with the nearest image of order 3. With the source at the centre of the
    // box, image (kx, ky, kz) lies at (kx W, ky H, kz D) and has order |kx| + |ky| + |kz|.
    const float* dims = ctx->settings.mRoom.dimensions;
    double nearest = 1e9;
    for (int kx = -3; kx <= 3; ++kx)
        for (int ky = -3; ky <= 3; ++ky)
            for (int kz = -3; kz <= 3; ++kz)
                if (std::abs(kx) + std::abs(ky) + std::abs(kz) == 3)
                    nearest =
                        std::min(nearest, std::sqrt(std::pow(kx * dims[0], 2) + std::pow(ky * dims[1], 2) +
                                                    std::pow(kz * dims[2], 2)));
    const int arrival = at + int(std::lround(nearest / 343.0 * kRate));
    const int itd = 48; // the largest interaural delay at 48000 Hz is below 1 ms
    float peak = 0.0f;
    for (size_t i = 0; i < outL.size(); ++i)
        peak = std::max(peak, std::max(std::fabs(outL[i]), std::fabs(outR[i])));
    ASSERT_GT(peak, 0.0f);
    // Before that only the transform's rounding (far below -100 dB): no direct sound and no image of
    // orders 1 and 2 (those arrive from about 420 and 816 samples on).
    for (int i = 0; i < arrival - itd; ++i)
        ASSERT_TRUE(std::fabs(outL[i]) < 1e-5f * peak && std::fabs(outR[i]) < 1e-5f * peak) << i;
    EXPECT_GT(energy(r, size_t(arrival - itd), size_t(arrival + 128 + itd)), 1e-4 * double(peak) * peak);
    const double last = energy(r, size_t(at + L - 128), size_t(at + L));
    EXPECT_GT(last, 0.0);
    // After the tail only rounding remains, and once the impulse has left the input window of the
    // last partition, exact zeros.
    EXPECT_LT(energy(r, size_t(at + L), outL.size()), 1e-8 * last);
    const size_t partitionEnd = size_t(((L + B - 1) / B + 1) * B);
    ASSERT_LT(partitionEnd, outL.size());
    for (size_t i = partitionEnd; i < outL.size(); ++i)
        ASSERT_TRUE(outL[i] == 0.0f && outR[i] == 0.0f) << i;
}

TEST(Reverb, InterleavedAndSplitOutputsAgreeAndAccumulate)
{
    const int B = 480;
    auto ctx = makeContext(B);
    auto split = makeReverb(ctx.get());
    auto interleaved = makeReverb(ctx.get());
    auto fresh = makeReverb(ctx.get());

    const std::vector<float> stream = kyrtest::noise(3 * 12 * static_cast<size_t>(B), 1u);
    size_t next = 0;
    auto noise = [&stream, &next] { return stream[next++]; };
    std::vector<float> send(B), left(B), right(B), zl(B), zr(B), both(2 * B);
    for (int b = 0; b < 12; ++b)
    {
        for (int i = 0; i < B; ++i)
        {
            send[i] = b < 3 ? 0.1f * noise() : 0.0f;
            left[i] = zl[i] = 0.5f * noise(); // what the caller already had
            right[i] = zr[i] = 0.5f * noise();
            both[2 * i] = left[i];
            both[2 * i + 1] = right[i];
        }
        std::vector<float> rl(B, 0.0f), rr(B, 0.0f);
        fresh->process(send.data(), rl.data(), rr.data(), B);
        split->process(send.data(), left.data(), right.data(), B);
        interleaved->process(send.data(), both.data(), nullptr, B);
        for (int i = 0; i < B; ++i)
        {
            ASSERT_EQ(both[2 * i], left[i]) << b << " " << i;
            ASSERT_EQ(both[2 * i + 1], right[i]) << b << " " << i;
            ASSERT_EQ(left[i], zl[i] + rl[i]) << b << " " << i;
            ASSERT_EQ(right[i], zr[i] + rr[i]) << b << " " << i;
        }
    }
}

TEST(Reverb, CallsOutsideTheContractChangeNothing)
{
    const int B = 256;
    auto ctx = makeContext(B);
    auto reverb = makeReverb(ctx.get());
    std::vector<float> send(2 * B, 1.0f), left(2 * B, 0.25f), right(2 * B, 0.25f);
    struct Case
    {
        const char* name;
        const float* in;
        float* left;
        float* right;
        int length;
    };
    const Case cases[] = {
        {"no left output", send.data(), nullptr, right.data(), B},
        {"no frames", send.data(), left.data(), right.data(), 0},
        {"negative length", send.data(), left.data(), right.data(), -5},
        {"longer than a block", send.data(), left.data(), right.data(), B + 1},
        {"no send", nullptr, left.data(), right.data(), B},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        reverb->process(c.in, c.left, c.right, c.length);
        EXPECT_FALSE(reverb->mHasStarted);
        EXPECT_TRUE(reverb->mReverbDirty);
        for (size_t i = 0; i < left.size(); ++i)
            ASSERT_TRUE(left[i] == 0.25f && right[i] == 0.25f) << i;
    }

    // A reverb that was never bound renders nothing and reports no tail.
    Reverb unbound;
    unbound.process(send.data(), left.data(), right.data(), B);
    unbound.refreshLateReverberation();
    unbound.reset();
    EXPECT_EQ(unbound.irLength(), 0);
    for (size_t i = 0; i < left.size(); ++i)
        ASSERT_TRUE(left[i] == 0.25f && right[i] == 0.25f) << i;
}

// Reset forgets the input but keeps the response in force: the sound that follows is heard with
// it at once, in the reflective room too, whose rebuild takes many blocks.
TEST(Reverb, ResetClearsTheStateAndKeepsTheResponse)
{
    const int B = 512;
    for (const float reflection : {0.25f, 0.9f})
    {
        SCOPED_TRACE(reflection);
        auto ctx = makeContext(B);
        ctx->settings.mRoom = uniformBox(8, 3, 5, reflection);
        auto reverb = makeReverb(ctx.get());
        settle(*reverb, B);
        const int L0 = reverb->irLength();
        ASSERT_GT(L0, 0);
        const int blocks = blocksFor(L0, B);
        auto freshReverb = makeReverb(ctx.get());
        settle(*freshReverb, B);
        const Response reference = impulseResponse(*freshReverb, B, blocks);

        // Feed noise, stop in the middle of the tail, reset.
        std::vector<float> send(B), left(B), right(B);
        for (int b = 0; b < 3; ++b)
        {
            for (int i = 0; i < B; ++i)
                send[i] = std::sin(0.01f * float(b * B + i));
            reverb->process(send.data(), left.data(), right.data(), B);
        }
        reverb->reset();
        EXPECT_FALSE(reverb->mHasStarted);
        EXPECT_TRUE(reverb->mReverbDirty);
        EXPECT_EQ(reverb->mRefreshCounter, 0);
        EXPECT_EQ(reverb->irLength(), L0);

        // Nothing of the old tail comes out, and a new impulse renders like a fresh reverb while
        // the rebuild that reset asks for runs.
        std::fill(send.begin(), send.end(), 0.0f);
        std::vector<float> l(B, 0.0f), r(B, 0.0f);
        reverb->process(send.data(), l.data(), r.data(), B);
        for (int i = 0; i < B; ++i)
            ASSERT_TRUE(l[i] == 0.0f && r[i] == 0.0f) << i;
        reverb->reset();
        const Response again = impulseResponse(*reverb, B, blocks);
        double diff = 0.0;
        for (size_t i = 0; i < again.left.size(); ++i)
            diff +=
                std::fabs(again.left[i] - reference.left[i]) + std::fabs(again.right[i] - reference.right[i]);
        EXPECT_LT(diff, 1e-6 * (1.0 + std::sqrt(energy(reference, 0, reference.left.size()))));
        EXPECT_GT(energy(again, 0, again.left.size()), 0.0);
    }
}

TEST(Reverb, BuiltForTheListenerNotItsWorldPosition)
{
    const int B = 1024;
    auto ctx = makeContext(B);
    auto atOrigin = makeReverb(ctx.get());
    const Response reference = impulseResponse(*atOrigin, B, 8);
    ASSERT_GT(energy(reference, 0, reference.left.size()), 0.0);

    // The room is centred on the listener wherever it stands.
    const KYR::Vector3f positions[] = {{3.0f, 1.0f, -2.0f}, {250.0f, 0.0f, 400.0f}, {-5000.0f, 20.0f, 1e4f}};
    for (const KYR::Vector3f& p : positions)
    {
        ctx->listener.setOrientation(p, KYR::Vector3f(0, 0, 1), KYR::Vector3f(0, 1, 0));
        auto moved = makeReverb(ctx.get());
        const Response r = impulseResponse(*moved, B, 8);
        for (size_t i = 0; i < r.left.size(); ++i)
        {
            ASSERT_EQ(r.left[i], reference.left[i]) << p.x << " " << i;
            ASSERT_EQ(r.right[i], reference.right[i]) << p.x << " " << i;
        }
    }
}

// In a reflective room a rebuild is spread over blocks with a fixed image budget per block. The
// same send goes through "spread", which rebuilds as audio runs, and through "whole", whose
// responses are rebuilt at once, at its start and in the block in which spread completes its
// second rebuild; "kept" never sees the room change. While a rebuild runs the old response plays
// on (spread equals kept); once it is complete spread equals whole sample for sample, jitter on.
TEST(Reverb, RebuildSpreadOverBlocksPostsWhatAWholeRebuildGives)
{
    const int B = 256, blocks = 90, change = 40;
    const Room first = uniformBox(8, 3, 9, 0.9f), second = uniformBox(9, 3.5f, 8, 0.88f);
    std::vector<std::vector<float>> sends(blocks, std::vector<float>(B, 0.0f));
    uint32_t noise = 5u;
    for (int b = 20; b < blocks; ++b)
        for (float& x : sends[static_cast<size_t>(b)])
        {
            noise = noise * 1664525u + 1013904223u;
            x = 0.1f * (static_cast<float>(noise >> 8) / 8388608.0f - 1.0f);
        }

    // Renders the send; before block b, roomAt(b) is the context's room and wholeAt(b) says whether
    // to rebuild the response whole. Records whether a spread rebuild ran after each block.
    struct Run
    {
        std::vector<float> left, right;
        std::vector<bool> rebuilding;
    };
    auto render = [&](auto roomAt, auto wholeAt)
    {
        auto ctx = makeContext(B);
        ctx->settings.mReverbRandomizationEnabled = true;
        ctx->listener.setOrientation(KYR::Vector3f(0, 0, 0), KYR::Vector3f(0.6f, 0, 0.8f),
                                     KYR::Vector3f(0, 1, 0));
        auto reverb = makeReverb(ctx.get());
        reverb->mRandomSeed = 4321u;
        Run run;
        run.left.assign(static_cast<size_t>(B * blocks), 0.0f);
        run.right.assign(run.left.size(), 0.0f);
        for (int b = 0; b < blocks; ++b)
        {
            ctx->settings.mRoom = roomAt(b);
            if (wholeAt(b)) reverb->refreshLateReverberation();
            reverb->process(sends[static_cast<size_t>(b)].data(), &run.left[static_cast<size_t>(b * B)],
                            &run.right[static_cast<size_t>(b * B)], B);
            run.rebuilding.push_back(reverb->rebuildInProgress());
        }
        return run;
    };
    auto same = [&](const Run& x, const Run& y, int from, int to)
    {
        const size_t a = static_cast<size_t>(from * B), e = static_cast<size_t>(to * B);
        return std::equal(x.left.begin() + a, x.left.begin() + e, y.left.begin() + a) &&
               std::equal(x.right.begin() + a, x.right.begin() + e, y.right.begin() + a);
    };

    const Run spread = render([&](int b) { return b < change ? first : second; }, [](int) { return false; });
    // The first rebuild and the one after the change each take several blocks.
    int firstDone = 0;
    while (spread.rebuilding[static_cast<size_t>(firstDone)])
        ++firstDone;
    int secondDone = change;
    ASSERT_TRUE(spread.rebuilding[static_cast<size_t>(change)]);
    while (secondDone < blocks && spread.rebuilding[static_cast<size_t>(secondDone)])
        ++secondDone;
    ASSERT_LT(secondDone, blocks);
    EXPECT_GE(firstDone, 2);
    EXPECT_GE(secondDone - change, 2);

    const Run whole = render([&](int b) { return b < secondDone ? first : second; },
                             [&](int b) { return b == 0 || b == secondDone; });
    const Run kept = render([&](int) { return first; }, [](int b) { return b == 0; });
    EXPECT_TRUE(same(spread, whole, firstDone, blocks));
    EXPECT_TRUE(same(spread, kept, 0, secondDone));
    EXPECT_FALSE(same(spread, kept, secondDone, blocks));
    // Nothing plays before the first response is complete; the send is silent until block 20.
    EXPECT_TRUE(
        std::all_of(spread.left.begin(), spread.left.begin() + 20 * B, [](float v) { return v == 0.0f; }));
}

// A reset or a whole rebuild abandons a spread rebuild and leaves the synthesis buffers clean: the
// next response is the one a fresh reverb builds.
TEST(Reverb, AbandonedRebuildLeavesNothingBehind)
{
    const int B = 256;
    auto ctx = makeContext(B);
    ctx->settings.mRoom = uniformBox(8, 3, 9, 0.9f);
    auto fresh = makeReverb(ctx.get());
    settle(*fresh, B);
    const Response reference = impulseResponse(*fresh, B, 12);

    for (int how = 0; how < 2; ++how)
    {
        SCOPED_TRACE(how == 0 ? "reset" : "whole rebuild");
        auto reverb = makeReverb(ctx.get());
        std::vector<float> silence(B, 0.0f), l(B), r(B);
        reverb->process(silence.data(), l.data(), r.data(), B);
        ASSERT_TRUE(reverb->rebuildInProgress());
        if (how == 0)
            reverb->reset();
        else
            reverb->refreshLateReverberation();
        EXPECT_FALSE(reverb->rebuildInProgress());
        if (how == 0) settle(*reverb, B);
        for (int i = 0; i < Reverb::IR_LENGTH_MAXIMUM; ++i)
            ASSERT_TRUE(reverb->mIR[0][i] == 0.0f && reverb->mIR[1][i] == 0.0f) << i;
        const Response again = impulseResponse(*reverb, B, 12);
        EXPECT_EQ(again.left, reference.left);
        EXPECT_EQ(again.right, reference.right);
    }
}

// A response built away from the audio thread is the one a whole rebuild gives for the state it
// began with. A build that a rebuild of a later change overtakes is dropped, and one still running
// on the audio thread goes on to replace it.
TEST(Reverb, ABuildOffTheAudioThreadIsHandedOverUnlessOvertaken)
{
    const int B = 256;
    const Room a = uniformBox(8, 3, 9, 0.9f), b = uniformBox(6, 3, 5, 0.6f);
    // The response a whole rebuild gives for room.
    const auto wholeFor = [&](const Room& room)
    {
        auto ctx = makeContext(B);
        ctx->settings.mRoom = room;
        auto reverb = makeReverb(ctx.get());
        reverb->refreshLateReverberation();
        return std::vector<float>(reverb->mResponse[0], reverb->mResponse[0] + reverb->mResponseLength);
    };
    const std::vector<float> forA = wholeFor(a), forB = wholeFor(b);
    ASSERT_FALSE(forA.empty());
    ASSERT_NE(forA, forB);

    enum Meanwhile
    {
        Nothing,        // the build is handed over
        LaterCompletes, // room b changes and its rebuild completes before the hand-over
        LaterRuns       // room b's rebuild is still running at the hand-over
    };
    for (const Meanwhile meanwhile : {Nothing, LaterCompletes, LaterRuns})
    {
        SCOPED_TRACE(meanwhile);
        auto ctx = makeContext(B);
        auto reverb = makeReverb(ctx.get());
        settle(*reverb, B);
        reverb->mRefreshCounter = Reverb::REFRESH_SPACING;

        ctx->settings.mRoom = a;
        ASSERT_TRUE(reverb->responseOutdated());
        KyrHQ::ReverbBuild build;
        ASSERT_TRUE(reverb->beginBuild(build));
        EXPECT_FALSE(reverb->responseOutdated());
        EXPECT_FALSE(reverb->beginBuild(build)); // nothing more to build for
        std::vector<float> silence(B, 0.0f), l(B), r(B);
        if (meanwhile != Nothing)
        {
            ctx->settings.mRoom = b;
            reverb->process(silence.data(), l.data(), r.data(), B);
            ASSERT_TRUE(reverb->rebuildInProgress());
            if (meanwhile == LaterCompletes) settle(*reverb, B);
        }
        build.run();
        reverb->install(build);
        const std::vector<float> installed(reverb->mResponse[0],
                                           reverb->mResponse[0] + reverb->mResponseLength);
        EXPECT_EQ(installed, meanwhile == LaterCompletes ? forB : forA);
        EXPECT_EQ(reverb->irLength(), static_cast<int>(installed.size()));
        settle(*reverb, B);
        const std::vector<float> last(reverb->mResponse[0], reverb->mResponse[0] + reverb->mResponseLength);
        EXPECT_EQ(last, meanwhile == Nothing ? forA : forB);
        EXPECT_FALSE(reverb->responseOutdated());
        for (int i = 0; i < Reverb::IR_LENGTH_MAXIMUM; ++i)
            ASSERT_TRUE(reverb->mIR[0][i] == 0.0f && reverb->mIR[1][i] == 0.0f) << i;
    }
}

// Schroeder backward integration of the response energy; the reverberation time is extrapolated
// from the fall from -5 to -25 dB. Expected: Sabine's formula with the geometric wall areas and
// the energy absorption 1 - r^2 of walls that scale the sound pressure by r.
TEST(Reverb, EnergyDecayFollowsSabine)
{
    const int B = 1024;
    struct Case
    {
        const char* name;
        Room room;
    };
    const Case cases[] = {
        {"6 x 4 x 5, r 0.85", uniformBox(6, 4, 5, 0.85f)},
        {"10 x 4 x 7, r 0.8", uniformBox(10, 4, 7, 0.8f)},
        // Walls differ, but every axis absorbs alike: an undiffused box with one slowly decaying axis
        // would hold that axis' modes far longer than Sabine's average predicts.
        {"5 x 4 x 6, walls 0.9 and 0.75", box(5, 4, 6, {0.9f, 0.75f, 0.75f, 0.9f, 0.9f, 0.75f})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto ctx = makeContext(B);
        ctx->settings.mReverbRandomizationEnabled = false;
        ctx->settings.mRoom = c.room;
        auto reverb = makeReverb(ctx.get());
        settle(*reverb, B);
        const Response r = impulseResponse(*reverb, B, Reverb::IR_LENGTH_MAXIMUM / B + 2);

        const float W = c.room.dimensions[0], H = c.room.dimensions[1], D = c.room.dimensions[2];
        const float* k = c.room.reflectionCoefficients;
        const double areas[6] = {H * D, H * D, W * D, W * D, W * H, W * H};
        double absorption = 0.0;
        for (int w = 0; w < 6; ++w)
            absorption += areas[w] * (1.0 - double(k[w]) * k[w]);
        const double sabine = 0.161 * W * H * D / absorption;

        std::vector<double> schroeder(r.left.size() + 1, 0.0);
        for (size_t i = r.left.size(); i-- > 0;)
            schroeder[i] = schroeder[i + 1] + double(r.left[i]) * r.left[i] + double(r.right[i]) * r.right[i];
        ASSERT_GT(schroeder[0], 0.0);
        auto crossing = [&](double dB)
        {
            const double level = schroeder[0] * std::pow(10.0, dB / 10.0);
            size_t i = 0;
            while (i < schroeder.size() && schroeder[i] > level)
                ++i;
            return double(i) / kRate;
        };
        const double t60 = 3.0 * (crossing(-25.0) - crossing(-5.0));
        RecordProperty(c.name, std::to_string(t60) + " s against " + std::to_string(sabine) + " s");
        EXPECT_NEAR(t60 / sabine, 1.0, 0.3) << "measured " << t60 << " s, Sabine " << sabine << " s";
    }
}

TEST(Reverb, HeldByTheContextBetweenTheRegistryAndTheRoomAnalyzer)
{
    auto ctx = makeContext(256);
    const char* manager = reinterpret_cast<const char*>(&ctx->hrtfManager);
    const char* reverb = reinterpret_cast<const char*>(&ctx->reverb);
    const char* analyzer = reinterpret_cast<const char*>(&ctx->roomAnalyzer);
    EXPECT_LT(manager, reverb);
    EXPECT_LT(reverb, analyzer);

    // Bound the way the context creator does it, the context's own reverb renders.
    ctx->reverb.init(ctx.get());
    ctx->reverb.setAttenuationSettings(0.25f, 250.0f);
    const Response r = impulseResponse(ctx->reverb, 256, 8);
    EXPECT_GT(energy(r, 0, r.left.size()), 0.0);
}
