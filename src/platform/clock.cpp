#include "platform/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace iminsp {
namespace platform {

void FormatAsctime(const std::tm& time, char (&out)[ASCTIME_BUFFER_SIZE])
{
    static const char WEEKDAYS[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* weekday = (time.tm_wday >= 0 && time.tm_wday < 7) ? WEEKDAYS[time.tm_wday] : "???";
    const char* month = (time.tm_mon >= 0 && time.tm_mon < 12) ? MONTHS[time.tm_mon] : "???";
    // Room for any int in every field; what does not fit the caller's buffer
    // is cut, keeping it NUL-terminated.
    char full[96];
    std::snprintf(full, sizeof(full), "%s %s %02d %02d:%02d:%02d %ld\n", weekday, month, time.tm_mday, time.tm_hour,
                  time.tm_min, time.tm_sec, static_cast<long>(time.tm_year) + 1900L);
    const size_t n = std::min(std::strlen(full), sizeof(out) - 1);
    std::memcpy(out, full, n);
    out[n] = '\0';
}

}  // namespace platform
}  // namespace iminsp
