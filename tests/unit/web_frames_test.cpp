// WebSocket frames: the reader follows frames cut anywhere and tells where
// their payload lies, with the mask's phase; the writer uses the shortest
// length; headers that break the protocol are faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/websocket_frames.h"

using iminsp::CWsFrameReader;
using iminsp::EWsFault;
using iminsp::EWsOpcode;
using iminsp::MaskWsPayload;
using iminsp::SWsFrameHeader;
using iminsp::WriteWsFrameHeader;

namespace {

using Bytes = std::vector<uint8_t>;
const uint8_t KEY[4] = {0x37, 0xfa, 0x21, 0x3d};

Bytes Frame(bool fin, EWsOpcode opcode, const std::string& payload, bool masked)
{
    Bytes out(iminsp::WS_MAX_HEADER_BYTES);
    out.resize(WriteWsFrameHeader(out.data(), fin, opcode, masked ? KEY : nullptr, payload.size()));
    const size_t at = out.size();
    out.insert(out.end(), payload.begin(), payload.end());
    if (masked)
        MaskWsPayload(out.data() + at, payload.size(), KEY, 0);
    return out;
}

// What the reader made of a stream of frames fed in pieces.
struct SRead {
    std::vector<SWsFrameHeader> headers;
    std::vector<std::string> payloads;  // one per frame that ended
    std::vector<std::string> headerBytes;
    EWsFault fault = EWsFault::None;
};

SRead ReadAll(Bytes stream, size_t piece, uint64_t most = 1u << 24)
{
    CWsFrameReader reader(most);
    SRead out;
    std::string payload;
    for (size_t start = 0; start < stream.size() && out.fault == EWsFault::None; start += piece) {
        const uint32_t length = static_cast<uint32_t>(std::min(piece, stream.size() - start));
        uint8_t* data = stream.data() + start;
        uint32_t used = 0;
        for (;;) {
            uint32_t at = 0, count = 0;
            const auto event = reader.Read(data, length, &used, &at, &count);
            if (event == CWsFrameReader::EEvent::NeedMore)
                break;
            if (event == CWsFrameReader::EEvent::Fault) {
                out.fault = reader.Fault();
                break;
            }
            if (event == CWsFrameReader::EEvent::Header) {
                out.headers.push_back(reader.Header());
                out.headerBytes.emplace_back(reinterpret_cast<const char*>(reader.HeaderBytes()),
                                             reader.Header().headerLength);
            } else if (event == CWsFrameReader::EEvent::Payload) {
                std::string piece(reinterpret_cast<const char*>(data + at), count);
                if (reader.Header().masked)
                    MaskWsPayload(reinterpret_cast<uint8_t*>(&piece[0]), count, reader.Header().mask,
                                  reader.PayloadOffset());
                payload += piece;
            } else {
                out.payloads.push_back(payload);
                payload.clear();
            }
        }
    }
    return out;
}

}  // namespace

// Lengths on both sides of each encoding's limit, masked and not: the
// header takes the shortest encoding, and a stream of such frames read in
// pieces of any size gives back every header and payload.
TEST(WsFrames, FramesOfEveryLengthEncodingReadBackCutAnywhere)
{
    const struct {
        size_t length;
        uint32_t headerBytes;  // unmasked
    } cases[] = {{0, 2}, {1, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {70001, 10}};
    for (const auto& c : cases) {
        for (bool masked : {false, true}) {
            SCOPED_TRACE(std::to_string(c.length) + (masked ? " masked" : ""));
            std::string payload;
            for (size_t i = 0; i < c.length; ++i)
                payload.push_back(static_cast<char>('a' + i % 23));
            Bytes stream = Frame(true, EWsOpcode::Text, payload, masked);
            EXPECT_EQ(stream.size(), c.headerBytes + (masked ? 4 : 0) + c.length);
            const Bytes ping = Frame(true, EWsOpcode::Ping, "p!", masked);
            stream.insert(stream.end(), ping.begin(), ping.end());
            const std::vector<size_t> pieces = c.length < 200 ? std::vector<size_t> {1, 2, 3, 5, 7, 13, stream.size()}
                                                              : std::vector<size_t> {1, 4093, 65536, stream.size()};
            for (size_t piece : pieces) {
                const SRead read = ReadAll(stream, piece);
                EXPECT_EQ(read.fault, EWsFault::None);
                ASSERT_EQ(read.headers.size(), 2u) << piece;
                ASSERT_EQ(read.payloads.size(), 2u) << piece;
                EXPECT_TRUE(read.payloads[0] == payload) << piece;
                EXPECT_EQ(read.payloads[1], "p!");
                EXPECT_EQ(read.headers[0].payloadLength, c.length);
                EXPECT_EQ(read.headers[0].masked, masked);
                EXPECT_TRUE(read.headers[0].fin);
                EXPECT_EQ(read.headers[1].opcode, static_cast<uint8_t>(EWsOpcode::Ping));
                EXPECT_EQ(read.headerBytes[0],
                          std::string(stream.begin(), stream.begin() + read.headers[0].headerLength));
            }
        }
    }
}

// A fragmented message may have control frames between its fragments.
TEST(WsFrames, ControlFramesMayStandBetweenFragments)
{
    Bytes stream;
    for (const Bytes& f :
         {Frame(false, EWsOpcode::Text, "<mess", true), Frame(true, EWsOpcode::Ping, "", true),
          Frame(false, EWsOpcode::Continuation, "age/", true), Frame(true, EWsOpcode::Continuation, ">", true)})
        stream.insert(stream.end(), f.begin(), f.end());
    for (size_t piece = 1; piece <= stream.size(); ++piece) {
        const SRead read = ReadAll(stream, piece);
        EXPECT_EQ(read.fault, EWsFault::None);
        EXPECT_EQ(read.payloads, (std::vector<std::string> {"<mess", "", "age/", ">"})) << piece;
    }
}

TEST(WsFrames, HeadersThatBreakTheProtocolAreFaults)
{
    const auto raw = [](std::initializer_list<uint8_t> bytes) { return Bytes(bytes); };
    const auto two = [](const Bytes& a, const Bytes& b) {
        Bytes out = a;
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    const struct {
        const char* name;
        Bytes stream;
        EWsFault fault;
    } cases[] = {
        {"an RSV bit", raw({0xC1, 0x00}), EWsFault::Reserved},
        {"opcode 3", raw({0x83, 0x00}), EWsFault::Opcode},
        {"opcode 11", raw({0x8B, 0x00}), EWsFault::Opcode},
        {"a fragmented ping", raw({0x09, 0x00}), EWsFault::Control},
        {"a close of 126 bytes", raw({0x88, 0x7E, 0x00, 0x7E}), EWsFault::Control},
        {"a 64-bit length with its top bit", raw({0x81, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1}), EWsFault::Length},
        {"longer than allowed", raw({0x81, 0x7F, 0, 0, 0, 0, 0, 0x10, 0, 1}), EWsFault::Length},
        {"a continuation without a message", raw({0x80, 0x00}), EWsFault::Fragmentation},
        {"a new message inside one",
         two(Frame(false, EWsOpcode::Text, "a", false), Frame(true, EWsOpcode::Text, "b", false)),
         EWsFault::Fragmentation},
    };
    for (const auto& c : cases)
        for (size_t piece : {size_t {1}, c.stream.size()})
            EXPECT_EQ(ReadAll(c.stream, piece, 1u << 20).fault, c.fault) << c.name << ", pieces of " << piece;
}

// Masking is its own inverse and keeps the key's phase across pieces.
TEST(WsFrames, MaskingInPiecesKeepsTheKeysPhase)
{
    const std::string text = "The quick brown fox jumps over the lazy dog, twice over: the quick brown fox.";
    std::string whole = text;
    MaskWsPayload(reinterpret_cast<uint8_t*>(&whole[0]), whole.size(), KEY, 0);
    for (size_t piece = 1; piece <= 11; ++piece) {
        std::string pieces = text;
        for (size_t at = 0; at < pieces.size(); at += piece)
            MaskWsPayload(reinterpret_cast<uint8_t*>(&pieces[at]), std::min(piece, pieces.size() - at), KEY, at);
        EXPECT_EQ(pieces, whole) << piece;
        MaskWsPayload(reinterpret_cast<uint8_t*>(&pieces[0]), pieces.size(), KEY, 0);
        EXPECT_EQ(pieces, text);
    }
}
