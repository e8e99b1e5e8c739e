// The trace lines and dumps of the analysis pass, with the trace switch on.
// The switch is read once per loaded library, so this file holds one case.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <string>
#include <vector>

#include "config_folder.h"
#include "test_files.h"
#include "test_host.h"

using test_files::FilesIn;
using test_files::ReadFile;

namespace {

}  // namespace

TEST(AnalysisTrace, EachTextIsDumpedAndTracedAndASizeChangeIsTraced)
{
    const test_host::ConfigFolder config("analysis_trace");
    ASSERT_TRUE(config.Ok());
    const std::string& out = config.Path();
    config.Write("\"DumpJabberTraffic\"=dword:00000001\r\n\"DumpJabberTrafficPath\"=\"" + out + "\"\r\n");

    test_host::TestHost host;
    ASSERT_TRUE(host.Ok()) << host.LoadError();
    const int id = host.Open();
    ASSERT_NE(id, 0);
    host.ReplyWith({{0, "changed"}});
    host.Process(id, IMINSP_DIR_SERVER_TO_CLIENT, "<message><body>hello</body></message>");
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[1].bytes, "<message><body>changed</body></message>");

    // The server's STARTTLS proceed: the plug-in says why it steps aside.
    host.Process(id, IMINSP_DIR_SERVER_TO_CLIENT, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    ASSERT_EQ(host.sent.size(), 3u);
    EXPECT_EQ(host.sent[2].state, IMINSP_STATE_DETECT_MODE);

    const std::string log = ReadFile(out + "/Inspector_Jabber.log");
    EXPECT_LT(log.find(" TLS negotiation proceeds - the stream is no longer readable\r"),
              log.find(" Exiting process mode\r"))
        << log;
    EXPECT_NE(log.find(" Exiting process mode\r"), std::string::npos) << log;
    // Each line is stored as the platform's text mode stores "\r\n".
    EXPECT_NE(log.find(" Command is: Message Body\r"), std::string::npos) << log;
    EXPECT_NE(log.find(" Protocol size changes\r"), std::string::npos) << log;
    EXPECT_LT(log.find("Command is: Message Body"), log.find("Protocol size changes"));

    const std::vector<std::string> dumps = FilesIn(out + "/Message Body");
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].substr(0, 4), "srv_");
    EXPECT_EQ(ReadFile(out + "/Message Body/" + dumps[0]), "hello");
}

#endif
