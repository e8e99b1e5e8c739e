// Stream compression as XMPP negotiates it: the method codes and the queries
// that read the request and the confirmation from a parsed packet.
#pragma once

#include <cstdint>

#include "xml/xml.h"

namespace iminsp {

constexpr int32_t COMPRESSION_NONE = 0;
constexpr int32_t COMPRESSION_ZLIB = 1;
constexpr int32_t COMPRESSION_LZW = 2;
constexpr int32_t COMPRESSION_UNRECOGNISED = -1;

// Namespace of the stream-compression elements without its scheme.
extern const char COMPRESS_NAMESPACE_TAIL[];

// The packet's compress element when it asks for compression, or null.
CXmlNode* FindCompressRequest(const CXmlDocument* document);
// The method a compress element names.
int32_t GetCompressionMethod(const CXmlDocument* document, const CXmlNode* compressElement);
// Whether the packet confirms compression.
bool IsCompressionAccepted(const CXmlDocument* document);

}  // namespace iminsp
