// The FMOD perform passes allocate nothing: a moving sound through the spatializer, a sound field
// through the ambisonics effect and the spatial reverb over the bus render warm-up blocks, then 50
// blocks under the allocation guard must allocate nothing. The guard counts the loaded plug-in's
// allocations too: its calls reach this executable's allocator. Each row is a pair of FMOD block
// and start-up block (one start-up per process), so the block adaptation's gathering, padding and
// queueing and the shared-reverb send's queue of several blocks run under the guard as well.
#include "spatializer_fixture.h"

#include "support/allocation_guard.h"

namespace
{
constexpr int kReverbParam = 1;

struct Pair
{
    unsigned fmod, startup;
};

std::string pairName(const testing::TestParamInfo<Pair>& info)
{
    return std::to_string(info.param.fmod) + "_on_" + std::to_string(info.param.startup);
}

class PerformAllocation : public SpatializerHost, public testing::WithParamInterface<Pair>
{
};

TEST_P(PerformAllocation, PerformPassesAllocateNothingAfterTheWarmUp)
{
    if (!kyrtest::AllocationGuard::available()) GTEST_SKIP() << kyrtest::AllocationGuard::unavailableReason();
    const Pair p = GetParam();
    auto init = host.function<int32_t (*)(int, int)>("QEL_FMOD_Initialize");
    ASSERT_NE(init, nullptr);
    ASSERT_EQ(init(48000, int(p.startup)), 0);
    host.blockSize = p.fmod;
    auto dsp = spatializer();
    auto field = host.create("Veltra Ambisonics");
    auto reverb = host.create("Veltra Spatial Reverb");
    ASSERT_NE(dsp, nullptr);
    ASSERT_NE(field, nullptr);
    ASSERT_NE(reverb, nullptr);
    ASSERT_EQ(reverb->setBool(kReverbParam, true), FMOD_OK);
    const unsigned frames = p.fmod;
    const fmodhost::Block in = mono(noise(frames, 3));
    fmodhost::Block fieldIn(4, frames);
    const auto n = noise(frames, 4);
    for (unsigned i = 0; i < frames; ++i)
        for (int c = 0; c < 4; ++c)
            fieldIn.at(i, c) = n[i] * (c == 0 ? 1.0f : 0.5f);
    fmodhost::Block bus(2, frames), fieldOut(2, frames), out(2, frames);
    auto render = [&](int block)
    {
        const float a = 0.05f * static_cast<float>(block);
        EXPECT_EQ(dsp->set3D(0, FMOD_VECTOR{2.0f * std::sin(a), 0.0f, 2.0f * std::cos(a)}), FMOD_OK);
        EXPECT_EQ(dsp->process(in, bus).perform, FMOD_OK);
        EXPECT_EQ(field->process(fieldIn, fieldOut).perform, FMOD_OK);
        EXPECT_EQ(reverb->process(bus, out).perform, FMOD_OK);
    };
    for (int b = 0; b < 4; ++b)
        render(b);
    size_t count = 0;
    {
        kyrtest::AllocationGuard guard;
        for (int b = 4; b < 54; ++b)
            render(b);
        count = guard.count();
    }
    EXPECT_EQ(count, 0u);
    // The guard does see the plug-in: creating another effect instance allocates.
    size_t creation = 0;
    {
        kyrtest::AllocationGuard guard;
        auto other = spatializer();
        creation = guard.count();
        if (other) other->release();
    }
    EXPECT_GT(creation, 0u);
    reverb->release();
    field->release();
    dsp->release();
}

// Matched, shorter, not dividing, and longer (the send holding several blocks) FMOD blocks.
const Pair kPairs[] = {{512, 512}, {256, 512}, {441, 512}, {480, 512}, {1024, 256}, {2048, 512}};
INSTANTIATE_TEST_SUITE_P(Pairs, PerformAllocation, testing::ValuesIn(kPairs), pairName);
} // namespace
