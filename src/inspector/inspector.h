// The inspector object and its contact directory, shared by all connections.
#pragma once

#include <atomic>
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
    // Changes whenever a name in the directory does; read without the lock,
    // it tells a copy of names taken earlier whether they are still current.
    uint32_t DirectoryGeneration() const { return generation_.load(std::memory_order_acquire); }

    int32_t typeCode = 0;
    boost::recursive_mutex directoryLock;
    std::map<ByteString, ByteString> directory;

private:
    std::atomic<uint32_t> generation_ {0};
};

class CInspectorJabber final : public CInspectorBase {
public:
    ~CInspectorJabber() override;
};

}  // namespace iminsp
