// The connection's packet operations, its reset and its two static helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "connection/connection.h"
#include "inspector/inspector.h"

using namespace iminsp;

namespace {

struct Buffers : ::testing::Test {
    CInspectorJabber inspector;
    CConnectionJabber connection {&inspector, 42};

    static const uint8_t* Bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
    std::string Packet(size_t n) const { return std::string(connection.packet.begin(), connection.packet.begin() + n); }
};

void IMINSP_STDCALL IgnoreSent(uintptr_t, uint32_t, int32_t, const uint8_t*, uint32_t, int32_t) { }
int32_t IMINSP_STDCALL AnalyseNothing(uintptr_t, int32_t, SAnalyzeBlock3*, uint32_t, int32_t) { return 0; }

}  // namespace

// The packet's own operations; how chunks are held back and taken in is
// tested through the exports, where the driver runs.
TEST_F(Buffers, AdoptFreesTheRewrittenBufferAndCopyReplacesThePacket)
{
    uint8_t* rewritten = new uint8_t[3] {'x', 'y', 'z'};
    connection.AdoptPacket(rewritten, 3);
    EXPECT_EQ(connection.packetLength, 3u);
    EXPECT_EQ(Packet(3), "xyz");
    connection.CopyPacket(Bytes("0123456789"), 10);
    EXPECT_EQ(connection.packetLength, 10u);
    EXPECT_EQ(Packet(10), "0123456789");
    EXPECT_GE(connection.packet.capacity(), 15u) << "room for half as many again";
}

TEST_F(Buffers, ResetClearsHeldBytesAndFailuresOnly)
{
    for (bool side : {true, false}) {
        connection.Side(side).held.assign(4, 'a');
        connection.Side(side).heldLength = 1;
        connection.Side(side).detectKept = "<?xml version='1.0'?>";
    }
    connection.failureCount = 7;
    connection.ownJid = "me@example.org";
    connection.compressionMethod = COMPRESSION_LZW;
    connection.state = STATE_PROCESS_MODE;
    connection.Reset();
    EXPECT_EQ(connection.Side(true).heldLength + connection.Side(false).heldLength, 0u);
    EXPECT_EQ(connection.failureCount, 0);
    EXPECT_EQ(connection.ownJid, "me@example.org");
    EXPECT_EQ(connection.compressionMethod, COMPRESSION_LZW);
    EXPECT_EQ(connection.state, STATE_PROCESS_MODE);
    EXPECT_EQ(connection.Side(true).detectKept, "<?xml version='1.0'?>") << "kept for the first processed chunk";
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

// The buffers a call leases stay large while large packets keep coming, as
// a stanza cut into chunks or a run of large stanzas needs them, and are
// given back after the next small packet.
TEST_F(Buffers, LargeBuffersStayForLargePacketsAndGoAfterASmallOne)
{
    connection.state = STATE_PROCESS_MODE;
    const auto feed = [this](const std::string& stanza) {
        connection.Process(DIR_SERVER_TO_CLIENT, Bytes(stanza.c_str()), static_cast<uint32_t>(stanza.size()),
                           &IgnoreSent, &AnalyseNothing);
    };
    const auto leasedRoom = [] {
        CScratchLease lease;
        return lease.Get()->packetRoom.capacity();
    };
    const std::string large = "<message><body>" + std::string(1 << 20, 'x') + "</body></message>";
    feed(large);
    EXPECT_GT(leasedRoom(), size_t(1) << 20);
    feed(large.substr(0, 1000));  // a large packet still arriving: nothing is decided
    feed(large.substr(1000));
    EXPECT_GT(leasedRoom(), size_t(1) << 20);
    feed("<message><body>hi</body></message>");
    EXPECT_LE(leasedRoom(), KEPT_BUFFER_BYTES);
}
