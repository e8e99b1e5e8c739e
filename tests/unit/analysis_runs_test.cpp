// Runs of stanzas: how a packet's stanzas are grouped by their parties, and
// the views that show the rules one run at a time and leave the tree as it
// was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/stanza_runs.h"
#include "unit/parsed_xml.h"
#include "xml/xml.h"

using namespace iminsp;

namespace {

// The ids of the elements a search from the root of document finds, in order.
std::string Ids(const CXmlDocument& document)
{
    std::string ids;
    CXmlNodeList* all = document.CollectByKind(XML_KIND_CLOSED);
    for (CXmlNodeList* n = all; n && n->node; n = n->next)
        for (const CXmlAttribute* a = n->node->Attributes(); a; a = a->Next())
            if (a->Name() == "id")
                ids += a->Value();
    delete all;
    return ids;
}

// Each run as "from>to" (with "/nick" for an occupant, "*" when forwarded)
// and the ids its view shows.
std::vector<std::string> Runs(const std::string& xml)
{
    ParsedXml parsed(xml);
    const std::string before = Ids(parsed.document);
    std::vector<std::string> out;
    std::vector<SStanzaRun> runs;
    FindStanzaRuns(parsed.document, runs);
    // One document shows every run; what the rules made in it for one run
    // is gone before the next.
    CXmlDocument shown;
    const void* firstMade = nullptr;
    for (const SStanzaRun& run : runs) {
        CRunView view(run, shown);
        const void* made = view.Document().Arena().Allocate(8, 8);
        EXPECT_EQ(made, firstMade ? firstMade : (firstMade = made));
        const SParties& p = run.parties;
        out.push_back(std::string(p.from) + (p.nick.empty() ? "" : "/" + std::string(p.nick)) + ">" +
                      std::string(p.to) + (p.forwarded ? "*" : "") + " " + Ids(view.Document()));
    }
    EXPECT_EQ(Ids(parsed.document), before) << "the tree was not put back";
    EXPECT_EQ(shown.root, nullptr);
    return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(StanzaRuns, ConsecutiveStanzasOfOneSenderAndRecipientShareARun)
{
    EXPECT_EQ(Runs("<message id='1' from='a@x/r' to='b@x'></message> <presence id='2' from='a@x/s' to='b@x'>"
                   "</presence><message id='3' from='c@x' to='b@x'></message><iq id='4' from='a@x' to='b@x'></iq>"),
              (Strings {"a@x>b@x 12", "c@x>b@x 3", "a@x>b@x 4"}));
}

TEST(StanzaRuns, AddressesAreTheFirstFromAndToWhateverTheirCase)
{
    // Names one letter off, or of other letters that fold alike, are not addresses.
    EXPECT_EQ(Runs("<message id='1' frOm='a@x' fron='n@x' FROM='z@x' tO='b@x' to='y@x'></message>"),
              (Strings {"a@x>b@x 1"}));
    EXPECT_EQ(Runs("<message id='1' form='n@x' fr0m='n@x' Fro-='n@x' tp='n@x' t\x0F='n@x' T\x4F='c@x'></message>"),
              (Strings {">c@x 1"}));
}

TEST(StanzaRuns, StanzasStandInsideTheDeclarationAndTheStreamHeader)
{
    EXPECT_EQ(Runs("<?xml version='1.0'?><stream:stream from='x' to='b@x'><message id='1' from='a@x'></message>"
                   "<message id='2' from='a@x'></message>"),
              (Strings {"a@x> 12"}));
    EXPECT_EQ(Runs("<stream:stream from='x'><message id='1' to='b@x'></message></stream:stream>"
                   "<message id='2' to='b@x'></message>"),
              (Strings {">b@x 1", ">b@x 2"}));
}

TEST(StanzaRuns, AForwardedMessageIsARunOfItsOwnCutOutOfItsCarrier)
{
    const std::string carbon = "<message id='1' from='me@x' to='me@x/r'><received xmlns='urn:xmpp:carbons:2'>"
                               "<forwarded xmlns='urn:xmpp:forward:0'><delay id='d'></delay>"
                               "<message id='2' from='bob@x/p' to='me@x'><body id='b'></body></message>"
                               "<extra id='e'></extra></forwarded></received></message>";
    EXPECT_EQ(Runs(carbon + carbon), (Strings {"me@x>me@x 1de", "bob@x>me@x* 2b", "me@x>me@x 1de", "bob@x>me@x* 2b"}));
    // Another namespace, or no forwarded element, forwards nothing.
    EXPECT_EQ(Runs("<message id='1' from='me@x'><received xmlns='urn:xmpp:carbons:1'><forwarded "
                   "xmlns='urn:xmpp:forward:0'><message id='2' from='bob@x'></message></forwarded></received>"
                   "</message>"),
              (Strings {"me@x> 12"}));
}

TEST(StanzaRuns, RoomOccupantsAreToldApartByTheirNick)
{
    EXPECT_EQ(Runs("<message id='1' from='r@c/ann' type='groupchat'></message>"
                   "<message id='2' from='r@c/ann' type='groupchat'></message>"
                   "<presence id='3' from='r@c/bob'><x xmlns='http://jabber.org/protocol/muc#user'></x></presence>"
                   "<message id='4' from='r@c/bob' type='chat'></message>"
                   // The type is any attribute of that exact name and value, before or after the addresses.
                   "<message id='5' TYPE='groupchat' type='Groupchat' from='r@c/cy'></message>"
                   "<message id='6' type='chat' from='r@c/cy' to='b@x' type='groupchat'></message>"
                   "<message id='7' type='groupchat' from='r@c/dee'></message>"),
              (Strings {"r@c/ann> 12", "r@c/bob> 3", "r@c> 45", "r@c/cy>b@x 6", "r@c/dee> 7"}));
}
