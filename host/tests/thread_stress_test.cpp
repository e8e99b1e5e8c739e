// Sixteen threads on one inspector of the real plug-in, each with connections
// of its own: every round a thread opens one connection for every session of
// the sample captures and feeds them chunk by chunk in turn, with an analyser
// per connection that replaces every text. What reaches each peer, and the
// texts analysed, must be what one thread alone gets for the same session.
// Run under ThreadSanitizer by scripts/test --target tsan.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session_check.h"

using namespace iminsp_host;
using namespace session_check;

namespace {

constexpr int THREADS = 16;
constexpr int ROUNDS = 10;

struct SOutcome {
    std::string received[3];
    std::vector<std::string> texts;
};

// One connection of a session with its own analyser and peers.
struct SLive {
    SLive(PluginHost& plugin, const SCapturedSession& s)
        : session(s),
          analyser(plugin.AllocateReplySlot(), Answer::kLong),
          connection(std::make_unique<HostConnection>(plugin, &analyser, &peers, 1))
    {
    }
    const SCapturedSession& session;
    MarkingAnalyser analyser;
    RecordingSink peers;
    std::unique_ptr<HostConnection> connection;

    SOutcome Finish()
    {
        connection->Finish(IMINSP_DIR_CLIENT_TO_SERVER);
        connection->Finish(IMINSP_DIR_SERVER_TO_CLIENT);
        connection.reset();
        return {{"", peers.received[1], peers.received[2]}, analyser.Texts()};
    }
};

// Feeds every session on connections of its own, a chunk of each in turn.
std::vector<SOutcome> RunInterleaved(PluginHost& plugin, const std::vector<SCapturedSession>& sessions)
{
    std::vector<std::unique_ptr<SLive>> live;
    for (const SCapturedSession& s : sessions)
        live.push_back(std::make_unique<SLive>(plugin, s));
    for (size_t k = 0;; ++k) {
        bool any = false;
        for (auto& l : live) {
            if (k >= l->session.chunks.size())
                continue;
            const SChunk& chunk = l->session.chunks[k];
            l->connection->Feed(chunk.direction, reinterpret_cast<const uint8_t*>(chunk.bytes.data()),
                                chunk.bytes.size());
            any = true;
        }
        if (!any)
            break;
    }
    std::vector<SOutcome> outcomes;
    for (auto& l : live)
        outcomes.push_back(l->Finish());
    return outcomes;
}

TEST(ThreadStressTest, SixteenThreadsOnOneInspectorGetWhatOneThreadGets)
{
    std::string error;
    const std::vector<SCapturedSession> sessions = LoadCaptures(SAMPLES_DIR, &error);
    ASSERT_FALSE(sessions.empty()) << error;
    PluginHost plugin;
    ASSERT_TRUE(plugin.Open(REAL_PLUGIN, &error)) << error;

    const std::vector<SOutcome> alone = RunInterleaved(plugin, sessions);
    // What differs from the run alone, per thread (each writes its own).
    std::vector<std::vector<std::string>> differences(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::string>& out = differences[static_cast<size_t>(t)];
            for (int round = 0; round < ROUNDS; ++round) {
                const std::vector<SOutcome> got = RunInterleaved(plugin, sessions);
                for (size_t i = 0; i < got.size(); ++i) {
                    const std::string where = sessions[i].name + ", round " + std::to_string(round);
                    for (int peer : {kToClient, kToServer})
                        if (got[i].received[peer] != alone[i].received[peer])
                            out.push_back(where + ": other bytes towards peer " + std::to_string(peer));
                    if (got[i].texts != alone[i].texts)
                        out.push_back(where + ": other texts analysed");
                }
            }
        });
    for (std::thread& t : threads)
        t.join();
    for (int t = 0; t < THREADS; ++t)
        for (const std::string& d : differences[static_cast<size_t>(t)])
            ADD_FAILURE() << "thread " << t << ", " << d;
}

}  // namespace
