// The configuration source: one key below the local-machine root, opened
// read-only, whose values are read as raw bytes.
//
// On Windows this is the registry itself. Elsewhere it is a file in the text
// format that the registry editor exports, named by the environment variable
// INSPECTOR_REGISTRY_FILE (default /etc/inspector/registry.reg); a missing
// file, section or value reads as a missing key or value.
#pragma once

#include <cstdint>
#include <memory>

#include "common/types.h"

namespace iminsp {
namespace platform {

#ifndef _WIN32
// Environment variable and default path of the export file.
constexpr const char* CONFIG_FILE_VARIABLE = "INSPECTOR_REGISTRY_FILE";
constexpr const char* CONFIG_FILE_DEFAULT = "/etc/inspector/registry.reg";

// The path of the export file that serves as the configuration source.
ByteString ConfigFilePath();
#endif

class CConfigKey {
public:
    // Opens keyPath (e.g. "Software\\Maker\\Key") below HKEY_LOCAL_MACHINE.
    explicit CConfigKey(const char* keyPath);
    // Closes the key.
    ~CConfigKey();
    CConfigKey(const CConfigKey&) = delete;
    CConfigKey& operator=(const CConfigKey&) = delete;

    bool IsOpen() const;

    // Reads the value name as raw bytes, as the registry's query does. With
    // data null, stores the value's size in *size and returns true. Otherwise
    // *size is the buffer's capacity on entry; a value that fits is copied and
    // its size stored; one that does not fit returns false and stores the size
    // it needs, and data then holds nothing to rely on. A missing value or
    // key returns false.
    bool QueryValue(const char* name, uint8_t* data, uint32_t* size) const;

private:
    struct SState;
    std::unique_ptr<SState> state;
};

}  // namespace platform
}  // namespace iminsp
