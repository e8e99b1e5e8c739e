// The analysis record and the analyser's replacements, seen from the host:
// the record's fields and arrays, every way of rewriting a packet, and the
// reply-slot calls the library refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "test_host.h"

using test_host::SBlock;
using test_host::TestHost;

namespace {

constexpr int32_t C2S = IMINSP_DIR_CLIENT_TO_SERVER;
constexpr int32_t S2C = IMINSP_DIR_SERVER_TO_CLIENT;

struct Rewrite : test_host::SessionTest {
    // The packet sent onward for one chunk of direction 1.
    std::string Onward(const std::string& packet, int32_t direction = C2S)
    {
        host.ClearRecords();
        host.Process(id, direction, packet);
        EXPECT_EQ(host.sent.size(), 1u);
        return host.sent.empty() ? std::string() : host.sent.back().bytes;
    }
};

}  // namespace

TEST_F(Rewrite, TheRecordCarriesItsHeadKindsAndOneEntryPerItemInPlaceOrder)
{
    Onward("<message from='ann@x' to='bob@x'><subject>s1</subject><body>b2</body>"
           "<a href='http://u/'>l</a></message>");
    ASSERT_EQ(host.blocks.size(), 1u);
    const SBlock& b = host.blocks[0];
    EXPECT_EQ(b.head, std::string("\0SAnalyzeBlock3\0\0", 17));
    EXPECT_EQ(b.blockSize, sizeof(SAnalyzeBlock3));
    EXPECT_EQ(b.direction, C2S);
    EXPECT_EQ(b.reserved, 0);
    EXPECT_EQ(b.senderKind, 1u);
    EXPECT_EQ(b.recipientKind, 1u);
    ASSERT_EQ(b.count, 3u);
    ASSERT_EQ(b.texts.size(), 3u);
    EXPECT_EQ(b.texts[0].text, "s1");
    EXPECT_EQ(b.texts[1].text, "b2");
    EXPECT_EQ(b.texts[2].text, "http://u/");
    EXPECT_EQ(b.texts[2].itemFlag, 1);
    for (const auto& t : b.texts) {
        EXPECT_EQ(t.contentType, 5u);
        EXPECT_EQ(t.encoding, 1u);
    }
}

TEST_F(Rewrite, TheAnalyserGetsTheChunksDirection)
{
    Onward("<message from='ann@x'><body>b</body></message>", S2C);
    ASSERT_EQ(host.blocks.size(), 1u);
    EXPECT_EQ(host.blocks[0].direction, S2C);
    EXPECT_EQ(host.sent[0].direction, C2S);
}

TEST_F(Rewrite, NoItemsNoAnalyserCallAndThePacketUnchanged)
{
    const std::string packet = "<presence><priority>5</priority></presence>";
    EXPECT_EQ(Onward(packet), packet);
    EXPECT_TRUE(host.blocks.empty());
}

TEST_F(Rewrite, AnsweringOneWithoutReplacementsKeepsThePacket)
{
    host.ReplyWith({}, 1);
    const std::string packet = "<message><body>hello</body><subject>s</subject></message>";
    EXPECT_EQ(Onward(packet), packet);
    EXPECT_EQ(host.blocks.size(), 1u);
}

TEST_F(Rewrite, AShorterTextShrinksThePacket)
{
    host.ReplyWith({{0, "hi"}});
    EXPECT_EQ(Onward("<message to='b'><body>hello</body></message>"), "<message to='b'><body>hi</body></message>");
}

TEST_F(Rewrite, ALongerTextGrowsThePacket)
{
    host.ReplyWith({{0, "hello there"}});
    EXPECT_EQ(Onward("<message><body>hi</body></message>"), "<message><body>hello there</body></message>");
}

TEST_F(Rewrite, AnEmptyTextLeavesTheElementEmpty)
{
    host.ReplyWith({{0, ""}});
    EXPECT_EQ(Onward("<message><body>hello</body></message>"), "<message><body></body></message>");
}

TEST_F(Rewrite, ATextOfTheSameLengthIsWrittenInPlace)
{
    host.ReplyWith({{0, "HELLO"}});
    EXPECT_EQ(Onward("<message><body>hello</body></message>"), "<message><body>HELLO</body></message>");
}

TEST_F(Rewrite, ChangesThatCancelOutKeepTheLength)
{
    host.ReplyWith({{0, "subj++"}, {1, "bo"}});
    EXPECT_EQ(Onward("<message><subject>subj</subject><body>body</body></message>"),
              "<message><subject>subj++</subject><body>bo</body></message>");
}

TEST_F(Rewrite, ReplacementsAreDroppedUnlessTheAnswerIsOne)
{
    const std::string packet = "<message><body>hello</body></message>";
    for (int32_t answer : {0, 2, -1}) {
        host.ReplyWith({{0, "x"}}, answer);
        EXPECT_EQ(Onward(packet), packet) << answer;
    }
}

TEST_F(Rewrite, TextsTravelRawBothWays)
{
    host.ReplyWith({{0, "a<b"}});
    EXPECT_EQ(Onward("<message><body>&lt;&amp;</body></message>"), "<message><body>a<b</body></message>");
    ASSERT_EQ(host.blocks.size(), 1u);
    EXPECT_EQ(host.blocks[0].texts[0].text, "&lt;&amp;");
}

TEST_F(Rewrite, ATextWithANulIsCutThereOnceAChangeIsReported)
{
    const char bytes[] = "<message><body>ab\0cd</body><subject>s</subject></message>";
    const std::string packet(bytes, sizeof bytes - 1);
    host.ReplyWith({}, 1);
    const std::string onward = Onward(packet);
    ASSERT_EQ(host.blocks.size(), 1u);
    EXPECT_EQ(host.blocks[0].texts[0].text, "ab");
    EXPECT_EQ(onward, "<message><body>ab</body><subject>s</subject></message>");
}

TEST_F(Rewrite, ManyItemsAreRewrittenAtTheirPlaces)
{
    std::string packet = "<message>";
    std::string expected = "<message>";
    std::map<uint32_t, std::string> replacements;
    for (uint32_t i = 0; i < 300; ++i) {
        packet += "<body>t" + std::to_string(i) + "</body>";
        const std::string replacement = std::string(i % 4, 'r') + std::to_string(i);
        expected += "<body>" + replacement + "</body>";
        replacements[i] = replacement;
    }
    packet += "</message>";
    expected += "</message>";
    host.ReplyWith(replacements);
    EXPECT_EQ(Onward(packet), expected);
    ASSERT_EQ(host.blocks.size(), 1u);
    ASSERT_EQ(host.blocks[0].count, 300u);
    EXPECT_EQ(host.blocks[0].texts[299].text, "t299");
}

// A comment or instruction between texts is no text: the texts beside it
// are rewritten and it goes on as it came, '<' and '>' and all.
TEST_F(Rewrite, CommentsAndInstructionsBesideTextsStayAsTheyCame)
{
    host.ReplyWith({{0, "A"}, {1, "bee"}});
    EXPECT_EQ(Onward("<message><body>a<!-- <b> -->b<?app x>y?></body></message>"),
              "<message><body>A<!-- <b> -->bee<?app x>y?></body></message>");
}

// ---- Reply slots the library refuses

TEST_F(Rewrite, NoSlotOutsideTheAnalyserCall)
{
    EXPECT_EQ(host.Allocate()(0, 16), 0);
    Onward("<message><body>hello</body></message>");
    EXPECT_EQ(host.Allocate()(0, 16), 0);
}

TEST_F(Rewrite, NoSlotAtOrBeyondTheCount)
{
    uint8_t atCount = 1;
    uint8_t beyond = 1;
    uint8_t last = 0;
    host.analyser = [&](SAnalyzeBlock3& block) {
        atCount = host.Allocate()(block.count, 4);
        beyond = host.Allocate()(0xffffffffu, 4);
        last = host.Allocate()(block.count - 1, 4);
        std::memcpy(block.texts[block.count - 1], "new", 4);
        return 1;
    };
    EXPECT_EQ(Onward("<message><body>one</body><subject>two</subject></message>"),
              "<message><body>one</body><subject>new</subject></message>");
    EXPECT_EQ(atCount, 0);
    EXPECT_EQ(beyond, 0);
    EXPECT_EQ(last, 1);
}

TEST_F(Rewrite, NoSlotFromAnotherThread)
{
    uint8_t fromOtherThread = 1;
    host.analyser = [&](SAnalyzeBlock3&) {
        std::thread other([&] { fromOtherThread = host.Allocate()(0, 4); });
        other.join();
        return 1;
    };
    const std::string packet = "<message><body>hello</body></message>";
    EXPECT_EQ(Onward(packet), packet);
    EXPECT_EQ(fromOtherThread, 0);
}

TEST_F(Rewrite, AReplacementWithoutNulCountsAsTheBytesAskedFor)
{
    host.analyser = [&](SAnalyzeBlock3& block) {
        host.WriteSlot(block, 0, 3, "xyz");  // three bytes, no NUL
        return 1;
    };
    EXPECT_EQ(Onward("<message><body>hello</body></message>"), "<message><body>xyz</body></message>");
}

TEST_F(Rewrite, ASlotAskedForTwiceKeepsTheLatest)
{
    host.analyser = [&](SAnalyzeBlock3& block) {
        host.WriteSlot(block, 0, 20, std::string("a much longer text", 19));
        host.WriteSlot(block, 0, 3, std::string("ok", 3));
        return 1;
    };
    EXPECT_EQ(Onward("<message><body>hello</body></message>"), "<message><body>ok</body></message>");
}

TEST_F(Rewrite, AnAnalyserCallInsideAnotherKeepsEachTable)
{
    // The analyser of one connection drives another connection on the same
    // thread; afterwards its own slots are still its own.
    const int other = host.Open();
    ASSERT_NE(other, 0);
    bool inner = false;
    std::string innerOnward;
    host.analyser = [&](SAnalyzeBlock3& block) {
        if (inner)
            return host.WriteSlot(block, 0, 6, std::string("inner", 6)) ? 1 : 0;
        inner = true;
        innerOnward = host.Roundtrip(other, C2S, "<message><body>second</body></message>");
        inner = false;
        return host.WriteSlot(block, 0, 6, std::string("outer", 6)) ? 1 : 0;
    };
    host.ClearRecords();
    host.Process(id, C2S, "<message><body>first</body></message>");
    EXPECT_EQ(innerOnward, "<message><body>inner</body></message>");
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent.back().bytes, "<message><body>outer</body></message>");
}

TEST_F(Rewrite, WithoutAnAnalyserThePacketGoesOnUnchanged)
{
    iminsp_host::PluginLibrary& lib = host.Library();
    std::string onward;
    void* connection = nullptr;
    lib.ConnectionInit(host.Inspector(), reinterpret_cast<uintptr_t>(&onward), 0, &connection);
    ASSERT_NE(connection, nullptr);
    const SendOnwardCallback keep = [](uintptr_t context, uint32_t, int32_t, const uint8_t* data, uint32_t length,
                                       int32_t) IMINSP_STDCALL {
        *reinterpret_cast<std::string*>(context) = std::string(reinterpret_cast<const char*>(data), length);
    };
    auto process = [&](const std::string& chunk) {
        lib.ConnectionProcess(connection, C2S, reinterpret_cast<const uint8_t*>(chunk.data()),
                              static_cast<uint32_t>(chunk.size()), keep, nullptr);
    };
    const std::string header = test_host::STREAM_HEADER;
    int32_t protocol = 0, result = 0;
    lib.ConnectionDetect(connection, C2S, reinterpret_cast<const uint8_t*>(header.data()),
                         static_cast<uint32_t>(header.size()), &protocol, &result);
    ASSERT_EQ(result, IMINSP_DETECT_ACCEPTED);
    process(header);
    const std::string packet = "<message><body>hello</body></message>";
    process(packet);
    EXPECT_EQ(onward, packet);
    lib.ConnectionDone(connection, 0, 0);
}
