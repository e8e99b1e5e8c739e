// A host outside the source tree, built against the installed package: it
// links the plug-in, opens one connection and asks whether a client's stream
// header is Jabber.
#include <cstdio>
#include <cstring>

#include <iminsp/host_api.h>

int main()
{
    void* inspector = nullptr;
    void* allocate = nullptr;
    insp_Init(&inspector, &allocate);
    void* connection = nullptr;
    insp_ConnectionInit(inspector, 0, 0, &connection);
    const char header[] = "<?xml version='1.0'?><stream:stream to='example.org' xmlns='jabber:client' "
                          "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
    int32_t protocol = -1, result = 0;
    insp_ConnectionDetect(connection, IMINSP_DIR_CLIENT_TO_SERVER, reinterpret_cast<const uint8_t*>(header),
                          static_cast<uint32_t>(std::strlen(header)), &protocol, &result);
    insp_ConnectionDone(connection, 0, 0);
    insp_Done(inspector);
    std::printf("detect: result %d, protocol %d\n", result, protocol);
    return result == IMINSP_DETECT_ACCEPTED && protocol == IMINSP_JABBER_PROTOCOL_ID ? 0 : 1;
}
