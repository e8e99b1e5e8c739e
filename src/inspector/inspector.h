// The inspector object, shared by all connections, with its contact directory.
#pragma once

#include <cstdint>

#include "analysis/contact_directory.h"
#include "common/types.h"

namespace iminsp {

class CInspectorBase : public CContactDirectory {
public:
    CInspectorBase() = default;
    ~CInspectorBase() override;

    int32_t typeCode = 0;
};

class CInspectorJabber final : public CInspectorBase {
public:
    ~CInspectorJabber() override;
};

}  // namespace iminsp
