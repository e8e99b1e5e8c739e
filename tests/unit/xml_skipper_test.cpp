// The stanza skipper finds where a stanza it entered in the middle ends,
// however its bytes are cut.
#include <gtest/gtest.h>

#include <string>

#include "xml/stanza_skipper.h"

using iminsp::CStanzaSkipper;

namespace {

struct SCase {
    const char* name;
    uint32_t depth;      // elements open where skipping starts
    std::string stanza;  // the rest of the stanza
};

const SCase CASES[] = {
    {"end tags", 2, "text</body></message>"},
    {"nested and empty elements", 1, "<a><b/><c x='1'/></a><d/></message>"},
    {"'>' and '/' in attribute values", 1, "<a x='/>' y=\"a>b/\">t</a></message>"},
    {"end tags in a comment", 1, "<!-- </message> --></message>"},
    {"end tags in CDATA", 1, "<![CDATA[</message>]]]></message>"},
    {"end tags in an instruction", 1, "<?x </message> ?></message>"},
    {"a declaration", 1, "<!DOCTYPE x></message>"},
    {"inside a start tag", 1, " x='</message>'><b/></a></message>"},
};

const std::string AFTER = "<message><body>next</body></message>";

// Feeds bytes in pieces of `piece`; the position where the skipper said the
// stanza ended, or npos.
size_t EndOf(CStanzaSkipper& skipper, const std::string& bytes, size_t piece)
{
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        const uint32_t taken =
            skipper.Skip(reinterpret_cast<const uint8_t*>(bytes.data() + at), static_cast<uint32_t>(n));
        if (taken < n || !skipper.Active())
            return at + taken;
    }
    return std::string::npos;
}

}  // namespace

TEST(StanzaSkipper, FindsTheStanzasEndAtEveryPieceSize)
{
    for (const SCase& c : CASES) {
        for (size_t piece = 1; piece <= c.stanza.size() + AFTER.size(); ++piece) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            CStanzaSkipper skipper;
            skipper.Start(c.depth);
            if (std::string(c.name) == "inside a start tag") {
                EXPECT_EQ(EndOf(skipper, "<a", 2), std::string::npos);  // the tag began before
            }
            EXPECT_EQ(EndOf(skipper, c.stanza + AFTER, piece), c.stanza.size());
            EXPECT_FALSE(skipper.Active());
        }
    }
}

TEST(StanzaSkipper, AStanzaStillOpenTakesEverything)
{
    CStanzaSkipper skipper;
    skipper.Start(2);
    EXPECT_EQ(EndOf(skipper, "<!-- -->text</body>more <x/>", 3), std::string::npos);
    EXPECT_TRUE(skipper.Active());
    skipper.Stop();
    EXPECT_EQ(skipper.Skip(reinterpret_cast<const uint8_t*>("</a>"), 4), 0u);
}
