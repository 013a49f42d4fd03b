// The engine's process-wide mutex, which serialises impulse-response hand-overs against
// convolution in every context.
#ifndef KYRAUDIO_PROCESSMUTEX_H
#define KYRAUDIO_PROCESSMUTEX_H

#include <mutex>

namespace KyrHQ
{
// Held around every impulse-response hand-over and every convolution of all contexts. Recursive,
// because init calls reset while holding it. Taken after a context lock, never before.
extern std::recursive_mutex gProcessMutex;
} // namespace KyrHQ

#endif
