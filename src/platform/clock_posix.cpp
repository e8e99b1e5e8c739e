#include <time.h>

#include "platform/clock.h"

namespace iminsp {
namespace platform {

uint64_t CalendarSeconds() { return static_cast<uint64_t>(::time(nullptr)); }

uint32_t TickCount()
{
    struct timespec now;
#ifdef CLOCK_BOOTTIME
    // Counts time spent suspended too, as the system's uptime does.
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
#endif
        if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0)
            return 0;
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void LocalTimeText(char (&out)[ASCTIME_BUFFER_SIZE])
{
    const time_t now = ::time(nullptr);
    struct tm local { };
    if (::localtime_r(&now, &local) == nullptr)
        local = tm {};
    FormatAsctime(local, out);
}

}  // namespace platform
}  // namespace iminsp
