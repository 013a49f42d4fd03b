// Shared pieces of the host-layer tests. The layer keeps one static record for the process, so each
// case must start from the state at load: ctest runs every case in a process of its own, and the
// fixture fails a case that finds another one already run in its process.
#pragma once

#include "HUX_Global.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace huxtest
{
#if defined(KYR_PLATFORM_ANDROID)
constexpr int kPoolSize = 32;
#else
constexpr int kPoolSize = 64;
#endif

// Everything logged, as one text: each captured line followed by a line feed unless it has one.
inline std::string joined(const std::vector<kyrtest::LogLine>& lines)
{
    std::string out;
    for (const kyrtest::LogLine& line : lines)
    {
        out += line.text;
        if (out.empty() || out.back() != '\n') out += '\n';
    }
    return out;
}

// Deterministic noise in [-1, 1).
inline void fillNoise(float* p, int count, unsigned seed)
{
    for (int i = 0; i < count; ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        p[i] = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class FreshProcess : public testing::Test
{
protected:
    void SetUp() override
    {
        static int casesRun = 0;
        ASSERT_EQ(++casesRun, 1) << "each host-layer case needs a process of its own (run it through ctest)";
    }
};

// Initialises the layer at 48000 Hz and returns its context (null on failure).
inline kyrAudioContext initLayer(int blockSize = 512)
{
    if (HUX_InitSpatializerContext(48000, blockSize, 0.25f, 250.0f) != 0) return nullptr;
    return reinterpret_cast<kyrAudioContext>(GetGlobalAudioContext());
}

// A fresh process with the layer initialised at 48000 Hz, 512 frames.
class Initialised : public FreshProcess
{
protected:
    void SetUp() override
    {
        FreshProcess::SetUp();
        if (HasFatalFailure()) return;
        context = initLayer();
        ASSERT_NE(context, nullptr);
    }

    kyrAudioContext context = nullptr;
};
} // namespace huxtest
