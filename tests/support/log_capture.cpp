/*
 * Collects log output between construction and destruction, handing it over in batches through
 * take(). On Android a callback appends to a global list under a mutex; elsewhere googletest
 * captures stdout and take() splits it into lines. That state is process-wide, so captures must
 * not overlap.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#if defined(KYR_PLATFORM_ANDROID)
#include <android_log.h>
#endif

namespace kyrtest
{
namespace
{
std::mutex gMutex;
std::vector<LogLine> gLines;

#if defined(KYR_PLATFORM_ANDROID)
void capture(int prio, const char* tag, const char* text)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.push_back({prio, tag ? tag : "", text ? text : ""});
}
#endif
} // namespace

LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> lock(gMutex);
    // Drops lines left by an earlier capture.
    gLines.clear();
#if defined(KYR_PLATFORM_ANDROID)
    kyrStandin_SetAndroidLogCapture(capture);
#else
    testing::internal::CaptureStdout();
#endif
    mActive = true;
}

LogCapture::~LogCapture()
{
    if (mActive)
        take();
#if defined(KYR_PLATFORM_ANDROID)
    kyrStandin_SetAndroidLogCapture(nullptr);
#else
    testing::internal::GetCapturedStdout();
#endif
}

std::vector<LogLine> LogCapture::take()
{
#if defined(KYR_PLATFORM_ANDROID)
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<LogLine> out;
    out.swap(gLines);
    return out;
#else
    std::fflush(stdout);
    const std::string text = testing::internal::GetCapturedStdout();
    // Reading the text ended the capture, so a new one starts for later output and for the
    // destructor to close.
    testing::internal::CaptureStdout();
    std::vector<LogLine> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back({0, "", line});
    return out;
#endif
}
} // namespace kyrtest
