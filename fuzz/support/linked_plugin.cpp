#include "linked_plugin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fuzz_support {

iminsp_host::PluginHost& LinkedPlugin()
{
    static iminsp_host::PluginHost* host = [] {
        auto* h = new iminsp_host::PluginHost;
        iminsp_host::PluginLibrary& lib = h->Library();
        lib.Init = &insp_Init;
        lib.Done = &insp_Done;
        lib.ConnectionInit = &insp_ConnectionInit;
        lib.ConnectionDetect = &insp_ConnectionDetect;
        lib.ConnectionProcess = &insp_ConnectionProcess;
        lib.ConnectionDone = &insp_ConnectionDone;
        std::string error;
        Require(h->Start(&error), "the linked plug-in created no inspector");
        return h;
    }();
    return *host;
}

void Require(bool ok, const char* what)
{
    if (ok)
        return;
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

void RequireSame(const std::string& expected, const std::string& actual, const char* what)
{
    if (expected == actual)
        return;
    std::fprintf(stderr, "fuzz: %s\n", session_check::FirstDifference(expected, actual).c_str());
    Require(false, what);
}

std::vector<session_check::SChunk> ReadChunks(const uint8_t* data, size_t size)
{
    std::vector<session_check::SChunk> chunks;
    for (size_t at = 0; at < size;) {
        const int32_t direction = (data[at] & 0x80) ? IMINSP_DIR_SERVER_TO_CLIENT : IMINSP_DIR_CLIENT_TO_SERVER;
        size_t length = 1 + (data[at] & 0x7f);
        ++at;
        if (length > size - at)
            length = size - at;
        if (length == 0)
            break;
        chunks.push_back({direction, std::string(reinterpret_cast<const char*>(data + at), length)});
        at += length;
    }
    return chunks;
}

bool ReadTextRecords(const uint8_t* data, size_t size, bool asMessages, std::vector<SRecord>* records)
{
    for (size_t at = 1; at + 2 <= size;) {
        const uint8_t head = data[at];
        const size_t length = std::min<size_t>(1 + data[at + 1], size - at - 2);
        std::string text(reinterpret_cast<const char*>(data + at + 2), length);
        at += 2 + length;
        if (session_check::Unmarkable(text))
            return false;
        if (asMessages) {
            for (char& c : text)
                if (c == '<' || c == '&' || session_check::Unmarkable(std::string(1, c)))
                    c = ' ';
            text = "<message to='friend@example.org' type='chat'><body>" + text + "</body></message>";
        }
        records->push_back({head, text});
    }
    return true;
}

void FeedInPieces(iminsp_host::HostConnection& connection, int32_t direction, const std::string& bytes, size_t cut)
{
    for (size_t at = 0; at < bytes.size(); at += cut)
        connection.Feed(direction, reinterpret_cast<const uint8_t*>(bytes.data() + at),
                        std::min(cut, bytes.size() - at));
}

void RequireTextArrived(const session_check::MarkingAnalyser& analyser, const std::string& text,
                        const std::string& sent, bool heldNothing)
{
    std::string restored;
    std::vector<bool> seen;
    Require(analyser.Restore(text, &restored, &seen), "a replacement arrived mangled or twice");
    Require(restored == sent.substr(0, restored.size()), "a peer received other text than was sent");
    Require(!heldNothing || restored == sent, "a peer lacks text the plug-in no longer holds");
}

SMarkedConnection::SMarkedConnection(uint8_t mode)
    : analyser(LinkedPlugin().AllocateReplySlot(), static_cast<session_check::Answer>(mode & 3)),
      connection(LinkedPlugin(), &analyser, &peers, 1)
{
}

void RequireTextsArrived(SMarkedConnection& marked, const std::string (&sent)[3], const DecodeBytes& decode,
                         const char* broken)
{
    iminsp_host::HostConnection& connection = marked.connection;
    Require(connection.Stats().badDirections == 0, "a packet went to no peer");
    if (connection.Stats().leftProcessMode != 0)
        return;
    const session_check::RecordingSink received = marked.peers;
    connection.Finish(IMINSP_DIR_CLIENT_TO_SERVER);
    connection.Finish(IMINSP_DIR_SERVER_TO_CLIENT);
    const bool heldNothing = connection.Stats().heldAtEnd == 0;
    for (int peer : {iminsp_host::kToClient, iminsp_host::kToServer}) {
        std::string text;
        Require(decode(peer, received.received[peer], &text), broken);
        RequireTextArrived(marked.analyser, text, sent[peer], heldNothing);
    }
}

}  // namespace fuzz_support
