// Profiler: a real ENet viewer on loopback connects to the server, and what it receives is checked
// byte for byte against texts formatted independently (C's %g).
#include "KYRAudio_Profiler.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <locale>
#include <string>
#include <thread>
#include <vector>

namespace
{
typedef AudioProfiler P;
typedef std::vector<std::string> Texts;

// The text of a message by C's conversion g with precision 6 (the C locale of the test).
std::string referenceText(int id, double value)
{
    // An int takes at most 11 characters and %g at most 13, so 64 bytes hold the longest text with
    // its colon and NUL.
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%d:%g", id, value);
    return buffer;
}

// Live ENet allocations of the whole process, counted through ENet's allocation callbacks.
std::atomic<long> gEnetLive(0);
// Counts only successful allocations. The counter is atomic because the thread tests switch the
// server from a second thread.
void* countingMalloc(size_t size)
{
    void* p = std::malloc(size);
    if (p) ++gEnetLive;
    return p;
}
// Freeing null changes no count, which mirrors the failed allocations that countingMalloc leaves
// out.
void countingFree(void* p)
{
    if (p) --gEnetLive;
    std::free(p);
}
// ENet calls this when its allocator returns null. Aborting ends the run at the cause instead of
// at some later failed check.
void noMemory()
{
    std::abort();
}

// The profiler clock of the CPU tests.
P::TimePoint gFakeNow = 0;
// Plain function with the signature of the profiler's clockNow hook. A test moves time by
// assigning gFakeNow, in nanoseconds.
P::TimePoint fakeNow()
{
    return gFakeNow;
}

const int64_t kMS = 1000000; // nanoseconds

// A viewer: an ENet client on loopback that records every message it receives.
class Viewer
{
public:
    // A null address makes a client host without a fixed port: one peer, two channels, no
    // bandwidth limits. ENet must be initialized first, which the fixture's SetUp does. On failure
    // host_ is null and ok() reports it.
    Viewer() : host_(enet_host_create(nullptr, 1, 2, 0, 0)) {}
    // Destroying the host sends no farewell to the server; a test that needs the server to notice
    // calls drop() first.
    ~Viewer()
    {
        if (host_) enet_host_destroy(host_);
    }
    // The viewer owns its host, so a copy would destroy it a second time.
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    bool ok() const { return host_ != nullptr; }

    void connect(uint16_t port)
    {
        ENetAddress address;
        // Clears the address fields that the next lines do not set.
        std::memset(&address, 0, sizeof(address));
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = port;
        // This only begins the handshake. It finishes while both ends are serviced, and connected_
        // turns true in service(). The peer belongs to host_ and is not freed separately.
        peer_ = enet_host_connect(host_, &address, 2, 0);
    }

    // Handles every event waiting, without blocking.
    void service()
    {
        ENetEvent e;
        // The timeout of 0 returns at once when nothing waits, so the profiler and its viewers can
        // take turns on one thread.
        while (host_ && enet_host_service(host_, &e, 0) > 0)
        {
            switch (e.type)
            {
            case ENET_EVENT_TYPE_CONNECT:
                connected_ = true;
                break;
            case ENET_EVENT_TYPE_DISCONNECT:
                connected_ = false;
                disconnected_ = true;
                break;
            case ENET_EVENT_TYPE_RECEIVE:
                // The text has to be copied before the packet is destroyed; the receiver of an
                // event owns its packet.
                record(e);
                enet_packet_destroy(e.packet);
                break;
            default:
                break;
            }
        }
    }

    // Sends length filler bytes on channel 0. True means the local ENet took the packet, not that
    // the server received or accepted it.
    bool send(size_t length, uint32_t flags)
    {
        std::vector<char> data(length, 'x');
        ENetPacket* packet = enet_packet_create(data.data(), length, flags);
        if (!packet) return false;
        // ENet takes over the packet only on success; after a refusal it is still ours to destroy.
        if (enet_peer_send(peer_, 0, packet) < 0)
        {
            enet_packet_destroy(packet);
            return false;
        }
        // Puts the datagram on the wire now without handling incoming events, so data can wait at
        // the server while this viewer is not serviced.
        enet_host_flush(host_);
        return true;
    }

    // Leaves at once; the server hears of it with the next datagram.
    void drop()
    {
        // This call raises no disconnect event on the viewer's own side, so connected_ is cleared
        // by hand and disconnected_ stays false.
        enet_peer_disconnect_now(peer_, 0);
        connected_ = false;
    }

    // Reliable data of the viewer that the server has not acknowledged yet.
    bool unacknowledged() const
    {
        // A reliable command waits in outgoingCommands until it is sent, then in
        // sentReliableCommands until its acknowledgement arrives. ENet's own pings are reliable
        // too and count while they are pending.
        return peer_ &&
               (!enet_list_empty(&peer_->sentReliableCommands) || !enet_list_empty(&peer_->outgoingCommands));
    }

    bool connected() const { return connected_; }
    bool disconnected() const { return disconnected_; }
    const Texts& texts() const { return texts_; }
    // Messages that broke the packet rules: not NUL-terminated, a NUL inside, not reliable, not
    // on channel 0.
    const Texts& malformed() const { return malformed_; }

private:
    // Stores a message without its terminator. A message that breaks a rule goes into both lists,
    // so counts in texts_ still match what arrived and the malformed check can fail on its own.
    void record(const ENetEvent& e)
    {
        const char* bytes = reinterpret_cast<const char*>(e.packet->data);
        const size_t length = e.packet->dataLength;
        // The length is tested first because an empty packet has no last byte to look at.
        const bool terminated = length > 0 && bytes[length - 1] == '\0';
        // Searches all bytes but the last, so the regular terminator is not reported as an inner
        // NUL.
        const bool inner = terminated && std::memchr(bytes, '\0', length - 1) != nullptr;
        const bool reliable = (e.packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0;
        std::string text(bytes, terminated ? length - 1 : length);
        if (!terminated || inner || !reliable || e.channelID != 0) malformed_.push_back(text);
        texts_.push_back(text);
    }

    ENetHost* host_;
    ENetPeer* peer_ = nullptr;
    bool connected_ = false;
    bool disconnected_ = false;
    Texts texts_;
    Texts malformed_;
};

// Pumps the profiler and services the viewers until done() holds, at most maxIterations times
// and for at most maxTime.
bool pumpUntil(P& profiler, std::initializer_list<Viewer*> viewers, const std::function<bool()>& done,
               int maxIterations = 5000, std::chrono::milliseconds maxTime = std::chrono::milliseconds(15000))
{
    // Two limits apply: the iteration count bounds quiet rounds, and the steady clock bounds
    // rounds that take long.
    const auto deadline = std::chrono::steady_clock::now() + maxTime;
    for (int i = 0; i < maxIterations && std::chrono::steady_clock::now() < deadline; ++i)
    {
        // The server is pumped before the viewers, so what it sends in this round can already
        // arrive in the same round.
        profiler.Update();
        for (Viewer* v : viewers)
            v->service();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the limits ran out, since the final round may have met the condition.
    return done();
}

// Pumps a fixed number of rounds (for things that must not happen).
void pumpRounds(P& profiler, std::initializer_list<Viewer*> viewers, int rounds)
{
    // The condition never holds, so every round is run unless the time limit ends it first. With a
    // 1 ms sleep in each, 20 rounds give surplus messages at least 20 ms to show up.
    pumpUntil(
        profiler, viewers, [] { return false; }, rounds);
}

Texts concat(std::initializer_list<Texts> parts)
{
    // Order and duplicates are kept, because the tests compare complete streams.
    Texts out;
    for (const Texts& t : parts)
        out.insert(out.end(), t.begin(), t.end());
    return out;
}

// Sent to a viewer on connecting: major 1 and minor 18. The patch number is missing because it
// equals the initial cached value 0, and only differing values are sent.
const Texts kVersionAnnouncement = {"2:1", "3:18"};

// Gives each test its own profiler and a freshly initialized ENet. Most tests call start(), then
// connect(), then wait with receiveCount() before comparing. Viewers are locals of the test body,
// so they are destroyed before TearDown shuts ENet down.
class Profiler : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ENetCallbacks callbacks = {countingMalloc, countingFree, noMemory};
        ASSERT_EQ(enet_initialize_with_callbacks(ENET_VERSION, &callbacks), 0);
        // Taken after initialization, so a later comparison sees only what hosts, peers and
        // packets have added since.
        baseline = gEnetLive.load();
    }
    void TearDown() override
    {
        // The server has to go before ENet is shut down. Switching off a profiler that is already
        // off is harmless, so tests may do it themselves.
        kyrAudioProfiler_SetEnabled(&profiler, 0);
        enet_deinitialize();
    }

    // Starts the server on an ephemeral port and returns the port it bound.
    uint16_t start(P& p)
    {
        // Port 0 lets the system pick a free port, so parallel runs do not collide. It must be set
        // before switching on, which is when the socket is bound.
        EXPECT_EQ(kyrAudioProfiler_SetPort(&p, 0), 0);
        EXPECT_EQ(kyrAudioProfiler_SetEnabled(&p, 1), 0);
        return boundPort(p);
    }
    // Remembers the port, which connect() needs to reach the server.
    uint16_t start() { return port = start(profiler); }

    static uint16_t boundPort(P& p)
    {
        // Returns 0 when no server runs, which a test can tell from any bound port.
        if (!p.server) return 0;
        ENetAddress bound;
        // The profiler's own port field still holds the requested 0, so the real number has to
        // come from the socket.
        if (enet_socket_get_address(p.server->socket, &bound) != 0) return 0;
        return bound.port;
    }

    // Connects a viewer and waits until both sides see the connection.
    bool connect(Viewer& v)
    {
        v.connect(port);
        // Read before the first round. With a viewer already present, profiler.connected is true
        // from the start, so only a higher peer count shows that this viewer has arrived.
        const size_t before = profiler.server ? profiler.server->connectedPeers : 0;
        return pumpUntil(
            profiler, {&v},
            [&] { return v.connected() && profiler.connected && profiler.server->connectedPeers > before; });
    }

    // Waits for at least count messages in total, not for new ones. More may follow, so tests that
    // care about surplus pump further rounds and then compare the whole list.
    bool receiveCount(Viewer& v, size_t count, std::initializer_list<Viewer*> others = {})
    {
        // The list of viewers is put together at run time, which an initializer_list parameter
        // cannot take; hence a loop of its own beside pumpUntil().
        std::vector<Viewer*> all(others);
        all.push_back(&v);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < deadline; ++i)
        {
            profiler.Update();
            // The other viewers must be serviced too, or they would stop answering the server
            // while this one waits.
            for (Viewer* o : all)
                o->service();
            if (v.texts().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return v.texts().size() >= count;
    }

    P profiler;
    uint16_t port = 0;
    long baseline = 0;
};

// ---------------------------------------------------------------------------------------------
// Message text

TEST(ProfilerText, DefaultFloatFormatAgreesWithCsG)
{
    // The cases cover where %g changes its form: 100000 has exponent 5 and stays plain, 1000000
    // has exponent 6 and becomes 1e+06, and 0.00001 has exponent -5 and becomes 1e-05. Negative
    // zero keeps its sign.
    const struct
    {
        P::ProfilerMessage id;
        float value;
        const char* text;
    } cases[] = {
        {P::Message_VersionPatch, 3.0f, "4:3"},
        {P::Message_RMDepth, 0.25f, "26:0.25"},
        {P::Message_RMWidth, 250.0f, "27:250"},
        {P::Message_RMHeight, 0.00001f, "28:1e-05"},
        {P::Message_SampleRateMax, 1234567.0f, "7:1.23457e+06"},
        {P::Message_RMLeft, -0.0f, "30:-0"},
        {P::Message_RMUp, std::numeric_limits<float>::infinity(), "31:inf"},
        {P::Message_RMBack, -1.23457e+38f, "34:-1.23457e+38"},
        {P::Message_CurrSpatializedSounds, 3.0f, "11:3"},
        {P::Message_CPUPercent, 9.8231827f, "10:9.82318"},
        {P::Message_RMFront, 100000.0f, "33:100000"},
        {P::Message_RMDown, 1000000.0f, "32:1e+06"},
    };
    for (const auto& c : cases)
    {
        const std::string text = P::MessageText(c.id, c.value);
        EXPECT_EQ(text, c.text);
        // Checks the table itself against the C library, so a typing error in an expected text is
        // noticed as well.
        EXPECT_EQ(text, referenceText(c.id, c.value));
        // The extra byte is the terminating NUL, which has to fit into the message buffer too.
        EXPECT_LT(text.size() + 1, size_t(P::BUFFERSIZE)) << text;
    }
}

// A locale with a comma decimal point and grouped thousands.
struct CommaNumbers : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character with value 3 means groups of three digits, repeated to the left.
    std::string do_grouping() const override { return "\3"; }
};

TEST_F(Profiler, NumbersIgnoreTheApplicationsLocale)
{
    // The new locale owns the facet and deletes it, so there is no delete here. It is set before
    // the server starts, so the announcement is formatted under it as well.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
    std::ostringstream plain;
    plain << 48000.5f;
    EXPECT_EQ(plain.str(), "48.000,5"); // the locale is really in effect

    start();
    Viewer v;
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(connect(v));
    // A first viewer receives four messages: the two version numbers sent on connecting and the
    // same two that were queued when the server started.
    ASSERT_TRUE(receiveCount(v, 4));
    EXPECT_EQ(profiler.SendPacket(P::Message_RMDepth, 0.25f), 0);
    EXPECT_EQ(profiler.SendPacket(P::Message_SampleRateMax, 48000), 0);
    EXPECT_EQ(profiler.SendPacket(P::Message_IsBypassed, true), 0);
    ASSERT_TRUE(receiveCount(v, 7));
    std::locale::global(previous);

    EXPECT_EQ(Texts(v.texts().begin() + 4, v.texts().end()), (Texts{"26:0.25", "7:48000", "13:1"}));
    EXPECT_TRUE(v.malformed().empty());
}

// ---------------------------------------------------------------------------------------------
// Switch and port

TEST_F(Profiler, DefaultsSwitchAndPortChecks)
{
    EXPECT_EQ(profiler.port, 2121);
    EXPECT_FALSE(profiler.enabled);
    EXPECT_EQ(profiler.server, nullptr);
    EXPECT_EQ(profiler.kMaxPacketQueuSize, 32u);
    EXPECT_EQ(profiler.peerCount, 32);
    EXPECT_EQ(profiler.channelCount, 2);
    EXPECT_EQ(profiler.kMinCPUMetricUpdateDeltaTimeMS, 500.0f);

    EXPECT_EQ(kyrAudioProfiler_SetPort(nullptr, 2121), kyrError_AudioUnknown);
    EXPECT_EQ(kyrAudioProfiler_SetEnabled(nullptr, 1), kyrError_AudioUnknown);

    // A refused port must leave the stored one untouched. Both ends of the range, 0 and 65535, are
    // accepted.
    const struct
    {
        int port;
        kyrResult result;
        int stored;
    } cases[] = {{65536, kyrError_AudioInvalidParam, 2121},
                 {-1, kyrError_AudioInvalidParam, 2121},
                 {INT_MIN, kyrError_AudioInvalidParam, 2121},
                 {INT_MAX, kyrError_AudioInvalidParam, 2121},
                 {65535, 0, 65535},
                 {0, 0, 0},
                 {4000, 0, 4000}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(kyrAudioProfiler_SetPort(&profiler, c.port), c.result) << c.port;
        EXPECT_EQ(profiler.port, c.stored) << c.port;
        // Puts the default back so that the next refused value is checked against 2121 and not
        // against the previous case.
        kyrAudioProfiler_SetPort(&profiler, 2121);
    }

    // While off, nothing is sent or queued.
    EXPECT_EQ(profiler.SendPacket(P::Message_RMDepth, 1.0f), 0);
    EXPECT_EQ(profiler.SetNumSpatializedSounds(4), 0);
    // The cache keeps its old value while the profiler is off, so the count 4 still differs later
    // and would be sent then.
    EXPECT_EQ(profiler.lastNumSounds, 0);
    EXPECT_TRUE(profiler.packetQueue.empty());
    EXPECT_EQ(profiler.Update(), 0);
    EXPECT_EQ(kyrAudioProfiler_SetEnabled(&profiler, 0), 0);
}

TEST_F(Profiler, SwitchingOnTwiceStartsOneServerAndRestartRebindsThePort)
{
    start();
    ASSERT_NE(port, 0);
    ENetHost* first = profiler.server;
    EXPECT_EQ(kyrAudioProfiler_SetEnabled(&profiler, 1), 0);
    // The same host pointer shows that the running server, and with it any viewer, survives a
    // second switching on.
    EXPECT_EQ(profiler.server, first);
    // Only the version numbers that differ from 0 wait for a viewer, newest first.
    ASSERT_EQ(profiler.packetQueue.size(), 2u);
    // New messages go in at the front, so the minor number, sent after the major one, has index 0.
    // Update() takes from the back.
    EXPECT_EQ(profiler.packetQueue[0].messageID, P::Message_VersionMinor);
    EXPECT_EQ(profiler.packetQueue[1].messageID, P::Message_VersionMajor);

    // Binding the same number again right after switching off works only if the old socket was
    // really closed. The second round repeats this with a server that was itself restarted.
    for (int round = 0; round < 2; ++round)
    {
        EXPECT_EQ(kyrAudioProfiler_SetEnabled(&profiler, 0), 0);
        EXPECT_FALSE(profiler.enabled);
        EXPECT_EQ(profiler.server, nullptr);
        EXPECT_TRUE(profiler.packetQueue.empty());
        ASSERT_EQ(kyrAudioProfiler_SetPort(&profiler, port), 0);
        EXPECT_EQ(kyrAudioProfiler_SetEnabled(&profiler, 1), 0);
        EXPECT_EQ(boundPort(profiler), port) << round;
    }
}

TEST_F(Profiler, TakenPortLeavesItOnWithoutServerAndQueuing)
{
    start();
    ASSERT_NE(port, 0);
    P second;
    ASSERT_EQ(kyrAudioProfiler_SetPort(&second, port), 0);
    // The call reports success although the port is taken; a missing server shows only in the null
    // pointer.
    EXPECT_EQ(kyrAudioProfiler_SetEnabled(&second, 1), 0);
    EXPECT_TRUE(second.enabled);
    EXPECT_EQ(second.server, nullptr);
    EXPECT_TRUE(second.packetQueue.empty()); // the version is announced only by a started server
    // The error code means not delivered, yet the message is kept: the queue grows by one.
    EXPECT_EQ(second.SendPacket(P::Message_RMDepth, 2.0f), kyrError_AudioUnknown);
    EXPECT_EQ(second.packetQueue.size(), 1u);
    EXPECT_EQ(second.Update(), 0);
    // Without a server Update() has nobody to send to and must leave the queue as it was.
    EXPECT_EQ(second.packetQueue.size(), 1u);
    EXPECT_EQ(kyrAudioProfiler_SetEnabled(&second, 0), 0);
    EXPECT_TRUE(second.packetQueue.empty());
}

// ---------------------------------------------------------------------------------------------
// Viewer and queue

TEST_F(Profiler, ViewerGetsTheAnnouncementThenTheQueueOldestFirst)
{
    start();
    // With no viewer the setters return an error, but both the cached value and the queued message
    // remain.
    EXPECT_EQ(profiler.SetNumSpatializedSounds(3), kyrError_AudioUnknown);
    EXPECT_EQ(profiler.SetNumAmbisonicSounds(2), kyrError_AudioUnknown);
    ASSERT_EQ(profiler.packetQueue.size(), 4u);

    Viewer v;
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(connect(v));
    // Eight messages: four sent from the cached values on connecting, then the four from the
    // queue. Each value therefore arrives twice.
    ASSERT_TRUE(receiveCount(v, 8));
    pumpRounds(profiler, {&v}, 20);

    const Texts announcement = concat({kVersionAnnouncement, {"11:3", "12:2"}});
    EXPECT_EQ(v.texts(), concat({announcement, announcement}));
    EXPECT_TRUE(v.malformed().empty());
    EXPECT_TRUE(profiler.packetQueue.empty());
}

TEST_F(Profiler, QueueKeepsThirtyTwoAndLetsOneGoPerUpdate)
{
    start(); // the two version messages
    // Two version messages and 31 values make 33, one more than fits. The last value, 130, is
    // dropped, and its return code is the same as for a queued one.
    for (int i = 0; i < 31; ++i)
        EXPECT_EQ(profiler.SendPacket(P::Message_RMDepth, 100 + i), kyrError_AudioUnknown);
    ASSERT_EQ(profiler.packetQueue.size(), 32u);

    Viewer v;
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(connect(v));
    // Drain by hand: no Update lets more than one queued message go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int i = 0; i < 5000 && !profiler.packetQueue.empty() && std::chrono::steady_clock::now() < deadline;
         ++i)
    {
        const size_t before = profiler.packetQueue.size();
        profiler.Update();
        // The difference is unsigned, so a queue that grew would give a huge number and fail here
        // as well.
        ASSERT_LE(before - profiler.packetQueue.size(), 1u);
        v.service();
    }
    ASSERT_TRUE(profiler.packetQueue.empty());
    // Two messages sent directly on connecting and the 32 from the queue.
    ASSERT_TRUE(receiveCount(v, 2 + 32));
    pumpRounds(profiler, {&v}, 20);

    Texts expected = concat({kVersionAnnouncement, kVersionAnnouncement});
    for (int i = 0; i < 30; ++i) // the 31st and last value found the queue full
        expected.push_back(referenceText(P::Message_RMDepth, 100 + i));
    EXPECT_EQ(v.texts(), expected);
    EXPECT_TRUE(v.malformed().empty());
}

TEST_F(Profiler, DataFromTheViewerChangesNothingAndIsReleased)
{
    {
        // The inner block ends the viewer's life before the allocation count is compared, because
        // its host and packets count too.
        start();
        Viewer v;
        ASSERT_TRUE(v.ok());
        ASSERT_TRUE(connect(v));
        for (int i = 0; i < 10; ++i)
        {
            // The loop mixes reliable and unreliable packets, so both kinds reach the server's
            // receive handling.
            EXPECT_TRUE(v.send(16, ENET_PACKET_FLAG_RELIABLE));
            EXPECT_TRUE(v.send(8, 0));
        }
        // Larger than the server accepts from a peer: dropped on arrival.
        EXPECT_TRUE(v.send(1000, ENET_PACKET_FLAG_UNSEQUENCED));
        ASSERT_TRUE(receiveCount(v, 4));
        EXPECT_EQ(profiler.SetRoomParams(5, 8, 3, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f), 0);
        // The four opening messages and nine room values.
        ASSERT_TRUE(receiveCount(v, 13));
        pumpRounds(profiler, {&v}, 100);

        // The order is that of sending, not of the numbers: 30 comes before 29 and 34 before 33.
        const Texts room = {"26:5",   "27:8",   "28:3",   "30:0.1", "29:0.2",
                            "31:0.3", "32:0.4", "34:0.5", "33:0.6"};
        EXPECT_EQ(v.texts(), concat({kVersionAnnouncement, kVersionAnnouncement, room}));
        EXPECT_TRUE(v.connected());
        EXPECT_TRUE(profiler.connected);
        EXPECT_EQ(profiler.lastVersionMin, 18);
        // An exact comparison is right here: the cache holds the same float that was passed in,
        // without arithmetic.
        EXPECT_EQ(profiler.lastRMFront, 0.6f);
        EXPECT_TRUE(profiler.packetQueue.empty());
        // Switching off destroys the server host, which would otherwise still hold allocations
        // when the count is compared.
        EXPECT_EQ(kyrAudioProfiler_SetEnabled(&profiler, 0), 0);
    }
    // Server and viewer gone: every packet the server received was released.
    EXPECT_EQ(gEnetLive.load(), baseline);
}

struct PeerCase
{
    const char* name;
    bool otherConnectsLast;
    Texts expected; // what the first viewer receives
};

// GoogleTest finds this function through the namespace of PeerCase and prints the case name in
// place of raw bytes.
void PrintTo(const PeerCase& c, std::ostream* os)
{
    *os << c.name;
}

// The fixture already derives from testing::Test, so only the parameter interface is added.
class ProfilerPeers : public Profiler, public ::testing::WithParamInterface<PeerCase>
{
};

TEST_P(ProfilerPeers, AnotherPeerComingAndGoingDoesNotStopTheViewer)
{
    const PeerCase& c = GetParam();
    start();
    Viewer first, other;
    ASSERT_TRUE(first.ok() && other.ok());
    // The profiler streams to the peer that connected last. The first to connect gets four
    // messages, as the queue still holds the start announcement; the second finds it empty and
    // gets two.
    if (c.otherConnectsLast)
    {
        ASSERT_TRUE(connect(first));
        ASSERT_TRUE(receiveCount(first, 4));
        ASSERT_TRUE(connect(other));
        ASSERT_TRUE(receiveCount(other, 2, {&first}));
    }
    else
    {
        ASSERT_TRUE(connect(other));
        ASSERT_TRUE(receiveCount(other, 4));
        ASSERT_TRUE(connect(first));
        ASSERT_TRUE(receiveCount(first, 2, {&other}));
    }
    other.drop();
    // Waits until the server has noticed the departure, so that the next send is decided with the
    // new set of peers.
    ASSERT_TRUE(pumpUntil(profiler, {&first, &other}, [&] { return profiler.server->connectedPeers == 1; }));
    // In the first case the viewer has 4 messages and gets 2 more from the renewed announcement, 6
    // of the 7 expected. In the second it stays at 2 of 3. The final one is the value sent below.
    ASSERT_TRUE(receiveCount(first, c.expected.size() - 1));
    EXPECT_TRUE(profiler.connected);
    EXPECT_EQ(profiler.SendPacket(P::Message_RMDepth, 7.0f), 0);
    ASSERT_TRUE(receiveCount(first, c.expected.size()));
    pumpRounds(profiler, {&first}, 20);
    EXPECT_EQ(first.texts(), c.expected);
    EXPECT_TRUE(first.malformed().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Order, ProfilerPeers,
    ::testing::Values(
        // The later peer becomes the viewer; when it leaves, the earlier one is announced afresh
        // and streamed again.
        PeerCase{"LaterPeer", true,
                 concat({kVersionAnnouncement, kVersionAnnouncement, kVersionAnnouncement, {"26:7"}})},
        // An earlier peer leaving does not concern the viewer at all.
        PeerCase{"EarlierPeer", false, concat({kVersionAnnouncement, {"26:7"}})}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

TEST_F(Profiler, ViewerLeavingStopsDirectSendingUntilTheNextConnect)
{
    start();
    {
        Viewer v;
        ASSERT_TRUE(connect(v));
        ASSERT_TRUE(receiveCount(v, 4));
        v.drop();
        // The profiler learns of the departure only in Update(), so sending before this point
        // could still go to the old peer.
        ASSERT_TRUE(pumpUntil(profiler, {&v}, [&] { return !profiler.connected; }));
    }
    EXPECT_EQ(profiler.SendPacket(P::Message_RMDepth, 1.0f), kyrError_AudioUnknown);
    EXPECT_EQ(profiler.packetQueue.size(), 1u);
    Viewer again;
    ASSERT_TRUE(connect(again));
    // Two version numbers and the one value that was queued while nobody was connected.
    ASSERT_TRUE(receiveCount(again, 3));
    pumpRounds(profiler, {&again}, 20);
    EXPECT_EQ(again.texts(), concat({kVersionAnnouncement, {"26:1"}}));
}

TEST_F(Profiler, SwitchingOffDisconnectsTheViewer)
{
    start();
    Viewer v;
    ASSERT_TRUE(connect(v));
    ASSERT_TRUE(receiveCount(v, 4));
    EXPECT_EQ(kyrAudioProfiler_SetEnabled(&profiler, 0), 0);
    EXPECT_FALSE(profiler.enabled);
    EXPECT_FALSE(profiler.connected);
    EXPECT_EQ(profiler.server, nullptr);
    EXPECT_EQ(profiler.peer, nullptr);
    // The server is gone and Update() has nothing to do; the rounds serve the viewer, which reads
    // the farewell already sent.
    ASSERT_TRUE(pumpUntil(profiler, {&v}, [&] { return v.disconnected(); }));
    EXPECT_EQ(profiler.SendPacket(P::Message_RMDepth, 1.0f), 0);
    EXPECT_TRUE(profiler.packetQueue.empty());
}

TEST_F(Profiler, ServerTakesOnlySmallPacketsFromAPeer)
{
    start();
    Viewer v;
    ASSERT_TRUE(connect(v));
    ASSERT_TRUE(receiveCount(v, 4));
    // The limit itself is still accepted, as the acknowledgement awaited next proves.
    EXPECT_TRUE(v.send(P::kMaxInboundPacketSize, ENET_PACKET_FLAG_RELIABLE));
    EXPECT_TRUE(pumpUntil(profiler, {&v}, [&] { return !v.unacknowledged(); }));
    // Too big: the server drops it unread, however often the viewer repeats it.
    EXPECT_TRUE(v.send(1000, ENET_PACKET_FLAG_RELIABLE));
    // With no acknowledgement the viewer's ENet keeps repeating the packet; 300 rounds leave time
    // for that and for the server to give a wrong answer.
    pumpRounds(profiler, {&v}, 300);
    EXPECT_TRUE(v.unacknowledged());
    // The stream goes on.
    EXPECT_EQ(profiler.SendPacket(P::Message_RMDepth, 3.0f), 0);
    ASSERT_TRUE(receiveCount(v, 5));
    EXPECT_EQ(v.texts().back(), "26:3");
}

TEST_F(Profiler, ShutdownReleasesWhatItsLastServiceReturns)
{
    {
        start();
        Viewer other, viewer;
        // The later peer becomes the viewer, so the order of these two connects makes the sender
        // of the data a mere bystander.
        ASSERT_TRUE(connect(other));
        ASSERT_TRUE(connect(viewer));
        // Data of a peer that is not the viewer waits at the server when it is switched off.
        EXPECT_TRUE(other.send(16, ENET_PACKET_FLAG_RELIABLE));
        // Only waits and does not pump: the datagram must still lie unread in the server's socket
        // when the shutdown begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(kyrAudioProfiler_SetEnabled(&profiler, 0), 0);
        // The event left behind proves that the shutdown really picked up a packet; without it the
        // allocation check could pass with nothing to release.
        EXPECT_EQ(profiler.event.type, ENET_EVENT_TYPE_RECEIVE);
    }
    EXPECT_EQ(gEnetLive.load(), baseline);
}

TEST_F(Profiler, RefusedPacketIsReleasedAndAQueuedMessageStaysQueued)
{
    start();
    Viewer v;
    ASSERT_TRUE(connect(v));
    ASSERT_TRUE(receiveCount(v, 4));
    // The message is put in directly because SendPacket() would deliver it at once while the
    // viewer is connected.
    profiler.packetQueue.insert(profiler.packetQueue.begin(), P::ProfilerPacket{P::Message_RMDepth, 9.0f});

    // The viewer's peer starts leaving: ENet refuses further packets for it.
    enet_peer_disconnect(profiler.peer, 0);
    // Counted after the disconnect call, which allocates a command of its own.
    const long live = gEnetLive.load();
    EXPECT_EQ(profiler.SendPacket(P::Message_RMWidth, 1.0f), kyrError_AudioUnknown);
    EXPECT_EQ(gEnetLive.load(), live);

    // The viewer is not serviced, so it cannot confirm the disconnect and the profiler still tries
    // to send. The refusal must leave the depth message queued; the width message refused above
    // was not added.
    profiler.Update();
    ASSERT_EQ(profiler.packetQueue.size(), 1u);
    EXPECT_EQ(profiler.packetQueue[0].messageID, P::Message_RMDepth);
}

// ---------------------------------------------------------------------------------------------
// Metrics

TEST_F(Profiler, BoxRoomIsSentOnceInItsOrder)
{
    start();
    Viewer v;
    ASSERT_TRUE(connect(v));
    ASSERT_TRUE(receiveCount(v, 4));
    // The second call finds each value equal to its cache and sends nothing; surplus messages
    // would appear in the rounds pumped below.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(profiler.SetRoomParams(5, 8, 3, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f), 0);
    ASSERT_TRUE(receiveCount(v, 13));
    pumpRounds(profiler, {&v}, 20);
    const Texts expected = {referenceText(26, 5),    referenceText(27, 8),    referenceText(28, 3),
                            referenceText(30, 0.1f), referenceText(29, 0.2f), referenceText(31, 0.3f),
                            referenceText(32, 0.4f), referenceText(34, 0.5f), referenceText(33, 0.6f)};
    EXPECT_EQ(Texts(v.texts().begin() + 4, v.texts().end()), expected);
}

TEST_F(Profiler, WithoutViewerMultiValueSettersQueueUpToTheFirstChange)
{
    start();
    // Removes the version messages from starting, so that only what the setters add is counted.
    profiler.packetQueue.clear();
    typedef std::function<kyrResult(P&)> Setter;
    const struct
    {
        const char* name;
        Setter set;
        std::vector<P::ProfilerMessage> queued; // per call, in call order
    } cases[] = {
        {"shared reverb range",
         [](P& p) { return p.SetSharedReverbRange(1.0f, 50.0f); },
         {P::Message_SharedReverbRangeMin, P::Message_SharedReverbRangeMax}},
        {"globals",
         [](P& p) { return p.SetGlobals(64, 16000, 48000, 8, 3); },
         {P::Message_MaxSpatializedSounds, P::Message_SampleRateMin, P::Message_SampleRateMax,
          P::Message_MaxAmbisonicSounds, P::Message_MaxAmbisonicsOrder}},
        {"box room",
         [](P& p) { return p.SetRoomParams(1, 2, 3, 4, 5, 6, 7, 8, 9); },
         {P::Message_RMDepth, P::Message_RMWidth, P::Message_RMHeight, P::Message_RMLeft, P::Message_RMRight,
          P::Message_RMUp, P::Message_RMDown, P::Message_RMBack, P::Message_RMFront}},
    };
    // A queued send returns an error, and the setter stops there, but the value is already cached.
    // The next call therefore skips it and queues the following one: the five globals take five
    // calls.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (P::ProfilerMessage id : c.queued)
        {
            const size_t before = profiler.packetQueue.size();
            EXPECT_EQ(c.set(profiler), kyrError_AudioUnknown);
            ASSERT_EQ(profiler.packetQueue.size(), before + 1);
            EXPECT_EQ(profiler.packetQueue.front().messageID, id);
        }
        const size_t before = profiler.packetQueue.size();
        // With all values cached, the call has nothing to send and reports success for the first
        // time.
        EXPECT_EQ(c.set(profiler), 0); // nothing left that differs
        EXPECT_EQ(profiler.packetQueue.size(), before);
        profiler.packetQueue.clear();
    }

    // The version sends every changed value whatever the sends return.
    EXPECT_EQ(profiler.SetSDKVersion(2, 19, 1), kyrError_AudioUnknown);
    // All three numbers differ from the cached 1, 18 and 0, so a single call queues three
    // messages, major first and therefore last in the queue.
    ASSERT_EQ(profiler.packetQueue.size(), 3u);
    EXPECT_EQ(profiler.packetQueue[0].messageID, P::Message_VersionPatch);
    EXPECT_EQ(profiler.packetQueue[2].messageID, P::Message_VersionMajor);
    profiler.packetQueue.clear();

    // A value that is not a number never equals its cache.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(profiler.SetSharedReverbRange(nan, 50.0f), kyrError_AudioUnknown);
    EXPECT_EQ(profiler.SetSharedReverbRange(nan, 50.0f), kyrError_AudioUnknown);
    // Both calls queue the minimum again and stop at it, so the maximum adds nothing.
    EXPECT_EQ(profiler.packetQueue.size(), 2u);
}

TEST_F(Profiler, ReconnectedViewerGetsTheBasicsAndTheRoomAgain)
{
    start();
    const Texts room = {"26:5", "27:8", "28:3", "30:0.1", "29:0.2", "31:0.3", "32:0.4", "34:0.5", "33:0.6"};
    auto setRoom = [&] { return profiler.SetRoomParams(5, 8, 3, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f); };
    {
        Viewer v;
        ASSERT_TRUE(connect(v));
        ASSERT_TRUE(receiveCount(v, 4));
        EXPECT_EQ(profiler.SetNumSpatializedSounds(3), 0);
        EXPECT_EQ(profiler.SetNumAmbisonicSounds(2), 0);
        EXPECT_EQ(setRoom(), 0);
        EXPECT_EQ(profiler.SetReflectionEngineEnabled(1), 0);
        // 4 opening messages, 2 counts, 9 room values and 1 flag make 16.
        ASSERT_TRUE(receiveCount(v, 16));
        v.drop();
        ASSERT_TRUE(pumpUntil(profiler, {&v}, [&] { return !profiler.connected; }));
    }
    Viewer again;
    ASSERT_TRUE(connect(again));
    // Two version numbers and two sound counts come from the profiler itself, without any setter
    // being called again.
    ASSERT_TRUE(receiveCount(again, 4));
    // The same values as before the break are sent once more, so the room and the reflection flag
    // must have lost their cached state. They arrive only because the setters are called again: 4
    // + 9 + 1 = 14.
    EXPECT_EQ(setRoom(), 0);
    EXPECT_EQ(profiler.SetReflectionEngineEnabled(1), 0);
    ASSERT_TRUE(receiveCount(again, 14));
    pumpRounds(profiler, {&again}, 20);
    EXPECT_EQ(again.texts(), concat({kVersionAnnouncement, {"11:3", "12:2"}, room, {"16:1"}}));
}

// ---------------------------------------------------------------------------------------------
// CPU load

TEST_F(Profiler, CpuShareIsReportedAtMostEvery500Milliseconds)
{
    // The clock is replaced before the server starts, so each time the profiler reads lies on the
    // fake time line.
    profiler.clockNow = &fakeNow;
    gFakeNow = 10000 * kMS;
    start();

    // No viewer: traces are not measured.
    profiler.BeginScopeTrace();
    gFakeNow += 3 * kMS;
    profiler.EndScopeTrace();
    EXPECT_TRUE(profiler.tracePoints.empty());
    EXPECT_EQ(profiler.perfCountTotalMS, 0.0f);

    Viewer v;
    ASSERT_TRUE(connect(v));
    ASSERT_TRUE(receiveCount(v, 4));

    // Traces: one right away, then one every 100 ms; busy times in whole microseconds.
    struct Trace
    {
        int64_t begin, busy;
    };
    std::vector<Trace> traces = {{gFakeNow, 1 * kMS}};
    // The busy time cycles through 10.25, 11.25 and 12.25 ms, so a report that drops or repeats a
    // trace gives a different share.
    for (int k = 1; k <= 23; ++k)
        traces.push_back({traces[0].begin + k * 100 * kMS, (10 + k % 3) * kMS + 250000});

    // Reference: a plain simulation of the reporting window in doubles.
    std::vector<double> expected;
    double lastReportMS = 0, busyMS = 0;
    for (const Trace& t : traces)
    {
        const double endMS = double(t.begin + t.busy) / kMS;
        busyMS += double(t.busy) / kMS;
        // Worked through: the first trace ends at 10004 ms and reports 1 / 10004, about 0.01
        // percent. The fifth after it ends at 10515.25 ms, 511.25 ms later, with 57.25 ms busy:
        // about 11.2 percent. Trace 10 ends only 499 ms after that, so trace 11 reports. Reports
        // fall on traces 0, 5, 11, 17 and 23.
        if (endMS - lastReportMS >= 500.0)
        {
            expected.push_back(busyMS / (endMS - lastReportMS) * 100.0);
            lastReportMS = endMS;
            busyMS = 0;
        }
    }
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_LT(expected[0], 0.02); // the first report comes at once, near 0

    for (const Trace& t : traces)
    {
        gFakeNow = t.begin;
        profiler.BeginScopeTrace();
        gFakeNow = t.begin + t.busy;
        profiler.EndScopeTrace();
    }
    // Each end removes the point its begin stored, so nothing is left after balanced pairs.
    EXPECT_TRUE(profiler.tracePoints.empty());
    ASSERT_TRUE(receiveCount(v, 4 + expected.size()));
    pumpRounds(profiler, {&v}, 20);

    ASSERT_EQ(v.texts().size(), 4 + expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const std::string& text = v.texts()[4 + i];
        ASSERT_EQ(text.rfind("10:", 0), 0u) << text;
        // Skips the three characters "10:". Six significant digits may be off by 5e-6 of the
        // value; the allowed 1e-5 leaves as much again for the profiler's own arithmetic.
        EXPECT_NEAR(std::strtod(text.c_str() + 3, nullptr), expected[i], 1e-5 * expected[i] + 1e-9) << i;
    }

    // An end without a begin has no effect.
    profiler.EndScopeTrace();
    EXPECT_TRUE(profiler.tracePoints.empty());
}

// ---------------------------------------------------------------------------------------------
// Exported pool counts and threads

TEST(ProfilerExports, NullContextIsRefused)
{
    EXPECT_EQ(kyrAudioProfilerSetNumSpatializedSounds(nullptr, 3), kyrError_AudioUnknown);
    EXPECT_EQ(kyrAudioProfilerSetNumAmbisonicSounds(nullptr, 3), kyrError_AudioUnknown);
}

// The thread tests also run under ThreadSanitizer, which picks suites by this name.
class ProfilerConcurrency : public Profiler
{
};

TEST_F(ProfilerConcurrency, HostThreadSwitchingWhileTheAudioThreadPumps)
{
    if (!kyrtest::threadsStart()) GTEST_SKIP() << "threads cannot be started here";
    start();
    Viewer v;
    ASSERT_TRUE(connect(v));
    std::atomic<bool> stop(false);
    // This thread plays the host: three switchings on, then one off, with setters and port changes
    // in between. The main thread plays the audio thread, and only it touches the viewer.
    std::thread host(
        [&]
        {
            for (int i = 0; i < 200 && !stop; ++i)
            {
                kyrAudioProfiler_SetEnabled(&profiler, i % 4 != 3);
                profiler.SetNumSpatializedSounds(i);
                profiler.SetNumAmbisonicSounds(i / 2);
                // Port 0 keeps each restart on a free port, so none can fail because the previous
                // number is still in use.
                kyrAudioProfiler_SetPort(&profiler, 0);
            }
        });
    for (int i = 0; i < 2000; ++i)
    {
        profiler.BeginScopeTrace();
        // The depth changes from round to round, so there is something to send or queue whenever
        // the profiler is on.
        profiler.SetRoomParams(float(i % 7), 2, 3, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f);
        profiler.EndScopeTrace();
        profiler.Update();
        v.service();
    }
    stop = true;
    // The other thread must have ended before the profiler's fields are read directly below.
    host.join();
    EXPECT_EQ(kyrAudioProfiler_SetEnabled(&profiler, 0), 0);
    EXPECT_EQ(profiler.server, nullptr);
    EXPECT_TRUE(profiler.packetQueue.empty());
    // The capacity shows that the queue's storage has not grown past its limit under the
    // switching, which the size of an emptied queue could not show.
    EXPECT_LE(profiler.packetQueue.capacity(), size_t(profiler.kMaxPacketQueuSize));
}

} // namespace
