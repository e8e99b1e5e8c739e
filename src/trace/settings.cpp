#include "trace/settings.h"

#include "platform/config_source.h"
#include "trace/trace_io.h"

namespace iminsp {

uint32_t ReadConfigNumber(const char* valueName, uint32_t fallback)
{
    if (valueName == nullptr)
        return fallback;
    platform::CConfigKey key(TRACE_CONFIG_KEY);
    if (!key.IsOpen())
        return fallback;
    uint8_t buffer[4] = {0, 0, 0, 0};
    uint32_t size = sizeof(buffer);
    // A value that does not fit fails the query and reads as missing.
    if (!key.QueryValue(valueName, buffer, &size))
        return fallback;
    return uint32_t {buffer[0]} | uint32_t {buffer[1]} << 8 | uint32_t {buffer[2]} << 16 | uint32_t {buffer[3]} << 24;
}

const SLimits& ConfiguredLimits()
{
    // One-time initialisation of a local static: a second thread never sees
    // the limits half read.
    static const SLimits limits = [] {
        SLimits l;
        try {
            l.contactsPerOwner = ReadConfigNumber(CONTACTS_PER_OWNER_VALUE, DEFAULT_CONTACTS_PER_OWNER);
            l.contactsInAll = ReadConfigNumber(CONTACTS_IN_ALL_VALUE, DEFAULT_CONTACTS_IN_ALL);
            l.heldBudgetBytes = uint64_t {ReadConfigNumber(HELD_BUDGET_VALUE, DEFAULT_HELD_BUDGET_MIB)} << 20;
            l.webTransports = ReadConfigNumber(WEB_TRANSPORTS_VALUE, 1) != 0;
            l.parallelAnalysis = ReadConfigNumber(PARALLEL_ANALYSIS_VALUE, 0) != 0;
        } catch (...) {
            // No memory to read the configuration: the defaults hold.
        }
        return l;
    }();
    return limits;
}

}  // namespace iminsp
