#include "platform/file_system.h"

#include <direct.h>

#include <cstdio>

namespace iminsp {
namespace platform {

size_t DirectoryChainStart(const ByteString& path)
{
    const size_t drive = path.find(":\\");
    return (drive == ByteString::npos) ? ByteString::npos : drive + 2;
}

void CreateDirectoryLevel(const char* path)
{
    if (path == nullptr)
        return;
    (void)_mkdir(path);
}

COutputFile::~COutputFile() { Close(); }

bool COutputFile::Open(const char* path, EFileMode mode)
{
    if (path == nullptr || stream != nullptr)
        return false;
    const char* how = (mode == FILE_TEXT_APPEND) ? "a" : (mode == FILE_BINARY_APPEND) ? "ab" : "wb";
    stream = std::fopen(path, how);
    return stream != nullptr;
}

void COutputFile::Write(const void* data, size_t size)
{
    // The runtime's text mode stores every LF as CR LF itself.
    if (stream == nullptr || data == nullptr || size == 0)
        return;
    (void)std::fwrite(data, 1, size, stream);
}

void COutputFile::Close()
{
    if (stream != nullptr) {
        (void)std::fclose(stream);
        stream = nullptr;
    }
}

}  // namespace platform
}  // namespace iminsp
