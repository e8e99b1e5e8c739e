// HTTP messages of web clients: heads read from a growing buffer, the
// judgement of requests that carry XMPP, and bodies followed across any cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/http_message.h"

using namespace iminsp;

namespace {

const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

EHttpHead Read(const std::string& bytes, SHttpHead& head)
{
    return ReadHttpHead(Data(bytes), static_cast<uint32_t>(bytes.size()), head);
}

// As the browser writes it.
const std::string UPGRADE = "GET /xmpp-websocket HTTP/1.1\r\n"
                            "Host: localhost:5280\r\n"
                            "Connection: Upgrade\r\n"
                            "Upgrade: websocket\r\n"
                            "Origin: http://localhost:8000\r\n"
                            "Sec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
                            "Sec-WebSocket-Protocol: xmpp\r\n"
                            "\r\n";

}  // namespace

TEST(HttpHead, ARequestHeadIsCompleteOnlyWithItsEmptyLine)
{
    for (size_t cut = 0; cut < UPGRADE.size(); ++cut) {
        SHttpHead head;
        ASSERT_EQ(Read(UPGRADE.substr(0, cut), head), EHttpHead::Incomplete) << cut;
    }
    SHttpHead head;
    const std::string withFrame = UPGRADE + "\x81\x05hello";  // the head's views point into it
    ASSERT_EQ(Read(withFrame, head), EHttpHead::Complete);
    EXPECT_EQ(head.length, UPGRADE.size());
    EXPECT_TRUE(head.isRequest);
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.target, "/xmpp-websocket");
    EXPECT_EQ(head.Field("sec-websocket-key"), "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_TRUE(head.ListsToken("Sec-WebSocket-Extensions", "permessage-deflate"));
    EXPECT_FALSE(head.ListsToken("Sec-WebSocket-Extensions", "client_max_window_bits"));
    EXPECT_EQ(JudgeWebRequest(head), EWebRequest::WebSocket);
}

TEST(HttpHead, ResponsesAndLooseSpellings)
{
    SHttpHead head;
    // One server writes the field without a blank, in another case, and ends lines in LF alone.
    const std::string response =
        "HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\nSec-Websocket-Protocol:xmpp\n\n";
    ASSERT_EQ(Read(response, head), EHttpHead::Complete);  // the head's views point into response
    EXPECT_FALSE(head.isRequest);
    EXPECT_EQ(head.status, 101u);
    EXPECT_EQ(head.Field("Sec-WebSocket-Protocol"), "xmpp");
    EXPECT_EQ(JudgeWebRequest(head), EWebRequest::Other);

    for (const char* malformed :
         {"GET /\r\n\r\n", "HELLO\r\n\r\n", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
          "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 abc OK\r\n\r\n", "<?xml version='1.0'?><stream:stream>\n"})
        EXPECT_EQ(Read(malformed, head), EHttpHead::Malformed) << malformed;
    EXPECT_EQ(Read("GET / HTTP/1.1\r\nX: " + std::string(HTTP_MOST_HEAD_BYTES, 'a'), head), EHttpHead::Malformed);
}

TEST(HttpHead, WhatARequestAsksFor)
{
    const struct {
        std::string head;
        EWebRequest judged;
    } cases[] = {
        {UPGRADE, EWebRequest::WebSocket},
        {"GET /ws HTTP/1.1\r\nconnection: keep-alive, Upgrade\r\nupgrade: WebSocket\r\n"
         "sec-websocket-protocol: chat, XMPP\r\n\r\n",
         EWebRequest::WebSocket},
        {"GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Protocol: chat\r\n\r\n",
         EWebRequest::Other},
        {"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Protocol: xmpp\r\n\r\n", EWebRequest::Other},
        {"GET /http-bind HTTP/1.1\r\n\r\n", EWebRequest::Other},
        {"OPTIONS /http-bind HTTP/1.1\r\nAccess-Control-Request-Method: POST\r\n\r\n", EWebRequest::Other},
        {"POST /http-bind HTTP/1.1\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: 10\r\n\r\n",
         EWebRequest::Bosh},
    };
    for (const auto& c : cases) {
        SHttpHead head;
        ASSERT_EQ(Read(c.head, head), EHttpHead::Complete) << c.head;
        EXPECT_EQ(JudgeWebRequest(head), c.judged) << c.head;
    }
}

TEST(HttpHead, ABoshBodyIsABodyElementInTheHttpbindNamespace)
{
    const struct {
        const char* body;
        bool bosh;
    } cases[] = {
        {"<body rid='1' xmlns='http://jabber.org/protocol/httpbind' to='x'/>", true},
        {"<?xml version='1.0'?>\n<body xmlns=\"http://jabber.org/protocol/httpbind\" sid='s'><message/></body>", true},
        {"  <BODY xmlns='http://jabber.org/protocol/httpbind'>", true},
        {"<body rid='1'/>", false},
        {"<bodyguard xmlns='http://jabber.org/protocol/httpbind'/>", false},
        {"<body><x xmlns='http://jabber.org/protocol/httpbind'/></body>", false},
        {"name=value&other=1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsBoshBody(c.body), c.bosh) << c.body;
}

namespace {

struct SBody {
    std::string content;
    std::string framing;
    bool ended = false;
    bool malformed = false;
};

SBody ReadBody(const std::string& head, const std::string& body, size_t piece)
{
    SHttpHead h;
    EXPECT_EQ(Read(head, h), EHttpHead::Complete);
    CHttpBodyReader reader;
    reader.Start(h);
    SBody out;
    for (size_t start = 0; start <= body.size() && !out.ended && !out.malformed; start += piece) {
        const uint32_t length = static_cast<uint32_t>(std::min(piece, body.size() - std::min(start, body.size())));
        const uint8_t* data = Data(body) + start;
        uint32_t used = 0;
        for (;;) {
            uint32_t at = 0, count = 0;
            const auto event = reader.Read(data, length, &used, &at, &count);
            const std::string bytes(reinterpret_cast<const char*>(data + at), count);
            if (event == CHttpBodyReader::EEvent::Content)
                out.content += bytes;
            else if (event == CHttpBodyReader::EEvent::Framing)
                out.framing += bytes;
            else if (event == CHttpBodyReader::EEvent::End)
                out.ended = true;
            else if (event == CHttpBodyReader::EEvent::Malformed)
                out.malformed = true;
            if (event == CHttpBodyReader::EEvent::NeedMore || out.ended || out.malformed)
                break;
        }
        if (piece == 0)
            break;
    }
    return out;
}

}  // namespace

TEST(HttpBody, ContentLengthAndChunkedBodiesCutAnywhere)
{
    const std::string stanza =
        "<body xmlns='http://jabber.org/protocol/httpbind'><message><body>hi</body></message></body>";
    const std::string lengthHead = "POST /b HTTP/1.1\r\nContent-Length: " + std::to_string(stanza.size()) + "\r\n\r\n";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunked = "1a;name=value\r\n" + stanza.substr(0, 26) + "\r\n" + "41\r\n" + stanza.substr(26) +
                                "\r\n0\r\nExpires: never\r\n\r\n";
    for (size_t piece = 1; piece <= chunked.size(); ++piece) {
        SCOPED_TRACE(piece);
        const SBody plain = ReadBody(lengthHead, stanza + "GET / HTTP/1.1", piece);
        EXPECT_TRUE(plain.ended);
        EXPECT_EQ(plain.content, stanza);
        EXPECT_EQ(plain.framing, "");
        const SBody chunks = ReadBody(chunkedHead, chunked + "HTTP/1.1 200 OK", piece);
        EXPECT_TRUE(chunks.ended);
        EXPECT_EQ(chunks.content, stanza);
        EXPECT_EQ(chunks.content.size() + chunks.framing.size(), chunked.size());
    }
    EXPECT_TRUE(ReadBody("GET / HTTP/1.1\r\n\r\n", "", 1).ended);  // no Content-Length: no body
    EXPECT_TRUE(ReadBody(chunkedHead, "zz\r\n", 1).malformed);
    EXPECT_TRUE(ReadBody(chunkedHead, "5\r\nhelloXY", 1).malformed);
    EXPECT_TRUE(ReadBody("POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\n", "abc", 1).malformed);
}
