#include "loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace iminsp_host {

namespace {

std::string ExecutableFolder()
{
#if defined(_WIN32)
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    size_t slash = s.find_last_of("\\/");
#else
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    std::string s(path, n > 0 ? static_cast<size_t>(n) : 0);
    size_t slash = s.rfind('/');
#endif
    return slash == std::string::npos ? std::string(".") : s.substr(0, slash);
}

}  // namespace

PluginLibrary::~PluginLibrary() { Unload(); }

std::string PluginLibrary::FileName()
{
#if defined(_WIN32)
    return "Inspector_Jabber.dll";
#else
    return "libinspector_jabber.so";
#endif
}

std::string PluginLibrary::DefaultPath()
{
#if defined(_WIN32)
    return ExecutableFolder() + "\\" + FileName();
#else
    return ExecutableFolder() + "/" + FileName();
#endif
}

void* PluginLibrary::Resolve(const char* name)
{
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

bool PluginLibrary::Load(const std::string& path, std::string* error)
{
    Unload();
#if defined(_WIN32)
    handle_ = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
    if (!handle_) {
        if (error)
            *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
#else
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        if (error)
            *error = dlerror();
        return false;
    }
#endif
    Init = reinterpret_cast<insp_InitFunc>(Resolve("insp_Init"));
    Done = reinterpret_cast<insp_DoneFunc>(Resolve("insp_Done"));
    ConnectionInit = reinterpret_cast<insp_ConnectionInitFunc>(Resolve("insp_ConnectionInit"));
    ConnectionDetect = reinterpret_cast<insp_ConnectionDetectFunc>(Resolve("insp_ConnectionDetect"));
    ConnectionProcess = reinterpret_cast<insp_ConnectionProcessFunc>(Resolve("insp_ConnectionProcess"));
    ConnectionDone = reinterpret_cast<insp_ConnectionDoneFunc>(Resolve("insp_ConnectionDone"));
    if (!Init || !Done || !ConnectionInit || !ConnectionDetect || !ConnectionProcess || !ConnectionDone) {
        if (error)
            *error = "missing entry point in " + path;
        Unload();
        return false;
    }
    return true;
}

void PluginLibrary::Unload()
{
    if (!handle_)
        return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
    handle_ = nullptr;
    Init = nullptr;
    Done = nullptr;
    ConnectionInit = nullptr;
    ConnectionDetect = nullptr;
    ConnectionProcess = nullptr;
    ConnectionDone = nullptr;
}

}  // namespace iminsp_host
