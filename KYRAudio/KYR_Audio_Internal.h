// Internal header of the public interface: the identifier and message texts every refused
// kyrAudio_ call logs, and the helper that logs one and returns its code.
#ifndef KYR_AUDIO_INTERNAL_H
#define KYR_AUDIO_INTERNAL_H

#include "KYR_Audio.h"
#include "Platforms/KYRAudio_Platform.h"

#include <stddef.h>

// The identifier of the calling function in log lines: its full signature (return type, name
// and parameter types with their typedef names) on Android, the bare name on macOS.
#if defined(KYR_PLATFORM_ANDROID)
#define KYRA_FUNCTION_ID __PRETTY_FUNCTION__
#else
#define KYRA_FUNCTION_ID __func__
#endif

// Message texts of refused calls (code in the comment).
#define KYRA_MSG_INVALID_PARAMETER "Invalid parameter"                           // 2001
#define KYRA_MSG_SOUND_INDEX_OUT_OF_RANGE "Sound index out of range"             // 2001
#define KYRA_MSG_RANGE_MIN_GREATER "RangeMin %f is greater than RangeMax %f"     // 2001
#define KYRA_MSG_RANGE_MIN_NEGATIVE "RangeMin %d is less than 0.0"               // 2001
#define KYRA_MSG_RADIUS_NEGATIVE "Radius %f is less than 0.0"                    // 2001
#define KYRA_MSG_DIST_NEGATIVE "dist %f is less than 0.0"                        // 2001
#define KYRA_MSG_PARAM_SIZE_INVALID "Param size invalid -- mismatched versions?" // 2001
#define KYRA_MSG_REFLECTION_OUT_OF_RANGE                                                                     \
    "Reflection parameter out of range, must be between 0 and 0.95"                          // 2001
#define KYRA_MSG_BAD_CONFIGURATION_VERSION "Bad configuration version"                       // 2001
#define KYRA_MSG_MAX_NUM_SOURCES "MaxNumSources must be > 0"                                 // 2001
#define KYRA_MSG_INVALID_SAMPLE_RATE "Invalid sample rate: %d! (Expected range %d - %d)"     // 2002
#define KYRA_MSG_INVALID_BUFFER_LENGTH "Invalid buffer length: %d! (Expected range %d - %d)" // 2002
#define KYRA_MSG_BAD_CONTEXT_SAMPLE_RATE "Bad Context, SampleRate=%d"                        // 2005
#define KYRA_MSG_NOT_INITIALIZED "KYRAudio not initialized"                                  // 2005
#define KYRA_MSG_BAD_VERSION "Bad or mismatched version"                                     // 2007

// Logs "<identifier>: <message>" and evaluates to the code: the refused-call convention.
#define KYRA_REFUSE(code, ...) (kyrAudioInternal_Log(KYRA_FUNCTION_ID, __VA_ARGS__), (kyrResult)(code))

#endif
