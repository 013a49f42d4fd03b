#include "KYRAudio_ProcessMutex.h"

namespace KyrHQ
{
std::recursive_mutex gProcessMutex;
} // namespace KyrHQ
