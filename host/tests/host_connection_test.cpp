// The host's side of the contract, driven against a scripted plug-in
// (fake_plugin.cpp): what is forwarded to which peer, when, and how often.
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analyser.h"
#include "plugin_host.h"

using namespace iminsp_host;

namespace {

// Bytes the whole process has on the heap through operator new, the fake
// plug-in's included (it finds this program's operator new).
std::atomic<long long> g_heapBytes {0};

void* Allocate(size_t size)
{
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    g_heapBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)));
    return p;
}

void Release(void* p) noexcept
{
    if (p)
        g_heapBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace {

class RecordingSink : public PeerSink {
public:
    void Send(Peer to, const uint8_t* data, size_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(to, std::string(reinterpret_cast<const char*>(data), length));
        received[to].append(reinterpret_cast<const char*>(data), length);
    }
    std::mutex mutex;
    std::vector<std::pair<Peer, std::string>> events;
    std::string received[3];
};

using Events = std::vector<std::pair<Peer, std::string>>;

class HostConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(host.Open(FAKE_PLUGIN, &error)) << error;
    }
    void Feed(HostConnection& c, int32_t direction, const std::string& s)
    {
        c.Feed(direction, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    int FakeCounter(const char* name)
    {
        void* handle = dlopen(FAKE_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(handle, nullptr);
        auto f = reinterpret_cast<int (*)()>(dlsym(handle, name));
        int value = f ? f() : -1;
        dlclose(handle);
        return value;
    }

    PluginHost host;
    RecordingSink sink;
};

TEST_F(HostConnectionTest, TrafficThatIsNotRecognisedGoesOnAsItCame)
{
    HostConnection c(host, nullptr, &sink, 1);
    Feed(c, 1, "GET / HTTP/1.0\r\n");
    Feed(c, 2, "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(sink.events, (Events {{kToServer, "GET / HTTP/1.0\r\n"}, {kToClient, "HTTP/1.0 200 OK\r\n"}}));
    EXPECT_FALSE(c.InProcessMode());
    EXPECT_EQ(c.Stats().rawForwarded, 33u);
    EXPECT_EQ(c.Stats().sendOnwardCalls, 0u);
}

TEST_F(HostConnectionTest, TheAcceptedChunkGoesThroughProcessingNotAround)
{
    HostConnection c(host, nullptr, &sink, 1);
    Feed(c, 2, "HELLO server");
    EXPECT_TRUE(c.InProcessMode());
    EXPECT_EQ(sink.events, (Events {{kToClient, "HELLO server"}}));
    ConnectionStats s = c.Stats();
    EXPECT_EQ(s.sendOnwardCalls, 1u);
    EXPECT_EQ(s.rawForwarded, 0u);
    EXPECT_EQ(s.acceptances, 1u);
}

TEST_F(HostConnectionTest, HeldBackBytesComeOutOnceWithTheChunkThatCompletesThem)
{
    HostConnection c(host, nullptr, &sink, 1);
    Feed(c, 1, "HELLO");
    Feed(c, 1, "HOLD-a ");
    Feed(c, 1, "HOLD-b ");
    EXPECT_EQ(sink.events.size(), 1u);
    Feed(c, 1, "end");
    EXPECT_EQ(sink.events, (Events {{kToServer, "HELLO"}, {kToServer, "HOLD-a HOLD-b end"}}));
}

TEST_F(HostConnectionTest, AFlushOnLeavingGoesToThePeerOfTheHeldDirectionFirst)
{
    HostConnection c(host, nullptr, &sink, 1);
    Feed(c, 1, "HELLO");
    Feed(c, 2, "HOLD from server");
    Feed(c, 1, "LEAVE now");
    EXPECT_EQ(sink.events, (Events {{kToServer, "HELLO"}, {kToClient, "HOLD from server"}, {kToServer, "LEAVE now"}}));
    ConnectionStats s = c.Stats();
    EXPECT_EQ(s.flushCalls, 1u);
    EXPECT_EQ(s.lostByPlugin, 0u);
    EXPECT_EQ(s.leftProcessMode, 1u);
    EXPECT_FALSE(c.InProcessMode());
    // Back in detection: the host forwards by itself until a new acceptance.
    Feed(c, 2, "after");
    Feed(c, 1, "HELLO again");
    Feed(c, 1, "HOLD x");
    EXPECT_EQ(sink.events.back(), std::make_pair(kToServer, std::string("HELLO again")));
    EXPECT_EQ(sink.events[3], std::make_pair(kToClient, std::string("after")));
    EXPECT_EQ(c.Stats().acceptances, 2u);
    EXPECT_TRUE(c.InProcessMode());
}

TEST_F(HostConnectionTest, HeldBytesThePluginDropsOnLeavingAreStillDelivered)
{
    HostConnection c(host, nullptr, &sink, 1);
    Feed(c, 1, "HELLO");
    Feed(c, 2, "HOLD half a stanza");
    Feed(c, 1, "DROP");
    EXPECT_EQ(sink.events, (Events {{kToServer, "HELLO"}, {kToServer, "DROP"}, {kToClient, "HOLD half a stanza"}}));
    EXPECT_EQ(c.Stats().lostByPlugin, 18u);
}

TEST_F(HostConnectionTest, BytesStillHeldWhenTheSenderClosesAreDelivered)
{
    HostConnection c(host, nullptr, &sink, 1);
    Feed(c, 1, "HELLO");
    Feed(c, 1, "HOLD tail");
    c.Finish(2);  // nothing held for that direction
    EXPECT_EQ(sink.events.size(), 1u);
    c.Finish(1);
    EXPECT_EQ(sink.events.back(), std::make_pair(kToServer, std::string("HOLD tail")));
    EXPECT_EQ(c.Stats().heldAtEnd, 9u);
    c.Finish(1);
    EXPECT_EQ(sink.events.size(), 2u);
}

// The host copies held bytes only up to its limit: a held packet of that
// size still reaches the peer whole when its sender closes; one byte more
// and the host keeps only the count, so a large held packet takes no more
// memory than the plug-in's own, and the end says what was lost.
TEST_F(HostConnectionTest, TheHostCopiesAHeldPacketOnlyWhileItIsSmall)
{
    const size_t limit = HostConnection::kHeldCopyLimit;
    for (size_t size : {limit, limit + 1}) {
        RecordingSink peers;
        HostConnection c(host, nullptr, &peers, 1);
        Feed(c, 1, "HELLO");
        const std::string held = "HOLD" + std::string(size - 4, 'x');
        Feed(c, 1, held.substr(0, size / 2));
        Feed(c, 1, "HOLD" + held.substr(size / 2 + 4));
        c.Finish(1);
        const bool copied = size <= limit;
        EXPECT_EQ(peers.received[kToServer],
                  copied ? "HELLO" + held.substr(0, size / 2) + "HOLD" + held.substr(size / 2 + 4) : "HELLO")
            << size;
        EXPECT_EQ(c.Stats().heldAtEnd, size);
        EXPECT_EQ(c.Stats().heldUncopied, copied ? 0u : size);
    }

    HostConnection c(host, nullptr, &sink, 1);
    Feed(c, 1, "HELLO");
    const std::string piece = "HOLD" + std::string(65536 - 4, 'x');
    const long long before = g_heapBytes.load() - FakeCounter("fake_HeldRoom");
    for (int i = 0; i < 64; ++i)
        Feed(c, 1, piece);
    const long long host = g_heapBytes.load() - FakeCounter("fake_HeldRoom") - before;
    EXPECT_LT(host, 64 * 1024) << "the host's heap grew by " << host << " bytes beside a 4 MiB held packet";
    c.Finish(1);
    EXPECT_EQ(sink.events, (Events {{kToServer, "HELLO"}}));
    EXPECT_EQ(c.Stats().heldUncopied, 64u * 65536);
}

TEST_F(HostConnectionTest, TheAnalyserMasksThroughTheReplySlots)
{
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    {
        Analyser analyser(host.AllocateReplySlot(), WordMask::FromText("secret\n"), OutputFormat::kJson, out);
        HostConnection c(host, &analyser, &sink, 7);
        Feed(c, 1, "HELLO");
        Feed(c, 1, "ASK:my SeCrEt word");
        Feed(c, 2, "ASK:nothing to hide");
        EXPECT_EQ(
            sink.events,
            (Events {{kToServer, "HELLO"}, {kToServer, "ASK:my ****** word"}, {kToClient, "ASK:nothing to hide"}}));
        EXPECT_EQ(analyser.Records(), 2u);
        EXPECT_EQ(analyser.ChangedRecords(), 1u);
    }
    std::fclose(out);
    std::string lines(text, size);
    std::free(text);
    EXPECT_EQ(lines,
              "{\"connection\":7,\"direction\":1,\"sender\":\"\\\"[myself]\\\" me@example.org\","
              "\"recipient\":\"\\\"Ann\\\" ann@example.org\",\"items\":[{\"caption\":\"Message Body\",\"flag\":0,"
              "\"text\":\"my SeCrEt word\",\"replacement\":\"my ****** word\"}]}\n"
              "{\"connection\":7,\"direction\":2,\"sender\":\"\\\"[myself]\\\" me@example.org\","
              "\"recipient\":\"\\\"Ann\\\" ann@example.org\",\"items\":[{\"caption\":\"Message Body\",\"flag\":0,"
              "\"text\":\"nothing to hide\"}]}\n");
}

TEST_F(HostConnectionTest, CallsIntoOneConnectionNeverOverlapAndEachDirectionKeepsItsOrder)
{
    {
        HostConnection c(host, nullptr, &sink, 1);
        Feed(c, 1, "HELLO|");
        std::string sent[3];
        auto writer = [&](int32_t direction) {
            for (int i = 0; i < 300; ++i) {
                std::string chunk =
                    (i % 3 == 0 ? "HOLD" : "") + std::to_string(direction) + ":" + std::to_string(i) + "|";
                sent[direction] += chunk;
                Feed(c, direction, chunk);
            }
            std::string last = "end" + std::to_string(direction) + "|";
            sent[direction] += last;
            Feed(c, direction, last);
        };
        std::thread a(writer, 1), b(writer, 2);
        a.join();
        b.join();
        EXPECT_EQ(FakeCounter("fake_Overlaps"), 0);
        EXPECT_EQ(sink.received[kToServer], "HELLO|" + sent[1]);
        EXPECT_EQ(sink.received[kToClient], sent[2]);
    }
    EXPECT_EQ(FakeCounter("fake_LiveConnections"), 0);
}

}  // namespace
