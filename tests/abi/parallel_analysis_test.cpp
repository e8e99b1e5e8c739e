// ParallelAnalysis=1 in the configuration file: analyser calls of two
// connections of one inspector run at once, and each replaces its own text
// through its own reply slots while the other is inside. The limits are read
// once per loaded library, so this file holds one case.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config_folder.h"
#include "test_host.h"

namespace {

std::atomic<int> inside {0};
std::atomic<int> most {0};
AllocateReplySlotFunc allocate = nullptr;

struct SPeer {
    std::string sent;
};

void IMINSP_STDCALL Send(uintptr_t context, uint32_t, int32_t, const uint8_t* data, uint32_t length, int32_t)
{
    reinterpret_cast<SPeer*>(context)->sent.append(reinterpret_cast<const char*>(data), length);
}

// Waits (up to 20 s) for the other call to come in, then replaces the body
// by the context's number, spelt out.
int32_t IMINSP_STDCALL Analyse(uintptr_t context, int32_t, SAnalyzeBlock3* block, uint32_t, int32_t)
{
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) { }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (most.load() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string text = "peer" + std::to_string(reinterpret_cast<SPeer*>(context)->sent.size() % 2);
    bool replaced = block->count == 1 && allocate(0, static_cast<uint32_t>(text.size() + 1));
    if (replaced)
        std::memcpy(block->texts[0], text.c_str(), text.size() + 1);
    --inside;
    return replaced ? 1 : 0;
}

}  // namespace

TEST(ParallelAnalysis, CallsOfTwoConnectionsRunAtOnceEachWithItsOwnSlots)
{
    const test_host::ConfigFolder config("parallel_analysis");
    ASSERT_TRUE(config.Ok());
    config.Write("\"ParallelAnalysis\"=dword:00000001\r\n");

    test_host::TestHost host;
    ASSERT_TRUE(host.Ok()) << host.LoadError();
    allocate = host.Allocate();
    iminsp_host::PluginLibrary& plugin = host.Library();
    const auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    const auto size = [](const std::string& s) { return static_cast<uint32_t>(s.size()); };
    const std::string header = test_host::STREAM_HEADER;
    SPeer peers[2];
    void* connections[2] = {};
    for (int i = 0; i < 2; ++i) {
        plugin.ConnectionInit(host.Inspector(), reinterpret_cast<uintptr_t>(&peers[i]), 0, &connections[i]);
        int32_t protocol = 0;
        int32_t result = 0;
        plugin.ConnectionDetect(connections[i], IMINSP_DIR_CLIENT_TO_SERVER, bytes(header), size(header), &protocol,
                                &result);
        ASSERT_EQ(result, IMINSP_DETECT_ACCEPTED);
        plugin.ConnectionProcess(connections[i], IMINSP_DIR_CLIENT_TO_SERVER, bytes(header), size(header), &Send,
                                 &Analyse);
        ASSERT_EQ(peers[i].sent, header);
        // Peer 0 has sent an even number of bytes, peer 1 an odd one: the
        // texts they write differ.
        peers[i].sent = i == 0 ? "" : "x";
    }
    const std::string message = "<message to='b@x'><body>hello</body></message>";
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            plugin.ConnectionProcess(connections[i], IMINSP_DIR_CLIENT_TO_SERVER, bytes(message), size(message), &Send,
                                     &Analyse);
        });
    for (std::thread& t : threads)
        t.join();
    for (void* connection : connections)
        plugin.ConnectionDone(connection, 0, 0);
    EXPECT_EQ(most.load(), 2);
    EXPECT_EQ(peers[0].sent, "<message to='b@x'><body>peer0</body></message>");
    EXPECT_EQ(peers[1].sent, "x<message to='b@x'><body>peer1</body></message>");
}

#endif
