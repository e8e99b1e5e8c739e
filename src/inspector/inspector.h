// The inspector object and its contact directory, shared by all connections.
#pragma once

#include <cstdint>
#include <map>

#include <boost/thread/recursive_mutex.hpp>

#include "common/types.h"

namespace iminsp {

class CInspectorBase {
public:
    CInspectorBase() = default;
    virtual ~CInspectorBase();
    CInspectorBase(const CInspectorBase&) = delete;
    CInspectorBase& operator=(const CInspectorBase&) = delete;

    // Newest non-empty name for a jid wins; empty jid or name is ignored.
    void RememberContact(const ByteString& jid, const ByteString& name);
    // Copy of the name for jid, or empty.
    ByteString LookupContact(const ByteString& jid);

    int32_t typeCode = 0;
    boost::recursive_mutex directoryLock;
    std::map<ByteString, ByteString> directory;
};

class CInspectorJabber final : public CInspectorBase {
public:
    ~CInspectorJabber() override;
};

}  // namespace iminsp
