// Stand-in for the Android log call on Linux. It writes "<prio>/<tag>: <text>" to standard error
// unless a test installs a capture function that receives each formatted line.
#ifndef KYR_STANDIN_ANDROID_LOG_H
#define KYR_STANDIN_ANDROID_LOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

enum
{
    ANDROID_LOG_INFO = 4
};

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap);

typedef void (*kyrStandinAndroidLogCapture)(int prio, const char* tag, const char* text);
// Installs (or, with null, removes) the capture function; returns the previous one.
kyrStandinAndroidLogCapture kyrStandin_SetAndroidLogCapture(kyrStandinAndroidLogCapture capture);

#ifdef __cplusplus
}
#endif

#endif
