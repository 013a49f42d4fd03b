// The spatial reverb effect: the shared reverb mixed into a bus after the spatializers, the room
// parameters it carries, and the buses and failures it meets.
#include "spatializer_fixture.h"

namespace
{
constexpr unsigned kB = 512;
// Parameter indices of the reverb effect. Switches and numbers share one index space: 0, 1 and 3
// are bools, 2 and 4 to 14 are floats, and the setter of the wrong type refuses the index.
constexpr int kReflEngine = 0, kReverb = 1, kScale = 2, kBypass = 3, kWidth = 4, kRefLeft = 7;

class ReverbHost : public SpatializerHost
{
protected:
    std::unique_ptr<fmodhost::Dsp> reverb(FMOD_RESULT* created = nullptr)
    {
        return host.create("Veltra Spatial Reverb", created);
    }

    kyrAudioBoxRoomParameters contextRoom()
    {
        nextBlock();
        kyrAudioBoxRoomParameters p{};
        p.brp_Size = sizeof(p);
        PLUGIN_FN(host, kyrAudio_GetSimpleBoxRoomParameters)(context(), &p);
        return p;
    }

    int enabled(kyrAudioEnable what)
    {
        nextBlock();
        int on = -1;
        PLUGIN_FN(host, kyrAudio_IsEnabled)(context(), what, &on);
        return on;
    }

    // A bus of `channels` where channel c of frame i holds 1000 c + i / 1000 (distinct, exact).
    static fmodhost::Block labelled(int channels, unsigned frames)
    {
        fmodhost::Block b(channels, frames);
        // Steps of 1/1024 are exact in a float at these sizes: channel 5, frame 511 gives 5000 +
        // 511/1024, which needs 13 bits before the point and 10 after it, within the 24 a float
        // has.
        for (unsigned i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                b.at(i, c) = float(1000 * c) + float(i) / 1024.0f;
        return b;
    }

    // Blocks of the reverb added to a spatializer's bus after an impulse at 2 m.
    std::vector<float> addedAfterImpulse(fmodhost::Dsp& rev, int blocks, bool idleReverbInput = false)
    {
        // Each call makes its own sound source and releases it at the end, while the reverb's tail
        // lives on in the library. Callers must have switched the reverb on, or the query check
        // below fails.
        auto sound = spatializer();
        sound->set3D(0, {0, 0, 2});
        std::vector<float> added;
        for (int b = 0; b < blocks; ++b)
        {
            std::vector<float> x(kB, 0.0f);
            if (b == 0) x[0] = 1.0f;
            fmodhost::Block bus(2, kB), out(2, kB);
            sound->process(mono(x), bus);
            // Runs after the spatializer in every block, because rendering the sound is what feeds
            // the shared reverb that this pass then mixes in.
            const auto pass = rev.process(bus, out, idleReverbInput);
            EXPECT_EQ(pass.query, FMOD_OK);
            EXPECT_EQ(pass.perform, FMOD_OK);
            // Taking the dry bus away leaves the reverb's own share. With idle input the output
            // holds no dry signal, so nothing is subtracted.
            for (size_t i = 0; i < out.size(); ++i)
                added.push_back(out.data()[i] - (idleReverbInput ? 0.0f : bus.data()[i]));
        }
        sound->release();
        return added;
    }
};
} // namespace

TEST_F(ReverbHost, DeclinesUntilReverbIsOnAndWhileTheReflectionEngineIsOff)
{
    auto rev = reverb();
    EXPECT_EQ(rev->query(2, false, kB).result, FMOD_ERR_DSP_DONTPROCESS); // the start-up room
    ASSERT_EQ(rev->setBool(kReverb, true), FMOD_OK);
    EXPECT_EQ(rev->query(2, false, kB).result, FMOD_OK);
    EXPECT_EQ(enabled(kyrAudioEnable_LateReverberation), 1);
    ASSERT_EQ(rev->setBool(kReflEngine, false), FMOD_OK);
    EXPECT_EQ(rev->query(2, false, kB).result, FMOD_ERR_DSP_DONTPROCESS);
    EXPECT_EQ(enabled(kyrAudioEnable_SimpleRoomModeling), 0);
    EXPECT_EQ(enabled(kyrAudioEnable_LateReverberation), 0);
    ASSERT_EQ(rev->setBool(kReflEngine, true), FMOD_OK);
    // The reflection engine is switched on again first, so that bypass is tested apart from the
    // refusal seen above.
    ASSERT_EQ(rev->setBool(kBypass, true), FMOD_OK);
    EXPECT_TRUE(global<bool>("gBypass"));
    EXPECT_EQ(rev->query(2, false, kB).result, FMOD_ERR_DSP_DONTPROCESS);
}

// Schroeder integration of the added signal; the start-up room (8 x 3 x 5 m, walls 0.5, 0.5, 0.2,
// 0.4, 0.5, 0.5) decays as Sabine's formula says.
TEST_F(ReverbHost, AddedSignalDecaysAsTheStartUpRoomPredicts)
{
    auto rev = reverb();
    rev->setBool(kReverb, true);
    // 48 blocks of 512 frames are 0.512 s, over three times the decay time of about 0.15 s
    // expected below, so the tail has died away before the recording stops.
    const auto added = addedAfterImpulse(*rev, 48);
    ASSERT_GT(maxAbs(added), 0.0f);
    const double W = 8, H = 3, D = 5;
    // Amplitude factors in the order left, right, up, down, behind, front. Energy goes with the
    // square, so a wall absorbs 1 - k * k of it: 0.75 for a factor of 0.5. The areas below follow
    // the same order.
    const double k[6] = {0.5, 0.5, 0.2, 0.4, 0.5, 0.5};
    const double areas[6] = {H * D, H * D, W * D, W * D, W * H, W * H};
    double absorption = 0;
    for (int w = 0; w < 6; ++w)
        absorption += areas[w] * (1 - k[w] * k[w]);
    // With the numbers above: volume 120, absorption 130.5, so 0.161 * 120 / 130.5 gives about
    // 0.148 s.
    const double sabine = 0.161 * W * H * D / absorption;
    // One entry more than there are frames: the last stays zero and starts the backward sum, in
    // which entry i holds the energy of both ears from frame i to the end.
    std::vector<double> schroeder(added.size() / 2 + 1, 0.0);
    for (size_t i = added.size() / 2; i-- > 0;)
        schroeder[i] = schroeder[i + 1] + double(added[2 * i]) * added[2 * i] +
                       double(added[2 * i + 1]) * added[2 * i + 1];
    auto crossing = [&](double dB)
    {
        // The curve holds energy, hence dB / 10 and not dB / 20. As it never rises, the first
        // entry at or below the level is the crossing; if there were none, the length of the curve
        // would be returned.
        const double level = schroeder[0] * std::pow(10.0, dB / 10.0);
        size_t i = 0;
        while (i < schroeder.size() && schroeder[i] > level)
            ++i;
        return double(i) / 48000;
    };
    // The stretch from -5 to -25 dB covers 20 dB, so three times its length stands for the full
    // 60. It leaves out the onset and the end, where the cut-off recording bends the curve.
    const double t60 = 3.0 * (crossing(-25.0) - crossing(-5.0));
    EXPECT_NEAR(t60 / sabine, 1.0, 0.3) << "measured " << t60 << " s, Sabine " << sabine << " s";
}

TEST_F(ReverbHost, IdleInputsGiveTheReverbAlone)
{
    auto rev = reverb();
    rev->setBool(kReverb, true);
    addedAfterImpulse(*rev, 1); // feeds the send
    // Idle: whatever sits in the input never reaches channels 0 and 1.
    fmodhost::Block bus = labelled(2, kB);
    // Replaces the labels with a huge value, so that even a small leak of the input would break
    // the limit of 10 below.
    bus.fill(1.0e6f);
    float heard = 0;
    // The peak is gathered over eight blocks because the reverb need not be audible in each one.
    for (int b = 0; b < 8; ++b)
    {
        fmodhost::Block out(2, kB);
        const auto pass = rev->process(bus, out, true);
        ASSERT_EQ(pass.perform, FMOD_OK);
        const std::vector<float> y(out.data(), out.data() + out.size());
        EXPECT_LT(maxAbs(y), 10.0f);
        heard = std::max(heard, maxAbs(y));
    }
    EXPECT_GT(heard, 0.0f);
}

TEST_F(ReverbHost, FurtherChannelsPassThroughOrAreZeroed)
{
    auto rev = reverb();
    rev->setBool(kReverb, true);
    // 6 to 6 copies channels 2 to 5, 2 to 4 zeroes 2 and 3, 6 to 2 has no further channels, and 4
    // to 6 copies 2 and 3 and zeroes 4 and 5.
    struct Case
    {
        int in, out;
    } cases[] = {{6, 6}, {2, 4}, {6, 2}, {4, 6}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out));
        fmodhost::Block in = labelled(c.in, kB), out(c.out, kB);
        // A value found in neither the input nor the expected output, so a sample that was never
        // written shows up.
        out.fill(-7.0f);
        ASSERT_EQ(rev->query(c.in, false, kB).result, FMOD_OK);
        ASSERT_EQ(rev->perform(in, out, kB, false, fmodhost::speakerModeFor(c.out)), FMOD_OK);
        for (unsigned i = 0; i < kB; ++i)
            for (int ch = 2; ch < c.out; ++ch)
                ASSERT_EQ(out.at(i, ch), ch < c.in ? in.at(i, ch) : 0.0f) << i << " " << ch;
        // Channels 0 and 1: the input plus a reverb that is silent until a sound fed it.
        for (unsigned i = 0; i < kB; ++i)
            ASSERT_NEAR(out.at(i, 1), in.at(i, 1), 1e-3f) << i;
    }
}

TEST_F(ReverbHost, MonoBusesFeedBothSidesAndTakeTheirMean)
{
    auto rev = reverb();
    rev->setBool(kReverb, true);
    fmodhost::Block monoIn(1, kB), stereoOut(2, kB);
    for (unsigned i = 0; i < kB; ++i)
        monoIn.at(i, 0) = float(i) / 512.0f;
    ASSERT_EQ(rev->query(1, false, kB).result, FMOD_OK);
    ASSERT_EQ(rev->perform(monoIn, stereoOut, kB, false), FMOD_OK);
    for (unsigned i = 0; i < kB; ++i)
    {
        ASSERT_NEAR(stereoOut.at(i, 0), monoIn.at(i, 0), 1e-3f);
        ASSERT_NEAR(stereoOut.at(i, 1), monoIn.at(i, 0), 1e-3f);
    }
    fmodhost::Block stereoIn = labelled(2, kB), monoOut(1, kB);
    ASSERT_EQ(rev->perform(stereoIn, monoOut, kB, false, FMOD_SPEAKERMODE_MONO), FMOD_OK);
    // The labels make the mean easy to tell from either side: frame 0 holds 0 and 1000, so the
    // mono output must be 500.
    for (unsigned i = 0; i < kB; ++i)
        ASSERT_NEAR(monoOut.at(i, 0), 0.5f * (stereoIn.at(i, 0) + stereoIn.at(i, 1)), 1e-3f);
    // A block without channels serves twice: as an output it is refused, as an input further down
    // it is accepted.
    fmodhost::Block none(0, kB);
    EXPECT_EQ(rev->perform(stereoIn, none, kB, false), FMOD_ERR_DSP_FORMAT);
    // No input channels count as idle: the reverb alone (silent here).
    fmodhost::Block out(2, kB);
    out.fill(3.0f);
    ASSERT_EQ(rev->perform(none, out, kB, false), FMOD_OK);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_LT(std::fabs(out.data()[i]), 1e-3f);
}

TEST_F(ReverbHost, RoomParametersReachTheContextAndScaleDoesNotReapply)
{
    auto rev = reverb();
    // 0.97 lies above the interface's limit. The adapter's own model keeps the value as given, and
    // only the context shows the clamped 0.95.
    ASSERT_EQ(rev->setFloat(kRefLeft, 0.97f), FMOD_OK);
    EXPECT_FLOAT_EQ(contextRoom().brp_ReflectLeft, 0.95f); // clamped by the interface
    EXPECT_FLOAT_EQ(global<GlobalState>("gGlobalState").room.rm_ReflectionKs[0], 0.97f);
    // A room set behind the adapter's back stays until a room parameter re-applies the model.
    kyrAudioBoxRoomParameters other = contextRoom();
    other.brp_Width = 20;
    ASSERT_EQ(PLUGIN_FN(host, kyrAudio_SetSimpleBoxRoomParameters)(context(), &other), 0);
    // The scale is only stored in its global: the width of 20 set directly in the context survives
    // it.
    ASSERT_EQ(rev->setFloat(kScale, 3.0f), FMOD_OK);
    EXPECT_EQ(global<float>("gGlobalScale"), 3.0f);
    EXPECT_FLOAT_EQ(contextRoom().brp_Width, 20.0f);
    // Changing one room parameter sends the adapter's whole model again, which is what ends the
    // foreign width.
    ASSERT_EQ(rev->setFloat(kWidth, 10.0f), FMOD_OK);
    EXPECT_FLOAT_EQ(contextRoom().brp_Width, 10.0f);
    EXPECT_FLOAT_EQ(contextRoom().brp_Height, 3.0f);
    // Indices 5 and 6 are lengths and get 4.0; 7 to 12 are reflection factors and get 0.3, which
    // is below the clamp and so arrives unchanged.
    for (int index = 5; index <= 12; ++index)
        EXPECT_EQ(rev->setFloat(index, index <= 6 ? 4.0f : 0.3f), FMOD_OK) << index;
    EXPECT_FLOAT_EQ(contextRoom().brp_ReflectFront, 0.3f);
    EXPECT_EQ(rev->setFloat(13, 0.5f), FMOD_OK);
    EXPECT_EQ(rev->setFloat(14, 50.0f), FMOD_OK);
    // Besides indices outside the range, this covers switches addressed as floats; the loop below
    // does the reverse with 2, 4 and 14.
    for (int bad : {-1, 0, 1, 3, 15})
        EXPECT_EQ(rev->setFloat(bad, 1.0f), FMOD_ERR_INVALID_PARAM) << bad;
    for (int bad : {-1, 2, 4, 14, 15})
        EXPECT_EQ(rev->setBool(bad, true), FMOD_ERR_INVALID_PARAM) << bad;
}

TEST_F(ReverbHost, NullStateOrDataIsRefused)
{
    const FMOD_DSP_DESCRIPTION* d = host.description("Veltra Spatial Reverb");
    ASSERT_NE(d, nullptr);
    // Has callbacks but no plug-in data, the state a DSP would be in without a successful create.
    // The entry points are called through the description, since a created Dsp brings valid data.
    FMOD_DSP_STATE empty{};
    empty.callbacks = &host.callbacks;
    EXPECT_EQ(d->process(nullptr, kB, nullptr, nullptr, 0, FMOD_DSP_PROCESS_QUERY), FMOD_ERR_PLUGIN);
    EXPECT_EQ(d->process(&empty, kB, nullptr, nullptr, 0, FMOD_DSP_PROCESS_QUERY), FMOD_ERR_PLUGIN);
    EXPECT_EQ(d->setparameterfloat(&empty, kWidth, 1.0f), FMOD_ERR_PLUGIN);
    EXPECT_EQ(d->setparameterbool(nullptr, kReverb, 1), FMOD_ERR_PLUGIN);
}

TEST_F(ReverbHost, WithoutAStartedLibraryThePerformWritesTheDryBus)
{
    // 16 frames are too few for the library to start, yet create still reports success. The
    // missing context shows only in perform, which returns an error but has already copied the
    // input to the output.
    host.blockSize = 16;
    FMOD_RESULT r;
    auto rev = reverb(&r);
    EXPECT_EQ(r, FMOD_OK);
    ASSERT_EQ(rev->setBool(kReverb, true), FMOD_OK);
    fmodhost::Block in = labelled(2, 16), out(2, 16);
    const auto pass = rev->process(in, out);
    ASSERT_EQ(pass.query, FMOD_OK);
    EXPECT_EQ(pass.perform, FMOD_ERR_PLUGIN);
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out.data()[i], in.data()[i]);
}

TEST_F(ReverbHost, LongerBlocksAreMixedInPiecesWithinBounds)
{
    auto rev = reverb();
    rev->setBool(kReverb, true);
    // Feeds the reverb while blocks are still 512 frames, so there is a tail to mix when the block
    // size doubles.
    addedAfterImpulse(*rev, 1);
    host.blockSize = 2 * kB;
    fmodhost::Block in = labelled(2, 2 * kB), out(2, 2 * kB);
    const auto pass = rev->process(in, out);
    EXPECT_EQ(pass.perform, FMOD_OK);
    std::vector<float> added;
    for (size_t i = 0; i < out.size(); ++i)
        added.push_back(out.data()[i] - in.data()[i]);
    EXPECT_TRUE(allFinite(added));
    // Samples are interleaved, so index 2 * kB is frame 512: the check looks at the second half
    // only, which would stay dry if just the first piece were mixed.
    EXPECT_GT(maxAbs(std::vector<float>(added.begin() + 2 * kB, added.end())), 0.0f); // the tail goes on
}

// A "Global Scale" that is not finite or not above 0 is refused and stored nowhere; the bus stays
// finite while the sound keeps playing, and a good scale is taken afterwards.
TEST_F(ReverbHost, HostileGlobalScaleIsRefusedAndTheBusStaysFinite)
{
    auto rev = reverb();
    ASSERT_EQ(rev->setBool(kReverb, true), FMOD_OK);
    auto sound = spatializer();
    const float hostile[] = {std::nanf(""), INFINITY, -INFINITY, 0.0f, -1.0f, -0.0f};
    int block = 0;
    for (float scale : hostile)
    {
        SCOPED_TRACE(scale);
        EXPECT_EQ(rev->setFloat(kScale, scale), FMOD_ERR_INVALID_PARAM);
        EXPECT_EQ(global<float>("gGlobalScale"), 1.0f);
        for (int b = 0; b < 3; ++b, ++block)
        {
            sound->set3D(0, {1, 0, 2});
            fmodhost::Block bus(2, kB), out(2, kB);
            sound->process(mono(noise(kB, unsigned(block))), bus);
            ASSERT_EQ(rev->process(bus, out).perform, FMOD_OK);
            ASSERT_TRUE(allFinite(std::vector<float>(out.data(), out.data() + out.size())));
        }
    }
    EXPECT_EQ(rev->setFloat(kScale, 0.5f), FMOD_OK);
    EXPECT_EQ(global<float>("gGlobalScale"), 0.5f);
    global<float>("gGlobalScale") = 1.0f;
    sound->release();
}
