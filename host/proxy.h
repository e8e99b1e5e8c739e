// A TCP proxy that puts the plug-in between chat clients and their server:
// every accepted connection gets a connection to the server and a thread that
// moves the bytes of both directions through one HostConnection. With a
// certificate it terminates TLS (STARTTLS, or TLS from the first byte) so
// that the plug-in sees the plaintext.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "plugin_host.h"
#include "tls.h"

namespace iminsp_host {

struct ProxyOptions {
    std::string listen;            // HOST:PORT, [V6]:PORT or PORT (loopback then); port 0 picks a free one
    std::string connect;           // HOST:PORT
    size_t readSize = 65536;       // bytes asked for per read
    size_t queueLimit = 4u << 20;  // stop reading a side while this much waits for its peer
    int connectTimeoutMs = 10000;
    int handshakeTimeoutMs = 30000;  // for each TLS handshake
    int drainTimeoutMs = 10000;      // for the last bytes to the side that survives a failure
    bool verbose = false;
    // With a certificate and key the proxy terminates TLS; without them a
    // STARTTLS session passes through encrypted.
    TlsSettings tls;
    bool directTls = false;  // TLS from the first byte on both sides (port 5223)
    // Called once the proxy listens, with the port it listens on.
    std::function<void(uint16_t port)> onListening;
    // Starts the thread of one connection; throws std::system_error as
    // std::thread does when none can be made. Tests replace it.
    std::function<std::thread(std::function<void()> run)> startThread = [](std::function<void()> run) {
        return std::thread(std::move(run));
    };

    bool TerminatesTls() const { return !tls.certFile.empty(); }
};

// Runs until SIGINT or SIGTERM; returns 0 on a clean stop, 2 when it cannot
// listen, resolve or load its certificates, with the reason in *error.
int RunProxy(const ProxyOptions& options, PluginHost& host, Analyser& analyser, std::string* error);

// Splits HOST:PORT (HOST may be [v6]); false when malformed.
bool SplitHostPort(const std::string& text, std::string* host, std::string* port);

// A non-blocking listening socket on address, with the system's largest
// backlog; -1 with the reason in *error.
int OpenListener(const std::string& address, std::string* error);
// Accepts every connection waiting on the listener, handing each to accepted
// (descriptor and peer address); returns how many it took. When it stopped
// for want of a descriptor or of memory (EMFILE, ENFILE, ENOBUFS, ENOMEM)
// *shortage is that errno, else 0.
size_t AcceptWaiting(int listener, const std::function<void(int fd, const sockaddr_storage& peer)>& accepted,
                     int* shortage = nullptr);

}  // namespace iminsp_host
