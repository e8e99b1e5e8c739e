#include "analysis/contact_directory.h"

namespace iminsp {

namespace {

// The last generation handed to any directory.
std::atomic<uint32_t> lastGeneration {0};

uint32_t NewGeneration() { return lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

CContactDirectory::CContactDirectory() : generation_(NewGeneration()) { }

CContactDirectory::~CContactDirectory() { directory.clear(); }

void CContactDirectory::RememberContact(ByteView jid, ByteView name)
{
    if (jid.empty() || name.empty())
        return;
    boost::recursive_mutex::scoped_lock lock(directoryLock);
    const auto known = directory.find(jid);
    if (known == directory.end())
        directory.emplace(ByteString(jid), ByteString(name));
    else if (known->second == name)
        return;
    else
        known->second.assign(name);
    generation_.store(NewGeneration(), std::memory_order_release);
}

ByteString CContactDirectory::LookupContact(const ByteString& jid)
{
    ByteString name;
    LookupContact(ByteView(jid), name);
    return name;
}

void CContactDirectory::LookupContact(ByteView jid, ByteString& name)
{
    name.clear();
    if (jid.empty())
        return;
    boost::recursive_mutex::scoped_lock lock(directoryLock);
    const auto it = directory.find(jid);
    if (it != directory.end())
        name.assign(it->second);
}

}  // namespace iminsp
