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
#include <cstring>
#include <list>
#include <memory>
#include <thread>
#include <vector>

namespace iminsp_host {

namespace {

// Self-pipe written by the signal handler; every loop polls its read end,
// which is never drained, so one byte stops them all.
int g_stopPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int)
{
    int saved = errno;
    char byte = 1;
    ssize_t ignored = write(g_stopPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

bool StopRequested()
{
    pollfd p{g_stopPipe[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string AddressText(const sockaddr* addr)
{
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    socklen_t len = addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    getnameinfo(addr, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    return addr->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

struct Resolved {
    sockaddr_storage addr{};
    socklen_t length = 0;
};

bool Resolve(const std::string& text, bool passive, Resolved* out, std::string* error)
{
    std::string host, port;
    if (!SplitHostPort(text, &host, &port)) {
        *error = "expected HOST:PORT, got \"" + text + "\"";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || !found) {
        *error = "cannot resolve " + text + ": " + gai_strerror(rc);
        return false;
    }
    std::memcpy(&out->addr, found->ai_addr, found->ai_addrlen);
    out->length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

// One proxied connection: the accepted client socket, the socket to the
// server, and the bytes waiting for each of them.
class ProxyConnection : public PeerSink {
public:
    ProxyConnection(const ProxyOptions& options, PluginHost& host, Analyser& analyser, const Resolved& server,
                    int clientFd, uint64_t id, std::string peerText)
        : options_(options), host_(host), analyser_(analyser), server_(server), id_(id),
          peerText_(std::move(peerText))
    {
        fd_[kToClient] = clientFd;
    }
    ~ProxyConnection() override { CloseSockets(); }

    void CloseSockets()
    {
        for (int& f : fd_) {
            if (f >= 0)
                close(f);
            f = -1;
        }
    }

    void Start() { thread_ = std::thread([this] { Run(); }); }
    bool Done() const { return done_.load(); }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    void Send(Peer to, const uint8_t* data, size_t length) override
    {
        Queue& q = out_[to];
        q.bytes.append(reinterpret_cast<const char*>(data), length);
    }

private:
    struct Queue {
        std::string bytes;
        size_t sent = 0;
        size_t Waiting() const { return bytes.size() - sent; }
    };

    void Log(const std::string& text) const
    {
        std::fprintf(stderr, "jabber-inspect: [%llu] %s\n", static_cast<unsigned long long>(id_), text.c_str());
    }

    bool ConnectServer()
    {
        int fd = socket(server_.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        SetNonBlocking(fd);
        fd_[kToServer] = fd;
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

    // Writes what waits for peer; false on a broken socket.
    bool Flush(Peer to)
    {
        Queue& q = out_[to];
        while (q.Waiting() > 0) {
            ssize_t n = send(fd_[to], q.bytes.data() + q.sent, q.Waiting(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                return false;
            }
            q.sent += static_cast<size_t>(n);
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

    void Run()
    {
        SetNonBlocking(fd_[kToClient]);
        int one = 1;
        setsockopt(fd_[kToClient], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!ConnectServer()) {
            Log("client " + peerText_ + ": cannot reach the server (" + std::strerror(errno) + "); closed");
            CloseSockets();
            done_ = true;
            return;
        }
        setsockopt(fd_[kToServer], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (options_.verbose)
            Log("client " + peerText_ + " connected to " + options_.connect);

        std::string failure;
        {
            HostConnection connection(host_, &analyser_, this, id_, options_.verbose);
            Pump(connection, &failure);
            CloseSockets();
            ConnectionStats s = connection.Stats();
            std::string reason = failure.empty() ? "" : " (" + failure + ")";
            char line[512];
            std::snprintf(line, sizeof line,
                          "client %s closed%s: client->server %llu bytes in %llu chunks, %llu out; "
                          "server->client %llu bytes in %llu chunks, %llu out; %s",
                          peerText_.c_str(), reason.c_str(), static_cast<unsigned long long>(s.bytesIn[1]),
                          static_cast<unsigned long long>(s.chunksIn[1]),
                          static_cast<unsigned long long>(s.bytesOut[kToServer]),
                          static_cast<unsigned long long>(s.bytesIn[2]),
                          static_cast<unsigned long long>(s.chunksIn[2]),
                          static_cast<unsigned long long>(s.bytesOut[kToClient]),
                          s.acceptances ? "inspected" : "not recognised, passed through");
            Log(line);
        }
        done_ = true;
    }

    // Moves bytes until both sides have closed, a socket breaks or a stop is
    // requested.
    void Pump(HostConnection& connection, std::string* failure)
    {
        // readOpen[d]: direction d (1 from the client, 2 from the server) may still deliver.
        bool readOpen[3] = {false, true, true};
        bool shutDown[3] = {false, false, false};  // write side of peer closed
        std::vector<uint8_t> buffer(options_.readSize ? options_.readSize : 65536);
        const int fromFd[3] = {-1, fd_[kToClient], fd_[kToServer]};

        for (;;) {
            // A direction whose sender has closed ends its peer's write side
            // once everything for that peer has been written.
            for (int d = 1; d <= 2; ++d) {
                Peer to = PeerFor(d);
                if (!readOpen[d] && !shutDown[to] && out_[to].Waiting() == 0) {
                    shutdown(fd_[to], SHUT_WR);
                    shutDown[to] = true;
                }
            }
            if (!readOpen[1] && !readOpen[2] && out_[kToClient].Waiting() == 0 && out_[kToServer].Waiting() == 0)
                return;

            pollfd p[3];
            p[0] = {g_stopPipe[0], POLLIN, 0};
            p[1] = {fd_[kToClient], 0, 0};
            p[2] = {fd_[kToServer], 0, 0};
            // p[1] is the client socket: read direction 1, write what goes to the client.
            if (readOpen[1] && out_[kToServer].Waiting() < options_.queueLimit)
                p[1].events |= POLLIN;
            if (out_[kToClient].Waiting() > 0)
                p[1].events |= POLLOUT;
            if (readOpen[2] && out_[kToClient].Waiting() < options_.queueLimit)
                p[2].events |= POLLIN;
            if (out_[kToServer].Waiting() > 0)
                p[2].events |= POLLOUT;
            // A socket with nothing left to read or write is left out: a hung-up
            // socket would wake poll at once, every time.
            for (int d = 1; d <= 2; ++d)
                if (p[d].events == 0)
                    p[d].fd = -1;
            int rc = poll(p, 3, -1);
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
            for (int d = 1; d <= 2; ++d) {
                const short revents = p[d].revents;
                if ((revents & POLLOUT) || ((revents & (POLLERR | POLLHUP)) && out_[d].Waiting() > 0)) {
                    Peer to = static_cast<Peer>(d);  // p[1] is the client's socket, p[2] the server's
                    if (!Flush(to)) {
                        *failure = std::string(to == kToClient ? "client" : "server") + " write: " +
                                   std::strerror(errno);
                        return;
                    }
                }
                // Socket p[d] delivers direction d: the client sends direction 1, the server 2.
                if (readOpen[d] && (revents & (POLLIN | POLLHUP | POLLERR))) {
                    ssize_t n = recv(fromFd[d], buffer.data(), buffer.size(), 0);
                    if (n > 0) {
                        connection.Feed(d, buffer.data(), static_cast<size_t>(n));
                    } else if (n == 0) {
                        readOpen[d] = false;
                        connection.Finish(d);
                    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                        *failure = std::string(d == 1 ? "client" : "server") + " read: " + std::strerror(errno);
                        // Deliver what is already queued for the other side before giving up.
                        connection.Finish(d);
                        Flush(PeerFor(d));
                        return;
                    }
                }
            }
            // Write at once what the reads produced; poll covers the rest.
            for (Peer to : {kToClient, kToServer}) {
                if (out_[to].Waiting() > 0 && !Flush(to)) {
                    *failure = std::string(to == kToClient ? "client" : "server") + " write: " + std::strerror(errno);
                    return;
                }
            }
        }
    }

    const ProxyOptions& options_;
    PluginHost& host_;
    Analyser& analyser_;
    Resolved server_;
    uint64_t id_;
    std::string peerText_;
    int fd_[3] = {-1, -1, -1};  // indexed by Peer: kToClient is the client's socket
    Queue out_[3];               // indexed by Peer
    std::thread thread_;
    std::atomic<bool> done_{false};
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

int RunProxy(const ProxyOptions& options, PluginHost& host, Analyser& analyser, std::string* error)
{
    Resolved listenAddr, serverAddr;
    if (!Resolve(options.listen, true, &listenAddr, error) || !Resolve(options.connect, false, &serverAddr, error))
        return 2;

    if (pipe2(g_stopPipe, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return 2;
    }
    SetNonBlocking(g_stopPipe[1]);
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int listener = socket(listenAddr.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&listenAddr.addr), listenAddr.length) != 0 ||
        listen(listener, 64) != 0) {
        *error = "cannot listen on " + options.listen + ": " + std::strerror(errno);
        if (listener >= 0)
            close(listener);
        return 2;
    }
    SetNonBlocking(listener);
    std::fprintf(stderr, "jabber-inspect: proxy listening on %s, server %s\n",
                 AddressText(reinterpret_cast<sockaddr*>(&listenAddr.addr)).c_str(), options.connect.c_str());

    std::list<std::unique_ptr<ProxyConnection>> connections;
    uint64_t nextId = 0;
    for (;;) {
        pollfd p[2] = {{listener, POLLIN, 0}, {g_stopPipe[0], POLLIN, 0}};
        int rc = poll(p, 2, 1000);
        if (rc < 0 && errno != EINTR)
            break;
        if (StopRequested())
            break;
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->Done()) {
                (*it)->Join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        if (rc <= 0 || !(p[0].revents & POLLIN))
            continue;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto connection = std::make_unique<ProxyConnection>(options, host, analyser, serverAddr, fd, ++nextId,
                                                            AddressText(reinterpret_cast<sockaddr*>(&peer)));
        connection->Start();
        connections.push_back(std::move(connection));
    }
    close(listener);
    std::fprintf(stderr, "jabber-inspect: proxy stopping, %zu connection(s) open\n", connections.size());
    for (auto& c : connections)
        c->Join();
    connections.clear();
    close(g_stopPipe[0]);
    close(g_stopPipe[1]);
    g_stopPipe[0] = g_stopPipe[1] = -1;
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    return 0;
}

}  // namespace iminsp_host
