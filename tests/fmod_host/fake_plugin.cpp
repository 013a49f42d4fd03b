// A tiny plug-in for the host's self-test: one well-behaved effect and two that break the rules
// the host guards (a write past the output block, a free without its alloc).
#include "fmod_plugin_abi.h"

#include <cstring>

namespace
{
// Takes a small block from the host's allocator and keeps it in plugindata for the release
// callback. A null block is reported as FMOD_ERR_MEMORY, which is the path Host::failNextAlloc()
// triggers.
FMOD_RESULT F_CALL fakeCreate(FMOD_DSP_STATE* s)
{
    s->plugindata = s->callbacks->alloc(64, FMOD_MEMORY_NORMAL, "Fake");
    return s->plugindata ? FMOD_OK : FMOD_ERR_MEMORY;
}

// Frees with the same memory type and tag that fakeCreate passed, so both halves of the host's
// allocation record agree.
FMOD_RESULT F_CALL fakeRelease(FMOD_DSP_STATE* s)
{
    s->callbacks->free(s->plugindata, FMOD_MEMORY_NORMAL, "Fake");
    return FMOD_OK;
}

// The first free matches the live record and marks it freed. The second finds no live record, so
// the host notes a fault and does not pass the pointer to the C library again.
FMOD_RESULT F_CALL fakeReleaseTwice(FMOD_DSP_STATE* s)
{
    s->callbacks->free(s->plugindata, FMOD_MEMORY_NORMAL, "Fake");
    s->callbacks->free(s->plugindata, FMOD_MEMORY_NORMAL, "Fake");
    return FMOD_OK;
}

// Shared body of both process callbacks. length counts frames, and extra is the number of samples
// written beyond the 2 * length that fit.
FMOD_RESULT writeStereo(FMOD_DSP_STATE* s, unsigned length, FMOD_DSP_BUFFER_ARRAY* out,
                        FMOD_DSP_PROCESS_OPERATION op, unsigned extra)
{
    // A query only describes the output and must return before the write loop, because the host
    // passes null sample pointers in that pass.
    if (op == FMOD_DSP_PROCESS_QUERY)
    {
        out->speakermode = FMOD_SPEAKERMODE_STEREO;
        out->buffernumchannels[0] = 2;
        out->bufferchannelmask[0] = 0;
        return FMOD_OK;
    }
    // Asks for the listener too, so the host's listener switch is seen.
    int n = 1;
    // Filled only when the call succeeds, so the position is read only after lr is checked; a
    // failed call puts -1 in every sample instead.
    FMOD_3D_ATTRIBUTES a;
    const FMOD_RESULT lr = s->callbacks->getlistenerattributes(s, &n, &a);
    const float v = lr == FMOD_OK ? a.position.x : -1.0f;
    // With length 512 and extra 1 the last index is 1024, one past the 1024 samples of a stereo
    // block.
    for (unsigned i = 0; i < 2 * length + extra; ++i)
        out->buffers[0][i] = v;
    return FMOD_OK;
}

FMOD_RESULT F_CALL cleanProcess(FMOD_DSP_STATE* s, unsigned length, const FMOD_DSP_BUFFER_ARRAY*,
                                FMOD_DSP_BUFFER_ARRAY* out, FMOD_BOOL, FMOD_DSP_PROCESS_OPERATION op)
{
    return writeStereo(s, length, out, op, 0);
}

// The one extra float lands in the guard behind the output block when length covers the whole
// block, and Dsp::perform reports it.
FMOD_RESULT F_CALL overrunProcess(FMOD_DSP_STATE* s, unsigned length, const FMOD_DSP_BUFFER_ARRAY*,
                                  FMOD_DSP_BUFFER_ARRAY* out, FMOD_BOOL, FMOD_DSP_PROCESS_OPERATION op)
{
    return writeStereo(s, length, out, op, 1);
}

// Starts from a zeroed description, so parameter counts and unused callbacks stay empty.
constexpr FMOD_DSP_DESCRIPTION describe(const char* name, FMOD_DSP_RELEASE_CALLBACK release,
                                        FMOD_DSP_PROCESS_CALLBACK process)
{
    FMOD_DSP_DESCRIPTION d{};
    d.pluginsdkversion = FMOD_PLUGIN_SDK_VERSION;
    // Stops after 31 characters, so the zero already in the last place of the name ends it.
    for (int i = 0; name[i] != '\0' && i < 31; ++i)
        d.name[i] = name[i];
    d.numinputbuffers = 1;
    d.numoutputbuffers = 1;
    d.create = fakeCreate;
    d.release = release;
    d.process = process;
    return d;
}

FMOD_DSP_DESCRIPTION gClean = describe("Fake Clean", fakeRelease, cleanProcess);
FMOD_DSP_DESCRIPTION gOverrun = describe("Fake Overrun", fakeRelease, overrunProcess);
// Pairs the clean process with the double free, so release is the only step that causes a fault.
FMOD_DSP_DESCRIPTION gBadFree = describe("Fake Bad Free", fakeReleaseTwice, cleanProcess);
FMOD_PLUGINLIST gList[] = {{FMOD_PLUGINTYPE_DSP, &gClean},
                           {FMOD_PLUGINTYPE_DSP, &gOverrun},
                           {FMOD_PLUGINTYPE_DSP, &gBadFree},
                           {FMOD_PLUGINTYPE_MAX, nullptr}};
} // namespace

// C linkage keeps the name unmangled, which lets Host::discover() find it with dlsym.
extern "C" F_EXPORT FMOD_PLUGINLIST* F_CALL FMODGetPluginDescriptionList()
{
    return gList;
}
