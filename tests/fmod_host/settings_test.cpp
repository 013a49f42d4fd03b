// The exported settings functions, resolved by their plain names from the loaded plug-in.
#include "spatializer_fixture.h"

#include "VeltraSpatializerFMOD.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Defined in a C source file, so it needs C linkage to be found by the linker.
extern "C" int fmodHostCHeaderCheck(void);

namespace
{
// A UDP port nothing listens on right now.
int freeUdpPort()
{
    // Binding to port 0 lets the system choose a port, and getsockname reads back which. The
    // socket is closed before returning so that the profiler can take the port. Any failure gives
    // 0, which the caller rejects.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

class Settings : public SpatializerHost
{
protected:
    struct Room
    {
        kyrAudioBoxRoomParameters box;
        int reflections, reverb;
    };
    Room room()
    {
        nextBlock();
        Room r{};
        r.box.brp_Size = sizeof(r.box);
        PLUGIN_FN(host, kyrAudio_GetSimpleBoxRoomParameters)(context(), &r.box);
        PLUGIN_FN(host, kyrAudio_IsEnabled)(context(), kyrAudioEnable_SimpleRoomModeling, &r.reflections);
        PLUGIN_FN(host, kyrAudio_IsEnabled)(context(), kyrAudioEnable_LateReverberation, &r.reverb);
        return r;
    }
};
} // namespace

// Looks the function up by its name at each use and takes its type from the header. It relies on
// the fixture's host, so it works only inside the cases.
#define QEL(name) PLUGIN_FN(host, name)

TEST_F(Settings, HeaderCompilesAsC)
{
    EXPECT_EQ(fmodHostCHeaderCheck(), 1);
}

TEST_F(Settings, InitializeStartsOnceAndOnlyWithAUsableBlock)
{
    // A block of 16 frames is refused before anything is made, so the start with 512 still counts
    // as the first.
    EXPECT_EQ(QEL(QEL_FMOD_Initialize)(48000, 16), kyrError_AudioInvalidParam);
    EXPECT_EQ(context(), nullptr);
    EXPECT_EQ(QEL(QEL_FMOD_Initialize)(48000, 512), 0);
    const kyrAudioContext started = context();
    ASSERT_NE(started, nullptr);
    // A repeated start reports success but ignores its rate and block: the context stays the same
    // one.
    EXPECT_EQ(QEL(QEL_FMOD_Initialize)(44100, 256), 0);
    EXPECT_EQ(context(), started);
    // A DSP created with FMOD's other rate and block does not start the library again.
    host.sampleRate = 44100;
    host.blockSize = 256;
    auto dsp = spatializer();
    EXPECT_EQ(context(), started);
    dsp->release();
}

TEST_F(Settings, InitializeWithoutAContextReportsItAndLaterStartsRetry)
{
    // No context comes up at 8000 Hz. The second call must report the same error, not the success
    // of an already started library, and the failure must not block the valid start after it.
    EXPECT_EQ(QEL(QEL_FMOD_Initialize)(8000, 512), kyrError_AudioUnknown);
    EXPECT_EQ(QEL(QEL_FMOD_Initialize)(8000, 512), kyrError_AudioUnknown);
    EXPECT_EQ(context(), nullptr);
    EXPECT_EQ(QEL(QEL_FMOD_Initialize)(48000, 512), 0);
    EXPECT_NE(context(), nullptr);
}

TEST_F(Settings, RoomScaleAndBypassGivenBeforeStartUpTakeEffectAtStartUp)
{
    EXPECT_EQ(QEL(QEL_FMOD_SetSimpleBoxRoomParameters)(10, 4, 6, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f), 0);
    EXPECT_EQ(QEL(QEL_FMOD_SetLateReverberationEnabled)(1), 0);
    // A scale that is not a number would turn every position into one; it is refused and not kept.
    EXPECT_EQ(QEL(QEL_FMOD_SetGlobalScale)(std::nanf("")), kyrError_AudioInvalidParam);
    EXPECT_EQ(QEL(QEL_FMOD_SetGlobalScale)(INFINITY), kyrError_AudioInvalidParam);
    EXPECT_EQ(global<float>("gGlobalScale"), 1.0f);
    EXPECT_EQ(QEL(QEL_FMOD_SetGlobalScale)(2.0f), 0);
    EXPECT_EQ(QEL(QEL_FMOD_SetBypass)(1), 0);
    EXPECT_EQ(global<float>("gGlobalScale"), 2.0f);
    EXPECT_TRUE(global<bool>("gBypass"));
    auto dsp = spatializer();
    const Room r = room();
    EXPECT_FLOAT_EQ(r.box.brp_Width, 10);
    EXPECT_FLOAT_EQ(r.box.brp_Height, 4);
    EXPECT_FLOAT_EQ(r.box.brp_Depth, 6);
    const float want[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    const float got[6] = {r.box.brp_ReflectLeft, r.box.brp_ReflectRight,  r.box.brp_ReflectUp,
                          r.box.brp_ReflectDown, r.box.brp_ReflectBehind, r.box.brp_ReflectFront};
    for (int i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(r.reflections, 1);
    EXPECT_EQ(r.reverb, 1);
    EXPECT_EQ(dsp->query(1, false, 512).result, FMOD_ERR_DSP_DONTPROCESS);
    EXPECT_EQ(QEL(QEL_FMOD_SetBypass)(0), 0);
    EXPECT_EQ(dsp->query(1, false, 512).result, FMOD_OK);
    dsp->release();
}

TEST_F(Settings, LateReverberationNeedsEarlyReflections)
{
    ASSERT_EQ(QEL(QEL_FMOD_Initialize)(48000, 512), 0);
    EXPECT_EQ(room().reflections, 1); // the start-up room
    EXPECT_EQ(room().reverb, 0);
    EXPECT_EQ(QEL(QEL_FMOD_SetEarlyReflectionsEnabled)(0), 0);
    // Succeeds although reverberation stays off: the wish is remembered, and switching reflections
    // on below brings up both without a second request.
    EXPECT_EQ(QEL(QEL_FMOD_SetLateReverberationEnabled)(1), 0);
    EXPECT_EQ(room().reflections, 0);
    EXPECT_EQ(room().reverb, 0);
    EXPECT_EQ(QEL(QEL_FMOD_SetEarlyReflectionsEnabled)(1), 0);
    EXPECT_EQ(room().reflections, 1);
    EXPECT_EQ(room().reverb, 1);
}

TEST_F(Settings, ProfilerNeedsTheContextAndPassesResultsThrough)
{
    EXPECT_EQ(QEL(QEL_FMOD_SetProfilerEnabled)(true), kyrError_AudioUnknown);
    EXPECT_EQ(QEL(QEL_FMOD_SetProfilerPort)(3000), kyrError_AudioUnknown);
    ASSERT_EQ(QEL(QEL_FMOD_Initialize)(48000, 512), 0);
    // 70000 does not fit a 16-bit port number. Once a context exists, the error is the library's
    // own and no longer the one for a missing context.
    EXPECT_EQ(QEL(QEL_FMOD_SetProfilerPort)(70000), kyrError_AudioInvalidParam);
    const int port = freeUdpPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(QEL(QEL_FMOD_SetProfilerPort)(port), 0);
    EXPECT_EQ(QEL(QEL_FMOD_SetProfilerEnabled)(true), 0);
    EXPECT_EQ(QEL(QEL_FMOD_SetProfilerEnabled)(false), 0);
}

TEST_F(Settings, InternalContextIsRefusedBeforeStartUpAndMatchesTheHostLayersAfter)
{
    // An arbitrary address that is only compared, never followed: it shows that a refused call
    // leaves the caller's pointer alone.
    void* marker = reinterpret_cast<void*>(0x1234);
    void* ctx = marker;
    EXPECT_EQ(QEL(QEL_FMOD_GetInternalContext)(&ctx), kyrError_AudioInvalidParam);
    EXPECT_EQ(ctx, marker);
    ASSERT_EQ(QEL(QEL_FMOD_Initialize)(48000, 512), 0);
    EXPECT_EQ(QEL(QEL_FMOD_GetInternalContext)(nullptr), kyrError_AudioInvalidParam);
    EXPECT_EQ(QEL(QEL_FMOD_GetInternalContext)(&ctx), 0);
    // A C++ function, so it is looked up by its mangled name. Its type is written out by hand and
    // has to match, as no declaration checks it here.
    auto huxGet = host.function<kyrResult (*)(void**)>("_Z22HUX_GetInternalContextPPv");
    ASSERT_NE(huxGet, nullptr);
    void* fromLayer = nullptr;
    ASSERT_EQ(huxGet(&fromLayer), 0);
    EXPECT_NE(ctx, marker);
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(ctx, fromLayer);
}

namespace
{
// File-wide because the callback is a plain function pointer and has no user data to carry a
// count.
int gRaycasts = 0;
void countRay(qelFmodVector3f, qelFmodVector3f, qelFmodVector3f* p, qelFmodVector3f* n)
{
    ++gRaycasts;
    *p = {0, 0, 0};
    *n = {0, 1, 0};
}
} // namespace

TEST_F(Settings, RaycastEntryAcceptsAnyCallbackAndCallsNothing)
{
    EXPECT_EQ(QEL(QEL_FMOD_AssignRaycastCallback)(countRay), 0);
    EXPECT_EQ(QEL(QEL_FMOD_AssignRaycastCallback)(nullptr), 0);
    EXPECT_EQ(QEL(QEL_FMOD_AssignRaycastCallback)(countRay), 0);
    auto dsp = spatializer();
    dsp->set3D(0, {0, 0, 2});
    // countRay was assigned last, so a callback is in place while four blocks are rendered; the
    // count must still be zero.
    for (int b = 0; b < 4; ++b)
        run(*dsp, mono(noise(512, unsigned(b))));
    EXPECT_EQ(gRaycasts, 0);
    dsp->release();
}

// Started early with 512 frames, FMOD's blocks of 1024 and 256 stay in bounds and 1024 renders
// like two 512-frame blocks.
TEST_F(Settings, InitializeWithAnotherBlockThanFmodsStaysSafe)
{
    ASSERT_EQ(QEL(QEL_FMOD_Initialize)(48000, 512), 0);
    host.blockSize = 1024;
    auto a = spatializer(), b = spatializer(), c = spatializer();
    // Reflections off: each source seeds its reflection jitter from the clock when the context is
    // made, so two sources need not jitter alike.
    for (auto* d : {a.get(), b.get(), c.get()})
    {
        d->setBool(kSpatializerReflections, false);
        d->set3D(0, {2, 0, 1});
    }
    const auto x = noise(1024, 8);
    const auto once = run(*a, mono(x));
    auto twice = run(*b, mono(std::vector<float>(x.begin(), x.begin() + 512)));
    const auto second = run(*b, mono(std::vector<float>(x.begin() + 512, x.end())));
    twice.insert(twice.end(), second.begin(), second.end());
    expectNear(once, twice, 1e-6f);
    // 256-frame blocks: the first comes out silent (the latency of 256 frames), then the sound.
    host.blockSize = 256;
    for (int i = 0; i < 4; ++i)
    {
        const auto y = run(*c, mono(std::vector<float>(x.begin() + 256 * i, x.begin() + 256 * (i + 1))));
        EXPECT_TRUE(allFinite(y));
        if (i == 0)
        {
            EXPECT_EQ(maxAbs(y), 0.0f);
        }
        else
        {
            EXPECT_GT(maxAbs(y), 0.0f);
        }
    }
    for (auto* d : {a.get(), b.get(), c.get()})
        d->release();
}
