// Start-up when memory runs out: the first create of the spatializer effect runs in a child process
// whose address space is capped a few MiB above its current size, with FMOD blocks of the start-up
// length or shorter. Whatever the cap, the child must
// end normally, with the library either started or refusing cleanly and rendering silence.
#include "spatializer_fixture.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// How a child ended its start-up, as its exit code.
enum Outcome
{
    Started = 10,     // a context exists and a block of noise came out audible
    Refused = 11,     // no context; the effect rendered silence
    Escaped = 12,     // an exception came out of the library
    BadOutput = 13,   // a non-finite sample, or sound without a context
    CapIgnored = 14,  // the cap was set but not enforced (an emulator that ignores it)
    CapNotSet = 15,   // setrlimit failed
    NoSizeKnown = 16, // the current address-space size could not be read
};

// Current size of the address space in bytes, 0 when unknown.
size_t addressSpaceBytes()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long pages = 0;
    const int got = std::fscanf(f, "%lu", &pages);
    std::fclose(f);
    return got == 1 ? pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

bool capAddressSpace(size_t bytes)
{
    struct rlimit limit;
    limit.rlim_cur = bytes;
    limit.rlim_max = bytes;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Runs in the child: caps the address space at its current size plus extraBytes, then creates the
// effect (the library's first start-up, in blocks of `startup` frames) and renders FMOD blocks of
// `block` frames until the first start-up block has come out. Everything the test itself needs
// is made before the cap, so that only the library meets the shortage.
int startUnderCap(fmodhost::Host& host, size_t extraBytes, unsigned startup, unsigned block)
{
    const FMOD_DSP_DESCRIPTION* description = host.description("Veltra Spatializer");
    if (!description) return BadOutput;
    fmodhost::Dsp dsp(host, description);
    const fmodhost::Block in = SpatializerHost::mono(SpatializerHost::noise(block, 5));
    fmodhost::Block out(2, block);
    // Blocks shorter than the start-up block come out one start-up block late.
    const unsigned blocks = startup / block + (block < startup ? 1 : 0);
    host.blockSize = startup;
    auto context = host.function<intptr_t (*)()>("_Z21GetGlobalAudioContextv");
    if (!context) return BadOutput;
    // The host keeps a record of every allocation it hands out: give that record its room now.
    void* warm[40];
    for (void*& p : warm)
        p = host.callbacks.alloc(64, FMOD_MEMORY_NORMAL, "VeltraSpatializer");
    for (void* p : warm)
        host.callbacks.free(p, FMOD_MEMORY_NORMAL, "VeltraSpatializer");

    const size_t now = addressSpaceBytes();
    if (now == 0) return NoSizeKnown;
    if (!capAddressSpace(now + extraBytes)) return CapNotSet;
    try
    {
        const FMOD_RESULT created = dsp.create();
        const bool haveContext = context() != 0;
        if (created != FMOD_OK) return haveContext ? BadOutput : Refused;
        if (dsp.set3D(0, FMOD_VECTOR{1.0f, 0.0f, 2.0f}) != FMOD_OK) return BadOutput;
        host.blockSize = block;
        float peak = 0.0f;
        for (unsigned n = 0; n < blocks; ++n)
        {
            out.fill(1.0f);
            dsp.process(in, out);
            for (size_t i = 0; i < out.size(); ++i)
            {
                if (!std::isfinite(out.data()[i])) return BadOutput;
                peak = std::max(peak, std::fabs(out.data()[i]));
            }
            if (!out.guardsIntact()) return BadOutput;
        }
        dsp.release();
        if (!haveContext) return peak == 0.0f ? Refused : BadOutput;
        return peak > 0.0f ? Started : BadOutput;
    }
    catch (...)
    {
        return Escaped;
    }
}

// Whether the cap binds here: a block twice the headroom must then be refused.
int probeCap(size_t extraMiB)
{
    const size_t now = addressSpaceBytes();
    if (now == 0) return NoSizeKnown;
    if (!capAddressSpace(now + extraMiB * 1024 * 1024)) return CapNotSet;
    void* p = malloc(2 * extraMiB * 1024 * 1024);
    const bool enforced = p == nullptr;
    free(p);
    return enforced ? Started : CapIgnored;
}

// Forks, runs `body` in the child and returns its wait status.
template <class F> int inChild(F body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return status;
}
} // namespace

TEST_F(SpatializerHost, FirstCreateUnderAnAddressSpaceCapStartsOrRefusesCleanly)
{
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve far more address space than any cap here";
    const int probe = inChild([] { return probeCap(64); });
    ASSERT_TRUE(WIFEXITED(probe)) << "the probe child died";
    if (WEXITSTATUS(probe) == CapIgnored) GTEST_SKIP() << "the address-space limit is not enforced here";
    ASSERT_EQ(WEXITSTATUS(probe), Started);

    // Start-up and FMOD block lengths: matched, and FMOD's blocks shorter than the start-up's.
    struct Blocks
    {
        unsigned startup, fmod;
    };
    for (const Blocks b : {Blocks{512, 512}, Blocks{1024, 512}})
    {
        int started = 0, refused = 0;
        for (size_t extra : {2, 4, 8, 12, 14, 15, 16, 17, 18, 19, 20, 22, 24, 28, 32, 40, 48, 64, 100, 200})
        {
            SCOPED_TRACE(testing::Message()
                         << b.fmod << "-frame blocks on a " << b.startup
                         << "-frame start-up, cap at the current size + " << extra << " MiB");
            const int status =
                inChild([&] { return startUnderCap(host, extra * 1024 * 1024, b.startup, b.fmod); });
            ASSERT_NE(status, -1);
            if (WIFSIGNALED(status)) ADD_FAILURE() << "killed by signal " << WTERMSIG(status);
            if (!WIFEXITED(status)) continue;
            const int outcome = WEXITSTATUS(status);
            EXPECT_TRUE(outcome == Started || outcome == Refused) << "outcome " << outcome;
            started += outcome == Started;
            refused += outcome == Refused;
        }
        // The table spans both sides: the tight caps refuse, the wide ones start.
        EXPECT_GT(refused, 0);
        EXPECT_GT(started, 0);
    }
    // This process never started the library itself.
    EXPECT_EQ(context(), nullptr);
}
