#include "inspector/inspector.h"

#include "trace/settings.h"

namespace iminsp {

CInspectorBase::CInspectorBase()
    : parallelAnalysis(ConfiguredLimits().parallelAnalysis), heldBudget(ConfiguredLimits().heldBudgetBytes)
{
}

CInspectorBase::~CInspectorBase() = default;

CInspectorJabber::~CInspectorJabber() = default;

}  // namespace iminsp
