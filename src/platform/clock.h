// Clocks for the trace log and the dumps: calendar seconds, local time in
// asctime form, and the system's millisecond tick count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace iminsp {
namespace platform {

constexpr size_t ASCTIME_BUFFER_SIZE = 32;

// Seconds since 1970-01-01 00:00:00 UTC.
uint64_t CalendarSeconds();

// Milliseconds since the system started, wrapping after 2^32 (about 49.7
// days).
uint32_t TickCount();

// The current local time as asctime renders it, "Www Mmm dd hh:mm:ss yyyy\n"
// (24 characters and a line feed), NUL-terminated.
void LocalTimeText(char (&out)[ASCTIME_BUFFER_SIZE]);

// That rendering of a broken-down time; the day is two digits, as the
// Windows runtime writes it. Fields out of range render as '?' or in full.
void FormatAsctime(const std::tm& time, char (&out)[ASCTIME_BUFFER_SIZE]);

}  // namespace platform
}  // namespace iminsp
