// Profiler server, wire protocol, metric setters and CPU load.
#include "KYRAudio_Profiler.h"

#include <chrono>
#include <cstring>

// The mutex has to be recursive because locked methods call each other: Update reaches
// ResetMetrics, which calls the setters, which end in SendPacket, and each of them takes the lock
// again.
typedef std::lock_guard<std::recursive_mutex> ProfilerLock;

AudioProfiler::AudioProfiler()
    : port(2121), enabled(false), server(nullptr), address(), event(), peer(nullptr), connected(false),
      packetStrBuffer(), disconnectTimeOutMS(0), peerCount(32), channelCount(2), bandWidthIn(0),
      bandWidthOut(0), lastVersionMaj(0), lastVersionMin(0), lastVersionPatch(0), lastMaxSpatializedSounds(0),
      lastSampleRateMin(0), lastSampleRateMax(0), lastMaxAmbisonicSounds(0), lastMaxAmbisonicsOrder(0),
      lastNumSounds(0), lastNumAmbixSounds(0), lastSharedReverbRangeMin(0), lastSharedReverbRangeMax(0),
      lastReflectionEngineEnabled(0), lastLateReverberationEnabled(0), lastRMDepth(0), lastRMWidth(0),
      lastRMHeight(0), lastRMRight(0), lastRMLeft(0), lastRMUp(0), lastRMDown(0), lastRMBack(0),
      lastRMFront(0), lastBypassed(0), kMaxPacketQueuSize(32), kMinCPUMetricUpdateDeltaTimeMS(500.0f),
      lastCPUMetricUpdate(0), perfCountTotalMS(0), clockNow(&AudioProfiler::MonotonicNow), connectSerial(0)
{
    std::memset(&address, 0, sizeof(address));
    std::memset(&event, 0, sizeof(event));
    // The queue never grows past its capacity, so queuing never allocates.
    packetQueue.reserve(kMaxPacketQueuSize);
}

AudioProfiler::TimePoint AudioProfiler::MonotonicNow()
{
    // steady_clock does not run backwards, so the difference of two readings is a usable span. The
    // tracing code reads the time through clockNow, which the constructor points here.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string AudioProfiler::MessageText(ProfilerMessage messageID, float data)
{
    // The wire format is the numeric message id, a colon and the value as text.
    return to_string(static_cast<int>(messageID)) + ":" + to_string(data);
}

// ---------------------------------------------------------------------------------------------
// Server

kyrResult AudioProfiler::Init()
{
    // enabled must already be true here, otherwise SetSDKVersion at the end returns without
    // sending or queuing anything.
    ProfilerLock lock(mutex);
    if (enet_initialize() != 0) return kyrError_AudioUnknown;

    // All interfaces: the viewer runs on another machine.
    address.host = ENET_HOST_ANY;
    // The port is read only at this point, so a new one takes effect at the next start of the
    // server.
    address.port = port;
    server = enet_host_create(&address, peerCount, channelCount, bandWidthIn, bandWidthOut);
    if (!server) return kyrError_AudioUnknown;
    // Nothing is meant to come in: keep what a peer can make the host buffer small.
    server->maximumPacketSize = kMaxInboundPacketSize;
    server->maximumWaitingData = kMaxInboundWaitingData;

    enet_address_set_host(&address, "localhost");

    // No viewer can be connected yet, so the version numbers go into packetQueue and Update
    // delivers them later.
    SetSDKVersion(KYRAUDIO_MAJOR_VERSION, KYRAUDIO_MINOR_VERSION, KYRAUDIO_PATCH_VERSION);
    return 0;
}

void AudioProfiler::Shutdown()
{
    ProfilerLock lock(mutex);
    // Works only while enabled is still set, so the caller must clear the flag after this call and
    // not before.
    if (!enabled) return;
    if (peer)
    {
        // peer points into the host's own peer array, so it has to be disconnected and dropped
        // before the host is destroyed.
        enet_peer_disconnect_now(peer, 0);
        // A packet handed over by a receive event belongs to the caller and must be destroyed even
        // here.
        if (server && enet_host_service(server, &event, disconnectTimeOutMS) > 0 &&
            event.type == ENET_EVENT_TYPE_RECEIVE)
            enet_packet_destroy(event.packet);
        peer = nullptr;
    }
    if (server)
    {
        enet_host_destroy(server);
        server = nullptr;
    }
    enet_deinitialize();
    packetQueue.clear();
    connected = false;
}

kyrResult AudioProfiler::Update()
{
    ProfilerLock lock(mutex);
    if (!enabled) return 0;

    // At most one queued message per call, oldest first; it leaves the queue only once sent.
    if (connected && !packetQueue.empty())
    {
        // New messages are inserted at the front, so the back is the oldest. If sending fails, the
        // message stays in place and is tried again at the next call.
        const ProfilerPacket oldest = packetQueue.back();
        if (SendPacket(oldest.messageID, oldest.data) == 0) packetQueue.pop_back();
    }

    // The server is null when the start failed while the profiler stayed enabled.
    if (!server) return 0;
    // The zero timeout keeps the call from blocking. It also handles at most one event, so Update
    // has to be called regularly for connects and disconnects to be noticed.
    if (enet_host_service(server, &event, 0) <= 0) return 0;
    switch (event.type)
    {
    case ENET_EVENT_TYPE_CONNECT:
        // The peer that connected last is the viewer; its place in the connect order is kept in
        // the peer's data.
        connected = true;
        // connected and peer must be set before ResetMetrics, so that what it sends goes straight
        // to the new viewer instead of into the queue.
        peer = event.peer;
        // The serial is incremented before use, so the first peer gets 1 and null data is left to
        // mean a peer that has not been announced.
        peer->data = reinterpret_cast<void*>(++connectSerial);
        ResetMetrics();
        return 0;
    case ENET_EVENT_TYPE_DISCONNECT:
        // Other peers come and go without touching the stream. When the viewer itself leaves, the
        // latest peer still connected takes over, announced afresh like a new viewer.
        event.peer->data = nullptr;
        // Only the departure of the viewer affects the stream. With serials 1, 2 and 3 connected,
        // losing 3 moves the stream to 2, while losing 1 changes nothing for 3.
        if (event.peer == peer)
        {
            connected = false;
            if (ENetPeer* next = LatestConnectedPeer())
            {
                connected = true;
                peer = next;
                // The caches describe what the previous viewer was sent, so they are cleared for
                // the peer that takes over.
                ResetMetrics();
            }
        }
        return kyrError_AudioUnknown;
    case ENET_EVENT_TYPE_RECEIVE:
        // Incoming data is discarded unread, but the packet still has to be freed.
        enet_packet_destroy(event.packet);
        return 0;
    default:
        return 0;
    }
}

// Scans the host's whole peer array for the highest connect serial. The server must exist; Update
// checks that before it gets here.
ENetPeer* AudioProfiler::LatestConnectedPeer() const
{
    ENetPeer* latest = nullptr;
    uintptr_t latestSerial = 0;
    for (size_t i = 0; i < server->peerCount; ++i)
    {
        ENetPeer* candidate = &server->peers[i];
        const uintptr_t serial = reinterpret_cast<uintptr_t>(candidate->data);
        // latestSerial starts at 0, so the strict comparison also passes over peers whose data is
        // null. The result is null when no peer qualifies.
        if (candidate->state == ENET_PEER_STATE_CONNECTED && serial > latestSerial)
        {
            latest = candidate;
            latestSerial = serial;
        }
    }
    return latest;
}

kyrResult AudioProfiler::SendPacket(ProfilerMessage messageID, float data)
{
    ProfilerLock lock(mutex);
    if (!enabled) return 0;

    if (connected && peer)
    {
        const std::string text = MessageText(messageID, data);
        // Leaves room for the terminator: a text of BUFFERSIZE characters or more is cut to
        // BUFFERSIZE - 1.
        const size_t length = text.size() < size_t(BUFFERSIZE) ? text.size() : size_t(BUFFERSIZE - 1);
        std::memcpy(packetStrBuffer, text.data(), length);
        packetStrBuffer[length] = '\0';

        // The terminating NUL is part of the packet.
        ENetPacket* packet = enet_packet_create(packetStrBuffer, length + 1, ENET_PACKET_FLAG_RELIABLE);
        if (!packet) return kyrError_AudioUnknown;
        // Once the send is accepted, ENet owns the packet and frees it after delivery.
        if (enet_peer_send(peer, 0, packet) < 0)
        {
            // A refused packet is still ours.
            if (packet->referenceCount == 0) enet_packet_destroy(packet);
            return kyrError_AudioUnknown;
        }
        // Pushes the packet out now instead of waiting for the next Update to service the host.
        enet_host_flush(server);
        return 0;
    }

    // No viewer: keep the message, newest first, while there is room.
    if (packetQueue.size() < kMaxPacketQueuSize)
        packetQueue.insert(packetQueue.begin(), ProfilerPacket{messageID, data});
    // The caller gets an error whether the message was queued or dropped because the queue was
    // full. This is what ends a SendChanged walk with stopAtFailure when no viewer is connected.
    return kyrError_AudioUnknown;
}

kyrResult AudioProfiler::SendPacket(ProfilerMessage messageID, int data)
{
    // All values travel as float, which holds integers exactly up to 16777216.
    return SendPacket(messageID, static_cast<float>(data));
}

kyrResult AudioProfiler::SendPacket(ProfilerMessage messageID, bool data)
{
    return SendPacket(messageID, data ? 1.0f : 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Metrics

// Stores and sends each changed value in order. With stopAtFailure a failed send ends the walk,
// leaving the later values unsent and uncached. Returns the result of the last send made.
template <typename T>
kyrResult AudioProfiler::SendChanged(const MetricValue<T>* values, size_t count, bool stopAtFailure)
{
    // Stays 0 when no value has changed, so an unchanged set reports success.
    kyrResult result = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const MetricValue<T>& v = values[i];
        // The caches start at 0, so a first value of 0 counts as unchanged and is not sent. A
        // changed value is cached before it is sent: without a viewer SendPacket may already have
        // queued it, and repeating the same value must not queue it again.
        if (v.value == *v.cache) continue;
        *v.cache = v.value;
        result = SendPacket(v.messageID, v.value);
        if (result != 0 && stopAtFailure) return result;
    }
    return result;
}

kyrResult AudioProfiler::SetSDKVersion(int major, int minor, int patch)
{
    ProfilerLock lock(mutex);
    if (!enabled) return 0;
    const MetricValue<int> values[] = {{&lastVersionMaj, major, Message_VersionMajor},
                                       {&lastVersionMin, minor, Message_VersionMinor},
                                       {&lastVersionPatch, patch, Message_VersionPatch}};
    // The walk goes on after a failure because Init calls this with no viewer connected, where
    // each SendPacket returns an error although the message is queued. Stopping would lose the
    // minor and patch numbers.
    return SendChanged(values, 3, false);
}

kyrResult AudioProfiler::SetGlobals(int maxSpatializedSounds, int sampleRateMin, int sampleRateMax,
                                    int maxAmbisonicSounds, int maxAmbisonicsOrder)
{
    ProfilerLock lock(mutex);
    if (!enabled) return 0;
    const MetricValue<int> values[] = {
        {&lastMaxSpatializedSounds, maxSpatializedSounds, Message_MaxSpatializedSounds},
        {&lastSampleRateMin, sampleRateMin, Message_SampleRateMin},
        {&lastSampleRateMax, sampleRateMax, Message_SampleRateMax},
        {&lastMaxAmbisonicSounds, maxAmbisonicSounds, Message_MaxAmbisonicSounds},
        {&lastMaxAmbisonicsOrder, maxAmbisonicsOrder, Message_MaxAmbisonicsOrder}};
    // Stops at the first failure. Without a viewer, a call with five changed values queues only
    // the first; the next call finds that one cached and queues the second, and so on.
    return SendChanged(values, 5, true);
}

// Runs a single value through SendChanged, so the setters built on it share the same lock, enabled
// check and change test.
template <typename T> kyrResult AudioProfiler::SetOne(T& cache, T value, ProfilerMessage messageID)
{
    ProfilerLock lock(mutex);
    if (!enabled) return 0;
    const MetricValue<T> one = {&cache, value, messageID};
    return SendChanged(&one, 1, true);
}

kyrResult AudioProfiler::SetNumSpatializedSounds(int numSounds)
{
    return SetOne(lastNumSounds, numSounds, Message_CurrSpatializedSounds);
}

kyrResult AudioProfiler::SetNumAmbisonicSounds(int numSounds)
{
    return SetOne(lastNumAmbixSounds, numSounds, Message_CurrAmbisonicSounds);
}

kyrResult AudioProfiler::SetReflectionEngineEnabled(int reflectionsEnabled)
{
    return SetOne(lastReflectionEngineEnabled, reflectionsEnabled, Message_ReflectionEngineEnabled);
}

kyrResult AudioProfiler::SetLateReverberationEnabled(int reverbEnabled)
{
    return SetOne(lastLateReverberationEnabled, reverbEnabled, Message_LateReverberationEnabled);
}

kyrResult AudioProfiler::SetBypassed(int bypassed)
{
    return SetOne(lastBypassed, bypassed, Message_IsBypassed);
}

kyrResult AudioProfiler::SetSharedReverbRange(float min, float max)
{
    ProfilerLock lock(mutex);
    if (!enabled) return 0;
    const MetricValue<float> values[] = {{&lastSharedReverbRangeMin, min, Message_SharedReverbRangeMin},
                                         {&lastSharedReverbRangeMax, max, Message_SharedReverbRangeMax}};
    return SendChanged(values, 2, true);
}

kyrResult AudioProfiler::SetRoomParams(float depth, float width, float height, float rLeft, float rRight,
                                       float rUp, float rDown, float rBack, float rFront)
{
    ProfilerLock lock(mutex);
    if (!enabled) return 0;
    const MetricValue<float> values[] = {
        {&lastRMDepth, depth, Message_RMDepth},    {&lastRMWidth, width, Message_RMWidth},
        {&lastRMHeight, height, Message_RMHeight}, {&lastRMLeft, rLeft, Message_RMLeft},
        {&lastRMRight, rRight, Message_RMRight},   {&lastRMUp, rUp, Message_RMUp},
        {&lastRMDown, rDown, Message_RMDown},      {&lastRMBack, rBack, Message_RMBack},
        {&lastRMFront, rFront, Message_RMFront}};
    // The array order is the sending order, and a failure leaves the later values for the next
    // call, as in SetGlobals.
    return SendChanged(values, 9, true);
}

kyrResult AudioProfiler::ResetMetrics()
{
    ProfilerLock lock(mutex);
    // These five values must be saved before the caches are zeroed, because they are sent again
    // below. The other metrics are not restored; they go out when their setter is next called with
    // a nonzero value.
    const int major = lastVersionMaj, minor = lastVersionMin, patch = lastVersionPatch;
    const int numSounds = lastNumSounds, numAmbixSounds = lastNumAmbixSounds;

    lastVersionMaj = lastVersionMin = lastVersionPatch = 0;
    lastMaxSpatializedSounds = lastSampleRateMin = lastSampleRateMax = 0;
    lastMaxAmbisonicSounds = lastMaxAmbisonicsOrder = 0;
    lastNumSounds = lastNumAmbixSounds = 0;
    lastSharedReverbRangeMin = lastSharedReverbRangeMax = 0;
    lastReflectionEngineEnabled = lastLateReverberationEnabled = 0;
    lastRMDepth = lastRMWidth = lastRMHeight = 0;
    lastRMRight = lastRMLeft = lastRMUp = lastRMDown = lastRMBack = lastRMFront = 0;
    lastBypassed = 0;

    // The setters see the saved values as changes against the zeroed caches. A saved count of 12
    // is sent again, while a count of 0 equals its cache and is not.
    SetSDKVersion(major, minor, patch);
    SetNumSpatializedSounds(numSounds);
    return SetNumAmbisonicSounds(numAmbixSounds);
}

// ---------------------------------------------------------------------------------------------
// CPU load

namespace
{
// A span of the profiler clock in milliseconds, counted in whole microseconds.
double SpanMS(AudioProfiler::TimePoint from, AudioProfiler::TimePoint to)
{
    // The integer division drops the part below a microsecond: 1234567 ns becomes 1234 us, then
    // 1.234 ms.
    return static_cast<float>((to - from) / 1000) / 1000.0;
}
} // namespace

void AudioProfiler::BeginScopeTrace()
{
    ProfilerLock lock(mutex);
    if (!enabled || !connected) return;
    // Start points form a stack, so nested scopes must end in the reverse order of their start.
    tracePoints.push_back(ScopeTracePoint{clockNow(), nullptr});
}

void AudioProfiler::EndScopeTrace()
{
    ProfilerLock lock(mutex);
    if (!enabled || !connected) return;
    const TimePoint now = clockNow();
    // A viewer may connect between the start and the end of a scope. The start was then not
    // recorded, and there is nothing to pop.
    if (tracePoints.empty()) return;
    const ScopeTracePoint begin = tracePoints.back();
    tracePoints.pop_back();

    // Time spent in scopes adds up across calls until the update interval has passed.
    perfCountTotalMS += static_cast<float>(SpanMS(begin.t, now));
    const float elapsedMS = static_cast<float>(SpanMS(lastCPUMetricUpdate, now));
    if (elapsedMS < kMinCPUMetricUpdateDeltaTimeMS) return;
    // Reports the share of the interval spent inside scopes: 25 ms of scopes in 500 ms gives 5
    // percent. Afterwards the interval and the total both start again.
    SendPacket(Message_CPUPercent, perfCountTotalMS / elapsedMS * 100.0f);
    lastCPUMetricUpdate = now;
    perfCountTotalMS = 0;
}

// ---------------------------------------------------------------------------------------------
// Switch, port and the exported pool counts

kyrResult kyrAudioProfiler_SetPort(AudioProfiler* profiler, int portNumber)
{
    if (!profiler) return kyrError_AudioUnknown;
    // The cast turns negative numbers into very large ones, so a single comparison rejects both
    // ends: -1 becomes 4294967295. Port 0 passes the check.
    if (static_cast<unsigned>(portNumber) > 65535u) return kyrError_AudioInvalidParam;
    ProfilerLock lock(profiler->mutex);
    profiler->port = static_cast<uint16_t>(portNumber);
    return 0;
}

kyrResult kyrAudioProfiler_SetEnabled(AudioProfiler* profiler, int Enabled)
{
    if (!profiler) return kyrError_AudioUnknown;
    ProfilerLock lock(profiler->mutex);
    if (Enabled && !profiler->enabled)
    {
        // The flag must be set before Init, whose SetSDKVersion call does nothing while the
        // profiler is disabled. Asking for the state already in force changes nothing.
        profiler->enabled = true;
        profiler->Init(); // a failed start leaves the profiler on without a server
    }
    else if (!Enabled && profiler->enabled)
    {
        // Shutdown returns early once enabled is false, so it has to run before the flag is
        // cleared.
        profiler->Shutdown();
        profiler->enabled = false;
    }
    return 0;
}

kyrResult kyrAudioProfilerSetNumSpatializedSounds(kyrAudioContext Context, int numSounds)
{
    // The profiler is looked up from the context on each call, and a context without one yields an
    // error instead of a crash.
    AudioProfiler* profiler = kyrAudioContextProfiler(Context);
    if (!profiler) return kyrError_AudioUnknown;
    return profiler->SetNumSpatializedSounds(numSounds);
}

kyrResult kyrAudioProfilerSetNumAmbisonicSounds(kyrAudioContext Context, int numSounds)
{
    AudioProfiler* profiler = kyrAudioContextProfiler(Context);
    if (!profiler) return kyrError_AudioUnknown;
    return profiler->SetNumAmbisonicSounds(numSounds);
}
