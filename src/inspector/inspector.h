// The inspector object, shared by all connections, with its contact directory
// and the budget for the bytes its connections hold back.
#pragma once

#include <cstdint>

#include "analysis/contact_directory.h"
#include "common/recursive_lock.h"
#include "common/types.h"
#include "inspector/bosh_sessions.h"
#include "inspector/held_budget.h"

namespace iminsp {

class CInspectorBase : public CContactDirectory {
public:
    CInspectorBase();
    ~CInspectorBase() override;

    int32_t typeCode = 0;
    // Whether analyser calls on different connections may run at once; set
    // from the configuration when the inspector is made.
    bool parallelAnalysis;
    // Held around every analyser call unless parallelAnalysis is set;
    // recursive, as an analyser may call into another connection. On a
    // cache line of its own, apart from what every call reads.
    alignas(64) CRecursiveLock analysisLock;
    CHeldBudget heldBudget;
    CBoshSessions boshSessions;
};

class CInspectorJabber final : public CInspectorBase {
public:
    ~CInspectorJabber() override;
};

}  // namespace iminsp
