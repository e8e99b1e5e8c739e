#include <windows.h>

#include <time.h>

#include "platform/clock.h"

namespace iminsp {
namespace platform {

uint64_t CalendarSeconds() { return static_cast<uint64_t>(_time64(nullptr)); }

uint32_t TickCount() { return static_cast<uint32_t>(GetTickCount()); }

void LocalTimeText(char (&out)[ASCTIME_BUFFER_SIZE])
{
    const __time64_t now = _time64(nullptr);
    // The runtime keeps the result per thread.
    const struct tm* local = _localtime64(&now);
    struct tm copy { };
    if (local != nullptr)
        copy = *local;
    FormatAsctime(copy, out);
}

}  // namespace platform
}  // namespace iminsp
