#include "inspector/inspector.h"

namespace iminsp {

CInspectorBase::~CInspectorBase() { directory.clear(); }

void CInspectorBase::RememberContact(const ByteString& jid, const ByteString& name)
{
    if (jid.empty() || name.empty())
        return;
    boost::recursive_mutex::scoped_lock lock(directoryLock);
    const auto entry = directory.emplace(jid, name);
    if (!entry.second) {
        if (entry.first->second == name)
            return;
        entry.first->second = name;
    }
    generation_.fetch_add(1, std::memory_order_release);
}

ByteString CInspectorBase::LookupContact(const ByteString& jid)
{
    if (jid.empty())
        return ByteString();
    boost::recursive_mutex::scoped_lock lock(directoryLock);
    auto it = directory.find(jid);
    return it == directory.end() ? ByteString() : it->second;
}

CInspectorJabber::~CInspectorJabber() = default;

}  // namespace iminsp
