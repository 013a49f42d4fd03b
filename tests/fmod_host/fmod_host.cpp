/*
 * Drives a plug-in library through FMOD's callback tables and notes what it does wrong. Host opens
 * the library, fills in the system callbacks and looks up descriptions, and a Dsp pairs one
 * description with its own state and forwards calls to the callbacks that are present. Calls from
 * the plug-in arrive in HostCallbacks, which finds its Host through a file-wide pointer, so one
 * Host at a time is served. Dsp::process runs a query and then a perform, which checks the guards
 * around both blocks. Faults and allocations collect in Host, which must outlive its Dsp objects.
 */
#include "fmod_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace fmodhost
{
namespace
{
constexpr uint32_t kGuardBits = 0x7fc0deadu; // a quiet NaN no arithmetic produces
// Bytes kept behind each value string buffer to catch a getter that writes too far.
constexpr size_t kValueStringGuard = 16;

Host* gHost = nullptr; // alloc and free carry no state, so they reach the one host through this

float guardValue()
{
    float f;
    std::memcpy(&f, &kGuardBits, sizeof(f));
    return f;
}

// Compares bits because a NaN never equals anything, itself included; a float comparison would
// call every guard broken.
bool isGuard(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits == kGuardBits;
}

// Accepts a state only if it still points at the current host's callback table. A null state, or
// one built for another Host, gives null, which the callers turn into FMOD_ERR_INVALID_PARAM.
Host* hostOf(FMOD_DSP_STATE* state)
{
    if (!state || !gHost || state->callbacks != &gHost->callbacks) return nullptr;
    return gHost;
}
} // namespace

// Lays out front guard, padding, optional offset, samples and rear guard in one vector that starts
// out full of guard values. The 4 spare floats leave room for the padding, which is at most 3.
Block::Block(int channels, unsigned frames, unsigned offsetFloats) : mChannels(channels), mFrames(frames)
{
    const size_t n = size();
    mStorage.assign(n + 2 * kGuardFloats + 4 + offsetFloats, guardValue());
    const uintptr_t base = reinterpret_cast<uintptr_t>(mStorage.data() + kGuardFloats);
    // Floats needed to reach the next 16-byte boundary. If the address after the front guard ends
    // 4 bytes past one, this is (16 - 4) / 4 = 3, so the samples start at index 67.
    const size_t pad = ((16 - base % 16) % 16) / sizeof(float);
    mStart = kGuardFloats + pad + offsetFloats;
    // Only the samples are cleared; the guard pattern around them is written once, above, and not
    // restored later.
    std::fill(data(), data() + n, 0.0f);
}

void Block::fill(float v)
{
    std::fill(data(), data() + size(), v);
}

// Scans everything outside the samples, including padding and offset floats, so a write directly
// before or after the data is seen. A broken guard stays broken, so a reused block reports again.
bool Block::guardsIntact() const
{
    for (size_t i = 0; i < mStart; ++i)
        if (!isGuard(mStorage[i])) return false;
    for (size_t i = mStart + size(); i < mStorage.size(); ++i)
        if (!isGuard(mStorage[i])) return false;
    return true;
}

// Gives FMOD's named layout for the channel counts that have one here. Other counts, such as 3 or
// 16, become RAW, where only the channel count describes the buffer.
FMOD_SPEAKERMODE speakerModeFor(int channels)
{
    switch (channels)
    {
    case 1:
        return FMOD_SPEAKERMODE_MONO;
    case 2:
        return FMOD_SPEAKERMODE_STEREO;
    case 4:
        return FMOD_SPEAKERMODE_QUAD;
    case 5:
        return FMOD_SPEAKERMODE_SURROUND;
    case 6:
        return FMOD_SPEAKERMODE_5POINT1;
    case 8:
        return FMOD_SPEAKERMODE_7POINT1;
    default:
        return FMOD_SPEAKERMODE_RAW;
    }
}

// The system callbacks FMOD hands every instance.
struct HostCallbacks
{
    static void* F_CALL alloc(unsigned int size, FMOD_MEMORY_TYPE type, const char* tag)
    {
        Host* h = gHost;
        if (!h) return nullptr;
        std::lock_guard<std::mutex> lock(h->mMutex);
        // Works once: the flag is cleared before null is returned, so the next allocation
        // succeeds. A failed request leaves no allocation record.
        if (h->mFailNextAlloc)
        {
            h->mFailNextAlloc = false;
            return nullptr;
        }
        // 16-byte aligned like FMOD's allocator.
        void* p = nullptr;
        // A request for 0 bytes takes 1, so the plug-in still gets a distinct pointer that it can
        // free.
        if (posix_memalign(&p, 16, size ? size : 1) != 0) return nullptr;
        std::memset(p, 0xA5, size); // fresh memory is never zero: create must initialise it
        h->mAllocations.push_back({p, size, type, tag ? tag : "", false, 0, ""});
        return p;
    }

    // The plug-ins are expected not to reallocate, so any call is a fault. Null is returned and
    // the old block is left as it was.
    static void* F_CALL reallocate(void*, unsigned int, FMOD_MEMORY_TYPE, const char*)
    {
        if (gHost) gHost->fault("realloc called");
        return nullptr;
    }

    // Type and tag are stored, not judged; a test compares them with the allocation's own through
    // allocations(). Freeing null counts as a fault, because no record holds a null pointer.
    static void F_CALL release(void* ptr, FMOD_MEMORY_TYPE type, const char* tag)
    {
        Host* h = gHost;
        if (!h) return;
        std::unique_lock<std::mutex> lock(h->mMutex);
        for (Allocation& a : h->mAllocations)
        {
            // Records are kept after a free, and the C library may hand out the same address
            // again, so freed entries with an equal pointer must be skipped to reach the live one.
            if (a.ptr != ptr || a.freed) continue;
            a.freed = true;
            a.freeType = type;
            a.freeTag = tag ? tag : "";
            std::free(ptr);
            return;
        }
        // fault() locks the same mutex, which is not recursive, so keeping it here would deadlock.
        lock.unlock();
        h->fault("free of a pointer not allocated or already freed");
    }

    // Reads the host's field at the time of the call, so a test can change the rate between two
    // calls and the plug-in sees the new value.
    static FMOD_RESULT F_CALL getSampleRate(FMOD_DSP_STATE* state, int* rate)
    {
        Host* h = hostOf(state);
        if (!h || !rate) return FMOD_ERR_INVALID_PARAM;
        *rate = h->sampleRate;
        return FMOD_OK;
    }

    static FMOD_RESULT F_CALL getBlockSize(FMOD_DSP_STATE* state, unsigned int* block)
    {
        Host* h = hostOf(state);
        if (!h || !block) return FMOD_ERR_INVALID_PARAM;
        *block = h->blockSize;
        return FMOD_OK;
    }

    // The host always mixes in stereo. Either pointer may be null when the plug-in wants just one
    // of the modes.
    static FMOD_RESULT F_CALL getSpeakerMode(FMOD_DSP_STATE* state, FMOD_SPEAKERMODE* mixer,
                                             FMOD_SPEAKERMODE* out)
    {
        if (!hostOf(state)) return FMOD_ERR_INVALID_PARAM;
        if (mixer) *mixer = FMOD_SPEAKERMODE_STEREO;
        if (out) *out = FMOD_SPEAKERMODE_STEREO;
        return FMOD_OK;
    }

    static FMOD_RESULT F_CALL getClock(FMOD_DSP_STATE* state, unsigned long long* clock, unsigned int* offset,
                                       unsigned int* length)
    {
        if (!hostOf(state)) return FMOD_ERR_INVALID_PARAM;
        if (clock) *clock = 0;
        if (offset) *offset = 0;
        if (length) *length = 0;
        return FMOD_OK;
    }

    // Writes the one listener; a count below 1 means there is no room to write into.
    static FMOD_RESULT F_CALL getListener(FMOD_DSP_STATE* state, int* count, FMOD_3D_ATTRIBUTES* attributes)
    {
        Host* h = hostOf(state);
        if (!h || !count || !attributes) return FMOD_ERR_INVALID_PARAM;
        // Counted before the failure switch is looked at, so listenerCalls() includes the calls
        // that failListener made fail.
        ++h->mListenerCalls;
        if (h->failListener) return FMOD_ERR_INTERNAL;
        if (*count < 1)
        {
            h->fault("listener attributes asked with no room");
            return FMOD_ERR_INVALID_PARAM;
        }
        *count = 1;
        // One listener is written however much room was offered, and the count tells the plug-in
        // so.
        attributes[0] = h->listener;
        return FMOD_OK;
    }
};

Host::Host(const char* libraryPath)
{
    // The newest Host takes over the callbacks, since alloc and free have no state argument to
    // tell hosts apart.
    gHost = this;
    callbacks.alloc = HostCallbacks::alloc;
    callbacks.realloc = HostCallbacks::reallocate;
    callbacks.free = HostCallbacks::release;
    callbacks.getsamplerate = HostCallbacks::getSampleRate;
    callbacks.getblocksize = HostCallbacks::getBlockSize;
    callbacks.getspeakermode = HostCallbacks::getSpeakerMode;
    callbacks.getclock = HostCallbacks::getClock;
    callbacks.getlistenerattributes = HostCallbacks::getListener;
    // RTLD_NOW resolves function symbols while loading, so an unresolved one shows up as a load
    // error and not in the middle of a test. RTLD_LOCAL keeps the exports out of global lookup, so
    // they are reached through this handle.
    mHandle = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
    // Read at once, because a later dl call can replace the message.
    if (!mHandle) mLoadError = dlerror();
}

// The library stays loaded: its state lives for the process, as under FMOD.
Host::~Host()
{
    // Clears the pointer only if it is still this host's. If host B was made after host A,
    // destroying A leaves B in service.
    if (gHost == this) gHost = nullptr;
}

// Null stands both for a library that did not load and for a missing symbol, so callers need a
// single check.
void* Host::symbol(const char* name) const
{
    return mHandle ? dlsym(mHandle, name) : nullptr;
}

const FMOD_PLUGINLIST* Host::discover()
{
    auto list = function<FMOD_PLUGINLIST* (*)()>("FMODGetPluginDescriptionList");
    return list ? list() : nullptr;
}

std::vector<const FMOD_DSP_DESCRIPTION*> Host::descriptions()
{
    std::vector<const FMOD_DSP_DESCRIPTION*> out;
    const FMOD_PLUGINLIST* list = discover();
    // The end entry stops the walk, and the count keeps at most 64 entries if none turns up. A
    // null list gives an empty result.
    for (int i = 0; list && list[i].type != FMOD_PLUGINTYPE_MAX && i < 64; ++i)
        if (list[i].type == FMOD_PLUGINTYPE_DSP)
            out.push_back(static_cast<const FMOD_DSP_DESCRIPTION*>(list[i].description));
    return out;
}

// Runs discovery again on each call and returns the first effect whose whole name matches, case
// included.
const FMOD_DSP_DESCRIPTION* Host::description(const std::string& name)
{
    for (const FMOD_DSP_DESCRIPTION* d : descriptions())
        if (name == d->name) return d;
    return nullptr;
}

// Always returns a Dsp, even when the description is null or the create callback failed, so check
// *created before using it. The Dsp does not call release on its own; a test that skips it leaves
// the plug-in's memory counted as live.
std::unique_ptr<Dsp> Host::create(const FMOD_DSP_DESCRIPTION* d, FMOD_RESULT* created)
{
    auto dsp = std::make_unique<Dsp>(*this, d);
    const FMOD_RESULT r = d ? dsp->create() : FMOD_ERR_PLUGIN_MISSING;
    if (created) *created = r;
    return dsp;
}

std::unique_ptr<Dsp> Host::create(const std::string& name, FMOD_RESULT* created)
{
    // An unknown name becomes a null description and ends as FMOD_ERR_PLUGIN_MISSING.
    return create(description(name), created);
}

std::vector<Allocation> Host::allocations() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mAllocations;
}

// Records not yet freed. When each create has been matched by a release that gives everything
// back, this is 0.
size_t Host::liveAllocations() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return size_t(std::count_if(mAllocations.begin(), mAllocations.end(),
                                [](const Allocation& a) { return !a.freed; }));
}

std::vector<std::string> Host::faults() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFaults;
}

void Host::clearFaults()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFaults.clear();
}

// Takes the lock itself, so it must not be called while mMutex is held.
void Host::fault(const std::string& what)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFaults.push_back(what);
}

Dsp::Dsp(Host& host, const FMOD_DSP_DESCRIPTION* d) : description(d), mHost(host)
{
    // The plug-in receives this object's address as its opaque instance handle.
    state.instance = reinterpret_cast<FMOD_DSP*>(this);
    state.plugindata = nullptr;
    state.channelmask = 0;
    state.source_speakermode = FMOD_SPEAKERMODE_STEREO;
    // hostOf() compares this pointer with the host's own table, so the state must refer to that
    // table and not to a copy.
    state.callbacks = &host.callbacks;
    state.systemobject = 0;
}

// A missing create, release or reset callback counts as success, since an effect may have nothing
// to do there. A missing process or parameter callback is reported as unsupported instead.
FMOD_RESULT Dsp::create()
{
    return description->create ? description->create(&state) : FMOD_OK;
}
FMOD_RESULT Dsp::release()
{
    return description->release ? description->release(&state) : FMOD_OK;
}
FMOD_RESULT Dsp::reset()
{
    return description->reset ? description->reset(&state) : FMOD_OK;
}

namespace
{
// One FMOD buffer array over one block, with the arrays FMOD owns.
struct BufferArray
{
    // The array points at the members beside it, so what a plug-in writes through it can be read
    // back here. Copying the struct would leave the copy pointing at the original.
    int channels;
    FMOD_CHANNELMASK mask = 0;
    float* buffer;
    FMOD_DSP_BUFFER_ARRAY array{};

    BufferArray(int n, float* data, FMOD_SPEAKERMODE mode) : channels(n), buffer(data)
    {
        array.numbuffers = 1;
        array.buffernumchannels = &channels;
        array.bufferchannelmask = &mask;
        array.buffers = &buffer;
        array.speakermode = mode;
    }
};
} // namespace

Dsp::Query Dsp::query(int inChannels, bool inputsIdle, unsigned length)
{
    // Both sample pointers are null, as a query must not touch audio.
    BufferArray in(inChannels, nullptr, speakerModeFor(inChannels));
    BufferArray out(inChannels, nullptr, speakerModeFor(inChannels));
    Query q{FMOD_ERR_UNSUPPORTED, inChannels, out.array.speakermode, 0};
    if (!description->process) return q;
    q.result = description->process(&state, length, &in.array, &out.array, inputsIdle ? 1 : 0,
                                    FMOD_DSP_PROCESS_QUERY);
    // Reads back what the callback wrote. For mono input the output starts as 1 channel and MONO;
    // an effect that asks for stereo leaves 2 and STEREO here.
    q.outChannels = out.channels;
    q.outMode = out.array.speakermode;
    q.outMask = out.mask;
    return q;
}

FMOD_RESULT Dsp::perform(const Block& in, Block& out, unsigned length, bool inputsIdle,
                         FMOD_SPEAKERMODE outMode)
{
    if (!description->process) return FMOD_ERR_UNSUPPORTED;
    // Stops before the plug-in runs, because a length beyond either block would make even a
    // correct effect cross the guards.
    if (length > in.frames() || length > out.frames())
    {
        mHost.fault("host misuse: perform length beyond a block");
        return FMOD_ERR_INVALID_PARAM;
    }
    // FMOD's buffer array has no const form, so the cast is needed. The guards reveal writes
    // around the input, but changed input samples are not looked for.
    BufferArray inArray(in.channels(), const_cast<float*>(in.data()), speakerModeFor(in.channels()));
    BufferArray outArray(out.channels(), out.data(), outMode);
    const FMOD_RESULT r = description->process(&state, length, &inArray.array, &outArray.array,
                                               inputsIdle ? 1 : 0, FMOD_DSP_PROCESS_PERFORM);
    // Checked whatever the callback returned. If length is shorter than the block, the frames
    // after it are ordinary samples and are not watched.
    if (!in.guardsIntact()) mHost.fault("write outside the input block");
    if (!out.guardsIntact()) mHost.fault("write outside the output block");
    return r;
}

Dsp::Pass Dsp::process(const Block& in, Block& out, bool inputsIdle, unsigned length)
{
    if (length == 0) length = out.frames();
    Pass p{FMOD_OK, FMOD_OK, false};
    const Query q = query(in.channels(), inputsIdle, length);
    p.query = q.result;
    // Any answer but FMOD_OK, including FMOD's silence and do-not-process codes, skips the perform
    // pass and leaves out untouched. That is not a fault.
    if (q.result != FMOD_OK) return p;
    // The mismatch is recorded and the perform pass still runs, with the block's real channel
    // count and the speaker mode from the query.
    if (q.outChannels != out.channels())
        mHost.fault("output block does not have the channels the query described");
    p.perform = perform(in, out, length, inputsIdle, q.outMode);
    p.performed = true;
    return p;
}

FMOD_RESULT Dsp::setFloat(int index, float value)
{
    return description->setparameterfloat ? description->setparameterfloat(&state, index, value)
                                          : FMOD_ERR_UNSUPPORTED;
}

FMOD_RESULT Dsp::setInt(int index, int value)
{
    return description->setparameterint ? description->setparameterint(&state, index, value)
                                        : FMOD_ERR_UNSUPPORTED;
}

FMOD_RESULT Dsp::setBool(int index, bool value)
{
    return description->setparameterbool ? description->setparameterbool(&state, index, value ? 1 : 0)
                                         : FMOD_ERR_UNSUPPORTED;
}

FMOD_RESULT Dsp::setData(int index, void* data, unsigned length)
{
    return description->setparameterdata ? description->setparameterdata(&state, index, data, length)
                                         : FMOD_ERR_UNSUPPORTED;
}

FMOD_RESULT Dsp::set3D(int index, FMOD_VECTOR position, FMOD_VECTOR forward, FMOD_VECTOR up)
{
    // Zeroed so the relative part is defined. The struct lives only for this call, so a plug-in
    // must copy what it wants to keep.
    FMOD_DSP_PARAMETER_3DATTRIBUTES a{};
    a.absolute.position = position;
    a.absolute.forward = forward;
    a.absolute.up = up;
    return setData(index, &a, sizeof(a));
}

// Looks only at the bytes behind the permitted length and stops at the first changed one, so a
// call adds at most one fault however far it wrote.
void Dsp::checkValueString(const char* what, const char* buffer)
{
    for (size_t i = FMOD_DSP_GETPARAM_VALUESTR_LENGTH;
         i < FMOD_DSP_GETPARAM_VALUESTR_LENGTH + kValueStringGuard; ++i)
        if (buffer[i] != '\x5a')
        {
            mHost.fault(std::string("value string written past its length by ") + what);
            return;
        }
}

FMOD_RESULT Dsp::getFloat(int index, float* value)
{
    char s[FMOD_DSP_GETPARAM_VALUESTR_LENGTH + kValueStringGuard];
    // Fills the buffer with the byte that checkValueString() looks for. If the effect has no
    // getter the pattern survives, the check passes and *value keeps what the caller put there.
    std::memset(s, 0x5a, sizeof(s));
    const FMOD_RESULT r = description->getparameterfloat
                              ? description->getparameterfloat(&state, index, value, s)
                              : FMOD_ERR_UNSUPPORTED;
    checkValueString("getparameterfloat", s);
    return r;
}

FMOD_RESULT Dsp::getInt(int index, int* value)
{
    char s[FMOD_DSP_GETPARAM_VALUESTR_LENGTH + kValueStringGuard];
    std::memset(s, 0x5a, sizeof(s));
    const FMOD_RESULT r = description->getparameterint ? description->getparameterint(&state, index, value, s)
                                                       : FMOD_ERR_UNSUPPORTED;
    checkValueString("getparameterint", s);
    return r;
}

FMOD_RESULT Dsp::getBool(int index, FMOD_BOOL* value)
{
    char s[FMOD_DSP_GETPARAM_VALUESTR_LENGTH + kValueStringGuard];
    std::memset(s, 0x5a, sizeof(s));
    const FMOD_RESULT r = description->getparameterbool
                              ? description->getparameterbool(&state, index, value, s)
                              : FMOD_ERR_UNSUPPORTED;
    checkValueString("getparameterbool", s);
    return r;
}

FMOD_RESULT Dsp::getData(int index, void** data, unsigned* length)
{
    char s[FMOD_DSP_GETPARAM_VALUESTR_LENGTH + kValueStringGuard];
    std::memset(s, 0x5a, sizeof(s));
    const FMOD_RESULT r = description->getparameterdata
                              ? description->getparameterdata(&state, index, data, length, s)
                              : FMOD_ERR_UNSUPPORTED;
    checkValueString("getparameterdata", s);
    return r;
}
} // namespace fmodhost
