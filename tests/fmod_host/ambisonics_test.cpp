// The ambisonics effect: first-order AmbiX fields decoded to binaural stereo through pooled streams.
#include "spatializer_fixture.h"
#include "VeltraSpatializerFMOD.h"

namespace
{
constexpr unsigned kB = 512;
// Index of the bool parameter that picks the decoding: true for the cube of virtual speakers,
// false for spherical harmonics.
constexpr int kVirtualSpeaker = 1;

class AmbisonicHost : public SpatializerHost
{
protected:
    std::unique_ptr<fmodhost::Dsp> ambisonics(FMOD_RESULT* created = nullptr)
    {
        return host.create("Veltra Ambisonics", created);
    }

    // A plane wave of noise from (azimuth counter-clockwise from the front, elevation 0), first
    // order AmbiX with SN3D: W, Y, Z, X = s, s sin(az), 0, s cos(az); in a wider buffer the four
    // channels sit where `slots` says and the others carry garbage.
    fmodhost::Block field(double azimuthDeg, unsigned frames, int channels = 4, const int* slots = nullptr,
                          unsigned seed = 1)
    {
        static const int kDirect[4] = {0, 1, 2, 3};
        if (!slots) slots = kDirect;
        const auto s = noise(frames, seed);
        const double a = azimuthDeg * M_PI / 180.0;
        // At 90 degrees the gains are W = 1, Y = 1, Z = 0 and X about 0, a source at the left. At
        // 0 degrees Y is 0 and X is 1, a source in front.
        const float gains[4] = {1.0f, float(std::sin(a)), 0.0f, float(std::cos(a))};
        fmodhost::Block b(channels, frames);
        // Channels not named in `slots` keep 123, far above the noise gains, so an effect that
        // read one of them would miss the expected output clearly.
        b.fill(123.0f);
        for (unsigned i = 0; i < frames; ++i)
            for (int c = 0; c < 4; ++c)
                b.at(i, slots[c]) = s[i] * gains[c];
        return b;
    }

    std::vector<float> decode(fmodhost::Dsp& dsp, const fmodhost::Block& in, unsigned length = 0,
                              FMOD_RESULT* perform = nullptr)
    {
        // A length of 0 means as many frames as the input has. The returned samples are
        // interleaved, left then right for each frame.
        fmodhost::Block out(2, length ? length : in.frames());
        const auto pass = dsp.process(in, out, false, length);
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns a vector.
        EXPECT_EQ(pass.query, FMOD_OK);
        if (perform) *perform = pass.perform;
        return std::vector<float>(out.data(), out.data() + out.size());
    }
};
} // namespace

TEST_F(AmbisonicHost, FieldFromTheLeftIsLouderLeftInBothDecodings)
{
    for (bool cube : {false, true})
    {
        SCOPED_TRACE(cube ? "cube" : "spherical harmonics");
        auto left = ambisonics(), front = ambisonics();
        ASSERT_EQ(left->setBool(kVirtualSpeaker, cube), FMOD_OK);
        ASSERT_EQ(front->setBool(kVirtualSpeaker, cube), FMOD_OK);
        std::vector<float> l, f;
        // Each instance runs through three blocks with seeds 0 to 2, and both get the same noise.
        // Only the last block is measured, after two blocks have passed through the instance's
        // state.
        for (int b = 0; b < 3; ++b)
        {
            l = decode(*left, field(90, kB, 4, nullptr, unsigned(b)));
            f = decode(*front, field(0, kB, 4, nullptr, unsigned(b)));
        }
        EXPECT_GT(energy(l, 0), 2.0 * energy(l, 1));
        // A field from straight ahead should reach both ears with about equal energy, within 15
        // percent.
        EXPECT_NEAR(energy(f, 0) / energy(f, 1), 1.0, 0.15);
        left->release();
        front->release();
    }
}

TEST_F(AmbisonicHost, SoundForwardTurnsTheField)
{
    auto dsp = ambisonics();
    // FMOD forward +x: the field's front now lies to the listener's right.
    ASSERT_EQ(dsp->set3D(0, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}), FMOD_OK);
    std::vector<float> y;
    for (int b = 0; b < 3; ++b)
        y = decode(*dsp, field(0, kB, 4, nullptr, unsigned(b)));
    EXPECT_GT(energy(y, 1), 2.0 * energy(y, 0));
    // Forward (0, 0, 1) reads back at the public interface as (0, 0, -1), from the next block on.
    ASSERT_EQ(dsp->set3D(0, {5, 5, 5}, {0, 0, 1}, {0, 1, 0}), FMOD_OK);
    decode(*dsp, field(0, kB));
    auto* inst = static_cast<HUXAmbisonicInstance*>(dsp->state.plugindata);
    ASSERT_NE(inst, nullptr);
    float v[6];
    ASSERT_EQ(PLUGIN_FN(host, kyrAudio_GetAmbisonicOrientation)(inst->as_Stream, &v[0], &v[1], &v[2], &v[3],
                                                                &v[4], &v[5]),
              0);
    EXPECT_FLOAT_EQ(v[0], 0.0f);
    EXPECT_FLOAT_EQ(v[2], -1.0f);
    EXPECT_FLOAT_EQ(v[4], 1.0f);
    dsp->release();
}

TEST_F(AmbisonicHost, SixChannelsRenderLikeTheirFourAmbisonicChannels)
{
    // W, Y, Z and X sit in channels 0, 1, 4 and 5, so channels 2 and 3 hold the filler and must
    // not affect the result.
    static const int kSixSlots[4] = {0, 1, 4, 5};
    auto four = ambisonics(), six = ambisonics();
    for (int b = 0; b < 2; ++b)
    {
        const auto want = decode(*four, field(60, kB, 4, nullptr, unsigned(b)));
        const auto got = decode(*six, field(60, kB, 6, kSixSlots, unsigned(b)));
        // Without this check two silent outputs would also compare as equal.
        ASSERT_GT(maxAbs(want), 0.0f);
        expectNear(got, want, 1e-6f);
    }
    four->release();
    six->release();
}

TEST_F(AmbisonicHost, PartialBlockIsTheEndOfAZeroPaddedBlock)
{
    auto dsp = ambisonics(), ref = ambisonics();
    const unsigned L = 200;
    fmodhost::Block part = field(30, L, 4, nullptr, 4);
    fmodhost::Block padded(4, kB);
    for (unsigned i = 0; i < L; ++i)
        for (int c = 0; c < 4; ++c)
            padded.at(kB - L + i, c) = part.at(i, c);
    const auto want = decode(*ref, padded);
    const auto got = decode(*dsp, part);
    ASSERT_GT(maxAbs(got), 0.0f);
    // The last 200 stereo frames are 2 * 200 = 400 floats at the end of the 1024 in `want`. Both
    // instances are fresh and decode one block, so neither has earlier input to differ by.
    expectNear(got, std::vector<float>(want.end() - 2 * L, want.end()), 1e-6f);
    dsp->release();
    ref->release();
}

TEST_F(AmbisonicHost, UnusableInputIdleAndOutputFormatsAreAnswered)
{
    auto dsp = ambisonics();
    // An idle input is answered with silence even with four channels, and two channels are too few
    // for a first-order field. Six channels are accepted.
    EXPECT_EQ(dsp->query(4, true, kB).result, FMOD_ERR_DSP_SILENCE);
    EXPECT_EQ(dsp->query(2, false, kB).result, FMOD_ERR_DSP_SILENCE);
    EXPECT_EQ(dsp->query(6, false, kB).result, FMOD_OK);
    fmodhost::Block two(2, kB), out(2, kB);
    // The value 5 marks the output, so the loop below can show that both refused perform calls
    // left it untouched.
    out.fill(5.0f);
    EXPECT_EQ(dsp->perform(two, out, kB, false), FMOD_ERR_DSP_FORMAT);
    const fmodhost::Block four = field(0, kB);
    // The input is usable here; it is the quad output mode that gets refused.
    EXPECT_EQ(dsp->perform(four, out, kB, false, FMOD_SPEAKERMODE_QUAD), FMOD_ERR_DSP_FORMAT);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out.data()[i], 5.0f);
    // Bypass is a global of the library rather than a parameter of this instance, so it is put
    // back right after the query.
    global<bool>("gBypass") = true;
    EXPECT_EQ(dsp->query(4, false, kB).result, FMOD_ERR_DSP_DONTPROCESS);
    global<bool>("gBypass") = false;
    // Index 0 is the 3D attributes and index 1 the bool, so access with the wrong type is refused.
    // So is a data block 4 bytes shorter than the attributes structure.
    EXPECT_EQ(dsp->setBool(0, true), FMOD_ERR_INVALID_PARAM);
    FMOD_BOOL v;
    EXPECT_EQ(dsp->getBool(0, &v), FMOD_ERR_INVALID_PARAM);
    FMOD_DSP_PARAMETER_3DATTRIBUTES a{};
    EXPECT_EQ(dsp->setData(1, &a, sizeof(a)), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(dsp->setData(0, &a, sizeof(a) - 4), FMOD_ERR_INVALID_PARAM);
    dsp->release();
}

TEST_F(AmbisonicHost, NinthInstanceIsInertAndSilent)
{
    std::vector<std::unique_ptr<fmodhost::Dsp>> dsps;
    // Eight instances take up the whole pool of streams, and they stay alive so that the next
    // create finds none free.
    for (int i = 0; i < 8; ++i)
    {
        dsps.push_back(ambisonics());
        EXPECT_NE(dsps.back()->state.plugindata, nullptr) << i;
    }
    FMOD_RESULT r;
    auto ninth = ambisonics(&r);
    // Running out of streams is not a create error; the null plugindata is what tells an inert
    // instance from a working one.
    EXPECT_EQ(r, FMOD_OK);
    EXPECT_EQ(ninth->state.plugindata, nullptr);
    EXPECT_EQ(ninth->setBool(kVirtualSpeaker, true), FMOD_OK);
    // Starting at 7 proves that the getter writes its result. It reports 0 although true was just
    // set, because without a stream there is nowhere to keep the value.
    FMOD_BOOL v = 7;
    EXPECT_EQ(ninth->getBool(kVirtualSpeaker, &v), FMOD_OK);
    EXPECT_EQ(v, 0);
    fmodhost::Block out(2, kB);
    // The output starts at 9, so silence has to be written by the effect and cannot be left over
    // from the buffer.
    out.fill(9.0f);
    const auto pass = ninth->process(field(90, kB), out);
    EXPECT_EQ(pass.perform, FMOD_OK);
    EXPECT_EQ(maxAbs(std::vector<float>(out.data(), out.data() + out.size())), 0.0f);
    EXPECT_EQ(ninth->release(), FMOD_OK);
    for (auto& d : dsps)
        d->release();
}

TEST_F(AmbisonicHost, ReleasedStreamReturnsToTheNextCreateWithItsLayout)
{
    // The stream of `b` is the one freed while `a` and `c` keep theirs, so the next create has to
    // reuse the gap between them.
    auto a = ambisonics(), b = ambisonics(), c = ambisonics();
    FMOD_BOOL v = 7;
    ASSERT_EQ(b->getBool(kVirtualSpeaker, &v), FMOD_OK);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(b->setBool(kVirtualSpeaker, true), FMOD_OK);
    ASSERT_EQ(b->getBool(kVirtualSpeaker, &v), FMOD_OK);
    EXPECT_EQ(v, 1);
    void* stream = b->state.plugindata;
    b->release();
    auto d = ambisonics();
    EXPECT_EQ(d->state.plugindata, stream); // the lowest free stream
    ASSERT_EQ(d->getBool(kVirtualSpeaker, &v), FMOD_OK);
    EXPECT_EQ(v, 1); // the layout stays with the stream
    // The inherited layout is only a starting value, and the new owner can still change it.
    ASSERT_EQ(d->setBool(kVirtualSpeaker, false), FMOD_OK);
    ASSERT_EQ(d->getBool(kVirtualSpeaker, &v), FMOD_OK);
    EXPECT_EQ(v, 0);
    // `b` is already released and its stream now belongs to `d`, so `b` is left out here.
    for (auto* x : {a.get(), c.get(), d.get()})
        x->release();
}

TEST_F(AmbisonicHost, WithoutAStartedLibraryTheEffectIsSilent)
{
    // The block size is set before the effect is created, so create already meets the state in
    // which the library is not started. Input and output blocks use the same 16 frames.
    host.blockSize = 16;
    FMOD_RESULT r;
    auto dsp = ambisonics(&r);
    EXPECT_EQ(r, FMOD_OK);
    fmodhost::Block out(2, 16);
    out.fill(9.0f);
    const auto pass = dsp->process(field(0, 16), out);
    // Both create and perform report success, so a host sees a working effect that outputs zeros
    // over the 9s.
    EXPECT_EQ(pass.perform, FMOD_OK);
    EXPECT_EQ(maxAbs(std::vector<float>(out.data(), out.data() + out.size())), 0.0f);
    dsp->release();
}

TEST_F(AmbisonicHost, CreatedBeforeTheLibraryStartedItDecodesOnceItHas)
{
    // The first create cannot start the library (a rate it refuses); a later start-up succeeds.
    host.sampleRate = 8000;
    FMOD_RESULT r;
    auto dsp = ambisonics(&r);
    EXPECT_EQ(r, FMOD_OK);
    ASSERT_EQ(context(), nullptr);
    host.sampleRate = 48000;
    ASSERT_EQ(PLUGIN_FN(host, QEL_FMOD_Initialize)(48000, int(kB)), 0);
    ASSERT_NE(context(), nullptr);
    std::vector<float> out;
    for (int b = 0; b < 3; ++b)
        out = decode(*dsp, field(90, kB, 4, nullptr, unsigned(b)));
    EXPECT_GT(energy(out, 0), 0.0);
    dsp->release();
}
