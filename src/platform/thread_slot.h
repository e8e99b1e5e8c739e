// One pointer per thread, with a function run on a thread's exit for the
// pointer it left set. Deleting the slot (as the library's static objects
// go, when it is unloaded) stops those calls, so no exit of a thread that
// outlives the library runs code of it.
#pragma once

#include <cstdint>

namespace iminsp {
namespace platform {

class CThreadSlot {
public:
    using AtExit = void (*)(void* value);
    explicit CThreadSlot(AtExit atExit);
    ~CThreadSlot();
    CThreadSlot(const CThreadSlot&) = delete;
    CThreadSlot& operator=(const CThreadSlot&) = delete;

    // False when the system had no slot to give; Set then does nothing.
    bool Ok() const { return ok_; }
    // False when the value could not be kept (no memory).
    bool Set(void* value);

private:
    uint32_t key_ = 0;
    bool ok_ = false;
};

}  // namespace platform
}  // namespace iminsp
