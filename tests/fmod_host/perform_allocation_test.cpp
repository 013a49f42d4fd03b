// The FMOD perform pass allocates nothing: the spatializer effect renders two warm-up blocks
// of a moving sound, then 50 blocks under the allocation guard must allocate nothing. The guard
// counts the loaded plug-in's allocations too: its calls reach this executable's allocator.
#include "spatializer_fixture.h"

#include "support/allocation_guard.h"

namespace
{
TEST_F(SpatializerHost, PerformPassAllocatesNothingAfterTheWarmUp)
{
    if (!kyrtest::AllocationGuard::available()) GTEST_SKIP() << kyrtest::AllocationGuard::unavailableReason();
    auto dsp = spatializer();
    ASSERT_NE(dsp, nullptr);
    const unsigned frames = 512;
    const fmodhost::Block in = mono(noise(frames, 3));
    fmodhost::Block out(2, frames);
    auto render = [&](int block)
    {
        const float a = 0.05f * static_cast<float>(block);
        EXPECT_EQ(dsp->set3D(0, FMOD_VECTOR{2.0f * std::sin(a), 0.0f, 2.0f * std::cos(a)}), FMOD_OK);
        const auto pass = dsp->process(in, out);
        EXPECT_EQ(pass.perform, FMOD_OK);
    };
    for (int b = 0; b < 2; ++b)
        render(b);
    size_t count = 0;
    {
        kyrtest::AllocationGuard guard;
        for (int b = 2; b < 52; ++b)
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
    dsp->release();
}
} // namespace
