// An allocation filter for failure-path tests: lets the first `allowed` allocations through and
// refuses the rest (a negative budget refuses none). Install countedAllocation as the filter of the
// code under test, then call start(n) before each attempt.
#pragma once

#include <atomic>

namespace kyrtest
{
struct AllocationBudget
{
    static std::atomic<int>& allowed()
    {
        static std::atomic<int> value(-1);
        return value;
    }
    static std::atomic<int>& seen()
    {
        static std::atomic<int> value(0);
        return value;
    }
    static void start(int n)
    {
        allowed() = n;
        seen() = 0;
    }
    static bool countedAllocation()
    {
        const int count = seen().fetch_add(1);
        return allowed().load() < 0 || count < allowed().load();
    }
};
} // namespace kyrtest
