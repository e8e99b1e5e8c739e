// Opens the plug-in library at run time and resolves its six entry points,
// exactly as an inspection host does. The one place that loads code.
#pragma once

#include <string>

#include "iminsp/host_api.h"

namespace iminsp_host {

class PluginLibrary {
public:
    PluginLibrary() = default;
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Loads path and resolves every entry point; on failure says why in error.
    bool Load(const std::string& path, std::string* error = nullptr);
    void Unload();
    bool IsLoaded() const { return handle_ != nullptr; }

    // File name of the plug-in on this platform, and its path beside the
    // running executable.
    static std::string FileName();
    static std::string DefaultPath();

    insp_InitFunc Init = nullptr;
    insp_DoneFunc Done = nullptr;
    insp_ConnectionInitFunc ConnectionInit = nullptr;
    insp_ConnectionDetectFunc ConnectionDetect = nullptr;
    insp_ConnectionProcessFunc ConnectionProcess = nullptr;
    insp_ConnectionDoneFunc ConnectionDone = nullptr;

private:
    void* Resolve(const char* name);
    void* handle_ = nullptr;
};

}  // namespace iminsp_host
