// Overlap-add convolver and its IR manager: outputs against a plain time-domain convolution
// written here (after the documented output scale 3.6 / gain x fftLen^-0.5 and envelope weights)
// and against a time-domain model of several channels, pre-delays, envelopes and fades
// (support/olad_reference.h), IR blocks read back through an inverse transform, envelope weights
// from their closed form.
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_OladConvolver.h"
#include "KYRAudio_Reverb.h"
#include "pffft.h"
#include "support/olad_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
using KyrHQ::OladConvolver;
using KyrHQ::OladConv::IRheader;
using KyrHQ::OladConv::IRmgr;

// At 48000 Hz one partition lasts about 10.7 ms, which gives the 93.75 partitions per second used
// by the fade tests. Transforms are twice this length, 1024 points.
const uint32_t kPart = 512;
const uint32_t kRate = 48000;

// Blocks from prepareIR live in pffft's aligned memory, so the default delete would not match
// their allocation.
struct BlockDeleter
{
    void operator()(const IRheader* h) const { pffft_aligned_free(const_cast<IRheader*>(h)); }
};
// Sole owner of a prepared block. setIR is handed only the raw pointer, so each test keeps its
// Block in scope for as long as it processes with it.
typedef std::unique_ptr<const IRheader, BlockDeleter> Block;

// Channel c of an impulse response as float PCM, interleaved into a block by the convolver.
Block makeBlock(OladConvolver& conv, const std::vector<std::vector<float>>& ir, float threshold = 0.0f,
                uint32_t rate = kRate, uint32_t part = kPart)
{
    const uint32_t channels = static_cast<uint32_t>(ir.size());
    size_t longest = 0;
    for (const auto& taps : ir)
        longest = std::max(longest, taps.size());
    const uint32_t frames = static_cast<uint32_t>(longest);
    // Shorter channels end in zeros.
    std::vector<float> pcm(static_cast<size_t>(frames) * channels, 0.0f);
    for (uint32_t c = 0; c < channels; ++c)
        for (size_t f = 0; f < ir[c].size(); ++f)
            pcm[f * channels + c] = ir[c][f];
    size_t size = 0;
    return Block(conv.prepareIR("test", channels, rate, frames, 4, part, threshold, pcm.data(), size));
}

// The fixed seed makes runs repeatable. Expected values are computed from the same vector, so no
// test depends on the particular numbers drawn.
std::vector<float> randomSignal(size_t n, uint32_t seed, float amplitude = 0.5f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amplitude, amplitude);
    std::vector<float> v(n);
    for (float& x : v)
        x = u(rng);
    return v;
}

// Runs mono input through the convolver frame by frame into four output channels.
std::vector<std::vector<float>> run(OladConvolver& conv, const std::vector<float>& input, uint32_t frame)
{
    std::vector<std::vector<float>> out(4, std::vector<float>(input.size(), 0.0f));
    std::vector<float> scratch(4 * frame);
    // Only whole frames are processed; a shorter remainder would stay zero in the output. The
    // tests therefore pass lengths that are multiples of the frame, such as 4096 samples for
    // frames of 1024, 512 or 256.
    for (size_t pos = 0; pos + frame <= input.size(); pos += frame)
    {
        // One input pointer is supplied, so the convolver must have been built with a single
        // input.
        const float* in[1] = {&input[pos]};
        float* o[4] = {&out[0][pos], &out[1][pos], &out[2][pos], &out[3][pos]};
        conv.process(in, o, frame);
    }
    return out;
}

// scale x (input * ir), delayed by latency samples.
std::vector<float> reference(const std::vector<float>& input, const std::vector<float>& ir, double scale,
                             size_t latency)
{
    std::vector<float> out(input.size(), 0.0f);
    // The first latency samples stay zero. With latency 512, output 514 has m = 2 and sums taps 0
    // to 2 against inputs 2, 1 and 0.
    for (size_t n = latency; n < input.size(); ++n)
    {
        double s = 0.0;
        const size_t m = n - latency;
        // The bound k <= m treats everything before the signal as silence and keeps the unsigned m
        // - k from wrapping.
        for (size_t k = 0; k < ir.size() && k <= m; ++k)
            s += static_cast<double>(ir[k]) * input[m - k];
        out[n] = static_cast<float>(s * scale);
    }
    return out;
}

double maxAbs(const std::vector<float>& v)
{
    double m = 0.0;
    for (float x : v)
        m = std::max(m, static_cast<double>(std::fabs(x)));
    return m;
}

// The tolerance follows the peak of the expected signal: a peak of 0.5 allows an error of 1e-5.
// ASSERT_NEAR leaves only this helper at the first mismatch, so a failure prints one sample and
// the calling test carries on.
void expectClose(const std::vector<float>& got, const std::vector<float>& want, const std::string& what)
{
    // The floor of 1e-3 keeps the tolerance at 2e-8 or more when the expected signal is silent or
    // nearly so.
    const double tolerance = 2e-5 * std::max(maxAbs(want), 1e-3);
    for (size_t n = 0; n < want.size(); ++n)
        ASSERT_NEAR(got[n], want[n], tolerance) << what << " at " << n;
}

// The gain comes from the block itself, so two responses in one test generally have different
// scales. A gain of 1 gives 3.6 / 32 = 0.1125.
double outputScale(const IRheader& h)
{
    return 3.6 / h.gain_ / std::sqrt(2.0 * kPart);
}

// Each response shape is run at each frame length. A frame of 1024 carries two partitions per call
// and 512 carries one, both without delay; 256 has to be collected into a partition first and
// comes out one partition late.
TEST(OladConvolver, MatchesADirectConvolutionInDirectAndBufferedMode)
{
    struct Case
    {
        std::string name;
        std::vector<uint32_t> lengths; // taps per IR channel
    };
    // The 1300 taps fill two partitions of 512 and leave 276 for the third. The four-channel case
    // mixes lengths, so the shorter channels are padded with silence up to 1100 taps.
    const Case cases[] = {
        {"impulse", {1}},
        {"short random", {100}},
        {"three partitions, the last partial", {1300}},
        {"four channels", {700, 40, 1100, 300}},
    };
    const uint32_t frames[] = {1024, 512, 256};
    for (const Case& c : cases)
        for (uint32_t frame : frames)
        {
            const std::string what = c.name + ", frame " + std::to_string(frame);
            // The arguments are partition length, frame length, sample rate, longest response in
            // seconds, inputs and outputs. One second is about 94 partitions, ample for the
            // longest case here.
            OladConvolver conv(kPart, frame, kRate, 1.0f, 1, 4);
            ASSERT_TRUE(conv.isInitialized()) << what;
            std::vector<std::vector<float>> ir;
            for (size_t ch = 0; ch < c.lengths.size(); ++ch)
            {
                // Random taps stay within 0.5, so the 0.9 written next is certain to be the
                // largest.
                ir.push_back(randomSignal(c.lengths[ch], 10 + static_cast<uint32_t>(ch)));
                ir.back()[0] = 0.9f; // the peak is at tap 0 in every channel
            }
            const Block block = makeBlock(conv, ir);
            ASSERT_TRUE(block) << what;
            // With all four times at zero the response is used whole and unweighted, and since
            // nothing was loaded before, it applies from the first process call. That is why the
            // plain reference needs no envelope or fade.
            conv.setIR(block.get(), 0, 0, 0, 0);
            ASSERT_TRUE(conv.isActive());
            const std::vector<float> input = randomSignal(8 * kPart, 3);
            const auto out = run(conv, input, frame);
            const size_t latency = frame < kPart ? kPart : 0;
            for (uint32_t ch = 0; ch < 4; ++ch)
            {
                if (ch >= ir.size())
                {
                    // A one-channel response synthesises output 0 only.
                    EXPECT_EQ(maxAbs(out[ch]), 0.0) << what << " channel " << ch;
                    continue;
                }
                expectClose(out[ch], reference(input, ir[ch], outputScale(*block), latency),
                            what + " channel " + std::to_string(ch));
            }
        }
}

// Several inputs and outputs, pre-delays, sustains and releases, response and envelope changes with
// their fades, in direct and buffered mode, against the time-domain model. Ten partitions per
// second, so the times of a request are its partitions / 10.
TEST(OladConvolver, MatchesTheTimeDomainModelAcrossChannelsEnvelopesAndSwaps)
{
    using kyrtest::OladRequest;
    struct Shape
    {
        uint32_t part, frame, inputs, outputs, delayLine;
    };
    typedef std::vector<std::vector<uint32_t>> Responses; // taps per channel of each response
    struct Case
    {
        const char* name;
        Shape shape;
        Responses responses;
        std::vector<OladRequest> requests; // partitions: {call, response, pre, sustain, release, fade}
        bool quiet = false;                // input 1 (or 0) has gated partitions
    };
    const int A = 0, B = 1, none = -1;
    const Case cases[] = {
        {"whole response", {64, 64, 1, 1, 8}, {{200}}, {{0, A, 0, 0, 0, 0}}},
        {"pre-delay", {64, 64, 1, 1, 8}, {{150}}, {{0, A, 2, 0, 0, 0}}},
        {"pre-delay, buffered", {64, 16, 1, 2, 12}, {{300, 250}}, {{0, A, 3, 0, 0, 0}}},
        {"pre-delay cuts the response", {64, 128, 1, 1, 8}, {{420}}, {{0, A, 3, 0, 0, 0}}},
        {"pre-delay fills the delay line", {64, 64, 1, 1, 8}, {{300}}, {{0, A, 8, 0, 0, 0}}},
        {"sustain and release", {64, 64, 1, 1, 12}, {{500}}, {{0, A, 0, 2, 4, 0}}},
        {"release only, buffered", {64, 32, 1, 1, 12}, {{450}}, {{0, A, 0, 0, 5, 0}}},
        {"sustain only", {64, 128, 1, 1, 12}, {{600}}, {{0, A, 0, 3, 0, 0}}},
        {"envelope scaled, rounded down", {64, 64, 1, 1, 16}, {{448}}, {{0, A, 0, 6, 6, 0}}},
        {"envelope scaled after a pre-delay", {64, 32, 1, 1, 16}, {{440}}, {{0, A, 2, 6, 6, 0}}},
        {"two inputs, stereo response", {64, 64, 2, 2, 8}, {{300, 200}}, {{0, A, 1, 0, 0, 0}}},
        {"two inputs, mono response", {64, 128, 2, 3, 8}, {{250}}, {{0, A, 0, 0, 0, 0}}},
        {"three inputs, two channels", {64, 32, 3, 4, 8}, {{200, 180}}, {{0, A, 0, 1, 2, 0}}},
        {"four inputs, four channels", {64, 256, 4, 4, 8}, {{100, 200, 300, 150}}, {{0, A, 1, 2, 2, 0}}},
        {"one input, four channels", {64, 16, 1, 4, 12}, {{300, 90, 200, 250}}, {{0, A, 2, 1, 3, 0}}},
        {"gated partitions", {64, 64, 2, 2, 8}, {{300, 300}}, {{0, A, 1, 0, 0, 0}}, true},
        {"gated partitions, buffered", {64, 32, 1, 1, 8}, {{350}}, {{0, A, 0, 2, 2, 0}}, true},
        {"response swap", {64, 64, 1, 1, 8}, {{300}, {200}}, {{0, A, 0, 0, 0, 0}, {6, B, 0, 0, 0, 3}}},
        {"swap to a pre-delay",
         {64, 128, 1, 2, 12},
         {{300, 150}, {250}},
         {{0, A, 1, 0, 0, 0}, {3, B, 2, 0, 0, 2}}},
        {"swap to a longer one",
         {64, 32, 1, 1, 12},
         {{150}, {600}},
         {{0, A, 0, 0, 0, 0}, {10, B, 0, 0, 0, 4}}},
        {"swap without a fade",
         {64, 64, 2, 2, 8},
         {{200, 100}, {150, 250}},
         {{0, A, 0, 0, 0, 0}, {5, B, 0, 0, 0, 0}}},
        {"swap to an envelope", {64, 64, 1, 1, 12}, {{500}, {400}}, {{0, A, 0, 0, 0, 0}, {5, B, 0, 1, 3, 3}}},
        {"pre-delay change", {64, 64, 1, 1, 12}, {{300}}, {{0, A, 0, 0, 0, 0}, {4, A, 3, 0, 0, 2}}},
        {"release change", {64, 128, 1, 1, 16}, {{500}}, {{0, A, 0, 0, 0, 0}, {2, A, 0, 1, 6, 4}}},
        {"envelope change", {64, 16, 1, 2, 12}, {{620, 500}}, {{0, A, 0, 8, 0, 0}, {40, A, 2, 1, 2, 3}}},
        {"fade out", {64, 64, 1, 1, 8}, {{300}}, {{0, A, 0, 0, 0, 0}, {8, none, 0, 0, 0, 3}}},
        {"fade out, two a frame",
         {64, 128, 2, 2, 8},
         {{300, 200}},
         {{0, A, 1, 0, 0, 0}, {4, none, 0, 0, 0, 3}}},
        {"fade out, buffered", {64, 32, 1, 1, 8}, {{250}}, {{0, A, 0, 1, 2, 0}, {9, none, 0, 0, 0, 2}}},
        {"swap and back",
         {64, 64, 1, 1, 8},
         {{300}, {200}},
         {{0, A, 0, 0, 0, 0}, {4, B, 0, 0, 0, 2}, {10, A, 1, 0, 0, 3}}},
        {"one channel to four",
         {64, 64, 1, 4, 8},
         {{300}, {200, 100, 250, 150}},
         {{0, A, 0, 0, 0, 0}, {6, B, 0, 0, 0, 3}}},
        {"four to a longer one",
         {64, 128, 2, 4, 12},
         {{150, 100, 120, 90}, {500}},
         {{0, A, 1, 0, 0, 0}, {3, B, 0, 0, 0, 2}}},
        {"partition 128", {128, 256, 2, 2, 8}, {{600, 400}}, {{0, A, 1, 2, 2, 0}}},
        {"partition 128, buffered",
         {128, 64, 1, 1, 8},
         {{900}, {300}},
         {{0, A, 0, 3, 3, 0}, {12, B, 0, 0, 0, 2}}},
        {"partition 128, three a frame", {128, 384, 1, 2, 8}, {{700, 500}}, {{0, A, 2, 0, 0, 0}}},
        {"three a frame, swap", {64, 192, 1, 1, 8}, {{300}, {250}}, {{0, A, 0, 0, 0, 0}, {2, B, 1, 0, 0, 4}}},
    };
    uint32_t seed = 100;
    for (const Case& row : cases)
    {
        const Shape& c = row.shape;
        seed += 10;
        const uint32_t rate = 10 * c.part;
        const uint32_t steps = 24;
        // A delay line of exactly delayLine partitions.
        const float duration = (static_cast<float>(c.delayLine * c.part) - 0.5f) / static_cast<float>(rate);
        OladConvolver conv(c.part, c.frame, rate, duration, c.inputs, c.outputs);
        ASSERT_TRUE(conv.isInitialized()) << row.name;

        std::vector<Block> blocks;
        std::vector<kyrtest::OladResponse> responses;
        for (const std::vector<uint32_t>& lengths : row.responses)
        {
            kyrtest::OladResponse r;
            for (uint32_t taps : lengths)
            {
                r.channels.push_back(randomSignal(taps, seed + static_cast<uint32_t>(r.channels.size()) +
                                                            static_cast<uint32_t>(responses.size()) * 5));
                r.channels.back()[0] = 0.9f;
            }
            blocks.push_back(makeBlock(conv, r.channels, 0.0f, rate, c.part));
            ASSERT_TRUE(blocks.back()) << row.name;
            r.partitions = blocks.back()->numParts_;
            r.gain = blocks.back()->gain_;
            responses.push_back(r);
        }

        std::vector<std::vector<float>> in;
        for (uint32_t i = 0; i < c.inputs; ++i)
            in.push_back(randomSignal(steps * c.part, seed + 7 + i));
        if (row.quiet)
        {
            // Some partitions of one input peak at 0.005, below the gate; 13 and 14 are in delay-line
            // slots that once held partitions 5 and 6.
            std::vector<float>& x = in[std::min(1u, c.inputs - 1)];
            for (uint32_t q : {0u, 6u, 13u, 14u})
                for (uint32_t i = q * c.part; i < (q + 1) * c.part; ++i)
                    x[i] = x[i] * 0.01f;
        }

        std::vector<std::vector<float>> out(c.outputs, std::vector<float>(steps * c.part, 0.0f));
        size_t request = 0;
        for (uint32_t call = 0; call * c.frame < steps * c.part; ++call)
        {
            for (; request < row.requests.size() && row.requests[request].call == call; ++request)
            {
                const OladRequest& r = row.requests[request];
                const float perSecond = 10.0f;
                conv.setIR(r.response < 0 ? nullptr : blocks[static_cast<size_t>(r.response)].get(),
                           static_cast<float>(r.pre) / perSecond, static_cast<float>(r.sustain) / perSecond,
                           static_cast<float>(r.release) / perSecond,
                           r.fade == 0 ? 0.0f : (static_cast<float>(r.fade) - 0.5f) / perSecond);
            }
            std::vector<const float*> ip;
            std::vector<float*> op;
            for (auto& x : in)
                ip.push_back(&x[call * c.frame]);
            for (auto& y : out)
                op.push_back(&y[call * c.frame]);
            conv.process(ip.data(), op.data(), c.frame);
        }
        ASSERT_EQ(request, row.requests.size()) << row.name;

        const kyrtest::OladModel model({c.part, c.frame, c.outputs, c.delayLine}, responses);
        const std::vector<std::vector<double>> want = model.render(in, row.requests);
        ASSERT_EQ(want.size(), c.outputs) << row.name << ": the model does not queue requests";
        for (uint32_t ch = 0; ch < c.outputs; ++ch)
        {
            std::vector<float> expected(want[ch].begin(), want[ch].end());
            expectClose(out[ch], expected, std::string(row.name) + ", output " + std::to_string(ch));
        }
    }
}

// The quiet partition is about a hundredth of its neighbours, far above the comparison tolerance,
// so the test would fail if it were convolved after all.
TEST(OladConvolver, GatedInputPartitionsContributeNothing)
{
    OladConvolver conv(kPart, kPart, kRate, 1.0f, 1, 1);
    std::vector<std::vector<float>> ir = {randomSignal(900, 4)};
    ir[0][0] = 1.0f;
    const Block block = makeBlock(conv, ir);
    conv.setIR(block.get(), 0, 0, 0, 0);
    std::vector<float> input = randomSignal(8 * kPart, 5);
    // Partition 2 peaks at 0.005, below -45 dBFS.
    for (uint32_t i = 0; i < kPart; ++i)
        input[2 * kPart + i] *= 0.01f;
    // Scaling leaves a peak of at most 0.005; this sample fixes it at exactly that. The -45 dBFS
    // limit is about 0.0056, so the partition falls just under it.
    input[2 * kPart + 7] = 0.005f;
    // The expected input has the whole partition zeroed, not just its quietest samples. This also
    // removes its tail: with 900 taps it would have reached through partition 3 and into partition
    // 4.
    std::vector<float> gated = input;
    std::fill(gated.begin() + 2 * kPart, gated.begin() + 3 * kPart, 0.0f);
    const auto out = run(conv, input, kPart);
    expectClose(out[0], reference(gated, ir[0], outputScale(*block), 0), "gated partition");
}

TEST(OladConvolver, IdleConvolverHoldsItsDelayLineAndUnusedOutputsFallSilent)
{
    OladConvolver conv(kPart, 1024, kRate, 1.0f, 1, 4);
    const std::vector<float> input = randomSignal(4 * kPart, 6);
    // Without an IR: zeros out, and nothing enters the delay line.
    auto out = run(conv, input, 1024);
    // Exact zero is required, since an inactive convolver should write silence rather than leave
    // small residues.
    for (const auto& o : out)
        EXPECT_EQ(maxAbs(o), 0.0);

    std::vector<std::vector<float>> four;
    for (int ch = 0; ch < 4; ++ch)
    {
        four.push_back(randomSignal(1000, 20 + ch));
        four.back()[0] = 0.9f;
    }
    const Block wide = makeBlock(conv, four);
    // The narrow block is channel 0 of the wide one prepared alone, so switching to it leaves
    // outputs 1 to 3 without a response.
    const Block narrow = makeBlock(conv, {four[0]});
    conv.setIR(wide.get(), 0, 0, 0, 0);
    // The first IR hears only what arrives after it.
    out = run(conv, input, 1024);
    // The reference assumes silence before the input. Had the idle run been stored, its last
    // samples would ring through the 1000 taps into the start of this output.
    expectClose(out[2], reference(input, four[2], outputScale(*wide), 0), "first IR");

    // To a one-channel IR: outputs 1 to 3 end with their overlap instead of repeating it.
    conv.setIR(narrow.get(), 0, 0, 0, 0);
    // This run takes up the one-partition fade and the last overlap of the wide response; its
    // output is overwritten unread. Only the following run has to be silent on outputs 1 to 3.
    out = run(conv, input, 1024);
    out = run(conv, input, 1024);
    for (int ch = 1; ch < 4; ++ch)
        EXPECT_EQ(maxAbs(out[ch]), 0.0) << ch;
    // Guards against passing merely because the convolver went silent altogether.
    EXPECT_GT(maxAbs(out[0]), 0.0);
}

TEST(OladConvolver, ConstructionLimitsAndFrameLengths)
{
    struct Case
    {
        uint32_t part, frame, inputs, outputs;
        float duration;
        bool accepted;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Frames may equal the partition, be a multiple of it (1024) or divide it (128); 768 and 384
    // do neither. A partition of 500 would need a 1000-point real transform, and pffft wants a
    // multiple of 32. Zero, negative, infinite and NaN durations are refused as well.
    const Case cases[] = {
        {512, 512, 1, 4, 5.0f, true},  {512, 1024, 2, 2, 1.0f, true},  {512, 128, 4, 4, 0.1f, true},
        {512, 512, 0, 4, 1.0f, false}, {512, 512, 3, 2, 1.0f, false},  {512, 512, 1, 5, 1.0f, false},
        {0, 512, 1, 1, 1.0f, false},   {500, 500, 1, 1, 1.0f, false},  {512, 768, 1, 1, 1.0f, false},
        {512, 384, 1, 1, 1.0f, false}, {512, 0, 1, 1, 1.0f, false},    {512, 512, 1, 1, 0.0f, false},
        {512, 512, 1, 1, inf, false},  {512, 512, 1, 1, -1.0f, false}, {512, 512, 1, 1, NAN, false},
    };
    for (const Case& c : cases)
    {
        // A refused configuration still produces an object, so the result is read from
        // isInitialized rather than from a null pointer.
        std::unique_ptr<OladConvolver> conv(
            new OladConvolver(c.part, c.frame, kRate, c.duration, c.inputs, c.outputs));
        EXPECT_EQ(conv->isInitialized(), c.accepted)
            << c.part << " " << c.frame << " " << c.inputs << " " << c.outputs << " " << c.duration;
        // Checked on the heap address, for refused configurations too, because plain new must
        // deliver the 16-byte alignment.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(conv.get()) % 16, 0u);
    }
    // Another frame length than the constructed one gives zeros.
    OladConvolver conv(kPart, 1024, kRate, 1.0f, 1, 1);
    const Block block = makeBlock(conv, {{1.0f}});
    conv.setIR(block.get(), 0, 0, 0, 0);
    // The 3.0 is a marker: the call with 512 must clear exactly 512 samples and leave the next one
    // untouched, even though the convolver was built for 1024.
    std::vector<float> in(1024, 0.5f), out(1024, 3.0f);
    const float* i[1] = {in.data()};
    float* o[1] = {out.data()};
    conv.process(i, o, 512);
    EXPECT_EQ(std::count(out.begin(), out.begin() + 512, 0.0f), 512);
    EXPECT_EQ(out[512], 3.0f);
}

TEST(OladConvolver, CheckIRRefusesUnsuitableBlocks)
{
    OladConvolver conv(kPart, kPart, kRate, 1.0f, 1, 2);
    const Block good = makeBlock(conv, {randomSignal(600, 1), randomSignal(600, 2)});
    ASSERT_TRUE(good);
    EXPECT_TRUE(conv.checkIR(good.get()));
    EXPECT_TRUE(conv.checkIR(nullptr));
    const size_t bytes = 64 + good->spectralDataSize_;
    // Each change but the last keeps the spectral size consistent with the counts, so only the
    // condition under test can refuse the block.
    struct Case
    {
        const char* name;
        void (*change)(IRheader*);
        bool consistentSize;
    };
    const Case cases[] = {
        {"partition length", [](IRheader* h) { h->partLen_ = 256; }, true},
        {"no partitions", [](IRheader* h) { h->numParts_ = 0; }, true},
        {"sample rate", [](IRheader* h) { h->sampleRate_ = 44100; }, true},
        {"gain 0", [](IRheader* h) { h->gain_ = 0.0f; }, true},
        {"gain NaN", [](IRheader* h) { h->gain_ = NAN; }, true},
        {"more channels than outputs", [](IRheader* h) { h->numChannels_ = 3; }, true},
        {"no channels", [](IRheader* h) { h->numChannels_ = 0; }, true},
        {"spectral size", [](IRheader* h) { h->spectralDataSize_ += 4; }, false},
    };
    // Room for the spectra of three channels.
    const size_t room = 64 + good->spectralDataSize_ / 2 * 3;
    for (const Case& c : cases)
    {
        IRheader* copy = static_cast<IRheader*>(pffft_aligned_malloc(room));
        memset(copy, 0, room);
        memcpy(copy, good.get(), bytes);
        c.change(copy);
        if (c.consistentSize)
            copy->spectralDataSize_ = copy->numParts_ * copy->numChannels_ * 2 * copy->partLen_ * 4;
        EXPECT_FALSE(conv.checkIR(copy)) << c.name;
        conv.setIR(copy, 0, 0, 0, 0);
        EXPECT_FALSE(conv.isActive()) << c.name;
        pffft_aligned_free(copy);
    }
    // 32 bytes past a 64-byte boundary.
    unsigned char* raw = static_cast<unsigned char*>(pffft_aligned_malloc(bytes + 64));
    memcpy(raw + 32, good.get(), bytes);
    EXPECT_FALSE(conv.checkIR(reinterpret_cast<IRheader*>(raw + 32)));
    pffft_aligned_free(raw);
}

// The time-domain samples of partition p, channel c of a block.
std::vector<float> partitionSamples(const IRheader& h, uint32_t p, uint32_t c)
{
    PFFFT_Setup* setup = pffft_new_setup(static_cast<int>(2 * h.partLen_), PFFFT_REAL);
    // Spectra are stored partition by partition, with the channels inside each, 2 x partLen_
    // floats apiece. In a two-channel block, partition 1 of channel 1 starts at float (1 x 2 + 1)
    // x 1024 = 3072.
    std::vector<float> spectrum(
        h.getSpectralData() + (static_cast<size_t>(p) * h.numChannels_ + c) * 2 * h.partLen_,
        h.getSpectralData() + (static_cast<size_t>(p) * h.numChannels_ + c + 1) * 2 * h.partLen_);
    // pffft needs aligned buffers, which a vector does not promise, hence the second copy.
    float* buf = static_cast<float*>(pffft_aligned_malloc(spectrum.size() * sizeof(float)));
    memcpy(buf, spectrum.data(), spectrum.size() * sizeof(float));
    // The stored spectra are in pffft's internal order, so this must be the plain transform and
    // not the ordered one. A null work area makes pffft take it from the stack.
    pffft_transform(setup, buf, buf, nullptr, PFFFT_BACKWARD);
    std::vector<float> out(buf, buf + 2 * h.partLen_);
    for (float& x : out)
        x /= static_cast<float>(2 * h.partLen_);
    pffft_aligned_free(buf);
    pffft_destroy_setup(setup);
    return out;
}

TEST(OladConvolver, PrepareIRScalesPcmAndKeepsTheSoundingPartitions)
{
    OladConvolver conv(kPart, kPart, kRate, 1.0f, 1, 2);
    // 16-bit and sign-extended 24-bit samples, one frame of two channels.
    {
        const unsigned char pcm16[] = {0x00, 0x40, 0x00, 0x80};             // 16384, -32768
        const unsigned char pcm24[] = {0x00, 0x00, 0x40, 0x00, 0x00, 0x80}; // 4194304, -8388608
        size_t size = 0;
        for (int width : {2, 3})
        {
            const Block b(
                conv.prepareIR("pcm", 2, kRate, 1, width, kPart, 0.1f, width == 2 ? pcm16 : pcm24, size));
            ASSERT_TRUE(b) << width;
            // Header plus one partition: 64 + 2 channels x 1024 floats x 4 bytes = 8256.
            EXPECT_EQ(size, 64u + 2 * 2 * kPart * 4);
            EXPECT_NEAR(partitionSamples(*b, 0, 0)[0], 0.5f, 1e-6f) << width;
            EXPECT_NEAR(partitionSamples(*b, 0, 1)[0], -1.0f, 1e-6f) << width;
            EXPECT_EQ(std::string(b->originalName_), "pcm");
            // sqrt(0.25 + 1) / (2 channels x peak 1)
            EXPECT_NEAR(b->gain_, std::sqrt(1.25) / 2.0, 1e-6);
        }
        // Four refusals in turn: a width of one byte, a partition length other than the
        // convolver's, no channels and no frames.
        EXPECT_EQ(conv.prepareIR("pcm", 2, kRate, 1, 1, kPart, 0.1f, pcm16, size), nullptr);
        EXPECT_EQ(conv.prepareIR("pcm", 2, kRate, 1, 2, 256, 0.1f, pcm16, size), nullptr);
        EXPECT_EQ(conv.prepareIR("pcm", 0, kRate, 1, 2, kPart, 0.1f, pcm16, size), nullptr);
        EXPECT_EQ(conv.prepareIR("pcm", 2, kRate, 0, 2, kPart, 0.1f, pcm16, size), nullptr);
    }
    // Stereo 16-bit: partitions 0 to 2 below the threshold, 3 to 7 sounding, 8 quiet, 9 sounding.
    const uint32_t parts = 10, frames = parts * kPart;
    // The block should start at the first sounding partition and stop at the first quiet one after
    // it. That keeps source partitions 3 to 7 and drops 9 although it sounds.
    std::vector<int16_t> pcm(2 * frames, 0);
    std::vector<float> level = {0.001f, 0.001f, 0.001f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.001f, 0.5f};
    double energy = 0.0;
    for (uint32_t f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c)
        {
            // Every third sample has the full level and the others minus half of it, with the
            // channels one sample apart, so each partition reaches its level in both channels.
            const float v = level[f / kPart] * (((f + c) % 3 == 0) ? 1.0f : -0.5f);
            pcm[2 * f + c] = static_cast<int16_t>(std::lround(v * 32768.0f));
            // The energy is summed from the stored integers, so rounding to 16 bits is part of the
            // expected value.
            const double x = pcm[2 * f + c] / 32768.0;
            // The expected gain counts energy through partition 8: the quiet lead-in and the quiet
            // partition that ends the response are included, though neither is kept in the block.
            if (f / kPart <= 8) energy += x * x;
        }
    size_t size = 0;
    const Block b(conv.prepareIR("a file name longer than thirty-two bytes", 2, kRate, frames, 2, kPart, 0.1f,
                                 pcm.data(), size));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->numParts_, 5u);
    // The name is cut to its first 32 characters with no terminating zero among them, so the
    // length has to be given explicitly.
    EXPECT_EQ(std::string(b->originalName_, 32), std::string("a file name longer than thirty-two bytes", 32));
    EXPECT_EQ(b->spectralDataSize_, 5u * 2 * 2 * kPart * 4);
    // Two channels x peak 0.5 make the divisor 1, so the gain here is simply the square root of
    // the energy.
    EXPECT_NEAR(b->gain_, std::sqrt(energy) / (2.0 * 16384 / 32768.0), 1e-4);
    // Partition 0 of the block is source partition 3, because the quiet lead-in was dropped.
    const std::vector<float> first = partitionSamples(*b, 0, 1);
    for (uint32_t i = 0; i < kPart; ++i)
        ASSERT_NEAR(first[i], pcm[2 * (3 * kPart + i) + 1] / 32768.0f, 1e-6f) << i;
    // The zero second half is what makes the circular product a linear convolution: 512 input
    // samples with 512 taps give 1023 results, which fit into 1024.
    for (uint32_t i = kPart; i < 2 * kPart; ++i)
        ASSERT_NEAR(first[i], 0.0f, 1e-6f) << i;
    // Nothing sounding: no block.
    std::vector<int16_t> quiet(2 * kPart, 10);
    EXPECT_EQ(conv.prepareIR("q", 2, kRate, kPart, 2, kPart, 0.1f, quiet.data(), size), nullptr);
}

// ---------------------------------------------------------------------------------------------
// IR manager

// A header with the fields the manager reads.
IRheader header(uint32_t parts, uint32_t channels = 1)
{
    IRheader h;
    // Fields not set below stay zero. No spectra follow this header, so it suits the manager tests
    // but must not be given to a convolver for processing.
    memset(&h, 0, sizeof(h));
    h.partLen_ = kPart;
    h.numParts_ = parts;
    h.numChannels_ = channels;
    h.sampleRate_ = kRate;
    h.gain_ = 1.8f;
    return h;
}

TEST(OladIRManager, EnvelopesInPartitions)
{
    struct Case
    {
        uint32_t parts, delayLine;
        float perSecond, pre, sustain, release;
        uint32_t predelay, sustained, released;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {10, 12, 10.0f, 0.3f, 0.0f, 0.0f, 3, 9, 0},  // the whole response, as far as the line reaches
        {8, 12, 10.0f, 0.0f, 1.0f, 1.0f, 0, 4, 4},   // 10 and 10 scaled into 8
        {8, 12, 10.0f, 0.0f, 0.04f, 0.04f, 0, 0, 0}, // times under half a partition
        {8, 12, 10.0f, 2.0f, 0.0f, 0.0f, 12, 0, 0},  // a pre-delay beyond the line leaves nothing
        {8, 12, 10.0f, inf, inf, 0.0f, 12, 0, 0},
        {8, 12, 10.0f, -1.0f, 0.3f, 1e30f, 0, 0, 8}, // saturated, then scaled: 3 and huge into 8
        {7, 12, 10.0f, 0.0f, 0.6f, 0.6f, 0, 3, 4},   // 6 and 6 scaled to 4 and 4, one too many
    };
    for (const Case& c : cases)
    {
        IRmgr mgr;
        ASSERT_TRUE(mgr.init(c.delayLine, kPart, c.perSecond));
        const IRheader h = header(c.parts);
        mgr.setNextIR(&h, c.pre, c.sustain, c.release, 0.0f);
        // An empty manager takes the first request at once.
        EXPECT_FALSE(mgr.blending());
        const uint32_t cur = mgr.curIRindex();
        ASSERT_EQ(mgr.getIrHeader(cur), &h);
        EXPECT_EQ(mgr.getNumPredelayParts(cur), c.predelay) << c.pre;
        EXPECT_EQ(mgr.getNumIrPartitions(cur), c.sustained + c.released) << c.pre << " " << c.sustain;
        EXPECT_LE(mgr.getNumPredelayParts(cur) + mgr.getNumIrPartitions(cur), c.delayLine);
        EXPECT_LE(mgr.getNumIrPartitions(cur), c.parts);
    }
}

TEST(OladIRManager, ReleaseWeightsFollowTheExponential)
{
    IRmgr mgr;
    ASSERT_TRUE(mgr.init(40, kPart, 10.0f));
    const IRheader h = header(20);
    mgr.setNextIR(&h, 0.0f, 0.2f, 0.4f, 0.0f); // 2 sustained, 4 released
    uint32_t mn, mx, ch, conv, longest;
    const float *cur, *nxt;
    // Ticking moves the envelope along, and setupConvolution has to rewind it. The second pass
    // fails if any state is left from the first.
    for (int pass = 0; pass < 2; ++pass)
    {
        mgr.setupConvolution(1, mn, mx, ch, conv, longest, cur, nxt);
        EXPECT_EQ(mx, 6u);
        const double k[4] = {0, 1, 2, 3};
        EXPECT_EQ(mgr.tickIrEnv(longest, 0), 1.0f);
        EXPECT_EQ(mgr.tickIrEnv(longest, 1), 1.0f);
        for (int i = 0; i < 4; ++i)
        {
            // An exponential falling by e^-3 over the release, shifted and rescaled to start at 1
            // and reach 0 one partition after the last. For k = 1: (0.47237 - 0.04979) / 0.95021 =
            // 0.44472.
            const double closed = (std::exp(-3.0 * k[i] / 4.0) - std::exp(-3.0)) / (1.0 - std::exp(-3.0));
            EXPECT_NEAR(mgr.tickIrEnv(longest, 2 + i), closed, 1e-5) << i;
        }
    }
    // The same weights as plain numbers, so an error in the formula above cannot hide one in the
    // manager.
    const float expected[4] = {1.0f, 0.44472f, 0.18243f, 0.05853f};
    mgr.setupConvolution(1, mn, mx, ch, conv, longest, cur, nxt);
    // The two sustained partitions are ticked first to bring the envelope to its release, as in
    // the passes above.
    mgr.tickIrEnv(longest, 0);
    mgr.tickIrEnv(longest, 1);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(mgr.tickIrEnv(longest, 2 + i), expected[i], 1e-5) << i;
}

TEST(OladIRManager, FadesQueueAndSameRequests)
{
    IRmgr mgr;
    ASSERT_TRUE(mgr.init(472, kPart, 93.75f));
    // The four headers have identical contents, so the manager can tell the responses apart only
    // by address.
    const IRheader a = header(10), b = header(10), c = header(10), d = header(10);
    mgr.setNextIR(&a, 0.0f, 0.0f, 0.0f, 0.0f);
    // Within the tolerances of the current request: nothing happens.
    mgr.setNextIR(&a, 0.05f, 0.3f, 0.3f, 1.0f);
    EXPECT_FALSE(mgr.blending());
    // A pre-delay 0.2 s away: an envelope cross-fade of the same block.
    mgr.setNextIR(&a, 0.2f, 0.0f, 0.0f, 0.0f);
    EXPECT_TRUE(mgr.blendingEnvelopes());
    // Each call advances the fade by one partition, and even a zero fade needs one such step
    // before the new settings become current.
    mgr.updateIrTransition(kPart, 1); // a fade of 0 ends after one partition
    EXPECT_FALSE(mgr.blending());
    EXPECT_EQ(mgr.getNumPredelayParts(mgr.curIRindex()), 19u); // nearbyint(0.2 x 93.75)

    // A fade of 0.25 s takes ceil(23.4375) = 24 partitions.
    mgr.setNextIR(&b, 0.0f, 0.0f, 0.0f, 0.25f);
    EXPECT_TRUE(mgr.blendingIRs());
    // Three requests during it: only the last is served when it ends.
    mgr.setNextIR(&c, 0.0f, 0.0f, 0.0f, 0.0f);
    // The queue holds one request, so each call replaces the one before it and d is never played.
    mgr.setNextIR(&d, 0.0f, 0.0f, 0.0f, 0.0f);
    mgr.setNextIR(&c, 0.0f, 0.0f, 0.0f, 0.0f);
    // After 23 of the 24 steps a is still current; the next step makes b current and starts the
    // queued c.
    for (int i = 0; i < 23; ++i)
        mgr.updateIrTransition(kPart, 1);
    EXPECT_TRUE(mgr.blendingIRs());
    EXPECT_EQ(mgr.getIrHeader(mgr.curIRindex()), &a);
    mgr.updateIrTransition(kPart, 1);
    EXPECT_EQ(mgr.getIrHeader(mgr.curIRindex()), &b);
    EXPECT_TRUE(mgr.blendingIRs()); // the queued request starts at once
    EXPECT_EQ(mgr.getIrHeader(mgr.nxtIRindex()), &c);
    // Starting the queued request empties the slot, otherwise it would be served again after the
    // next fade.
    EXPECT_EQ(mgr.queued().phdr, nullptr);
    mgr.updateIrTransition(kPart, 1);
    EXPECT_EQ(mgr.getIrHeader(mgr.curIRindex()), &c);
    EXPECT_FALSE(mgr.blending());

    // A null request fades the current response out.
    mgr.setNextIR(nullptr, 0.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_TRUE(mgr.blendingIRs());
    mgr.updateIrTransition(kPart, 1);
    // Once the fade to null ends, neither of the two slots may still hold a response.
    EXPECT_FALSE(mgr.irLoaded(0) || mgr.irLoaded(1));
}

TEST(OladConvolver, CrossFadeBlendsTheTwoResponses)
{
    // Half-way through a two-partition fade the output is the mean of both responses' outputs.
    const uint32_t frame = kPart;
    OladConvolver conv(kPart, frame, kRate, 1.0f, 1, 1);
    std::vector<float> irA = randomSignal(300, 41), irB = randomSignal(300, 42);
    irA[0] = irB[0] = 1.0f;
    const Block a = makeBlock(conv, {irA}), b = makeBlock(conv, {irB});
    conv.setIR(a.get(), 0, 0, 0, 0);
    const std::vector<float> input = randomSignal(6 * kPart, 43);
    std::vector<float> out(input.size());
    for (uint32_t blk = 0; blk < 6; ++blk)
    {
        // Two partitions of fade at 93.75 partitions per second.
        if (blk == 3) conv.setIR(b.get(), 0, 0, 0, 2.0f / 93.75f);
        const float* in[1] = {&input[blk * kPart]};
        float* o[1] = {&out[blk * kPart]};
        conv.process(in, o, frame);
    }
    // Each input partition is convolved whole (head and overlap) with the response of its own
    // partition: A before the fade, half of each at progress 0.5, B after it.
    const double weightA[6] = {1, 1, 1, 1, 0.5, 0};
    // Summed one input partition at a time, because the weight belongs to the input partition and
    // not to the output sample. The 299-sample tail of partition 4 thus keeps its half weights
    // inside partition 5, where new input is heard through B alone.
    std::vector<float> expected(input.size(), 0.0f);
    for (uint32_t j = 0; j < 6; ++j)
    {
        std::vector<float> part(input.size(), 0.0f);
        std::copy(input.begin() + j * kPart, input.begin() + (j + 1) * kPart, part.begin() + j * kPart);
        const std::vector<float> ra = reference(part, irA, outputScale(*a) * weightA[j], 0);
        const std::vector<float> rb = reference(part, irB, outputScale(*b) * (1.0 - weightA[j]), 0);
        for (size_t n = 0; n < expected.size(); ++n)
            expected[n] += ra[n] + rb[n];
    }
    expectClose(out, expected, "cross-fade");
}
// ---------------------------------------------------------------------------------------------
// The shared reverb's overlap-add mode

std::unique_ptr<KyrHQ::HRTFContext> reverbContext(int block)
{
    std::unique_ptr<KyrHQ::HRTFContext> ctx(new KyrHQ::HRTFContext());
    ctx->settings.mSampleRate = kRate;
    ctx->settings.mAudioBufferSize = block;
    ctx->snowmanConfig = SnowmanConfig{0.078f, 0.19f, 0.053f, 0.1f, 2.6179938f, 0.3f};
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
    // function returns one.
    EXPECT_EQ(ctx->hrtfManager.init(kRate), KyrHQ_SUCCESS);
    return ctx;
}

std::vector<float> renderReverb(KyrHQ::Reverb& reverb, const std::vector<float>& send, int block,
                                std::vector<float>* right)
{
    std::vector<float> left(send.size(), 0.0f);
    // assign sets both length and contents, so a vector reused from an earlier render carries
    // nothing over.
    right->assign(send.size(), 0.0f);
    for (size_t pos = 0; pos + block <= send.size(); pos += block)
        reverb.process(&send[pos], &left[pos], &(*right)[pos], block);
    return left;
}

TEST(OladConvolver, SharedReverbOverlapAddModeIsTheFilterModeScaled)
{
    for (int block : {512, 256})
    {
        // Each reverb gets a context of its own with equal settings, so neither can affect the
        // other's state.
        auto filterContext = reverbContext(block), oladContext = reverbContext(block);
        KyrHQ::Reverb filter, olad;
        // Must be set before init, which decides there which engine to build; the assertions below
        // check that only the overlap-add one exists.
        olad.useOladConvolver_ = true;
        filter.init(filterContext.get());
        olad.init(oladContext.get());
        filter.setAttenuationSettings(0.25f, 250.0f);
        olad.setAttenuationSettings(0.25f, 250.0f);
        ASSERT_EQ(olad.mConvolution, nullptr);
        ASSERT_NE(olad.pOladConvolver_, nullptr);
        ASSERT_NE(olad.pSpatializer_, nullptr);

        const std::vector<float> send = randomSignal(24 * 512, 50);
        std::vector<float> filterRight, oladRight;
        const std::vector<float> filterLeft = renderReverb(filter, send, block, &filterRight);
        const std::vector<float> oladLeft = renderReverb(olad, send, block, &oladRight);

        // Two silent outputs would match at any scale, so the reference must be audible first.
        ASSERT_GT(maxAbs(filterLeft), 1e-3);
        const KyrHQ::OladConv::IRmgr& manager = olad.pOladConvolver_->irManager();
        const IRheader* current = manager.getIrHeader(manager.curIRindex());
        ASSERT_NE(current, nullptr);
        EXPECT_EQ(current->numChannels_, 2u);
        EXPECT_EQ(olad.irLength(), static_cast<int>(current->numParts_ * kPart));
        // The reverb prepares its own block, so the gain is known only by reading back the
        // response in use after rendering.
        const double scale = outputScale(*current);
        const size_t latency = block < static_cast<int>(kPart) ? kPart : 0; // buffered: one partition late
        std::vector<float> expectedLeft(send.size(), 0.0f), expectedRight(send.size(), 0.0f);
        for (size_t n = latency; n < send.size(); ++n)
        {
            expectedLeft[n] = static_cast<float>(filterLeft[n - latency] * scale);
            expectedRight[n] = static_cast<float>(filterRight[n - latency] * scale);
        }
        expectClose(oladLeft, expectedLeft, "left, block " + std::to_string(block));
        expectClose(oladRight, expectedRight, "right, block " + std::to_string(block));

        // Room changes hand over new blocks while earlier ones fade; all is freed with the reverb.
        for (int change = 0; change < 5; ++change)
        {
            // The room grows from 4 to 8 in five steps, each followed by 20 audio blocks of
            // rendering so that the change is picked up while processing runs.
            oladContext->settings.mRoom.dimensions[0] = 4.0f + static_cast<float>(change);
            renderReverb(olad, std::vector<float>(send.begin(), send.begin() + 20 * block), block,
                         &oladRight);
        }
        olad.reset();
        EXPECT_GT(olad.irLength(), 0); // the convolver keeps its response through a reset
    }
}

} // namespace
