// Traffic buffers of the connection and its two static helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "connection/connection.h"
#include "inspector/inspector.h"

using namespace iminsp;

namespace {

struct Buffers : ::testing::Test {
    CInspectorJabber inspector;
    CConnectionJabber connection{&inspector, 42};

    static const uint8_t* Bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
    std::string Packet(size_t n) const { return std::string(connection.packet.begin(), connection.packet.begin() + n); }
};

}  // namespace

TEST_F(Buffers, AppendNothingChangesNothing)
{
    connection.HoldPacket(Bytes("abc"), 3, true);
    connection.AppendChunk(1, nullptr, 5, PACKET_TRAILER_BYTES);
    connection.AppendChunk(1, Bytes("x"), 0, PACKET_TRAILER_BYTES);
    EXPECT_TRUE(connection.packet.empty());
    EXPECT_EQ(connection.packetLength, 0u);
    EXPECT_EQ(connection.heldLength1, 3u);
}

TEST_F(Buffers, AppendPutsHeldBytesFirstAndZerosBehind)
{
    connection.HoldPacket(Bytes("12345"), 5, true);
    connection.HoldPacket(Bytes("zz"), 2, false);
    connection.AppendChunk(1, Bytes("abcdefg"), 7, PACKET_TRAILER_BYTES);
    EXPECT_EQ(connection.packetLength, 12u);
    ASSERT_GE(connection.packet.size(), 23u);
    EXPECT_EQ(Packet(12), "12345abcdefg");
    EXPECT_EQ(Packet(23).substr(12), std::string(11, '\0'));
    EXPECT_EQ(connection.heldLength1, 0u);
    EXPECT_TRUE(connection.heldBytes1.empty());
    EXPECT_EQ(connection.heldLength2, 2u);
}

TEST_F(Buffers, OtherDirectionsUseTheSecondHeldBuffer)
{
    connection.HoldPacket(Bytes("zz"), 2, false);
    connection.AppendChunk(3, Bytes("y"), 1, PACKET_TRAILER_BYTES);
    EXPECT_EQ(Packet(3), "zzy");
    EXPECT_EQ(connection.heldLength2, 0u);
}

TEST_F(Buffers, VectorsGrowByHalfAgainAndAdoptFreesTheBuffer)
{
    connection.AppendChunk(2, Bytes("abcd"), 4, 0);
    EXPECT_EQ(connection.packet.size(), 5u + 5u / 2);  // needed 5, grown to 7
    uint8_t* rewritten = new uint8_t[3]{'x', 'y', 'z'};
    connection.AdoptPacket(rewritten, 3);
    EXPECT_EQ(connection.packetLength, 3u);
    EXPECT_EQ(Packet(3), "xyz");
    connection.CopyPacket(Bytes("0123456789"), 10);
    EXPECT_EQ(connection.packetLength, 10u);
    EXPECT_EQ(Packet(10), "0123456789");
}

TEST_F(Buffers, ResetClearsHeldBytesAndFailuresOnly)
{
    connection.HoldPacket(Bytes("a"), 1, true);
    connection.HoldPacket(Bytes("b"), 1, false);
    connection.failureCount = 7;
    connection.ownJid = "me@example.org";
    connection.compressionMethod = COMPRESSION_LZW;
    connection.state = STATE_PROCESS_MODE;
    connection.Reset();
    EXPECT_EQ(connection.heldLength1 + connection.heldLength2, 0u);
    EXPECT_EQ(connection.failureCount, 0);
    EXPECT_EQ(connection.ownJid, "me@example.org");
    EXPECT_EQ(connection.compressionMethod, COMPRESSION_LZW);
    EXPECT_EQ(connection.state, STATE_PROCESS_MODE);
}

TEST(ConnectionHelpers, ConcatToNewBuffer)
{
    char* joined = CConnectionJabber::ConcatToNewBuffer("ab", nullptr);
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(std::memcmp(joined, "ab", 3), 0);
    delete[] joined;
    joined = CConnectionJabber::ConcatToNewBuffer("Client info - ", "name");
    EXPECT_STREQ(joined, "Client info - name");
    delete[] joined;
    EXPECT_EQ(CConnectionJabber::ConcatToNewBuffer(nullptr, "x"), nullptr);
}

TEST(ConnectionHelpers, HasNonDigit)
{
    const uint8_t* text = reinterpret_cast<const uint8_t*>("2024x");
    EXPECT_FALSE(CConnectionJabber::HasNonDigit(text, 4));
    EXPECT_TRUE(CConnectionJabber::HasNonDigit(text, 5));
    EXPECT_FALSE(CConnectionJabber::HasNonDigit(text, 0));
    EXPECT_FALSE(CConnectionJabber::HasNonDigit(nullptr, 3));
    EXPECT_TRUE(CConnectionJabber::HasNonDigit(reinterpret_cast<const uint8_t*>("/"), 1));
    EXPECT_TRUE(CConnectionJabber::HasNonDigit(reinterpret_cast<const uint8_t*>(":"), 1));
}
