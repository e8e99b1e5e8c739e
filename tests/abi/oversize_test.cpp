// Blanks and packets larger than a direction may hold: they go on, unread
// when they must, and the connection keeps inspecting what follows them,
// plain or compressed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compressed_session.h"
#include "test_host.h"

using namespace compressed_session;

namespace {

// The most a direction holds back: a stanza larger than this goes on unread.
constexpr size_t HOLD_CAP = 16u * 1024u * 1024u;

const std::string NEXT = Message("next one");

std::string Oversized() { return Message(std::string(HOLD_CAP + 256 * 1024, 'a')); }

struct Oversize : ::testing::Test {
    TestHost host;
    void SetUp() override { ASSERT_TRUE(host.Ok()) << host.LoadError(); }

    // Everything passed on for direction so far, in order, all in process mode.
    std::string PassedOn(int32_t direction) const { return host.SentTowards(direction); }
    // The body texts the analyser saw.
    std::vector<std::string> Bodies() const
    {
        std::vector<std::string> bodies;
        for (const auto& block : host.blocks)
            for (const auto& text : block.texts)
                bodies.push_back(text.text.size() > 16 ? text.text.substr(0, 16) + "..." : text.text);
        return bodies;
    }
};

}  // namespace

// Cut into pieces of every kind of place (inside a tag, a text, between
// stanzas), a stanza past the cap goes on unread as it arrives; the stanza
// behind it in the same chunk is read again.
TEST_F(Oversize, PlainStanzaPastTheCapGoesOnUnreadAndWhatFollowsIsRead)
{
    const int id = host.Open();
    host.ClearRecords();
    const std::string stream = Message("before") + Oversized() + NEXT + "<presence><status>here</status></presence>";
    for (size_t piece : {size_t {1} << 16, size_t {100000}}) {
        SCOPED_TRACE(piece);
        host.ClearRecords();
        for (size_t at = 0; at < stream.size(); at += piece)
            host.Process(id, CLIENT, stream.substr(at, piece));
        EXPECT_TRUE(PassedOn(CLIENT) == stream);
        EXPECT_EQ(Bodies(), (std::vector<std::string> {"before", "next one", "here"}));
    }
}

// Blanks never count towards the cap: a stanza behind many of them is held
// and read like any other.
TEST_F(Oversize, BlanksInFrontOfAStanzaCountForNothing)
{
    const int id = host.Open();
    host.ClearRecords();
    const std::string stanza = Message(std::string(HOLD_CAP / 2, 'b'));
    const std::string stream = std::string(HOLD_CAP - 100, ' ') + stanza + NEXT;
    const size_t cut = HOLD_CAP + 100;
    host.Process(id, CLIENT, stream.substr(0, cut));
    host.Process(id, CLIENT, stream.substr(cut));
    EXPECT_TRUE(PassedOn(CLIENT) == stream);
    EXPECT_EQ(Bodies(), (std::vector<std::string> {"bbbbbbbbbbbbbbbb...", "next one"}));
}

// A few kilobytes of compressed blanks inflate past the cap; a compressed
// stanza past the cap goes on unread. Neither ends inspection: the receiver's
// stream stays valid, holding exactly the text sent, and the next message is
// read.
TEST_F(Oversize, CompressedTextPastTheCapKeepsInspecting)
{
    struct SCase {
        const char* name;
        std::string text;
        std::vector<std::string> bodies;
    };
    const std::vector<SCase> cases = {
        {"blanks", std::string(HOLD_CAP + 1, ' '), {"next one"}},
        {"blanks around a message",
         std::string(HOLD_CAP - 10, '\n') + Message("hi") + std::string(HOLD_CAP, ' '),
         {"hi", "next one"}},
        {"stanza", Oversized(), {"next one"}},
        {"stanza between messages", Message("hi") + Oversized() + Message("there"), {"hi", "there", "next one"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestHost fresh;
        ASSERT_TRUE(fresh.Ok());
        std::swap(host.sent, fresh.sent);
        Session s(host);
        s.Negotiate();
        s.OpenStreams();
        host.ClearRecords();
        const std::string chunk = s.Sender(CLIENT).Piece(c.text);
        ASSERT_LT(chunk.size(), 64u * 1024u) << "a small chunk on the wire";
        const auto calls = s.Call(CLIENT, chunk);
        std::string received;
        for (const SSent& sent : calls) {
            EXPECT_EQ(sent.state, PROCESS);
            received += s.Receiver(CLIENT).Feed(sent.bytes);
        }
        EXPECT_TRUE(s.Receiver(CLIENT).Ok());
        EXPECT_TRUE(received == c.text) << received.size() << " bytes where " << c.text.size() << " were sent";
        EXPECT_EQ(s.Through(CLIENT, NEXT), NEXT);
        EXPECT_EQ(Bodies(), c.bodies);
    }
}
