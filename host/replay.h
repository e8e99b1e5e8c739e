// Replays a capture file (pcap or pcapng) through the plug-in: every TCP
// connection to one of the chat ports is followed in both directions and its
// payload is fed to a HostConnection chunk by chunk, in capture order.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <set>
#include <string>

#include "plugin_host.h"

namespace iminsp_host {

struct ReplayOptions {
    std::string capture;
    // The chat port and the usual ports of XMPP over WebSocket and BOSH.
    std::set<uint16_t> ports {5222, 5280, 5281, 5443};
    // When set, what the host forwarded is written below this folder, one
    // file per connection and peer (conn-N-to-server.bin, conn-N-to-client.bin).
    std::string forwardedDir;
    bool verbose = false;
    // Shows on standard error how much of the file has been read and how
    // many connections were seen; for a terminal.
    bool progress = false;
};

struct ReplaySummary {
    uint64_t packets = 0;
    uint64_t connections = 0;
    uint64_t chunks = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t acceptedConnections = 0;
    uint64_t leftProcessMode = 0;
    uint64_t heldAtEnd = 0;
    uint64_t lostByPlugin = 0;
    uint64_t flushCalls = 0;
};

// What the capture reader reports of each followed chat connection, by its
// number (1, 2, ... in the order they appear), with directions as the
// plug-in counts them (1 client->server, 2 server->client).
class CaptureVisitor {
public:
    virtual ~CaptureVisitor() = default;
    virtual void Opened(uint64_t connection) = 0;
    virtual void Data(uint64_t connection, int32_t direction, const uint8_t* data, size_t length) = 0;
    virtual void Closed(uint64_t connection) = 0;
    // Called before each frame of the capture is read.
    virtual void Frame() { }
};

// Reads an open capture to its end, following the connections to
// options.ports; counts the frames read in *packets. Returns false with a
// reason in *error when reading stopped on an error (what came before was
// reported all the same).
bool ReadCapture(pcap_t* capture, const ReplayOptions& options, CaptureVisitor& visitor, uint64_t* packets,
                 std::string* error);

// Returns false with a reason in *error when the capture cannot be read.
bool ReplayCapture(const ReplayOptions& options, PluginHost& host, Analyser& analyser, ReplaySummary* summary,
                   std::string* error);

}  // namespace iminsp_host
