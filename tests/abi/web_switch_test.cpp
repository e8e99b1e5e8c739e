// WebTransports=0 in the configuration file: a request that upgrades to XMPP
// over WebSocket, and a POST with a BOSH body, are rejected like any other
// traffic, while a stream header
// is accepted as always. The limits are read once per loaded library, so
// this file holds one case.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <string>

#include "config_folder.h"
#include "test_host.h"

TEST(WebTransports, TheSwitchOffLeavesWebSocketAndBoshUnread)
{
    const test_host::ConfigFolder config("web_switch");
    ASSERT_TRUE(config.Ok());
    config.Write("\"WebTransports\"=dword:00000000\r\n");

    test_host::TestHost host;
    ASSERT_TRUE(host.Ok()) << host.LoadError();
    const std::string upgrade = "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Protocol: xmpp\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const std::string body = "<body rid='1' to='example.org' xmlns='http://jabber.org/protocol/httpbind'/>";
    const std::string post =
        "POST /http-bind HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (const std::string& request : {upgrade, post}) {
        const int id = host.Create();
        EXPECT_EQ(host.Detect(id, IMINSP_DIR_CLIENT_TO_SERVER, request), IMINSP_DETECT_REJECTED) << request;
    }
    EXPECT_NE(host.Open(), 0) << "a stream header is accepted as always";
}

#endif
