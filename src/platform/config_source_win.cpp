// Configuration source on Windows: the registry.
#include "platform/config_source.h"

#include <windows.h>

namespace iminsp {
namespace platform {

struct CConfigKey::SState {
    HKEY key = nullptr;
};

CConfigKey::CConfigKey(const char* keyPath)
{
    if (keyPath == nullptr)
        return;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    state = std::make_unique<SState>();
    state->key = key;
}

CConfigKey::~CConfigKey()
{
    if (state != nullptr)
        RegCloseKey(state->key);
}

bool CConfigKey::IsOpen() const { return state != nullptr; }

bool CConfigKey::QueryValue(const char* name, uint8_t* data, uint32_t* size) const
{
    if (state == nullptr || name == nullptr || size == nullptr)
        return false;
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(*size);
    const LONG result = RegQueryValueExA(state->key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data), &bytes);
    *size = static_cast<uint32_t>(bytes);
    return result == ERROR_SUCCESS;
}

}  // namespace platform
}  // namespace iminsp
