// The rows that find a text by the element and namespace it stands in, seen
// from the host: each in the stanza that sends it and in the publish, event
// or result that carries it again, in both directions, with every item
// replaced in place; the room nickname inside its address; the encrypted
// payloads of the five schemes, with and without a fallback body.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "test_host.h"

using test_host::SBlock;
using test_host::SItem;
using test_host::SText;

namespace {

constexpr int32_t C2S = IMINSP_DIR_CLIENT_TO_SERVER;
constexpr int32_t S2C = IMINSP_DIR_SERVER_TO_CLIENT;

struct SCase {
    std::string name;
    std::string stanza;
    std::vector<SItem> items;
};

std::ostream& operator<<(std::ostream& os, const SCase& c) { return os << c.name; }

// A PEP payload as a client publishes it, as the server's event delivers it
// and as an iq result returns it.
std::string Publish(const std::string& node, const std::string& payload)
{
    return "<iq type='set' id='p1'><pubsub xmlns='http://jabber.org/protocol/pubsub'><publish node='" + node +
           "'><item id='current'>" + payload + "</item></publish></pubsub></iq>";
}

std::string Event(const std::string& node, const std::string& payload)
{
    return "<message from='ann@x' to='me@x/r'><event xmlns='http://jabber.org/protocol/pubsub#event'><items node='" +
           node + "'><item id='current'>" + payload + "</item></items></event></message>";
}

std::string Result(const std::string& node, const std::string& payload)
{
    return "<iq type='result' id='r1' from='ann@x'><pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='" +
           node + "'><item id='current'>" + payload + "</item></items></pubsub></iq>";
}

const char VCARD4[] = "<vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'><fn><text>Full Name</text></fn>"
                      "<n><surname>Smith</surname><given>Jane</given></n><nickname><text>jj</text></nickname>"
                      "<note><text>Likes tea</text></note><title><text>Boss</text></title>"
                      "<email><parameters><type><text>work</text></type></parameters><text>jane@e.org</text></email>"
                      "<tel><parameters><type><text>cell</text></type></parameters><uri>tel:+1-555</uri></tel>"
                      "<adr><street>1 Main St</street><locality>Town</locality></adr></vcard>";
const std::vector<SItem> VCARD4_ITEMS = {
    {"User info - fn", "Full Name", 1},     {"User info - surname", "Smith", 1},
    {"User info - given", "Jane", 1},       {"User info - nickname", "jj", 1},
    {"User info - note", "Likes tea", 1},   {"User info - title", "Boss", 1},
    {"User info - email", "jane@e.org", 1}, {"User info - tel", "tel:+1-555", 1},
    {"User info - street", "1 Main St", 1}, {"User info - locality", "Town", 1},
};

std::vector<SCase> Cases()
{
    std::vector<SCase> cases = {
        {"Reaction",
         "<message to='bob@x' type='chat'><reactions id='m1' xmlns='urn:xmpp:reactions:0'>"
         "<reaction>\xF0\x9F\x91\x8D</reaction><reaction>tea</reaction></reactions></message>",
         {{"Reaction", "\xF0\x9F\x91\x8D", 0}, {"Reaction", "tea", 0}}},
        {"ReactionInAnArchiveResult",
         "<message to='me@x'><result xmlns='urn:xmpp:mam:2' queryid='q' id='a1'>"
         "<forwarded xmlns='urn:xmpp:forward:0'><message from='bob@x' to='me@x'>"
         "<reactions id='m1' xmlns='urn:xmpp:reactions:0'><reaction>wow</reaction></reactions>"
         "</message></forwarded></result></message>",
         {{"Reaction", "wow", 0}}},
        {"Spoiler",
         "<message to='bob@x'><body>the end</body><spoiler xmlns='urn:xmpp:spoiler:0'>Film plot</spoiler></message>",
         {{"Message Body", "the end", 0}, {"Spoiler hint", "Film plot", 0}}},
        {"ModerationRequest0",
         "<iq type='set' id='m' to='room@conf.x'><apply-to id='s1' xmlns='urn:xmpp:fasten:0'>"
         "<moderate xmlns='urn:xmpp:message-moderate:0'><retract xmlns='urn:xmpp:message-retract:0'/>"
         "<reason>Off topic</reason></moderate></apply-to></iq>",
         {{"Moderation reason", "Off topic", 0}}},
        {"ModerationBroadcast0",
         "<message type='groupchat' from='room@conf.x' to='me@x'><apply-to id='s1' xmlns='urn:xmpp:fasten:0'>"
         "<moderated by='room@conf.x/mod' xmlns='urn:xmpp:message-moderate:0'>"
         "<retract xmlns='urn:xmpp:message-retract:0'/><reason>Off topic</reason></moderated></apply-to></message>",
         {{"Moderation reason", "Off topic", 0}}},
        {"ModerationRequest1",
         "<iq type='set' id='m' to='room@conf.x'><moderate id='s1' xmlns='urn:xmpp:message-moderate:1'>"
         "<retract xmlns='urn:xmpp:message-retract:1'/><reason>Spam</reason></moderate></iq>",
         {{"Moderation reason", "Spam", 0}}},
        {"ModerationBroadcast1",
         "<message type='groupchat' from='room@conf.x' to='me@x'><retract id='s1' "
         "xmlns='urn:xmpp:message-retract:1'><moderated by='room@conf.x/mod' xmlns='urn:xmpp:message-moderate:1'/>"
         "<reason>Spam</reason></retract></message>",
         {{"Moderation reason", "Spam", 0}}},
        {"OutOfBandInAMessage",
         "<message to='bob@x'><body>look</body><x xmlns='jabber:x:oob'><url>http://e.org/a.png</url>"
         "<desc>A cat</desc></x></message>",
         {{"Message Body", "look", 0}, {"Link URL", "http://e.org/a.png", 1}, {"Link Description", "A cat", 0}}},
        {"OutOfBandInAnIq",
         "<iq type='set' id='o' to='bob@x/r'><query xmlns='jabber:iq:oob'><url>http://e.org/f.zip</url>"
         "<desc>The file</desc></query></iq>",
         {{"Link URL", "http://e.org/f.zip", 1}, {"Link Description", "The file", 0}}},
        {"RoomJoin",
         "<presence to='room@conf.x/Ann Smith'><x xmlns='http://jabber.org/protocol/muc'>"
         "<history maxstanzas='20'/></x></presence>",
         {{"Room Nickname", "Ann Smith", 1}}},
    };
    // The PEP payloads, each published, delivered by an event and returned.
    const struct {
        const char* name;
        const char* node;
        std::string payload;
        std::vector<SItem> items;
    } pep[] = {
        {"Nickname",
         "http://jabber.org/protocol/nick",
         "<nick xmlns='http://jabber.org/protocol/nick'>Annie</nick>",
         {{"Nickname", "Annie", 1}}},
        {"Tune",
         "http://jabber.org/protocol/tune",
         "<tune "
         "xmlns='http://jabber.org/protocol/tune'><artist>Kraftwerk</artist><length>686</length><rating>8</rating>"
         "<source>Autobahn</source><title>Heart of the Sunrise</title><track>7</track>"
         "<uri>http://e.org/t</uri></tune>",
         {{"Tune artist", "Kraftwerk", 1},
          {"Tune source", "Autobahn", 1},
          {"Tune title", "Heart of the Sunrise", 1},
          {"Tune track", "7", 1}}},
        {"Microblog",
         "urn:xmpp:microblog:0",
         "<entry xmlns='http://www.w3.org/2005/Atom'><title type='text'>Hello</title>"
         "<summary>First post</summary><content type='xhtml'><div xmlns='http://www.w3.org/1999/xhtml'>"
         "<p>Some</p><p>words</p></div></content><id>tag:e.org,2026:1</id>"
         "<published>2026-12-25T09:00:00Z</published></entry>",
         {{"Blog title", "Hello", 0},
          {"Blog summary", "First post", 0},
          {"Blog content", "Some", 0},
          {"Blog content", "words", 0}}},
        {"VCard4", "urn:xmpp:vcard4", VCARD4, VCARD4_ITEMS},
        {"Bookmarks2",
         "urn:xmpp:bookmarks:1",
         "<conference xmlns='urn:xmpp:bookmarks:1' autojoin='true'><nick>JC</nick></conference>",
         {{"Bookmark nickname", "JC", 1}}},
        {"BookmarksInPep",
         "storage:bookmarks",
         "<storage xmlns='storage:bookmarks'><conference autojoin='true' jid='c@conf.x'><nick>Puck</nick>"
         "</conference><url name='Works' url='http://e.org/'/></storage>",
         {{"Bookmark nickname", "Puck", 1}, {"Bookmark name", "Works", 1}}},
    };
    for (const auto& p : pep) {
        cases.push_back({std::string(p.name) + "Published", Publish(p.node, p.payload), p.items});
        cases.push_back({std::string(p.name) + "InAnEvent", Event(p.node, p.payload), p.items});
        cases.push_back({std::string(p.name) + "InAResult", Result(p.node, p.payload), p.items});
    }
    cases.push_back(
        {"VCard4InAnIqResult", std::string("<iq type='result' id='v' from='ann@x'>") + VCARD4 + "</iq>", VCARD4_ITEMS});
    cases.push_back({"BookmarksInPrivateStorage",
                     "<iq type='result' id='b'><query xmlns='jabber:iq:private'><storage xmlns='storage:bookmarks'>"
                     "<conference name='Council' autojoin='true' jid='c@conf.x'><nick>Puck</nick></conference>"
                     "<url name='Works' url='http://e.org/'/></storage></query></iq>",
                     {{"Conferences", "Council", 1}, {"Bookmark nickname", "Puck", 1}, {"Bookmark name", "Works", 1}}});
    return cases;
}

// The stanza with the text of each item replaced by "R" and its number; each
// text stands once in the stanza.
std::string Replaced(const SCase& c)
{
    std::vector<std::pair<size_t, size_t>> places;  // where, which item
    for (size_t i = 0; i < c.items.size(); ++i) {
        const size_t at = c.stanza.find(c.items[i].text);
        EXPECT_NE(at, std::string::npos) << c.items[i].text;
        EXPECT_EQ(c.stanza.find(c.items[i].text, at + 1), std::string::npos) << "twice: " << c.items[i].text;
        places.push_back({at, i});
    }
    std::sort(places.rbegin(), places.rend());
    std::string out = c.stanza;
    for (const auto& [at, i] : places)
        out.replace(at, c.items[i].text.size(), "R" + std::to_string(i));
    return out;
}

class ContextRows : public test_host::SessionTest, public ::testing::WithParamInterface<SCase> { };

TEST_P(ContextRows, SelectTheirTextsInBothDirectionsAndTakeReplacementsInPlace)
{
    const SCase& c = GetParam();
    for (const int32_t direction : {C2S, S2C}) {
        host.ClearRecords();
        host.ReplyWith({});
        host.Process(id, direction, c.stanza);
        ASSERT_EQ(host.blocks.size(), 1u) << direction;
        EXPECT_EQ(ItemsOf(host.blocks[0]), c.items) << direction;

        std::map<uint32_t, std::string> replies;
        for (uint32_t i = 0; i < c.items.size(); ++i)
            replies[i] = "R" + std::to_string(i);
        host.ClearRecords();
        host.ReplyWith(replies);
        host.Process(id, direction, c.stanza);
        EXPECT_EQ(host.SentTowards(direction), Replaced(c)) << direction;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ContextRows, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SCase>& info) { return info.param.name; });

// Stanzas that look like the rows' but are not theirs: what they give.
const SCase LOOKALIKES[] = {
    {"ReactionWithoutItsNamespace", "<message><reaction>x</reaction></message>", {}},
    {"ReactionsOfAnotherVersion",
     "<message><reactions xmlns='urn:xmpp:reactions:1'><reaction>x</reaction></reactions></message>",
     {}},
    {"TuneWithoutItsNamespace", "<iq><tune><title>T</title></tune></iq>", {{"System Message Title", "T", 1}}},
    {"ReasonOutsideAModeration",
     "<message><x><invite><reason>r</reason></invite></x></message>",
     {{"Inviting reason", "r", 0}}},
    {"RoomAddressWithoutANick",
     "<presence to='room@conf.x'><x xmlns='http://jabber.org/protocol/muc'/></presence>",
     {}},
    {"MucMarkInAMessage", "<message to='room@conf.x/n'><x xmlns='http://jabber.org/protocol/muc'/></message>", {}},
    {"OccupantPresenceFromTheRoom",
     "<presence from='room@conf.x/n' to='me@x/r'><x xmlns='http://jabber.org/protocol/muc#user'/></presence>",
     {}},
    {"AtomTitleOfAnEntrysSource",
     "<message><entry xmlns='http://www.w3.org/2005/Atom'><source><title>S</title></source></entry></message>",
     {}},
    {"VCard4ParametersOnly",
     "<iq><vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'><email><parameters><type><text>work</text></type>"
     "</parameters></email></vcard></iq>",
     {}},
    {"OtrQueryIsABody", "<message><body>?OTRv23?</body></message>", {{"Message Body", "?OTRv23?", 0}}},
    {"OtrMarkInsideABody", "<message><body>see ?OTR:AAM</body></message>", {{"Message Body", "see ?OTR:AAM", 0}}},
    {"PayloadOutsideEncrypted", "<message><payload>P</payload></message>", {}},
};

class Lookalikes : public test_host::SessionTest, public ::testing::WithParamInterface<SCase> { };

TEST_P(Lookalikes, GiveOnlyWhatTheClassicRowsGive)
{
    const SCase& c = GetParam();
    host.Process(id, C2S, c.stanza);
    if (c.items.empty()) {
        EXPECT_TRUE(host.blocks.empty());
    } else {
        ASSERT_EQ(host.blocks.size(), 1u);
        EXPECT_EQ(ItemsOf(host.blocks[0]), c.items);
    }
    EXPECT_EQ(host.SentTowards(C2S), c.stanza);
}

INSTANTIATE_TEST_SUITE_P(Table, Lookalikes, ::testing::ValuesIn(LOOKALIKES),
                         [](const ::testing::TestParamInfo<SCase>& info) { return info.param.name; });

using Rows = test_host::SessionTest;

TEST_F(Rows, TheRoomNicknameIsRewrittenInsideToAndNothingElseOfIt)
{
    host.ReplyWith({{0, "Anon"}});
    host.Process(id, C2S,
                 "<presence id='j1' to='room@conf.x/Ann Smith' from='me@x/r'>"
                 "<x xmlns='http://jabber.org/protocol/muc'/></presence>");
    EXPECT_EQ(host.SentTowards(C2S), "<presence id='j1' to='room@conf.x/Anon' from='me@x/r'>"
                                     "<x xmlns='http://jabber.org/protocol/muc'/></presence>");
    ASSERT_EQ(host.blocks.size(), 1u);
    EXPECT_EQ(host.blocks[0].recipient, "\"\" room@conf.x");
}

TEST_F(Rows, APresenceToARoomJoinedBeforeNamesTheNewNickUntilTheRoomIsLeft)
{
    const char JOIN[] = "<presence to='room@conf.x/Ann'><x xmlns='http://jabber.org/protocol/muc'/></presence>";
    const char CHANGE[] = "<presence to='room@conf.x/Annie'/>";
    const char TO_A_CONTACT[] = "<presence to='bob@x/phone'><status>hi</status></presence>";
    const char LEAVE[] = "<presence to='room@conf.x/Annie' type='unavailable'/>";
    const struct {
        const char* stanza;
        int connection;  // 0: the fixture's, 1: another connection's
        std::vector<std::string> nicks;
    } steps[] = {
        {CHANGE, 0, {}},                         // no room joined yet: a directed presence
        {JOIN, 0, {"Ann"}},    {CHANGE, 1, {}},  // the rooms are the connection's own
        {TO_A_CONTACT, 0, {}}, {CHANGE, 0, {"Annie"}}, {LEAVE, 0, {}}, {CHANGE, 0, {}},
    };
    const int other = host.Open();
    ASSERT_NE(other, 0);
    for (const auto& step : steps) {
        host.ClearRecords();
        host.Process(step.connection ? other : id, C2S, step.stanza);
        EXPECT_EQ(host.Texts("Room Nickname"), step.nicks) << step.stanza;
    }
    host.ClearRecords();
    host.Process(id, C2S, JOIN);
    host.ReplyWith({{0, "Anon"}});
    EXPECT_EQ(host.Roundtrip(id, C2S, CHANGE), "<presence to='room@conf.x/Anon'/>");
}

TEST_F(Rows, AConnectionKeepsTheNewest32RoomsItJoined)
{
    auto room = [](int i) { return "room" + std::to_string(i) + "@conf.x"; };
    for (int i = 0; i < 33; ++i)
        host.Process(id, C2S,
                     "<presence to='" + room(i) + "/Ann'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
    host.ClearRecords();
    host.Process(id, C2S, "<presence to='" + room(0) + "/Oldest'/>");
    host.Process(id, C2S, "<presence to='" + room(1) + "/Kept'/>");
    EXPECT_EQ(host.Texts("Room Nickname"), std::vector<std::string>({"Kept"}));
}

TEST_F(Rows, TheOutOfBandUrlIsReplacedWithTheBodysCopyOfIt)
{
    // A mask rewrites every text that holds the word: the body and the link.
    host.analyser = [this](SAnalyzeBlock3& block) {
        for (uint32_t i = 0; i < block.count; ++i) {
            std::string text = block.texts[i];
            if (const size_t at = text.find("cat"); at != std::string::npos) {
                text.replace(at, 3, "***");
                EXPECT_TRUE(host.WriteSlot(block, i, static_cast<uint32_t>(text.size() + 1), text + '\0'));
            }
        }
        return 1;
    };
    host.Process(id, C2S,
                 "<message to='bob@x'><body>http://e.org/cat.png</body><x xmlns='jabber:x:oob'>"
                 "<url>http://e.org/cat.png</url></x></message>");
    EXPECT_EQ(host.SentTowards(C2S), "<message to='bob@x'><body>http://e.org/***.png</body><x xmlns='jabber:x:oob'>"
                                     "<url>http://e.org/***.png</url></x></message>");
    EXPECT_EQ(host.Texts("Link URL"), std::vector<std::string>({"http://e.org/cat.png"}));
}

// ---- Encrypted payloads

struct SScheme {
    const char* name;
    std::string payload;  // the message's child that carries it
    std::string text;     // the payload as it stands
    const char* hintXmlns;
};

const SScheme SCHEMES[] = {
    {"OMEMO",
     "<encrypted xmlns='eu.siacs.conversations.axolotl'><header sid='27183'><key rid='31415'>S2V5</key>"
     "<iv>aXY=</iv></header><payload>cGF5bG9hZA==</payload></encrypted>",
     "cGF5bG9hZA==", "eu.siacs.conversations.axolotl"},
    {"OMEMO 2",
     "<encrypted xmlns='urn:xmpp:omemo:2'><header sid='27183'><keys jid='bob@x'><key rid='31415'>S2V5</key>"
     "</keys></header><payload>b21lbW8y</payload></encrypted>",
     "b21lbW8y", "urn:xmpp:omemo:2"},
    {"OpenPGP", "<openpgp xmlns='urn:xmpp:openpgp:0'>c2lnbmNyeXB0</openpgp>", "c2lnbmNyeXB0", "urn:xmpp:openpgp:0"},
    {"PGP", "<x xmlns='jabber:x:encrypted'>hQEMAzFAKE\nARMOUR</x>", "hQEMAzFAKE\nARMOUR", "jabber:x:encrypted"},
    {"OTR", "<body>?OTR:AAMDJ+MVmSfjFZcAAAAAAQAAAAIAAADA.</body>", "?OTR:AAMDJ+MVmSfjFZcAAAAAAQAAAAIAAADA.",
     "urn:xmpp:otr:0"},
};

std::ostream& operator<<(std::ostream& os, const SScheme& s) { return os << s.name; }

class EncryptedPayloads : public test_host::SessionTest, public ::testing::WithParamInterface<SScheme> { };

TEST_P(EncryptedPayloads, AreItemsOfTheirSchemeBesideAnyFallbackBody)
{
    const SScheme& s = GetParam();
    const SItem payload {std::string("Encrypted payload - ") + s.name, s.text, 1};
    const std::string hint = std::string("<encryption xmlns='urn:xmpp:eme:0' namespace='") + s.hintXmlns + "'/>";
    const std::string fallbackText = "This message is encrypted";
    const std::string fallback = "<body>" + fallbackText + "</body>";
    const bool otr = std::string(s.name) == "OTR";  // its payload is the body
    const struct {
        std::string inner;
        std::vector<SItem> items;
    } forms[] = {
        {s.payload, {payload}},
        {s.payload + hint, {payload}},
        {otr ? s.payload : s.payload + fallback + hint,
         otr ? std::vector<SItem> {payload} : std::vector<SItem> {payload, {"Message Body", fallbackText, 0}}},
    };
    for (const auto& form : forms) {
        const std::string stanza = "<message to='bob@x' type='chat' id='e1'>" + form.inner + "</message>";
        for (const int32_t direction : {C2S, S2C}) {
            host.ClearRecords();
            host.ReplyWith({});
            host.Process(id, direction, stanza);
            ASSERT_EQ(host.blocks.size(), 1u) << stanza;
            EXPECT_EQ(ItemsOf(host.blocks[0]), form.items) << stanza;
        }
        // A host that blocks replaces the payload: the peer gets no readable text.
        host.ClearRecords();
        host.ReplyWith({{0, "-"}});
        host.Process(id, C2S, stanza);
        std::string blocked = stanza;
        blocked.replace(blocked.find(s.text), s.text.size(), "-");
        EXPECT_EQ(host.SentTowards(C2S), blocked);
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, EncryptedPayloads, ::testing::ValuesIn(SCHEMES),
                         [](const ::testing::TestParamInfo<SScheme>& info) {
                             std::string name = info.param.name;
                             name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
                             return name;
                         });

TEST_F(Rows, TheEncryptionHintNamesTheSchemeOfItsOwnMessageOnly)
{
    // Two messages of one record: the first one's hint names a scheme of its
    // own; the second, without a hint, is named by its payload.
    host.Process(id, C2S,
                 "<message to='bob@x' id='1'><x xmlns='jabber:x:encrypted'>ONE</x>"
                 "<encryption xmlns='urn:xmpp:eme:0' namespace='urn:example:legacy' name='Legacy PGP'/></message>"
                 "<message to='bob@x' id='2'><openpgp xmlns='urn:xmpp:openpgp:0'>TWO</openpgp></message>"
                 "<message to='bob@x' id='3'><x xmlns='jabber:x:encrypted'>THREE</x>"
                 "<encryption xmlns='urn:xmpp:eme:0' namespace='urn:xmpp:openpgp:0'/></message>");
    ASSERT_EQ(host.blocks.size(), 1u);
    EXPECT_EQ(ItemsOf(host.blocks[0]), std::vector<SItem>({{"Encrypted payload - Legacy PGP", "ONE", 1},
                                                           {"Encrypted payload - OpenPGP", "TWO", 1},
                                                           {"Encrypted payload - OpenPGP", "THREE", 1}}));
}

}  // namespace
