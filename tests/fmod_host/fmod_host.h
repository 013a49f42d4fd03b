// A test host that plays FMOD's part: it loads a built plug-in library with dlopen, discovers its
// effects, owns each instance's FMOD_DSP_STATE and answers the system callbacks (tracked alloc and
// free, sample rate, block size, listener), and runs query and perform passes on interleaved,
// 16-byte aligned blocks fenced by NaN guards. Every broken rule is recorded as a fault.
#pragma once

#include "fmod_plugin_abi.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fmodhost
{
// Interleaved float block with guard words before and after; the data start is 16-byte aligned
// unless an offset (in floats) is asked for.
class Block
{
public:
    static constexpr unsigned kGuardFloats = 64;

    Block(int channels, unsigned frames, unsigned offsetFloats = 0);

    int channels() const { return mChannels; }
    unsigned frames() const { return mFrames; }
    size_t size() const { return size_t(mChannels) * mFrames; }
    float* data() { return mStorage.data() + mStart; }
    const float* data() const { return mStorage.data() + mStart; }
    float& at(unsigned frame, int channel) { return data()[size_t(frame) * mChannels + channel]; }
    float at(unsigned frame, int channel) const { return data()[size_t(frame) * mChannels + channel]; }
    void fill(float v);
    // Whether the guard words on both sides still hold their pattern.
    bool guardsIntact() const;

private:
    int mChannels;
    unsigned mFrames;
    std::vector<float> mStorage;
    size_t mStart;
};

struct Allocation
{
    void* ptr;
    unsigned size;
    FMOD_MEMORY_TYPE type;
    std::string tag;
    bool freed;
    FMOD_MEMORY_TYPE freeType;
    std::string freeTag;
};

class Host;

// One effect instance: the state FMOD would own, and the calls FMOD makes on it.
class Dsp
{
public:
    Dsp(Host& host, const FMOD_DSP_DESCRIPTION* description);
    Dsp(const Dsp&) = delete;
    Dsp& operator=(const Dsp&) = delete;

    FMOD_DSP_STATE state{};
    const FMOD_DSP_DESCRIPTION* description;

    FMOD_RESULT create();
    FMOD_RESULT release();
    FMOD_RESULT reset();

    struct Query
    {
        FMOD_RESULT result;
        int outChannels;
        FMOD_SPEAKERMODE outMode;
        FMOD_CHANNELMASK outMask;
    };
    // A query pass for an input of inChannels; the output description is preset to the input's.
    Query query(int inChannels, bool inputsIdle, unsigned length);
    // A perform pass; outMode is the output speaker mode FMOD hands over.
    FMOD_RESULT perform(const Block& in, Block& out, unsigned length, bool inputsIdle,
                        FMOD_SPEAKERMODE outMode = FMOD_SPEAKERMODE_STEREO);

    struct Pass
    {
        FMOD_RESULT query;
        FMOD_RESULT perform; // FMOD_OK when no perform pass ran
        bool performed;
    };
    // Query, then perform when the query answered FMOD_OK; the length defaults to out's frames.
    Pass process(const Block& in, Block& out, bool inputsIdle = false, unsigned length = 0);

    FMOD_RESULT setFloat(int index, float value);
    FMOD_RESULT setInt(int index, int value);
    FMOD_RESULT setBool(int index, bool value);
    FMOD_RESULT setData(int index, void* data, unsigned length);
    // FMOD's 3D-attributes parameter: absolute position, forward and up (relative left zero).
    FMOD_RESULT set3D(int index, FMOD_VECTOR position, FMOD_VECTOR forward = {0, 0, 1},
                      FMOD_VECTOR up = {0, 1, 0});
    FMOD_RESULT getFloat(int index, float* value);
    FMOD_RESULT getInt(int index, int* value);
    FMOD_RESULT getBool(int index, FMOD_BOOL* value);
    FMOD_RESULT getData(int index, void** data, unsigned* length);

private:
    void checkValueString(const char* what, const char* buffer);

    Host& mHost;
};

class Host
{
public:
    explicit Host(const char* libraryPath);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool loaded() const { return mHandle != nullptr; }
    const std::string& loadError() const { return mLoadError; }
    void* symbol(const char* name) const;
    template <class F> F function(const char* name) const { return reinterpret_cast<F>(symbol(name)); }

    // FMODGetPluginDescriptionList, and the list walked to its end entry.
    const FMOD_PLUGINLIST* discover();
    std::vector<const FMOD_DSP_DESCRIPTION*> descriptions();
    // The description whose name matches, from the plug-in list; null when there is none.
    const FMOD_DSP_DESCRIPTION* description(const std::string& name);

    // An instance of the effect, created through its create callback (result in *created).
    std::unique_ptr<Dsp> create(const FMOD_DSP_DESCRIPTION* description, FMOD_RESULT* created = nullptr);
    std::unique_ptr<Dsp> create(const std::string& name, FMOD_RESULT* created = nullptr);

    // What the system callbacks answer; change them between calls.
    int sampleRate = 48000;
    unsigned blockSize = 512;
    FMOD_3D_ATTRIBUTES listener{{0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}};
    bool failListener = false;
    void failNextAlloc() { mFailNextAlloc = true; }

    std::vector<Allocation> allocations() const;
    size_t liveAllocations() const;
    std::vector<std::string> faults() const;
    void clearFaults();
    void fault(const std::string& what);
    int listenerCalls() const { return mListenerCalls; }

    FMOD_DSP_STATE_SYSTEMCALLBACKS callbacks{};

private:
    friend struct HostCallbacks;

    void* mHandle = nullptr;
    std::string mLoadError;
    bool mFailNextAlloc = false;
    int mListenerCalls = 0;
    mutable std::mutex mMutex;
    std::vector<Allocation> mAllocations;
    std::vector<std::string> mFaults;
};

// The speaker mode the host gives a buffer of this many channels.
FMOD_SPEAKERMODE speakerModeFor(int channels);
} // namespace fmodhost
