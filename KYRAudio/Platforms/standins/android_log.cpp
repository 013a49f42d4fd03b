#include "android_log.h"

#include <atomic>
#include <cstdio>

namespace
{
std::atomic<kyrStandinAndroidLogCapture> gCapture{nullptr};
}

extern "C" kyrStandinAndroidLogCapture kyrStandin_SetAndroidLogCapture(kyrStandinAndroidLogCapture capture)
{
    return gCapture.exchange(capture);
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
{
    // The Android log keeps lines up to about 4 KB; so does the stand-in.
    char text[4096];
    int n = std::vsnprintf(text, sizeof(text), fmt, ap);
    if (kyrStandinAndroidLogCapture capture = gCapture.load())
        capture(prio, tag, text);
    else
        std::fprintf(stderr, "%d/%s: %s\n", prio, tag, text);
    return n;
}
