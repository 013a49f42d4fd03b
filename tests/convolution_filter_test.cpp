// Convolution filter: both paths, swaps, tails, delays and the headphone correction, checked
// block by block against direct time-domain convolution sums written out in this file.
#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_HeadphoneConfig.h"
#include "support/convolution_reference.h"
#include "support/signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using KyrHQ::ConvolutionFilterMono;
using KyrHQ::HeadphoneConfig;
using namespace kyrtest;

namespace
{
const int kHistory = 218; // what the HRTF effect passes at 48000 Hz with the default head

std::vector<float> noise(int length, uint32_t seed, float scale = 1.0f)
{
    return kyrtest::noise(static_cast<size_t>(length), seed * 2654435761u + 12345u, scale);
}

// A decaying random response of length taps.
std::vector<float> response(int length, uint32_t seed)
{
    std::vector<float> v =
        noise(length, seed, 1.0f / std::sqrt(static_cast<float>(std::max(length, 1)) / 8.0f));
    for (int t = 0; t < length; ++t)
        v[static_cast<size_t>(t)] *= std::exp(-3.0f * static_cast<float>(t) / static_cast<float>(length));
    return v;
}

Event direct(int block, int length, uint32_t seed, int dl = 0, int dr = 0)
{
    Event e{Event::Direct, block};
    e.length = length;
    e.seed = seed;
    e.delayLeft = dl;
    e.delayRight = dr;
    return e;
}
Event tail(int block, int length, uint32_t seed)
{
    Event e{Event::Tail, block};
    e.length = length;
    e.seed = seed;
    return e;
}
Event gap(Event e, int from, int to)
{
    e.gapFrom = from;
    e.gapTo = to;
    return e;
}
// Posts only the first taps of the response.
Event cut(Event e, int taps)
{
    e.posted = taps;
    return e;
}
Event blend(int block, int length)
{
    Event e{Event::Blend, block};
    e.length = length;
    return e;
}
Event resetAt(int block)
{
    return Event{Event::Reset, block};
}
Event attenuation(int block, float value)
{
    Event e{Event::Attenuation, block};
    e.value = value;
    return e;
}

// One row of the scenario table, written with named fields:
// Scenario("name").hop(512).maxTaps(8192).blockLength(512).blocks(8).posts({...}).
struct Scenario
{
    explicit Scenario(std::string n) : name(std::move(n)) {}
    Scenario& hop(int n) { return bufferSize = n, *this; }
    Scenario& maxTaps(int n) { return irLengthMax = n, *this; }
    Scenario& blockLength(int n) { return blockFrames = n, *this; }
    Scenario& blocks(int n) { return blockCount = n, *this; }
    Scenario& correctionTaps(int n) { return correction = n, *this; }
    Scenario& historyLength(int n) { return history = n, *this; }
    Scenario& posts(std::vector<Event> e) { return events = std::move(e), *this; }

    std::string name;
    int bufferSize = 0;  // the filter's hop
    int irLengthMax = 0; // the filter's longest response
    int blockFrames = 0; // frames rendered per block
    int blockCount = 0;
    int correction = 0; // headphone correction taps; 0: the default one-tap unit response
    int history = kHistory;
    std::vector<Event> events;
};

std::ostream& operator<<(std::ostream& os, const Scenario& s)
{
    return os << s.name;
}

// Renders the scenario through the filter and the reference; returns the largest difference.
double runScenario(const Scenario& s, HeadphoneConfig& headphone, ConvolutionFilterMono& filter,
                   std::vector<float> correction)
{
    std::unique_ptr<ReferenceFilter> model(new ReferenceFilter(s.bufferSize, s.irLengthMax, correction));
    const std::vector<float> x = noise(s.blockCount * s.blockFrames, 77);
    const int history = s.history;
    std::vector<float> in(static_cast<size_t>(history + s.blockFrames));
    std::vector<float> got[2], want[2];
    for (int e = 0; e < 2; ++e)
    {
        got[e].resize(static_cast<size_t>(s.blockFrames));
        want[e].resize(static_cast<size_t>(s.blockFrames));
    }
    double worst = 0.0;
    for (int b = 0; b < s.blockCount; ++b)
    {
        for (const Event& ev : s.events)
        {
            if (ev.block != b) continue;
            ReferenceFilter& reference = *model;
            if (ev.kind == Event::Reset)
            {
                // A reset keeps the blend length and the late attenuation.
                filter.reset();
                std::unique_ptr<ReferenceFilter> fresh(
                    new ReferenceFilter(s.bufferSize, s.irLengthMax, correction));
                fresh->blendLength = reference.blendLength;
                fresh->late = reference.late;
                model = std::move(fresh);
            }
            else if (ev.kind == Event::Direct || ev.kind == Event::Tail)
            {
                std::vector<float> ir[2] = {response(ev.length, ev.seed),
                                            response(ev.length, ev.seed + 1000)};
                for (int e = 0; e < 2; ++e)
                    std::fill(ir[e].begin() + std::min(ev.gapFrom, ev.length),
                              ir[e].begin() + std::min(ev.gapTo, ev.length), 0.0f);
                const int taps = ev.posted > 0 ? ev.posted : ev.length;
                if (ev.kind == Event::Direct)
                {
                    const int delays[2] = {ev.delayLeft, ev.delayRight};
                    filter.setIR(ir[0].data(), ev.delayLeft, ir[1].data(), ev.delayRight, taps);
                    reference.setIR(ir, delays, taps);
                }
                else
                {
                    filter.setTailIR(ir[0].data(), ir[1].data(), taps);
                    reference.setTailIR(ir, taps);
                }
            }
            else if (ev.kind == Event::Blend)
            {
                filter.setBlendLength(ev.length);
                reference.blendLength = ev.length;
            }
            else
            {
                filter.setReverbAttenuation(ev.value);
                reference.late = ev.value;
            }
        }
        const int start = b * s.blockFrames;
        for (int i = 0; i < history + s.blockFrames; ++i)
        {
            const int n = start - history + i;
            in[static_cast<size_t>(i)] = n >= 0 ? x[static_cast<size_t>(n)] : 0.0f;
        }
        headphone.prepare(filter.fftBlockSizeLong());
        filter.process(in.data(), 1, history, got[0].data(), got[1].data(), s.blockFrames);
        float* outs[2] = {want[0].data(), want[1].data()};
        model->process(x, start, s.blockFrames, outs);
        for (int e = 0; e < 2; ++e)
            for (int k = 0; k < s.blockFrames; ++k)
            {
                const double d = std::fabs(static_cast<double>(got[e][static_cast<size_t>(k)]) -
                                           want[e][static_cast<size_t>(k)]);
                if (d > worst) worst = d;
                if (d > 2e-4)
                {
                    ADD_FAILURE() << s.name << ": block " << b << " ear " << e << " sample " << k << " got "
                                  << got[e][static_cast<size_t>(k)] << " want "
                                  << want[e][static_cast<size_t>(k)];
                    return worst;
                }
            }
    }
    return worst;
}

class FilterMatchesDirectConvolution : public ::testing::TestWithParam<Scenario>
{
};

TEST_P(FilterMatchesDirectConvolution, EveryBlock)
{
    const Scenario& s = GetParam();
    HeadphoneConfig headphone;
    std::vector<float> correction;
    if (s.correction > 0)
    {
        correction = response(s.correction, 4242);
        correction[0] += 1.0f;
        ASSERT_EQ(headphone.setIR(correction.data(), s.correction, 48000, 48000), KyrHQ_SUCCESS);
    }
    HRTFDataSet data{};
    ConvolutionFilterMono filter(s.bufferSize, s.irLengthMax, data, headphone, false);
    filter.reset();
    // A one-tap correction is no correction: the reference leaves it out as well.
    const double worst =
        runScenario(s, headphone, filter, s.correction >= 2 ? correction : std::vector<float>());
    RecordProperty("worst", std::to_string(worst));
}

std::vector<Scenario> scenarios()
{
    std::vector<Scenario> list;
    // Short path: one 128-tap response with per-ear delays, blocks that are and are not multiples of 128.
    for (int block : {128, 200, 480, 512, 1024})
        list.push_back(Scenario("short_block" + std::to_string(block))
                           .hop(block)
                           .maxTaps(32768)
                           .blockLength(block)
                           .blocks(4)
                           .posts({direct(0, 128, 11, 3, 5)}));
    // Long path, block lengths 480, 512 and 1024, responses of one to several partitions.
    for (int block : {480, 512, 1024})
        for (int taps : {129, block, block + 1, 3 * block + 17, 6 * block})
            list.push_back(Scenario("long_block" + std::to_string(block) + "_taps" + std::to_string(taps))
                               .hop(block)
                               .maxTaps(8192)
                               .blockLength(block)
                               .blocks(9)
                               .posts({direct(0, taps, 21, 40, 7)}));
    // A late tail beyond the direct response, with attenuation, then without.
    for (int block : {480, 512})
        list.push_back(Scenario("tail_block" + std::to_string(block))
                           .hop(block)
                           .maxTaps(8192)
                           .blockLength(block)
                           .blocks(10)
                           .posts({direct(0, 300, 31), tail(0, 4 * block + 100, 32), attenuation(0, 0.5f),
                                   attenuation(6, 0.0f)}));
    // The last partition reaches past the maximum response length (480 does not divide 1000).
    list.push_back(Scenario("partial_last_partition")
                       .hop(480)
                       .maxTaps(1000)
                       .blockLength(480)
                       .blocks(6)
                       .posts({direct(0, 1000, 41), tail(0, 1000, 42)}));
    // Cross-fades on each path and between them, the tail held over the swap.
    list.push_back(Scenario("fade_short_short")
                       .hop(512)
                       .maxTaps(32768)
                       .blockLength(512)
                       .blocks(4)
                       .posts({blend(0, 64), direct(0, 128, 51, 2, 9), direct(2, 128, 52, 30, 1)}));
    list.push_back(Scenario("fade_long_long_tail")
                       .hop(512)
                       .maxTaps(8192)
                       .blockLength(512)
                       .blocks(8)
                       .posts({blend(0, 100), direct(0, 700, 53), tail(0, 3000, 54), direct(3, 1500, 55),
                               tail(5, 2000, 56)}));
    list.push_back(
        Scenario("swap_without_blend")
            .hop(512)
            .maxTaps(8192)
            .blockLength(512)
            .blocks(6)
            .posts({direct(0, 900, 57), tail(0, 2500, 58), direct(2, 600, 59), direct(4, 128, 60)}));
    // Short swaps in every block: delays equal across the ears, equal across the swap, or neither; the
    // same response posted again; a blend over the whole block and one beyond it.
    for (int blendLength : {512, 2000})
        list.push_back(
            Scenario("fade_short_every_block_blend" + std::to_string(blendLength))
                .hop(512)
                .maxTaps(32768)
                .blockLength(512)
                .blocks(7)
                .posts({blend(0, blendLength), direct(0, 128, 111, 6, 6), direct(1, 128, 112, 6, 6),
                        direct(2, 128, 113, 7, 6), direct(3, 128, 113, 7, 6), direct(4, 128, 113, 7, 7),
                        direct(5, 128, 114, 2, 30)}));
    // Long responses posted before every block: new taps with a creeping length, as a moving source
    // with reflections posts them; the same response again with its tail held or replaced.
    {
        std::vector<Event> moving = {blend(0, 256), tail(0, 5000, 200)};
        std::vector<Event> same = {blend(0, 256), tail(0, 5000, 210), tail(4, 5000, 211)};
        for (int b = 0; b < 8; ++b)
        {
            moving.push_back(direct(b, 2080 + b / 2, 201 + static_cast<uint32_t>(b)));
            same.push_back(direct(b, 1500, 212));
        }
        list.push_back(Scenario("long_moving_every_block")
                           .hop(512)
                           .maxTaps(8192)
                           .blockLength(512)
                           .blocks(8)
                           .posts(moving));
        list.push_back(
            Scenario("long_same_every_block").hop(512).maxTaps(8192).blockLength(512).blocks(8).posts(same));
    }
    // All-zero partitions in the response and the tail, a response that falls silent and comes back.
    for (int blendLength : {0, 100})
        list.push_back(Scenario("long_silent_partitions_blend" + std::to_string(blendLength))
                           .hop(512)
                           .maxTaps(8192)
                           .blockLength(512)
                           .blocks(12)
                           .posts({blend(0, blendLength), gap(direct(0, 3000, 220), 300, 2100),
                                   gap(tail(0, 6000, 221), 0, 4700), gap(direct(2, 3000, 222), 0, 3000),
                                   gap(direct(3, 3000, 222), 0, 3000), gap(direct(4, 3000, 223), 0, 1600),
                                   direct(6, 3000, 224)}));
    // Switching between short and long responses while playing, with tails that must not linger.
    list.push_back(
        Scenario("switch_short_long")
            .hop(512)
            .maxTaps(8192)
            .blockLength(512)
            .blocks(16)
            .posts({blend(0, 64), direct(0, 128, 61, 4, 8), direct(2, 2000, 62), tail(2, 4000, 63),
                    direct(5, 128, 64, 1, 0), direct(9, 700, 65), tail(9, 900, 66), direct(12, 128, 67)}));
    list.push_back(Scenario("switch_short_long_480")
                       .hop(480)
                       .maxTaps(8192)
                       .blockLength(480)
                       .blocks(12)
                       .posts({blend(0, 48), direct(0, 128, 71), direct(1, 1300, 72), direct(3, 128, 73),
                               direct(6, 500, 74)}));
    // A tail posted again with the same length and new taps is heard with its new taps.
    list.push_back(Scenario("same_length_new_tail")
                       .hop(512)
                       .maxTaps(8192)
                       .blockLength(512)
                       .blocks(8)
                       .posts({direct(0, 300, 81), tail(0, 3000, 82), tail(4, 3000, 83)}));
    // A shorter response after a longer one: nothing of the longer one stays.
    list.push_back(Scenario("shorter_after_longer")
                       .hop(512)
                       .maxTaps(8192)
                       .blockLength(512)
                       .blocks(10)
                       .posts({direct(0, 5000, 84), tail(0, 6000, 85), direct(4, 800, 86), tail(4, 0, 87)}));
    list.push_back(Scenario("shorter_direct_same_tail")
                       .hop(512)
                       .maxTaps(8192)
                       .blockLength(512)
                       .blocks(10)
                       .posts({direct(0, 5000, 88), tail(0, 6000, 89), direct(4, 800, 90)}));
    // The same response posted shorter: its remaining taps are unchanged, the cut ones must fall
    // silent (within a partition, at a partition's end, across several; with and without a fade
    // and a tail behind them).
    for (int blendLength : {0, 64})
        for (int block : {480, 512})
        {
            const std::string suffix =
                "_blend" + std::to_string(blendLength) + "_block" + std::to_string(block);
            list.push_back(Scenario("same_response_posted_shorter" + suffix)
                               .hop(block)
                               .maxTaps(8192)
                               .blockLength(block)
                               .blocks(9)
                               .posts({blend(0, blendLength), direct(0, 1000, 121),
                                       cut(direct(3, 1000, 121), 700), cut(direct(6, 1000, 121), block)}));
            list.push_back(Scenario("same_response_posted_shorter_tail" + suffix)
                               .hop(block)
                               .maxTaps(8192)
                               .blockLength(block)
                               .blocks(9)
                               .posts({blend(0, blendLength), direct(0, 2600, 122), tail(0, 4000, 123),
                                       cut(direct(3, 2600, 122), 1100), cut(direct(6, 2600, 122), 129)}));
        }
    // Short responses whose delays change on both ears in every block (unequal, equal, across 128,
    // beyond what a response keeps), at block lengths that are and are not multiples of 128 and
    // one shorter than 128; a reset in the middle; short, long and short again with delays.
    for (int block : {100, 200, 480, 512})
    {
        const std::string suffix = "_block" + std::to_string(block);
        std::vector<Event> moving = {blend(0, std::min(block, 256))};
        std::vector<Event> delaysOnly = {blend(0, 64)};
        static const int delays[][2] = {{3, 40},  {40, 3},   {17, 17}, {0, 90}, {128, 129},
                                        {200, 1}, {90, 250}, {5, 6},   {6, 5},  {64, 64}};
        for (int b = 0; b < 10; ++b)
        {
            moving.push_back(direct(b, 128, 300 + static_cast<uint32_t>(b), delays[b][0], delays[b][1]));
            delaysOnly.push_back(direct(b, 128, 320, delays[b][0], delays[b][1]));
        }
        list.push_back(Scenario("short_delays_every_block" + suffix)
                           .hop(block)
                           .maxTaps(32768)
                           .blockLength(block)
                           .blocks(10)
                           .historyLength(400)
                           .posts(moving));
        list.push_back(Scenario("short_only_delays_every_block" + suffix)
                           .hop(block)
                           .maxTaps(32768)
                           .blockLength(block)
                           .blocks(10)
                           .historyLength(400)
                           .posts(delaysOnly));
        list.push_back(Scenario("short_reset_midway" + suffix)
                           .hop(block)
                           .maxTaps(32768)
                           .blockLength(block)
                           .blocks(8)
                           .posts({blend(0, 64), direct(0, 128, 330, 4, 30), direct(2, 128, 331, 9, 2),
                                   resetAt(4), direct(4, 128, 332, 20, 50), direct(6, 128, 333, 21, 50)}));
    }
    for (int block : {200, 512})
        list.push_back(Scenario("short_long_short_delays_block" + std::to_string(block))
                           .hop(block)
                           .maxTaps(8192)
                           .blockLength(block)
                           .blocks(12)
                           .historyLength(400)
                           .posts({blend(0, 100), direct(0, 128, 340, 7, 31), direct(1, 128, 341, 8, 30),
                                   direct(3, 1200, 342), tail(3, 3000, 343), direct(5, 128, 344, 30, 8),
                                   direct(6, 128, 345, 150, 9), direct(7, 900, 346),
                                   direct(8, 128, 347, 1, 2), direct(9, 128, 347, 2, 1)}));
    // Headphone correction of 1, 3 and 512 taps on the short and long paths.
    for (int taps : {1, 3, 512})
    {
        list.push_back(Scenario("hp" + std::to_string(taps) + "_short128")
                           .hop(128)
                           .maxTaps(256)
                           .blockLength(128)
                           .blocks(12)
                           .correctionTaps(taps)
                           .posts({direct(0, 128, 91, 6, 2)}));
        list.push_back(Scenario("hp" + std::to_string(taps) + "_short200")
                           .hop(128)
                           .maxTaps(256)
                           .blockLength(200)
                           .blocks(8)
                           .correctionTaps(taps)
                           .posts({direct(0, 128, 92, 1, 3)}));
        for (int block : {480, 512, 1024})
            list.push_back(
                Scenario("hp" + std::to_string(taps) + "_long" + std::to_string(block))
                    .hop(block)
                    .maxTaps(8192)
                    .blockLength(block)
                    .blocks(6)
                    .correctionTaps(taps)
                    .posts({blend(0, 64), direct(0, 1500, 93), tail(0, 4000, 94), direct(3, 2500, 95)}));
    }
    list.push_back(Scenario("hp512_switch_short_long")
                       .hop(512)
                       .maxTaps(8192)
                       .blockLength(512)
                       .blocks(10)
                       .correctionTaps(512)
                       .posts({blend(0, 64), direct(0, 128, 96), direct(3, 1000, 97), tail(3, 3000, 98),
                               direct(6, 128, 99)}));
    list.push_back(Scenario("hp1024_block128")
                       .hop(128)
                       .maxTaps(4096)
                       .blockLength(128)
                       .blocks(20)
                       .correctionTaps(1024)
                       .posts({direct(0, 900, 101), tail(0, 2000, 102)}));
    return list;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FilterMatchesDirectConvolution, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// A filter and its headphone configuration for the closed-form tests.
struct Rig
{
    explicit Rig(int bufferSize, int irLengthMax = 32768)
        : filter(bufferSize, irLengthMax, data, headphone, false), block(static_cast<size_t>(bufferSize))
    {
        filter.reset();
    }
    // Renders one block of in (history zero) and returns the left and right output.
    void render(const std::vector<float>& blockIn, std::vector<float>& left, std::vector<float>& right)
    {
        std::vector<float> buffer(static_cast<size_t>(kHistory), 0.0f);
        buffer.insert(buffer.end(), blockIn.begin(), blockIn.end());
        left.assign(blockIn.size(), -99.0f);
        right.assign(blockIn.size(), -99.0f);
        headphone.prepare(filter.fftBlockSizeLong());
        filter.process(buffer.data(), 1, kHistory, left.data(), right.data(),
                       static_cast<int>(blockIn.size()));
    }
    HRTFDataSet data{};
    HeadphoneConfig headphone;
    ConvolutionFilterMono filter;
    std::vector<float> block;
};

std::vector<float> impulseResponse(int length, float gain, int at = 0)
{
    std::vector<float> v(static_cast<size_t>(length), 0.0f);
    v[static_cast<size_t>(at)] = gain;
    return v;
}

TEST(ConvolutionFilter, SilentUntilSomethingIsPostedAndAfterReset)
{
    Rig rig(512);
    std::vector<float> l, r;
    rig.render(noise(512, 3), l, r);
    for (int k = 0; k < 512; ++k)
        ASSERT_TRUE(l[static_cast<size_t>(k)] == 0.0f && r[static_cast<size_t>(k)] == 0.0f) << k;
    EXPECT_FALSE(rig.filter.started());

    const std::vector<float> ir = impulseResponse(128, 1.0f);
    rig.filter.setIR(ir.data(), 0, ir.data(), 0, 128);
    rig.render(noise(512, 4), l, r);
    EXPECT_TRUE(rig.filter.started());
    rig.filter.reset();
    EXPECT_FALSE(rig.filter.started());
    EXPECT_EQ(rig.filter.irLength(), 0);
    rig.render(noise(512, 5), l, r);
    for (int k = 0; k < 512; ++k)
        ASSERT_TRUE(l[static_cast<size_t>(k)] == 0.0f && r[static_cast<size_t>(k)] == 0.0f) << k;
}

TEST(ConvolutionFilter, UnitImpulsesReproduceTheInput)
{
    // 128 taps with delays 3 and 5 read the delay from the history; a 129-tap response takes the
    // long path and reproduces the block without delay.
    const struct
    {
        int taps, delayLeft, delayRight;
    } cases[] = {{128, 0, 0}, {128, 3, 5}, {129, 0, 0}, {2000, 0, 0}};
    for (const auto& c : cases)
    {
        Rig rig(512);
        const std::vector<float> ir = impulseResponse(c.taps, 1.0f);
        rig.filter.setIR(ir.data(), c.delayLeft, ir.data(), c.delayRight, c.taps);
        const std::vector<float> x = noise(3 * 512, 9);
        std::vector<float> buffer(static_cast<size_t>(kHistory + 512));
        std::vector<float> l(512), r(512);
        for (int b = 0; b < 3; ++b)
        {
            for (int i = 0; i < kHistory + 512; ++i)
            {
                const int n = b * 512 - kHistory + i;
                buffer[static_cast<size_t>(i)] = n >= 0 ? x[static_cast<size_t>(n)] : 0.0f;
            }
            rig.filter.process(buffer.data(), 1, kHistory, l.data(), r.data(), 512);
            for (int k = 0; k < 512; ++k)
            {
                const int n = b * 512 + k;
                const float wl = n - c.delayLeft >= 0 ? x[static_cast<size_t>(n - c.delayLeft)] : 0.0f;
                const float wr = n - c.delayRight >= 0 ? x[static_cast<size_t>(n - c.delayRight)] : 0.0f;
                ASSERT_NEAR(l[static_cast<size_t>(k)], wl, 1e-5)
                    << c.taps << " block " << b << " sample " << k;
                ASSERT_NEAR(r[static_cast<size_t>(k)], wr, 1e-5)
                    << c.taps << " block " << b << " sample " << k;
            }
        }
    }
}

TEST(ConvolutionFilter, CrossFadeFollowsTheLinearRamp)
{
    // Gain a fading out into gain b over 64 samples of a constant input: a(1 - (k+1)/64) + b(k+1)/64,
    // then b alone; for a swap onto the same response the output does not move.
    const struct
    {
        int taps;
        float a, b;
    } cases[] = {{128, 0.5f, 2.0f}, {128, 1.5f, 1.5f}, {300, 0.5f, 2.0f}, {300, -1.0f, 1.0f}};
    for (const auto& c : cases)
    {
        Rig rig(512);
        rig.filter.setBlendLength(64);
        const std::vector<float> first = impulseResponse(c.taps, c.a);
        const std::vector<float> second = impulseResponse(c.taps, c.b);
        const std::vector<float> ones(512, 1.0f);
        std::vector<float> l, r;
        rig.filter.setIR(first.data(), 0, first.data(), 0, c.taps);
        rig.render(ones, l, r);
        rig.render(ones, l, r);
        rig.filter.setIR(second.data(), 0, second.data(), 0, c.taps);
        rig.render(ones, l, r);
        for (int k = 0; k < 512; ++k)
        {
            const float g = k < 64 ? (k + 1) / 64.0f : 1.0f;
            const float want = k < 64 ? c.a * (1.0f - g) + c.b * g : c.b;
            ASSERT_NEAR(l[static_cast<size_t>(k)], want, 1e-5) << c.taps << " sample " << k;
            ASSERT_NEAR(r[static_cast<size_t>(k)], want, 1e-5) << c.taps << " sample " << k;
        }
    }
}

TEST(ConvolutionFilter, CurrentBlockCyclesOnlyOnTheLongPath)
{
    Rig rig(512);
    ASSERT_EQ(rig.filter.blockCountMaximum(), 64);
    const std::vector<float> shortIR = impulseResponse(128, 1.0f);
    const std::vector<float> longIR = impulseResponse(600, 1.0f);
    const std::vector<float> x = noise(512, 1);
    std::vector<float> l, r;
    rig.filter.setIR(shortIR.data(), 0, shortIR.data(), 0, 128);
    for (int i = 0; i < 3; ++i)
    {
        rig.render(x, l, r);
        EXPECT_EQ(rig.filter.currentBlock(), 0);
    }
    rig.filter.setIR(longIR.data(), 0, longIR.data(), 0, 600);
    for (int i = 1; i <= 64; ++i)
    {
        rig.render(x, l, r);
        EXPECT_EQ(rig.filter.currentBlock(), (64 - i) % 64) << i;
    }
}

TEST(ConvolutionFilter, SizesFollowTheBlockLength)
{
    HeadphoneConfig headphone;
    HRTFDataSet data{};
    const struct
    {
        int bufferSize, irLengthMax, fft, blocks;
    } cases[] = {{512, 32768, 1024, 64},
                 {480, 32768, 1024, 69},
                 {128, 256, 256, 2},
                 {1024, 32768, 2048, 32},
                 {200, 256, 512, 2}};
    for (const auto& c : cases)
    {
        ConvolutionFilterMono f(c.bufferSize, c.irLengthMax, data, headphone, false);
        EXPECT_EQ(f.fftBlockSizeLong(), c.fft) << c.bufferSize;
        EXPECT_EQ(f.blockCountMaximum(), c.blocks) << c.bufferSize;
        // Every filter's size has its headphone transforms from creation on.
        headphone.prepare(c.fft);
        EXPECT_NE(headphone.transferFunctionLong(c.fft), nullptr);
    }
}

TEST(ConvolutionFilter, LongPathStaysWithinTheFramesItIsGiven)
{
    // A block shorter than the hop and a blend longer than it: nothing beyond the given frames is
    // read (the input ends exactly where the heap block ends) or written.
    Rig rig(512);
    rig.filter.setBlendLength(400);
    const std::vector<float> ir = impulseResponse(700, 1.0f);
    const int frames = 200;
    std::unique_ptr<float[]> in(new float[frames]);
    for (int i = 0; i < frames; ++i)
        in[i] = 1.0f;
    std::vector<float> l(512, -7.0f), r(512, -7.0f);
    for (int pass = 0; pass < 3; ++pass)
    {
        rig.filter.setIR(ir.data(), 0, ir.data(), 0, 700);
        rig.filter.process(in.get(), 1, 0, l.data(), r.data(), frames);
    }
    for (int k = frames; k < 512; ++k)
        ASSERT_TRUE(l[static_cast<size_t>(k)] == -7.0f && r[static_cast<size_t>(k)] == -7.0f) << k;
    for (int k = 0; k < frames; ++k)
        ASSERT_TRUE(std::isfinite(l[static_cast<size_t>(k)])) << k;
}

TEST(ConvolutionFilter, LongResponseAfterSilentShortStretchHasNoStaleInput)
{
    // Noise through a long response, then a long stretch of silence on the short path, then the
    // long response again: the linear convolution of that silence is silence.
    Rig rig(512, 8192);
    const std::vector<float> longIR = response(3000, 5);
    const std::vector<float> shortIR = response(128, 6);
    std::vector<float> l, r;
    rig.filter.setIR(longIR.data(), 0, longIR.data(), 0, 3000);
    for (int b = 0; b < 8; ++b)
        rig.render(noise(512, 100 + b), l, r);
    const std::vector<float> silence(512, 0.0f);
    rig.filter.setIR(shortIR.data(), 0, shortIR.data(), 0, 128);
    for (int b = 0; b < 8; ++b)
        rig.render(silence, l, r);
    rig.filter.setIR(longIR.data(), 0, longIR.data(), 0, 3000);
    for (int b = 0; b < 8; ++b)
    {
        rig.render(silence, l, r);
        for (int k = 0; k < 512; ++k)
            ASSERT_TRUE(l[static_cast<size_t>(k)] == 0.0f && r[static_cast<size_t>(k)] == 0.0f)
                << b << " " << k;
    }
}

TEST(ConvolutionFilter, FiltersOfTwoSizesShareOneCorrection)
{
    // One configuration serves a 256-point and a 1024-point filter; each output is the linear
    // convolution of its response with the 512-tap correction.
    HeadphoneConfig headphone;
    std::vector<float> correction = response(512, 7);
    correction[0] += 1.0f;
    headphone.setIR(correction.data(), 512, 48000, 48000);
    HRTFDataSet data{};
    ConvolutionFilterMono small(128, 4096, data, headphone, false);
    ConvolutionFilterMono large(512, 4096, data, headphone, false);
    small.reset();
    large.reset();
    // The first filter's renders prepare the correction for both sizes.
    runScenario(
        Scenario("size128").hop(128).maxTaps(4096).blockLength(128).blocks(24).correctionTaps(512).posts(
            {direct(0, 128, 8, 2, 4)}),
        headphone, small, correction);
    runScenario(
        Scenario("size512").hop(512).maxTaps(4096).blockLength(512).blocks(6).correctionTaps(512).posts(
            {direct(0, 1000, 9)}),
        headphone, large, correction);
}
} // namespace

namespace
{
// A two-channel subclass that sums per-channel 256-tap responses and keeps its target pending,
// the way a filter that refreshes its spectra every block does.
class TwoChannelFilter : public KyrHQ::ConvolutionFilter
{
public:
    TwoChannelFilter(int bufferSize, const HeadphoneConfig& headphone, const std::vector<float> (&irs)[2][2])
        : ConvolutionFilter(bufferSize, 32768, 2, data, headphone, true), responses(irs)
    {
    }
    void post()
    {
        delayTarget[0] = delayTarget[1] = 0;
        mIRLengthTarget = 256;
        hasTarget = true;
    }
    KyrHQ_RESULT prepareLongIR() override
    {
        for (int e = 0; e < 2; ++e)
            for (int c = 0; c < 2; ++c)
            {
                std::fill(hTemp, hTemp + mFFTBlockSizeLong, 0.0f);
                std::copy(responses[e][c].begin(), responses[e][c].end(), hTemp);
                mFFTLong->processForward(hTemp, reinterpret_cast<float*>(H.row(e, c, 0)), mWork);
            }
        std::fill(hTemp, hTemp + mFFTBlockSizeLong, 0.0f);
        return KyrHQ_SUCCESS;
    }

private:
    HRTFDataSet data{};
    const std::vector<float> (&responses)[2][2];
};

TEST(ConvolutionFilter, MultichannelSubclassSumsItsChannels)
{
    for (int bufferSize : {128, 480, 512})
    {
        HeadphoneConfig headphone;
        std::vector<float> irs[2][2];
        for (int e = 0; e < 2; ++e)
            for (int c = 0; c < 2; ++c)
                irs[e][c] = response(256, static_cast<uint32_t>(10 * e + c + 1));
        TwoChannelFilter filter(bufferSize, headphone, irs);
        filter.reset();
        EXPECT_EQ(filter.blockCountMaximum(), 1);
        EXPECT_EQ(filter.setRotation(HRTFDataSet{}, KYR::Matrix3<float>()), KyrHQ_RESULT_UNINITIALIZED);
        const int blocks = 6;
        const std::vector<float> x = noise(2 * bufferSize * blocks, 12); // interleaved
        std::vector<float> l(static_cast<size_t>(bufferSize)), r(static_cast<size_t>(bufferSize));
        for (int b = 0; b < blocks; ++b)
        {
            filter.post();
            headphone.prepare(filter.fftBlockSizeLong());
            filter.process(x.data() + 2 * b * bufferSize, 2, 0, l.data(), r.data(), bufferSize);
            for (int k = 0; k < bufferSize; ++k)
            {
                const int n = b * bufferSize + k;
                double want[2] = {0.0, 0.0};
                for (int e = 0; e < 2; ++e)
                    for (int c = 0; c < 2; ++c)
                        for (int t = 0; t < 256 && t <= n; ++t)
                            want[e] +=
                                irs[e][c][static_cast<size_t>(t)] * x[static_cast<size_t>(2 * (n - t) + c)];
                ASSERT_NEAR(l[static_cast<size_t>(k)], want[0], 2e-4)
                    << bufferSize << " block " << b << " " << k;
                ASSERT_NEAR(r[static_cast<size_t>(k)], want[1], 2e-4)
                    << bufferSize << " block " << b << " " << k;
            }
        }
    }
}
} // namespace

namespace
{

// A post before a block: left and right response seeds (0: an all-zero response) and delays.
struct ShortPost
{
    int block;
    uint32_t seedLeft, seedRight;
    int delayLeft, delayRight;
};

struct ExactCase
{
    std::string name;
    int blockLength;
    int blend;
    int blocks;
    std::vector<ShortPost> posts;
    int history = kHistory;
};

std::ostream& operator<<(std::ostream& os, const ExactCase& c)
{
    return os << c.name;
}

std::vector<float> shortResponse(uint32_t seed)
{
    return seed == 0 ? std::vector<float>(kShort, 0.0f) : response(kShort, seed);
}

// Posts before every block from the first on: seeds from seed on, delays from delays(block).
template <typename Delays> std::vector<ShortPost> everyBlock(int blocks, uint32_t seed, Delays delays)
{
    std::vector<ShortPost> posts;
    for (int b = 0; b < blocks; ++b)
    {
        const std::pair<int, int> d = delays(b);
        posts.push_back({b, seed + 2 * static_cast<uint32_t>(b), seed + 2 * static_cast<uint32_t>(b) + 1,
                         d.first, d.second});
    }
    return posts;
}

std::vector<ExactCase> exactCases()
{
    auto fixed = [](int l, int r) { return [l, r](int) { return std::make_pair(l, r); }; };
    // Delays that now and then change for one ear, now and then coincide across the ears.
    auto wandering = [](int b)
    {
        static const std::pair<int, int> d[] = {{3, 11}, {3, 11}, {4, 11}, {4, 12},
                                                {9, 9},  {9, 9},  {0, 90}, {5, 4}};
        return d[b % 8];
    };
    std::vector<ExactCase> list;
    for (int block : {128, 200, 512, 1000, 1024})
        for (int blend : {0, 64, 256, block})
        {
            const std::string suffix = "_block" + std::to_string(block) + "_blend" + std::to_string(blend);
            list.push_back({"equal_delays" + suffix, block, blend, 8, everyBlock(8, 10, fixed(7, 7))});
            list.push_back({"unequal_delays" + suffix, block, blend, 8, everyBlock(8, 30, fixed(3, 11))});
            list.push_back({"wandering_delays" + suffix, block, blend, 10, everyBlock(10, 50, wandering)});
        }
    // Blends beyond the gain table (and beyond the block).
    list.push_back({"blend_beyond_table", 512, 2000, 8, everyBlock(8, 70, wandering)});
    list.push_back({"blend_beyond_table_block1500", 1500, 1400, 6, everyBlock(6, 90, wandering)});
    // Steady blocks between the swaps.
    list.push_back({"swaps_and_steady_blocks",
                    512,
                    256,
                    10,
                    {{0, 1, 2, 3, 11}, {3, 3, 4, 3, 11}, {4, 5, 6, 6, 6}, {8, 7, 8, 2, 40}}});
    // The same response posted again, for both ears or one, at the same or a new delay.
    list.push_back({"same_response_again",
                    512,
                    256,
                    8,
                    {{0, 1, 2, 3, 11},
                     {1, 1, 2, 3, 11},
                     {2, 1, 2, 3, 12},
                     {3, 1, 5, 3, 12},
                     {4, 6, 5, 3, 12},
                     {5, 6, 5, 8, 8},
                     {6, 6, 5, 8, 8}}});
    // All-zero responses: into silence, out of it, and silence to silence at a new delay.
    list.push_back({"silent_responses",
                    512,
                    256,
                    10,
                    {{0, 0, 0, 3, 11},
                     {1, 0, 0, 4, 11},
                     {2, 1, 0, 4, 11},
                     {3, 2, 3, 4, 11},
                     {4, 0, 4, 6, 6},
                     {5, 0, 0, 6, 6},
                     {7, 5, 6, 2, 2}}});
    // Delays the kept output does not reach (beyond 128 samples, with a history long enough for them)
    // next to ones it does, on one ear or both, moving across that limit from block to block; and
    // blocks shorter than 128 samples, which keep nothing.
    auto farDelays = [](int b)
    {
        static const std::pair<int, int> d[] = {{3, 200}, {128, 129}, {129, 128}, {250, 250},
                                                {0, 0},   {130, 5},   {5, 130},   {127, 128}};
        return d[b % 8];
    };
    for (int block : {100, 200, 512})
        for (int blend : {0, 64, block})
        {
            const std::string suffix = "_block" + std::to_string(block) + "_blend" + std::to_string(blend);
            list.push_back({"far_delays" + suffix, block, blend, 10, everyBlock(10, 130, farDelays), 400});
            list.push_back({"wandering_delays_history400" + suffix, block, blend, 10,
                            everyBlock(10, 150, wandering), 400});
        }
    list.push_back({"far_delays_steady_blocks",
                    480,
                    256,
                    10,
                    {{0, 1, 2, 3, 200}, {3, 3, 4, 140, 11}, {4, 3, 4, 12, 11}, {8, 7, 8, 2, 240}},
                    400});
    list.push_back({"silent_responses_block200",
                    200,
                    200,
                    6,
                    {{0, 1, 0, 3, 11}, {1, 0, 2, 3, 11}, {2, 0, 0, 5, 5}, {3, 3, 4, 5, 5}, {4, 0, 0, 1, 1}}});
    return list;
}

class ShortPathIsExact : public ::testing::TestWithParam<ExactCase>
{
};

// Both ears of a whole rendering against a reference: within 120 dB below the reference's peak, and
// exactly zero wherever the reference is.
void expectWithinRounding(const std::vector<float>* got, const std::vector<float>* want, int blockLength)
{
    double peak = 0.0;
    for (int e = 0; e < 2; ++e)
        for (float v : want[e])
            peak = std::max(peak, std::fabs(static_cast<double>(v)));
    ASSERT_GT(peak, 0.0);
    const double bound = peak * 1e-6;
    for (int e = 0; e < 2; ++e)
    {
        ASSERT_EQ(got[e].size(), want[e].size());
        for (size_t n = 0; n < want[e].size(); ++n)
        {
            const float g = got[e][n], w = want[e][n];
            const bool ok = w == 0.0f ? g == 0.0f : std::fabs(static_cast<double>(g) - w) <= bound;
            ASSERT_TRUE(ok) << "block " << n / static_cast<size_t>(blockLength) << " ear " << e << " sample "
                            << n % static_cast<size_t>(blockLength) << " got " << g << " want " << w
                            << " peak " << peak;
        }
    }
}

// The short path shares transforms between the passes and ears of a step, takes its fade gains from
// a table and skips transforms of unchanged or all-zero responses; none of that may change a sample.
// It also applies the delays after the convolution rather than to its input, which changes the
// rounding only: every sample lies within 120 dB below the plain rendering's peak, and where the
// plain rendering is exactly zero (silent responses after their fade) so is the filter's.
TEST_P(ShortPathIsExact, EverySampleAsRenderedPlainly)
{
    const ExactCase& c = GetParam();
    HeadphoneConfig headphone;
    HRTFDataSet data{};
    ConvolutionFilterMono filter(c.blockLength, 32768, data, headphone, false);
    filter.reset();
    filter.setBlendLength(c.blend);
    PlainShortPath plain;
    const std::vector<float> x = noise(c.blocks * c.blockLength, 5);
    const int history = c.history;
    std::vector<float> in(static_cast<size_t>(history + c.blockLength));
    std::vector<float> got[2], want[2], gotAll[2], wantAll[2];
    for (int e = 0; e < 2; ++e)
    {
        got[e].resize(static_cast<size_t>(c.blockLength));
        want[e].resize(static_cast<size_t>(c.blockLength));
    }
    for (int b = 0; b < c.blocks; ++b)
    {
        for (const ShortPost& p : c.posts)
        {
            if (p.block != b) continue;
            const std::vector<float> ir[2] = {shortResponse(p.seedLeft), shortResponse(p.seedRight)};
            const int delays[2] = {p.delayLeft, p.delayRight};
            filter.setIR(ir[0].data(), p.delayLeft, ir[1].data(), p.delayRight, kShort);
            plain.setIR(ir, delays);
        }
        for (int i = 0; i < history + c.blockLength; ++i)
        {
            const int n = b * c.blockLength - history + i;
            in[static_cast<size_t>(i)] = n >= 0 ? x[static_cast<size_t>(n)] : 0.0f;
        }
        headphone.prepare(filter.fftBlockSizeLong());
        filter.process(in.data(), 1, history, got[0].data(), got[1].data(), c.blockLength);
        float* outs[2] = {want[0].data(), want[1].data()};
        plain.process(in.data(), history, outs, c.blockLength, c.blend);
        for (int e = 0; e < 2; ++e)
        {
            gotAll[e].insert(gotAll[e].end(), got[e].begin(), got[e].end());
            wantAll[e].insert(wantAll[e].end(), want[e].begin(), want[e].end());
        }
    }
    expectWithinRounding(gotAll, wantAll, c.blockLength);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortPathIsExact, ::testing::ValuesIn(exactCases()),
                         [](const ::testing::TestParamInfo<ExactCase>& info) { return info.param.name; });

// A long response of length taps: seed 0 gives zeros; taps in [gapFrom, gapTo) are zero.
struct LongPost
{
    int block;
    bool isTail;
    int length;
    uint32_t seed;
    int gapFrom = 0, gapTo = 0;
};

struct LongExactCase
{
    std::string name;
    int bufferSize;
    int blend;
    int blocks;
    std::vector<LongPost> posts;
};

std::ostream& operator<<(std::ostream& os, const LongExactCase& c)
{
    return os << c.name;
}

std::vector<float> longResponse(const LongPost& p, uint32_t ear)
{
    std::vector<float> v = p.seed == 0 ? std::vector<float>(static_cast<size_t>(p.length), 0.0f)
                                       : response(p.length, p.seed + 1000 * ear);
    for (int t = p.gapFrom; t < std::min(p.gapTo, p.length); ++t)
        v[static_cast<size_t>(t)] = 0.0f;
    return v;
}

// Direct posts before every block, as a moving source makes them: new taps, a length that creeps.
std::vector<LongPost> movingSource(int blocks, int length, uint32_t seed)
{
    std::vector<LongPost> posts;
    for (int b = 0; b < blocks; ++b)
        posts.push_back({b, false, length + b / 2, seed + static_cast<uint32_t>(b)});
    return posts;
}

std::vector<LongExactCase> longExactCases()
{
    std::vector<LongExactCase> list;
    for (int block : {480, 512})
        for (int blend : {0, 64, 256, block, 2000})
            list.push_back({"moving_block" + std::to_string(block) + "_blend" + std::to_string(blend), block,
                            blend, 8, movingSource(8, 4 * block + 20, 10)});
    for (int blend : {0, 256})
    {
        const std::string suffix = "_blend" + std::to_string(blend);
        // The same response posted again before every block, its tail posted again or replaced.
        std::vector<LongPost> same;
        for (int b = 0; b < 8; ++b)
            same.push_back({b, false, 1500, 20});
        same.push_back({0, true, 5000, 21});
        same.push_back({3, true, 5000, 21});
        same.push_back({5, true, 5000, 22});
        list.push_back({"same_response_again" + suffix, 512, blend, 8, same});
        // Only a later partition changes; a response that returns to what it was; two posts between
        // blocks that end where they began.
        list.push_back({"partial_changes" + suffix,
                        512,
                        blend,
                        9,
                        {{0, false, 2600, 30},
                         {1, false, 2600, 30, 1100, 1400},
                         {2, false, 2600, 30, 1100, 1400},
                         {3, false, 2600, 30},
                         {4, false, 2600, 31},
                         {4, false, 2600, 30},
                         {6, false, 2600, 30, 0, 100},
                         {7, false, 2600, 30}}});
        // All-zero partitions inside the response and the tail, a response that falls silent, comes
        // back, and silence posted again.
        list.push_back({"silent_partitions" + suffix,
                        512,
                        blend,
                        10,
                        {{0, false, 3000, 40, 300, 2100},
                         {0, true, 6000, 41, 3200, 4700},
                         {2, false, 3000, 0},
                         {3, false, 3000, 0},
                         {4, false, 3000, 42, 0, 1600},
                         {5, true, 6000, 0},
                         {6, false, 3000, 43},
                         {7, false, 600, 44},
                         {8, false, 3000, 44, 600, 3000}}});
        // Lengths that shrink and grow around a held tail.
        list.push_back({"lengths_around_a_tail" + suffix,
                        480,
                        blend,
                        9,
                        {{0, false, 2000, 50},
                         {0, true, 4000, 51},
                         {2, false, 700, 52},
                         {3, false, 700, 52},
                         {4, false, 3500, 53},
                         {6, true, 900, 54},
                         {7, false, 3500, 53}}});
    }
    return list;
}

class LongPathIsExact : public ::testing::TestWithParam<LongExactCase>
{
};

TEST_P(LongPathIsExact, EverySampleAsRenderedPlainly)
{
    const LongExactCase& c = GetParam();
    const int irLengthMax = 8192;
    HeadphoneConfig headphone;
    HRTFDataSet data{};
    ConvolutionFilterMono filter(c.bufferSize, irLengthMax, data, headphone, false);
    filter.reset();
    filter.setBlendLength(c.blend);
    filter.setReverbAttenuation(0.5f);
    PlainLongPath plain(c.bufferSize, irLengthMax);
    plain.late = 0.5f;
    const int U = c.bufferSize;
    const std::vector<float> x = noise(c.blocks * U, 9);
    std::vector<float> in(static_cast<size_t>(kHistory + U));
    std::vector<float> got[2], want[2];
    for (int e = 0; e < 2; ++e)
    {
        got[e].resize(static_cast<size_t>(U));
        want[e].resize(static_cast<size_t>(U));
    }
    for (int b = 0; b < c.blocks; ++b)
    {
        for (const LongPost& p : c.posts)
        {
            if (p.block != b) continue;
            std::vector<float> ir[2] = {longResponse(p, 0), longResponse(p, 1)};
            if (p.isTail)
            {
                filter.setTailIR(ir[0].data(), ir[1].data(), p.length);
                plain.setTailIR(ir, p.length);
            }
            else
            {
                filter.setIR(ir[0].data(), 0, ir[1].data(), 0, p.length);
                plain.setIR(ir, p.length);
            }
        }
        for (int i = 0; i < kHistory + U; ++i)
        {
            const int n = b * U - kHistory + i;
            in[static_cast<size_t>(i)] = n >= 0 ? x[static_cast<size_t>(n)] : 0.0f;
        }
        headphone.prepare(filter.fftBlockSizeLong());
        filter.process(in.data(), 1, kHistory, got[0].data(), got[1].data(), U);
        float* outs[2] = {want[0].data(), want[1].data()};
        plain.process(in.data() + kHistory, outs, c.blend);
        for (int e = 0; e < 2; ++e)
            for (int k = 0; k < U; ++k)
                ASSERT_EQ(got[e][static_cast<size_t>(k)], want[e][static_cast<size_t>(k)])
                    << "block " << b << " ear " << e << " sample " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LongPathIsExact, ::testing::ValuesIn(longExactCases()),
                         [](const ::testing::TestParamInfo<LongExactCase>& info) { return info.param.name; });

TEST(ConvolutionFilter, SilentShortResponseRendersZeros)
{
    // An all-zero response, held or swapped in, renders exact zeros once the old one has faded.
    Rig rig(512);
    rig.filter.setBlendLength(100);
    const std::vector<float> zeros(128, 0.0f);
    const std::vector<float> ir = response(128, 3);
    std::vector<float> l, r;
    rig.filter.setIR(ir.data(), 2, ir.data(), 9, 128);
    rig.render(noise(512, 1), l, r);
    rig.filter.setIR(zeros.data(), 2, zeros.data(), 5, 128);
    rig.render(noise(512, 2), l, r);
    for (int k = 100; k < 512; ++k)
        ASSERT_TRUE(l[static_cast<size_t>(k)] == 0.0f && r[static_cast<size_t>(k)] == 0.0f) << k;
    rig.render(noise(512, 3), l, r);
    for (int k = 0; k < 512; ++k)
        ASSERT_TRUE(l[static_cast<size_t>(k)] == 0.0f && r[static_cast<size_t>(k)] == 0.0f) << k;

    // A response of negative taps only is not silent: -0.5 at tap 1 next to a silent ear.
    const std::vector<float> negative = impulseResponse(128, -0.5f, 1);
    rig.filter.setIR(zeros.data(), 0, negative.data(), 4, 128);
    const std::vector<float> x = noise(512, 4);
    rig.render(x, l, r);
    rig.render(x, l, r);
    for (int k = 0; k < 512; ++k)
    {
        ASSERT_TRUE(l[static_cast<size_t>(k)] == 0.0f) << k;
        ASSERT_NEAR(r[static_cast<size_t>(k)], k >= 5 ? -0.5f * x[static_cast<size_t>(k - 5)] : 0.0f, 1e-6)
            << k;
    }
}

TEST(ConvolutionFilter, LongPathHearsTheHistoryOfLongerShortBlocks)
{
    // Short blocks of 200 samples through a filter of hop 128, then 128-sample long blocks with a
    // single tap at 100: the first long block reads the last samples of the short stretch.
    Rig rig(128, 4096);
    const std::vector<float> shortIR = response(128, 8);
    const std::vector<float> longIR = impulseResponse(300, 1.0f, 100);
    const std::vector<float> x = noise(3 * 200 + 4 * 128, 6);
    rig.filter.setIR(shortIR.data(), 0, shortIR.data(), 0, 128);
    std::vector<float> buffer, l, r;
    int start = 0;
    for (int b = 0; b < 7; ++b)
    {
        const int length = b < 3 ? 200 : 128;
        if (b == 3) rig.filter.setIR(longIR.data(), 0, longIR.data(), 0, 300);
        buffer.assign(static_cast<size_t>(kHistory + length), 0.0f);
        for (int i = 0; i < kHistory + length; ++i)
            if (start - kHistory + i >= 0)
                buffer[static_cast<size_t>(i)] = x[static_cast<size_t>(start - kHistory + i)];
        l.resize(static_cast<size_t>(length));
        r.resize(static_cast<size_t>(length));
        rig.headphone.prepare(rig.filter.fftBlockSizeLong());
        rig.filter.process(buffer.data(), 1, kHistory, l.data(), r.data(), length);
        // The swap block fades with a blend of 0: the new response alone from its first sample.
        for (int k = 0; b >= 3 && k < length; ++k)
            ASSERT_NEAR(l[static_cast<size_t>(k)], x[static_cast<size_t>(start + k - 100)], 1e-5)
                << b << " " << k;
        start += length;
    }
}
} // namespace

// A filter grown while it plays renders on exactly as one built at the larger size from the
// start: on the short path, and on the long path with its ring of input spectra, a tail and a
// fade. Input older than the smaller ring could hold was never kept: the partitions of a longer
// response that would meet it hear silence until the ring has filled, so those blocks are not
// compared.
TEST(ConvolutionFilter, GrowingKeepsEverythingItRenders)
{
    struct Case
    {
        const char* name;
        int initialMaximum;
        int firstTaps; // response before the growth (128: short path)
        int tailTaps;
    } cases[] = {
        {"short path", 256, 128, 0}, {"long path", 1024, 900, 0}, {"long path with tail", 1536, 700, 1500}};
    const int B = 512;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig grown(B, c.initialMaximum), built(B, 8192);
        EXPECT_EQ(grown.filter.irLengthMaximum(), c.initialMaximum);
        std::vector<float> out[2][2];
        for (int b = 0; b < 20; ++b)
        {
            const std::vector<float> in = noise(B, 500u + static_cast<uint32_t>(b));
            for (Rig* r : {&grown, &built})
            {
                if (b == 0)
                {
                    r->filter.setBlendLength(64);
                    const std::vector<float> ir[2] = {response(c.firstTaps, 1), response(c.firstTaps, 2)};
                    r->filter.setIR(ir[0].data(), 3, ir[1].data(), 5, c.firstTaps);
                    if (c.tailTaps > 0)
                    {
                        std::vector<float> tail[2] = {response(c.tailTaps, 3), response(c.tailTaps, 4)};
                        r->filter.setTailIR(tail[0].data(), tail[1].data(), c.tailTaps);
                    }
                }
                if (b == 7)
                {
                    const std::vector<float> ir[2] = {response(5000, 5), response(5000, 6)};
                    r->filter.setIR(ir[0].data(), 0, ir[1].data(), 0, 5000);
                }
                r->render(in, out[r == &built][0], out[r == &built][1]);
            }
            if (b == 4)
            {
                ASSERT_EQ(grown.filter.growResponses(8192), KyrHQ_SUCCESS);
            }
            if (c.firstTaps > 128 && b >= 7 && b < 7 + 5000 / B + 1) continue;
            ASSERT_EQ(out[0][0], out[1][0]) << "block " << b;
            ASSERT_EQ(out[0][1], out[1][1]) << "block " << b;
        }
        EXPECT_EQ(grown.filter.irLengthMaximum(), 8192);
        EXPECT_EQ(grown.filter.irLength(), 5000);
    }
}

namespace
{
// Spectra of a 128-tap pair, as the short path transforms taps: 128 taps and 128 zeros forward.
std::vector<KyrHQ::complex> shortSpectrum(const std::vector<float>& taps)
{
    KyrHQ::PFFFT fft(ConvolutionFilterMono::SHORT_FFT_SIZE);
    std::vector<float> window(ConvolutionFilterMono::SHORT_FFT_SIZE, 0.0f), work(window.size());
    std::copy(taps.begin(), taps.end(), window.begin());
    std::vector<KyrHQ::complex> spectrum(ConvolutionFilterMono::SHORT_SPECTRUM_LENGTH);
    fft.processForward(window.data(), reinterpret_cast<float*>(spectrum.data()), work.data());
    return spectrum;
}
} // namespace

// A response posted as its spectra renders every sample as the same response posted as taps, through
// swaps, an all-zero response, equal posts, and a long response before and after it (the long taps a
// spectra post replaces must not be heard again when a shorter long response follows).
TEST(ConvolutionFilter, ShortSpectraRenderAsTheirTaps)
{
    struct Post
    {
        int length; // 128: short, else long taps
        uint32_t seed;
        int delayLeft, delayRight;
    };
    const std::vector<Post> posts = {{128, 1, 3, 11}, {128, 2, 4, 11}, {128, 2, 4, 11}, {128, 0, 5, 5},
                                     {128, 3, 0, 90}, {3000, 4, 0, 0}, {128, 5, 7, 2},  {700, 6, 0, 0},
                                     {128, 7, 9, 9},  {128, 8, 9, 10}};
    for (int blockLength : {200, 512})
    {
        HeadphoneConfig headphone;
        HRTFDataSet data{};
        ConvolutionFilterMono taps(blockLength, 32768, data, headphone, false);
        ConvolutionFilterMono spectra(blockLength, 32768, data, headphone, false);
        for (ConvolutionFilterMono* f : {&taps, &spectra})
        {
            f->reset();
            f->setBlendLength(std::min(blockLength, 256));
        }
        const int blocks = static_cast<int>(posts.size()) + 2;
        const std::vector<float> x = noise(blocks * blockLength, 9);
        std::vector<float> in(static_cast<size_t>(kHistory + blockLength), 0.0f);
        std::vector<float> out[2][2];
        for (auto& filterOut : out)
            for (auto& ear : filterOut)
                ear.resize(static_cast<size_t>(blockLength));
        for (int b = 0; b < blocks; ++b)
        {
            if (b < static_cast<int>(posts.size()))
            {
                const Post& p = posts[static_cast<size_t>(b)];
                const std::vector<float> left = p.seed == 0
                                                    ? std::vector<float>(static_cast<size_t>(p.length), 0.0f)
                                                    : response(p.length, 2 * p.seed);
                const std::vector<float> right = p.seed == 0 ? left : response(p.length, 2 * p.seed + 1);
                taps.setIR(left.data(), p.delayLeft, right.data(), p.delayRight, p.length);
                if (p.length == 128)
                {
                    const std::vector<KyrHQ::complex> sl = shortSpectrum(left), sr = shortSpectrum(right);
                    spectra.setShortSpectra(sl.data(), p.delayLeft, sr.data(), p.delayRight);
                }
                else
                {
                    spectra.setIR(left.data(), p.delayLeft, right.data(), p.delayRight, p.length);
                }
            }
            std::copy(in.begin() + blockLength, in.end(), in.begin());
            std::copy(x.begin() + b * blockLength, x.begin() + (b + 1) * blockLength, in.end() - blockLength);
            headphone.prepare(taps.fftBlockSizeLong());
            // The long path renders whole hops only: a 200-frame filter renders its hop of 200.
            taps.process(in.data(), 1, kHistory, out[0][0].data(), out[0][1].data(), blockLength);
            spectra.process(in.data(), 1, kHistory, out[1][0].data(), out[1][1].data(), blockLength);
            for (int e = 0; e < 2; ++e)
                for (int k = 0; k < blockLength; ++k)
                    ASSERT_EQ(out[0][e][static_cast<size_t>(k)], out[1][e][static_cast<size_t>(k)])
                        << "block length " << blockLength << " block " << b << " ear " << e << " sample "
                        << k;
        }
        EXPECT_EQ(taps.irLength(), spectra.irLength());
    }
}

// The short path reads its delays from the history each block brings, also when that history does
// not continue the input of the block before (a caller that restarts or rewrites its history): every
// sample is the convolution of the given buffer, through steady blocks and swaps, with delays the
// kept output reaches and one it does not.
TEST(ConvolutionFilter, ShortPathReadsTheHistoryEachBlockBrings)
{
    const int history = 300;
    const int blockLength = 256;
    Rig rig(blockLength);
    rig.filter.setBlendLength(64);
    struct Block
    {
        bool continues; // the history is the previous block's input
        uint32_t seed;  // response posted before the block (0: none)
        int delayLeft, delayRight;
    };
    const Block blocks[] = {{true, 1, 3, 40},  {true, 0, 0, 0},    {false, 0, 0, 0}, {true, 2, 5, 40},
                            {false, 2, 6, 39}, {false, 3, 150, 2}, {true, 0, 0, 0},  {false, 0, 0, 0},
                            {true, 4, 10, 10}, {false, 0, 0, 0}};
    std::vector<float> buffer(static_cast<size_t>(history + blockLength), 0.0f);
    std::vector<float> ir[2], previous[2];
    int delays[2] = {0, 0};
    std::vector<float> out[2] = {std::vector<float>(blockLength), std::vector<float>(blockLength)};
    uint32_t inputSeed = 1000;
    for (const Block& b : blocks)
    {
        SCOPED_TRACE(inputSeed);
        // The history: the previous buffer moved on by a block, or other samples.
        const std::vector<float> fresh = noise(history + blockLength, inputSeed++);
        if (b.continues)
            std::copy(buffer.begin() + blockLength, buffer.end(), buffer.begin());
        else
            std::copy(fresh.begin(), fresh.begin() + history, buffer.begin());
        std::copy(fresh.begin() + history, fresh.end(), buffer.begin() + history);
        const bool swap = b.seed != 0 && !ir[0].empty();
        if (b.seed != 0)
        {
            for (int e = 0; e < 2; ++e)
                previous[e] = ir[e];
            ir[0] = response(128, 2 * b.seed);
            ir[1] = response(128, 2 * b.seed + 1);
            rig.filter.setIR(ir[0].data(), b.delayLeft, ir[1].data(), b.delayRight, 128);
        }
        const int oldDelays[2] = {delays[0], delays[1]};
        if (b.seed != 0)
        {
            delays[0] = b.delayLeft;
            delays[1] = b.delayRight;
        }
        rig.headphone.prepare(rig.filter.fftBlockSizeLong());
        rig.filter.process(buffer.data(), 1, history, out[0].data(), out[1].data(), blockLength);
        auto convolve = [&](const std::vector<float>& h, int d, int k)
        {
            double v = 0.0;
            for (int t = 0; t < 128; ++t)
                v += h[static_cast<size_t>(t)] * buffer[static_cast<size_t>(history + k - d - t)];
            return v;
        };
        for (int e = 0; e < 2; ++e)
            for (int k = 0; k < blockLength; ++k)
            {
                double want = convolve(ir[e], delays[e], k);
                if (swap && k < 64)
                {
                    const double g = (k + 1) / 64.0;
                    want = want * g + convolve(previous[e], oldDelays[e], k) * (1.0 - g);
                }
                ASSERT_NEAR(out[e][static_cast<size_t>(k)], want, 1e-5) << "ear " << e << " sample " << k;
            }
    }
}
