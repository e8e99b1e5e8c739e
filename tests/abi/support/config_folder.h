// A folder of a test's own holding the configuration file that the plug-in
// reads (INSPECTOR_REGISTRY_FILE points at it), removed with the object.
// POSIX only: on Windows the configuration is the registry.
#pragma once

#ifndef _WIN32

#include <string>

namespace test_host {

class ConfigFolder {
public:
    // A new folder under /tmp whose name begins with prefix.
    explicit ConfigFolder(const char* prefix);
    ~ConfigFolder();
    ConfigFolder(const ConfigFolder&) = delete;
    ConfigFolder& operator=(const ConfigFolder&) = delete;

    bool Ok() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    // Writes values (lines such as "\"WebTransports\"=dword:00000000\r\n")
    // into the key of the trace switch and points the plug-in at the file.
    void Write(const std::string& values) const;

private:
    std::string path_;
};

}  // namespace test_host

#endif
