// A TCP proxy that puts the plug-in between chat clients and their server:
// every accepted connection gets a connection to the server and a thread that
// moves the bytes of both directions through one HostConnection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin_host.h"

namespace iminsp_host {

struct ProxyOptions {
    std::string listen;   // HOST:PORT, [V6]:PORT or PORT (loopback then)
    std::string connect;  // HOST:PORT
    size_t readSize = 65536;                    // bytes asked for per read
    size_t queueLimit = 4u << 20;               // stop reading a side while this much waits for its peer
    int connectTimeoutMs = 10000;
    bool verbose = false;
};

// Runs until SIGINT or SIGTERM; returns 0 on a clean stop, 2 when it cannot
// listen or resolve, with the reason in *error.
int RunProxy(const ProxyOptions& options, PluginHost& host, Analyser& analyser, std::string* error);

// Splits HOST:PORT (HOST may be [v6]); false when malformed.
bool SplitHostPort(const std::string& text, std::string* host, std::string* port);

}  // namespace iminsp_host
