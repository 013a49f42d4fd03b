// The host's own guards, shown on a tiny plug-in with known faults.
#include "fmod_host.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
// Matches a fragment of any recorded message, so the cases depend on a few telling words and not
// on the host's full wording.
bool hasFault(const fmodhost::Host& h, const std::string& text)
{
    const auto f = h.faults();
    return std::any_of(f.begin(), f.end(),
                       [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

// Stands apart from PluginHost, whose TearDown fails on any recorded fault: two cases here provoke
// faults on purpose. Cases that expect a clean run must check faults() themselves.
class HostSelfTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(host.loaded()) << host.loadError(); }
    fmodhost::Host host{FMOD_HOST_FAKE_PLUGIN};
};
} // namespace

TEST_F(HostSelfTest, WellBehavedEffectLeavesNoFault)
{
    ASSERT_EQ(host.descriptions().size(), 3u);
    FMOD_RESULT r;
    auto dsp = host.create("Fake Clean", &r);
    ASSERT_EQ(r, FMOD_OK);
    host.listener.position = {7, 0, 0};
    fmodhost::Block in(1, 512), out(2, 512);
    const auto pass = dsp->process(in, out);
    EXPECT_EQ(pass.query, FMOD_OK);
    EXPECT_TRUE(pass.performed);
    // Last frame, right channel: a 7 here shows both that the listener position reached the effect
    // and that the block was filled to its end.
    EXPECT_EQ(out.at(511, 1), 7.0f);
    EXPECT_EQ(dsp->release(), FMOD_OK);
    EXPECT_TRUE(host.faults().empty());
    const auto allocs = host.allocations();
    // The record of an allocation outlives its free, so size, tag and the freed flag can still be
    // read after release().
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].size, 64u);
    EXPECT_EQ(allocs[0].tag, "Fake");
    EXPECT_TRUE(allocs[0].freed);
    EXPECT_EQ(host.liveAllocations(), 0u);
}

TEST_F(HostSelfTest, WritePastTheOutputBlockIsCaught)
{
    auto dsp = host.create("Fake Overrun");
    fmodhost::Block in(1, 256), out(2, 256);
    dsp->process(in, out);
    EXPECT_TRUE(hasFault(host, "outside the output block"));
    EXPECT_FALSE(out.guardsIntact());
    dsp->release();
}

TEST_F(HostSelfTest, FreeWithoutItsAllocIsCaught)
{
    auto dsp = host.create("Fake Bad Free");
    dsp->release();
    EXPECT_TRUE(hasFault(host, "not allocated or already freed"));
}

TEST_F(HostSelfTest, SwitchesFailTheNextAllocAndTheListener)
{
    // Fails a single allocation: the second create below succeeds with no reset in between.
    host.failNextAlloc();
    FMOD_RESULT r;
    auto failed = host.create("Fake Clean", &r);
    EXPECT_EQ(r, FMOD_ERR_MEMORY);
    EXPECT_EQ(failed->state.plugindata, nullptr);
    auto dsp = host.create("Fake Clean", &r);
    EXPECT_EQ(r, FMOD_OK);
    host.failListener = true;
    fmodhost::Block in(1, 64), out(2, 64);
    dsp->process(in, out);
    EXPECT_EQ(out.at(0, 0), -1.0f);
    EXPECT_EQ(host.listenerCalls(), 1);
    dsp->release();
    EXPECT_TRUE(host.faults().empty());
}

TEST(HostBlock, GuardsFenceAlignedAndOffsetBlocks)
{
    // Offsets count floats: 1 puts the data 4 bytes past a 16-byte boundary, 3 puts it 12 past.
    for (unsigned offset : {0u, 1u, 3u})
    {
        fmodhost::Block b(2, 33, offset);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 16, offset * sizeof(float) % 16) << offset;
        b.fill(1.0f);
        EXPECT_TRUE(b.guardsIntact());
        b.data()[-1] = 0.0f;
        EXPECT_FALSE(b.guardsIntact());
        // A second block is needed because the guard in front of b is already broken and would
        // hide a missed write at the end.
        fmodhost::Block c(2, 33, offset);
        c.data()[c.size()] = 0.0f;
        EXPECT_FALSE(c.guardsIntact());
    }
}
