// Reader for the text format that the registry editor exports ("REGEDIT4" or
// "Windows Registry Editor Version 5.00", as UTF-16LE with a byte-order mark
// or as 8-bit text). It serves as the configuration source where there is no
// registry, so that an exported key can be used as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/types.h"

namespace iminsp {
namespace platform {

// Value types as the registry numbers them.
constexpr uint32_t REG_TYPE_NONE = 0;
constexpr uint32_t REG_TYPE_SZ = 1;
constexpr uint32_t REG_TYPE_EXPAND_SZ = 2;
constexpr uint32_t REG_TYPE_BINARY = 3;
constexpr uint32_t REG_TYPE_DWORD = 4;
constexpr uint32_t REG_TYPE_MULTI_SZ = 7;

struct SRegValue {
    ByteString name;  // "" for the default value
    uint32_t type = REG_TYPE_NONE;
    // The bytes a narrow-character query returns: texts as 8-bit text with
    // their terminating NUL, numbers little-endian, binary data as stored.
    ByteString data;
};

struct SRegKeyContents {
    bool found = false;  // the key's section appears (and is not deleted)
    std::vector<SRegValue> values;

    // The value called name, compared without regard to ASCII case, or null.
    const SRegValue* Find(const char* name) const;
};

// Collects the values of keyPath (below HKEY_LOCAL_MACHINE, e.g.
// "Software\\Maker\\Key") from the bytes of an export file. The key also
// matches in the 32-bit view below "Software\\WOW6432Node". Returns false when
// the bytes do not start with an export header. Lines that cannot be read are
// skipped; a value or section given twice takes its last form.
bool ParseRegistryExport(const uint8_t* text, size_t size, const char* keyPath, SRegKeyContents* key);

}  // namespace platform
}  // namespace iminsp
