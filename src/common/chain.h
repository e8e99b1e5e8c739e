// Release of singly linked chains that own their next entry.
#pragma once

namespace iminsp {

// Deletes every entry that follows entry through its owning `next` link,
// one at a time, so that no destructor recurses along the chain.
template <typename T> void ReleaseFollowing(T& entry)
{
    T* rest = entry.next;
    entry.next = nullptr;
    while (rest) {
        T* following = rest->next;
        rest->next = nullptr;
        delete rest;
        rest = following;
    }
}

}  // namespace iminsp
