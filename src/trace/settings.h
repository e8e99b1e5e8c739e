// Limits an administrator may set beside the trace switch, in the same key
// (on Linux the same configuration file). Each is read once per loaded
// library, on first use; a missing or unreadable value takes its default.
#pragma once

#include <cstdint>

namespace iminsp {

constexpr const char* CONTACTS_PER_OWNER_VALUE = "RosterNamesPerOwner";
constexpr const char* CONTACTS_IN_ALL_VALUE = "RosterNamesInAll";
constexpr const char* HELD_BUDGET_VALUE = "HeldBytesBudgetMiB";
constexpr const char* WEB_TRANSPORTS_VALUE = "WebTransports";
constexpr const char* PARALLEL_ANALYSIS_VALUE = "ParallelAnalysis";

constexpr uint32_t DEFAULT_CONTACTS_PER_OWNER = 10000;
constexpr uint32_t DEFAULT_CONTACTS_IN_ALL = 1000000;
constexpr uint32_t DEFAULT_HELD_BUDGET_MIB = 256;

struct SLimits {
    uint32_t contactsPerOwner = DEFAULT_CONTACTS_PER_OWNER;
    uint32_t contactsInAll = DEFAULT_CONTACTS_IN_ALL;
    uint64_t heldBudgetBytes = uint64_t {DEFAULT_HELD_BUDGET_MIB} << 20;
    bool webTransports = true;      // XMPP over WebSocket is detected
    bool parallelAnalysis = false;  // analyser calls of one inspector may overlap
};

// The limits as configured, read on first use and kept.
const SLimits& ConfiguredLimits();

// Reads valueName as a 32-bit number (a 4-byte buffer preset to 0, as the
// trace switch is read); fallback when the key or value is missing or the
// value is larger than 4 bytes.
uint32_t ReadConfigNumber(const char* valueName, uint32_t fallback);

}  // namespace iminsp
