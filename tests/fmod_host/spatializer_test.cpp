// The spatializer effect as FMOD drives it: rendering, the tail states, formats and block sizes,
// the adapter's globals and the start-up.
#include "spatializer_fixture.h"

#include "support/threads.h"

#include <thread>

namespace
{
// Drives the spatializer effect the way a host mixer would and checks what comes out. The tests
// create DSPs from the shared fixture, place them with set3D, feed them blocks through run(), or
// through query(), process() and perform() where one callback matters, and then look at samples,
// result codes, the engine's getters and the count of used instances. Listener, sample rate, block
// size and the plugin's exported globals belong to the host and not to one DSP, so a test that
// changes a global puts it back before its next part. The last two tests do the same work from
// several threads.
constexpr unsigned kB = 512;

// Renders an impulse and the blocks after it from a sound at `pos`, listener at the origin facing
// FMOD's +z, reflections off.
std::vector<float> impulseResponse(SpatializerHost& t, fmodhost::Dsp& dsp, FMOD_VECTOR pos, int blocks = 3)
{
    // Reflections would add energy to both ears and smear the onsets, so the callers measure the
    // direct sound alone.
    EXPECT_EQ(dsp.setBool(kSpatializerReflections, false), FMOD_OK);
    EXPECT_EQ(dsp.set3D(0, pos), FMOD_OK);
    std::vector<float> out;
    // The silent blocks after the impulse collect the part of the response that runs past the
    // first block: 3 blocks give 1536 frames.
    for (int b = 0; b < blocks; ++b)
    {
        std::vector<float> x(kB, 0.0f);
        if (b == 0) x[0] = 1.0f;
        const auto y = t.run(dsp, SpatializerHost::mono(x));
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}
} // namespace

TEST_F(SpatializerHost, SoundToOneSideIsLouderAndEarlierInThatEar)
{
    // Largest interaural delay of a spherical head of radius 0.0875 m: (r / c)(pi/2 + 1).
    const double maxLag = 0.0875 / 343.0 * (M_PI / 2 + 1) * 48000 + 2;
    struct Case
    {
        FMOD_VECTOR pos;
        int louder; // 0 left, 1 right, -1 neither
    } cases[] = {{{2, 0, 0}, 1}, {{-2, 0, 0}, 0}, {{0, 0, 2}, -1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pos.x);
        // A new DSP for each position, so that no filter state or tail from the previous place
        // leaks into the measurement.
        auto dsp = spatializer();
        const auto y = impulseResponse(*this, *dsp, c.pos);
        const double l = energy(y, 0), r = energy(y, 1);
        // Two silent ears would make the ratio below meaningless, so the case stops here.
        ASSERT_GT(l + r, 0.0);
        // Straight ahead there is no near ear: energies agree within 10 % and onsets within one
        // sample.
        if (c.louder < 0)
        {
            EXPECT_NEAR(l / r, 1.0, 0.1);
            EXPECT_LE(std::abs(onset(y, 0) - onset(y, 1)), 1);
        }
        else
        {
            const int near = c.louder, far = 1 - c.louder;
            // Twice the energy is about 3 dB, a lower bound that tells the ears apart without
            // fixing the exact level difference.
            EXPECT_GT(energy(y, near), 2.0 * energy(y, far));
            const int lag = onset(y, far) - onset(y, near);
            EXPECT_GT(lag, 0);
            // The bound works out to about 31.5 samples for the head plus 2 of slack, so a lag of
            // 33 passes and 34 fails.
            EXPECT_LE(lag, maxLag);
        }
        dsp->release();
    }
}

TEST_F(SpatializerHost, DistanceLowersTheLevelUnlessAttenuationIsOff)
{
    for (bool attenuation : {true, false})
    {
        SCOPED_TRACE(attenuation);
        // Two DSPs rather than one moved from 2 to 4, so that neither measurement holds the
        // other's tail or a transition between distances.
        auto nearDsp = spatializer(), farDsp = spatializer();
        nearDsp->setBool(kSpatializerAttenuation, attenuation);
        farDsp->setBool(kSpatializerAttenuation, attenuation);
        // The sound is straight ahead, where both ears carry the same energy, so the left channel
        // stands for both.
        const double e2 = energy(impulseResponse(*this, *nearDsp, {0, 0, 2}), 0);
        const double e4 = energy(impulseResponse(*this, *farDsp, {0, 0, 4}), 0);
        if (attenuation)
            EXPECT_NEAR(e4 / e2, 0.25, 0.05); // inverse square: half the amplitude at twice the distance
        else
            EXPECT_NEAR(e4 / e2, 1.0, 0.1);
        nearDsp->release();
        farDsp->release();
    }
}

TEST_F(SpatializerHost, IdleInputsDrainTheTailThenStopAndResumeOnANewInstance)
{
    auto dsp = spatializer();
    ASSERT_EQ(dsp->set3D(0, {1, 0, 2}), FMOD_OK);
    FMOD_RESULT q;
    // Four blocks of differing noise fill the room with sound. Reflections stay at their start
    // value, on, so there is a tail to drain afterwards.
    for (int b = 0; b < 4; ++b)
    {
        run(*dsp, mono(noise(kB, unsigned(b))), false, &q);
        EXPECT_EQ(q, FMOD_OK);
    }
    EXPECT_EQ(usedInstances(), 1);
    // FMOD leaves whatever it likes in an idle input; none of it may be heard.
    const fmodhost::Block sentinel = mono(std::vector<float>(kB, 1.0e6f));
    // One second at 48000 Hz is 93.75 blocks of 512, rounded up to 94, and the extra one makes 95.
    const int limit = int(std::ceil(1.0 * 48000 / kB)) + 1; // the longest tail the room keeps, plus one
    int blocks = 0;
    bool tailHeard = false;
    // The loop ends either when the query declines, with `blocks` counting the idle blocks
    // rendered so far, or at the limit with q still FMOD_OK, which the check after it reports.
    for (; blocks < limit; ++blocks)
    {
        const auto y = run(*dsp, sentinel, true, &q);
        if (q != FMOD_OK) break;
        // The sentinel is 1e6, so even a small share of the idle input reaching the output would
        // break this bound.
        EXPECT_LT(maxAbs(y), 10.0f);
        tailHeard = tailHeard || maxAbs(y) > 0;
    }
    // Without this, an effect that went on answering FMOD_OK while rendering pure silence would
    // pass.
    EXPECT_TRUE(tailHeard);
    EXPECT_EQ(q, FMOD_ERR_DSP_DONTPROCESS) << "still rendering after " << blocks << " idle blocks";
    EXPECT_GT(blocks, 0);
    // Declining to process also hands the engine instance back, although the DSP itself still
    // exists.
    EXPECT_EQ(usedInstances(), 0);
    // Still idle: nothing is taken.
    run(*dsp, sentinel, true, &q);
    EXPECT_EQ(q, FMOD_ERR_DSP_DONTPROCESS);
    EXPECT_EQ(usedInstances(), 0);
    // Active again: a fresh instance renders.
    const auto y = run(*dsp, mono(noise(kB, 9)), false, &q);
    EXPECT_EQ(q, FMOD_OK);
    EXPECT_EQ(usedInstances(), 1);
    EXPECT_GT(maxAbs(y), 0.0f);
    dsp->release();
    EXPECT_EQ(usedInstances(), 0);
}

TEST_F(SpatializerHost, IdleBeforeAnyBlockTakesNoInstance)
{
    auto dsp = spatializer();
    // Creating the DSP does not take an instance by itself, and an idle query has no tail to
    // drain, so it declines at once. The instance comes with the first active block.
    const auto q = dsp->query(1, true, kB);
    EXPECT_EQ(q.result, FMOD_ERR_DSP_DONTPROCESS);
    EXPECT_EQ(usedInstances(), 0);
    dsp->release();
}

// Every way FMOD's block can differ from one full mono block renders like the matching full mono
// block through another instance at the same place.
TEST_F(SpatializerHost, DownMixAndPartialBlocksRenderLikeTheEquivalentMonoBlock)
{
    const std::vector<float> x = noise(kB, 3);
    struct Case
    {
        const char* name;
        int channels;
        unsigned frames; // perform length
        unsigned offset; // misalignment of both buffers, in floats
        // The gain is the square root of the channel count: 2 for quad, 2.4494898 for six
        // channels. A partial or misaligned mono block keeps 1.
        float monoGain;  // the mono block that renders alike: x times this
    } cases[] = {
        {"stereo", 2, kB, 0, 1.4142135f},
        {"quad", 4, kB, 0, 2.0f},
        {"5.1", 6, kB, 0, 2.4494898f},
        {"partial mono", 1, 100, 0, 1.0f},
        {"partial stereo", 2, 300, 0, 1.4142135f},
        {"misaligned mono", 1, kB, 1, 1.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Two fresh instances, because the filters keep history: rendering both versions through
        // one would mix the first into the second.
        auto dsp = spatializer(), ref = spatializer();
        dsp->set3D(0, {1, 0.5f, 2});
        ref->set3D(0, {1, 0.5f, 2});
        // The reference: a full block whose last frames carry the scaled signal.
        std::vector<float> r(kB, 0.0f);
        // A partial block counts as the end of a full one. With 100 frames, x[0] to x[99] land in
        // r[412] to r[511] and silence comes before them.
        for (unsigned i = 0; i < c.frames; ++i)
            r[kB - c.frames + i] = x[i] * c.monoGain;
        const auto want = run(*ref, mono(r));
        fmodhost::Block in = mono(std::vector<float>(x.begin(), x.begin() + c.frames), c.channels, c.offset);
        fmodhost::Block out(2, c.frames, c.offset);
        const auto pass = dsp->process(in, out);
        ASSERT_EQ(pass.perform, FMOD_OK);
        const std::vector<float> got(out.data(), out.data() + out.size());
        // Output is interleaved stereo, two floats a frame, so 100 frames compare with the last
        // 200 of the reference's 1024 floats.
        const std::vector<float> tail(want.end() - 2 * c.frames, want.end());
        // Two silent outputs would also match, so the reference has to carry sound.
        ASSERT_GT(maxAbs(tail), 0.0f);
        expectNear(got, tail, 2e-5f);
        dsp->release();
        ref->release();
    }
}

TEST_F(SpatializerHost, NonStereoOutputIsRefusedAndLeftUntouched)
{
    auto dsp = spatializer();
    ASSERT_EQ(dsp->query(1, false, kB).result, FMOD_OK);
    fmodhost::Block in = mono(noise(kB, 1)), out(2, kB);
    // A marker value that rendering or clearing would replace, so any write to the refused buffer
    // shows.
    out.fill(7.0f);
    // The query before was accepted; the refusal comes from the speaker mode passed to perform,
    // while the buffer itself still has two channels.
    EXPECT_EQ(dsp->perform(in, out, kB, false, FMOD_SPEAKERMODE_QUAD), FMOD_ERR_DSP_FORMAT);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out.data()[i], 7.0f);
    dsp->release();
}

TEST_F(SpatializerHost, GlobalScaleBypassAndGainActThroughTheExportedGlobals)
{
    auto dsp = spatializer();
    // Set before the position is sent, since the scale is applied on the way from FMOD's
    // coordinates to the engine's.
    global<float>("gGlobalScale") = 2.0f;
    host.listener.position = {0.5f, 0, 0};
    host.listener.forward = {0, 0, 1};
    ASSERT_EQ(dsp->set3D(0, {3, 1, 2}), FMOD_OK);
    run(*dsp, mono(noise(kB, 1)));
    float p[3], l[9];
    // This is the one DSP alive, so its source is index 0 once the block above has given it an
    // instance.
    ASSERT_EQ(PLUGIN_FN(host, kyrAudio_GetAudioSourcePos)(context(), 0, &p[0], &p[1], &p[2]), 0);
    // (3, 1, 2) times 2 is (6, 2, 4), and the z axis changes sign between FMOD and the engine,
    // which gives -4.
    EXPECT_FLOAT_EQ(p[0], 6.0f);
    EXPECT_FLOAT_EQ(p[1], 2.0f);
    EXPECT_FLOAT_EQ(p[2], -4.0f);
    ASSERT_EQ(PLUGIN_FN(host, kyrAudio_GetListenerVectors)(context(), &l[0], &l[1], &l[2], &l[3], &l[4],
                                                           &l[5], &l[6], &l[7], &l[8]),
              0);
    EXPECT_FLOAT_EQ(l[0], 1.0f); // position scaled
    EXPECT_FLOAT_EQ(l[3], 0.0f); // forward (0, 0, 1) arrives as (0, 0, -1), unscaled
    EXPECT_FLOAT_EQ(l[5], -1.0f);
    // Back to 1 so that the positions set further down reach the engine unscaled.
    global<float>("gGlobalScale") = 1.0f;

    global<bool>("gBypass") = true;
    // Bypass declines both an active and an idle input, so the answer does not depend on the tail.
    EXPECT_EQ(dsp->query(1, false, kB).result, FMOD_ERR_DSP_DONTPROCESS);
    EXPECT_EQ(dsp->query(1, true, kB).result, FMOD_ERR_DSP_DONTPROCESS);
    EXPECT_EQ(usedInstances(), 1); // a bypassed spatializer keeps its instance
    global<bool>("gBypass") = false;

    // Two instances at one place render the same block, one at -6 dB.
    auto a = spatializer(), b = spatializer();
    a->set3D(0, {0, 0, 2});
    b->set3D(0, {0, 0, 2});
    const auto x = noise(kB, 5);
    const auto full = run(*a, mono(x));
    // The gain is global to all instances, so `full` has to be rendered before it is lowered.
    global<float>("gGain_dB") = -6.0f;
    auto lowered = run(*b, mono(x));
    global<float>("gGain_dB") = 0.0f;
    // -6 dB is a factor of about 0.501; dividing it out again lets the two renders be compared
    // sample by sample.
    const float g = std::pow(10.0f, -6.0f / 20.0f);
    for (float& s : lowered)
        s /= g;
    expectNear(lowered, full, 2e-5f);
    for (auto* d : {dsp.get(), a.get(), b.get()})
        d->release();
}

TEST_F(SpatializerHost, ParametersAreStoredReadBackAndOutOfTableIndicesRefused)
{
    auto dsp = spatializer();
    auto getFloat = host.function<FMOD_DSP_GETPARAM_FLOAT_CALLBACK>("FMOD_QEL_dspgetparamfloat");
    auto getBool = host.function<FMOD_DSP_GETPARAM_BOOL_CALLBACK>("FMOD_QEL_dspgetparambool");
    auto getInt = host.function<FMOD_DSP_GETPARAM_INT_CALLBACK>("FMOD_QEL_dspgetparamint");
    ASSERT_TRUE(getFloat && getBool && getInt);
    char str[FMOD_DSP_GETPARAM_VALUESTR_LENGTH] = "untouched";
    float f = 0;
    // Neither true nor false, so a getter that returned FMOD_OK without writing would be caught.
    FMOD_BOOL bv = 5;
    // Start values, then what was set.
    struct FloatCase
    {
        int index;
        float start, set;
    } floats[] = {
        {kSpatializerRadius, 0, 1.5f}, {kSpatializerRangeMin, 0.25f, 300}, {kSpatializerRangeMax, 250, 250}};
    for (const FloatCase& c : floats)
    {
        ASSERT_EQ(getFloat(&dsp->state, c.index, &f, str), FMOD_OK);
        EXPECT_EQ(f, c.start);
        ASSERT_EQ(dsp->setFloat(c.index, c.set), FMOD_OK);
        ASSERT_EQ(getFloat(&dsp->state, c.index, &f, str), FMOD_OK);
        EXPECT_EQ(f, c.set);
    }
    for (int index : {kSpatializerReflections, kSpatializerAttenuation})
    {
        ASSERT_EQ(getBool(&dsp->state, index, &bv, str), FMOD_OK);
        EXPECT_EQ(bv, 1);
        ASSERT_EQ(dsp->setBool(index, false), FMOD_OK);
        ASSERT_EQ(getBool(&dsp->state, index, &bv, str), FMOD_OK);
        EXPECT_EQ(bv, 0);
    }
    EXPECT_STREQ(str, "untouched");
    // Index 0 belongs to the 3D attributes and is neither float nor bool; -1 lies before the
    // table, 6 and 100 after it.
    for (int bad : {-1, 0, 6, 100})
    {
        EXPECT_EQ(dsp->setFloat(bad, 1.0f), FMOD_ERR_INVALID_PARAM) << bad;
        EXPECT_EQ(getFloat(&dsp->state, bad, &f, str), FMOD_ERR_INVALID_PARAM) << bad;
        EXPECT_EQ(dsp->setBool(bad, true), FMOD_ERR_INVALID_PARAM) << bad;
        EXPECT_EQ(getBool(&dsp->state, bad, &bv, str), FMOD_ERR_INVALID_PARAM) << bad;
    }
    int iv = 0;
    EXPECT_EQ(dsp->setInt(0, 1), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(getInt(&dsp->state, 0, &iv, str), FMOD_ERR_INVALID_PARAM);
    void* data = nullptr;
    unsigned len = 0;
    // Data cannot be read back at all three indices, not even at 0, where setData accepts a
    // record.
    for (int index : {0, 1, 3})
        EXPECT_EQ(dsp->getData(index, &data, &len), FMOD_ERR_INVALID_PARAM);
    // 3D attributes: only index 0, and only a whole record.
    FMOD_DSP_PARAMETER_3DATTRIBUTES a{};
    EXPECT_EQ(dsp->setData(1, &a, sizeof(a)), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(dsp->setData(0, nullptr, sizeof(a)), FMOD_ERR_INVALID_PARAM);
    // One byte short of the record must be refused, or the effect would read past the caller's
    // buffer.
    EXPECT_EQ(dsp->setData(0, &a, sizeof(a) - 1), FMOD_ERR_INVALID_PARAM);

    // A range of 300 to 250 is stored and refused by the engine at the next block.
    run(*dsp, mono(noise(kB, 2)));
    float lo = 0, hi = 0;
    ASSERT_EQ(PLUGIN_FN(host, kyrAudio_GetAudioSourceRange)(context(), 0, &lo, &hi), 0);
    // The engine still holds its start range, while the DSP's own getter reported 300: the two
    // copies may differ after a refused value.
    EXPECT_FLOAT_EQ(lo, 0.25f);
    EXPECT_FLOAT_EQ(hi, 250.0f);
    dsp->release();
}

TEST_F(SpatializerHost, ListenerIsPushedOnlyWhenFmodAnswersIt)
{
    auto dsp = spatializer();
    host.listener.position = {1, 2, 3};
    ASSERT_EQ(dsp->set3D(0, {0, 0, 2}), FMOD_OK);
    run(*dsp, mono(noise(kB, 1)));
    // Returns just the position, the first three of the nine values; forward and up are read
    // because the getter fills them too.
    auto listenerX = [&]
    {
        float l[9];
        PLUGIN_FN(host, kyrAudio_GetListenerVectors)
        (context(), &l[0], &l[1], &l[2], &l[3], &l[4], &l[5], &l[6], &l[7], &l[8]);
        return std::vector<float>(l, l + 3);
    };
    EXPECT_EQ(listenerX(), (std::vector<float>{1, 2, -3}));
    host.failListener = true;
    host.listener.position = {9, 9, 9};
    ASSERT_EQ(dsp->set3D(0, {0, 0, 3}), FMOD_OK);
    // The refused query leaves the last good position standing, here with z mirrored, and set3D
    // still reports success.
    EXPECT_EQ(listenerX(), (std::vector<float>{1, 2, -3}));
    dsp->release();
}

TEST_F(SpatializerHost, RecordIsAllocatedTaggedAndFreedOnce)
{
    FMOD_RESULT r;
    auto dsp = spatializer(&r);
    ASSERT_EQ(r, FMOD_OK);
    ASSERT_NE(dsp->state.plugindata, nullptr);
    // Released before the allocation list is read, so that the one record shows its freeing as
    // well.
    EXPECT_EQ(dsp->release(), FMOD_OK);
    const auto allocs = host.allocations();
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].tag, "VeltraSpatializer");
    EXPECT_EQ(allocs[0].type, FMOD_MEMORY_NORMAL);
    EXPECT_TRUE(allocs[0].freed);
    // The tag passed on freeing differs from the one passed on allocating; both are pinned here as
    // they are.
    EXPECT_EQ(allocs[0].freeTag, "QELState");
    EXPECT_EQ(allocs[0].freeType, FMOD_MEMORY_NORMAL);

    host.failNextAlloc();
    auto failed = spatializer(&r);
    EXPECT_EQ(r, FMOD_ERR_MEMORY);
    // With no record there is nothing to release, which is why `failed` is simply dropped.
    EXPECT_EQ(failed->state.plugindata, nullptr);
    EXPECT_EQ(host.allocations().size(), 1u);
}

TEST_F(SpatializerHost, RefusedStartUpRendersSilenceAndEveryCreateRetries)
{
    struct Case
    {
        int rate;
        // The first case fails on its block size and the second on its rate; 48000 with 512 is
        // accepted at the end of the test.
        unsigned block;
    } refused[] = {{48000, 16}, {8000, 512}};
    for (const Case& c : refused)
    {
        SCOPED_TRACE(c.rate);
        host.sampleRate = c.rate;
        host.blockSize = c.block;
        FMOD_RESULT r;
        auto dsp = spatializer(&r);
        // Creation succeeds even without a context, so the host keeps a working DSP that renders
        // zeros.
        EXPECT_EQ(r, FMOD_OK);
        EXPECT_EQ(context(), nullptr);
        const auto y = run(*dsp, mono(noise(c.block, 1)));
        EXPECT_TRUE(allFinite(y));
        EXPECT_EQ(maxAbs(y), 0.0f);
        dsp->release();
    }
    // No reset comes between: a failed start must leave nothing behind that stops this create from
    // trying again.
    host.sampleRate = 48000;
    host.blockSize = kB;
    auto dsp = spatializer();
    EXPECT_NE(context(), nullptr);
    dsp->set3D(0, {0, 0, 2});
    EXPECT_GT(maxAbs(run(*dsp, mono(noise(kB, 1)))), 0.0f);
    dsp->release();
}

TEST_F(SpatializerHost, FmodBlocksOtherThanTheContextBlockStayInBounds)
{
    auto a = spatializer(), b = spatializer(), c = spatializer();
    // Reflections off: each source seeds its reflection jitter from the clock when the context is
    // made, so two sources need not jitter alike.
    for (auto* d : {a.get(), b.get(), c.get()})
    {
        d->setBool(kSpatializerReflections, false);
        d->set3D(0, {-1, 0, 2});
    }
    const auto x = noise(2 * kB, 4);
    // 1024 frames at once render like two 512-frame blocks.
    host.blockSize = 2 * kB;
    const auto once = run(*a, mono(x));
    host.blockSize = kB;
    auto twice = run(*b, mono(std::vector<float>(x.begin(), x.begin() + kB)));
    const auto second = run(*b, mono(std::vector<float>(x.begin() + kB, x.end())));
    twice.insert(twice.end(), second.begin(), second.end());
    expectNear(once, twice, 1e-6f);
    // 256-frame blocks: after the first (silent: the latency is 256 frames), finite and in bounds.
    host.blockSize = kB / 2;
    for (int i = 0; i < 4; ++i)
    {
        const auto y = run(*c, mono(std::vector<float>(x.begin() + i * 256, x.begin() + (i + 1) * 256)));
        EXPECT_TRUE(allFinite(y));
        if (i > 0)
        {
            EXPECT_GT(maxAbs(y), 0.0f);
        }
    }
    for (auto* d : {a.get(), b.get(), c.get()})
        d->release();
}

// The host's threads create, set and release instances while the mixer thread renders.
TEST_F(SpatializerHost, HostThreadChangesInstancesWhileTheMixerRendersConcurrency)
{
    if (!kyrtest::threadsStart()) GTEST_SKIP() << "threads cannot start here";
    auto playing = spatializer();
    playing->set3D(0, {1, 0, 1});
    std::atomic<bool> stop{false};
    std::thread mixer(
        [&]
        {
            // Both buffers are made once, outside the loop, so the thread spends its time in
            // process() and overlaps the changes as much as possible.
            const fmodhost::Block in = mono(noise(kB, 7));
            fmodhost::Block out(2, kB);
            while (!stop.load())
                playing->process(in, out);
        });
    // These DSPs are created, set and released without being rendered, so what overlaps the mixer
    // is the change of shared state.
    for (int i = 0; i < 20; ++i)
    {
        auto other = spatializer();
        other->setFloat(kSpatializerRadius, 0.5f);
        other->setBool(kSpatializerReflections, i % 2 == 0);
        other->set3D(0, {float(i), 0, 1});
        other->release();
    }
    stop.store(true);
    // The mixer must have ended before `playing` is released, as its loop still uses that DSP.
    mixer.join();
    playing->release();
    EXPECT_EQ(host.liveAllocations(), 0u);
}

// Two FMOD threads creating the first DSPs at once start the library once, and both render.
TEST_F(SpatializerHost, FirstCreatesFromTwoThreadsStartTheLibraryOnceConcurrency)
{
    if (!kyrtest::threadsStart()) GTEST_SKIP() << "threads cannot start here";
    std::atomic<int> ready{0};
    std::unique_ptr<fmodhost::Dsp> dsps[2];
    FMOD_RESULT results[2];
    auto make = [&](int k)
    {
        // Each thread reports in and spins until both have arrived, so the two creates start as
        // close together as possible.
        ready.fetch_add(1);
        while (ready.load() < 2)
        {
        }
        // Each thread writes its own slot of both arrays, and the joins come before the main
        // thread reads them, so no lock is needed.
        dsps[k] = spatializer(&results[k]);
    };
    std::thread a(make, 0), b(make, 1);
    a.join();
    b.join();
    ASSERT_NE(context(), nullptr);
    for (int k = 0; k < 2; ++k)
    {
        EXPECT_EQ(results[k], FMOD_OK);
        dsps[k]->set3D(0, {float(k), 0, 2});
        EXPECT_GT(maxAbs(run(*dsps[k], mono(noise(kB, unsigned(k))))), 0.0f);
    }
    EXPECT_EQ(usedInstances(), 2);
    for (auto& d : dsps)
        d->release();
}

// A radius or range the engine refuses reaches it once per change, not every block: the refusal
// is logged once on the mixer thread.
TEST_F(SpatializerHost, RefusedRadiusAndRangeAreLoggedOncePerChange)
{
    auto dsp = spatializer();
    dsp->set3D(0, {0, 0, 2});
    run(*dsp, mono(noise(kB, 1)));
    auto refusals = [&](int blocks)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (int b = 0; b < blocks; ++b)
            run(*dsp, mono(noise(kB, unsigned(b))));
        std::fflush(stdout);
        std::fflush(stderr);
        const std::string text =
            testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        int radius = 0, range = 0;
        for (size_t at = text.find("SetAudioSourceRadius"); at != std::string::npos;
             at = text.find("SetAudioSourceRadius", at + 1))
            ++radius;
        for (size_t at = text.find("SetAudioSourceRange"); at != std::string::npos;
             at = text.find("SetAudioSourceRange", at + 1))
            ++range;
        return std::make_pair(radius, range);
    };
    ASSERT_EQ(dsp->setFloat(kSpatializerRadius, -1.0f), FMOD_OK);
    ASSERT_EQ(dsp->setFloat(kSpatializerRangeMin, 300.0f), FMOD_OK);
    EXPECT_EQ(refusals(200), std::make_pair(1, 1));
    // Another refused value is refused again, once; a good one ends the refusals.
    ASSERT_EQ(dsp->setFloat(kSpatializerRadius, -2.0f), FMOD_OK);
    EXPECT_EQ(refusals(20), std::make_pair(1, 0));
    ASSERT_EQ(dsp->setFloat(kSpatializerRadius, 0.5f), FMOD_OK);
    ASSERT_EQ(dsp->setFloat(kSpatializerRangeMin, 1.0f), FMOD_OK);
    EXPECT_EQ(refusals(20), std::make_pair(0, 0));
    float r = 0;
    ASSERT_EQ(PLUGIN_FN(host, kyrAudio_GetAudioSourceRadius)(context(), 0, &r), 0);
    EXPECT_FLOAT_EQ(r, 0.5f);
    dsp->release();
}
