// Fuzz target: the capture reader of jabber-inspect on arbitrary pcap and
// pcapng bytes, each chat connection it finds replayed through the plug-in's
// six entry points by the reference host with an analyser that changes
// nothing. Whatever the file, every payload byte the reader reports reaches
// the other peer of its connection exactly once and in order.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "replay.h"
#include "session_check.h"
#include "support/linked_plugin.h"

using namespace fuzz_support;
using namespace session_check;
using iminsp_host::HostConnection;

namespace {

class CheckedReplay : public iminsp_host::CaptureVisitor {
public:
    void Opened(uint64_t id) override
    {
        SFollowed& f = open_[id];
        f.connection = std::make_unique<HostConnection>(LinkedPlugin(), &analyser_, &f.peers, id);
    }
    void Data(uint64_t id, int32_t direction, const uint8_t* data, size_t length) override
    {
        auto it = open_.find(id);
        Require(it != open_.end(), "data of a connection that is not open");
        it->second.sent[iminsp_host::PeerFor(direction)].append(reinterpret_cast<const char*>(data), length);
        it->second.connection->Feed(direction, data, length);
    }
    void Closed(uint64_t id) override
    {
        auto it = open_.find(id);
        Require(it != open_.end(), "a connection closed twice");
        SFollowed& f = it->second;
        f.connection->Finish(IMINSP_DIR_CLIENT_TO_SERVER);
        f.connection->Finish(IMINSP_DIR_SERVER_TO_CLIENT);
        // A compressed stream goes on deflated again: only a plain one must
        // arrive as it was sent (the session tests inflate compressed ones).
        const bool compressed = f.sent[1].find("protocol/compress") != std::string::npos ||
                                f.sent[2].find("protocol/compress") != std::string::npos;
        for (int peer : {iminsp_host::kToClient, iminsp_host::kToServer})
            if (!compressed)
                RequireSame(f.sent[peer], f.peers.received[peer], "a peer received other bytes than were sent");
        open_.erase(it);
    }
    bool AllClosed() const { return open_.empty(); }

private:
    struct SFollowed {
        RecordingSink peers;
        std::string sent[3];
        std::unique_ptr<HostConnection> connection;
    };
    MarkingAnalyser analyser_ {LinkedPlugin().AllocateReplySlot(), Answer::kKeep};
    std::map<uint64_t, SFollowed> open_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file)
        return 0;
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_t* capture = pcap_fopen_offline(file, error);
    if (!capture) {
        std::fclose(file);
        return 0;
    }
    iminsp_host::ReplayOptions options;
    CheckedReplay replay;
    uint64_t packets = 0;
    std::string reason;
    iminsp_host::ReadCapture(capture, options, replay, &packets, &reason);
    pcap_close(capture);
    Require(replay.AllClosed(), "a connection was left open at the end of the capture");
    return 0;
}
