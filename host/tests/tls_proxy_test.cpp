// The proxy with TLS, on loopback with the scripted stand-in plug-in and
// OpenSSL peers using certificates this test makes: STARTTLS terminated and
// passed through, TLS from the first byte, the server's certificate checked
// (or not), a bad handshake closing only its own connection; and the watch
// that finds the STARTTLS exchange however the plaintext is cut.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "proxy_fixture.h"
#include "tls.h"

using namespace proxy_fixture;

namespace {

const char kStartTls[] = "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
const char kProceed[] = "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";

// A CA, a certificate for chat.test signed by it, and a CA nobody trusts.
class Certificates {
public:
    Certificates()
    {
        char pattern[] = "/tmp/tls-proxy-test-XXXXXX";
        dir = mkdtemp(pattern);
        const std::string script =
            "cd " + dir +
            " && printf 'subjectAltName=DNS:chat.test,IP:127.0.0.1\\n' > san.ext"
            " && for ca in ca other; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
            " -nodes -keyout $ca.key -out $ca.pem -days 2 -subj /CN=$ca-test-ca; done"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout chat.key"
            " -out chat.csr -subj /CN=chat.test"
            " && openssl x509 -req -in chat.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out chat.pem -days 2"
            " -extfile san.ext";
        ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }
    ~Certificates() { std::system(("rm -rf " + dir).c_str()); }
    std::string Path(const char* name) const { return dir + "/" + name; }

    std::string dir;
    bool ok = false;
};

const Certificates& Certs()
{
    static Certificates certs;
    return certs;
}

// Blocking OpenSSL ends for the test's own client and server.
struct Tls {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    ~Tls()
    {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
    bool Client(int fd, const std::string& ca, const char* name)
    {
        context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(context, ca.c_str(), nullptr);
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, name);
        SSL_set1_host(ssl, name);
        return SSL_connect(ssl) == 1;
    }
    bool Server(int fd)
    {
        context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context, Certs().Path("chat.pem").c_str());
        SSL_CTX_use_PrivateKey_file(context, Certs().Path("chat.key").c_str(), SSL_FILETYPE_PEM);
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        return SSL_accept(ssl) == 1;
    }
    bool Write(const std::string& text) { return SSL_write(ssl, text.data(), static_cast<int>(text.size())) > 0; }
    // Reads until the text holds count line feeds, or the session ends.
    std::string ReadLines(int count)
    {
        std::string text;
        char buffer[4096];
        while (std::count(text.begin(), text.end(), '\n') < count) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    std::string RequestedName() const
    {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        return name ? name : "";
    }
};

// Reads plaintext until it holds what.
bool ReadUntil(int fd, const std::string& what)
{
    std::string got;
    char c;
    while (got.find(what) == std::string::npos) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0 || recv(fd, &c, 1, 0) != 1)
            return false;
        got += c;
    }
    return true;
}

class TlsProxyTest : public ProxyTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Certs().ok) << "openssl could not make the test's certificates";
        records = std::tmpfile();
    }
    void TearDown() override
    {
        ProxyTest::TearDown();
        std::fclose(records);
    }
    void StartWithRecords(uint16_t serverPort) { Start(serverPort, records); }
    void Terminate(const std::string& ca)
    {
        options.tls.certFile = Certs().Path("chat.pem");
        options.tls.keyFile = Certs().Path("chat.key");
        options.tls.caFile = ca;
    }
    std::string Records()
    {
        Stop();
        std::fflush(records);
        std::rewind(records);
        std::stringstream text;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, records)) > 0)
            text.write(buffer, static_cast<std::streamsize>(n));
        return text.str();
    }

    std::FILE* records = nullptr;
};

// The server's half of the exchange once TLS runs: two lines in, one out.
void AnswerOverTls(Tls& tls, std::string* requestedName)
{
    std::string lines = tls.ReadLines(2);
    if (requestedName)
        *requestedName = tls.RequestedName();
    tls.Write("you said: " + lines);
    SSL_shutdown(tls.ssl);
}

// The client's half: the plug-in accepts the first chunk (HELLO) and shows
// the analyser the second (ASK:).
std::string AskOverTls(Tls& tls)
{
    tls.Write("HELLO over tls\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tls.Write("ASK:the secret words\n");
    return tls.ReadLines(2);
}

const char kAnswer[] = "you said: HELLO over tls\nASK:the secret words\n";

// A server speaking TLS from the first byte.
std::function<void(int)> DirectTlsServer()
{
    return [](int fd) {
        Tls tls;
        if (tls.Server(fd))
            AnswerOverTls(tls, nullptr);
    };
}

// A server that answers <starttls/> with <proceed/> and then speaks TLS;
// requested receives the server name the proxy asked for.
std::function<void(int)> StartTlsServer(std::string* requested)
{
    return [requested](int fd) {
        if (!ReadUntil(fd, kStartTls))
            return;
        WriteAll(fd, kProceed);
        Tls tls;
        if (tls.Server(fd))
            AnswerOverTls(tls, requested);
    };
}

// The client's side of STARTTLS up to the server's <proceed/>.
bool RequestStartTls(int fd)
{
    return WriteAll(fd, std::string("HELLO <stream>") + kStartTls) && ReadUntil(fd, kProceed);
}

TEST_F(TlsProxyTest, StartTlsIsTerminatedAndThePluginSeesThePlaintext)
{
    std::string requested;
    Server server(StartTlsServer(&requested));
    Terminate(Certs().Path("ca.pem"));
    StartWithRecords(server.Port());
    int fd = Connect(listenPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(RequestStartTls(fd));
    Tls tls;
    ASSERT_TRUE(tls.Client(fd, Certs().Path("ca.pem"), "chat.test")) << "the proxy's certificate was refused";
    EXPECT_EQ(AskOverTls(tls), kAnswer);
    close(fd);
    server.JoinHandlers();
    EXPECT_EQ(requested, "chat.test");  // the proxy asked the server for the name the client asked for
    EXPECT_NE(Records().find("\"text\":\"the secret words\\n\""), std::string::npos);
}

TEST_F(TlsProxyTest, WithoutACertificateStartTlsPassesThroughEncrypted)
{
    Server server(StartTlsServer(nullptr));
    StartWithRecords(server.Port());
    int fd = Connect(listenPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(RequestStartTls(fd));
    Tls tls;
    ASSERT_TRUE(tls.Client(fd, Certs().Path("ca.pem"), "chat.test"));  // the server's own certificate
    EXPECT_EQ(AskOverTls(tls), kAnswer);
    close(fd);
    EXPECT_EQ(Records().find("secret"), std::string::npos);
}

TEST_F(TlsProxyTest, TheServersCertificateIsCheckedUnlessInsecure)
{
    struct Case {
        const char* trusted;  // CA file the proxy trusts for the server
        bool insecure;
        bool works;
    };
    for (const Case& c :
         {Case {"ca.pem", false, true}, Case {"other.pem", false, false}, Case {"other.pem", true, true}}) {
        SCOPED_TRACE(std::string(c.trusted) + (c.insecure ? " insecure" : ""));
        Server server(DirectTlsServer());
        options.directTls = true;
        options.tls.insecure = c.insecure;
        Terminate(Certs().Path(c.trusted));
        listening = std::promise<uint16_t>();
        Start(server.Port());
        int fd = Connect(listenPort);
        ASSERT_GE(fd, 0);
        Tls tls;
        ASSERT_TRUE(tls.Client(fd, Certs().Path("ca.pem"), "chat.test"));
        EXPECT_EQ(AskOverTls(tls), c.works ? kAnswer : "");
        close(fd);
        Stop();
    }
}

// A client that sends no TLS hello, and one that sends none in time, lose
// their connections; the session beside them goes on.
TEST_F(TlsProxyTest, ABadHandshakeClosesOnlyItsOwnConnection)
{
    Server server(DirectTlsServer());
    options.directTls = true;
    options.handshakeTimeoutMs = 300;
    Terminate(Certs().Path("ca.pem"));
    Start(server.Port());
    int silent = Connect(listenPort);  // never says hello
    ASSERT_GE(silent, 0);
    int good = Connect(listenPort);
    ASSERT_GE(good, 0);
    Tls tls;
    ASSERT_TRUE(tls.Client(good, Certs().Path("ca.pem"), "chat.test"));
    tls.Write("HELLO over tls\n");

    int bad = Connect(listenPort);
    ASSERT_GE(bad, 0);
    WriteAll(bad, "HELLO this is no TLS hello\r\n\r\n");
    std::string answer = ReadAll(bad, 5000);  // perhaps an alert, then the end
    EXPECT_EQ(answer.find("<timeout>"), std::string::npos) << "the bad connection was left open";
    close(bad);

    EXPECT_EQ(ReadAll(silent, 5000), "") << "the silent connection outlived its handshake time";
    close(silent);

    tls.Write("ASK:the secret words\n");
    EXPECT_EQ(tls.ReadLines(2), kAnswer);
    close(good);
}

TEST(StartTlsWatch, FindsTheEndOfProceedAtEveryCut)
{
    struct Case {
        const char* client;
        const char* server;
        size_t end;  // offset just past <proceed/> in server; 0: no proceed
    };
    const std::string features =
        "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/></stream:features>";
    const std::string proceed = features + kProceed;
    const std::string open = features + "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'></proceed>";
    const std::string tlsPrefixed = features + "<tls:proceed/>";  // a prefixed name is another element here
    const std::string lookalike = features + "<proceeding/><message><body>&lt;proceed/&gt;</body></message>";
    const std::string request = std::string("<stream:stream to='chat.test'>") + kStartTls;
    for (const Case& c :
         {Case {request.c_str(), proceed.c_str(), proceed.size()}, Case {request.c_str(), open.c_str(), open.size()},
          Case {"<stream:stream><starttls/>", proceed.c_str(), proceed.size()},
          Case {"<stream:stream> starttls please", proceed.c_str(), 0}, Case {request.c_str(), tlsPrefixed.c_str(), 0},
          Case {request.c_str(), lookalike.c_str(), 0}}) {
        const std::string client = c.client, server = c.server;
        for (size_t cut = 1; cut <= server.size(); ++cut) {
            StartTlsWatch watch;
            watch.FromClient(reinterpret_cast<const uint8_t*>(client.data()), cut % client.size());
            watch.FromClient(reinterpret_cast<const uint8_t*>(client.data()) + cut % client.size(),
                             client.size() - cut % client.size());
            size_t first = watch.FromServer(reinterpret_cast<const uint8_t*>(server.data()), cut);
            size_t second =
                first ? 0
                      : watch.FromServer(reinterpret_cast<const uint8_t*>(server.data()) + cut, server.size() - cut);
            EXPECT_EQ(first ? first : second ? cut + second : 0, c.end) << server << " cut at " << cut;
        }
    }
}

TEST(StartTlsWatch, TakesTheDomainFromTheClientsStreamHeader)
{
    const std::pair<const char*, const char*> cases[] = {
        {"<?xml version='1.0'?><stream:stream xmlns='jabber:client' to='chat.test' version='1.0'>", "chat.test"},
        {"<stream:stream\nto=\"chat.test\" from='a@chat.test'>", "chat.test"},
        {"<stream:stream xmlns:to='x' from='a@b'>", ""},
        {"<stream:stream version='1.0'><message to='x@y'/>", ""},
        {"<stream:stream to='unfinished", ""},
        {"<message to='x@y'/>", ""},
    };
    for (const auto& c : cases) {
        StartTlsWatch watch;
        const std::string head = c.first;
        watch.FromClient(reinterpret_cast<const uint8_t*>(head.data()), head.size());
        EXPECT_EQ(watch.StreamTo(), c.second) << head;
    }
}

}  // namespace
