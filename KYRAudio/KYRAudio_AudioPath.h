// What runs per audio block, and the checks of its callers' limits.
//
// KYR_AUDIO_PATH marks the entry points a host's mixer thread calls for every block (the FMOD
// process callbacks, the common layer's spatialize, drain-tail and mix functions, the public
// spatialize, shared-reverb, ambisonic and spectrum-analyzer block calls) and the engine functions
// they call per block. A marked function allocates nothing after the first block and never logs
// except when it refuses a call, but it does wait on locks, each named in its comment. In the
// order they are taken: the common layer's pool lock (drain tail), the context lock
// (kyrAudioContext_::ACLock: spatialize, shared-reverb mix and ambisonic render), the engine's
// process mutex (gProcessMutex: every convolution and response hand-over), the profiler's mutex
// (its per-block update and scope trace). The marker expands to nothing; it shows a reader what runs per block.
//
// KYR_DCHECK(cond) checks a documented limit of a caller (a block length, a channel count, an
// index). In the sanitizer builds, and wherever KYR_ENABLE_DCHECKS is defined, a false condition
// prints the condition with its file and line and aborts; otherwise the check is compiled out and
// the condition is not evaluated. A check that fires is a bug in the caller.
#ifndef KYRAUDIO_AUDIOPATH_H
#define KYRAUDIO_AUDIOPATH_H

#define KYR_AUDIO_PATH

#if !defined(KYR_ENABLE_DCHECKS)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KYR_ENABLE_DCHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KYR_ENABLE_DCHECKS 1
#endif
#endif
#endif

#if defined(KYR_ENABLE_DCHECKS)
#include <stdio.h>
#include <stdlib.h>

namespace KyrHQ
{
[[noreturn]] inline void dcheckFailed(const char* condition, const char* file, int line)
{
    fprintf(stderr, "KYR_DCHECK failed: %s at %s:%d\n", condition, file, line);
    fflush(stderr);
    abort();
}
} // namespace KyrHQ

#define KYR_DCHECK(cond) ((cond) ? static_cast<void>(0) : ::KyrHQ::dcheckFailed(#cond, __FILE__, __LINE__))
#else
#define KYR_DCHECK(cond) static_cast<void>(0)
#endif

#endif
