// The steps behind TraceEnabled, TraceMessage and DumpTraffic: reading the
// configuration, the cached directory, and writing log lines and dump
// records. The writers take the directory as an argument and keep no state.
#pragma once

#include <cstdint>

#include "common/types.h"

namespace iminsp {

// The key below the local-machine root that holds the two values.
constexpr const char* TRACE_CONFIG_KEY = "Software\\Velmora\\protected\\TQM5\\Trace\\Default";
constexpr const char* TRACE_SWITCH_VALUE = "DumpJabberTraffic";
constexpr const char* TRACE_DIRECTORY_VALUE = "DumpJabberTrafficPath";
constexpr const char* TRACE_LOG_FILE = "Inspector_Jabber.log";
constexpr const char* TRACE_COMMON_DUMP_FILE = "common.dat";
// An extracted text dumped under this label is written masked.
constexpr const char* TRACE_MASKED_TAG = "Password";

// Reads valueName into a 4-byte buffer preset to 0 and tells whether it is
// nonzero. A missing key or value, one larger than 4 bytes, or a null name
// reads as false.
bool ReadTraceSwitch(const char* valueName);

// Reads valueName as text (up to its first NUL or its stored length) and
// appends the path separator. A missing key or value, or an empty text, gives
// the empty string.
ByteString ReadTraceString(const char* valueName);

// Copy of the cached dump directory, read once on first use.
ByteString GetDumpDirectory();

// Writes one trace log line to directory + fileName; directory ends in the
// separator. Does nothing when text, directory or fileName is null.
void AppendLogLine(uint32_t id, const char* text, const char* directory, const char* fileName);

// Writes one dump record below directory. Does nothing when tag, data or
// directory is null, directory is empty or length is 0.
void WriteDumpFile(const char* tag, bool toCommonFile, const uint8_t* data, uint32_t length, const char* directory,
                   bool fromServer);

// The tag as one path component: every byte but an ASCII letter, a digit,
// space, '-', '_' or '.' becomes '_', and a tag of nothing but dots (and
// spaces, which Windows drops from the end of a name like dots) becomes "_".
ByteString SafeTagComponent(const char* tag);

// The per-record file name "cli_S_T.dat" or "srv_S_T.dat" for calendar
// seconds S and tick count T.
ByteString DumpFileName(bool fromServer, uint64_t seconds, uint32_t ticks);

}  // namespace iminsp
