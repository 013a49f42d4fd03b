// Helpers of the spatializer cases: the library's own functions resolved from the loaded plug-in
// (never linked, so the host sees the one library state FMOD would), and block renderings.
#pragma once

#include "host_fixture.h"

#include "KYR_Audio.h"
#include "VeltraFMODSpatializer.h"

#include <cmath>
#include <vector>

// A public-interface function of the loaded library, typed from its declaration.
#define PLUGIN_FN(host, name) (host).function<decltype(&name)>(#name)

constexpr int kSpatializerReflections = 1;
constexpr int kSpatializerAttenuation = 2;
constexpr int kSpatializerRadius = 3;
constexpr int kSpatializerRangeMin = 4;
constexpr int kSpatializerRangeMax = 5;

class SpatializerHost : public PluginHost
{
public:
    std::unique_ptr<fmodhost::Dsp> spatializer(FMOD_RESULT* created = nullptr)
    {
        return host.create("Veltra Spatializer", created);
    }

    // One block of FMOD's mixer with nothing to play, so what the API thread set reaches the
    // context (the effects hand it over at the start of each block). Nothing before start-up.
    void nextBlock()
    {
        if (!context()) return;
        if (!mProbe) mProbe = spatializer();
        mProbe->query(1, true, 512);
    }

    void TearDown() override
    {
        if (mProbe) mProbe->release();
        mProbe.reset();
        PluginHost::TearDown();
    }

    // Exported global of the library, by its plain name.
    template <class T> T& global(const char* name)
    {
        T* p = static_cast<T*>(host.symbol(name));
        if (!p) throw std::runtime_error(std::string("missing ") + name);
        return *p;
    }

    kyrAudioContext context()
    {
        auto get = host.function<intptr_t (*)()>("_Z21GetGlobalAudioContextv");
        return get ? reinterpret_cast<kyrAudioContext>(get()) : nullptr;
    }

    int usedInstances()
    {
        auto count = host.function<int (*)()>("_Z39HUX_CurrentUsedSpatializerInstanceCountv");
        return count ? count() : -1;
    }

    // One perform through query and perform; the output is stereo of the input's frames.
    std::vector<float> run(fmodhost::Dsp& dsp, const fmodhost::Block& in, bool idle = false,
                           FMOD_RESULT* query = nullptr)
    {
        fmodhost::Block out(2, in.frames());
        const auto pass = dsp.process(in, out, idle);
        if (query) *query = pass.query;
        return std::vector<float>(out.data(), out.data() + out.size());
    }

    static fmodhost::Block mono(const std::vector<float>& samples, int channels = 1, unsigned offset = 0)
    {
        fmodhost::Block b(channels, unsigned(samples.size()), offset);
        for (unsigned i = 0; i < b.frames(); ++i)
            for (int c = 0; c < channels; ++c)
                b.at(i, c) = samples[i];
        return b;
    }

    static std::vector<float> noise(unsigned n, unsigned seed)
    {
        std::vector<float> v(n);
        uint32_t x = seed * 2654435761u + 1u;
        for (float& s : v)
        {
            x = x * 1664525u + 1013904223u;
            s = float(int32_t(x >> 8) - (1 << 23)) / float(1 << 23) * 0.5f;
        }
        return v;
    }

    static double energy(const std::vector<float>& stereo, int ear)
    {
        double e = 0;
        for (size_t i = size_t(ear); i < stereo.size(); i += 2)
            e += double(stereo[i]) * stereo[i];
        return e;
    }

    // First frame whose magnitude reaches a tenth of the ear's peak.
    static int onset(const std::vector<float>& stereo, int ear)
    {
        float peak = 0;
        for (size_t i = size_t(ear); i < stereo.size(); i += 2)
            peak = std::max(peak, std::fabs(stereo[i]));
        for (size_t i = size_t(ear); i < stereo.size(); i += 2)
            if (std::fabs(stereo[i]) >= 0.1f * peak && peak > 0) return int(i / 2);
        return -1;
    }

    static bool allFinite(const std::vector<float>& v)
    {
        for (float x : v)
            if (!std::isfinite(x)) return false;
        return true;
    }

    static float maxAbs(const std::vector<float>& v)
    {
        float m = 0;
        for (float x : v)
            m = std::max(m, std::fabs(x));
        return m;
    }

    static void expectNear(const std::vector<float>& a, const std::vector<float>& b, float tolerance)
    {
        ASSERT_EQ(a.size(), b.size());
        const float scale = std::max(maxAbs(a), 1e-12f);
        for (size_t i = 0; i < a.size(); ++i)
            if (std::fabs(a[i] - b[i]) > tolerance * scale)
            {
                ADD_FAILURE() << "differ at " << i << ": " << a[i] << " vs " << b[i];
                return;
            }
    }

private:
    std::unique_ptr<fmodhost::Dsp> mProbe;
};
