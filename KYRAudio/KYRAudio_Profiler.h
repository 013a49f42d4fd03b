// Profiler: an optional, off-by-default ENet server inside the library that streams engine
// metrics to a remote viewer as short text messages ("<number>:<value>" plus a NUL, one reliable
// packet on channel 0). It has no thread of its own: Update is pumped at the end of every
// spatialize call. The metric setters send a value only when it changed; messages made while no
// viewer is connected wait in a small queue. One mutex guards every member; callers that hold the
// context lock take it first.
#ifndef KYRAUDIO_PROFILER_H
#define KYRAUDIO_PROFILER_H

#include "KYR_Audio.h"
#include "KYRAudio_AudioPath.h"

#include <enet/enet.h>

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

class AudioProfiler
{
public:
    enum ProfilerMessage : int32_t
    {
        Message_None = 0,
        Message_ResetServer = 1,
        Message_VersionMajor = 2,
        Message_VersionMinor = 3,
        Message_VersionPatch = 4,
        Message_MaxSpatializedSounds = 5,
        Message_SampleRateMin = 6,
        Message_SampleRateMax = 7,
        Message_MaxAmbisonicSounds = 8,
        Message_MaxAmbisonicsOrder = 9,
        Message_CPUPercent = 10,
        Message_CurrSpatializedSounds = 11,
        Message_CurrAmbisonicSounds = 12,
        Message_IsBypassed = 13,
        Message_Gain = 14,
        Message_GlobalScale = 15,
        Message_ReflectionEngineEnabled = 16,
        Message_LateReverberationEnabled = 17,
        Message_SharedReverbRangeMin = 18,
        Message_SharedReverbRangeMax = 19,
        Message_PerSoundBypass = 20,
        Message_PerSoundIsAmbisonics = 21,
        Message_PerSoundReflectionsEnabled = 22,
        Message_PerSoundVeltraAttenEnabled = 23,
        Message_PerSoundAttenRangeMin = 24,
        Message_PerSoundAttenRangeMax = 25,
        Message_RMDepth = 26,
        Message_RMWidth = 27,
        Message_RMHeight = 28,
        Message_RMRight = 29,
        Message_RMLeft = 30,
        Message_RMUp = 31,
        Message_RMDown = 32,
        Message_RMFront = 33,
        Message_RMBack = 34,
        Message_COUNT = 35
    };

    struct ProfilerPacket
    {
        ProfilerMessage messageID;
        float data;
    };

    // A time point of the profiler clock: nanoseconds of a monotonic clock.
    typedef int64_t TimePoint;
    typedef TimePoint (*ClockFunction)();

    struct ScopeTracePoint
    {
        TimePoint t;
        const char* name; // always null
    };

    static const int BUFFERSIZE = 32;
    // Inbound limits of the host: the protocol has no inbound traffic, so a peer may make the host
    // hold only a little data (one packet at most this big, this much waiting per peer).
    static const size_t kMaxInboundPacketSize = 256;
    static const size_t kMaxInboundWaitingData = 4096;

    AudioProfiler();
    ~AudioProfiler() = default;
    AudioProfiler(const AudioProfiler&) = delete;
    AudioProfiler& operator=(const AudioProfiler&) = delete;

    // Server: start, stop and the once-per-spatialize-call pump.
    kyrResult Init();
    void Shutdown();
    // Audio path (once per spatialize call); takes the profiler's mutex.
    KYR_AUDIO_PATH kyrResult Update();

    // Sends one message to the viewer, or queues it while none is connected.
    kyrResult SendPacket(ProfilerMessage messageID, float data);
    kyrResult SendPacket(ProfilerMessage messageID, int data);
    kyrResult SendPacket(ProfilerMessage messageID, bool data);

    // Metric setters: each value is stored and sent only while on and only when it changed.
    kyrResult SetSDKVersion(int major, int minor, int patch);
    kyrResult SetGlobals(int maxSpatializedSounds, int sampleRateMin, int sampleRateMax,
                         int maxAmbisonicSounds, int maxAmbisonicsOrder);
    kyrResult SetNumSpatializedSounds(int numSounds);
    kyrResult SetNumAmbisonicSounds(int numSounds);
    kyrResult SetReflectionEngineEnabled(int reflectionsEnabled);
    kyrResult SetLateReverberationEnabled(int reverbEnabled);
    kyrResult SetBypassed(int bypassed);
    kyrResult SetSharedReverbRange(float min, float max);
    kyrResult SetRoomParams(float depth, float width, float height, float rLeft, float rRight, float rUp,
                            float rDown, float rBack, float rFront);
    // Clears the caches and re-announces the version and the two sound counts.
    kyrResult ResetMetrics();

    // CPU load: busy time between Begin and End, reported as a share of the time since the last
    // report, at most once per kMinCPUMetricUpdateDeltaTimeMS.
    // Audio path; take the profiler's mutex.
    KYR_AUDIO_PATH void BeginScopeTrace();
    KYR_AUDIO_PATH void EndScopeTrace();

    // Text of one message: decimal identifier, colon, the value as a default-formatted float,
    // always in the classic locale.
    static std::string MessageText(ProfilerMessage messageID, float data);

    // The default profiler clock.
    static TimePoint MonotonicNow();

    template <typename T> static std::string to_string(const T& value)
    {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << value;
        return out.str();
    }

    uint16_t port;
    bool enabled;
    ENetHost* server;
    ENetAddress address;
    ENetEvent event;
    ENetPeer* peer;
    bool connected;
    char packetStrBuffer[BUFFERSIZE];
    const int disconnectTimeOutMS;
    const int peerCount;
    const int channelCount;
    const int bandWidthIn;
    const int bandWidthOut;

    int lastVersionMaj;
    int lastVersionMin;
    int lastVersionPatch;
    int lastMaxSpatializedSounds;
    int lastSampleRateMin;
    int lastSampleRateMax;
    int lastMaxAmbisonicSounds;
    int lastMaxAmbisonicsOrder;
    int lastNumSounds;
    int lastNumAmbixSounds;
    float lastSharedReverbRangeMin;
    float lastSharedReverbRangeMax;
    int lastReflectionEngineEnabled;
    int lastLateReverberationEnabled;
    float lastRMDepth;
    float lastRMWidth;
    float lastRMHeight;
    float lastRMRight;
    float lastRMLeft;
    float lastRMUp;
    float lastRMDown;
    float lastRMBack;
    float lastRMFront;
    int lastBypassed;

    std::vector<ProfilerPacket> packetQueue; // newest first
    const unsigned kMaxPacketQueuSize;
    std::vector<ScopeTracePoint> tracePoints;
    const float kMinCPUMetricUpdateDeltaTimeMS;
    TimePoint lastCPUMetricUpdate;
    float perfCountTotalMS;

    // The clock of the scope traces; tests put a clock of their own here.
    ClockFunction clockNow;
    // Guards every member above. Recursive: setters send through SendPacket, Update resets metrics.
    std::recursive_mutex mutex;

private:
    // Connect order of the peers (kept in each peer's data; 0: connect not seen).
    uintptr_t connectSerial;
    ENetPeer* LatestConnectedPeer() const;

    // One value of a metric setter: its cache, the new value and the message that carries it.
    template <typename T> struct MetricValue
    {
        T* cache;
        T value;
        ProfilerMessage messageID;
    };
    template <typename T>
    kyrResult SendChanged(const MetricValue<T>* values, size_t count, bool stopAtFailure);
    template <typename T> kyrResult SetOne(T& cache, T value, ProfilerMessage messageID);
};

// The switch and port of a context's profiler; the public kyrAudio_SetProfilerEnabled and
// kyrAudio_SetProfilerPort forward the context's profiler to them. A null profiler gives
// kyrError_AudioUnknown; a port outside 0..65535 kyrError_AudioInvalidParam.
kyrResult kyrAudioProfiler_SetPort(AudioProfiler* profiler, int portNumber);
kyrResult kyrAudioProfiler_SetEnabled(AudioProfiler* profiler, int Enabled);

// The profiler of a context (null for a null context). The context code defines it.
AudioProfiler* kyrAudioContextProfiler(kyrAudioContext Context);

// Pool counts reported by the plug-in layer.
KYRA_EXPORT kyrResult kyrAudioProfilerSetNumSpatializedSounds(kyrAudioContext Context, int numSounds);
KYRA_EXPORT kyrResult kyrAudioProfilerSetNumAmbisonicSounds(kyrAudioContext Context, int numSounds);

#endif
