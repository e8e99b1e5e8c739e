// A compressed session seen from the host, for tests: both peers' zlib
// streams, the negotiation, and helpers that send a piece of text and read
// what was passed on.
#pragma once

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_host.h"
#include "zlib_peer.h"

namespace compressed_session {

using session_check::Deflater;
using test_host::SSent;
using test_host::TestHost;

inline constexpr uint32_t PROCESS = IMINSP_STATE_PROCESS_MODE;
inline constexpr uint32_t DETECT = IMINSP_STATE_DETECT_MODE;
inline constexpr int32_t CLIENT = IMINSP_DIR_CLIENT_TO_SERVER;
inline constexpr int32_t SERVER = IMINSP_DIR_SERVER_TO_CLIENT;

inline std::string Request(const std::string& method)
{
    return "<compress xmlns='http://jabber.org/protocol/compress'><method>" + method + "</method></compress>";
}
inline const char CONFIRMATION[] = "<compressed xmlns='http://jabber.org/protocol/compress'/>";
inline const char REFUSAL[] = "<failure xmlns='http://jabber.org/protocol/compress'><unsupported-method/></failure>";

// The streams both peers open again once compression is in force.
inline const char CLIENT_HEADER[] = "<?xml version='1.0'?><stream:stream to='example.org' xmlns='jabber:client' "
                                    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
inline const char SERVER_HEADER[] =
    "<?xml version='1.0'?><stream:stream from='example.org' id='c2s_42' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'><stream:features>"
    "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>";

inline std::string Message(const std::string& body)
{
    return "<message from='me@example.org/desk' to='friend@example.org' type='chat'><body>" + body +
           "</body></message>";
}

inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A peer's receiver: one inflater for everything passed on to it.
class Inflater {
public:
    Inflater()
    {
        std::memset(&z_, 0, sizeof z_);
        inflateInit(&z_);
    }
    ~Inflater() { inflateEnd(&z_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // The text the bytes give; Ok() turns false once zlib reports an error
    // or an end of stream, which a compressed XMPP stream never has.
    std::string Feed(const std::string& bytes)
    {
        std::string out;
        unsigned char buffer[4096];
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z_.avail_in = static_cast<uInt>(bytes.size());
        while (ok_) {
            z_.next_out = buffer;
            z_.avail_out = sizeof buffer;
            const int result = inflate(&z_, Z_SYNC_FLUSH);
            out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - z_.avail_out);
            if (result == Z_BUF_ERROR)
                break;
            if (result != Z_OK) {
                ok_ = false;
                break;
            }
            if (z_.avail_in == 0 && z_.avail_out != 0)
                break;
        }
        if (z_.avail_in != 0)
            ok_ = false;
        return out;
    }
    bool Ok() const { return ok_; }

private:
    z_stream z_;
    bool ok_ = true;
};

// One connection in process mode with both peers' zlib streams.
class Session {
public:
    explicit Session(TestHost& host) : host_(host), id(host.Open()) { }

    // Processes one chunk and returns the callbacks it made.
    std::vector<SSent> Call(int32_t direction, const std::string& chunk)
    {
        const size_t before = host_.sent.size();
        host_.Process(id, direction, chunk);
        return std::vector<SSent>(host_.sent.begin() + static_cast<std::ptrdiff_t>(before), host_.sent.end());
    }

    // A plain packet that must be passed on as it came.
    void Plain(int32_t direction, const std::string& packet)
    {
        const auto calls = Call(direction, packet);
        ASSERT_EQ(calls.size(), 1u) << packet;
        EXPECT_EQ(calls[0].state, PROCESS) << packet;
        EXPECT_EQ(calls[0].direction, 3 - direction) << packet;
        EXPECT_EQ(calls[0].bytes, packet);
    }

    void Negotiate(const std::string& method = "zlib")
    {
        Plain(CLIENT, Request(method));
        Plain(SERVER, CONFIRMATION);
    }

    Deflater& Sender(int32_t direction) { return direction == CLIENT ? client_ : server_; }
    Inflater& Receiver(int32_t direction) { return direction == CLIENT ? towardServer_ : towardClient_; }

    // Sends text as the next compressed piece of its peer; expects one
    // packet passed on, in process mode, and returns its inflated text.
    std::string Through(int32_t direction, const std::string& text)
    {
        const auto calls = Call(direction, Sender(direction).Piece(text));
        if (calls.size() != 1) {
            ADD_FAILURE() << calls.size() << " packets passed on for " << text;
            return std::string();
        }
        EXPECT_EQ(calls[0].state, PROCESS);
        EXPECT_EQ(calls[0].direction, 3 - direction);
        const std::string inflated = Receiver(direction).Feed(calls[0].bytes);
        EXPECT_TRUE(Receiver(direction).Ok()) << "passed on: " << Hex(calls[0].bytes);
        return inflated;
    }

    // A compressed piece that must be passed on untouched.
    void Untouched(int32_t direction, const std::string& chunk, uint32_t state = PROCESS)
    {
        const size_t blocks = host_.blocks.size();
        const auto calls = Call(direction, chunk);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].state, state);
        EXPECT_EQ(calls[0].direction, 3 - direction);
        EXPECT_EQ(calls[0].bytes, chunk);
        EXPECT_EQ(host_.blocks.size(), blocks) << "nothing is analysed";
    }

    void OpenStreams()
    {
        EXPECT_EQ(Through(CLIENT, CLIENT_HEADER), CLIENT_HEADER);
        EXPECT_EQ(Through(SERVER, SERVER_HEADER), SERVER_HEADER);
    }

private:
    TestHost& host_;

public:
    const int id;

private:
    Deflater client_;
    Deflater server_;
    Inflater towardServer_;
    Inflater towardClient_;
};

}  // namespace compressed_session
