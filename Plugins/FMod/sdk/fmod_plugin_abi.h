/* The part of FMOD 1.08's low-level DSP plug-in interface (plug-in SDK level 109) that this
 * library's effects and its test host use. Our own declarations of FMOD's published records,
 * values and callback signatures; the static asserts at the end pin every size and offset for the
 * 64-bit (LP64) and 32-bit (ILP32, armhf EABI) ABIs, so the plug-in loads in a real FMOD.
 * Plain C (C11 or C++): the parameter record holds an anonymous union. */
#ifndef KYR_FMOD_PLUGIN_ABI_H
#define KYR_FMOD_PLUGIN_ABI_H

#include <stddef.h>

/* Calling convention and export. GCC on 32-bit Android ARM forces the base AAPCS (floats in core
 * registers), as FMOD's own libraries there expect; everywhere else the platform default holds. */
#if defined(__ANDROID__) && defined(__arm__) && !defined(__LP64__) && !defined(__clang__)
#define F_CALL __attribute__((pcs("aapcs")))
#else
#define F_CALL
#endif
/* Default visibility keeps a marked function in the library's dynamic symbol table even when the
   build hides symbols, so a loader can still look it up by name. */
#define F_EXPORT __attribute__((visibility("default")))
/* Stands inside each function pointer type below, and a function stored in such a pointer must use
   the same convention. With the base AAPCS the float of a set-float callback arrives in the third
   core register, after dsp_state and index; a function built for VFP argument passing would look
   for it in s0. */
#define F_CALLBACK F_CALL
#if defined(DLL_EXPORTS)
/* With DLL_EXPORTS defined, an entry point gets both the visibility and the calling convention. */
#define F_API F_EXPORT F_CALL
#else
/* Without DLL_EXPORTS only the convention remains, because a caller must still pass arguments the
   same way. */
#define F_API F_CALL
#endif

#ifdef __cplusplus
/* C linkage here also covers the callback types, so C and C++ code agree on what these pointers
   refer to. */
extern "C"
{
#endif

    /* Scalars. FMOD_BOOL is a whole int wherever it appears, never a one-byte bool. */
    typedef int FMOD_BOOL;
    /* Holds a combination of the FMOD_MEMORY_ bits defined further down. */
    typedef unsigned int FMOD_MEMORY_TYPE;
    /* A set of speaker bits, not a count; the number of channels travels separately, for example
       in buffernumchannels or inchannels. */
    typedef unsigned int FMOD_CHANNELMASK;
    /* Stays an incomplete type, so the plug-in can pass the handle around but cannot look inside
       it or take its size. */
    typedef struct FMOD_DSP FMOD_DSP;

    /* Result codes used or met by the plug-in; FMOD numbers its 82 codes consecutively from 0. */
    typedef enum
    {
        FMOD_OK = 0,
        /* An answer rather than a failure: returned from a process query or from shouldiprocess,
           it tells FMOD to skip the processing call and let the signal through unchanged. */
        FMOD_ERR_DSP_DONTPROCESS = 6,
        FMOD_ERR_DSP_FORMAT = 7,
        /* Also an answer to the query: the effect is skipped and its output counts as silent. Code
           that treats every nonzero result as an error would misread this one and
           FMOD_ERR_DSP_DONTPROCESS. */
        FMOD_ERR_DSP_SILENCE = 11,
        FMOD_ERR_INTERNAL = 28,
        FMOD_ERR_INVALID_PARAM = 31,
        FMOD_ERR_MEMORY = 38,
        FMOD_ERR_PLUGIN = 53,
        FMOD_ERR_PLUGIN_MISSING = 54,
        FMOD_ERR_PLUGIN_VERSION = 56,
        FMOD_ERR_UNSUPPORTED = 68,
        /* 65536 needs 17 bits, so the enum cannot be stored in one or two bytes, even by a
           compiler that picks the smallest type. The other FORCEINT members do the same job. */
        FMOD_RESULT_FORCEINT = 65536
    } FMOD_RESULT;

    /* The number is not a channel count: STEREO is 3 but has two channels, and 7POINT1 is 7 but
       has eight. Take the count from the buffer or callback arguments. */
    typedef enum
    {
        FMOD_SPEAKERMODE_DEFAULT = 0,
        FMOD_SPEAKERMODE_RAW = 1,
        FMOD_SPEAKERMODE_MONO = 2,
        FMOD_SPEAKERMODE_STEREO = 3,
        FMOD_SPEAKERMODE_QUAD = 4,
        FMOD_SPEAKERMODE_SURROUND = 5,
        FMOD_SPEAKERMODE_5POINT1 = 6,
        FMOD_SPEAKERMODE_7POINT1 = 7,
        /* One past the last real mode, so real modes run from 0 to 7. */
        FMOD_SPEAKERMODE_MAX = 8,
        FMOD_SPEAKERMODE_FORCEINT = 65536
    } FMOD_SPEAKERMODE;

    /* Tells the reader of an FMOD_PLUGINLIST entry which kind of record its untyped description
       pointer refers to. */
    typedef enum
    {
        FMOD_PLUGINTYPE_OUTPUT = 0,
        FMOD_PLUGINTYPE_CODEC = 1,
        FMOD_PLUGINTYPE_DSP = 2,
        FMOD_PLUGINTYPE_MAX = 3,
        FMOD_PLUGINTYPE_FORCEINT = 65536
    } FMOD_PLUGINTYPE;

    /* No forcing member: int-sized under the default enum rules (never build with -fshort-enums). */
    typedef enum
    {
        /* Perform is zero, so a bare truth test on op is true for the query. The query comes
           before the processing and lets the effect settle its output format or decline to run;
           audio is written only on perform. */
        FMOD_DSP_PROCESS_PERFORM = 0,
        FMOD_DSP_PROCESS_QUERY = 1
    } FMOD_DSP_PROCESS_OPERATION;

    /* Acts as the tag of the union in FMOD_DSP_PARAMETER_DESC and decides which pair of set and
       get callbacks serves the parameter. */
    typedef enum
    {
        FMOD_DSP_PARAMETER_TYPE_FLOAT = 0,
        FMOD_DSP_PARAMETER_TYPE_INT = 1,
        FMOD_DSP_PARAMETER_TYPE_BOOL = 2,
        FMOD_DSP_PARAMETER_TYPE_DATA = 3,
        FMOD_DSP_PARAMETER_TYPE_MAX = 4,
        FMOD_DSP_PARAMETER_TYPE_FORCEINT = 65536
    } FMOD_DSP_PARAMETER_TYPE;

    /* Describes how a control spreads the range between min and max. A zero-filled mapping record
       therefore means LINEAR, and only PIECEWISE_LINEAR needs the point arrays. */
    typedef enum
    {
        FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_LINEAR = 0,
        FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_AUTO = 1,
        FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_PIECEWISE_LINEAR = 2,
        FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_FORCEINT = 65536
    } FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE;

    /* User-defined data types are >= 0; the record field that holds one is a plain int. */
    typedef enum
    {
        FMOD_DSP_PARAMETER_DATA_TYPE_USER = 0,
        /* The negative values mark data whose layout FMOD itself knows, so a parameter of the
           plug-in's own must not use them. */
        FMOD_DSP_PARAMETER_DATA_TYPE_OVERALLGAIN = -1,
        /* The data block for this type is an FMOD_DSP_PARAMETER_3DATTRIBUTES record of 96 bytes. */
        FMOD_DSP_PARAMETER_DATA_TYPE_3DATTRIBUTES = -2,
        FMOD_DSP_PARAMETER_DATA_TYPE_SIDECHAIN = -3,
        FMOD_DSP_PARAMETER_DATA_TYPE_FFT = -4,
        /* The data block for this type is the 436-byte FMOD_DSP_PARAMETER_3DATTRIBUTES_MULTI
           record, so the two 3D types cannot share a reader. */
        FMOD_DSP_PARAMETER_DATA_TYPE_3DATTRIBUTES_MULTI = -5
    } FMOD_DSP_PARAMETER_DATA_TYPE;

/* Zero means that no flag is set, so it has to be tested by comparison; a bitwise AND with it
   always gives zero. The named kinds after it are single bits that can be combined. */
#define FMOD_MEMORY_NORMAL 0x00000000u
#define FMOD_MEMORY_STREAM_FILE 0x00000001u
#define FMOD_MEMORY_STREAM_DECODE 0x00000002u
#define FMOD_MEMORY_SAMPLEDATA 0x00000004u
#define FMOD_MEMORY_DSP_BUFFER 0x00000008u
#define FMOD_MEMORY_PLUGIN 0x00000010u
#define FMOD_MEMORY_XBOX360_PHYSICAL 0x00100000u
#define FMOD_MEMORY_PERSISTENT 0x00200000u
#define FMOD_MEMORY_SECONDARY 0x00400000u
#define FMOD_MEMORY_ALL 0xFFFFFFFFu

/* This is the value for pluginsdkversion, by which FMOD judges whether it can load the plug-in. It
   belongs together with the layouts pinned below: changing the number alone would announce records
   that this header does not describe. */
#define FMOD_PLUGIN_SDK_VERSION 109
/* Sets the length of the relative array in the multi-listener record, so another value changes
   that record's size and the offset of its last field. */
#define FMOD_MAX_LISTENERS 8
/* Size of the valuestr buffer passed to the get callbacks, terminator included, so a formatted
   value may use at most 31 characters. */
#define FMOD_DSP_GETPARAM_VALUESTR_LENGTH 32

    /* Records. */
    typedef struct
    {
        float x;
        float y;
        float z;
    } FMOD_VECTOR;

    /* Four vectors of 12 bytes with no padding, 48 bytes in all. Forward and up are directions,
       which FMOD expects to have unit length and to be perpendicular. */
    typedef struct FMOD_3D_ATTRIBUTES
    {
        FMOD_VECTOR position;
        FMOD_VECTOR velocity;
        FMOD_VECTOR forward;
        FMOD_VECTOR up;
    } FMOD_3D_ATTRIBUTES;

    /* One entry of a plug-in list; the list ends with an entry of type FMOD_PLUGINTYPE_MAX. */
    typedef struct FMOD_PLUGINLIST
    {
        FMOD_PLUGINTYPE type;
        /* Untyped because its target depends on type: for FMOD_PLUGINTYPE_DSP it is an
           FMOD_DSP_DESCRIPTION. */
        void* description;
    } FMOD_PLUGINLIST;

    /* Interleaved sample blocks (frame i, channel c at index i * n + c); the arrays belong to FMOD. */
    typedef struct FMOD_DSP_BUFFER_ARRAY
    {
        /* Gives the length of the three arrays that follow; entry b of each one describes the same
           buffer. */
        int numbuffers;
        /* In the output array the effect writes its channel counts here during the query, and the
           perform call then works with that format. */
        int* buffernumchannels;
        FMOD_CHANNELMASK* bufferchannelmask;
        float** buffers;
        FMOD_SPEAKERMODE speakermode;
    } FMOD_DSP_BUFFER_ARRAY;

    /* Two parallel arrays of numpoints entries: the value at one index belongs to the position at
       the same index, so both must have the same length and outlive the description that points at
       them. */
    typedef struct FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR
    {
        int numpoints;
        float* pointparamvalues;
        float* pointpositions;
    } FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR;

    typedef struct FMOD_DSP_PARAMETER_FLOAT_MAPPING
    {
        FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE type;
        /* Embedded by value, so it takes up its space for the other mapping types too, although
           its contents matter only for PIECEWISE_LINEAR. */
        FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR piecewiselinearmapping;
    } FMOD_DSP_PARAMETER_FLOAT_MAPPING;

    typedef struct FMOD_DSP_PARAMETER_DESC_FLOAT
    {
        float min;
        float max;
        float defaultval;
        FMOD_DSP_PARAMETER_FLOAT_MAPPING mapping;
    } FMOD_DSP_PARAMETER_DESC_FLOAT;

    typedef struct FMOD_DSP_PARAMETER_DESC_INT
    {
        int min;
        int max;
        int defaultval;
        /* Nonzero tells FMOD that the maximum stands for infinity, as with an endless loop count. */
        FMOD_BOOL goestoinf;
        /* Either null or one string for each possible value, max - min + 1 in all: a range of 0 to
           2 needs three names. */
        const char* const* valuenames;
    } FMOD_DSP_PARAMETER_DESC_INT;

    typedef struct FMOD_DSP_PARAMETER_DESC_BOOL
    {
        FMOD_BOOL defaultval;
        /* Either null or two strings, the one for false first and the one for true second. */
        const char* const* valuenames;
    } FMOD_DSP_PARAMETER_DESC_BOOL;

    typedef struct FMOD_DSP_PARAMETER_DESC_DATA
    {
        int datatype;
    } FMOD_DSP_PARAMETER_DESC_DATA;

    typedef struct FMOD_DSP_PARAMETER_DESC
    {
        FMOD_DSP_PARAMETER_TYPE type;
        /* Fixed storage including the terminator, so 15 characters are the longest name. C++
           rejects a longer literal, but C accepts one of exactly 16 characters and leaves out the
           terminator. */
        char name[16];
        char label[16];
        const char* description;
        /* The members share one start address, and type says which of them is valid. A positional
           initializer fills only floatdesc, so the other kinds need a designated initializer or
           assignments after zeroing. */
        union
        {
            FMOD_DSP_PARAMETER_DESC_FLOAT floatdesc;
            FMOD_DSP_PARAMETER_DESC_INT intdesc;
            FMOD_DSP_PARAMETER_DESC_BOOL booldesc;
            FMOD_DSP_PARAMETER_DESC_DATA datadesc;
        };
    } FMOD_DSP_PARAMETER_DESC;

    /* What FMOD hands a 3D-attributes data parameter whenever the sound moves. */
    typedef struct FMOD_DSP_PARAMETER_3DATTRIBUTES
    {
        /* Position and orientation as seen from the listener, while absolute holds the same in
           world space. */
        FMOD_3D_ATTRIBUTES relative;
        FMOD_3D_ATTRIBUTES absolute;
    } FMOD_DSP_PARAMETER_3DATTRIBUTES;

    /* Not used by the effects; declared to keep the 1.08 layout apart from later ones. */
    typedef struct FMOD_DSP_PARAMETER_3DATTRIBUTES_MULTI
    {
        /* Only the first numlisteners entries of relative carry data; the array always has its
           full length. */
        int numlisteners;
        FMOD_3D_ATTRIBUTES relative[FMOD_MAX_LISTENERS];
        FMOD_3D_ATTRIBUTES absolute;
    } FMOD_DSP_PARAMETER_3DATTRIBUTES_MULTI;

    /* Named ahead of its definition because the callback types take a pointer to it, while the
       record itself points at a table of such callbacks. */
    typedef struct FMOD_DSP_STATE FMOD_DSP_STATE;
    /* Never completed in this header, like the pan type after it: the effects need these pointers
       only to keep the later table entries at their offsets. */
    typedef struct FMOD_DSP_STATE_DFTCALLBACKS FMOD_DSP_STATE_DFTCALLBACKS;
    typedef struct FMOD_DSP_STATE_PAN_CALLBACKS FMOD_DSP_STATE_PAN_CALLBACKS;

    /* System callbacks. alloc and free take no state argument. */
    typedef void*(F_CALLBACK* FMOD_MEMORY_ALLOC_CALLBACK)(unsigned int size, FMOD_MEMORY_TYPE type,
                                                          const char* sourcestr);
    /* Like alloc and free it returns no result code, so a failed allocation can show only as a
       null pointer. */
    typedef void*(F_CALLBACK* FMOD_MEMORY_REALLOC_CALLBACK)(void* ptr, unsigned int size,
                                                            FMOD_MEMORY_TYPE type, const char* sourcestr);
    typedef void(F_CALLBACK* FMOD_MEMORY_FREE_CALLBACK)(void* ptr, FMOD_MEMORY_TYPE type,
                                                        const char* sourcestr);
    /* The result code is the return value and the rate comes back through the pointer, so rate
       should be used only after FMOD_OK. */
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_SYSTEM_GETSAMPLERATE)(FMOD_DSP_STATE* dsp_state, int* rate);
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_SYSTEM_GETBLOCKSIZE)(FMOD_DSP_STATE* dsp_state,
                                                                  unsigned int* blocksize);
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_SYSTEM_GETSPEAKERMODE)(FMOD_DSP_STATE* dsp_state,
                                                                    FMOD_SPEAKERMODE* speakermode_mixer,
                                                                    FMOD_SPEAKERMODE* speakermode_output);
    /* The clock counts samples in 64 bits. In 32 bits it would wrap after about 24.9 hours at
       48000 samples per second. */
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_STATE_GETCLOCK)(FMOD_DSP_STATE* dsp_state,
                                                             unsigned long long* clock, unsigned int* offset,
                                                             unsigned int* length);
    /* Attributes points to an array; FMOD_MAX_LISTENERS entries are room enough for the largest
       number of listeners. */
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_STATE_GETLISTENERATTRIBUTES)(FMOD_DSP_STATE* dsp_state,
                                                                          int* numlisteners,
                                                                          FMOD_3D_ATTRIBUTES* attributes);

    /* The table FMOD_DSP_STATE.callbacks points at; getlistenerattributes is new at SDK level 109. */
    typedef struct FMOD_DSP_STATE_SYSTEMCALLBACKS
    {
        FMOD_MEMORY_ALLOC_CALLBACK alloc;
        FMOD_MEMORY_REALLOC_CALLBACK realloc;
        FMOD_MEMORY_FREE_CALLBACK free;
        FMOD_DSP_SYSTEM_GETSAMPLERATE getsamplerate;
        FMOD_DSP_SYSTEM_GETBLOCKSIZE getblocksize;
        FMOD_DSP_STATE_DFTCALLBACKS* dft;
        FMOD_DSP_STATE_PAN_CALLBACKS* pancallbacks;
        FMOD_DSP_SYSTEM_GETSPEAKERMODE getspeakermode;
        FMOD_DSP_STATE_GETCLOCK getclock;
        /* Being last, it leaves the earlier entries where they were. A table without it ends at
           byte 72 on LP64, exactly where this pointer would be read. */
        FMOD_DSP_STATE_GETLISTENERATTRIBUTES getlistenerattributes;
    } FMOD_DSP_STATE_SYSTEMCALLBACKS;

    /* One DSP instance as FMOD sees it; FMOD owns the record, the plug-in sets plugindata. */
    struct FMOD_DSP_STATE
    {
        FMOD_DSP* instance;
        /* The only per-instance storage the effect has: create stores its object here, the other
           callbacks read it back, and release frees it. */
        void* plugindata;
        FMOD_CHANNELMASK channelmask;
        FMOD_SPEAKERMODE source_speakermode;
        /* Interleaved like the main buffers, with sidechainchannels samples to a frame. */
        float* sidechaindata;
        int sidechainchannels;
        FMOD_DSP_STATE_SYSTEMCALLBACKS* callbacks;
        /* Index of the FMOD system that owns the instance, useful for keeping shared data apart
           when a process runs several systems. */
        int systemobject;
    };

    /* Description callbacks. */
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_CREATE_CALLBACK)(FMOD_DSP_STATE* dsp_state);
    /* Counterpart of create, and the place to free whatever plugindata refers to. */
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_RELEASE_CALLBACK)(FMOD_DSP_STATE* dsp_state);
    /* Clears signal history such as delay lines while the instance lives on, so it must not free
       plugindata. */
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_RESET_CALLBACK)(FMOD_DSP_STATE* dsp_state);
    /* Length counts frames, not floats: 512 frames of six channels are 3072 floats in inbuffer.
       Outchannels is a pointer because the effect may choose another output channel count. */
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_READ_CALLBACK)(FMOD_DSP_STATE* dsp_state, float* inbuffer,
                                                            float* outbuffer, unsigned int length,
                                                            int inchannels, int* outchannels);
    /* Serves both phases, told apart by op, with length in frames. On query the result steers
       FMOD, and on perform the effect fills the output buffers. */
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_PROCESS_CALLBACK)(FMOD_DSP_STATE* dsp_state, unsigned int length,
                                                               const FMOD_DSP_BUFFER_ARRAY* inbufferarray,
                                                               FMOD_DSP_BUFFER_ARRAY* outbufferarray,
                                                               FMOD_BOOL inputsidle,
                                                               FMOD_DSP_PROCESS_OPERATION op);
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_SETPOSITION_CALLBACK)(FMOD_DSP_STATE* dsp_state,
                                                                   unsigned int pos);
    /* Gives effects built on read the choice that the process query gives: run, pass the input
       through, or count as silent. */
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_SHOULDIPROCESS_CALLBACK)(FMOD_DSP_STATE* dsp_state,
                                                                      FMOD_BOOL inputsidle,
                                                                      unsigned int length,
                                                                      FMOD_CHANNELMASK inmask, int inchannels,
                                                                      FMOD_SPEAKERMODE speakermode);
    /* Index is the position in paramdesc, counted over parameters of all types together, so the
       first float parameter need not be number 0. */
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_SETPARAM_FLOAT_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index,
                                                                      float value);
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_SETPARAM_INT_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index,
                                                                    int value);
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_SETPARAM_BOOL_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index,
                                                                     FMOD_BOOL value);
    /* Length is in bytes. The block belongs to the caller, so the effect copies what it wants to
       keep and checks length before reading a record from it. */
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_SETPARAM_DATA_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index,
                                                                     void* data, unsigned int length);
    /* The number goes to value and an optional text form to valuestr, which may be null when no
       text is wanted. */
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_GETPARAM_FLOAT_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index,
                                                                      float* value, char* valuestr);
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_GETPARAM_INT_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index,
                                                                    int* value, char* valuestr);
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_GETPARAM_BOOL_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index,
                                                                     FMOD_BOOL* value, char* valuestr);
    /* Hands out a pointer instead of filling a buffer, so the memory must stay valid after the
       callback returns. */
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_GETPARAM_DATA_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index,
                                                                     void** data, unsigned int* length,
                                                                     char* valuestr);
    /* Runs once for a system when the description is registered, unlike create, which runs for
       each instance. */
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_SYSTEM_REGISTER_CALLBACK)(FMOD_DSP_STATE* dsp_state);
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_SYSTEM_DEREGISTER_CALLBACK)(FMOD_DSP_STATE* dsp_state);
    typedef FMOD_RESULT(F_CALLBACK* FMOD_DSP_SYSTEM_MIX_CALLBACK)(FMOD_DSP_STATE* dsp_state, int stage);

    /* One effect: identity, buffer counts, callbacks (null where unused) and parameter records. */
    typedef struct FMOD_DSP_DESCRIPTION
    {
        /* Comes first, so a host can read the SDK level before relying on the rest of the layout. */
        unsigned int pluginsdkversion;
        char name[32];
        /* The effect's own version number, independent of the SDK level above. */
        unsigned int version;
        int numinputbuffers;
        int numoutputbuffers;
        FMOD_DSP_CREATE_CALLBACK create;
        FMOD_DSP_RELEASE_CALLBACK release;
        FMOD_DSP_RESET_CALLBACK reset;
        /* Read and process are two ways to supply the audio work; an effect fills in one and
           leaves the other null. */
        FMOD_DSP_READ_CALLBACK read;
        FMOD_DSP_PROCESS_CALLBACK process;
        FMOD_DSP_SETPOSITION_CALLBACK setposition;
        int numparameters;
        /* Points to an array of numparameters pointers, not to an array of records, so the records
           may lie apart. A count larger than the array makes the host follow stray pointers. */
        FMOD_DSP_PARAMETER_DESC** paramdesc;
        FMOD_DSP_SETPARAM_FLOAT_CALLBACK setparameterfloat;
        FMOD_DSP_SETPARAM_INT_CALLBACK setparameterint;
        FMOD_DSP_SETPARAM_BOOL_CALLBACK setparameterbool;
        FMOD_DSP_SETPARAM_DATA_CALLBACK setparameterdata;
        FMOD_DSP_GETPARAM_FLOAT_CALLBACK getparameterfloat;
        FMOD_DSP_GETPARAM_INT_CALLBACK getparameterint;
        FMOD_DSP_GETPARAM_BOOL_CALLBACK getparameterbool;
        FMOD_DSP_GETPARAM_DATA_CALLBACK getparameterdata;
        FMOD_DSP_SHOULDIPROCESS_CALLBACK shouldiprocess;
        void* userdata;
        FMOD_DSP_SYSTEM_REGISTER_CALLBACK sys_register;
        FMOD_DSP_SYSTEM_DEREGISTER_CALLBACK sys_deregister;
        FMOD_DSP_SYSTEM_MIX_CALLBACK sys_mix;
    } FMOD_DSP_DESCRIPTION;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Layout pins: every size and offset of the published 1.08 (SDK 109) records. */
#ifdef __cplusplus
#define KYR_FMOD_ASSERT(cond, msg) static_assert(cond, msg)
#else
/* C11 spells the keyword this way; plain static_assert there would need assert.h. */
#define KYR_FMOD_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
/* Chooses the expected offset by pointer size at compile time and builds the message from the
   names, so a failure reads like FMOD_DSP_STATE.callbacks. The field may be a nested path such as
   floatdesc.min. */
#define KYR_FMOD_OFFSET(type, field, lp64, ilp32)                                                            \
    KYR_FMOD_ASSERT(offsetof(type, field) == (sizeof(void*) == 8 ? (lp64) : (ilp32)), #type "." #field)
#define KYR_FMOD_SIZE(type, lp64, ilp32)                                                                     \
    KYR_FMOD_ASSERT(sizeof(type) == (sizeof(void*) == 8 ? (lp64) : (ilp32)), "sizeof " #type)
/* The C form; C++ has no _Alignof keyword, so the block below replaces this definition before its
   first use. */
#define KYR_FMOD_ALIGN(type, lp64, ilp32)                                                                    \
    KYR_FMOD_ASSERT(_Alignof(type) == (sizeof(void*) == 8 ? (lp64) : (ilp32)), "alignof " #type)

#ifdef __cplusplus
#undef KYR_FMOD_ALIGN
#define KYR_FMOD_ALIGN(type, lp64, ilp32)                                                                    \
    KYR_FMOD_ASSERT(alignof(type) == (sizeof(void*) == 8 ? (lp64) : (ilp32)), "alignof " #type)
#endif

/* Must hold for the two-way choice in the macros to mean anything, because any pointer size other
   than 8 would be compared with the 32-bit numbers. */
KYR_FMOD_ASSERT(sizeof(void*) == 8 || sizeof(void*) == 4, "LP64 or ILP32 only");
KYR_FMOD_ASSERT(sizeof(FMOD_BOOL) == 4 && sizeof(FMOD_MEMORY_TYPE) == 4 && sizeof(FMOD_CHANNELMASK) == 4,
                "scalar sizes");
/* Catches a build with short enums: those without a FORCEINT member, such as
   FMOD_DSP_PROCESS_OPERATION, would shrink to one byte and change the callback and record layouts. */
KYR_FMOD_ASSERT(sizeof(FMOD_RESULT) == 4 && sizeof(FMOD_SPEAKERMODE) == 4 && sizeof(FMOD_PLUGINTYPE) == 4 &&
                    sizeof(FMOD_DSP_PROCESS_OPERATION) == 4 && sizeof(FMOD_DSP_PARAMETER_TYPE) == 4 &&
                    sizeof(FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE) == 4 &&
                    sizeof(FMOD_DSP_PARAMETER_DATA_TYPE) == 4,
                "enums are int-sized");

KYR_FMOD_SIZE(FMOD_VECTOR, 12, 12);
KYR_FMOD_ALIGN(FMOD_VECTOR, 4, 4);
KYR_FMOD_OFFSET(FMOD_VECTOR, x, 0, 0);
KYR_FMOD_OFFSET(FMOD_VECTOR, y, 4, 4);
KYR_FMOD_OFFSET(FMOD_VECTOR, z, 8, 8);

KYR_FMOD_SIZE(FMOD_3D_ATTRIBUTES, 48, 48);
KYR_FMOD_ALIGN(FMOD_3D_ATTRIBUTES, 4, 4);
KYR_FMOD_OFFSET(FMOD_3D_ATTRIBUTES, position, 0, 0);
KYR_FMOD_OFFSET(FMOD_3D_ATTRIBUTES, velocity, 12, 12);
KYR_FMOD_OFFSET(FMOD_3D_ATTRIBUTES, forward, 24, 24);
KYR_FMOD_OFFSET(FMOD_3D_ATTRIBUTES, up, 36, 36);

/* On LP64 the 4-byte type is followed by 4 bytes of padding so that the pointer starts at 8,
   giving 16; on ILP32 the two fields pack into 8. */
KYR_FMOD_SIZE(FMOD_PLUGINLIST, 16, 8);
KYR_FMOD_ALIGN(FMOD_PLUGINLIST, 8, 4);
KYR_FMOD_OFFSET(FMOD_PLUGINLIST, type, 0, 0);
KYR_FMOD_OFFSET(FMOD_PLUGINLIST, description, 8, 4);

/* On LP64 there is padding after numbuffers and again after speakermode, since the size must be a
   multiple of 8: 36 bytes of layout become 40. ILP32 has five 4-byte fields and no gap. */
KYR_FMOD_SIZE(FMOD_DSP_BUFFER_ARRAY, 40, 20);
KYR_FMOD_ALIGN(FMOD_DSP_BUFFER_ARRAY, 8, 4);
KYR_FMOD_OFFSET(FMOD_DSP_BUFFER_ARRAY, numbuffers, 0, 0);
KYR_FMOD_OFFSET(FMOD_DSP_BUFFER_ARRAY, buffernumchannels, 8, 4);
KYR_FMOD_OFFSET(FMOD_DSP_BUFFER_ARRAY, bufferchannelmask, 16, 8);
KYR_FMOD_OFFSET(FMOD_DSP_BUFFER_ARRAY, buffers, 24, 12);
KYR_FMOD_OFFSET(FMOD_DSP_BUFFER_ARRAY, speakermode, 32, 16);

KYR_FMOD_SIZE(FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR, 24, 12);
KYR_FMOD_ALIGN(FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR, 8, 4);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR, numpoints, 0, 0);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR, pointparamvalues, 8, 4);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR, pointpositions, 16, 8);

KYR_FMOD_SIZE(FMOD_DSP_PARAMETER_FLOAT_MAPPING, 32, 16);
KYR_FMOD_ALIGN(FMOD_DSP_PARAMETER_FLOAT_MAPPING, 8, 4);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_FLOAT_MAPPING, type, 0, 0);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_FLOAT_MAPPING, piecewiselinearmapping, 8, 4);

/* Three floats take 12 bytes. On LP64 the mapping needs 8-byte alignment and moves to 16, so 16 +
   32 = 48; on ILP32 it follows directly, 12 + 16 = 28. */
KYR_FMOD_SIZE(FMOD_DSP_PARAMETER_DESC_FLOAT, 48, 28);
KYR_FMOD_ALIGN(FMOD_DSP_PARAMETER_DESC_FLOAT, 8, 4);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC_FLOAT, min, 0, 0);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC_FLOAT, max, 4, 4);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC_FLOAT, defaultval, 8, 8);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC_FLOAT, mapping, 16, 12);

KYR_FMOD_SIZE(FMOD_DSP_PARAMETER_DESC_INT, 24, 20);
KYR_FMOD_ALIGN(FMOD_DSP_PARAMETER_DESC_INT, 8, 4);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC_INT, min, 0, 0);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC_INT, max, 4, 4);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC_INT, defaultval, 8, 8);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC_INT, goestoinf, 12, 12);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC_INT, valuenames, 16, 16);

KYR_FMOD_SIZE(FMOD_DSP_PARAMETER_DESC_BOOL, 16, 8);
KYR_FMOD_ALIGN(FMOD_DSP_PARAMETER_DESC_BOOL, 8, 4);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC_BOOL, defaultval, 0, 0);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC_BOOL, valuenames, 8, 4);

KYR_FMOD_SIZE(FMOD_DSP_PARAMETER_DESC_DATA, 4, 4);
KYR_FMOD_ALIGN(FMOD_DSP_PARAMETER_DESC_DATA, 4, 4);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC_DATA, datatype, 0, 0);

/* Type, name and label take 4 + 16 + 16 = 36 bytes. LP64 pads to 40 for the description pointer
   and starts the union at 48, and its largest member, floatdesc, adds 48 to make 96. ILP32 gives
   36 + 4 + 28 = 68. */
KYR_FMOD_SIZE(FMOD_DSP_PARAMETER_DESC, 96, 68);
KYR_FMOD_ALIGN(FMOD_DSP_PARAMETER_DESC, 8, 4);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC, type, 0, 0);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC, name, 4, 4);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC, label, 20, 20);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC, description, 40, 36);
/* This and the next three lines prove that the alternatives start at the same place, as the
   tag-and-union scheme requires. */
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC, floatdesc, 48, 40);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC, intdesc, 48, 40);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC, booldesc, 48, 40);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC, datadesc, 48, 40);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC, floatdesc.min, 48, 40);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC, floatdesc.max, 52, 44);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC, floatdesc.defaultval, 56, 48);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC, floatdesc.mapping.type, 64, 52);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC, booldesc.defaultval, 48, 40);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_DESC, datadesc.datatype, 48, 40);

/* The fields before create hold no pointers and fill 48 bytes on both ABIs. On LP64 six callbacks
   reach 96, numparameters and its padding reach 104, and the 14 pointers from paramdesc on add
   112, giving 216. On ILP32 the sum is 48 + 24 + 4 + 56 = 132. */
KYR_FMOD_SIZE(FMOD_DSP_DESCRIPTION, 216, 132);
KYR_FMOD_ALIGN(FMOD_DSP_DESCRIPTION, 8, 4);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, pluginsdkversion, 0, 0);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, name, 4, 4);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, version, 36, 36);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, numinputbuffers, 40, 40);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, numoutputbuffers, 44, 44);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, create, 48, 48);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, release, 56, 52);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, reset, 64, 56);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, read, 72, 60);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, process, 80, 64);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, setposition, 88, 68);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, numparameters, 96, 72);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, paramdesc, 104, 76);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, setparameterfloat, 112, 80);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, setparameterint, 120, 84);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, setparameterbool, 128, 88);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, setparameterdata, 136, 92);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, getparameterfloat, 144, 96);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, getparameterint, 152, 100);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, getparameterbool, 160, 104);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, getparameterdata, 168, 108);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, shouldiprocess, 176, 112);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, userdata, 184, 116);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, sys_register, 192, 120);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, sys_deregister, 200, 124);
KYR_FMOD_OFFSET(FMOD_DSP_DESCRIPTION, sys_mix, 208, 128);

/* Ten pointers and nothing else, so the size is ten times the pointer size; adding or dropping an
   entry fails here. */
KYR_FMOD_SIZE(FMOD_DSP_STATE_SYSTEMCALLBACKS, 80, 40);
KYR_FMOD_ALIGN(FMOD_DSP_STATE_SYSTEMCALLBACKS, 8, 4);
KYR_FMOD_OFFSET(FMOD_DSP_STATE_SYSTEMCALLBACKS, alloc, 0, 0);
KYR_FMOD_OFFSET(FMOD_DSP_STATE_SYSTEMCALLBACKS, realloc, 8, 4);
KYR_FMOD_OFFSET(FMOD_DSP_STATE_SYSTEMCALLBACKS, free, 16, 8);
KYR_FMOD_OFFSET(FMOD_DSP_STATE_SYSTEMCALLBACKS, getsamplerate, 24, 12);
KYR_FMOD_OFFSET(FMOD_DSP_STATE_SYSTEMCALLBACKS, getblocksize, 32, 16);
KYR_FMOD_OFFSET(FMOD_DSP_STATE_SYSTEMCALLBACKS, dft, 40, 20);
KYR_FMOD_OFFSET(FMOD_DSP_STATE_SYSTEMCALLBACKS, pancallbacks, 48, 24);
KYR_FMOD_OFFSET(FMOD_DSP_STATE_SYSTEMCALLBACKS, getspeakermode, 56, 28);
KYR_FMOD_OFFSET(FMOD_DSP_STATE_SYSTEMCALLBACKS, getclock, 64, 32);
KYR_FMOD_OFFSET(FMOD_DSP_STATE_SYSTEMCALLBACKS, getlistenerattributes, 72, 36);

/* On LP64 the two 4-byte fields at 16 and 20 share one pointer-sized slot, while sidechainchannels
   and systemobject are each followed by 4 bytes of padding, which gives 56. ILP32 has eight 4-byte
   fields. */
KYR_FMOD_SIZE(FMOD_DSP_STATE, 56, 32);
KYR_FMOD_ALIGN(FMOD_DSP_STATE, 8, 4);
KYR_FMOD_OFFSET(FMOD_DSP_STATE, instance, 0, 0);
KYR_FMOD_OFFSET(FMOD_DSP_STATE, plugindata, 8, 4);
KYR_FMOD_OFFSET(FMOD_DSP_STATE, channelmask, 16, 8);
KYR_FMOD_OFFSET(FMOD_DSP_STATE, source_speakermode, 20, 12);
KYR_FMOD_OFFSET(FMOD_DSP_STATE, sidechaindata, 24, 16);
KYR_FMOD_OFFSET(FMOD_DSP_STATE, sidechainchannels, 32, 20);
KYR_FMOD_OFFSET(FMOD_DSP_STATE, callbacks, 40, 24);
KYR_FMOD_OFFSET(FMOD_DSP_STATE, systemobject, 48, 28);

/* Holds only floats, so the layout is the same on both ABIs: two blocks of 48 bytes. */
KYR_FMOD_SIZE(FMOD_DSP_PARAMETER_3DATTRIBUTES, 96, 96);
KYR_FMOD_ALIGN(FMOD_DSP_PARAMETER_3DATTRIBUTES, 4, 4);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_3DATTRIBUTES, relative, 0, 0);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_3DATTRIBUTES, absolute, 48, 48);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_3DATTRIBUTES, absolute.position, 48, 48);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_3DATTRIBUTES, absolute.forward, 72, 72);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_3DATTRIBUTES, absolute.up, 84, 84);

KYR_FMOD_SIZE(FMOD_DSP_PARAMETER_3DATTRIBUTES_MULTI, 436, 436);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_3DATTRIBUTES_MULTI, numlisteners, 0, 0);
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_3DATTRIBUTES_MULTI, relative, 4, 4);
/* The count takes 4 bytes and eight listeners take 8 * 48 = 384, so absolute starts at 388 and the
   record ends at 436. */
KYR_FMOD_OFFSET(FMOD_DSP_PARAMETER_3DATTRIBUTES_MULTI, absolute, 388, 388);

/* Spot checks against a mistyped result code, which would compile without complaint but tell FMOD
   something else. */
KYR_FMOD_ASSERT(FMOD_ERR_DSP_SILENCE == 11 && FMOD_ERR_PLUGIN == 53 && FMOD_ERR_INVALID_PARAM == 31,
                "result numbering");

#undef KYR_FMOD_OFFSET
#undef KYR_FMOD_SIZE
#undef KYR_FMOD_ALIGN
#undef KYR_FMOD_ASSERT

#endif /* KYR_FMOD_PLUGIN_ABI_H */
