// The reference host with the plug-in's budget for held bytes set small:
// connections on threads of their own pass the budget again and again, so
// the plug-in passes one connection's held stanza on from another
// connection's call, on that call's thread. Each peer still gets every byte
// sent towards it once and in order, and no session leaves process mode.
// Run under ThreadSanitizer by scripts/test --target tsan.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session_check.h"

using namespace iminsp_host;
using namespace session_check;

namespace {

constexpr int THREADS = 6;
constexpr int ROUNDS = 15;

const char HEADER[] = "<?xml version='1.0'?><stream:stream to='example.org' xmlns='jabber:client' "
                      "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

}  // namespace

TEST(HeldBudgetHost, ThreadsPassingTheBudgetLoseNoByte)
{
    // The limits are read once, when the plug-in makes its inspector.
    char folder[] = "/tmp/held_budget_host_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string config = std::string(folder) + "/config.reg";
    std::ofstream(config, std::ios::binary)
        << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace\\Default]\r\n"
           "\"HeldBytesBudgetMiB\"=dword:00000004\r\n";
    setenv("INSPECTOR_REGISTRY_FILE", config.c_str(), 1);

    std::string error;
    PluginHost plugin;
    ASSERT_TRUE(plugin.Open(REAL_PLUGIN, &error)) << error;
    std::vector<std::string> sent(THREADS);
    std::vector<RecordingSink> peers(THREADS);
    std::vector<ConnectionStats> stats(THREADS);
    {
        std::vector<std::unique_ptr<HostConnection>> connections;
        for (int t = 0; t < THREADS; ++t)
            connections.push_back(std::make_unique<HostConnection>(plugin, nullptr, &peers[t], t + 1));
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                auto feed = [&](const std::string& chunk) {
                    sent[t] += chunk;
                    connections[t]->Feed(IMINSP_DIR_CLIENT_TO_SERVER, reinterpret_cast<const uint8_t*>(chunk.data()),
                                         chunk.size());
                };
                feed(HEADER);
                for (int round = 0; round < ROUNDS; ++round) {
                    // About 1 MiB held per connection: six pass the budget.
                    feed("<message to='a@example.org'><body>" + std::string(700 * 1024 + 999 * t, 'x'));
                    feed(std::string(1000, 'y'));
                    feed("</body></message><message to='a@example.org'><body>next</body></message>");
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        for (int t = 0; t < THREADS; ++t) {
            stats[t] = connections[t]->Stats();
            connections[t]->Finish(IMINSP_DIR_CLIENT_TO_SERVER);
        }
    }
    std::filesystem::remove_all(folder);
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(stats[t].leftProcessMode, 0u) << t;
        EXPECT_TRUE(peers[t].received[kToServer] == sent[t])
            << t << ": " << peers[t].received[kToServer].size() << " of " << sent[t].size() << " bytes";
    }
}
