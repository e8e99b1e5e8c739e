#include "trace/trace.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/ascii.h"
#include "platform/clock.h"
#include "platform/config_source.h"
#include "platform/file_system.h"
#include "trace/settings.h"
#include "trace/trace_io.h"

namespace iminsp {

namespace {

constexpr size_t ID_FIELD_WIDTH = 16;

std::once_flag switchOnce;

bool ReadSwitchOnce()
{
    std::call_once(switchOnce, [] {
        trace_switch::state.store(ReadTraceSwitch(TRACE_SWITCH_VALUE) ? trace_switch::ON : trace_switch::OFF,
                                  std::memory_order_release);
    });
    return trace_switch::state.load(std::memory_order_acquire) == trace_switch::ON;
}

// The directory as read on first use; the one-time initialisation of a local
// static keeps a concurrent first caller from seeing it half built.
const ByteString& DumpDirectory()
{
    static const ByteString directory = ReadTraceString(TRACE_DIRECTORY_VALUE);
    return directory;
}

void AppendDecimal(uint64_t value, ByteString* out)
{
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        out->push_back(digits[--n]);
}

bool IsSafePathByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_' || c == '.';
}

// Creates every level of path that ends before a separator, from its root on.
void CreateDirectoryChain(const ByteString& path)
{
    const size_t start = platform::DirectoryChainStart(path);
    if (start == ByteString::npos)
        return;
    ByteString level = path;
    for (size_t i = start; i < level.size(); ++i) {
        if (level[i] != platform::PATH_SEPARATOR)
            continue;
        level[i] = '\0';
        platform::CreateDirectoryLevel(level.c_str());
        level[i] = platform::PATH_SEPARATOR;
    }
}

// As many '*' as the text has bytes, written without holding a copy of it.
void WriteMasked(platform::COutputFile* file, uint32_t length)
{
    static const ByteString STARS(4096, '*');
    while (length > 0) {
        const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(STARS.size()));
        file->Write(STARS.data(), n);
        length -= n;
    }
}

}  // namespace

std::atomic<uint8_t> trace_switch::state {trace_switch::UNREAD};

// Tracing never fails the traffic it describes: when memory runs out while
// the switch or the directory is read, or while a line is written, the trace
// is skipped (and the switch read again on the next call).
bool trace_switch::IsOnOrReadsOn()
{
    const uint8_t now = state.load(std::memory_order_acquire);
    if (now != UNREAD)
        return now == ON;
    try {
        return ReadSwitchOnce();
    } catch (...) {
        return false;
    }
}

namespace {

// Runs write with the dump directory while tracing is on and the directory
// is known; a failure to write never reaches the traffic.
template <typename Write> void WithDumpDirectory(Write write)
{
    if (!TraceEnabled())
        return;
    try {
        const ByteString& directory = DumpDirectory();
        if (!directory.empty())
            write(directory.c_str());
    } catch (...) {
    }
}

}  // namespace

void WriteTraceLine(const char* text)
{
    WithDumpDirectory([&](const char* directory) { AppendLogLine(0, text, directory, TRACE_LOG_FILE); });
}

void WriteTrafficDump(const char* tag, bool toCommonFile, const uint8_t* data, uint32_t length, bool fromServer)
{
    WithDumpDirectory(
        [&](const char* directory) { WriteDumpFile(tag, toCommonFile, data, length, directory, fromServer); });
}

bool ReadTraceSwitch(const char* valueName) { return valueName != nullptr && ReadConfigNumber(valueName, 0) != 0; }

ByteString ReadTraceString(const char* valueName)
{
    if (valueName == nullptr)
        return ByteString();
    platform::CConfigKey key(TRACE_CONFIG_KEY);
    if (!key.IsOpen())
        return ByteString();
    uint32_t size = 0;
    if (!key.QueryValue(valueName, nullptr, &size) || size == 0)
        return ByteString();
    std::vector<uint8_t> buffer(size, 0);
    uint32_t got = size;
    if (!key.QueryValue(valueName, buffer.data(), &got))
        return ByteString();
    got = std::min(got, size);
    const uint8_t* end = std::find(buffer.data(), buffer.data() + got, uint8_t {0});
    ByteString text(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(end - buffer.data()));
    // An empty text names no directory at all, not the root.
    if (text.empty())
        return text;
    text.push_back(platform::PATH_SEPARATOR);
    return text;
}

ByteString GetDumpDirectory() { return DumpDirectory(); }

void AppendLogLine(uint32_t id, const char* text, const char* directory, const char* fileName)
{
    if (text == nullptr || directory == nullptr || fileName == nullptr || directory[0] == '\0')
        return;
    platform::CreateDirectoryLevel(directory);
    ByteString path(directory);
    path += fileName;

    platform::COutputFile file;
    if (!file.Open(path.c_str(), platform::FILE_TEXT_APPEND))
        return;

    static const char HEX[] = "0123456789abcdef";
    char idText[2 + 8];
    size_t idLength = 0;
    idText[idLength++] = '0';
    idText[idLength++] = 'x';
    int shift = 28;
    while (shift > 0 && ((id >> shift) & 0xF) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        idText[idLength++] = HEX[(id >> shift) & 0xF];

    char now[platform::ASCTIME_BUFFER_SIZE];
    platform::LocalTimeText(now);
    const char* lineFeed = std::strchr(now, '\n');

    // One buffer, one write: concurrent lines interleave whole where the
    // system appends atomically.
    ByteString line(now, lineFeed != nullptr ? static_cast<size_t>(lineFeed - now) : std::strlen(now));
    line.push_back('\t');
    line.append(idText, idLength);
    line.append(ID_FIELD_WIDTH - idLength, ' ');
    line.append(text);
    file.Write(line.data(), line.size());
}

void WriteDumpFile(const char* tag, bool toCommonFile, const uint8_t* data, uint32_t length, const char* directory,
                   bool fromServer)
{
    if (tag == nullptr || data == nullptr || directory == nullptr || length == 0)
        return;
    ByteString path(directory);
    if (path.empty())
        return;
    if (!toCommonFile) {
        path += SafeTagComponent(tag);
        path.push_back(platform::PATH_SEPARATOR);
    }
    CreateDirectoryChain(path);

    ByteString trailer;
    if (toCommonFile) {
        path += TRACE_COMMON_DUMP_FILE;
        char now[platform::ASCTIME_BUFFER_SIZE];
        platform::LocalTimeText(now);
        trailer = "\r\n";
        trailer += now;
    } else {
        path += DumpFileName(fromServer, platform::CalendarSeconds(), platform::TickCount());
    }

    platform::COutputFile file;
    if (!file.Open(path.c_str(), toCommonFile ? platform::FILE_BINARY_APPEND : platform::FILE_BINARY_TRUNCATE))
        return;
    if (!toCommonFile && ascii::EqualsNoCase(tag, TRACE_MASKED_TAG)) {
        WriteMasked(&file, length);
    } else {
        file.Write(data, length);
    }
    if (!trailer.empty())
        file.Write(trailer.data(), trailer.size());
}

ByteString SafeTagComponent(const char* tag)
{
    ByteString safe;
    if (tag == nullptr)
        return safe;
    // Windows drops trailing dots and spaces from a name, so "..  " would
    // end up as ".." there: spaces count as dots here.
    bool onlyDots = true;
    for (const char* p = tag; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        safe.push_back(IsSafePathByte(c) ? static_cast<char>(c) : '_');
        if (c != '.' && c != ' ')
            onlyDots = false;
    }
    if (!safe.empty() && onlyDots)
        safe = "_";
    return safe;
}

ByteString DumpFileName(bool fromServer, uint64_t seconds, uint32_t ticks)
{
    ByteString name(fromServer ? "srv" : "cli");
    name.push_back('_');
    AppendDecimal(seconds, &name);
    name.push_back('_');
    AppendDecimal(ticks, &name);
    name += ".dat";
    return name;
}

}  // namespace iminsp
