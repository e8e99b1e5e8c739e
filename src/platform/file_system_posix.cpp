#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace iminsp {
namespace platform {

namespace {

constexpr mode_t OWNER_ONLY_FILE = 0600;
constexpr mode_t OWNER_ONLY_DIRECTORY = 0700;

void WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

size_t DirectoryChainStart(const ByteString& path) { return (!path.empty() && path[0] == '/') ? 1 : ByteString::npos; }

void CreateDirectoryLevel(const char* path)
{
    if (path == nullptr)
        return;
    (void)::mkdir(path, OWNER_ONLY_DIRECTORY);
}

COutputFile::~COutputFile() { Close(); }

bool COutputFile::Open(const char* path, EFileMode mode)
{
    if (path == nullptr || descriptor >= 0)
        return false;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    flags |= (mode == FILE_BINARY_TRUNCATE) ? O_TRUNC : O_APPEND;
    int fd;
    do {
        fd = ::open(path, flags, OWNER_ONLY_FILE);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    descriptor = fd;
    text = mode == FILE_TEXT_APPEND;
    return true;
}

void COutputFile::Write(const void* data, size_t size)
{
    if (descriptor < 0 || data == nullptr || size == 0)
        return;
    const char* bytes = static_cast<const char*>(data);
    if (!text) {
        WriteAll(descriptor, bytes, size);
        return;
    }
    // Text mode as on Windows: every LF is stored as CR LF. The translated
    // text goes out in one write so that an appended line stays whole.
    std::string translated;
    translated.reserve(size + size / 8 + 2);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] == '\n')
            translated.push_back('\r');
        translated.push_back(bytes[i]);
    }
    WriteAll(descriptor, translated.data(), translated.size());
}

void COutputFile::Close()
{
    if (descriptor >= 0) {
        (void)::close(descriptor);
        descriptor = -1;
    }
}

}  // namespace platform
}  // namespace iminsp
