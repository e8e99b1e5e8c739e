// The proxy on loopback with the scripted stand-in plug-in: many connections
// at once lose and reorder nothing, a stalled reader on one side does not
// stop the other direction, bytes held at the end still arrive, an
// unreachable server closes the client, SIGTERM stops it cleanly and a late
// second one does no harm, a reset server still gets the client what the
// plug-in held, a burst of connections all get in, and a client the proxy
// cannot serve (no thread, no descriptor) is refused alone, without the
// proxy spinning while descriptors are short.
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "proxy_fixture.h"

using namespace proxy_fixture;

namespace {

TEST_F(ProxyTest, ManyConnectionsAtOnceLoseAndReorderNothing)
{
    const int connections = 12;
    std::mutex mutex;
    std::vector<std::string> serverGot;
    // The server sends its own stream while it reads, then reports what came.
    Server server([&](int fd) {
        std::string first(6, '\0');
        recv(fd, &first[0], 6, MSG_WAITALL);
        uint32_t seed = static_cast<uint32_t>(first[5]);
        std::thread writer([fd, seed] {
            WriteAll(fd, Pattern(seed + 1000, 300000));
            shutdown(fd, SHUT_WR);
        });
        std::string got = first + ReadAll(fd);
        writer.join();
        std::lock_guard<std::mutex> lock(mutex);
        serverGot.push_back(got);
    });
    Start(server.Port());

    std::vector<std::string> sent(connections), clientGot(connections);
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&, i] {
            int fd = Connect(listenPort);
            ASSERT_GE(fd, 0);
            // Half of them open like a chat stream, so the plug-in processes them.
            std::string head = std::string(i % 2 ? "HELLO" : "PLAIN") + static_cast<char>('A' + i);
            sent[i] = head + Pattern(static_cast<uint32_t>(i), 200000 + 1000 * i);
            std::thread reader([&, fd, i] { clientGot[i] = ReadAll(fd); });
            for (size_t at = 0; at < sent[i].size(); at += 7000)
                WriteAll(fd, sent[i].substr(at, 7000));
            shutdown(fd, SHUT_WR);
            reader.join();
            close(fd);
        });
    }
    for (auto& t : clients)
        t.join();
    for (int i = 0; i < connections; ++i)
        EXPECT_EQ(clientGot[i], Pattern(static_cast<uint32_t>(sent[i][5]) + 1000, 300000)) << "client " << i;
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(serverGot.size(), static_cast<size_t>(connections));
    for (int i = 0; i < connections; ++i) {
        bool found = false;
        for (const std::string& got : serverGot)
            found = found || got == sent[i];
        EXPECT_TRUE(found) << "the server never received client " << i << "'s stream whole";
    }
    EXPECT_EQ(Stop().count() < 3000, true);
    EXPECT_EQ(result, 0) << proxyError;
}

TEST_F(ProxyTest, AClientThatStopsReadingDoesNotStopWhatItSends)
{
    std::atomic<int> pings {0};
    std::atomic<bool> done {false};
    Server server([&](int fd) {
        std::thread flood([fd, &done] {
            std::string block(1 << 16, 'x');
            while (!done && WriteAll(fd, block)) { }
        });
        char buf[256];
        std::string got;
        while (pings < 10) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            pings = static_cast<int>(std::count(got.begin(), got.end(), '\n'));
        }
        done = true;
        shutdown(fd, SHUT_RDWR);
        flood.join();
    });
    Start(server.Port());
    int fd = Connect(listenPort);
    ASSERT_GE(fd, 0);
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The client never reads; the server floods it the whole time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 10; ++i) {
        WriteAll(fd, "ping " + std::to_string(i) + "\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (pings < 10 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pings.load(), 10);
    done = true;
    close(fd);
}

TEST_F(ProxyTest, BytesThePluginStillHoldsAtTheEndReachTheServer)
{
    std::string got;
    Server server([&](int fd) { got = ReadAll(fd); });
    Start(server.Port());
    int fd = Connect(listenPort);
    ASSERT_GE(fd, 0);
    WriteAll(fd, "HELLO|");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    WriteAll(fd, "HOLD the last words");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadAll(fd), "");
    close(fd);
    Stop();
    server.JoinHandlers();
    EXPECT_EQ(got, "HELLO|HOLD the last words");
}

TEST_F(ProxyTest, AnUnreachableServerClosesTheClient)
{
    Start(FreePort());
    int fd = Connect(listenPort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadAll(fd, 5000), "");
    close(fd);
}

TEST_F(ProxyTest, SigtermStopsItWithConnectionsOpen)
{
    Server server([](int fd) { ReadAll(fd, 8000); });
    Start(server.Port());
    int fd = Connect(listenPort);
    ASSERT_GE(fd, 0);
    WriteAll(fd, "HELLO idle");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(Stop().count(), 3000);
    EXPECT_EQ(result, 0) << proxyError;
    EXPECT_EQ(ReadAll(fd, 3000), "");  // closed by the proxy
    close(fd);
}

TEST_F(ProxyTest, WhenTheServerResetsTheClientStillGetsWhatThePluginHeld)
{
    const std::string held = "HOLD " + Pattern(7, 314);  // 319 bytes the plug-in keeps back
    Server server([&](int fd) {
        std::string hello(6, '\0');
        recv(fd, &hello[0], 6, MSG_WAITALL);
        WriteAll(fd, held);
        // It reads no more, so the proxy's queue towards it fills with what
        // the client keeps sending; then it resets the connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        linger hard {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    Start(server.Port());
    int fd = Connect(listenPort);
    ASSERT_GE(fd, 0);
    WriteAll(fd, "HELLO|");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread flood([fd] {
        std::string block(1 << 16, 'x');
        while (WriteAll(fd, block)) { }
    });
    EXPECT_EQ(ReadAll(fd), held);
    shutdown(fd, SHUT_RDWR);
    flood.join();
    close(fd);
}

TEST_F(ProxyTest, AClientWithoutAThreadIsRefusedAndTheOthersGoOn)
{
    std::atomic<int> reachedServer {0};
    Server server([&](int fd) {
        ++reachedServer;
        Echo(fd);
    });
    std::atomic<int> starts {0};
    options.startThread = [&](std::function<void()> run) {
        if (++starts == 2)
            throw std::system_error(EAGAIN, std::generic_category(), "thread");
        return std::thread(std::move(run));
    };
    Start(server.Port());
    int a = Connect(listenPort);
    ASSERT_GE(a, 0);
    EXPECT_EQ(Exchange(a, "HELLO a"), "HELLO a");
    int b = Connect(listenPort);
    ASSERT_GE(b, 0);
    EXPECT_EQ(ReadAll(b, 5000), "");  // closed by the proxy
    int c = Connect(listenPort);
    ASSERT_GE(c, 0);
    EXPECT_EQ(Exchange(c, "HELLO c"), "HELLO c");
    EXPECT_EQ(Exchange(a, "a again"), "a again");
    for (int fd : {a, b, c})
        close(fd);
    EXPECT_EQ(reachedServer.load(), 2);
    Stop();
    EXPECT_EQ(result, 0) << proxyError;
}

// Holds every descriptor the process may open, under a lowered soft limit,
// until it goes.
class DescriptorsExhausted {
public:
    DescriptorsExhausted()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held_.push_back(fd);
        exhausted_ = errno == EMFILE;
    }
    ~DescriptorsExhausted()
    {
        for (int fd : held_)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool Exhausted() const { return exhausted_; }

private:
    rlimit saved_ {};
    std::vector<int> held_;
    bool exhausted_ = false;
};

double CpuSeconds()
{
    rusage use {};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_utime.tv_sec + use.ru_stime.tv_sec + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// With no descriptor left, a new client waits in the backlog while the
// proxy rests instead of spinning and its sessions go on; once descriptors
// are free again the waiting client is served.
TEST_F(ProxyTest, WithoutDescriptorsItRestsKeepsItsSessionsAndServesTheWaitingClientLater)
{
    Server server(Echo);
    Start(server.Port());
    int a = Connect(listenPort);
    ASSERT_GE(a, 0);
    EXPECT_EQ(Exchange(a, "HELLO a"), "HELLO a");
    int b = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);  // made while descriptors last
    ASSERT_GE(b, 0);
    {
        DescriptorsExhausted exhausted;
        ASSERT_TRUE(exhausted.Exhausted());
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(listenPort);
        connect(b, reinterpret_cast<sockaddr*>(&to), sizeof to);  // completes in the backlog
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double before = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double used = CpuSeconds() - before;
        EXPECT_LT(used, 0.25) << "the process used " << used << " s of CPU in 1 s without descriptors";
        EXPECT_EQ(Exchange(a, "a meanwhile"), "a meanwhile");
    }
    fcntl(b, F_SETFL, fcntl(b, F_GETFL) & ~O_NONBLOCK);
    EXPECT_EQ(Exchange(b, "HELLO b"), "HELLO b");
    EXPECT_EQ(Exchange(a, "a after"), "a after");
    close(a);
    close(b);
}

TEST_F(ProxyTest, ALateSecondSignalIsHarmless)
{
    Server server([](int fd) { WriteAll(fd, ReadAll(fd)); });
    Start(server.Port());
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGTERM);  // while the first one is being handled
    proxy.join();
    EXPECT_EQ(result, 0) << proxyError;
    kill(getpid(), SIGTERM);  // after the proxy stopped: the process lives on

    // Nor does the leftover stop the next proxy in this process.
    listening = std::promise<uint16_t>();
    Start(server.Port());
    int fd = Connect(listenPort);
    ASSERT_GE(fd, 0);
    WriteAll(fd, "HELLO again");
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadAll(fd), "HELLO again");
    close(fd);
}

// 500 clients connect before the proxy accepts any: all of them complete
// their handshake at once, and one call accepts them all.
TEST(ProxyListener, TakesABurstOfFiveHundredConnectionsInOneGo)
{
    const int burst = 500;
    std::ifstream somaxconn("/proc/sys/net/core/somaxconn");
    int limit = 0;
    if (somaxconn >> limit && limit < burst)
        GTEST_SKIP() << "net.core.somaxconn is " << limit;
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * burst + 64)
        GTEST_SKIP() << "only " << files.rlim_cur << " descriptors";

    std::string error;
    int listener = OpenListener("127.0.0.1:0", &error);
    ASSERT_GE(listener, 0) << error;
    sockaddr_in local {};
    socklen_t length = sizeof local;
    getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    std::vector<pollfd> clients;
    for (int i = 0; i < burst; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        clients.push_back({fd, POLLOUT, 0});
    }
    // Without room in the backlog a connection waits for a SYN retry, a
    // second or more; with room all of them complete at once.
    int completed = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(900);
    while (completed < burst && Clock::now() < deadline) {
        poll(clients.data(), clients.size(), 50);
        for (pollfd& c : clients) {
            if (c.fd >= 0 && (c.revents & (POLLOUT | POLLERR | POLLHUP))) {
                int soError = 1;
                socklen_t len = sizeof soError;
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &soError, &len);
                completed += soError == 0;
                c.fd = -c.fd - 1;  // poll skips it from now on
            }
        }
    }
    EXPECT_EQ(completed, burst);
    size_t accepted = AcceptWaiting(listener, [](int fd, const sockaddr_storage&) { close(fd); });
    EXPECT_EQ(accepted, static_cast<size_t>(completed));
    for (pollfd& c : clients)
        close(c.fd < 0 ? -c.fd - 1 : c.fd);
    close(listener);
}

TEST(SplitHostPort, Forms)
{
    std::string host, port;
    EXPECT_TRUE(SplitHostPort("127.0.0.1:5222", &host, &port));
    EXPECT_EQ(host + "|" + port, "127.0.0.1|5222");
    EXPECT_TRUE(SplitHostPort("[::1]:5222", &host, &port));
    EXPECT_EQ(host + "|" + port, "::1|5222");
    EXPECT_TRUE(SplitHostPort("5222", &host, &port));
    EXPECT_EQ(host + "|" + port, "|5222");
    for (const char* bad : {"", "host:", ":x", "::1:5222", "[::1]5222", "h:70000", "h:52a"})
        EXPECT_FALSE(SplitHostPort(bad, &host, &port)) << bad;
}

}  // namespace
