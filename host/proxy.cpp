#include "proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace iminsp_host {

namespace {

using Clock = std::chrono::steady_clock;

// Self-pipe written by the signal handler; every loop polls its read end,
// which is not drained while a proxy runs, so one byte stops them all. It is
// made once and never closed, and the handler stays installed: a signal that
// comes late, even after the proxy stopped, only adds a byte to the pipe.
int g_stopPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int)
{
    int saved = errno;
    char byte = 1;
    ssize_t ignored = write(g_stopPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool InstallStopSignals(std::string* error)
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction action { };
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        signal(SIGPIPE, SIG_IGN);
        ok = true;
    });
    if (!ok) {
        *error = "cannot create the stop pipe";
        return false;
    }
    // A stop left over from an earlier run (or a late signal) must not end
    // this one.
    char buffer[64];
    while (read(g_stopPipe[0], buffer, sizeof buffer) > 0) { }
    return true;
}

bool StopRequested()
{
    pollfd p {g_stopPipe[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

std::string AddressText(const sockaddr* addr)
{
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    socklen_t len = addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    getnameinfo(addr, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    return addr->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

struct Resolved {
    sockaddr_storage addr {};
    socklen_t length = 0;
    std::string host;  // as given, for checking the server's certificate
};

bool Resolve(const std::string& text, bool passive, Resolved* out, std::string* error)
{
    std::string host, port;
    if (!SplitHostPort(text, &host, &port)) {
        *error = "expected HOST:PORT, got \"" + text + "\"";
        return false;
    }
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* found = nullptr;
    out->host = host.empty() ? "127.0.0.1" : host;
    int rc = getaddrinfo(out->host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || !found) {
        *error = "cannot resolve " + text + ": " + gai_strerror(rc);
        return false;
    }
    std::memcpy(&out->addr, found->ai_addr, found->ai_addrlen);
    out->length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

// The kernel's limit for a listen backlog; asking for less drops
// connections of a burst.
int SystemBacklog()
{
    std::ifstream limit("/proc/sys/net/core/somaxconn");
    int value = 0;
    if (limit >> value && value > 0)
        return value;
    return SOMAXCONN;
}

int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

const char* SideName(int side) { return side == kToClient ? "client" : "server"; }

// The socket of peer p delivers direction p: the client's socket (kToClient,
// 1) carries direction 1, the server's (kToServer, 2) direction 2.
Peer Other(int side) { return side == kToClient ? kToServer : kToClient; }

// One proxied connection: the accepted client socket, the socket to the
// server, and the bytes waiting for each of them.
class ProxyConnection : public PeerSink {
public:
    ProxyConnection(const ProxyOptions& options, const TlsContexts* tls, PluginHost& host, Analyser& analyser,
                    const Resolved& server, int clientFd, uint64_t id, std::string peerText)
        : options_(options),
          tls_(tls),
          host_(host),
          analyser_(analyser),
          server_(server),
          id_(id),
          peerText_(std::move(peerText))
    {
        end_[kToClient].Adopt(clientFd);
    }
    ~ProxyConnection() override { CloseSockets(); }

    // False, with the client's socket closed and a log line, when no thread
    // can be made for it.
    bool Start()
    {
        try {
            thread_ = options_.startThread([this] { Run(); });
            return true;
        } catch (const std::system_error& e) {
            Log("client " + peerText_ + " refused: no thread for it (" + e.what() + "); closed");
        } catch (const std::bad_alloc&) {
            Log("client " + peerText_ + " refused: no memory for its thread; closed");
        }
        CloseSockets();
        return false;
    }
    bool Done() const { return done_.load(); }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    void Send(Peer to, const uint8_t* data, size_t length) override
    {
        out_[to].bytes.append(reinterpret_cast<const char*>(data), length);
    }

private:
    struct Queue {
        std::string bytes;
        size_t sent = 0;
        size_t Waiting() const { return bytes.size() - sent; }
    };

    enum class Phase {
        kOpen,             // bytes flow through the plug-in
        kDrainForTls,      // <proceed/> seen: the plaintext still queued goes out first
        kHandshakeClient,  // TLS with the client, the proxy as server
        kHandshakeServer,  // TLS with the server, the proxy as client
    };

    void CloseSockets()
    {
        end_[kToClient].Close();
        end_[kToServer].Close();
    }

    void Log(const std::string& text) const
    {
        std::fprintf(stderr, "jabber-inspect: [%llu] %s\n", static_cast<unsigned long long>(id_), text.c_str());
    }

    bool ConnectServer()
    {
        int fd = socket(server_.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failedStep_ = "cannot open a socket to the server";
            return false;
        }
        SetNonBlocking(fd);
        end_[kToServer].Adopt(fd);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&server_.addr), server_.length) == 0)
            return true;
        if (errno != EINPROGRESS)
            return false;
        pollfd p[2] = {{fd, POLLOUT, 0}, {g_stopPipe[0], POLLIN, 0}};
        int rc;
        do
            rc = poll(p, 2, options_.connectTimeoutMs);
        while (rc < 0 && errno == EINTR);
        if (rc <= 0 || (p[1].revents & POLLIN))
            return false;
        int soError = 0;
        socklen_t len = sizeof soError;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        errno = soError;
        return soError == 0;
    }

    // The connection's thread: whatever happens to it, its sockets are
    // closed and the proxy goes on.
    void Run()
    {
        try {
            ServeClient();
        } catch (const std::exception& e) {
            Log("client " + peerText_ + ": " + e.what() + "; closed");
        }
        CloseSockets();
        done_ = true;
    }

    void ServeClient()
    {
        SetNonBlocking(end_[kToClient].Fd());
        int one = 1;
        setsockopt(end_[kToClient].Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!ConnectServer()) {
            Log("client " + peerText_ + ": " + failedStep_ + " (" + std::strerror(errno) + "); closed");
            return;
        }
        setsockopt(end_[kToServer].Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (options_.verbose)
            Log("client " + peerText_ + " connected to " + options_.connect);

        std::string failure;
        {
            HostConnection connection(host_, &analyser_, this, id_, options_.verbose);
            connection_ = &connection;
            watching_ = !options_.directTls;
            if (!options_.directTls || BeginClientHandshake(&failure))
                Pump(&failure);
            CloseSockets();
            LogClosed(connection.Stats(), failure);
            connection_ = nullptr;
        }
    }

    void LogClosed(const ConnectionStats& s, const std::string& failure) const
    {
        std::string reason = failure.empty() ? "" : " (" + failure + ")";
        char line[640];
        std::snprintf(line, sizeof line,
                      "client %s closed%s: client->server %llu bytes in %llu chunks, %llu out; "
                      "server->client %llu bytes in %llu chunks, %llu out; %s%s",
                      peerText_.c_str(), reason.c_str(), static_cast<unsigned long long>(s.bytesIn[1]),
                      static_cast<unsigned long long>(s.chunksIn[1]),
                      static_cast<unsigned long long>(s.bytesOut[kToServer]),
                      static_cast<unsigned long long>(s.bytesIn[2]), static_cast<unsigned long long>(s.chunksIn[2]),
                      static_cast<unsigned long long>(s.bytesOut[kToClient]),
                      s.acceptances ? "inspected" : "not recognised, passed through",
                      tlsText_.empty() ? "" : ("; " + tlsText_).c_str());
        Log(line);
    }

    // Moves bytes until both sides have closed, a socket breaks or a stop is
    // requested.
    void Pump(std::string* failure)
    {
        // Left uninitialised: an idle connection's pages are never touched.
        bufferSize_ = options_.readSize ? options_.readSize : 65536;
        buffer_.reset(new uint8_t[bufferSize_]);
        for (;;) {
            if (phase_ == Phase::kOpen) {
                EndFinishedDirections();
                if (!readOpen_[1] && !readOpen_[2] && out_[kToClient].Waiting() == 0 && out_[kToServer].Waiting() == 0)
                    return;
            }
            if (phase_ == Phase::kDrainForTls && out_[kToClient].Waiting() == 0 && out_[kToServer].Waiting() == 0 &&
                !BeginClientHandshake(failure))
                return;

            pollfd p[3];
            int timeout = PollSet(p);
            int rc = poll(p, 3, timeout);
            if (rc < 0) {
                if (errno == EINTR)
                    continue;
                *failure = std::string("poll: ") + std::strerror(errno);
                return;
            }
            if (p[0].revents & POLLIN) {
                *failure = "proxy stopping";
                return;
            }
            if (phase_ == Phase::kHandshakeClient || phase_ == Phase::kHandshakeServer) {
                if (!StepHandshake(p, failure))
                    return;
                continue;
            }
            for (int side : {kToClient, kToServer}) {
                if (!Serve(side, p[side].revents, failure)) {
                    SaveForSurvivor(side);
                    return;
                }
            }
            // Write at once what the reads produced; poll covers the rest.
            for (int side : {kToClient, kToServer}) {
                if (out_[side].Waiting() > 0 && !Flush(side, failure)) {
                    SaveForSurvivor(side);
                    return;
                }
            }
        }
    }

    // A direction whose sender has closed ends its peer's write side once
    // everything for that peer has been written.
    void EndFinishedDirections()
    {
        for (int side : {kToClient, kToServer}) {
            Peer to = Other(side);
            if (!readOpen_[side] && !shutDown_[to] && out_[to].Waiting() == 0) {
                end_[to].CloseWrite();
                shutDown_[to] = true;
            }
        }
    }

    // Fills the poll set for the phase; returns the poll timeout.
    int PollSet(pollfd p[3])
    {
        p[0] = {g_stopPipe[0], POLLIN, 0};
        int timeout = -1;
        for (int side : {kToClient, kToServer}) {
            short events = 0;
            const SocketEnd& end = end_[side];
            switch (phase_) {
            case Phase::kOpen:
                if (readOpen_[side] && out_[Other(side)].Waiting() < options_.queueLimit) {
                    events |= end.ReadEvents();
                    if (end.HasBuffered())
                        timeout = 0;  // decrypted bytes poll cannot see
                }
                if (out_[side].Waiting() > 0)
                    events |= end.WriteEvents();
                break;
            case Phase::kDrainForTls:
                if (out_[side].Waiting() > 0)
                    events |= end.WriteEvents();
                break;
            case Phase::kHandshakeClient:
            case Phase::kHandshakeServer:
                if ((phase_ == Phase::kHandshakeClient) == (side == kToClient)) {
                    events = end.ReadEvents();
                    timeout = RemainingMs(handshakeDeadline_);
                }
                break;
            }
            // A socket with nothing left to read or write is left out: a
            // hung-up socket would wake poll at once, every time.
            p[side] = {events ? end.Fd() : -1, events, 0};
        }
        return timeout;
    }

    // Writes what is due to side and reads what it sent; false when it broke.
    bool Serve(int side, short revents, std::string* failure)
    {
        if (revents && out_[side].Waiting() > 0 && !Flush(side, failure))
            return false;
        if (phase_ != Phase::kOpen || !readOpen_[side] || (!revents && !end_[side].HasBuffered()))
            return true;
        // A TLS session may hold several records: read them while the peer's
        // queue has room.
        do {
            size_t got = 0;
            std::string why;
            switch (end_[side].Read(buffer_.get(), bufferSize_, &got, &why)) {
            case Io::kDone: Deliver(side, buffer_.get(), got); break;
            case Io::kWait: return true;
            case Io::kClosed:
                readOpen_[side] = false;
                connection_->Finish(side);
                return true;
            case Io::kFailed: *failure = std::string(SideName(side)) + " read: " + why; return false;
            }
        } while (phase_ == Phase::kOpen && end_[side].HasBuffered() &&
                 out_[Other(side)].Waiting() < options_.queueLimit);
        return true;
    }

    // Hands a chunk read from side to the plug-in, watching the plaintext for
    // the STARTTLS exchange.
    void Deliver(int side, const uint8_t* data, size_t length)
    {
        if (!watching_) {
            connection_->Feed(side, data, length);
            return;
        }
        if (side == kToClient) {
            watch_.FromClient(data, length);
            connection_->Feed(side, data, length);
            return;
        }
        size_t proceedEnd = watch_.FromServer(data, length);
        if (proceedEnd == 0 || !options_.TerminatesTls()) {
            connection_->Feed(side, data, length);
            if (proceedEnd)
                PassStartTlsThrough();
            return;
        }
        connection_->Feed(side, data, proceedEnd);
        if (proceedEnd < length)
            Log("STARTTLS: " + std::to_string(length - proceedEnd) +
                " byte(s) the server sent after <proceed/> dropped");
        ProceedToTls();
    }

    void PassStartTlsThrough()
    {
        watching_ = false;
        tlsText_ = "STARTTLS passed through encrypted, not inspected";
        Log("STARTTLS: the session goes on encrypted and is not inspected "
            "(start the proxy with --tls-cert and --tls-key to inspect it)");
    }

    void ProceedToTls()
    {
        watching_ = false;
        // Whatever the plug-in still holds of the plaintext goes out before
        // the handshakes start.
        connection_->Finish(IMINSP_DIR_SERVER_TO_CLIENT);
        connection_->Finish(IMINSP_DIR_CLIENT_TO_SERVER);
        phase_ = Phase::kDrainForTls;
        if (options_.verbose)
            Log("STARTTLS: the server proceeds; TLS with the client, then with the server");
    }

    bool BeginClientHandshake(std::string* failure)
    {
        return BeginHandshake(kToClient, tls_->TowardsClients(), "", failure);
    }

    bool BeginHandshake(int side, SSL_CTX* context, const std::string& name, std::string* failure)
    {
        std::string why;
        if (!end_[side].StartTls(context, side == kToClient, name, &why)) {
            *failure = "TLS with the " + std::string(SideName(side)) + ": " + why;
            Log(*failure);
            return false;
        }
        phase_ = side == kToClient ? Phase::kHandshakeClient : Phase::kHandshakeServer;
        handshakeDeadline_ = Clock::now() + std::chrono::milliseconds(options_.handshakeTimeoutMs);
        return AdvanceHandshake(side, failure);
    }

    bool StepHandshake(const pollfd p[3], std::string* failure)
    {
        const int side = phase_ == Phase::kHandshakeClient ? kToClient : kToServer;
        if (p[side].revents == 0) {
            if (RemainingMs(handshakeDeadline_) > 0)
                return true;
            *failure = "TLS handshake with the " + std::string(SideName(side)) + " timed out";
            Log(*failure);
            return false;
        }
        return AdvanceHandshake(side, failure);
    }

    // One step of the handshake on side; on completion the next one starts.
    bool AdvanceHandshake(int side, std::string* failure)
    {
        std::string why;
        switch (end_[side].Handshake(&why)) {
        case Io::kWait: return true;
        case Io::kDone: break;
        case Io::kClosed:
        case Io::kFailed:
            *failure = "TLS handshake with the " + std::string(SideName(side)) + " failed: " + why;
            Log(*failure);
            return false;
        }
        if (side == kToServer) {
            phase_ = Phase::kOpen;
            tlsText_ = "TLS: client " + end_[kToClient].SessionText() + ", server " + end_[kToServer].SessionText();
            if (options_.verbose)
                Log(tlsText_);
            return true;
        }
        // The server's certificate is checked for the name the client asked
        // for, which is the chat domain: in its TLS hello, else in its stream
        // header; without either, for the --connect host.
        std::string name = end_[kToClient].RequestedName();
        if (name.empty())
            name = watch_.StreamTo();
        if (name.empty())
            name = server_.host;
        if (options_.verbose)
            Log("TLS with the client done (" + end_[kToClient].SessionText() +
                "); the server's certificate is "
                "checked for " +
                name);
        return BeginHandshake(kToServer, tls_->TowardsServer(), name, failure);
    }

    // Writes what waits for side; false on a broken socket.
    bool Flush(int side, std::string* failure)
    {
        Queue& q = out_[side];
        while (q.Waiting() > 0) {
            size_t put = 0;
            std::string why;
            Io io =
                end_[side].Write(reinterpret_cast<const uint8_t*>(q.bytes.data()) + q.sent, q.Waiting(), &put, &why);
            if (io == Io::kWait)
                break;
            if (io != Io::kDone) {
                *failure = std::string(SideName(side)) + " write: " + why;
                return false;
            }
            q.sent += put;
        }
        if (q.Waiting() == 0) {
            q.bytes.clear();
            q.sent = 0;
        } else if (q.sent > (1u << 20)) {
            q.bytes.erase(0, q.sent);
            q.sent = 0;
        }
        return true;
    }

    // Side broke: what the plug-in still holds of its stream, and everything
    // queued, goes to the other side before the connection ends.
    void SaveForSurvivor(int broken)
    {
        if (phase_ == Phase::kHandshakeClient || phase_ == Phase::kHandshakeServer)
            return;
        const Peer survivor = Other(broken);
        if (readOpen_[broken])
            connection_->Finish(broken);
        auto deadline = Clock::now() + std::chrono::milliseconds(options_.drainTimeoutMs);
        std::string why;
        while (out_[survivor].Waiting() > 0 && Flush(survivor, &why) && out_[survivor].Waiting() > 0) {
            pollfd p[2] = {{end_[survivor].Fd(), end_[survivor].WriteEvents(), 0}, {g_stopPipe[0], POLLIN, 0}};
            int rc = poll(p, 2, RemainingMs(deadline));
            if (rc == 0 || (rc > 0 && (p[1].revents & POLLIN)))
                break;
        }
        if (out_[survivor].Waiting() > 0)
            Log(std::to_string(out_[survivor].Waiting()) + " byte(s) for the " + SideName(survivor) +
                " could not be delivered");
        end_[survivor].CloseWrite();
    }

    const ProxyOptions& options_;
    const TlsContexts* tls_;
    PluginHost& host_;
    Analyser& analyser_;
    Resolved server_;
    uint64_t id_;
    std::string peerText_;
    const char* failedStep_ = "cannot reach the server";
    SocketEnd end_[3];  // indexed by Peer: kToClient is the client's socket
    Queue out_[3];      // indexed by Peer
    HostConnection* connection_ = nullptr;
    Phase phase_ = Phase::kOpen;
    bool readOpen_[3] = {false, true, true};    // by side: it may still deliver
    bool shutDown_[3] = {false, false, false};  // by side: its write side is closed
    bool watching_ = false;
    StartTlsWatch watch_;
    Clock::time_point handshakeDeadline_;
    std::string tlsText_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t bufferSize_ = 0;
    std::thread thread_;
    std::atomic<bool> done_ {false};
};

void Reap(std::list<std::unique_ptr<ProxyConnection>>* connections)
{
    for (auto it = connections->begin(); it != connections->end();) {
        if ((*it)->Done()) {
            (*it)->Join();
            it = connections->erase(it);
        } else {
            ++it;
        }
    }
}

sockaddr_storage LocalAddress(int fd)
{
    sockaddr_storage local {};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return local;
}

uint16_t PortOf(const sockaddr_storage& address)
{
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                                               : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::string ModeText(const ProxyOptions& options)
{
    if (options.directTls)
        return "; TLS from the first byte on both sides";
    if (options.TerminatesTls())
        return "; STARTTLS terminated with " + options.tls.certFile;
    return "; STARTTLS passes through uninspected";
}

// Accepting with no descriptor left (EMFILE, ENFILE) fails at once while the
// client waits in the backlog, so polling the listener would wake at once,
// every time. Instead the listener rests for a delay that doubles from 10 ms
// to 1 s; the clients wait in the backlog and are served once descriptors
// are free again.
class AcceptPause {
public:
    bool Active() const { return delayMs_ > 0; }
    int DelayMs() const { return delayMs_; }

    void After(size_t took, int shortage, size_t open)
    {
        if (shortage == 0) {
            if (Active())
                std::fprintf(stderr, "jabber-inspect: accepting again (%zu connection(s) open, %llu retries)\n", open,
                             static_cast<unsigned long long>(retries_));
            delayMs_ = 0;
            retries_ = 0;
            return;
        }
        if (!Active() || took > 0) {
            if (!Active())
                std::fprintf(stderr,
                             "jabber-inspect: cannot accept a client (%s) with %zu connection(s) open; "
                             "retrying every %d ms to %d ms\n",
                             std::strerror(shortage), open, kFirstMs, kMostMs);
            delayMs_ = kFirstMs;
        } else {
            delayMs_ = delayMs_ * 2 > kMostMs ? kMostMs : delayMs_ * 2;
        }
        ++retries_;
    }

private:
    static constexpr int kFirstMs = 10;
    static constexpr int kMostMs = 1000;
    int delayMs_ = 0;
    uint64_t retries_ = 0;
};

}  // namespace

bool SplitHostPort(const std::string& text, std::string* host, std::string* port)
{
    if (text.empty())
        return false;
    if (text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        *host = text.substr(1, close - 1);
        *port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            *host = "";
            *port = text;
        } else {
            if (text.find(':') != colon)
                return false;  // a bare IPv6 address needs brackets
            *host = text.substr(0, colon);
            *port = text.substr(colon + 1);
        }
    }
    if (port->empty() || port->find_first_not_of("0123456789") != std::string::npos || std::stoul(*port) > 65535)
        return false;
    return true;
}

int OpenListener(const std::string& address, std::string* error)
{
    Resolved where;
    if (!Resolve(address, true, &where, error))
        return -1;
    int listener = socket(where.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (listener >= 0)
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&where.addr), where.length) != 0 ||
        listen(listener, SystemBacklog()) != 0) {
        *error = "cannot listen on " + address + ": " + std::strerror(errno);
        if (listener >= 0)
            close(listener);
        return -1;
    }
    SetNonBlocking(listener);
    return listener;
}

size_t AcceptWaiting(int listener, const std::function<void(int fd, const sockaddr_storage& peer)>& accepted,
                     int* shortage)
{
    size_t count = 0;
    if (shortage)
        *shortage = 0;
    for (;;) {
        sockaddr_storage peer {};
        socklen_t peerLength = sizeof peer;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (shortage && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM))
                *shortage = errno;
            return count;  // the queue is empty, or no descriptor is left for now
        }
        ++count;
        accepted(fd, peer);
    }
}

int RunProxy(const ProxyOptions& options, PluginHost& host, Analyser& analyser, std::string* error)
{
    Resolved serverAddr;
    if (!Resolve(options.connect, false, &serverAddr, error))
        return 2;
    TlsContexts tls;
    if (options.directTls && !options.TerminatesTls()) {
        *error = "TLS from the first byte needs a certificate and key";
        return 2;
    }
    if (options.TerminatesTls() && !tls.Load(options.tls, error))
        return 2;
    if (options.TerminatesTls() && options.tls.insecure)
        std::fprintf(stderr, "jabber-inspect: warning: the server's certificate is not checked (--tls-insecure); "
                             "anyone between the proxy and the server can read and change the chats\n");
    if (!InstallStopSignals(error))
        return 2;
    int listener = OpenListener(options.listen, error);
    if (listener < 0)
        return 2;
    const sockaddr_storage local = LocalAddress(listener);
    const uint16_t port = PortOf(local);
    std::fprintf(stderr, "jabber-inspect: proxy listening on %s, server %s%s\n",
                 AddressText(reinterpret_cast<const sockaddr*>(&local)).c_str(), options.connect.c_str(),
                 ModeText(options).c_str());
    if (options.onListening)
        options.onListening(port);

    std::list<std::unique_ptr<ProxyConnection>> connections;
    uint64_t nextId = 0;
    auto start = [&](int fd, const sockaddr_storage& peer) {
        const uint64_t id = ++nextId;
        const std::string peerText = AddressText(reinterpret_cast<const sockaddr*>(&peer));
        try {
            auto connection =
                std::make_unique<ProxyConnection>(options, &tls, host, analyser, serverAddr, fd, id, peerText);
            fd = -1;  // the connection owns it now
            connections.push_back(nullptr);
            if (connection->Start())
                connections.back() = std::move(connection);
            else
                connections.pop_back();
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "jabber-inspect: [%llu] client %s refused: no memory for it; closed\n",
                         static_cast<unsigned long long>(id), peerText.c_str());
            if (fd >= 0)
                close(fd);
        }
    };
    AcceptPause pause;
    for (;;) {
        pollfd p[2] = {{g_stopPipe[0], POLLIN, 0}, {listener, POLLIN, 0}};
        int rc = poll(p, pause.Active() ? 1 : 2, pause.Active() ? pause.DelayMs() : 1000);
        if (rc < 0 && errno != EINTR)
            break;
        if (StopRequested())
            break;
        Reap(&connections);
        if (pause.Active() || (rc > 0 && (p[1].revents & POLLIN))) {
            int shortage = 0;
            const size_t took = AcceptWaiting(listener, start, &shortage);
            pause.After(took, shortage, connections.size());
        }
    }
    close(listener);
    std::fprintf(stderr, "jabber-inspect: proxy stopping, %zu connection(s) open\n", connections.size());
    for (auto& c : connections)
        c->Join();
    connections.clear();
    return 0;
}

}  // namespace iminsp_host
