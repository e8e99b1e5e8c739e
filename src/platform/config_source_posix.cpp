// Configuration source where there is no registry: an export file of the key.
#include "platform/config_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/reg_export.h"

namespace iminsp {
namespace platform {

namespace {

// An export of the whole machine is far larger than anything read here; a
// file beyond this is not taken for a configuration.
constexpr off_t MAX_CONFIG_FILE_SIZE = 64 * 1024 * 1024;

bool ReadWholeFile(const char* path, ByteString* out)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= MAX_CONFIG_FILE_SIZE;
    if (ok) {
        out->resize(static_cast<size_t>(info.st_size));
        size_t have = 0;
        while (have < out->size()) {
            const ssize_t n = ::read(fd, &(*out)[have], out->size() - have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
        out->resize(have);
    }
    ::close(fd);
    return ok;
}

}  // namespace

struct CConfigKey::SState {
    SRegKeyContents key;
};

ByteString ConfigFilePath()
{
    const char* path = std::getenv(CONFIG_FILE_VARIABLE);
    return (path != nullptr) ? ByteString(path) : ByteString(CONFIG_FILE_DEFAULT);
}

CConfigKey::CConfigKey(const char* keyPath)
{
    if (keyPath == nullptr)
        return;
    ByteString text;
    if (!ReadWholeFile(ConfigFilePath().c_str(), &text))
        return;
    auto parsed = std::make_unique<SState>();
    if (!ParseRegistryExport(reinterpret_cast<const uint8_t*>(text.data()), text.size(), keyPath, &parsed->key))
        return;
    if (parsed->key.found)
        state = std::move(parsed);
}

CConfigKey::~CConfigKey() = default;

bool CConfigKey::IsOpen() const { return state != nullptr; }

bool CConfigKey::QueryValue(const char* name, uint8_t* data, uint32_t* size) const
{
    if (state == nullptr || name == nullptr || size == nullptr)
        return false;
    const SRegValue* value = state->key.Find(name);
    if (value == nullptr)
        return false;
    const uint32_t needed = static_cast<uint32_t>(value->data.size());
    if (data != nullptr) {
        if (*size < needed) {
            *size = needed;
            return false;
        }
        std::memcpy(data, value->data.data(), needed);
    }
    *size = needed;
    return true;
}

}  // namespace platform
}  // namespace iminsp
