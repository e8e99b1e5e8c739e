// Loopback sockets, a threaded test server and the proxy fixture shared by
// the proxy's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analyser.h"
#include "plugin_host.h"
#include "proxy.h"

namespace proxy_fixture {

using namespace iminsp_host;
using Clock = std::chrono::steady_clock;

inline int Listen(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 64);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

inline uint16_t FreePort()
{
    uint16_t port;
    close(Listen(&port));
    return port;
}

inline int Connect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool WriteAll(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until EOF or the deadline.
inline std::string ReadAll(int fd, int timeoutMs = 10000)
{
    std::string out;
    char buf[65536];
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return out + "<timeout>";
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Sends text and reads as many bytes back (or until EOF or the deadline).
inline std::string Exchange(int fd, const std::string& text, int timeoutMs = 5000)
{
    if (!WriteAll(fd, text))
        return "<write failed>";
    std::string out;
    char buf[4096];
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < text.size()) {
        int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return out + "<timeout>";
        ssize_t n = recv(fd, buf, std::min(sizeof buf, text.size() - out.size()), 0);
        if (n <= 0)
            return out + "<closed>";
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A server handler that sends back whatever arrives, as it arrives.
inline void Echo(int fd)
{
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        if (!WriteAll(fd, std::string(buf, static_cast<size_t>(n))))
            return;
}

inline std::string Pattern(uint32_t seed, size_t n)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>('a' + (x >> 16) % 26);
    }
    return s;
}

// A server on loopback that runs handler on every accepted connection, each
// in its own thread.
class Server {
public:
    explicit Server(std::function<void(int)> handler) : handler_(std::move(handler))
    {
        fd_ = Listen(&port_);
        thread_ = std::thread([this] {
            for (;;) {
                pollfd p {fd_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) {
                    if (stop_)
                        return;
                    continue;
                }
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0)
                    continue;
                std::lock_guard<std::mutex> lock(mutex_);
                workers_.emplace_back([this, c] {
                    handler_(c);
                    close(c);
                });
            }
        });
    }
    ~Server()
    {
        stop_ = true;
        thread_.join();
        JoinHandlers();
        close(fd_);
    }
    // Waits for the handlers started so far: what they wrote may be read
    // after it.
    void JoinHandlers()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& w : workers_)
            w.join();
        workers_.clear();
    }
    uint16_t Port() const { return port_; }

private:
    std::function<void(int)> handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_ {false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

class ProxyTest : public ::testing::Test {
protected:
    // Runs the proxy on a port of its choosing and waits until it listens:
    // no probe connection reaches the server.
    // With records, the analyser writes them there as JSON lines.
    void Start(uint16_t serverPort, std::FILE* records = nullptr)
    {
        std::string error;
        ASSERT_TRUE(host.Open(FAKE_PLUGIN, &error)) << error;
        analyser = std::make_unique<Analyser>(host.AllocateReplySlot(), WordMask(),
                                              records ? OutputFormat::kJson : OutputFormat::kNone, records);
        options.listen = "127.0.0.1:0";
        options.connect = "127.0.0.1:" + std::to_string(serverPort);
        options.connectTimeoutMs = 2000;
        options.onListening = [this](uint16_t port) { listening.set_value(port); };
        proxy = std::thread([this] { result = RunProxy(options, host, *analyser, &proxyError); });
        auto port = listening.get_future();
        ASSERT_EQ(port.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the proxy does not listen";
        listenPort = port.get();
    }
    // Stops the proxy as SIGTERM does; returns how long that took.
    std::chrono::milliseconds Stop()
    {
        auto start = Clock::now();
        kill(getpid(), SIGTERM);
        proxy.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    void TearDown() override
    {
        if (proxy.joinable())
            Stop();
    }

    PluginHost host;
    std::unique_ptr<Analyser> analyser;
    ProxyOptions options;
    std::promise<uint16_t> listening;
    uint16_t listenPort = 0;
    std::thread proxy;
    int result = -1;
    std::string proxyError;
};

}  // namespace proxy_fixture
