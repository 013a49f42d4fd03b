// Symbol export macros of the library's C interfaces: KYRA_EXPORT gives a declaration default
// visibility (the library builds with hidden visibility), KYRA_EXTERN_C gives it a plain C name,
// KYRA_API both. Plain C, so C applications include it through KYR_Audio.h.
#ifndef KYRAUDIO_EXPORT_H
#define KYRAUDIO_EXPORT_H

#if defined(__GNUC__)
#define KYRA_EXPORT __attribute__((visibility("default")))
#else
#define KYRA_EXPORT
#endif

#ifdef __cplusplus
#define KYRA_EXTERN_C extern "C"
#else
#define KYRA_EXTERN_C
#endif

#define KYRA_API KYRA_EXTERN_C KYRA_EXPORT

#endif
