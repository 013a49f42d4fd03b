#include "VeltraFMODBlockAdapter.h"

#include "KYR_Audio.h"

#include <cstring>

namespace VeltraFMOD
{
namespace
{
unsigned gcd(unsigned a, unsigned b)
{
    while (b != 0)
    {
        const unsigned t = a % b;
        a = b;
        b = t;
    }
    return a;
}
} // namespace

bool BlockAdapter::allocate(unsigned contextBlock, int inChannels)
{
    free();
    mContext = contextBlock;
    mChannels = inChannels;
    mCapacity = 2 * contextBlock;
    mIn = kyrAudio_AllocSamples(int(contextBlock * unsigned(inChannels > 0 ? inChannels : 1)));
    mOut = kyrAudio_AllocSamples(int(2 * contextBlock));
    mQueue = kyrAudio_AllocSamples(int(2 * mCapacity));
    if (!mIn || !mOut || !mQueue)
    {
        free();
        return false;
    }
    mRestartDue = true;
    return true;
}

void BlockAdapter::free()
{
    kyrAudio_FreeSamples(mIn);
    kyrAudio_FreeSamples(mOut);
    kyrAudio_FreeSamples(mQueue);
    mIn = mOut = mQueue = nullptr;
}

void BlockAdapter::restart(unsigned fmodBlock, unsigned phase)
{
    const unsigned C = mContext;
    const unsigned g = gcd(fmodBlock, C);
    mFmodBlock = fmodBlock;
    mLatency = fmodBlock % C == 0 ? 0 : C - g;
    // Phases the timeline can reach with these blocks are multiples of g up to the latency.
    mPending = phase <= mLatency && phase % g == 0 ? phase : 0;
    mPendingReal = false;
    std::memset(mIn, 0, sizeof(float) * size_t(mPending) * unsigned(mChannels));
    mHead = 0;
    mQueued = mLatency - mPending;
    std::memset(mQueue, 0, sizeof(float) * 2 * size_t(mQueued));
    mRestartDue = false;
}

void BlockAdapter::skip(unsigned frames)
{
    if (mContext == 0) return;
    mPending = unsigned((size_t(mPending) + frames) % mContext);
    mRestartDue = true;
}

void BlockAdapter::padPending()
{
    const size_t ch = size_t(mChannels);
    const size_t pad = size_t(mContext - mPending) * ch;
    std::memmove(mIn + pad, mIn, sizeof(float) * size_t(mPending) * ch);
    std::memset(mIn, 0, sizeof(float) * pad);
}

void BlockAdapter::queue(const float* stereo, unsigned frames)
{
    unsigned tail = (mHead + mQueued) % mCapacity;
    mQueued += frames;
    while (frames > 0)
    {
        const unsigned run = frames < mCapacity - tail ? frames : mCapacity - tail;
        std::memcpy(mQueue + 2 * size_t(tail), stereo, sizeof(float) * 2 * run);
        stereo += 2 * size_t(run);
        tail = (tail + run) % mCapacity;
        frames -= run;
    }
}
} // namespace VeltraFMOD
