// The word mask, the JSON quoting of texts and the tracing settings file.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "text_tools.h"

using namespace iminsp_host;

namespace {

struct MaskCase {
    const char* words;  // the word list file
    const char* text;
    const char* expected;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.expected; }

class WordMaskCases : public ::testing::TestWithParam<MaskCase> { };

TEST_P(WordMaskCases, MasksEveryOccurrence)
{
    const MaskCase& c = GetParam();
    WordMask mask = WordMask::FromText(c.words);
    bool changed = true;
    EXPECT_EQ(mask.Apply(c.text, &changed), c.expected);
    EXPECT_EQ(changed, std::string(c.text) != c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WordMaskCases,
    ::testing::Values(MaskCase {"secret\n", "no match here", "no match here"},
                      MaskCase {"secret\n", "a secret, a SECRET, a SeCrEt", "a ******, a ******, a ******"},
                      MaskCase {"secret\n", "secrets and topsecret", "******s and top******"},
                      // Letters outside ASCII match byte for byte only; the stars count bytes.
                      MaskCase {"crème\n", "Crème CRÈME crème", "****** CRÈME ******"},
                      // Overlapping and neighbouring words of the list.
                      MaskCase {"abab\nbc\n", "xababab bc", "x****** **"},
                      // References stay whole: masking inside them would break the XML.
                      MaskCase {"amp\nlt\n", "salt &amp; &lt;amp&gt; lamp", "sa** &amp; &lt;***&gt; l***"},
                      MaskCase {"quot\n", "&quot;quot&quot; &#34;", "&quot;****&quot; &#34;"},
                      MaskCase {"33\n", "&#33; 33", "&#33; **"},
                      // A lone '&' is no reference.
                      MaskCase {"amp\n", "& amp ;", "& *** ;"},
                      // The list format: comments, blank lines, CR LF, surrounding blanks.
                      MaskCase {"# a comment\r\n\r\n  plum  \r\n\tpear\r\n", "plum pear # a comment",
                                "**** **** # a comment"},
                      MaskCase {"", "nothing listed", "nothing listed"}, MaskCase {"word\n", "", ""}));

TEST(WordMask, AWordLongerThanTheTextNeverMatches)
{
    WordMask mask = WordMask::FromText("marzipan\n");
    bool changed = true;
    EXPECT_EQ(mask.Apply("marzipa", &changed), "marzipa");
    EXPECT_FALSE(changed);
}

TEST(WordMask, MissingFileIsReported)
{
    WordMask mask;
    std::string error;
    EXPECT_FALSE(WordMask::FromFile("/nonexistent/words.txt", &mask, &error));
    EXPECT_NE(error.find("/nonexistent/words.txt"), std::string::npos);
}

struct JsonCase {
    std::string in;
    std::string out;
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.out; }

class JsonCases : public ::testing::TestWithParam<JsonCase> { };

TEST_P(JsonCases, QuotesTheText)
{
    std::string s;
    AppendJsonString(&s, GetParam().in);
    EXPECT_EQ(s, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonCases,
    ::testing::Values(JsonCase {"plain", "\"plain\""}, JsonCase {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
                      JsonCase {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
                      JsonCase {std::string("nul\0x\x01\x7f", 7), "\"nul\\u0000x\\u0001\\u007f\""},
                      // Valid UTF-8 stays as it is.
                      JsonCase {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
                      // Broken sequences, overlong forms and surrogates become U+FFFD, byte by byte.
                      JsonCase {"a\xc3z", "\"a\\ufffdz\""}, JsonCase {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
                      JsonCase {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
                      JsonCase {"\xe2\x82", "\"\\ufffd\\ufffd\""}, JsonCase {"&lt;raw&gt;", "\"&lt;raw&gt;\""}));

TEST(TraceSettings, IsARegistryExportSwitchingTracingOnForTheFolder)
{
    EXPECT_EQ(TraceSettingsText("/var/tmp/trace"),
              "Windows Registry Editor Version 5.00\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace\\Default]\r\n"
              "\"DumpJabberTraffic\"=dword:00000001\r\n"
              "\"DumpJabberTrafficPath\"=\"/var/tmp/trace\"\r\n");
}

TEST(TraceSettings, EscapesBackslashesAndQuotesInThePath)
{
    std::string text = TraceSettingsText("C:\\diag \"x\"");
    EXPECT_NE(text.find("\"DumpJabberTrafficPath\"=\"C:\\\\diag \\\"x\\\"\"\r\n"), std::string::npos) << text;
}

}  // namespace
