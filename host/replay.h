// Replays a capture file (pcap or pcapng) through the plug-in: every TCP
// connection to one of the chat ports is followed in both directions and its
// payload is fed to a HostConnection chunk by chunk, in capture order.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "plugin_host.h"

namespace iminsp_host {

struct ReplayOptions {
    std::string capture;
    std::set<uint16_t> ports{5222};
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

// Returns false with a reason in *error when the capture cannot be read.
bool ReplayCapture(const ReplayOptions& options, PluginHost& host, Analyser& analyser, ReplaySummary* summary,
                   std::string* error);

}  // namespace iminsp_host
