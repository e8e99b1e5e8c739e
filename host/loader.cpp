#include "loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <filesystem>

namespace iminsp_host {

namespace {

std::filesystem::path ExecutableFolder()
{
#if defined(_WIN32)
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::wstring(path, n)).parent_path();
#else
    std::error_code failed;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    return failed ? std::filesystem::path(".") : self.parent_path();
#endif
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
    // Beside the program in a build tree; installed, in the library folder.
    const std::filesystem::path folder = ExecutableFolder();
    std::filesystem::path path = folder / FileName();
#if defined(IMINSP_INSTALLED_LIBDIR)
    std::error_code failed;
    const std::filesystem::path installed = folder / IMINSP_INSTALLED_LIBDIR / FileName();
    if (!std::filesystem::exists(path, failed) && std::filesystem::exists(installed, failed))
        path = installed.lexically_normal();
#endif
    return path.string();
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
