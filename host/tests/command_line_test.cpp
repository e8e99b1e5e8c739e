// The command line forms: long options with a space or '=', short ones alone,
// bundled or with the value attached, options on either side of the command,
// "--" before a file name that looks like an option; and the mistakes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line.h"

using namespace iminsp_host;

namespace {

bool Parse(std::vector<std::string> words, Settings* settings, std::string* problem)
{
    words.insert(words.begin(), "jabber-inspect");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return ParseCommandLine(static_cast<int>(words.size()), argv.data(), settings, problem);
}

TEST(CommandLine, EveryFormOfAnOptionMeansTheSame)
{
    const std::vector<std::vector<std::string>> forms = {
        {"replay", "x.pcap", "--port=5223"}, {"replay", "x.pcap", "--port", "5223"},
        {"-p5223", "replay", "x.pcap"},      {"-p", "5223", "replay", "x.pcap"},
        {"replay", "-vqp5223", "x.pcap"},    {"--verbose", "--quiet", "replay", "--port=5223", "x.pcap"},
    };
    for (const auto& form : forms) {
        Settings s;
        std::string problem;
        ASSERT_TRUE(Parse(form, &s, &problem)) << form[0] << ": " << problem;
        EXPECT_EQ(s.command, Command::kReplay);
        EXPECT_EQ(s.capture, "x.pcap");
        EXPECT_EQ(s.ports, std::vector<uint16_t> {5223});
    }
}

TEST(CommandLine, BundlesValuesAndTheEndOfOptions)
{
    Settings s;
    std::string problem;
    ASSERT_TRUE(Parse({"-vjo", "out.jsonl", "-m", "mask.txt", "replay", "--", "-odd.pcap"}, &s, &problem)) << problem;
    EXPECT_TRUE(s.verbose);
    EXPECT_TRUE(s.formatChosen);
    EXPECT_EQ(s.format, OutputFormat::kJson);
    EXPECT_EQ(s.outputFile, "out.jsonl");
    EXPECT_EQ(s.maskFile, "mask.txt");
    EXPECT_EQ(s.capture, "-odd.pcap");
}

TEST(CommandLine, ProxyWithTls)
{
    Settings s;
    std::string problem;
    ASSERT_TRUE(Parse({"proxy", "-l", "5223", "--connect=chat.example:5223", "--tls-cert=proxy.pem", "--tls-key",
                       "proxy.key", "--tls-ca", "ca.pem", "--direct-tls", "--read-size=1000", "--tls-insecure"},
                      &s, &problem))
        << problem;
    EXPECT_EQ(s.command, Command::kProxy);
    EXPECT_EQ(s.proxy.listen, "5223");
    EXPECT_EQ(s.proxy.connect, "chat.example:5223");
    EXPECT_EQ(s.proxy.tls.certFile, "proxy.pem");
    EXPECT_EQ(s.proxy.tls.keyFile, "proxy.key");
    EXPECT_EQ(s.proxy.tls.caFile, "ca.pem");
    EXPECT_TRUE(s.proxy.tls.insecure);
    EXPECT_TRUE(s.proxy.directTls);
    EXPECT_EQ(s.proxy.readSize, 1000u);
}

TEST(CommandLine, MistakesAreNamed)
{
    struct Case {
        std::vector<std::string> words;
        const char* problem;
    };
    const std::vector<std::string> proxy = {"proxy", "-l", "1", "-c", "h:2"};
    auto with = [&proxy](std::vector<std::string> more) {
        more.insert(more.begin(), proxy.begin(), proxy.end());
        return more;
    };
    const Case cases[] = {
        {{}, "say replay or proxy"},
        {{"frobnicate"}, "unknown command frobnicate"},
        {{"replay"}, "replay takes one capture file"},
        {{"replay", "a", "b"}, "replay takes one capture file"},
        {{"replay", "x", "--port"}, "--port needs a value"},
        {{"replay", "x", "-p"}, "--port needs a value"},
        {{"replay", "x", "--port=0"}, "--port needs a port number, not \"0\""},
        {{"replay", "x", "-p70000"}, "--port needs a port number, not \"70000\""},
        {{"replay", "x", "--read-size=lots"}, "--read-size needs a byte count, not \"lots\""},
        {{"replay", "x", "-Z"}, "unknown option -Z"},
        {{"replay", "x", "--bogus"}, "unknown option --bogus"},
        {{"proxy", "-l", "1"}, "proxy takes --listen and --connect"},
        {with({"--tls-cert", "c.pem"}), "--tls-cert and --tls-key go together"},
        {with({"--direct-tls"}), "--direct-tls, --tls-ca and --tls-insecure need --tls-cert and --tls-key"},
        {with({"--tls-insecure"}), "--direct-tls, --tls-ca and --tls-insecure need --tls-cert and --tls-key"},
    };
    for (const Case& c : cases) {
        Settings s;
        std::string problem;
        EXPECT_FALSE(Parse(c.words, &s, &problem));
        EXPECT_EQ(problem, c.problem) << (c.words.empty() ? "" : c.words.back());
    }
    Settings s;
    std::string problem;
    EXPECT_TRUE(Parse({"frobnicate", "--help"}, &s, &problem));  // help wins over everything
    EXPECT_EQ(s.command, Command::kHelp);
}

}  // namespace
