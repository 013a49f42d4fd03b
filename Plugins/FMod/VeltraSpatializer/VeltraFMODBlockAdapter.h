// Adapts FMOD's blocks, of any length, to the engine's renders of whole context blocks, for the
// three effects.
//
// Input frames gather in a context block; once it is full it is rendered and its output queued.
// FMOD's output is served from the queue, which starts with `latency` frames of silence. With FMOD
// blocks of B frames and a context block of C, no block ever waits for more input than that when
// the latency is C - gcd(B, C) (0 when B is a multiple of C): 256 frames for 256 on 512, 480 for
// 480 on 512. A block that would still run short (a shorter one at a sound's end, say) renders
// what it has gathered at the end of a zeroed context block at once, so the latency stays put;
// with a latency of 0 that is every block shorter than the context block.
//
// Where the context block starts within FMOD's stream is the phase. Every effect that starts over
// adopts the shared timeline's phase, so all effects render in the same mixes and the spatial
// reverb consumes each sound's send once per context block.
#pragma once

#include <cstddef>

namespace VeltraFMOD
{
class BlockAdapter
{
public:
    // Buffers for `inChannels` interleaved input channels (0: the render reads no input) and
    // stereo output at this context block; false when memory is short.
    bool allocate(unsigned contextBlock, int inChannels);
    void free();
    bool ready() const { return mIn != nullptr; }

    // Starts over for FMOD blocks of `fmodBlock` frames at `phase` (taken when it fits): nothing
    // gathered, the latency's worth of silence queued.
    void restart(unsigned fmodBlock, unsigned phase);
    unsigned fmodBlock() const { return mFmodBlock; }
    unsigned latency() const { return mLatency; }
    unsigned phase() const { return mPending; }
    // Moves the phase on by `frames` without rendering, for blocks an effect does not process; the
    // next block starts over there.
    void skip(unsigned frames);
    bool restartDue() const { return mRestartDue; }

    // One FMOD block of `length` frames:
    //   direct(offset): renders the context block at frame `offset` straight through FMOD's
    //     buffers when it can (called only with nothing gathered and nothing queued); false if not;
    //   fill(offset, frames, dst): writes `frames` input frames from frame `offset` into dst;
    //     returns whether they are real input (false: the input has ended);
    //   render(in, out): renders one context block of input (null when it holds no real input)
    //     into one interleaved stereo block;
    //   sink(offset, frames, stereo): takes `frames` output frames for frame `offset` onwards.
    template <class Direct, class Fill, class Render, class Sink>
    void run(unsigned length, Direct&& direct, Fill&& fill, Render&& render, Sink&& sink);

private:
    // The gathered frames moved to the end of a zeroed block, for a render that cannot wait.
    void padPending();
    void queue(const float* stereo, unsigned frames);
    template <class Sink> void serve(unsigned offset, unsigned frames, Sink&& sink);

    unsigned mContext = 0;
    int mChannels = 0;
    float* mIn = nullptr;    // one context block of input, interleaved
    float* mOut = nullptr;   // one rendered stereo block
    float* mQueue = nullptr; // ring of stereo frames not yet served
    unsigned mCapacity = 0;  // frames of the ring
    unsigned mHead = 0;      // first queued frame
    unsigned mQueued = 0;
    unsigned mPending = 0;     // frames gathered in mIn
    bool mPendingReal = false; // some of them are real input
    unsigned mFmodBlock = 0;
    unsigned mLatency = 0;
    bool mRestartDue = true;
};

template <class Sink> void BlockAdapter::serve(unsigned offset, unsigned frames, Sink&& sink)
{
    while (frames > 0)
    {
        const unsigned run = frames < mCapacity - mHead ? frames : mCapacity - mHead;
        sink(offset, run, mQueue + 2 * size_t(mHead));
        mHead = (mHead + run) % mCapacity;
        mQueued -= run;
        offset += run;
        frames -= run;
    }
}

template <class Direct, class Fill, class Render, class Sink>
void BlockAdapter::run(unsigned length, Direct&& direct, Fill&& fill, Render&& render, Sink&& sink)
{
    const unsigned C = mContext;
    for (unsigned done = 0; done < length;)
    {
        const unsigned n = length - done < C - mPending ? length - done : C - mPending;
        if (n == C && mQueued == 0 && direct(done))
        {
            done += n;
            continue;
        }
        float* dst = mIn + size_t(mPending) * unsigned(mChannels);
        if (fill(done, n, dst)) mPendingReal = true;
        mPending += n;
        if (mPending == C)
        {
            render(mPendingReal ? mIn : nullptr, mOut);
            queue(mOut, C);
            mPending = 0;
            mPendingReal = false;
        }
        else if (mQueued < n)
        {
            const unsigned gathered = mPending;
            padPending();
            render(mPendingReal ? mIn : nullptr, mOut);
            queue(mOut + 2 * size_t(C - gathered), gathered);
            mPending = 0;
            mPendingReal = false;
        }
        serve(done, n, sink);
        done += n;
    }
}
} // namespace VeltraFMOD
