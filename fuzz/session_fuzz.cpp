// Fuzz target: a plain session through the plug-in's six entry points, driven
// by the reference host. The first byte picks how the analyser answers and
// whether a stream header opens the session; the rest are chunks of both
// directions. Whatever the traffic, each peer receives every byte sent
// towards it exactly once and in order, except that each text the analyser
// replaced stands there, once, as its replacement.
#include <cstdint>
#include <string>
#include <vector>

#include "session_check.h"
#include "support/linked_plugin.h"

using namespace fuzz_support;
using namespace session_check;
using iminsp_host::HostConnection;
using iminsp_host::PeerFor;

namespace {

const char HEADER[] = "<?xml version='1.0'?><stream:stream to='example.org' xmlns='jabber:client' "
                      "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 18))
        return 0;
    const uint8_t mode = data[0];
    std::vector<SChunk> chunks = ReadChunks(data + 1, size - 1);
    if (mode & 4)
        chunks.insert(chunks.begin(), SChunk {IMINSP_DIR_CLIENT_TO_SERVER, HEADER});
    const auto answer = static_cast<Answer>(mode & 3);
    for (const SChunk& c : chunks)
        if (answer != Answer::kKeep && Unmarkable(c.bytes))
            return 0;

    iminsp_host::PluginHost& plugin = LinkedPlugin();
    MarkingAnalyser analyser(plugin.AllocateReplySlot(), answer);
    RecordingSink peers;
    std::string sent[3];  // by peer
    {
        HostConnection connection(plugin, &analyser, &peers, 1);
        Require(connection.Valid(), "no connection");
        for (const SChunk& c : chunks) {
            sent[PeerFor(c.direction)] += c.bytes;
            connection.Feed(c.direction, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        }
        connection.Finish(IMINSP_DIR_CLIENT_TO_SERVER);
        connection.Finish(IMINSP_DIR_SERVER_TO_CLIENT);
        Require(connection.Stats().badDirections == 0, "a packet went to no peer");
    }

    std::vector<bool> seenTowards[3];
    for (int peer : {iminsp_host::kToClient, iminsp_host::kToServer}) {
        std::string restored = peers.received[peer];
        if (answer != Answer::kKeep)
            Require(analyser.Restore(peers.received[peer], &restored, &seenTowards[peer]),
                    "a replacement arrived mangled or twice");
        RequireSame(sent[peer], restored, "a peer received other bytes than were sent towards it");
    }
    for (size_t n = 0; answer != Answer::kKeep && n < analyser.Texts().size(); ++n)
        Require(seenTowards[1][n] + seenTowards[2][n] == (analyser.Answered(n) ? 1 : 0),
                "a replaced text did not arrive exactly once");
    return 0;
}
