// Test helpers around the public context: a configuration, an owning handle, aligned sample
// blocks and the expected log line of a refused call.
#pragma once

#include "KYR_Audio.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyrtest
{
inline kyrAudioContextConfiguration contextConfig(uint32_t sources, uint32_t rate, uint32_t length)
{
    kyrAudioContextConfiguration config;
    config.acc_Size = sizeof(config);
    config.acc_MaxNumSources = sources;
    config.acc_SampleRate = rate;
    config.acc_BufferLength = length;
    return config;
}

// A context for the life of the object; creation failures fail the test.
class ContextHandle
{
public:
    ContextHandle(uint32_t sources = 4, uint32_t rate = 48000, uint32_t length = 512)
    {
        const kyrAudioContextConfiguration config = contextConfig(sources, rate, length);
        EXPECT_EQ(kyrAudio_CreateContext(&mContext, &config), 0);
    }
    ~ContextHandle()
    {
        if (mContext) kyrAudio_DestroyContext(mContext);
    }
    ContextHandle(const ContextHandle&) = delete;
    ContextHandle& operator=(const ContextHandle&) = delete;

    kyrAudioContext get() const { return mContext; }
    operator kyrAudioContext() const { return mContext; }

private:
    kyrAudioContext mContext = nullptr;
};

// A block from the library's aligned allocator, zeroed.
class Samples
{
public:
    explicit Samples(int count) : mCount(count), mData(kyrAudio_AllocSamples(count))
    {
        for (int i = 0; i < count; ++i)
            mData[i] = 0.0f;
    }
    ~Samples() { kyrAudio_FreeSamples(mData); }
    Samples(const Samples&) = delete;
    Samples& operator=(const Samples&) = delete;

    float* data() { return mData; }
    const float* data() const { return mData; }
    float& operator[](int i) { return mData[i]; }
    float operator[](int i) const { return mData[i]; }
    int size() const { return mCount; }

private:
    int mCount;
    float* mData;
};

// The attenuation-mode setter as a C caller sees it: the mode travels as a 32-bit integer, so a
// value outside the enumeration can be passed without forming an invalid enumeration value here.
inline kyrResult setAttenuationModeRaw(kyrAudioContext context, int sound, int32_t mode, float scale)
{
    using Raw = kyrResult (*)(kyrAudioContext, int, int32_t, float);
    return reinterpret_cast<Raw>(&kyrAudio_SetAudioSourceAttenuationMode)(context, sound, mode, scale);
}

// "<identifier>: <message>" as this flavour logs it.
inline std::string logLine(const char* signature, const char* name, const std::string& message)
{
    return std::string(functionId(signature, name)) + ": " + message;
}

inline std::vector<std::string> texts(const std::vector<LogLine>& lines)
{
    std::vector<std::string> out;
    for (const LogLine& line : lines)
        out.push_back(line.text);
    return out;
}
} // namespace kyrtest
