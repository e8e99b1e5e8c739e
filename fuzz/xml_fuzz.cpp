// Fuzz target: the parser never crashes, and the resumable scanner classifies
// every buffer as the parser does, however it was cut into pieces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "xml/xml.h"

using namespace iminsp;

namespace {

int32_t ParseStatus(const uint8_t* data, uint32_t length)
{
    if (length == 0)
        return XML_PARSE_NOT_XML;
    CXmlDocument doc;
    doc.Parse(data, length);
    // Walk the whole tree through a query, as the analysis does.
    delete doc.CollectByKind(XML_KIND_TEXT);
    return doc.status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    // The first byte chooses the piece size; the rest is the traffic.
    const uint32_t piece = 1 + data[0] % 16;
    const uint8_t* bytes = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    CXmlScanner scanner;
    for (uint32_t fed = 0; fed < length;) {
        fed = fed + piece < length ? fed + piece : length;
        scanner.Feed(bytes, fed);
        if (scanner.Classify() != ParseStatus(bytes, fed)) {
            std::fprintf(stderr, "scanner and parser disagree on a prefix of %u bytes\n", fed);
            std::abort();
        }
    }
    return 0;
}
