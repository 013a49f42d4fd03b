// Whether this process can start a thread: probed in a child, since some user-mode emulators
// crash on thread creation. Concurrency tests skip themselves where it cannot.
#pragma once

#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kyrtest
{
inline bool threadsStart()
{
    const pid_t child = fork();
    if (child == 0)
    {
        std::thread t([] {});
        t.join();
        _exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace kyrtest
