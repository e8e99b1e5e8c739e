#include "config_folder.h"

#ifndef _WIN32

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace test_host {

ConfigFolder::ConfigFolder(const char* prefix)
{
    std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (mkdtemp(name.data()))
        path_ = name.data();
}

ConfigFolder::~ConfigFolder()
{
    if (!path_.empty())
        std::filesystem::remove_all(path_);
}

void ConfigFolder::Write(const std::string& values) const
{
    const std::string file = path_ + "/config.reg";
    std::ofstream(file, std::ios::binary)
        << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace\\Default]\r\n"
        << values;
    setenv("INSPECTOR_REGISTRY_FILE", file.c_str(), 1);
}

}  // namespace test_host

#endif
