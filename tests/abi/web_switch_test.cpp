// WebTransports=0 in the configuration file: a request that upgrades to XMPP
// over WebSocket, and a POST with a BOSH body, are rejected like any other
// traffic, while a stream header
// is accepted as always. The limits are read once per loaded library, so
// this file holds one case.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_host.h"

TEST(WebTransports, TheSwitchOffLeavesWebSocketAndBoshUnread)
{
    char folder[] = "/tmp/web_switch_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    struct SRemove {
        std::string path;
        ~SRemove() { std::filesystem::remove_all(path); }
    } removeAtEnd {folder};
    const std::string config = std::string(folder) + "/config.reg";
    std::ofstream(config, std::ios::binary)
        << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace\\Default]\r\n"
           "\"WebTransports\"=dword:00000000\r\n";
    setenv("INSPECTOR_REGISTRY_FILE", config.c_str(), 1);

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
