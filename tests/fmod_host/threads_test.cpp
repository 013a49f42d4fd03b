// FMOD's two threads: a game thread that sets 3D attributes, floats and bools and creates and
// releases spatializers, against a mixer thread that processes 24 spatializers, two ambisonics
// effects and the spatial reverb. Run under ThreadSanitizer in the tsan flavour.
#include "spatializer_fixture.h"

#include "support/threads.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace
{
constexpr unsigned kB = 512;
constexpr int kSounds = 24;
constexpr int kMixes = 200;
constexpr int kReverbOn = 1, kRoomWidth = 4, kVirtualSpeaker = 1;

class FmodThreadsConcurrency : public SpatializerHost
{
};

// Sound k always sits at x = k + 1 (FMOD axes, scale 1); the sounds the game thread creates and
// releases sit at x = 100 and beyond, so a position found on another sound's source is stray.
float xOf(int k)
{
    return float(k + 1);
}
} // namespace

TEST_F(FmodThreadsConcurrency, GameThreadAgainstTheMixerThread)
{
    if (!kyrtest::threadsStart()) GTEST_SKIP() << "threads cannot start here";
    std::vector<std::unique_ptr<fmodhost::Dsp>> sounds;
    for (int k = 0; k < kSounds; ++k)
    {
        sounds.push_back(spatializer());
        sounds.back()->setBool(kSpatializerReflections, k % 2 == 1);
        sounds.back()->set3D(0, {xOf(k), 0, 2});
    }
    auto reverb = host.create("Veltra Spatial Reverb");
    ASSERT_EQ(reverb->setBool(kReverbOn, true), FMOD_OK);
    std::unique_ptr<fmodhost::Dsp> fields[2] = {host.create("Veltra Ambisonics"),
                                                host.create("Veltra Ambisonics")};
    auto getPos = PLUGIN_FN(host, kyrAudio_GetAudioSourcePos);
    auto getRadius = PLUGIN_FN(host, kyrAudio_GetAudioSourceRadius);
    const kyrAudioContext ctx = context();
    ASSERT_NE(ctx, nullptr);

    // DSPs the game thread hands into the mix and takes out again before releasing them.
    std::mutex mixLock;
    std::vector<fmodhost::Dsp*> extra;
    std::atomic<bool> mixerDone{false};
    std::atomic<int> radiusPosted{0};
    int stray = 0, late = 0, nonFinite = 0;

    std::thread mixer(
        [&]
        {
            const fmodhost::Block in = mono(noise(kB, 3));
            fmodhost::Block out(2, kB), bus(2, kB), mixed(2, kB), field(4, kB), decoded(2, kB);
            for (unsigned i = 0; i < kB; ++i)
                for (int c = 0; c < 4; ++c)
                    field.at(i, c) = in.at(i, 0) * (c == 0 ? 1.0f : 0.5f);
            auto finite = [&](const fmodhost::Block& b)
            {
                for (size_t i = 0; i < b.size(); ++i)
                    if (!std::isfinite(b.data()[i])) return false;
                return true;
            };
            for (int mix = 0; mix < kMixes; ++mix)
            {
                bus.fill(0.0f);
                for (int k = 0; k < kSounds; ++k)
                {
                    // Sounds with even k go quiet for a while now and then: their short tails
                    // finish, their instances go back and are taken again.
                    const bool idle = k > 0 && k % 2 == 0 && (mix / 10 + k) % 4 == 0;
                    const int posted = radiusPosted.load(std::memory_order_acquire);
                    sounds[size_t(k)]->process(in, out, idle);
                    nonFinite += finite(out) ? 0 : 1;
                    for (size_t i = 0; i < out.size(); ++i)
                        bus.data()[i] += out.data()[i];
                    auto* rec = static_cast<VeltraSpatializer*>(sounds[size_t(k)]->state.plugindata);
                    HUXSpatializerInstance* inst = rec->ql_Spatializer.load();
                    if (!inst) continue;
                    float p[3];
                    getPos(ctx, inst->cas_soundIndex, &p[0], &p[1], &p[2]);
                    stray += p[0] == xOf(k) ? 0 : 1;
                    if (k == 0)
                    {
                        float r = -1;
                        getRadius(ctx, inst->cas_soundIndex, &r);
                        late += r >= float(posted) * 1e-5f ? 0 : 1;
                    }
                }
                {
                    std::lock_guard<std::mutex> lock(mixLock);
                    for (fmodhost::Dsp* d : extra)
                    {
                        d->process(in, out);
                        nonFinite += finite(out) ? 0 : 1;
                    }
                }
                for (auto& f : fields)
                {
                    f->process(field, decoded);
                    nonFinite += finite(decoded) ? 0 : 1;
                }
                reverb->process(bus, mixed);
                nonFinite += finite(mixed) ? 0 : 1;
            }
            mixerDone.store(true);
        });

    // The game thread.
    std::deque<std::unique_ptr<fmodhost::Dsp>> churn;
    int n = 0;
    while (!mixerDone.load())
    {
        ++n;
        const int k = n % kSounds;
        fmodhost::Dsp& s = *sounds[size_t(k)];
        s.set3D(0, {xOf(k), 0.01f * float(n % 50), 2});
        if (k % 2 == 1) s.setBool(kSpatializerReflections, n % 3 != 0);
        s.setBool(kSpatializerAttenuation, n % 5 != 0);
        s.setFloat(kSpatializerRangeMin, 0.25f + 0.01f * float(n % 7));
        if (k != 0 && n % 37 == 0) s.reset();
        sounds[0]->setFloat(kSpatializerRadius, float(n) * 1e-5f);
        radiusPosted.store(n, std::memory_order_release);
        fmodhost::Dsp& f = *fields[n % 2];
        const float a = 0.01f * float(n);
        f.set3D(0, {0, 0, 0}, {std::sin(a), 0, std::cos(a)}, {0, 1, 0});
        if (n % 11 == 0) f.setBool(kVirtualSpeaker, n % 22 == 0);
        if (n % 13 == 0) reverb->setFloat(kRoomWidth, 6.0f + float(n % 4));
        if (n % 17 == 0)
        {
            churn.push_back(spatializer());
            churn.back()->set3D(0, {100.0f + float(n % 10), 0, 2});
            std::lock_guard<std::mutex> lock(mixLock);
            extra.push_back(churn.back().get());
        }
        if (churn.size() > 3)
        {
            {
                std::lock_guard<std::mutex> lock(mixLock);
                extra.erase(extra.begin());
            }
            churn.front()->release();
            churn.pop_front();
        }
        std::this_thread::yield();
    }
    mixer.join();
    for (auto& d : churn)
        d->release();
    for (auto& d : sounds)
        d->release();
    for (auto& f : fields)
        f->release();
    EXPECT_EQ(stray, 0) << "positions found on another sound's source";
    EXPECT_EQ(late, 0) << "radius not in force by the next block";
    EXPECT_EQ(nonFinite, 0);
    EXPECT_GT(n, kMixes / 10);
    EXPECT_EQ(usedInstances(), 0);
    EXPECT_EQ(host.liveAllocations(), 0u);
}
