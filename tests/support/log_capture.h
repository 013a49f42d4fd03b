// Captures what the platform log sink writes: the Android stand-in's lines (with priority and
// tag) in the Android flavour, standard output in the macOS flavour.
#pragma once

#include <string>
#include <vector>

namespace kyrtest
{
struct LogLine
{
    int priority = 0;
    std::string tag;
    std::string text;
};

class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Lines logged since construction (or the last call), without trailing line feeds.
    std::vector<LogLine> take();

private:
    bool mActive = false;
};

// The identifier a refused call logs in this flavour: the full signature on Android, else the name.
inline const char* functionId(const char* signature, const char* name)
{
#if defined(KYR_PLATFORM_ANDROID)
    (void)name;
    return signature;
#else
    (void)signature;
    return name;
#endif
}
} // namespace kyrtest
