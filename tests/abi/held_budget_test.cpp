// The budget for the bytes all connections hold back, set small in the
// configuration file: once it is passed, the connection holding the most
// passes its held stanza on unread, keeps process mode and reads again behind
// that stanza, while the others keep holding. The limits are read once per
// loaded library, so this file holds one case.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config_folder.h"
#include "test_files.h"
#include "test_host.h"

using test_files::ReadFile;
using test_host::SSent;

namespace {

constexpr int32_t CLIENT = IMINSP_DIR_CLIENT_TO_SERVER;

std::string StanzaStart(size_t bytes) { return "<message to='a@example.org'><body>" + std::string(bytes, 'x'); }
const char STANZA_END[] = "</body></message>";
const char NEXT[] = "<message to='a@example.org'><body>next</body></message>";

// Everything the host was given for connection id so far.
std::string SentFor(const test_host::TestHost& host, int id)
{
    std::string out;
    for (const SSent& s : host.sent) {
        EXPECT_EQ(s.state, IMINSP_STATE_PROCESS_MODE);
        if (s.connection == id)
            out += s.bytes;
    }
    return out;
}

// Writes the configuration once for the process: a budget of 4 MiB, tracing
// into a folder of its own; the folder's name.
const std::string& Configured()
{
    static const test_host::ConfigFolder config("held_budget");
    static const bool written = [] {
        if (config.Ok())
            config.Write("\"DumpJabberTraffic\"=dword:00000001\r\n\"DumpJabberTrafficPath\"=\"" + config.Path() +
                         "\"\r\n\"HeldBytesBudgetMiB\"=dword:00000004\r\n");
        return true;
    }();
    (void)written;
    return config.Path();
}

// One connection's peer, written to from whichever thread passes its bytes on.
struct SPeer {
    std::mutex lock;
    std::string received;
    bool detected = false;
    static void IMINSP_STDCALL OnSend(uintptr_t context, uint32_t state, int32_t, const uint8_t* data, uint32_t length,
                                      int32_t)
    {
        SPeer& peer = *reinterpret_cast<SPeer*>(context);
        std::lock_guard<std::mutex> guard(peer.lock);
        peer.detected = peer.detected || state != IMINSP_STATE_PROCESS_MODE;
        peer.received.append(reinterpret_cast<const char*>(data), length);
    }
    static int32_t IMINSP_STDCALL OnAnalyse(uintptr_t, int32_t, SAnalyzeBlock3*, uint32_t, int32_t) { return 0; }
};

}  // namespace

TEST(HeldBudget, TheLargestHolderPassesItsStanzaOnUnreadAndReadsOn)
{
    ASSERT_FALSE(Configured().empty());
    const std::string out = Configured();

    test_host::TestHost host;
    ASSERT_TRUE(host.Ok()) << host.LoadError();
    std::vector<int> ids;
    for (int n = 0; n < 4; ++n)
        ids.push_back(host.Open());
    host.ClearRecords();

    // Three connections hold 2,000 KiB in all (their buffers a half more):
    // within the budget of 4 MiB.
    const std::vector<size_t> sizes = {400 * 1024, 1000 * 1024, 600 * 1024};
    for (size_t n = 0; n < sizes.size(); ++n)
        host.Process(ids[n], CLIENT, StanzaStart(sizes[n]));
    EXPECT_TRUE(host.sent.empty());

    // A fourth passes it: the one holding the most lets its stanza go, unread.
    host.Process(ids[3], CLIENT, StanzaStart(800 * 1024));
    EXPECT_TRUE(SentFor(host, ids[1]) == StanzaStart(sizes[1]));
    for (int n : {0, 2, 3})
        EXPECT_TRUE(SentFor(host, ids[n]).empty()) << n;

    // Its stanza's end goes on unread, and what follows it is read.
    host.Process(ids[1], CLIENT, std::string(1000, 'y') + STANZA_END + NEXT);
    EXPECT_TRUE(SentFor(host, ids[1]) == StanzaStart(sizes[1]) + std::string(1000, 'y') + STANZA_END + NEXT);
    ASSERT_EQ(host.blocks.size(), 1u);
    EXPECT_EQ(host.blocks[0].texts[0].text, "next");

    // The others still hold theirs, and read them whole when they end.
    host.Process(ids[0], CLIENT, STANZA_END);
    EXPECT_TRUE(SentFor(host, ids[0]) == StanzaStart(sizes[0]) + STANZA_END);
    ASSERT_EQ(host.blocks.size(), 2u);
    EXPECT_EQ(host.blocks[1].texts[0].text.size(), sizes[0]);

    const std::string log = ReadFile(out + "/Inspector_Jabber.log");
    const std::string budget =
        " Held bytes are past the budget - the connection holding the most passes them on uninspected\r";
    const std::string once =
        " Memory or the held bytes budget ran short - packets of this connection go on uninspected\r";
    EXPECT_NE(log.find(budget), std::string::npos) << log;
    EXPECT_NE(log.find(once), std::string::npos) << log;
}

// Connections on threads of their own pass the budget again and again and
// pass each other's stanzas on: every byte reaches its peer once, in order.
TEST(HeldBudget, ConnectionsOnManyThreadsPassEachOthersBytesOnWhole)
{
    ASSERT_FALSE(Configured().empty());
    test_host::TestHost host;
    ASSERT_TRUE(host.Ok()) << host.LoadError();
    auto& lib = host.Library();
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 20;
    std::vector<SPeer> peers(THREADS);
    std::vector<std::string> sent(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            SPeer& peer = peers[t];
            void* connection = nullptr;
            lib.ConnectionInit(host.Inspector(), reinterpret_cast<uintptr_t>(&peer), 0, &connection);
            const auto* header = reinterpret_cast<const uint8_t*>(test_host::STREAM_HEADER);
            const auto headerLength = static_cast<uint32_t>(std::strlen(test_host::STREAM_HEADER));
            int32_t protocol = 0, result = 0;
            lib.ConnectionDetect(connection, CLIENT, header, headerLength, &protocol, &result);
            auto feed = [&](const std::string& chunk) {
                sent[t] += chunk;
                lib.ConnectionProcess(connection, CLIENT, reinterpret_cast<const uint8_t*>(chunk.data()),
                                      static_cast<uint32_t>(chunk.size()), &SPeer::OnSend, &SPeer::OnAnalyse);
            };
            feed(test_host::STREAM_HEADER);
            for (int round = 0; round < ROUNDS; ++round) {
                feed(StanzaStart(700 * 1024 + 1000 * static_cast<size_t>(t)));
                feed(std::string(1000, 'y'));
                feed(std::string(STANZA_END) + NEXT);
            }
            lib.ConnectionDone(connection, 0, 0);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Six connections of about 1 MiB each: the budget was passed.
    EXPECT_NE(ReadFile(Configured() + "/Inspector_Jabber.log").find("Held bytes are past the budget"),
              std::string::npos);
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_FALSE(peers[t].detected) << t;
        EXPECT_TRUE(peers[t].received == sent[t])
            << t << ": " << peers[t].received.size() << " of " << sent[t].size() << " bytes";
    }
}

#endif
