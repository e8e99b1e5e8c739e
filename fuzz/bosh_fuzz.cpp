// Fuzz target: an XMPP-over-BOSH connection through the plug-in's six entry
// points and the reference host. The first byte picks how the analyser
// answers and whether each piece of text is wrapped in a message; then each
// record is a header byte (direction, whether the body goes chunked, the
// size less one of the pieces its bytes are cut into), a length byte and
// that many bytes, the stanzas of one body. While the connection stays in
// process mode, each peer receives whole HTTP messages whose bodies carry
// the texts sent towards it (each replaced text as its replacement, once),
// all of them once nothing is held.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "session_check.h"
#include "support/linked_plugin.h"

using namespace fuzz_support;
using namespace session_check;
using iminsp_host::HostConnection;
using iminsp_host::PeerFor;

namespace {

constexpr int32_t CLIENT = IMINSP_DIR_CLIENT_TO_SERVER;
constexpr int32_t SERVER = IMINSP_DIR_SERVER_TO_CLIENT;
const char OPEN[] = "<body rid='1' sid='fz' xmlns='http://jabber.org/protocol/httpbind'>";
const char CLOSE[] = "</body>";

std::string Message(int32_t direction, const std::string& body, bool chunked)
{
    std::string head = direction == CLIENT ? "POST /http-bind HTTP/1.1\r\nHost: example.org\r\n"
                                           : "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
    if (!chunked)
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    char size[24];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

// The bodies of the HTTP messages in bytes, one after another, without the
// body element's tags; false when the bytes are not whole messages.
bool BodiesOf(const std::string& bytes, std::string* texts)
{
    for (size_t i = 0; i < bytes.size();) {
        const size_t headEnd = bytes.find("\r\n\r\n", i);
        if (headEnd == std::string::npos)
            return false;
        const std::string head = bytes.substr(i, headEnd + 4 - i);
        std::string body;
        size_t at = headEnd + 4;
        const size_t length = head.find("Content-Length: ");
        if (length != std::string::npos) {
            const size_t n = std::strtoul(head.c_str() + length + 16, nullptr, 10);
            if (bytes.size() - at < n)
                return false;
            body = bytes.substr(at, n);
            at += n;
        } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
            for (;;) {
                const size_t line = bytes.find("\r\n", at);
                if (line == std::string::npos)
                    return false;
                const size_t n = std::strtoul(bytes.c_str() + at, nullptr, 16);
                at = line + 2;
                if (n == 0) {
                    if (bytes.compare(at, 2, "\r\n") != 0)
                        return false;
                    at += 2;
                    break;
                }
                if (bytes.size() - at < n + 2)
                    return false;
                body += bytes.substr(at, n);
                at += n + 2;
            }
        }
        if (body.compare(0, sizeof OPEN - 1, OPEN) != 0 || body.size() < sizeof OPEN - 1 + sizeof CLOSE - 1 ||
            body.compare(body.size() - (sizeof CLOSE - 1), sizeof CLOSE - 1, CLOSE) != 0)
            return false;
        *texts += body.substr(sizeof OPEN - 1, body.size() - (sizeof OPEN - 1) - (sizeof CLOSE - 1));
        i = at;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 16))
        return 0;
    const uint8_t mode = data[0];
    SMarkedConnection marked(mode);
    HostConnection& connection = marked.connection;
    std::string text[3];  // by peer
    auto send = [&](int32_t direction, const std::string& stanzas, bool chunked, size_t cut) {
        text[PeerFor(direction)] += stanzas;
        FeedInPieces(connection, direction, Message(direction, OPEN + stanzas + CLOSE, chunked), cut);
    };
    send(CLIENT, "", false, 1 + size % 17);
    std::vector<SRecord> records;
    if (!ReadTextRecords(data, size, (mode & 4) != 0, &records))
        return 0;
    for (const SRecord& r : records)
        send((r.head & 0x80) ? SERVER : CLIENT, r.text, (r.head & 0x40) != 0, 1 + (r.head & 0x3f));

    // A body that is not XML ends process mode: everything goes on as it came.
    RequireTextsArrived(
        marked, text, [](int, const std::string& bytes, std::string* texts) { return BodiesOf(bytes, texts); },
        "a peer received broken HTTP messages");
    return 0;
}
