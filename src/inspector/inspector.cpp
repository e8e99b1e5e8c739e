#include "inspector/inspector.h"

namespace iminsp {

CInspectorBase::~CInspectorBase() = default;

CInspectorJabber::~CInspectorJabber() = default;

}  // namespace iminsp
