// POSIX threads' keys, which mingw-w64's winpthreads provides on Windows too
// (the library links it statically). A key's destructor runs on the exiting
// thread with the value it left, after the thread's C++ thread_local
// destructors; unlike a thread_local destructor it reads no thread-local
// storage of the compiler's (emulated on mingw, and perhaps already freed
// there when such destructors run) and it can be switched off at unload.
#include "platform/thread_slot.h"

#include <pthread.h>

namespace iminsp {
namespace platform {

static_assert(sizeof(pthread_key_t) <= sizeof(uint32_t), "a key fits the slot");

CThreadSlot::CThreadSlot(AtExit atExit)
{
    pthread_key_t key;
    ok_ = pthread_key_create(&key, atExit) == 0;
    key_ = ok_ ? static_cast<uint32_t>(key) : 0;
}

CThreadSlot::~CThreadSlot()
{
    if (ok_)
        pthread_key_delete(static_cast<pthread_key_t>(key_));
}

bool CThreadSlot::Set(void* value) { return ok_ && pthread_setspecific(static_cast<pthread_key_t>(key_), value) == 0; }

}  // namespace platform
}  // namespace iminsp
