// Files and directories for the trace log and the dumps: create one
// directory level, open a file for text append, binary append or binary
// create-and-truncate, write, close. Nothing here reports why it failed.
//
// Where the system has permission bits, files and directories created here
// are readable by their owner only (0600 and 0700).
#pragma once

#include <cstddef>
#include <cstdio>

#include "common/types.h"

namespace iminsp {
namespace platform {

// Separator between directory levels, and before a file name.
#ifdef _WIN32
constexpr char PATH_SEPARATOR = '\\';
#else
constexpr char PATH_SEPARATOR = '/';
#endif

// Where creating the levels of path may begin: the position just after its
// root (a drive's ":\" on Windows, a leading "/" elsewhere), or npos for a
// path without one (relative or network paths), which gets no levels created.
size_t DirectoryChainStart(const ByteString& path);

// Creates the one directory named by path; every failure, also for a
// directory that already exists, is ignored.
void CreateDirectoryLevel(const char* path);

enum EFileMode {
    FILE_TEXT_APPEND,      // "a": every LF written is stored as CR LF
    FILE_BINARY_APPEND,    // "ab"
    FILE_BINARY_TRUNCATE,  // "wb"
};

// One file open for writing; closed by Close or on destruction.
class COutputFile {
public:
    COutputFile() = default;
    ~COutputFile();
    COutputFile(const COutputFile&) = delete;
    COutputFile& operator=(const COutputFile&) = delete;

    // Returns false when the file cannot be opened (or one is already open).
    bool Open(const char* path, EFileMode mode);
    // Writes size bytes; errors are ignored.
    void Write(const void* data, size_t size);
    void Close();

private:
#if defined(_WIN32)
    std::FILE* stream = nullptr;  // files are C runtime streams
#else
    bool text = false;
    int descriptor = -1;  // files are descriptors
#endif
};

}  // namespace platform
}  // namespace iminsp
