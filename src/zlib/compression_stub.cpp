#include "connection/connection.h"
namespace iminsp {
CZlibStream::CZlibStream() {}
void CConnectionJabber::CloseCompressionStreams() {}
}
namespace iminsp {
bool CZlibInStream::Open() { return false; }
bool CZlibInStream::Close() { return true; }
bool CZlibOutStream::Open() { return false; }
bool CZlibOutStream::Close() { return true; }
}
